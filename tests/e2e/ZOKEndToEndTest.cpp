// The main road across processes, with the programs as the package installs them: the real
// ZOKHypervisor program on a free loopback port, the example worker and requester as real
// node processes registering with it (or saying why they cannot), selected, joined over
// shared memory or a socket (the hypervisor's choice) and answering; two nodes of this
// process joined in-process, a requester joined by web socket, a worker that dies; the
// minimal program built outside the tree; the demo script run as a user runs it; and no
// process left behind, even when the script is stopped midway.
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKFiles.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;
// The program runner of the tests, not the runtime's child process supervision.
using Program = ZOK::test::Process;

namespace {

// The installed programs, as a user runs them (the staging prefix the test set-up installed
// into), and the examples built outside the tree against them.
std::string const kHypervisor = BRANNOCK_STAGING "/bin/ZOKHypervisor";
std::string const kWorker = BRANNOCK_STAGING "/libexec/brannock/ZOKDemoWorker";
std::string const kRequester = BRANNOCK_STAGING "/libexec/brannock/ZOKDemoRequester";
std::string const kDemo = BRANNOCK_STAGING "/share/brannock/examples/demo.sh";
std::string const kHelloByCMake = BRANNOCK_OUTSIDE "/cmake/ZOKHello";
std::string const kHelloByPkgConfig = BRANNOCK_OUTSIDE "/pkgconfig/ZOKHello";

// The staging install and the outside builds are the StagedInstall and OutsideBuilds tests,
// which ctest runs first; without them nothing here can run.
class StagedPrograms : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (std::string const& program : {kHypervisor, kWorker, kHelloByCMake, kHelloByPkgConfig})
            ASSERT_EQ(0, access(program.c_str(), X_OK))
                << program << " is not there: run these tests through ctest, which stages them first";
    }
};
[[maybe_unused]] ::testing::Environment* const stagedPrograms = ::testing::AddGlobalTestEnvironment(new StagedPrograms);

int portIn(std::string const& output)
{
    std::smatch m;
    static std::regex const listening("listening on (?:port |127\\.0\\.0\\.1:)([0-9]+)");
    return std::regex_search(output, m, listening) ? std::stoi(m[1]) : -1;
}

// Empty when it cannot be read: a process may end between the listing of /proc and the
// read of its files, which then fails with "No such process".
std::string readFile(std::string const& path)
{
    std::string bytes;
    return readFileBytes(path.c_str(), bytes) ? bytes : std::string();
}

// The processes of this user whose command line or environment holds text.
std::vector<int> processesWith(std::string const& text)
{
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    int const self = getpid();
    while (dirent* entry = readdir(proc)) {
        int const pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == self)
            continue;
        std::string const dir = std::string("/proc/") + entry->d_name;
        // A zombie waiting for its parent runs no more.
        std::string const stat = readFile(dir + "/stat");
        size_t const close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0)
            continue;
        if (readFile(dir + "/cmdline").find(text) != std::string::npos ||
            readFile(dir + "/environ").find(text) != std::string::npos)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool noProcessWith(std::string const& text, int timeoutMs = 10000)
{
    return waitUntil([&] { return processesWith(text).empty(); }, timeoutMs);
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : port_("ZOK_HYPERVISOR_PORT", std::nullopt), harness_("MKZNT_PID", std::nullopt) {}

    void SetUp() override
    {
        std::string const settings = folder_.Write(
            "s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0)" +
                          extraNetwork + "}}");
        std::vector<std::string> argv{kHypervisor, "start", settings};
        argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
        ASSERT_TRUE(hypervisor_.Start(argv));
        ASSERT_TRUE(hypervisor_.WaitForOutput("Log: ", 20000)) << hypervisor_.Output();
        port = portIn(hypervisor_.Output());
        ASSERT_GT(port, 0) << hypervisor_.Output();
        nodesPort_.emplace("ZOK_HYPERVISOR_PORT", std::to_string(port));
    }

    void TearDown() override
    {
        if (port <= 0)
            return;
        if (!stopped_)
            StopHypervisor();
        EXPECT_TRUE(noProcessWith("ZOK_HYPERVISOR_PORT=" + std::to_string(port) + '\0'))
            << "a node of this hypervisor is still running";
    }

    void StopHypervisor()
    {
        stopped_ = true;
        std::string output;
        EXPECT_EQ(0, run({kHypervisor, "stop", std::to_string(port)}, &output, 40000)) << output;
        EXPECT_EQ(0, hypervisor_.Wait(20000)) << hypervisor_.Output();
    }

    // The hypervisor dies at once (SIGKILL): it tells its nodes nothing.
    void KillHypervisor()
    {
        stopped_ = true;
        hypervisor_.Kill();
    }

    // Starts a worker and waits until it says it is registered.
    void StartWorker(Program& worker, std::vector<std::string> const& arguments = {})
    {
        std::vector<std::string> argv{kWorker};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(worker.Start(argv));
        ASSERT_TRUE(worker.WaitForOutput("ready", 20000)) << worker.Output();
    }
    static void StopWorker(Program& worker)
    {
        ASSERT_EQ(0, kill(worker.Pid(), SIGTERM));
        EXPECT_EQ(0, worker.Wait(20000)) << worker.Output();
        EXPECT_NE(worker.Output().find("worker: stopped"), std::string::npos) << worker.Output();
    }

    // The hypervisor's graph as a local tool reads it.
    std::string Graph() { return HypervisorTool(port).Ask(R"({"_":"graph"})"); }

    int port = -1;
    // Set before SetUp: more of the settings' "network" section, more program arguments.
    std::string extraNetwork;
    std::vector<std::string> extraArguments;

private:
    TempFolder folder_;
    ScopedEnv port_;
    ScopedEnv harness_;
    Program hypervisor_;
    std::optional<ScopedEnv> nodesPort_;
    bool stopped_ = false;
};

