#include "ZOKInputs.h"

#include "ZOKClient.h"
#include "ZOKConcurrentQueue.h"
#include "ZOKHeader.h"
#include "ZOKSemaphore.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;

namespace {

Binary text(std::string const& s)
{
    char* block = allocateArrayChar(s.size());
    s.copy(block, s.size());
    return Binary(block, s.size(), deallocateArrayChar);
}

std::string popText(Inputs& inputs)
{
    Input* input = inputs.TryPop();
    if (!input)
        return "(none)";
    std::string s(input->payload.GetData(), size_t(input->payload.GetSize()));
    inputs.Recycle(input);
    return s;
}

Client sender() { return Client(ClientId::From(0, 7), nullptr); }

} // namespace

// Staged inputs reach the queue when the outermost batch ends, in order; a direct
// push of the same thread comes after them; beyond a batch's size they go at once.
TEST(InputBatch, StagedInputsArriveTogetherAndInOrder)
{
    Inputs inputs;
    Client from = sender();
    {
        InputBatch outer;
        {
            InputBatch inner;
            EXPECT_TRUE(inputs.Push(from, toHeader(true), text("a"), nullptr, true));
            EXPECT_TRUE(inputs.Push(from, toHeader(true), text("b"), nullptr, true));
        }
        EXPECT_EQ(inputs.Size(), 0u);
        EXPECT_TRUE(inputs.Push(from, toHeader(true), text("direct"), nullptr));
        EXPECT_EQ(inputs.Size(), 3u);
        EXPECT_TRUE(inputs.Push(from, toHeader(true), text("c"), nullptr, true));
        for (size_t i = 0; i < InputBatch::kInputBatch - 2; ++i)
            inputs.Push(from, toHeader(true), text("x"), nullptr, true);
        EXPECT_EQ(inputs.Size(), 3u);
        inputs.Push(from, toHeader(true), text("x"), nullptr, true);
        EXPECT_EQ(inputs.Size(), 3u + InputBatch::kInputBatch);
        inputs.Push(from, toHeader(true), text("last"), nullptr, true);
    }
    EXPECT_EQ(popText(inputs), "a");
    EXPECT_EQ(popText(inputs), "b");
    EXPECT_EQ(popText(inputs), "direct");
    EXPECT_EQ(popText(inputs), "c");
    for (size_t i = 0; i < InputBatch::kInputBatch - 1; ++i)
        EXPECT_EQ(popText(inputs), "x");
    EXPECT_EQ(popText(inputs), "last");
    EXPECT_EQ(popText(inputs), "(none)");
    // Outside any batch a staged push goes at once.
    EXPECT_TRUE(inputs.Push(from, toHeader(true), text("now"), nullptr, true));
    EXPECT_EQ(popText(inputs), "now");
}

// A staged push tells whether it is the first of its batch for its queue, as FirstInBatch
// does (the engine marks itself busy once a batch by it), across flushes and queues.
TEST(InputBatch, AStagedPushTellsWhetherItIsTheFirstOfItsBatch)
{
    Inputs a, b;
    Client from = sender();
    auto first = [&](Inputs& to) {
        bool is = false;
        EXPECT_TRUE(to.Push(from, toHeader(true), text("m"), nullptr, true, &is));
        return is;
    };
    EXPECT_TRUE(first(a)); // outside a batch
    EXPECT_TRUE(first(a));
    {
        InputBatch batch;
        EXPECT_TRUE(first(a));
        EXPECT_FALSE(first(a));
        EXPECT_FALSE(a.FirstInBatch());
        EXPECT_TRUE(first(b));
        EXPECT_FALSE(first(a)); // after the flush that b's input made
        EXPECT_FALSE(b.FirstInBatch());
        for (size_t i = 0; i < InputBatch::kInputBatch; ++i)
            EXPECT_FALSE(first(a));
    }
    {
        InputBatch next;
        EXPECT_TRUE(a.FirstInBatch());
        EXPECT_FALSE(first(a));
    }
    EXPECT_EQ(a.Size(), 6u + InputBatch::kInputBatch);
    EXPECT_EQ(b.Size(), 1u);
}

