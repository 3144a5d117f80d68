// Selecting a peer of a pool: the road through the scripted hypervisor over every channel
// kind ("id?", "listen?", "connect!" and "id!" in both orders, "setPool"), connections by
// URL alone, what node identifiers promise, and how selections end.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"
#include "ZOKUrlInfos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// ms bounds how long SendTextAndWait blocks for its answer. It is an upper limit, not a delay, so
// the large values used below cost nothing when the answer comes.
SendOptions waitFor(int ms) { return SendOptions(ms, Interruption::none, TraceContext::none); }

// A requester that only records what it receives (answers included).
class Requester : public RecordingNode {
public:
    // The pool name comes first, as in RecordingNode. The handler is replaced in the constructor,
    // so it is in place before Launch lets messages in.
    explicit Requester(char const* pool, NodeSettings const& settings = NodeSettings())
        : RecordingNode(pool, settings)
    {
        // The default handler of RecordingNode answers "hello" with "echo:hello". Left in place,
        // it would run on the answers too and the requester would echo the echoes.
        onText = [](StringView const&, Channel&) { return S_OK; };
    }
};

// Each test plays the hypervisor by hand: it launches nodes, takes the question a selection sends
// with Next, and decides when the listener opens and when the connection order and the identifier
// go out. Nothing connects by itself, which is what lets a test hold a handle in the pending state
// as long as it needs.
class Selection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hypervisor.Listening()); }

    // client is the number the hypervisor gives the node, counted in order of launching, so calls
    // must run 1, 2 and so on. Both ends are awaited: the hypervisor must know the client before
    // it can address it, and the node must have seen its connection before it selects.
    void Launch(RecordingNode& node, int client)
    {
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    // The listener that the hypervisor has node number client open, as its answer object.
    JSON::JIStream Listen(int client, int type) { return askToListen(hypervisor, client, type); }
    std::optional<HypervisorMessage> Next(int client, std::string const& name)
    {
        return hypervisor.Next(client, name);
    }
    // The order that connects requester (client 1) to the server (client 2) listening so.
    ConnectOrder Order(std::string const& pool, int type, JSON::JIStream const& listen)
    {
        // The two ends are fixed: the requester must have been launched first and the server
        // second, or the order names the wrong nodes.
        ConnectOrder order;
        order.pool = pool;
        order.type = type;
        order.peer = ClientId::From(0, 2);
        order.me = ClientId::From(0, 1);
        order.shm = listen.ReadUnsigned("shm");
        order.port = listen.ReadInteger("port");
        order.url = "ws://127.0.0.1:" + std::to_string(listen.ReadInteger("port"));
        return order;
    }
    size_t Count(int client, std::string const& name)
    {
        size_t n = 0;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(client))
            n += m.name == name;
        return n;
    }

    // Declared before context, which takes its URL during construction, and so also destroyed
    // after it.
    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
};

struct RoadCase {
    char const* name;
    // Channel kind as the listen request and the connection order carry it: 0 in-process, 1 shared
    // memory, 2 socket, 3 WebSocket.
    int type;
    // Whether "connect!" reaches the requester before "id!". The handle needs both, and must end
    // up connected in either order.
    bool connectFirst;
};

class Road : public Selection, public ::testing::WithParamInterface<RoadCase> {};

