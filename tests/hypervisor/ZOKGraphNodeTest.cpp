// The node record: what it reads of a declaration, its process facts, listeners and
// their validation, availability, compatibility, tags, idle deadline and memory.
#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKGraphNode.h"
#include "ZOKJOStream.h"
#include "ZOKProbes.h"
#include "ZOKSystemInfo.h"
#include "ZOKTestGraph.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

uint32_t wholeSeconds() { return static_cast<uint32_t>(getCurrentTime()); }

// Note the swapped order: the user comes first here, the host first in the constructor. The result
// is a bare new that the tests never delete; each call hands it straight to Grant.
ConnectionInfos* identity(std::string const& casUser, std::string const& host)
{
    return new ConnectionInfos(host, casUser, "", "");
}

} // namespace

// A node counts as provisioned when a launched pid is given or process services are on. It has
// started at once unless it was launched here without services; only that case is left
// pre-declared, waiting for its process to report.
TEST(GraphNode, LocalRecordTimesFollowHowTheNodeCameToBe)
{
    struct Case {
        char const* name;
        bool processServices;
        int launchedPid;
        bool provisioned, started;
    } const cases[] = {
        {"declared itself", false, 0, false, true},
        {"launched here", false, 1234, true, false},
        {"provided by services", true, 0, true, true},
        {"provided by services, pid known", true, 1234, true, true},
    };
    for (Case const& c : cases) {
        GraphHarness h;
        // Set before the node is built, since the expected times are read straight after
        // construction.
        h.settings.processServices = c.processServices;
        // The two clock readings bracket the construction, so any time the record stamps meanwhile
        // must lie between them, ends included.
        uint32_t const before = wholeSeconds();
        GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc","pid":99,"revision":7})", c.launchedPid);
        uint32_t const after = wholeSeconds();
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node.WasProvisioned(), c.provisioned);
        EXPECT_EQ(node.GetStartTime() != 0, c.started);
        // A time of 0 means the event has not happened, so only times that are set are held to the
        // bounds.
        for (uint32_t t : {node.GetProvisioningTime(), node.GetStartTime()})
            if (t != 0) {
                EXPECT_GE(t, before);
                EXPECT_LE(t, after);
            }
        EXPECT_EQ(node.IsPreDeclared(), c.provisioned && !c.started);
        // The declaration says 99 in each case, but a launched pid wins: 1234 where one is given,
        // 99 where it is 0.
        EXPECT_EQ(node.GetPid(), c.launchedPid != 0 ? c.launchedPid : 99);
        EXPECT_EQ(node.GetSystemInfo().GetRevision(), 7);
        EXPECT_EQ(node.GetHypervisorPort(), 7000);
        EXPECT_FALSE(node.IsDistant());
        // Without a countdown the deadline reads as the pair false and -1.0, the same value that
        // erasing a deadline or stopping the node brings back.
        EXPECT_EQ(node.HasTimeout(), std::make_pair(false, -1.0));
        EXPECT_TRUE(node.IsAvailable());
    }
}

TEST(GraphNode, LocalRecordReadsItsDeclarationAndCriterion)
{
    GraphHarness h;
    h.settings.autoScalingPools.emplace("calc", poolResource({}));
    // The command line and both estimates come from the criterion, not from the JSON declaration.
    // Giving an estimate here is what makes the override flag true; the second node below has no
    // criterion and no override.
    Criterion criterion = Criterion().WithCmdLine("-x 1").WithEstimatedMemoryInMB(300).WithEstimatedGPUMemoryInMB(2);
    GraphNode& node = h.Local(h.Peer(1),
                              R"({"pool":"calc","identifier":"a","tenant":"acme-1","podId":"p","user":"u",)"
                              R"("java":true,"web":true,"containerized":true,"direct":true})",
                              1234, criterion);
    EXPECT_EQ(node.GetPool(), "calc");
    EXPECT_EQ(node.GetIdentifier().ToStd(), "a");
    EXPECT_EQ(node.GetTenant(), "acme-1");
    EXPECT_EQ(node.GetCmdLine().ToStd(), "-x 1");
    EXPECT_EQ(node.GetEstimatedMemory(), makeEstimatedMemory(300, 2));
    EXPECT_TRUE(node.IsEstimatedMemoryOverride());
    // No "hostname" declared: the settings' private address.
    EXPECT_EQ(node.GetPrivateIP(), "10.0.0.1");
    EXPECT_EQ(node.GetPodId(), "p");
    EXPECT_EQ(node.GetSystemInfo().GetUser(), "u");
    EXPECT_TRUE(node.IsJava() && node.IsWeb() && node.IsContainerized() && node.IsDirect());
    ASSERT_NE(node.GetPoolResource(), nullptr);
    // The resource is not the entry in the settings' map: the addresses differ, so a test or
    // caller must not expect to reach the settings through the node.
    EXPECT_NE(node.GetPoolResource(), &h.settings.autoScalingPools.at("calc"));

    // The pool has no entry in the settings, so the node has a null resource. Code that reads pool
    // limits has to allow for that.
    GraphNode& unknown = h.Local(h.Peer(2), R"({"pool":"other","hostname":"h2"})");
    EXPECT_EQ(unknown.GetPoolResource(), nullptr);
    EXPECT_EQ(unknown.GetPrivateIP(), "h2");
    EXPECT_FALSE(unknown.IsEstimatedMemoryOverride());
}

