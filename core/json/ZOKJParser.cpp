#include "ZOKJParser.h"

#include "ZOKCNumericLocale.h"
#include "ZOKJIStream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JSON {

namespace {

// Most bytes after a token are structure or the next token: one comparison passes them.
inline bool isSpace(char c)
{
    return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool startsNumber(char c) { return c == '-' || isDigit(c); }
inline bool isHex(char c)
{
    return isDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

// Counts one level of nesting for the lifetime of a container parse.
class DepthGuard {
public:
    explicit DepthGuard(unsigned& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    bool TooDeep() const { return depth_ > JParser::MaxDepth; }

private:
    unsigned& depth_;
};

template <class T>
T readInteger(char const* p, uint64_t n)
{
    uint64_t i = 0;
    bool negative = false;
    if (n && p[0] == '-') {
        if constexpr (std::is_unsigned_v<T>)
            return 0;
        negative = true;
        i = 1;
    }
    if (i == n || !isDigit(p[i]))
        return 0;
    while (i < n && p[i] == '0')
        ++i;
    // 19 significant digits always fit in 64 bits; a 20th may, a 21st never does.
    uint64_t value = 0;
    uint64_t const first = i, plain = std::min<uint64_t>(n, first + 19);
    for (; i < plain && isDigit(p[i]); ++i)
        value = value * 10 + unsigned(p[i] - '0');
    if (i < n && isDigit(p[i])) {
        if ((i + 1 < n && isDigit(p[i + 1])) || __builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, unsigned(p[i] - '0'), &value))
            return 0;
    }
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (negative)
        limit += 1;
    if (value > limit)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        if (negative)
            return value == limit ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(value));
    }
    return static_cast<T>(value);
}

// A run of decimal digits from p: SSE2 sixteen bytes at a time where sixteen remain.
inline char const* skipDigits(char const* p, char const* end)
{
#if defined(__SSE2__)
    __m128i const below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        unsigned const digits = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above))));
        if (digits != 0xFFFF)
            return p + std::countr_one(digits);
        p += 16;
    }
#endif
    while (p < end && isDigit(*p))
        ++p;
    return p;
}

// Up to eight bytes from p, the first at the lowest bits, zeros past the end; never reads
// beyond it.
inline uint64_t loadUpTo8(char const* p, std::size_t left)
{
    uint64_t w = 0;
    if (left >= 8) {
        std::memcpy(&w, p, 8);
    } else if (left >= 4) {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + left - 4, 4);
        w = low | (uint64_t(high) << (8 * (left - 4)));
    } else {
        for (std::size_t i = 0; i < left; ++i)
            w |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return w;
}

// Eight digit values (0 to 9, one a byte, the first at the lowest bits) as one number.
inline uint64_t eightDigitValues(uint64_t v)
{
    constexpr uint64_t mask = 0x000000FF000000FFull;
    v = v * 10 + (v >> 8);
    return uint32_t((((v & mask) * (100 + (1000000ull << 32))) + (((v >> 16) & mask) * (1 + (10000ull << 32)))) >> 32);
}

// A run of digits from p added to mantissa, up to eight at a time, and counted in digits
// (leading zeros too: a text with more than 19 goes the long way). Past 19 of them the mantissa
// wraps and means nothing (the caller checks).
inline char const* digitsInto(char const* p, char const* end, uint64_t& mantissa, int& digits)
{
    static constexpr uint64_t tens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    char const* const from = p;
    if constexpr (std::endian::native == std::endian::little) {
        while (p < end) {
            // Digit bytes become their values; every other byte keeps a bit of 0xF0 set, or
            // gets one from the + 6, whose carry only reaches the bytes after it.
            uint64_t const values = loadUpTo8(p, static_cast<std::size_t>(end - p)) ^ 0x3030303030303030ull;
            uint64_t const other = (values | (values + 0x0606060606060606ull)) & 0xF0F0F0F0F0F0F0F0ull;
            if (other == 0) {
                mantissa = mantissa * 100000000u + eightDigitValues(values);
                p += 8;
                continue;
            }
            unsigned const k = unsigned(std::countr_zero(other)) >> 3;
            if (k) {
                mantissa = mantissa * tens[k] + eightDigitValues(values << (8 * (8 - k)));
                p += k;
            }
            break;
        }
    } else {
        while (p < end && isDigit(*p)) {
            mantissa = mantissa * 10 + unsigned(*p - '0');
            ++p;
        }
    }
    // Counted only against 19: a run of 2^31 digits must not wrap the count.
    digits += static_cast<int>(std::min<std::ptrdiff_t>(p - from, 1 << 20));
    return p;
}

