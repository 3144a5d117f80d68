// A rolling upgrade of real processes in test-harness timing (steps and grace of 1 s): a
// service controller starts three machines of group g1, each a hypervisor linked with a
// front hypervisor of another group, whose from-zero companion carries out the upgrade's
// steps through the controller; a requester on the front keeps sending requests, each
// through a fresh selection of the machines' pool. And the example script that shows it.
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Both program paths hang on the build folder macro, joined to the literals at compile time, so
// the test starts the programs of its own build and not installed ones.
std::string const kController = BRANNOCK_BINARY_DIR "/programs/servicecontroller/ZOKServiceController";
std::string const kWorker = BRANNOCK_BINARY_DIR "/examples/ZOKDemoWorker";

// Puts the build folders before the caller's PATH, so a program started by its bare name is found
// in the build first. With PATH unset the two standard folders stand in, because adding a null
// pointer to a string is undefined.
std::string envPath()
{
    char const* value = std::getenv("PATH");
    return std::string(BRANNOCK_BINARY_DIR) + ":" BRANNOCK_BINARY_DIR "/programs/servicecontroller:" BRANNOCK_BINARY_DIR
                                              "/programs/ZOKHypervisor:" +
           (value ? value : "/usr/bin:/bin");
}

// Read from the steady clock, which does not jump when the system time is set. Its zero point is
// arbitrary, so just differences of two readings mean anything.
double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Requests one at a time to a node of pool "demo.calc", each "<n> + 1" through a fresh
// selection; one that fails is sent again after a new selection.
class Requester : public Node {
public:
    explicit Requester(int frontPort) : Node("requester"), context_("127.0.0.1:" + std::to_string(frontPort)) {}
    // The loop thread uses the members, so it has to be joined before they are destroyed;
    // destroying a std::thread that is still joinable would end the whole program.
    ~Requester() override { End(); }