// A distant record keeps what the announcement says of host, port and start time, but not
// everything in it counts: the revision of 9 reads back as 0, and the pool resource stays null
// although the settings know the pool.
TEST(GraphNode, DistantRecordReadsTheAnnouncement)
{
    GraphHarness h;
    h.settings.autoScalingPools.emplace("calc", poolResource({}));
    // The last argument of Peer matches the declared distantId, 3 in both places.
    GraphNode& node = h.Distant(h.Peer(5, false, false, 3),
                                R"({"pool":"calc","identifier":"b","tenant":"t","hostname":"far","podId":"q",)"
                                R"("user":"v","pid":-1,"revision":9,"distantId":3,"hypervisorPort":7100,)"
                                R"("start":1700000000,"java":true})");
    EXPECT_TRUE(node.IsDistant());
    EXPECT_EQ(node.GetDistantIndex(), 3);
    EXPECT_EQ(node.GetHypervisorPort(), 7100);
    EXPECT_EQ(node.GetStartTime(), 1700000000u);
    // A pid of -1 is kept as announced, not replaced by 0 or by a local pid.
    EXPECT_EQ(node.GetPid(), -1);
    EXPECT_EQ(node.GetSystemInfo().GetRevision(), 0);
    EXPECT_EQ(node.GetPrivateIP(), "far");
    EXPECT_EQ(node.GetPoolResource(), nullptr);
    EXPECT_FALSE(node.WasProvisioned());
    EXPECT_TRUE(node.IsJava());
    EXPECT_FALSE(node.CanSetIdentifier());
}

// Follows both ends of a launched node's life: its process reports in and takes over the record,
// or the process ends while the record is still waiting for it.
TEST(GraphNode, ALaunchedNodeDeclaresItselfOrEndsFirst)
{
    GraphHarness h;
    // The record starts on the placeholder's client. The process arrives as a separate peer with
    // its own client, and the update has to move the record over to it.
    GraphPeer placeholder = h.Peer(1), process = h.Peer(2);
    GraphNode& node = h.Local(placeholder, R"({"pool":"calc"})", 1234);
    ASSERT_TRUE(node.IsPreDeclared());
    // One call swaps the client, replaces the system information and sets the start time. The
    // start time is what ends the pre-declared state.
    node.UpdateClientAndSystemInfo(process.client,
                                   parsed(R"({"pid":1234,"revision":3,"hostname":"h","direct":true,"java":true})"));
    EXPECT_FALSE(node.IsPreDeclared());
    EXPECT_NE(node.GetStartTime(), 0u);
    EXPECT_EQ(node.GetClient(), process.client);
    EXPECT_EQ(node.GetPrivateIP(), "h");
    EXPECT_EQ(node.GetSystemInfo().GetRevision(), 3);
    EXPECT_TRUE(node.IsDirect() && node.IsJava());

    GraphNode& ended = h.Local(h.Peer(3), R"({"pool":"calc","revision":5})", 4321);
    // Dropping the pid also resets the revision from 5 to 0. The node stays pre-declared, because
    // it was never started.
    ended.RemovePid();
    EXPECT_EQ(ended.GetPid(), -1);
    EXPECT_EQ(ended.GetSystemInfo().GetRevision(), 0);
    EXPECT_FALSE(ended.UseWebSocketContext());
    EXPECT_TRUE(ended.IsPreDeclared());
}

