// A real ZOKHypervisor configured for elastic scalability, with the stand-in companion
// program as the node process of its pool: the load it is sent while due and connected,
// the operators' actions and their answer texts, the history and errors the companion
// reports, a companion killed or failing, and no process left at the end.
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKMessage.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::vector<std::string> lines(std::string const& path) { return linesOf(readAll(path)); }

size_t countPrefix(std::vector<std::string> const& all, std::string const& prefix)
{
    size_t n = 0;
    for (std::string const& line : all)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

std::vector<int> pids(std::string const& record)
{
    std::vector<int> out;
    for (std::string const& line : lines(record))
        if (line.rfind("pid ", 0) == 0)
            out.push_back(std::stoi(line.substr(4)));
    return out;
}

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream json;
    json.Parse(text.c_str());
    return json;
}

// The hypervisor of group G, machine 0 (the companion is found by connection), under a
// harness process (0.5 s loop), refreshing its companion every second.
struct ElasticHypervisor : ::testing::Test {
    ElasticHypervisor()
        : path("PATH", std::string(BRANNOCK_BINARY_DIR) + ":" BRANNOCK_BINARY_DIR "/programs/servicecontroller:" + getEnvPath()), record("WYN_RECORD", folder / "record"),
          script("WYN_SCRIPT", folder / "script"), exitStatus("WYN_EXIT", std::nullopt),
          port("ZOK_HYPERVISOR_PORT", std::nullopt), harness("MKZNT_PID", std::nullopt)
    {
        folder.Write("script", "");
    }
    ~ElasticHypervisor() override
    {
        hypervisor.Kill();
        harnessProcess.Kill();
        // The companion ends with its harness process; one that did not is killed here.
        waitUntil([&] { return CompanionsGone(); });
        for (int pid : pids(folder / "record"))
            if (alive(pid))
                kill(pid, SIGKILL);
    }
    static std::string getEnvPath()
    {
        char const* value = std::getenv("PATH");
        return value ? value : "/usr/bin:/bin";
    }
    static constexpr char const* kPlain =
        R"("elasticScalability":{"version":2,"pool":"P","function":"F","updateInSeconds":1})";
    // Starts the hypervisor with those elastic-scalability sections; its port, or -1.
    int Start(std::string const& sections = kPlain)
    {
        if (!harnessProcess.Start({"/bin/sleep", "120"}))
            return -1;
        ScopedEnv watched("MKZNT_PID", std::to_string(harnessProcess.Pid()));
        std::string const settings = folder.Write(
            "s.json", R"({"hypervisorSettingsVersion":2,"group":"G","network":{"onlyLocalConnection":true,)"
                      R"("socketPort":0},"deploymentInfos":{"vmInstanceNumber":0,"vmInstanceID":"vm-0"},)" +
                          sections + "}");
        // In the test's folder: whatever it or its companion would create lands there.
        if (!hypervisor.Start({"/usr/bin/env", "-C", folder.Path(), kHypervisorProgram, "start", settings}) ||
            !hypervisor.WaitFor([](std::string const& out) { return out.find("Log: ") != std::string::npos; }))
            return -1;
        return portIn(hypervisor.Output());
    }
    bool CompanionsGone()
    {
        for (int pid : pids(folder / "record"))
            if (alive(pid))
                return false;
        return true;
    }
    size_t Loads() { return countPrefix(lines(folder / "record"), R"({"_":"load!")"); }
    // Waits for load! messages beyond those seen so far.
    bool MoreLoads(size_t more = 1, int timeoutMs = 15000)
    {
        size_t const seen = Loads();
        return waitUntil([&] { return Loads() >= seen + more; }, timeoutMs);
    }
    std::string Action(HypervisorTool& tool, char const* action)
    {
        return tool.Ask(std::string(R"({"_":"elasticScalability","action":")") + action + "\"}");
    }

    TempFolder folder;
    ScopedEnv path;
    ScopedEnv record;
    ScopedEnv script;
    ScopedEnv exitStatus;
    ScopedEnv port;
    ScopedEnv harness;
    test::Process harnessProcess;
    test::Process hypervisor;
};

} // namespace

