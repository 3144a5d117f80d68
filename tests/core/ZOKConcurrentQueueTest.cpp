/*
 * Runs a queue of untyped pointers from one or more threads, in the two modes set by the
 * constructor flag: with true, Pop waits while the queue is empty; with false, it returns at once.
 * Pop answers twice: its result says whether the queue is still running, its argument receives the
 * item or null. After Stop, pushes are refused and the remaining items still come out, each with a
 * false result. The tests queue small numbers cast to pointers and only compare them. Where a Pop
 * might hang, a separate consumer thread runs it and the test watches a flag or counter.
 */
#include "ZOKConcurrentQueue.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using ZOK::details::ConcurrentQueue;
using ZOK::test::waitUntil;

namespace {

void* tag(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

// Starts with the opposite of what a pop on a stopped, empty queue gives, so a Pop that leaves
// either field untouched fails the checks.
struct PopResult {
    bool result = true;
    void* item = tag(0xdead);
};

TEST(ConcurrentQueue, StopWakesBlockedConsumer)
{
    ConcurrentQueue q(true);
    PopResult r;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        r.result = q.Pop(r.item);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it block first
    EXPECT_FALSE(done);
    EXPECT_TRUE(q.Stop());
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    consumer.join();
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.item, nullptr);
    // Only the call that stops the queue returns true; a repeated one returns false.
    EXPECT_FALSE(q.Stop());
}

TEST(ConcurrentQueue, StoppedQueueDrainsWithoutWaiting)
{
    for (bool blocking : {true, false}) {
        ConcurrentQueue q(blocking);
        ASSERT_TRUE(q.Push(tag(1)));
        ASSERT_TRUE(q.Push(tag(2)));
        ASSERT_TRUE(q.Push(tag(3)));
        ASSERT_TRUE(q.Stop());
        EXPECT_FALSE(q.Push(tag(4)));
        EXPECT_FALSE(q.PushFront(tag(5)));
        EXPECT_EQ(q.Size(), 3u);

        // Five pops for three items: the last two find nothing and must give null at once, even in
        // blocking mode.
        std::vector<PopResult> got(5);
        std::atomic<bool> done{false};
        std::thread consumer([&] {
            for (auto& r : got)
                r.result = q.Pop(r.item);
            done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done.load(); })) << "a Pop blocked after Stop";
        consumer.join();
        void* const expected[] = {tag(1), tag(2), tag(3), nullptr, nullptr};
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The result is false for real items too, so a consumer draining a stopped queue must
            // go by the item, not the result.
            EXPECT_FALSE(got[i].result) << i;
            EXPECT_EQ(got[i].item, expected[i]) << i;
        }
        EXPECT_TRUE(q.Empty());
    }
}

TEST(ConcurrentQueue, PushFrontGoesAheadOfQueuedItems)
{
    ConcurrentQueue q(true);
    q.Push(tag(1));
    q.Push(tag(2));
    q.PushFront(tag(9));
    EXPECT_EQ(q.Size(), 3u);
    EXPECT_FALSE(q.Empty());
    for (std::uintptr_t want : {9, 1, 2}) {
        void* item = nullptr;
        EXPECT_TRUE(q.Pop(item));
        EXPECT_EQ(item, tag(want));
    }
    EXPECT_TRUE(q.Empty());
}

// The consumer takes several items out at its first pop: they still count as queued,
// a push to the front still overtakes them, a stop still ends every pop with false,
// and once they are all handed the next pop waits again.
TEST(ConcurrentQueue, ItemsTheConsumerTookOutStayQueued)
{
    for (bool blocking : {true, false}) {
        ConcurrentQueue q(blocking);
        for (std::uintptr_t i = 1; i <= 5; ++i)
            q.Push(tag(i));
        void* item = nullptr;
        EXPECT_TRUE(q.Pop(item));
        EXPECT_EQ(item, tag(1));
        EXPECT_EQ(q.Size(), 4u);
        EXPECT_FALSE(q.Empty());
        q.PushFront(tag(9));
        EXPECT_EQ(q.Size(), 5u);
        // After the first pop 2 to 5 remain and 9 goes ahead of them, so 9, 2, 3 come out before
        // the stop and 4, 5 after it. The 0 in the next loop stands for the null of an empty
        // queue.
        for (std::uintptr_t want : {9, 2, 3}) {
            EXPECT_TRUE(q.Pop(item));
            EXPECT_EQ(item, tag(want));
        }
        ASSERT_TRUE(q.Stop());
        for (std::uintptr_t want : {4, 5, 0}) {
            EXPECT_FALSE(q.Pop(item));
            EXPECT_EQ(item, want ? tag(want) : nullptr);
        }
        EXPECT_TRUE(q.Empty());
    }

    ConcurrentQueue q(true);
    for (std::uintptr_t i = 1; i <= 3; ++i)
        q.Push(tag(i));
    PopResult r;
    std::atomic<int> handed{0};
    std::thread consumer([&] {
        for (int i = 0; i < 3; ++i) {
            q.Pop(r.item);
            ++handed;
        }
        r.result = q.Pop(r.item);
        ++handed;
    });
    ASSERT_TRUE(waitUntil([&] { return handed.load() == 3; }));
    // The fourth pop has nothing: it waits until the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(handed.load(), 3);
    q.Stop();
    consumer.join();
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.item, nullptr);
}

TEST(ConcurrentQueue, PollingQueueNeverWaits)
{
    ConcurrentQueue q(false);
    void* item = tag(7);
    // True with a null item means running but empty, so a polling caller has to check the item as
    // well.
    EXPECT_TRUE(q.Pop(item));
    EXPECT_EQ(item, nullptr);
    q.Push(tag(1));
    EXPECT_TRUE(q.Pop(item));
    EXPECT_EQ(item, tag(1));
    EXPECT_TRUE(q.Stop());
    EXPECT_FALSE(q.Pop(item));
    EXPECT_EQ(item, nullptr);
}

// Every item arrives once, each producer's items in the order it pushed them.
TEST(ConcurrentQueue, ManyProducersOneConsumer)
{
    constexpr int kProducers = 4;
    constexpr std::uintptr_t kItems = 5000;
    ConcurrentQueue q(true);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            // The producer's number sits in the upper 32 bits and a count from 1 in the lower
            // ones: producer 2's seventh item is 0x200000007. Counting from 1 keeps producer 0
            // from pushing null.
            for (std::uintptr_t i = 1; i <= kItems; ++i)
                q.Push(tag((std::uintptr_t(p) << 32) | i));
        });
    std::vector<std::uintptr_t> last(kProducers, 0);
    bool ordered = true;
    // Takes exactly 4 * 5000 = 20000 items, so the consumer never asks for one that no producer
    // will push.
    for (std::uintptr_t n = 0; n < kProducers * kItems; ++n) {
        void* item = nullptr;
        ASSERT_TRUE(q.Pop(item));
        auto v = reinterpret_cast<std::uintptr_t>(item);
        auto p = v >> 32, i = v & 0xffffffffu;
        ASSERT_LT(p, std::uintptr_t(kProducers));
        // Each producer's last count starts at 0, so its first item must be 1. A gap, a repeat or
        // a swap clears the flag for good.
        ordered = ordered && i == last[p] + 1;
        last[p] = i;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(q.Empty());
    EXPECT_TRUE(q.Stop());
    void* item = tag(1);
    EXPECT_FALSE(q.Pop(item));
    EXPECT_EQ(item, nullptr);
}

} // namespace
