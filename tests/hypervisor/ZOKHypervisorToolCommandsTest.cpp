// What local tools ask of a real hypervisor over a loopback socket: provisioned pools
// added and removed at run time (on this hypervisor or by group), the internals check,
// launches and who may ask for them, restart, the probes' report and the web-socket
// listener; and the ZOKHypervisor program's "execute" and "probes" forms.
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKPoolResource.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestGraph.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestLogEntries.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gnu/libc-version.h>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kProgram = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor/ZOKHypervisor";
std::string const kWorker = BRANNOCK_BINARY_DIR "/examples/ZOKDemoWorker";

// A hypervisor embedded in the test on the first free port of its range, and a local
// tool connected to it.
class Tooled {
public:
    // settingsFile: loaded when given, so that the raw copy records what changes.
    explicit Tooled(std::function<void(HypervisorSettingsImpl&)> const& tune = nullptr,
                    std::string const& settingsFile = std::string(), std::string const& commandLine = std::string())
        : host_("127.0.0.1:-1")
    {
        host_.RegisterErrors([this](StringView const&, StringView const& message) {
            std::lock_guard lock(mutex_);
            published_.push_back(message.ToString());
        });
        settings_ = new HypervisorSettingsImpl();
        if (!settingsFile.empty())
            settings_->LoadFromFile(settingsFile, &host_);
        settings_->socketRange = "46000-46999";
        settings_->webSocketRange = "47000-47999";
        if (tune)
            tune(*settings_);
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        if (!hypervisor_->IsUsable())
            return;
        if (!commandLine.empty())
            hypervisor_->DeclareCmdLine(commandLine);
        if (hypervisor_->Start(port) != 0)
            return;
        tool = std::make_unique<HypervisorTool>(port);
    }
    ~Tooled()
    {
        tool.reset();
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        // Workers it launched are asked to end as a user would, then killed.
        endLaunched(host_);
        host_.Stop(true);
        hypervisor_.reset();
        settings_->Release();
    }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port); }

    bool Started() const { return tool && tool->Connected(); }
    std::string Check(std::string const& check)
    {
        return tool->Ask(R"({"_":"checkInternals","check":")" + check + "\"}");
    }
    // Settings errors come after the settings' own heading: a published text ending so.
    bool Saw(std::string const& text)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(published_.begin(), published_.end(), [&](std::string const& one) {
            return one.size() >= text.size() && one.compare(one.size() - text.size(), text.size(), text) == 0;
        });
    }
    bool WaitSaw(std::string const& text)
    {
        return waitUntil([&] { return Saw(text); });
    }

    int port = -1;
    std::unique_ptr<HypervisorTool> tool;

private:
    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    std::mutex mutex_;
    std::vector<std::string> published_;
};

// A node declared by hand over its own socket.
struct HandNode {
    HandNode(int port, std::string const& pool, std::string const& identifier = std::string()) : tool(port)
    {
        std::string const named = identifier.empty() ? std::string() : R"("identifier":")" + identifier + "\",";
        setId = tool.Ask(R"({"_":"createNode","pool":")" + pool + "\"," + named +
                         R"("pid":4242,"revision":427250623})");
    }
    // The answer to a pool question ("isPoolProvisionable", "isPoolDistant").
    std::string Asks(char const* question, std::string const& pool)
    {
        JSON::JIStream answer;
        answer.Parse(StringView(tool.Ask(std::string(R"({"_":")") + question + R"(","pool":")" + pool + "\"}")));
        return answer.ReadRawObject("answer").ToString();
    }
    HypervisorTool tool;
    std::string setId;
};

std::string const kLauncher = R"("launcher":{"executable":"/bin/true"})";
// No pool yet; launches are not held back by this host's load.
std::string const kLinearSettings = R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true},)"
                                    R"("processProvisioning":{"strategy":"linearDistribution","pools":[]}})";

std::string addPools(std::string const& pools, std::string const& group = std::string())
{
    return R"({"_":"addProvisioning",)" + (group.empty() ? std::string() : R"("group":")" + group + "\",") +
           R"("pools":[)" + pools + "]}";
}

std::string removePool(std::string const& pool, std::string const& group = std::string())
{
    return R"({"_":"removeProvisioning",)" + (group.empty() ? std::string() : R"("group":")" + group + "\",") +
           R"("pool":")" + pool + "\"}";
}

// A FIFO that a launched reader blocks on until the test lets it go (or the gate goes).
class Gate {
public:
    explicit Gate(TempFolder const& folder) : path_(folder / "gate")
    {
        made_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    ~Gate() { TryOpen(); }
    bool Made() const { return made_; }
    std::string const& Path() const { return path_; }
    // Ends the reader, once it opened the FIFO: it sees the end of it.
    bool Open()
    {
        return waitUntil([&] { return TryOpen(); });
    }

private:
    // False while no reader has the FIFO open.
    bool TryOpen()
    {
        int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

    std::string path_;
    bool made_ = false;
};

} // namespace

TEST(RunTimeProvisioning, APoolAddedAtRunTimeIsProvisionedHereAndLeavesWhenRemoved)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");
    ASSERT_FALSE(asker.setId.empty());
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "0");

    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["calc","calc2"],)" + kLauncher + "}")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "1");
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc2"), "1");

    ASSERT_TRUE(hypervisor.tool->Say(removePool("calc")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "0");
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc2"), "1");
    ASSERT_TRUE(hypervisor.tool->Say(removePool("calc")));
    EXPECT_TRUE(hypervisor.WaitSaw("Unknown provisioning pool: calc"));

    // An entry naming a pool already provisioned is skipped whole; the settings stay valid.
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["calc","calc2"],)" + kLauncher + "}")));
    EXPECT_TRUE(hypervisor.WaitSaw("Duplicated provisioning pool: calc2"));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "0");
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["calc"],)" + kLauncher + "}")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "1");
}

