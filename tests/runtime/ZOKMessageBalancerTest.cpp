// Balanced requests against the scripted hypervisor: messages queued while no node of the
// pool is free ("chooseHypervisor"), handed out first in, first out, one at a time per
// node, the batch's result, lost nodes with and without resending.
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKMessageBalancer.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Holds each request until the test lets it answer; counts how many it held at once.
class Worker : public RecordingNode {
public:
    explicit Worker(char const* pool) : RecordingNode(pool)
    {
        onText = [this](StringView const& text, Channel& channel) {
            std::lock_guard lock(heldMutex_);
            held_.push_back({text.ToString(), channel});
            most = std::max<int>(most.load(), static_cast<int>(held_.size()));
            return S_OK;
        };
    }
    // Joined here: the engine may still hand a text to the members below while they go.
    ~Worker() override { Finish(); }
    size_t Held()
    {
        std::lock_guard lock(heldMutex_);
        return held_.size();
    }
    // Answers the oldest held request; its channel goes, so its end of answers follows.
    bool AnswerOne()
    {
        std::pair<std::string, Channel> request;
        {
            std::lock_guard lock(heldMutex_);
            if (held_.empty())
                return false;
            request = held_.front();
            held_.erase(held_.begin());
        }
        request.second.AnswerText(Message("done:" + request.first));
        return true;
    }
    std::atomic<int> most{0};

private:
    std::mutex heldMutex_;
    std::vector<std::pair<std::string, Channel>> held_;
};

// WaitAll blocks without limit: the test waits for it on a thread of its own.
struct WaitAllCall {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> result = std::make_shared<std::atomic<int>>(E_UNEXPECTED);
    std::thread thread;
    explicit WaitAllCall(MessageBalancer balancer)
        : thread([balancer, done = done, result = result]() mutable {
              result->store(balancer.WaitAll());
              done->store(true);
          })
    {
        thread.detach();
    }
    bool Wait() const { return waitUntil([&] { return done->load(); }); }
};

class Balancing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hypervisor.Listening());
        front.onText = [](StringView const&, Channel&) { return S_OK; };
        ASSERT_EQ(S_OK, front.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(1));
        ASSERT_TRUE(waitUntil([&] { return front.hypervisorConnects.load() == 1; }));
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(S_OK, workers[i].Launch(context));
            ASSERT_TRUE(hypervisor.WaitForClient(i + 2));
            ASSERT_TRUE(waitUntil([&] { return workers[i].hypervisorConnects.load() == 1; }));
        }
        ASSERT_EQ(S_OK, front.Connect("calc", pool));
    }
    // The hypervisor joins worker number i (0 or 1) to the front, in-process.
    void Join(int i) { ASSERT_TRUE(joinInProcess(hypervisor, 1, i + 2, "calc")); }
    size_t Count(std::string const& name)
    {
        size_t n = 0;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(1))
            n += m.name == name;
        return n;
    }
    std::vector<std::string> Answers()
    {
        std::vector<std::string> answers;
        for (std::string const& text : front.Texts())
            if (text.rfind("done:", 0) == 0)
                answers.push_back(text);
        return answers;
    }
    Result Send(MessageBalancer& balancer, std::string const& text)
    {
        return balancer.SendText(Message(text), SendOptions());
    }

    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
    RecordingNode front{"front"};
    Worker workers[2] = {Worker("calc"), Worker("calc")};
    NodePool pool;
};

