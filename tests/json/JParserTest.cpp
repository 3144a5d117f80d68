#include "ZOKJIStream.h"
#include "ZOKJParser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using JSON::JParser;

// Decimals of 1 to longest digits with the point at every place (or none), with and without a
// sign, and each of them with each byte in turn replaced by each of breakers.
std::vector<std::string> decimalsAndTheirBreaks(std::size_t longest, std::string_view breakers)
{
    std::vector<std::string> texts;
    for (std::size_t length = 1; length <= longest; ++length) {
        std::string digits;
        for (std::size_t i = 0; i < length; ++i)
            digits += char('0' + (i * 7 + length) % 10);
        for (std::size_t point = 0; point <= length; ++point) {
            std::string body = digits;
            if (point < length)
                body[point] = '.';
            for (std::string const& t : {body, "-" + body}) {
                texts.push_back(t);
                for (std::size_t at = 0; at < t.size(); ++at) {
                    for (char b : breakers) {
                        std::string broken = t;
                        broken[at] = b;
                        texts.push_back(broken);
                    }
                }
            }
        }
    }
    return texts;
}

// The text in a heap block of exactly its size, so that ASan sees any read past it.
class ExactText {
public:
    explicit ExactText(std::string const& s) : bytes_(new char[s.size() ? s.size() : 1]), size_(s.size())
    {
        std::copy(s.begin(), s.end(), bytes_.get());
    }
    ZOK::StringView View() const { return {size_ ? bytes_.get() : nullptr, size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    unsigned long size_;
};

bool parseObject(std::string const& s)
{
    ExactText t(s);
    std::vector<JParser::Pair> pairs;
    return JParser(t.View()).ParseObject(pairs);
}

bool parseArray(std::string const& s)
{
    ExactText t(s);
    std::vector<JParser::Element> elements;
    return JParser(t.View()).ParseArray(elements);
}

enum Entry { Object, Array };

struct Case {
    std::string text;
    Entry entry;
    bool accepted;
};

// Documents as the parser and the reader must judge them, the deliberately lenient numbers included.
Case const documents[] = {
    // Whole-text rules
    {"{}", Object, true},
    {"{ }", Object, true},
    {" \t\r\n{}\r\n\t ", Object, true},
    {"{} ", Object, true},
    {"", Object, false},
    {" \t\n", Object, false},
    {"{} x", Object, false},
    {"{} {}", Object, false},
    {"{}}", Object, false},
    {"[]", Object, false},
    {"[1]", Object, false},
    {"12", Object, false},
    {"\"s\"", Object, false},
    {"\f{}", Object, false},
    {"\v{}", Object, false},
    {"{}\f", Object, false},
    {"\0{}"s, Object, false},
    {"{}\0"s, Object, false},
    {"{", Object, false},
    {"}", Object, false},
    // Members
    {"{\"a\" 1}", Object, false},
    {"{1:2}", Object, false},
    {"{,\"a\":1}", Object, false},
    {"{\"a\":1,}", Object, false},
    {"{\"a\":1 , \"b\":2}", Object, true},
    {"{\"a\":1\"b\":2}", Object, false},
    {"{\"a\":}", Object, false},
    {"{\"a\":", Object, false},
    {"{\"a\"", Object, false},
    {"{\"a\":1", Object, false},
    {"{\"a\":1,", Object, false},
    {"{'a':1}", Object, false},
    {"{\"a\":1;\"b\":2}", Object, false},
    // Numbers, lenient on purpose
    {"{\"a\":007}", Object, true},
    {"{\"a\":.5}", Object, true},
    {"{\"a\":1.}", Object, true},
    {"{\"a\":1.e5}", Object, true},
    {"{\"a\":1E+2}", Object, true},
    {"{\"a\":1e-2}", Object, true},
    {"{\"a\":.5.5}", Object, true},
    {"{\"a\":-0.5e10}", Object, true},
    {"{\"a\":-}", Object, false},
    {"{\"a\":+1}", Object, false},
    {"{\"a\":1e}", Object, false},
    {"{\"a\":1e+}", Object, false},
    {"{\"a\":-.5}", Object, false},
    {"{\"a\":12abc}", Object, false},
    {"{\"a\":.}", Object, false},
    {"{\"a\":1.5.5}", Object, false},
    {"{\"a\":0x10}", Object, false},
    {"{\"a\":Infinity}", Object, false},
    {"{\"a\":NaN}", Object, false},
    // Keywords
    {"{\"a\":true,\"b\":false,\"c\":null}", Object, true},
    {"{\"a\":tru}", Object, false},
    {"{\"a\":truex}", Object, false},
    {"{\"a\":nul}", Object, false},
    {"{\"a\":True}", Object, false},
    {"[true,false,null]", Array, true},
    // Strings
    {"{\"a\":\"\\q\"}", Object, false},
    {"{\"a\":\"\\q\",\"b\":1}", Object, false},
    {"{\"a\":\"\\u12G4\"}", Object, false},
    {"{\"a\":\"\\u12\"}", Object, false},
    {"{\"a\":\"\\u00e9\"}", Object, true},
    {"{\"a\":\"\\/\\\"\\\\\\b\\f\\n\\r\\t\"}", Object, true},
    {"{\"a\":\"line\nfeed\"}", Object, true},
    {"{\"a\":\"\x01\x1F\x7F\x80\xFF\"}", Object, true},
    {"{\"a\":\"\0\"}"s, Object, true},
    {"{\"a\":\"open}", Object, false},
    {"{\"a\":\"esc\\", Object, false},
    {"{\"a\":\"esc\\\"}", Object, false},
    // Keys: bytes below 0x20 are taken as they are, escapes are checked
    {"{\"a\tb\":1}", Object, true},
    {"{\"a\nb\":1}", Object, true},
    {"{\"\x01\":1}", Object, true},
    {"{\"a\\nb\":1}", Object, true},
    {"{\"a\\xb\":1}", Object, false},
    {"{\"\":1}", Object, true},
    // Arrays
    {"[1,]", Array, false},
    {"[,1]", Array, false},
    {"[1,,2]", Array, false},
    {"[]", Array, true},
    {"[ ]", Array, true},
    {"[1 2]", Array, false},
    {"[", Array, false},
    {"[1", Array, false},
    {"{}", Array, false},
    {"[] []", Array, false},
    {"[{\"a\":[1,{\"b\":[]}]},\"x\",-1,null]", Array, true},
    // Nesting
    {"{\"a\":{\"b\":}}", Object, false},
    {"{\"a\":{\"b\":tru}}", Object, false},
    {"{\"a\":{\"b\":,\"c\":1}}", Object, false},
    {"{\"a\":[1,}]}", Object, false},
    {"{\"a\":{\"b\":\"\\n\"}}", Object, true},
    {"{\"a\":{\"b\":\"\\q\"}}", Object, false},
    {"{\"a\":[[[]]],\"b\":{\"c\":{}}}", Object, true},
    {"{\"a\":[}", Object, false},
    {"{\"a\":{]}", Object, false},
};

TEST(JsonDocuments, ParserAndReaderAgreeOnTheTable)
{
    for (Case const& c : documents) {
        if (c.entry == Object) {
            EXPECT_EQ(parseObject(c.text), c.accepted) << "object: " << c.text;
            ExactText t(c.text);
            JSON::JIStream copied, viewed;
            copied.Parse(ZOK::StringView("{\"stale\":1}"));
            EXPECT_EQ(copied.Parse(t.View()), c.accepted) << "reader: " << c.text;
            EXPECT_EQ(viewed.ParseView(t.View()), c.accepted) << "reader view: " << c.text;
            if (!c.accepted) {
                EXPECT_TRUE(copied.Empty()) << c.text;
                EXPECT_TRUE(viewed.Empty()) << c.text;
            }
        } else {
            EXPECT_EQ(parseArray(c.text), c.accepted) << "array: " << c.text;
        }
    }
}

std::string text(ZOK::StringView whole, JParser::Element const& e)
{
    return whole.Sub(e.first, e.last - e.first + 1).ToString();
}

TEST(JsonParser, ObjectSpans)
{
    std::string doc = "{\"a\":1 , \"b\":2}";
    std::vector<JParser::Pair> pairs;
    ASSERT_TRUE(JParser(doc).ParseObject(pairs));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(text(doc, pairs[0].key), "\"a\"");
    EXPECT_EQ(text(doc, pairs[0].value), "1");
    EXPECT_EQ(text(doc, pairs[1].key), "\"b\"");
    EXPECT_EQ(text(doc, pairs[1].value), "2");
}

TEST(JsonParser, ArraySpans)
{
    std::string doc = "[true,false,null]";
    std::vector<JParser::Element> elements;
    ASSERT_TRUE(JParser(doc).ParseArray(elements));
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].last - elements[0].first + 1, 4u);
    EXPECT_EQ(elements[1].last - elements[1].first + 1, 5u);
    EXPECT_EQ(elements[2].last - elements[2].first + 1, 4u);

