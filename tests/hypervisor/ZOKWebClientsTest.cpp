// Web clients attached directly to a serving node: the record that replaces their link,
// its count, the selections it answers, its removal and its one listing.
#include "ZOKConnectionInfos.h"
#include "ZOKGraphNode.h"
#include "ZOKJOStream.h"
#include "ZOKTestGraph.h"

#include <gtest/gtest.h>

using namespace ZOK;
using namespace ZOK::test;
using Texts = std::vector<std::string>;

namespace {

// The common start of the first tests: web client w of pool app is linked to serving node s of
// pool calc, with two selections counted on s. The members depend on their order, since the peers
// need the harness and the nodes need the peers.
struct Served {
    GraphHarness h;
    GraphPeer sp = h.Peer(1), wp = h.Peer(5, true, true);
    GraphNode& s = h.Local(sp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& w;

    Served() : w(h.Local(wp, R"({"pool":"app","hostname":"w","web":true})"))
    {
        // The first test looks up this client's usage under the tenant ACME, and the identity
        // granted here is what ties the client to it.
        wp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
        s.ConnectWith(w);
        s.IncrementSelects(w.GetClientId());
        s.IncrementSelects(w.GetClientId());
        // Delivers what the set-up caused and then reads it away. Texts empties a peer's list, so
        // a test sees only the messages it causes itself.
        h.Flush();
        h.Texts(sp);
        h.Texts(wp);
    }
};

} // namespace

TEST(WebClients, AnAttachedClientReplacesItsLinkWithARecord)
{
    Served f;
    // With calc registered for usage, the null result further down shows that the hand-over itself
    // neither opened nor closed a session.
    f.h.settings.AddUsagePool("calc");
    f.s.WebClientAdded(f.w);
    // The link goes on both sides, and its two selections move to the record. The count on s for
    // this client therefore drops to 0, while the node's total of connections stays at 2.
    EXPECT_TRUE(f.s.GetAdjacencies().Links().empty());
    EXPECT_TRUE(f.w.GetAdjacencies().Links().empty());
    EXPECT_EQ(f.s.GetSelectCount(f.w.GetClientId()), 0);
    DisconnectedNode* record = f.s.GetDisconnectedNode(f.w.GetClientId());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetNbConnections(), 2);
    EXPECT_EQ(record->GetPoolName(), "app");
    EXPECT_EQ(record->GetHypervisorIdentifier(), "w:7000");
    EXPECT_EQ(f.s.GetNbConnections(), 2);
    EXPECT_EQ(f.h.Texts(f.wp), Texts{canonicalJson(R"({"_":"webAdded","hypervisorId":0,"id":1})")});
    EXPECT_TRUE(f.h.Texts(f.sp).empty());
    EXPECT_EQ(poolUsage(f.h.settings, "ACME", "calc"), nullptr) << "the session goes on under the record";

    // Selections of the client answered by this node count on the record.
    f.w.GetId(f.s, Criterion(), nullptr);
    // The record grows from 2 to 3 and the count on the node stays 0, so a selection is never held
    // in both places here.
    EXPECT_EQ(record->GetNbConnections(), 3);
    EXPECT_EQ(f.s.GetSelectCount(f.w.GetClientId()), 0);

    // That selection was brokered again, with a session of its own; when the serving node
    // goes, both close, the record's under the client's tenant.
    Usage::PoolUsage const* usage = poolUsage(f.h.settings, "ACME", "calc");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->openSessions, 1);
    // The pointer taken before is read again afterwards, so removing the node must leave the
    // pool's usage entry in place.
    f.h.Remove(f.s);
    EXPECT_EQ(usage->closedSessions, 2);
}