// A requester that selects before any node of the pool exists is served once one registers.
TEST_F(EndToEnd, ARequestMadeBeforeTheWorkerExistsIsServedWhenItRegisters)
{
    Program requester;
    ASSERT_TRUE(requester.Start({kRequester, "2 + 2"}));
    ASSERT_TRUE(requester.WaitForOutput("selected a node of pool demo.calc", 20000)) << requester.Output();
    Program worker;
    StartWorker(worker);
    EXPECT_EQ(0, requester.Wait(60000)) << requester.Output();
    EXPECT_NE(requester.Output().find("  2 + 2 -> 4\n"), std::string::npos) << requester.Output();
    StopWorker(worker);
}

// A worker the hypervisor stops ends by itself.
TEST_F(EndToEnd, TheHypervisorsStopEndsItsWorker)
{
    Program worker;
    StartWorker(worker);
    StopHypervisor();
    EXPECT_EQ(0, worker.Wait(20000)) << worker.Output();
}

TEST_F(EndToEnd, AWorkerEndsWhenItsHypervisorDies)
{
    Program worker;
    StartWorker(worker);
    KillHypervisor();
    EXPECT_EQ(0, worker.Wait(2000)) << worker.Output();
    EXPECT_NE(worker.Output().find("worker: stopped"), std::string::npos) << worker.Output();
}

// A requester node of this test process, registered with the hypervisor of the fixture.
class Requester : public RecordingNode {
public:
    Requester() : RecordingNode("demo.requester")
    {
        onText = [](StringView const&, Channel&) { return S_OK; };
    }
    // Selects a node of "demo.calc" and sends it text, waiting for the answer.
    Result Ask(std::string const& text)
    {
        bool const selected = id.GetStatus() != kNodeIdClosed;
        if (!selected && (failed(Connect("demo.calc", pool)) || failed(pool.Select(id, Criterion()))))
            return E_FAIL;
        return SendTextAndWaitWithTimeout(id, Message(text), 10000);
    }
    bool Answered(std::string const& answer) const
    {
        auto const texts = Texts();
        return std::find(texts.begin(), texts.end(), answer) != texts.end();
    }

    NodePool pool;
    NodeId id;
};

// Launches the requester in context, waits for its registration, and asks the worker text,
// which must come back as answer.
void launchAndAsk(Requester& requester, ContextImpl& context, std::string const& text, std::string const& answer)
{
    ASSERT_EQ(S_OK, requester.Launch(context));
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() == 1; }));
    ASSERT_EQ(S_OK, requester.Ask(text));
    EXPECT_TRUE(requester.Answered(answer));
}

struct ChannelCase {
    char const* name;
    std::vector<std::string> workerArguments;
    char const* channel;

    friend void PrintTo(ChannelCase const& c, std::ostream* os) { *os << c.name; }
};

class Channels : public EndToEnd, public ::testing::WithParamInterface<ChannelCase> {};

