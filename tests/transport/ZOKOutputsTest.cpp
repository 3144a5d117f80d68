#include "ZOKOutputs.h"

#include "ZOKClient.h"
#include "ZOKDistantIPC.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// One peer over a recording transport.
struct Peer {
    RecordingIPC::Record record;
    Client client;

    explicit Peer(int id) : client(ClientId::From(0, id), new RecordingIPC(record)) {}
};

uint64_t plain() { return toHeader(true); }

std::string frame(std::string const& payload) { return referenceFrame(plain(), bytes(payload), nullptr); }

Output::OnSent none() { return {}; }

} // namespace

// A1 cannot be completed: B1 goes, A2 waits behind A1, and the next pass starts with A1.
TEST(Outputs, LaterOutputsOfABlockedClientWait)
{
    Peer a(1), b(2);
    Outputs outputs(false);
    a.record.budget = [](size_t) { return size_t(3); };
    outputs.Push(a.client, plain(), bytes(pattern(200, 1)), nullptr);
    outputs.Push(a.client, plain(), bytes("A2"), nullptr);
    outputs.Push(b.client, plain(), bytes("B1"), nullptr);

    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(a.record.sends, 1);
    EXPECT_EQ(a.record.Bytes(), frame(pattern(200, 1)).substr(0, 3));
    EXPECT_EQ(b.record.Bytes(), frame("B1"));
    EXPECT_EQ(outputs.Size(), 2u);

    a.record.budget = nullptr;
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(a.record.Bytes(), frame(pattern(200, 1)) + frame("A2"));
    EXPECT_EQ(outputs.Size(), 0u);
    EXPECT_FALSE(outputs.Send(-1, none(), nullptr));
}

TEST(Outputs, AFailedFirstAttemptCountsTowardsTheLimit)
{
    Peer a(1), b(2);
    Outputs outputs(false);
    a.record.budget = [](size_t) { return size_t(0); };
    outputs.Push(a.client, plain(), bytes("A1"), nullptr);
    outputs.Push(b.client, plain(), bytes("B1"), nullptr);
    EXPECT_TRUE(outputs.Send(1, none(), nullptr));
    EXPECT_EQ(b.record.sends, 0);

    // The failure takes one of the three: B1 and C1 fill the rest.
    Peer c(3), d(4);
    outputs.Push(c.client, plain(), bytes("C1"), nullptr);
    outputs.Push(d.client, plain(), bytes("D1"), nullptr);
    EXPECT_TRUE(outputs.Send(3, none(), nullptr));
    EXPECT_EQ(b.record.Bytes(), frame("B1"));
    EXPECT_EQ(c.record.Bytes(), frame("C1"));
    EXPECT_EQ(d.record.sends, 0);
}

// What a pass tells the loop: a refused attempt is tried (the result says so) but is no
// progress, and outputs left only behind refusing streams are not pending until a new
// push or the stream taking bytes again; partly accepted bytes are progress.
TEST(Outputs, RefusedAttemptsAreNoProgressAndStallUntilSomethingChanges)
{
    Peer a(1), b(2);
    Outputs outputs(false);
    size_t room = 0;
    a.record.budget = [&](size_t) { return room; };
    outputs.Push(a.client, plain(), bytes("A1"), nullptr);
    bool progressed = true;
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr, &progressed));
    EXPECT_FALSE(progressed);
    EXPECT_FALSE(outputs.HasReady());
    EXPECT_TRUE(getImpl(a.client)->refused.load());
    EXPECT_EQ(outputs.Size(), 1u);

    // Another client's output is pending again, and goes; A1 still waits.
    outputs.Push(b.client, plain(), bytes("B1"), nullptr);
    EXPECT_TRUE(outputs.HasReady());
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr, &progressed));
    EXPECT_TRUE(progressed);
    EXPECT_EQ(b.record.Bytes(), frame("B1"));
    EXPECT_FALSE(outputs.HasReady());

    // Some bytes taken are progress; the rest completes the frame and clears the mark.
    room = 2;
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr, &progressed));
    EXPECT_TRUE(progressed);
    room = 100;
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr, &progressed));
    EXPECT_TRUE(progressed);
    EXPECT_EQ(a.record.Bytes(), frame("A1"));
    EXPECT_FALSE(getImpl(a.client)->refused.load());
    EXPECT_EQ(outputs.Size(), 0u);
    EXPECT_FALSE(outputs.HasReady());
}

