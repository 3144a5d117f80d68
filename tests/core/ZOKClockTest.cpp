/*
 * Checks real and accelerated time, sleeping, and the random helpers of the clock code.
 * ZOK::initSimulation changes the clock for the whole process, so tests that call it run in child
 * processes, each started with its own "ZOK_SIMULATION" value. A child function prints name=value
 * lines, and the parent reads them back as a map and does the checking. The other tests stay in
 * the parent and rely on no set-up having run there.
 */
#include "ZOKClock.h"

#include "ZOKTestChild.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// A steady clock measures the sleeps independently of the clock under test, and adjustments of the
// system time do not disturb it.
double steadyMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A scaled interval and the real interval around it, bracketed by readings on both
// sides, so that a thread paused between two readings cannot shift the comparison.
void printInterval(char const* name)
{
    // The gap between the inner real readings is the shortest the real interval can be, the gap
    // between the outer ones the longest. With readings 10.000 and 10.001 before the sleep and
    // 10.201 and 10.203 after it, the bounds are 0.200 and 0.203 s, so factor 4 allows 0.800 to
    // 0.812.
    double const before0 = static_cast<double>(ZOK::getCurrentTimeInUs()) / 1e6;
    double const s0 = ZOK::getCurrentTimeSimul();
    double const after0 = static_cast<double>(ZOK::getCurrentTimeInUs()) / 1e6;
    ZOK::sleep(200);
    double const before1 = static_cast<double>(ZOK::getCurrentTimeInUs()) / 1e6;
    double const s1 = ZOK::getCurrentTimeSimul();
    double const after1 = static_cast<double>(ZOK::getCurrentTimeInUs()) / 1e6;
    std::printf("%sScaled=%.6f\n%sRealMin=%.6f\n%sRealMax=%.6f\n", name, s1 - s0, name, before1 - after0, name,
                after1 - before0);
}

// The scaled interval is the factor times the real one, to the clock's microsecond.
void expectScaledBy(std::map<std::string, std::string>& v, std::string const& name, double factor)
{
    // The map is not const because operator[] inserts missing names. A value the child did not
    // print is then empty, and std::stod throws, which fails the test.
    double const scaled = std::stod(v[name + "Scaled"]);
    EXPECT_GE(scaled, factor * std::stod(v[name + "RealMin"]) - 1e-4) << name;
    EXPECT_LE(scaled, factor * std::stod(v[name + "RealMax"]) + 1e-4) << name;
}

// Runs with "ZOK_SIMULATION" set to a speed factor.
int acceleratedChild()
{
    // Must come before initSimulation: the parent expects this reading to be epoch time.
    double const before = ZOK::getCurrentTime();
    ZOK::initSimulation();
    double const first = ZOK::getCurrentTime();
    std::printf("before=%.6f\nfirst=%.6f\n", before, first);
    printInterval("factor");

    double t = steadyMs();
    ZOK::sleepAccel(1000);
    std::printf("accelMs=%.1f\n", steadyMs() - t);
    t = steadyMs();
    // Shorter than the factor: 3 ms at factor 4 is less than one whole millisecond.
    ZOK::sleepAccel(3);
    std::printf("shortMs=%.1f\n", steadyMs() - t);

    unsigned seconds = 0, microseconds = 0;
    ZOK::getCurrentTime(seconds, microseconds);
    std::printf("seconds=%u\nmicroseconds=%u\n", seconds, microseconds);
    std::printf("us=%lld\n", static_cast<long long>(ZOK::getCurrentTimeInUs()));

    // Read once per process: a later value and a second set-up change nothing.
    setenv("ZOK_SIMULATION", "10", 1);
    ZOK::initSimulation();
    printInterval("factorAfter");
    return 0;
}
// The name must match the one passed to runChild in the test below.
ZOK::test::ChildRole const acceleratedRole("clock-accelerated", acceleratedChild);