// A pool added at run time launches its worker for a selection; once removed, a selection
// of it waits for a node and launches nothing.
TEST(RunTimeProvisioning, APoolAddedAtRunTimeLaunchesItsWorkerAndNoMoreOnceRemoved)
{
    TempFolder folder;
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.loopPeriodInSeconds = 0.2; },
                      folder.Write("s.json", kLinearSettings));
    ASSERT_TRUE(hypervisor.Started());
    ContextImpl context(hypervisor.Url());
    RecordingNode requester("demo.requester");
    requester.onText = [](StringView const&, Channel&) { return S_OK; };
    ASSERT_EQ(requester.Launch(context), S_OK);
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() == 1; }, 20000));
    NodePool calc;
    ASSERT_EQ(requester.Connect("demo.calc", calc), S_OK);

    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["demo.calc"],"maxNumConnectionsPerNode":1,)"
                                              R"("launcher":{"executable":")" +
                                              kWorker + "\"}}")));
    NodeId first;
    ASSERT_EQ(calc.Select(first, Criterion()), S_OK);
    ASSERT_TRUE(waitUntil([&] { return first.GetStatus() == kNodeIdConnected; }, 30000)) << first.GetStatus();
    ASSERT_EQ(requester.SendTextAndWait(first, Message("6 * 7"), SendOptions(10000, Interruption::none,
                                                                            TraceContext::none)),
              S_OK);
    EXPECT_EQ(requester.Texts(), std::vector<std::string>{"42"});
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1");

    ASSERT_TRUE(hypervisor.tool->Say(removePool("demo.calc")));
    NodeId second;
    ASSERT_EQ(calc.Select(second, Criterion()), S_OK);
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumPendingConnections") == "1"; }));
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1");
}

TEST(RunTimeProvisioning, ADistantPoolIsAddedAndAnEmptyDistantWithdrawsItsPoolsFirst)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["far"],"distant":"wss://far.example:443"})")));
    EXPECT_EQ(asker.Asks("isPoolDistant", "far"), "true");
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["calc"],)" + kLauncher + "}")));

    // Withdrawn whether provisioned here or not: "nowhere" was never a pool.
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["far","calc","nowhere"],"distant":""},{"names":["new"],)" +
                                              kLauncher + "}")));
    EXPECT_TRUE(hypervisor.WaitSaw("Unknown provisioning pool: nowhere"));
    EXPECT_EQ(asker.Asks("isPoolDistant", "far"), "false");
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "0");
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "new"), "1");
}

TEST(RunTimeProvisioning, AGroupIsThisHypervisorsOwnOrHasNoMemberToReach)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.group = "blue"; });
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");

    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["red1"],)" + kLauncher + "}", "red")));
    EXPECT_TRUE(hypervisor.WaitSaw("No hypervisors belonging to group red were found"));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "red1"), "0");

    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["blue1"],)" + kLauncher + "}", "blue")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "blue1"), "1");

    ASSERT_TRUE(hypervisor.tool->Say(removePool("blue1", "green")));
    EXPECT_TRUE(hypervisor.WaitSaw("No hypervisors belonging to group green were found"));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "blue1"), "1");
    ASSERT_TRUE(hypervisor.tool->Say(removePool("blue1", "blue")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "blue1"), "0");
}

TEST(RunTimeProvisioning, TheSettingsRecordAnAddedPoolAndARefusedRequestChangesNothing)
{
    TempFolder folder;
    std::string const file =
        folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})");
    Tooled hypervisor(nullptr, file);
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");

    ASSERT_TRUE(hypervisor.tool->Say(
        addPools(R"({"names":["calc"],"maxNumberOfNodesForThisHypervisor":3,)" + kLauncher + "}")));
    std::string const recorded = hypervisor.tool->Ask(R"({"_":"settings?"})");
    std::string const compact = canonicalJson(recorded);
    EXPECT_NE(compact.find(R"("maxNumberOfNodesForThisHypervisor":3,"names":["calc"])"), std::string::npos)
        << compact;

    // The second entry refuses the request: the first one's pool is not kept either.
    std::string const refused = R"({"names":["kept"],)" + kLauncher +
                                R"(},{"names":["both"],"distant":"wss://x.example",)" + kLauncher + "}";
    ASSERT_TRUE(hypervisor.tool->Say(addPools(refused)));
    EXPECT_TRUE(hypervisor.WaitSaw("The keys distant and launcher are mutually exclusive, fix the pool: both"));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "kept"), "0");
    EXPECT_EQ(asker.Asks("isPoolDistant", "both"), "false");
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"settings?"})"), recorded);

    // Still valid: the next request is taken.
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["after"],)" + kLauncher + "}")));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "after"), "1");
}

