#include "ZOKSemaphore.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using ZOK::Semaphore;
using ZOK::test::waitUntil;

namespace {

TEST(Semaphore, CountsSignals)
{
    Semaphore s;
    EXPECT_EQ(s.TimedWait(0), ZOK::E_ABORT);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.Signal(), ZOK::S_OK);
    EXPECT_EQ(s.Wait(), ZOK::S_OK);
    EXPECT_EQ(s.TimedWait(0), ZOK::S_OK);
    EXPECT_EQ(s.TimedWait(1500), ZOK::S_OK);
    EXPECT_EQ(s.TimedWait(0), ZOK::E_ABORT);
}

TEST(Semaphore, TimedWaitRunsOut)
{
    Semaphore s;
    EXPECT_EQ(s.TimedWait(30), ZOK::E_ABORT);
    EXPECT_EQ(s.TimedWait(1001), ZOK::E_ABORT);
    EXPECT_EQ(s.Waiting(), 0u);
    EXPECT_EQ(s.TimedWait(-1), ZOK::E_FAIL);
}

// Each waiter starts only once the previous one is blocked; each Signal then wakes
// the longest waiter, including past one that gave up on its time limit.
TEST(Semaphore, WakesWaitersInArrivalOrder)
{
    constexpr int kWaiters = 6;
    constexpr int kQuitter = 2;
    Semaphore s;
    std::mutex m;
    std::vector<int> woken;
    std::atomic<ZOK::Result> quitterResult{ZOK::S_OK};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            if (i == kQuitter) {
                quitterResult = s.TimedWait(200);
                return;
            }
            if (s.Wait() == ZOK::S_OK) {
                std::lock_guard<std::mutex> lock(m);
                woken.push_back(i);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return s.Waiting() == unsigned(i + 1); }));
    }
    threads[kQuitter].join();
    EXPECT_EQ(quitterResult.load(), ZOK::E_ABORT);

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) {
        if (i == kQuitter)
            continue;
        expected.push_back(i);
        EXPECT_EQ(s.Signal(), ZOK::S_OK);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return woken.size() == expected.size();
        }));
    }
    for (auto& t : threads)
        if (t.joinable())
            t.join();
    EXPECT_EQ(woken, expected);
}

std::atomic<int> signalsCaught{0};
void onSignal(int) { ++signalsCaught; }

// A signal that interrupts a wait (no SA_RESTART) is neither reported as a failure nor
// taken for the time running out: the wait goes on and still gets the count.
class SemaphoreSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_), 0);
    }
    void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

    // Interrupts thread t several times while it is blocked on s.
    void Interrupt(Semaphore& s, std::thread& t)
    {
        ASSERT_TRUE(waitUntil([&] { return s.Waiting() == 1; }));
        for (int i = 0; i < 5; ++i) {
            int before = signalsCaught;
            ASSERT_EQ(pthread_kill(t.native_handle(), SIGUSR1), 0);
            ASSERT_TRUE(waitUntil([&] { return signalsCaught > before; }));
        }
        EXPECT_EQ(s.Waiting(), 1u);
    }

    struct sigaction old_{};
};

TEST_F(SemaphoreSignals, TimedWaitRetriesAfterSignal)
{
    Semaphore s;
    std::atomic<ZOK::Result> rc{1};
    std::thread waiter([&] { rc = s.TimedWait(60000); });
    Interrupt(s, waiter);
    EXPECT_EQ(rc.load(), 1) << "the wait ended on a signal";
    s.Signal();
    waiter.join();
    EXPECT_EQ(rc.load(), ZOK::S_OK);
}

TEST_F(SemaphoreSignals, WaitRetriesAfterSignal)
{
    Semaphore s;
    std::atomic<ZOK::Result> rc{1};
    std::thread waiter([&] { rc = s.Wait(); });
    Interrupt(s, waiter);
    EXPECT_EQ(rc.load(), 1) << "the wait ended on a signal";
    s.Signal();
    waiter.join();
    EXPECT_EQ(rc.load(), ZOK::S_OK);
}

TEST_F(SemaphoreSignals, InterruptedTimedWaitStillRunsOut)
{
    Semaphore s;
    std::atomic<ZOK::Result> rc{1};
    std::thread waiter([&] { rc = s.TimedWait(300); });
    while (rc.load() == 1) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_GT(signalsCaught.load(), 0);
    EXPECT_EQ(rc.load(), ZOK::E_ABORT);
}