// Runs with "ZOK_SIMULATION" unset or holding no factor.
int realTimeChild()
{
    ZOK::initSimulation();
    std::printf("now=%.6f\nsimul=%.6f\n", ZOK::getCurrentTime(), ZOK::getCurrentTimeSimul());
    double const t = steadyMs();
    ZOK::sleepAccel(100);
    std::printf("accelMs=%.1f\n", steadyMs() - t);
    return 0;
}
ZOK::test::ChildRole const realTimeRole("clock-real-time", realTimeChild);

TEST(Clock, AcceleratedInAChild)
{
    for (char const* value : {"4", " 4", "+4"}) {
        auto const child = ZOK::test::runChild("clock-accelerated", {{"ZOK_SIMULATION", value}});
        ASSERT_EQ(child.exitCode, 0) << value << ": " << child.output;
        auto v = child.Values();
        // Before the set-up the clock is the epoch clock, even with a factor configured.
        EXPECT_GT(std::stod(v["before"]), 1e9) << value;
        // The scaled clock is expected to start at the factor, not at zero. From 4.0, the upper
        // bound leaves a quarter of a real second between set-up and first reading.
        EXPECT_GE(std::stod(v["first"]), 4.0) << value;
        EXPECT_LT(std::stod(v["first"]), 5.0) << value;
        expectScaledBy(v, "factor", 4.0);
        expectScaledBy(v, "factorAfter", 4.0);
        // 1000 ms at factor 4: 250 ms; the upper bound only tells it from 1000.
        EXPECT_GE(std::stod(v["accelMs"]), 245.0) << value;
        EXPECT_LT(std::stod(v["accelMs"]), 950.0) << value;
        EXPECT_LT(std::stod(v["shortMs"]), 500.0) << value;
        EXPECT_LT(std::stoul(v["microseconds"]), 1000000u) << value;
        EXPECT_GE(std::stoul(v["seconds"]), 4u) << value;
        EXPECT_LT(std::stoul(v["seconds"]), 1000u) << value;
        EXPECT_GT(std::stoll(v["us"]), 1000000000000000LL) << "never scaled";
    }
}

TEST(Clock, NoFactorIsRealTimeInAChild)
{
    // nullopt stands for a variable that is not set at all, which is a different case from one set
    // to unusable text.
    std::optional<std::string> const values[] = {std::nullopt, "", "abc", "4x"};
    for (auto const& value : values) {
        auto const child = ZOK::test::runChild("clock-real-time", {{"ZOK_SIMULATION", value}});
        std::string const shown = value ? "'" + *value + "'" : "unset";
        ASSERT_EQ(child.exitCode, 0) << shown << ": " << child.output;
        auto v = child.Values();
        EXPECT_GT(std::stod(v["now"]), 1e9) << shown;
        EXPECT_EQ(std::stod(v["simul"]), 0.0) << shown;
        EXPECT_GE(std::stod(v["accelMs"]), 95.0) << shown << ": not shortened";
    }
}

TEST(Clock, SpeedFactorParsing)
{
    // Leading white space and a plus sign are accepted, but anything after the digits, even a
    // space, makes the whole text invalid. Invalid and negative texts both give 0, meaning no
    // factor.
    struct Case {
        char const* text;
        int32_t factor;
    } const cases[] = {
        {"", 0},      {"abc", 0},  {"4x", 0},  {"4 ", 0},         {" ", 0},     {"4", 4},
        {" 4", 4},    {"+4", 4},   {"\t10", 10}, {"-4", 0},        {"0", 0},     {"2147483647", INT32_MAX},
        // Truncated to 32 bits: 2^32 + 4.
        {"4294967300", 4},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ZOK::parseSpeedFactor(c.text), c.factor) << "'" << c.text << "'";
}

