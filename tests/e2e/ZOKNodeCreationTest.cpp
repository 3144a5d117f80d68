// Node processes started on demand by a real hypervisor embedded in the test: a selection
// of a provisioned pool with no node launches the example worker with "ZOK_NODE_INDEX",
// waits, and is connected once the worker declares itself; launches that fail (a program
// that exits with an error before it declares itself, a program that is not there) end
// the waiting selection and say why; the pools' minimums are kept and an idle worker is
// stopped after its deadline.
#include "ZOKCriterion.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKProbes.h"
#include "ZOKTestEmbeddedHypervisor.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLogEntries.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kWorker = BRANNOCK_BINARY_DIR "/examples/ZOKDemoWorker";

SendOptions waitFor(int ms) { return SendOptions(ms, Interruption::none, TraceContext::none); }

// One provisioned pool "demo.calc" whose launcher runs executable; more: further keys of
// the pool entry.
std::string pool(std::string const& executable, std::string const& more = "")
{
    return R"({"names": ["demo.calc"], "launcher": {"executable": ")" + executable +
           R"("}, "maxNumConnectionsPerNode": 1)" + more + "}";
}

// A hypervisor of this process with the given provisioned pools.
struct Provisioned : TestEmbeddedHypervisor {
    explicit Provisioned(std::string const& pools) : TestEmbeddedHypervisor(Options{pools}) {}
};

// A requester of this process, registered with the hypervisor.
struct Requester {
    explicit Requester(Provisioned& hypervisor) : context(hypervisor.Url()), node("demo.requester")
    {
        node.onText = [](StringView const&, Channel&) { return S_OK; };
        launched = node.Launch(context) == S_OK &&
                   waitUntil([&] { return node.hypervisorConnects.load() == 1; }, 20000) &&
                   node.Connect("demo.calc", calc) == S_OK;
    }

    // Every selection is sent before any is waited for, so that they reach the hypervisor together.
    void SelectAllThenWaitConnected(std::vector<NodeId>& ids)
    {
        for (NodeId& id : ids)
            ASSERT_EQ(S_OK, calc.Select(id, Criterion()));
        for (NodeId& id : ids)
            ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 60000));
    }

    ContextImpl context;
    RecordingNode node;
    NodePool calc;
    bool launched = false;
};

} // namespace

// "id?" launches the pool's worker; the selection stays pending until the worker declares
// itself with the index it was launched for, then it is connected and answers. Once the
// requester lets it go, the idle worker is stopped after its deadline and its process ends.
TEST(NodeCreation, ASelectionLaunchesAWorkerAndIsConnectedWhenItRegisters)
{
    Provisioned hypervisor(pool(kWorker, R"(, "timeoutInSeconds": 1)"));
    ASSERT_TRUE(hypervisor.Started());
    EXPECT_EQ(0, hypervisor.NodesOf("demo.calc"));
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000)) << id.GetStatus();
    ASSERT_EQ(S_OK, requester.node.SendTextAndWait(id, Message("6 * 7"), waitFor(10000)));
    EXPECT_EQ(requester.node.Texts(), std::vector<std::string>{"42"});
    EXPECT_EQ(1, hypervisor.NodesOf("demo.calc"));
    EXPECT_EQ(1u, hypervisor.Processes());
    // The requester's own pool counts too, with no maximum.
    EXPECT_EQ(R"({"pools":{"demo.calc":[1,1000],"demo.requester":[1,0]}})",
              hypervisor.Ask(R"({"_":"nbOfNodesPerPool?"})"));

    ASSERT_EQ(S_OK, id.Close());
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Processes() == 0; }, 30000)) << "the idle worker still runs";
    EXPECT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc") == 0; }, 20000));
}

// Ten selections at once with one connection per node: ten workers, each request served
// by its own.
TEST(NodeCreation, SelectionsArrivingTogetherEachGetAWorker)
{
    Provisioned hypervisor(pool(kWorker));
    ASSERT_TRUE(hypervisor.Started());
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    std::vector<NodeId> ids(10);
    ASSERT_NO_FATAL_FAILURE(requester.SelectAllThenWaitConnected(ids));
    for (NodeId& id : ids)
        EXPECT_EQ(S_OK, requester.node.SendTextAndWait(id, Message("1 + 1"), waitFor(10000)));
    EXPECT_EQ(10, hypervisor.NodesOf("demo.calc"));
    EXPECT_EQ(10u, hypervisor.Processes());
}

