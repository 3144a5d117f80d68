// Selections across the grid: two hypervisors of this process linked on loopback, a
// requester on A asking for a pool that only B serves. A forwards the request ("dispatch"),
// B answers "dispatchSuccess" and connects the requester with its node, an existing one
// or a worker it launches, through the link ("connectWith").
#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKTestEmbeddedHypervisor.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <unistd.h>


using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kWorker = BRANNOCK_BINARY_DIR "/examples/ZOKDemoWorker";

SendOptions waitFor(int ms) { return SendOptions(ms, Interruption::none, TraceContext::none); }

// A hypervisor of this process in test-harness timing on a loopback port (a free one
// unless given) with the given provisioned pools.
struct Member : TestEmbeddedHypervisor {
    explicit Member(std::string const& pools = "", int socketPort = 0, std::string const& sections = "")
        : TestEmbeddedHypervisor(Options{pools, R"("privateIP": "127.0.0.1")", socketPort, true, sections})
    {
    }
};

// A node of this process registered with a member, with a pool handle on "demo.calc".
struct Peer {
    Peer(Member& member, char const* pool) : context(member.Url()), node(pool)
    {
        // The server answers; the requester's node only records what comes back.
        node.onText = [serves = std::string(pool) == "demo.calc"](StringView const& text, Channel& channel) {
            if (serves)
                channel.AnswerText(Message(("served:" + text.ToString()).c_str()));
            return S_OK;
        };
        launched = node.Launch(context) == S_OK &&
                   waitUntil([&] { return node.hypervisorConnects.load() == 1; }, 20000) &&
                   node.Connect("demo.calc", calc) == S_OK;
    }
    ContextImpl context;
    RecordingNode node;
    NodePool calc;
    bool launched = false;
};

} // namespace

// The two hypervisors in either order of their identifiers: that order decides which of
// the two nodes listens (the one behind the hypervisor that orders last).
class GridOrders : public ::testing::TestWithParam<bool> {
protected:
    // The requesting member and the serving one (with those pools) on two free ports, the
    // serving one ordering after the other when the parameter says so.
    void Start(std::string const& pools)
    {
        for (int attempt = 0; attempt < 5 && !(requesting && requesting->Started() && serving->Started());
             ++attempt) {
            int low = 0;
            int high = 0;
            {
                TestListener one, two;
                low = std::min(one.Port(), two.Port());
                high = std::max(one.Port(), two.Port());
            }
            serving.reset();
            requesting.reset();
            requesting = std::make_unique<Member>("", GetParam() ? low : high);
            serving = std::make_unique<Member>(pools, GetParam() ? high : low);
        }
    }

    std::unique_ptr<Member> requesting;
    std::unique_ptr<Member> serving;
};

INSTANTIATE_TEST_SUITE_P(Orders, GridOrders, ::testing::Values(true, false), [](auto const& info) {
    return std::string(info.param ? "ServingOrdersLast" : "ServingOrdersFirst");
});

// An existing node of B serves a requester of A; A's graph shows it as distant.
void servedByAnExistingNode(Member& a, Member& b)
{
    Peer served(b, "demo.calc");
    ASSERT_TRUE(served.launched);
    ASSERT_TRUE(waitUntil([&] { return a.NodesOf("demo.calc") == 1; }, 10000));
    Peer requester(a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 20000)) << id.GetStatus();
    ASSERT_EQ(S_OK, requester.node.SendTextAndWait(id, Message("hello"), waitFor(10000)));
    EXPECT_EQ(requester.node.Texts(), std::vector<std::string>{"served:hello"});
}

TEST_P(GridOrders, ARequesterOfAIsConnectedWithAnExistingNodeOfB)
{
    Start("");
    ASSERT_TRUE(requesting->Started() && serving->Started());
    ASSERT_EQ(requesting->Link(*serving), S_OK);
    servedByAnExistingNode(*requesting, *serving);
}

// The same when A knows B by another index than B knows A: A linked with a third one first.
TEST_P(GridOrders, TheTwoHypervisorsMayKnowEachOtherByOtherIndexes)
{
    Start("");
    Member third;
    ASSERT_TRUE(requesting->Started() && serving->Started() && third.Started());
    ASSERT_EQ(requesting->Link(third), S_OK);
    ASSERT_EQ(requesting->Link(*serving), S_OK);
    servedByAnExistingNode(*requesting, *serving);
}

// A pool that only B provisions: B launches the worker, which serves A's requester.
TEST_P(GridOrders, APoolOnlyBProvisionsIsServedByAWorkerBLaunches)
{
    std::string const calc = R"({"names": ["demo.calc"], "launcher": {"executable": ")" + kWorker +
                             R"("}, "maxNumConnectionsPerNode": 1})";
    Start(calc);
    Member& a = *requesting;
    Member& b = *serving;
    ASSERT_TRUE(a.Started() && b.Started());
    ASSERT_EQ(a.Link(b), S_OK);
    Peer requester(a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000)) << id.GetStatus();
    ASSERT_EQ(S_OK, requester.node.SendTextAndWait(id, Message("6 * 7"), waitFor(10000)));
    EXPECT_EQ(requester.node.Texts(), std::vector<std::string>{"42"});
    EXPECT_EQ(b.Processes(), 1u);
    EXPECT_EQ(a.Processes(), 0u);
}

