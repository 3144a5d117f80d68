// Random and damaged texts, each in a heap block of exactly its size (or a view that stops short
// of more digits), against simple references: strtod for doubles, a plain loop for integers and
// for the number form. ASan sees any read past a text.
#include "ZOKJIStream.h"
#include "ZOKJKeyOrder.h"
#include "ZOKJParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using JSON::JIStream;
using JSON::JParser;

class ExactText {
public:
    explicit ExactText(std::string const& s) : bytes_(new char[s.size() ? s.size() : 1]), size_(s.size())
    {
        std::memcpy(bytes_.get(), s.data(), s.size());
    }
    ZOK::StringView View() const { return {size_ ? bytes_.get() : nullptr, size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    unsigned long size_;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of the number token at the start of s as the parser's form takes it, or 0.
std::size_t numberForm(std::string const& s)
{
    std::size_t i = 0, n = s.size();
    if (i < n && (s[i] == '-' || s[i] == '.'))
        ++i;
    if (i == n || !digit(s[i]))
        return 0;
    while (i < n && digit(s[i]))
        ++i;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i]))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i == n || !digit(s[i]))
            return 0;
        while (i < n && digit(s[i]))
            ++i;
    }
    return i;
}

double strtodWhole(std::string const& s, locale_t c)
{
    if (s.empty())
        return 0;
    char* end = nullptr;
    double const v = strtod_l(s.c_str(), &end, c);
    return end == s.c_str() + s.size() ? v : 0;
}

// The leading optional '-' and digits read as a value of the given bounds, 0 when out of them.
template <class T>
T integerPrefix(std::string const& s)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        if (std::is_unsigned_v<T>)
            return 0;
        negative = true;
        ++i;
    }
    unsigned __int128 v = 0;
    bool any = false;
    for (; i < s.size() && digit(s[i]); ++i) {
        any = true;
        v = v * 10 + unsigned(s[i] - '0');
        if (v > (unsigned __int128)(uint64_t(-1)) + 1)
            return 0;
    }
    if (!any)
        return 0;
    unsigned __int128 const limit = (unsigned __int128)std::numeric_limits<T>::max() + (negative ? 1 : 0);
    if (v > limit)
        return 0;
    if (negative)
        return v == limit ? std::numeric_limits<T>::min() : T(-(long long)v);
    return T(v);
}

std::string digits(std::mt19937_64& rng, std::size_t count)
{
    std::string s;
    for (std::size_t i = 0; i < count; ++i)
        s += char('0' + rng() % 10);
    return s;
}

// Numbers near the edges of each conversion path: 19 and 20 digits, scales about 10^±22 and
// 10^±27, long exponents, leading zeros, halfway cases, and a byte or two of damage.
std::string randomNumber(std::mt19937_64& rng)
{
    static char const* const fixed[] = {"-0", "0", "-0.0", "0001", "-0001.5", "0e0", "-0e-99999999999", "1e27",
                                        "1e28", "9999999999999999999e27", "9999999999999999999e-27",
                                        "1000000000000000000e-28", "18446744073709551615", "18446744073709551616",
                                        "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
                                        "9007199254740993", "2.2250738585072011e-308", "4.9e-324", "1e-400",
                                        "1.7976931348623158e308", "1e0000000000000000000000000001", ".5", ".5.5",
                                        "1.", "1.e5", "00000000000000000001", "0.0000000000000000001"};
    std::string t;
    switch (rng() % 4) {
    case 0:
        t = fixed[rng() % (sizeof fixed / sizeof *fixed)];
        break;
    default: {
        if (rng() % 3 == 0)
            t += '-';
        if (rng() % 6 == 0)
            t += std::string(rng() % 4, '0');
        std::size_t const whole = 1 + rng() % 21;
        t += digits(rng, whole);
        if (rng() % 2) {
            t += '.';
            t += digits(rng, rng() % 21);
        }
        if (rng() % 2) {
            t += rng() % 2 ? 'e' : 'E';
            if (rng() % 3)
                t += rng() % 2 ? '-' : '+';
            int const scale = rng() % 8 ? int(rng() % 32) : int(rng() % 400);
            std::string e = std::to_string(scale);
            if (rng() % 10 == 0)
                e = std::string(rng() % 30, '0') + e;
            t += e;
        }
        // Halfway between two doubles sits one digit past the 17th: a long run of zeros then 5.
        if (rng() % 10 == 0)
            t += std::string(rng() % 20, '0') + "5";
    }
    }
    if (rng() % 8 == 0 && !t.empty()) {
        std::size_t const at = rng() % t.size();
        static char const noise[] = "0.-+eE9x \"";
        t[at] = noise[rng() % (sizeof noise - 1)];
    }
    return t;
}

