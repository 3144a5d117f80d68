// Selection inside a pool, as the records keep it: the answer naming the chosen node and
// its count, waiting selections queued, timed out, dispatched, aborted, collected and
// resolved, and the per-pool cursor over a registry ordered by client identifier.
#include "ZOKConnectionInfos.h"
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKIdSelector.h"
#include "ZOKInternalTrace.h"
#include "ZOKJOStream.h"
#include "ZOKSelectIndex.h"
#include "ZOKTestGraph.h"
#include "ZOKTestLogEntries.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

using namespace ZOK;
using namespace ZOK::test;
using Texts = std::vector<std::string>;

namespace {

// The criterion's JSON without its outer braces, ready to be spliced between other properties:
// {"a":1} becomes "a":1.
std::string fields(Criterion const& criterion)
{
    JSON::JOStream out;
    Constraint::Serialize(criterion, out);
    std::string text = out.ToString();
    return text.substr(1, text.size() - 2);
}

// Gives the tests the time stamped on a waiting selection, so they can compute deadlines from it
// instead of sleeping. It is -1 when the pool has no entry.
double entryTime(GraphNode& node, std::string const& pool)
{
    // The first entry's.
    double time = -1;
    node.GetPoolConnections().Visit(
        pool,
        [&](PoolConnections::PoolData& e) {
            // Keeps the first time even when further entries are visited.
            if (time < 0)
                time = e.time;
            return false;
        },
        true);
    return time;
}

} // namespace

TEST(PoolSelection, AnsweringASelectionConnectsCountsAndTraces)
{
    GraphHarness h;
    GraphPeer np = h.Peer(1), rp = h.Peer(2);
    GraphNode& n = h.Local(np, R"({"pool":"calc","hostname":"h","pid":10})");
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    Criterion const criterion;
    RecordingTrace trace;
    // Answering does three things at once: the chosen node is asked to listen, the requester gets
    // its id!, and the node counts one selection for that requester.
    r.GetId(n, criterion, &trace);
    EXPECT_EQ(h.Names(np), Texts{"listen?"});
    EXPECT_EQ(h.Texts(rp),
              Texts{canonicalJson(R"({"_":"id!","pool":"calc","hypervisorId":0,"id":1,)" + fields(criterion) + "}")});
    // The count is kept on the chosen node, under the requester's client identifier.
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 1);
    EXPECT_TRUE(n.HasBeenSelected());
    EXPECT_EQ(trace.events, Texts{"resolved h:7000 1"});
    // Address, requester's identifier and criterion's unique id together, so two selections of one
    // requester have different names.
    EXPECT_EQ(r.GetUniqueName(criterion), "h:7000/2/" + std::to_string(Constraint::UniqueId(criterion)));

    // Without a trace of its own, the waiting selection's.
    auto waiting = std::make_shared<RecordingTrace>();
    Criterion const second;
    // Records the selection with its trace; GetId finds it again through the criterion, though it
    // is given no trace itself.
    r.NeedANodeId("calc", second, waiting);
    r.GetId(n, second, nullptr);
    // The trailing 1 is the same as before although the count below is now 2, so it is not the
    // count.
    EXPECT_EQ(waiting->events, Texts{"resolved h:7000 1"});
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 2);
    EXPECT_TRUE(n.DecrementSelects(r.GetClientId(), false));
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 1);
    EXPECT_TRUE(n.DecrementSelects(r.GetClientId(), false));
    // The two selections have been given back, 2 to 1 to 0; with nothing left the call returns
    // false rather than going below zero.
    EXPECT_FALSE(n.DecrementSelects(r.GetClientId(), false));

    // Itself, and the system's own pools: never counted.
    GraphNode& s = h.Local(h.Peer(3), R"({"pool":"calc","hostname":"h","pid":30})");
    s.GetId(s, Constraint::Myself(), nullptr);
    EXPECT_FALSE(s.HasBeenSelected());
    GraphNode& z = h.Local(h.Peer(4), R"({"pool":"zok.local.monitor","hostname":"h","pid":20})");
    r.GetId(z, Criterion(), nullptr);
    EXPECT_FALSE(z.HasBeenSelected());
    EXPECT_EQ(z.GetNbConnections(), 0);
}