    for (std::string empty : {"[]", "[ ]"}) {
        elements.clear();
        EXPECT_TRUE(JParser(empty).ParseArray(elements));
        EXPECT_TRUE(elements.empty());
    }
}

// The number forms the parser takes, lenient on purpose: a '-' or a '.' first, digits, then
// perhaps a point and digits, then perhaps an exponent. Used as the model of the scan.
bool lenientNumber(std::string const& t)
{
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t const from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < t.size() && (t[i] == '-' || t[i] == '.'))
        ++i;
    if (digits() == 0)
        return false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        digits();
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == t.size();
}

// Numbers ending within sixteen bytes of their start are scanned in one load, others byte by
// byte: every place of the point across those lengths, with and without a sign, each byte in
// turn replaced by one that breaks or changes the form, and the text ending just before, at and
// after sixteen bytes from the number's start. The parser takes exactly the model's forms, the
// element spanning the whole number.
TEST(JsonParser, NumbersAcrossTheOneLoadScan)
{
    char const breakers[] = {'/', ':', '.', '-', '+', 'e', 'E', 'x', '\0', '\xCA', '\xFF'};
    std::vector<std::string> const texts = decimalsAndTheirBreaks(18, {breakers, sizeof breakers});
    for (std::string const& t : texts) {
        bool const number = lenientNumber(t);
        for (std::size_t rest : {std::size_t(0), std::size_t(14), std::size_t(15), std::size_t(16), std::size_t(17), std::size_t(40)}) {
            // rest: the bytes from the number's start to the text's end, at least the number's.
            std::string const tail(rest > t.size() + 1 ? rest - t.size() - 1 : 0, ' ');
            std::string const doc = "[" + t + tail + "]";
            ExactText e(doc);
            std::vector<JParser::Element> elements;
            bool const ok = JParser(e.View()).ParseArray(elements);
            ASSERT_EQ(ok, number) << t << " in " << doc.size() << " bytes";
            if (ok) {
                ASSERT_EQ(elements.size(), 1u) << t;
                EXPECT_EQ(doc.substr(elements[0].first, elements[0].last - elements[0].first + 1), t);
            }
        }
    }
}

