// Brokering between two node records: the channel kind and who listens, the "listen?",
// "connect!", "id?", "id!" and "listen!" messages, connects that wait for the listener,
// the notices when a peer leaves, usage sessions and the connects of launched nodes.
#include "ZOKConnectionInfos.h"
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestGraph.h"

#include <gtest/gtest.h>

using namespace ZOK;
using namespace ZOK::test;
using Texts = std::vector<std::string>;

namespace {

// Puts the expected texts in the form that GraphHarness::Texts gives for the received ones, so a
// literal may list its keys in whatever order reads best.
Texts canonical(Texts texts)
{
    for (std::string& text : texts)
        text = canonicalJson(text);
    return texts;
}

// The identity as the JSON text a message carries under "onBehalf".
std::string onBehalfOf(ConnectionInfos const& infos) { return JSON::JOStream(infos.OnBehalfStream()).ToString(); }

} // namespace

// Which kind joins target T (the chosen node) and requester R, and which of them listens.
TEST(Brokering, ChannelKindAndListenerTable)
{
    // The target is the node whose ConnectWith is called. An absent "pid" stands for a node
    // without a process, and such a node does not listen here: when the target has none, the
    // requester listens instead, even if it has no process either.
    struct Case {
        char const* name;
        char const* target;
        char const* requester;
        bool forceSocket, noLocal;
        ConnectionType kind;
        bool targetListens;
    } const cases[] = {
        {"one process", R"({"pid":10})", R"({"pid":10})", false, false, ConnectionType::InProcess, true},
        {"one process, local connections off", R"({"pid":10})", R"({"pid":10})", false, true,
         ConnectionType::SharedMemory, true},
        {"one host and user", R"({"pid":10})", R"({"pid":20})", false, false, ConnectionType::SharedMemory, true},
        {"other host", R"({"pid":10})", R"({"pid":20,"hostname":"other"})", false, false, ConnectionType::Socket,
         true},
        {"other user", R"({"pid":10,"user":"a"})", R"({"pid":20,"user":"b"})", false, false, ConnectionType::Socket,
         true},
        {"java target", R"({"pid":10,"java":true})", R"({"pid":20})", false, false, ConnectionType::Socket, true},
        {"containerized requester", R"({"pid":10})", R"({"pid":20,"containerized":true})", false, false,
         ConnectionType::Socket, true},
        {"sockets forced", R"({"pid":10})", R"({"pid":10})", true, false, ConnectionType::Socket, true},
        {"requester without process", R"({"pid":10})", R"({})", false, false, ConnectionType::WebSocket, true},
        {"requester without process, direct", R"({"pid":10})", R"({"direct":true})", false, false,
         ConnectionType::Socket, true},
        {"target without process", R"({})", R"({"pid":20})", false, false, ConnectionType::WebSocket, false},
        {"target without process, direct", R"({"direct":true})", R"({"pid":20})", false, false,
         ConnectionType::Socket, false},
        {"web target, requester without process", R"({"web":true})", R"({})", false, false,
         ConnectionType::WebSocket, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GraphHarness h;
        // Both options are set before the nodes are linked, since ConnectWith picks the kind at
        // that moment. With local connections off, two nodes of one process fall back from
        // in-process to shared memory.
        h.options->forceSocketConnection = c.forceSocket;
        h.options->allowLocalConnection = !c.noLocal;
        // Adds the pool, and the host "h" unless the case names one. Two nodes are therefore on
        // one host by default, and only a case with its own "hostname" sets them apart.
        auto decl = [](char const* pool, char const* fields) {
            JSON::JIStream in = parsed(fields);
            JSON::JOStream out(in);
            out.Add("pool", pool);
            if (!in.Exist("hostname"))
                out.Add("hostname", "h");
            return out.ToString();
        };
        GraphPeer tp = h.Peer(1), rp = h.Peer(2);
        GraphNode& t = h.Local(tp, decl("calc", c.target));
        GraphNode& r = h.Local(rp, decl("app", c.requester));
        // The call is the same in every case, whoever ends up listening. The choice is made inside
        // it, and the references below just follow the expected outcome.
        t.ConnectWith(r);
        GraphNode& listener = c.targetListens ? t : r;
        GraphNode& connector = c.targetListens ? r : t;
        GraphPeer& listenerPeer = c.targetListens ? tp : rp;
        GraphPeer& connectorPeer = c.targetListens ? rp : tp;
        // Taking a peer's messages also removes them, so each later look shows only what came
        // since.
        auto asked = h.Take(listenerPeer);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].ReadStringView("_").ToStd(), "listen?");
        EXPECT_EQ(asked[0].ReadInt32("type"), static_cast<int>(c.kind));
        // The connector hears nothing yet, because there is no address to give it until the
        // listener reports one.
        EXPECT_TRUE(h.Take(connectorPeer).empty());
        // Both nodes hold the link from the start, each pointing at the other. Only the listener's
        // side is marked pending, as that is the side that will tell the connector.
        ASSERT_EQ(listener.GetAdjacencies().Links().size(), 1u);
        EXPECT_EQ(listener.GetAdjacencies().Links()[0].peer, &connector);
        EXPECT_EQ(listener.GetAdjacencies().Links()[0].type, c.kind);
        EXPECT_TRUE(listener.GetAdjacencies().Links()[0].pendingConnect);
        ASSERT_EQ(connector.GetAdjacencies().Links().size(), 1u);
        EXPECT_EQ(connector.GetAdjacencies().Links()[0].peer, &listener);
        EXPECT_FALSE(connector.GetAdjacencies().Links()[0].pendingConnect);
    }
}