TEST(PoolSelection, AWaitingSelectionIsQueuedDispatchedOnceAndTimesOut)
{
    GraphHarness h;
    h.engine.engine->Start(nullptr, "hypervisor");
    h.settings.AddUsagePool("calc");
    GraphPeer rp = h.Peer(2);
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    GraphNode& r = h.Local(rp, R"({"pool":"app"})");
    // The 10 seconds run from the entry's own time, and the identifier has to reappear in the
    // dispatched event.
    Criterion const criterion = Criterion::Identifier("x").WithTimeout(10);
    auto trace = std::make_shared<RecordingTrace>();
    r.NeedANodeId("calc", criterion, trace);
    // CheckCriterionTimeout takes the current time as an argument, so the test moves the clock by
    // adding to this value.
    double const asked = entryTime(r, "calc");

    // Recorded, not queued: not counted, not dispatched, never timed out.
    EXPECT_EQ(r.NbPendingConnections(nullptr), 0);
    r.Dispatch(h.interpreter, nullptr);
    r.CheckCriterionTimeout(asked + 1000);
    EXPECT_EQ(h.engine.engine->Callback(h.engine.interpreter).HasTreated(), false);
    EXPECT_TRUE(h.Texts(rp).empty());

    // True only when a recorded selection becomes queued: the second call finds it queued already,
    // and the third names a criterion that was not asked for.
    EXPECT_TRUE(r.QueueCriterion("calc", criterion));
    EXPECT_FALSE(r.QueueCriterion("calc", criterion));
    EXPECT_FALSE(r.QueueCriterion("calc", Criterion()));
    std::map<std::string, int> perPool;
    EXPECT_EQ(r.NbPendingConnections(&perPool), 1);
    EXPECT_EQ(perPool, (std::map<std::string, int>{{"calc", 1}}));

    std::string const other = "other";
    // Limited to another pool, this pass must leave the selection undispatched. Of the two
    // unrestricted passes after it only the first may send, since a selection is dispatched once.
    r.Dispatch(h.interpreter, &other);
    r.Dispatch(h.interpreter, nullptr);
    r.Dispatch(h.interpreter, nullptr);
    // Treats the one dispatch that is waiting; the next callback then has nothing to do.
    h.engine.engine->Callback(h.engine.interpreter);
    EXPECT_FALSE(h.engine.engine->Callback(h.engine.interpreter).HasTreated());
    Texts const dispatched = h.engine.interpreter.Texts();
    ASSERT_EQ(dispatched.size(), 1u);
    JSON::JOStream withoutIdentity(parsed(dispatched[0]));
    // The identity is taken out before comparing, as only its presence is checked, further down.
    withoutIdentity.Delete("onBehalf");
    EXPECT_EQ(canonicalJson(withoutIdentity.ToString()),
              canonicalJson(R"({"_":"dispatch","origin":{"id":2,"hostname":"10.0.0.1","port":7000},"pool":"calc",)" +
                            fields(criterion) + R"(,"identifier":"x"})"));
    EXPECT_TRUE(parsed(dispatched[0]).Exist("onBehalf"));

    // Due only once its time is past.
    r.CheckCriterionTimeout(asked + 10);
    EXPECT_TRUE(h.Texts(rp).empty());
    // At exactly 10 seconds nothing happened; the comparison is strict, and half a second more is
    // enough.
    r.CheckCriterionTimeout(asked + 10.5);
    // The requester is told of the failure by an id! with status 2 and no node, in the same
    // message type as a success.
    EXPECT_EQ(h.Texts(rp),
              Texts{canonicalJson(R"({"_":"id!","pool":"calc","status":2,)" + fields(criterion) + "}")});
    EXPECT_EQ(trace->events, Texts{"unresolved timeout"});
    EXPECT_EQ(cumulative(h.settings, "calc", "#timeout"), 1);
    // The timeout is charged to the requester's customer as well as to the pool's total. The key
    // is ACME, where the tenant granted was acme-1.
    ASSERT_NE(poolUsage(h.settings, "ACME", "calc"), nullptr);
    EXPECT_EQ(poolUsage(h.settings, "ACME", "calc")->current.at("#timeout"), 1);
    // Timing out also removes the entry, so a later pass can't answer it a second time.
    EXPECT_EQ(r.NbPendingConnections(nullptr), 0);
}

TEST(PoolSelection, ASelectionWithoutTimeLimitNeverTimesOut)
{
    GraphHarness h;
    GraphPeer rp = h.Peer(2);
    GraphNode& r = h.Local(rp, R"({"pool":"app"})");
    Criterion const criterion;
    r.NeedANodeId("calc", criterion, nullptr);
    // Queued, because a selection that is only recorded would not time out in any case and would
    // prove nothing here.
    r.QueueCriterion("calc", criterion);
    // A default criterion has no limit, so even a billion seconds leave the selection pending.
    r.CheckCriterionTimeout(entryTime(r, "calc") + 1e9);
    EXPECT_TRUE(h.Texts(rp).empty());
    EXPECT_EQ(r.NbPendingConnections(nullptr), 1);
}