// A number token as ParseNumber takes it, read once. When it is plain (an optional '-', a digit
// first, at most 19 digits), its value is mantissa x 10^scale and a double is made
// without reading the text again.
struct NumberToken {
    char const* end = nullptr; // one past the token's last byte; null when no number is there
    char const* failedAt = nullptr; // where the form broke, when end is null
    uint64_t mantissa = 0;
    int scale = 0;
    bool negative = false;
    bool plain = false;
};

// Convert false only checks the form.
template <bool Convert>
inline NumberToken scanNumber(char const* p, char const* end)
{
    NumberToken t;
    bool dotFirst = false;
    if (p < end && (*p == '-' || *p == '.')) {
        t.negative = *p == '-';
        dotFirst = *p == '.';
        ++p;
    }
    if (p == end || !isDigit(*p)) {
        t.failedAt = p;
        return t;
    }
    int digits = 0;
    if constexpr (Convert)
        p = digitsInto(p, end, t.mantissa, digits);
    else
        p = skipDigits(p, end);
    if (p < end && *p == '.') {
        ++p;
        if constexpr (Convert) {
            char const* const fraction = p;
            p = digitsInto(p, end, t.mantissa, digits);
            t.scale = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, 1 << 20));
        } else {
            p = skipDigits(p, end);
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool down = false;
        if (p < end && (*p == '+' || *p == '-')) {
            down = *p == '-';
            ++p;
        }
        if (p == end || !isDigit(*p)) {
            t.failedAt = p;
            return t;
        }
        int exponent = 0;
        for (; p < end && isDigit(*p); ++p) {
            if (exponent < (1 << 20))
                exponent = exponent * 10 + (*p - '0');
        }
        t.scale += down ? -exponent : exponent;
    }
    t.end = p;
    t.plain = Convert && !dotFirst && digits <= 19;
    return t;
}

// 5^k for k up to 27, the largest that fits 64 bits with room.
constexpr auto kPowersOfFive = [] {
    std::array<uint64_t, 28> p{};
    p[0] = 1;
    for (std::size_t k = 1; k < p.size(); ++k)
        p[k] = p[k - 1] * 5;
    return p;
}();

using u128 = unsigned __int128;

inline int bitLength(u128 v)
{
    uint64_t const high = uint64_t(v >> 64);
    return high ? 128 - std::countl_zero(high) : 64 - std::countl_zero(uint64_t(v));
}

// The double nearest to q x 2^shift, ties to even, for q > 0 and a result well inside the
// normal range; below tells whether a nonzero remainder lies below q's last bit.
inline double nearest(u128 q, int shift, bool below, bool negative)
{
    int const length = bitLength(q);
    uint64_t mantissa;
    if (length <= 53) {
        mantissa = uint64_t(q) << (53 - length);
        shift -= 53 - length;
    } else {
        int const cut = length - 53;
        u128 const rest = q & ((u128(1) << cut) - 1), half = u128(1) << (cut - 1);
        mantissa = uint64_t(q >> cut);
        shift += cut;
        if (rest > half || (rest == half && (below || (mantissa & 1)))) {
            if (++mantissa == (uint64_t(1) << 53)) {
                mantissa >>= 1;
                ++shift;
            }
        }
    }
    uint64_t const bits = (uint64_t(negative) << 63) | (uint64_t(shift + 52 + 1023) << 52) | (mantissa & ((uint64_t(1) << 52) - 1));
    return std::bit_cast<double>(bits);
}

