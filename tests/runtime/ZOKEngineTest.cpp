/*
 * Drives engines through their idle back-off, steps, stops, callback pumping and destruction, and
 * checks what reaches a recording interpreter or is left in the input queue. Inputs enter through
 * PushInput, or from a second engine through LocalConnect and Outputs; they leave through Step,
 * Callback, the compute thread, or a bare Pop where a test wants to see the queue itself. In
 * callback mode the test thread has to pump, while in threaded mode it waits on counters and
 * flags. Parameterised fixtures repeat one exchange in both modes and one stop from three kinds of
 * thread.
 */
#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKHeader.h"
#include "ZOKIPC.h"
#include "ZOKInputs.h"
#include "ZOKMessage.h"
#include "ZOKOutput.h"
#include "ZOKTestEngine.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using ZOK::test::Received;
using ZOK::test::TestEngine;
using ZOK::test::waitUntil;

namespace {

unsigned long long const kIdA = ClientId::From(0, 10);
unsigned long long const kIdB = ClientId::From(0, 11);

// Sleeps are recorded, never slept.
std::vector<int>* captureSleeps(EngineState& state)
{
    // The caller takes ownership of the vector, while the state keeps only a raw pointer to it: it
    // must live as long as the state may still sleep.
    auto* sleeps = new std::vector<int>;
    state.SetSleepFunction([sleeps](int ms) { sleeps->push_back(ms); });
    return sleeps;
}

} // namespace

// The time is passed to Delay, so the table covers ten minutes without waiting. The rows depend on
// their order, since idleness is counted from the last busy one.
TEST(EngineState, IdleBackOffFollowsTheIdleTime)
{
    EngineState state;
    std::vector<int> slept;
    state.SetSleepFunction([&](int ms) { slept.push_back(ms); });
    double const t0 = 1000.0;
    struct Step {
        double at;     // seconds after the busy step
        bool busy;     // something marked the step busy
        // Fractions are dropped: 10.5 s idle gives 10.5 - 2 = 8.5, so 8, and 16.9 s gives 14. At
        // 17 s the same rule gives 15, where it stays, so 600 s asks for no more.
        int expected;  // ms asked for
    } const steps[] = {
        {0.0, true, 0},      // a busy step: idle from here on
        {0.0005, false, 0},  // under 2 ms of idleness
        {0.0015, false, 0},
        {0.0025, false, 1},  // from 2 ms
        {3.9, false, 1},
        {4.0, false, 2},     // the idle time in seconds less 2
        {10.5, false, 8},
        {16.9, false, 14},
        {17.0, false, 15},   // from 17 s
        {600.0, false, 15},
        {601.0, true, 0},    // one busy step starts again
        {601.001, false, 0},
        {601.003, false, 1},
    };
    double since = t0;
    for (Step const& s : steps) {
        if (s.busy) {
            // The mark holds for one Delay only: after the busy row at 601.0, the row 3 ms later
            // already asks for 1 again.
            state.SetWorking();
            since = t0 + s.at;
        }
        EXPECT_EQ(state.Delay(t0 + s.at), s.expected) << "at " << s.at;
    }
    (void)since;
    // The sleep function is called for every step, also when 0 ms is asked for, so there is one
    // record per row.
    ASSERT_EQ(slept.size(), std::size(steps));
    EXPECT_EQ(slept.back(), 1);
}

// The same thresholds asked of the table directly, with no state behind it. A bound belongs to the
// longer sleep: 3.99 still gives 1 and 4 gives 2.
TEST(EngineState, IdleSleepTable)
{
    EXPECT_EQ(EngineState::IdleSleep(-5), 0); // a clock that went back does not sleep
    EXPECT_EQ(EngineState::IdleSleep(0.0019), 0);
    EXPECT_EQ(EngineState::IdleSleep(0.002), 1);
    EXPECT_EQ(EngineState::IdleSleep(3.99), 1);
    EXPECT_EQ(EngineState::IdleSleep(4), 2);
    EXPECT_EQ(EngineState::IdleSleep(16.99), 14);
    EXPECT_EQ(EngineState::IdleSleep(17), 15);
}