TEST(PoolSelection, ARequesterThatGoesAbortsItsQueuedSelections)
{
    GraphHarness h;
    h.settings.AddUsagePool("calc");
    GraphPeer rp = h.Peer(2);
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    GraphNode& r = h.Local(rp, R"({"pool":"app"})");
    auto queued = std::make_shared<RecordingTrace>(), recorded = std::make_shared<RecordingTrace>();
    Criterion const a, b;
    r.NeedANodeId("calc", a, queued);
    r.NeedANodeId("calc", b, recorded);
    // Only a is queued. The removal below must abort that one and drop b in silence, without a
    // trace event or a count.
    r.QueueCriterion("calc", a);
    h.Remove(r);
    EXPECT_EQ(queued->events, Texts{"unresolved aborted"});
    EXPECT_TRUE(recorded->events.empty());
    // One, not two: the selection that was merely recorded is not an abort.
    EXPECT_EQ(cumulative(h.settings, "calc", "#aborted"), 1);
    ASSERT_NE(poolUsage(h.settings, "ACME", "calc"), nullptr);
    EXPECT_EQ(poolUsage(h.settings, "ACME", "calc")->current.at("#aborted"), 1);
}

TEST(PoolSelection, RemovingAWaitingSelectionAnswersItFailed)
{
    GraphHarness h;
    GraphPeer rp = h.Peer(2), link = h.Peer(8, false, false, 3);
    GraphNode& r = h.Local(rp, R"({"pool":"app"})");
    Criterion const criterion;
    auto first = std::make_shared<RecordingTrace>(), last = std::make_shared<RecordingTrace>();
    r.NeedANodeId("calc", criterion, first);
    // The same criterion asked again with another trace, so two requests share one unique id.
    r.NeedANodeId("calc", criterion, last);
    r.QueueCriterion("calc", criterion);
    // Both requests go with this one call, but a single answer is sent and only the later trace
    // hears the reason.
    r.RemovePendingConnection("calc", criterion, "disconnected");
    EXPECT_EQ(first->events, Texts{});
    EXPECT_EQ(last->events, Texts{"unresolved disconnected"});
    EXPECT_EQ(h.Texts(rp),
              Texts{canonicalJson(R"({"_":"id!","pool":"calc","status":2,)" + fields(criterion) + "}")});
    // No entry is left under this criterion, the older request included.
    EXPECT_EQ(r.GetSelectTrace("calc", criterion), nullptr);
    // A local requester has nothing to hear when nothing was waiting, so the repeated removal
    // stays silent.
    r.RemovePendingConnection("calc", criterion, "disconnected");
    EXPECT_TRUE(h.Texts(rp).empty());

    // Another hypervisor's requester hears of it even when nothing was left, by the name
    // its own hypervisor knows it by (hypervisor 0 there).
    GraphNode& d = h.Distant(link, R"({"pool":"app","distantId":3})");
    d.RemovePendingConnection("calc", criterion, "disconnected");
    EXPECT_EQ(h.Texts(link), Texts{canonicalJson(R"({"_":"id!","pool":"calc","status":2,)" + fields(criterion) +
                                                 R"(,"hypervisorId":0,"id":8})")});
}

TEST(PoolSelection, ArrivingNodesCollectStrictAndRelaxedMatchesWithoutErasing)
{
    GraphHarness h;
    GraphPeer rp = h.Peer(2);
    GraphNode& r = h.Local(rp, R"({"pool":"app"})");
    // Three cases for one arriving node: one it satisfies as it is, one that needs an identifier,
    // and one that is not queued and must be ignored.
    Criterion const any, named = Criterion::Identifier("x"), recordedOnly;
    for (Criterion const* c : {&any, &named, &recordedOnly})
        r.NeedANodeId("calc", *c, nullptr);
    r.QueueCriterion("calc", any);
    r.QueueCriterion("calc", named);

    GraphNode& launched = h.Local(h.Peer(1), R"({"pool":"calc","pid":10})", 4321);
    std::vector<Pending> strict, relaxed;
    // The selection for any node is a strict match. The named one is relaxed, because the node
    // does not have the identifier x but may still be given it.
    r.CollectPending(launched, strict, relaxed);
    ASSERT_EQ(strict.size(), 1u);
    EXPECT_EQ(strict[0].uniqueId, Constraint::UniqueId(any));
    EXPECT_EQ(strict[0].requester, &r);
    // The waiting time is handed over with the match, so that a caller can compare selections of
    // several requesters.
    EXPECT_EQ(strict[0].time, entryTime(r, "calc"));
    ASSERT_EQ(relaxed.size(), 1u);
    EXPECT_EQ(relaxed[0].uniqueId, Constraint::UniqueId(named));
    // Collecting only reads: both selections are still queued and have yet to be connected.
    EXPECT_EQ(r.NbPendingConnections(nullptr), 2);

    GraphNode& far = h.Distant(h.Peer(9, false, false, 2), R"({"pool":"calc","distantId":2,"pid":-1})");
    // Emptied so that anything found below could only come from the distant node, which is
    // expected to match neither way.
    strict.clear();
    relaxed.clear();
    r.CollectPending(far, strict, relaxed);
    EXPECT_TRUE(strict.empty() && relaxed.empty());
}

