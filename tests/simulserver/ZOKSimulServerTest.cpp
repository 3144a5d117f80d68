// The simulation server: its bookkeeping of simulated tasks on a clock the test sets (a
// hypervisor's load, tasks that progress and end, children's tasks taken over, sums that
// stay in range, a long list of children), and the program itself without a hypervisor.
#include "ZOKSimulTasks.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestFiles.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Adjacent string literals are joined at compile time, so BRANNOCK_BINARY_DIR must be a macro that
// expands to a quoted string.
std::string const kProgram = BRANNOCK_BINARY_DIR "/programs/simulserver/ZOKSimulServerNode";

// Times are in seconds while task durations are in milliseconds: a task of 2000 added at kT0 ends
// at kT0 + 2.
constexpr double kT0 = 1000;
// Some tests spell this pid as a literal 40 inside their JSON text, so a new value has to be
// changed there too.
constexpr int kHypervisor = 40;

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value; bad text is reported and the test goes on.
JSON::JIStream json(std::string const& text)
{
    JSON::JIStream parsed;
    EXPECT_TRUE(parsed.Parse(text)) << text;
    return parsed;
}

std::string task(double cpu, long long ram, double duration, int pid)
{
    JSON::JOStream out;
    out.Add("cpuUse", cpu);
    out.Add("ramUseInMB", ram);
    out.Add("duration", duration);
    out.Add("pid", pid);
    return out.ToMessage().AsString().ConvertToNarrow();
}

// The answer's text to "getSimulLoad?" of pid with children pids, asked at now.
std::string ask(SimulTasks& tasks, double now, int pid = kHypervisor, std::string const& pids = "[]")
{
    JSON::JOStream answer;
    // A question changes the tasks as well as reading them: it advances their progress to now,
    // drops finished ones and moves children's tasks. The order of the calls in a test therefore
    // matters. The total of 8192 must match the one in load().
    tasks.Answer(json(R"({"_":"getSimulLoad?","totalMemoryInMB":8192,"pid":)" + std::to_string(pid) +
                      R"(,"pids":)" + pids + "}"),
                 now, answer);
    return answer.ToMessage().AsString().ConvertToNarrow();
}

// The figures are passed as text so that a test can expect "null" or the exact limits of a 64-bit
// integer.
std::string load(char const* cpu, char const* used)
{
    // The writer's keys go in byte order.
    return std::string(R"({"_":"getSimulLoad!","cpuLoad":)") + cpu + R"(,"totalMemoryInMB":8192,"usedMemoryInMB":)" +
           used + "}";
}

} // namespace

TEST(SimulTasks, ATaskCountsUntilItsDurationHasPassedThenEnds)
{
    SimulTasks tasks;
    EXPECT_EQ(ask(tasks, kT0), load("0", "0")) << "no task";
    tasks.Add(json(task(0.5, 100, 2000, kHypervisor)), kT0);
    EXPECT_EQ(ask(tasks, kT0 + 1), load("0.5", "100"));
    EXPECT_EQ(ask(tasks, kT0 + 1.9), load("0.5", "100"));
    ASSERT_EQ(tasks.TasksOf(kHypervisor).size(), 1u);
    // 1900 of the 2000 ms have passed over two questions; the tolerance absorbs rounding in the
    // clock's fractions.
    EXPECT_NEAR(tasks.TasksOf(kHypervisor)[0].remainingMs, 100, 1e-6);
    // The question that finds it done still counts it, and removes it.
    EXPECT_EQ(ask(tasks, kT0 + 2), load("0.5", "100"));
    EXPECT_TRUE(tasks.TasksOf(kHypervisor).empty());
    EXPECT_EQ(ask(tasks, kT0 + 3), load("0", "0"));
}

TEST(SimulTasks, BeyondOneProcessorEveryTaskSlowsDown)
{
    SimulTasks tasks;
    tasks.Add(json(task(1, 10, 2000, kHypervisor)), kT0);
    tasks.Add(json(task(1, 20, 2000, kHypervisor)), kT0);
    // The load of 2 is shared by one processor, so 2 s of clock time take only 1000 ms off each
    // task.
    EXPECT_EQ(ask(tasks, kT0 + 2), load("2", "30"));
    ASSERT_EQ(tasks.TasksOf(kHypervisor).size(), 2u);
    for (SimulTask const& t : tasks.TasksOf(kHypervisor))
        EXPECT_NEAR(t.remainingMs, 1000, 1e-6) << "half speed";
    EXPECT_EQ(ask(tasks, kT0 + 4), load("2", "30"));
    EXPECT_TRUE(tasks.TasksOf(kHypervisor).empty());
}

TEST(SimulTasks, ChildrensTasksBecomeTheHypervisorsForGood)
{
    SimulTasks tasks;
    // Durations of 1e9 ms keep every task alive throughout, and the processor shares are binary
    // fractions, so their sums print exactly.
    tasks.Add(json(task(0.25, 100, 1e9, 7)), kT0);
    tasks.Add(json(task(0.25, 200, 1e9, 9)), kT0);
    tasks.Add(json(task(0.5, 400, 1e9, 8)), kT0);
    tasks.Add(json(task(0.125, 1, 1e9, kHypervisor)), kT0);
    // Unlisted 8 stays its own; the hypervisor naming itself changes nothing.
    EXPECT_EQ(ask(tasks, kT0, kHypervisor, "[9,7,40,1234]"), load("0.625", "301"));
    // The hypervisor's own task and those of 7 and 9 give 0.125 + 0.25 + 0.25 = 0.625 and 1 + 100
    // + 200 = 301 MB. 1234 has no tasks and adds nothing.
    ASSERT_EQ(tasks.TasksOf(kHypervisor).size(), 3u);
    // Index 0 is the hypervisor's own task. 7 comes before 9 although the question listed 9 first.
    EXPECT_EQ(tasks.TasksOf(kHypervisor)[1].ramUseInMB, 100) << "in ascending order of the children";
    EXPECT_EQ(tasks.TasksOf(kHypervisor)[2].ramUseInMB, 200);
    EXPECT_TRUE(tasks.TasksOf(7).empty());
    EXPECT_EQ(tasks.TasksOf(8).size(), 1u);
    EXPECT_EQ(ask(tasks, kT0 + 1), load("0.625", "301")) << "the children are gone";
    // Another hypervisor asks for its own process only.
    EXPECT_EQ(ask(tasks, kT0 + 1, 8), load("0.5", "400"));
}