TEST(Brokering, AConnectorLearnsWhereOnceTheListenerReports)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1), rp = h.Peer(2), sp = h.Peer(3);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    GraphNode& s = h.Local(sp, R"({"pool":"app","hostname":"h","pid":30})");
    // Same host and user but different processes, 10 and 20, so the kind is shared memory, sent as
    // type 1.
    t.ConnectWith(r);
    EXPECT_EQ(h.Texts(tp), canonical({R"({"_":"listen?","type":1})"}));
    EXPECT_TRUE(h.Texts(rp).empty());
    // The report releases the waiting connect: 77 goes out as "shm". In that message "name" is the
    // connector's own id, 2, while the outer "id" is the listener's, 1.
    t.ShmListening(77);
    EXPECT_EQ(h.Texts(rp),
              canonical({R"({"_":"connect!","type":1,"shm":77,"pool":"calc","name":{"hypervisorId":0,"id":2},)"
                         R"("hypervisorId":0,"id":1})"}));
    // The mark is cleared once the connector was told, so a further report has no reason to tell
    // it again.
    EXPECT_FALSE(t.GetAdjacencies().Links()[0].pendingConnect);

    // A second connector of the same kind: no second "listen?", told at once.
    t.ConnectWith(s);
    EXPECT_TRUE(h.Texts(tp).empty());
    EXPECT_EQ(h.Texts(sp),
              canonical({R"({"_":"connect!","type":1,"shm":77,"pool":"calc","name":{"hypervisorId":0,"id":3},)"
                         R"("hypervisorId":0,"id":1})"}));
    // Linked once per peer.
    t.ConnectWith(r);
    EXPECT_TRUE(h.Texts(tp).empty());
    EXPECT_TRUE(h.Texts(rp).empty());
    // The links are those to r and s. Calling ConnectWith again for r added none and sent nothing
    // to either side.
    EXPECT_EQ(t.GetAdjacencies().Links().size(), 2u);
}

TEST(Brokering, ANodeConnectedToItselfListensInProcess)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","pid":10})");
    // The node is both target and requester, so the processes are equal and the kind is
    // in-process, type 0. It gets the question and, after its report, the answer too.
    t.ConnectWith(t);
    EXPECT_EQ(h.Texts(tp), canonical({R"({"_":"listen?","type":0})"}));
    t.LocalListening();
    // No connection information for the node itself.
    EXPECT_EQ(h.Texts(tp), canonical({R"({"_":"connect!","type":0,"pool":"calc","name":{"hypervisorId":0,"id":1},)"
                                      R"("hypervisorId":0,"id":1})"}));
    // One link and not two, although the node stands at both ends of it.
    EXPECT_EQ(t.GetAdjacencies().Links().size(), 1u);
}