// A linked scripted peer that announces a node of "demo.calc", and a requester of A that
// selects in that pool, which A forwards to the peer.
struct DistantOnly {
    DistantOnly()
    {
        linked = a.Started() && linkScripted(a.port, peer, "") &&
                 peer.Say(R"({"_":"addDistantNode","distantId":1,"pool":"demo.calc","id":5,"hostname":"127.0.0.1",)"
                          R"("pid":-1,"hypervisorPort":)" +
                          std::to_string(peer.Port()) + "}") &&
                 waitUntil([&] { return a.NodesOf("demo.calc") == 1; }, 10000);
    }
    // The next forward the peer reads; empty when none comes within 20 frames.
    std::string NextDispatch(int& request)
    {
        for (int i = 0; i < 20; ++i)
            if (std::string const text = peer.ReadRequest(request); text.find(R"("_":"dispatch")") != std::string::npos)
                return text;
        return std::string();
    }

    Member a;
    ScriptedPeer peer;
    bool linked = false;
};

// "dispatchUnknown" brings the request back 0.5 s later with A's visit counted; after A's
// second visit it is not forwarded again and ends by its own time-out.
TEST(GridSelection, AForwardAnsweredUnknownComesBackUntilAHasVisitedItTwice)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    Peer requester(grid.a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Timeout(2)));
    auto visits = [&](int count) {
        return R"("visited":[{"count":)" + std::to_string(count) + R"(,"hostname":"127.0.0.1","port":)" +
               std::to_string(grid.a.port) + ",";
    };
    int request = -1;
    std::string const first = grid.NextDispatch(request);
    EXPECT_NE(first.find(R"("origin":{"hostname":"127.0.0.1","id":)"), std::string::npos) << first;
    EXPECT_NE(first.find(visits(1)), std::string::npos) << first;
    auto const answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(grid.peer.Answer(request, "dispatchUnknown"));
    std::string const second = grid.NextDispatch(request);
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(400));
    EXPECT_NE(second.find(visits(2)), std::string::npos) << second;
    ASSERT_TRUE(grid.peer.Answer(request, "dispatchUnknown"));
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 10000)) << id.GetStatus();
}

// A link lost before any answer brings the request back with the peer excluded: it is not
// forwarded again and ends by its own time-out.
TEST(GridSelection, AForwardWhoseLinkIsLostEndsOnceItsTargetIsExcluded)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    Peer requester(grid.a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Timeout(2)));
    int request = -1;
    ASSERT_NE(grid.NextDispatch(request), "");
    grid.peer.Close();
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 10000)) << id.GetStatus();
}

namespace {

// The next answer (or request) the peer reads whose text has part; empty after 20 frames.
std::string nextWith(ScriptedPeer& peer, std::string const& part, int& id)
{
    for (int i = 0; i < 20; ++i)
        if (std::string const text = peer.ReadRequest(id); text.find(part) != std::string::npos)
            return text;
    return {};
}

} // namespace

// A linked peer asks A's vote. A refuses a request without a clock value, or with one that
// would wrap the clock, without moving its clock; it refuses a name it holds, grants
// others, and answers each with its clock advanced past the request's.
TEST(GridSelection, AVoterGrantsOnlyWhatItMay)
{
    Member a;
    ASSERT_TRUE(a.Started());
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    HypervisorTool named(a.port);
    ASSERT_NE(named.Ask(R"({"_":"createNode","pool":"calc","identifier":"held"})").find("setId"), std::string::npos);
    struct Case {
        char const* what;
        std::string vote;
        std::string answer;
    } const cases[] = {
        {"no time", R"({"_":"scale?","pool":"calc","name":"x"})", R"({"time":)"},
        {"a time that is no integer", R"({"_":"scale?","pool":"calc","name":"x","time":"7"})", R"({"time":)"},
        {"a time that would wrap", R"({"_":"scale?","pool":"calc","name":"x","time":18446744073709551615})",
         R"({"time":)"},
        {"a name it holds", R"({"_":"scale?","pool":"calc","name":"held","time":100})", R"({"time":102})"},
        {"a free name", R"({"_":"scale?","pool":"calc","name":"x","time":200})", R"({"ok":true,"time":202})"},
        {"an older time still moves the clock on", R"({"_":"scale?","pool":"calc","name":"y","time":1})",
         R"({"ok":true,"time":204})"},
    };
    int request = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(peer.Ask(request, c.vote));
        int answered = -1;
        std::string const answer = nextWith(peer, R"("time":)", answered);
        EXPECT_EQ(answered, request);
        if (std::string(c.answer).back() == ':')
            EXPECT_EQ(answer.find(c.answer), 0u) << answer;
        else
            EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(answer.find("ok"), std::string(c.answer).find("ok") == std::string::npos ? std::string::npos
                                                                                           : answer.find("ok"));
        ++request;
    }
}