TEST(SimulTasks, TaskRecordsReadWhatTheyHave)
{
    SimulTasks tasks;
    tasks.Add(json(R"({"_":"somethingElse"})"), kT0);
    ASSERT_EQ(tasks.TasksOf(0).size(), 1u);
    SimulTask const& zero = tasks.TasksOf(0)[0];
    EXPECT_EQ(zero.cpuUse, 0);
    EXPECT_EQ(zero.ramUseInMB, 0);
    EXPECT_EQ(zero.remainingMs, 0);
    EXPECT_EQ(zero.lastUpdate, kT0);
    // Wrong types read as 0; the task is still recorded.
    tasks.Add(json(R"({"cpuUse":"much","ramUseInMB":[1],"duration":{},"pid":"40"})"), kT0);
    // The pid "40" is a string, so it too reads as 0 and the record joins the first one.
    EXPECT_EQ(tasks.TasksOf(0).size(), 2u);
}

TEST(SimulTasks, SumsStayInRange)
{
    struct Case {
        char const* name;
        double cpu;
        long long ram;
        char const* cpuText;
        char const* usedText;
    };
    // Three times 2^62 passes 2^63 - 1, so the sum stops at the limit instead of wrapping round;
    // 3e308 is beyond the largest double, about 1.8e308, and is written as null.
    Case const cases[] = {
        {"2^62 MB three times", 1, 4611686018427387904LL, "3", "9223372036854775807"},
        {"-2^62 MB three times", 1, -4611686018427387904LL, "3", "-9223372036854775808"},
        {"processors beyond a double", 1e308, 1, "null", "3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SimulTasks tasks;
        for (int i = 0; i < 3; ++i)
            tasks.Add(json(task(c.cpu, c.ram, 1e9, kHypervisor)), kT0);
        EXPECT_EQ(ask(tasks, kT0 + 1), load(c.cpuText, c.usedText));
        EXPECT_EQ(tasks.TasksOf(kHypervisor).size(), 3u);
    }
    // Opposite infinities make no number: no task progresses faster for it.
    SimulTasks tasks;
    tasks.Add(json(R"({"cpuUse":1e400,"duration":1000,"pid":40})"), kT0);
    tasks.Add(json(R"({"cpuUse":-1e400,"duration":1000,"pid":40})"), kT0);
    EXPECT_EQ(ask(tasks, kT0 + 0.5), load("null", "0"));
    ASSERT_EQ(tasks.TasksOf(kHypervisor).size(), 2u);
    // Half a second takes 500 of the 1000 ms, which is normal speed, even though the summed load
    // is not a number.
    EXPECT_NEAR(tasks.TasksOf(kHypervisor)[0].remainingMs, 500, 1e-6);
}

TEST(SimulTasks, AHundredThousandChildrenInOneWalk)
{
    SimulTasks tasks;
    // Only odd pids get a task, 50000 of 1 MB each, while the question lists all 100000 in
    // descending order; half the listed children thus have nothing to hand over.
    for (int pid = 1; pid <= 100000; pid += 2)
        tasks.Add(json(task(0, 1, 1e9, pid)), kT0);
    std::string pids = "[";
    for (int pid = 100000; pid >= 1; --pid)
        pids += std::to_string(pid) + (pid > 1 ? "," : "]");
    EXPECT_EQ(ask(tasks, kT0, 200000, pids), load("0", "50000"));
    EXPECT_EQ(tasks.TasksOf(200000).size(), 50000u);
    EXPECT_TRUE(tasks.TasksOf(99999).empty());
}

TEST(SimulServerProgram, WithoutAHypervisorItPrintsTheBannerAndFails)
{
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    std::string output;
    EXPECT_EQ(run({kProgram}, &output), 1);
    // The title line is as wide as the rule: 33 + 12 + 34 = 79 characters, counting the two spaces
    // on each side of the name.
    std::string const rule(79, '#');
    EXPECT_EQ(output, "##\n##\n##\n" + rule + "\n" + std::string(33, '#') + "  GRIDLOOM  " + std::string(34, '#') +
                          "\n##\n## This executable is only launched using simulation.\n");
}

TEST(SimulServerProgram, AHypervisorThatIsNotThereFailsTheLaunch)
{
    int port = -1;
    {
        // The listener lives only in this block. Its port number outlasts it, which gives a port
        // that was just free and where nothing should be listening.
        TestListener closed;
        port = closed.Port();
    }
    ScopedEnv named("ZOK_HYPERVISOR_PORT", std::to_string(port));
    std::string output;
    // 255 is what an exit status of -1 becomes in eight bits, and it differs from the 1 returned
    // when no port is named.
    EXPECT_EQ(run({kProgram}, &output), 255) << output;
}
