// A node's link to its hypervisor over time: the web socket form of the link, dropping it
// and reconnecting on demand, delayed stops beside "webAdded"; identities peers claim;
// and the collectors, waits and broadcasts that work through a node.
#include "ZOKChannel.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKConnector.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKIPC.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKStopOptions.h"
#include "ZOKTestEngine.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"
#include "ZOKUrlInfos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::vector<std::string> namesFrom(TestHypervisor& hypervisor, int client)
{
    std::vector<std::string> names;
    for (HypervisorMessage const& m : hypervisor.MessagesFrom(client))
        if (m.name != "clientClosed")
            names.push_back(m.name == "publishError" ? "publishError:" + m.Json().ReadStringView("message").ToString()
                                                     : m.name);
    return names;
}

// A hypervisor reached by web socket: an engine of the tests' own that records what comes.
TEST(NodeLink, OverAWebSocketTheRegistrationHasNoPid)
{
    int port = 0;
    // Declared first: it outlives the engine that polls it.
    std::unique_ptr<WebSocketConnector> listener(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    TestEngine web("web hypervisor");
    web.connectors.Add(*listener);
    web.Run(true);
    ContextImpl context("ws://127.0.0.1:" + std::to_string(port), nullptr);
    {
        RecordingNode node("webbed");
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(waitUntil([&] { return web.interpreter.Count() >= 1; }));
        JSON::JIStream created;
        ASSERT_TRUE(created.Parse(web.interpreter.Texts()[0].c_str()));
        EXPECT_EQ("createNode", commandName(created).ToStd());
        EXPECT_FALSE(created.Exist("pid"));
        EXPECT_EQ(427250623, created.ReadInteger("revision"));
    }
}

// A hypervisor reached by web socket whose "setId" asks for the node's CAS ticket: the
// ticket overtakes what the node held, and a callback that fails is reported.
TEST(NodeLink, ATicketAskedForInSetIdOvertakesWhatWasHeld)
{
    for (bool ticketGiven : {true, false}) {
        SCOPED_TRACE(ticketGiven);
        int port = 0;
        std::unique_ptr<WebSocketConnector> listener(WebSocketConnector::Create(port, false, true));
        ASSERT_TRUE(listener);
        TestEngine web("web hypervisor");
        web.connectors.Add(*listener);
        web.interpreter.onMessage = [&](int, std::string const& text, Channel& channel) {
            if (text.find("\"createNode\"") == std::string::npos)
                return S_OK;
            JSON::JOStream credentials;
            credentials.Add("keyfortURL", "https://cas.example/cas");
            credentials.Add("waitingCredentials", true);
            JSON::JOStream setId;
            setId.Add("_", "setId");
            setId.Add("id", 1);
            setId.Add("uuid", "web-uuid");
            setId.Add("credentials", credentials);
            return web.engine->SendText(channel.GetImpl()->GetClient(), setId.ToMessage(), SendOptions());
        };
        web.Run(true);
        ContextImpl context("ws://127.0.0.1:" + std::to_string(port),
                            [ticketGiven](Granting const&, VEXUnicodeString& url, VEXUnicodeString& ticket) {
                                url = toString(std::string("https://app.example/"));
                                ticket = toString(std::string("ST-1"));
                                return ticketGiven ? S_OK : E_FAIL;
                            });
        NodeSettings settings;
        settings.SetTenant("acme-west");
        RecordingNode node("ticketed", settings);
        node.GetImpl()->PublishErrorWithoutLog("held before");
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
        ASSERT_TRUE(waitUntil([&] { return web.interpreter.Count() >= 3; }));
        auto texts = web.interpreter.Texts();
        std::vector<std::string> names;
        for (std::string const& text : texts) {
            JSON::JIStream json;
            json.Parse(text.c_str());
            names.push_back(commandName(json).ToString());
            if (names.back() == "proxyValidate") {
                EXPECT_EQ("https://app.example/", json.ReadStringView("serviceURL").ToStd());
                EXPECT_EQ("ST-1", json.ReadStringView("serviceTicket").ToStd());
                EXPECT_EQ("ACME", json.ReadStringView("tenant").ToStd());
            }
            if (names.back() == "publishError")
                names.back() += ":" + json.ReadStringView("message").ToString();
        }
        std::vector<std::string> expected = {"createNode", "proxyValidate",
                                             "publishError:A node from pool 'ticketed' held before"};
        if (!ticketGiven)
            expected = {"createNode", "publishError:A node from pool 'ticketed' held before",
                        "publishError:A node from pool 'ticketed' doesn't receive a S_OK from the "
                        "GetServiceUrlAndTicket call-back"};
        names.resize(std::min(names.size(), expected.size()));
        EXPECT_EQ(expected, names);
        node.Finish();
    }
}

class Linked : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hypervisor.Listening()); }
    void Launch(RecordingNode& node, int client)
    {
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    JSON::JIStream Listen(int client, int type) { return askToListen(hypervisor, client, type); }
    // Registered as clients 1 and 2, the requester selects in the servers' pool and is
    // joined to the server over a web socket while its selection waits: it may let go.
    void JoinOverWebSocket(RecordingNode& requester, RecordingNode& server, NodePool& pool, NodeId& id)
    {
        requester.onText = [](StringView const&, Channel&) { return S_OK; };
        Launch(requester, 1);
        Launch(server, 2);
        ASSERT_EQ(S_OK, requester.Connect("servers", pool));
        ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
        auto question = hypervisor.Next(1, "id?");
        ASSERT_TRUE(question);
        JSON::JIStream listen = Listen(2, 3);
        ConnectOrder order;
        order.pool = "servers";
        order.type = 3;
        order.peer = ClientId::From(0, 2);
        order.me = ClientId::From(0, 1);
        order.url = "ws://127.0.0.1:" + std::to_string(listen.ReadInteger("port"));
        ASSERT_TRUE(hypervisor.SendConnect(1, order));
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
        ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    }

    // The hypervisor passes the server's "webAdded" on to the requester, which drops its link.
    void PassWebAddedToTheRequester()
    {
        JSON::JOStream peerKeys;
        ClientId::Serialize(peerKeys, ClientId::From(0, 2));
        ASSERT_TRUE(hypervisor.SendCommand(1, "webAdded", peerKeys));
        ASSERT_TRUE(waitUntil([&] { return !hypervisor.IsConnected(1); }));
    }

    // A test may let the hypervisor go (and then no longer uses it).
    std::unique_ptr<TestHypervisor> owned = std::make_unique<TestHypervisor>();
    TestHypervisor& hypervisor = *owned;
    ContextImpl context{hypervisor.Url()};
};

