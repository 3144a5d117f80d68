/*
 * Checks JSON escaping and unescaping with literal tables, exact-size buffers and random text. The
 * escape tests call the run-based routine through a callback that collects its output, and the
 * public call with a writer, a returned string and a Unicode string as destinations. The unescape
 * tests compare the returned string with the buffer and Unicode forms, and the random test uses
 * the callback decoder as the reference for the buffer form. Tests share no state, so their order
 * does not matter.
 */
#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKJsonEscape.h"
#include "ZOKMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string escapeMode(std::string const& s, bool valueMode)
{
    std::string out;
    JSON::details::escapeRuns(s.data(), s.size(), valueMode,
                              [&](char const* p, unsigned long n) { out.append(p, n); });
    return out;
}

TEST(JsonEscape, Table)
{
    struct Case {
        std::string in;
        // In value mode a text framed by quotes keeps its outer pair and has only the inside
        // escaped, so "a"b" becomes "a\"b". Text such as 12 or an array passes as it stands, even
        // with a raw tab in it.
        bool valueMode;
        std::string out;
    } const cases[] = {
        {"\"\\", false, "\\\"\\\\"},
        {"12", true, "12"},
        {"{\"a\":\"\\n\"}", true, "{\"a\":\"\\n\"}"},
        {"[\"\t\"]", true, "[\"\t\"]"},
        {"\"a\"b\"", true, "\"a\\\"b\""},
        {"\"", true, "\""},
        {"\"\"", true, "\"\""},
        {"", true, ""},
        {"", false, ""},
        {"\"", false, "\\\""},
        {"\x01", false, "\\u0001"},
        {"\x1F", false, "\\u001F"},
        {"\x0B", false, "\\u000B"},
        {"\0"s, false, "\\u0000"},
        {"\b\t\n\f\r", false, "\\b\\t\\n\\f\\r"},
        {"a/b\x7F", false, "a/b\x7F"},
        {"\"x\ty\"", true, "\"x\\ty\""},
        {"ab\"cd\\ef", false, "ab\\\"cd\\\\ef"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(escapeMode(c.in, c.valueMode), c.out) << "input: " << c.in << " value mode " << c.valueMode;
}

TEST(JsonEscape, WriterSinks)
{
    ZOK::BinaryWriter w(4);
    EXPECT_TRUE(JSON::Escape(ZOK::StringView("\"a\"b\""), w, true));
    EXPECT_TRUE(JSON::Escape(ZOK::StringView("k\t"), w, false));
    EXPECT_TRUE(JSON::Escape(ZOK::StringView("12"), w, true));
    // A sliced Binary is joined before it is escaped.
    std::vector<ZOK::Binary> parts;
    parts.push_back(ZOK::toBinary("\"x"));
    parts.push_back(ZOK::toBinary("\"y\""));
    ZOK::Binary sliced(std::move(parts));
    // Joined, the text is "x"y" and its middle quote needs a backslash. Escaped piece by piece,
    // "y" would look like a complete quoted value and that quote would stay bare.
    EXPECT_TRUE(JSON::Escape(sliced, w, true));
    EXPECT_TRUE(JSON::Escape(ZOK::Binary(), w, false));
    // The calls append to one writer: "a\"b", then k\t, 12 and "x\"y", with nothing from the empty
    // Binary.
    EXPECT_EQ(w.CreateStdString(), "\"a\\\"b\"k\\t12\"x\\\"y\"");
}

TEST(JsonEscape, HighBytesPassUnchanged)
{
    std::string high;
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
    // not end.
    for (int b = 0x80; b <= 0xFF; ++b)
        high.push_back(static_cast<char>(b));
    EXPECT_EQ(JSON::Escape(high), high);
    EXPECT_EQ(escapeMode('"' + high + '"', true), '"' + high + '"');
}

TEST(JsonEscape, RunsAreHandedOnWhole)
{
    std::vector<std::string> runs;
    JSON::details::escapeRuns("abc\"def", 7, false,
                              [&](char const* p, unsigned long n) { runs.emplace_back(p, n); });
    EXPECT_EQ(runs, (std::vector<std::string>{"abc", "\\\"", "def"}));
}

TEST(JsonEscape, UnicodeStringSink)
{
    // The existing k= must survive, since escaping appends to this string.
    VEXUnicodeString s("k=", 2);
    JSON::Escape(ZOK::StringView("a\"b"), s);
    EXPECT_EQ(s, ZOK::StringView("k=a\\\"b").ToUnicode());
}

TEST(JsonUnescape, Table)
{
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\u20AC", "\xE2\x82\xAC"},
        {"\\u0041", "A"},
        {"\\/", "/"},
        {"\\q", "q"},
        {"\\\"\\\\", "\"\\"},
        {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
        {"\\u0000", "\0"s},
        {"\\u07FF", "\xDF\xBF"},
        {"\\uD83D\\uDE00", "\xED\xA0\xBD\xED\xB8\x80"},
        {"plain text \xC3\xA9", "plain text \xC3\xA9"},
        {"\"q\\\"\"", "\"q\"\""},
        // Truncated tails: nothing is read past the text, nothing grows.
        {"ab\\", "ab"},
        {"\\u12", "u12"},
        {"\\u", "u"},
        {"\\u12G4", "u12G4"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(JSON::Unescape(c.in), c.out) << c.in;
        // The caller's buffer is exactly the text's size: ASan catches any overrun.
        std::vector<char> buf(c.in.size());
        // The junk count shows that the call sets n and does not add to it.
        unsigned long n = 12345;
        JSON::Unescape(ZOK::StringView(c.in), buf.data(), n);
        EXPECT_EQ(std::string(buf.data(), n), c.out) << c.in;
        // Unlike escaping, unescaping replaces what the string held, so junk must vanish.
        VEXUnicodeString u("junk", 4);
        JSON::Unescape(ZOK::StringView(c.in), u);
        EXPECT_EQ(u, VEXUnicodeString(c.out.data(), c.out.size())) << c.in;
    }
}

TEST(JsonUnescape, TruncatedEscapesInExactHeapBuffers)
{
    for (std::string tail : {"\\", "\\u", "\\u0", "\\u00", "\\u00e"}) {
        char* text = new char[tail.size()];
        std::copy(tail.begin(), tail.end(), text);
        char* out = new char[tail.size()];
        unsigned long n = 0;
        JSON::Unescape(ZOK::StringView(text, tail.size()), out, n);
        EXPECT_LE(n, tail.size());
        delete[] out;
        delete[] text;
    }
}

// The buffer form copies runs between escapes whole: on random texts of backslashes, escape
// letters, hex digits and plain bytes it must give what the byte-by-byte decoder gives.
TEST(JsonUnescape, RunsAndEscapesAgreeWithTheDecoder)
{
    // Three of the 21 characters are backslashes, which makes escapes, whole and broken, frequent.
    // The draw below leaves out the terminating NUL.
    char const alphabet[] = "\\\\\\u00e9AfG\"/bnrtq x\x80";
    std::mt19937 rng(109);
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        std::size_t const length = rng() % 40;
        for (std::size_t i = 0; i < length; ++i)
            in += alphabet[rng() % (sizeof alphabet - 1)];
        std::string expected;
        JSON::details::unescapeBytes(in.data(), in.size(), [&](char c) { expected.push_back(c); });
        // Both blocks of exactly the text's size, for ASan.
        std::unique_ptr<char[]> text(new char[in.size()]), out(new char[in.size()]);
        std::copy(in.begin(), in.end(), text.get());
        unsigned long n = 0;
        JSON::Unescape(ZOK::StringView(text.get(), in.size()), out.get(), n);
        ASSERT_EQ(std::string(out.get(), n), expected) << in;
    }
}

} // namespace
