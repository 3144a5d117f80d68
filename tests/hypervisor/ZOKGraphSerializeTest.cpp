// The JSON forms of a node record against objects written from the forms' own tables:
// short, distant, full, status with and without details, its graph of clients, and the
// record left as it was by every one of them.
#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKGraphNode.h"
#include "ZOKJOStream.h"
#include "ZOKProbes.h"
#include "ZOKTestGraph.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Builds node records in a GraphHarness, has each one write itself as JSON, and compares the
// result with hand-written objects after canonicalJson has been applied to both sides. The helper
// for the full form returns the text whole, while the status helper takes out the one value that
// moves with the clock and can hand it back separately. Each test sets up peers, grants, links and
// counters first, because the status and client graph are computed from that state at the moment
// of writing. Values the test can't choose, such as start times, are read from the node and
// spliced into the expected text.
std::string full(GraphNode const& node)
{
    JSON::JOStream out;
    node.FullSerialize(out);
    return canonicalJson(out.ToString());
}

// The status entry, its "timeout" (which moves with the clock) taken out into timeout.
std::string status(GraphHarness& h, GraphNode const& node, bool details, bool skipInternal = false,
                   double* timeout = nullptr, std::vector<StringView>* stores = nullptr)
{
    std::vector<JSON::JOStream> entries;
    std::vector<StringView> storePools;
    // Serialize appends to the two vectors instead of returning text, so both start empty here and
    // one call adds one entry at most.
    node.Serialize(h.interpreter, entries, storePools, details, skipInternal);
    // Copied before the early return below, because an internal node that is skipped gives no
    // entry but still reports its store name.
    if (stores)
        *stores = storePools;
    // An empty text stands for a record that wrote no entry, which differs from an entry with no
    // members, "{}".
    if (entries.empty())
        return "";
    EXPECT_EQ(entries.size(), 1u);
    JSON::JIStream in(entries[0]);
    // 1e9 marks an entry without a "timeout", so a caller can tell a missing deadline from one
    // that has run out, which reads as 0 or less.
    if (timeout)
        *timeout = in.Exist("timeout") ? in.ReadDouble("timeout") : 1e9;
    JSON::JOStream out(in);
    out.Delete("timeout");
    return canonicalJson(out.ToString());
}

// A global, because the probe is a plain function pointer and can carry no value of its own.
uint32_t bytesProbe = 0;
// Ignores the pid it is asked about, so that "physicalMemUsed" is a known number and not the real
// memory of the test process.
bool fixedProbe(int, uint64_t& bytes)
{
    bytes = bytesProbe;
    return true;
}

} // namespace

TEST(GraphSerialize, ShortAndDistantForms)
{
    GraphHarness h;
    // The record takes its id from the peer, here 12, and not from the JSON it is declared with.
    GraphNode& node = h.Local(h.Peer(12), R"({"pool":"calc"})");
    JSON::JOStream shortForm, distant;
    node.Serialize(shortForm);
    node.DistantSerialize(distant);
    EXPECT_EQ(canonicalJson(shortForm.ToString()), canonicalJson(R"({"hypervisorId":0,"id":12})"));
    EXPECT_EQ(canonicalJson(distant.ToString()),
              canonicalJson(R"({"distant":{"hypervisorId":0,"id":12,"hostname":"10.0.0.1","port":7000}})"));

    GraphNode& far = h.Distant(h.Peer(4, false, false, 2),
                               R"({"pool":"calc","distantId":2,"hypervisorPort":7100,"hostname":"far"})");
    JSON::JOStream farForm;
    far.DistantSerialize(farForm);
    EXPECT_EQ(canonicalJson(farForm.ToString()),
              canonicalJson(R"({"distant":{"hypervisorId":2,"id":4,"hostname":"10.0.0.2","port":7100}})"))
        << "named by its own hypervisor's address";
}