TEST(SystemInfo, HostNamesOrderByteByByteTheShorterFirst)
{
    struct Case {
        char const* a;
        char const* b;
        int sign;
    } const cases[] = {
        {"alpha", "beta", -1}, {"beta", "alpha", 1}, {"host", "host", 0},
        {"host", "host2", -1}, {"host2", "host", 1}, {"", "a", -1},
        {"\xc3\xa9", "z", 1}, // bytes, not signed chars
    };
    // The names are pasted into the JSON unescaped, so a new case must not contain a quote or a
    // backslash. The byte 0xc3 is 195, above 'z' at 122; as a signed char it would be -61 and sort
    // the wrong way.
    for (Case const& c : cases) {
        SystemInfo a(parsed(std::string(R"({"hostname":")") + c.a + "\"}")),
            b(parsed(std::string(R"({"hostname":")") + c.b + "\"}"));
        // The result is compared for equality, so the comparison has to return exactly -1, 0 or 1
        // and not just a value of the right sign.
        EXPECT_EQ(a.CompareHostname(b), c.sign) << c.a << " " << c.b;
    }
    SystemInfo one(parsed(R"({"hostname":"h","user":"u","pid":5})"));
    // A socket is forced when the host or the user differs. A different pid alone, 5 against 6,
    // does not force one.
    EXPECT_FALSE(one.ForceSocket(SystemInfo(parsed(R"({"hostname":"h","user":"u","pid":6})"))));
    EXPECT_TRUE(one.ForceSocket(SystemInfo(parsed(R"({"hostname":"h","user":"w","pid":5})"))));
    EXPECT_TRUE(one.ForceSocket(SystemInfo(parsed(R"({"hostname":"g","user":"u","pid":5})"))));
    // Here it is the pid that decides: the same pid connects locally even with another host name,
    // while the same host and user with another pid does not.
    EXPECT_TRUE(one.LocalConnect(SystemInfo(parsed(R"({"hostname":"g","pid":5})"))));
    EXPECT_FALSE(one.LocalConnect(SystemInfo(parsed(R"({"hostname":"h","user":"u","pid":6})"))));

    // An update keeps host and user it is not given.
    one.Update(parsed(R"({"revision":2})"));
    EXPECT_EQ(one.GetHostname(), "h");
    EXPECT_EQ(one.GetUser(), "u");
    // Unlike host and user, a pid missing from the update is not kept: it falls from 5 to 0.
    EXPECT_EQ(one.GetPid(), 0);
    EXPECT_EQ(one.GetRevision(), 2);
}

TEST(GraphNode, ListenersAreTakenOnceAndPortsReservedForLocalNodes)
{
    GraphHarness h;
    GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc","pid":10})");
    // Zero is not a usable shared memory value, so the listener stays unready and the next call
    // can still set it.
    node.ShmListening(0);
    EXPECT_FALSE(node.IsListenerReady(ConnectionType::SharedMemory));
    node.ShmListening(77);
    // The first non-zero value is final: 88 is ignored without an error and 77 is what peers are
    // told.
    node.ShmListening(88);
    JSON::JOStream shm;
    node.GetConnectionInfo(shm, ConnectionType::SharedMemory);
    EXPECT_EQ(canonicalJson(shm.ToString()), canonicalJson(R"({"shm":77})"));
    EXPECT_TRUE(node.GetAdjacencies().IsListening(ConnectionType::SharedMemory));

    // Preparing reserves the port in the settings at once, but the listener is not ready until a
    // url arrives. The two steps have to come in this order.
    node.PrepareWebSocketListening(9003, false);
    EXPECT_EQ(h.settings.usedWebSocketPorts, std::set<int>{9003});
    EXPECT_FALSE(node.IsListenerReady(ConnectionType::WebSocket));
    node.WebSocketListening("ws://a:9003", h.interpreter);
    // A second, different url for the same port is reported as an error and dropped; the first one
    // stays in force.
    node.WebSocketListening("ws://b:9003", h.interpreter);
    EXPECT_EQ(node.GetUrl(), "ws://a:9003");
    EXPECT_EQ(h.interpreter.errors,
              std::vector<std::string>{"A different url has already been transmitted for the web port 9003\n"
                                       "ws://b:9003 != ws://a:9003"});
    EXPECT_TRUE(node.IsListenerReady(ConnectionType::WebSocket));
    EXPECT_FALSE(node.HasReceivedEarlyListen(ConnectionType::WebSocket));
    // The early mark shows up for the web socket only. The plain socket has no listener here and
    // still answers false.
    node.SetEarlyListen();
    EXPECT_TRUE(node.HasReceivedEarlyListen(ConnectionType::WebSocket));
    EXPECT_FALSE(node.HasReceivedEarlyListen(ConnectionType::Socket));
    EXPECT_TRUE(node.CompareWebPort(9003, ""));
    EXPECT_TRUE(node.CompareWebPort(9003, "10.0.0.1"));
    EXPECT_FALSE(node.CompareWebPort(9003, "elsewhere"));
    EXPECT_FALSE(node.CompareWebPort(9004, ""));

    // This peer is not local, so its port 9005 is taken on another machine and must not be added
    // to the ports in use here.
    GraphNode& remote = h.Local(h.Peer(2, false), R"({"pool":"calc","pid":11})");
    remote.PrepareWebSocketListening(9005, true);
    EXPECT_EQ(h.settings.usedWebSocketPorts, std::set<int>{9003});

    // Removing the node gives back its port. Without that, the set would fill up with ports nobody
    // holds.
    h.Remove(node);
    EXPECT_TRUE(h.settings.usedWebSocketPorts.empty());
}