TEST(RunTimeProvisioning, NodesAndWebClientsMayNotChangePools)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.webSocketPort = -1; });
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");
    ASSERT_TRUE(asker.tool.Say(addPools(R"({"names":["calc"],)" + kLauncher + "}")));
    EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: addProvisioning"));
    ASSERT_TRUE(asker.tool.Say(removePool("askers")));
    EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: removeProvisioning"));
    EXPECT_EQ(asker.Asks("isPoolProvisionable", "calc"), "0");

    std::string const listening = hypervisor.tool->Ask(R"({"_":"listenOnWebSocket","answer":true})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(listening, m, std::regex("Listening on websocket port '([0-9]+)'"))) << listening;
    HypervisorTool web(std::stoi(m[1]));
    ASSERT_TRUE(web.Upgrade());
    ASSERT_TRUE(web.Say(addPools(R"({"names":["web"],)" + kLauncher + "}")));
    // A web client never reaches the table: the command is named, never acted on.
    EXPECT_TRUE(waitUntil([&] {
        return hypervisor.Saw("The hypervisor rejects the message: addProvisioning") &&
               asker.Asks("isPoolProvisionable", "web") == "0";
    }));
}

TEST(InternalsCheck, EachCheckOfAnEmptyHypervisorAnswers)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    struct Case {
        char const* check;
        char const* answer;
    };
    std::string const own = "FORCE_RemoveHyp:" + std::to_string(hypervisor.port);
    Case const cases[] = {
        {"CHECK_HypervisorIsFrozen", "Error"},
        {"CHECK_HypervisorIsNotFrozen", "OK"},
        {"CHECK_NumProcesses", "0"},
        {"CHECK_RUNotRunning", "OK"},
        {"CHECK_NumPendingConnections", "0"},
        {"FORCE_RemoveHyp:1", "OK"},
        {"FORCE_RemoveHyp:not a port", "OK"},
        // This hypervisor itself is never taken out of its own view.
        {own.c_str(), "OK"},
        {"DO_NOT_CHECK_NumberOfNodesByHypervisor", "OK"},
        {"anything", "OK"},
        {"", "OK"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(hypervisor.Check(c.check), c.answer) << c.check;
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"nbHypervisors"})"), R"({"_":"nbHypervisors!","answer":1})");
}

TEST(InternalsCheck, PendingRequestsAreCountedOrReported)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode asker(hypervisor.port, "askers");
    HandNode other(hypervisor.port, "askers");
    for (auto [node, uniqueId] : {std::pair{&asker, 1}, std::pair{&asker, 2}, std::pair{&other, 3}})
        ASSERT_TRUE(node->tool.Say(R"({"_":"id?","pool":"nobody","uniqueId":)" + std::to_string(uniqueId) +
                                   R"(,"policy":0,"timeout":-1})"));
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumPendingConnections") == "3"; }));
    EXPECT_EQ(hypervisor.Check("anything"), "PendingConnections");
    EXPECT_EQ(hypervisor.Check("CHECK_RUNotRunning"), "OK");
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "0");
}

TEST(InternalsCheck, APoolThatCountsNodesIsReportedUnlessTheCheckSkipsIt)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) {
        PoolResource counted = poolResource(PoolLimits());
        counted.IncrementNumberOfNodes();
        settings.autoScalingPools.emplace("counted", counted);
    });
    ASSERT_TRUE(hypervisor.Started());
    EXPECT_EQ(hypervisor.Check("anything"), "NumberOfNodesByHypervisor not null");
    EXPECT_EQ(hypervisor.Check("DO_NOT_CHECK_NumberOfNodesByHypervisor"), "OK");
    EXPECT_EQ(hypervisor.Check("CHECK_NumPendingConnections"), "0");
    // Its removal at run time takes the count with it.
    ASSERT_TRUE(hypervisor.tool->Say(removePool("counted")));
    EXPECT_EQ(hypervisor.Check("anything"), "OK");
}

TEST(InternalsCheck, ANamedNodeSelectedMoreOftenThanItsPoolAllowsIsReported)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) {
        PoolLimits limits;
        limits.maxConnectionsPerNode = 1;
        settings.autoScalingPools.emplace("p", poolResource(limits));
    });
    ASSERT_TRUE(hypervisor.Started());
    // First in the registry: the walk reaches it before any requester.
    HandNode server(hypervisor.port, "p", "a");
    ASSERT_FALSE(server.setId.empty());
    HandNode one(hypervisor.port, "askers");
    HandNode two(hypervisor.port, "askers");
    // The pool counts its node.
    EXPECT_EQ(hypervisor.Check("anything"), "NumberOfNodesByHypervisor not null");
    int uniqueId = 0;
    for (HandNode* asker : {&one, &two})
        ASSERT_TRUE(asker->tool.Say(R"({"_":"id?","pool":"p","uniqueId":)" + std::to_string(++uniqueId) +
                                    R"(,"policy":5,"name":"a","timeout":-1})"));
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("anything") == "MaxNumConnectionsPerNode"; }));
}