TEST(GraphSerialize, FullFormTellsWhetherThereIsAProcessNotWhich)
{
    GraphHarness h;
    GraphPeer peer = h.Peer(1);
    peer.client.Grant(new ConnectionInfos("beta-2", "ann", "", ""));
    GraphNode& node = h.Local(peer, R"({"pool":"calc","identifier":"a","hostname":"h","pid":4321,"podId":"p",)"
                                    R"("user":"u","tenant":"acme-1","java":true,"containerized":true})");
    // The start time depends on the clock, so it is read from the node and put into the expected
    // text.
    std::string const start = std::to_string(node.GetStartTime());
    // The declared pid 4321 comes out as -1, where the web node below, declared without a pid,
    // gives 0. "casuser" comes from the granted identity and "host" from the declared tenant, so
    // "beta-2" must not appear.
    EXPECT_EQ(full(node), canonicalJson(R"({"pool":"calc","identifier":"a","java":true,"hostname":"h","pid":-1,)"
                                        R"("hypervisorPort":7000,"containerized":true,"start":)" +
                                        start +
                                        R"(,"podId":"p","user":"u","casuser":"ann","host":"acme-1",)"
                                        R"("hypervisorId":0,"id":1})"));

    // Nothing is granted to this peer and no tenant is declared, so "casuser" and "host" are left
    // out, not written empty.
    GraphNode& web = h.Local(h.Peer(2, true, true), R"({"pool":"app","hostname":"w","web":true,"direct":true})");
    EXPECT_EQ(full(web), canonicalJson(R"({"pool":"app","web":true,"hostname":"w","pid":0,"hypervisorPort":7000,)"
                                       R"("direct":true,"start":)" +
                                       std::to_string(web.GetStartTime()) + R"(,"hypervisorId":0,"id":2})"));
}

// The declared tenant is written as the host; the identity the client was granted keeps
// its own host and tenant, and writing again gives the same text.
TEST(GraphSerialize, WritingARecordNeverChangesIt)
{
    GraphHarness h;
    GraphPeer peer = h.Peer(1);
    peer.client.Grant(new ConnectionInfos("beta-2", "ann", "", ""));
    GraphNode& node = h.Local(peer, R"({"pool":"calc","hostname":"h","tenant":"acme-1"})");
    // Leaves a selection that is recorded but not queued, so that the forms are also written with
    // some pool state present; the last check of the test expects it to count as 0 pending.
    node.NeedANodeId("other", Criterion(), nullptr);
    // Both forms are written once before anything is checked. The comparisons further down are
    // therefore second writes, and would show any change the first ones had made to the record or
    // to the client's identity.
    std::string const fullBefore = full(node), statusBefore = status(h, node, true);
    EXPECT_NE(fullBefore.find(R"("host":"acme-1")"), std::string::npos);
    // The same node gives two hosts: the full form shows the declared tenant "acme-1", the status
    // form the granted host "beta-2".
    EXPECT_NE(statusBefore.find(R"("host":"beta-2")"), std::string::npos);
    // Read after the writes on purpose: a full form that put "acme-1" into the client's own
    // identity, not into a copy, would be caught here.
    ConnectionInfos const* infos = peer.client.GetConnectionInfos();
    ASSERT_NE(infos, nullptr);
    EXPECT_EQ(infos->Host(), "beta-2");
    EXPECT_EQ(infos->TenantId(), "BETA");
    EXPECT_EQ(full(node), fullBefore);
    EXPECT_EQ(status(h, node, true), statusBefore);
    EXPECT_EQ(node.GetTenant(), "acme-1");
    EXPECT_EQ(node.NbPendingConnections(nullptr), 0);
}

