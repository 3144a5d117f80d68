/*
 * Exercises supervised launches with real child processes. A launch that names an engine and does
 * not wait is held by the supervisor, which sends that engine a "processEnd" command carrying the
 * address of the ended record. The tests read that address from the engine's recorded texts and
 * hand it to GetProcessStatusAndPid, which gives the exit code, publishes a failure, queues a
 * respawn where one is due and drops the record. A recording hypervisor keeps what was published
 * and queued, and a fake clock drives the 60-second failure count. Stop instead kills and drops
 * what is still held.
 */
#include "ZOKProcess.h"

#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestEngine.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;

namespace {

// A queued command as text with the delay asked for. Nothing here runs it, so a respawn shows only
// as an entry in events.
struct Delayed {
    std::string command;
    double delay;
};

struct RecordingHypervisor : HypervisorInterpreter {
    void PublishError(std::string const& message, bool log) override
    {
        errors.push_back(message);
        // Starts true and is and-ed with each log argument, so a single message published without
        // logging leaves it false.
        logged = logged && log;
    }
    bool IsRepairCommand(std::string const& command) const override { return command == repairCommand; }
    void PushDelayedEvent(JSON::JOStream const& command, double delay) override
    {
        events.push_back({command.ToString(), delay});
    }
    std::vector<std::string> errors;
    std::vector<Delayed> events;
    // IsRepairCommand compares the whole command line, and no test launches "never", so failures
    // are published unless a test sets this to its own command.
    std::string repairCommand = "never";
    bool logged = true;
};

// In seconds. It is a global because the time source is a plain function with no argument through
// which it could reach the fixture.
double fakeNow = 1000.0;
double readFakeNow()
{
    return fakeNow;
}

// A supervised process whose ends reach a running engine, and the owner's collection.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global clock outlives each fixture, so the time an earlier test moved it to must be
        // undone here.
        fakeNow = 1000.0;
        process.SetTimeSource(readFakeNow);
        owner.Run(true);
    }
    void TearDown() override
    {
        // Children still held are ended first, while the engine that receives their reports is
        // running; only then is the engine stopped and its thread joined.
        process.Stop(true);
        owner.engine->Stop();
        EXPECT_TRUE(owner.JoinIo());
    }

    // No redirect, environment map, box or pid output. Naming the engine is what makes a launch
    // supervised, unless flags hold kLaunchWait.
    LaunchResult Launch(std::string const& command, int flags)
    {
        return process.Launch(command, {}, owner.engine, flags, {}, nullptr, nullptr);
    }

    // The record named by the next "processEnd" that reaches the engine.
    Process::Data* NextEnd()
    {
        // Stays null if the wait runs out, so a caller must check it before dereferencing.
        Process::Data* record = nullptr;
        bool const seen = test::waitUntil([&] {
            auto const texts = owner.interpreter.Texts();
            // consumed_ moves past every text looked at, other commands included, so the next call
            // resumes after this end and no end is returned twice.
            while (consumed_ < texts.size()) {
                JSON::JIStream command;
                std::string const& text = texts[consumed_++];
                if (command.Parse(text.c_str()) && command.ReadStringView("_").ToString() == "processEnd") {
                    EXPECT_EQ(command.GetPropertiesCount(), 2u) << text;
                    // The command carries the record's address as a number. It means something
                    // only in this process, and only until the record is collected.
                    record = reinterpret_cast<Process::Data*>(command.ReadUint64("data"));
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen);
        return record;
    }

    // Whether a "processEnd" not yet looked at has reached the engine.
    bool NextEndSeen()
    {
        // Looks from consumed_ onwards without moving it, so an end seen here is still there for a
        // later NextEnd.
        auto const texts = owner.interpreter.Texts();
        for (size_t i = consumed_; i < texts.size(); ++i) {
            JSON::JIStream command;
            if (command.Parse(texts[i].c_str()) && command.ReadStringView("_").ToString() == "processEnd")
                return true;
        }
        return false;
    }

    // Launches, waits for the end and collects it; the exit code.
    int RunToEnd(std::string const& command, int flags, double delay = 3.0)
    {
        // The status of a launch that does not wait is 0 once the program has started; the exit
        // code comes only from the collection below.
        LaunchResult const result = Launch(command, flags);
        EXPECT_EQ(result.GetStatus(), 0);
        Process::Data* record = NextEnd();
        // Fatal assertions need a void function, so a missing end, already recorded as a failure
        // by NextEnd, is handed back as -1.
        if (!record)
            return -1;
        int pid = 0;
        std::string collected;
        int const rc = process.GetProcessStatusAndPid(*record, pid, collected, hypervisor, delay);
        EXPECT_EQ(pid, result.GetPid());
        EXPECT_EQ(collected, command);
        return rc;
    }

    // Members are destroyed in reverse order, so process goes before the engine it reports to.
    // Keep owner declared first.
    test::TestEngine owner;
    Process process;
    RecordingHypervisor hypervisor;

private:
    // Index of the first engine text that NextEnd has not looked at yet.
    size_t consumed_ = 0;
};

std::string const kRespawnCommand = "sh -c 'exit 1'";
// Expected after a failed kRespawnCommand launched with kLaunchRespawn: the command line goes back
// whole, and the flags go with it as the number 2.
std::string const kRespawnEvent = "{\"_\":\"execute\",\"executable\":\"sh -c 'exit 1'\",\"filename\":\"\",\"flags\":2}";

// The program name is fixed as sh, so this fits only sh command lines. The message names the
// program first and the full line after it.
std::string exitedText(int pid, int rc, std::string const& command)
{
    return "The process sh (pid=" + std::to_string(pid) + ") has exited with rc=" + std::to_string(rc) +
           "\nCommand line: " + command;
}

} // namespace

TEST_F(Supervision, EndReachesTheEngineAndIsCollectedOnce)
{
    LaunchResult const result = Launch("sh -c 'exit 4'", 0);
    EXPECT_EQ(result.GetError(), "");
    EXPECT_EQ(result.GetStatus(), 0);
    ASSERT_GT(result.GetPid(), 0);
    EXPECT_EQ(process.GetPids(), std::vector<int>{result.GetPid()});

    Process::Data* record = NextEnd();
    ASSERT_NE(record, nullptr);
    // Ended but not yet collected: still held.
    EXPECT_EQ(process.Size(), 1u);
    int pid = 0;
    std::string command;
    EXPECT_EQ(process.GetProcessStatusAndPid(*record, pid, command, hypervisor, 1.0), 4);
    EXPECT_EQ(pid, result.GetPid());
    EXPECT_EQ(hypervisor.errors, std::vector<std::string>{exitedText(pid, 4, "sh -c 'exit 4'")});
    EXPECT_TRUE(hypervisor.logged);
    // A failure is published whatever the flags, but without kLaunchRespawn nothing is queued to
    // run again.
    EXPECT_TRUE(hypervisor.events.empty());
    EXPECT_TRUE(process.Empty());
}

// Children ending together are each reported once, with their own code.
TEST_F(Supervision, ChildrenEndingTogetherAreEachReportedOnce)
{
    constexpr int kChildren = 20;
    std::map<int, int> codes; // pid -> exit code launched
    for (int i = 0; i < kChildren; ++i) {
        LaunchResult const result = Launch("sh -c 'exit " + std::to_string(i + 1) + "'", 0);
        ASSERT_GT(result.GetPid(), 0);
        // Codes run from 1 to 20, all different and none 0, so a code given to the wrong pid shows
        // up when the maps are compared.
        codes[result.GetPid()] = i + 1;
    }
    std::map<int, int> reported;
    for (int i = 0; i < kChildren; ++i) {
        Process::Data* record = NextEnd();
        ASSERT_NE(record, nullptr);
        int pid = 0;
        std::string command;
        int const rc = process.GetProcessStatusAndPid(*record, pid, command, hypervisor, 1.0);
        // emplace refuses a key already present, so a second report of a pid fails here. Ends may
        // arrive in any order.
        EXPECT_TRUE(reported.emplace(pid, rc).second) << "reported twice: " << pid;
    }
    EXPECT_EQ(reported, codes);
    EXPECT_TRUE(process.Empty());
    EXPECT_FALSE(NextEndSeen());
}

TEST_F(Supervision, SignalGivesItsNumberAndSuccessIsSilent)
{
    // The status of a killed child is the bare signal number, 9, and not the 137 a shell would
    // give. It counts as a failure and is published.
    EXPECT_EQ(RunToEnd("sh -c 'kill -9 $$'", kLaunchRespawn), 9);
    EXPECT_EQ(hypervisor.errors.size(), 1u);
    hypervisor.errors.clear();
    hypervisor.events.clear();
    EXPECT_EQ(RunToEnd("true", kLaunchRespawn), 0);
    EXPECT_TRUE(hypervisor.errors.empty());
    EXPECT_TRUE(hypervisor.events.empty());
}

TEST_F(Supervision, FifthFailureWithinAMinuteGivesUp)
{
    // Failures fall at 1000, 1010, 1020 and 1030. Each is below the limit of five, so each queues
    // a respawn with the delay handed to the collection, 2.5.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(RunToEnd(kRespawnCommand, kLaunchRespawn, 2.5), 1);
        ASSERT_EQ(hypervisor.events.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(hypervisor.events.back().command, kRespawnEvent);
        EXPECT_EQ(hypervisor.events.back().delay, 2.5);
        fakeNow += 10;
    }
    // Another command line has its own count.
    EXPECT_EQ(RunToEnd("sh -c 'exit 2'", kLaunchRespawn), 2);
    // Four respawns of the first command and one of this one. A count shared between them would
    // have reached five and queued nothing.
    EXPECT_EQ(hypervisor.events.size(), 5u);

    hypervisor.errors.clear();
    // Fifth failure, at 1040. It is launched step by step instead of through RunToEnd because the
    // expected messages need the pid.
    LaunchResult const fifth = Launch(kRespawnCommand, kLaunchRespawn);
    Process::Data* record = NextEnd();
    ASSERT_NE(record, nullptr);
    int pid = 0;
    std::string command;
    EXPECT_EQ(process.GetProcessStatusAndPid(*record, pid, command, hypervisor, 2.5), 1);
    // Still five events: this failure queued nothing, and a second message says that the respawn
    // is disabled.
    EXPECT_EQ(hypervisor.events.size(), 5u);
    EXPECT_EQ(hypervisor.errors,
              (std::vector<std::string>{
                  exitedText(pid, 1, kRespawnCommand),
                  "The process sh (pid=" + std::to_string(pid) +
                      ") exited 5 times in 60 seconds, with a code other than 0. Its automatic respawn is disabled "
                      "to protect the machine\nCommand line: " +
                      kRespawnCommand,
              }));

    // 60 seconds after the first failure it still counts; past that a new count starts.
    fakeNow = 1060.0;
    EXPECT_EQ(RunToEnd(kRespawnCommand, kLaunchRespawn), 1);
    EXPECT_EQ(hypervisor.events.size(), 5u);
    // The failures of 1000 to 1040 are now at least 60.5 seconds old. Only the one of 1060 is
    // within the minute, so this failure is respawned again.
    fakeNow = 1100.5;
    EXPECT_EQ(RunToEnd(kRespawnCommand, kLaunchRespawn), 1);
    EXPECT_EQ(hypervisor.events.size(), 6u);
}

TEST_F(Supervision, ElasticScalabilityIsToldToStopWhenRespawnIsGivenUp)
{
    // The clock stands still, so all the failures fall at 1000 and count together.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(RunToEnd(kRespawnCommand, kLaunchElasticScalability), 1);
    // Counted, but only the respawn flag re-executes.
    EXPECT_TRUE(hypervisor.events.empty());
    EXPECT_EQ(RunToEnd(kRespawnCommand, kLaunchElasticScalability), 1);
    ASSERT_EQ(hypervisor.events.size(), 1u);
    EXPECT_EQ(hypervisor.events[0].command, "{\"_\":\"elasticScalability\",\"action\":\"-stop\"}");
    // The stop command goes out at once: its delay is 0, not the 3.0 that RunToEnd passes to the
    // collection.
    EXPECT_EQ(hypervisor.events[0].delay, 0.0);
}

TEST_F(Supervision, RepairCommandFailuresAreNotPublished)
{
    hypervisor.repairCommand = "sh -c 'exit 6'";
    // The exit code still comes back to the caller; only the message is held back.
    EXPECT_EQ(RunToEnd("sh -c 'exit 6'", 0), 6);
    EXPECT_TRUE(hypervisor.errors.empty());
}

// Another wait in the process collects the child first (as when ended children are
// ignored): the supervisor reports it once, as a failed command with the wait's error,
// and the respawn rule applies as to any non-zero end.
TEST_F(Supervision, AnEndReapedElsewhereIsReportedOnceWithTheWaitsError)
{
    // Runs long enough that only the SIGKILL below can end it during the test.
    std::string const command = "sleep 30";
    int reaped = -1;
    // The supervisor polls every 100 ms: it may, rarely, see the end before this
    // blocking wait does; that end is collected and the case tried again.
    for (int attempt = 0; attempt < 20 && reaped < 0; ++attempt) {
        LaunchResult const result = Launch(command, kLaunchRespawn);
        ASSERT_GT(result.GetPid(), 0);
        ASSERT_EQ(kill(result.GetPid(), SIGKILL), 0);
        int status = 0;
        pid_t done;
        // A signal may interrupt the wait with EINTR, which says nothing about the child, so the
        // wait is repeated. If the supervisor collected the child first, waitpid fails with ECHILD
        // and reaped stays -1.
        do
            done = waitpid(result.GetPid(), &status, 0);
        while (done < 0 && errno == EINTR);
        if (done == result.GetPid()) {
            reaped = done;
            break;
        }
        Process::Data* record = NextEnd();
        ASSERT_NE(record, nullptr);
        int pid = 0;
        std::string collected;
        EXPECT_EQ(process.GetProcessStatusAndPid(*record, pid, collected, hypervisor, 1.0), 9);
        // What this attempt published and queued must go, or the exact comparisons after the loop
        // would count it too.
        hypervisor.errors.clear();
        hypervisor.events.clear();
    }
    ASSERT_GT(reaped, 0);

    Process::Data* record = NextEnd();
    ASSERT_NE(record, nullptr);
    // Not watched any more: no second report over the next polls.
    EXPECT_FALSE(test::waitUntil([&] { return NextEndSeen(); }, 3 * Process::kPollMilliseconds + 50));
    // The record stays held after its report, until it is collected.
    EXPECT_EQ(process.Size(), 1u);

    int pid = 0;
    std::string collected;
    // The real status, signal 9, went to the waitpid above, so the supervisor can only give the
    // launch failure status, shown as rc=127 in the message.
    EXPECT_EQ(process.GetProcessStatusAndPid(*record, pid, collected, hypervisor, 2.0), kLaunchFailedStatus);
    EXPECT_EQ(pid, reaped);
    EXPECT_EQ(hypervisor.errors,
              std::vector<std::string>{"The process sleep (pid=" + std::to_string(reaped) +
                                       ") has exited with rc=127\nCommand line: " + command + "\n" +
                                       getLastErrorMessage("waitpid", ECHILD)});
    ASSERT_EQ(hypervisor.events.size(), 1u);
    EXPECT_EQ(hypervisor.events[0].command,
              "{\"_\":\"execute\",\"executable\":\"sleep 30\",\"filename\":\"\",\"flags\":2}");
    EXPECT_EQ(hypervisor.events[0].delay, 2.0);
    EXPECT_TRUE(process.Empty());
}

TEST_F(Supervision, StopKillsRunningChildrenAndAllowsNewLaunches)
{
    LaunchResult const first = Launch("sleep 30", 0);
    LaunchResult const second = Launch("sleep 30", 0);
    ASSERT_GT(first.GetPid(), 0);
    ASSERT_GT(second.GetPid(), 0);
    EXPECT_EQ(process.Size(), 2u);
    process.Stop(true);
    EXPECT_TRUE(process.Empty());
    // Signal 0 only checks that the pid exists, and an ended child that nobody waited for still
    // does. A failure here means Stop also reaped the children.
    EXPECT_NE(kill(first.GetPid(), 0), 0);
    EXPECT_NE(kill(second.GetPid(), 0), 0);

    EXPECT_EQ(RunToEnd("sh -c 'exit 3'", 0), 3);
}

TEST_F(Supervision, WaitedLaunchWithAnEngineIsNotSupervised)
{
    // With kLaunchWait the exit code is in the result itself, so no record is kept, even though an
    // engine is named.
    LaunchResult const result = Launch("sh -c 'exit 5'", kLaunchWait);
    EXPECT_EQ(result.GetStatus(), 5);
    EXPECT_TRUE(process.Empty());
}

TEST_F(Supervision, ContextLaunchesSupervisedChildrenAndCollectsThem)
{
    // The context holds its own children, apart from the fixture's process, so the record must be
    // collected through the context.
    ContextImpl context("127.0.0.1:4567");
    LaunchResult const result = context.Launch("sh -c 'exit 7'", {}, {}, 0, owner.engine, nullptr, nullptr);
    ASSERT_GT(result.GetPid(), 0);
    EXPECT_TRUE(context.HasProcess());
    EXPECT_EQ(context.GetNumProcesses(), 1u);
    EXPECT_EQ(context.GetPids(), std::vector<int>{result.GetPid()});
    Process::Data* record = NextEnd();
    ASSERT_NE(record, nullptr);
    int pid = 0;
    EXPECT_EQ(context.GetProcessStatusAndPid(*record, pid, hypervisor, 1.0), 7);
    EXPECT_EQ(pid, result.GetPid());
    EXPECT_FALSE(context.HasProcess());
    context.Stop(true);
}

TEST_F(Supervision, StopWhileOthersLaunchLeavesAWorkingSupervisor)
{
    Process racing;
    std::atomic<bool> done{false};
    std::thread launcher([&] {
        for (int i = 0; i < 300; ++i)
            racing.Launch("true", {}, owner.engine, 0, {}, nullptr, nullptr);
        done = true;
    });
    while (!done)
        racing.Stop(true);
    launcher.join();
    // A launch may have finished after the loop's last Stop, so one more is needed once the thread
    // has been joined.
    racing.Stop(true);
    EXPECT_TRUE(racing.Empty());

    // A later supervised launch is still reported.
    test::TestEngine witness("witness");
    witness.Run(true);
    LaunchResult const result = racing.Launch("sh -c 'exit 4'", {}, witness.engine, 0, {}, nullptr, nullptr);
    ASSERT_GT(result.GetPid(), 0);
    Process::Data* record = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
        for (auto const& text : witness.interpreter.Texts()) {
            JSON::JIStream command;
            if (command.Parse(text.c_str()) && command.ReadStringView("_").ToString() == "processEnd")
                record = reinterpret_cast<Process::Data*>(command.ReadUint64("data"));
        }
        return record != nullptr;
    }));
    // The wait above does not abort the test when it fails, so the record may still be null here.
    if (record) {
        int pid = 0;
        std::string command;
        EXPECT_EQ(racing.GetProcessStatusAndPid(*record, pid, command, hypervisor, 1.0), 4);
        EXPECT_EQ(pid, result.GetPid());
    }
    racing.Stop(true);
    witness.engine->Stop();
    EXPECT_TRUE(witness.JoinIo());
}
