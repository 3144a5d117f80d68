/*
 * Checks how a HypervisorsInfo keeps its entries and how it picks the one a new node should go to.
 * The first test adds and removes entries by host and port and looks at the indexes that remain.
 * The other two fill a fresh view in a fixed order, Add first and then load and link by the index
 * it returned, and call ChooseHypervisor with a strategy, a category, a set of exclusions and a
 * memory estimate. The result is an index in that view, or -1 when no entry is eligible. Entry 0
 * stands for this hypervisor throughout.
 */
#include "ZOKHypervisorsInfo.h"
#include "ZOKJOStream.h"
#include "ZOKVisitedHypervisors.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

using namespace ZOK;

// Entries whose link is not bound yet all hold the invalid client: taking one out by its
// host and port must not take out another.
TEST(HypervisorsInfo, RemovingByIdentifierTakesOutThatEntryOnly)
{
    HypervisorsInfo hypervisors;
    HypervisorIdentifier const local("host", 9000);
    HypervisorIdentifier const a("host", 9001);
    HypervisorIdentifier const b("host", 9002);
    EXPECT_EQ(hypervisors.Add(local, "", "", 0, false), 0);
    EXPECT_EQ(hypervisors.Add(a, "", "", 0, false), 1);
    EXPECT_EQ(hypervisors.Add(b, "", "", 0, false), 2);

    // The first identifier differs from the entries in port only, the second from entry 1 in host
    // only. A match on half of the identifier would take out an entry here.
    hypervisors.Remove(HypervisorIdentifier("host", 9003), nullptr);
    hypervisors.Remove(HypervisorIdentifier("other", 9001), nullptr);
    // The entry of this hypervisor is at index 0 and stays there even when it is named exactly.
    hypervisors.Remove(local, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9000), 0);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), 1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9002), 2);

    hypervisors.Remove(b, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9002), -1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), 1);
    hypervisors.Remove(a, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), -1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9000), 0);
}

namespace {

// A view of hypervisors on ports 9000 (this one), 9001, ...: each with its processor load,
// memory use in percent of 1000 MB and node count; eligible unless said otherwise.
struct Candidate {
    // Handed over unchanged as "cpuLoad". It is not capped at 1: the cases go from 0.1 to 5.
    double cpu;
    // 70 becomes an availableMemory of 1000 - 70 * 10 = 300.
    int ramPercent;
    int nbNodes;
    // The cases fill this struct by position, as in {0.1, 10, 0, true, false} for an unresponsive
    // one, so a change in the order of the fields changes what they mean.
    bool linked = true;
    bool responsive = true;
    bool simulController = false;
};

int choose(std::vector<Candidate> const& candidates, AutoScalingStrategy const& strategy,
           VisitedHypervisors const& visited = VisitedHypervisors(), EstimatedMemory memory = 0)
{
    HypervisorsInfo view;
    // A fixed seed makes a draw among equals come out the same on each run.
    view.SeedForTesting(1);
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate const& c = candidates[i];
        int const index = view.Add(HypervisorIdentifier("host", 9000 + unsigned(i)), "", "", 0, c.simulController);
        JSON::JOStream load;
        load.Add("cpuLoad", c.cpu);
        load.Add("totalMemory", 1000);
        load.Add("availableMemory", 1000 - c.ramPercent * 10);
        // An unlinked candidate is given neither a client nor its load, so its cpu and ramPercent
        // have no effect.
        if (c.linked)
            view.SetHypervisor(index, Client(ClientId::From(index, 7), nullptr), JSON::JIStream(load));
        view.UpdateNbNodes(index, c.nbNodes);
        if (!c.responsive)
            view.SetResponsiveForTesting(index, false);
    }
    HypervisorCategory category;
    // The category comes from the same criterion as the strategy passed below, so the two agree in
    // each case.
    category.Set(strategy.strategy, false);
    return view.ChooseHypervisor(strategy, category, visited, memory);
}

} // namespace