TEST(Semaphore, ManySignallersAndWaiters)
{
    constexpr int kThreads = 8, kRounds = 2000;
    Semaphore s;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r)
                if (s.Wait() == ZOK::S_OK)
                    ++taken;
        });
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r)
                s.Signal();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), kThreads * kRounds);
    EXPECT_EQ(s.TimedWait(0), ZOK::E_ABORT);
}

// A waiter may destroy the semaphore as soon as its wait returns, while the
// signalling thread is still inside Signal: the signal must not touch it after
// handing the count over (ASan reports it otherwise).
TEST(Semaphore, WaiterMayDestroyItOnceWoken)
{
    for (int i = 0; i < 2000; ++i) {
        auto* s = new Semaphore;
        std::thread signaller([s] { s->Signal(); });
        EXPECT_EQ(i % 2 ? s->Wait() : s->TimedWait(5000), ZOK::S_OK);
        delete s;
        signaller.join();
    }
}

// Counts are conserved under short timed waits, Signal(n) and blocked waiters.
TEST(Semaphore, CountsAreKeptUnderTimedWaitsAndManySignals)
{
    for (int round = 0; round < 10; ++round) {
        Semaphore s;
        std::atomic<long> taken{0}, given{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < 6; ++i)
            ts.emplace_back([&, i] {
                while (!stop.load()) {
                    ZOK::Result rc = (i % 3 == 0) ? s.TimedWait(1) : (i % 3 == 1 ? s.TimedWait(0) : s.TimedWait(3));
                    if (rc == ZOK::S_OK)
                        ++taken;
                }
            });
        for (int i = 0; i < 3; ++i)
            ts.emplace_back([&, i] {
                std::mt19937 r(i + round);
                for (int k = 0; k < 3000; ++k) {
                    unsigned n = r() % 4;
                    if (s.Signal(n) == ZOK::S_OK)
                        given += n;
                    if (r() % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(r() % 200));
                }
            });
        for (size_t i = 6; i < ts.size(); ++i)
            ts[i].join();
        stop = true;
        for (int i = 0; i < 6; ++i)
            ts[i].join();
        long left = 0;
        while (s.TimedWait(0) == ZOK::S_OK)
            ++left;
        ASSERT_EQ(taken.load() + left, given.load()) << round;
        ASSERT_EQ(s.Waiting(), 0u);
    }
}

// The waiter blocks (slow path), is granted, and destroys the semaphore at once.
TEST(Semaphore, BlockedWaiterMayDestroyItOnceGranted)
{
    for (int i = 0; i < 300; ++i) {
        auto* s = new Semaphore;
        std::thread signaller([s] {
            while (s->Waiting() == 0)
                std::this_thread::yield();
            s->Signal(2);
        });
        EXPECT_EQ(i % 2 ? s->Wait() : s->TimedWait(5000), ZOK::S_OK);
        signaller.join();
        delete s;
    }
}

// A wake-up left to a Wakeup: blocked waiters are granted at once, woken when it goes,
// and one of them may destroy the semaphore before that (ASan reports a late touch).
TEST(Semaphore, GrantedWaitersAreWokenWhenTheWakeupGoes)
{
    for (int round = 0; round < 200; ++round) {
        auto* s = new Semaphore;
        std::atomic<int> done{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&, i] {
                EXPECT_EQ(i ? s->Wait() : s->TimedWait(10000), ZOK::S_OK);
                ++done;
            });
        ASSERT_TRUE(waitUntil([&] { return s->Waiting() == 2; }));
        {
            Semaphore::Wakeup later;
            EXPECT_EQ(s->Signal(3, later), ZOK::S_OK);
            EXPECT_EQ(s->Waiting(), 0u);
        }
        ASSERT_TRUE(waitUntil([&] { return done == 2; }));
        for (auto& t : waiters)
            t.join();
        // The count left over is kept.
        EXPECT_EQ(s->TimedWait(0), ZOK::S_OK);
        EXPECT_EQ(s->TimedWait(0), ZOK::E_ABORT);
        delete s;
    }
    for (int round = 0; round < 300; ++round) {
        auto* s = new Semaphore;
        std::thread waiter([s] {
            EXPECT_EQ(s->Wait(), ZOK::S_OK);
            delete s;
        });
        ASSERT_TRUE(waitUntil([&] { return s->Waiting() == 1; }));
        {
            Semaphore::Wakeup later;
            s->Signal(1, later);
            // The waiter may have seen its grant and gone, semaphore and all, before the
            // Wakeup wakes it; nothing but the waiter's own word is touched then.
            std::this_thread::yield();
        }
        waiter.join();
    }
}

} // namespace