TEST_F(Linked, ANodeThatMayDisconnectDropsItsLinkAndReconnectsOnDemand)
{
    RecordingNode requester("requesters");
    RecordingNode server("servers");
    NodePool pool;
    NodeId id;
    JoinOverWebSocket(requester, server, pool, id);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(requester.GetImpl()->MayDisconnect());
    // The server announces it; the hypervisor tells the requester, which drops the link.
    auto added = hypervisor.Next(2, "webAdded");
    ASSERT_TRUE(added);
    EXPECT_EQ(1, added->Json().ReadInteger("id"));
    ASSERT_NO_FATAL_FAILURE(PassWebAddedToTheRequester());
    EXPECT_FALSE(requester.IsStopped()) << "a node that may disconnect goes on";
    EXPECT_EQ(0u, requester.GetImpl()->GetGeneration());
    // Closed now, the selection ends with the peer itself, which tells the hypervisor.
    size_t const selections = getImpl(pool)->SelectionCount();
    EXPECT_EQ(S_OK, id.Close());
    auto removed = hypervisor.Next(2, "webRemoved");
    ASSERT_TRUE(removed);
    EXPECT_EQ(1, removed->Json().ReadInteger("id"));
    EXPECT_TRUE(waitUntil([&] { return getImpl(pool)->SelectionCount() == selections - 1; }));
    // Meanwhile: held for the next link.
    requester.GetImpl()->PublishError("meanwhile");
    // A new selection reconnects: start-up again, a new registration, then what was held.
    NodeId second;
    ASSERT_EQ(S_OK, pool.Select(second, Criterion()));
    EXPECT_EQ(1u, requester.GetImpl()->GetGeneration());
    ASSERT_TRUE(hypervisor.WaitForClient(3));
    ASSERT_TRUE(hypervisor.Next(3, "id?"));
    auto names = namesFrom(hypervisor, 3);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ("createNode", names[0]);
    EXPECT_EQ("publishError:A node from pool 'requesters' meanwhile", names[1]);
    EXPECT_EQ("id?", names[2]);
    EXPECT_EQ(1, requester.hypervisorConnects.load()) << "the second setId does not call it again";
    EXPECT_EQ(3, requester.GetImpl()->GetNodeId());
}