TEST(PoolSelection, AUniqueIdResolvesAtMostOneSelection)
{
    GraphHarness h;
    PoolLimits limits;
    // Room for five, so that the refusals below come from the ids and not from a full node.
    limits.maxConnectionsPerNode = 5;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    GraphPeer rp = h.Peer(2), np = h.Peer(1);
    GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
    GraphNode& n = h.Local(np, R"({"pool":"calc","hostname":"h","pid":10})");
    Criterion const wanted;
    auto t1 = std::make_shared<RecordingTrace>(), t2 = std::make_shared<RecordingTrace>();
    // Two requests of one id (a request sent again): an id names one selection.
    r.NeedANodeId("calc", wanted, t1);
    r.NeedANodeId("calc", wanted, t2);
    int32_t const id = Constraint::UniqueId(wanted);
    // An id is enough to resolve a selection that was recorded but not queued.
    EXPECT_TRUE(r.ConnectWithIfNeeded(n, &id, true));
    EXPECT_EQ(h.Names(rp), Texts{"id!"});
    EXPECT_EQ(t1->events, Texts{"resolved h:7000 1"});
    // The second request gets neither an answer nor an event, and the node counts one selection,
    // not two.
    EXPECT_TRUE(t2->events.empty());
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 1);
    int32_t const otherId = id + 1000;
    // An id no selection was made with connects nothing.
    EXPECT_FALSE(r.ConnectWithIfNeeded(n, &otherId, true));
    // With false as last argument the requester is answered again under the same id, and the count
    // stays at 1. With true the same call is refused, since that id has been resolved.
    EXPECT_TRUE(r.ConnectWithIfNeeded(n, &id, false));
    EXPECT_EQ(h.Names(rp), Texts{"id!"});
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 1);
    EXPECT_FALSE(r.ConnectWithIfNeeded(n, &id, true));

    // Without an id, every queued selection the node satisfies, connected once.
    Criterion const a, b, notQueued;
    for (Criterion const* c : {&a, &b, &notQueued})
        r.NeedANodeId("calc", *c, nullptr);
    r.QueueCriterion("calc", a);
    r.QueueCriterion("calc", b);
    // Reading the messages also clears them, so the check below sees only what the next connection
    // sends.
    h.Texts(np);
    EXPECT_TRUE(r.ConnectWithIfNeeded(n, nullptr, true));
    EXPECT_EQ(h.Names(rp), (Texts{"id!", "id!"}));
    EXPECT_TRUE(h.Texts(np).empty()) << "linked already";
    // One from the id above plus a and b; the selection that was not queued adds nothing.
    EXPECT_EQ(n.GetSelectCount(r.GetClientId()), 3);
    // Everything queued has been resolved, so the same node is no longer needed.
    EXPECT_FALSE(r.ConnectWithIfNeeded(n, nullptr, true));
}