// Each launch for a pool is logged before its process starts, with the pool and the
// number the new node gets; the requester, declared first, had the one before.
TEST(NodeCreation, EachLaunchForAPoolIsLoggedBeforeItsProcessStarts)
{
    RecordedLog log;
    Provisioned hypervisor(pool(kWorker));
    ASSERT_TRUE(hypervisor.Started());
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    std::vector<NodeId> ids(2);
    ASSERT_NO_FATAL_FAILURE(requester.SelectAllThenWaitConnected(ids));
    std::vector<std::string> launches;
    for (std::string const& text : log.Texts())
        if (text.rfind("zokNodeAutoscaled(", 0) == 0 || text.rfind("zokProcessStart_v2(", 0) == 0)
            launches.push_back(text.substr(0, text.find(kWorker) == std::string::npos ? std::string::npos
                                                                                      : text.find(',')));
    int const first = requester.node.GetImpl()->GetNodeId() + 1;
    EXPECT_EQ(launches, (std::vector<std::string>{
                            "zokNodeAutoscaled(\"demo.calc\", " + std::to_string(first) + ")",
                            "zokProcessStart_v2(\"" + kWorker + "\"",
                            "zokNodeAutoscaled(\"demo.calc\", " + std::to_string(first + 1) + ")",
                            "zokProcessStart_v2(\"" + kWorker + "\"",
                        }));
}

// A launch whose program ends with an error before it declared itself: the selection
// waiting for it ends, the exit is published and no record of it stays.
TEST(NodeCreation, AWorkerThatFailsBeforeRegisteringEndsTheSelectionWaitingForIt)
{
    Provisioned hypervisor(pool("/bin/sh -c 'exit 3'"));
    ASSERT_TRUE(hypervisor.Started());
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    EXPECT_TRUE(hypervisor.Published(") has exited with rc=3\nCommand line: /bin/sh -c 'exit 3'"));
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 20000)) << id.GetStatus();
    EXPECT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc") == 0; }, 20000));
}

// A launcher naming no program: the hypervisor says it cannot run it, with the search
// path, and the selection is refused (no process can serve it).
TEST(NodeCreation, AMissingProgramIsReportedWithThePathAndTheSelectionRefused)
{
    Provisioned hypervisor(pool("brannock-no-such-worker"));
    ASSERT_TRUE(hypervisor.Started());
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    EXPECT_TRUE(hypervisor.Published("The hypervisor can't execute 'brannock-no-such-worker'\nIt was not found in "
                                     "the $PATH: " +
                                     getEnvAsString("PATH")));
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 20000)) << id.GetStatus();
    EXPECT_EQ(0u, hypervisor.Processes());
    EXPECT_EQ(0, hypervisor.NodesOf("demo.calc"));
}

// A pool's minimum number of nodes is launched with no selection at all; a minimum of
// available nodes is made up again once a requester took the available one.
TEST(NodeCreation, ThePoolsMinimumsAreKept)
{
    Provisioned two(pool(kWorker, R"(, "minNumberOfNodesForThisHypervisor": 2)"));
    ASSERT_TRUE(two.Started());
    EXPECT_TRUE(waitUntil([&] { return two.NodesOf("demo.calc", true) == 2; }, 30000));
    EXPECT_EQ(2, two.NodesOf("demo.calc"));
    EXPECT_EQ(2u, two.Processes());

    Provisioned available(pool(kWorker, R"(, "minNumberOfAvailableNodesForThisHypervisor": 1)"));
    ASSERT_TRUE(available.Started());
    ASSERT_TRUE(waitUntil([&] { return available.NodesOf("demo.calc", true) == 1; }, 30000));
    EXPECT_EQ(1, available.NodesOf("demo.calc"));
    Requester requester(available);
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000));
    EXPECT_TRUE(waitUntil([&] { return available.NodesOf("demo.calc", true) == 2; }, 30000));
    EXPECT_EQ(2u, available.Processes());
}

// Idle deadlines of a pool with a minimum of one node: of two idle workers one is stopped,
// the one that keeps the minimum stays.
TEST(NodeCreation, IdleWorkersAboveTheMinimumAreStopped)
{
    Provisioned hypervisor(pool(kWorker, R"(, "minNumberOfNodesForThisHypervisor": 1, "timeoutInSeconds": 1)"));
    ASSERT_TRUE(hypervisor.Started());
    ASSERT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc", true) == 1; }, 30000));
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    std::vector<NodeId> ids(2);
    for (NodeId& id : ids) {
        ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
        ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000));
    }
    EXPECT_EQ(2u, hypervisor.Processes());
    for (NodeId& id : ids)
        ASSERT_EQ(S_OK, id.Close());
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Processes() == 1; }, 30000)) << hypervisor.Processes();
    // Well past the deadline, the last one is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(1u, hypervisor.Processes());
    EXPECT_EQ(1, hypervisor.NodesOf("demo.calc", true));
}