namespace {

// The peer announces five node processes of pool "other" (pids from pidBase), more than
// A's requester and launches: the placement keeps A's creations on A.
bool announceProcesses(ScriptedPeer& peer, int distantId, int pidBase)
{
    bool said = true;
    for (int i = 0; said && i < 5; ++i)
        said = peer.Say(R"({"_":"addDistantNode","distantId":)" + std::to_string(distantId) +
                        R"(,"pool":"other","id":)" + std::to_string(5 + i) +
                        R"(,"pid":)" + std::to_string(pidBase + i) + R"(,"hypervisorPort":)" +
                        std::to_string(peer.Port()) + "}");
    return said;
}

// A that provisions "demo.calc" with a program that stays up without registering (only
// whether it was launched matters), linked with a scripted peer that announces more node
// processes than A will have, so that the placement keeps A's creations on A.
struct Voting {
    Voting() : a(R"({"names": ["demo.calc"], "launcher": {"executable": "/bin/sleep 20"}})")
    {
        linked = a.Started() && linkScripted(a.port, peer, "") && announceProcesses(peer, 1, 100) &&
                 waitUntil([&] { return a.NodesOf("other") == 5; }, 10000);
        if (linked)
            requester.emplace(a, "demo.requester");
        linked = linked && requester->launched;
    }
    Member a;
    ScriptedPeer peer;
    // Selects name for the requester; the vote A then asks of the peer ("" when none
    // comes), its request number in vote.
    std::string Select(NodeId& id, char const* name, int& vote)
    {
        return requester->calc.Select(id, Criterion::Identifier(name)) == S_OK ? nextWith(peer, R"("_":"scale?")", vote)
                                                                             : std::string();
    }

    // A node of A that selects in "demo.calc".
    std::optional<Peer> requester;
    bool linked = false;
};

} // namespace

// A named creation on A goes to the vote of its linked peer first: a refusal or an answer
// whose clock would wrap grants nothing, and the consensus is over (a later vote of the
// peer is granted at once); a grant launches the pool's program.
TEST(GridSelection, ANamedCreationIsCreatedOnlyWhenTheVoteGrantsIt)
{
    struct Case {
        char const* what;
        std::string answer;
        bool created;
    } const cases[] = {
        {"refused", R"({"time":50})", false},
        {"a time that would wrap", R"({"ok":true,"time":18446744073709551615})", false},
        {"granted", R"({"ok":true,"time":50})", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Voting grid;
        ASSERT_TRUE(grid.linked);
        NodeId id;
        int vote = -1;
        std::string const asked = grid.Select(id, "x", vote);
        ASSERT_NE(asked, "");
        EXPECT_NE(asked.find(R"("name":"x","pool":"demo.calc")"), std::string::npos) << asked;
        ASSERT_TRUE(grid.peer.Answer(vote, c.answer));
        if (c.created) {
            EXPECT_TRUE(waitUntil([&] { return grid.a.Processes() == 1; }, 10000));
            continue;
        }
        ASSERT_TRUE(grid.peer.Ask(77, R"({"_":"scale?","pool":"demo.calc","name":"y","time":1000})"));
        int answered = -1;
        EXPECT_EQ(nextWith(grid.peer, R"("time":)", answered).find(R"({"ok":true,"time":10)"), 0u);
        EXPECT_EQ(answered, 77);
        EXPECT_EQ(grid.a.Processes(), 0u);
    }
}

namespace {

// The next plain message the tool reads that has part; empty after 20 messages.
std::string nextText(HypervisorTool& tool, std::string const& part)
{
    for (int i = 0; i < 20; ++i)
        if (std::string const text = tool.ReadText(); text.empty() || text.find(part) != std::string::npos)
            return text;
    return {};
}

} // namespace

// A serialised identifier of a node of the linked peer is resolved through the peer
// ("resolveHypervisor"), whose answer names the hypervisor of its index: with an address A
// knows, the node the peer announced is the answer ("id!"); without an answer, or for an
// owner A does not know, the pool is disconnected.
TEST(GridSelection, AnIdentifierOfADistantNodeIsResolvedThroughItsOwner)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    std::string const peerAddress = R"({"ip":"127.0.0.1","port":)" + std::to_string(grid.peer.Port()) + "}";
    struct Case {
        char const* what;
        char const* uuid;
        std::string answer; // empty: the peer is not asked
        std::string expected;
    } const cases[] = {
        {"the owner names itself", "p", peerAddress, R"("hypervisorId":1,"id":5,)"},
        {"the owner names no address", "p", "not an address", R"("status":2)"},
        {"an owner nobody knows", "q", "", R"("status":2)"},
    };
    HypervisorTool requester(grid.a.port);
    ASSERT_NE(requester.Ask(R"({"_":"createNode","pool":"demo.requester"})").find("setId"), std::string::npos);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(requester.Say(std::string(R"({"_":"unserializeId","uuid":")") + c.uuid +
                                  R"(","pool":"demo.calc","hypervisorId":0,"id":5,"uniqueId":7})"));
        if (!c.answer.empty()) {
            int request = -1;
            std::string const asked = nextWith(grid.peer, R"("_":"resolveHypervisor")", request);
            EXPECT_EQ(asked, R"({"_":"resolveHypervisor","hypervisorId":0})");
            ASSERT_TRUE(grid.peer.Answer(request, c.answer));
        }
        std::string const answer = nextText(requester, R"("_":"id!")");
        EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
}