TEST(JsonParser, UnescapeFlags)
{
    struct {
        std::string doc;
        bool keyFlag;
        bool valueFlag;
        std::string value;
    } const cases[] = {
        {"{\"a\":\"\\u00e9\"}", false, true, "\"\\u00e9\""},
        {"{\"a\":\"\\/\"}", false, true, "\"\\/\""},
        {"{\"a\":\"x\ny\"}", false, false, "\"x\ny\""},
        {"{\"a\\nb\":1}", true, false, "1"},
        {"{\"a\":{\"b\":\"\\n\"}}", false, false, "{\"b\":\"\\n\"}"},
        {"{\"a\":[\"\\n\"]}", false, false, "[\"\\n\"]"},
    };
    for (auto const& c : cases) {
        std::vector<JParser::Pair> pairs;
        ASSERT_TRUE(JParser(c.doc).ParseObject(pairs)) << c.doc;
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].key.needsUnescape, c.keyFlag) << c.doc;
        EXPECT_EQ(pairs[0].value.needsUnescape, c.valueFlag) << c.doc;
        EXPECT_EQ(text(c.doc, pairs[0].value), c.value);
    }
}

TEST(JsonParser, TokenPositions)
{
    struct {
        std::string token;
        bool ok;
        uint64_t position; // on the token's last byte
    } const numbers[] = {
        {"12,", true, 1}, {"1.", true, 1}, {".5.5]", true, 3}, {"1e+5}", true, 3}, {"-7", true, 1},
        {"-", false, 1},  {"1e", false, 2},
    };
    for (auto const& n : numbers) {
        ExactText t(n.token);
        JParser p(t.View());
        EXPECT_EQ(p.ParseNumber(), n.ok) << n.token;
        EXPECT_EQ(p.Position(), n.position) << n.token;
    }
    // No number at the text's end: an empty text, and the end an integer leaves.
    JParser empty{ZOK::StringView()};
    EXPECT_FALSE(empty.ParseNumber());
    ExactText digits("12");
    JParser afterInteger(digits.View());
    EXPECT_TRUE(afterInteger.ParseInteger());
    EXPECT_FALSE(afterInteger.ParseNumber());
    EXPECT_EQ(afterInteger.Position(), 2u);

    JParser integer(ZOK::StringView("123x"));
    EXPECT_TRUE(integer.ParseInteger());
    EXPECT_EQ(integer.Position(), 3u);
    EXPECT_EQ(integer.CurrentChar(), 'x');
    JParser notInteger(ZOK::StringView("x1"));
    EXPECT_FALSE(notInteger.ParseInteger());
    EXPECT_EQ(notInteger.Position(), 0u);

    JParser keyword(ZOK::StringView("null,"));
    EXPECT_TRUE(keyword.ParseKeyword("null"));
    EXPECT_EQ(keyword.Position(), 3u);
    ExactText shortWord("nu");
    JParser cut(shortWord.View());
    EXPECT_FALSE(cut.ParseKeyword("null"));
    EXPECT_EQ(cut.CurrentChar(), 0);

    JParser string(ZOK::StringView("\"a\\\"b\" "));
    bool flag = false;
    EXPECT_TRUE(string.ParseString(flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(string.Position(), 5u);

    JParser ws(ZOK::StringView("{ \t\r\n}"));
    EXPECT_TRUE(ws.AdvanceToNextToken());
    EXPECT_EQ(ws.CurrentChar(), '}');
    EXPECT_FALSE(ws.AdvanceToNextToken());
    EXPECT_FALSE(ws.AdvanceToNextToken());
    EXPECT_EQ(ws.CurrentChar(), 0);
}

template <class T>
T read(std::string const& s)
{
    ExactText t(s);
    bool error = false;
    T v = JParser(t.View()).Read<T>(error);
    EXPECT_FALSE(error) << s;
    return v;
}

TEST(JsonConverters, Integers)
{
    EXPECT_EQ(read<unsigned int>("-5"), 0u);
    EXPECT_EQ(read<unsigned char>("300"), 0u);
    EXPECT_EQ(read<unsigned char>("255"), 255u);
    EXPECT_EQ(read<signed char>("-128"), -128);
    EXPECT_EQ(read<signed char>("-129"), 0);
    EXPECT_EQ(read<signed char>("127"), 127);
    EXPECT_EQ(read<signed char>("128"), 0);
    EXPECT_EQ(read<short>("-32768"), -32768);
    EXPECT_EQ(read<short>("32768"), 0);
    EXPECT_EQ(read<unsigned short>("65535"), 65535u);
    EXPECT_EQ(read<unsigned short>("65536"), 0u);
    EXPECT_EQ(read<int>("1e3"), 1);
    EXPECT_EQ(read<int>("12abc"), 12);
    EXPECT_EQ(read<int>("1.9"), 1);
    EXPECT_EQ(read<int>("-1.9"), -1);
    EXPECT_EQ(read<int>("\"5\""), 0);
    EXPECT_EQ(read<int>(" 5"), 0);
    EXPECT_EQ(read<int>("+5"), 0);
    EXPECT_EQ(read<int>("-"), 0);
    EXPECT_EQ(read<int>(""), 0);
    EXPECT_EQ(read<int>("true"), 0);
    EXPECT_EQ(read<int>("2147483647"), 2147483647);
    EXPECT_EQ(read<int>("2147483648"), 0);
    EXPECT_EQ(read<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(read<int>("000000000000000000000000042"), 42);
    EXPECT_EQ(read<long long>("-9223372036854775808"), std::numeric_limits<long long>::min());
    EXPECT_EQ(read<long long>("9223372036854775808"), 0);
    EXPECT_EQ(read<unsigned long long>("18446744073709551615"), std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(read<unsigned long long>("18446744073709551616"), 0u);
    EXPECT_EQ(read<unsigned long long>("99999999999999999999999"), 0u);
}

TEST(JsonConverters, FloatingPoint)
{
    EXPECT_EQ(read<double>("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(read<double>("-1e999"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(read<float>("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read<float>("-1e39"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(read<float>("3.4028235e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(read<double>(".5"), 0.5);
    EXPECT_EQ(read<double>("1."), 1.0);
    EXPECT_EQ(read<double>("1.e5"), 1e5);
    EXPECT_EQ(read<double>("-2.5E-3"), -2.5e-3);
    EXPECT_EQ(read<double>("\"5\""), 0);
    EXPECT_EQ(read<double>("true"), 0);
    EXPECT_EQ(read<double>(".5.5"), 0);
    EXPECT_EQ(read<double>("1x"), 0);
    EXPECT_EQ(read<double>("1\0"s), 0);
    EXPECT_EQ(read<double>(""), 0);
    EXPECT_EQ(read<float>("0.1"), 0.1f);
    EXPECT_EQ(read<float>("1x"), 0.f);
    // Texts longer than the converter's stack copy.
    EXPECT_EQ(read<double>("0." + std::string(200, '0') + "1e201"), 1.0);
}

TEST(JsonConverters, StringsFlagsAndNull)
{
    bool error = false;
    EXPECT_EQ(JParser(ZOK::StringView("\"")).Read<ZOK::StringView>(error).Size(), 0u);
    EXPECT_FALSE(error);
    EXPECT_EQ(JParser(ZOK::StringView("\"\"")).Read<ZOK::StringView>(error).Size(), 0u);
    EXPECT_FALSE(error);
    EXPECT_EQ(JParser(ZOK::StringView("\"ab\"")).Read<ZOK::StringView>(error), ZOK::StringView("ab"));
    EXPECT_FALSE(error);

    EXPECT_EQ(JParser(ZOK::StringView("ab")).Read<ZOK::StringView>(error).Size(), 0u);
    EXPECT_TRUE(error);
    error = false;
    EXPECT_EQ(JParser(ZOK::StringView("123")).Read<ZOK::StringView>(error), ZOK::StringView("2"));
    EXPECT_TRUE(error);
    error = false;
    EXPECT_EQ(JParser(ZOK::StringView("")).Read<ZOK::StringView>(error).Size(), 0u);
    EXPECT_TRUE(error);
    error = false;
    EXPECT_EQ(JParser(ZOK::StringView("\"h\xC3\xA9\"")).Read<VEXUnicodeString>(error),
              ZOK::StringView("h\xC3\xA9").ToUnicode());
    EXPECT_FALSE(error);

    // The flag is only ever set.
    error = true;
    JParser(ZOK::StringView("\"x\"")).Read<ZOK::StringView>(error);
    EXPECT_TRUE(error);

    EXPECT_TRUE(read<bool>("t"));
    EXPECT_TRUE(read<bool>("true"));
    EXPECT_FALSE(read<bool>("\"true\""));
    EXPECT_FALSE(read<bool>("false"));
    EXPECT_FALSE(read<bool>("1"));
    EXPECT_FALSE(read<bool>(""));
    EXPECT_TRUE(bool(read<JSON::JNullValue>("null")));
    EXPECT_FALSE(bool(read<JSON::JNullValue>("0")));
    EXPECT_FALSE(bool(read<JSON::JNullValue>("")));
    EXPECT_EQ(sizeof(JSON::JNullValue), 1u);
}

TEST(JsonConverters, Object)
{
    bool error = false;
    JSON::JIStream o = JParser(ZOK::StringView("{\"a\":1,\"a\":2}")).Read<JSON::JIStream>(error);
    EXPECT_FALSE(error);
    EXPECT_EQ(o.ReadInteger("a"), 2);
    o = JParser(ZOK::StringView("[1]")).Read<JSON::JIStream>(error);
    EXPECT_TRUE(error);
    EXPECT_TRUE(o.Empty());
}

// Short decimals are converted in line; the result must be strtod's, bit for bit.
TEST(JsonConverters, DoublesMatchStrtod)
{
    std::mt19937_64 rng(7);
    std::vector<std::string> texts = {"0", "-0", "1", "-1.", "0.1", "0.3", "9007199254740992", "9007199254740993",
                                      "123456789012345678", "1234567890123456789", "12345678901234567890",
                                      "1e22", "1e23", "1e-22", "1e-23", "4.9e-324", "2.2250738585072014e-308",
                                      "1.7976931348623157e308", "0.000000000000000000000000000001", "1e0000000000005",
                                      "5e-1", "1E+2", "-2.5E-3", "00000000000000000000001.5"};
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        if (rng() % 2)
            t += '-';
        t += std::to_string(rng() % (uint64_t(1) << (rng() % 60)));
        if (rng() % 2)
            t += "." + std::to_string(rng() % 100000000);
        if (rng() % 2)
            t += "e" + std::string(rng() % 2 ? "-" : "") + std::to_string(rng() % 40);
        texts.push_back(t);
    }
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    for (std::string const& t : texts) {
        double expected = strtod_l(t.c_str(), nullptr, c);
        double got = read<double>(t);
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << t << " " << expected << " " << got;
        if (std::fabs(expected) <= std::numeric_limits<float>::max()) {
            EXPECT_EQ(read<float>(t), static_cast<float>(expected)) << t;
        }
    }
    freelocale(c);
}

// Short decimals are read in one loop up to twelve bytes, longer ones eight digits at a time:
// every place of the point across those lengths, with and without a sign, and each byte in turn
// replaced by one that breaks the form (the neighbours of the digits and bytes whose arithmetic
// carries among them), read as strtod reads the whole text, or 0 when it stops short.
TEST(JsonConverters, ShortDecimalsAcrossTheirLengths)
{
    char const breakers[] = {'/', ':', '.', '-', '+', 'e', 'E', ' ', 'x', '\0', '\xCA', '\xCF', '\xFF', '\x7F'};
    std::vector<std::string> const texts = decimalsAndTheirBreaks(14, {breakers, sizeof breakers});
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    for (std::string const& t : texts) {
        char* end = nullptr;
        double expected = strtod_l(t.c_str(), &end, c);
        if (end != t.c_str() + t.size())
            expected = 0;
        double const got = read<double>(t);
        ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << t << " " << expected << " " << got;
    }
    freelocale(c);
}

// Every path of the conversion (in line, from_chars, strtod) on many texts of every length and
// scale: all 17 digits of random doubles, shorter roundings of them, long decimals and the
// edges of the range, through the parser and through ReadDoubles.
TEST(JsonConverters, ManyDoublesMatchStrtodBitForBit)
{
    std::mt19937_64 rng(27);
    std::vector<std::string> texts;
    char buf[64];
    char const* const formats[] = {"%.17g", "%.16g", "%.15g", "%.12g", "%.6g", "%.3e", "%.20e", "%.0f"};
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d) || (i % 8 == 0 && std::fabs(d) > 1e300))
            continue;
        if (i % 3 == 0)
            d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 80);
        std::snprintf(buf, sizeof buf, formats[i % 8], d);
        texts.push_back(buf);
        // Digit strings longer than a double holds, at every decimal scale.
        std::string t = std::to_string(rng()) + std::to_string(rng() % 1000000);
        int const point = static_cast<int>(rng() % t.size());
        t.insert(t.begin() + point, '.');
        t += "e" + std::to_string(static_cast<int>(rng() % 660) - 340);
        texts.push_back(t);
    }
    for (char const* edge : {"2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623158e308",
                             "1.7976931348623159e308", "1e-400", "1e400", "-0.0", "0e999999", "0.5e-323",
                             "9007199254740993.0000000000000000000001", "8.98846567431158e307"})
        texts.push_back(edge);
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    std::string array = "{\"a\":[";
    std::vector<double> expected;
    for (std::string const& t : texts) {
        double const want = strtod_l(t.c_str(), nullptr, c);
        double const got = read<double>(t);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << t;
        array += (expected.empty() ? "" : ",") + t;
        expected.push_back(want);
    }
    freelocale(c);
    array += "]}";
    JSON::JIStream o;
    ASSERT_TRUE(o.Parse(array.c_str()));
    std::vector<double> const all = o.ReadDoubles("a");
    ASSERT_EQ(all.size(), expected.size());
    EXPECT_EQ(std::memcmp(all.data(), expected.data(), all.size() * sizeof(double)), 0);
}

// A long array takes its room from its first elements' lengths: arrays just short of that count,
// at it and past it, whose elements change kind and length after it (numbers, other values,
// long digit strings), read by ReadDoubles as Read<double> reads each element.
TEST(JsonConverters, LongArraysReadAsEachElement)
{
    char const* const late[] = {"\"7\"", "true", "null", "[1,2]", "{\"x\":3}", "-0", "1e400",
                                "123456789012345678901234567890.5e-3", "4.5"};
    for (std::size_t count : {1023u, 1024u, 1025u, 5000u}) {
        for (bool shortFirst : {true, false}) {
            std::string array = "[";
            for (std::size_t i = 0; i < count; ++i) {
                std::string const element = i < 1024 ? (shortFirst ? std::to_string(i % 10) : std::to_string(i) + ".25e-1")
                                                     : late[i % (sizeof late / sizeof *late)];
                array += (i ? "," : "") + element;
            }
            array += "]";
            std::vector<JSON::JParser::Element> elements;
            ASSERT_TRUE(JSON::JParser(ZOK::StringView(array)).ParseArray(elements));
            ASSERT_EQ(elements.size(), count);
            std::vector<double> expected;
            for (JSON::JParser::Element const& e : elements)
                expected.push_back(read<double>(array.substr(e.first, e.last - e.first + 1)));
            JSON::JIStream o;
            ASSERT_TRUE(o.Parse(("{\"a\":" + array + "}").c_str()));
            std::vector<double> const all = o.ReadDoubles("a");
            ASSERT_EQ(all.size(), count);
            EXPECT_EQ(std::memcmp(all.data(), expected.data(), count * sizeof(double)), 0) << count << shortFirst;
        }
    }
}

// Up to 19 digits within 10^27 are rounded in 128-bit integers: random mantissas of every length
// at every such scale, halfway cases and their neighbours, and the limits of that path, each in
// a block of exactly its size, through Read<double> and through ReadDoubles (one pass).
TEST(JsonConverters, NineteenDigitsAtEveryScaleMatchStrtod)
{
    std::mt19937_64 rng(19);
    std::vector<std::string> texts = {"9999999999999999999", "9999999999999999999e27", "9999999999999999999e-27",
                                      "1e27", "1e28", "1e-27", "1e-28", "-1e27", "18446744073709551615",
                                      "10000000000000000000", "0.0000000000000000000000000001", "1.000000000000000000",
                                      "0000000000000000000000012345678901234567", "9007199254740993", "9007199254740995",
                                      "-0", "-0.0e5", "0e-999", "123456789012345678.9", "1234567890123456789e-27"};
    for (int i = 0; i < 60000; ++i) {
        int const digits = 1 + int(rng() % 19);
        std::string m = std::to_string(1 + rng() % 9);
        while (int(m.size()) < digits)
            m += char('0' + rng() % 10);
        int const scale = int(rng() % 55) - 27;
        std::string t = rng() % 2 ? "-" : "";
        switch (i % 3) {
        case 0: t += m + "e" + std::to_string(scale); break;
        case 1: { // a point inside or before the digits
            std::size_t const point = rng() % (m.size() + 1);
            t += (point ? m.substr(0, point) : "0") + "." + m.substr(point);
            break;
        }
        default: t += m + "." + std::string(rng() % 3, '0') + "E+" + std::to_string(scale < 0 ? -scale : scale);
        }
        texts.push_back(t);
    }
    // Halfway between two doubles, written exactly in at most 19 digits: (2a+1) x 2^s, or
    // (2a+1) / 2^e as e decimals; and one unit of the last digit either side.
    for (int i = 0; i < 20000; ++i) {
        uint64_t const odd = (((uint64_t(1) << 52) | (rng() >> 12)) << 1) | 1;
        int const e = int(rng() % 4);
        uint64_t m = odd;
        if (e == 0) {
            m <<= rng() % 10;
        } else {
            for (int k = 0; k < e; ++k)
                m *= 5;
        }
        for (int64_t delta : {-1, 0, 1}) {
            std::string t = std::to_string(m + uint64_t(delta));
            if (e)
                t.insert(t.size() - std::size_t(e), ".");
            texts.push_back(t);
        }
    }
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    std::string array = "[";
    std::vector<double> expected;
    for (std::string const& t : texts) {
        double const want = strtod_l(t.c_str(), nullptr, c);
        double const got = read<double>(t);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << t;
        array += (expected.empty() ? "" : ", ") + t;
        expected.push_back(want);
    }
    freelocale(c);
    array += "]";
    ExactText whole(array);
    std::vector<double> all;
    ASSERT_TRUE(JParser(whole.View()).ParseDoubles(all));
    ASSERT_EQ(all.size(), expected.size());
    EXPECT_EQ(std::memcmp(all.data(), expected.data(), all.size() * sizeof(double)), 0);
}

// The one-pass array of doubles reads what the parser and Read<double> read, elements of
// other kinds as 0, and refuses what the parser refuses; no prefix is read past its end.
TEST(JsonConverters, ParseDoublesAgreesWithTheParser)
{
    std::string const arrays[] = {"[]", "[ ]", "[1]", "[ -0.5 , 2e3,\t.5,1.,007 ]", "[\"5\",true,null,[1],{\"a\":1},-3]",
                                  "[.5.5, 1.e5, 12345678901234567890123, 1e400, -1e-400]", "[1,]", "[,1]", "[-]",
                                  "[1e]", "[+1]", "[-.5]", "[1 2]", "[12abc]", "[1", "[\"x]", "{}", "[1] x",
                                  "[0.12345678,123456789.123456789,1234567.1e-7]"};
    for (std::string const& a : arrays) {
        for (std::size_t n = 1; n <= a.size(); ++n) {
            ExactText t(a.substr(0, n));
            std::vector<JParser::Element> elements;
            bool const parses = JParser(t.View()).ParseArray(elements);
            std::vector<double> values;
            ASSERT_EQ(JParser(t.View()).ParseDoubles(values), parses) << a.substr(0, n);
            if (!parses)
                continue;
            ASSERT_EQ(values.size(), elements.size()) << a;
            for (std::size_t i = 0; i < elements.size(); ++i) {
                JParser::Element const& e = elements[i];
                ExactText one(a.substr(e.first, e.last - e.first + 1));
                bool error = false;
                double const want = JParser(one.View()).Read<double>(error);
                EXPECT_EQ(std::memcmp(&want, &values[i], sizeof want), 0) << a << " element " << i;
            }
        }
    }
}

// Integers of every length read as strtoll and strtoull read them, 0 out of range.
TEST(JsonConverters, ManyIntegersMatchStrtoll)
{
    std::mt19937_64 rng(28);
    for (int i = 0; i < 100000; ++i) {
        uint64_t v = rng() >> (rng() % 64);
        bool negative = rng() % 2;
        std::string t = (negative ? "-" : "") + std::to_string(v);
        errno = 0;
        long long const s = std::strtoll(t.c_str(), nullptr, 10);
        EXPECT_EQ(read<long long>(t), errno == ERANGE ? 0 : s) << t;
        errno = 0;
        unsigned long long const u = std::strtoull(t.c_str(), nullptr, 10);
        EXPECT_EQ(read<unsigned long long>(t), negative || errno == ERANGE ? 0 : u) << t;
    }
}

// The process locale writes a decimal comma; numbers still read with a dot, on every thread.
TEST(JsonConverters, DecimalCommaProcessLocale)
{
    std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "locale de_DE.UTF-8 missing: run deps/setup/locales.sh as root";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0,5");

    auto check = [] {
        EXPECT_EQ(read<double>("0.5"), 0.5);
        EXPECT_EQ(read<double>("0,5"), 0);
        EXPECT_EQ(read<float>("-1.25e1"), -12.5f);
        // Past the in-line conversion: strtod itself, in the thread's "C" locale.
        EXPECT_EQ(read<double>("1.5e-300"), 1.5e-300);
        EXPECT_EQ(read<double>("0.12345678901234567890123"), 0.12345678901234567890123);
        JSON::JIStream o;
        EXPECT_TRUE(o.Parse("{\"d\":3.75,\"l\":[1.5,2.25]}"));
        EXPECT_EQ(o.ReadDouble("d"), 3.75);
        EXPECT_EQ(o.ReadDoubles("l"), (std::vector<double>{1.5, 2.25}));
    };
    check();
    std::thread t1(check), t2(check);
    t1.join();
    t2.join();
    // The thread's own locale is back once the reads are done.
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0,5");
    std::setlocale(LC_ALL, previous.c_str());
}

std::string nested(std::size_t depth, char open, char close, std::string const& inner = "")
{
    std::string s;
    for (std::size_t i = 0; i < depth; ++i)
        s += open == '{' ? "{\"k\":" : "[";
    if (open == '{')
        s += inner.empty() ? "1" : inner;
    for (std::size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

TEST(JsonDepth, LimitIsFiveHundredTwelveLevels)
{
    EXPECT_TRUE(parseArray(nested(512, '[', ']')));
    EXPECT_FALSE(parseArray(nested(513, '[', ']')));
    EXPECT_TRUE(parseObject(nested(512, '{', '}')));
    EXPECT_FALSE(parseObject(nested(513, '{', '}')));
    // Mixed: an object holding 511 arrays is 512 levels.
    EXPECT_TRUE(parseObject("{\"a\":" + nested(511, '[', ']') + "}"));
    EXPECT_FALSE(parseObject("{\"a\":" + nested(512, '[', ']') + "}"));

    JSON::JIStream o;
    EXPECT_TRUE(o.Parse(ZOK::StringView(nested(512, '{', '}'))));
    EXPECT_FALSE(o.Parse(ZOK::StringView(nested(513, '{', '}'))));
}

TEST(JsonDepth, HundredThousandOpenersAreRefused)
{
    for (char open : {'[', '{'}) {
        std::string deep(100000, open);
        EXPECT_FALSE(parseArray(deep));
        EXPECT_FALSE(parseObject(deep));
        EXPECT_FALSE(parseObject("{\"a\":" + deep));
        JSON::JIStream o;
        EXPECT_FALSE(o.Parse(ZOK::StringView(deep)));
        EXPECT_FALSE(o.Parse(ZOK::StringView("{\"a\":" + deep)));
        EXPECT_TRUE(JSON::JIStream::ParseJSONArray(ZOK::StringView(deep)).empty());
    }
    // Closed properly but far too deep.
    EXPECT_FALSE(parseArray(nested(100000, '[', ']')));
    EXPECT_FALSE(parseObject(nested(100000, '{', '}')));
}

// Every proper prefix of a valid document fails, and none is read past its end.
TEST(JsonBadInput, TruncatedTextsFail)
{
    std::string const docs[] = {
        "{\"a\":[1,2.5e-3,{\"b\":\"x\\u00e9\\n\"}],\"c\":true,\"d\":null,\"e\":false,\"f\":-12}",
        "{\"k\\\"ey\":\"v\\\\\"}",
    };
    for (std::string const& doc : docs) {
        ASSERT_TRUE(parseObject(doc));
        for (std::size_t n = 0; n < doc.size(); ++n) {
            EXPECT_FALSE(parseObject(doc.substr(0, n))) << doc.substr(0, n);
            ExactText t(doc.substr(0, n));
            JSON::JIStream o;
            EXPECT_FALSE(o.ParseView(t.View())) << doc.substr(0, n);
        }
    }
}

// Random damage to valid documents: any verdict is fine, a crash or an overread is not.
TEST(JsonBadInput, DamagedTextsAreJudgedSafely)
{
    std::string const base = "{\"a\":[1,2.5e-3,{\"b\":\"x\\u00e9\\n\"}],\"c\":true,\"d\":null,\"s\":\"t\"}";
    char const alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnrl \t\x01\x80";
    std::mt19937 rng(20240517);
    for (int round = 0; round < 3000; ++round) {
        std::string s = base;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % s.size();
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0: s[at] = c; break;
            case 1: s.insert(s.begin() + long(at), c); break;
            default: s.erase(at, 1 + rng() % 3);
            }
            if (s.empty())
                s = "{";
        }
        ExactText t(s);
        JSON::JIStream o;
        if (o.ParseView(t.View())) {
            // Whatever parsed must read back without faults.
            o.ReadStrings("a");
            o.ReadObjects("a");
            o.ReadDoubles("a");
            o.ReadString("s");
            o.ReadObject("a");
        }
    }
}

} // namespace