TEST(Outputs, LimitStopsThePass)
{
    Peer a(1);
    Outputs outputs(false);
    for (int i = 0; i < 5; ++i)
        outputs.Push(a.client, plain(), bytes(std::to_string(i)), nullptr);
    EXPECT_TRUE(outputs.Send(2, none(), nullptr));
    EXPECT_EQ(a.record.Bytes(), frame("0") + frame("1"));
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(a.record.Bytes(), frame("0") + frame("1") + frame("2") + frame("3") + frame("4"));
}

// Many more outputs than one pass, one batch or the store of reused entries holds,
// pushed between passes: each stream keeps its order, and once everything is sent
// the queue keeps no handle on a client (its transport goes with the last one).
TEST(Outputs, ReusedEntriesKeepOrderAndLetClientsGo)
{
    Outputs outputs(false);
    Peer a(1);
    RecordingIPC::Record other;
    auto* b = new Client(ClientId::From(0, 2), new RecordingIPC(other));
    std::string expected;
    int next = 0, toB = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 700; ++i, ++next) {
            std::string text = std::to_string(next);
            outputs.Push(i % 3 ? a.client : *b, plain(), bytes(text), nullptr);
            if (i % 3)
                expected += frame(text);
            else
                ++toB;
        }
        EXPECT_TRUE(outputs.Send(100, none(), nullptr));
        EXPECT_TRUE(outputs.Send(round % 2 ? 33 : 250, none(), nullptr));
    }
    while (outputs.Send(-1, none(), nullptr)) {
    }
    EXPECT_EQ(outputs.Size(), 0u);
    EXPECT_EQ(a.record.Bytes(), expected);
    EXPECT_EQ(other.sends, toB);
    delete b;
    EXPECT_TRUE(other.destroyed);
}

// A pass sends the outputs between refused and blocked ones as runs: streams that take
// nothing in some passes, pushes between passes and passes cut by their limit leave
// every stream its outputs once each, in order, and nothing counted as unsent.
TEST(Outputs, PassesAroundRefusingStreamsKeepEveryStreamsOrder)
{
    Outputs outputs(false);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int id = 1; id <= 3; ++id)
        peers.push_back(std::make_unique<Peer>(id));
    std::vector<bool> open(peers.size(), true);
    for (size_t k = 0; k < peers.size(); ++k)
        peers[k]->record.budget = [&open, k](size_t n) { return open[k] ? n : size_t(0); };
    std::vector<std::string> expected(peers.size());
    std::mt19937 random(7);
    int next = 0;
    for (int pass = 0; pass < 300; ++pass) {
        for (int i = int(random() % 12); i > 0; --i, ++next) {
            size_t const k = random() % peers.size();
            std::string const text = std::to_string(next);
            outputs.Push(peers[k]->client, plain(), bytes(text), nullptr);
            expected[k] += frame(text);
        }
        for (size_t k = 0; k < peers.size(); ++k)
            open[k] = random() % 3 != 0;
        outputs.Send(random() % 4 ? -1 : int(1 + random() % 5), none(), nullptr);
    }
    open.assign(peers.size(), true);
    while (outputs.Send(-1, none(), nullptr)) {
    }
    EXPECT_EQ(outputs.Size(), 0u);
    for (size_t k = 0; k < peers.size(); ++k) {
        EXPECT_EQ(peers[k]->record.Bytes(), expected[k]) << "peer " << k;
        EXPECT_EQ(getImpl(peers[k]->client)->Unsent(), 0u) << "peer " << k;
    }
}

