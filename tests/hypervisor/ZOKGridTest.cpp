// The grid of links a hypervisor keeps and repairs, with the clock passed in: when a link
// is due for repair and how repairs back off, what the clean-up forgets, how stops and
// status reports change elements, what the known links say, which hosts the grid takes,
// and how the hypervisors' view reports a lost link and runs its repair check.
#include "ZOKGrid.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKIPC.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ZOK;

namespace {

HypervisorIdentifier const kA("10.0.0.2", 7001);
HypervisorIdentifier const kB("10.0.0.3", 7002);

std::vector<JSON::JIStream> objects(std::string const& array)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(StringView("{\"a\":" + array + "}")));
    return json.ReadObjects("a");
}

bool due(Grid& grid, double now)
{
    std::vector<HypervisorIdentifier> const links = grid.GetLinksToRepair(now);
    return !links.empty();
}

} // namespace

// With a back-off of 5 s: a new element at once, then 2^failures x 5 s after the last
// attempt; a success brings the wait back to 5 s.
TEST(Grid, RepairsBackOffExponentiallyAndASuccessResetsThem)
{
    struct Step {
        char const* what;
        int status; // 0: none reported before the check
        double now;
        bool due;
    } const steps[] = {
        {"a new element is due at once", 0, 100, true},
        {"not again within 5 s", 0, 104.9, false},
        {"5 s after the last attempt", 0, 105.1, true},
        {"one failure: 10 s", Grid::kFailed, 115.0, false},
        {"one failure, past 10 s", 0, 115.2, true},
        {"two failures: 20 s", Grid::kFailed, 135.1, false},
        {"two failures, past 20 s", 0, 135.3, true},
        {"a success: 5 s again", Grid::kSucceeded, 140.4, true},
    };
    Grid grid;
    grid.SetExpBackoff(5);
    ASSERT_TRUE(grid.Add(kA));
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.status)
            grid.SetStatus(kA, step.status);
        EXPECT_EQ(due(grid, step.now), step.due);
    }
}

