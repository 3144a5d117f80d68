// The hypervisor's error list (the last 1000, with the count of what a monitor missed)
// and the form in which a published text quotes a received message.
#include "ZOKHypervisorErrors.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace ZOK;

namespace {

// Passes `last` by reference because Serialize both reads and updates it: going in, it is the
// number of errors the caller has already seen; coming out, the total added so far. Handing the
// same variable to successive calls makes each one return only what is newer.
JSON::JIStream serialized(HypervisorErrors const& errors, uint64_t& last)
{
    JSON::JOStream out;
    errors.Serialize(out, last);
    return JSON::JIStream(out);
}

} // namespace

TEST(HypervisorErrors, KeepsTheLastThousandAndCountsTheDroppedOnes)
{
    HypervisorErrors errors;
    // One more than the list holds, so that exactly "error 1" is pushed out and "error 2" becomes
    // the oldest.
    for (int i = 1; i <= 1001; ++i)
        errors.Add("error " + std::to_string(i));
    EXPECT_EQ(errors.Size(), 1000u);
    uint64_t last = 0;
    JSON::JIStream first = serialized(errors, last);
    std::vector<JSON::JIStream> list = first.ReadObjects("errors");
    // Fatal on a mismatch, since front() and back() below are undefined on an empty vector.
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front().ReadStringView("message").ToString(), "error 2");
    EXPECT_EQ(list.back().ReadStringView("message").ToString(), "error 1001");
    EXPECT_TRUE(list.front().Exist("sec"));
    EXPECT_TRUE(list.front().Exist("usec"));
    // Counts the errors added since `last`, not the entries returned: 1001 against the 1000 listed
    // tells the monitor that it missed one.
    EXPECT_EQ(first.ReadInteger("newErrors"), 1001);
    EXPECT_EQ(last, 1001u);

    JSON::JIStream second = serialized(errors, last);
    EXPECT_TRUE(second.ReadObjects("errors").empty());
    EXPECT_EQ(second.ReadInteger("newErrors"), 0);

    // The list is still full, yet only this entry comes back, because the total becomes 1002 while
    // `last` stands at 1001.
    errors.Add("one more");
    JSON::JIStream third = serialized(errors, last);
    ASSERT_EQ(third.ReadObjects("errors").size(), 1u);
    EXPECT_EQ(third.ReadInteger("newErrors"), 1);

    errors.Clear();
    EXPECT_TRUE(errors.IsEmpty());
    // The running total starts over as well, although 1002 errors had been added.
    EXPECT_EQ(errors.Count(), 0u);
}