    using Node::OnText;
    // Hands the answer to the loop in Run through answer_, under the mutex the loop takes to clear
    // and read it.
    Result OnText(StringView const& text, Channel&) override
    {
        std::lock_guard lock(mutex_);
        answer_ = text.ToString();
        return S_OK;
    }
    // Starts the node itself and returns false when that fails. Call it before Run, whose loop
    // connects and sends through this node.
    bool Begin() { return succeeded(GetImpl()->ExecuteAsync(context_, GetImpl(), nullptr)); }
    // Starts the loop in a thread of its own. If the connection to the pool fails the thread just
    // returns, and the test notices because Answered() stays 0 until its wait runs out.
    void Run()
    {
        thread_ = std::thread([this] {
            NodePool pool;
            if (!succeeded(Connect("demo.calc", pool)))
                return;
            // The flag is looked at once per turn, so End waits for a selection or a send that is
            // under way.
            while (!ending_) {
                NodeId id;
                // Taken before the selection, so a failure line shows the time spent selecting as
                // well as sending.
                double const asked = seconds();
                // A negative result means no node was selected. next_ stays as it is, so the next
                // turn asks the same question again.
                if (pool.Select(id, Criterion::Timeout(5)) < 0) {
                    Failed("selection", asked);
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    // Forgets the previous answer. Otherwise, if "6 + 1" failed after its "7" had
                    // come in, a second try without any answer would find the old "7" and pass.
                    answer_.clear();
                }
                std::string const question = std::to_string(next_) + " + 1";
                // The mutex is not held here: OnText needs it to store the answer that this call
                // waits for.
                Result const rc = SendTextAndWait(id, Message(question), SendOptions(10000, Interruption::none,
                                                                                     TraceContext::none));
                std::string answer;
                {
                    std::lock_guard lock(mutex_);
                    answer = answer_;
                }
                // Both the return code and the text must be right: with next_ at 6 the question is
                // "6 + 1" and just "7" is accepted. Anything else is recorded and the same number
                // is asked again.
                if (rc < 0 || answer != std::to_string(next_ + 1)) {
                    Failed(rc == E_FAIL ? "E_FAIL" : "rc " + std::to_string(rc) + " answer '" + answer + "'", asked);
                    continue;
                }
                // Grows on success alone, so answered_ is one less than next_ after each turn, and
                // no number is skipped however many tries it took.
                ++next_;
                answered_.fetch_add(1);
                // Keeps the load to at most 20 answered requests a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // The loop is joined before the node stops, so no send is cut off by the stop. The test calls
    // this and the destructor calls it again; the second time the thread is no longer joinable and
    // the join is skipped.
    void End()
    {
        ending_ = true;
        if (thread_.joinable())
            thread_.join();
        Stop();
        GetImpl()->Join();
    }
    int Answered() const { return answered_.load(); }
    // Each failure: what failed and when, in seconds after start.
    std::vector<std::string> Failures() const
    {
        // Returns a copy made under the lock, so the list can be read while the loop still adds to
        // it.
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    // Runs on the loop's thread, which is why next_ needs no lock. The caller must not hold
    // mutex_, since it is taken here and is not recursive.
    void Failed(std::string const& what, double asked)
    {
        std::lock_guard lock(mutex_);
        // A longer text, such as a long wrong answer, is cut to 159 characters by snprintf, which
        // still ends it with a zero.
        char line[160];
        std::snprintf(line, sizeof line, "request %d: %s at %.1f s (asked at %.1f s)", next_, what.c_str(),
                      seconds() - start_, asked - start_);
        failures_.push_back(line);
    }

    ContextImpl context_;
    // Set at construction, so the times in the failure lines count from there and not from the
    // first request.
    double const start_ = seconds();
    std::thread thread_;
    std::atomic<bool> ending_{false};
    std::atomic<int> answered_{0};
    int next_ = 1; // the requester thread's
    // Guards answer_ and failures_; mutable so that the const Failures() can lock it.
    mutable std::mutex mutex_;
    std::string answer_;
    std::vector<std::string> failures_;
};

// The controller and the front in one folder, in test-harness mode under a harness process
// whose end ends every hypervisor; ports drawn free.
class UpgradeGrid : public ::testing::Test {
protected:
    // The ports follow from one base: with 9000 the front gets 9001, the controller 9002, and
    // instance n gets controllerPort + n, so i-compute_5 has 9007, within the 20 asked for. The
    // environment is set here, before Start, because the processes inherit it when they start.
    UpgradeGrid()
        : base(freeBase(20)), front(base + 1), controllerPort(base + 2), path("PATH", envPath()),
          record("WYN_RECORD", folder / "companion"), script("WYN_SCRIPT", std::nullopt),
          hypervisorPort("ZOK_HYPERVISOR_PORT", std::nullopt), harness("MKZNT_PID", std::nullopt)
    {
        // Group g1 and pool demo.calc must be spelled as in front.json below, and the pool as in
        // Requester::Run, or the upgrade and the requests would not meet these machines.
        folder.Write("computeHypervisor.json",
                     R"({"hypervisorSettingsVersion":2,"group":"g1","network":{"onlyLocalConnection":true},)"
                     R"("processProvisioning":{"strategy":"linearDistribution","pools":[{"names":["demo.calc"],)"
                     R"("maxNumConnectionsPerNode":100,"timeoutInSeconds":5,"launcher":{"executable":")" +
                         kWorker + R"("}}]}})");
        // The empty file brings the folder inst into being, which the link below needs.
        folder.Write("inst/.keep", "");
        symlink(kHypervisorProgram.c_str(), (folder / "inst/ZOKHypervisor").c_str());
        // IPList names the front's port, which is how the machines the controller starts come to
        // link with the front.
        folder.Write("sc.json", R"({"installFolder":")" + folder / "inst" + R"(","IPList":"127.0.0.1:)" +
                                    std::to_string(front) + R"(","serviceControllerPort":)" +
                                    std::to_string(controllerPort) + R"(,"hypSocketRangeMin":)" +
                                    std::to_string(controllerPort) +
                                    R"(,"timeToScaleOutInSeconds":0,"timeToScaleInInSeconds":0})");
        // One machine in parallel makes the order of the controller requests predictable: one out,
        // one in, and again. The simulation entry carries the controller's port.
        folder.Write("front.json",
                     R"({"hypervisorSettingsVersion":2,"group":"front","network":{"onlyLocalConnection":true,)"
                     R"("socketPort":)" +
                         std::to_string(front) +
                         R"(},"deploymentInfos":{"vmInstanceID":"front","vmInstanceNumber":0},)"
                         R"("elasticScalabilityFrom0":{"version":3,"updateInSeconds":1,)"
                         R"("groups":[{"group":"g1","pools":["demo.calc"]}],"rollingUpgrade":{"vmToProcessInParallel":1}},)"
                         R"("simulation":{"serviceControllerPort":)" +
                         std::to_string(controllerPort) + "}}");
    }
    ~UpgradeGrid() override
    {
        // The hypervisors end with the harness process; the controller is killed.
        harnessProcess.Kill();
        controller.Kill();
        frontProcess.Kill();
        bool const gone = waitUntil([&] { return processesIn(folder.Path()).empty(); }, 15000);
        // Whatever outlasted the wait is killed before the folder member is destroyed, so a failed
        // test leaves no process running in it.
        for (auto const& [pid, command] : processesIn(folder.Path()))
            kill(pid, SIGKILL);
        EXPECT_TRUE(gone) << "left running: " << processesIn(folder.Path()).size();
    }

    // Starts the harness process first, since its pid must be in the environment that the
    // controller and the front inherit. Returns true once both ports are taken, the sign that both
    // processes listen.
    bool Start()
    {
        // A negative base means that no free ports were found. The sleep ends by itself after 300
        // s, which bounds how long the grid can live if the test is broken off.
        if (base < 0 || !harnessProcess.Start({"/bin/sleep", "300"}))
            return false;
        // Restored by harness when the test ends.
        setenv("MKZNT_PID", std::to_string(harnessProcess.Pid()).c_str(), 1);
        // env -C changes into the test folder first, so the relative names of settings and log
        // resolve there.
        return controller.Start({"/usr/bin/env", "-C", folder.Path(), kController, "run", "sc.json"}) &&
               frontProcess.Start({"/usr/bin/env", "-C", folder.Path(), kHypervisorProgram, "start", "front.json", "-o",
                                   "front.log"}) &&
               waitUntil([&] { return !isFree(controllerPort) && !isFree(front); }, 15000);
    }
    // Runs the controller program once as a command, in the folder of the running controller, and
    // returns its exit code.
    int Run(std::vector<std::string> const& args)
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", folder.Path(), kController};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, nullptr, 60000);
    }
    std::string Ask(std::string const& text)
    {
        HypervisorTool tool(front);
        return tool.Ask(text);
    }
    // The front counts itself, so three machines give 4. An answer that cannot be parsed gives -1,
    // which matches no expected count, so a polling caller simply asks again.
    int NbHypervisors()
    {
        JSON::JIStream answer;
        return answer.Parse(StringView(Ask(R"({"_":"nbHypervisors"})"))) ? answer.ReadInteger("answer") : -1;
    }
    // Looks for the literal text in the status; any other answer, an empty one included, counts as
    // not connected.
    bool CompanionConnected()
    {
        return Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})").find(R"("responsive":true)") !=
               std::string::npos;
    }
    // Gives "Error" while an upgrade runs and "OK" when none does.
    std::string Check() { return Ask(R"({"_":"checkInternals","check":"CHECK_RUNotRunning"})"); }
    // The live machines' versions, by instance id.
    std::map<std::string, std::string> Machines()
    {
        std::map<std::string, std::string> out;
        for (auto const& [pid, command] : processesIn(folder.Path())) {
            size_t const at = command.find("ZOKHypervisor start tmpConfig_");
            if (at == std::string::npos)
                continue;
            // The offset 20 is the length of "ZOKHypervisor start ", so the name begins at
            // tmpConfig_ and runs to the next space. From "ZOKHypervisor start tmpConfig_9003.json
            // -o x" it takes "tmpConfig_9003.json"; without a further space it takes the rest.
            std::string const file = command.substr(at + 20, command.find(' ', at + 20) - at - 20);
            JSON::JIStream config;
            // A machine whose file cannot be read at this moment is left out of the result;
            // callers that poll see it on a later round.
            if (config.ParseFile((folder / file).c_str())) {
                JSON::JIStream const deployment = config.ReadObject("deploymentInfos");
                out[deployment.ReadStringView("vmInstanceID").ToString()] =
                    deployment.ReadStringView("podDefVersion").ToString();
            }
        }
        return out;
    }
    // The number after the 10 characters of "i-compute_" gives the port and so the settings file:
    // with controllerPort 9002, i-compute_2 is looked up as tmpConfig_9004.json. Returns -1 when
    // no such process runs.
    int PidOf(std::string const& instance)
    {
        std::string const wanted =
            "tmpConfig_" + std::to_string(controllerPort + std::stoi(instance.substr(10))) + ".json";
        for (auto const& [pid, command] : processesIn(folder.Path()))
            if (command.find("ZOKHypervisor start " + wanted) != std::string::npos)
                return pid;
        return -1;
    }
    // The controller requests the companion made, in order: "+<n>" or "-<instance>".
    std::vector<std::string> ControllerRuns()
    {
        std::vector<std::string> out;
        for (std::string const& line : linesOf(readAll(folder / "companion"))) {
            if (line.rfind("ran ", 0) != 0)
                continue;
            // The JSON stands between "ran " and the last space; the word after that space is
            // dropped.
            JSON::JIStream json;
            if (!json.Parse(line.substr(4, line.rfind(' ') - 4).c_str()))
                continue;
            std::vector<StringView> const argv = json.ReadStringViews("argv");
            // The seven arguments are -q, scaleh, the port, -is_scale_out, its value, an option
            // name and its value. With "1" at index 4 the last one is the number of machines to
            // add, giving "+1"; otherwise it is the instance to stop, giving "-i-compute_1". Runs
            // of another length are left out.
            if (argv.size() == 7)
                out.push_back((argv[4] == StringView("1") ? "+" : "-") + argv[6].ToString());
        }
        return out;
    }

    // Declared first, because record takes its path from it, and so destroyed last, after the
    // processes that work in it.
    TempFolder folder;
    int base;
    int front;
    int controllerPort;
    ScopedEnv path;
    ScopedEnv record;
    ScopedEnv script;
    ScopedEnv hypervisorPort;
    ScopedEnv harness;
    test::Process harnessProcess;
    test::Process controller;
    test::Process frontProcess;
};

} // namespace

