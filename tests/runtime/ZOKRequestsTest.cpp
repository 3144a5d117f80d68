// Requests, answers, interrupts, publications and waits between engines of one process
// joined by in-process channels.
#include "ZOKTestPeers.h"
#include "ZOKTestWait.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKInterruption.h"
#include "ZOKInterruptionsHandler.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKResultsHandlers.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKSubscribers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Gives the engines handlers, sends messages between them and compares what comes back. The
// fixture joins a to b and b to c, each engine with its own compute thread. A test sends through a
// Multiplexer, then waits either for the collector's deletion, seen in the shared probe, or in
// AndWait on a signaler's data. The publication tests keep this chain, with b sending to both
// neighbours. The callback tests run their engine a without a compute thread, so a's inputs wait
// until somebody pumps. Handlers run beside the test's own thread, hence the atomics, the mutexes
// and the waits before locals go.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (TestEngine* e : {&a, &b, &c})
            e->Run(true);
        // Each join returns only the client the first engine has for the second. The opposite
        // direction is looked up by id in ba() and cb(), and may not be there yet, hence the wait
        // below.
        ab = join(a, kA, b, kB);
        bc = join(b, kB, c, kC);
        ASSERT_TRUE(waitUntil([&] { return ba().IsValid() && cb().IsValid(); }));
    }
    // b's client for a, c's client for b.
    Client ba() { return (*b.engine).FindClient(ClientId::From(0, kA)); }
    Client cb() { return (*c.engine).FindClient(ClientId::From(0, kB)); }
    NodeId toB() { return NodeId((*a.engine), ab); }
    // The raw pointer goes straight into a Multiplexer, and no test deletes it. What the collector
    // saw is read from probe, which is shared and so can still be read once the collector is gone.
    TestCollector* collector(TestEngine& on) { return new TestCollector((*on.engine), probe); }
    // A signaler collector on a for user: what a waiting call attaches to its request.
    Signaler* signaler(NodeCallbacks& user, std::shared_ptr<SignalerData>& data)
    {
        // data is taken by non-const reference, so callers pass a second shared_ptr and keep their
        // own for AndWait.
        return new Signaler(user, new ResultsImpl((*a.engine)), data);
    }

    static constexpr int kA = 1, kB = 2, kC = 3;
    // Members go in reverse order, so the clients ab and bc are released before the engines they
    // belong to.
    TestEngine a{"a"}, b{"b"}, c{"c"};
    Client ab, bc;
    std::shared_ptr<CollectorProbe> probe = std::make_shared<CollectorProbe>();
};

