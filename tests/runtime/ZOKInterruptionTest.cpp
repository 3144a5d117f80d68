/*
 * Checks both directions of interrupting a request: sending an interrupt for a request this engine
 * sent, and finding the request that a peer's interrupt names. The sending tests count entries in
 * the engine's outputs, where an interrupt shows as one more entry behind its request. The
 * receiving tests build channels by hand and pair InterruptIfNeeded, which presents a request,
 * with Interrupt, which names one by identifier and sender; either may come first. The last tests
 * join the two, chaining an interruption to a received request and passing it on with a
 * sub-request.
 */
#include "ZOKTestPeers.h"

#include "ZOKChannel.h"
#include "ZOKChannelImpl.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKInterruption.h"
#include "ZOKInterruptionsHandler.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKOutputs.h"
#include "ZOKSendOptions.h"

#include <gtest/gtest.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Members are built in declaration order: target needs node and peer, collector needs node and
// probe, so moving those down would hand out objects not yet constructed.
struct InterruptionTest : ::testing::Test {
    size_t queued() { return (*node.engine).GetOutputs().Size(); }
    // A received request from peer, as dispatch would make its channel.
    Channel request(int id)
    {
        auto* impl = new ChannelImpl(peer, toHeader(false, id, kMessageRequest), (*node.engine),
                                     (*node.engine).GetResultsHandlers(), interruptions(), nullptr);
        return Channel(*impl);
    }
    InterruptionsHandler& interruptions() { return (*node.engine).GetInterruptions(); }
    // Closes the engine while peer, target and collector still exist, since gtest runs this before
    // the fixture is destroyed.
    void TearDown() override { closeEngine(node); }

    TestEngine node{"interrupts"};
    Client peer{ClientId::From(0, 3), nullptr};
    NodeId target{(*node.engine), peer};
    std::shared_ptr<CollectorProbe> probe = std::make_shared<CollectorProbe>();
    Multiplexer collector{new TestCollector((*node.engine), probe)};
};

TEST_F(InterruptionTest, NoneCannotBeInterrupted)
{
    Interruption none = Interruption::none;
    EXPECT_EQ(none.Interrupt(), E_FAIL);
    EXPECT_FALSE(none.IsInterrupted());
    EXPECT_EQ(getImpl(none), nullptr);
    EXPECT_NE(Interruption(), Interruption());
}

TEST_F(InterruptionTest, InterruptBeforeTheSendGoesOutRightAfterTheRequest)
{
    Interruption guard;
    EXPECT_EQ(guard.Interrupt(), S_OK);
    // No request carries the guard yet, so the interrupt succeeds but queues nothing; the send
    // below has to bring it out.
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("work"), guard), S_OK);
    EXPECT_EQ(queued(), 2u); // the request, then its interrupt
    EXPECT_EQ(guard.Interrupt(), E_FAIL);
    EXPECT_EQ(queued(), 2u);
}

TEST_F(InterruptionTest, InterruptAfterTheSendGoesOutOnce)
{
    Interruption guard;
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("work"), guard), S_OK);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(guard.Interrupt(), S_OK);
    EXPECT_TRUE(guard.IsInterrupted());
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(guard.Interrupt(), E_FAIL);
    EXPECT_EQ(queued(), 2u);
    // A plain interruption is spent by its one send, unlike the chained ones further down.
    EXPECT_TRUE(getImpl(guard)->IsUsed());
}

TEST_F(InterruptionTest, InterruptToAGoneTargetFails)
{
    Interruption guard;
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("work"), guard), S_OK);
    peer.Close();
    // The result tells whether the interrupt could go out; the flag is set all the same.
    EXPECT_EQ(guard.Interrupt(), E_FAIL);
    EXPECT_TRUE(guard.IsInterrupted());
}

TEST_F(InterruptionTest, InterruptThatComesFirstWaitsForItsRequest)
{
    interruptions().Interrupt(12, peer);
    EXPECT_EQ(interruptions().Size(), 1u);
    Channel other = request(13);
    // Request 13 must neither be interrupted nor take the entry kept for 12, which the next
    // channel still needs.
    interruptions().InterruptIfNeeded(*getImpl(other), 13, peer);
    EXPECT_FALSE(other.IsInterrupted());

    Channel late = request(12);
    interruptions().InterruptIfNeeded(*getImpl(late), 12, peer);
    EXPECT_TRUE(late.IsInterrupted());
    EXPECT_EQ(late.GetInterruptedReason(), 1);
}