TEST(Brokering, AnEarlyListenerIsNotAskedAgain)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1), rp = h.Peer(2);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"other","pid":20})");
    // The node reports its socket before a link exists. The report must be kept, since the later
    // ConnectWith has to find the port in it.
    t.SetEarlyListen();
    t.SocketListening(5002, true);
    t.ConnectWith(r);
    EXPECT_TRUE(h.Texts(tp).empty());
    // The hosts differ, so the kind is a socket, the one already reported. The connect goes out
    // within ConnectWith, with the listener's host "h" as "ip" and the port 5002.
    EXPECT_EQ(h.Texts(rp), canonical({R"({"_":"connect!","type":2,"ip":"h","port":5002,"ssl":true,"pool":"calc",)"
                                      R"("name":{"hypervisorId":0,"id":2},"hypervisorId":0,"id":1})"}));
}

TEST(Brokering, ListenQuestionCarriesSettingsTenantAndTags)
{
    GraphHarness h;
    // The settings must be in place before ConnectWith, which builds the question from them.
    h.settings.onlyLocalConnection = true;
    h.settings.certificate = "c.pem";
    h.settings.privateKey = "k.pem";
    PoolLimits limits;
    limits.limitToFirstCASUser = true;
    limits.limitToFirstTenant = true;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    GraphPeer tp = h.Peer(1), rp = h.Peer(2);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","pid":10})");
    // Without a process and not direct, this requester makes the channel a web socket, type 3,
    // which brings the 9000 range, the certificate and the pool's two limits into the question.
    GraphNode& r = h.Local(rp, R"({"pool":"app","tenant":"acme-1"})");
    t.ConnectWith(r);
    EXPECT_EQ(h.Texts(tp), canonical({R"({"_":"listen?","type":3,"onlyLocal":true,"range":"9000-9009",)"
                                      R"("certificate":"c.pem","privateKey":"k.pem","hypervisorId":0,"id":2,)"
                                      R"("tenant":"acme-1","lfu":true,"lft":true})"}));

    GraphPeer tagged = h.Peer(3), ann = h.Peer(4), sp = h.Peer(5);
    // The identity has to be granted before TagFor, as the tags are taken from it: the user "ann"
    // becomes "casTag" and the host "acme-2" becomes "hostTag".
    ann.client.Grant(new ConnectionInfos("acme-2", "ann", "", ""));
    GraphNode& u = h.Local(tagged, R"({"pool":"calc","pid":11})");
    u.TagFor(h.Local(ann, R"({"pool":"app"})"));
    // The tags come from node 4, the "id" in the question from the requester, node 5. Both
    // processes are 11, but the host "far" rules out a local channel, so the kind is a socket,
    // type 2, with the 5000 range and no certificate.
    u.ConnectWith(h.Local(sp, R"({"pool":"app","pid":11,"hostname":"far"})"));
    // A socket listener is told who will come, as a web socket listener is.
    EXPECT_EQ(h.Texts(tagged), canonical({R"({"_":"listen?","type":2,"onlyLocal":true,"range":"5000-5009",)"
                                          R"("hypervisorId":0,"id":5,"casTag":"ann","hostTag":"acme-2"})"}));
}