TEST(WebClients, RemovalCountsDownUnlessForced)
{
    Served f;
    f.s.WebClientAdded(f.w);
    unsigned long long const id = f.w.GetClientId();
    // Without force each call takes one off. From 2 to 1 the record stays and nobody is told; from
    // 1 to 0 it goes, and the serving node receives clientRemoved with the client's id 5.
    f.s.WebClientRemoved(id, false);
    ASSERT_NE(f.s.GetDisconnectedNode(id), nullptr);
    EXPECT_EQ(f.s.GetDisconnectedNode(id)->GetNbConnections(), 1);
    EXPECT_TRUE(f.h.Texts(f.sp).empty());
    f.s.WebClientRemoved(id, false);
    EXPECT_EQ(f.s.GetDisconnectedNode(id), nullptr);
    EXPECT_EQ(f.h.Texts(f.sp), Texts{canonicalJson(R"({"_":"clientRemoved","hypervisorId":0,"id":5})")});
    // The record is already gone, so even a forced removal sends nothing more.
    f.s.WebClientRemoved(id, true);
    EXPECT_TRUE(f.h.Texts(f.sp).empty());

    Served g;
    g.s.WebClientAdded(g.w);
    // The record again holds 2, but force drops it in a single call, with the same message.
    g.s.WebClientRemoved(g.w.GetClientId(), true);
    EXPECT_EQ(g.s.GetDisconnectedNode(g.w.GetClientId()), nullptr);
    EXPECT_EQ(g.h.Names(g.sp), Texts{"clientRemoved"});
}

TEST(WebClients, ClosingAConnectionDropsTheCountThenTheRecord)
{
    GraphHarness h;
    GraphPeer sp = h.Peer(1);
    GraphNode& s = h.Local(sp, R"({"pool":"calc","pid":10})");
    GraphNode& w = h.Local(h.Peer(5, true, true), R"({"pool":"app","web":true})");
    s.IncrementSelects(w.GetClientId());
    s.WebClientAdded(w);
    // The selection before the hand-over went to the record and this one is counted on the node,
    // so the client now has 1 in each place.
    s.IncrementSelects(w.GetClientId());
    ASSERT_EQ(s.GetDisconnectedNode(w.GetClientId())->GetNbConnections(), 1);
    ASSERT_EQ(s.GetSelectCount(w.GetClientId()), 1);
    // One call clears both: the node's count falls from 1 to 0 and the record's last connection
    // goes with it, so nothing is left and the answer is true.
    EXPECT_TRUE(s.CanCloseThisConnection(w.GetClientId()));
    EXPECT_EQ(s.GetSelectCount(w.GetClientId()), 0);
    EXPECT_EQ(s.GetDisconnectedNode(w.GetClientId()), nullptr);

    GraphNode& r = h.Local(h.Peer(6), R"({"pool":"app","pid":20})");
    s.IncrementSelects(r.GetClientId());
    s.IncrementSelects(r.GetClientId());
    // For a client without a record only the count matters: 2 to 1 answers false, 1 to 0 answers
    // true, and a further call with nothing left to take off is true as well.
    EXPECT_FALSE(s.CanCloseThisConnection(r.GetClientId()));
    EXPECT_TRUE(s.CanCloseThisConnection(r.GetClientId()));
    EXPECT_TRUE(s.CanCloseThisConnection(r.GetClientId()));
}

TEST(WebClients, AnUncountedClientGetsNoRecordButIsTold)
{
    GraphHarness h;
    GraphPeer sp = h.Peer(1), wp = h.Peer(5, true, true);
    GraphNode& s = h.Local(sp, R"({"pool":"calc","pid":10})");
    GraphNode& w = h.Local(wp, R"({"pool":"app","web":true})");
    // No selection of w was counted on s, so there is nothing to move into a record, yet the
    // message still goes out.
    s.WebClientAdded(w);
    EXPECT_EQ(s.GetDisconnectedNode(w.GetClientId()), nullptr);
    EXPECT_EQ(h.Names(wp), Texts{"webAdded"});
}