TEST_F(UpgradeGrid, MachinesAreReplacedOneAtATimeWhileEveryRequestIsAnswered)
{
    ASSERT_TRUE(Start()) << controller.Output() << frontProcess.Output();
    // The front's from-zero program, selected by its client.
    // The front's from-zero program, connected to its client before the machines link.
    ASSERT_TRUE(waitUntil([&] { return CompanionConnected(); }, 20000))
        << Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})");
    // One command per machine, each checked before the next, so that the instances are numbered 1
    // to 3.
    for (int vm = 0; vm < 3; ++vm)
        ASSERT_EQ(Run({"-q", "scaleh", std::to_string(controllerPort), "-is_scale_out", "1", "-number_of_scaled_vm",
                       "1"}),
                  0)
            << readAll(folder / "ZOKServiceController.log");
    // Three machines and the front.
    ASSERT_TRUE(waitUntil([&] { return NbHypervisors() == 4; }, 30000)) << NbHypervisors();
    EXPECT_EQ(Machines(), (std::map<std::string, std::string>{
                              {"i-compute_1", "20.0.0_small"}, {"i-compute_2", "20.0.0_small"}, {"i-compute_3", "20.0.0_small"}}));

    Requester requester(front);
    ASSERT_TRUE(requester.Begin());
    requester.Run();
    // Five answers show that the pool serves before anything is disturbed.
    ASSERT_TRUE(waitUntil([&] { return requester.Answered() >= 5; }, 30000)) << requester.Failures().size();

    // A machine killed outright: the front forgets it, and the others serve.
    int const killed = PidOf("i-compute_2");
    // Must stop the test on -1: kill(-1, SIGKILL) would hit every process the user may signal.
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return NbHypervisors() == 3; }, 30000));
    // Counted from here, so that answers given before the kill do not satisfy the wait.
    int const afterKill = requester.Answered();
    EXPECT_TRUE(waitUntil([&] { return requester.Answered() >= afterKill + 5; }, 30000));

    // The controller learns v2 before the front starts the upgrade, because the scale-out requests
    // that follow carry a count but no version.
    ASSERT_EQ(Run({"-q", "rollingUpgrade", std::to_string(controllerPort), "-newVersion", "v2"}), 0);
    HypervisorTool tool(front);
    ASSERT_TRUE(tool.Say(R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v2"})"));
    // The running state has to be seen first; otherwise the "OK" from before the upgrade would
    // pass for its end.
    EXPECT_TRUE(waitUntil([&] { return Check() == "Error"; }, 10000)) << readAll(folder / "front.log");
    ASSERT_TRUE(waitUntil([&] { return Check() == "OK"; }, 90000)) << readAll(folder / "companion");
    // Each old machine was stopped only after its replacement was asked for, one at a time;
    // the killed one was never counted.
    std::vector<std::string> const runs = ControllerRuns();
    // Two old machines were left after the kill, and each costs one scale-out and one scale-in.
    ASSERT_EQ(runs.size(), 4u) << readAll(folder / "companion");
    EXPECT_EQ(runs[0], "+1");
    EXPECT_EQ(runs[2], "+1");
    // Compared as a set, since which of the two goes first is not fixed.
    std::set<std::string> const stopped = {runs[1], runs[3]};
    EXPECT_EQ(stopped, (std::set<std::string>{"-i-compute_1", "-i-compute_3"}));
    // Polled, as processes may still be ending when the upgrade reports its end. Numbers are not
    // reused, so the replacements are 4 and 5; with the front that makes 3 hypervisors.
    EXPECT_TRUE(waitUntil([&] {
        return Machines() == std::map<std::string, std::string>{{"i-compute_4", "v2"}, {"i-compute_5", "v2"}} &&
               NbHypervisors() == 3;
    }, 30000)) << Machines().size();
    JSON::JIStream history;
    ASSERT_TRUE(history.Parse(StringView(Ask(R"({"_":"graph","scalability":true})"))));
    std::vector<JSON::JIStream> const entries = history.ReadObjects("scalabilityFrom0");
    // One history entry for each of the four controller runs above.
    EXPECT_EQ(entries.size(), 4u);
    for (JSON::JIStream const& entry : entries)
        EXPECT_EQ(entry.ReadStringView("result").ToString(), "Succeeded at ");

    // Still served by the new machines.
    int const afterUpgrade = requester.Answered();
    EXPECT_TRUE(waitUntil([&] { return requester.Answered() >= afterUpgrade + 5; }, 30000));
    // Ends the loop first, so the counts and the failure list no longer change while they are
    // printed.
    requester.End();
    // Every request was answered: those that failed were sent again after a new selection.
    std::vector<std::string> const failures = requester.Failures();
    std::printf("%d requests answered, %zu failed and sent again:\n", requester.Answered(), failures.size());
    for (std::string const& failure : failures)
        std::printf("  %s\n", failure.c_str());
}