TEST(Outputs, HeldForTheHypervisorLinkUntilReleased)
{
    Peer link(ClientId::kHypervisor), peer(4);
    Outputs outputs(true);
    outputs.Push(link.client, plain(), bytes("held"), nullptr);
    outputs.Push(peer.client, plain(), bytes("peer"), nullptr);
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(link.record.sends, 0);
    EXPECT_EQ(peer.record.Bytes(), frame("peer"));
    EXPECT_EQ(outputs.Size(), 1u);

    // A front push goes ahead of the held ones, whatever the holding flag.
    outputs.PushFront(link.client, plain(), bytes("createNode"), nullptr);
    outputs.Push(peer.client, plain(), bytes("ready"), nullptr);
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(link.record.Bytes(), frame("createNode"));

    outputs.Push(peer.client, plain(), bytes("before release"), nullptr);
    outputs.Release();
    outputs.Push(link.client, plain(), bytes("after release"), nullptr);
    std::vector<std::string> order;
    EXPECT_TRUE(outputs.Send(-1, [&](Binary const& b, size_t) { order.push_back(flatten(b)); }, nullptr));
    EXPECT_EQ(order, (std::vector<std::string>{"before release", "held", "after release"}));
    EXPECT_EQ(link.record.Bytes(), frame("createNode") + frame("held") + frame("after release"));

    // Losing the link holds again.
    outputs.WaitRelease();
    outputs.Push(link.client, plain(), bytes("again"), nullptr);
    EXPECT_FALSE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(outputs.Size(), 1u);
}

TEST(Outputs, PushFrontGoesAheadOfEverythingReady)
{
    Peer a(1);
    Outputs outputs(false);
    outputs.Push(a.client, plain(), bytes("second"), nullptr);
    outputs.PushFront(a.client, plain(), bytes("first"), nullptr);
    outputs.Send(-1, none(), nullptr);
    EXPECT_EQ(a.record.Bytes(), frame("first") + frame("second"));
}

// A push to the very front while a pass is under way goes ahead of what that pass
// leaves, not behind it.
TEST(Outputs, PushFrontDuringAPassGoesAheadOfWhatItLeaves)
{
    Peer a(1), b(2);
    Outputs outputs(false);
    outputs.Push(a.client, plain(), bytes("a1"), nullptr);
    outputs.Push(a.client, plain(), bytes("a2"), nullptr);
    bool pushed = false;
    a.record.budget = [&](size_t n) {
        if (!std::exchange(pushed, true))
            outputs.PushFront(b.client, plain(), bytes("urgent"), nullptr);
        return n;
    };
    EXPECT_TRUE(outputs.Send(1, none(), nullptr));
    EXPECT_EQ(a.record.Bytes(), frame("a1"));
    EXPECT_EQ(outputs.Size(), 2u);
    EXPECT_TRUE(outputs.Send(1, none(), nullptr));
    EXPECT_EQ(b.record.Bytes(), frame("urgent"));
    EXPECT_EQ(a.record.Bytes(), frame("a1"));
    EXPECT_TRUE(outputs.Send(1, none(), nullptr));
    EXPECT_EQ(a.record.Bytes(), frame("a1") + frame("a2"));
    EXPECT_EQ(outputs.Size(), 0u);
}

