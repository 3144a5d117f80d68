// A hypervisor in simulation mode, as real processes: in mode 2 it starts the simulation
// server through "ZOKHypervisor execute", its client selects it, and a killed server is
// started and selected again; in mode 1 it asks a server on every loop tick, takes the load
// that task records give, ignores answers that are not its own, and without any server it
// idles and stops at once.
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKProbes.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kServerFolder = BRANNOCK_BINARY_DIR "/programs/simulserver";
std::string const kServerPool = "wyn_simulserverpool";

// Processor time (user and system) a process has used, in clock ticks; -1 when gone.
long cpuTicks(int pid)
{
    std::string const stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    size_t const end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    // State is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// One node record of the hypervisor's local graph.
struct GraphEntry {
    int pid = -1;
    std::string pool;
};

std::vector<GraphEntry> graphOf(HypervisorTool& tool)
{
    JSON::JIStream graph;
    std::vector<GraphEntry> entries;
    if (!graph.Parse(tool.Ask(R"({"_":"graph"})")))
        return entries;
    for (JSON::JIStream const& node : graph.ReadObjects("nodes")) {
        GraphEntry entry;
        entry.pid = node.ReadInteger("pid");
        entry.pool = node.ReadStringView("pool").ToString();
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The pid of the server node registered with the hypervisor; -1 while none.
int registeredServer(HypervisorTool& tool)
{
    for (GraphEntry const& entry : graphOf(tool))
        if (entry.pool == kServerPool)
            return entry.pid;
    return -1;
}

std::string environmentOf(int pid, std::string const& name)
{
    std::string const all = readAll("/proc/" + std::to_string(pid) + "/environ");
    std::string const key = name + "=";
    for (size_t at = 0; at < all.size();) {
        size_t const end = all.find('\0', at);
        std::string const entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (entry.rfind(key, 0) == 0)
            return entry.substr(key.size());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

// The shared-memory objects a process maps, unlinked ones too (a channel's, once joined).
size_t sharedObjectsMapped(int pid)
{
    std::set<std::string> names;
    std::istringstream maps(readAll("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);)
        if (size_t const at = line.find("/dev/shm/"); at != std::string::npos)
            names.insert(line.substr(at));
    return names.size();
}

// The hypervisor's client (an internal node, which graphs leave out) has joined the
// server at pid: the server maps the channel it opened beside its own mailbox.
bool clientJoined(int pid) { return sharedObjectsMapped(pid) >= 2; }

class Simulation : public ::testing::Test {
protected:
    Simulation()
        : path_("PATH", kHypervisorProgram.substr(0, kHypervisorProgram.rfind('/')) + ":" + kServerFolder + ":" + getenv("PATH")),
          port_("ZOK_HYPERVISOR_PORT", std::nullopt),
          // The 0.5 s loop, and the hypervisor ends with this process.
          harness_("MKZNT_PID", std::to_string(getpid()))
    {
    }
    ~Simulation() override
    {
        if (hypervisor && hypervisor->Ok())
            run({kHypervisorProgram, "stop", std::to_string(hypervisor->Port())}, nullptr, 40000);
        hypervisor.reset();
        for (std::string const& name : leftShm)
            shm_unlink(name.c_str());
    }
    bool Start(int mode)
    {
        std::string const settings =
            folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                                   R"("socketPort":0},"simulation":{"simulMode":)" +
                                       std::to_string(mode) + R"(,"totalMemoryInMB":8192}})");
        hypervisor = std::make_unique<StartedHypervisor>(std::vector<std::string>{kHypervisorProgram, "start", settings});
        if (!hypervisor->Ok())
            return false;
        tool = std::make_unique<HypervisorTool>(hypervisor->Port());
        return tool->Connected();
    }
    // The hypervisor's own load answer, parsed.
    JSON::JIStream Load()
    {
        JSON::JIStream load;
        load.Parse(tool->Ask(R"({"_":"load?"})"));
        return load;
    }
    // A process killed outright leaves its shared memory behind.
    void KillOutright(int pid)
    {
        for (std::string const& name : sharedMemoryOf(pid))
            leftShm.push_back(name);
        kill(pid, SIGKILL);
    }

    TempFolder folder;
    ScopedEnv path_;
    ScopedEnv port_;
    ScopedEnv harness_;
    std::unique_ptr<StartedHypervisor> hypervisor;
    std::unique_ptr<HypervisorTool> tool;
    std::vector<std::string> leftShm;
};

} // namespace

TEST_F(Simulation, ModeTwoStartsTheServerAndStartsItAgainWhenItIsKilled)
{
    ASSERT_TRUE(Start(2)) << (hypervisor ? hypervisor->Get().Output() : std::string());
    int first = -1;
    ASSERT_TRUE(waitUntil([&] { return (first = registeredServer(*tool)) > 0 && clientJoined(first); }, 15000))
        << hypervisor->Get().Output();
    // "ZOKHypervisor execute <port> ZOKSimulServerNode" became the server.
    EXPECT_EQ(readAll("/proc/" + std::to_string(first) + "/cmdline"), std::string("ZOKSimulServerNode", 19));
    EXPECT_EQ(environmentOf(first, "ZOK_HYPERVISOR_PORT"), std::to_string(hypervisor->Port()));

    KillOutright(first);
    int second = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            second = registeredServer(*tool);
            return second > 0 && second != first && clientJoined(second);
        },
        15000))
        << "respawned and selected again";

    // The server killed is a launched process that failed.
    std::string output;
    EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(hypervisor->Port())}, &output, 40000), 1) << output;
    EXPECT_EQ(hypervisor->Get().Wait(15000), 1);
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(second); })) << "no server left";
}

