/*
 * These tests check the readings of processor, memory, disk and process state. Calculations and
 * parsers get fixed input with known results, while live readings are compared with the kernel's
 * own figures or held to plausible bounds. Failure cases preset the outputs to odd values, because
 * some functions clear them and others leave them alone. The process tests fork children, and each
 * child must be killed and reaped before its test ends.
 */
#include "ZOKProbes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(Probes, Cores)
{
    EXPECT_GE(ZOK::Cpu::GetNbCores(), 1u);
    EXPECT_EQ(ZOK::Cpu::GetNbCores(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(Probes, LoadAverage)
{
    ZOK::Cpu cpu;
    double load = 0;
    ASSERT_EQ(getloadavg(&load, 1), 1);
    double const perCore = cpu.GetLoadAverage();
    // A load that cannot be read shows up as a negative number, so this also checks that the
    // reading worked.
    EXPECT_GE(perCore, 0.0);
    // The kernel's load changes between two readings, but not by much.
    EXPECT_NEAR(perCore, load / ZOK::Cpu::GetNbCores(), 2.0);

    struct Case {
        bool readable;
        double load;
        unsigned cores;
        double expected;
    } const cases[] = {
        {true, 4.0, 8, 0.5},
        {true, 0.0, 1, 0.0},
        {false, 7.0, 4, -0.25},
        {true, 3.0, 0, 3.0}, // a core count of 0 counts as 1
    };
    // An unreadable load counts as -1 whatever value came with it, still divided by the cores: -1
    // / 4 gives -0.25.
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(ZOK::details::loadPerCore(c.readable, c.load, c.cores), c.expected);
}

TEST(Probes, CpuUsageWindow)
{
    // Both the constructor and Update take idle time first, then total. Usage is the share of the
    // total's growth that was not idle: from (100, 1000) to (150, 1100) idle grew by 50 of 100, so
    // 50 %. A step of 5 or 9 is too short and must not move the window's start; measured from
    // 1005, that same reading would give 100 %.
    ZOK::Cpu cpu(100, 1000);
    EXPECT_EQ(cpu.Update(150, 1005), 0.0) << "too soon: last usage";
    EXPECT_DOUBLE_EQ(cpu.Update(150, 1100), 50.0) << "window kept from 1000";
    EXPECT_DOUBLE_EQ(cpu.Update(150, 1109), 50.0) << "too soon again";
    EXPECT_DOUBLE_EQ(cpu.Update(250, 1200), 0.0) << "all idle";
    EXPECT_DOUBLE_EQ(cpu.Update(250, 1300), 100.0) << "all busy";
    EXPECT_DOUBLE_EQ(cpu.Update(0, 0), 100.0) << "counters going back keep the last usage";
    // The total grew by 10 since 1300, which is enough to measure. The (0, 0) reading before it
    // was not taken as a new start, or the result would be about 62.
    EXPECT_DOUBLE_EQ(cpu.Update(500, 1310), 0.0) << "idle grew past total: 0, not negative";

    // The first reading may come too soon after construction to measure anything, so only its
    // range can be checked.
    ZOK::Cpu live;
    double const first = live.GetValue();
    EXPECT_GE(first, 0.0);
    EXPECT_LE(first, 100.0);
}

TEST(Probes, SystemTimesParsing)
{
    uint64_t idle = 0, total = 0;
    ASSERT_TRUE(ZOK::details::parseSystemTimes(
        "cpu  10 20 30 40 50 60 70 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n", idle, total));
    EXPECT_EQ(idle, 40u);
    // Only the first four fields add up to the total, here 100, and the fourth is the idle time.
    // The fields from 50 on are left out.
    EXPECT_EQ(total, 10u + 20 + 30 + 40);
    // The line of a single core must not pass for the sum over all cores.
    EXPECT_FALSE(ZOK::details::parseSystemTimes("cpu0 1 2 3 4\n", idle, total));
    EXPECT_FALSE(ZOK::details::parseSystemTimes("cpu  1 2\n", idle, total));
    EXPECT_FALSE(ZOK::details::parseSystemTimes("", idle, total));

    ZOK::getSystemTimes(idle, total);
    EXPECT_GT(total, 0u);
    EXPECT_LE(idle, total);
}

TEST(Probes, MemInfoParsing)
{
    uint64_t free = 1, total = 1;
    ASSERT_TRUE(ZOK::details::parseMemInfo("MemTotal:       16777216 kB\n"
                                           "MemFree:         1048576 kB\n"
                                           "MemAvailable:    8000000 kB\n",
                                           free, total));
    // The values are in KiB: 16777216 * 1024 is 16 << 30. Free memory comes from MemFree, not from
    // the larger MemAvailable.
    EXPECT_EQ(total, 16ull << 30);
    EXPECT_EQ(free, 1ull << 30);

    // Total read, free missing: false, total kept.
    EXPECT_FALSE(ZOK::details::parseMemInfo("MemTotal: 2048 kB\n", free, total));
    EXPECT_EQ(total, 2048u * 1024);
    // The variable still held 1 << 30 from the parse above, so 0 shows that the outputs are reset
    // before reading.
    EXPECT_EQ(free, 0u);
    EXPECT_FALSE(ZOK::details::parseMemInfo("garbage\n:\nMemFree: x kB", free, total));
    EXPECT_EQ(total, 0u);

    // A total of 0 never divides.
    ASSERT_TRUE(ZOK::details::parseMemInfo("MemTotal: 0 kB\nMemFree: 0 kB\n", free, total));
    EXPECT_EQ(ZOK::details::memoryLoadInPercent(free, total), 0.0);
    EXPECT_EQ(ZOK::details::memoryLoadInPercent(5, 0), 0.0);
    EXPECT_DOUBLE_EQ(ZOK::details::memoryLoadInPercent(25, 100), 75.0);
}

// Reads a value straight from the kernel as a second source to compare with; 0 means the key was
// not found. The loop expects name, number and unit, so only keys ahead of the first line without
// a unit can be found. MemTotal stands at the top.
uint64_t memInfoKiB(char const* key)
{
    std::ifstream in("/proc/meminfo");
    std::string name;
    uint64_t value = 0;
    std::string unit;
    while (in >> name >> value >> unit)
        if (name == std::string(key) + ":")
            return value;
    return 0;
}

TEST(Probes, PhysicalMemoryMatchesTheKernel)
{
    int freeMB = 0, totalMB = 0;
    ASSERT_TRUE(ZOK::getPhysicalMemoryInMB(freeMB, totalMB));
    // Shifting by 10 turns KiB into MiB and rounds down, as the tested function must do too.
    EXPECT_EQ(static_cast<uint64_t>(totalMB), memInfoKiB("MemTotal") >> 10);
    EXPECT_GT(freeMB, 0);
    EXPECT_LE(freeMB, totalMB);

    uint64_t free = 0, total = 0;
    ASSERT_TRUE(ZOK::getPhysicalMemory(free, total));
    EXPECT_EQ(total, memInfoKiB("MemTotal") * 1024);

    double const load = ZOK::getPhysicalMemoryLoadInPercent();
    EXPECT_GT(load, 0.0);
    EXPECT_LT(load, 100.0);
}

TEST(Probes, ProcessMemory)
{
    uint64_t bytes = 0;
    ASSERT_TRUE(ZOK::getProcessMemory(bytes));
    EXPECT_GT(bytes, 0u);
    int mb = -1;
    ASSERT_TRUE(ZOK::getProcessMemoryInMB(mb));
    EXPECT_GE(mb, 0);

    // Asking by explicit id fails here even for the own process, and the 7s show that the outputs
    // are set to 0.
    bytes = 7;
    mb = 7;
    EXPECT_FALSE(ZOK::getProcessMemory(bytes, getpid()));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(ZOK::getProcessMemoryInMB(mb, getpid()));
    EXPECT_EQ(mb, 0);
}

TEST(Probes, NothingMeasuredReportsNothing)
{
    unsigned r = 7, w = 7;
    EXPECT_FALSE(ZOK::getComputerDiskUsage(r, w));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(w, 0u);
    ZOK::NetworkUsage net;
    EXPECT_TRUE(net.GetUsage().empty());
}

TEST(Probes, StorageSpace)
{
    uint64_t available = 0, total = 0;
    ASSERT_TRUE(ZOK::getStorageSpace(available, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(available, total);
    ASSERT_TRUE(ZOK::getStorageSpace("/tmp", available, total));
    EXPECT_GT(total, 0u);

    // Unlike the memory functions, this one leaves its outputs as they were when it fails.
    available = 3;
    total = 4;
    EXPECT_FALSE(ZOK::getStorageSpace("/no/such/folder/here", available, total));
    EXPECT_EQ(available, 3u) << "untouched";
    EXPECT_EQ(total, 4u);
}

TEST(Probes, Processes)
{
    EXPECT_TRUE(ZOK::isProcessAlive(getpid()));
    for (int pid : {0, -1, -12345})
        EXPECT_FALSE(ZOK::isProcessAlive(pid)) << pid;
    // The kill system call reads 0 as the caller's process group and -1 as every process it may
    // signal, so these ids must be refused before they get there.
    EXPECT_FALSE(ZOK::killProcess(0));
    EXPECT_FALSE(ZOK::killProcess(-1));

    std::string self;
    ASSERT_TRUE(ZOK::getProcessName(getpid(), self));
    EXPECT_NE(self.find("ZOKProbesTest"), std::string::npos) << self;
    EXPECT_EQ(self.front(), '/');
    std::string name = "untouched";
    EXPECT_FALSE(ZOK::getProcessName(-1, name));
    EXPECT_EQ(name, "untouched");

    // The child sleeps until it is killed. Since it never calls exec, it keeps the parent's
    // program path, which is why childName equals self. _exit keeps it from running the parent's
    // exit handlers should pause return.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::string childName;
    EXPECT_TRUE(ZOK::checkProcess(child, &childName, false));
    EXPECT_EQ(childName, self);
    EXPECT_TRUE(ZOK::killProcess(child));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The id is gone only because waitpid has reaped the child; a killed child that is not yet
    // reaped still counts as alive.
    EXPECT_FALSE(ZOK::isProcessAlive(child));
    EXPECT_FALSE(ZOK::checkProcess(child, nullptr, true));
}

// A process has ended once it is gone or only waits to be reaped; one that runs has not.
TEST(Probes, AProcessHasEndedOnceItOnlyWaitsToBeReaped)
{
    EXPECT_FALSE(ZOK::hasProcessEnded(getpid()));
    EXPECT_FALSE(ZOK::hasProcessEnded(0));
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(ZOK::hasProcessEnded(child));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Not reaped yet: a zombie, which holds nothing any more.
    bool ended = false;
    // kill returns before the child is necessarily dead, so this polls for up to 1000 * 10 ms,
    // about ten seconds.
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ZOK::hasProcessEnded(child);
        if (!ended)
            usleep(10000);
    }
    EXPECT_TRUE(ended);
    // The two questions differ for a zombie: its id still exists, so it is alive by this test and
    // yet has ended.
    EXPECT_TRUE(ZOK::isProcessAlive(child));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(ZOK::hasProcessEnded(child));
}

} // namespace