// Between its launch and its declaration a worker is a pre-declared record: the check says
// so before it counts anything, and the probes count its GPU estimate. A worker that fails
// before it declared itself leaves nothing to count.
TEST(InternalsCheck, AWorkerNotYetDeclaredIsPreDeclaredAndCountsForTheGpu)
{
    TempFolder folder;
    Gate gate(folder);
    ASSERT_TRUE(gate.Made());
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.loopPeriodInSeconds = 0.2; },
                      folder.Write("s.json", kLinearSettings));
    ASSERT_TRUE(hypervisor.Started());
    ASSERT_TRUE(hypervisor.tool->Say(addPools(R"({"names":["slow"],"estimatedGPUMemoryInMB":4000,)"
                                              R"("launcher":{"executable":"/bin/sh -c 'cat )" +
                                              gate.Path() + R"(; exit 4'"}})")));
    HandNode asker(hypervisor.port, "askers");
    ASSERT_TRUE(asker.tool.Say(R"({"_":"id?","pool":"slow","uniqueId":1,"policy":0,"timeout":-1})"));
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumPendingConnections") == "PreDeclared"; }));
    EXPECT_EQ(hypervisor.Check("anything"), "PreDeclared");
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1");

    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"probes","gpu":{"currentMemory":3000}})"));
    JSON::JIStream load;
    ASSERT_TRUE(load.Parse(StringView(hypervisor.tool->Ask(R"({"_":"load?"})"))));
    EXPECT_EQ(canonicalJson(load.ReadRawObject("probes").ToString()),
              canonicalJson(R"({"gpu":{"currentMemory":3000,"estimatedMemory":4000}})"));

    ASSERT_TRUE(gate.Open());
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumProcesses") == "0"; }));
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumPendingConnections") == "0"; }));
    EXPECT_EQ(hypervisor.Check("anything"), "OK");
}

TEST(ToolLaunches, OnlyAToolLaunchesAndTheProcessesAreCounted)
{
    TempFolder folder;
    Gate gate(folder);
    ASSERT_TRUE(gate.Made());
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    std::string const reader = R"({"_":"execute","executable":"/bin/cat )" + gate.Path() + R"(","answer":true})";

    // A node of this host is no tool.
    HandNode node(hypervisor.port, "askers");
    ASSERT_TRUE(node.tool.Say(reader));
    EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: execute"));
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "0");

    // A launch that works is not answered: the next answer is the check's.
    ASSERT_TRUE(hypervisor.tool->Say(reader));
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1");
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"execute","executable":"/no/such/program","answer":true})"),
              "ERROR: Executable not found '/no/such/program'");
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"execute","executable":"/no/such/program"})"));
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1");
    // Nor does a node stop the hypervisor or kill what it launched.
    for (char const* command : {R"({"_":"killProcesses"})", R"({"_":"stop","stopOptions":0})"})
        ASSERT_TRUE(node.tool.Say(command));
    EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: killProcesses"));
    EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: stop"));
    EXPECT_EQ(hypervisor.Check("CHECK_NumProcesses"), "1") << "still running what it launched";
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    ASSERT_TRUE(gate.Open());
    EXPECT_TRUE(waitUntil([&] { return hypervisor.Check("CHECK_NumProcesses") == "0"; }));

    for (char const* command : {"checkInternals", "restart", "probes", "listenOnWebSocket", "settings?"}) {
        ASSERT_TRUE(node.tool.Say(std::string(R"({"_":")") + command + "\"}"));
        EXPECT_TRUE(hypervisor.WaitSaw(std::string("The hypervisor rejects the message: ") + command)) << command;
    }
}

// "index" names the record of a process this hypervisor launched that has not declared
// itself yet: no peer takes over, or has destroyed, the record of a node already there.
TEST(ToolLaunches, AnIndexNamesNoRecordOfANodeAlreadyDeclared)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode first(hypervisor.port, "servers");
    ASSERT_FALSE(first.setId.empty());
    auto servers = [&] {
        JSON::JIStream graph;
        graph.Parse(StringView(hypervisor.tool->Ask(R"({"_":"graph"})")));
        std::vector<unsigned long long> ids;
        for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
            if (node.ReadStringView("pool") == StringView("servers"))
                ids.push_back(node.ReadUint64("id"));
        return ids;
    };
    std::vector<unsigned long long> const before = servers();
    ASSERT_EQ(before.size(), 1u);
    // The same identifier would take the record over, another one would destroy it.
    for (char const* named : {"", R"("identifier":"x",)"}) {
        HypervisorTool other(hypervisor.port);
        EXPECT_EQ(other.Ask(std::string(R"({"_":"createNode","pool":"servers",)") + named +
                            R"("index":1,"pid":4243,"revision":427250623})"),
                  "")
            << named;
        EXPECT_EQ(servers(), before) << named;
    }
    EXPECT_FALSE(hypervisor.Saw("Identifier mismatch: expected '' got 'x'"));
}