// The settings count the web-socket ports in use: a node that reports another port (or
// none) holds only the last one, and gives it back when it goes.
TEST(GraphNode, ANodeHoldsOnlyTheLastWebSocketPortItReported)
{
    GraphHarness h;
    GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc","pid":10})");
    node.PrepareWebSocketListening(9003, false);
    // Moving to 9004 has to release 9003 first or last, but not keep both: the set ends with 9004
    // alone.
    node.PrepareWebSocketListening(9004, false);
    EXPECT_EQ(h.settings.usedWebSocketPorts, std::set<int>{9004});
    // Reporting the same port again, even with the other flag, must not release it by mistake as
    // the old port.
    node.PrepareWebSocketListening(9004, true);
    EXPECT_EQ(h.settings.usedWebSocketPorts, std::set<int>{9004});
    // Port 0 means no web socket: the reservation goes and nothing takes its place, so 0 itself
    // never enters the set.
    node.PrepareWebSocketListening(0, false);
    EXPECT_TRUE(h.settings.usedWebSocketPorts.empty());
    node.PrepareWebSocketListening(9005, false);
    h.Remove(node);
    EXPECT_TRUE(h.settings.usedWebSocketPorts.empty());
}

// A report passes when its port is in range and its TLS details agree with the settings. For type
// 2, TLS is expected only with both sslForSocket and a certificate; for type 3 the certificate
// alone decides, so a web socket reported without TLS is then refused. Types outside 0 to 3 are
// refused, negative ones included.
TEST(GraphNode, ValidateSettingsAcceptsOnlyTheConfiguredListeners)
{
    struct Case {
        char const* name;
        bool sslForSocket;
        bool certificate;
        char const* report;
        bool valid;
    } const cases[] = {
        {"in-process", false, false, R"({"type":0})", true},
        {"shared memory with TLS claimed", false, false, R"({"type":1,"ssl":true})", false},
        {"socket in range", false, false, R"({"type":2,"port":5003})", true},
        {"socket out of range", false, false, R"({"type":2,"port":6000})", false},
        {"socket TLS not configured", false, true, R"({"type":2,"port":5003,"ssl":true})", false},
        {"socket TLS configured", true, true,
         R"({"type":2,"port":5003,"ssl":true,"certificate":"cert.pem","privateKey":"/keys/key.pem"})", true},
        {"socket TLS configured, reported without", true, true, R"({"type":2,"port":5003})", false},
        {"socket TLS asked, no certificate", true, false, R"({"type":2,"port":5003})", true},
        {"socket other certificate", true, true,
         R"({"type":2,"port":5003,"ssl":true,"certificate":"other.pem","privateKey":"/keys/key.pem"})", false},
        {"web socket in range", false, false, R"({"type":3,"port":9009})", true},
        {"web socket out of range", false, false, R"({"type":3,"port":9010})", false},
        {"web socket with certificate", false, true,
         R"({"type":3,"port":9000,"ssl":true,"certificate":"cert.pem","privateKey":"/keys/key.pem"})", true},
        {"web socket other key", false, true,
         R"({"type":3,"port":9000,"ssl":true,"certificate":"cert.pem","privateKey":"key.pem"})", false},
        {"web socket without TLS", false, true, R"({"type":3,"port":9000})", false},
        {"no such kind", false, false, R"({"type":4})", false},
        {"negative kind", false, false, R"({"type":-1})", false},
    };
    for (Case const& c : cases) {
        GraphHarness h;
        // The settings are completed before the node is built and the report checked, and a new
        // harness per case keeps one case's certificate out of the next.
        h.settings.sslForSocket = c.sslForSocket;
        if (c.certificate) {
            // Relative here, absolute in some reports: both name one file.
            h.settings.certificate = "cert.pem";
            h.settings.privateKey = "/keys/key.pem";
        }
        GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc"})");
        EXPECT_EQ(node.ValidateSettings(parsed(c.report)), c.valid) << c.name;
    }
}

// With a pool resource and no identifier, a node is available only while it is below its
// connection limit and not idle. An identifier or a missing resource switches the count off, and
// an identifier the idle check too, but a stopped node is unavailable in each case.
TEST(GraphNode, AvailabilityCountsConnectionsOnlyForPooledNodesWithoutIdentifier)
{
    struct Case {
        char const* name;
        bool resource;
        char const* identifier;
        int selects;
        bool idle, stopped;
        bool available;
    } const cases[] = {
        {"no resource", false, "", 5, false, false, true},
        {"no resource, stopped", false, "", 0, false, true, false},
        {"identifier ignores counts", true, "a", 5, false, false, true},
        {"identifier ignores idleness", true, "a", 0, true, false, true},
        {"identifier, stopped", true, "a", 0, false, true, false},
        {"below the limit", true, "", 1, false, false, true},
        {"at the limit", true, "", 2, false, false, false},
        {"idle", true, "", 0, true, false, false},
        {"stopped", true, "", 0, false, true, false},
    };
    for (Case const& c : cases) {
        GraphHarness h;
        if (c.resource)
            h.settings.autoScalingPools.emplace("calc", poolResource({}));
        // An empty identifier is still written into the declaration and has to count as having
        // none.
        GraphNode& node = h.Local(h.Peer(1), std::string(R"({"pool":"calc","pid":3,"identifier":")") +
                                                  c.identifier + "\"}");
        // The client ids alternate between 100 and 101, so two selections come from two different
        // clients and reach the limit, while five are 100 three times and 101 twice.
        for (int i = 0; i < c.selects; ++i)
            node.IncrementSelects(ClientId::From(0, 100 + i % 2));
        // A null interpreter is accepted here: the countdown starts, which is all that these cases
        // need.
        if (c.idle)
            node.SetTimeout(nullptr, false);
        if (c.stopped)
            node.Stop();
        EXPECT_EQ(node.IsAvailable(), c.available) << c.name;
    }
}