// A requester that leaves is taken out of the records that count its selections: the
// registry's index hands over those records, as many whatever the registry's size.
TEST(PoolSelection, TheIndexOfSelectionsNamesOnlyTheRecordsARequesterSelected)
{
    // The same expectations hold for 10 records and for 3000, so what the index hands over depends
    // on the selections and not on the registry.
    for (int const size : {10, 3000}) {
        SelectIndex index; // outlives the records, which leave it as they go
        GraphHarness h;
        GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","hostname":"h","pid":20})");
        r.IndexSelects(&index);
        std::vector<GraphNode*> records;
        for (int i = 0; i < size; ++i) {
            records.push_back(&h.Local(h.Peer(2 + i), R"({"pool":"calc","hostname":"h","pid":10})"));
            // From here on the record reports its counts to the index; without this call its
            // selections would stay unknown there.
            records.back()->IndexSelects(&index);
        }
        GraphNode& first = *records.front();
        GraphNode& middle = *records[size / 2];
        GraphNode& last = *records.back();
        last.IncrementSelects(r.GetClientId());
        first.IncrementSelects(r.GetClientId());
        first.IncrementSelects(r.GetClientId());
        middle.IncrementSelects(r.GetClientId());
        // Selections of other requesters stay out of r's entry.
        middle.IncrementSelects(first.GetClientId());
        // Four selections were made by r, two of them on the first record: the index counts
        // records, not selections, hence 3.
        EXPECT_EQ(index.Count(r.GetClientId()), 3u) << size;

        // A count given back to zero leaves the index; one still held stays.
        EXPECT_TRUE(first.DecrementSelects(r.GetClientId(), false));
        // The first record went from 2 to 1 and still holds a selection of r.
        EXPECT_EQ(index.Count(r.GetClientId()), 3u);
        EXPECT_TRUE(middle.DecrementSelects(r.GetClientId(), false));
        EXPECT_EQ(index.Count(r.GetClientId()), 2u);
        // Puts back the count just given up, so all three records are in the index again for the
        // last part.
        middle.IncrementSelects(r.GetClientId());

        // A record out of the registry takes its counts out; back in, they return.
        last.IndexSelects(nullptr);
        EXPECT_EQ(index.Count(r.GetClientId()), 2u);
        last.IndexSelects(&index);

        // Hands over the client identifiers of the records and empties the entry in one step,
        // which the count of zero below confirms.
        std::set<unsigned long long> const chosen = index.Take(r.GetClientId());
        EXPECT_EQ(chosen,
                  (std::set<unsigned long long>{first.GetClientId(), middle.GetClientId(), last.GetClientId()}));
        EXPECT_EQ(index.Count(r.GetClientId()), 0u);
        // Taking r's entry leaves that of the other requester alone, though both concern the
        // middle record.
        EXPECT_EQ(index.Count(first.GetClientId()), 1u);
    }
}

TEST(PoolSelection, AUniqueIdWaitsForAnAvailableNodeWhenCounted)
{
    GraphHarness h;
    PoolLimits limits;
    limits.maxConnectionsPerNode = 1;
    h.settings.autoScalingPools.emplace("calc", poolResource(limits));
    GraphNode& r = h.Local(h.Peer(2), R"({"pool":"app","pid":20})");
    GraphNode& n = h.Local(h.Peer(1), R"({"pool":"calc","pid":10})");
    // Another requester takes the node's only place.
    n.IncrementSelects(ClientId::From(0, 77));
    Criterion const wanted;
    r.NeedANodeId("calc", wanted, nullptr);
    int32_t const id = Constraint::UniqueId(wanted);
    // With true the pool's limit is respected: 1 of 1 is in use, so the selection has to wait.
    EXPECT_FALSE(r.ConnectWithIfNeeded(n, &id, true));
    // With false the same full node is accepted, so a caller passing it has to have dealt with the
    // limit already.
    EXPECT_TRUE(r.ConnectWithIfNeeded(n, &id, false));
}

TEST(PoolSelection, ASelectionIsMatchedUnderTheIdentityItWasAskedFor)
{
    GraphHarness h;
    GraphPeer rp = h.Peer(2), bob = h.Peer(1), np = h.Peer(3);
    bob.client.Grant(new ConnectionInfos("acme-1", "bob", "", ""));
    GraphNode& r = h.Local(rp, R"({"pool":"app","pid":20})");
    GraphNode& bobs = h.Local(bob, R"({"pool":"calc","pid":10})");
    GraphNode& n = h.Local(np, R"({"pool":"calc","pid":11})");
    // Granted before the selection is asked for, since that is the moment whose identity the
    // selection keeps.
    rp.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
    Criterion const wanted;
    r.NeedANodeId("calc", wanted, nullptr);
    r.QueueCriterion("calc", wanted);
    // The requester's own identity is gone; its selection still names ann, not bob.
    rp.client.Ungrant();
    // This node belongs to bob's connection, so a selection made for ann must not reach it, even
    // though the requester has no identity of its own by now.
    EXPECT_FALSE(r.ConnectWithIfNeeded(bobs, nullptr, true));
    // Matching under ann's identity must leave no trace on the client, whether it succeeds or not;
    // it is checked again after the success below.
    EXPECT_EQ(rp.client.GetConnectionInfos(), nullptr);
    EXPECT_FALSE(rp.client.HasBeenGranted());
    EXPECT_EQ(r.NbPendingConnections(nullptr), 1);

    EXPECT_TRUE(r.ConnectWithIfNeeded(n, nullptr, true));
    // Connecting tags the free node with the identity kept by the selection. From then on the node
    // is ann's.
    EXPECT_EQ(n.GetCasTag(), "ann");
    EXPECT_EQ(n.GetHostTag(), "acme-1");
    EXPECT_EQ(rp.client.GetConnectionInfos(), nullptr);
    ASSERT_EQ(n.GetAdjacencies().Links().size(), 1u);
    ASSERT_NE(n.GetAdjacencies().Links()[0].infos, nullptr);
    // The link carries the same identity, so the node is told who it serves although the client
    // can no longer say.
    EXPECT_EQ(n.GetAdjacencies().Links()[0].infos->CASUser(), "ann");
    EXPECT_EQ(r.NbPendingConnections(nullptr), 0);
}