// Another thread pushes to the very front while one-output passes drain a long queue
// with partial writes: once a push to the front has returned, at most the output of the
// pass under way goes out ahead of it; every stream keeps its order.
TEST(Outputs, PushFrontFromAnotherThreadOvertakesWhatIsReady)
{
    constexpr int kReady = 1500, kFront = 300;
    auto name = [](char tag, int i) {
        std::string digits = std::to_string(i);
        return tag + std::string(6 - digits.size(), '0') + digits;
    };
    Peer a(1), b(2);
    size_t const frameA = frame(name('a', 0)).size(), frameB = frame(name('b', 0)).size();
    std::mt19937 rr(11);
    std::atomic<size_t> bytesA{0};
    a.record.budget = [&](size_t n) {
        size_t k = rr() % 4 ? n : rr() % (n + 1);
        bytesA += k;
        return k;
    };
    // For each output of b as it goes: how many of a's were complete by then.
    std::vector<size_t> aDoneAtB;
    b.record.budget = [&](size_t n) {
        aDoneAtB.push_back(bytesA.load() / frameA);
        return n;
    };
    Outputs outputs(false);
    std::string expectedA;
    for (int i = 0; i < kReady; ++i) {
        outputs.Push(a.client, plain(), bytes(name('a', i)), nullptr);
        expectedA += frame(name('a', i));
    }
    std::vector<size_t> aDoneAtPush(kFront);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        for (int k = 0; k < kFront; ++k) {
            outputs.PushFront(b.client, plain(), bytes(name('b', k)), nullptr);
            aDoneAtPush[size_t(k)] = bytesA.load() / frameA;
            if (k % 8 == 0)
                std::this_thread::yield();
        }
        pushed = true;
    });
    // Idle passes (nothing ready yet) are not counted: the pusher ends on its own.
    int passes = 0;
    while ((!pushed.load() || outputs.Size()) && passes < 1000000) {
        if (outputs.Send(1, none(), nullptr))
            ++passes;
        else
            std::this_thread::yield();
    }
    pusher.join();
    EXPECT_EQ(outputs.Size(), 0u);
    EXPECT_EQ(a.record.Bytes(), expectedA);
    std::string gotB = b.record.Bytes();
    ASSERT_EQ(gotB.size(), frameB * kFront);
    ASSERT_EQ(aDoneAtB.size(), size_t(kFront));
    std::vector<bool> seen(kFront, false);
    for (size_t i = 0; i < size_t(kFront); ++i) {
        int k = std::stoi(gotB.substr(i * frameB + frameB - 6, 6));
        ASSERT_TRUE(k >= 0 && k < kFront && !seen[size_t(k)]) << k;
        seen[size_t(k)] = true;
        EXPECT_LE(aDoneAtB[i], aDoneAtPush[size_t(k)] + 1) << "front output " << k;
    }
}

TEST(Outputs, OutputsToAClosedClientAreDropped)
{
    Peer a(1);
    Outputs outputs(false);
    a.client.Close();
    outputs.Push(a.client, plain(), bytes("lost"), nullptr);
    outputs.Push(Client(), plain(), bytes("to nobody"), nullptr);
    int sent = 0;
    EXPECT_TRUE(outputs.Send(-1, [&](Binary const&, size_t) { ++sent; }, nullptr));
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(a.record.sends, 0);
    EXPECT_EQ(outputs.Size(), 0u);
}

TEST(Outputs, DestroyingTheQueueFreesWhatIsLeft)
{
    Peer a(1);
    {
        Outputs outputs(true);
        outputs.Push(a.client, plain(), bytes("ready"), nullptr);
        outputs.Push(Client(ClientId::From(0, ClientId::kHypervisor), nullptr), plain(), bytes("held"), nullptr);
    }
    EXPECT_EQ(a.record.sends, 0);
}

// Restores the process-wide bounds after a test that changes them.
struct BoundsGuard {
    BoundsGuard(uint64_t maxMessage, uint64_t maxUnsent)
    {
        setMaxMessageSize(maxMessage);
        setMaxUnsent(maxUnsent);
    }
    ~BoundsGuard()
    {
        setMaxMessageSize(0);
        setMaxUnsent(0);
    }
};

TEST(Outputs, TheUnsentBoundIsNeverBelowTheMaximumMessageSize)
{
    struct Case {
        char const* name;
        uint64_t maxMessage;
        uint64_t maxUnsent;
        uint64_t effective;
    };
    std::vector<Case> const cases = {
        {"defaults", 0, 0, kDefaultMaxUnsent},
        {"above the message size", 1000, 5000, 5000},
        {"below the message size", 5000, 1000, 5000},
        {"default below a larger message size", uint64_t(2) << 30, 0, uint64_t(2) << 30},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BoundsGuard bounds(c.maxMessage, c.maxUnsent);
        EXPECT_EQ(getMaxUnsent(), c.effective);
    }
    EXPECT_EQ(getMaxUnsent(), kDefaultMaxUnsent);
}