TEST(EngineState, StopOnce)
{
    EngineState state;
    EXPECT_FALSE(state.IsStopped());
    // Just the call that makes the change gets true, so a caller can tell whether it was the one
    // that stopped the state.
    EXPECT_TRUE(state.Stop());
    EXPECT_FALSE(state.Stop());
    EXPECT_TRUE(state.IsStopped());
}

TEST(Engine, AStepWithAnInputIsBusyAndLoopSeesTheStepTime)
{
    TestEngine t;
    std::unique_ptr<std::vector<int>> sleeps(captureSleeps(t.engine->GetState()));
    std::vector<double> loopTimes;
    t.interpreter.onLoop = [&](double now) { loopTimes.push_back(now); };

    // The step reads the clock itself, so its time can only be bracketed between two readings.
    double before = getCurrentTime();
    t.engine->Step(t.interpreter, nullptr);
    double after = getCurrentTime();
    ASSERT_EQ(loopTimes.size(), 1u);
    EXPECT_GE(loopTimes[0], before);
    EXPECT_LE(loopTimes[0], after);

    // Long idle since that step: the back-off is at its longest...
    EXPECT_EQ(t.engine->GetState().Delay(after + 20), 15);
    // ...until an input arrives: the next step does not back off.
    t.engine->PushInput(Message("{\"_\":\"tick\"}"));
    t.engine->Step(t.interpreter, nullptr);
    EXPECT_EQ(sleeps->back(), 0);

    // The loop clock turns the step's time into the one the interpreter's loop is given. The
    // step's own time is at least before, hence the bound of before + 100.
    t.engine->SetLoopClock([](double now) { return now + 100; });
    t.engine->Step(t.interpreter, nullptr);
    EXPECT_GE(loopTimes.back(), before + 100);
}

TEST(Engine, ExecuteOnAStoppedEngineRunsNoStep)
{
    TestEngine t;
    t.engine->Stop();
    // Execute is called on the test thread itself, so the check after it is reached only if the
    // stop ends it.
    t.engine->Execute(t.interpreter, nullptr);
    EXPECT_EQ(t.interpreter.loops.load(), 0);
}

TEST(Engine, StopBeforeStartOnTheConstructingThreadPostsCloseAfterKeptMessages)
{
    TestEngine t;
    Client peer(kIdA, nullptr);
    t.engine->PushInput(peer, toHeader(false, kMessageStoreOnDisconnect), toBinary("A"), nullptr, nullptr);
    t.engine->PushInput(peer, toHeader(false, kMessageStoreOnDisconnect), toBinary("B"), nullptr, nullptr);
    // Dispatching them on a running engine keeps them.
    while (Input* in = t.engine->Pop(false)) {
        // A message of the store-on-disconnect type is set aside here instead of reaching the
        // interpreter, hence the count of 0 below. What is kept has to outlast the input, which is
        // deleted right after.
        t.engine->DoInterpret(t.interpreter, *in);
        delete in;
    }
    EXPECT_EQ(t.interpreter.Count(), 0u);
    // Before Start, the thread that built the engine counts as the compute thread. That is why the
    // Stop below closes directly instead of posting a request.
    EXPECT_TRUE(t.engine->IsInsideCompute());

    t.engine->Stop();
    EXPECT_TRUE(t.engine->IsStopped());
    std::vector<std::string> queued;
    // Pop(false) returns null on an empty queue rather than waiting, which ends the loop. Each
    // input popped belongs to the caller.
    while (Input* in = t.engine->Pop(false)) {
        queued.push_back(std::string(in->payload.GetData(), in->payload.GetSize()));
        delete in;
    }
    // A was kept before B, yet B comes out first: kept messages are put back newest first, with
    // "close" behind them all.
    EXPECT_EQ(queued, (std::vector<std::string>{"B", "A", "{\"_\":\"close\"}"}));
}

