/*
 * Checks that TaskImpl runs a function on its own thread and waits for it both in Join and on
 * destruction, and that setThreadName gives a thread a label the system accepts. The task tests
 * share setFlagSlowly, whose late store shows whether the wait took place.
 */
#include "ZOKTask.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>

using ZOK::TaskImpl;
using ZOK::test::waitUntil;

namespace {

void setFlagSlowly(void* p)
{
    // Without this delay the flag could be set in time even if nothing waited for the function.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    static_cast<std::atomic<int>*>(p)->store(1);
}

TEST(Task, RunsTheFunctionWithItsArgument)
{
    std::atomic<int> flag{0};
    TaskImpl task(setFlagSlowly, &flag);
    EXPECT_TRUE(task.Started());
    task.SetName("ignored");
    task.Join();
    EXPECT_EQ(flag.load(), 1);
    task.Join(); // joined already: nothing to wait for
}

TEST(Task, DestroyingWaitsForTheFunction)
{
    std::atomic<int> flag{0};
    {
        // The inner scope ends the task before the flag is read.
        TaskImpl task(setFlagSlowly, &flag);
    }
    EXPECT_EQ(flag.load(), 1);
}

TEST(Task, NullFunctionStartsNothing)
{
    TaskImpl task(nullptr, nullptr);
    EXPECT_FALSE(task.Started());
    task.Join();
}

std::string labelOf(std::thread& t)
{
    char buf[64] = {};
    pthread_getname_np(t.native_handle(), buf, sizeof buf);
    return buf;
}

TEST(Task, ThreadLabels)
{
    // A label holds 15 bytes: "ServiceController" has 17 and loses two, while 14 bytes plus a
    // two-byte letter make 16, so the whole letter goes.
    struct Case {
        char const* name;
        char const* label;
    } const cases[] = {
        {"Hypervisor I/O", "Hypervisor I/O"},
        {"ServiceController", "ServiceControll"},
        {"poolname_______\xc3\xa9", "poolname_______"},
        {"poolname______\xc3\xa9x", "poolname______"}, // the two-byte letter does not fit
        {"pool\xc3\xa9", "pool\xc3\xa9"},
    };
    for (auto const& c : cases) {
        std::atomic<bool> done{false};
        // Keeps the thread alive while its label is read.
        std::thread t([&] { waitUntil([&] { return done.load(); }); });
        ZOK::setThreadName(t, c.name);
        EXPECT_EQ(labelOf(t), c.label) << c.name;
        ZOK::setThreadName(t, nullptr); // no effect
        EXPECT_EQ(labelOf(t), c.label);
        done = true;
        t.join();
    }
    std::thread notStarted;
    ZOK::setThreadName(notStarted, "x"); // no effect, no crash
}

} // namespace