TEST(RollingUpgradeExample, TheScriptShowsTheVersionsBeforeAndAfter)
{
    ScopedEnv python("PYTHON", "/usr/bin/python3");
    ScopedEnv hypervisorPort("ZOK_HYPERVISOR_PORT", std::nullopt);
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    std::string output;
    int const code = run({BRANNOCK_SOURCE_DIR "/examples/rolling-upgrade.sh", BRANNOCK_BINARY_DIR}, &output, 120000);
    ASSERT_EQ(code, 0) << output;
    std::vector<std::string> const shown = linesOf(output);
    // Gives the index of the first line equal to the text, or shown.size() when there is none,
    // which is what the two ASSERT_LT below rule out before the index is used.
    auto const at = [&](std::string const& line) {
        return std::find(shown.begin(), shown.end(), line) - shown.begin();
    };
    size_t const before = at("before:");
    size_t const after = at("after:");
    ASSERT_LT(before, shown.size()) << output;
    ASSERT_LT(after, shown.size()) << output;
    // The output must end with "after:" and three machine lines: with "after:" at index 9 there
    // are 13 lines.
    ASSERT_EQ(shown.size(), after + 4) << output;
    // Machine i before the upgrade is matched by i + 3 after it, so 1 to 3 give way to 4 to 6.
    for (size_t i = 1; i <= 3; ++i) {
        EXPECT_NE(shown[before + i].find(" i-compute_" + std::to_string(i) + " 20.0.0_small"), std::string::npos)
            << output;
        EXPECT_NE(shown[after + i].find(" i-compute_" + std::to_string(i + 3) + " v2"), std::string::npos) << output;
    }
    EXPECT_LT(at("upgrade running"), at("upgrade done")) << output;
}