// The correctly rounded value of a plain token, as strtod gives it, when one rounding does it:
// up to 2^53 within 10^22 by one multiplication or division of doubles, up to 19 digits within
// 10^27 in exact 128-bit integers (m x 5^k, or m over 5^k with its remainder). False otherwise.
inline bool plainValue(NumberToken const& t, double& out)
{
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    uint64_t const m = t.mantissa;
    if (m == 0) {
        out = t.negative ? -0.0 : 0.0;
        return true;
    }
    if (m <= (uint64_t(1) << 53) && t.scale >= -22 && t.scale <= 22) {
        double const value = static_cast<double>(m);
        double const scaled = t.scale < 0 ? value / powers[-t.scale] : value * powers[t.scale];
        out = t.negative ? -scaled : scaled;
        return true;
    }
    if (t.scale >= 0 && t.scale <= 27) {
        out = nearest(u128(m) * kPowersOfFive[t.scale], t.scale, false, t.negative);
        return true;
    }
    if (t.scale < 0 && t.scale >= -27) {
        int const k = -t.scale;
        uint64_t const five = kPowersOfFive[k];
        // m shifted so that the quotient takes 63 or 64 bits, enough for the rounding: one
        // division of 128 bits by 64 with a 64-bit quotient.
        int const up = (63 - std::countl_zero(five)) + std::countl_zero(m);
        u128 const n = u128(m) << up;
        uint64_t q, r;
#if defined(__x86_64__)
        uint64_t const high = uint64_t(n >> 64), low = uint64_t(n);
        __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(low), "d"(high), "rm"(five) : "cc");
#else
        q = uint64_t(n / five);
        r = uint64_t(n - u128(q) * five);
#endif
        out = nearest(q, -up - k, r != 0, t.negative);
        return true;
    }
    return false;
}

// strtod in the "C" numeric locale over a terminated copy; 0 unless the whole text is consumed.
[[gnu::noinline]] double strtodWhole(char const* p, uint64_t n)
{
    char small[64];
    std::unique_ptr<char[]> large;
    char* copy = small;
    if (n >= sizeof small) {
        large.reset(new char[n + 1]);
        copy = large.get();
    }
    std::memcpy(copy, p, n);
    copy[n] = 0;
    char* end = nullptr;
    double value;
    if (locale_t c = CNumericLocale::Shared()) {
        value = strtod_l(copy, &end, c);
    } else {
        CNumericLocale scope;
        value = std::strtod(copy, &end);
    }
    return end == copy + n ? value : 0;
}

// strtod's result for the whole text, or 0. Plain decimals are done in line; other decimals by
// from_chars, which rounds correctly as strtod does and needs no locale; what it leaves (out of
// range, hexadecimal, texts it does not take whole, no digit first) goes to strtod itself.
// A short number of the most common form, an optional '-', digits, then perhaps a fraction,
// read in one loop over its bytes; false for any other text.
inline bool shortDecimal(char const* p, char const* end, double& out)
{
    NumberToken t;
    t.negative = *p == '-';
    p += t.negative;
    if (p == end || !isDigit(*p))
        return false;
    uint64_t m = 0;
    for (; p < end && isDigit(*p); ++p)
        m = m * 10 + unsigned(*p - '0');
    if (p < end && *p == '.') {
        char const* const fraction = ++p;
        for (; p < end && isDigit(*p); ++p)
            m = m * 10 + unsigned(*p - '0');
        t.scale = -static_cast<int>(p - fraction);
    }
    // At most 12 bytes: at most 12 digits, which fit.
    if (p != end)
        return false;
    t.mantissa = m;
    t.plain = true;
    return plainValue(t, out);
}

double readDouble(char const* p, uint64_t n)
{
    if (n == 0)
        return 0;
    double value;
    if (n <= 12 && shortDecimal(p, p + n, value))
        return value;
    NumberToken const t = scanNumber<true>(p, p + n);
    if (t.end == p + n && t.plain && plainValue(t, value))
        return value;
    char const* digits = p + (p[0] == '-');
    if (digits < p + n && (isDigit(*digits) || *digits == '.')) {
        std::from_chars_result const r = std::from_chars(p, p + n, value);
        if (r.ec == std::errc() && r.ptr == p + n)
            return value;
    }
    return strtodWhole(p, n);
}

// A long array takes room for the rest at once, as many elements as its first kForetellers
// foretell (and an eighth more), rather than being copied at every doubling: used is the bytes
// they took, left the bytes after them.
constexpr std::size_t kForetellers = 1024;