TEST(PoolSelection, ABalancerIsLinkedToEachArrivingNodeOfItsPool)
{
    GraphHarness h;
    GraphPeer np = h.Peer(1);
    GraphNode& r = h.Local(h.Peer(2), R"({"pool":"app","pid":20})");
    // Asked while the pool has no node at all: the wish is remembered and applies to nodes that
    // arrive later.
    EXPECT_TRUE(r.ConnectToAll(h.interpreter.registry, "calc"));
    GraphNode& n = h.Local(np, R"({"pool":"calc","pid":10})");
    // No selection is queued; the standing link to the whole pool alone makes the node needed.
    EXPECT_TRUE(r.ConnectWithIfNeeded(n, nullptr, true));
    EXPECT_EQ(h.Names(np), Texts{"listen?"});
    std::vector<Pending> strict, relaxed;
    GraphNode& m = h.Local(h.Peer(3), R"({"pool":"calc","pid":11})");
    // Collecting links the balancer too, although it queues nothing and connects no selection. A
    // caller can't treat it as a pure query in this case.
    r.CollectPending(m, strict, relaxed);
    EXPECT_TRUE(m.GetAdjacencies().Contains(r));
}

TEST(PoolSelection, PendingCountsLeaveOutTheSystemsOwnPools)
{
    GraphHarness h;
    GraphNode& r = h.Local(h.Peer(2), R"({"pool":"app"})");
    Criterion const a, b, c;
    r.NeedANodeId("calc", a, nullptr);
    // Queued like the others but in a pool of the system, so it has to be missing from the total,
    // the map and the serialized list.
    r.NeedANodeId("zok.store.s", b, nullptr);
    r.NeedANodeId("other", c, nullptr);
    r.QueueCriterion("calc", a);
    r.QueueCriterion("zok.store.s", b);
    r.QueueCriterion("other", c);
    // Starts with 2 to show that the call adds to the map instead of overwriting it: calc goes to
    // 3, while the returned total is only this requester's 2.
    std::map<std::string, int> perPool{{"calc", 2}};
    EXPECT_EQ(r.NbPendingConnections(&perPool), 2);
    EXPECT_EQ(perPool, (std::map<std::string, int>{{"calc", 3}, {"other", 1}}));
    std::vector<JSON::JOStream> shown;
    r.GetPoolConnections().Serialize(shown, true);
    EXPECT_EQ(shown.size(), 2u);
}

// Three equal nodes take turns; the registry orders them by client identifier, whatever
// order they were made in.
TEST(IdSelector, TheCursorRotatesOverTheRegistryInIdentifierOrder)
{
    GraphHarness h;
    GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","pid":1})");
    std::vector<GraphNode*> made;
    // Made out of order on purpose; turns in order of creation would start with 40.
    for (int id : {40, 10, 30})
        made.push_back(&h.Local(h.Peer(id), R"({"pool":"calc","pid":2})"));
    // Its identifier lies between two nodes of the pool, so the cursor has to step over it.
    GraphNode& other = h.Local(h.Peer(20), R"({"pool":"other","pid":2})");
    (void)other;
    IdSelector selector;
    std::vector<int> chosen;
    for (int i = 0; i < 4; ++i) {
        GraphNode* node = selector.Select(r, h.interpreter.registry, "calc", Criterion(), nullptr, false);
        ASSERT_NE(node, nullptr);
        chosen.push_back(ClientId::GetId(node->GetClientId()));
    }
    // After 40 the cursor passes the end and starts again with the lowest identifier.
    EXPECT_EQ(chosen, (std::vector<int>{10, 30, 40, 10}));
    EXPECT_EQ(ClientId::GetId(selector.GetLastSelected("calc")), 10);
    EXPECT_EQ(selector.Select(r, h.interpreter.registry, "none", Criterion(), nullptr, false), nullptr);
    // A search that finds nothing stores no position, and 0 stands for none.
    EXPECT_EQ(selector.GetLastSelected("none"), 0u);
    // The same call with true as last argument yields no node, though the pool has three.
    EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", Criterion(), nullptr, true), nullptr);
}

