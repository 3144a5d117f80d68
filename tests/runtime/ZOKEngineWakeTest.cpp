#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKIPC.h"
#include "ZOKNodeSocket.h"
#include "ZOKOutputs.h"
#include "ZOKSocket.h"
#include "ZOKTestEngine.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace ZOK;

namespace {

double const t0 = 1000.0;

} // namespace

// The early end changes nothing in what the back-off asks for.
TEST(EngineWake, PendingWorkSkipsTheWaitButNotTheBackOff)
{
    EngineState state;
    int looks = 0;
    state.SetPendingCheck([&] {
        ++looks;
        return true;
    });
    state.SetWorking();
    EXPECT_EQ(state.Delay(t0), 0);
    EXPECT_EQ(looks, 0); // a step that only yields does not look
    EXPECT_EQ(state.Delay(t0 + 600), 15);
    EXPECT_EQ(looks, 1);
}

TEST(EngineWake, WakesFromOtherThreadsEndWaitsWithoutChangingThem)
{
    EngineState state;
    state.SetWorking();
    state.Delay(t0);
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load())
            state.Wake();
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(state.Delay(t0 + 600), 15);
    done.store(true);
    waker.join();
}

TEST(EngineWake, OnlyReadyOutputsArePending)
{
    Outputs outputs(true);
    EngineState state;
    outputs.SetWake(&state);
    Client hypervisor(ClientId::From(0, ClientId::kHypervisor), nullptr);
    outputs.Push(hypervisor, 0, Binary(), nullptr);
    EXPECT_FALSE(outputs.HasReady()); // held for the hypervisor's release
    outputs.Release();
    EXPECT_TRUE(outputs.HasReady());
    outputs.SetWake(nullptr);
}

namespace {

// Runs one Delay on a thread of its own; true when it returned within the time.
bool delayReturns(EngineState& state, double now, int timeoutMs = 5000)
{
    std::atomic<bool> returned{false};
    std::thread step([&] {
        state.Delay(now);
        returned.store(true);
    });
    bool ok = test::waitUntil([&] { return returned.load(); }, timeoutMs);
    if (!ok)
        state.Wake(); // lets the thread end all the same
    step.join();
    return ok;
}

// Nothing to watch, nothing that must be polled: only a wake or a due time ends a wait.
void nothingToPoll(EngineState& state)
{
    state.SetWaitSources([](EngineState::WaitSources&) {});
    state.SetWorking();
    state.Delay(t0);
}

} // namespace

// What happens while the loop is between two waits must end the next one.
TEST(EngineWake, AWakeOrAStopWhileTheLoopRunsEndsItsNextWait)
{
    for (bool stop : {false, true}) {
        EngineState state;
        nothingToPoll(state);
        if (stop)
            state.Stop();
        else
            state.Wake();
        EXPECT_TRUE(delayReturns(state, t0 + 600)) << (stop ? "stop" : "wake");
    }
}

TEST(EngineWake, ANothingPolledWaitEndsWhenTheLoopIsDueOrWoken)
{
    EngineState state;
    nothingToPoll(state);
    state.LoopBy(getCurrentTime() + 0.05);
    EXPECT_TRUE(delayReturns(state, getCurrentTime()));

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.Wake();
    });
    EXPECT_TRUE(delayReturns(state, t0 + 600));
    waker.join();
}

// The back-off table is the longest a loop goes without polling what cannot wake it.
TEST(EngineWake, APolledSourceBoundsTheWaitByTheBackOff)
{
    EngineState state;
    state.SetWaitSources([](EngineState::WaitSources& sources) { sources.polled = true; });
    state.SetWorking();
    state.Delay(t0);
    int asked = -1;
    std::atomic<bool> returned{false};
    std::thread step([&] {
        asked = state.Delay(t0 + 600);
        returned.store(true);
    });
    EXPECT_TRUE(test::waitUntil([&] { return returned.load(); }, 5000));
    if (!returned.load())
        state.Wake();
    step.join();
    EXPECT_EQ(asked, 15);
}

namespace {

// A connected pair whose first end has the descriptor number wanted (-1: any).
std::pair<int, int> pairAt(int wanted) { return test::socketPairAt(wanted); }

NodeSocket* socketTransport(int fd) { return new NodeSocket(std::make_unique<Socket>(fd, nullptr)); }

} // namespace