template <class T>
void foretell(std::vector<T>& v, uint64_t used, uint64_t left)
{
    uint64_t const more = std::min<uint64_t>(left / 2, left / used * kForetellers + left % used * kForetellers / used);
    v.reserve(v.size() + static_cast<std::size_t>(more + more / 8));
}

// The algorithms, on a copy of the parser's state that is written back when an operation ends.
struct Scanner {
    using Element = JParser::Element;
    using Pair = JParser::Pair;

    Scanner(char const* data, uint64_t size, uint64_t& position, unsigned& nesting)
        : d(data), n(size), pos(position), depth(nesting), position_(position), depth_(nesting)
    {
    }
    ~Scanner()
    {
        position_ = pos;
        depth_ = depth;
    }

    char Current() const { return pos < n ? d[pos] : 0; }

    // Loops run on locals: d may point at pos itself as far as the compiler knows, which would
    // make it store pos at every byte.
    void SkipWhitespace()
    {
        uint64_t i = pos;
        while (i < n && isSpace(d[i]))
            ++i;
        pos = i;
    }

    bool Advance()
    {
        if (pos == n)
            return false;
        uint64_t i = pos + 1;
        while (i < n && isSpace(d[i]))
            ++i;
        pos = i;
        return i < n;
    }

    bool Keyword(char const* word)
    {
        for (; *word; ++word, ++pos) {
            if (Current() != *word)
                return false;
        }
        --pos;
        return true;
    }

    bool Integer()
    {
        if (!isDigit(Current()))
            return false;
        while (isDigit(Current()))
            ++pos;
        return true;
    }

    bool Number()
    {
#if defined(__SSE2__)
        // The common form, an optional '-' and digits, perhaps with a fraction, ending within
        // sixteen bytes: its end from one load. A leading '.', an exponent, longer digits and
        // the last bytes of the text go the long way.
        uint64_t const from = pos + (Current() == '-');
        if (n - from >= 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(d + from));
            __m128i const below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
            unsigned const other = ~unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)))) & 0xFFFF;
            unsigned const digits = unsigned(std::countr_zero(other)); // 16 when all are
            if (digits - 1 < 15) {
                unsigned end = digits;
                if (d[from + digits] == '.') {
                    unsigned const rest = other >> (digits + 1);
                    end = rest ? digits + 1 + unsigned(std::countr_zero(rest)) : 16;
                }
                if (end < 16 && (d[from + end] | 0x20) != 'e') {
                    pos = from + end - 1;
                    return true;
                }
            }
        }
#endif
        return LongNumber();
    }

    // Apart, so that the scans that inline Number stay small.
    [[gnu::noinline]] bool LongNumber()
    {
        NumberToken const t = scanNumber<false>(d + pos, d + n);
        if (!t.end) {
            pos = static_cast<uint64_t>(t.failedAt - d);
            return false;
        }
        pos = static_cast<uint64_t>(t.end - d) - 1;
        return true;
    }

    // Index of the first quote or backslash from i on, or n.
    uint64_t StringStop(uint64_t i) const
    {
#if defined(__SSE2__)
        __m128i const quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        for (; i < n && n - i >= 16; i += 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(d + i));
            unsigned const hit = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
            if (hit)
                return i + unsigned(std::countr_zero(hit));
        }
