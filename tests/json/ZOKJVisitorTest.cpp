/*
 * Checks two JSON visitors: the base JVisitor, which answers operations left unhandled with a
 * result fixed at construction, and PrettyPrintVisitor, which writes indented text. Plain
 * overrides no operation, so it shows the bare default, while Recorder overrides the Unicode-keyed
 * operations and logs them as text to prove that view-keyed calls are converted and forwarded.
 * JIStream supplies real walks, which end at the first member whose visit returns false. The
 * layout tests compare whole strings, so a single changed space or a different member order fails
 * them.
 */
#include "ZOKJVisitor.h"

#include "ZOKBinaryWriter.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKPrettyPrintVisitor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Plain : JSON::JVisitor {
    explicit Plain(bool result) : JSON::JVisitor(result) {}
    ~Plain() override {}
};

// Sees everything through the Unicode-keyed operations only.
struct Recorder : JSON::JVisitor {
    // The false default makes a kind not overridden below, such as an object, end a walk;
    // ReaderWalksReachTheDefaults depends on that.
    Recorder() : JSON::JVisitor(false) {}
    ~Recorder() override {}
    using JSON::JVisitor::Visit;
    using JSON::JVisitor::VisitNullValue;
    // An override hides the base's other overloads of the same name, so without the using
    // declarations above a call with a ZOK::StringView key would not find the view-keyed
    // operations.
    bool VisitNullValue(VEXUnicodeString const& key) override { return Note(key, "null"); }
    bool Visit(VEXUnicodeString const& key, VEXUnicodeString const& value) override
    {
        return Note(key, "s:" + value.ConvertToNarrow());
    }
    bool Visit(VEXUnicodeString const& key, bool value) override { return Note(key, value ? "t" : "f"); }
    // std::to_string writes six decimals, so 2.0 is recorded as 2.000000.
    bool Visit(VEXUnicodeString const& key, double value) override { return Note(key, std::to_string(value)); }
    bool Visit(VEXUnicodeString const& key, std::vector<VEXUnicodeString> const& values) override
    {
        std::string all = "ss:";
        // The bar follows each item rather than separating them, so an empty item still shows: p,
        // an empty string and q give p||q|.
        for (auto const& v : values)
            all += v.ConvertToNarrow() + "|";
        return Note(key, all);
    }
    bool Visit(VEXUnicodeString const& key, std::vector<bool> const& values) override
    {
        return Note(key, "bs:" + std::to_string(values.size()));
    }
    bool Visit(VEXUnicodeString const& key, std::vector<double> const& values) override
    {
        return Note(key, "ds:" + std::to_string(values.size()));
    }
    // Returning true keeps a walk going, and appending in call order makes the text a record of
    // the visiting order too.
    bool Note(VEXUnicodeString const& key, std::string const& what)
    {
        seen += key.ConvertToNarrow() + "=" + what + ";";
        return true;
    }
    std::string seen;
};

TEST(JVisitor, DefaultResultDecidesUnhandledMembers)
{
    Plain refuse(false), accept(true);
    ZOK::StringView k("k");
    EXPECT_FALSE(refuse.Visit(k, ZOK::StringView("v")));
    EXPECT_FALSE(refuse.Visit(k, 1.5));
    EXPECT_FALSE(refuse.VisitNullValue(k));
    EXPECT_FALSE(refuse.Visit(k, std::vector<bool>{true}));
    // The end of the document is accepted even by the visitor that refuses members.
    EXPECT_TRUE(refuse.EndOfFile());
    EXPECT_TRUE(accept.Visit(k, ZOK::StringView("v")));
    EXPECT_TRUE(accept.Visit(k, true));
    EXPECT_TRUE(accept.Visit(k, std::vector<double>{}));
    EXPECT_TRUE(accept.Visit(k, std::vector<ZOK::StringView>{"a"}));
    EXPECT_TRUE(accept.EndOfFile());
}

TEST(JVisitor, ViewKeyedDefaultsConvertAndForward)
{
    Recorder r;
    // The explicit length 3 keeps the embedded NUL; without it the key would be just "a".
    std::string keyBytes("a\0b", 3);
    ZOK::StringView key(keyBytes);
    EXPECT_TRUE(r.Visit(key, ZOK::StringView("x\xC3\xA9")));
    EXPECT_TRUE(r.Visit(ZOK::StringView("b"), false));
    EXPECT_TRUE(r.Visit(ZOK::StringView("n"), 2.0));
    EXPECT_TRUE(r.VisitNullValue(ZOK::StringView("z")));
    EXPECT_TRUE(r.Visit(ZOK::StringView("l"), std::vector<ZOK::StringView>{"p", "", "q"}));
    EXPECT_TRUE(r.Visit(ZOK::StringView("bl"), std::vector<bool>{true, false}));
    EXPECT_TRUE(r.Visit(ZOK::StringView("dl"), std::vector<double>{1, 2, 3}));
    static char const expected[] = "a\0b=s:x\xC3\xA9;b=f;n=2.000000;z=null;l=ss:p||q|;bl=bs:2;dl=ds:3;";
    // sizeof counts the literal's closing NUL, hence the minus one. The length is passed because a
    // plain C string comparison would end at the NUL inside the first key.
    EXPECT_EQ(r.seen, std::string(expected, sizeof expected - 1));
}