TEST(ToolCommands, RestartAnswersTheCommandLineAtOnceWithoutALink)
{
    Tooled hypervisor(nullptr, std::string(), "ZOKHypervisor start /etc/zok/s.json -detach");
    ASSERT_TRUE(hypervisor.Started());
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"restart"})"), "ZOKHypervisor start /etc/zok/s.json -detach");
    // The first requester was answered and forgotten: the next one is no second restart.
    HypervisorTool second(hypervisor.port);
    EXPECT_EQ(second.Ask(R"({"_":"restart"})"), "ZOKHypervisor start /etc/zok/s.json -detach");
}

TEST(ToolCommands, TheProbesReportReachesTheLoadWithTheGpuEstimate)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    struct Case {
        char const* report;
        char const* probes;
    };
    Case const cases[] = {
        // No provisioned node estimates more than the probe saw.
        {R"({"_":"probes","gpu":{"name":"g0","currentMemory":3000},"disk":"ok"})",
         R"({"disk":"ok","gpu":{"currentMemory":3000,"estimatedMemory":3000,"name":"g0"}})"},
        {R"({"_":"probes","gpu":{"name":"g0"}})", R"({"gpu":{"estimatedMemory":0,"name":"g0"}})"},
        // Not an object: kept as it came.
        {R"({"_":"probes","gpu":"none"})", R"({"gpu":"none"})"},
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(hypervisor.tool->Say(c.report));
        JSON::JIStream load;
        ASSERT_TRUE(load.Parse(StringView(hypervisor.tool->Ask(R"({"_":"load?"})"))));
        EXPECT_EQ(canonicalJson(load.ReadRawObject("probes").ToString()), canonicalJson(c.probes)) << c.report;
    }
}

TEST(ToolCommands, TheWebSocketListenerOpensOnceAndABusyPortIsReported)
{
    TestListener busy;
    Tooled hypervisor([&](HypervisorSettingsImpl& settings) { settings.webSocketPort = busy.Port(); });
    ASSERT_TRUE(hypervisor.Started());
    std::string const port = std::to_string(busy.Port());
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"listenOnWebSocket","answer":true})"),
              "ERROR: WebSocket port already used '" + port + "'");

    Tooled free([](HypervisorSettingsImpl& settings) { settings.webSocketPort = -1; });
    ASSERT_TRUE(free.Started());
    std::string const first = free.tool->Ask(R"({"_":"listenOnWebSocket","answer":true})");
    EXPECT_EQ(first.rfind("Listening on websocket port '", 0), 0u) << first;
    EXPECT_EQ(free.tool->Ask(R"({"_":"listenOnWebSocket","answer":true})"), first);
    // Without "answer", nothing comes back: the next answer is the check's.
    ASSERT_TRUE(free.tool->Say(R"({"_":"listenOnWebSocket"})"));
    EXPECT_EQ(free.Check("CHECK_NumProcesses"), "0");
}

TEST(HypervisorProgramForms, ExecuteBecomesTheProgramWithTheHypervisorsPort)
{
    std::string output;
    EXPECT_EQ(run({kProgram, "execute", "4321", "/usr/bin/env"}, &output), 0);
    EXPECT_NE(output.find("ZOK_HYPERVISOR_PORT=4321\n"), std::string::npos) << output;
    // Arguments are data: no shell sees them.
    EXPECT_EQ(run({kProgram, "execute", "4321", "/usr/bin/printf", "%s|", "a b", "$(touch x)", "*"}, &output), 0);
    EXPECT_EQ(output, "a b|$(touch x)|*|");

    struct Case {
        std::vector<std::string> arguments;
        int status;
        char const* says;
    };
    Case const cases[] = {
        {{"4321", "/no/such/program"}, 127, "can't execute '/no/such/program'"},
        {{"43x21", "/usr/bin/env"}, 2, "'43x21' is not a port"},
        {{"0", "/usr/bin/env"}, 2, "'0' is not a port"},
        {{"65536", "/usr/bin/env"}, 2, "'65536' is not a port"},
        {{"4321"}, 2, "usage:"},
    };
    for (Case const& c : cases) {
        std::vector<std::string> argv = {kProgram, "execute"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(run(argv, &output), c.status) << c.says;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
    }
}

// The hypervisor program started detached with probes in its settings, whose path has a
// blank: it reaches the probes process as one argument. Killed at the end if still running.
class Probed {
public:
    Probed()
        : path_("PATH", kProgram.substr(0, kProgram.rfind('/')) + ":" + getenv("PATH")),
          port_("ZOK_HYPERVISOR_PORT", std::nullopt), harness_("MKZNT_PID", std::nullopt)
    {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_release), &info) == 0 || !info.dli_fname)
            return;
        std::string const settings = folder.Write(
            "my settings.json",
            std::string(R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)") +
                R"("probes":[{"name":"libc","function":"gnu_get_libc_release","library":")" + info.dli_fname +
                R"("},{"name":"missing","function":"no_such_probe","library":")" + info.dli_fname + R"("}]})");
        std::string output;
        if (run({kProgram, "start", settings, "-detach", "-o", log}, &output, 20000) != 0)
            return;
        std::smatch m;
        if (std::regex_search(output, m, std::regex(R"(\(pid ([0-9]+)\) listening on port ([0-9]+))"))) {
            pid = std::stoi(m[1]);
            port = std::stoi(m[2]);
        }
    }
    ~Probed()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
        // Its probes process ends with the connection.
        waitUntil([&] { return ProcessesGone(); }, 15000);
    }
    bool Started() const { return port > 0; }
    bool ProcessesGone() const
    {
        std::string text;
        return run({"/usr/bin/pgrep", "-f", folder.Path()}, &text) == 1;
    }
    // Connects tool and waits until the load shows the probes process's report; load: the
    // last one read.
    bool Reporting(std::string& load)
    {
        tool = std::make_unique<HypervisorTool>(port);
        std::string const expected = R"("probes":{"libc":")" + std::string(gnu_get_libc_release()) + "\"}";
        return tool->Connected() && waitUntil([&] {
            load = tool->Ask(R"({"_":"load?"})");
            return load.find(expected) != std::string::npos;
        });
    }

    TempFolder folder;
    std::string const log = folder / "hypervisor.log";
    int port = -1;
    int pid = -1;
    std::unique_ptr<HypervisorTool> tool;