TEST(GraphNode, AvailableForAllAndIdentifierRules)
{
    GraphHarness h;
    GraphNode& launched = h.Local(h.Peer(1), R"({"pool":"calc"})", 1234);
    EXPECT_TRUE(launched.CanSetIdentifier());
    EXPECT_TRUE(launched.IsAvailableForAll());
    // A single selection by another client is enough to close the node: it can no longer be given
    // an identifier and is no longer open to all.
    launched.IncrementSelects(ClientId::From(0, 9));
    EXPECT_TRUE(launched.HasBeenSelected());
    EXPECT_FALSE(launched.CanSetIdentifier());
    EXPECT_FALSE(launched.IsAvailableForAll());

    // A node that declared itself cannot be given an identifier afterwards, even though nobody has
    // selected it yet.
    GraphNode& declared = h.Local(h.Peer(2), R"({"pool":"calc"})");
    EXPECT_FALSE(declared.CanSetIdentifier());
    // Its own selections do not count.
    declared.IncrementSelects(declared.GetClientId());
    EXPECT_FALSE(declared.HasBeenSelected());
    EXPECT_EQ(declared.GetNbConnections(), 0);

    // Launched like the first node, but it already has an identifier, which rules out both setting
    // another and being open to all.
    GraphNode& named = h.Local(h.Peer(3), R"({"pool":"calc","identifier":"x"})", 99);
    EXPECT_FALSE(named.CanSetIdentifier());
    EXPECT_FALSE(named.IsAvailableForAll());
    GraphNode& internal = h.Local(h.Peer(4), R"({"pool":"zok.store.s"})");
    EXPECT_FALSE(internal.IsAvailableForAll());
}

// Web nodes are checked first, then the identities of both sides, then the pool's tags. Tenants
// compare without letter case and without what follows the dash, so acme-1 matches ACME-2 but not
// beta-1. A tag counts only if the pool sets the matching limit and the requester has an identity.
TEST(GraphNode, CompatibilityFollowsIdentitiesLinksAndPoolLimits)
{
    struct Side {
        char const* casUser; // null: no identity
        char const* host;
    };
    struct Case {
        char const* name;
        Side candidate, requester;
        bool candidateWeb, requesterWeb;
        bool limitUser, limitTenant;
        char const* casTag;
        char const* hostTag;
        bool compatible;
    } const cases[] = {
        {"no identities", {}, {}, false, false, false, false, "", "", true},
        {"both web", {}, {}, true, true, false, false, "", "", false},
        {"one web", {}, {}, true, false, false, false, "", "", true},
        {"same user and tenant", {"ann", "acme-1"}, {"ann", "ACME-2"}, false, false, false, false, "", "", true},
        {"other user", {"ann", "acme-1"}, {"bob", "acme-1"}, false, false, false, false, "", "", false},
        {"other tenant", {"ann", "acme-1"}, {"ann", "beta-1"}, false, false, false, false, "", "", false},
        {"requester without identity ignores tags", {}, {}, false, false, true, true, "bob", "beta", true},
        {"tagged for another user", {}, {"ann", "acme"}, false, false, true, false, "bob", "", false},
        {"tagged for this user", {}, {"ann", "acme"}, false, false, true, false, "ann", "", true},
        {"user tag without the limit", {}, {"ann", "acme"}, false, false, false, false, "bob", "", true},
        {"tagged for another tenant", {}, {"ann", "acme-1"}, false, false, false, true, "", "beta-9", false},
        {"tagged for this tenant", {}, {"ann", "acme-1"}, false, false, false, true, "", "Acme-9", true},
        {"not tagged yet", {}, {"ann", "acme-1"}, false, false, true, true, "", "", true},
    };
    for (Case const& c : cases) {
        GraphHarness h;
        PoolLimits limits;
        limits.limitToFirstCASUser = c.limitUser;
        limits.limitToFirstTenant = c.limitTenant;
        h.settings.autoScalingPools.emplace("calc", poolResource(limits));
        GraphPeer candidatePeer = h.Peer(1), requesterPeer = h.Peer(2);
        // A case that leaves a side empty has a null user, and no identity is granted at all. That
        // differs from an identity with an empty user, which the tagger uses below.
        if (c.candidate.casUser)
            candidatePeer.client.Grant(identity(c.candidate.casUser, c.candidate.host));
        if (c.requester.casUser)
            requesterPeer.client.Grant(identity(c.requester.casUser, c.requester.host));
        GraphNode& candidate = h.Local(candidatePeer, std::string(R"({"pool":"calc","pid":1,"web":)") +
                                                          (c.candidateWeb ? "true" : "false") + "}");
        // The requester's pool has no entry in the settings, so the limits being tested are the
        // candidate's alone.
        GraphNode& requester = h.Local(requesterPeer, std::string(R"({"pool":"app","pid":2,"web":)") +
                                                          (c.requesterWeb ? "true" : "false") + "}");
        if (*c.casTag || *c.hostTag) {
            // Tags come from a requester's identity.
            GraphPeer tagger = h.Peer(3);
            // For a tenant-only case the tagger has an empty user, so the host tag is set while
            // the user tag stays empty.
            tagger.client.Grant(identity(*c.casTag ? c.casTag : "", c.hostTag));
            GraphNode& taggerNode = h.Local(tagger, R"({"pool":"app"})");
            candidate.TagFor(taggerNode);
            // Makes sure the tagging left no user behind; otherwise a tenant case could fail or
            // pass on the user rule.
            if (!*c.casTag) {
                ASSERT_EQ(candidate.GetCasTag(), "");
            }
        }
        EXPECT_EQ(candidate.IsCompatible(static_cast<SelectableNode const&>(requester)), c.compatible) << c.name;
        // Two web nodes never, even one and itself: that rule comes first.
        EXPECT_EQ(candidate.IsCompatible(candidate), !c.candidateWeb) << c.name;
    }
}