TEST_F(ElasticHypervisor, LoadGoesToTheConnectedCompanionUntilStoppedAndAgainAfterStart)
{
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(MoreLoads()) << hypervisor.Output();
    std::vector<std::string> const all = lines(folder / "record");
    std::string load;
    for (std::string const& line : all)
        if (line.rfind(R"({"_":"load!")", 0) == 0)
            load = line;
    JSON::JIStream const report = parse(load);
    EXPECT_FALSE(report.ReadBoolean("rollingUpgradeIsRunning")) << load;
    EXPECT_TRUE(report.Exist("cacheUpdateTime")) << load;
    ASSERT_EQ(report.ReadObjects("vmInstanceId").size(), 1u) << load;
    EXPECT_EQ(report.ReadObjects("vmInstanceId")[0].ReadStringView("name").ToString(), "vm-0");
    EXPECT_EQ(countPrefix(all, "pid "), 1u);

    HypervisorTool tool(port);
    ASSERT_TRUE(tool.Connected());
    JSON::JIStream status = parse(Action(tool, "-status"));
    EXPECT_TRUE(status.ReadBoolean("responsive"));
    EXPECT_EQ(status.ReadStringView("status").ToString(), "running");
    EXPECT_EQ(status.ReadInteger("count"), 1);

    EXPECT_EQ(Action(tool, "-stop"), R"({"status":"stopped"})");
    EXPECT_EQ(Action(tool, "-status"), R"({"count":1,"status":"stopped"})");
    // A load! already on its way may still arrive; none after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t const stopped = Loads();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Loads(), stopped);
    // Stopping again finds nothing connected.
    EXPECT_EQ(Action(tool, "-stop"), R"({"message":"Can't stop. ElasticScalability is not running","status":"stopped"})");

    EXPECT_EQ(Action(tool, "-start"), R"({"status":"running"})");
    EXPECT_TRUE(MoreLoads()) << hypervisor.Output();

    // An operator's stop ends the hypervisor, its client nodes and the companion.
    std::string output;
    EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(port)}, &output, 40000), 0) << output;
    EXPECT_EQ(hypervisor.Wait(15000), 0) << hypervisor.Output();
    EXPECT_TRUE(waitUntil([&] { return CompanionsGone(); }));
}