TEST_F(RequestsTest, ManyAnswersOneEndOneJoinOnTheComputeThread)
{
    b.interpreter.onMessage = peerOnly([](int type, std::string const& text, Channel& channel) {
        EXPECT_EQ(type, kMessageRequest);
        for (int i = 0; i < 5; ++i)
            channel.AnswerText(Message(text + std::to_string(i)));
        return S_OK;
    });
    {
        // The inner block ends the Multiplexer before the test waits for the collector's deletion.
        // Tests here that wait for a join or a signal keep to this order.
        Multiplexer m(collector(a));
        ASSERT_EQ(m.SendText(toB(), Message("r"), SendOptions()), S_OK);
    }
    // Waiting for the deletion rather than the first join means that a second join would show in
    // the count below.
    ASSERT_TRUE(waitUntil([&] { return probe->deleted.load(); }));
    EXPECT_EQ(probe->joins, 1);
    EXPECT_EQ(probe->answersAtJoin, 5);
    EXPECT_TRUE(probe->joinedOnCompute);
    EXPECT_EQ(probe->texts, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    // No entry may stay behind in a's table once the collector has joined.
    EXPECT_EQ((*a.engine).GetResultsHandlers().Size(), 0u);
}

TEST_F(RequestsTest, AnswerToAnAnswerComesBackToTheSameCollector)
{
    // b puts the message type before the text, so the request "r" comes back as "3r". The answer
    // to that answer also reaches b as type 3 and returns as "3again".
    b.interpreter.onMessage = peerOnly([](int type, std::string const& text, Channel& channel) {
        channel.AnswerText(Message(std::to_string(type) + text));
        return S_OK;
    });
    auto* first = collector(a);
    first->onText = [](StringView const& text, Channel& channel) {
        // Only the first answer is answered. "3again" does not match, so the exchange stops after
        // two rounds and the collector can join.
        if (text == StringView("3r"))
            channel.AnswerText(Message("again"));
        return S_OK;
    };
    {
        Multiplexer m(first);
        ASSERT_EQ(m.SendText(toB(), Message("r"), SendOptions()), S_OK);
    }
    ASSERT_TRUE(waitUntil([&] { return probe->deleted.load(); }));
    EXPECT_EQ(probe->joins, 1);
    EXPECT_EQ(probe->texts, (std::vector<std::string>{"3r", "3again"}));
}

// The counter is set one below kMaxRequestId, so two requests in a row run up to the end of the
// identifier range. Both answers must still find the one collector, in the order sent, and let it
// join once.
TEST_F(RequestsTest, WrappedIdentifiersStillMatchTheirAnswers)
{
    b.interpreter.onMessage = peerOnly([](int, std::string const& text, Channel& channel) {
        channel.AnswerText(Message(text));
        return S_OK;
    });
    (*a.engine).GetResultsHandlers().SetNextIdForTesting(kMaxRequestId - 1);
    {
        Multiplexer m(collector(a));
        ASSERT_EQ(m.SendText(toB(), Message("last"), SendOptions()), S_OK);
        ASSERT_EQ(m.SendText(toB(), Message("first"), SendOptions()), S_OK);
    }
    ASSERT_TRUE(waitUntil([&] { return probe->deleted.load(); }));
    EXPECT_EQ(probe->joins, 1);
    EXPECT_EQ(probe->texts, (std::vector<std::string>{"last", "first"}));
}

// The waits of a sending call, through the engine's AndWait.
TEST_F(RequestsTest, WaitReturnsOnceEveryAnswerWasHandled)
{
    b.interpreter.onMessage = peerOnly([](int, std::string const&, Channel& channel) {
        channel.AnswerText(Message("one"));
        channel.AnswerText(Message("two"));
        return S_OK;
    });
    Inbox user;
    auto data = std::make_shared<SignalerData>();
    auto shared = data;
    Result code;
    {
        Multiplexer m(signaler(user, shared));
        // The result of the send is kept because AndWait takes it as an argument, and returns S_OK
        // here for a successful send whose answers have all been handled.
        code = m.SendText(toB(), Message("r"), SendOptions());
    }
    EXPECT_EQ((*a.engine).AndWait(a.interpreter, *data, code, 5000), S_OK);
    EXPECT_EQ(user.Texts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(RequestsTest, WaitOnTheComputeThreadIsRefused)
{
    // S_OK is 0, so starting from 0 lets the wait below tell that the handler has stored the
    // refusal. The handler writes to this local from b's compute thread.
    std::atomic<int> rc{0};
    b.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel&) {
        // Nothing ever signals this data, so AndWait can return only by refusing. If it really
        // waited, it would hold the compute thread it was called on.
        SignalerData never;
        rc = b.engine->AndWait(b.interpreter, never, S_OK, -1);
    });
    Multiplexer m(collector(a));
    ASSERT_EQ(m.SendText(toB(), Message("r"), SendOptions()), S_OK);
    ASSERT_TRUE(waitUntil([&] { return rc != 0; }));
    EXPECT_EQ(rc, E_FAIL);
}

TEST_F(RequestsTest, WaitRunsOutWithAbortAndLateAnswersStillArrive)
{
    std::vector<Channel> kept;
    std::mutex keptMutex;
    b.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel& channel) {
        std::lock_guard<std::mutex> lock(keptMutex);
        // The copy outlives the handler's return, which is how the test decides when the answers
        // end.
        kept.push_back(channel); // no end of answers while it is kept
        return S_OK;
    });
    Inbox user;
    auto data = std::make_shared<SignalerData>();
    auto shared = data;
    {
        Multiplexer m(signaler(user, shared));
        ASSERT_EQ(m.SendText(toB(), Message("r"), SendOptions()), S_OK);
    }
    auto start = std::chrono::steady_clock::now();
    // Whatever the call would have returned, a wait that ran out is not a success.
    EXPECT_EQ((*a.engine).AndWait(a.interpreter, *data, S_OK, 100), E_ABORT);
    // The lower bound shows that the wait used its whole 100 ms and did not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The wait may run out before b has treated the request, and kept[0] exists only after that.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(keptMutex);
        return kept.size() == 1;
    }));
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        // The answer has to go out before clear(), because dropping the kept channel is what ends
        // the answers.
        kept[0].AnswerText(Message("late"));
        kept.clear();
    }
    // The same data is waited on again: a wait that ran out leaves the request alive, and its late
    // answer still reaches user.
    EXPECT_EQ((*a.engine).AndWait(a.interpreter, *data, S_OK, 5000), S_OK);
    EXPECT_EQ(user.Texts(), (std::vector<std::string>{"late"}));
}