// A client closes and the next one gets its descriptor number before the loop has
// waited in between: the new socket's bytes must still end the wait.
TEST(EngineWake, ANewClientOnAClosedClientsDescriptorNumberWakesTheLoop)
{
    EngineState state;
    Clients clients;
    clients.SetWake(&state);
    state.SetWaitSources([&](EngineState::WaitSources& sources) { clients.GetPollHandles(sources); });
    state.SetWorking();
    state.Delay(t0);

    auto [first, firstPeer] = pairAt(-1);
    ASSERT_GE(first, 0);
    NodeSocket* closingSocket = socketTransport(first);
    Client closing = clients.Add(closingSocket);
    EXPECT_TRUE(delayReturns(state, t0 + 600)); // woken by the new client
    char byte = 'x';
    ASSERT_EQ(::write(firstPeer, &byte, 1), 1);
    EXPECT_TRUE(delayReturns(state, t0 + 600)); // the set watches first now
    // The peer goes: the read that finds it gone closes the descriptor, as a Listen does.
    ::close(firstPeer);
    bool busy = false;
    NodeSocket::Deliver drop = [](char* body, size_t, size_t) { freeBody(body); };
    bool gone = false;
    for (int i = 0; i < 10 && !gone; ++i) // the byte written first, then the end
        gone = closingSocket->Read(drop, busy);
    ASSERT_TRUE(gone);
    closing.Close();

    auto [second, secondPeer] = pairAt(first);
    ASSERT_EQ(second, first);
    Client reused = clients.Add(socketTransport(second));
    EXPECT_TRUE(delayReturns(state, t0 + 600)); // woken by the new client
    std::thread writer([&, peer = secondPeer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(::write(peer, &byte, 1), 1);
    });
    EXPECT_TRUE(delayReturns(state, t0 + 600, 3000));
    writer.join();
    reused.Close();
    ::close(secondPeer);
    clients.SetWake(nullptr);
    clients.Close();
}