// Walks through the reader reach the same operations.
TEST(JVisitor, ReaderWalksReachTheDefaults)
{
    JSON::JIStream in;
    ASSERT_TRUE(in.Parse(R"({"z":null,"s":"a\"b","b":true,"n":2,"l":["p","q"],"bl":[false],"dl":[],"o":{"x":1}})"));
    Recorder r; // handles everything but objects, which its default refuses
    ZOK::StringView stoppedAt;
    // Members come in key order, not in the order of the text: b, bl, dl, l and n are taken, o is
    // refused, and s and z are not reached. The empty list dl arrives as a list of numbers.
    EXPECT_FALSE(in.Apply(r, &stoppedAt));
    EXPECT_EQ(stoppedAt, ZOK::StringView("o"));
    EXPECT_EQ(r.seen, "b=t;bl=bs:1;dl=ds:0;l=ss:p|q|;n=2.000000;");
    in.Delete("o");
    // The text of the first walk must go, or the second would be appended to it.
    r.seen.clear();
    EXPECT_TRUE(in.Apply(r, nullptr));
    EXPECT_EQ(r.seen, "b=t;bl=bs:1;dl=ds:0;l=ss:p|q|;n=2.000000;s=s:a\"b;z=null;");

    Plain refuse(false), accept(true);
    EXPECT_FALSE(in.Apply(refuse, &stoppedAt));
    // With every member refused, the walk stops at b, the first in key order.
    EXPECT_EQ(stoppedAt, ZOK::StringView("b"));
    EXPECT_TRUE(in.Apply(accept, nullptr));
}

std::string pretty(JSON::JOStream const& o, bool newline = false) { return o.PrettyStringifyToStd(newline); }

TEST(PrettyPrintVisitor, DocumentedLayout)
{
    JSON::JOStream o, c;
    c.Add("d", "x");
    o.Add("c", c);
    o.Add("b", std::vector<int>{1, 2});
    // Added as c, b, a but expected as a, b, c: the output follows key order.
    o.Add("a", 1);
    std::string const expected = "{\n"
                                 "  \"a\": 1,\n"
                                 "  \"b\": [\n"
                                 "    1,\n"
                                 "    2\n"
                                 "  ],\n"
                                 "  \"c\": {\n"
                                 "    \"d\": \"x\"\n"
                                 "  }\n"
                                 "}";
    EXPECT_EQ(pretty(o), expected);
    EXPECT_EQ(pretty(o, true), expected + "\n");
    EXPECT_EQ(o.PrettyStringify(true), VEXUnicodeString((expected + "\n").data(), expected.size() + 1));
}

TEST(PrettyPrintVisitor, Layouts)
{
    struct Case {
        char const* compact;
        char const* pretty;
    };
    // A list directly inside a list stays on one line, as [1,2] does, while an object there is
    // spread out. Empty lists and objects stay a bare pair of brackets at any depth shown.
    static Case const cases[] = {
        {"{}", "{}"},
        {R"({"k":[]})", "{\n  \"k\": []\n}"},
        {R"({"k":{}})", "{\n  \"k\": {}\n}"},
        {R"({"l":[{"a":1},{}]})", "{\n  \"l\": [\n    {\n      \"a\": 1\n    },\n    {}\n  ]\n}"},
        {R"({"m":[[1,2],null,"s"]})", "{\n  \"m\": [\n    [1,2],\n    null,\n    \"s\"\n  ]\n}"},
        {R"({"o":{"p":{"q":[true]}}})",
         "{\n  \"o\": {\n    \"p\": {\n      \"q\": [\n        true\n      ]\n    }\n  }\n}"},
        // Escapes come out as in the compact text: once.
        {R"({"k\"\u0001":"v\\\"\t","n":-0.5})", "{\n  \"k\\\"\\u0001\": \"v\\\\\\\"\\t\",\n  \"n\": -0.5\n}"},
    };
    for (Case const& c : cases) {
        JSON::JIStream in;
        ASSERT_TRUE(in.Parse(c.compact)) << c.compact;
        ZOK::BinaryWriter w;
        {
            JSON::PrettyPrintVisitor v(w, 0);
            EXPECT_TRUE(in.ApplyRaw(v, nullptr));
            EXPECT_FALSE(v.Failed());
        }
        // The text is read only after the block has destroyed the visitor, because the output may
        // not be complete before that.
        EXPECT_EQ(w.CreateStdString(), c.pretty) << c.compact;
    }
}

TEST(PrettyPrintVisitor, StepOperations)
{
    ZOK::BinaryWriter w;
    {
        // Starting at column 4 puts the keys at 4 + 2 = 6 spaces and the closing brace at 4. No
        // call here closes the object; the brace appears once the visitor's block ends.
        JSON::PrettyPrintVisitor v(w, 4);
        v.AddKey("k");
        // The value comes with its outer quotes, which are kept as they are; only the quote
        // between a and b gains a backslash.
        v.AddValue(ZOK::StringView("\"a\"b\""));
        v.AddKey("e");
        v.AddArray(std::vector<ZOK::StringView>{});
        // Widths of zero or less add nothing to the text.
        v.Tab(0);
        v.Tab(-3);
    }
    EXPECT_EQ(w.CreateStdString(), "{\n      \"k\": \"a\\\"b\",\n      \"e\": []\n    }");
}

} // namespace
