/*
 * Exercises the channel that joins two engines in one process, where sending an output puts an
 * input straight into the peer's queue. The first tests wire the two ends by hand; the later ones
 * let LocalConnect do it and move messages by stepping the engines. Channels and clients refer to
 * one another in a loop, so the tests that join engines close them at the end. A lost peer shows
 * when the channel is read, not when it is sent to.
 */
#include "ZOKInProcessChannel.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKInputs.h"
#include "ZOKMessage.h"
#include "ZOKOutput.h"
#include "ZOKTestEngine.h"

#include <gtest/gtest.h>

using namespace ZOK;
using ZOK::test::TestEngine;

namespace {

unsigned long long const kIdA = ClientId::From(0, 20);
unsigned long long const kIdB = ClientId::From(0, 21);

// Two engines joined by hand. Members are initialised in the order they are declared, so the
// channels must stand before the clients that are built from them.
struct Pair {
    TestEngine a{"a"};
    TestEngine b{"b"};
    LocalIPC* toB = new LocalIPC; // a's side
    LocalIPC* toA = new LocalIPC; // b's side
    Client clientOfB{kIdB, toB};  // a's client for b
    Client clientOfA{kIdA, toA};  // b's client for a

    Pair()
    {
        // The second argument is the sender as the receiver knows it: what a sends through toB
        // arrives at b marked with clientOfA.
        toB->SetFrom(b.engine, clientOfA);
        toA->SetFrom(a.engine, clientOfB);
    }
    // Each channel holds the other side's client: closing them undoes the loop.
    ~Pair()
    {
        toB->Close();
        toA->Close();
    }
};

bool send(LocalIPC& channel, Binary const& payload, uint64_t header = toHeader(false))
{
    Output out(header, payload, nullptr);
    return channel.Send(out);
}

} // namespace

TEST(LocalIPC, AnOutputBecomesAnInputOfThePeerSharingThePayload)
{
    Pair p;
    Binary payload = toBinary("shared");
    EXPECT_TRUE(send(*p.toB, payload, toHeader(false, 5, kMessageRequest)));
    Input* in = p.b.engine->Pop(false);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->client, p.clientOfA);
    EXPECT_EQ(Header::type(in->header), kMessageRequest);
    EXPECT_EQ(Header::id(in->header), 5);
    // The same block of memory is expected, not merely equal bytes: the payload crosses without a
    // copy.
    EXPECT_TRUE(in->payload.IsSameBinary(payload));
    EXPECT_EQ(getReceptionSize(in->payload), 0u);
    // A popped input belongs to the caller, who must delete it.
    delete in;
    EXPECT_TRUE(p.toB->IsLocal());
    // Listen answers true once the channel is closed, so false here means that the peer is still
    // there.
    EXPECT_FALSE(p.toB->Listen(*p.a.engine, p.clientOfB, p.a.interpreter));
}

TEST(LocalIPC, AStoppedPeerGetsNothingAndReadsAsClosed)
{
    Pair p;
    p.b.engine->GetState().Stop();
    // Send reports success even though the message is dropped; the empty queue and Listen below
    // reveal the stopped peer.
    EXPECT_TRUE(send(*p.toB, toBinary("dropped")));
    EXPECT_EQ(p.b.engine->GetInputs().Size(), 0u);
    EXPECT_TRUE(p.toB->Listen(*p.a.engine, p.clientOfB, p.a.interpreter));
}

TEST(LocalIPC, APeerThatClosedItsSide)
{
    Pair p;
    // Nothing is closed on a's side yet, but toB already reads as closed; closing toB itself
    // afterwards must not change that.
    p.clientOfA.Close(); // b closes its client for a
    EXPECT_TRUE(p.toB->Listen(*p.a.engine, p.clientOfB, p.a.interpreter));
    p.toB->Close();
    EXPECT_TRUE(p.toB->Listen(*p.a.engine, p.clientOfB, p.a.interpreter));
    EXPECT_TRUE(send(*p.toB, toBinary("dropped")));
    EXPECT_EQ(p.b.engine->GetInputs().Size(), 0u);
}

TEST(LocalIPC, WithoutPeerEverythingIsDropped)
{
    LocalIPC alone;
    TestEngine t;
    Client self(kIdA, nullptr);
    EXPECT_TRUE(send(alone, toBinary("x")));
    EXPECT_TRUE(alone.Listen(*t.engine, self, t.interpreter));
}

TEST(LocalConnect, AnEngineJoinedToItselfHearsItsOwnClient)
{
    TestEngine t;
    Client self = t.engine->LocalConnect(t.engine, kIdA, kIdA);
    EXPECT_TRUE(self.IsLocal());
    EXPECT_EQ(t.engine->FindClient(kIdA), self);
    // Pushing queues the output; the step that follows sends it, and it lands among the same
    // engine's inputs.
    t.outputs.Push(self, toHeader(false), toBinary("echo"), nullptr);
    t.engine->Step(t.interpreter, nullptr);
    Input* in = t.engine->Pop(false);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->client, self);
    EXPECT_EQ(std::string(in->payload.GetData(), in->payload.GetSize()), "echo");
    delete in;
    t.engine->GetClients().Close(); // undoes the loop of the channel to itself
}

TEST(LocalConnect, EachSideStandsAsAClientOfTheOther)
{
    TestEngine a{"a"}, b{"b"};
    // The first id names b within a, the second names a within b. This one call registers a client
    // on both engines, so b can look its own up without connecting back.
    Client atA = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    Client atB = b.engine->FindClient(kIdA);
    ASSERT_TRUE(atB.IsValid());
    EXPECT_EQ(atA.Get(), kIdB);

    a.outputs.Push(atA, toHeader(false), toBinary("to b"), nullptr);
    a.engine->Step(a.interpreter, nullptr);
    b.outputs.Push(atB, toHeader(true), toBinary("to a"), nullptr);
    b.engine->Step(b.interpreter, nullptr);
    Input* atBInput = b.engine->Pop(false);
    Input* atAInput = a.engine->Pop(false);
    ASSERT_NE(atBInput, nullptr);
    ASSERT_NE(atAInput, nullptr);
    EXPECT_EQ(atBInput->client, atB);
    EXPECT_EQ(atAInput->client, atA);
    delete atBInput;
    delete atAInput;
    // Both engines have to close their clients, since each side's channel holds the client of the
    // other.
    a.engine->GetClients().Close();
    b.engine->GetClients().Close();
}

TEST(LocalConnect, NoPeerEngineLeavesADeadChannel)
{
    TestEngine t;
    Client none = t.engine->LocalConnect(nullptr, kIdB, kIdA);
    // A null peer still yields a valid, open client; the failure comes out at the next step.
    EXPECT_TRUE(none.IsValid());
    EXPECT_FALSE(none.IsClosed());
    t.engine->Step(t.interpreter, nullptr); // the read finds it closed
    EXPECT_TRUE(none.IsClosed());
    Input* in = t.engine->Pop(false);
    ASSERT_NE(in, nullptr);
    // Closing the dead client leaves a control input that carries it, so the engine's consumer
    // learns of the loss through the ordinary queue.
    EXPECT_EQ(Header::type(in->header), kMessageControl);
    EXPECT_EQ(in->client, none);
    delete in;
}