TEST(Engine, StopFromAnotherThreadPostsStop)
{
    TestEngine t;
    // Outside the compute thread, Stop leaves a request in the queue and no "close": that follows
    // once the request has been treated.
    std::thread other([&] {
        EXPECT_FALSE(t.engine->IsInsideCompute());
        t.engine->Stop();
        t.engine->Stop(); // again: posted again
    });
    other.join();
    std::vector<std::string> queued;
    while (Input* in = t.engine->Pop(false)) {
        EXPECT_TRUE(in->client.IsInternal());
        EXPECT_EQ(Header::type(in->header), kMessagePlain);
        queued.push_back(std::string(in->payload.GetData(), in->payload.GetSize()));
        delete in;
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"{\"_\":\"stop\"}", "{\"_\":\"stop\"}"}));
}

TEST(Engine, CallbackCountsAndCloseWithoutInterpreting)
{
    TestEngine t;
    // Without an interpreter Start creates no compute thread. Each Callback is given the
    // interpreter instead, and inputs wait in the queue between calls.
    t.engine->Start(nullptr, "callback");
    EXPECT_FALSE(t.engine->IsThreaded());
    // Start takes the compute role from the constructing thread. Callback gives it back for the
    // length of one call, which the flag set in onMessage below shows.
    EXPECT_FALSE(t.engine->IsInsideCompute());
    EXPECT_EQ(t.engine->Pop(false), nullptr);

    CallbackResult none = t.engine->Callback(t.interpreter);
    EXPECT_FALSE(none.HasTreated());
    EXPECT_EQ(none.RemainingMessagesCount(), 0);

    bool insideDuringCallback = false;
    t.interpreter.onMessage = [&](int, std::string const&, Channel&) {
        insideDuringCallback = t.engine->IsInsideCompute();
        return S_OK;
    };
    for (char const* text : {"1", "2", "3"})
        t.engine->PushInput(Message(text));
    // One pump treats one message, however many wait: of three queued, two remain.
    CallbackResult one = t.engine->Callback(t.interpreter);
    EXPECT_TRUE(one.HasTreated());
    EXPECT_EQ(one.RemainingMessagesCount(), 2);
    EXPECT_TRUE(insideDuringCallback);
    EXPECT_FALSE(t.engine->IsInsideCompute());

    // Close drops what is still queued: "2" and "3" never reach the interpreter.
    t.engine->Close(nullptr);
    EXPECT_EQ(t.interpreter.Texts(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(t.engine->Pop(false), nullptr);
    EXPECT_FALSE(t.engine->PushInput(Message("late"))); // the queue is closed
}

// A pumping step that leaves nothing queued has let go of what it treated: the program
// may not pump again for a long time.
TEST(Engine, CallbackStepThatEmptiesTheQueueFreesWhatItTreated)
{
    // The release function below captures nothing, so its counter has to be static, and it is
    // reset because a test can be repeated within one process.
    static std::atomic<int> freed;
    freed = 0;
    TestEngine t;
    t.engine->Start(nullptr, "callback");
    Client peer(ClientId::From(0, 5), nullptr);
    for (int i = 0; i < 2; ++i) {
        char* block = allocateArrayChar(4);
        std::memcpy(block, "data", 4);
        Binary payload(block, 4, [](char const* p) {
            ++freed;
            deallocateArrayChar(p);
        });
        t.engine->PushInput(peer, toHeader(true), payload, nullptr, nullptr);
    }
    // With one input still queued, nothing is asked yet about what was treated; the second pump
    // empties the queue, and only then must both blocks be free.
    EXPECT_EQ(t.engine->Callback(t.interpreter).RemainingMessagesCount(), 1);
    EXPECT_EQ(t.engine->Callback(t.interpreter).RemainingMessagesCount(), 0);
    EXPECT_EQ(freed.load(), 2);
    // Only the recording interpreter still holds the sender.
    int recorded = int(t.interpreter.Count());
    // One reference is the local peer and one belongs to each recorded message, so two recorded
    // messages make 3. A higher count would mean that something else still holds a treated input.
    EXPECT_EQ(getImpl(peer)->refCount.load(), 1 + recorded);
    t.engine->Close(nullptr);
}

TEST(Engine, ThreadedComputeLoopDrainsWhatWasQueuedBeforeClose)
{
    TestEngine t;
    t.interpreter.onMessage = [&](int, std::string const& text, Channel&) {
        // Close is called on the compute thread, during the dispatch of the last message. By then
        // "a" and "b" have been treated, and the loop ends after this one.
        if (text == "last")
            t.engine->Close(nullptr);
        return S_OK;
    };
    for (char const* text : {"a", "b", "last"})
        t.engine->PushInput(Message(text));
    t.engine->Start(&t.interpreter, "compute");
    EXPECT_TRUE(t.engine->IsThreaded());
    EXPECT_FALSE(t.engine->IsInsideCompute());
    // Once this returns the compute thread has ended, so the recorded texts are complete.
    t.engine->WaitForInterpret();
    EXPECT_EQ(t.interpreter.Texts(), (std::vector<std::string>{"a", "b", "last"}));
    EXPECT_FALSE(t.engine->IsInsideCompute());
}

// ---- Two engines of one process

struct JoinedEngines : ::testing::TestWithParam<bool> {
    TestEngine a{"a"};
    TestEngine b{"b"};
    Client toB;

    void SetUp() override
    {
        // The second argument is the identifier A uses for B, the third the one B uses for A. The
        // engines are joined before either runs.
        toB = a.engine->LocalConnect(b.engine, kIdB, kIdA);
        a.Run(GetParam());
        b.Run(GetParam());
    }

    // In callback mode the test thread pumps.
    void Pump(TestEngine& t, size_t count)
    {
        // The count is a total since the start, not a number of new messages. A failed ASSERT
        // leaves just this helper, so callers check the result themselves.
        ASSERT_TRUE(waitUntil([&] {
            if (!GetParam())
                t.engine->Callback(t.interpreter);
            return t.interpreter.Count() >= count;
        }));
    }
};

TEST_P(JoinedEngines, ExchangeTextAndBinaryInOrder)
{
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        std::string text = "m" + std::to_string(i);
        // Every third message is binary, so the order has to survive changes of kind: m0 is
        // binary, m1 and m2 are text, m3 is binary again.
        if (i % 3 == 0) {
            char* bytes = new char[text.size()];
            std::copy(text.begin(), text.end(), bytes);
            a.outputs.Push(toB, toHeader(true), Binary(bytes, text.size(), deallocateArrayChar), nullptr);
        } else {
            a.outputs.Push(toB, toHeader(false), toBinary(text.c_str()), nullptr);
        }
        sent.push_back(text);
    }
    Pump(b, sent.size());
    std::vector<Received> got = b.interpreter.Got();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, sent[i]);
        EXPECT_EQ(got[i].binary, i % 3 == 0);
        EXPECT_EQ(got[i].type, kMessagePlain);
        EXPECT_EQ(got[i].senderId, kIdA); // B knows A under A's identifier
    }

    // And back, on the client B holds for A.
    Client toA = b.engine->FindClient(kIdA);
    // The single LocalConnect made on A also registered the way back, so B finds A without
    // connecting itself.
    ASSERT_TRUE(toA.IsValid());
    b.outputs.Push(toA, toHeader(false), toBinary("reply"), nullptr);
    Pump(a, 1);
    EXPECT_EQ(a.interpreter.Texts(), (std::vector<std::string>{"reply"}));
    EXPECT_EQ(a.interpreter.Got()[0].sender, toB);
}

