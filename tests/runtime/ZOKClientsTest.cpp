/*
 * Checks the client list on its own: how it looks up, removes and closes clients, picks one from a
 * pool and fires disconnect callbacks. Most clients are built straight from an identifier with no
 * transport behind them, so no step of the engine is needed. Where the transport matters, a
 * recording one is added and its record is read afterwards. Client handles are copies that share
 * state, which is why a test can change a client after adding it and see the list react.
 */
#include "ZOKClients.h"

#include "ZOKChannelId.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ZOK;
using ZOK::test::RecordingIPC;

namespace {

// Brokered: the hypervisor sent it.
Client peer(int id, NodePoolImpl* pool = nullptr)
{
    Client c(ClientId::From(0, id), nullptr);
    c.SetPool(pool);
    c.SetBrokered();
    return c;
}

// Not marked brokered, unlike peer, and carries the hypervisor's identifier: the tests below
// expect the list to leave it out when it looks for peers.
Client link() { return Client(ClientId::From(1, ClientId::kHypervisor), nullptr); }

} // namespace

TEST(Clients, AddFindRemoveKeepOrder)
{
    Clients clients;
    // a and c share identifier 1, so lookups tell them apart by position only: Find returns a, the
    // first one added.
    Client a = peer(1), b = peer(2), c = peer(1);
    clients.Add(a);
    clients.Add(b);
    clients.Add(c);
    clients.Add(a);
    EXPECT_EQ(clients.Find(ClientId::From(0, 1)), a);
    EXPECT_EQ(clients.Find(ClientId::From(0, 2)), b);
    Client missing = clients.Find(ClientId::From(0, 3));
    EXPECT_FALSE(missing.IsValid());
    EXPECT_TRUE(missing.IsClosed());

    clients.Remove(a); // both entries of a
    // With a gone, c is the first entry left with identifier 1.
    EXPECT_EQ(clients.Find(ClientId::From(0, 1)), c);
    clients.Remove(c);
    clients.Remove(b);
    EXPECT_FALSE(clients.Find(ClientId::From(0, 2)).IsValid());
}

TEST(Clients, AcceptedPeerStartsAtZeroAndIsRegistered)
{
    RecordingIPC::Record record;
    // Starts at 7 so that the -1 read below can only have been written during Add.
    record.registered = 7;
    Clients clients;
    Client accepted = clients.Add(new RecordingIPC(record));
    EXPECT_EQ(accepted.Get(), ClientId::From(0, 0));
    EXPECT_FALSE(accepted.IsClosed());
    EXPECT_EQ(record.registered, -1);
    EXPECT_EQ(clients.Find(ClientId::From(0, 0)), accepted);
}

TEST(Clients, CloseClosesEveryClientAndEmptiesTheList)
{
    RecordingIPC::Record record;
    Clients clients;
    Client accepted = clients.Add(new RecordingIPC(record));
    Client other = peer(4);
    clients.Add(other);
    clients.Close();
    EXPECT_TRUE(accepted.IsClosed());
    EXPECT_TRUE(other.IsClosed());
    EXPECT_EQ(record.closes, 1);
    EXPECT_FALSE(clients.Find(ClientId::From(0, 4)).IsValid());
    // The list has already let go of the client; dropping this last handle is what destroys the
    // transport, so the record is read only afterwards.
    accepted = Client();
    EXPECT_TRUE(record.destroyed);
}

TEST(Clients, CanClose)
{
    Clients clients;
    EXPECT_TRUE(clients.CanClose());
    clients.Add(link());
    EXPECT_TRUE(clients.CanClose());
    Client p = peer(3);
    clients.Add(p);
    EXPECT_FALSE(clients.CanClose());
    // Set on the handle kept here, yet the list's answer changes: one peer that may not close is
    // enough to hold the list back.
    p.SetCanClose();
    EXPECT_TRUE(clients.CanClose());
}

TEST(Clients, OtherClientsIgnoreLinkSelfAndOwnIdentifier)
{
    Clients clients;
    Client self = peer(5);
    clients.Add(link());
    clients.Add(self);
    clients.Add(peer(8));
    // No client counts yet: the link is skipped, self is the one asking, and the other peer has
    // the identifier 8 that was passed. Adding 9 changes the answer.
    EXPECT_FALSE(clients.AreOtherClientsConnected(self, 8));
    clients.Add(peer(9));
    EXPECT_TRUE(clients.AreOtherClientsConnected(self, 8));
}

TEST(Clients, ClientFromPoolMustBeUsableForBalancing)
{
    // Each client holds a reference on its pool: the objects go with the last one.
    auto* pool = new NodePoolImpl();
    auto* otherPool = new NodePoolImpl();
    auto* noPool = new NodePoolImpl();
    Clients clients;
    Client excluded = peer(1, pool);
    excluded.SetForBalancing(1);
    Client closed = peer(2, pool);
    closed.Close();
    Client good = peer(3, pool);
    Client stranger(ClientId::From(0, 5), nullptr); // in the pool by its own word
    stranger.SetPool(pool);
    clients.Add(stranger);
    clients.Add(peer(4, otherPool));
    clients.Add(excluded);
    clients.Add(closed);
    // Added last, so the search has to pass over a client that was not brokered, one of another
    // pool, one with balancing set to 1 and a closed one before it reaches this.
    clients.Add(good);
    EXPECT_EQ(clients.GetClientFromPool(pool), good);
    {
        // The NoLock form leaves locking to its caller, so the mutex is held around it.
        std::lock_guard lock(clients.Mutex());
        EXPECT_EQ(clients.GetClientFromPoolNoLock(pool), good);
    }
    EXPECT_FALSE(clients.GetClientFromPool(noPool).IsValid());
    for (NodePoolImpl* p : {pool, otherPool, noPool})
        p->Release();
}

TEST(Clients, DisconnectCallbackOncePerArmedClient)
{
    Clients clients;
    Client armed = peer(1), quiet = peer(2);
    armed.SetDisconnectCallback(true);
    clients.Add(armed);
    clients.Add(quiet);
    std::vector<unsigned long long> called;
    // Only an identity: never used as an engine, but aligned as one.
    alignas(64) static char standIn[64];
    auto* engine = reinterpret_cast<Engine*>(standIn);
    auto record = [&](ChannelId const& id) {
        EXPECT_EQ(id.GetEngine(), engine);
        called.push_back(id.GetClientId());
    };
    clients.DisconnectCallback(*engine, record);
    // The first call disarmed the client, so this one must add nothing to the recorded
    // identifiers.
    clients.DisconnectCallback(*engine, record);
    EXPECT_EQ(called, (std::vector<unsigned long long>{ClientId::From(0, 1)}));
    EXPECT_FALSE(armed.NeedDisconnectCallback());
}