TEST(Brokering, WebSocketConnectCarriesTheUrlAndTheCredentialsToWaitFor)
{
    GraphHarness h;
    authenticate(h.settings, "https://cas.example");
    // The two flags make the requester a local peer on a web socket. Such a peer is sent
    // "credentials" to wait for in place of an "onBehalf".
    GraphPeer tp = h.Peer(1), rp = h.Peer(2, true, true);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","web":true})");
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    t.ConnectWith(r);
    // Drops the "listen?" question, which other tests check.
    h.Texts(tp);
    // The port is prepared first and the listening reported after it. The connect message then
    // carries a url ending in 9001.
    t.PrepareWebSocketListening(9001, false);
    t.WebSocketListening("");
    // No "onBehalf" on a web socket: its own identity goes with it.
    EXPECT_EQ(h.Texts(rp), canonical({R"({"_":"connect!","type":3,"url":"ws://hv.example:9001","pool":"calc",)"
                                      R"("name":{"hypervisorId":0,"id":2},"hypervisorId":0,"id":1,)"
                                      R"("credentials":{"waitingCredentials":true,"from":"calc",)"
                                      R"("keyfortURL":"https://cas.example","timeoutInSeconds":60,)"
                                      R"("onPremiseMode":false}})"}));

    // Through the registry, the identity's own CAS server.
    authenticate(h.settings, "", "https://registry.example");
    GraphPeer up = h.Peer(3), wp = h.Peer(4, true, true);
    GraphNode& u = h.Local(up, R"({"pool":"calc","pid":10})");
    // This identity holds nothing but its own server's address. That address shows up as
    // "keyfortURL" in the credentials, not the registry's.
    wp.client.Grant(new ConnectionInfos(std::string("https://other-cas.example")));
    u.PrepareWebSocketListening(9002, true);
    // The url reported by the node is passed on as it is, so the prepared port 9002 does not
    // appear in it. As the report comes before the link, the connect is sent as soon as
    // ConnectWith runs.
    u.WebSocketListening("wss://proxy/calc");
    u.ConnectWith(h.Local(wp, R"({"pool":"app","web":true})"));
    EXPECT_EQ(h.Texts(wp), canonical({R"({"_":"connect!","type":3,"url":"wss://proxy/calc","pool":"calc",)"
                                      R"("name":{"hypervisorId":0,"id":4},"hypervisorId":0,"id":3,)"
                                      R"("credentials":{"waitingCredentials":true,"from":"calc",)"
                                      R"("keyfortURL":"https://other-cas.example","timeoutInSeconds":60,)"
                                      R"("onPremiseMode":false}})"}));
}

TEST(Brokering, ConnectNamesTheIdentityTheLinkWasMadeFor)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1), rp = h.Peer(2);
    ConnectionInfos const ann("acme-1", "ann", "", "");
    // The client gets a copy, so that "ann" stays at hand for the comparison below.
    rp.client.Grant(new ConnectionInfos(ann));
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    // Listening is reported ahead of the link, so the first and only message to the requester is
    // the connect itself.
    t.ShmListening(5);
    t.ConnectWith(r);
    auto told = h.Take(rp);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(canonicalJson(std::string(told[0].ReadRawObject("onBehalf").ToStd())), canonicalJson(onBehalfOf(ann)));
    // The listener's link keeps the identity it was made for, which lets a connect sent later
    // still name it.
    ASSERT_NE(t.GetAdjacencies().Links()[0].infos, nullptr);
    EXPECT_EQ(t.GetAdjacencies().Links()[0].infos->CASUser(), "ann");
}

// The distant listener is named as its own hypervisor knows it ("hypervisorId" 0), not by
// its index in this view, which the other side would read as one of its links.
TEST(Brokering, ADistantListenerIsAskedThroughItsLinkForEveryConnector)
{
    GraphHarness h;
    // The last argument is the index of the linked hypervisor. This peer is node 5 as reached
    // through hypervisor 3, and what is sent to the distant node goes to its client.
    GraphPeer link = h.Peer(5, false, false, 3), rp = h.Peer(2), sp = h.Peer(3);
    // The port 7100 is above this side's 7000, so the distant target does not come first in the
    // order and has to listen.
    GraphNode& t = h.Distant(link, R"({"pool":"calc","hostname":"far","pid":-1,"distantId":3,"hypervisorPort":7100})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","pid":20})");
    GraphNode& s = h.Local(sp, R"({"pool":"app","pid":30})");
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    t.ConnectWith(r);
    // A local listener is asked once per kind, but a distant one gets a question for each
    // connector, since every question names the connector in "distant".
    t.ConnectWith(s);
    auto asked = h.Take(link);
    ASSERT_EQ(asked.size(), 2u);
    // "onBehalf" is taken out so that the rest can be compared exactly; its presence is checked on
    // its own afterwards.
    JSON::JOStream first(asked[0]);
    first.Delete("onBehalf");
    EXPECT_EQ(canonicalJson(first.ToString()),
              canonicalJson(R"({"_":"id?","hypervisorId":0,"id":5,)"
                            R"("distant":{"hypervisorId":0,"id":2,"hostname":"10.0.0.1","port":7000}})"));
    EXPECT_TRUE(asked[0].Exist("onBehalf"));
    // The second requester was granted no identity, so its question has no "onBehalf". Apart from
    // that, the two differ only in the connector's id, 2 and 3.
    EXPECT_EQ(canonicalJson(JSON::JOStream(asked[1]).ToString()),
              canonicalJson(R"({"_":"id?","hypervisorId":0,"id":5,)"
                            R"("distant":{"hypervisorId":0,"id":3,"hostname":"10.0.0.1","port":7000}})"));
    // The local requester waits: it can be told where to connect only after the distant side has
    // answered.
    EXPECT_TRUE(h.Texts(rp).empty());
}