TEST(HypervisorsInfo, ChooseHypervisor)
{
    using S = CriterionStrategy;
    // The second value is the memory limit in percent used by "maximize": at 80, candidates at 85
    // and 90 are both past it. The other strategies get 0.
    AutoScalingStrategy const cloud(S::Cloud, 0), onPremise(S::OnPremise, 0), linear(S::LinearDistribution, 0),
        byMemory(S::LinearDistributionByMemory, 0), maximize(S::MaximizeDistribution, 80);
    // Empty (rank 2 under "cloud"), busy with nodes (rank 0), heavy (rank 4).
    std::vector<Candidate> const three{{0.1, 10, 0}, {0.7, 30, 2}, {2.0, 70, 3}};
    VisitedHypervisors excludeLocal;
    excludeLocal.SetExclude(HypervisorIdentifier("host", 9000), true);
    // Most rows differ in one trait, so a wrong index points to one rule. In "an empty one does
    // not raise the bar", 50 percent is the highest use but that candidate has no node, so 40 wins
    // over 30. In the last row the second candidate has 1000 - 950 = 50 available, less than the
    // estimate, and must count as full, not as negative use.
    struct Case {
        char const* what;
        std::vector<Candidate> view;
        AutoScalingStrategy strategy;
        VisitedHypervisors visited;
        EstimatedMemory memory;
        // Position in the view, the same as the index Add returned, or -1 for none.
        int chosen;
    } const cases[] = {
        {"only this one", {{0.1, 10, 0}}, linear, {}, 0, 0},
        {"only this one, excluded", {{0.1, 10, 0}}, linear, excludeLocal, 0, -1},
        {"only this one, a simulation controller", {{0.1, 10, 0, true, true, true}}, linear, {}, 0, -1},
        {"unlinked and unresponsive never",
         {{0.1, 10, 0, true, true, true}, {0.1, 10, 0, false}, {0.1, 10, 0, true, false}}, linear, {}, 0, -1},
        {"cloud prefers the busy one", three, cloud, {}, 0, 1},
        {"on-premise prefers the empty one", three, onPremise, {}, 0, 0},
        {"all overloaded, one still chosen", {{5, 90, 1}, {5, 95, 1}}, cloud, excludeLocal, 0, 1},
        {"this one among the best, no draw", {{0.1, 10, 0}, {0.1, 10, 0}, {0.1, 10, 0}}, onPremise, {}, 0, 0},
        {"linear: fewest nodes, first among equals", {{0.1, 10, 3}, {0.1, 10, 1}, {0.1, 10, 1}}, linear, {}, 0, 1},
        {"by memory: equal use, fewer nodes", {{0.1, 40, 3}, {0.1, 40, 1}, {0.1, 40, 1}}, byMemory, {}, 0, 1},
        {"maximize: an empty one does not raise the bar", {{0.1, 30, 1}, {0.1, 50, 0}, {0.1, 40, 1}}, maximize, {},
         0, 2},
        {"maximize: none below the limit gives the first", {{0.1, 85, 1}, {0.1, 90, 1}}, maximize, {}, 0, 0},
        {"an estimate beyond the free memory fills it", {{0.1, 10, 0}, {0.1, 95, 0}}, byMemory, {},
         makeEstimatedMemory(100, 0), 0},
    };
    for (Case const& c : cases)
        EXPECT_EQ(choose(c.view, c.strategy, c.visited, c.memory), c.chosen) << c.what;
}

// Among equally ranked hypervisors that do not include this one, the draw spreads.
TEST(HypervisorsInfo, ChooseHypervisorDrawsAmongTheBestOthers)
{
    VisitedHypervisors excludeLocal;
    excludeLocal.SetExclude(HypervisorIdentifier("host", 9000), true);
    HypervisorsInfo view;
    HypervisorCategory category;
    category.Set(CriterionStrategy::OnPremise, false);
    for (unsigned i = 0; i < 3; ++i) {
        int const index = view.Add(HypervisorIdentifier("host", 9000 + i), "", "", 0, false);
        JSON::JOStream load;
        load.Add("totalMemory", 1000);
        load.Add("availableMemory", 900);
        view.SetHypervisor(index, Client(ClientId::From(index, 7), nullptr), JSON::JIStream(load));
    }
    std::set<int> chosen;
    // With two equally likely candidates, fifty independent draws would miss one of them with a
    // chance of 2 in 2^50, so the exact set can be expected.
    for (int i = 0; i < 50; ++i)
        chosen.insert(view.ChooseHypervisor(AutoScalingStrategy(CriterionStrategy::OnPremise, 0), category,
                                            excludeLocal, 0));
    EXPECT_EQ(chosen, (std::set<int>{1, 2}));
}