#endif
        if constexpr (std::endian::native == std::endian::little) {
            constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            for (; n - i >= 8 && i < n; i += 8) {
                uint64_t w;
                std::memcpy(&w, d + i, 8);
                uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
                uint64_t hit = ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
                if (hit)
                    return i + (std::countr_zero(hit) >> 3);
            }
        }
        while (i < n && d[i] != '"' && d[i] != '\\')
            ++i;
        return i;
    }

    bool String(bool& needsUnescape)
    {
        uint64_t i = pos + 1;
        for (;;) {
            i = StringStop(i);
            if (i >= n)
                break;
            if (d[i] == '"') {
                pos = i;
                return true;
            }
            needsUnescape = true;
            if (++i >= n)
                break;
            switch (d[i]) {
            case '"':
            case '/':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++i;
                continue;
            case 'u':
                if (n - i < 5 || !isHex(d[i + 1]) || !isHex(d[i + 2]) || !isHex(d[i + 3]) || !isHex(d[i + 4])) {
                    pos = i;
                    return false;
                }
                i += 5;
                continue;
            default:
                pos = i;
                return false;
            }
        }
        pos = n;
        return false;
    }

    bool Array(std::vector<Element>* elements)
    {
        return ArrayInto([elements](Element const& e) {
            if (elements)
                elements->push_back(e);
        });
    }

    template <class Sink>
    bool ArrayInto(Sink sink)
    {
        return ArrayOf([&] {
            bool flag = false;
            uint64_t first = pos;
            if (!Common(Current(), flag))
                return false;
            sink(Element{first, pos, flag});
            return true;
        });
    }

    // An array whose elements one() parses, each leaving the position on its last byte.
    template <class One>
    bool ArrayOf(One one)
    {
        DepthGuard guard(depth);
        if (guard.TooDeep())
            return false;
        Advance();
        if (Current() == ']')
            return true;
        for (;;) {
            if (!one())
                return false;
            if (!Advance())
                return false;
            char c = d[pos];
            if (c == ']')
                return true;
            if (c != ',')
                return false;
            Advance();
        }
    }

    // Each element as Read<double> reads it; a plain number is converted as it is scanned.
    bool Doubles(std::vector<double>& out)
    {
        std::size_t untilForetold = kForetellers;
        uint64_t const from = pos;
        return ArrayOf([&] {
            if (startsNumber(Current())) {
                NumberToken const t = scanNumber<true>(d + pos, d + n);
                if (!t.end)
                    return false;
                double value;
                if (!t.plain || !plainValue(t, value))
                    value = readDouble(d + pos, static_cast<uint64_t>(t.end - (d + pos)));
                out.push_back(value);
                pos = static_cast<uint64_t>(t.end - d) - 1;
            } else {
                bool flag = false;
                uint64_t const first = pos;
                if (!Value(flag))
                    return false;
                out.push_back(readDouble(d + first, pos - first + 1));
            }
            if (--untilForetold == 0) [[unlikely]]
                foretell(out, pos + 1 - from, n - pos);
            return true;
        });
    }

    bool Object(std::vector<Pair>* pairs)
    {
        DepthGuard guard(depth);
        if (guard.TooDeep())
            return false;
        Advance();
        if (Current() == '}')
            return true;
        for (;;) {
            if (Current() != '"')
                return false;
            bool keyFlag = false;
            uint64_t keyFirst = pos;
            if (!String(keyFlag))
                return false;
            uint64_t keyLast = pos;
            if (!Advance() || d[pos] != ':')
                return false;
            if (!Advance())
                return false;
            bool valueFlag = false;
            uint64_t valueFirst = pos;
            if (!Common(Current(), valueFlag))
                return false;
            if (pairs)
                pairs->push_back({{keyFirst, keyLast, keyFlag}, {valueFirst, pos, valueFlag}});
            if (!Advance())
                return false;
            char c = d[pos];
            if (c == '}')
                return true;
            if (c != ',')
                return false;
            Advance();
        }
    }

    // An object whose members go on the tree's open list while it is read, and then together
    // to its pairs; id is 1 + its index among the tree's objects.
    bool TreeObject(uint32_t& id)
    {
        DepthGuard guard(depth);
        if (guard.TooDeep())
            return false;
        std::vector<JParser::TreePair>& open = tree->open;
        std::size_t const base = open.size();
        Advance();
        if (Current() != '}') {
            for (;;) {
                if (Current() != '"')
                    return false;
                bool keyFlag = false;
                uint64_t const keyFirst = pos;
                if (!String(keyFlag))
                    return false;
                uint64_t const keyLast = pos;
                if (!Advance() || d[pos] != ':')
                    return false;
                if (!Advance())
                    return false;
                bool valueFlag = false;
                uint64_t const valueFirst = pos;
                uint32_t child = 0, array = 0;
                char const c = d[pos];
                if (c == '{' && nested) {
                    if (!TreeObject(child))
                        return false;
                } else if (c == '[') {
                    if (!TreeArray(array))
                        return false;
                } else if (!Common(c, valueFlag)) {
                    return false;
                }
                open.push_back({{{keyFirst, keyLast, keyFlag}, {valueFirst, pos, valueFlag}}, child, array});
                if (!Advance())
                    return false;
                char const e = d[pos];
                if (e == '}')
                    break;
                if (e != ',')
                    return false;
                Advance();
            }
        }
        id = tree->close(tree->context, open.data() + base, open.size() - base, depth == 1);
        open.resize(base);
        return id != 0;
    }

    // A member's array, its elements kept when there are few; id is 1 + its index among the
    // tree's arrays, or 0 when they are not kept.
    bool TreeArray(uint32_t& id)
    {
        std::vector<Element>& elements = tree->elements;
        std::size_t const first = elements.size();
        bool keep = first < UINT32_MAX - JParser::kRecordedElements && tree->arrays.size() < UINT32_MAX - 1;
        bool const ok = ArrayInto([&](Element const& e) {
            if (!keep)
                return;
            if (elements.size() - first == JParser::kRecordedElements) {
                elements.resize(first);
                keep = false;
                return;
            }
            elements.push_back(e);
        });
        if (!ok)
            return false;
        if (keep) {
            tree->arrays.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(elements.size() - first)});
            id = static_cast<uint32_t>(tree->arrays.size());
        }
        return true;
    }

    // Numbers and strings, the most common values, go to their scans without the dispatch of
    // Value. A leading '.' goes the long way.
    bool Common(char c, bool& needsUnescape)
    {
        if (startsNumber(c))
            return Number();
        return c == '"' ? String(needsUnescape) : Value(needsUnescape);
    }

    bool Value(bool& needsUnescape)
    {
        if (pos >= n)
            return false;
        switch (d[pos]) {
        case '"':
            return String(needsUnescape);
        case '-':
        case '.':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return Number();
        case '[':
            return checked ? Skip() : Array(nullptr);
        case '{':
            return checked ? Skip() : Object(nullptr);
        case 't':
            return Keyword("true");
        case 'f':
            return Keyword("false");
        case 'n':
            return Keyword("null");
        default:
            return false;
        }
    }

    // From an opening bracket of checked text to its closing one, strings passed whole.
    bool Skip()
    {
        unsigned level = 0;
        for (uint64_t i = pos; i < n; ++i) {
            switch (d[i]) {
            case '"': {
                bool flag = false;
                pos = i;
                if (!String(flag))
                    return false;
                i = pos;
                break;
            }
            case '{':
            case '[':
                ++level;
                break;
            case '}':
            case ']':
                if (--level == 0) {
                    pos = i;
                    return true;
                }
                break;
            default:
                break;
            }
        }
        pos = n;
        return false;
    }

    // Exactly one value opened by the given byte, then only whitespace.
    template <class Body>
    bool Whole(char opener, Body body)
    {
        SkipWhitespace();
        if (Current() != opener || !body())
            return false;
        return !Advance();
    }

    char const* const d;
    uint64_t const n;
    uint64_t pos;
    unsigned depth;
    bool checked = false;
    JParser::Tree* tree = nullptr;
    bool nested = false;
    uint64_t& position_;
    unsigned& depth_;
};

} // namespace