TEST(WebClients, ADistantClientIsToldWhichNodeThroughItsLink)
{
    GraphHarness h;
    GraphPeer sp = h.Peer(1), link = h.Peer(9, false, false, 2);
    GraphNode& s = h.Local(sp, R"({"pool":"calc","pid":10})");
    GraphNode& w = h.Distant(link, R"({"pool":"app","web":true,"distantId":2,"hypervisorPort":7100})");
    s.IncrementSelects(w.GetClientId());
    s.WebClientAdded(w);
    EXPECT_NE(s.GetDisconnectedNode(w.GetClientId()), nullptr);
    // The message travels over the link's peer, and the outer id 9 is that peer's. The serving
    // node is named inside distant, by its id 1 and the address and port of its hypervisor, where
    // a directly attached client gets the node's id at the top level.
    EXPECT_EQ(h.Texts(link), Texts{canonicalJson(R"({"_":"webAdded","hypervisorId":0,"id":9,)"
                                                 R"("distant":{"hypervisorId":0,"id":1,"hostname":"10.0.0.1",)"
                                                 R"("port":7000}})")});

    // A serving node of another hypervisor keeps no record.
    GraphNode& far = h.Distant(h.Peer(3, false, false, 2), R"({"pool":"calc","distantId":2,"pid":-1})");
    GraphNode& v = h.Local(h.Peer(6, true, true), R"({"pool":"app","web":true})");
    far.IncrementSelects(v.GetClientId());
    // The count is cleared here too, although no record takes it over.
    far.WebClientAdded(v);
    EXPECT_EQ(far.GetDisconnectedNode(v.GetClientId()), nullptr);
    EXPECT_EQ(far.GetSelectCount(v.GetClientId()), 0);
}

TEST(WebClients, ASelectionOfTheServingNodeGoesToItsFirstClientOfThePool)
{
    GraphHarness h;
    GraphPeer sp = h.Peer(1);
    GraphNode& s = h.Local(sp, R"({"pool":"calc","pid":10})");
    // The clients are created and attached with the higher id first, so the 6 expected below can
    // only come from the order of ids, not from the order of arrival.
    for (int id : {8, 6})
        h.Local(h.Peer(id, true, true), R"({"pool":"app","web":true,"hostname":"w"})");
    for (int id : {8, 6}) {
        GraphNode* w = h.interpreter.GetNode(ClientId::From(0, id));
        s.IncrementSelects(w->GetClientId());
        s.WebClientAdded(*w);
    }
    h.Flush();
    Criterion const criterion;
    auto trace = std::make_shared<RecordingTrace>();
    // No attached client belongs to this pool, so the call answers false. It also leaves neither a
    // message nor a trace event, as the single entries compared below show.
    EXPECT_FALSE(s.WebClientSelect("other", criterion, trace));
    EXPECT_TRUE(s.WebClientSelect("app", criterion, trace));
    JSON::JOStream fields;
    Constraint::Serialize(criterion, fields);
    std::string const text = fields.ToString();
    // The criterion's fields are spliced into the expected object by cutting off their outer
    // braces. This needs at least one serialized field, since a comma already stands in front of
    // them.
    EXPECT_EQ(h.Texts(sp), Texts{canonicalJson(R"({"_":"id!","pool":"app","hypervisorId":0,"id":6,)" +
                                               text.substr(1, text.size() - 2) + "}")});
    EXPECT_EQ(trace->events, Texts{"resolved w:7000 6"});
}

TEST(WebClients, AClientServedByTwoNodesIsListedOnce)
{
    GraphHarness h;
    GraphPeer wp = h.Peer(5, true, true);
    wp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    GraphNode& a = h.Local(h.Peer(1), R"({"pool":"calc","pid":10})");
    GraphNode& b = h.Local(h.Peer(2), R"({"pool":"calc","pid":11})");
    GraphNode& w = h.Local(wp, R"({"pool":"app","web":true,"java":true})");
    for (GraphNode* s : {&a, &b}) {
        s->IncrementSelects(w.GetClientId());
        s->WebClientAdded(w);
    }
    // Both calls share this set: the first enters the client's id, and the second finds it there
    // and adds nothing, although b holds a record of its own.
    std::set<unsigned long long> seen;
    std::vector<JSON::JOStream> listed;
    a.SerializeWebClients(seen, listed);
    b.SerializeWebClients(seen, listed);
    ASSERT_EQ(listed.size(), 1u);
    // The start time differs from run to run, so it is taken from the node, and both sides are put
    // in canonical form so that key order does not matter.
    EXPECT_EQ(canonicalJson(listed[0].ToString()),
              canonicalJson(R"({"hypervisorId":0,"id":5,"pool":"app","casuser":"ann","host":"acme-1","start":)" +
                            std::to_string(w.GetStartTime()) + R"(,"java":true,"web":true,"disconnected":true})"));
}