TEST(Brokering, ADistantTargetThatOrdersFirstConnectsAndTheRequesterListens)
{
    // With a process on both sides, the smaller hypervisor port comes first and the host name
    // decides between equal ports. So 6900 comes before 7000 even on host "zz", and at 7000 "aa"
    // comes before the requester's "mm". This gives one definite listener for a pair.
    struct Case {
        char const* name;
        char const* target;
        bool first;
    } const cases[] = {
        {"smaller port", R"({"hostname":"zz","pid":-1,"hypervisorPort":6900})", true},
        {"larger port", R"({"hostname":"aa","pid":-1,"hypervisorPort":7100})", false},
        {"equal port, smaller host", R"({"hostname":"aa","pid":-1,"hypervisorPort":7000})", true},
        {"equal port, larger host", R"({"hostname":"zz","pid":-1,"hypervisorPort":7000})", false},
        {"no process", R"({"hostname":"zz","hypervisorPort":7100})", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GraphHarness h;
        GraphPeer link = h.Peer(5, false, false, 3), rp = h.Peer(2);
        JSON::JOStream declaration{parsed(c.target)};
        declaration.Add("pool", "calc");
        declaration.Add("distantId", 3);
        GraphNode& t = h.Distant(link, declaration.ToString());
        GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"mm","pid":20})");
        // The node is found under hypervisor 3 and id 5, the same object that was declared, so the
        // link index is part of its key.
        GraphNode const* other = h.interpreter.GetNode(ClientId::From(3, 5));
        ASSERT_EQ(other, &t);
        // Compare does not put a target without a process first, yet such a target still connects.
        // That case is decided by the missing process, whatever the ports are.
        EXPECT_EQ(t.Compare(r), c.first && t.GetPid() != 0);
        t.ConnectWith(r);
        // Both queues are read before the branch, because each outcome checks what the link and
        // the requester received.
        Texts const toLink = h.Texts(link);
        Texts const toRequester = h.Texts(rp);
        // The target listens: its side is asked through the link and the requester hears nothing
        // for now.
        if (!c.first) {
            EXPECT_EQ(toLink.size(), 1u);
            EXPECT_EQ(toLink[0].find(R"({"_":"id?")"), 0u);
            EXPECT_TRUE(toRequester.empty());
            continue;
        }
        ASSERT_GE(toLink.size(), 1u);
        // "id!" announces the requester, with its pool and its place in "distant", to a target
        // that will connect to it. The distant side thus knows whom to expect before an address
        // exists.
        EXPECT_EQ(toLink[0], canonicalJson(R"({"_":"id!","pool":"app","hypervisorId":0,"id":5,)"
                                           R"("distant":{"hypervisorId":0,"id":2,"hostname":"10.0.0.1","port":7000}})"));
        ASSERT_EQ(toRequester.size(), 1u);
        // Here the local requester is asked to listen, the reverse of the usual roles.
        EXPECT_EQ(toRequester[0].find(R"({"_":"listen?")"), 0u);
        ASSERT_EQ(r.GetAdjacencies().Links().size(), 1u);
        EXPECT_EQ(r.GetAdjacencies().Links()[0].peer, &t);
        // The requester reports: the distant connector is told through its link.
        r.SocketListening(5004, false);
        // Both kinds are reported so that one body serves all cases. The link has a single kind, a
        // web socket for the target without a process and a socket for the others, so just one of
        // the two reports may produce a "listen!".
        r.WebSocketListening("ws://mm:9004");
        Texts const told = h.Texts(link);
        ASSERT_EQ(told.size(), 1u);
        int const type = static_cast<int>(r.GetAdjacencies().Links()[0].type);
        // A socket is given as host and port, a web socket as a url. The kind is read from the
        // link, so the expected text follows the choice made by ConnectWith.
        std::string const where = type == 2 ? R"("ip":"mm","port":5004)" : R"("url":"ws://mm:9004")";
        EXPECT_EQ(told[0], canonicalJson(R"({"_":"listen!","type":)" + std::to_string(type) + "," + where +
                                         R"(,"distant":{"hypervisorId":0,"id":2,"hostname":"10.0.0.1","port":7000}})"));
    }
}