namespace {

// A transport that shows the loop what a test sets: a descriptor to read, one to wait
// on for room.
class ScriptedTransport : public IPC {
public:
    bool Send(Output&) override { return true; }
    int GetPollHandle() const override { return read.load() >= 0 ? read.load() : kWakesItself; }
    int GetWriteHandle() const override { return write.load(); }
    std::atomic<int> read{-1};
    std::atomic<int> write{kNothingHeld};
};

// Delay on a thread of its own that is still waiting after ms; woken then.
bool delayHolds(EngineState& state, double now, int ms = 200)
{
    std::atomic<bool> returned{false};
    std::thread step([&] {
        state.Delay(now);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    bool const held = !returned.load();
    state.Wake();
    step.join();
    // The wake stands for the next wait too: that one ends at once.
    if (held)
        state.Delay(now);
    return held;
}

struct WatchedClients {
    WatchedClients()
    {
        clients.SetWake(&state);
        state.SetWaitSources([this](EngineState::WaitSources& sources) { clients.GetPollHandles(sources); });
        state.SetWorking();
        state.Delay(t0);
    }
    ~WatchedClients()
    {
        clients.SetWake(nullptr);
        clients.Close();
    }
    // One wait that ends at once, for the wake of an Add or a change.
    void Settle() { EXPECT_TRUE(delayReturns(state, t0 + 600)); }

    EngineState state;
    Clients clients;
};

} // namespace

// The set is kept from one wait to the next: what a client no longer shows must leave
// it, or a readable descriptor nobody reads would end every wait.
TEST(EngineWake, WhatAClientNoLongerShowsNoLongerEndsTheWait)
{
    auto [fd, peer] = pairAt(-1);
    auto [quiet, quietPeer] = pairAt(-1);
    ASSERT_GE(fd, 0);
    ASSERT_GE(quiet, 0);
    char byte = 'x';
    ASSERT_EQ(::write(peer, &byte, 1), 1); // fd stays readable: nothing reads it here

    // A readable descriptor, then room on a quiet one that stays watched for reading:
    // each ends waits while shown, and not once it is not.
    for (bool room : {false, true}) {
        WatchedClients loop;
        auto* transport = new ScriptedTransport;
        Client client = loop.clients.Add(transport);
        loop.Settle();
        // Each wait asks the clients afresh: a change needs no wake.
        if (room) {
            transport->read.store(quiet);
            EXPECT_TRUE(delayHolds(loop.state, t0 + 600, 50));
        }
        (room ? transport->write : transport->read).store(room ? quiet : fd);
        EXPECT_TRUE(delayReturns(loop.state, t0 + 600)) << room;
        EXPECT_TRUE(delayReturns(loop.state, t0 + 600)) << room;
        (room ? transport->write : transport->read).store(room ? IPC::kNothingHeld : -1);
        EXPECT_TRUE(delayHolds(loop.state, t0 + 600)) << room;
    }
    ::close(quiet);
    ::close(quietPeer);

    // A client that leaves the list while its descriptor is open.
    WatchedClients loop;
    auto* transport = new ScriptedTransport;
    transport->read.store(fd);
    Client leaving = loop.clients.Add(transport);
    loop.Settle();
    EXPECT_TRUE(delayReturns(loop.state, t0 + 600));
    loop.clients.Remove(leaving);
    EXPECT_TRUE(delayHolds(loop.state, t0 + 600));
    ::close(fd);
    ::close(peer);
}

// A watched descriptor closed while another descriptor keeps its file open stays in the
// kernel's set, where no call by number reaches it: its events must not keep the loop
// from waiting.
TEST(EngineWake, AClosedDescriptorWhoseFileLivesOnDoesNotKeepTheLoopAwake)
{
    auto [fd, peer] = pairAt(-1);
    ASSERT_GE(fd, 0);
    char byte = 'x';
    ASSERT_EQ(::write(peer, &byte, 1), 1);
    WatchedClients loop;
    auto* transport = new ScriptedTransport;
    transport->read.store(fd);
    Client client = loop.clients.Add(transport);
    loop.Settle();
    EXPECT_TRUE(delayReturns(loop.state, t0 + 600));
    int const kept = ::dup(fd);
    ASSERT_GE(kept, 0);
    transport->read.store(-1);
    ::close(fd);
    (void)delayReturns(loop.state, t0 + 600, 1000); // may end once on the registration left
    EXPECT_TRUE(delayHolds(loop.state, t0 + 600));
    ::close(kept);
    ::close(peer);
}

// A transport's descriptor leaves the set before it closes, whether its read finds the
// peer gone or its client goes: a registration left for a file another holder keeps
// open (a child process, say) would end the next wait, and a number let go only after
// its close could be another file by then.
TEST(EngineWake, ATransportsDescriptorLeavesTheSetBeforeItCloses)
{
    for (bool readFindsTheEnd : {true, false}) {
        SCOPED_TRACE(readFindsTheEnd ? "read finds the end" : "client goes");
        auto [fd, peer] = pairAt(-1);
        ASSERT_GE(fd, 0);
        char byte = 'x';
        ASSERT_EQ(::write(peer, &byte, 1), 1);
        WatchedClients loop;
        NodeSocket* socket = socketTransport(fd);
        Client client = loop.clients.Add(socket);
        loop.Settle();
        EXPECT_TRUE(delayReturns(loop.state, t0 + 600)); // watched: the byte ends the wait
        int const kept = ::dup(fd);
        ASSERT_GE(kept, 0);
        if (readFindsTheEnd) {
            ::shutdown(peer, SHUT_WR);
            bool busy = false;
            NodeSocket::Deliver drop = [](char* body, size_t, size_t) { freeBody(body); };
            bool gone = false;
            for (int i = 0; i < 10 && !gone; ++i)
                gone = socket->Read(drop, busy);
            ASSERT_TRUE(gone);
        }
        client.Close();
        loop.clients.Remove(client);
        client = Client();
        EXPECT_TRUE(delayHolds(loop.state, t0 + 600)); // the first wait already
        ::close(kept);
        ::close(peer);
    }
}

// Without a loop, transports end on any thread, several at once (a node shutting down):
// their descriptors leave the set each whole, and each that comes back is watched again.
TEST(EngineWake, DescriptorsLeaveTheSetFromSeveralThreadsAtOnce)
{
    constexpr int kPairs = 16;
    WatchedClients loop;
    std::vector<std::pair<int, int>> pairs;
    std::vector<Client> clients;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(pairAt(-1));
        ASSERT_GE(pairs.back().first, 0);
        clients.push_back(loop.clients.Add(socketTransport(pairs.back().first)));
    }
    loop.Settle(); // all watched, and again at the end of each round
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        auto forget = [&](int from) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            for (int i = from; i < kPairs; i += 2)
                loop.state.Forget(pairs[size_t(i)].first);
        };
        std::thread other(forget, 1);
        forget(0);
        other.join();
        // Still listed: the next wait watches each again.
        for (auto const& [fd, peer] : pairs) {
            char byte = 'x';
            ASSERT_EQ(::write(peer, &byte, 1), 1);
            ASSERT_TRUE(delayReturns(loop.state, t0 + 600, 2000)) << "round " << round << ", descriptor " << fd;
            ASSERT_EQ(::read(fd, &byte, 1), 1);
        }
    }
    for (Client& client : clients)
        loop.clients.Remove(client);
    clients.clear();
    for (auto const& [fd, peer] : pairs)
        ::close(peer);
}