// A selection that must reconnect and cannot fails: its "id?" would wait for a link for good.
// What it publishes reaches the application's error handler with the node mutex released,
// so that the handler may use the node from any thread.
TEST_F(Linked, ASelectionThatCannotReconnectFails)
{
    std::mutex textsMutex;
    std::vector<std::string> texts;
    std::atomic<int> blocked{0};
    std::atomic<int> taken{0};
    RecordingNode requester("requesters");
    RecordingNode server("servers");
    NodePool pool;
    NodeId id;
    JoinOverWebSocket(requester, server, pool, id);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(hypervisor.Next(2, "webAdded"));
    ASSERT_NO_FATAL_FAILURE(PassWebAddedToTheRequester());
    owned.reset();   // nothing listens there any more
    context.RegisterErrors([&](StringView const& header, StringView const& message) {
        int const before = taken.load();
        {
            std::lock_guard lock(textsMutex);
            texts.push_back(header.ToString() + message.ToString());
        }
        // Another thread takes the node mutex (GetIdentifier does) without waiting for
        // this handler to return.
        std::thread([&] {
            requester.GetImpl()->GetIdentifier();
            taken.fetch_add(1);
        }).detach();
        if (!waitUntil([&] { return taken.load() > before; }, 1000))
            blocked.fetch_add(1);
    });
    NodeId second;
    EXPECT_EQ(E_FAIL, pool.Select(second, Criterion()));
    EXPECT_EQ(kNodeIdClosed, second.GetStatus()) << "the handle is left as it was";
    EXPECT_FALSE(getImpl(pool)->HasPending());
    EXPECT_FALSE(requester.IsStopped());
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(textsMutex);
        return taken.load() == static_cast<int>(texts.size());
    }));
    {
        std::lock_guard lock(textsMutex);
        EXPECT_NE(texts.end(), std::find_if(texts.begin(), texts.end(), [](std::string const& text) {
                      return text.find("can't start. No Hypervisor was found listening on ") != std::string::npos;
                  }));
    }
    EXPECT_EQ(0, blocked.load());
    context.RegisterErrors(nullptr);
}

// The tenant a reconnecting start reads and writes on the selecting thread is the one a
// peer's identity check fills in on the compute thread. A stress test: the race shows
// under ThreadSanitizer.
TEST_F(Linked, AReconnectionBesideAPeersIdentityCheck)
{
    NodeSettings settings;
    settings.SetTenant("acme-west");
    RecordingNode requester("requesters", settings);
    RecordingNode server("servers");
    RecordingNode other("others");
    NodePool pool;
    NodeId id;
    JoinOverWebSocket(requester, server, pool, id);
    if (HasFatalFailure())
        return;
    Launch(other, 3);
    ASSERT_TRUE(hypervisor.Next(2, "webAdded"));
    ASSERT_NO_FATAL_FAILURE(PassWebAddedToTheRequester());
    JSON::JOStream credentials;
    credentials.Add("cas:user", "alice");
    JSON::JOStream onBehalf;
    onBehalf.Add("host", "acme-1");
    onBehalf.Add("credentials", credentials);
    JSON::JOStream me;
    ClientId::Serialize(me, ClientId::From(0, 1));
    JSON::JOStream order;
    order.Add("_", "connect!");
    order.Add("pool", "others");
    order.Add("type", 0);
    ClientId::Serialize(order, ClientId::From(0, 3));
    order.Add("name", me);
    order.Add("onBehalf", onBehalf);
    std::string const text = order.ToString();
    NodeImpl& impl = *requester.GetImpl();
    NodeId second;
    // The order is handled on a thread of the test's, just before the selection: nothing
    // but the node mutex could order the two.
    std::thread checking([&] {
        Channel channel;
        impl.OnText(0, Client::Internal(), StringView(text), channel);
    });
    ZOK::sleep(20);
    EXPECT_EQ(S_OK, pool.Select(second, Criterion()));
    checking.join();
    EXPECT_EQ(1u, impl.GetGeneration());
    EXPECT_EQ("ACME", impl.GetSettings().tenant);
    EXPECT_TRUE(impl.GetEngine().FindClient(ClientId::From(0, 3)).IsValid()) << "the peer passed the check";
}