TEST(Brokering, ALeavingPeerIsDroppedThenAnnounced)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1), rp = h.Peer(2), wp = h.Peer(3, true, true);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    GraphNode& w = h.Local(wp, R"({"pool":"app","web":true})");
    t.ConnectWith(r);
    t.ConnectWith(w);
    // Counted in both directions, so that the removal has a count to forget as well as a link.
    r.IncrementSelects(t.GetClientId());
    t.IncrementSelects(r.GetClientId());
    h.Flush();
    // Clears what the leaving node got. The target never reported listening, so neither requester
    // has a connect to it in its queue.
    h.Texts(tp);
    h.Remove(t);
    // The order is part of the check: first a connect of type 4, which drops the channel, then
    // "clientRemoved" for the node itself.
    EXPECT_EQ(h.Texts(rp), canonical({R"({"_":"connect!","type":4,"pool":"calc","name":{"hypervisorId":0,"id":2},)"
                                      R"("hypervisorId":0,"id":1})",
                                      R"({"_":"clientRemoved","hypervisorId":0,"id":1})"}));
    // A web node has no channel of its own to drop.
    EXPECT_EQ(h.Texts(wp), canonical({R"({"_":"clientRemoved","hypervisorId":0,"id":1})"}));
    EXPECT_TRUE(r.GetAdjacencies().Links().empty());
    EXPECT_TRUE(w.GetAdjacencies().Links().empty());
    // The count for the removed id is back to 0, so a later node under the same id would not
    // inherit it.
    EXPECT_EQ(r.GetSelectCount(ClientId::From(0, 1)), 0);
    // The interpreter is called for both peers that lost a link, 2 and then 3.
    EXPECT_EQ(h.interpreter.calls, (Texts{"update 2 false", "update 3 false"}));
}

TEST(Brokering, LinksOfCountedPoolsHoldUsageSessions)
{
    GraphHarness h;
    // The pool must be counted before the link is made, because the session opens within
    // ConnectWith.
    h.settings.AddUsagePool("calc");
    GraphPeer tp = h.Peer(1), rp = h.Peer(2);
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    t.ConnectWith(r);
    // One session, for the link to the counted pool's node, under the link's tenant.
    Usage::PoolUsage const* usage = poolUsage(h.settings, "ACME", "calc");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->openSessions, 1);
    EXPECT_EQ(usage->closedSessions, 0);
    // The requester's pool was not added to the counted ones, so its end of the link leaves no
    // usage entry. The host "acme-1" is counted under the tenant "ACME".
    EXPECT_EQ(poolUsage(h.settings, "ACME", "app"), nullptr);
    // Called on the node that stays, with the one that goes. The last argument shows up again in
    // the interpreter's "update 2 true".
    r.ClientRemoved(t, h.interpreter, true);
    EXPECT_EQ(usage->closedSessions, 1);
    // The session is closed right after it was opened, so nothing more than a duration that is not
    // negative can be expected.
    EXPECT_GE(usage->minDuration, 0.0);
    EXPECT_EQ(h.interpreter.calls, Texts{"update 2 true"});
    // Removing a peer that has no link does nothing more.
    r.ClientRemoved(t, h.interpreter, false);
    // Still 1: the session went with the link, so a second removal cannot close it twice.
    EXPECT_EQ(usage->closedSessions, 1);

    // A distant peer opens no session.
    GraphPeer link = h.Peer(7, false, false, 2);
    GraphNode& d = h.Distant(link, R"({"pool":"calc","pid":-1,"distantId":2,"hypervisorPort":7100})");
    d.ConnectWith(r);
    EXPECT_EQ(usage->openSessions, 1);
}

