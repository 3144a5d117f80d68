/*
 * Checks what a node identifier reports and does on a test engine: its status, whether a message
 * is sent, held or refused, how it compares, whom its callback tells and how copies share one
 * record. A test makes a handle already bound to the fixture's client, or a pending one that SetId
 * binds later, then reaches the shared record through getImpl. Messages that got through are
 * counted by the size of the engine's outputs.
 */
#include "ZOKTestPeers.h"

#include "ZOKChannelId.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKOutputs.h"
#include "ZOKSendOptions.h"
#include "ZOKTestSelf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

uint64_t plain() { return toHeader(false); }

struct NodeIdTest : ::testing::Test {
    Outputs& outputs() { return (*node.engine).GetOutputs(); }

    TestEngine node{"ids"};
    // Has no transport, yet counts as connected until Close is called.
    Client peer{ClientId::From(0, 4), nullptr};
};

TEST_F(NodeIdTest, StatusOfTheThreeKindsOfHandle)
{
    EXPECT_EQ(NodeId().GetStatus(), kNodeIdClosed);
    NodeId connected((*node.engine), peer);
    EXPECT_EQ(connected.GetStatus(), kNodeIdConnected);
    // The handle takes its own reference, so Release gives up only the creator's and the record
    // lives on in the handle.
    auto* pending = new NodeIdImpl((*node.engine), nullptr, NodeId());
    NodeId held(pending);
    pending->Release();
    EXPECT_EQ(held.GetStatus(), kNodeIdPending);

    peer.Close();
    EXPECT_EQ(connected.GetStatus(), kNodeIdClosed);
    // A pending handle knows no peer, so closing one leaves it alone; stopping the engine is what
    // closes it.
    EXPECT_EQ(held.GetStatus(), kNodeIdPending);
    (*node.engine).Stop();
    EXPECT_EQ(held.GetStatus(), kNodeIdClosed);
}

TEST_F(NodeIdTest, PendingHandleHoldsUntilThePeerIsKnown)
{
    auto* pending = new NodeIdImpl((*node.engine), nullptr, NodeId());
    NodeId id(pending);
    pending->Release();
    EXPECT_TRUE(getImpl(id)->Send(plain(), text("1"), &(*node.engine), SendOptions()));
    EXPECT_TRUE(getImpl(id)->Send(plain(), text("2"), nullptr, SendOptions()));
    EXPECT_EQ(getImpl(id)->CachedCount(), 2u);
    EXPECT_EQ(outputs().Size(), 0u);
    // Naming the peer flushes what was held: the cache goes from 2 to 0 and the outputs from 0 to
    // 2. The next message skips the cache.
    getImpl(id)->SetId(peer);
    EXPECT_EQ(getImpl(id)->CachedCount(), 0u);
    EXPECT_EQ(outputs().Size(), 2u);
    EXPECT_EQ(id.GetStatus(), kNodeIdConnected);
    EXPECT_TRUE(getImpl(id)->Send(plain(), text("3"), nullptr, SendOptions()));
    EXPECT_EQ(outputs().Size(), 3u);
}

TEST_F(NodeIdTest, HandleOfOneEngineCannotSendForAnother)
{
    TestEngine other("other");
    NodeId id((*node.engine), peer);
    // The engine passed to Send must be the handle's own; null skips that check, but an empty
    // handle still refuses.
    EXPECT_FALSE(getImpl(id)->Send(plain(), text("x"), &(*other.engine), SendOptions()));
    EXPECT_TRUE(getImpl(id)->Send(plain(), text("x"), &(*node.engine), SendOptions()));
    EXPECT_FALSE(getImpl(NodeId())->Send(plain(), text("x"), nullptr, SendOptions()));
    EXPECT_EQ(outputs().Size(), 1u);
}

TEST_F(NodeIdTest, InvalidatedHandleSendsNothingAndValidateMakesItPending)
{
    NodeId id((*node.engine), peer);
    getImpl(id)->Invalidate();
    EXPECT_EQ(id.GetStatus(), kNodeIdClosed);
    EXPECT_EQ(getImpl(id)->GetEngine(), nullptr);
    EXPECT_FALSE(getImpl(id)->Send(plain(), text("x"), nullptr, SendOptions()));
    // Validate restores the engine but not the peer, hence pending and not connected.
    getImpl(id)->Validate(&(*node.engine));
    EXPECT_EQ(id.GetStatus(), kNodeIdPending);
}