TEST_P(JoinedEngines, APeerThatStopsIsSeenClosed)
{
    a.engine->Stop();
    // In callback mode nothing treats the posted "stop" until the test pumps, and "close" comes
    // only from treating it. A compute thread does both by itself.
    if (!GetParam())
        Pump(a, 2); // "stop", then "close"
    ASSERT_TRUE(a.JoinIo());
    Pump(b, 1);
    Received closed = b.interpreter.Got().front();
    EXPECT_EQ(closed.type, kMessageControl);
    EXPECT_EQ(closed.text, "{\"_\":\"clientClosed\"}");
    EXPECT_EQ(closed.senderId, kIdA);
}

INSTANTIATE_TEST_SUITE_P(Modes, JoinedEngines, ::testing::Values(true, false),
                         [](auto const& info) { return info.param ? "Threaded" : "Callback"; });

TEST(JoinedCallbackEngines, PumpingReportsWhatIsLeft)
{
    TestEngine a{"a"}, b{"b"};
    Client toB = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    a.Run(false);
    b.Run(false);
    for (char const* text : {"x", "y", "z"})
        a.outputs.Push(toB, toHeader(false), toBinary(text), nullptr);
    // Outputs reach B's queue asynchronously. A pump before all three had arrived could report
    // fewer than two left.
    ASSERT_TRUE(waitUntil([&] { return b.engine->GetInputs().Size() == 3; }));
    CallbackResult r = b.engine->Callback(b.interpreter);
    EXPECT_TRUE(r.HasTreated());
    EXPECT_EQ(r.RemainingMessagesCount(), 2);
    EXPECT_EQ(b.interpreter.Texts(), (std::vector<std::string>{"x"}));
}