// A linked hypervisor is told A's address for index 0 and the peer's own for index 1, and
// nothing for an index A does not have.
TEST(GridSelection, AHypervisorOfAnIndexIsAnsweredWithItsAddress)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    ASSERT_TRUE(grid.peer.Ask(1, R"({"_":"resolveHypervisor","hypervisorId":9})"));
    ASSERT_TRUE(grid.peer.Ask(2, R"({"_":"resolveHypervisor","hypervisorId":0})"));
    ASSERT_TRUE(grid.peer.Ask(3, R"({"_":"resolveHypervisor","hypervisorId":1})"));
    int answered = -1;
    EXPECT_EQ(nextWith(grid.peer, R"("ip")", answered),
              R"({"ip":"127.0.0.1","port":)" + std::to_string(grid.a.port) + "}");
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(nextWith(grid.peer, R"("ip")", answered),
              R"({"ip":"127.0.0.1","port":)" + std::to_string(grid.peer.Port()) + "}");
    EXPECT_EQ(answered, 3);
}

// A node of a provisioned pool that becomes available has the linked hypervisors re-dispatch
// that pool's pending requests ("checkDispatch"), one round at a time: the next round goes
// once the peer has answered.
TEST(GridSelection, ACheckDispatchReachesTheLinksOnceAtATime)
{
    Member a(R"({"names": ["demo.calc"], "launcher": {"executable": "/bin/sleep 20"}})");
    ASSERT_TRUE(a.Started());
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    HypervisorTool node(a.port);
    ASSERT_NE(node.Ask(R"({"_":"createNode","pool":"demo.calc"})").find("setId"), std::string::npos);
    ASSERT_TRUE(node.Say(R"({"_":"pong"})"));
    int request = -1;
    std::string const first = nextWith(peer, R"("_":"checkDispatch")", request);
    EXPECT_NE(first.find(R"("pool":"demo.calc")"), std::string::npos) << first;
    // In flight, a second availability asks nobody: once A has read it (its answer to the
    // node's next question says so), the peer's own question is answered before anything else.
    ASSERT_TRUE(node.Say(R"({"_":"pong"})"));
    ASSERT_NE(node.Ask(R"({"_":"nbHypervisors"})"), "");
    ASSERT_TRUE(peer.Ask(50, R"({"_":"resolveHypervisor","hypervisorId":0})"));
    int next = -1;
    std::string seen;
    for (int i = 0; i < 20 && seen.empty(); ++i)
        if (std::string const text = peer.ReadRequest(next);
            text.find("checkDispatch") != std::string::npos || text.find(R"("ip")") != std::string::npos)
            seen = text;
    EXPECT_NE(seen.find(R"("ip")"), std::string::npos) << seen;
    // The round ends with the peer's answer, which A has read once it answers what follows.
    ASSERT_TRUE(peer.Answer(request, "done"));
    ASSERT_TRUE(peer.Ask(51, R"({"_":"resolveHypervisor","hypervisorId":0})"));
    ASSERT_NE(nextWith(peer, R"("ip")", next), "");
    ASSERT_TRUE(node.Say(R"({"_":"pong"})"));
    EXPECT_NE(nextWith(peer, R"("_":"checkDispatch")", request), "") << "the round after the answer";
}

