#include "ZOKJParser.h"

#include "ZOKCNumericLocale.h"
#include "ZOKJIStream.h"

#include <bit>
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

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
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
    uint64_t const first = i;
    for (; i < n && isDigit(p[i]); ++i) {
        unsigned digit = unsigned(p[i] - '0');
        if (i - first >= 19) {
            if (i - first > 19 || __builtin_mul_overflow(value, 10u, &value) ||
                __builtin_add_overflow(value, digit, &value))
                return 0;
            continue;
        }
        value = value * 10 + digit;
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

// The common short decimals, converted without strtod when the result is sure to be the same:
// an integer part, an optional fraction and exponent, at most 2^53 as a whole number and a
// decimal exponent within 22, so that one correctly rounded multiplication or division gives
// exactly the correctly rounded value that strtod gives.
bool shortDecimal(char const* p, uint64_t n, double& out)
{
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    uint64_t i = 0;
    bool negative = i < n && p[i] == '-';
    if (negative)
        ++i;
    uint64_t const start = i;
    uint64_t mantissa = 0;
    int digits = 0;
    int scale = 0;
    for (; i < n && isDigit(p[i]); ++i, ++digits)
        mantissa = mantissa * 10 + unsigned(p[i] - '0');
    if (i == start)
        return false;
    if (i < n && p[i] == '.') {
        for (++i; i < n && isDigit(p[i]); ++i, ++digits, --scale)
            mantissa = mantissa * 10 + unsigned(p[i] - '0');
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        bool down = i < n && p[i] == '-';
        if (i < n && (p[i] == '-' || p[i] == '+'))
            ++i;
        uint64_t const exponentStart = i;
        int exponent = 0;
        for (; i < n && isDigit(p[i]) && exponent < 1000; ++i)
            exponent = exponent * 10 + (p[i] - '0');
        if (i == exponentStart)
            return false;
        scale += down ? -exponent : exponent;
    }
    if (i != n || digits > 19 || mantissa > (uint64_t(1) << 53) || scale < -22 || scale > 22)
        return false;
    double value = static_cast<double>(mantissa);
    value = scale < 0 ? value / powers[-scale] : value * powers[scale];
    out = negative ? -value : value;
    return true;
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

// strtod's result for the whole text, or 0. Short decimals are done in line; other decimals by
// from_chars, which rounds correctly as strtod does and needs no locale; what it leaves (out of
// range, hexadecimal, texts it does not take whole, no digit first) goes to strtod itself.
double readDouble(char const* p, uint64_t n)
{
    if (n == 0)
        return 0;
    double value;
    if (shortDecimal(p, n, value))
        return value;
    char const* digits = p + (p[0] == '-');
    if (digits < p + n && (isDigit(*digits) || *digits == '.')) {
        std::from_chars_result const r = std::from_chars(p, p + n, value);
        if (r.ec == std::errc() && r.ptr == p + n)
            return value;
    }
    return strtodWhole(p, n);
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

    void SkipWhitespace()
    {
        while (pos < n && isSpace(d[pos]))
            ++pos;
    }

    bool Advance()
    {
        if (pos == n)
            return false;
        ++pos;
        SkipWhitespace();
        return pos < n;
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

    void Digits()
    {
        while (pos < n && isDigit(d[pos]))
            ++pos;
    }

    bool Number()
    {
        char c = Current();
        if (c == '-' || c == '.')
            ++pos;
        if (!isDigit(Current()))
            return false;
        Digits();
        if (Current() == '.') {
            ++pos;
            Digits();
        }
        c = Current();
        if (c == 'e' || c == 'E') {
            ++pos;
            c = Current();
            if (c == '+' || c == '-')
                ++pos;
            if (!isDigit(Current()))
                return false;
            Digits();
        }
        --pos;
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
        DepthGuard guard(depth);
        if (guard.TooDeep())
            return false;
        Advance();
        if (Current() == ']')
            return true;
        for (;;) {
            bool flag = false;
            uint64_t first = pos;
            if (!Value(flag))
                return false;
            sink(Element{first, pos, flag});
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
            if (!Value(valueFlag))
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
    return s.Whole('[', [&] { return s.Array(&elements); });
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