// A web socket transport that only says what it is.
class WebLike : public IPC {
public:
    bool Send(Output&) override { return true; }
    bool IsWebSocket() const override { return true; }
};

// The I/O thread tells the hypervisor of a closed web socket peer while it holds the
// clients' lock; a selection that reconnects holds the node mutex while it adds the new
// link to the clients. Neither waits for the other.
TEST_F(Linked, AClosedWebPeerIsReportedWhileASelectionReconnects)
{
    RecordingNode requester("requesters");
    RecordingNode server("servers");
    NodePool pool;
    NodeId id;
    JoinOverWebSocket(requester, server, pool, id);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(hypervisor.Next(2, "webAdded"));
    ASSERT_NO_FATAL_FAILURE(PassWebAddedToTheRequester());

    NodeImpl& impl = *requester.GetImpl();
    Client closed(ClientId::From(0, 77), new WebLike());
    std::promise<void> reported;
    std::future<void> done = reported.get_future();
    std::thread selecting;
    NodeId second;
    std::thread io([&] {
        std::lock_guard clientsLock(impl.GetEngine().GetClients().Mutex());
        selecting = std::thread([&] { pool.Select(second, Criterion()); });
        ZOK::sleep(300);   // the selection is reconnecting, waiting for the clients
        impl.ClientClosed(closed);
        reported.set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the closed peer's report and the reconnection wait for each other";
        std::fflush(nullptr);
        std::_Exit(1);   // both threads are stuck for good
    }
    io.join();
    selecting.join();
    EXPECT_EQ(1u, impl.GetGeneration());
    ASSERT_TRUE(hypervisor.WaitForClient(3));
    auto removed = hypervisor.Next(3, "webRemoved");
    ASSERT_TRUE(removed);
    EXPECT_EQ(77, removed->Json().ReadInteger("id"));
    EXPECT_TRUE(removed->Json().ReadBoolean("force"));
}

// "webAdded" looks for waiting selections and drops the link as one step under the node
// mutex: a selection made in between would send its "id?" on the link being dropped. The
// handler is held on the clients' lock (which it takes once it has looked at the pools)
// while another thread selects.
TEST_F(Linked, ASelectionMadeWhileWebAddedIsHandledGoesOnALiveLink)
{
    RecordingNode requester("requesters");
    RecordingNode server("servers");
    NodePool pool;
    NodeId id;
    JoinOverWebSocket(requester, server, pool, id);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(hypervisor.Next(2, "webAdded"));
    NodeImpl& impl = *requester.GetImpl();
    JSON::JOStream added;
    added.Add("_", "webAdded");
    ClientId::Serialize(added, ClientId::From(0, 2));
    std::string const text = added.ToString();
    NodeId second;
    std::thread handling;
    std::thread selecting;
    {
        std::lock_guard clientsLock(impl.GetEngine().GetClients().Mutex());
        handling = std::thread([&] {
            Channel channel;
            impl.OnText(0, Client(ClientId::From(0, ClientId::kHypervisor), nullptr), StringView(text), channel);
        });
        ZOK::sleep(300);   // the handler has looked at the pools and waits for the clients
        selecting = std::thread([&] { pool.Select(second, Criterion()); });
        ZOK::sleep(300);
    }
    handling.join();
    selecting.join();
    Client link = impl.Link();
    EXPECT_TRUE(getImpl(link)->transport.load() && !link.IsClosed()) << "dropped under a waiting selection";
    ASSERT_TRUE(hypervisor.WaitForClient(3, 3000)) << "the selection did not reconnect";
    EXPECT_TRUE(hypervisor.Next(3, "id?", 3000));
}

// A node that overrides the stopping callback goes on through delayed stops.
class Enduring : public RecordingNode {
public:
    using RecordingNode::RecordingNode;
    // Joined here: the engine may still call the override while the base part is destroyed.
    ~Enduring() override { Finish(); }
    Result OnHypervisorStopping(StoppingInfos const&) override
    {
        stoppings.fetch_add(1);
        return S_OK;
    }
    std::atomic<int> stoppings{0};
};

TEST_F(Linked, DelayedStopsWhileWebAddedIsHandled)
{
    Enduring node("enduring");
    Launch(node, 1);
    NodePool pool;
    ASSERT_EQ(S_OK, node.Connect("servers", pool));
    constexpr int kRounds = 200;
    JSON::JOStream keys;
    ClientId::Serialize(keys, ClientId::From(0, 77));
    std::thread stops([&] {
        for (int i = 0; i < kRounds; ++i)
            hypervisor.SendStop(1, StopOptions::kDelayed, 5);
    });
    for (int i = 0; i < kRounds; ++i)
        hypervisor.SendCommand(1, "webAdded", keys);
    stops.join();
    EXPECT_TRUE(waitUntil([&] { return node.stoppings.load() == kRounds; }, 20000)) << node.stoppings.load();
    EXPECT_FALSE(node.IsStopped());
    auto ping = askNode(hypervisor.GetEngine(), 1, R"({"_":"ping"})");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(waitUntil([&] { return ping->ended.load(); }));
}

TEST_F(Linked, ANodeThatOverridesNothingStopsAtOnceWhenToldToStopLater)
{
    struct Plain : Node {
        Plain() : Node("plain") {}
    } plain;
    ASSERT_EQ(S_OK, plain.GetImpl()->ExecuteAsync(context, plain.GetImpl(), nullptr));
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    ASSERT_TRUE(hypervisor.Next(1, "createNode"));
    ASSERT_TRUE(hypervisor.SendStop(1, StopOptions::kDelayed, 30));
    EXPECT_TRUE(waitUntil([&] { return plain.IsStopped(); }));
    plain.GetImpl()->Join();
}

// A peer's own "onBehalf" on a socket proves nothing: the application sees no user.
TEST_F(Linked, AnIdentityClaimedByAPeerIsNotGranted)
{
    RecordingNode server("servers");
    Launch(server, 1);
    JSON::JIStream listen = Listen(1, 2);
    ASSERT_GT(listen.ReadInteger("port"), 0);
    TestEngine peer("claimer");
    peer.Run(true);
    Client client = peer.engine->Connect(ClientId::From(0, 1), "127.0.0.1", listen.ReadInteger("port"), false);
    ASSERT_TRUE(client.IsValid());
    ASSERT_FALSE(client.IsClosed());
    JSON::JOStream onBehalf;
    onBehalf.Add("host", "acme-1");
    JSON::JOStream credentials;
    credentials.Add("cas:user", "mallory");
    onBehalf.Add("credentials", credentials);
    JSON::JOStream setPool;
    setPool.Add("_", "setPool");
    setPool.Add("pool", "claimers");
    setPool.Add("hypervisorId", 0);
    setPool.Add("id", 9);
    setPool.Add("onBehalf", onBehalf);
    peer.engine->PushOutput(client, toHeader(false, 0, kMessagePeerCommand), setPool.ToMessage().AsBinary(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return server.nodeConnects.load() == 1; }));
    EXPECT_EQ((std::vector<std::string>{""}), server.ConnectedUsers());
}

