// What an engine costs while nothing happens, and that its sleep ends for every kind of
// work. CPU is the whole process's: each case runs in a process of its own.
#include "ZOKEngine.h"

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKDelayedEvents.h"
#include "ZOKFileMapping.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKNodeSocket.h"
#include "ZOKOutput.h"
#include "ZOKOutputs.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemory.h"
#include "ZOKTestEngine.h"
#include "ZOKTestSockets.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using ZOK::test::TestEngine;
using ZOK::test::waitUntil;

namespace {

unsigned long long const kIdA = ClientId::From(0, 40);
unsigned long long const kIdB = ClientId::From(0, 41);
unsigned long long const kIdC = ClientId::From(0, 42);

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The process's CPU seconds over a pause of that many milliseconds.
double cpuOver(int milliseconds)
{
    double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return processCpuSeconds() - before;
}

// The wire form of one plain binary message.
std::string wireOf(std::string const& payload)
{
    Output output(toHeader(true), test::bytes(payload), nullptr);
    std::string wire;
    output.Send([&](char const* data, size_t length) {
        wire.append(data, length);
        return length;
    }, nullptr);
    return wire;
}

// An engine whose client is the server side of a loopback connection; the test plays
// the peer on the other side.
struct SocketPeer {
    SocketPeer()
    {
        test::SocketPair pair = test::connectPair();
        peer = std::move(pair.client);
        if (peer && pair.server) {
            client = Client(kIdB, new NodeSocket(std::move(pair.server)));
            t.engine->GetClients().Add(client);
        }
    }
    bool Ok() const { return peer != nullptr; }
    void Sends(std::string const& bytes) { ASSERT_TRUE(peer->FullSend(bytes.data(), bytes.size())); }

    TestEngine t;
    std::unique_ptr<Socket> peer;
    Client client;
};

// Loop hands due events to the engine, and nothing else.
class TimerInterpreter : public test::RecordingInterpreter {
public:
    void Loop(double now) override { events.Push(now, *engine); }
    DelayedEvents events;
};

} // namespace