// The companion's errors pick the answer's type, the strongest pattern first; its scaling
// requests and their outcome make the history.
TEST_F(ElasticHypervisor, StatusAnswersCarryTheCompanionsErrorsAndTheHistoryItsRequests)
{
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(MoreLoads()) << hypervisor.Output();
    HypervisorTool tool(port);
    ASSERT_TRUE(tool.Connected());
    auto const error = [](std::string const& text) {
        return R"(load! {"_":"publishError","fromWynElasticScalability":true,"message":")" + text + "\"}\n";
    };
    struct Case {
        char const* name;
        std::string script;
        char const* type; // null: no "type"
        bool expBackoff;
    };
    // Weakest first: an error left from one round never outranks the next.
    Case const cases[] = {
        {"no error", "", nullptr, false},
        {"any other error", error("disk full"), "PXN function", false},
        {"a failed scaling", error("Java return code is 3"), "Service controller", false},
        {"the controller's back-off", error("Too many failed attempts"), "Service controller", true},
        {"an unresponsive function", error("Terminate WynElasticScalability now"), "PXN function unresponsive", false},
        {"the program's own back-off",
         "status? {\"_\":\"elasticScalabilityAnswer\",\"responsive\":true,\"expBackoff\":true}\n", "Service controller",
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("script", c.script);
        // A load! recorded from now on was answered by this script; its error may still be
        // on its way, and comes again with the next load!.
        std::string answer;
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(MoreLoads());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            answer = Action(tool, "-status");
            JSON::JIStream const json = parse(answer);
            if ((c.type ? json.ReadStringView("type").ToString() == c.type : !json.Exist("type")) &&
                json.ReadBoolean("expBackoff") == c.expBackoff)
                break;
        }
        JSON::JIStream const json = parse(answer);
        EXPECT_EQ(json.ReadStringView("status").ToString(), "running") << answer;
        EXPECT_EQ(json.Exist("type"), c.type != nullptr) << answer;
        if (c.type) {
            EXPECT_EQ(json.ReadStringView("type").ToString(), c.type) << answer;
        }
        EXPECT_EQ(json.ReadBoolean("expBackoff"), c.expBackoff) << answer;
        if (c.script.rfind("load!", 0) == 0) {
            EXPECT_TRUE(json.Exist("errors")) << answer;
        }
        EXPECT_EQ(json.ReadInteger("count"), 1) << answer;
    }

    // A request, then its failure; then a request and its success. Each script is given
    // two loads: the first may have been received before the script was written.
    folder.Write("script", R"(load! {"_":"requestScalability","requestTime":5,"diff":2,"vmInstanceId":"vm-9"})"
                           "\n" +
                               error("Java return code is 7"));
    ASSERT_TRUE(MoreLoads(2));
    folder.Write("script", R"(load! {"_":"requestScalability","requestTime":6,"diff":-1,"vmInstanceId":"vm-8"})"
                           "\n"
                           R"(load! {"_":"infoScalability","responseTime":7})"
                           "\n");
    ASSERT_TRUE(MoreLoads(2));
    folder.Write("script", "");
    ASSERT_TRUE(MoreLoads(1));
    // The companion's last messages may still be on their way to the hypervisor.
    std::string graph;
    for (int attempt = 0; attempt < 50; ++attempt) {
        graph = tool.Ask(R"({"_":"graph","scalability":true})");
        if (parse(graph).ReadObjects("scalability").size() >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    JSON::JIStream const json = parse(graph);
    std::vector<JSON::JIStream> const history = json.ReadObjects("scalability");
    ASSERT_GE(history.size(), 2u) << graph;
    EXPECT_EQ(history[0].ReadStringView("vmInstanceId").ToString(), "vm-8") << graph;
    EXPECT_EQ(history[0].ReadInteger("diff"), -1);
    EXPECT_EQ(history[0].ReadStringView("result").ToString(), "Succeeded at ");
    EXPECT_EQ(history[0].ReadDouble("responseTime"), 7);
    size_t failed = 0;
    for (JSON::JIStream const& entry : history)
        if (entry.ReadStringView("vmInstanceId").ToString() == "vm-9") {
            EXPECT_EQ(entry.ReadStringView("result").ToString(), "Failed at ") << graph;
            EXPECT_EQ(entry.ReadStringView("message").ToString(), "Java return code is 7") << graph;
            ++failed;
        }
    EXPECT_GE(failed, 1u) << graph;
    EXPECT_EQ(json.ReadStringView("scalabilityStatus").ToString(), "running");
    // Without the flag, no history.
    EXPECT_FALSE(parse(tool.Ask(R"({"_":"graph"})")).Exist("scalability"));
}

// What the companion publishes is quoted as received: bounded, secrets masked, and never
// more than the hypervisor can carry whatever the companion sends.
// A companion that says it is not responsive is reported as one the status could not reach.
TEST_F(ElasticHypervisor, AnUnresponsiveCompanionsStatusSaysTheMessageFailed)
{
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(MoreLoads()) << hypervisor.Output();
    folder.Write("script", "status? {\"_\":\"elasticScalabilityAnswer\",\"responsive\":false}\n");
    HypervisorTool tool(port);
    EXPECT_EQ(Action(tool, "-status"),
              R"({"count":1,"message":"Failed to send message to ElasticScalability","status":"error"})");
}

TEST_F(ElasticHypervisor, TheCompanionsBadTextsAreQuotedOrIgnored)
{
    std::string const big(1 << 20, 'x');
    folder.Write("script", "load! not json\n"
                           "load! {\"_\":\"requestScalability\",\"requestTime\":\"soon\",\"diff\":[1]}\n"
                           "load! {\"_\":\"publishError\",\"fromWynElasticScalability\":true,\"message\":\"" +
                               big + "\"}\n"
                                     "load! {\"_\":\"publishError\",\"message\":\"token=s3cret ticket\"}\n");
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(MoreLoads(2)) << hypervisor.Output();
    HypervisorTool tool(port);
    EXPECT_EQ(tool.Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
    ASSERT_TRUE(hypervisor.WaitFor([](std::string const& out) { return out.find("xxx...") != std::string::npos; }));
    std::string const& out = hypervisor.Output();
    EXPECT_EQ(out.find(std::string(2000, 'x')), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

TEST_F(ElasticHypervisor, AKilledCompanionIsLaunchedAgainAndSelectedAgain)
{
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(MoreLoads()) << hypervisor.Output();
    std::vector<int> const first = pids(folder / "record");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return pids(folder / "record").size() == 2; }, 20000)) << hypervisor.Output();
    EXPECT_TRUE(MoreLoads()) << hypervisor.Output();
    HypervisorTool tool(port);
    EXPECT_TRUE(parse(Action(tool, "-status")).ReadBoolean("responsive"));
}

// Supervision gives up on a program that keeps failing and stops elastic scalability:
// it is not launched again.
TEST_F(ElasticHypervisor, ACompanionThatKeepsFailingIsStoppedAfterFiveFailures)
{
    ScopedEnv failing("WYN_EXIT", std::string("1"));
    int const port = Start();
    ASSERT_GT(port, 0) << hypervisor.Output();
    HypervisorTool tool(port);
    ASSERT_TRUE(waitUntil([&] { return Action(tool, "-status") == R"({"count":1,"status":"stopped"})"; }, 40000))
        << hypervisor.Output();
    size_t const launches = pids(folder / "record").size();
    EXPECT_GE(launches, 5u);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(pids(folder / "record").size(), launches);
}

// The program's "freezeHypervisor" comes back as "stopAnswer": machine 0 is refused under
// the old protocol; under the new one an idle hypervisor may stop and is not frozen.
TEST_F(ElasticHypervisor, AFreezeOfItsOwnMachineIsAnsweredToTheCompanion)
{
    struct Case {
        char const* name;
        char const* sections;
        char const* answer;
    };
    Case const cases[] = {
        {"old protocol, machine 0", kPlain, R"({"_":"stopAnswer","okToStop":false})"},
        {"new protocol, idle", R"("elasticScalability":{"version":4,"pool":"P","function":"F","updateInSeconds":1})",
         R"({"_":"stopAnswer","okToStop":true})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("record", "");
        folder.Write("script", R"(load! {"_":"freezeHypervisor","vmInstanceId":"vm-0"})"
                               "\n");
        int const port = Start(c.sections);
        ASSERT_GT(port, 0) << hypervisor.Output();
        ASSERT_TRUE(waitUntil([&] { return countPrefix(lines(folder / "record"), c.answer) > 0; }, 15000))
            << hypervisor.Output();
        HypervisorTool tool(port);
        EXPECT_NE(tool.Ask(R"({"_":"graph"})").find("\"revision\""), std::string::npos);
        hypervisor.Kill();
        harnessProcess.Kill();
        // The companion ends with its harness process.
        EXPECT_TRUE(waitUntil([&] { return CompanionsGone(); }));
    }
}

// A selection for a pool of a from-zero group that no hypervisor serves asks the
// from-zero program to start the group; a pool of no group asks nothing.
TEST_F(ElasticHypervisor, ASelectionOfAnUnservedGroupsPoolAsksTheFromZeroProgram)
{
    int const port = Start(R"("elasticScalabilityFrom0":{"version":3,"updateInSeconds":1,)"
                           R"("groups":[{"group":"g1","pools":["a"]}]})");
    ASSERT_GT(port, 0) << hypervisor.Output();
    // The from-zero companion joined its pool and was selected: it is sent nothing yet.
    ASSERT_TRUE(waitUntil([&] { return pids(folder / "record").size() == 1; }, 15000)) << hypervisor.Output();
    HypervisorTool tool(port);
    ASSERT_TRUE(waitUntil([&] {
        return tool.Ask(R"({"_":"graph"})").find("wyn_elasticscalability_from0") != std::string::npos;
    }));
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    RecordingNode requester("requester");
    ASSERT_TRUE(succeeded(requester.Launch(context)));
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() > 0; }));
    std::string const wanted = R"({"_":"load!","group":"g1"})";
    auto const select = [&](char const* pool) {
        NodePool handle;
        ASSERT_TRUE(succeeded(requester.Connect(pool, handle)));
        NodeId id;
        handle.Select(id, Criterion::Timeout(2));
    };
    select("nowhere");
    // The client may still be connecting to its program: a selection meanwhile asks nothing.
    bool asked = false;
    for (int i = 0; i < 15 && !asked; ++i) {
        select("a");
        asked = waitUntil([&] { return countPrefix(lines(folder / "record"), wanted) > 0; }, 1000);
    }
    ASSERT_TRUE(asked) << hypervisor.Output();
    for (std::string const& line : lines(folder / "record"))
        EXPECT_TRUE(line.rfind("pid ", 0) == 0 || line == wanted) << line;
    requester.Finish();
}