TEST_F(RequestsTest, InterruptBeforeAfterAndOvertakingTheRequest)
{
    struct Seen {
        std::atomic<int> reason{-1};
        std::atomic<bool> firstTest{false};
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<bool> hold{false};
    b.interpreter.onMessage = peerOnly([&, seen](int, std::string const&, Channel& channel) {
        // Taken before the polling, this tells an interrupt that was already known when the
        // handler started from one that came while it ran.
        seen->firstTest = channel.IsInterrupted();
        // Polls, as a receiver working on a long request does.
        waitUntil([&] { return channel.IsInterrupted() || !hold; }, 5000);
        // Stored last: run() takes any reason of 0 or more as the sign that the handler has
        // finished, so firstTest must be set by then.
        seen->reason = channel.GetInterruptedReason();
        return S_OK;
    });
    // Sends one request, with before called on the guard ahead of the send and after called behind
    // it, and returns the reason b's handler saw. The fields are reset first, so a value from the
    // previous run cannot end the wait.
    auto run = [&](auto before, auto after) {
        seen->reason = -1;
        seen->firstTest = false;
        // While hold is set, the handler leaves its polling only through an interrupt or after
        // 5000 ms.
        hold = true;
        Interruption guard;
        before(guard);
        {
            Multiplexer m(collector(a));
            EXPECT_EQ(m.SendTextWithInterrupt(toB(), Message("r"), guard), S_OK);
        }
        after(guard);
        EXPECT_TRUE(waitUntil([&] { return seen->reason.load() >= 0; }));
        hold = false;
        return seen->reason.load();
    };
    auto nothing = [](Interruption&) {};
    auto interrupt = [](Interruption& i) { EXPECT_EQ(i.Interrupt(), S_OK); };
    EXPECT_EQ(run(interrupt, nothing), 1);
    EXPECT_EQ(run(nothing, [&](Interruption& i) {
        // Interrupting only once b's table has an entry aims at the case where b already knows the
        // request.
        waitUntil([&] { return (*b.engine).GetInterruptions().Size() > 0; });
        interrupt(i);
    }),
              1);

    // The interrupt overtakes its request: it reaches b first.
    int id = 777;
    (*a.engine).GetResultsHandlers().SetNextIdForTesting(id);
    (*b.engine).PushInput(ba(), toHeader(true, id, kMessageInterrupt), Binary(), nullptr, &b.interpreter);
    // Neither callback interrupts anything, so the reason 1 can come only from the interrupt
    // pushed in above.
    EXPECT_EQ(run(nothing, nothing), 1);
    EXPECT_TRUE(seen->firstTest);
}

TEST_F(RequestsTest, InterruptTravelsDownAChainOfSubRequests)
{
    std::atomic<int> cReason{-1};
    std::atomic<int> subsSent{0};
    std::atomic<int> cDone{0};
    c.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel& channel) {
        // c's handler holds its thread until its request is interrupted, so the late sub-request
        // is treated only after the early one has seen its interrupt.
        waitUntil([&] { return channel.IsInterrupted(); }, 5000);
        cReason = channel.GetInterruptedReason();
        ++cDone;
        return S_OK;
    });
    // b forwards: one sub-request before the interrupt arrives, one after.
    b.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel& channel) {
        // This collector gets a probe of its own, so the fixture's probe counts only the join of
        // a's collector.
        Multiplexer m(new TestCollector((*b.engine), std::make_shared<CollectorProbe>()));
        Interruption early = channel.GetChainedInterrupt();
        m.SendTextWithInterrupt(NodeId((*b.engine), bc), Message("early"), early);
        ++subsSent;
        waitUntil([&] { return channel.IsInterrupted(); }, 5000);
        // Taken after the interrupt has arrived: the chained interrupt must carry it to a
        // sub-request that is sent afterwards too.
        Interruption late = channel.GetChainedInterrupt();
        m.SendTextWithInterrupt(NodeId((*b.engine), bc), Message("late"), late);
        ++subsSent;
        return S_OK;
    });
    Interruption guard;
    {
        Multiplexer m(collector(a));
        ASSERT_EQ(m.SendTextWithInterrupt(toB(), Message("r"), guard), S_OK);
    }
    // At 1 the early sub-request is out and b is polling, so the interrupt below falls between the
    // two sub-requests.
    ASSERT_TRUE(waitUntil([&] { return subsSent == 1; }));
    EXPECT_EQ(guard.Interrupt(), S_OK);
    ASSERT_TRUE(waitUntil([&] { return subsSent == 2; }));
    EXPECT_TRUE(waitUntil([&] { return cReason == 1 && c.interpreter.Count() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return probe->deleted.load(); }));
    // The interrupt does not replace the normal end: a's collector still joins, and once.
    EXPECT_EQ(probe->joins, 1);
    // c's handlers use this frame's locals: both must be done before it goes.
    EXPECT_TRUE(waitUntil([&] { return cDone == 2; }));
}