// One full life of a handle: pending after Select, connected once the channel and the identifier
// are both there, closed when the hypervisor reports the peer gone. The status callback and the
// texts the server receives are checked along the way.
TEST_P(Road, SelectListenConnectAndAnswer)
{
    RoadCase const c = GetParam();
    Requester requester("requesters");
    RecordingNode server("servers");
    Launch(requester, 1);
    Launch(server, 2);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    std::vector<std::string> statuses;
    // The callback may run on another thread than the test, so every access to statuses takes this
    // mutex.
    std::mutex statusMutex;
    // Registered before Select, since a handle already in use refuses a callback.
    ASSERT_EQ(S_OK, id.OnStatusChange([&](NodeId const& changed, StringView const& text) {
        std::lock_guard lock(statusMutex);
        statuses.push_back(text.ToString() + ":" + std::to_string(changed.GetStatus()));
    }));
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    EXPECT_EQ(kNodeIdPending, id.GetStatus());
    auto question = Next(1, "id?");
    ASSERT_TRUE(question);
    EXPECT_EQ("servers", question->Json().ReadStringView("pool").ToStd());
    // Sent while pending: held, then sent first.
    ASSERT_EQ(S_OK, requester.SendText(id, Message("early"), SendOptions()));
    // The listener must be open before the order is built, because its answer holds the address
    // the requester will connect to.
    JSON::JIStream listen = Listen(2, c.type);
    ASSERT_EQ("listen!", commandName(listen).ToStd());
    ConnectOrder order = Order("servers", c.type, listen);
    if (c.connectFirst) {
        ASSERT_TRUE(hypervisor.SendConnect(1, order));
        // Waiting for the server to see the connection makes sure the channel is up before the
        // identifier is sent. Otherwise the two could overlap and the case would not test its
        // order.
        ASSERT_TRUE(waitUntil([&] { return server.nodeConnects.load() == 1; }));
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
    } else {
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
        // Gives the requester time to handle the identifier while it still has no channel for that
        // peer.
        ZOK::sleep(20);
        ASSERT_TRUE(hypervisor.SendConnect(1, order));
    }
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    EXPECT_TRUE(waitUntil([&] { return server.nodeConnects.load() == 1; }));
    EXPECT_EQ(E_FAIL, id.OnStatusChange([](NodeId const&, StringView const&) {})) << "a connected handle";
    // Returns only once the server has answered, so "hello" and the earlier "early" are both
    // recorded by then and the texts can be read without polling.
    EXPECT_EQ(S_OK, requester.SendTextAndWait(id, Message("hello"), waitFor(5000)));
    auto got = requester.Texts();
    EXPECT_NE(std::find(got.begin(), got.end(), "echo:hello"), got.end());
    auto served = server.Texts();
    ASSERT_GE(served.size(), 2u);
    EXPECT_EQ("early", served[0]);
    EXPECT_EQ("hello", served[1]);
    {
        std::lock_guard lock(statusMutex);
        // A single entry: going to pending was not reported, only the connection. The text is the
        // pool name and the number is the status, here 1 for connected.
        EXPECT_EQ((std::vector<std::string>{"servers:1"}), statuses);
    }
    // The hypervisor says the server went: the requester's handle closes and says so.
    ASSERT_TRUE(hypervisor.SendClientRemoved(1, ClientId::From(0, 2)));
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(statusMutex);
        return statuses.size() == 2;
    }));
    // And the server hears of its peer's departure.
    ASSERT_TRUE(hypervisor.SendClientRemoved(2, ClientId::From(0, 1)));
    EXPECT_TRUE(waitUntil([&] { return server.nodeDisconnects.load() == 1; }));
}