// The from-zero companion carries out what it is asked through the service controller of
// its settings, one "ZOKServiceController scaleh" run per request in the order received,
// each instance id one argument, and its hypervisor keeps each request in its history.
TEST_F(ElasticHypervisor, TheFromZeroCompanionRunsTheControllerWithEachIdOneArgument)
{
    TestHypervisor controller;
    std::mutex mutex;
    std::vector<std::string> requests;
    controller.SetSetIdAnswer([](int, JSON::JIStream const&) { return std::nullopt; });
    controller.SetRequestAnswer([&](HypervisorMessage const& request) -> std::optional<RequestAnswer> {
        std::lock_guard lock(mutex);
        requests.push_back(request.text);
        return RequestAnswer{R"({"command":")" + request.name + R"(","result":true})"};
    });
    auto got = [&] {
        std::lock_guard lock(mutex);
        return requests;
    };
    int const port = Start(R"("elasticScalabilityFrom0":{"version":3,"updateInSeconds":1,)"
                           R"("groups":[{"group":"g1","pools":["a"]}]},"simulation":{"serviceControllerPort":)" +
                           std::to_string(controller.Port()) + "}");
    ASSERT_GT(port, 0) << hypervisor.Output();
    ASSERT_TRUE(waitUntil([&] { return pids(folder / "record").size() == 1; }, 15000)) << hypervisor.Output();
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    RecordingNode requester("requester");
    ASSERT_TRUE(succeeded(requester.Launch(context)));
    NodePool handle;
    ASSERT_TRUE(succeeded(requester.Connect("wyn_elasticscalability_from0", handle)));
    NodeId companion;
    ASSERT_TRUE(succeeded(handle.Select(companion, Criterion::Identifier("_from0").WithTimeout(10))));
    std::vector<std::string> const ids = {"a b", "it's \"q\"", "$(touch x)", "`touch y`;touch z"};
    JSON::JOStream scaleIn;
    scaleIn.Add("_", "rollingUpgrade");
    scaleIn.Add("group", "g1");
    scaleIn.Add("scalein", ids);
    ASSERT_TRUE(succeeded(requester.SendText(companion, scaleIn.ToMessage(), SendOptions())));
    ASSERT_TRUE(succeeded(requester.SendText(
        companion, Message(R"({"_":"rollingUpgrade","group":"g1","scaleout":2})"), SendOptions())));
    ASSERT_TRUE(waitUntil([&] { return got().size() == ids.size() + 1; }, 30000))
        << hypervisor.Output() << readAll(folder / "record");
    std::vector<std::string> expected;
    for (std::string const& id : ids) {
        JSON::JOStream stop;
        stop.Add("_", "StopHypervisor");
        stop.Add("instanceId", StringView(id));
        expected.push_back(stop.ToString());
    }
    expected.push_back(R"({"_":"StartHypervisor","maxNumberOfScaleOut":100,"numberOfScaledVms":2})");
    EXPECT_EQ(got(), expected);
    for (char const* made : {"x", "y", "z"})
        EXPECT_NE(access((folder / made).c_str(), F_OK), 0) << made;
    // What the hypervisor asks through its client, a group started from zero, is kept with
    // its end in the hypervisor's history; the companion's own requester was told the rest.
    bool asked = false;
    for (int i = 0; i < 15 && !asked; ++i) {
        NodePool pool;
        ASSERT_TRUE(succeeded(requester.Connect("a", pool)));
        NodeId id;
        pool.Select(id, Criterion::Timeout(1));
        asked = waitUntil([&] { return got().size() == ids.size() + 2; }, 1000);
    }
    ASSERT_TRUE(asked) << readAll(folder / "record");
    EXPECT_EQ(got().back(), R"({"_":"StartHypervisor","maxNumberOfScaleOut":100,"numberOfScaledVms":1})");
    HypervisorTool tool(port);
    EXPECT_TRUE(waitUntil([&] {
        std::vector<JSON::JIStream> const history =
            parse(tool.Ask(R"({"_":"graph","scalability":true})")).ReadObjects("scalabilityFrom0");
        return history.size() == 1 && history[0].ReadInteger("diff") == 1 &&
               history[0].ReadStringView("result").ToString() == "Succeeded at ";
    })) << tool.Ask(R"({"_":"graph","scalability":true})");
    requester.Finish();
}

TEST_F(ElasticHypervisor, ActionsWithoutTheirSettingsAnswerWhy)
{
    int const port = Start(R"("gridLimits":{})");
    ASSERT_GT(port, 0) << hypervisor.Output();
    HypervisorTool tool(port);
    EXPECT_EQ(Action(tool, "-status"),
              R"({"message":"ElasticScalability is not defined into Hypervisor settings","status":"error"})");
    EXPECT_EQ(tool.Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})"),
              R"({"message":"ElasticScalabilityFrom0 is not defined into Hypervisor settings","status":"error"})");
}
