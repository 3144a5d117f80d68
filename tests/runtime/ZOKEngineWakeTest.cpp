#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKOutputs.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