private:
    ScopedEnv path_;
    ScopedEnv port_;
    ScopedEnv harness_;
};

TEST(HypervisorProgramForms, TheProbesOfTheSettingsAreReportedByTheProcessTheHypervisorStarts)
{
    Probed hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    std::string load;
    EXPECT_TRUE(hypervisor.Reporting(load)) << load;
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"checkInternals","check":"CHECK_NumProcesses"})"), "1");

    std::string output;
    EXPECT_EQ(run({kProgram, "stop", std::to_string(hypervisor.port)}, &output, 40000), 0) << output;
    // The probes process ends with its hypervisor's connection.
    EXPECT_TRUE(waitUntil([&] { return hypervisor.ProcessesGone(); }, 15000));
    std::string text;
    run({"/bin/cat", hypervisor.log}, &text);
    EXPECT_NE(text.find("probe 'missing': can't load no_such_probe"), std::string::npos) << text;
}

// A stop that waits for the hypervisor's children does not wait for its probes process:
// told of the stop, it ends.
TEST(HypervisorProgramForms, AStopWaitingForTheChildrenEndsTheProbesProcess)
{
    Probed hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    std::string load;
    ASSERT_TRUE(hypervisor.Reporting(load)) << load;
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"stop","stopOptions":4})"));
    EXPECT_TRUE(hypervisor.tool->ClosedWithin(20000));
    EXPECT_TRUE(waitUntil([&] { return hypervisor.ProcessesGone(); }, 15000));
}

TEST(HypervisorProgramForms, ProbesWithoutAHypervisorPortOrProbesEnd)
{
    TempFolder folder;
    std::string const settings = folder.Write("s.json", R"({"hypervisorSettingsVersion":2})");
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    std::string output;
    EXPECT_EQ(run({kProgram, "probes", "", settings}, &output), 2);
    EXPECT_NE(output.find("no hypervisor port"), std::string::npos) << output;
    // Nothing to probe: ended with 0, so that the hypervisor does not start it again.
    EXPECT_EQ(run({kProgram, "probes", "4321", settings}, &output), 0);
    EXPECT_NE(output.find("no probe to run"), std::string::npos) << output;
    EXPECT_EQ(run({kProgram, "probes", "4321", folder / "missing.json"}, &output), 0);
    EXPECT_NE(output.find("can't read the settings file"), std::string::npos) << output;
}

namespace {

std::string freeze(bool status, std::string const& more = std::string())
{
    return std::string(R"({"_":"freeze","status":)") + (status ? "true" : "false") + more + "}";
}

} // namespace

TEST(Freeze, EachFormFreezesOrLeavesTheHypervisorAsItSays)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.SetPodDefVersion("v2"); });
    ASSERT_TRUE(hypervisor.Started());
    struct Case {
        char const* name;
        std::string request;
        bool frozen;
    };
    Case const cases[] = {
        {"a freeze without VM answers nothing", freeze(true), true},
        {"an unfreeze", freeze(false), false},
        {"the version it already runs", freeze(true, R"(,"newVersion":"v2")"), false},
        {"another version", freeze(true, R"(,"newVersion":"v3")"), true},
        {"an unfreeze of it", freeze(false, R"(,"newVersion":"v3")"), false},
        {"a canary this hypervisor does not run", R"({"_":"freeze","version":"canary1"})", true},
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(hypervisor.tool->Say(c.request)) << c.name;
        EXPECT_EQ(hypervisor.Check(c.frozen ? "CHECK_HypervisorIsFrozen" : "CHECK_HypervisorIsNotFrozen"), "OK")
            << c.name;
    }
    ASSERT_TRUE(hypervisor.tool->Say(freeze(false)));
    // The sender of a canary deployment runs it: its own canary freezes it not.
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"deployCanary","version":"canary1"})"));
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"freeze","version":"canary1"})"));
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
}