// The requester program is answered by the worker process; a requester of this process
// joined to that worker shows the kind the hypervisor chose in its graph.
TEST_P(Channels, RequestsAndAnswersBetweenTwoNodeProcesses)
{
    ChannelCase const& c = GetParam();
    Program worker;
    StartWorker(worker, c.workerArguments);
    EXPECT_NE(worker.Output().find("worker: ready in pool demo.calc"), std::string::npos) << worker.Output();
    std::string output;
    ASSERT_EQ(0, run({kRequester, "6 * 7", "hello", "1 / 0"}, &output, 60000)) << output;
    for (char const* line : {"requester: selected a node of pool demo.calc\n", "  6 * 7 -> 42\n", "  hello -> HELLO\n",
                             "  1 / 0 -> division by zero\n", "requester: stopped\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;

    ContextImpl context("127.0.0.1:" + std::to_string(port));
    Requester requester;
    ASSERT_NO_FATAL_FAILURE(launchAndAsk(requester, context, "kind", "KIND"));
    std::string const graph = Graph();
    EXPECT_NE(graph.find(std::string(R"("type":")") + c.channel + '"'), std::string::npos) << graph;
    requester.Finish();
    StopWorker(worker);
}

INSTANTIATE_TEST_SUITE_P(ByKind, Channels,
                         ::testing::Values(ChannelCase{"SharedMemory", {}, "shared memory"},
                                           ChannelCase{"Socket", {"--socket"}, "socket"}),
                         [](auto const& info) { return std::string(info.param.name); });

// A user's program built outside the tree against the installed package, by its CMake
// package and by pkg-config, runs its two nodes under the installed hypervisor.
TEST_F(EndToEnd, TheMinimalProgramBuiltOutsideTheTreeRuns)
{
    for (std::string const& program : {kHelloByCMake, kHelloByPkgConfig}) {
        std::string output;
        EXPECT_EQ(0, run({program}, &output, 60000)) << program << ": " << output;
        EXPECT_EQ(output, "hello, world\n") << program;
    }
}

// Two nodes of one process are joined by an in-process channel, the graph says so, and the
// requester's departure is reported to the worker it had connected to.
TEST_F(EndToEnd, TwoNodesOfOneProcessTalkInProcess)
{
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    RecordingNode worker("demo.calc");
    Requester requester;
    ASSERT_EQ(S_OK, worker.Launch(context));
    ASSERT_TRUE(waitUntil([&] { return worker.hypervisorConnects.load() == 1; }));
    ASSERT_EQ(S_OK, requester.Launch(context));
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() == 1; }));
    ASSERT_EQ(S_OK, requester.Ask("inside"));
    EXPECT_TRUE(requester.Answered("echo:inside"));
    std::string const graph = Graph();
    EXPECT_NE(graph.find(R"("type":"shared buffer")"), std::string::npos) << graph;
    EXPECT_EQ(1, worker.nodeConnects.load());
    requester.Finish();
    EXPECT_TRUE(waitUntil([&] { return worker.nodeDisconnects.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return Graph().find("demo.requester") == std::string::npos; })) << Graph();
}

// A worker process that dies leaves the registry, and the handle its requester holds closes.
TEST_F(EndToEnd, AWorkerThatDiesLeavesTheGraphAndItsRequestersHandleCloses)
{
    Program worker;
    StartWorker(worker);
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    Requester requester;
    ASSERT_NO_FATAL_FAILURE(launchAndAsk(requester, context, "before", "BEFORE"));
    std::vector<std::string> const objects = sharedMemoryOf(worker.Pid());
    EXPECT_FALSE(objects.empty()) << "the worker listens on shared memory";
    worker.Kill();
    EXPECT_TRUE(waitUntil([&] { return requester.id.GetStatus() == kNodeIdClosed; }));
    EXPECT_TRUE(waitUntil([&] { return Graph().find("demo.calc") == std::string::npos; })) << Graph();
    EXPECT_NE(Graph().find("demo.requester"), std::string::npos);
    // What the killed worker held stays behind it (its listener's mailbox): removed here.
    for (std::string const& name : objects)
        shm_unlink(("/" + name).c_str());
}

// A node that joins by web socket has no process of its own for the hypervisor: the worker
// listens for it on a web socket.
class OverAWebSocket : public EndToEnd {
protected:
    OverAWebSocket()
    {
        extraNetwork = R"(,"webSocketPort":)" + std::to_string(webPort);
        extraArguments = {"-listenOnWebSocket"};
    }
    int const webPort = [] {
        TestListener listener;
        return listener.Port();
    }();
};

TEST_F(OverAWebSocket, ARequesterJoinedByWebSocketReachesAWorkerProcess)
{
    Program worker;
    StartWorker(worker);
    ContextImpl context("ws://127.0.0.1:" + std::to_string(webPort), nullptr);
    Requester requester;
    ASSERT_NO_FATAL_FAILURE(launchAndAsk(requester, context, "web", "WEB"));
    std::string const graph = Graph();
    EXPECT_NE(graph.find(R"("type":"web socket")"), std::string::npos) << graph;
    requester.Finish();
    StopWorker(worker);
}

class Demo : public ::testing::Test {
protected:
    // The demo's temporary files, and so its hypervisor's command line, are in this folder.
    TempFolder folder;
    ScopedEnv tmp{"TMPDIR", folder.Path()};
    ScopedEnv port{"ZOK_HYPERVISOR_PORT", std::string("1")};
};

// The installed demo, started with no argument, finds the installed programs beside it.
TEST_F(Demo, RunsPrintsTheAnswersAndLeavesNothingBehind)
{
    std::string output;
    ASSERT_EQ(0, run({"/bin/bash", kDemo}, &output, 120000)) << output;
    int const demoPort = portIn(output);
    ASSERT_GT(demoPort, 0) << output;
    for (char const* line : {"no worker runs yet", "requester: selected a node of pool demo.calc", "  6 * 7 -> 42\n",
                             "  10 / 4 -> 2.5\n", "  hello, brannock -> HELLO, BRANNOCK\n", "requester: stopped",
                             "worker, launched by the hypervisor", "worker: ready in pool demo.calc", "worker: stopped"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    EXPECT_TRUE(processesWith(folder.Path()).empty()) << "the demo's hypervisor is still running";
    EXPECT_TRUE(processesWith("ZOK_HYPERVISOR_PORT=" + std::to_string(demoPort) + '\0').empty())
        << "a node of the demo is still running";
}

TEST_F(Demo, StoppedMidwayItStopsWhatItStarted)
{
    Program demo;
    ASSERT_TRUE(demo.Start({"/bin/bash", kDemo}));
    // The worker the hypervisor launched is running.
    ASSERT_TRUE(demo.WaitForOutput("6 * 7 -> 42", 30000)) << demo.Output();
    int const demoPort = portIn(demo.Output());
    ASSERT_GT(demoPort, 0) << demo.Output();
    ASSERT_EQ(0, kill(demo.Pid(), SIGTERM));
    EXPECT_NE(0, demo.Wait(40000)) << demo.Output();
    EXPECT_TRUE(noProcessWith(folder.Path())) << "the demo's hypervisor is still running";
    EXPECT_TRUE(noProcessWith("ZOK_HYPERVISOR_PORT=" + std::to_string(demoPort) + '\0'))
        << "a node of the demo is still running";
}

// A node program that finds no hypervisor prints the library's reason on standard error
// (its standard output is thrown away here) and fails.
TEST(NodeStart, WithNoHypervisorListeningTheProgramSaysWhyOnStandardError)
{
    // Held bound for the whole test, so that no other test's listener can take it meanwhile.
    RefusingPort refusing;
    ASSERT_GT(refusing.Port(), 0);
    std::string const closed = std::to_string(refusing.Port());
    struct Case {
        char const* name;
        std::optional<std::string> port;
        std::string address;
    };
    Case const cases[] = {
        {"no ZOK_HYPERVISOR_PORT", std::nullopt, "127.0.0.1:-1"},
        {"nothing listening on its port", closed, "127.0.0.1:" + closed},
    };
    struct NodeProgram {
        std::string path;
        char const* pool;
    };
    NodeProgram const programs[] = {{kWorker, "demo.calc"}, {kRequester, "demo.requester"}, {kHelloByPkgConfig, "hello.worker"}};
    for (Case const& c : cases) {
        ScopedEnv port("ZOK_HYPERVISOR_PORT", c.port);
        for (NodeProgram const& program : programs) {
            std::string output;
            EXPECT_EQ(1, run({"/bin/sh", "-c", "'" + program.path + "' 2>&1 >/dev/null"}, &output, 20000))
                << c.name << ", " << program.path << ": " << output;
            std::string const text = std::string("] ERROR: A node from pool '") + program.pool +
                                     "' can't start. No Hypervisor was found listening on " + c.address + "\n";
            EXPECT_NE(output.find(text), std::string::npos) << c.name << ", " << program.path << ": " << output;
        }
    }
}

TEST(DemoScript, WithoutItsProgramsItSaysWhatIsMissing)
{
    std::string output;
    EXPECT_EQ(1, run({"/bin/bash", kDemo, "/nonexistent-build"}, &output, 20000));
    EXPECT_NE(output.find("/nonexistent-build/programs/ZOKHypervisor/ZOKHypervisor is not built"), std::string::npos)
        << output;
}

} // namespace