// Staged for a queue that closes before the batch ends: freed, never queued (the
// leak check of the sanitizer run proves the freeing), and reused inputs carry
// nothing of their past.
TEST(InputBatch, StagedForAClosedQueueAreFreedAndReusedInputsStartClean)
{
    Inputs inputs;
    {
        InputBatch batch;
        inputs.Push(sender(), toHeader(true), text("lost"), nullptr, true);
        inputs.Close();
    }
    Input* last = nullptr;
    EXPECT_FALSE(inputs.Pop(last) != nullptr);

    Inputs other;
    Input* spent = other.Make(sender(), toHeader(true), text("old"), std::make_shared<Extensions>(), true);
    other.Recycle(spent);
    // Spent inputs are let go once the consumer finds nothing more.
    EXPECT_EQ(other.TryPop(), nullptr);
    {
        InputBatch batch;
        Input* reused = other.Make(Client::Internal(), toHeader(false), text("new"), nullptr);
        EXPECT_FALSE(reused->invalid);
        EXPECT_FALSE(reused->extensions);
        EXPECT_TRUE(reused->client.IsInternal());
        EXPECT_EQ(std::string(reused->payload.GetData(), 3), "new");
        other.Recycle(reused);
    }
}

// Inputs staged from one client take its counts in runs; whatever is queued holds
// one count each, and the rest comes back when the batch ends and the consumer is done.
TEST(InputBatch, ClientCountsBalance)
{
    Inputs inputs;
    Client a(ClientId::From(0, 8), nullptr), b(ClientId::From(0, 9), nullptr);
    auto count = [](Client const& c) { return getImpl(c)->refCount.load(); };
    for (int round = 0; round < 3; ++round) {
        {
            InputBatch batch;
            for (int i = 0; i < 100; ++i)
                inputs.Push(i % 10 == 9 ? b : a, toHeader(true), text(std::to_string(i)), nullptr, true);
        }
        EXPECT_EQ(count(a), 1 + 90);
        EXPECT_EQ(count(b), 1 + 10);
        for (int i = 0; i < 100; ++i) {
            Input* input = inputs.TryPop();
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(getImpl(input->client), getImpl(i % 10 == 9 ? b : a));
            EXPECT_EQ(std::string(input->payload.GetData(), size_t(input->payload.GetSize())), std::to_string(i));
            inputs.Recycle(input);
        }
        EXPECT_EQ(inputs.TryPop(), nullptr);
        EXPECT_EQ(count(a), 1);
        EXPECT_EQ(count(b), 1);
    }
}

// A consumer that has handled its last input keeps nothing of it: neither when the
// queue was closed under it (its loop ends at the next pop, which does not wait), nor
// when a pumping step has just emptied the queue (the program may not pump again).
TEST(Inputs, NothingSpentOutlivesTheConsumersLastStep)
{
    static std::atomic<int> freed;
    freed = 0;
    auto counted = [] {
        char* block = allocateArrayChar(4);
        return Binary(block, 4, [](char const* p) {
            ++freed;
            deallocateArrayChar(p);
        });
    };
    Client a(ClientId::From(0, 8), nullptr);
    auto count = [&] { return getImpl(a)->refCount.load(); };

    Inputs closed;
    closed.Push(a, toHeader(true), counted(), nullptr);
    Input* in = nullptr;
    ASSERT_NE(closed.Pop(in), nullptr);
    closed.Close();
    closed.Recycle(in);
    EXPECT_EQ(closed.Pop(in), nullptr);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(freed.load(), 1);

    // A consumer that is about to sleep on an empty queue lets go first.
    Inputs waited;
    waited.Push(a, toHeader(true), counted(), nullptr);
    waited.Push(a, toHeader(true), counted(), nullptr);
    std::thread consumer([&] {
        Input* next = nullptr;
        while (waited.Pop(next))
            waited.Recycle(next);
    });
    EXPECT_TRUE(test::waitUntil([&] { return freed.load() == 3; }));
    EXPECT_EQ(count(), 1);
    waited.Close();
    consumer.join();
}