TEST(Freeze, AFreezeForAVmAnswersAndEndsAfterTheMaximumDelayWhichASecondFreezeRestarts)
{
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.maxFreezeDelayInSeconds = 2; });
    ASSERT_TRUE(hypervisor.Started());
    std::string const forVm = freeze(true, R"(,"vmInstanceId":"vm-7")");
    EXPECT_EQ(hypervisor.tool->Ask(forVm), "OK");
    ZOK::sleep(1200);
    EXPECT_EQ(hypervisor.tool->Ask(forVm), "OK");
    // 2 s after the first freeze the second one holds it still.
    ZOK::sleep(1200);
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsFrozen"), "OK");
    EXPECT_FALSE(hypervisor.Saw("Unfreeze hypervisor because it was frozen for too long."));
    EXPECT_TRUE(hypervisor.WaitSaw("Unfreeze hypervisor because it was frozen for too long."));
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    // An unfreeze for a VM answers too, and arms nothing.
    EXPECT_EQ(hypervisor.tool->Ask(freeze(false, R"(,"vmInstanceId":"vm-7")")), "OK");
}

TEST(Freeze, AFreezeOnlyWithoutNodesIsRefusedAndLeavesNoStopBehind)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode worker(hypervisor.port, "calc");
    EXPECT_EQ(hypervisor.tool->Ask(freeze(true, R"(,"stopOptions":5,"vmInstanceId":"vm-1")")),
              "ERROR: Hypervisor not stopped as there is still Nodes connected to it ( calc ).");
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    // Accepted, a freeze that waits for processes still never stops the hypervisor when
    // its last child ends.
    EXPECT_EQ(hypervisor.tool->Ask(freeze(true, R"(,"stopOptions":20,"vmInstanceId":"vm-1")")), "OK");
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"execute","executable":"/bin/true"})"));
    ZOK::sleep(1500);
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsFrozen"), "OK");
}

// Refused, a stop that was to wait for the processes leaves no stop behind either: the end
// of the last child stops nothing.
TEST(Freeze, ARefusedStopLeavesTheHypervisorAsItWas)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    HandNode worker(hypervisor.port, "calc");
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"stop","stopOptions":5})"),
              "ERROR: Hypervisor not stopped as there is still Nodes connected to it ( calc ).");
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"execute","executable":"/bin/true"})"));
    ZOK::sleep(1500);
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
}

TEST(Freeze, NodesAndWebClientsMayNotStopFreezeOrKill)
{
    Tooled hypervisor;
    ASSERT_TRUE(hypervisor.Started());
    std::string const listening = hypervisor.tool->Ask(R"({"_":"listenOnWebSocket","answer":true})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(listening, m, std::regex("Listening on websocket port '([0-9]+)'"))) << listening;
    HypervisorTool web(std::stoi(m[1]));
    ASSERT_TRUE(web.Upgrade());
    HandNode node(hypervisor.port, "askers");
    std::string const requests[] = {
        R"({"_":"stop"})",
        R"({"_":"stop","stopOptions":"16","delayedTimeout":-1})",
        freeze(true),
        R"({"_":"freeze","version":"x"})",
        R"({"_":"freezeHypervisor","vmInstanceId":"vm-1"})",
        R"({"_":"killProcesses","pools":[1,2]})",
    };
    for (std::string const& request : requests) {
        JSON::JIStream json;
        ASSERT_TRUE(json.Parse(StringView(request)));
        std::string const name = json.ReadStringView("_").ToString();
        ASSERT_TRUE(node.tool.Say(request)) << request;
        EXPECT_TRUE(hypervisor.WaitSaw("The hypervisor rejects the message: " + name)) << request;
        ASSERT_TRUE(web.Say(request)) << request;
    }
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    EXPECT_EQ(web.Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
    EXPECT_EQ(node.Asks("isPoolDistant", "askers"), "false");
}

TEST(Freeze, FreezeHypervisorAsksTheHypervisorOfThatVmAndNoneForAnUnknownVm)
{
    // Test-harness timing: the silent peer holds the final stop no longer.
    ScopedEnv harness("MKZNT_PID", std::to_string(getpid()));
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.privateIP = "127.0.0.1"; });
    ASSERT_TRUE(hypervisor.Started());
    ScriptedPeer target;
    ASSERT_TRUE(linkScripted(hypervisor.port, target, "", std::nullopt, R"(,"vmInstanceId":"vm-b","vmInstanceNumber":1)"));
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"freezeHypervisor","vmInstanceId":"vm-none","status":true})"));
    ASSERT_TRUE(hypervisor.tool->Say(R"({"_":"freezeHypervisor","vmInstanceId":"vm-b","status":true})"));
    std::string text;
    while (!(text = target.Read()).empty() && text.find(R"("_":"freeze")") == std::string::npos)
        ;
    EXPECT_NE(text.find(R"("vmInstanceId":"vm-b")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("stopOptions":3)"), std::string::npos) << text;
    // This hypervisor is not the one frozen.
    EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
}