// ---- Stopping from every kind of thread

enum class StopFrom { Compute, Io, Outside };

struct StopEngine : ::testing::TestWithParam<StopFrom> {};

TEST_P(StopEngine, ShutsDownCleanlyWithKeptMessagesBeforeClose)
{
    TestEngine peer{"peer"};
    auto node = std::make_unique<TestEngine>("node");
    Client toNode = peer.engine->LocalConnect(node->engine, kIdB, kIdA);

    std::atomic<bool> stopAsked{false};
    node->interpreter.onMessage = [&](int, std::string const& text, Channel&) {
        // The compute case stops before the flag is set, so Stop has already been called when the
        // test thread sees the flag.
        if (text == "please stop" && GetParam() == StopFrom::Compute)
            node->engine->Stop();
        if (text == "please stop")
            stopAsked.store(true);
        return S_OK;
    };
    // The loop callback runs on the I/O thread. The flag stays set, so later steps may call Stop
    // again, and repeated requests must not disturb the shutdown.
    node->interpreter.onLoop = [&](double) {
        if (stopAsked.load() && GetParam() == StopFrom::Io)
            node->engine->Stop();
    };
    peer.Run(true);
    node->Run(true);

    peer.outputs.Push(toNode, toHeader(false, kMessageStoreOnDisconnect), toBinary("kept 1"), nullptr);
    peer.outputs.Push(toNode, toHeader(false, kMessageStoreOnDisconnect), toBinary("kept 2"), nullptr);
    // Sent last to the same client, so both messages to keep have been dispatched and set aside
    // before the stop is asked for.
    peer.outputs.Push(toNode, toHeader(false), toBinary("please stop"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return stopAsked.load(); }));
    if (GetParam() == StopFrom::Outside)
        node->engine->Stop();

    // The owner waits as the I/O thread does: both join the compute thread.
    node->engine->WaitForInterpret();
    ASSERT_TRUE(node->JoinIo()); // I/O thread ended, and with it the compute thread
    EXPECT_TRUE(node->engine->IsStopped());
    // Only the last three texts are compared, because what precedes them depends on the case: a
    // stop from outside the compute thread adds a "stop" message.
    std::vector<std::string> texts = node->interpreter.Texts();
    // The kept messages come newest first, and before "close".
    std::vector<std::string> tail(texts.end() - 3, texts.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"kept 2", "kept 1", "{\"_\":\"close\"}"}));
    for (Received const& r : node->interpreter.Got())
        if (r.text.rfind("kept", 0) == 0) {
            EXPECT_EQ(r.type, kMessageStoreOnDisconnect);
        }
    // The node is destroyed while its peer still runs and holds a client for it.
    node.reset();
}

