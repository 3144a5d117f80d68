/*
 * Checks that Log hands its calls to function pointers in a shared table, and how it alters text
 * on the way. A test that expects output installs a recorder in one entry, makes the call and
 * compares what landed in seen. Both the table and seen outlive a test, so the fixture resets them
 * after each.
 */
#include "ZOKLog.h"

#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

std::vector<std::string> seen;

void record(char const* a) { seen.push_back(a); }
// Replaces what was recorded, where record appends, so comparing two calls needs a copy of the
// first result.
void record4(char const* a, char const* b, char const* c, char const* d)
{
    seen = {a, b, c, d};
}
void recordEnd(char const* message, int pid) { seen = {message, std::to_string(pid)}; }

struct LogTest : ::testing::Test {
    void TearDown() override
    {
        // Only the entries these tests set are cleared; a test that sets another must clear it
        // here too.
        Log::EventEntries& e = Log::eventEntries();
        e.zokError = nullptr;
        e.zokSubscribe = nullptr;
        e.zokProcessEnd = nullptr;
        seen.clear();
    }
};

TEST_F(LogTest, EmptyEntriesDoNothing)
{
    Log::Error("x");
    Log::Subscribe(TraceContext::none, "pool");
    Log::Unsubscribe(TraceContext::none, "pool");
    Log::CloseIdRequest("pool", "id");
    Log::ProcessStart(1, "a", "b", 0, 0);
    Log::ProcessEnd(1, 0);
    Log::Flush();
    EXPECT_TRUE(seen.empty());
}

TEST_F(LogTest, ErrorTextIsCleaned)
{
    Log::eventEntries().zokError = record;
    Log::Error("one\r\ntwo\r\n");
    // The length 8 keeps the null inside the string (3 + 1 + 4 characters), yet the logged text
    // must stop there.
    Log::Error(std::string("cut\0here", 8));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "one two ");
    EXPECT_EQ(seen[1], "cut");
}

TEST_F(LogTest, SubscribeGetsNewIdAndTheContextAsParent)
{
    Log::eventEntries().zokSubscribe = record4;
    Log::Subscribe(TraceContext::none, "po\nol");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].size(), 25u);
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(seen[2], "");
    EXPECT_EQ(seen[3], "po ol");

    TraceContext context;
    TraceId id = "abcdefghijklmnopqrstuvwxy";
    context.SetZOKCurrentTraceId(id);
    std::string first = seen[0];
    Log::Subscribe(context, "pool");
    EXPECT_NE(seen[0], first);
    EXPECT_EQ(seen[1], "abcdefghijklmnopqrstuvwxy");
}

TEST_F(LogTest, ProcessEndCarriesTheCode)
{
    Log::eventEntries().zokProcessEnd = recordEnd;
    Log::ProcessEnd(77, -1);
    EXPECT_EQ(seen, (std::vector<std::string>{"RC: -1", "77"}));
}

} // namespace