// Under the old protocol (machines numbered, an initial count) a freeze for the
// elastic-scalability program is refused, each refusal logged as an error, unless another
// machine than this one is asked while the group holds more than its initial count.
TEST(Freeze, FreezeHypervisorUnderTheOldProtocolRefusesAsTheTableSays)
{
    ScopedEnv harness("MKZNT_PID", std::to_string(getpid()));
    struct Case {
        char const* what;
        int number;      // this machine's
        bool linked;     // a second machine of the group, vm-b, is linked
        char const* vm;  // the one asked to freeze
        char const* refusal; // nullptr: forwarded
    } const cases[] = {
        {"machine 0", 0, true, "vm-0", "VM0 can't be stopped."},
        {"this machine, more than the initial count", 1, true, "vm-1",
         "Hypervisor not stopped as WynElasticScalability is running on it."},
        {"this machine, the initial count", 1, false, "vm-1",
         "Hypervisor not stopped because VM count <= vmInitialCount."},
        {"another machine, more than the initial count", 1, true, "vm-b", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        RecordedLog log;
        Tooled hypervisor([&](HypervisorSettingsImpl& settings) {
            settings.privateIP = "127.0.0.1";
            settings.vmInstanceNumber = c.number;
            settings.vmInstanceId = "vm-" + std::to_string(c.number);
            settings.vmInitialCount = 1;
        });
        ASSERT_TRUE(hypervisor.Started());
        // A peer nobody links with would wait for its connection.
        std::optional<ScriptedPeer> other;
        if (c.linked) {
            other.emplace();
            ASSERT_TRUE(linkScripted(hypervisor.port, *other, "", std::nullopt,
                                     R"(,"vmInstanceId":"vm-b","vmInstanceNumber":2)"));
        }
        ASSERT_TRUE(hypervisor.tool->Say(std::string(R"({"_":"freezeHypervisor","status":true,"vmInstanceId":")") +
                                         c.vm + "\"}"));
        // Answered in order: once the revision is back, the freeze was handled.
        EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
        std::vector<std::string> errors;
        for (std::string const& text : log.Texts())
            if (text.rfind("zokError(", 0) == 0)
                errors.push_back(text);
        if (c.refusal) {
            EXPECT_EQ(errors, std::vector<std::string>{std::string("zokError(\"") + c.refusal + "\")"});
        } else {
            EXPECT_TRUE(errors.empty());
            std::string text;
            while (!(text = other->Read()).empty() && text.find(R"("_":"freeze")") == std::string::npos)
                ;
            EXPECT_NE(text.find(R"("stopOptions":3)"), std::string::npos) << text;
        }
        EXPECT_EQ(hypervisor.Check("CHECK_HypervisorIsNotFrozen"), "OK");
    }
}

// Two hypervisors linking keep the later of their last elastic-scalability operations: a
// peer's later one is taken and not answered with this one's, an earlier one is answered
// with the operation this hypervisor holds.
TEST(Grid, LinkingHypervisorsKeepTheLaterElasticScalabilityOperation)
{
    ScopedEnv harness("MKZNT_PID", std::to_string(getpid()));
    TempFolder folder;
    folder.Write("hypervisor.json", R"({"hypervisorSettingsVersion":2,"elasticScalability":)"
                                    R"({"version":4,"pool":"P","function":"F","updateInSeconds":3600}})");
    Tooled hypervisor([](HypervisorSettingsImpl& settings) { settings.privateIP = "127.0.0.1"; },
                      folder / "hypervisor.json");
    ASSERT_TRUE(hypervisor.Started());
    EXPECT_EQ(hypervisor.tool->Ask(R"({"_":"elasticScalability","action":"-start"})"), R"({"status":"running"})");
    // The peer's operation, and the one newHypervisorAdded carries back (0: none).
    struct Step {
        char const* what;
        char const* peerOperation;
        double answeredTime;
        int answeredAction;
    } const steps[] = {
        {"a later stop is taken", R"({"time":4000000000,"action":1})", 0, 0},
        {"an earlier start is answered with it", R"({"time":1,"action":0})", 4000000000, 1},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        ScriptedPeer peer;
        HypervisorTool tool(hypervisor.port);
        ASSERT_TRUE(startLink(tool, peer));
        std::string const me = R"("hostname":"127.0.0.1","port":)" + std::to_string(peer.Port());
        ASSERT_TRUE(peer.Say(R"({"_":"newHypervisor",)" + me + R"(,"uuid":"p","distantProvisioning":false,"elascOp":)" +
                             step.peerOperation + "}"));
        std::string const added = peer.Read();
        JSON::JIStream json;
        ASSERT_TRUE(json.Parse(StringView(added))) << added;
        EXPECT_EQ(json.ReadStringView("_").ToString(), "newHypervisorAdded");
        EXPECT_EQ(json.Exist("elascOp"), step.answeredTime != 0) << added;
        if (step.answeredTime != 0) {
            EXPECT_EQ(json.ReadObject("elascOp").ReadDouble("time"), step.answeredTime) << added;
            EXPECT_EQ(json.ReadObject("elascOp").ReadInteger("action"), step.answeredAction) << added;
        }
        ASSERT_TRUE(peer.Say(R"({"_":"addDistantNodesToNewHyp",)" + me + R"(,"distantNodes":[]})"));
        EXPECT_EQ(tool.ReadText(), "SUCCEEDED");
    }
}