// A peer cannot take the identifier another live peer holds: its "setPool" is dropped and
// reported, and what it sends is not seen as the other's. Once that peer's connection is
// closed, a peer coming back under the identifier takes it.
TEST_F(Linked, APeerCannotTakeTheIdentifierOfALivePeer)
{
    RecordingNode server("servers");
    std::mutex mutex;
    std::vector<std::pair<std::string, unsigned long long>> seen;
    server.onText = [&](StringView const& text, Channel& channel) {
        std::lock_guard lock(mutex);
        seen.emplace_back(text.ToString(), channel.GetId().GetClientId());
        return S_OK;
    };
    auto seenFrom = [&](std::string const& text) {
        std::lock_guard lock(mutex);
        for (auto const& [t, from] : seen)
            if (t == text)
                return from;
        return ~0ull;
    };
    Launch(server, 1);
    JSON::JIStream listen = Listen(1, 2);
    int const port = listen.ReadInteger("port");
    ASSERT_GT(port, 0);
    TestEngine peers("claimers");
    peers.Run(true);
    JSON::JOStream setPool;
    setPool.Add("_", "setPool");
    setPool.Add("pool", "claimers");
    setPool.Add("hypervisorId", 0);
    setPool.Add("id", 9);
    Binary const introduction = setPool.ToMessage().AsBinary();
    unsigned long long const nine = ClientId::From(0, 9);
    auto connect = [&](int local) {
        Client client = peers.engine->Connect(ClientId::From(0, local), "127.0.0.1", port, false);
        EXPECT_TRUE(client.IsValid() && !client.IsClosed());
        peers.engine->PushOutput(client, toHeader(false, 0, kMessagePeerCommand), introduction, nullptr);
        return client;
    };
    auto say = [&](Client const& client, char const* text) {
        peers.engine->PushOutput(client, toHeader(false), Message(text).AsBinary(), nullptr);
    };
    Client real = connect(1);
    ASSERT_TRUE(waitUntil([&] { return server.nodeConnects.load() == 1; }));
    Client impostor = connect(2);
    auto refused = [&] {
        return !!hypervisor.WaitForMessage(
            [](HypervisorMessage const& m) {
                return m.name == "publishError" &&
                       m.Json().ReadStringView("message").ToString().find(
                           R"(received an invalid message: {"_":"setPool")") != std::string::npos;
            },
            2000);
    };
    EXPECT_TRUE(refused());
    say(impostor, "from the impostor");
    ASSERT_TRUE(waitUntil([&] { return seenFrom("from the impostor") != ~0ull; }));
    EXPECT_NE(nine, seenFrom("from the impostor") & 0x00FFFFFFFFFFFFFFull);
    // The real peer goes; coming back under its identifier, it is that peer again.
    peers.engine->ClientRemoved(real);
    real = Client();   // the last handle: the connection closes with the record
    ASSERT_TRUE(waitUntil([&] { return server.GetImpl()->GetEngine().FindClient(nine).IsClosed(); }));
    Client back = connect(3);
    say(back, "back again");
    ASSERT_TRUE(waitUntil([&] { return seenFrom("back again") != ~0ull; }));
    EXPECT_EQ(nine, seenFrom("back again") & 0x00FFFFFFFFFFFFFFull);
    EXPECT_EQ(2, server.nodeConnects.load()) << "introduced again, not taken for its closed record";
}