// A selection naming an identifier, in a pool that keeps an available worker: the lone
// hypervisor grants its own consensus at once and gives the identifier to that worker, which
// serves the selection; another worker is launched to keep one available.
TEST(NodeCreation, AnIdentifierIsGivenToTheAvailableWorkerThroughTheConsensus)
{
    Provisioned hypervisor(pool(kWorker, R"(, "minNumberOfAvailableNodesForThisHypervisor": 1)"));
    ASSERT_TRUE(hypervisor.Started());
    ASSERT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc", true) == 1; }, 30000));
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Identifier("alpha")));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000)) << id.GetStatus();
    ASSERT_EQ(S_OK, requester.node.SendTextAndWait(id, Message("2 + 2"), waitFor(10000)));
    EXPECT_EQ(requester.node.Texts(), std::vector<std::string>{"4"});
    EXPECT_NE(hypervisor.Ask(R"({"_":"graph"})").find(R"("identifier":"alpha")"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc", true) == 2; }, 30000));
}

// A pool at its maximum queues the next selection, which counts in the load: pending
// selections over the maximum, plus the nodes over the maximum.
TEST(NodeCreation, AFullPoolQueuesTheSelectionAndItCountsInTheLoad)
{
    Provisioned hypervisor(pool(kWorker, R"(, "maxNumberOfNodesForThisHypervisor": 1)"));
    ASSERT_TRUE(hypervisor.Started());
    Requester requester(hypervisor);
    ASSERT_TRUE(requester.launched);
    NodeId first, second;
    ASSERT_EQ(S_OK, requester.calc.Select(first, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return first.GetStatus() == kNodeIdConnected; }, 30000));
    ASSERT_EQ(S_OK, requester.calc.Select(second, Criterion()));
    JSON::JIStream load;
    ASSERT_TRUE(waitUntil(
        [&] {
            return load.Parse(StringView(hypervisor.Ask(R"({"_":"load?"})"))) && load.ReadDouble("nodesLoad") == 2;
        },
        20000))
        << hypervisor.Ask(R"({"_":"load?"})");
    EXPECT_EQ(load.ReadRawObject("nodesLoadPerPool"), StringView(R"([{"nodesLoad":2,"pool":"demo.calc"}])"));
    EXPECT_EQ(kNodeIdPending, second.GetStatus());
    EXPECT_EQ(1u, hypervisor.Processes());
}

// "killProcesses" kills the processes of the hypervisor's nodes, but only those it launched
// itself: a node that declares another process's pid cannot have that process killed.
TEST(NodeCreation, KillingTouchesOnlyWhatTheHypervisorLaunched)
{
    Provisioned hypervisor(pool(kWorker, R"(, "minNumberOfNodesForThisHypervisor": 1)"));
    ASSERT_TRUE(hypervisor.Started());
    ASSERT_TRUE(waitUntil([&] { return hypervisor.NodesOf("demo.calc", true) == 1; }, 30000));
    ASSERT_EQ(1u, hypervisor.Processes());
    int const worker = hypervisor.LaunchedPids().front();

    ZOK::test::Process other;
    ASSERT_TRUE(other.Start({"/bin/sleep", "30"}));
    HypervisorTool liar(hypervisor.port);
    std::string const setId = liar.Ask(R"({"_":"createNode","pool":"liars","revision":427250623,"pid":)" +
                                       std::to_string(other.Pid()) + "}");
    ASSERT_NE(setId.find("setId"), std::string::npos) << setId;

    HypervisorTool tool(hypervisor.port);
    ASSERT_TRUE(tool.Say(R"({"_":"killProcesses"})"));
    EXPECT_TRUE(hypervisor.Published("The hypervisor force killed the process "));
    EXPECT_TRUE(hypervisor.errors.Contains("(pid=" + std::to_string(worker) + ")"));
    EXPECT_FALSE(hypervisor.errors.Contains("(pid=" + std::to_string(other.Pid()) + ")"));
    EXPECT_TRUE(isProcessAlive(other.Pid()));
}