bool JParser::AdvanceToNextToken() { return Scanner(data_, size_, position_, depth_).Advance(); }
bool JParser::ParseKeyword(char const* word) { return Scanner(data_, size_, position_, depth_).Keyword(word); }
bool JParser::ParseInteger() { return Scanner(data_, size_, position_, depth_).Integer(); }
bool JParser::ParseNumber() { return Scanner(data_, size_, position_, depth_).Number(); }
bool JParser::ParseString(bool& needsUnescape) { return Scanner(data_, size_, position_, depth_).String(needsUnescape); }
bool JParser::ParseArray(std::vector<Element>* elements) { return Scanner(data_, size_, position_, depth_).Array(elements); }
bool JParser::ParseObject(std::vector<Pair>* pairs) { return Scanner(data_, size_, position_, depth_).Object(pairs); }
bool JParser::Parse(bool& needsUnescape) { return Scanner(data_, size_, position_, depth_).Value(needsUnescape); }

bool JParser::ParseArray(std::vector<Element>& elements)
{
    Scanner s(data_, size_, position_, depth_);
    return s.Whole('[', [&] {
        // A count down rather than the size, which divides by an element's size at each one.
        std::size_t untilForetold = kForetellers;
        uint64_t const from = s.pos;
        return s.ArrayInto([&](Element const& e) {
            elements.push_back(e);
            if (--untilForetold == 0) [[unlikely]]
                foretell(elements, e.last + 1 - from, s.n - e.last);
        });
    });
}