TEST(GraphNode, ALinkMadeOnBehalfOfAnIdentityHoldsItsPeersToIt)
{
    GraphHarness h;
    GraphPeer target = h.Peer(1), requester = h.Peer(2);
    requester.client.Grant(identity("ann", "acme-1"));
    GraphNode& t = h.Local(target, R"({"pool":"calc","pid":1})");
    GraphNode& r = h.Local(requester, R"({"pool":"app","pid":2})");
    // The link is made while the requester has an identity, and it remembers that identity for the
    // checks that follow.
    t.ConnectWith(r);
    EXPECT_TRUE(t.IsCompatible(r));
    // The requester's identity is gone: the link still names it.
    requester.client.Ungrant();
    // Without a link, a requester with no identity would be accepted. Here the link names ann, so
    // having none counts as a mismatch. The record was built before the change, so identities are
    // read at the time of the check.
    EXPECT_FALSE(t.IsCompatible(r));
    requester.client.Grant(identity("bob", "acme-1"));
    EXPECT_FALSE(t.IsCompatible(r));
    requester.client.Ungrant();
    // The link compares tenants in the normalised form too: ACME-7 stands for the same tenant as
    // acme-1, so ann is accepted again.
    requester.client.Grant(identity("ann", "ACME-7"));
    EXPECT_TRUE(t.IsCompatible(r));
}

TEST(GraphNode, TagsTieANodeToItsFirstRequesterAndFollowItsTenant)
{
    GraphHarness h;
    GraphPeer ann = h.Peer(2), bob = h.Peer(3), none = h.Peer(4);
    ann.client.Grant(identity("ann", "acme-1"));
    bob.client.Grant(identity("bob", "ACME-2"));
    GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc"})");
    GraphNode& a = h.Local(ann, R"({"pool":"app"})");
    GraphNode& b = h.Local(bob, R"({"pool":"app"})");
    GraphNode& n = h.Local(none, R"({"pool":"app"})");
    // A requester without an identity leaves no tag, so the node is still free for the next one.
    node.TagFor(n);
    EXPECT_FALSE(node.IsTagged());
    node.TagFor(a);
    EXPECT_EQ(node.GetCasTag(), "ann");
    EXPECT_EQ(node.GetHostTag(), "acme-1");
    // Same tenant once normalised: the host follows the latest requester; the user stays.
    node.TagFor(b);
    EXPECT_EQ(node.GetCasTag(), "ann");
    EXPECT_EQ(node.GetHostTag(), "ACME-2");
    GraphPeer other = h.Peer(5);
    other.client.Grant(identity("cid", "beta-1"));
    // beta is another tenant, so this request changes nothing: the host tag moves only within the
    // tenant that was set first.
    node.TagFor(h.Local(other, R"({"pool":"app"})"));
    EXPECT_EQ(node.GetHostTag(), "ACME-2");
}