TEST_F(Balancing, QueuedMessagesAskForNodesAndGoOutFirstInFirstOut)
{
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    auto connect = hypervisor.Next(1, "connect?");
    ASSERT_TRUE(connect);
    EXPECT_EQ(R"({"_":"connect?","balancer":true,"pool":"calc"})", connect->text);
    for (char const* text : {"m1", "m2", "m3"})
        ASSERT_EQ(S_OK, Send(balancer, text));
    ASSERT_TRUE(waitUntil([&] { return Count("chooseHypervisor") == 3; }));
    auto choose = hypervisor.Next(1, "chooseHypervisor");
    EXPECT_EQ("calc", choose->Json().ReadStringView("pool").ToStd());
    EXPECT_TRUE(choose->Json().ReadBoolean("noQueuing")) << choose->text;
    EXPECT_EQ(3u, getImpl(pool)->QueuedCount());
    // The first node that joins takes the oldest message, and only that one.
    Join(0);
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }));
    Join(1);
    ASSERT_TRUE(waitUntil([&] { return workers[1].Held() == 1; }));
    ZOK::sleep(30);
    EXPECT_EQ(1u, getImpl(pool)->QueuedCount());
    EXPECT_EQ(1u, workers[0].Held());
    // The node that finishes first takes the last one.
    ASSERT_TRUE(workers[1].AnswerOne());
    ASSERT_TRUE(waitUntil([&] { return workers[1].Held() == 1 && getImpl(pool)->QueuedCount() == 0; }));
    ASSERT_TRUE(workers[0].AnswerOne());
    ASSERT_TRUE(workers[1].AnswerOne());
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_OK, wait.result->load());
    EXPECT_EQ((std::vector<std::string>{"m1"}), workers[0].Texts());
    EXPECT_EQ((std::vector<std::string>{"m2", "m3"}), workers[1].Texts());
    auto answers = Answers();
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ((std::vector<std::string>{"done:m1", "done:m2", "done:m3"}), answers) << "through the node's callbacks";
    EXPECT_EQ(1, workers[0].most.load());
    EXPECT_EQ(1, workers[1].most.load());
    EXPECT_EQ(3u, Count("chooseHypervisor")) << "no more asked once nodes were free";
}

TEST_F(Balancing, FreeNodesTakeMessagesAtOnceOneAtATime)
{
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    Join(0);
    Join(1);
    ZOK::sleep(30);
    for (char const* text : {"a", "b", "c"})
        ASSERT_EQ(S_OK, Send(balancer, text));
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() + workers[1].Held() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return Count("chooseHypervisor") == 1; })) << "only the third found no free node";
    // Each answer frees its node, which takes what waits.
    for (int round = 0; round < 3; ++round)
        ASSERT_TRUE(waitUntil([&] { return workers[0].AnswerOne() || workers[1].AnswerOne(); }));
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_OK, wait.result->load());
    EXPECT_EQ(3u, workers[0].Texts().size() + workers[1].Texts().size());
    EXPECT_EQ(1, std::max(workers[0].most.load(), workers[1].most.load()));
    // Nothing sent since: the next batch is empty.
    WaitAllCall again(balancer);
    ASSERT_TRUE(again.Wait());
    EXPECT_EQ(S_OK, again.result->load());
}

struct LossCase {
    char const* name;
    bool resend;
    Result expected;
};

class Loss : public Balancing, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Loss, ANodeLostBeforeAnsweringFailsTheBatchUnlessResent)
{
    LossCase const c = GetParam();
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, c.resend ? pool.CreateMessageBalancer(balancer, resendIfNoAnswer)
                             : pool.CreateMessageBalancer(balancer));
    Join(0);
    Join(1);
    ZOK::sleep(30);
    ASSERT_EQ(S_OK, Send(balancer, "x"));
    ASSERT_EQ(S_OK, Send(balancer, "y"));
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1 && workers[1].Held() == 1; }));
    // The first worker goes without answering (its request still held, so no end either).
    ASSERT_TRUE(hypervisor.SendClientRemoved(1, ClientId::From(0, 2)));
    ASSERT_TRUE(workers[1].AnswerOne());
    if (c.resend) {
        ASSERT_TRUE(waitUntil([&] { return workers[1].AnswerOne(); })) << "resent to the node left";
    }
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(c.expected, wait.result->load());
    EXPECT_EQ(c.resend ? 2u : 1u, workers[1].Texts().size());
    // The next batch starts afresh.
    ASSERT_EQ(S_OK, Send(balancer, "z"));
    ASSERT_TRUE(waitUntil([&] { return workers[1].AnswerOne(); }));
    WaitAllCall next(balancer);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(S_OK, next.result->load());
}