TEST(GraphSerialize, StatusEntryWithoutDetails)
{
    GraphHarness h;
    GraphPeer peer = h.Peer(3);
    peer.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    GraphNode& node = h.Local(peer, R"({"pool":"calc","identifier":"a","hostname":"h","pid":42,"revision":427250623,)"
                                    R"("podId":"p","user":"u","tenant":"acme-1","java":true,"direct":true})");
    GraphPeer ann = h.Peer(4);
    ann.client.Grant(new ConnectionInfos("acme-2", "ann", "", ""));
    // The tag takes the identity of the other node's client, hence "casTag" "ann" and "hostTag"
    // "acme-2", while "casuser" and "host" stay those of the node's own client.
    node.TagFor(h.Local(ann, R"({"pool":"app"})"));
    // The members expected in each entry until the node stops. The declared hostname and pid 42
    // are missing from it, since the entry without details leaves them out.
    std::string const common =
        R"("pool":"calc","identifier":"a","local":true,"java":true,"direct":true,"casTag":"ann","hostTag":"acme-2",)"
        R"("revision":427250623,"podId":"p","user":"u","tenant":"acme-1","casuser":"ann","host":"acme-1",)"
        R"("hypervisorId":0,"id":3)";
    EXPECT_EQ(status(h, node, false), canonicalJson("{" + common + "}"));

    // A queued selection shows, with or without details; one only recorded does not.
    Criterion const wanted = Criterion::Identifier("x");
    node.NeedANodeId("other", wanted, nullptr);
    EXPECT_EQ(status(h, node, false), canonicalJson("{" + common + "}"));
    node.QueueCriterion("other", wanted);
    double time = 0;
    // The queue entry's time is set by the clock, so it is fetched from the entry itself. The
    // comma expression stores the time and then returns false.
    node.GetPoolConnections().Visit("other", [&](PoolConnections::PoolData& e) { return time = e.time, false; },
                                    false);
    // The number goes through the same writer as the entry, so that both have the same digits.
    JSON::JOStream timeText;
    timeText.Add("t", time);
    // Cuts the number out of the object: the prefix {"t": is 5 characters and the closing brace 1.
    // For {"t":12.5}, 10 characters long, this takes 4 characters from position 5, "12.5".
    std::string const timeValue = timeText.ToString().substr(5, timeText.ToString().size() - 6);
    EXPECT_EQ(status(h, node, false),
              canonicalJson("{" + common + R"(,"pendingConnections":[{"pool":"other","time":)" + timeValue +
                            R"(,"uniqueId":)" + std::to_string(Constraint::UniqueId(wanted)) +
                            R"(,"policy":5,"name":"x","timeout":-1,"casuser":"ann","host":"acme-1"}]})"));

    node.Stop();
    std::string const stopped = status(h, node, false);
    EXPECT_NE(stopped.find(R"("end":)" + std::to_string(node.GetEndTime())), std::string::npos);

    GraphNode& web = h.Local(h.Peer(5, false, true), R"({"pool":"app","web":true,"hostname":"w"})");
    EXPECT_EQ(status(h, web, false),
              canonicalJson(R"({"pool":"app","local":false,"web":true,"hypervisorId":0,"id":5})"));
}