// Clients come and go on reused numbers, some between waits and some not: a wait ends
// exactly when one of those still listed has bytes.
TEST(EngineWake, ClientsOnReusedNumbersAreWatchedAsTheyComeAndGo)
{
    WatchedClients loop;
    struct Open {
        Client client;
        int peer;
    };
    std::vector<Open> open;
    auto add = [&](int wanted) {
        auto [fd, peer] = pairAt(wanted);
        ASSERT_GE(fd, 0);
        auto* transport = socketTransport(fd);
        open.push_back({loop.clients.Add(transport), peer});
        (void)transport;
    };
    auto drop = [&](size_t i) {
        int const number = open[i].client.GetSocketHandle();
        open[i].client.Close();
        loop.clients.Remove(open[i].client);
        ::close(open[i].peer);
        // The last handle goes: the descriptor closes, and the next pair may take its number.
        open.erase(open.begin() + long(i));
        return number;
    };
    for (int i = 0; i < 6; ++i)
        add(-1);
    loop.Settle();
    for (int round = 0; round < 8; ++round) {
        int const number = drop(size_t(round) % open.size());
        if (round % 2) { // a wait sees the number gone before it comes back
            EXPECT_TRUE(delayHolds(loop.state, t0 + 600, 20)) << round;
        }
        add(number);
        loop.Settle();
        EXPECT_TRUE(delayHolds(loop.state, t0 + 600, 50)) << round;
        char byte = 'x';
        Open& last = open.back();
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(::write(last.peer, &byte, 1), 1);
        });
        EXPECT_TRUE(delayReturns(loop.state, t0 + 600, 3000)) << round;
        writer.join();
        // Read, so that it is quiet again.
        char in = 0;
        int fd = last.client.GetSocketHandle();
        EXPECT_EQ(::read(fd, &in, 1), 1);
    }
    while (!open.empty())
        drop(0);
}

namespace {

// A transport on a pipe's read end that tells on which thread it went. Shown: whether
// it shows the descriptor now; one that does not may still hold one the loop watched (a
// shared-memory channel polled while it has traffic keeps its waiter's).
class WatchedPipe : public IPC {
public:
    enum Shown { kShown, kPolledNow, kNone };
    WatchedPipe(Shown shown, std::atomic<std::thread::id>& endedOn) : shown_(shown), endedOn_(endedOn)
    {
        if (::pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~WatchedPipe() override
    {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
        endedOn_.store(std::this_thread::get_id());
    }
    bool Send(Output&) override { return true; }
    int GetPollHandle() const override { return shown_ == kShown ? fds_[0] : kPolled; }
    bool MayBeWatched() const override { return shown_ != kNone; }

private:
    Shown shown_;
    std::atomic<std::thread::id>& endedOn_;
    int fds_[2];
};

} // namespace

// The loop's set may hold a transport's descriptor: a record whose last reference goes
// on another thread leaves its transport to the loop, which closes it at its next step.
TEST(EngineWake, OnlyTheLoopClosesTheDescriptorsItMayWatch)
{
    struct Case {
        bool loopRuns;
        WatchedPipe::Shown shown;
        bool endsOnLoop;
    } const cases[] = {
        {true, WatchedPipe::kShown, true},
        {true, WatchedPipe::kPolledNow, true},
        {true, WatchedPipe::kNone, false}, // nothing the loop watches: at once
        {false, WatchedPipe::kShown, false}, // no loop
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << "loop " << c.loopRuns << ", shown " << c.shown);
        test::TestEngine peer;
        std::atomic<std::thread::id> loopThread{};
        peer.interpreter.onLoop = [&](double) { loopThread.store(std::this_thread::get_id()); };
        if (c.loopRuns) {
            peer.Run(true);
            ASSERT_TRUE(test::waitUntil([&] { return loopThread.load() != std::thread::id(); }));
        }
        std::atomic<std::thread::id> endedOn{};
        Client client(ClientId::From(0, 5), new WatchedPipe(c.shown, endedOn));
        peer.engine->GetClients().Add(client);
        peer.engine->GetClients().Remove(client);
        client = Client();
        if (!c.endsOnLoop) {
            EXPECT_EQ(std::this_thread::get_id(), endedOn.load());
            continue;
        }
        ASSERT_TRUE(test::waitUntil([&] { return endedOn.load() != std::thread::id(); }, 5000));
        EXPECT_EQ(loopThread.load(), endedOn.load());
    }
}