// Asking for pools that have no node, under ever new names, keeps nothing.
TEST(IdSelector, APoolWithoutSelectionKeepsNoPosition)
{
    GraphHarness h;
    GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","pid":1})");
    h.Local(h.Peer(2), R"({"pool":"calc","pid":2})");
    IdSelector selector;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(selector.Select(r, h.interpreter.registry, "none" + std::to_string(i), Criterion(), nullptr, false),
                  nullptr);
    // Positions are kept by pool name, so storing one for each failed search would let the
    // selector grow with every new name.
    EXPECT_EQ(selector.Size(), 0u);
    ASSERT_NE(selector.Select(r, h.interpreter.registry, "calc", Criterion(), nullptr, false), nullptr);
    // The first real selection is what creates a position.
    EXPECT_EQ(selector.Size(), 1u);
    EXPECT_EQ(ClientId::GetId(selector.GetLastSelected("calc")), 2);
}

// Records coming and going before, at or after a pool's cursor leave its turns as they
// were: the next pass resumes past the identifier of the last node selected.
TEST(IdSelector, TurnsGoOnWhateverRecordsComeAndGo)
{
    GraphHarness h;
    GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","pid":1})");
    std::map<int, GraphNode*> calc;
    for (int id : {2, 4, 6, 8})
        calc[id] = &h.Local(h.Peer(id), R"({"pool":"calc","pid":2})");
    IdSelector selector;
    // One turn of the pool, reduced to the chosen identifier, or -1 when there is no node.
    auto next = [&] {
        GraphNode* node = selector.Select(r, h.interpreter.registry, "calc", Criterion(), nullptr, false);
        return node ? ClientId::GetId(node->GetClientId()) : -1;
    };
    // The steps run in order on the same registry and selector, so each expected identifier
    // depends on the ones before it. Inserting or moving a step changes all that follow.
    struct Step {
        char const* what;
        // Runs before the turn is taken. The lambdas hold calc by reference, which lets a later
        // step remove the record 7 that an earlier one added.
        std::function<void()> change;
        int selected;
    } const steps[] = {
        {"first turn", [] {}, 2},
        {"second turn", [] {}, 4},
        {"a record before the cursor goes", [&] { h.Remove(*calc[2]); }, 6},
        {"a record comes right after the cursor",
         [&] { calc[7] = &h.Local(h.Peer(7), R"({"pool":"calc","pid":2})"); }, 7},
        {"the last selected record goes", [&] { h.Remove(*calc[7]); }, 8},
        {"another pool's record comes; past the end, back to the first",
         [&] { h.Local(h.Peer(3), R"({"pool":"other","pid":2})"); }, 4},
        {"next turn", [] {}, 6},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Traced through: 2, 4, then 2 goes and 6 follows; 7 arrives and is next; 7 goes and 8
        // follows. Past the end, 2 is gone and 3 is of another pool, so 4 is first again, then 6.
        EXPECT_EQ(next(), step.selected);
    }
}

TEST(IdSelector, AnIdentifierGoesToANodeThatMayTakeItOnlyWhenAllowed)
{
    GraphHarness h;
    GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","pid":1})");
    // Has no identifier of its own yet, so it could be given x.
    GraphNode& launched = h.Local(h.Peer(2), R"({"pool":"calc"})", 4321);
    IdSelector selector;
    Criterion const named = Criterion::Identifier("x");
    // By default a named selection is not given to such a node, even when no other exists.
    EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", named, nullptr, false), nullptr);
    selector.AllowSetIdentifier(true);
    // Only the permission has changed, so it alone decides between no node and this one.
    EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", named, nullptr, false), &launched);
}