INSTANTIATE_TEST_SUITE_P(Cases, Loss,
                         ::testing::Values(LossCase{"WithoutCallback", false, S_FALSE},
                                           LossCase{"ResendIfNoAnswer", true, S_OK}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Balancing, AResendingMessageIsLostAfterThreeResends)
{
    std::atomic<int> errors{0};
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(
                        balancer, [&](MessageBalancer& b, Message const& m, std::vector<Message> const& answers) {
                            errors.fetch_add(1);
                            return resendIfNoAnswer(b, m, answers);
                        }));
    ASSERT_EQ(S_OK, Send(balancer, "doomed"));
    // Each node that takes it is lost before answering; the message waits for the next.
    std::vector<std::unique_ptr<Worker>> lost;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto worker = std::make_unique<Worker>("calc");
        ASSERT_EQ(S_OK, worker->Launch(context));
        int const client = 4 + attempt;
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return worker->hypervisorConnects.load() == 1; }));
        ASSERT_TRUE(joinInProcess(hypervisor, 1, client, "calc"));
        ASSERT_TRUE(waitUntil([&] { return worker->Held() == 1; })) << attempt;
        ASSERT_TRUE(hypervisor.SendClientRemoved(1, ClientId::From(0, client)));
        ASSERT_TRUE(waitUntil([&] { return errors.load() == attempt + 1; })) << attempt;
        lost.push_back(std::move(worker));
    }
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_FALSE, wait.result->load());
    EXPECT_EQ(0u, getImpl(pool)->QueuedCount()) << "not resent a fourth time";
}

// A message whose node holds it when the requester's engine closes ("close" from the
// hypervisor, or the node's own Stop) is never answered: the wait fails.
class EngineGone : public Balancing, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineGone, AMessageLostWithItsEngineFailsTheWait)
{
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    Join(0);
    ZOK::sleep(30);
    ASSERT_EQ(S_OK, Send(balancer, "x"));
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }));
    WaitAllCall wait(balancer);
    if (GetParam())
        ASSERT_TRUE(hypervisor.SendClose(1));
    else
        front.Stop();
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(E_FAIL, wait.result->load());
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineGone, ::testing::Values(true, false),
                         [](auto const& info) { return std::string(info.param ? "Close" : "Stop"); });

TEST_F(Balancing, AFailedDeliveryFreesTheNodeForTheNextQueuedMessage)
{
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    Join(0);
    ZOK::sleep(30);
    ASSERT_EQ(S_OK, Send(balancer, "m1"));
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }));
    // One interruption serves one message: the second that carries it cannot be delivered.
    Interruption once;
    ASSERT_EQ(S_OK, balancer.SendTextWithInterrupt(Message("m2"), once));
    ASSERT_EQ(S_OK, balancer.SendTextWithInterrupt(Message("m3"), once));
    ASSERT_EQ(S_OK, Send(balancer, "m4"));
    ASSERT_EQ(3u, getImpl(pool)->QueuedCount());
    ASSERT_TRUE(workers[0].AnswerOne());
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }));
    ASSERT_TRUE(workers[0].AnswerOne());
    // m3 is lost on its way and the node, free again, takes m4.
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; })) << "m4 stays queued beside a free node";
    EXPECT_EQ(0u, getImpl(pool)->QueuedCount());
    ASSERT_TRUE(workers[0].AnswerOne());
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_FALSE, wait.result->load());
    EXPECT_EQ((std::vector<std::string>{"m1", "m2", "m4"}), workers[0].Texts());
}

