/*
 * Runs Process::Launch mostly without an engine, so that no child is held and the LaunchResult,
 * with its status, pid and error text, is all the caller gets. A waited launch gives the exit code
 * or signal number, a detached one gives 0 once the program runs, and a launch that cannot start
 * gives pid -1 and status 127. What the child saw is read back from files in a temporary folder.
 * The command line expansion and quoting that launches rest on are tested directly too. Cases that
 * disturb the whole process run in a separate child, which prints key=value lines for the test to
 * check.
 */
#include "ZOKProcess.h"

#include "ZOKEnvironment.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJOStream.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;

namespace {

// A file that does not exist yet reads as an empty string, so tests can poll for one that a child
// is still to write.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string const kIllegal = "' because it contains an illegal character";

// Launches without an engine and blocks until the program ends, so files it wrote are complete on
// return. An empty redirect leaves the output where it is.
LaunchResult waited(Process& process, std::string const& command, std::string const& redirect = {},
                    std::map<std::string, std::string> const& environment = {})
{
    return process.Launch(command, redirect, nullptr, kLaunchWait, environment, nullptr, nullptr);
}

} // namespace

TEST(Process, DetachedLaunchReportsTheProgramAndDoesNotWait)
{
    test::TempFolder folder;
    std::string const pidFile = folder / "pid";
    // The quoting keeps $$, > and ; away from the launcher's own expansion and leaves them to sh.
    // exec then turns that sh into sleep under the same pid, so the pid written to the file is the
    // one killed at the end.
    std::string const command = "sh -c " + quoteArgument("echo $$ > " + pidFile + "; exec sleep 30");
    Process process;
    std::atomic<int> pidOut{0};
    LaunchResult const result =
        process.Launch(command, folder / "out", nullptr, 0, {}, nullptr, &pidOut);
    EXPECT_EQ(result.GetError(), "");
    // For a detached launch 0 means that the program was started; it says nothing about how it
    // will end.
    EXPECT_EQ(result.GetStatus(), 0);
    ASSERT_GT(result.GetPid(), 0);
    EXPECT_EQ(pidOut.load(), result.GetPid());
    // Still running once Launch has returned, and the pid is the program's own.
    EXPECT_EQ(kill(result.GetPid(), 0), 0);
    // The shell writes its pid some time after Launch returns, hence the wait. The newline comes
    // from echo.
    ASSERT_TRUE(test::waitUntil([&] { return readFile(pidFile) == std::to_string(result.GetPid()) + "\n"; }));
    EXPECT_TRUE(process.Empty());
    // Without an engine nobody holds this child, so the test must end it itself or it would sleep
    // on for 30 seconds.
    kill(result.GetPid(), SIGKILL);
}

TEST(Process, WaitedLaunchGivesTheExitCodeOrTheSignal)
{
    // The status is the exit code, or the bare signal number for a killed program: 9, not 128 + 9.
    struct Case {
        char const* command;
        int status;
    } const cases[] = {
        {"true", 0},
        {"sh -c 'exit 3'", 3},
        {"sh -c 'kill -9 $$'", 9},
    };
    Process process;
    for (auto const& c : cases) {
        std::atomic<int> pid{0};
        LaunchResult const result = process.Launch(c.command, {}, nullptr, kLaunchWait, {}, nullptr, &pid);
        EXPECT_EQ(result.GetStatus(), c.status) << c.command;
        EXPECT_EQ(result.GetError(), "") << c.command;
        EXPECT_GT(result.GetPid(), 0) << c.command;
        EXPECT_EQ(pid.load(), result.GetPid()) << c.command;
    }
}

TEST(Process, RefusesLinesThatDoNotExpandToPlainWords)
{
    test::TempFolder folder;
    std::string const marker = folder / "ran";
    // Pipes, lists, both forms of command substitution, lines with no word, an assigning expansion
    // and an embedded zero byte. The last is built with its length, 4 + 1 + 5 = 10, because a
    // plain literal would end at the zero byte and become a valid "true".
    std::string const lines[] = {
        "ls | wc",
        "true; touch " + marker,
        "echo $(touch " + marker + ")",
        "echo `touch " + marker + "`",
        "",
        "   ",
        "echo ${ZOK_UNSET_FOR_TEST:=set}",
        std::string("true\0touch", 10),
    };
    Process process;
    for (auto const& line : lines) {
        // The refusal must be the same whether or not the launch waits.
        for (int flags : {0, kLaunchWait}) {
            std::atomic<int> pid{0};
            LaunchResult const result = process.Launch(line, {}, nullptr, flags, {}, nullptr, &pid);
            EXPECT_EQ(result.GetError(), "can't execute '" + line + kIllegal);
            EXPECT_EQ(result.GetPid(), -1);
            EXPECT_EQ(result.GetStatus(), 127);
            // The pid output is written on refusal too: it goes from 0 to -1.
            EXPECT_EQ(pid.load(), -1);
        }
    }
    EXPECT_EQ(readFile(marker), "");
    // Expanding the := form would set the variable as a side effect, so it must still be unset
    // here.
    EXPECT_EQ(getenv("ZOK_UNSET_FOR_TEST"), nullptr);
}