// ---- what works through a node: collectors, waits, publications, broadcasts

class Answers : public Results {
public:
    Answers(Node& node, std::shared_ptr<std::vector<std::string>> texts, std::shared_ptr<std::atomic<bool>> joined)
        : Results(node), texts_(std::move(texts)), joined_(std::move(joined))
    {
    }
    Result OnText(StringView const& text, Channel&) override
    {
        texts_->push_back(text.ToString());
        return S_OK;
    }
    Result Join() override
    {
        joined_->store(true);
        return S_OK;
    }

private:
    std::shared_ptr<std::vector<std::string>> texts_;
    std::shared_ptr<std::atomic<bool>> joined_;
};

class ThroughANode : public ::testing::Test {
protected:
    void SetUp() override
    {
        NodeSettings settings;
        settings.SetConnectionType(ConnectionType::Socket).SetSocketRange("0").SetOnlyLocal();
        server = std::make_unique<RecordingNode>("server", settings);
        requester = std::make_unique<RecordingNode>("requester");
        // Chosen before the nodes run: a test flips the flag, not the function.
        requester->onText = [this](StringView const& text, Channel& channel) {
            return publications.load() ? channel.AnswerText(Message("read:" + text.ToString())) : S_OK;
        };
        server->onText = [this](StringView const& text, Channel& channel) {
            return publications.load() ? S_OK : channel.AnswerText(Message("echo:" + text.ToString()));
        };
        ASSERT_EQ(S_OK, server->Launch(context));
        ASSERT_EQ(S_OK, requester->Launch(context));
        url = server->GetImpl()->GetUrl(kConnectionSocket);
        ASSERT_EQ(S_OK, requester->GetImpl()->ConnectNode(url, id));
        ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    }
    void TearDown() override
    {
        requester.reset();
        server.reset();
    }

