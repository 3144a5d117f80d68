#include "ZOKAdaptiveMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace ZOK;

// Holders that now and then keep it long enough for the others to go to sleep: every
// increment is still counted once, and every sleeper is woken.
TEST(AdaptiveMutex, ExcludesAndWakesSleepers)
{
    AdaptiveMutex mutex;
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard lock(mutex);
                long seen = counter;
                if ((i + t) % 2000 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                counter = seen + 1;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

TEST(AdaptiveMutex, TryLockFailsOnlyWhileHeld)
{
    AdaptiveMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    std::atomic<bool> got{true};
    std::thread other([&] { got = mutex.try_lock(); });
    other.join();
    EXPECT_FALSE(got.load());
    mutex.unlock();
    std::thread again([&] {
        got = mutex.try_lock();
        if (got)
            mutex.unlock();
    });
    again.join();
    EXPECT_TRUE(got.load());
}