// Each client counts what waits for it; only a client whose stream takes nothing
// more while it is above the bound is marked slow, and nothing is counted twice.
TEST(Outputs, UnsentBytesAreCountedPerClientAndAStalledClientAboveTheBoundIsMarked)
{
    BoundsGuard bounds(1000, 2500);
    Peer stalled(1), draining(2);
    uint64_t const perMessage = 1000 + uint64_t(Header::size(plain()));
    stalled.record.budget = [](size_t) { return size_t(0); };
    {
        Outputs outputs(false);
        for (int i = 0; i < 2; ++i) {
            outputs.Push(stalled.client, plain(), bytes(pattern(1000, i)), nullptr);
            outputs.Push(draining.client, plain(), bytes(pattern(1000, i)), nullptr);
        }
        EXPECT_EQ(stalled.client.Unsent(), 2 * perMessage);
        EXPECT_EQ(draining.client.Unsent(), 2 * perMessage);
        EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
        EXPECT_EQ(stalled.client.Unsent(), 2 * perMessage);
        EXPECT_EQ(draining.client.Unsent(), 0u);
        EXPECT_FALSE(getImpl(stalled.client)->slow.load());

        // A draining client above the bound is not slow: it takes what it is given.
        for (int i = 0; i < 4; ++i)
            outputs.Push(draining.client, plain(), bytes(pattern(1000, i)), nullptr);
        EXPECT_EQ(draining.client.Unsent(), 4 * perMessage);
        outputs.Push(stalled.client, plain(), bytes(pattern(1000, 2)), nullptr);
        EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
        EXPECT_EQ(draining.client.Unsent(), 0u);
        EXPECT_FALSE(getImpl(draining.client)->slow.load());
        EXPECT_EQ(stalled.client.Unsent(), 3 * perMessage);
        EXPECT_TRUE(getImpl(stalled.client)->slow.load());
        EXPECT_EQ(stalled.record.Bytes(), "");

        // A held output counts too, and the queue gives back what it never sent.
        outputs.WaitRelease();
        Client link(ClientId::From(0, ClientId::kHypervisor), nullptr);
        outputs.Push(link, plain(), bytes("held"), nullptr);
        EXPECT_EQ(link.Unsent(), 4 + uint64_t(Header::size(plain())));
    }
    EXPECT_EQ(stalled.client.Unsent(), 0u);

    // Dropped outputs of a closed client are given back as sent ones are.
    Outputs outputs(false);
    outputs.Push(stalled.client, plain(), bytes("lost"), nullptr);
    stalled.client.Close();
    EXPECT_TRUE(outputs.Send(-1, none(), nullptr));
    EXPECT_EQ(stalled.client.Unsent(), 0u);
}

// Several clients, a stream that takes random amounts, outputs with and without
// extension records: every client's stream is its frames in push order.
TEST(Outputs, PerClientStreamsMatchTheReferenceFramer)
{
    std::mt19937 random(7);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Peer>(i));
        peers.back()->record.budget = [&random](size_t) { return size_t(random() % 5000); };
    }
    std::vector<std::string> expected(peers.size());
    Outputs outputs(false);
    for (int i = 0; i < 200; ++i) {
        size_t p = random() % peers.size();
        size_t size = random() % 3 == 0 ? random() % 20000 : random() % 100;
        Binary payload = random() % 2 ? bytes(pattern(size, i)) : sliced({pattern(size, i), pattern(size / 2, i + 1)});
        auto extensions = random() % 4 == 0 ? tracedExtensions() : nullptr;
        uint64_t header = toHeader(true, i, kMessageRequest);
        expected[p] += referenceFrame(header, payload, extensions);
        outputs.Push(peers[p]->client, header, payload, extensions);
    }
    int passes = 0;
    while (outputs.Size() && passes++ < 100000)
        outputs.Send(100, none(), nullptr);
    ASSERT_EQ(outputs.Size(), 0u);
    for (size_t p = 0; p < peers.size(); ++p)
        EXPECT_EQ(peers[p]->record.Bytes(), expected[p]) << "client " << p;
}