TEST(Brokering, ABalancerIsConnectedToEveryNodeOfThePoolOnce)
{
    GraphHarness h;
    GraphPeer ap = h.Peer(1), bp = h.Peer(2), cp = h.Peer(3), rp = h.Peer(9);
    h.Local(ap, R"({"pool":"calc","hostname":"h","pid":10})");
    h.Local(bp, R"({"pool":"calc","hostname":"h","pid":11})");
    h.Local(cp, R"({"pool":"other","hostname":"h","pid":12})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    // Returns true when the balancer is new. Both nodes of "calc" are linked by this one call,
    // while the node in "other" is left alone.
    EXPECT_TRUE(r.ConnectToAll(h.interpreter.registry, "calc"));
    EXPECT_TRUE(r.HasBalancer("calc"));
    EXPECT_EQ(h.Names(ap), Texts{"listen?"});
    EXPECT_EQ(h.Names(bp), Texts{"listen?"});
    EXPECT_TRUE(h.Names(cp).empty());
    // The pool already has its balancer on this node, so the call returns false and adds no links
    // to the two that exist.
    EXPECT_FALSE(r.ConnectToAll(h.interpreter.registry, "calc"));
    EXPECT_EQ(r.GetAdjacencies().Links().size(), 2u);
}

TEST(Brokering, ALaunchedNodeConnectsItsFutureRequestersWhereTheyLive)
{
    GraphHarness h;
    // The engine has to be running, as the request for a local requester is posted to its input
    // and picked up by Callback.
    h.engine.engine->Start(nullptr, "hypervisor");
    HypervisorsInfo links;
    GraphPeer hypervisor3 = h.Peer(ClientId::kHypervisor, false, false, 3);
    // Hypervisor 3 is the only one entered in the links. The requester behind hypervisor 4
    // therefore has no route.
    linkAt(links, 3, hypervisor3.client);
    GraphPeer np = h.Peer(1), local = h.Peer(5), far = h.Peer(6, false, false, 3), lost = h.Peer(7, false, false, 4);
    Criterion const wanted = Criterion::Identifier("x");
    GraphNode& n = h.Local(np, R"({"pool":"calc"})", 1234, wanted);
    GraphNode& l = h.Local(local, R"({"pool":"app"})");
    GraphNode& f = h.Distant(far, R"({"pool":"app","distantId":3,"hypervisorPort":7100})");
    GraphNode& g = h.Distant(lost, R"({"pool":"app","distantId":4,"hypervisorPort":7200})");
    n.AddFutureConnect(parsed(R"({"onBehalf":{"host":"acme-1"}})"), l, wanted);
    n.AddFutureConnect(parsed("{}"), f, wanted);
    n.AddFutureConnect(parsed("{}"), g, wanted);
    // A future connect is found by requester and criterion together. The same requester with the
    // default criterion does not match, so it may wait for the node once per criterion.
    EXPECT_TRUE(n.HasFutureConnect(l.GetClientId(), wanted));
    EXPECT_FALSE(n.HasFutureConnect(l.GetClientId(), Criterion()));
    // The waiting request counts as a selection at once, before a link exists, so the node already
    // shows as selected while it starts.
    EXPECT_EQ(n.GetSelectCount(l.GetClientId()), 1);
    EXPECT_TRUE(n.HasBeenSelected());

    n.SendConnectWith(links);
    // The list is emptied whether or not a request could be delivered. The one for hypervisor 4 is
    // dropped and not kept for another try.
    EXPECT_TRUE(n.GetFutureConnects().empty());
    std::string const criterion = R"("uniqueId":)" + std::to_string(Constraint::UniqueId(wanted)) +
                                  R"(,"policy":5,"name":"x","timeout":-1)";
    // Names the launched node, id 1, with the host and port of its hypervisor, so that a requester
    // elsewhere can find it.
    std::string const distant = R"("distant":{"hypervisorId":0,"id":1,"hostname":"10.0.0.1","port":7000})";
    // The request goes to the client of hypervisor 3 and not to the requester itself. The
    // requester is named with index 0, as its own hypervisor knows it.
    EXPECT_EQ(h.Texts(hypervisor3), canonical({R"({"_":"connectWith","pool":"calc",)" + criterion + "," + distant +
                                               R"(,"hypervisorId":0,"id":6})"}));
    EXPECT_TRUE(h.Texts(lost).empty());
    EXPECT_TRUE(h.Texts(far).empty());
    // This hypervisor's own requester: into its own input.
    h.engine.engine->Callback(h.engine.interpreter);
    // The engine's interpreter gives the texts as they were posted, so both sides are put in
    // canonical form here. Only this request has the "onBehalf" given to AddFutureConnect.
    EXPECT_EQ(canonical(h.engine.interpreter.Texts()),
              canonical({R"({"_":"connectWith","pool":"calc",)" + criterion + "," + distant +
                         R"(,"hypervisorId":0,"id":5,"onBehalf":{"host":"acme-1"}})"}));
}

// Only a requester that may speak for someone has its claim passed on: a local peer (its
// claim granted for the request or not); a web client or a peer of another host stands
// for its own identity.
TEST(Brokering, AFutureConnectPassesOnOnlyAClaimItsRequesterMayMake)
{
    // The first two flags describe the requester's connection. The third grants it an identity of
    // its own, which changes nothing in the outcome: being local and not on a web socket is what
    // counts.
    struct Case {
        char const* name;
        bool local;
        bool webSocket;
        bool granted;
        bool passedOn;
    } const cases[] = {
        {"local socket node", true, false, false, true},
        {"local node granted its claim", true, false, true, true},
        {"web client", true, true, false, false},
        {"socket node of another host", false, false, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GraphHarness h;
        h.engine.engine->Start(nullptr, "hypervisor");
        // Left empty, because all these requesters belong to this hypervisor, even the one on
        // another host. Each request ends up in the engine's own input.
        HypervisorsInfo links;
        GraphPeer np = h.Peer(1), rp = h.Peer(5, c.local, c.webSocket);
        if (c.granted)
            rp.client.Grant(new ConnectionInfos(nullptr, parsed(R"({"host":"own-1"})")));
        GraphNode& n = h.Local(np, R"({"pool":"calc"})", 1234);
        // The claim names "acme-1" while a granted client holds "own-1". Whether it is passed on
        // is settled by the requester's connection.
        n.AddFutureConnect(parsed(R"({"onBehalf":{"host":"acme-1"}})"), h.Local(rp, R"({"pool":"app"})"),
                           Criterion());
        n.SendConnectWith(links);
        h.engine.engine->Callback(h.engine.interpreter);
        Texts const posted = h.engine.interpreter.Texts();
        // The request is posted in every case. A claim that may not be made is left out of it, and
        // the connect itself still takes place.
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(parsed(posted[0]).Exist("onBehalf"), c.passedOn) << posted[0];
    }
}

TEST(Brokering, ALaunchedNodeThatGoesDropsItsFutureRequests)
{
    GraphHarness h;
    GraphPeer np = h.Peer(1), rp = h.Peer(5);
    Criterion const wanted;
    GraphNode& n = h.Local(np, R"({"pool":"calc"})", 1234, wanted);
    n.AddFutureConnect(parsed("{}"), h.Local(rp, R"({"pool":"app"})"), wanted);
    // Stands for the node going away before SendConnectWith was called, so the request is still
    // waiting in its list.
    n.RemovePendingConnections(h.interpreter);
    EXPECT_TRUE(n.GetFutureConnects().empty());
    // The interpreter is told the pool, the requester's id and the criterion's id. Those three are
    // enough to find the request that the node can no longer serve.
    EXPECT_EQ(h.interpreter.calls, Texts{"remove calc 5 " + std::to_string(Constraint::UniqueId(wanted))});
}