bool JParser::ParseObject(std::vector<Pair>& pairs)
{
    Scanner s(data_, size_, position_, depth_);
    return s.Whole('{', [&] { return s.Object(&pairs); });
}

bool JParser::ParseCheckedObject(std::vector<Pair>& pairs)
{
    Scanner s(data_, size_, position_, depth_);
    s.checked = true;
    return s.Whole('{', [&] { return s.Object(&pairs); });
}

bool JParser::ParseObjectTree(Tree& tree, bool nested, bool checked)
{
    tree.open.clear();
    tree.elements.clear();
    tree.arrays.clear();
    Scanner s(data_, size_, position_, depth_);
    s.checked = checked;
    s.tree = &tree;
    s.nested = nested;
    uint32_t id = 0;
    return s.Whole('{', [&] { return s.TreeObject(id); });
}

bool JParser::ParseDoubles(std::vector<double>& values)
{
    Scanner s(data_, size_, position_, depth_);
    return s.Whole('[', [&] { return s.Doubles(values); });
}

bool JParser::ParseArray(void (*each)(void*, Element const&), void* context)
{
    Scanner s(data_, size_, position_, depth_);
    return s.Whole('[', [&] { return s.ArrayInto([each, context](Element const& e) { each(context, e); }); });
}

template <>
JNullValue JParser::Read<JNullValue>(bool&) const
{
    return {size_ > 0 && data_[0] == 'n'};
}

template <>
bool JParser::Read<bool>(bool&) const
{
    return size_ > 0 && data_[0] == 't';
}

template <>
signed char JParser::Read<signed char>(bool&) const
{
    return readInteger<signed char>(data_, size_);
}

template <>
short JParser::Read<short>(bool&) const
{
    return readInteger<short>(data_, size_);
}

template <>
int JParser::Read<int>(bool&) const
{
    return readInteger<int>(data_, size_);
}

template <>
long long JParser::Read<long long>(bool&) const
{
    return readInteger<long long>(data_, size_);
}

template <>
unsigned char JParser::Read<unsigned char>(bool&) const
{
    return readInteger<unsigned char>(data_, size_);
}

template <>
unsigned short JParser::Read<unsigned short>(bool&) const
{
    return readInteger<unsigned short>(data_, size_);
}

template <>
unsigned int JParser::Read<unsigned int>(bool&) const
{
    return readInteger<unsigned int>(data_, size_);
}

template <>
unsigned long long JParser::Read<unsigned long long>(bool&) const
{
    return readInteger<unsigned long long>(data_, size_);
}

template <>
double JParser::Read<double>(bool&) const
{
    return readDouble(data_, size_);
}

template <>
float JParser::Read<float>(bool&) const
{
    double d = readDouble(data_, size_);
    // Narrowing a finite double beyond float's range is undefined; round it as IEEE does.
    double a = std::fabs(d);
    if (std::isfinite(d) && a > FLT_MAX) {
        constexpr double overflowBound = 0x1.ffffffp127; // FLT_MAX plus half its last unit
        float r = a >= overflowBound ? std::numeric_limits<float>::infinity() : FLT_MAX;
        return d < 0 ? -r : r;
    }
    return static_cast<float>(d);
}

template <>
ZOK::StringView JParser::Read<ZOK::StringView>(bool& error) const
{
    if (size_ == 0 || data_[0] != '"')
        error = true;
    if (size_ < 2)
        return {};
    return {data_ + 1, static_cast<unsigned long>(size_ - 2)};
}

template <>
VEXUnicodeString JParser::Read<VEXUnicodeString>(bool& error) const
{
    return Read<ZOK::StringView>(error).ToUnicode();
}

template <>
JIStream JParser::Read<JIStream>(bool& error) const
{
    JIStream object;
    if (!object.Parse(ZOK::StringView(data_, static_cast<unsigned long>(size_)), true))
        error = true;
    return object;
}

} // namespace JSON