// Several counts at once: blocked waiters first, the rest kept.
TEST(Semaphore, SignalsSeveralAtOnce)
{
    Semaphore s;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] { EXPECT_EQ(s.Wait(), ZOK::S_OK); });
    while (s.Waiting() < 2)
        std::this_thread::yield();
    EXPECT_EQ(s.Signal(5), ZOK::S_OK);
    for (auto& t : waiters)
        t.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.TimedWait(0), ZOK::S_OK);
    EXPECT_EQ(s.TimedWait(0), ZOK::E_ABORT);
    EXPECT_EQ(s.Signal(0xFFFFFFFFu), ZOK::S_OK);
    EXPECT_EQ(s.Signal(1), ZOK::E_FAIL);
}

// A thread hands M1 to one queue and then a batch's worth to another, whose consumer
// answers into the first queue at once: the answer must not overtake M1.
TEST(InputBatch, KeepsOrderAcrossQueues)
{
    Inputs b, c;
    Client from = sender();
    std::thread cConsumer([&] {
        Input* in = nullptr;
        c.Pop(in);
        c.Recycle(in);
        b.Push(from, toHeader(true), text("M3"), nullptr);
    });
    {
        InputBatch batch;
        b.Push(from, toHeader(true), text("M1"), nullptr, true);
        for (size_t i = 0; i < InputBatch::kInputBatch; ++i)
            c.Push(from, toHeader(true), text("toC"), nullptr, true);
        cConsumer.join();
    }
    EXPECT_EQ(popText(b), "M1");
    EXPECT_EQ(popText(b), "M3");
}

// Staging thread (nested batches, direct pushes in between) + other direct pushers +
// a consumer: each thread's inputs arrive in its own order; none lost.
TEST(InputBatch, EachThreadsInputsArriveInItsOrder)
{
    for (int round = 0; round < 5; ++round) {
        auto* inputs = new Inputs;
        constexpr int kThreads = 4, kEach = 5000;
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                std::mt19937 r(t * 31 + round);
                Client from(ClientId::From(0, t), nullptr);
                int i = 0;
                while (i < kEach) {
                    InputBatch outer;
                    int burst = int(r() % 200);
                    for (int k = 0; k < burst && i < kEach; ++k, ++i) {
                        bool direct = r() % 10 == 0;
                        if (r() % 7 == 0) {
                            InputBatch inner;
                            inputs->Push(from, toHeader(true), text(std::to_string(t) + ":" + std::to_string(i)), nullptr, !direct);
                        } else {
                            inputs->Push(from, toHeader(true), text(std::to_string(t) + ":" + std::to_string(i)), nullptr, !direct);
                        }
                    }
                }
            });
        std::vector<int> next(kThreads, 0);
        int got = 0;
        while (got < kThreads * kEach) {
            Input* in = nullptr;
            inputs->Pop(in);
            ASSERT_TRUE(in);
            std::string s(in->payload.GetData(), size_t(in->payload.GetSize()));
            int t = std::stoi(s.substr(0, s.find(':')));
            int i = std::stoi(s.substr(s.find(':') + 1));
            ASSERT_EQ(i, next[t]) << "thread " << t;
            ++next[t];
            ++got;
            inputs->Recycle(in);
        }
        for (auto& t : ts)
            t.join();
        EXPECT_TRUE(inputs->Empty());
        delete inputs;
    }
}

// Close while threads stage: nothing leaks, nothing crashes; pops end.
TEST(InputBatch, ClosingWhileThreadsStageLosesNothingElse)
{
    for (int round = 0; round < 30; ++round) {
        auto* inputs = new Inputs;
        std::atomic<bool> stop{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < 3; ++t)
            ts.emplace_back([&, t] {
                Client from(ClientId::From(0, t), nullptr);
                while (!stop.load()) {
                    InputBatch b;
                    for (int k = 0; k < 100; ++k)
                        inputs->Push(from, toHeader(true), text("x"), nullptr, k % 5 != 0);
                }
            });
        std::thread consumer([&] {
            Input* in = nullptr;
            while (inputs->Pop(in))
                inputs->Recycle(in);
            if (in)
                inputs->Recycle(in);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        inputs->Close();
        consumer.join();
        stop = true;
        for (auto& t : ts)
            t.join();
        delete inputs;
    }
}
