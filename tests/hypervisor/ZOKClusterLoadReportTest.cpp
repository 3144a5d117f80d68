// The cluster load report the elastic-scalability program receives: which members of
// the local group it lists, which machines it lets go, and arrays that stay aligned.
#include "ZOKHypervisorsInfo.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKClock.h"
#include "ZOKTestProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <regex>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

// One row of the view. The load is kept as raw JSON so that a case can leave out keys, and
// responsiveness is separate because it is not part of that message.
struct Member {
    std::string group;
    std::string vmInstanceId;
    int vmInstanceNumber;
    bool responsive;
    char const* load; // the JSON an "infos" message carries
};

// The first member is the local hypervisor.
JSON::JIStream report(std::vector<Member> const& members, int32_t minimumVmCount, bool byIdentifier)
{
    HypervisorsInfo view;
    for (size_t i = 0; i < members.size(); ++i) {
        Member const& m = members[i];
        // The port differs per row (9000, 9001 and so on), which keeps the identifiers distinct on
        // one host. Rows are added in order, so the local hypervisor comes first.
        int const index = view.Add(HypervisorIdentifier("host", static_cast<unsigned>(9000 + i)), m.group,
                                   m.vmInstanceId, m.vmInstanceNumber, false);
        JSON::JIStream load;
        EXPECT_TRUE(load.Parse(m.load));
        view.SetHypervisor(index, Client(), load);
        // Set after the load, so that the row's own value is the one that stands when the report
        // is made.
        view.SetResponsive(index, m.responsive);
    }
    JSON::JOStream out;
    view.SerializeComputeLoadWithGroup(out, minimumVmCount, byIdentifier);
    return JSON::JIStream(out);
}

// Keeps the order of the report, so that a position here can be compared with the same position in
// the load arrays.
std::vector<std::string> names(JSON::JIStream const& r)
{
    std::vector<std::string> out;
    for (JSON::JIStream const& m : r.ReadObjects("vmInstanceId"))
        out.push_back(m.ReadStringView("name").ToString());
    return out;
}

// Reads the same array as names, so entry i tells whether the machine at names[i] may go.
std::vector<bool> canScalein(JSON::JIStream const& r)
{
    std::vector<bool> out;
    for (JSON::JIStream const& m : r.ReadObjects("vmInstanceId"))
        out.push_back(m.ReadBoolean("canScalein"));
    return out;
}

// How far a "%Y-%m-%d %H:%M:%S" local time is from the system's now; huge when it is no
// such time.
double secondsFromNow(std::string const& stamp)
{
    std::tm tm{};
    // The pattern is checked first because strptime alone is more lenient: it also takes one-digit
    // fields and ignores text after the seconds.
    if (!std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) ||
        !strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm))
        return 1e18;
    // Lets mktime work out whether daylight saving applies. A fixed 0 could put a summer time off
    // by 3600 seconds, far beyond the 5 the tests allow.
    tm.tm_isdst = -1;
    return std::abs(std::difftime(std::mktime(&tm), std::time(nullptr)));
}

// Has neither "hasNodes" nor "freeze", so such a member is listed and only the minimum count and
// the local-machine rules can keep it from going.
char const* const kIdle = R"({"cpuLoad":1,"totalMemory":4000,"availableMemory":1000})";

} // namespace

TEST(ClusterLoadReport, ListsTheResponsiveUnfrozenMembersOfTheLocalGroupInViewOrder)
{
    // The three members to be left out each miss one condition: one is frozen, one unresponsive,
    // one in another group. Their loads of 97 to 99 would stand out in the arrays.
    JSON::JIStream const r = report(
        {
            {"G", "vm0", 0, true, R"({"cpuLoad":10,"totalMemory":4000,"availableMemory":1000,"hypervisorLoad":1,
                "nodesLoad":2,"nodesLoadPerPool":[{"pool":"b","nodesLoad":0.5},{"pool":"a","nodesLoad":0.25}],
                "probes":{"gpu":1}})"},
            {"G", "frozen", 1, true, R"({"cpuLoad":99,"freeze":true})"},
            {"G", "silent", 2, false, R"({"cpuLoad":98})"},
            {"H", "other", 3, true, R"({"cpuLoad":97})"},
            {"G", "vm4", 4, true, R"({"cpuLoad":40,"totalMemory":1000,"availableMemory":1000,"hypervisorLoad":3,
                "nodesLoad":4,"nodesLoadPerPool":[{"pool":"a","nodesLoad":0.75}]})"},
        },
        0, false);
    EXPECT_EQ(names(r), (std::vector<std::string>{"vm0", "vm4"}));
    EXPECT_EQ(r.ReadDoubles("cpuLoad"), (std::vector<double>{10, 40}));
    // The share of memory in use: (4000 - 1000) / 4000 gives 75 for vm0, and vm4 with all its 1000
    // available gives 0.
    EXPECT_EQ(r.ReadDoubles("ramPercent"), (std::vector<double>{75, 0}));
    EXPECT_EQ(r.ReadDoubles("hypervisorLoad"), (std::vector<double>{1, 3}));
    EXPECT_EQ(r.ReadDoubles("nodesLoad"), (std::vector<double>{2, 4}));
    // Pools come out sorted by name, although vm0 lists b before a.
    std::vector<JSON::JIStream> const pools = r.ReadObjects("nodesLoadPerPool");
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].ReadStringView("pool").ToString(), "a");
    // Pool a collects 0.25 from vm0 and 0.75 from vm4, in view order. Pool b has one value, as vm4
    // reports none for it and no filler is added.
    EXPECT_EQ(pools[0].ReadDoubles("nodesLoad"), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(pools[1].ReadStringView("pool").ToString(), "b");
    EXPECT_EQ(pools[1].ReadDoubles("nodesLoad"), (std::vector<double>{0.5}));
    std::vector<VEXUnicodeString> const probes = r.ReadStrings("probes");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].ConvertToNarrow(), R"({"gpu":1})");
    // Unlike the pools, probes need one entry per listed member: vm4 sent none, and "{}" keeps its
    // place.
    EXPECT_EQ(probes[1].ConvertToNarrow(), "{}");
}