TEST(JsonFuzz, NumbersAgreeWithTheReferences)
{
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(c, static_cast<locale_t>(0));
    std::mt19937_64 rng(2026121901);
    for (int round = 0; round < 200000; ++round) {
        std::string const t = randomNumber(rng);
        ExactText exact(t);
        // The same text as the front of a larger buffer that goes on with digits.
        std::string const longer = t + "12345678901234567890";
        ZOK::StringView const slice(longer.data(), t.size());
        double const want = strtodWhole(t, c);
        for (ZOK::StringView view : {exact.View(), slice}) {
            bool error = false;
            double const got = JParser(view).Read<double>(error);
            ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << t << " " << want << " " << got;
            ASSERT_EQ(JParser(view).Read<long long>(error), integerPrefix<long long>(t)) << t;
            ASSERT_EQ(JParser(view).Read<unsigned long long>(error), integerPrefix<unsigned long long>(t)) << t;
            ASSERT_EQ(JParser(view).Read<int>(error), integerPrefix<int>(t)) << t;
            ASSERT_FALSE(error);
            JParser p(view);
            std::size_t const form = numberForm(t);
            ASSERT_EQ(p.ParseNumber(), form != 0) << t;
            if (form) {
                ASSERT_EQ(p.Position(), form - 1) << t;
            }
        }
        // As the last element of an array whose bracket is the buffer's last byte, alone and
        // after another number.
        bool const plain = t.find_first_of(" \"") == std::string::npos;
        for (std::string const& array : {"[" + t + "]", "[1," + t + "]"}) {
            if (!plain)
                break;
            ExactText a(array);
            std::vector<double> values;
            bool const whole = numberForm(t) == t.size();
            ASSERT_EQ(JParser(a.View()).ParseDoubles(values), whole) << array;
            if (whole) {
                ASSERT_FALSE(values.empty());
                ASSERT_EQ(std::memcmp(&want, &values.back(), sizeof want), 0) << array;
            }
        }
    }
    freelocale(c);
}

// A random document of the reader's grammar, nested up to a few levels.
void randomValue(std::mt19937_64& rng, std::string& out, int depth)
{
    static char const* const strings[] = {"\"\"", "\"a\"", "\"\\\"\"", "\"\\\\\"", "\"\\u0041\\u00e9\"",
                                          "\"\\ud83d\\ude00\"", "\"x\\ny\\tz\"", "\"0123456789abcdef\\/\"",
                                          "\"\\u00\"", "\"\\"};
    switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0:
        out += randomNumber(rng);
        break;
    case 1:
        out += strings[rng() % (sizeof strings / sizeof *strings - 2)];
        break;
    case 2:
        out += rng() % 2 ? "true" : (rng() % 2 ? "false" : "null");
        break;
    case 3: {
        // A string of escapes and runs of every length, so that runs end at every offset.
        out += '"';
        for (int k = int(rng() % 24); k > 0; --k) {
            switch (rng() % 4) {
            case 0: out += "\\u00" + std::string(1, "0123456789abcdefABCDEF"[rng() % 22]) + "F"; break;
            case 1: out += "\\n"; break;
            default: out += std::string(rng() % 17, char('a' + rng() % 26));
            }
        }
        out += '"';
        break;
    }
    case 4: {
        out += '[';
        for (int k = int(rng() % 6); k > 0; --k) {
            randomValue(rng, out, depth + 1);
            if (k > 1)
                out += rng() % 4 ? "," : " , ";
        }
        out += ']';
        break;
    }
    default: {
        out += '{';
        for (int k = int(rng() % 6); k > 0; --k) {
            out += "\"" + std::string(1, char('a' + rng() % 4)) + std::string(rng() % 10, 'k') + "\":";
            randomValue(rng, out, depth + 1);
            if (k > 1)
                out += ',';
        }
        out += '}';
    }
    }
}