TEST_F(RequestsTest, HeldMessagesGoFirstOnceThePeerIsKnown)
{
    std::vector<std::string> got;
    std::mutex gotMutex;
    b.interpreter.onMessage = peerOnly([&](int, std::string const& text, Channel&) {
        std::lock_guard<std::mutex> lock(gotMutex);
        got.push_back(text);
        return S_OK;
    });
    // This node id has no client yet, so what is sent through it has to be held. The NodeId takes
    // its own reference, and Release() then gives up the one from new.
    auto* pending = new NodeIdImpl((*a.engine), nullptr, NodeId());
    NodeId id(pending);
    pending->Release();
    auto send = [&](char const* s) { return getImpl(id)->Send(toHeader(false), text(s), &(*a.engine), SendOptions()); };
    EXPECT_TRUE(send("1"));
    EXPECT_TRUE(send("2"));
    std::atomic<bool> go{false};
    std::thread later([&] {
        // Spinning on go starts the 50 sends as close as possible to SetId, so some may be held
        // behind "1" and "2" while others go out directly.
        while (!go) {
        }
        for (int i = 0; i < 50; ++i)
            send("later");
    });
    go = true;
    getImpl(id)->SetId(ab);
    later.join();
    // Sent after the other thread has been joined, so "3" must arrive last. The total is 2 + 50 +
    // 1 = 53.
    EXPECT_TRUE(send("3"));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(gotMutex);
        return got.size() == 53;
    }));
    EXPECT_EQ(got[0], "1");
    EXPECT_EQ(got[1], "2");
    EXPECT_EQ(got.back(), "3");
}