TEST(GraphNode, IdleCountdownPingsUnlessTheNodeMustGoAtOnce)
{
    GraphHarness h;
    PoolLimits limits;
    limits.limitToFirstCASUser = true;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    GraphPeer peer = h.Peer(1), requester = h.Peer(2);
    requester.client.Grant(identity("ann", "acme-1"));
    GraphNode& node = h.Local(peer, R"({"pool":"calc","pid":3})");
    // Gives the node both a user and a host tag, so that the countdown can be seen to keep one and
    // clear the other.
    node.TagFor(h.Local(requester, R"({"pool":"app"})"));

    double const before = getCurrentTime();
    // The normal countdown is 30 seconds. The clock is read before and after the call, so the
    // deadline must fall between those readings plus 30.
    double const deadline = node.SetTimeout(&h.interpreter, false);
    EXPECT_GE(deadline, before + 30);
    EXPECT_LE(deadline, getCurrentTime() + 30);
    EXPECT_EQ(node.HasTimeout(), std::make_pair(true, deadline));
    EXPECT_EQ(h.Names(peer), std::vector<std::string>{"ping"});
    EXPECT_FALSE(node.IsAvailable());
    // Limited to its first user: that tag stays; the tenant's does not.
    EXPECT_EQ(node.GetCasTag(), "ann");
    EXPECT_EQ(node.GetHostTag(), "");
    // Making the node available again ends its idleness, which the next countdown relies on to
    // start afresh.
    node.SetAvailable();
    EXPECT_TRUE(node.IsAvailable());

    // The flag shortens the wait from 30 to 5 seconds. The lower bound reuses the earlier clock
    // reading, so it is looser but still valid.
    double const reduced = node.SetTimeout(&h.interpreter, true);
    EXPECT_LE(reduced, getCurrentTime() + 5);
    EXPECT_GE(reduced, before + 5);
    node.EraseTimeout();
    EXPECT_EQ(node.HasTimeout(), std::make_pair(false, -1.0));

    GraphPeer launchedPeer = h.Peer(3);
    // This node was launched but its process has not reported in, so there is nobody to answer a
    // ping: the deadline is the present moment and no message is sent.
    GraphNode& launched = h.Local(launchedPeer, R"({"pool":"calc"})", 4321);
    double const start = getCurrentTime();
    double const now = launched.SetTimeout(&h.interpreter, false);
    EXPECT_GE(now, start);
    EXPECT_LE(now, getCurrentTime());
    EXPECT_TRUE(h.Names(launchedPeer).empty());
}

namespace {

// The fake probe is a plain function and cannot carry state, so its answer sits in these globals.
// The tests that use it must not run at the same time.
uint64_t probedBytes = 0;
bool probeResult = true;
bool fakeProbe(int, uint64_t& bytes)
{
    // The byte count is written even when the probe reports failure, so a caller that ignored the
    // result would be caught using it.
    bytes = probedBytes;
    return probeResult;
}

// Installs the fake for one scope and sets the probe to null on leaving, even after a failed
// assertion. Scopes must not be nested: the inner one would remove the probe for the outer one as
// well.
struct ProbeScope {
    ProbeScope(uint64_t bytes, bool result = true)
    {
        probedBytes = bytes;
        probeResult = result;
        GraphNode::SetProcessMemoryProbe(fakeProbe);
    }
    ~ProbeScope() { GraphNode::SetProcessMemoryProbe(nullptr); }
};

} // namespace

TEST(GraphNode, SoftMemoryLimitIsReportedOnce)
{
    GraphHarness h;
    PoolLimits limits;
    limits.softMemoryLimitInMB = 100;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    GraphPeer peer = h.Peer(1);
    GraphNode& node = h.Local(peer, R"({"pool":"calc","pid":4321})");
    {
        // Exactly 100 MB, 104857600 bytes, is still within the limit.
        ProbeScope exact(100ull << 20);
        EXPECT_FALSE(node.CheckSoftMemoryLimit(&h.interpreter));
    }
    {
        // One byte more is over it. The message still says 100 MB in use, because the bytes are
        // cut to whole megabytes.
        ProbeScope over((100ull << 20) + 1);
        EXPECT_TRUE(node.CheckSoftMemoryLimit(&h.interpreter));
        // The second check still answers true but adds no second error, so callers can ask
        // repeatedly without flooding the log.
        EXPECT_TRUE(node.CheckSoftMemoryLimit(&h.interpreter));
        EXPECT_EQ(h.interpreter.errors, std::vector<std::string>{"The process (pid=4321) from pool 'calc' has "
                                                                 "reached the limit of 100 MB. It uses 100 MB."});
        // Over its limit: the idle deadline is now, without a ping.
        double const start = getCurrentTime();
        double const deadline = node.SetTimeout(&h.interpreter, false);
        EXPECT_LE(deadline, getCurrentTime());
        EXPECT_GE(deadline, start);
        EXPECT_TRUE(h.Names(peer).empty());
    }
    {
        // A huge count with a failed probe must not count as over the limit. The answer is false
        // even though the node was over it a moment ago, so the state is measured anew.
        ProbeScope failing(1ull << 40, false);
        EXPECT_FALSE(node.CheckSoftMemoryLimit(&h.interpreter));
    }
    // From here on the probe claims 1048576 MB, far over any limit here. Each node below can then
    // answer false only for its own reason: not local, no pid, or no pool resource.
    ProbeScope over(1ull << 40);
    GraphNode& remote = h.Local(h.Peer(2, false), R"({"pool":"calc","pid":4322})");
    EXPECT_FALSE(remote.CheckSoftMemoryLimit(&h.interpreter));
    GraphNode& noProcess = h.Local(h.Peer(3), R"({"pool":"calc"})");
    EXPECT_FALSE(noProcess.CheckSoftMemoryLimit(&h.interpreter));
    GraphNode& unpooled = h.Local(h.Peer(4), R"({"pool":"other","pid":4323})");
    EXPECT_FALSE(unpooled.CheckSoftMemoryLimit(&h.interpreter));
}