TEST(GraphSerialize, StatusEntryWithDetailsAndItsClientGraph)
{
    GraphHarness h;
    PoolLimits limits;
    limits.limitToFirstCASUser = true;
    limits.maxConnectionsPerNode = 1;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    bytesProbe = 123456789;
    // Must be set before the status is written, which is when the memory figure is expected in the
    // entry.
    GraphNode::SetProcessMemoryProbe(fixedProbe);
    // The test's own pid belongs to a running process, so a process name can be looked up for it.
    int const pid = static_cast<int>(getpid());
    GraphPeer peer = h.Peer(1);
    // The 300 MB of this criterion come back as "estimatedMemoryOverride" in the detailed entry.
    GraphNode& node = h.Local(peer, R"({"pool":"calc","hostname":"h"})", pid,
                              Criterion().WithEstimatedMemoryInMB(300));
    node.UpdateClientAndSystemInfo(peer.client, parsed(R"({"pid":)" + std::to_string(pid) + "}"));
    node.SocketListening(5001, true);
    node.PrepareWebSocketListening(9001, false);
    node.WebSocketListening("ws://h:9001");

    // A requester linked and counted, one counted only, one waiting for the launch, one
    // linked internal node, and a web client.
    GraphPeer linked = h.Peer(2), counted = h.Peer(3), future = h.Peer(4), store = h.Peer(6);
    // Its hostname differs from the node's "h", so its link is expected as "socket"; the store
    // node below shares "h" and is expected as "shared memory".
    GraphNode& l = h.Local(linked, R"({"pool":"app","hostname":"other","pid":20})");
    GraphNode& c = h.Local(counted, R"({"pool":"app","hostname":"h2"})");
    GraphNode& f = h.Local(future, R"({"pool":"app","hostname":"h3"})");
    GraphNode& s = h.Local(store, R"({"pool":"zok.store.accounts","hostname":"h","pid":21})");
    node.ConnectWith(l);
    node.IncrementSelects(l.GetClientId());
    node.IncrementSelects(c.GetClientId());
    node.AddFutureConnect(parsed("{}"), f, Criterion());
    // Here the store node is the one that connects, yet the link must still show among this node's
    // clients.
    s.ConnectWith(node);
    GraphPeer webPeer = h.Peer(5, true, true);
    GraphNode& w = h.Local(webPeer, R"({"pool":"app","hostname":"w","web":true})");
    node.IncrementSelects(w.GetClientId());
    node.WebClientAdded(w);
    // Taken while the web client's record exists, because the next line removes it and the graph
    // must still give its start time.
    uint32_t const webStart = w.GetStartTime();
    h.Remove(w);
    ASSERT_NE(node.GetDisconnectedNode(ClientId::From(0, 5)), nullptr);

    double timeout = 0;
    std::string process;
    // The "process" member is expected only when the name can be read, so the test also holds
    // where it can't.
    std::string const processPart =
        getProcessName(pid, process) ? R"("process":")" + process + R"(",)" : std::string();
    std::string const start = std::to_string(node.GetStartTime());
    auto fullOf = [](GraphNode const& n) {
        JSON::JOStream out;
        n.FullSerialize(out);
        return out.ToString();
    };
    // Position 1 is just after the opening brace, so the link's members go in front of those of
    // the full form: {"pool":... becomes {"type":"socket","pending":false,"pool":...
    std::string const linkedItem = fullOf(l).insert(1, R"("type":"socket","pending":false,)");
    std::string const storeItem = fullOf(s).insert(1, R"("type":"shared memory",)");
    std::string expected =
        R"({"pool":"calc","local":true,"hypervisorId":0,"id":1,"provisioning":)" +
        std::to_string(node.GetProvisioningTime()) + R"(,"start":)" + start +
        R"(,"port":5001,"socketSsl":true,"websocket":9001,"ssl":false,"url":"ws://h:9001","unavailable":true,)"
        R"("pid":)" +
        std::to_string(pid) + "," + processPart +
        R"("physicalMemUsed":123456789,"timeoutInSeconds":30,"limitToFirstCASUser":true,)"
        R"("estimatedMemoryOverride":300,"clients":[)" +
        linkedItem + "," + storeItem + "," + fullOf(c) + "," + fullOf(f) +
        R"(,{"type":"web socket","hypervisorId":0,"id":5,"pool":"app","start":)" + std::to_string(webStart) +
        R"(,"web":true,"disconnected":true}]})";
    // The linked socket's listener reported: nothing pending.
    node.SocketListening(5001, true);
    // The flag and its comma are 16 characters, so exactly that member is removed from the
    // expected text.
    expected.replace(expected.find(R"("pending":false,)"), 16, "");
    EXPECT_EQ(status(h, node, true, false, &timeout), canonicalJson(expected));
    EXPECT_EQ(timeout, 1e9) << "no deadline, no timeout";

    // Skipping internal pools drops the store node's link, not its store name.
    std::vector<StringView> stores;
    std::string const skipped = status(h, node, true, true, nullptr, &stores);
    EXPECT_EQ(skipped.find("zok.store."), std::string::npos);
    // The store node itself gives no entry when internal pools are skipped, but its name is still
    // collected, without the prefix: "zok.store.accounts" gives "accounts".
    EXPECT_EQ(status(h, s, false, true, nullptr, &stores), "");
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].ToStd(), "accounts");

    // A deadline already due shows no time left: a launched node's is now.
    GraphNode& launched = h.Local(h.Peer(7), R"({"pool":"calc"})", 4321);
    launched.SetTimeout(nullptr, true);
    std::string const due = status(h, launched, true, false, &timeout);
    // At most 0 and not exactly 0, since the clock may move on before the entry is written. It
    // also proves that a "timeout" was there, as a missing one would read 1e9.
    EXPECT_LE(timeout, 0.0);
    EXPECT_NE(due.find(R"("timeoutInSeconds":5)"), std::string::npos);
    EXPECT_NE(due.find(R"("preDeclared":true)"), std::string::npos);
    // The probe is shared by the whole process, so it is cleared for the tests that run after this
    // one.
    GraphNode::SetProcessMemoryProbe(nullptr);
}

TEST(GraphSerialize, PendingListenersAreMarkedInTheClientGraph)
{
    GraphHarness h;
    GraphPeer tp = h.Peer(1), rp = h.Peer(2);
    GraphNode& t = h.Local(tp, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    // Only one side connects, but both graphs list the link; what differs is the "pending" mark,
    // expected on the side that was connected to.
    t.ConnectWith(r);
    JSON::JOStream graph, other;
    t.ClientGraph(h.interpreter, graph, false);
    r.ClientGraph(h.interpreter, other, false);
    JSON::JOStream rFull, tFull;
    r.FullSerialize(rFull);
    t.FullSerialize(tFull);
    EXPECT_EQ(canonicalJson(graph.ToString()),
              canonicalJson(R"({"clients":[)" + rFull.ToString().insert(1, R"("type":"shared memory","pending":true,)") +
                            "]}"));
    // The connector was never asked to listen: nothing pending on its side.
    EXPECT_EQ(canonicalJson(other.ToString()),
              canonicalJson(R"({"clients":[)" + tFull.ToString().insert(1, R"("type":"shared memory",)") + "]}"));
}