    NoHypervisorContextImpl context;
    std::unique_ptr<RecordingNode> server;
    std::unique_ptr<RecordingNode> requester;
    std::string url;
    NodeId id;
    std::atomic<bool> publications{false};
};

TEST_F(ThroughANode, ACollectorOnTheNodesEngineGetsTheAnswersAndItsJoin)
{
    auto texts = std::make_shared<std::vector<std::string>>();
    auto joined = std::make_shared<std::atomic<bool>>(false);
    {
        Multiplexer multiplexer(new Answers(*requester, texts, joined));
        ASSERT_EQ(S_OK, multiplexer.SendText(id, Message("collected"), SendOptions()));
    }
    ASSERT_TRUE(waitUntil([&] { return joined->load(); }));
    EXPECT_EQ((std::vector<std::string>{"echo:collected"}), *texts);
}

TEST_F(ThroughANode, ASignalerOnTheNodeWakesItsWaiter)
{
    auto data = std::make_shared<SignalerData>();
    std::shared_ptr<SignalerData> waited = data;
    {
        Multiplexer multiplexer(new Signaler(*requester, data));
        ASSERT_EQ(S_OK, multiplexer.SendText(id, Message("signalled"), SendOptions()));
    }
    EXPECT_EQ(S_OK, waited->WaitFor(5000));
    EXPECT_EQ(0, waited->GetValue());
    auto got = requester->Texts();
    EXPECT_NE(std::find(got.begin(), got.end(), "echo:signalled"), got.end());
}

TEST_F(ThroughANode, APublicationWaitsForItsSubscribers)
{
    ASSERT_EQ(S_OK, requester->Subscribe(id, Message("news"), TraceContext::none));
    Engine& serverEngine = server->GetImpl()->GetEngine();
    ASSERT_TRUE(waitUntil([&] {
        return serverEngine.EmitBinary(Message("news").AsBinary(), Message("probe").AsBinary(), EmitOptions()) == S_OK;
    }));
    publications = true;
    EXPECT_EQ(S_OK, serverEngine.EmitBinaryAndWait(*server, Message("news").AsBinary(), Message("today").AsBinary(),
                                                   EmitOptions()));
    auto got = server->Texts();
    EXPECT_NE(std::find(got.begin(), got.end(), "read:today"), got.end());
}

TEST_F(ThroughANode, ADelayedStopIsAnnouncedToThePoolsPeers)
{
    requester->GetImpl()->StopPending(12);
    EXPECT_TRUE(waitUntil([&] { return server->peerStoppingDelay.load() == 12; }));
}

TEST_F(ThroughANode, ABroadcastReachesThePoolsPeers)
{
    auto texts = std::make_shared<std::vector<std::string>>();
    auto joined = std::make_shared<std::atomic<bool>>(false);
    NodePoolImpl* pool = requester->GetImpl()->GetNodePool(url);
    ASSERT_TRUE(pool);
    {
        Multiplexer multiplexer(new Answers(*requester, texts, joined));
        ASSERT_EQ(S_OK, pool->BroadcastBinary(Message("to all").AsBinary(), multiplexer));
    }
    ASSERT_TRUE(waitUntil([&] { return joined->load(); }));
    EXPECT_EQ((std::vector<std::string>{"echo:to all"}), *texts);
}

} // namespace