TEST_F(NodeIdTest, ChannelIdentifierIgnoresTheReconnectionCount)
{
    // The count sits from bit 56 up: this is the same client with a count of 3, and its lower 56
    // bits are unchanged.
    Client again(ClientId::From(0, 4) | (3ull << 56), nullptr);
    NodeId a((*node.engine), peer), b((*node.engine), again);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b || b < a);
    EXPECT_EQ(b.ToChannelId().GetClientId(), ClientId::From(0, 4));
    EXPECT_TRUE(a == ChannelId((*node.engine), ClientId::From(0, 4)));
    EXPECT_TRUE(NodeId() == NodeId());
    EXPECT_TRUE(a != NodeId());
    TestEngine other("other");
    EXPECT_TRUE(a != NodeId((*other.engine), peer));
}

TEST_F(NodeIdTest, StatusCallbackIsRegisteredOnAnUnusedHandleAndToldOnceClosed)
{
    // Declared before the handles, whose callback writes to it by reference.
    std::vector<std::string> told;
    NodeId connected((*node.engine), peer);
    EXPECT_EQ(connected.OnStatusChange([](NodeId const&, StringView const&) {}), E_FAIL);

    NodeId fresh;
    EXPECT_EQ(fresh.OnStatusChange([&](NodeId const& id, VEXUnicodeString const& pool) {
        told.push_back(std::to_string(id.GetStatus()) + ":" + toStd(pool));
    }),
              S_OK);
    // A selection gives the new pending handle the previous handle's callback.
    auto* pending = new NodeIdImpl((*node.engine), nullptr, fresh);
    NodeId selected(pending);
    pending->Release();
    pending->SetId(peer);
    pending->OnStatusChange(StringView("pool"));
    peer.Close();
    pending->OnStatusChange(StringView("pool"));
    pending->OnStatusChange(StringView("pool"));
    // The first call finds the peer connected (1), the second closed (2); the third adds nothing,
    // since closing was already told and the callback dropped.
    EXPECT_EQ(told, (std::vector<std::string>{"1:pool", "2:pool"}));
    EXPECT_FALSE(selected.GetOnStatusChange());
    EXPECT_TRUE(fresh.GetOnStatusChange());
    EXPECT_EQ(fresh.UnregisterOnStatusChange(), S_OK);
    EXPECT_FALSE(fresh.GetOnStatusChange());
}

TEST_F(NodeIdTest, CopiesShareOneRecord)
{
    NodeId a((*node.engine), peer);
    NodeId b = a;
    NodeId c;
    c = b;
    EXPECT_EQ(getImpl(a), getImpl(c));
    assignToItself(c);
    EXPECT_EQ(c.GetStatus(), kNodeIdConnected);
    EXPECT_TRUE(getImpl(a)->IsEqual(peer));
    // Equality here is that of the client record: an equal identifier in a separate record does
    // not match.
    EXPECT_FALSE(getImpl(a)->IsEqual(Client(ClientId::From(0, 4), nullptr)));
}

// Two threads assigning one handle: each releases what it replaced, so the records it
// took turns on keep their counts. A stress test: the lost exchange is a matter of timing.
TEST_F(NodeIdTest, AssignmentsToOneHandleFromTwoThreadsKeepTheCounts)
{
    Client first(ClientId::From(0, 5), nullptr);
    Client second(ClientId::From(0, 6), nullptr);
    NodeId a((*node.engine), first);
    NodeId b((*node.engine), second);
    // Each record counts the test's handle and the one its node identifier holds.
    ASSERT_EQ(2, getImpl(first)->refCount.load());
    NodeId shared;
    constexpr int kRounds = 200000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i)
            shared = b;
    });
    for (int i = 0; i < kRounds; ++i)
        shared = a;
    other.join();
    // Lets go of whichever record came last, leaving a and b as the holders.
    shared = NodeId();
    EXPECT_EQ(kNodeIdConnected, a.GetStatus());
    EXPECT_EQ(kNodeIdConnected, b.GetStatus());
    // A node record released once too often would be destroyed and drop its client, leaving 1
    // here.
    EXPECT_EQ(2, getImpl(first)->refCount.load());
    EXPECT_EQ(2, getImpl(second)->refCount.load());
}

} // namespace