// Publications: b publishes, a and c subscribe.
class PublishTest : public RequestsTest {
protected:
    void SetUp() override
    {
        RequestsTest::SetUp();
        // The hook is global to the process, so TearDown has to clear it, or subscriptions in
        // later tests would still call countSubscribe.
        Log::eventEntries().zokSubscribe = countSubscribe;
        subscribeEvents = 0;
        for (TestEngine* e : {&a, &c}) {
            int number = e == &a ? kA : kC;
            // The log outlives this fixture's own members: the engines stop after them.
            e->interpreter.onMessage = peerOnly([log = log, number](int type, std::string const& text, Channel& channel) {
                // Subscribers answer only requests, with their number in front: for "q", a sends
                // "1q" and c sends "3q". The log gets the type instead, so a plain "hello" is kept
                // as "0hello".
                if (type == kMessageRequest)
                    channel.AnswerText(Message(std::to_string(number) + text));
                std::lock_guard<std::mutex> lock(log->mutex);
                log->texts.push_back(std::to_string(type) + text);
            });
        }
        subscribe(a, ab);
        subscribe(a, ab); // twice: one subscription
        subscribe(c, cb());
        // The subscriptions are messages and take effect on b later. Without this wait a test
        // could publish before anyone is subscribed.
        ASSERT_TRUE(waitUntil([&] { return subscribers().Count(text("news")) == 2; }));
    }
    void TearDown() override { Log::eventEntries().zokSubscribe = nullptr; }

    // A plain function pointer carries no context, which is why this function and its counter are
    // static.
    static void countSubscribe(char const*, char const*, char const*, char const* name)
    {
        EXPECT_STREQ(name, "b");
        ++subscribeEvents;
    }
    // toB must be the client that from itself has for b: ab for a, cb() for c.
    void subscribe(TestEngine& from, Client const& toB)
    {
        NodeId id((*from.engine), toB);
        EXPECT_TRUE(getImpl(id)->Send(toHeader(false, 0, kMessageSubscribe), text("news"), &(*from.engine),
                                      SendOptions()));
    }
    Subscribers& subscribers() { return (*b.engine).GetSubscribers(); }
    size_t count() { return received().size(); }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->texts;
    }

    static std::atomic<int> subscribeEvents;
    std::shared_ptr<CollectorProbe> log = std::make_shared<CollectorProbe>();
};

std::atomic<int> PublishTest::subscribeEvents{0};

TEST_F(PublishTest, EmitReachesEverySubscriberOnce)
{
    EXPECT_EQ((*b.engine).EmitBinary(text("news"), text("hello"), EmitOptions()), S_OK);
    // S_FALSE tells the publisher that the name has no subscriber; it is not a failure.
    EXPECT_EQ((*b.engine).EmitBinary(text("other"), text("hello"), EmitOptions()), S_FALSE);
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"0hello", "0hello"}));
    // Three subscribe messages were sent, but a's repeated one raised no event.
    EXPECT_EQ(subscribeEvents, 2);
}

TEST_F(PublishTest, EmitThroughACollectorJoinsOnceEveryoneEnded)
{
    {
        Multiplexer m(new TestCollector((*b.engine), probe));
        EXPECT_EQ(m.EmitText(Message("news"), Message("q"), EmitOptions()), S_OK);
    }
    ASSERT_TRUE(waitUntil([&] { return probe->deleted.load(); }));
    EXPECT_EQ(probe->joins, 1);
    // One answer from each subscriber has to be in before the single join.
    EXPECT_EQ(probe->answersAtJoin, 2);
}

TEST_F(PublishTest, EmitAndWaitReturnsAfterEverySubscriberEnded)
{
    std::vector<Channel> kept;
    std::mutex keptMutex;
    // Replaces c's logging handler. a still answers at once, so only c holds up the publisher.
    c.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel& channel) {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept.push_back(channel);
        return S_OK;
    });
    Inbox publisher;
    std::atomic<bool> done{false};
    Result rc = E_FAIL;
    std::thread waiter([&] {
        rc = (*b.engine).EmitBinaryAndWait(b.interpreter, publisher, text("news"), text("q"), EmitOptions());
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(keptMutex);
        return kept.size() == 1;
    }));
    // c already has the message, so this pause gives a wait that ends too early the time to set
    // done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done); // c has not ended yet
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        kept[0].AnswerText(Message("from c"));
        kept.clear();
    }
    // rc is a plain variable, and joining the thread makes it fit to read here.
    waiter.join();
    EXPECT_EQ(rc, S_OK);
    std::vector<std::string> answers = publisher.Texts();
    // The two subscribers answer independently, so the order is not fixed. Sorted, "1q" comes
    // before "from c".
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{std::to_string(kA) + "q", "from c"}));
    EXPECT_EQ((*b.engine).EmitBinaryAndWait(b.interpreter, publisher, text("none"), text("q"), EmitOptions()),
              S_FALSE);
}

