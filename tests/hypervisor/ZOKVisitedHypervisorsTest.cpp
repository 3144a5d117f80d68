/*
 * Checks how visits are counted per hypervisor up to a limit, how a hypervisor is excluded, and
 * how the list passes through JSON and back. One number per hypervisor carries both states: an
 * ordinary count, or the special value kExcluded, which increments and decrements leave alone. The
 * tests therefore probe the borders between the two: a count already at 0, a count just below the
 * special value, and hypervisors that are not listed yet.
 */
#include "ZOKVisitedHypervisors.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <gtest/gtest.h>

using namespace ZOK;

namespace {

// Builds an identifier through its JSON constructor. Lookups ignore the uuid, so the default one
// also finds entries that were parsed with another uuid or with none.
HypervisorIdentifier id(char const* host, unsigned port, char const* uuid = "u")
{
    JSON::JOStream json;
    json.Add("hostname", host);
    json.Add("port", port);
    json.Add("uuid", uuid);
    return HypervisorIdentifier(JSON::JIStream(json));
}

} // namespace

TEST(VisitedHypervisors, Counts)
{
    VisitedHypervisors visited;
    HypervisorIdentifier const a = id("a", 1);
    EXPECT_FALSE(visited.HasReachedMaxVisitedCount(a));
    visited.IncrementCount(a);
    EXPECT_FALSE(visited.HasReachedMaxVisitedCount(a));
    // Another uuid is the same hypervisor.
    visited.IncrementCount(id("a", 1, "other"));
    EXPECT_EQ(visited.GetVisitCounts().at(a), 2u);
    EXPECT_TRUE(visited.HasReachedMaxVisitedCount(a));
    visited.DecrementCount(a);
    EXPECT_FALSE(visited.HasReachedMaxVisitedCount(a));
    visited.DecrementCount(a);
    // The count goes 2, 1, 0 and this third call leaves it at 0. Wrapping below 0 would give
    // 4294967295, the value that means excluded.
    visited.DecrementCount(a);
    EXPECT_EQ(visited.GetVisitCounts().at(a), 0u);

    // Decrementing an unlisted one lists it with 0.
    HypervisorIdentifier const b = id("b", 1);
    visited.DecrementCount(b);
    EXPECT_EQ(visited.GetVisitCounts().at(b), 0u);
}

TEST(VisitedHypervisors, Exclusion)
{
    VisitedHypervisors visited;
    HypervisorIdentifier const a = id("a", 1);
    HypervisorIdentifier const b = id("b", 1);
    visited.SetExclude(a, true);
    EXPECT_TRUE(visited.IsExcluded(a));
    // An excluded hypervisor does not count as having reached the limit, although its stored
    // number is far above 2; callers have to ask both questions.
    EXPECT_FALSE(visited.HasReachedMaxVisitedCount(a));
    visited.IncrementCount(a);
    visited.DecrementCount(a);
    EXPECT_EQ(visited.GetVisitCounts().at(a), VisitedHypervisors::kExcluded);

    visited.SetExclude(a, false);
    EXPECT_FALSE(visited.IsExcluded(a));
    // Lifting the exclusion starts again at 0: the increment made while excluded was not
    // remembered.
    EXPECT_EQ(visited.GetVisitCounts().at(a), 0u);

    // Clearing what is not excluded changes nothing, and lists nothing.
    visited.IncrementCount(b);
    visited.SetExclude(b, false);
    EXPECT_EQ(visited.GetVisitCounts().at(b), 1u);
    visited.SetExclude(id("c", 1), false);
    EXPECT_EQ(visited.GetVisitCounts().size(), 2u);
    EXPECT_FALSE(visited.IsExcluded(id("c", 1)));
}

TEST(VisitedHypervisors, JsonForm)
{
    JSON::JIStream in;
    // Host b is listed twice: the later count 3 wins over 1, while the uuid x of the first record
    // is kept. A missing count reads as 0, and a missing uuid is written back as INVALID.
    ASSERT_TRUE(in.Parse(R"({"visited":[{"hostname":"b","port":2,"uuid":"x","count":1},)"
                         R"({"hostname":"a","port":9,"count":4294967295},{"hostname":"b","port":2,"count":3},)"
                         R"({"hostname":"c","port":1,"uuid":"y"}]})"));
    VisitedHypervisors const visited(in);
    EXPECT_EQ(visited.GetVisitCounts().size(), 3u);
    EXPECT_EQ(visited.GetVisitCounts().at(id("b", 2)), 3u);
    EXPECT_TRUE(visited.IsExcluded(id("a", 9)));
    EXPECT_EQ(visited.GetVisitCounts().at(id("c", 1)), 0u);

    JSON::JOStream out;
    visited.Serialize(out);
    // By port, then host name.
    EXPECT_EQ(out.ToString(), R"({"visited":[{"count":0,"hostname":"c","port":1,"uuid":"y"},)"
                              R"({"count":3,"hostname":"b","port":2,"uuid":"x"},)"
                              R"({"count":4294967295,"hostname":"a","port":9,"uuid":"INVALID"}]})");
    // Reading the written form again must give the same map, the excluded entry included.
    VisitedHypervisors const back{JSON::JIStream(out)};
    EXPECT_EQ(back.GetVisitCounts(), visited.GetVisitCounts());

    JSON::JOStream empty;
    VisitedHypervisors().Serialize(empty);
    EXPECT_EQ(empty.ToString(), R"({"visited":[]})");
    JSON::JIStream none;
    // A value that is not an array is read as an empty list.
    ASSERT_TRUE(none.Parse(R"({"visited":"no"})"));
    EXPECT_TRUE(VisitedHypervisors(none).GetVisitCounts().empty());
}

TEST(VisitedHypervisors, AnIncrementNeverExcludes)
{
    JSON::JIStream in;
    // This count is one below the excluded value, so a plain increment would turn a much visited
    // hypervisor into an excluded one; the count stays where it is instead.
    ASSERT_TRUE(in.Parse(R"({"visited":[{"hostname":"a","port":1,"count":4294967294}]})"));
    VisitedHypervisors visited(in);
    visited.IncrementCount(id("a", 1));
    EXPECT_FALSE(visited.IsExcluded(id("a", 1)));
    EXPECT_EQ(visited.GetVisitCounts().at(id("a", 1)), 4294967294u);
}