void damage(std::mt19937_64& rng, std::string& s)
{
    for (int k = int(rng() % 3); k > 0 && !s.empty(); --k) {
        std::size_t const at = rng() % s.size();
        switch (rng() % 4) {
        case 0: s.resize(at); break;
        case 1: s.erase(at, 1); break;
        case 2: s.insert(at, 1, "\"\\{}[],:0-.eu"[rng() % 13]); break;
        default: s[at] = char(rng());
        }
    }
}

TEST(JsonFuzz, DamagedDocumentsAreReadSafely)
{
    std::mt19937_64 rng(2026121902);
    int parsed = 0;
    for (int round = 0; round < 60000; ++round) {
        std::string text = "{";
        int const members = int(rng() % 8);
        for (int k = 0; k < members; ++k) {
            text += (k ? ",\"" : "\"") + std::string(1, char('a' + rng() % 6)) + "\":";
            randomValue(rng, text, 0);
        }
        text += "}";
        if (rng() % 3)
            damage(rng, text);
        ExactText exact(text);
        std::vector<JParser::Pair> pairs;
        bool const parses = JParser(exact.View()).ParseObject(pairs);
        // The same text as a slice of a buffer that goes on with what would extend its last token.
        std::string const longer = text + "0123456789e5\"\\u0041}]";
        std::vector<JParser::Pair> slicePairs;
        ASSERT_EQ(JParser(ZOK::StringView(longer.data(), text.size())).ParseObject(slicePairs), parses) << text;
        ASSERT_EQ(slicePairs.size(), pairs.size()) << text;
        JIStream o;
        ASSERT_EQ(o.ParseView(exact.View()), parses) << text;
        if (!parses)
            continue;
        ++parsed;
        for (char key = 'a'; key < 'g'; ++key) {
            char const k[2] = {key, 0};
            ZOK::StringView const raw = o.ReadRawObject(k);
            std::vector<double> const doubles = o.ReadDoubles(k);
            // Each element as the lone converter reads it.
            ExactText value(std::string(raw.Data() ? raw.Data() : "", raw.Size()));
            std::vector<JParser::Element> elements;
            if (JParser(value.View()).ParseArray(elements)) {
                ASSERT_EQ(doubles.size(), elements.size()) << text;
                for (std::size_t i = 0; i < elements.size(); ++i) {
                    bool error = false;
                    ExactText one(std::string(raw.Data() + elements[i].first, elements[i].last - elements[i].first + 1));
                    double const want = JParser(one.View()).Read<double>(error);
                    ASSERT_EQ(std::memcmp(&want, &doubles[i], sizeof want), 0) << text;
                }
            }
            (void)o.ReadStrings(k);
            (void)o.ReadObjects(k);
            (void)o.ReadInt64s(k);
            (void)o.ReadString(k);
            (void)o.ReadObject(k).GetPropertiesCount();
        }
    }
    EXPECT_GT(parsed, 1000);
}

// The record sort against a stable sort of the keys themselves, on both of its paths (fewer and
// more than 512 keys): keys with NUL bytes, of every length about 8 and 16, many alike.
TEST(JsonFuzz, KeyOrderIsAStableSortOfTheBytes)
{
    std::mt19937_64 rng(2026121903);
    static char const* const stems[] = {"", "a", "node-", "01234567", "0123456789abcdef", "0123456789abcdeg"};
    for (int round = 0; round < 200; ++round) {
        std::size_t const count = round % 2 ? 512 + rng() % 2000 : 17 + rng() % 500;
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i) {
            std::string k = stems[rng() % (sizeof stems / sizeof *stems)];
            for (int extra = int(rng() % 11); extra > 0; --extra)
                k += rng() % 4 ? char('0' + rng() % 3) : (rng() % 2 ? '\0' : char(0xFF));
            keys.push_back(k);
        }
        struct Item {
            std::string const* key;
            std::size_t place;
        };
        std::vector<Item> items, want;
        for (std::size_t i = 0; i < count; ++i)
            items.push_back({&keys[i], i});
        want = items;
        std::stable_sort(want.begin(), want.end(), [](Item const& a, Item const& b) {
            return std::lexicographical_compare(a.key->begin(), a.key->end(), b.key->begin(), b.key->end(),
                                                [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
        });
        ASSERT_TRUE(JSON::sortByKey(items.begin(), items.end(), [](Item const& m) {
            return std::pair<char const*, unsigned long>(m.key->data(), m.key->size());
        }));
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(items[i].place, want[i].place) << round << " at " << i;
    }
}

} // namespace