// Four kinds times two orders. The name becomes part of the test's name, so it must be unique and
// hold only letters and digits or underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(EveryKind, Road,
                         ::testing::Values(RoadCase{"InProcessConnectFirst", 0, true},
                                           RoadCase{"InProcessIdFirst", 0, false},
                                           RoadCase{"SharedMemoryConnectFirst", 1, true},
                                           RoadCase{"SharedMemoryIdFirst", 1, false},
                                           RoadCase{"SocketConnectFirst", 2, true},
                                           RoadCase{"SocketIdFirst", 2, false},
                                           RoadCase{"WebSocketConnectFirst", 3, true},
                                           RoadCase{"WebSocketIdFirst", 3, false}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- connections by URL, no hypervisor

class ByUrl : public ::testing::TestWithParam<int> {};

// The requester is given the server's own URL and connects without any selection. kind indexes the
// connection types, the server's URLs and the names in kindName, so all three must keep the same
// order.
TEST_P(ByUrl, ConnectNodeWorksForEveryUrlKind)
{
    int const kind = GetParam();
    NoHypervisorContextImpl context;
    NodeSettings settings;
    ConnectionType const types[] = {ConnectionType::InProcess, ConnectionType::SharedMemory, ConnectionType::Socket,
                                    ConnectionType::WebSocket};
    settings.SetConnectionType(types[kind]).SetSocketRange("0").SetWebSocketRange("0").SetOnlyLocal();
    RecordingNode server("server", settings);
    Requester requester("requester");
    ASSERT_EQ(S_OK, server.Launch(context));
    ASSERT_EQ(S_OK, requester.Launch(context));
    std::string url = server.GetImpl()->GetUrl(kind);
    if (kind == kConnectionWeb)
        url = "ws://127.0.0.1:" + url.substr(url.rfind(':') + 1);
    ASSERT_FALSE(url.empty());
    NodeId id;
    ASSERT_EQ(S_OK, requester.GetImpl()->ConnectNode(url, id));
    // ConnectNode returning S_OK only means the attempt has started, so the status is polled
    // before anything is sent.
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; })) << url;
    EXPECT_EQ(S_OK, requester.SendTextAndWait(id, Message("by url"), waitFor(5000)));
    auto got = requester.Texts();
    EXPECT_NE(std::find(got.begin(), got.end(), "echo:by url"), got.end());
    // An in-process peer is named by its node number, any other by a reserved range.
    Client client = getImpl(id)->GetClient();
    if (kind == kConnectionCtx) {
        EXPECT_EQ(ClientId::From(0, server.GetImpl()->GetNodeId()), client.Get());
    } else {
        EXPECT_EQ(kUrlPeerHypervisorId, ClientId::GetHypervisorId(client.Get()));
    }
    // Closed without hypervisor: the node removes the peer itself.
    EXPECT_EQ(S_OK, id.Close());
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }));
}