TEST(Process, ProgramNotFoundGivesStatus127WithoutText)
{
    Process process;
    for (int flags : {0, kLaunchWait}) {
        LaunchResult const result =
            process.Launch("zok-no-such-program-anywhere -x", {}, nullptr, flags, {}, nullptr, nullptr);
        // The empty text tells a program that could not be run from a refused line or redirect,
        // which give the same pid and status but explain themselves.
        EXPECT_EQ(result.GetError(), "");
        EXPECT_EQ(result.GetPid(), -1);
        EXPECT_EQ(result.GetStatus(), 127);
    }
    // A file that is there but cannot be executed.
    test::TempFolder folder;
    // The file is written without execute permission, and gives 127 like a missing program.
    LaunchResult const denied = waited(process, folder.Write("plain", "data"));
    EXPECT_EQ(denied.GetPid(), -1);
    EXPECT_EQ(denied.GetStatus(), 127);
}

TEST(Process, RedirectAppendsOutputAndErrorsToOneFile)
{
    test::TempFolder folder;
    std::string const file = folder.Write("log", "before\n");
    Process process;
    // Two runs on a file that already has a line: truncating would lose "before" or the first
    // run's output. Both streams go to the one file, in the order written.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(waited(process, "sh -c 'echo out; echo err >&2'", file).GetStatus(), 0);
    EXPECT_EQ(readFile(file), "before\nout\nerr\nout\nerr\n");

    // The launch creates the file but not the folders above it, so this path fails before any
    // program starts.
    std::string const missing = folder / "no/such/folder/log";
    for (int flags : {0, kLaunchWait}) {
        LaunchResult const result = process.Launch("true", missing, nullptr, flags, {}, nullptr, nullptr);
        EXPECT_EQ(result.GetError(), "can't create the redirect output filename '" + missing + "'");
        EXPECT_EQ(result.GetPid(), -1);
        EXPECT_EQ(result.GetStatus(), 127);
    }
}

// The child may share the parent's memory until it execs: it starts with nothing blocked,
// whatever the launching thread blocks and handles, and the launching thread keeps its mask.
TEST(Process, TheChildStartsWithNothingBlockedAndTheParentKeepsItsMask)
{
    struct sigaction counting {};
    // SIGUSR1 gets a handler that does nothing and SIGUSR2 is blocked, so the thread has both
    // kinds of signal state while it launches.
    counting.sa_handler = [](int) {};
    sigemptyset(&counting.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR1, &counting, &before), 0);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

    test::TempFolder folder;
    std::string const file = folder / "status";
    Process process;
    // The waited launch comes first and has finished writing before the detached one starts, so
    // their two lines cannot mix in the shared file.
    for (int flags : {kLaunchWait, 0}) {
        LaunchResult const result =
            process.Launch("grep -E '^SigBlk' /proc/self/status", file, nullptr, flags, {}, nullptr, nullptr);
        EXPECT_GT(result.GetPid(), 0);
        sigset_t now;
        // With a null set pthread_sigmask changes nothing and only reads the mask. SIGUSR2 must
        // still be blocked and SIGUSR1 must not be.
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
        EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
        EXPECT_EQ(sigismember(&now, SIGUSR1), 0);
    }
    std::string const nothing = "SigBlk:\t0000000000000000\n";
    // The detached grep may still be running. Only the size is awaited, two lines of 25 bytes, so
    // a wrong mask fails in the comparison below and not as a timeout.
    EXPECT_TRUE(test::waitUntil([&] { return readFile(file).size() >= 2 * nothing.size(); }));
    EXPECT_EQ(readFile(file), nothing + nothing);

    // The mask and the handler would otherwise carry over to later tests in this process.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(Process, EnvironmentMapOverridesInTheChildOnly)
{
    test::TempFolder folder;
    test::ScopedEnv inherited("ZOK_PROCESS_TEST_VAR", "parent");
    test::ScopedEnv other("ZOK_PROCESS_TEST_OTHER", "kept");
    Process process;
    std::string const file = folder / "env";
    // The single quotes leave the variables to the child's sh. Expanded by the launcher, they
    // would take this process's values and give "parent".
    EXPECT_EQ(waited(process, "sh -c 'echo \"$ZOK_PROCESS_TEST_VAR $ZOK_PROCESS_TEST_OTHER $ZOK_PROCESS_TEST_NEW\"'",
                     file, {{"ZOK_PROCESS_TEST_VAR", "child"}, {"ZOK_PROCESS_TEST_NEW", "new"}})
                  .GetStatus(),
              0);
    // One variable overridden, one inherited and one added: the map is laid over the parent's
    // environment and does not replace it.
    EXPECT_EQ(readFile(file), "child kept new\n");
    EXPECT_STREQ(getenv("ZOK_PROCESS_TEST_VAR"), "parent");
    EXPECT_EQ(getenv("ZOK_PROCESS_TEST_NEW"), nullptr);
}