TEST_F(PublishTest, FailingSubscriberIsDroppedAndTheOthersStillReceive)
{
    (*b.engine).FindClient(ClientId::From(0, kC)).Close();
    EXPECT_EQ((*b.engine).EmitBinary(text("news"), text("one"), EmitOptions()), S_OK);
    // The emit above has itself dropped the closed client, so the count is checked without
    // waiting. It still returned S_OK, because a received the message.
    EXPECT_EQ(subscribers().Count(text("news")), 1u);
    {
        Multiplexer m(new TestCollector((*b.engine), probe));
        EXPECT_EQ(m.EmitText(Message("news"), Message("two"), EmitOptions()), S_OK);
    }
    ASSERT_TRUE(waitUntil([&] { return count() == 2 && probe->deleted; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"0one", "3two"}));
    // The dropped subscriber must not hold back the join: a's end alone completes it.
    EXPECT_EQ(probe->joins, 1);
}

TEST_F(PublishTest, UnsubscribeAndRemovalEndSubscriptions)
{
    NodeId id((*a.engine), ab);
    EXPECT_TRUE(getImpl(id)->Send(toHeader(false, 0, kMessageUnsubscribe), text("news"), &(*a.engine), SendOptions()));
    // a subscribed twice in SetUp, yet one unsubscribe is enough, because the repeat was never a
    // second subscription.
    ASSERT_TRUE(waitUntil([&] { return subscribers().Count(text("news")) == 1; }));
    (*b.engine).ClientRemoved((*b.engine).FindClient(ClientId::From(0, kC)));
    // Removing the client ends its subscriptions before ClientRemoved returns, so no wait is
    // needed.
    EXPECT_EQ(subscribers().Size(), 0u);
    EXPECT_EQ((*b.engine).EmitBinary(text("news"), text("x"), EmitOptions()), S_FALSE);
}

// Callback mode: no compute thread; the waiting call pumps the inputs itself.
TEST(CallbackWaitTest, WaitPumpsAndRunsOutWithAbort)
{
    // Before the engines: b's compute thread fills it until b is gone.
    std::vector<Channel> kept;
    TestEngine a("a"), b("b");
    a.Run(false);
    b.Run(true);
    Client ab = join(a, 1, b, 2);
    std::atomic<bool> answer{true};
    b.interpreter.onMessage = peerOnly([&](int, std::string const&, Channel& channel) {
        if (answer)
            channel.AnswerText(Message("pong"));
        else
            kept.push_back(channel);
    });
    Inbox user;
    auto sendAndWait = [&](int timeout) {
        auto data = std::make_shared<SignalerData>();
        auto shared = data;
        Result code;
        {
            Multiplexer m(new Signaler(user, new ResultsImpl((*a.engine)), shared));
            code = m.SendText(NodeId((*a.engine), ab), Message("ping"), SendOptions());
        }
        // With no compute thread on a, this call itself has to treat the answer that signals data.
        return (*a.engine).AndWait(a.interpreter, *data, code, timeout);
    };
    EXPECT_EQ(sendAndWait(5000), S_OK);
    EXPECT_EQ(user.Texts(), (std::vector<std::string>{"pong"}));
    answer = false;
    // b now keeps the channel and sends nothing, so the 50 ms run out.
    EXPECT_EQ(sendAndWait(50), E_ABORT);
    // Nobody pumps a callback engine once the test ends: close it as its node would.
    a.engine->Stop();
    EXPECT_TRUE(a.JoinIo());
    a.engine->Close(nullptr);
}