// A linked peer names the identifier of its own nodes only: one of A's, or of a hypervisor
// that is not the sender, keeps what it had.
TEST(GridSelection, ALinkedPeerSetsTheIdentifierOfItsOwnNodesOnly)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    HypervisorTool local(grid.a.port);
    ASSERT_NE(local.Ask(R"({"_":"createNode","pool":"demo.local"})").find("setId"), std::string::npos);
    auto identifierOf = [&](char const* pool) {
        JSON::JIStream graph;
        if (!graph.Parse(StringView(grid.a.Ask(R"({"_":"graph"})"))))
            return std::string("?");
        for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
            if (node.ReadStringView("pool") == StringView(pool))
                return node.ReadStringView("identifier").ToString();
        return std::string("?");
    };
    std::string const peer = std::to_string(grid.peer.Port());
    std::string const a = std::to_string(grid.a.port);
    struct Case {
        char const* what;
        std::string distant;
        char const* pool;
        char const* identifier;
    } const cases[] = {
        {"a node of A", R"({"hypervisorId":0,"id":1,"hostname":"127.0.0.1","port":)" + a + "}", "demo.local", ""},
        {"a hypervisor A does not know", R"({"hypervisorId":0,"id":5,"hostname":"127.0.0.9","port":)" + peer + "}",
         "demo.calc", ""},
        {"its own node", R"({"hypervisorId":0,"id":5,"hostname":"127.0.0.1","port":)" + peer + "}", "demo.calc",
         "named"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(grid.peer.Say(R"({"_":"setDistantNodeIdentifier","identifier":"named","distant":)" + c.distant + "}"));
        // A has read it once it answers the question that follows on the link.
        ASSERT_TRUE(grid.peer.Ask(60, R"({"_":"resolveHypervisor","hypervisorId":0})"));
        int answered = -1;
        ASSERT_NE(nextWith(grid.peer, R"("ip")", answered), "");
        EXPECT_EQ(identifierOf(c.pool), c.identifier);
    }
}

// While A's own vote is out, a peer's vote of a later time for the same name waits (one
// per link: 10,000 more are refused at once), and is answered once A has created the node,
// refused since A now holds the name.
TEST(GridSelection, AVoteThatLosesWaitsForTheCreationAndIsThenRefused)
{
    Voting grid;
    ASSERT_TRUE(grid.linked);
    NodeId id;
    int vote = -1;
    std::string const asked = grid.Select(id, "x", vote);
    JSON::JIStream question;
    ASSERT_TRUE(question.Parse(StringView(asked)));
    uint64_t const time = question.ReadUint64("time");

    ASSERT_TRUE(grid.peer.Ask(100, R"({"_":"scale?","pool":"demo.calc","name":"x","time":)" +
                                       std::to_string(time + 50) + "}"));
    constexpr int kFlood = 10000;
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(grid.peer.Ask(101 + i, R"({"_":"scale?","pool":"demo.calc","name":"y","time":)" +
                                          std::to_string(time + 60) + "}"));
    ASSERT_TRUE(grid.peer.Answer(vote, R"({"ok":true,"time":)" + std::to_string(time + 1) + "}"));
    int refused = 0;
    std::string deferred;
    for (int frames = 0; frames < 4 * kFlood && deferred.empty(); ++frames) {
        int answered = -1;
        std::string const text = grid.peer.ReadRequest(answered);
        if (text.find(R"("time":)") == std::string::npos)
            continue;
        if (answered == 100)
            deferred = text;
        else
            refused += answered > 100 && answered <= 100 + kFlood && text.find("ok") == std::string::npos;
    }
    EXPECT_EQ(refused, kFlood);
    EXPECT_NE(deferred, "");
    EXPECT_EQ(deferred.find("ok"), std::string::npos) << deferred;
    EXPECT_TRUE(waitUntil([&] { return grid.a.Processes() == 1; }, 10000));
}

namespace {

// The identifiers of the registered records of that pool in a member's graph, its own
// and distant ones.
std::vector<std::string> identifiersOf(Member const& member, char const* pool)
{
    std::vector<std::string> found;
    JSON::JIStream graph;
    if (!graph.Parse(StringView(member.Ask(R"({"_":"graph"})"))))
        return {"?"};
    for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
        if (node.ReadStringView("pool") == StringView(pool) && node.Exist("start"))
            found.push_back(node.ReadStringView("identifier").ToString());
    return found;
}

// Three linked hypervisors that each provision "demo.calc" with the demo worker, told the
// identifier it is launched for.
struct Trio {
    static std::string Pool()
    {
        return R"({"names": ["demo.calc"], "launcher": {"executable": ")" + kWorker + R"( <ZOK_OPTIONS>"}})";
    }
    Trio() : a(Pool()), b(Pool()), c(Pool())
    {
        linked = a.Started() && b.Started() && c.Started() && a.Link(b) == S_OK && a.Link(c) == S_OK &&
                 b.Link(c) == S_OK;
    }
    Member a, b, c;
    bool linked = false;
};

} // namespace

// Three linked hypervisors that each provision the pool: a named creation goes to the vote,
// one of them launches the worker for that name, and the requester is served by it; a
// second selection of the name is served by the same node, and every graph holds it once.
TEST(GridSelection, ANamedCreationOnThreeHypervisorsServesItsRequesters)
{
    Trio grid;
    ASSERT_TRUE(grid.linked);
    Member &a = grid.a, &b = grid.b, &c = grid.c;
    Peer requester(a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    for (std::string const text : {"6 * 7", "1 + 1"}) {
        SCOPED_TRACE(text);
        NodeId id;
        ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Identifier("x")));
        ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }, 30000)) << id.GetStatus();
        ASSERT_EQ(S_OK, requester.node.SendTextAndWait(id, Message(text.c_str()), waitFor(10000)));
    }
    EXPECT_EQ(requester.node.Texts(), (std::vector<std::string>{"42", "2"}));
    EXPECT_EQ(a.Processes() + b.Processes() + c.Processes(), 1u);
    for (Member const* member : {&a, &b, &c})
        EXPECT_TRUE(waitUntil([&] { return identifiersOf(*member, "demo.calc") == std::vector<std::string>{"x"}; },
                              10000))
            << "on " << member->port;
}