// The free memory drops by the estimate less what the process already uses, and never below 0.
// With an estimate of 500 and 200 in use, 300 are still to come, so 1000 becomes 700. Use above
// the estimate, no estimate or a failed probe leaves the figure alone.
TEST(GraphNode, AdjustMemoryTakesWhatTheProcessIsStillExpectedToUse)
{
    struct Case {
        char const* name;
        // Zero means no estimate of its own, so the pool's is used; a non-zero value wins over the
        // pool's, as with 300 against 400.
        unsigned ownMB;
        int32_t poolMB;
        uint64_t usedMB;
        bool probed;
        int freeMB, expected;
    } const cases[] = {
        {"own estimate", 500, 0, 200, true, 1000, 700},
        {"pool estimate", 0, 400, 100, true, 1000, 700},
        {"own before pool", 300, 400, 100, true, 1000, 800},
        {"more than free", 500, 0, 100, true, 300, 0},
        {"exactly free", 500, 0, 100, true, 400, 0},
        {"already above", 500, 0, 600, true, 1000, 1000},
        {"no estimate", 0, 0, 100, true, 1000, 1000},
        {"probe fails", 500, 0, 100, false, 1000, 1000},
    };
    for (Case const& c : cases) {
        GraphHarness h;
        PoolLimits limits;
        limits.estimatedMemoryInMB = c.poolMB;
        h.settings.autoScalingPools.emplace("calc", poolResource(limits));
        GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc","pid":77})", 0,
                                  Criterion().WithEstimatedMemoryInMB(c.ownMB));
        ProbeScope probe(c.usedMB << 20, c.probed);
        int freeMB = c.freeMB;
        // The figure is changed in place, so a caller can pass the same variable through several
        // nodes and subtract for each.
        node.AdjustMemory(freeMB);
        EXPECT_EQ(freeMB, c.expected) << c.name;
    }
}

TEST(GraphNode, EstimatedMemoryFallsBackToThePoolPerHalf)
{
    GraphHarness h;
    PoolLimits limits;
    limits.estimatedMemoryInMB = 400;
    limits.estimatedGPUMemoryInMB = 8;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    // Only the GPU half is given, so the result mixes both sources: 400 from the pool and 2 from
    // the criterion, not the pool's 8.
    GraphNode& node = h.Local(h.Peer(1), R"({"pool":"calc"})", 0, Criterion().WithEstimatedGPUMemoryInMB(2));
    EXPECT_EQ(node.GetEstimatedMemory(), makeEstimatedMemory(400, 2));
    node.SetEstimatedMemory(makeEstimatedMemory(0x80000000u, 0x80000000u));
    // The halves' 32-bit sum is 0; the estimate is there all the same.
    EXPECT_TRUE(node.IsEstimatedMemoryOverride());
    // Zero in both halves removes the override, and both values come from the pool again.
    node.SetEstimatedMemory(0);
    EXPECT_FALSE(node.IsEstimatedMemoryOverride());
    EXPECT_EQ(node.GetEstimatedMemory(), makeEstimatedMemory(400, 8));
}

// A declared pid names a process for probes and channel kinds only: stopping the node
// is a message, and no record ever signals the process, even one that is alive.
TEST(GraphNode, StoppingIsAMessageNeverASignal)
{
    // A real child process gives a pid that could truly be signalled. It sleeps for 30 seconds, so
    // the checks must be done by then, and it goes away by itself if the test stops early.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::sleep(30);
        // Leaves without running exit handlers, which belong to the parent's test run and must not
        // run twice.
        _exit(0);
    }
    {
        GraphHarness h;
        h.settings.autoScalingPools.emplace("calc", poolResource({}));
        GraphPeer peer = h.Peer(1);
        GraphNode& node =
            h.Local(peer, std::string(R"({"pool":"calc","pid":)") + std::to_string(child) + "}");
        EXPECT_EQ(node.GetPid(), child);
        uint32_t const before = wholeSeconds();
        // Starts a countdown first, so that the stop can be seen to clear the deadline as well as
        // send its message after the ping.
        node.SetTimeout(&h.interpreter, false);
        node.Stop();
        EXPECT_TRUE(node.IsStopped());
        EXPECT_GE(node.GetEndTime(), before);
        EXPECT_EQ(node.HasTimeout(), std::make_pair(false, -1.0));
        EXPECT_FALSE(node.IsAvailable());
        EXPECT_EQ(h.Names(peer), (std::vector<std::string>{"ping", "stop"}));
        // The record is removed and the harness destroyed before the child is checked, so a signal
        // sent during clean-up would be noticed too.
        h.Remove(node);
    }
    EXPECT_TRUE(isProcessAlive(child));
    int status = 0;
    // With WNOHANG a result of 0 means the child exists and has not ended; had it been killed, its
    // pid would come back instead.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    // The test ends the child itself and then waits for it, so neither a sleeping process nor a
    // zombie is left behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}