TEST(EngineIdle, ConnectedEnginesCostNearlyNothingWhileIdle)
{
    // The listener outlives the engine that accepts on it.
    int port = 0;
    std::unique_ptr<SocketConnector> listener(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    TestEngine a{"a"};
    TestEngine b{"b"};
    SocketPeer viaSocket;
    ASSERT_TRUE(viaSocket.Ok());
    b.connectors.Add(*listener);
    Client toB = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    a.Run(true);
    b.Run(true);
    viaSocket.t.Run(true);
    // One exchange first, so that the loops have been busy and are idle since.
    a.engine->SendBinary(toB, test::bytes("hello"), SendOptions());
    ASSERT_TRUE(waitUntil([&] { return b.interpreter.Count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Three engines, two seconds: a loop that polled every millisecond would spend a
    // few per cent of a core.
    double cpu = cpuOver(2000);
    EXPECT_LT(cpu, 0.02) << "CPU seconds over 2 s idle";
}

TEST(EngineIdle, APeerStalledHalfWayThroughAFrameLeavesTheEngineIdle)
{
    SocketPeer s;
    ASSERT_TRUE(s.Ok());
    s.t.Run(true);
    std::string payload(5000, 'p');
    std::string wire = wireOf(payload);
    s.Sends(wire.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu = cpuOver(1000);
    EXPECT_LT(cpu, 0.2) << "CPU seconds over a 1 s stall";
    EXPECT_EQ(s.t.interpreter.Count(), 0u);
    // The rest completes the message.
    s.Sends(wire.substr(100));
    ASSERT_TRUE(waitUntil([&] { return s.t.interpreter.Count() == 1; }));
    EXPECT_EQ(s.t.interpreter.Got()[0].text, payload);
}

// A peer that stops reading while its backlog stays under the slow-consumer bound: the
// refused writes are no work, the loop waits for the socket to take bytes again, and
// once the peer reads, every frame arrives whole and in order.
TEST(EngineIdle, APeerThatStopsReadingLeavesTheEngineIdle)
{
    SocketPeer s;
    ASSERT_TRUE(s.Ok());
    s.t.Run(true);
    constexpr int kMessages = 32;
    std::string expected;
    for (int i = 0; i < kMessages; ++i) {
        std::string payload(1 << 20, char('a' + i % 26));
        expected += wireOf(payload);
        ASSERT_EQ(s.t.engine->SendBinary(s.client, test::bytes(payload), SendOptions()), S_OK);
    }
    // Far more than the two socket buffers hold: the engine's writes are refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_GT(s.client.Unsent(), 0u);
    double cpu = cpuOver(2000);
    EXPECT_LT(cpu, 0.2) << "CPU seconds over 2 s with a peer that does not read";
    EXPECT_FALSE(s.client.IsClosed());
    EXPECT_EQ(test::receiveAll(*s.peer, expected.size(), 30000) == expected, true);
    ASSERT_TRUE(waitUntil([&] { return s.client.Unsent() == 0; }));
    s.t.engine->Stop();
    EXPECT_TRUE(s.t.JoinIo(5000));
}

TEST(EngineIdle, ASleepingLoopWakesForAnOutputForArrivingBytesAndForStop)
{
    SocketPeer s;
    ASSERT_TRUE(s.Ok());
    s.t.Run(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asleep: the steps stop coming.
    int loops = s.t.interpreter.loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(s.t.interpreter.loops.load() - loops, 2);

    EXPECT_EQ(s.t.engine->SendBinary(s.client, test::bytes("out"), SendOptions()), S_OK);
    std::string expected = wireOf("out");
    EXPECT_EQ(test::receiveAll(*s.peer, expected.size(), 5000), expected);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.Sends(wireOf("in"));
    ASSERT_TRUE(waitUntil([&] { return s.t.interpreter.Count() == 1; }));
    EXPECT_EQ(s.t.interpreter.Got()[0].text, "in");

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.t.engine->Stop();
    EXPECT_TRUE(s.t.JoinIo(5000));
}

TEST(EngineIdle, APingAskedOnAnotherThreadWakesASleepingLoop)
{
    SocketPeer s;
    ASSERT_TRUE(s.Ok());
    s.t.Run(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int loops = s.t.interpreter.loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(s.t.interpreter.loops.load() - loops, 2);
    // Nothing else would wake it: no bytes, no output, no timer.
    std::thread([&] { s.client.Ping(); }).join();
    std::string const probe{char(kFrameFin | kOpcodePing), 0};
    EXPECT_EQ(test::receiveAll(*s.peer, probe.size(), 5000), probe);
    s.t.engine->Stop();
    EXPECT_TRUE(s.t.JoinIo(5000));
}

TEST(EngineIdle, QuietSharedMemoryChannelsSleepAndWakeForTheirBytes)
{
    TestEngine a{"a"};
    TestEngine b{"b"};
    unsigned int key = 0;
    Shm* creator = Shm::Create(key);
    ASSERT_NE(creator, nullptr);
    Shm* opener = Shm::Open(&key);
    ASSERT_NE(opener, nullptr);
    Client toB(kIdB, creator);
    Client toA(kIdA, opener);
    a.engine->GetClients().Add(toB);
    b.engine->GetClients().Add(toA);
    a.Run(true);
    b.Run(true);
    ASSERT_EQ(a.engine->SendBinary(toB, test::bytes("first"), SendOptions()), S_OK);
    ASSERT_TRUE(waitUntil([&] { return b.interpreter.Count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Polled, each loop would step every millisecond or so.
    int loopsA = a.interpreter.loops.load();
    int loopsB = b.interpreter.loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(a.interpreter.loops.load() - loopsA, 3);
    EXPECT_LE(b.interpreter.loops.load() - loopsB, 3);
    // Each way, a reader asleep wakes for the bytes.
    ASSERT_EQ(b.engine->SendBinary(toA, test::bytes("back"), SendOptions()), S_OK);
    ASSERT_TRUE(waitUntil([&] { return a.interpreter.Count() == 1; }));
    EXPECT_EQ(a.interpreter.Got()[0].text, "back");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(a.engine->SendBinary(toB, test::bytes("again"), SendOptions()), S_OK);
    ASSERT_TRUE(waitUntil([&] { return b.interpreter.Count() == 2; }));
    EXPECT_EQ(b.interpreter.Got()[1].text, "again");
}

// A writer that never wakes its reader and has not said it would: the reader's loop
// polls the ring and finds the bytes all the same.
TEST(EngineIdle, BytesFromAWriterThatWakesNobodyStillArrive)
{
    TestEngine a{"a"};
    unsigned int key = 0;
    Shm* creator = Shm::Create(key);
    ASSERT_NE(creator, nullptr);
    std::unique_ptr<Shm> opener(Shm::Open(&key));
    ASSERT_NE(opener, nullptr);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(opener->GetMapping().GetBuffer()) -
                                                           sizeof(uint32_t)))
        .fetch_and(~Shm::wakesReader(Shm::kRingAReader));
    opener->GetWriter().SetSleepers(nullptr, 0);
    Client toB(kIdB, creator);
    a.engine->GetClients().Add(toB);
    a.Run(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Output output(toHeader(true), test::bytes("unannounced"), nullptr);
    ASSERT_TRUE(opener->Send(output));
    ASSERT_TRUE(waitUntil([&] { return a.interpreter.Count() == 1; }, 5000));
    EXPECT_EQ(a.interpreter.Got()[0].text, "unannounced");
    a.engine->Stop();
    EXPECT_TRUE(a.JoinIo(5000));
}

namespace {

// The loops b's interpreter makes in quietMs once it has settled after its start.
int loopsWhileQuiet(TestEngine& b, int quietMs)
{
    b.Run(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int const loops = b.interpreter.loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
    return b.interpreter.loops.load() - loops;
}

} // namespace

// An engine accepting on a shared-memory listener; the listener outlives the engine.
class EngineIdleListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener.reset(ShmConnector::Create(key));
        ASSERT_TRUE(listener);
        b.connectors.Add(*listener);
    }
    void TearDown() override
    {
        b.engine->Stop();
        EXPECT_TRUE(b.JoinIo(5000));
    }

    unsigned int key = 0;
    std::unique_ptr<ShmConnector> listener;
    TestEngine b{"b"};
};

// The mailbox's waiter looks now and then for a connecting side that does not wake it;
// a look that finds nothing posted leaves the loop asleep.
TEST_F(EngineIdleListener, AQuietListenersLooksWakeNobody)
{
    EXPECT_LE(loopsWhileQuiet(b, ShmConnector::kMailboxLookMs * 2 + 300), 1);
    // A request posted without a wake-up is found by the next look.
    FileMapping mailbox;
    void* words = mailbox.Open(key);
    ASSERT_NE(words, nullptr);
    std::atomic_ref<int32_t> state(*mailboxState(words));
    int32_t expected = ShmConnector::kFree;
    ASSERT_TRUE(state.compare_exchange_strong(expected, ShmConnector::kLocked));
    std::unique_ptr<Shm> channel(Shm::Create(*mailboxKey(words)));
    ASSERT_TRUE(channel);
    state.exchange(ShmConnector::kPosted);
    EXPECT_TRUE(waitUntil([&] { return state.load() == ShmConnector::kFree; }, 5000));
}

TEST_F(EngineIdleListener, ASharedMemoryListenerSleepsUntilAConnectingSidePosts)
{
    EXPECT_LE(loopsWhileQuiet(b, 300), 3);
    std::unique_ptr<Shm> channel(shmConnect(key));
    ASSERT_TRUE(channel);
    EXPECT_EQ(listener->GetState(), ShmConnector::kFree);
}

TEST(EngineIdle, ASleepingLoopWakesForANewClientAndAClosedInProcessPeer)
{
    TestEngine a{"a"};
    TestEngine b{"b"};
    a.Run(true);
    b.Run(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A socket client added while b sleeps is watched from then on.
    test::SocketPair pair = test::connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    b.engine->GetClients().Add(Client(kIdC, new NodeSocket(std::move(pair.server))));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string wire = wireOf("late");
    ASSERT_TRUE(pair.client->FullSend(wire.data(), wire.size()));
    ASSERT_TRUE(waitUntil([&] { return b.interpreter.Count() == 1; }));

    // b finds a's side of an in-process channel closed without polling for it.
    Client toB = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    Client atB = b.engine->FindClient(kIdA);
    ASSERT_TRUE(atB.IsValid());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    toB.Close();
    ASSERT_TRUE(waitUntil([&] {
        for (test::Received const& r : b.interpreter.Got())
            if (r.text == R"({"_":"clientClosed"})" && r.sender == atB)
                return true;
        return false;
    }));
}

TEST(EngineIdle, ATimerAddedWhileTheLoopSleepsComesOnTime)
{
    ConnectorComposite connectors;
    Outputs outputs{false};
    Engine* engine = new Engine(connectors, outputs, false, "timers");
    TimerInterpreter interpreter;
    interpreter.engine = engine;
    engine->Start(&interpreter, "timers");
    std::thread io([&] { engine->Execute(interpreter, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interpreter.events.Add("first", getCurrentTime() + 0.05);
    EXPECT_TRUE(waitUntil([&] { return interpreter.Count() == 1; }, 5000));
    // Asleep again until the next one is due.
    interpreter.events.Add("second", getCurrentTime() + 0.1);
    EXPECT_TRUE(waitUntil([&] { return interpreter.Count() == 2; }, 5000));
    engine->Stop();
    io.join();
    engine->Release();
    ASSERT_EQ(interpreter.Texts().size(), 4u); // then "stop" and "close"
    EXPECT_EQ(interpreter.Texts()[0], R"({"_":"first"})");
    EXPECT_EQ(interpreter.Texts()[1], R"({"_":"second"})");
}

// Senders pause now and then so that the loops go to sleep between their messages;
// every message must still arrive, in order per sender.
struct LostWakeUps : ::testing::TestWithParam<bool> {};

TEST_P(LostWakeUps, NoneBetweenManySendersAndSleepingLoops)
{
    bool const overSocket = GetParam();
    TestEngine a{"a"};
    TestEngine b{"b"};
    Client toB;
    if (overSocket) {
        test::SocketPair pair = test::connectPair();
        ASSERT_TRUE(pair.client && pair.server);
        toB = Client(kIdB, new NodeSocket(std::move(pair.client)));
        a.engine->GetClients().Add(toB);
        b.engine->GetClients().Add(Client(kIdA, new NodeSocket(std::move(pair.server))));
    } else {
        toB = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    }
    a.Run(true);
    b.Run(true);
    constexpr int kSenders = 4;
    constexpr int kMessages = 3000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kMessages; ++i) {
                a.engine->SendBinary(toB, test::bytes(std::to_string(s) + ":" + std::to_string(i)), SendOptions());
                if ((i + s) % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(20 + 60 * ((i / 7) % 4)));
            }
        });
    for (std::thread& t : senders)
        t.join();
    ASSERT_TRUE(waitUntil([&] { return b.interpreter.Count() == size_t(kSenders * kMessages); }, 30000))
        << b.interpreter.Count();
    std::vector<int> next(kSenders, 0);
    for (std::string const& text : b.interpreter.Texts()) {
        size_t colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        int s = std::stoi(text.substr(0, colon));
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[size_t(s)]++) << "sender " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, LostWakeUps, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "Socket" : "InProcess"; });