TEST(HypervisorErrors, QuotedMessagesHideSecretsAndStopAt1024Bytes)
{
    struct Case {
        char const* name;
        std::string text;
        std::string quoted;
    };
    Case const cases[] = {
        {"plain", R"({"_":"foo","pool":"p"})", R"({"_":"foo","pool":"p"})"},
        {"ticket", R"({"_":"proxyValidate","serviceTicket":"ST-123","x":1})",
         R"({"_":"proxyValidate","serviceTicket":"**","x":1})"},
        {"password spaced", R"({"Password" : "hunter2" })", R"({"Password":"**" })"},
        {"secret object", R"({"secret":{"name":"n","key":"k"},"y":2})", R"({"secret":"**","y":2})"},
        {"key and token", R"({"key":"abc","accessToken":42})", R"({"key":"**","accessToken":"**"})"},
        {"escaped quote in secret", R"({"cookie":"a\"b","z":0})", R"({"cookie":"**","z":0})"},
        {"not json", "garbage \"ticket\": xyz", "garbage \"ticket\":\"**\""},
        {"unclosed", R"({"password":"abc)", R"({"password":"**")"},
        // Secrets that are not the values of JSON keys.
        {"json in a string", R"({"_":"x","sub":"{\"user\":\"u\",\"password\":\"hunter2\"}"})",
         R"({"_":"x","sub":"{\"user\":\"u\",\"password\":\"**\"}"})"},
        // The inner value's own escaped quote and backslash end nothing.
        {"json in a string, quote in its secret", R"({"sub":"{\"password\":\"a\\\"b\\\\c\"}","n":1})",
         R"({"sub":"{\"password\":\"**\"}","n":1})"},
        {"json in a string, backslash ending its secret", R"({"sub":"{\"password\":\"ab\\\\\"}","n":1})",
         R"({"sub":"{\"password\":\"**\"}","n":1})"},
        {"query string", "GET /login?user=u&password=hunter2&next=/ HTTP/1.1",
         "GET /login?user=u&password=**&next=/ HTTP/1.1"},
        {"header line", "Cookie: CASTGC=TGC-1-abc\r\nHost: h", "Cookie: **\\u000d\\u000aHost: h"},
        {"in a value", R"({"_":"x","why":"bad ticket=ST-42 seen"})", R"({"_":"x","why":"bad ticket=** seen"})"},
        {"object after a name", "token={\"a\":1},rest", "token=**,rest"},
        {"a word alone", R"({"_":"x","why":"the password is wrong"})", R"({"_":"x","why":"the password is wrong"})"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(quoteReceived(StringView(c.text)), c.quoted) << c.name;

    // A text of exactly kMaxQuoted bytes is unmarked; one byte more is cut back to that length and
    // gets "...", which is where the +3 in the bounds below comes from.
    std::string const exact(kMaxQuoted, 'a');
    EXPECT_EQ(quoteReceived(StringView(exact)), exact);
    std::string const longer(kMaxQuoted + 1, 'a');
    EXPECT_EQ(quoteReceived(StringView(longer)), exact + "...");

    // Any mix of the characters the masking looks at quotes within bounds.
    std::string const alphabet = "\"\\:=&;,{}[] \tpasswordtoken=k1";
    // A fixed seed gives the same 2000 texts on every run, so a failure can be reproduced.
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string mixed;
        for (int n = 0; n < 64; ++n) {
            seed = seed * 1103515245u + 12345u;
            // Takes the upper bits because the low bits of a generator that wraps at 2^32 repeat
            // after short periods.
            mixed += alphabet[(seed >> 16) % alphabet.size()];
        }
        EXPECT_LE(quoteReceived(StringView(mixed)).size(), kMaxQuoted + 3);
    }

    // A secret across the cut never shows its first bytes.
    std::string const across = std::string(kMaxQuoted - 10, 'b') + R"("ticket":")" + std::string(100, 'S') + "\"}";
    // The quoted name, the colon and the opening quote are 10 characters, so the first S lies at
    // offset kMaxQuoted, right at the cut. No other part of the input holds a capital S, so
    // finding one would mean that the secret showed.
    std::string const quoted = quoteReceived(StringView(across));
    EXPECT_EQ(quoted.find('S'), std::string::npos);
    EXPECT_LE(quoted.size(), kMaxQuoted + 3);
}

// What a monitor reads of the settings: every launcher environment's values are "**",
// whatever they hold; the rest stays as written, even a text cut short.
TEST(HypervisorErrors, SettingsTextsShowNoEnvironmentValue)
{
    struct Case {
        char const* name;
        std::string text;
        std::string masked;
    };
    // Unlike quoteReceived, this leaves the blanks around colons and commas alone. Only the
    // members of an object under the key "environment" are masked, a nested value as a whole; the
    // same word as a value, or as a key holding a string, changes nothing. A value cut short is
    // masked and closed, while a key cut off before its value stays as it is.
    Case const cases[] = {
        {"two values", R"({"launcher":{"environment":{"A":"secret","B":"2"},"executable":"x"}})",
         R"({"launcher":{"environment":{"A":"**","B":"**"},"executable":"x"}})"},
        {"blanks kept", "{\"environment\" : { \"A\" : \"s\" ,\n \"B\":3 }}",
         "{\"environment\" : { \"A\" : \"**\" ,\n \"B\":\"**\" }}"},
        {"escaped quotes and braces", R"({"environment":{"A":"a\"},{b"},"k":"v"})",
         R"({"environment":{"A":"**"},"k":"v"})"},
        {"nested value", R"({"environment":{"A":{"x":[1,2]}}})", R"({"environment":{"A":"**"}})"},
        {"every launcher", R"([{"environment":{"A":"1"}},{"environment":{"B":"2"}}])",
         R"([{"environment":{"A":"**"}},{"environment":{"B":"**"}}])"},
        {"empty", R"({"environment":{}})", R"({"environment":{}})"},
        {"not an object", R"({"environment":"plain","a":"environment"})", R"({"environment":"plain","a":"environment"})"},
        {"cut short", R"({"environment":{"A":"sec)", R"({"environment":{"A":"**")"},
        {"cut after the key", R"({"environment":{"A")", R"({"environment":{"A")"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(maskEnvironments(StringView(c.text)), c.masked) << c.name;
}
