#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKNodeSocket.h"
#include "ZOKOutputs.h"
#include "ZOKSocket.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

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
std::pair<int, int> pairAt(int wanted)
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return {-1, -1};
    if (wanted >= 0 && fds[0] != wanted) {
        if (::dup2(fds[0], wanted) != wanted)
            return {-1, -1};
        ::close(fds[0]);
        fds[0] = wanted;
    }
    return {fds[0], fds[1]};
}

NodeSocket* socketTransport(int fd) { return new NodeSocket(std::make_unique<Socket>(fd, nullptr)); }

} // namespace

// A client closes and the next one gets its descriptor number before the loop has
// waited in between: the new socket's bytes must still end the wait.
TEST(EngineWake, ANewClientOnAClosedClientsDescriptorNumberWakesTheLoop)
{
    EngineState state;
    Clients clients;
    clients.SetWake(&state);
    state.SetWaitSources([&](EngineState::WaitSources& sources) { clients.GetPollHandles(sources.handles, sources.polled); });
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
