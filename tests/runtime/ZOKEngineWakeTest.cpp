#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKOutputs.h"

#include <gtest/gtest.h>

#include <atomic>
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
