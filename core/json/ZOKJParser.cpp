#include "ZOKJParser.h"

#include "ZOKCNumericLocale.h"
#include "ZOKJIStream.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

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
    using U = unsigned long long;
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
    U limit = static_cast<U>(std::numeric_limits<T>::max());
    if (negative)
        limit += 1;
    U value = 0;
    for (; i < n && isDigit(p[i]); ++i) {
        unsigned d = unsigned(p[i] - '0');
        if (value > (limit - d) / 10)
            return 0;
        value = value * 10 + d;
    }
    if constexpr (std::is_signed_v<T>) {
        if (negative)
            return value == limit ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(value));
    }
    return static_cast<T>(value);
}

// strtod in the "C" numeric locale of this thread over a terminated copy; 0 unless the whole text
// is consumed.
double readDouble(char const* p, uint64_t n)
{
    if (n == 0)
        return 0;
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
    {
        CNumericLocale c;
        value = std::strtod(copy, &end);
    }
    return end == copy + n ? value : 0;
}

} // namespace

void JParser::SkipWhitespace()
{
    while (position_ < size_ && isSpace(data_[position_]))
        ++position_;
}

bool JParser::AdvanceToNextToken()
{
    if (position_ == size_)
        return false;
    ++position_;
    SkipWhitespace();
    return position_ < size_;
}

bool JParser::ParseKeyword(char const* word)
{
    for (; *word; ++word, ++position_) {
        if (CurrentChar() != *word)
            return false;
    }
    --position_;
    return true;
}

bool JParser::ParseInteger()
{
    if (!isDigit(CurrentChar()))
        return false;
    while (isDigit(CurrentChar()))
        ++position_;
    return true;
}

bool JParser::ParseNumber()
{
    char c = CurrentChar();
    if (c == '-' || c == '.')
        ++position_;
    if (!isDigit(CurrentChar()))
        return false;
    while (isDigit(CurrentChar()))
        ++position_;
    if (CurrentChar() == '.') {
        ++position_;
        while (isDigit(CurrentChar()))
            ++position_;
    }
    c = CurrentChar();
    if (c == 'e' || c == 'E') {
        ++position_;
        c = CurrentChar();
        if (c == '+' || c == '-')
            ++position_;
        if (!isDigit(CurrentChar()))
            return false;
        while (isDigit(CurrentChar()))
            ++position_;
    }
    --position_;
    return true;
}

bool JParser::ParseString(bool& needsUnescape)
{
    char const* d = data_;
    uint64_t const n = size_;
    uint64_t i = position_ + 1;
    for (;;) {
        while (i < n && d[i] != '"' && d[i] != '\\')
            ++i;
        if (i >= n)
            break;
        if (d[i] == '"') {
            position_ = i;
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
                position_ = i;
                return false;
            }
            i += 5;
            continue;
        default:
            position_ = i;
            return false;
        }
    }
    position_ = n;
    return false;
}

bool JParser::ParseArray(std::vector<Element>* elements)
{
    DepthGuard guard(depth_);
    if (guard.TooDeep())
        return false;
    AdvanceToNextToken();
    if (CurrentChar() == ']')
        return true;
    for (;;) {
        bool flag = false;
        uint64_t first = position_;
        if (!Parse(flag))
            return false;
        if (elements)
            elements->push_back({first, position_, flag});
        if (!AdvanceToNextToken())
            return false;
        char c = CurrentChar();
        if (c == ']')
            return true;
        if (c != ',')
            return false;
        AdvanceToNextToken();
    }
}

bool JParser::ParseObject(std::vector<Pair>* pairs)
{
    DepthGuard guard(depth_);
    if (guard.TooDeep())
        return false;
    AdvanceToNextToken();
    if (CurrentChar() == '}')
        return true;
    for (;;) {
        if (CurrentChar() != '"')
            return false;
        bool keyFlag = false;
        uint64_t keyFirst = position_;
        if (!ParseString(keyFlag))
            return false;
        uint64_t keyLast = position_;
        if (!AdvanceToNextToken() || CurrentChar() != ':')
            return false;
        if (!AdvanceToNextToken())
            return false;
        bool valueFlag = false;
        uint64_t valueFirst = position_;
        if (!Parse(valueFlag))
            return false;
        if (pairs)
            pairs->push_back({{keyFirst, keyLast, keyFlag}, {valueFirst, position_, valueFlag}});
        if (!AdvanceToNextToken())
            return false;
        char c = CurrentChar();
        if (c == '}')
            return true;
        if (c != ',')
            return false;
        AdvanceToNextToken();
    }
}

bool JParser::Parse(bool& needsUnescape)
{
    if (position_ >= size_)
        return false;
    switch (data_[position_]) {
    case '"':
        return ParseString(needsUnescape);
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
        return ParseNumber();
    case '[':
        return ParseArray(static_cast<std::vector<Element>*>(nullptr));
    case '{':
        return ParseObject(static_cast<std::vector<Pair>*>(nullptr));
    case 't':
        return ParseKeyword("true");
    case 'f':
        return ParseKeyword("false");
    case 'n':
        return ParseKeyword("null");
    default:
        return false;
    }
}

bool JParser::ParseArray(std::vector<Element>& elements)
{
    SkipWhitespace();
    if (CurrentChar() != '[' || !ParseArray(&elements))
        return false;
    return !AdvanceToNextToken();
}

bool JParser::ParseObject(std::vector<Pair>& pairs)
{
    SkipWhitespace();
    if (CurrentChar() != '{' || !ParseObject(&pairs))
        return false;
    return !AdvanceToNextToken();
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
