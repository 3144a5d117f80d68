#include "ZOKJVisitor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Plain : JSON::JVisitor {
    explicit Plain(bool result) : JSON::JVisitor(result) {}
    ~Plain() override {}
};

// Sees everything through the Unicode-keyed operations only.
struct Recorder : JSON::JVisitor {
    Recorder() : JSON::JVisitor(false) {}
    ~Recorder() override {}
    using JSON::JVisitor::Visit;
    using JSON::JVisitor::VisitNullValue;
    bool VisitNullValue(VEXUnicodeString const& key) override { return Note(key, "null"); }
    bool Visit(VEXUnicodeString const& key, VEXUnicodeString const& value) override
    {
        return Note(key, "s:" + value.ConvertToNarrow());
    }
    bool Visit(VEXUnicodeString const& key, bool value) override { return Note(key, value ? "t" : "f"); }
    bool Visit(VEXUnicodeString const& key, double value) override { return Note(key, std::to_string(value)); }
    bool Visit(VEXUnicodeString const& key, std::vector<VEXUnicodeString> const& values) override
    {
        std::string all = "ss:";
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
    EXPECT_EQ(r.seen, std::string(expected, sizeof expected - 1));
}

} // namespace