namespace {

// Runs the named test again in a new test process whose clock runs speed times faster;
// false when that process did not pass.
bool rerunOnFastClock(char const* test, int speed, std::string& output)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return false;
    return run({"/usr/bin/env", "ZOK_SIMULATION=" + std::to_string(speed), self,
                std::string("--gtest_filter=") + test},
               &output, 60000) == 0;
}

} // namespace

// A forward that its target never answers comes back 10 s later (the collector's deadline)
// and 0.5 s after that goes to the other linked hypervisor, with the silent one excluded.
// A may create no node itself. On a clock 20 times faster, in a test process of its own.
TEST(GridSelection, AForwardToASilentTargetGoesElsewhereTenSecondsLater)
{
    if (!std::getenv("ZOK_SIMULATION")) {
        std::string output;
        EXPECT_TRUE(rerunOnFastClock("GridSelection.AForwardToASilentTargetGoesElsewhereTenSecondsLater", 20, output))
            << output;
        return;
    }
    initSimulation();
    ASSERT_GT(speedFactor(), 0);
    Member a(R"({"names": ["demo.calc"], "launcher": {"executable": "/bin/true"},)"
             R"( "maxNumberOfNodesForThisHypervisor": 0})");
    ASSERT_TRUE(a.Started());
    ScriptedPeer silent, other;
    ASSERT_TRUE(linkScripted(a.port, silent, ""));
    ASSERT_TRUE(linkScripted(a.port, other, ""));
    Peer requester(a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Timeout(600)));
    int request = -1;
    ASSERT_NE(nextWith(silent, R"("_":"dispatch")", request), "");
    double const asked = getCurrentTime();
    // The other peer reads A's "infos" of every loop meanwhile.
    std::string again;
    for (int i = 0; i < 5000 && again.empty(); ++i)
        if (std::string const text = other.ReadRequest(request); text.find(R"("_":"dispatch")") != std::string::npos)
            again = text;
    double const elapsed = getCurrentTime() - asked;
    ASSERT_NE(again, "");
    EXPECT_GE(elapsed, 10.4);
    EXPECT_LT(elapsed, 20);
    EXPECT_NE(again.find(R"({"count":4294967295,"hostname":"127.0.0.1","port":)" + std::to_string(silent.Port())),
              std::string::npos)
        << again;
}