TEST(Clock, SleepDurationsIn64Bits)
{
    // 2147483 ms is the last duration whose microseconds fit in 32 signed bits; 2147484 ms passes
    // the limit by 353. Negative durations become 0.
    struct Case {
        int ms;
        int64_t us;
    } const cases[] = {
        {0, 0},
        {1, 1000},
        {2147483, 2147483000},
        {2147484, 2147484000},
        {INT_MAX, 2147483647000LL},
        {-1, 0},
        {INT_MIN, 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ZOK::sleepMicroseconds(c.ms), c.us) << c.ms;
}

TEST(Clock, NegativeSleepReturnsAtOnce)
{
    // The bound lies under 1000 ms, so treating even the smallest of these durations as positive
    // would fail.
    double const t = steadyMs();
    EXPECT_EQ(ZOK::sleep(-1000), 0);
    EXPECT_EQ(ZOK::sleep(INT_MIN), 0);
    EXPECT_EQ(ZOK::sleepAccel(-5000), 0);
    EXPECT_LT(steadyMs() - t, 900.0);
}

TEST(Clock, SleepLastsAtLeastItsDuration)
{
    double const t = steadyMs();
    EXPECT_EQ(ZOK::sleep(30), 0);
    // One millisecond of slack, as the sleep and this measurement may use different clocks.
    EXPECT_GE(steadyMs() - t, 29.0);
}

TEST(Clock, SafeRandFollowsTheReentrantGenerator)
{
    for (unsigned start : {1u, 0u, 12345u, 0xFFFFFFFFu, 0x80000000u}) {
        unsigned ours = start, theirs = start;
        for (int i = 0; i < 5; ++i) {
            // Result and state are both compared after each step, so the two generators must stay
            // aligned and not just agree once.
            EXPECT_EQ(ZOK::safeRand(ours), rand_r(&theirs)) << start << " step " << i;
            EXPECT_EQ(ours, theirs);
        }
    }
    unsigned state = 1;
    int const r = ZOK::safeRand(state);
    EXPECT_GE(r, 0);
    // Three steps of x * 1103515245 + 12345 from 1.
    uint32_t s = 1;
    // One call advances the state three times; the first step gives 1103527590. Unsigned
    // arithmetic supplies the wrap at 2^32.
    for (int i = 0; i < 3; ++i)
        s = s * 1103515245u + 12345u;
    EXPECT_EQ(state, s);
}

TEST(Clock, SeedIsNeverAllZeroOrAllOnes)
{
    int a = 0, b = 0;
    for (int i = 0; i < 1000; ++i) {
        uint32_t const seed = ZOK::generateSeed(i % 2 ? &a : &b);
        EXPECT_NE(seed, 0u);
        EXPECT_NE(seed, 0xFFFFFFFFu);
    }
    EXPECT_NE(ZOK::generateSeed(nullptr), 0u);
}

TEST(Clock, LocalTime)
{
    std::tm const day = ZOK::localtime(1700000000);
    // tm_year counts from 1900 and tm_mon from 0. The moment falls in mid-November, so no zone
    // offset can move it into another month.
    EXPECT_EQ(day.tm_year, 123); // November 2023 in every time zone
    EXPECT_EQ(day.tm_mon, 10);
    // A year beyond the calendar record fails the conversion: all zero.
    std::tm const out = ZOK::localtime(LONG_MAX);
    EXPECT_EQ(out.tm_year, 0);
    // A real date has a day from 1 to 31, so 0 here marks a cleared record.
    EXPECT_EQ(out.tm_mday, 0);
    EXPECT_EQ(out.tm_sec, 0);
}

TEST(Clock, RealTimeReadings)
{
    // No set-up has run in this process: the epoch clock.
    double const now = ZOK::getCurrentTime();
    double const us = static_cast<double>(ZOK::getCurrentTimeInUs()) / 1e6;
    EXPECT_NEAR(now, us, 5.0);
    unsigned seconds = 0, microseconds = 0;
    ZOK::getCurrentTime(seconds, microseconds);
    EXPECT_LT(microseconds, 1000000u);
    EXPECT_NEAR(static_cast<double>(seconds), now, 5.0);
}

} // namespace
