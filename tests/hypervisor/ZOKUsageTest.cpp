/*
 * Drives usage counting by pool and tenant: declared patterns, increments of named counters, and
 * sessions with their durations. Each test fills a fresh object through the add and delete calls
 * and compares whole JSON reports, so key order and the built-in entries are checked as well.
 * Reporting one of the current parts is not a plain read: it ends that part's period, so the order
 * of the report calls inside a test matters. Cumulative counts are reported under an empty tenant
 * name and outlive the periods.
 */
#include "ZOKUsage.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace ZOK;

namespace {

std::string report(Usage& usage, int mode)
{
    JSON::JOStream out;
    usage.Serialize(out, mode);
    return out.ToString();
}

} // namespace

TEST(Usage, PatternsMatchInAnyCase)
{
    Usage usage;
    EXPECT_FALSE(usage.HasUsageFor("web"));
    usage.AddPool("web*");
    // Declaring the same pattern again keeps one entry, as the size of 1 below shows.
    usage.AddPool("web*");
    EXPECT_TRUE(usage.HasUsageFor("WEBPOOL"));
    EXPECT_TRUE(usage.HasUsageFor("web"));
    // The pattern must match from the start of the name, so one letter in front is enough to miss.
    EXPECT_FALSE(usage.HasUsageFor("aweb"));
    EXPECT_EQ(usage.GetCumulative().size(), 1u);
    EXPECT_EQ(report(usage, Usage::kCumulativeUsage),
              R"({"cumulativeUsage":{"":{"web*":{"#aborted":0,"#timeout":0,"selects":0}}}})");
}

TEST(Usage, IncrementsOfZeroOneAndMore)
{
    Usage usage;
    usage.AddUsage("P", "T", "selects", 1);
    // An increment of 0 still creates the key, so pages is already known cumulatively when the 5
    // arrives.
    usage.AddUsage("P", "T", "pages", 0);
    usage.AddUsage("P", "T", "pages", 0);
    // A key already counted cumulatively: only 1 reaches the period.
    usage.AddUsage("P", "T", "pages", 5);
    usage.AddUsage("P", "T", "pages", 1);
    // A new key takes any increment in both.
    usage.AddUsage("P", "T", "bytes", 7);
    usage.AddUsage("P", "U", "bytes", 3);
    // Tenants share a pool's cumulative count: bytes is 7 from T plus 3 from U, and pages is 0 + 0
    // + 5 + 1 = 6.
    EXPECT_EQ(usage.GetCumulative().at("P"), (Usage::Counts{{"bytes", 10}, {"pages", 6}, {"selects", 1}}));
    EXPECT_EQ(usage.GetTenants().at("T").at("P").current, (Usage::Counts{{"bytes", 7}, {"pages", 1}, {"selects", 1}}));
    // Known to the pool already: another tenant's 3 is cumulative only.
    EXPECT_EQ(usage.GetTenants().count("U"), 0u);

    // The report adds #aborted and #timeout at 0, although the stored map compared above holds
    // neither.
    EXPECT_EQ(report(usage, Usage::kCumulativeUsage),
              R"({"cumulativeUsage":{"":{"P":{"#aborted":0,"#timeout":0,"bytes":10,"pages":6,"selects":1}}}})");
}

TEST(Usage, CurrentCountsResetThenGo)
{
    Usage usage;
    usage.AddUsage("P", "T", "#timeout", 1);
    usage.AddUsage("P", "T", "quiet", 0);
    EXPECT_EQ(report(usage, Usage::kCurrentUsage),
              R"({"currentUsage":{"T":{"P":{"#aborted":0,"#timeout":1,"quiet":0,"selects":0}}}})");
    // A key used in no period is listed at 0 once more, then no longer.
    EXPECT_EQ(report(usage, Usage::kCurrentUsage),
              R"({"currentUsage":{"T":{"P":{"#aborted":0,"#timeout":0,"selects":0}}}})");
    EXPECT_EQ(report(usage, Usage::kCurrentUsage),
              R"({"currentUsage":{"T":{"P":{"#aborted":0,"#timeout":0,"selects":0}}}})");
    // The three keys still reported at 0 are supplied by the report itself; the stored map of the
    // period is empty by now.
    EXPECT_TRUE(usage.GetTenants().at("T").at("P").current.empty());
    // The cumulative counts stay.
    EXPECT_EQ(usage.GetCumulative().at("P").at("#timeout"), 1);
}

TEST(Usage, SessionsOfAPeriod)
{
    Usage usage;
    for (int i = 0; i < 3; ++i)
        usage.AddSession("P", "T");
    usage.DelSession("P", "T", 12);
    // A session closed during a period still belongs to it, so this report shows all 3; the closed
    // one is taken off afterwards, and the next report shows 3 - 1 = 2.
    EXPECT_EQ(report(usage, Usage::kCurrentSessions), R"({"currentSessions":{"T":{"P":3}}})");
    EXPECT_EQ(report(usage, Usage::kCurrentSessions), R"({"currentSessions":{"T":{"P":2}}})");
}

TEST(Usage, DurationStatistics)
{
    Usage usage;
    usage.DelSession("P", "T", 30.4);
    usage.DelSession("P", "T", 10.6);
    usage.DelSession("Q", "T", 0.4);
    // Figures are rounded to whole numbers: 30.4 gives 30, 10.6 gives 11, the average 41 / 2 =
    // 20.5 gives 21, and 0.4 gives 0.
    EXPECT_EQ(report(usage, Usage::kCurrentStats),
              R"({"currentStats":{"T":{"P":{"avg":21,"max":30,"min":11,"sum":41},"Q":{"avg":0,"max":0,"min":0,"sum":0}}}})");
    // A pool that once had a session stays listed, with zeros, in a period without any.
    EXPECT_EQ(report(usage, Usage::kCurrentStats),
              R"({"currentStats":{"T":{"P":{"avg":0,"max":0,"min":0,"sum":0},"Q":{"avg":0,"max":0,"min":0,"sum":0}}}})");
    // The next period's first session sets the minimum again.
    usage.DelSession("P", "T", 50);
    // The minimum moves down from 50 to 40; had the 0 of the empty period been kept as a value, it
    // would have stayed 0.
    usage.DelSession("P", "T", 40);
    EXPECT_EQ(report(usage, Usage::kCurrentStats),
              R"({"currentStats":{"T":{"P":{"avg":45,"max":50,"min":40,"sum":90},"Q":{"avg":0,"max":0,"min":0,"sum":0}}}})");
}

TEST(Usage, EveryPartInBitOrder)
{
    Usage usage;
    usage.AddPool("p*");
    usage.AddUsage("pool", "T", "selects", 1);
    usage.AddSession("pool", "T");
    usage.DelSession("pool", "T", 2);
    // 15 sets the bits of all four parts. The name pool matches p* but is counted under its own
    // entry, and the pattern's entry stays at 0.
    EXPECT_EQ(report(usage, 15),
              R"({"cumulativeUsage":{"":{"p*":{"#aborted":0,"#timeout":0,"selects":0},)"
              R"("pool":{"#aborted":0,"#timeout":0,"selects":1}}},)"
              R"("currentSessions":{"T":{"pool":1}},)"
              R"("currentStats":{"T":{"pool":{"avg":2,"max":2,"min":2,"sum":2}}},)"
              R"("currentUsage":{"T":{"pool":{"#aborted":0,"#timeout":0,"selects":1}}}})");
    EXPECT_EQ(report(usage, 0), "{}");
    // The closed session was still shown as 1 in the full report, which then took it off, so 0 is
    // left here.
    EXPECT_EQ(report(usage, Usage::kCurrentSessions), R"({"currentSessions":{"T":{"pool":0}}})");
}

TEST(Usage, DeclaredIncrementsCannotOverflow)
{
    Usage usage;
    int32_t const max = std::numeric_limits<int32_t>::max();
    usage.AddUsage("P", "T", "k", max);
    usage.AddUsage("P", "T", "k", max);
    usage.AddUsage("P", "T", "n", std::numeric_limits<int32_t>::min());
    usage.AddUsage("P", "T", "n", -1);
    // Sums stop at the ends of the 32-bit range: max + max stays max, and min - 1 stays min.
    EXPECT_EQ(usage.GetCumulative().at("P").at("k"), max);
    EXPECT_EQ(usage.GetCumulative().at("P").at("n"), std::numeric_limits<int32_t>::min());
    // A negative duration (a clock set back) reports 0, not a huge number.
    usage.DelSession("P", "T", -5);
    EXPECT_EQ(report(usage, Usage::kCurrentStats),
              R"({"currentStats":{"T":{"P":{"avg":0,"max":0,"min":0,"sum":0}}}})");
}