// While A's own vote for one name is out, its selection of another name waits, tried again
// every 0.5 s, and goes to the vote once the first consensus is over.
TEST(GridSelection, AnOwnNamedCreationWaitsForTheVoteUnderWay)
{
    Voting grid;
    ASSERT_TRUE(grid.linked);
    NodeId x, y;
    int vote = -1;
    std::string const first = grid.Select(x, "x", vote);
    ASSERT_NE(first.find(R"("name":"x")"), std::string::npos) << first;
    ASSERT_EQ(S_OK, grid.requester->calc.Select(y, Criterion::Identifier("y")));
    // Three retries' worth: A's loop writes "infos" to the peer meanwhile, and nothing else.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        int other = -1;
        std::string const text = grid.peer.ReadRequest(other);
        ASSERT_EQ(text.find("scale?"), std::string::npos) << text;
    }
    ASSERT_TRUE(grid.peer.Answer(vote, R"({"ok":true,"time":1000})"));
    std::string const second = nextWith(grid.peer, R"("_":"scale?")", vote);
    EXPECT_NE(second.find(R"("name":"y")"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("time":10)"), std::string::npos) << "past the answer's clock: " << second;
    ASSERT_TRUE(grid.peer.Answer(vote, R"({"ok":true,"time":2000})"));
    EXPECT_TRUE(waitUntil([&] { return grid.a.Processes() == 2; }, 10000));
}

// Requesters of three linked hypervisors ask for the same name at once: the votes let one
// hypervisor create it, and every requester is served by that one node.
TEST(GridSelection, OneNameAskedOnThreeHypervisorsAtOnceIsCreatedOnce)
{
    Trio grid;
    ASSERT_TRUE(grid.linked);
    Member &a = grid.a, &b = grid.b, &c = grid.c;
    std::vector<std::unique_ptr<Peer>> requesters;
    for (Member* member : {&a, &b, &c}) {
        requesters.push_back(std::make_unique<Peer>(*member, "demo.requester"));
        ASSERT_TRUE(requesters.back()->launched);
    }
    std::vector<NodeId> ids(requesters.size());
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(S_OK, requesters[i]->calc.Select(ids[i], Criterion::Identifier("x")));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(waitUntil([&] { return ids[i].GetStatus() == kNodeIdConnected; }, 30000)) << i;
    EXPECT_EQ(a.Processes() + b.Processes() + c.Processes(), 1u);
    for (Member const* member : {&a, &b, &c})
        EXPECT_TRUE(waitUntil([&] { return identifiersOf(*member, "demo.calc") == std::vector<std::string>{"x"}; },
                              10000))
            << "on " << member->port << ": " << member->Ask(R"({"_":"graph"})");
}

// With a tenant limit, a creation goes to the vote with the requester's user and tenant,
// and the voters' counts add to A's own: below the limit A creates the node; at the limit
// a request without identifier goes on to another hypervisor, A excluded, and one with an
// identifier is refused to its origin. The requester is a node of the linked peer.
TEST(GridSelection, ATenantLimitCountsTheNodesOfTheWholeGrid)
{
    struct Case {
        char const* what;
        char const* criterion;
        int peerCount;
        char const* next; // part of what the peer reads next; null: A creates the node
    } const cases[] = {
        {"below the limit", R"("policy":0)", 1, nullptr},
        {"at the limit", R"("policy":0)", 2, R"("_":"dispatch")"},
        // A plain message: its text as a request's reads without its first bytes.
        {"at the limit, named", R"("policy":5,"name":"x")", 2, R"(answerAutoScalingError","name":"x")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Member a(R"({"names": ["demo.calc"], "launcher": {"executable": "/bin/sleep 20"}})", 0,
                 R"("gridLimits": {"maxNodesByTenant": 2})");
        ASSERT_TRUE(a.Started());
        ScriptedPeer peer;
        ASSERT_TRUE(linkScripted(a.port, peer, "", std::nullopt, R"(,"maxNodesByTenant":2)"));
        std::string const port = std::to_string(peer.Port());
        ASSERT_TRUE(peer.Say(R"({"_":"addDistantNode","distantId":1,"pool":"demo.requester","id":9,"pid":-1,)"
                             R"("casuser":"alice","host":"acme-1","hypervisorPort":)" +
                             port + "}"));
        ASSERT_TRUE(waitUntil([&] { return a.NodesOf("demo.requester") == 1; }, 10000));
        ASSERT_TRUE(peer.Ask(40, R"({"_":"dispatch","distantId":1,"pool":"demo.calc","uniqueId":3,"timeout":30,)" +
                                     std::string(c.criterion) + R"(,"origin":{"hostname":"127.0.0.1","id":9,"port":)" +
                                     port + "}}"));
        int vote = -1;
        std::string const asked = nextWith(peer, R"("_":"scale?")", vote);
        EXPECT_NE(asked.find(R"("tenant":"ACME","time":)"), std::string::npos) << asked;
        EXPECT_NE(asked.find(R"("user":"alice")"), std::string::npos) << asked;
        ASSERT_TRUE(peer.Answer(vote, R"({"ok":true,"time":50,"nbByTenant":)" + std::to_string(c.peerCount) + "}"));
        if (!c.next) {
            EXPECT_TRUE(waitUntil([&] { return a.Processes() == 1; }, 10000));
            continue;
        }
        int request = -1;
        std::string const next = nextWith(peer, c.next, request);
        EXPECT_NE(next, "");
        if (std::string(c.next).find("dispatch") != std::string::npos) {
            EXPECT_NE(next.find(R"({"count":4294967295,"hostname":"127.0.0.1","port":)" + std::to_string(a.port)),
                      std::string::npos)
                << next;
        }
        EXPECT_EQ(a.Processes(), 0u);
    }
}

// A worker that B launched for a name but that declares none is refused, and the
// requester of A whose selection it was to serve is told that its selection failed.
TEST(GridSelection, ARequesterOfAIsToldWhenBsWorkerForItsNameIsRefused)
{
    // The worker is not given its identifier.
    std::string const calc = R"({"names": ["demo.calc"], "launcher": {"executable": ")" + kWorker + R"("}})";
    Member a(calc), b(calc);
    ASSERT_TRUE(a.Started() && b.Started());
    ASSERT_EQ(a.Link(b), S_OK);
    // A's requester is a process of A's: the placement puts the creation on B.
    Peer requester(a, "demo.requester");
    ASSERT_TRUE(requester.launched);
    NodeId id;
    ASSERT_EQ(S_OK, requester.calc.Select(id, Criterion::Identifier("x")));
    EXPECT_TRUE(b.Published("Identifier mismatch: expected 'x' got ''"));
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 10000)) << id.GetStatus();
}