TEST_F(InterruptionTest, InterruptReachesTheRunningRequestUntilItsChannelGoes)
{
    {
        Channel running = request(5);
        // No interrupt waits yet, so this only makes the channel findable for the Interrupt calls
        // that follow.
        interruptions().InterruptIfNeeded(*getImpl(running), 5, peer);
        interruptions().Interrupt(5, Client(ClientId::From(0, 9), nullptr)); // another sender's request 5
        EXPECT_FALSE(running.IsInterrupted());
        interruptions().Interrupt(5, peer);
        EXPECT_TRUE(running.IsInterrupted());
    }
    EXPECT_EQ(interruptions().Size(), 1u); // the other sender's
    // Too late for the request it named: remembered for the next one of that identifier.
    interruptions().Interrupt(5, peer);
    Channel next = request(5);
    interruptions().InterruptIfNeeded(*getImpl(next), 5, peer);
    EXPECT_TRUE(next.IsInterrupted());
    // The other sender's entry was claimed by no channel, so the size reaches 0 only if Close
    // discards it.
    interruptions().Close();
    EXPECT_EQ(interruptions().Size(), 0u);
}

// A sender is its connection: two peers that never introduced themselves both read
// (0, 0), and neither interrupts the other's request, running or still to come.
TEST_F(InterruptionTest, OnlyTheConnectionThatSentARequestInterruptsIt)
{
    Client first(ClientId::From(0, 0), nullptr);
    Client second(ClientId::From(0, 0), nullptr);
    auto requestFrom = [&](Client const& sender, int id) {
        return Channel(*new ChannelImpl(sender, toHeader(false, id, kMessageRequest), (*node.engine),
                                        (*node.engine).GetResultsHandlers(), interruptions(), nullptr));
    };
    Channel running = requestFrom(first, 7);
    interruptions().InterruptIfNeeded(*getImpl(running), 7, first);
    interruptions().Interrupt(7, second);
    EXPECT_FALSE(running.IsInterrupted());
    interruptions().Interrupt(8, second); // before first's request 8
    Channel coming = requestFrom(first, 8);
    interruptions().InterruptIfNeeded(*getImpl(coming), 8, first);
    EXPECT_FALSE(coming.IsInterrupted());
    // The calls that missed must leave running registered, so its own sender can still reach it.
    interruptions().Interrupt(7, first);
    EXPECT_TRUE(running.IsInterrupted());
}

// Interrupts for requests never seen are kept up to a bound, the oldest going first; one
// kept reaches its request still.
TEST_F(InterruptionTest, EarlyInterruptsAreBounded)
{
    size_t const bound = InterruptionsHandler::kMaxEarly;
    // The identifiers run from 0 to bound + 99, so the oldest 100 (0 to 99) are pushed out and 100
    // to bound + 99 stay; the checks below take one from each end.
    for (size_t i = 0; i < bound + 100; ++i)
        interruptions().Interrupt(int(i), peer);
    EXPECT_EQ(interruptions().Size(), bound);
    Channel dropped = request(0);
    interruptions().InterruptIfNeeded(*getImpl(dropped), 0, peer);
    EXPECT_FALSE(dropped.IsInterrupted());
    Channel kept = request(int(bound + 99));
    interruptions().InterruptIfNeeded(*getImpl(kept), int(bound + 99), peer);
    EXPECT_TRUE(kept.IsInterrupted());
}

TEST_F(InterruptionTest, ChainedInterruptionFollowsItsChannel)
{
    Channel incoming = request(1);
    Interruption before = incoming.GetChainedInterrupt();
    EXPECT_FALSE(getImpl(before)->IsUsed());
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("sub"), before), S_OK);
    EXPECT_FALSE(getImpl(before)->IsUsed()); // chained ones may be passed again
    // Counted after the sub-request is queued, so the one entry added below is its interrupt.
    size_t sent = queued();
    getImpl(incoming)->Interrupt(1);
    EXPECT_TRUE(before.IsInterrupted());
    EXPECT_EQ(queued(), sent + 1);

    // Chained after the interrupt: interrupted as soon as it is sent.
    Interruption after = incoming.GetChainedInterrupt();
    EXPECT_FALSE(after.IsInterrupted());
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("sub"), after), S_OK);
    EXPECT_TRUE(after.IsInterrupted());
    // Added since sent was taken: the first sub-request's interrupt, the second sub-request, and
    // its interrupt.
    EXPECT_EQ(queued(), sent + 3);
}

TEST_F(InterruptionTest, ChainedInterruptionKeepsItsChannelUntilSent)
{
    Interruption chained;
    {
        Channel incoming = request(2);
        chained = incoming.GetChainedInterrupt();
    }
    // The end of answers waits for the interruption that still names the channel.
    size_t before = queued();
    // The variable chained is still in scope, so it is the send and not its destruction that
    // releases the channel.
    EXPECT_EQ(collector.SendTextWithInterrupt(target, Message("sub"), chained), S_OK);
    EXPECT_EQ(queued(), before + 2); // the sub-request, then the request's end of answers
}

} // namespace