// A handler's wait in a pumping step, on whichever thread pumps: nothing else may pump
// until the step ends, so no answer could ever come.
TEST(CallbackWaitTest, AWaitInsideAPumpingStepIsRefused)
{
    TestEngine a("a");
    a.Run(false);
    std::atomic<int> rc{0};
    a.interpreter.onMessage = [&](int, std::string const& text, Channel&) {
        if (text == "wait") {
            SignalerData never;
            // The 2000 ms limit keeps the outcomes apart: a wait that was allowed would run out
            // with E_ABORT, while a refusal gives E_FAIL.
            rc = a.engine->AndWait(a.interpreter, never, S_OK, 2000);
        }
        return S_OK;
    };
    a.engine->PushInput(Message("wait"));
    // The step runs on a thread other than the one that made the engine, so the refusal has to
    // depend on who is pumping, not on who created a.
    std::thread program([&] { EXPECT_TRUE(a.engine->Callback(a.interpreter).HasTreated()); });
    program.join();
    EXPECT_EQ(rc.load(), E_FAIL);
    a.engine->Stop();
    EXPECT_TRUE(a.JoinIo());
    a.engine->Close(nullptr);
}

// The program pumps its callback engine on its own thread while two other threads make
// waiting calls: one thread pumps at a time, and every wait still sees its answers,
// whichever thread treats them.
TEST(CallbackWaitTest, WaitingCallsBesideTheProgramsPumpDoNotPumpWithIt)
{
    // Sees every answer, on whichever thread treats it; counts dispatches that overlap.
    struct Watch : NodeCallbacks {
        using NodeCallbacks::OnText;
        Result OnText(StringView const& text, Channel&) override
        {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // OnText on this Watch has not yet left.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            {
                std::lock_guard<std::mutex> lock(mutex);
                texts.push_back(text.ToString());
            }
            inside.fetch_sub(1);
            return S_OK;
        }
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    constexpr int kRounds = 200;
    TestEngine a("a"), b("b");
    a.Run(false);
    b.Run(true);
    Client ab = join(a, 1, b, 2);
    b.interpreter.onMessage = peerOnly([](int, std::string const& text, Channel& channel) {
        channel.AnswerText(Message(text + "!"));
    });

    std::atomic<bool> pumping{true};
    std::thread program([&] {
        // In bursts, as a program does between its own work: the waiting calls find it
        // pumping at times, and idle for shorter and longer than their 1 ms polls.
        for (int idle = 0; pumping;)
            if (!a.engine->Callback(a.interpreter).HasTreated())
                std::this_thread::sleep_for(std::chrono::microseconds(++idle % 2 ? 200 : 1500));
    });
    Watch watch[2];
    std::atomic<int> failures{0};
    auto waiter = [&](int which) {
        // Each round waits for its answer before the next request goes out, so the answers to one
        // waiter must arrive in the order sent.
        for (int round = 0; round < kRounds; ++round) {
            auto data = std::make_shared<SignalerData>();
            auto shared = data;
            Result code;
            {
                Multiplexer m(new Signaler(watch[which], new ResultsImpl(*a.engine), shared));
                // The text names waiter and round: round 5 of waiter 1 sends "1.5" and gets back
                // "1.5!". An answer given to the wrong waiter or lost would show in the
                // comparison.
                std::string request = std::to_string(which) + "." + std::to_string(round);
                code = m.SendText(NodeId(*a.engine, ab), Message(request.c_str()), SendOptions());
            }
            if (a.engine->AndWait(a.interpreter, *data, code, 10000) != S_OK)
                ++failures;
        }
    };
    // One waits on the thread that made the engine, which a step of another thread
    // must not make look like a wait inside a dispatch.
    std::thread other(waiter, 1);
    waiter(0);
    other.join();
    // The pump stops only after both waiters are done, so it runs beside them through all their
    // rounds.
    pumping = false;
    program.join();

    EXPECT_EQ(failures.load(), 0);
    for (int which = 0; which < 2; ++which) {
        EXPECT_EQ(watch[which].overlaps.load(), 0);
        std::vector<std::string> expected;
        for (int round = 0; round < kRounds; ++round)
            expected.push_back(std::to_string(which) + "." + std::to_string(round) + "!");
        std::lock_guard<std::mutex> lock(watch[which].mutex);
        EXPECT_EQ(watch[which].texts, expected);
    }
    // With the program thread joined, nobody pumps a any more, so the engine can be stopped, its
    // I/O joined and then closed, in the same order as in the other callback tests.
    a.engine->Stop();
    EXPECT_TRUE(a.JoinIo());
    a.engine->Close(nullptr);
}

} // namespace