TEST_F(Simulation, ModeOneLoadFollowsTheTaskRecordsOfItsProcess)
{
    ASSERT_TRUE(Start(1)) << (hypervisor ? hypervisor->Get().Output() : std::string());
    test::Process server;
    {
        ScopedEnv named("ZOK_HYPERVISOR_PORT", std::to_string(hypervisor->Port()));
        ASSERT_TRUE(server.Start({"ZOKSimulServerNode"}));
    }
    ASSERT_TRUE(waitUntil([&] { return registeredServer(*tool) == server.Pid(); }, 15000)) << server.Output();

    // A simulated node declares a task of the hypervisor's process.
    ContextImpl context("127.0.0.1:" + std::to_string(hypervisor->Port()));
    RecordingNode simulated("simul.tasks");
    ASSERT_EQ(S_OK, simulated.Launch(context));
    NodePool pool;
    ASSERT_EQ(S_OK, simulated.Connect(kServerPool.c_str(), pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    JSON::JOStream record;
    record.Add("cpuUse", 0.25);
    record.Add("ramUseInMB", 1000);
    record.Add("duration", 1e9);
    record.Add("pid", hypervisor->Pid());
    ASSERT_EQ(S_OK, simulated.SendText(id, record.ToMessage(), SendOptions()));

    JSON::JIStream load;
    EXPECT_TRUE(waitUntil([&] {
        load = Load();
        return load.ReadInteger("availableMemory") == 7192;
    }));
    EXPECT_EQ(load.ReadInteger("totalMemory"), 8192);
    EXPECT_EQ(load.ReadDouble("cpuLoad"), 0.25);
    simulated.Finish();
}

TEST_F(Simulation, ModeOneAsksItsQuestionAndTakesOnlyLoadAnswers)
{
    ASSERT_TRUE(Start(1)) << (hypervisor ? hypervisor->Get().Output() : std::string());
    // A server of the test's own that answers each question with the next scripted text.
    std::vector<std::string> const answers = {
        "not JSON",
        R"(["getSimulLoad!"])",
        R"({"_":"somethingElse","cpuLoad":9,"usedMemoryInMB":1,"totalMemoryInMB":2})",
        R"({"_":"getSimulLoad!","cpuLoad":0.75,"usedMemoryInMB":192,"totalMemoryInMB":4096})",
    };
    std::mutex mutex;
    std::vector<std::string> questions;
    ContextImpl context("127.0.0.1:" + std::to_string(hypervisor->Port()));
    RecordingNode server(kServerPool.c_str());
    server.onText = [&](StringView const& text, Channel& channel) {
        std::lock_guard lock(mutex);
        questions.push_back(text.ToString());
        return channel.AnswerText(Message(answers[std::min(questions.size(), answers.size()) - 1]));
    };
    ASSERT_EQ(S_OK, server.Launch(context));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return questions.size() >= answers.size();
    }, 15000));
    {
        std::lock_guard lock(mutex);
        JSON::JIStream question;
        ASSERT_TRUE(question.Parse(questions.front())) << questions.front();
        EXPECT_EQ(question.ReadStringView("_").ToString(), "getSimulLoad?");
        EXPECT_EQ(question.ReadInteger("totalMemoryInMB"), 8192);
        EXPECT_EQ(question.ReadInteger("pid"), hypervisor->Pid());
        EXPECT_TRUE(question.Exist("pids"));
        EXPECT_TRUE(question.ReadInt32s("pids").empty()) << "it launched nothing";
    }
    JSON::JIStream load;
    EXPECT_TRUE(waitUntil([&] {
        load = Load();
        return load.ReadInteger("totalMemory") == 4096;
    }));
    EXPECT_EQ(load.ReadInteger("availableMemory"), 3904);
    EXPECT_EQ(load.ReadDouble("cpuLoad"), 0.75);
    server.Finish();
}

TEST_F(Simulation, ModeOneWithoutAServerIdlesAndStopsAtOnce)
{
    ASSERT_TRUE(Start(1)) << (hypervisor ? hypervisor->Get().Output() : std::string());
    int const pid = hypervisor->Pid();
    long const before = cpuTicks(pid);
    // A few loop ticks of a client that finds no server, the hypervisor serving meanwhile.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Load().ReadInteger("totalMemory"), 0);
        usleep(500 * 1000);
    }
    long const used = cpuTicks(pid) - before;
    // Three seconds of a selection retried in a loop would take most of them.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK)) << "processor ticks used while idle";
    std::string output;
    EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(hypervisor->Port())}, &output, 40000), 0) << output;
    EXPECT_EQ(hypervisor->Get().Wait(15000), 0);
}