INSTANTIATE_TEST_SUITE_P(Threads, StopEngine, ::testing::Values(StopFrom::Compute, StopFrom::Io, StopFrom::Outside),
                         [](auto const& info) {
                             // The returned text becomes part of the test's name, so it must be
                             // unique and free of spaces.
                             switch (info.param) {
                             case StopFrom::Compute:
                                 return "ComputeThread";
                             case StopFrom::Io:
                                 return "IoThread";
                             default:
                                 return "OutsideThread";
                             }
                         });

// ---- Destruction

namespace {

// A transport that tells when the client owning it is gone.
class WatchedTransport : public IPC {
public:
    WatchedTransport(std::atomic<bool>& gone, std::function<void()> onGone) : gone_(gone), onGone_(std::move(onGone)) {}
    ~WatchedTransport() override
    {
        // The callback runs before the flag is set, so a test that has seen the flag can rely on
        // what the callback stored.
        onGone_();
        gone_.store(true);
    }
    bool Send(Output&) override { return true; }

private:
    std::atomic<bool>& gone_;
    std::function<void()> onGone_;
};

} // namespace

TEST(Engine, DestructionComesOnlyAfterTheComputeLoop)
{
    ConnectorComposite connectors;
    Outputs outputs(false);
    test::RecordingInterpreter interpreter;
    Engine* engine = new Engine(connectors, outputs, false, "destroyed");
    std::atomic<bool> started{false}, finished{false}, gone{false}, finishedWhenGone{false};
    // The engine's client list is left as the only owner of this client, so the transport's end
    // shows when the engine lets go of it. The callback notes whether the dispatch had finished by
    // then.
    engine->GetClients().Add(Client(kIdA, new WatchedTransport(gone, [&] { finishedWhenGone = finished.load(); })));
    interpreter.onMessage = [&](int, std::string const&, Channel&) {
        started.store(true);
        // Keeps the dispatch running while the test thread closes and releases the engine. Had
        // destruction not waited, finished would still be false when the transport went.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.store(true);
        return S_OK;
    };
    engine->PushInput(Message("work"));
    engine->Start(&interpreter, "compute");
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    // As a node's destructor does, while the compute thread is still busy.
    engine->Close(nullptr);
    // Drops the creator's reference; the engine may be gone at any moment after this, so the test
    // touches only its own flags from here on.
    engine->Release();
    ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
    EXPECT_TRUE(finishedWhenGone.load());
}

TEST(Engine, AReleaseInsideADispatchIsHarmless)
{
    ConnectorComposite connectors;
    Outputs outputs(false);
    test::RecordingInterpreter interpreter;
    Engine* engine = new Engine(connectors, outputs, false, "released");
    // Starts as true, so the final check also fails if the dispatch never stored its answer.
    std::atomic<bool> gone{false}, goneInDispatch{true};
    engine->GetClients().Add(Client(kIdA, new WatchedTransport(gone, [] {})));
    engine->AddRef(); // dropped by the dispatch below
    interpreter.onMessage = [&](int, std::string const&, Channel&) {
        // The last reference taken by the test goes here, yet Close is still called on the engine
        // below: the running loop has to keep it alive until the dispatch returns.
        engine->Release();
        goneInDispatch.store(gone.load());
        engine->Close(nullptr);
        return S_OK;
    };
    engine->Start(&interpreter, "compute");
    // The creator's reference goes, and the one added above keeps the engine valid for the
    // PushInput that follows.
    engine->Release();
    engine->PushInput(Message("drop the last reference"));
    ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
    EXPECT_FALSE(goneInDispatch.load());
}