std::string kindName(::testing::TestParamInfo<int> const& info)
{
    // Same order as the types array in the test above, as both are indexed by the parameter.
    static char const* const names[] = {"InProcess", "SharedMemory", "Socket", "WebSocket"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ByUrl, ::testing::Values(0, 1, 2, 3), kindName);

// Without a hypervisor, Connect on a pool still succeeds, and it is Select that fails, because
// only then is a peer needed.
TEST(ByUrlOnly, NotAUrlIsAnInvalidArgument)
{
    NoHypervisorContextImpl context;
    Requester requester("requester");
    ASSERT_EQ(S_OK, requester.Launch(context));
    NodeId id;
    EXPECT_EQ(E_INVALIDARG, requester.GetImpl()->ConnectNode("not a url", id));
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    EXPECT_EQ(E_FAIL, pool.Select(id, Criterion())) << "no hypervisor to select through";
}

// ---- node identifiers

TEST_F(Selection, HeldSendsKeepTheirOrderWhileAnotherThreadSends)
{
    Requester requester("requesters");
    RecordingNode server("servers");
    // No echo, so traffic goes one way and the server's texts are just what the two threads sent.
    server.onText = [](StringView const&, Channel&) { return S_OK; };
    Launch(requester, 1);
    Launch(server, 2);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = Next(1, "id?");
    ASSERT_TRUE(question);
    requester.SendText(id, Message("p1"), SendOptions());
    requester.SendText(id, Message("p2"), SendOptions());
    std::atomic<bool> go{true};
    // Sends q0, q1, q2 and so on through the whole change from pending to connected, so some sends
    // land while the held ones are being let out. That is when a new message could overtake an
    // older one.
    std::thread other([&] {
        for (int i = 0; go.load(); ++i) {
            requester.SendText(id, Message("q" + std::to_string(i)), SendOptions());
            ZOK::sleep(1);
        }
    });
    JSON::JIStream listen = Listen(2, 2);
    hypervisor.SendConnect(1, Order("servers", 2, listen));
    hypervisor.SendId(1, question->Json(), ClientId::From(0, 2));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    // Sent as soon as the handle reads connected, while the other thread is still sending. It must
    // still come after p1 and p2, which were held.
    requester.SendText(id, Message("p3"), SendOptions());
    ZOK::sleep(20);
    go = false;
    other.join();
    ASSERT_TRUE(waitUntil([&] {
        auto t = server.Texts();
        return std::find(t.begin(), t.end(), "p3") != t.end();
    }));
    std::vector<std::string> mine;
    // Starts at -1 so that the first number expected is -1 + 1 = 0, that is "q0". A gap, a repeat
    // or a swap then fails the check. Order is checked per thread only, as the two may interleave
    // freely.
    int lastQ = -1;
    for (std::string const& text : server.Texts()) {
        if (text[0] == 'p')
            mine.push_back(text);
        else {
            int q = std::stoi(text.substr(1));
            EXPECT_EQ(lastQ + 1, q) << "the other thread's sends in order, none lost";
            lastQ = q;
        }
    }
    EXPECT_EQ((std::vector<std::string>{"p1", "p2", "p3"}), mine);
}

// No server is launched, so the handle stays pending and the text can only be held in it.
TEST_F(Selection, ClosingWhilePendingDropsWhatWasHeld)
{
    Requester requester("requesters");
    Launch(requester, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    // Kept in a variable because its unique identifier is what ties "closeId" to the selection:
    // with no peer chosen yet, there is no peer number to name.
    Criterion criterion;
    ASSERT_EQ(S_OK, pool.Select(id, criterion));
    ASSERT_TRUE(Next(1, "id?"));
    requester.SendText(id, Message("never"), SendOptions());
    EXPECT_EQ(1u, getImpl(id)->CachedCount());
    EXPECT_EQ(S_OK, id.Close());
    EXPECT_EQ(0u, getImpl(id)->CachedCount());
    auto close = Next(1, "closeId");
    ASSERT_TRUE(close);
    EXPECT_EQ(Constraint::UniqueId(criterion), close->Json().ReadInteger("uniqueId"));
    EXPECT_EQ("servers", close->Json().ReadStringView("pool").ToStd());
    EXPECT_FALSE(close->Json().Exist("id")) << "no peer yet";
    EXPECT_EQ(E_FAIL, NodeId().Close());
}

// The hypervisor leaves the question unanswered, so it is the criterion's own time-out that ends
// the selection.
TEST_F(Selection, ASelectionTimeOutSendsCloseId)
{
    Requester requester("requesters");
    Launch(requester, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    Criterion criterion = Criterion::Timeout(1);
    ASSERT_EQ(S_OK, pool.Select(id, criterion));
    ASSERT_TRUE(Next(1, "id?"));
    auto close = hypervisor.Next(1, "closeId", 5000);
    ASSERT_TRUE(close);
    EXPECT_EQ(Constraint::UniqueId(criterion), close->Json().ReadInteger("uniqueId"));
    // The handle is closed already, before the hypervisor has replied to "closeId".
    EXPECT_EQ(kNodeIdClosed, id.GetStatus());
    // The hypervisor's end of it removes the selection.
    hypervisor.SendIdStatus(1, close->Json());
    // The pool's implementation is needed to see the selection itself, which outlasts the closed
    // handle until the hypervisor's status arrives.
    NodePoolImpl* impl = getImpl(pool);
    EXPECT_TRUE(waitUntil([&] { return impl->SelectionCount() == 0; }));
}

TEST_F(Selection, ASecondSelectionWithTheSameCriterionIsRefused)
{
    Requester requester("requesters");
    Launch(requester, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    Criterion criterion;
    NodeId first;
    NodeId second;
    ASSERT_EQ(S_OK, pool.Select(first, criterion));
    // A copy of a criterion keeps its unique identifier, so this counts as the same selection
    // while the first is still pending.
    EXPECT_EQ(E_FAIL, pool.Select(second, Criterion(criterion)));
    EXPECT_EQ(kNodeIdClosed, second.GetStatus()) << "the handle is unchanged";
    EXPECT_EQ(E_FAIL, pool.Select(second, Criterion::Identifier("")));
    // A pool that was never passed to Connect belongs to no node and cannot select.
    NodePool none;
    EXPECT_EQ(E_FAIL, none.Select(second, Criterion()));
}

TEST_F(Selection, AWaitingSendThatCanNoLongerBeAnsweredFails)
{
    Requester requester("requesters");
    Launch(requester, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = Next(1, "id?");
    ASSERT_TRUE(question);
    // Starts as S_OK so that the E_FAIL expected at the end can only come from the send.
    std::atomic<Result> rc{S_OK};
    std::atomic<bool> done{false};
    // The send blocks its thread, so it needs one of its own while the test goes on playing the
    // hypervisor.
    std::thread waiter([&] {
        rc = requester.SendTextAndWait(id, Message("lost"), waitFor(10000));
        done = true;
    });
    // Lets the request be held in the handle before the selection fails, which is the case under
    // test.
    ZOK::sleep(50);
    // The selection fails: nobody will answer the request held in the handle.
    hypervisor.SendIdStatus(1, question->Json());
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(E_FAIL, rc.load());
    EXPECT_EQ(kNodeIdClosed, id.GetStatus());
}

// If the node called the callback while holding a lock that Select also takes, the call inside
// would never return and reselected would keep its first value.
TEST_F(Selection, AStatusCallbackThatSelectsInItsOwnNodeDoesNotDeadlock)
{
    Requester requester("requesters");
    Launch(requester, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    NodeId again;
    // E_PENDING marks that the callback has not finished yet, and is what the wait below looks
    // for.
    std::atomic<Result> reselected{E_PENDING};
    ASSERT_EQ(S_OK, id.OnStatusChange([&](NodeId const&, StringView const&) {
        reselected = pool.Select(again, Criterion());
    }));
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = Next(1, "id?");
    ASSERT_TRUE(question);
    hypervisor.SendIdStatus(1, question->Json());
    EXPECT_TRUE(waitUntil([&] { return reselected.load() != E_PENDING; }));
    EXPECT_EQ(S_OK, reselected.load());
    // The second question shows that the selection made inside the callback really reached the
    // hypervisor, which leaves again pending and so in use.
    EXPECT_TRUE(Next(1, "id?"));
    // Registering on a handle in use is refused.
    EXPECT_EQ(E_FAIL, again.OnStatusChange([](NodeId const&, StringView const&) {}));
}

TEST_F(Selection, HandlesAcrossNodesAndPastTheirNode)
{
    Requester requester("requesters");
    Requester other("others");
    Launch(requester, 1);
    Launch(other, 2);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    // A handle belongs to the engine it was selected through. The send is refused outright and
    // nothing is held, as the count below shows.
    EXPECT_EQ(E_FAIL, other.SendText(id, Message("not mine"), SendOptions())) << "another node's engine";
    EXPECT_EQ(0u, getImpl(id)->CachedCount());
    // The top 8 bits (the generation) do not make another peer.
    Engine& engine = requester.GetImpl()->GetEngine();
    NodeId plain(engine, Client(ClientId::From(0, 5), nullptr));
    // Sets the top byte to 3 and leaves the rest as in plain, so the two differ in generation
    // only.
    NodeId later(engine, Client(ClientId::From(0, 5) | (3ull << 56), nullptr));
    EXPECT_TRUE(plain == later);
    // Ordering must agree with equality: as neither is less than the other, a std::map or std::set
    // treats them as one key.
    EXPECT_FALSE(plain < later || later < plain);
    EXPECT_FALSE(plain == NodeId(engine, Client(ClientId::From(0, 6), nullptr)));
}

TEST(NodeIdentifier, AHandleKeptPastItsNodeFailsHarmlessly)
{
    NoHypervisorContextImpl context;
    // Declared outside the inner block so that it outlives the node whose engine it refers to.
    NodeId kept;
    {
        RecordingNode server("server");
        Requester requester("requester");
        NodeSettings settings;
        ASSERT_EQ(S_OK, requester.Launch(context));
        NodePool pool;
        ASSERT_EQ(S_OK, requester.Connect("servers", pool));
        // A handle built straight from an engine and a client counts as connected at once, with no
        // selection and no hypervisor.
        kept = NodeId(requester.GetImpl()->GetEngine(), Client(ClientId::From(0, 3), nullptr));
        EXPECT_EQ(kNodeIdConnected, kept.GetStatus());
    }
    // The node is destroyed by now. From here on each call must notice that and report closed,
    // failure or an empty name instead of reaching into the engine.
    EXPECT_EQ(kNodeIdClosed, kept.GetStatus());
    EXPECT_FALSE(getImpl(kept)->Send(toHeader(false), Message("late").AsBinary(), nullptr, SendOptions()));
    EXPECT_EQ(E_FAIL, kept.Close());
    EXPECT_EQ("", kept.GetUniqueName());
}

// Writes a connected handle and reads it back. What is read is not a working connection but a new
// pending handle, which asks the hypervisor for the peer through "unserializeId".
TEST_F(Selection, TheBinaryFormRoundTrips)
{
    Requester requester("requesters");
    RecordingNode server("servers");
    Launch(requester, 1);
    Launch(server, 2);
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    Criterion criterion;
    ASSERT_EQ(S_OK, pool.Select(id, criterion));
    auto question = Next(1, "id?");
    ASSERT_TRUE(question);
    BinaryWriter early;
    EXPECT_EQ(E_FAIL, early.WriteNodeId(id)) << "not connected yet";
    hypervisor.SendConnect(1, Order("servers", 2, Listen(2, 2)));
    hypervisor.SendId(1, question->Json(), ClientId::From(0, 2));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    // Built from the hypervisor's uuid, then 1, then the criterion's unique identifier, joined by
    // slashes.
    EXPECT_EQ(hypervisor.Uuid() + "/1/" + std::to_string(Constraint::UniqueId(criterion)), id.GetUniqueName());
    BinaryWriter writer;
    ASSERT_EQ(S_OK, writer.WriteNodeId(id));
    BinaryReader reader(writer.CreateBinary(true));
    NodeId read;
    // The requester is passed in because the new handle needs a node to belong to and to send its
    // question through.
    ASSERT_EQ(S_OK, reader.ReadNodeId(read, requester));
    EXPECT_EQ(kNodeIdPending, read.GetStatus());
    auto unserialize = Next(1, "unserializeId");
    ASSERT_TRUE(unserialize);
    JSON::JIStream json = unserialize->Json();
    EXPECT_EQ(hypervisor.Uuid(), json.ReadStringView("uuid").ToStd());
    EXPECT_EQ("servers", json.ReadStringView("pool").ToStd());
    // Together with the 2 below this is the server as ClientId::From(0, 2) named it, so the peer
    // survived the round trip.
    EXPECT_EQ(0, json.ReadInteger("hypervisorId"));
    EXPECT_EQ(2, json.ReadInteger("id"));
    EXPECT_TRUE(json.Exist("uniqueId"));
    // Two bytes are too few for a written identifier, so reading must fail.
    BinaryReader shortReader(Message("xy").AsBinary());
    EXPECT_EQ(E_FAIL, shortReader.ReadNodeId(read, requester));
}

} // namespace
