/*
 * Drains port lists through GetPort and compares every step with a table of expected ports and
 * pauses. The injected sleeper only adds up milliseconds, so the waits are checked without
 * spending the time. The same table then checks that Count foretells the length of each walk, and
 * the last test shows how WithinRange changes as GetPort uses the list up.
 */
#include "ZOKPortsRange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One handed-out port and the pause (ms) that came just before it.
struct Step {
    int port;
    int pauseMs;
    bool operator==(Step const&) const = default;
};

// Walks the list until -1, recording the sleeps through the injected sleeper.
std::vector<Step> walk(std::string const& list, int extraCalls = 2)
{
    // The sleeper adds to pending through a reference, so pending has to outlive range. Setting it
    // to 0 after each step ties a pause to the port that follows it.
    int pending = 0;
    ZOK::PortsRange range(list, [&pending](int ms) { pending += ms; });
    std::vector<Step> steps;
    for (int port; (port = range.GetPort()) != -1;) {
        steps.push_back({port, pending});
        pending = 0;
        // Ends the walk after 101 steps if a list never gives -1.
        if (steps.size() > 100)
            break;
    }
    for (int i = 0; i < extraCalls; ++i) {
        EXPECT_EQ(range.GetPort(), -1) << list;
        EXPECT_EQ(pending, 0) << list;
    }
    return steps;
}

struct WalkCase {
    char const* list;
    std::vector<Step> steps;
};

} // namespace

TEST(PortsRange, WalksTheListInOrder)
{
    constexpr int P = ZOK::PortsRange::kAnyPortPauseMs;
    std::vector<Step> tenAny{{0, 0}};
    for (int i = 0; i < 9; ++i)
        tenAny.push_back({0, P});
    // A pause comes only before a port 0 that is not the first step: "10,,20" waits once, "-3" not
    // at all. A range that reaches 2147483647 gives no ports, so "5-2147483647,8" leaves just 8.
    const WalkCase cases[] = {
        {"5000-5002,6000", {{5000, 0}, {5001, 0}, {5002, 0}, {6000, 0}}},
        {"", tenAny},
        {"7-5", {}},
        {"abc-x", {{0, 0}}},
        {"-3", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {"10,,20", {{10, 0}, {0, P}, {20, 0}}},
        {"0,0", {{0, 0}, {0, P}}},
        {"10,0-2", {{10, 0}, {0, P}, {1, 0}, {2, 0}}},
        {" 42", {{42, 0}}},
        {"42 ,43", {{0, 0}, {43, 0}}},        // trailing text reads as 0
        {"5-7-9", {{5, 0}, {6, 0}, {7, 0}}}, // the upper text ends at the next dash
        {"9-", {{9, 0}}},
        {"2147483646", {{2147483646, 0}}},
        {"2147483647,8", {{8, 0}}},
        {"5-2147483647,8", {{8, 0}}},
        {"5-99999999999,8", {{8, 0}}},
        {"+6", {{6, 0}}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(walk(c.list), c.steps) << "list '" << c.list << "'";
        EXPECT_EQ(ZOK::PortsRange(c.list, nullptr).Count(), static_cast<long long>(c.steps.size()))
            << "list '" << c.list << "'";
    }
}

// Count is what a walk still yields, at every step, without a pause.
TEST(PortsRange, CountFollowsTheWalk)
{
    for (char const* list : {"5000-5002,6000", "", "10,0-2", "0,0", "7-5"}) {
        int slept = 0;
        ZOK::PortsRange range(list, [&slept](int ms) { slept += ms; });
        long long expected = range.Count();
        while (range.GetPort() != -1)
            EXPECT_EQ(range.Count(), --expected) << list;
        EXPECT_EQ(expected, 0) << list;
        EXPECT_EQ(range.Count(), 0) << list;
    }
    int slept = 0;
    EXPECT_EQ(ZOK::PortsRange("0-2147483646", [&slept](int ms) { slept += ms; }).Count(), 2147483647LL);
    EXPECT_EQ(slept, 0);
}

TEST(PortsRange, WithinRange)
{
    ZOK::PortsRange range("5000-5002,6000", [](int) {});
    EXPECT_TRUE(range.WithinRange(5000));
    EXPECT_TRUE(range.WithinRange(5002));
    EXPECT_TRUE(range.WithinRange(6000));
    EXPECT_FALSE(range.WithinRange(5003));
    EXPECT_FALSE(range.WithinRange(0));

    // Only the ranges not yet dropped count.
    for (int i = 0; i < 4; ++i)
        range.GetPort();
    // Four calls hand out 5000 to 5002 and 6000. The last range still counts then; the fifth call
    // returns -1 and drops it, and a list with nothing left accepts port 1.
    EXPECT_FALSE(range.WithinRange(5001));
    EXPECT_TRUE(range.WithinRange(6000));
    range.GetPort();
    EXPECT_TRUE(range.WithinRange(1)); // all used up

    ZOK::PortsRange withAny("10,,20", [](int) {});
    // One empty entry opens the whole list, so even 15 is in range.
    for (int port : {1, 10, 15, 20, 65535})
        EXPECT_TRUE(withAny.WithinRange(port)) << port;

    ZOK::PortsRange low("0-3", [](int) {});
    EXPECT_TRUE(low.WithinRange(3));
    EXPECT_FALSE(low.WithinRange(4)); // a range from 0 is not an any-port entry

    ZOK::PortsRange dropped("7-5", [](int) {});
    EXPECT_TRUE(dropped.WithinRange(6));
}