// The selection pass over real records: with a pool resource a local node beats a node of
// another hypervisor wherever the cursor stands; without one they take turns. A tagged
// node beats an untagged one either way.
TEST(IdSelector, ThePassRanksLocalAndTaggedRecords)
{
    for (bool withResource : {true, false}) {
        SCOPED_TRACE(withResource ? "pool resource" : "no pool resource");
        GraphHarness h;
        PoolLimits limits;
        // Leaves room on the nodes, so that the ranking and not a full node decides.
        limits.maxConnectionsPerNode = 10;
        PoolResource const resource = poolResource(limits);
        GraphNode& r = h.Local(h.Peer(1), R"({"pool":"app","pid":1})");
        GraphNode& local = h.Local(h.Peer(2), R"({"pool":"calc","pid":2})");
        GraphNode& far = h.Distant(h.Peer(3, false, false, 4), R"({"pool":"calc","distantId":4,"pid":-1})");
        IdSelector selector;
        // Without a resource Select gets a null pointer and ranks the two nodes as equals.
        PoolResource const* pool = withResource ? &resource : nullptr;
        std::vector<GraphNode*> chosen;
        // Three turns are needed to tell the cases apart: with two equal nodes the third comes
        // back to the first.
        for (int i = 0; i < 3; ++i)
            chosen.push_back(selector.Select(r, h.interpreter.registry, "calc", Criterion(), pool, false));
        if (withResource)
            EXPECT_EQ(chosen, (std::vector<GraphNode*>{&local, &local, &local}));
        else
            EXPECT_EQ(chosen, (std::vector<GraphNode*>{&local, &far, &local}));
        // Preferring its own hypervisor ranks them without a resource too.
        EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", Criterion::PreferMyHypervisor(), nullptr,
                                  false),
                  &local);
        // Excluding its own hypervisor overrides the preference for local nodes, with or without
        // the resource.
        EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", Criterion::NotMyHypervisor(), pool, false),
                  &far);

        GraphPeer ann = h.Peer(9);
        ann.client.Grant(new ConnectionInfos("acme-1", "ann", "", ""));
        GraphNode& tagged = h.Local(h.Peer(5), R"({"pool":"calc","pid":5})");
        // The tag is taken from a requester of ann's connection, not from r, which has no
        // identity.
        tagged.TagFor(h.Local(ann, R"({"pool":"app"})"));
        // Chosen twice in a row, so the tag outranks the cursor's turn, and also the local node
        // that won before.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(selector.Select(r, h.interpreter.registry, "calc", Criterion(), pool, false), &tagged);
    }
}

// The graph holds the log's own select trace as it holds any tracer: what it records goes
// out as the trace's events, and the one end comes when the last holder lets go.
TEST(PoolSelection, TheLogsSelectTraceEmitsWhatTheGraphRecordsAndEndsOnce)
{
    // Declared outside the inner block so that it outlives the graph and can catch events emitted
    // while the graph is destroyed.
    test::RecordedLog log;
    {
        GraphHarness h;
        GraphPeer np = h.Peer(1), rp = h.Peer(2);
        GraphNode& n = h.Local(np, R"({"pool":"calc","hostname":"h","pid":10})");
        GraphNode& r = h.Local(rp, R"({"pool":"app","hostname":"h","pid":20})");
        Criterion const a, b;
        std::string const unique = r.GetUniqueName(a);
        auto trace = std::make_shared<SelectTrace>(TraceContext::none, "calc", unique);
        // Read now, because the test gives up its own pointer before the events are compared.
        std::string const id = std::string("\"") + trace->GetCurrentTraceId() + "\"";
        r.NeedANodeId("calc", a, trace);
        // One trace serves two selections, so its end must wait until both have let go.
        r.NeedANodeId("calc", b, trace);
        // Leaves the graph's two entries as the only holders. Kept here, the pointer would hold
        // back the end event past the comparison below.
        trace.reset();
        r.QueueCriterion("calc", b);
        // Resolves a although it was not queued, and without passing a trace, so the event has to
        // come through the one recorded with it.
        r.GetId(n, a, nullptr);
        // Aborts b, the queued one, and releases the last holder: the warning has to be written
        // before the end.
        h.Remove(r);
        std::string const args = id + ", \"calc\", \"" + unique + "\"";
        EXPECT_EQ(log.Take(), (Texts{"selectTraceStart(" + id + ", \"\", \"\", \"calc\", \"" + unique + "\")",
                                     "selectTraceInfoResolved(" + args + ", \"h:7000\", 1)",
                                     "selectTraceWarning(" + args + ", \"aborted\")",
                                     "selectTraceEnd(" + id + ", 0)"}));
    }
    // Destroying the graph adds nothing, so the trace has ended exactly once.
    EXPECT_TRUE(log.Take().empty());
}
