#include "ZOKTestPeers.h"

#include "ZOKChannel.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ZOK;
using namespace ZOK::test;

namespace {

TEST(SignalerData, SignalBeforeTheWaitIsKept)
{
    SignalerData data;
    EXPECT_EQ(data.GetValue(), 0);
    EXPECT_EQ(data.Signal(42), S_OK);
    EXPECT_TRUE(data.TimedWait(0));
    EXPECT_EQ(data.GetValue(), 42);
    EXPECT_EQ(data.WaitFor(0), E_ABORT); // one signal wakes one wait
}

TEST(SignalerData, TimedOutWaitIsNotASignal)
{
    auto data = std::make_shared<SignalerData>();
    EXPECT_FALSE(data->TimedWait(20));
    EXPECT_EQ(data->WaitFor(20), E_ABORT);
    std::thread late([data] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        data->Signal(-3);
    });
    EXPECT_EQ(data->Wait(), S_OK);
    EXPECT_EQ(data->GetValue(), -3);
    late.join();
}

struct UnicodeNode : NodeCallbacks {
    using NodeCallbacks::OnText;
    Result OnText(VEXUnicodeString const& text, Channel&) override
    {
        last = text;
        return S_FALSE;
    }
    VEXUnicodeString last;
};

TEST(Signaler, SignalsZeroWhenReleasedWithoutAnswers)
{
    TestEngine node("signal");
    UnicodeNode user;
    auto data = std::make_shared<SignalerData>();
    auto shared = data;
    data->Signal(9);
    ASSERT_TRUE(data->TimedWait(0));
    {
        Multiplexer m(new Signaler(user, new ResultsImpl((*node.engine)), shared));
        EXPECT_FALSE(shared); // taken over
        EXPECT_FALSE(data->TimedWait(0));
    }
    EXPECT_TRUE(data->TimedWait(0));
    EXPECT_EQ(data->GetValue(), 0);
}

TEST(Signaler, AnswersGoToTheNodeCallbacks)
{
    TestEngine node("signal");
    UnicodeNode user;
    auto data = std::make_shared<SignalerData>();
    Signaler* signaler = new Signaler(user, new ResultsImpl((*node.engine)), data);
    Multiplexer m(signaler);
    Channel none;
    EXPECT_EQ(signaler->OnText(StringView("h\xC3\xA9"), none), S_FALSE);
    EXPECT_TRUE(user.last == VEXUnicodeString("h\xC3\xA9", 3));
    EXPECT_EQ(signaler->OnBinary(bytes(2), none), E_NOTIMPL);
}

TEST(NodeCallbacks, DefaultsAcceptAndDoNothing)
{
    NodeCallbacks node;
    Channel none;
    EXPECT_EQ(node.OnBinary(bytes(1), none), E_NOTIMPL);
    EXPECT_EQ(node.OnText(StringView("x"), none), E_NOTIMPL);
    EXPECT_EQ(node.OnText(VEXUnicodeString("x", 1), none), E_NOTIMPL);
    EXPECT_TRUE(node.OnSubscribe(StringView("topic")));
    EXPECT_EQ(node.OnHypervisorStopping(StoppingInfos(30)), E_NOTIMPL);
    node.OnHypervisorConnect();
    node.OnHypervisorDisconnect();
}

TEST(SendOptions, DefaultsAreNoTimeoutNoInterruptionNoTrace)
{
    SendOptions send;
    EXPECT_EQ(send.timeout, -1);
    EXPECT_EQ(send.interruption, Interruption::none);
    EXPECT_TRUE(send.traceContext.IsNone());
    EXPECT_TRUE(EmitOptions().traceContext.IsNone());
    EXPECT_EQ(StoppingInfos().delayedTimeout, 0u);
}

} // namespace