// What a hypervisor that is no link sends of the grid's requests is refused; a linked peer's
// forward for an origin A does not know is answered "dispatchUnknown", and one whose visits
// of A already reached their limit ends at once, refused to its origin, with no retry.
TEST(GridSelection, ForwardsAndVotesEndOnBadInput)
{
    DistantOnly grid;
    ASSERT_TRUE(grid.linked);
    std::string const peer = std::to_string(grid.peer.Port());
    ASSERT_TRUE(grid.peer.Ask(1, R"({"_":"dispatch","distantId":1,"pool":"demo.calc","uniqueId":3,"policy":0,)"
                                 R"("timeout":5,"origin":{"hostname":"127.0.0.1","id":77,"port":)" +
                                     peer + "}}"));
    int answered = -1;
    EXPECT_EQ(nextWith(grid.peer, "dispatchUnknown", answered), "dispatchUnknown");
    EXPECT_EQ(answered, 1);
    ASSERT_TRUE(grid.peer.Ask(2, R"({"_":"dispatch","distantId":1,"pool":"demo.calc","uniqueId":3,"policy":0,)"
                                 R"("timeout":5,"origin":{"hostname":"127.0.0.1","id":5,"port":)" +
                                     peer + R"(},"visited":[{"hostname":"127.0.0.1","port":)" +
                                     std::to_string(grid.a.port) + R"(,"count":4294967294}]})"));
    EXPECT_EQ(nextWith(grid.peer, "dispatchSuccess", answered), "dispatchSuccess");
    // A plain message: its text as a request's reads without its first bytes.
    EXPECT_NE(nextWith(grid.peer, R"(answerAutoScalingError")", answered), "");

    HypervisorTool stranger(grid.a.port);
    for (char const* command : {"dispatch", "scale?"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(stranger.Say(std::string(R"({"_":")") + command + R"(","pool":"demo.calc","name":"x","time":1,)" +
                                 R"("origin":{"hostname":"127.0.0.1","id":1,"port":)" + std::to_string(grid.a.port) +
                                 "}}"));
        EXPECT_TRUE(grid.a.Published(std::string("The hypervisor rejects the message: ") + command));
    }
}

// A forward that A cannot serve is refused to the origin's hypervisor: with "noProcess"
// when A's launch of the pool's program failed, without it when no hypervisor may create
// the node.
TEST(GridSelection, AForwardACannotServeIsRefusedToItsOrigin)
{
    struct Case {
        char const* what;
        std::string visited;
        bool noProcess;
    } const cases[] = {
        {"the launch fails", "", true},
        {"no hypervisor is eligible", "both", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Member a(R"({"names": ["demo.calc"], "launcher": {"executable": "/nonexistent/worker"}})");
        ASSERT_TRUE(a.Started());
        ScriptedPeer peer;
        ASSERT_TRUE(linkScripted(a.port, peer, ""));
        std::string const port = std::to_string(peer.Port());
        ASSERT_TRUE(peer.Say(R"({"_":"addDistantNode","distantId":1,"pool":"demo.requester","id":5,"pid":-1,)"
                             R"("hypervisorPort":)" +
                             port + "}"));
        ASSERT_TRUE(waitUntil([&] { return a.NodesOf("demo.requester") == 1; }, 10000));
        std::string visited;
        if (!c.visited.empty())
            visited = R"(,"visited":[{"hostname":"127.0.0.1","port":)" + std::to_string(a.port) +
                      R"(,"count":4294967295},{"hostname":"127.0.0.1","port":)" + port + R"(,"count":4294967295}])";
        ASSERT_TRUE(peer.Ask(1, R"({"_":"dispatch","distantId":1,"pool":"demo.calc","uniqueId":3,"policy":0,)"
                                R"("timeout":5,"origin":{"hostname":"127.0.0.1","id":5,"port":)" +
                                    port + "}" + visited + "}"));
        int answered = -1;
        // A plain message: its text as a request's reads without its first bytes.
        std::string const refused = nextWith(peer, R"(answerAutoScalingError")", answered);
        ASSERT_NE(refused, "");
        EXPECT_EQ(refused.find(R"("noProcess":true)") != std::string::npos, c.noProcess) << refused;
    }
}

// A vote granted by one voter and lost with the other's link grants nothing: A launches no
// node and the named selection ends by its time-out.
TEST(GridSelection, AVoteLostWithItsLinkGrantsNothing)
{
    Voting grid;
    ASSERT_TRUE(grid.linked);
    ScriptedPeer lost;
    ASSERT_TRUE(linkScripted(grid.a.port, lost, ""));
    ASSERT_TRUE(announceProcesses(lost, 2, 200));
    ASSERT_TRUE(waitUntil([&] { return grid.a.NodesOf("other") == 10; }, 10000));
    NodeId id;
    ASSERT_EQ(S_OK, grid.requester->calc.Select(id, Criterion::Identifier("x").WithTimeout(2)));
    int granted = -1, never = -1;
    ASSERT_NE(nextWith(grid.peer, R"("_":"scale?")", granted), "");
    ASSERT_NE(nextWith(lost, R"("_":"scale?")", never), "");
    ASSERT_TRUE(grid.peer.Answer(granted, R"({"ok":true,"time":50})"));
    lost.Close();
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }, 8000)) << id.GetStatus();
    EXPECT_EQ(grid.a.Processes(), 0u);
}