TEST(Process, PathOfTheEnvironmentMapFindsTheProgram)
{
    test::TempFolder folder;
    std::string const script = folder.Write("bin/zok-test-tool", "#!/bin/sh\necho found\n");
    // Without a #! line execve refuses the file with ENOEXEC, so it runs only if it is then handed
    // to a shell, as execvp does.
    std::string const headerless = folder.Write("bin/zok-test-plain", "echo plain\n");
    chmod(script.c_str(), 0755);
    chmod(headerless.c_str(), 0755);
    Process process;
    std::string const out = folder / "out";
    // The folder is only on the PATH of the map, so a search of this process's PATH would miss it.
    // The first entry does not exist, so the search must go on past it.
    std::map<std::string, std::string> const environment{{"PATH", "/nonexistent:" + folder / "bin"}};
    EXPECT_EQ(waited(process, "zok-test-tool", out, environment).GetStatus(), 0);
    EXPECT_EQ(waited(process, "zok-test-plain", out, environment).GetStatus(), 0);
    EXPECT_EQ(readFile(out), "found\nplain\n");
}

TEST(Process, PeerValuesStayOneLiteralWord)
{
    // Each value holds something that expansion would change, split or refuse, or quotes that
    // could end the quoting early. The empty one must still give a word, or only two words would
    // come back.
    std::string const values[] = {
        "$(touch x)", "`id`", "a b", "*", "~root", "it's", "$HOME", "a;b|c&d>e<f", "line\nfeed", "", "\\", "'\"'", "'", "''", "x''y", "'a'",
    };
    for (auto const& value : values) {
        std::vector<std::string> words;
        ASSERT_TRUE(expandCommandLine("printf %s " + quoteArgument(value), words)) << value;
        EXPECT_EQ(words, (std::vector<std::string>{"printf", "%s", value}));
    }

    // And so it reaches the program.
    test::TempFolder folder;
    std::string const marker = folder / "touched";
    std::string const value = "$(touch " + marker + ") `touch " + marker + "` ; *";
    Process process;
    std::string const out = folder / "out";
    EXPECT_EQ(waited(process, "printf %s " + quoteArgument(value), out).GetStatus(), 0);
    // printf %s adds no newline, so the file holds exactly the bytes of the argument.
    EXPECT_EQ(readFile(out), value);
    EXPECT_EQ(readFile(marker), "");
}

TEST(Process, ExpansionIsShellLike)
{
    test::ScopedEnv variable("ZOK_PROCESS_TEST_WORD", "value");
    std::vector<std::string> words;
    // Quotes group words and are removed, a variable outside them is replaced, and $X in single
    // quotes stays as written.
    ASSERT_TRUE(expandCommandLine("prog \"two words\" $ZOK_PROCESS_TEST_WORD 'single $X'", words));
    EXPECT_EQ(words, (std::vector<std::string>{"prog", "two words", "value", "single $X"}));
    // Expansion to no words counts as failure, so a caller that gets true has a program name in
    // words[0].
    EXPECT_FALSE(expandCommandLine("", words));
    EXPECT_FALSE(expandCommandLine("a && b", words));
}

namespace {

// Drops the log flag and the delay. No command counts as a repair command, so that rule cannot
// hide a failure.
struct RecordingInterpreter : HypervisorInterpreter {
    void PublishError(std::string const& message, bool) override { errors.push_back(message); }
    bool IsRepairCommand(std::string const&) const override { return false; }
    void PushDelayedEvent(JSON::JOStream const& command, double) override { events.push_back(command.ToString()); }
    std::vector<std::string> errors;
    std::vector<std::string> events;
};

} // namespace

TEST(Process, CollectingARecordThatIsNotHeldDoesNothing)
{
    Process process;
    Process::Data record;
    // Built by hand and not by a launch, so the collection does not hold it. Its fields describe
    // an ended, failed, respawnable program, which would be published and queued if it were held.
    record.pid = 1234;
    record.exitCode = 5;
    record.ended = true;
    record.command = "prog";
    record.flags = kLaunchRespawn;
    RecordingInterpreter interpreter;
    int pid = -7;
    std::string command = "unchanged";
    // The result is 0 and not the record's 5, and pid and command keep the values set above.
    EXPECT_EQ(process.GetProcessStatusAndPid(record, pid, command, interpreter, 1.0), 0);
    EXPECT_EQ(pid, -7);
    EXPECT_EQ(command, "unchanged");
    EXPECT_TRUE(interpreter.errors.empty());
    EXPECT_TRUE(interpreter.events.empty());
}