// A message sent while a free node is taken by a delivery that then fails is queued: the
// freed node takes it. Two threads send together, round after round, to hit that moment.
TEST_F(Balancing, AFailedDirectDeliveryHandsTheNodeToAMessageQueuedMeanwhile)
{
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    Join(0);
    ZOK::sleep(30);
    Interruption used;
    ASSERT_EQ(S_OK, balancer.SendTextWithInterrupt(Message("first"), used));
    ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }));
    ASSERT_TRUE(workers[0].AnswerOne());
    for (int round = 0; round < 300; ++round) {
        // The node is free once its last message has ended.
        ASSERT_TRUE(waitUntil([&] { return getImpl(pool)->QueuedCount() == 0 && workers[0].Held() == 0; }));
        ZOK::sleep(1);
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::thread lost([&] {
            together();
            balancer.SendTextWithInterrupt(Message("lost"), used);
        });
        together();
        EXPECT_EQ(S_OK, Send(balancer, "m" + std::to_string(round)));
        lost.join();
        ASSERT_TRUE(waitUntil([&] { return workers[0].Held() == 1; }))
            << "round " << round << ": the message waits beside a free node, " << getImpl(pool)->QueuedCount()
            << " queued";
        ASSERT_TRUE(workers[0].AnswerOne());
    }
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_FALSE, wait.result->load());
}

// Sends on one thread, WaitAll on another: a send that comes just as a WaitAll ends
// belongs to a batch that some WaitAll waits for, never to a record already dropped.
TEST(BalancerEdges, SendsBesideWaitAllAreAllWaitedFor)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    RecordingNode front("front");
    ASSERT_EQ(S_OK, front.Launch(context));
    NodePool pool;
    ASSERT_EQ(S_OK, front.Connect("calc", pool));
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    // A closed pool finishes each message as lost at once, on the sending thread.
    getImpl(pool)->Close();
    auto sending = std::make_shared<std::atomic<bool>>(true);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([balancer, sending, done]() mutable {
        while (sending->load())
            balancer.WaitAll();
        balancer.WaitAll();
        done->store(true);
    }).detach();
    for (int i = 0; i < 200000; ++i)
        balancer.SendText(Message("x"), SendOptions());
    sending->store(false);
    EXPECT_TRUE(waitUntil([&] { return done->load(); })) << "a WaitAll waits for a message it will never see";
    front.Finish();
}

TEST(BalancerEdges, AnEmptyBalancerAndMisusedOptionsFail)
{
    MessageBalancer empty;
    EXPECT_EQ(E_FAIL, empty.SendText(Message("x"), SendOptions()));
    EXPECT_EQ(E_FAIL, empty.WaitAll());
    NodePool unbound;
    MessageBalancer balancer;
    EXPECT_EQ(E_FAIL, unbound.CreateMessageBalancer(balancer));
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    RecordingNode front("front");
    ASSERT_EQ(S_OK, front.Launch(context));
    NodePool pool;
    ASSERT_EQ(S_OK, front.Connect("calc", pool));
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    EXPECT_EQ(E_INVALIDARG, balancer.SendText(Message("x"), SendOptions(0, Interruption::none, TraceContext::none)));
    WaitAllCall wait(balancer);
    ASSERT_TRUE(wait.Wait());
    EXPECT_EQ(S_OK, wait.result->load()) << "nothing pending";
    // The compute thread completes messages: it may not wait for them.
    std::atomic<int> inside{E_UNEXPECTED};
    front.GetImpl()->PushDelayedCallback([&] { inside.store(balancer.WaitAll()); }, 0);
    ASSERT_TRUE(waitUntil([&] { return inside.load() != E_UNEXPECTED; }));
    EXPECT_EQ(E_FAIL, inside.load());
    // A message still queued when the node stops finishes as lost.
    ASSERT_EQ(S_OK, balancer.SendText(Message("never"), SendOptions()));
    front.Finish();
    EXPECT_EQ(E_FAIL, balancer.WaitAll()) << "a stopped node";
}

} // namespace