// Pushes from several threads while the I/O thread sends: each thread's outputs
// keep their order on its client's stream.
TEST(Outputs, ConcurrentPushesKeepPerClientOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < kThreads; ++i) {
        peers.push_back(std::make_unique<Peer>(i));
        peers.back()->record.budget = [](size_t n) { return n > 7 ? n - 7 : n; };
    }
    Outputs outputs(false);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                outputs.Push(peers[t]->client, plain(), bytes(std::to_string(i)), nullptr);
            --running;
        });
    while (running.load() || outputs.Size())
        outputs.Send(100, none(), nullptr);
    for (auto& s : senders)
        s.join();
    for (int t = 0; t < kThreads; ++t) {
        std::string expected;
        for (int i = 0; i < kPerThread; ++i)
            expected += frame(std::to_string(i));
        EXPECT_EQ(peers[t]->record.Bytes(), expected);
    }
}

// A push wakes the loop once the queue's lock is given back: a loop that ends in the
// meantime waits for that wake-up before its state goes (ASan and TSan see a late one).
TEST(Outputs, AStateIsWokenByNoPushAfterItsLoopEnded)
{
    Peer a(1);
    Outputs outputs(false);
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); ++i)
            outputs.Push(a.client, plain(), bytes("x"), nullptr);
    });
    for (int i = 0; i < 2000; ++i) {
        auto state = std::make_unique<EngineState>();
        outputs.SetWake(state.get());
        outputs.Send(-1, none(), nullptr); // empty again: the next push wakes the loop
        outputs.SetWake(nullptr);
    }
    stop.store(true);
    pusher.join();
}

// A node behind a linked hypervisor shares the link's stream: while one of them
// has a frame half written, the other's outputs wait.
TEST(Outputs, RelayedOutputsNeverInterleaveWithTheLinks)
{
    Peer link(ClientId::kHypervisor);
    Client distant(ClientId::From(9, 3), new DistantIPC(link.client));
    Outputs outputs(false);
    link.record.budget = [](size_t) { return size_t(5); };
    outputs.Push(distant, plain(), bytes(pattern(100, 1)), nullptr);
    outputs.Push(link.client, plain(), bytes(pattern(100, 2)), nullptr);
    outputs.Push(distant, plain(), bytes(pattern(100, 3)), nullptr);
    int passes = 0;
    while (outputs.Size() && passes++ < 1000)
        outputs.Send(-1, none(), nullptr);
    EXPECT_EQ(link.record.Bytes(), frame(pattern(100, 1)) + frame(pattern(100, 2)) + frame(pattern(100, 3)));
}

// Producers push to several clients (one is the hypervisor link, held and released at
// random), the I/O thread sends with random budgets: each stream keeps push order.
TEST(Outputs, ConcurrentPushesKeepStreamOrderThroughHoldsAndPartialWrites)
{
    constexpr int kThreads = 4, kEach = 1000;
    struct P {
        RecordingIPC::Record record;
        Client client;
        P(unsigned long long id) : client(id, new RecordingIPC(record)) {}
    };
    std::vector<std::unique_ptr<P>> peers;
    for (int i = 0; i < kThreads - 1; ++i)
        peers.push_back(std::make_unique<P>(ClientId::From(0, i)));
    peers.push_back(std::make_unique<P>(ClientId::From(0, ClientId::kHypervisor)));
    std::mt19937 rr(5);
    for (auto& p : peers)
        p->record.budget = [&rr](size_t n) { size_t b = rr() % 3 ? n : rr() % (n + 1); return b; };
    Outputs outputs(true);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                outputs.Push(peers[t]->client, toHeader(true), bytes(std::to_string(i) + ","), nullptr);
                if (t == 0 && i % 50 == 0)
                    outputs.WaitRelease();
                if (t == 1 && i % 70 == 0)
                    outputs.Release();
            }
            --running;
        });
    while (running.load() || outputs.Size()) {
        if (!running.load())
            outputs.Release();
        outputs.Send(int(rr() % 2 ? 100 : 7), {}, nullptr);
    }
    for (auto& t : ts)
        t.join();
    for (int t = 0; t < kThreads; ++t) {
        std::string expected;
        for (int i = 0; i < kEach; ++i)
            expected += referenceFrame(toHeader(true), bytes(std::to_string(i) + ","), nullptr);
        EXPECT_EQ(peers[t]->record.Bytes(), expected) << t;
    }
}