namespace {

// Someone set ended children to be ignored after the supervisor was made: the
// system reaps them and no exit code can be learnt.
int launchWithEndsIgnored()
{
    Process process;
    // The setting holds for the whole process and would spoil other tests' waits, so this function
    // runs as a child role of its own.
    signal(SIGCHLD, SIG_IGN);
    LaunchResult const waitedFor = waited(process, "sh -c 'exit 3'");
    LaunchResult const detached = process.Launch("true", {}, nullptr, 0, {}, nullptr, nullptr);
    // One key=value pair a line, read back by name in the test that runs this role.
    std::printf("status=%d\nerror=%s\npid=%d\ndetachedStatus=%d\ndetachedPid=%d\n", waitedFor.GetStatus(),
                waitedFor.GetError().c_str(), waitedFor.GetPid(), detached.GetStatus(), detached.GetPid());
    return 0;
}

// Ties the name to the function. runChild must be given exactly this text.
test::ChildRole const endsIgnored("process-ends-ignored", launchWithEndsIgnored);

} // namespace

TEST(Process, WaitedLaunchWhoseEndGoesUnseenIsNoSuccess)
{
    test::ChildResult const child = test::runChild("process-ends-ignored");
    ASSERT_EQ(child.exitCode, 0);
    auto values = child.Values();
    // The program ended with 3, but the system discarded that code. The launch gives 127 and the
    // error of waitpid, so the caller does not take the end for a success.
    EXPECT_EQ(values["status"], "127");
    EXPECT_EQ(values["error"], getLastErrorMessage("waitpid", ECHILD));
    EXPECT_GT(std::stoi(values["pid"]), 0);
    // A detached program runs all the same; only its intermediate process went unseen.
    EXPECT_EQ(values["detachedStatus"], "0");
    EXPECT_GT(std::stoi(values["detachedPid"]), 0);
}

TEST(Process, BoxedLaunchRuns)
{
    Boxing box("pool", nullptr, 1, 2, 3);
    EXPECT_EQ(box.GetName(), "pool");
    // A null mount point reads back as an empty string.
    EXPECT_EQ(box.GetMountPoint(), "");
    Process process;
    LaunchResult const result = process.Launch("true", {}, nullptr, kLaunchWait, {}, &box, nullptr);
    EXPECT_EQ(result.GetError(), "");
    EXPECT_EQ(result.GetStatus(), 0);
}

namespace {

// Launches while other threads allocate, format times and write through stdio, whose
// locks a child of a threaded process must never need.
int launchUnderLoad()
{
    std::atomic<bool> done{false};
    FILE* sink = std::fopen("/dev/null", "w");
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them, as they are joined below.
        busy.emplace_back([&, t] {
            unsigned n = 0;
            while (!done) {
                // Sixteen strings of 64 to 575 characters, allocated and freed in each round, keep
                // the allocator's locks busy. localtime_r and fprintf do the same for those of the
                // time zone and stdio.
                std::vector<std::string> garbage(16, std::string(64 + (n++ % 512), 'x'));
                std::time_t const now = std::time(nullptr);
                std::tm local{};
                localtime_r(&now, &local);
                std::fprintf(sink, "thread %d line %u %s\n", t, n, garbage.back().c_str());
            }
        });
    }
    Process process;
    int failures = 0;
    std::thread other([&] {
        // A second Process launches detached programs from another thread, so launches also run
        // alongside each other.
        Process second;
        for (int i = 0; i < 50; ++i)
            if (second.Launch("true", "/dev/null", nullptr, 0, {{"A", "b"}}, nullptr, nullptr).GetStatus() != 0)
                ++failures;
    });
    for (int i = 0; i < 100; ++i) {
        LaunchResult const result = process.Launch("sh -c 'exit 2'", {}, nullptr, kLaunchWait, {}, nullptr, nullptr);
        if (result.GetStatus() != 2)
            ++failures;
    }
    // The launching thread is joined before done is set, so the load lasts until the last launch.
    other.join();
    done = true;
    for (auto& thread : busy)
        thread.join();
    // Closed only after the threads that write to it have been joined.
    std::fclose(sink);
    std::printf("failures=%d\n", failures);
    return 0;
}

test::ChildRole const underLoad("process-launch-under-load", launchUnderLoad);

} // namespace

TEST(Process, ManyLaunchesWhileOtherThreadsAllocateAndLog)
{
    // The last argument limits the run. A launch that hangs on a lock held by another thread shows
    // as timedOut and does not block the whole test program.
    test::ChildResult const child = test::runChild("process-launch-under-load", {}, 90000);
    ASSERT_TRUE(child.started);
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.Values()["failures"], "0");
}