TEST(Grid, CleanUpForgetsHopelessAndLongStoppedElements)
{
    struct Case {
        char const* what;
        int failures;
        double stoppedAgo; // < 0: not stopped
        bool kept;
    } const cases[] = {
        {"16 failures with a maximum of 16", 16, -1, true},
        {"17 failures", 17, -1, false},
        {"stopped 60 s ago", 0, 60, true},
        {"stopped 61 s ago", 0, 61, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Grid grid;
        grid.SetMaxRepairCount(16);
        grid.SetStatus(kA, Grid::kSucceeded);
        for (int i = 0; i < c.failures; ++i)
            grid.SetStatus(kA, Grid::kFailed);
        double const now = 1000;
        if (c.stoppedAgo >= 0)
            grid.SetStopped(kA, now - c.stoppedAgo);
        grid.ClearLinks(now);
        EXPECT_EQ(grid.Find(kA), c.kept);
    }
}

TEST(Grid, StatusReportsStopsAndAnnouncedStopsChangeElementsAsTheyShould)
{
    Grid grid;
    // A report for a hypervisor without element makes one.
    grid.SetStatus(kA, Grid::kFailed);
    EXPECT_EQ(grid.Get(kA).repairCount, 1);
    grid.SetStatus(kB, Grid::kSucceeded);
    EXPECT_TRUE(grid.Find(kB));
    EXPECT_EQ(grid.Get(kB).repairCount, 0);

    // An announced stop replaces an element that is not stopped, its count back to 0.
    EXPECT_EQ(grid.AddStopped(objects(R"([{"hostname":"10.0.0.2","port":7001,"stoppedTime":50,"stopped":true}])")),
              0u);
    EXPECT_TRUE(grid.IsStopped(kA));
    EXPECT_EQ(grid.Get(kA).stoppedTime, 50);
    EXPECT_EQ(grid.Get(kA).repairCount, 0);
    // Nothing brings a stopped element back before the clean-up.
    EXPECT_TRUE(grid.Add(kA));
    grid.SetStatus(kA, Grid::kSucceeded);
    grid.AddStopped(objects(R"([{"hostname":"10.0.0.2","port":7001,"stoppedTime":80,"stopped":true}])"));
    EXPECT_TRUE(grid.IsStopped(kA));
    EXPECT_EQ(grid.Get(kA).stoppedTime, 50);
    EXPECT_EQ(grid.GetLinksToRepair(1e9), std::vector<HypervisorIdentifier>{kB}) << "a stopped one is never repaired";
    // A stop of a hypervisor without element changes nothing.
    grid.SetStopped(HypervisorIdentifier("10.0.0.9", 7009), 10);
    EXPECT_FALSE(grid.Find(HypervisorIdentifier("10.0.0.9", 7009)));
}

// What a peer announces becomes one word of the repair run's command line: only plain
// hosts and real ports, and at most as many as the grid holds.
TEST(Grid, TakesOnlyHostsThatAreOneWordAndBoundsItsSize)
{
    struct Case {
        char const* host;
        unsigned port;
        bool taken;
    } const cases[] = {
        {"10.0.0.2", 7001, true},       {"node-1.example_net", 7001, true}, {"fe80::1", 7001, true},
        {"", 7001, false},              {"10.0.0.2", 0, false},             {"10.0.0.2", 70000, false},
        {"two words", 7001, false},     {"$(reboot)", 7001, false},         {"-o", 7001, false},
        {"a;b", 7001, false},           {"a\nb", 7001, false},              {"`id`", 7001, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.host);
        Grid grid;
        EXPECT_EQ(grid.Add(HypervisorIdentifier(c.host, c.port)), c.taken);
        EXPECT_EQ(grid.Find(HypervisorIdentifier(c.host, c.port)), c.taken);
    }
    Grid grid;
    std::string many = "[";
    for (int i = 0; i < 5000; ++i)
        many += (i ? ",{" : "{") + std::string("\"hostname\":\"h") + std::to_string(i) + "\",\"port\":7000}";
    EXPECT_EQ(grid.Add(objects(many + "]")), 5000u - Grid::kMaxElements);
    EXPECT_EQ(grid.Size(), Grid::kMaxElements);
}

// A view with this hypervisor (index 0, linked to itself) and A (index 1).
class GridView : public ::testing::Test {
protected:
    GridView()
    {
        view.Add(kSelf, "", "", -1, false);
        view.SetHypervisor(0, Client::Internal(), JSON::JIStream());
        view.Add(kA, "", "", -1, false);
        view.SetExpBackoff(5);
    }
    HypervisorIdentifier const kSelf{"10.0.0.1", 7000};
    HypervisorsInfo view;
};

TEST_F(GridView, ALostLinkIsUnwantedOnlyWhenTheGridHoldsItAndItDidNotStop)
{
    struct Case {
        char const* what;
        bool inGrid;
        bool stopped;
        char const* text;
    } const cases[] = {
        {"not in the grid", false, false, "DISCONNECTED from hypervisor 10.0.0.2:7001"},
        {"in the grid, stopped", true, true, "DISCONNECTED from hypervisor 10.0.0.2:7001"},
        {"in the grid", true, false, "UNWANTED DISCONNECTION from hypervisor 10.0.0.2:7001"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        HypervisorsInfo one;
        one.Add(kSelf, "", "", -1, false);
        one.Add(kA, "", "", -1, false);
        if (c.inGrid)
            one.AddToGrid(kA);
        if (c.stopped)
            one.RemoveFromGrid(kA, 10);
        EXPECT_EQ(one.Remove(kA, nullptr), c.text);
    }
}

TEST_F(GridView, TheRepairCheckNamesNeitherItselfNorALinkedHypervisor)
{
    JSON::JIStream known;
    ASSERT_TRUE(known.Parse(StringView(R"({"knownLinks":[{"hostname":"10.0.0.1","port":7000},)"
                                       R"({"hostname":"10.0.0.2","port":7001},{"hostname":"10.0.0.3","port":7002}],)"
                                       R"("stoppedLinks":[]})")));
    EXPECT_EQ(view.UnserializeKnownLinks(known), 0u);
    std::string command = "ZOKHypervisor -q link 127.0.0.1:7000";
    EXPECT_TRUE(view.CheckAndRepairLinks(command, 100));
    // A has no link bound yet: it is repaired with B.
    EXPECT_EQ(command, "ZOKHypervisor -q link 127.0.0.1:7000 10.0.0.2:7001 10.0.0.3:7002");
    std::string again = "x";
    EXPECT_FALSE(view.CheckAndRepairLinks(again, 101)) << "within the back-off";
    EXPECT_EQ(again, "x");
}

// What a peer announces never becomes more than one word of the repair run.
TEST_F(GridView, AnnouncedHostsThatAreNoPlainWordNeverReachTheRepairRun)
{
    JSON::JIStream known;
    ASSERT_TRUE(known.Parse(StringView(R"x({"knownLinks":[{"hostname":"$(reboot)","port":7001},)x"
                                       R"x({"hostname":"-o","port":7002},{"hostname":"a b","port":7003},)x"
                                       R"x({"hostname":"10.0.0.5","port":7005}]})x")));
    EXPECT_EQ(view.UnserializeKnownLinks(known), 3u);
    std::string command = "ZOKHypervisor -q link 127.0.0.1:7000";
    EXPECT_TRUE(view.CheckAndRepairLinks(command, 100));
    EXPECT_EQ(command, "ZOKHypervisor -q link 127.0.0.1:7000 10.0.0.5:7005");
}

TEST_F(GridView, KnownLinksListTheHypervisorsNotStoppedAndStoppedLinksEvenThoseGone)
{
    view.AddToGrid(kB);
    JSON::JIStream stopped;
    ASSERT_TRUE(stopped.Parse(
        StringView(R"({"stoppedLinks":[{"hostname":"10.0.0.3","port":7002,"stoppedTime":5,"stopped":true}]})")));
    view.UnserializeKnownLinks(stopped);
    JSON::JOStream out;
    view.SerializeKnownLinks(out);
    JSON::JIStream links;
    ASSERT_TRUE(links.Parse(StringView(out.ToString())));
    std::vector<std::string> known;
    for (JSON::JIStream const& id : links.ReadObjects("knownLinks"))
        known.push_back(HypervisorIdentifier(id).Stringify());
    EXPECT_EQ(known, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
    std::vector<JSON::JIStream> const gone = links.ReadObjects("stoppedLinks");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(HypervisorIdentifier(gone[0]).Stringify(), "10.0.0.3:7002");
    // A stop of a hypervisor the view does not list changes nothing.
    view.RemoveFromGrid(HypervisorIdentifier("10.0.0.4", 7004), 10);
    EXPECT_FALSE(view.GetGrid().Find(HypervisorIdentifier("10.0.0.4", 7004)));
}

// Larger grids check less often: every second tick below 10 hypervisors, every third from
// 10 to 19, every fourth from 20.
TEST(Grid, TheRepairCheckRunsEveryCountOverTenPlusTwoTicks)
{
    struct Case {
        int hypervisors;
        int every;
    } const cases[] = {{1, 2}, {9, 2}, {10, 3}, {19, 3}, {20, 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.hypervisors);
        int tick = 0;
        std::vector<int> checks;
        for (int t = 1; t <= 3 * c.every; ++t)
            if (Grid::CountRepairTick(tick, c.hypervisors))
                checks.push_back(t);
        EXPECT_EQ(checks, (std::vector<int>{c.every, 2 * c.every, 3 * c.every}));
    }
}

// A linked hypervisor's "infos" replaces its monitoring users only when it carries them.
TEST_F(GridView, InfosReplaceMonitoringUsersOnlyWhenTheyCarryThem)
{
    test::TestEngine engine;
    Client link(ClientId::From(1, ClientId::kHypervisor), nullptr);
    view.SetHypervisor(1, link, JSON::JIStream());
    struct Step {
        char const* infos;
        bool authorized;
    } const steps[] = {
        {R"({"monitoringUsers":["ops*"]})", true},
        {R"({"cpuLoad":0.5})", true},
        {R"({"monitoringUsers":[]})", false},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.infos);
        JSON::JIStream infos;
        ASSERT_TRUE(infos.Parse(StringView(step.infos)));
        EXPECT_TRUE(view.UpdateInfo(*engine.engine, link, infos));
        EXPECT_EQ(view.IsAuthorizedForMonitoring("ops1"), step.authorized);
    }
    JSON::JIStream fromLoop;
    ASSERT_TRUE(fromLoop.Parse(StringView(R"({"fromLoop":true})")));
    EXPECT_FALSE(view.UpdateInfo(*engine.engine, Client(ClientId::From(2, ClientId::kHypervisor), nullptr), fromLoop))
        << "an unknown link is not updated";
}

namespace {

// A link whose last pong the test sets; it counts the pings it gets.
class PongLink : public IPC {
public:
    bool Send(Output&) override { return true; }
    void Ping() override { ++pings; }
    double LastPong() const override { return lastPong; }

    double lastPong = 0;
    int pings = 0;
};

class Publisher : public HypervisorInterpreter {
public:
    void PublishError(std::string const& message, bool) override { published.push_back(message); }
    bool IsRepairCommand(std::string const&) const override { return false; }
    void PushDelayedEvent(JSON::JOStream const&, double) override {}

    std::vector<std::string> published;
};

} // namespace

// The health check at each loop, the clock passed in: a link is unresponsive from 90 s of
// silence on, told once per change with the silence in whole seconds; one that never
// answered a ping stays responsive.
TEST_F(GridView, ALinkSilentForNinetySecondsIsToldUnresponsiveOnceAndResponsiveWhenItAnswers)
{
    test::TestEngine engine;
    auto* transport = new PongLink();
    Client link(ClientId::From(1, ClientId::kHypervisor), transport);
    view.SetHypervisor(1, link, JSON::JIStream());
    Publisher publisher;
    struct Step {
        char const* what;
        double lastPong;
        double now;
        char const* published; // nullptr: nothing
    } const steps[] = {
        {"never answered a ping", 0, 1e6, nullptr},
        {"89.9 s of silence", 1000, 1089.9, nullptr},
        {"exactly 90 s", 1000, 1090, "Hypervisor 10.0.0.2:7001 is not responding since 90 seconds"},
        {"still silent: told once", 1000, 1095.7, nullptr},
        {"answered again", 1095, 1096, "Hypervisor 10.0.0.2:7001 is responsive again"},
        {"95.7 s of silence", 1000, 1095.7, "Hypervisor 10.0.0.2:7001 is not responding since 95 seconds"},
    };
    int checks = 0;
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        publisher.published.clear();
        transport->lastPong = step.lastPong;
        view.CheckHypervisors(*engine.engine, step.now, publisher);
        ++checks;
        EXPECT_EQ(transport->pings, checks) << "every check pings the link";
        if (step.published)
            EXPECT_EQ(publisher.published, std::vector<std::string>{step.published});
        else
            EXPECT_TRUE(publisher.published.empty());
    }
    view.Remove(link, nullptr);
}