// Three responsive members of one group, the local one machine 0; with a frozen fourth
// member where the count must include it.
TEST(ClusterLoadReport, MachinesThatMayGoFollowTheMinimumCount)
{
    struct Case {
        char const* name;
        int32_t minimum;
        bool byIdentifier;
        bool frozenFourth;
        std::vector<bool> expected;
    };
    // A machine may go only while the count is above the minimum: 3 > 1 allows it, 3 > 3 does not,
    // and a frozen fourth member makes it 4 > 3. In the first row vm0 still has to stay.
    Case const cases[] = {
        {"minimum 1: neither the local machine nor machine 0", 1, false, false, {false, true, true}},
        {"minimum 3 is not exceeded by 3", 3, false, false, {false, false, false}},
        {"a frozen member counts toward the minimum", 3, false, true, {false, true, true}},
        {"minimum 0: any machine without nodes, the local one included", 0, false, false, {true, true, true}},
        {"by identifier the local machine may go", 1, true, false, {true, true, true}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Member> members = {
            {"G", "vm0", 0, true, kIdle}, {"G", "vm1", 1, true, kIdle}, {"G", "vm2", 2, true, kIdle}};
        // The frozen member raises the count but is not listed, so the expected flags remain
        // three.
        if (c.frozenFourth)
            members.push_back({"G", "vm3", 3, true, R"({"freeze":true})"});
        EXPECT_EQ(canScalein(report(members, c.minimum, c.byIdentifier)), c.expected);
    }
    // A machine with nodes never goes; an unresponsive member does not count.
    EXPECT_EQ(canScalein(report({{"G", "vm0", 0, true, kIdle},
                                 {"G", "vm1", 1, true, R"({"hasNodes":true})"},
                                 {"G", "vm2", 2, true, kIdle},
                                 {"G", "vm3", 3, false, kIdle}},
                                2, false)),
              (std::vector<bool>{false, false, true}));
}

TEST(ClusterLoadReport, AnAllFrozenGroupGivesEmptyArraysAndTheWallClockTime)
{
    // The frozen member names a pool on purpose: with nobody listed, that pool must not appear
    // either.
    JSON::JIStream const r = report({{"", "vm0", 0, true, R"({"freeze":true,"nodesLoadPerPool":[{"pool":"a"}]})"},
                                     {"", "vm1", 1, true, R"({"freeze":true})"}},
                                    1, false);
    for (char const* key : {"cpuLoad", "ramPercent", "hypervisorLoad", "nodesLoad"})
        EXPECT_TRUE(r.ReadDoubles(key).empty()) << key;
    EXPECT_TRUE(r.ReadObjects("nodesLoadPerPool").empty());
    EXPECT_TRUE(r.ReadObjects("vmInstanceId").empty());
    EXPECT_TRUE(r.ReadStrings("probes").empty());
    // The time is written even when no member is listed.
    std::string const stamp = r.ReadStringView("cacheUpdateTime").ToString();
    EXPECT_LT(secondsFromNow(stamp), 5.0) << stamp;
}

// The report's time is the system's even while the hypervisor runs on the simulated clock:
// the case runs again in a new test process whose clock runs 100,000 times faster.
TEST(ClusterLoadReport, TheTimeIsTheSystemsUnderTheSimulatedClock)
{
    // Without the variable this is the outer run, which only starts the inner one. The inner run
    // has it set, so it skips this branch and does not start a process again.
    if (!std::getenv("ZOK_SIMULATION")) {
        // readlink writes no terminating zero. The zeroed buffer and the size less one make sure
        // that one is there.
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string output;
        // The variable is set through env for the new process alone, so the other tests here keep
        // the normal clock. The filter repeats this test's full name and must change with it.
        EXPECT_EQ(ZOK::test::run({"/usr/bin/env", "ZOK_SIMULATION=100000", self,
                                  "--gtest_filter=ClusterLoadReport.TheTimeIsTheSystemsUnderTheSimulatedClock"},
                                 &output),
                  0)
            << output;
        return;
    }
    initSimulation();
    // The two clocks need time to part: at 100,000 times the speed, 10 real milliseconds already
    // make 1000 simulated seconds.
    ZOK::sleep(100);
    // Without this gap the final check would pass with either clock and prove nothing.
    ASSERT_GT(std::abs(getCurrentTime() - static_cast<double>(std::time(nullptr))), 1000) << "not simulated";
    JSON::JIStream const r = report({{"", "vm0", 0, true, kIdle}}, 0, false);
    std::string const stamp = r.ReadStringView("cacheUpdateTime").ToString();
    // The clocks are more than 1000 seconds apart, so a stamp within 5 of the system's time cannot
    // have come from the simulated one.
    EXPECT_LT(secondsFromNow(stamp), 5.0) << stamp;
}
