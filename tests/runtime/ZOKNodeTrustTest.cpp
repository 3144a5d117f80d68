// A node among strangers: it ends with its hypervisor, and every peer speaks only for
// itself (answers, selections, pools and identities stay with the peers the hypervisor
// brokered).
#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKInterruption.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKMessageBalancer.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKOutgoing.h"
#include "ZOKSocket.h"
#include "ZOKTestEngine.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// ---- the hypervisor goes

TEST(NodeTrust, ANodeStopsWhenItsHypervisorLinkCloses)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context(hypervisor.Url());
    RecordingNode node("orphan");
    ASSERT_EQ(S_OK, node.Launch(context));
    ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    hypervisor.Disconnect(1);
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }, 2000));
}

// The link breaks inside a frame: a raw hypervisor registers the node, sends the start of
// a frame and closes.
TEST(NodeTrust, ANodeStopsWhenItsHypervisorLinkClosesMidFrame)
{
    TestListener listener;
    ContextImpl context("127.0.0.1:" + std::to_string(listener.Port()));
    RecordingNode node("orphan");
    Result rc = E_FAIL;
    std::thread launch([&] { rc = node.Launch(context); });
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    {
        Socket socket(fd, nullptr);
        ASSERT_EQ(6u, receiveAll(socket, 6).size());
        ASSERT_TRUE(socket.FullSend(kPingAnswer, sizeof kPingAnswer));
        launch.join();
        ASSERT_EQ(S_OK, rc);
        std::string const setId = std::string(1, '\0') + R"({"_":"setId","id":1,"uuid":"u"})";
        std::string frame = std::string(1, char(0x82)) + char(setId.size()) + setId;
        // Announces 100 bytes and brings 3.
        frame += std::string(1, char(0x82)) + char(100) + "abc";
        ASSERT_TRUE(socket.FullSend(frame.data(), frame.size()));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }, 2000));
}

// A pool that asked to meet all its members sends its join message to the peer that comes
// to its socket listener as the hypervisor's "listen?" announced it.
TEST(NodeTrust, AnAnnouncedSocketPeerIsSentThePoolsJoinMessage)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    RecordingNode member{"members"};
    RecordingNode peer{"members"};
    member.onText = peer.onText = [](StringView const&, Channel&) { return S_OK; };
    ASSERT_EQ(S_OK, member.Launch(context));
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    ASSERT_EQ(S_OK, peer.Launch(context));
    ASSERT_TRUE(hypervisor.WaitForClient(2));
    NodePool pool;
    NodePool peerPool;
    ASSERT_EQ(S_OK, member.Connect("members", pool));
    ASSERT_EQ(S_OK, peer.Connect("members", peerPool));
    ASSERT_EQ(S_OK, getImpl(pool)->ConnectToAll(Message("join").AsBinary(), Message("leave").AsBinary()));
    JSON::JIStream answer = askToListen(hypervisor, 1, 2, ClientId::From(0, 2));
    ASSERT_GT(answer.ReadInteger("port"), 0);
    ConnectOrder order;
    order.pool = "members";
    order.peer = ClientId::From(0, 1);
    order.me = ClientId::From(0, 2);
    order.port = answer.ReadInteger("port");
    ASSERT_TRUE(hypervisor.SendConnect(2, order));
    EXPECT_TRUE(waitUntil([&] { return peer.Texts() == std::vector<std::string>{"join"}; }));
}

// ---- peers speak for themselves

// A server that keeps every request unanswered, and a requester (client 1) of it (client
// 2), which the hypervisor asks to listen by socket as well: a stranger can reach it.
class Strangers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hypervisor.Listening());
        requester.onText = [](StringView const&, Channel&) { return S_OK; };
        server.onText = [this](StringView const&, Channel& channel) {
            std::lock_guard lock(heldMutex);
            held.push_back(channel);
            return S_OK;
        };
        Launch(requester, 1);
        Launch(server, 2);
        JSON::JIStream listen = askToListen(hypervisor, 1, 2);
        requesterPort = listen.ReadInteger("port");
        ASSERT_GT(requesterPort, 0);
        stranger.Run(true);
    }
    void TearDown() override
    {
        std::lock_guard lock(heldMutex);
        held.clear();
    }
    void Launch(RecordingNode& node, int client)
    {
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    // The requester selects the server, which listens by socket.
    void Select(NodeId& id)
    {
        ASSERT_EQ(S_OK, requester.Connect("servers", pool));
        ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
        auto question = hypervisor.Next(1, "id?");
        ASSERT_TRUE(question);
        ASSERT_TRUE(ConnectToTheServer());
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
        ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    }
    // The server listens by socket and the requester is told to connect to it.
    bool ConnectToTheServer()
    {
        JSON::JIStream listen = askToListen(hypervisor, 2, 2);
        ConnectOrder order;
        order.pool = "servers";
        order.type = 2;
        order.peer = ClientId::From(0, 2);
        order.me = ClientId::From(0, 1);
        order.port = listen.ReadInteger("port");
        return order.port > 0 && hypervisor.SendConnect(1, order);
    }
    // The stranger's connection to the requester's listener.
    Client Reach()
    {
        return stranger.engine->Connect(ClientId::From(0, 1), "127.0.0.1", requesterPort, false);
    }
    // The stranger reaches the requester and introduces itself as the server (0, 2).
    void ClaimTheServer(Client& rogue)
    {
        rogue = Reach();
        ASSERT_TRUE(rogue.IsValid());
        stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessagePeerCommand),
                                    Message(R"({"_":"setPool","pool":"servers","hypervisorId":0,"id":2})").AsBinary(),
                                    nullptr);
        ASSERT_TRUE(waitUntil([&] { return requester.nodeConnects.load() == 1; }));
    }
    size_t Held()
    {
        std::lock_guard lock(heldMutex);
        return held.size();
    }
    size_t Published(std::string const& part)
    {
        size_t n = 0;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(1))
            n += m.name == "publishError" &&
                 m.Json().ReadStringView("message").ToString().find(part) != std::string::npos;
        return n;
    }

    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
    RecordingNode requester{"requesters"};
    RecordingNode server{"servers"};
    NodePool pool;
    TestEngine stranger{"stranger"};
    int requesterPort = 0;
    std::mutex heldMutex;
    std::vector<Channel> held;
};

// Answers and ends of answers for every early request identifier, from a peer the
// requests never went to, neither answer nor end them.
TEST_F(Strangers, OnlyThePeerARequestWentToAnswersOrEndsIt)
{
    NodeId id;
    Select(id);
    auto waited = std::async(std::launch::async,
                             [&] { return requester.SendTextAndWaitWithTimeout(id, Message("question"), 10000); });
    ASSERT_TRUE(waitUntil([&] { return Held() == 1; }));
    Client rogue = Reach();
    ASSERT_TRUE(rogue.IsValid());
    for (int request = 0; request < 8; ++request) {
        stranger.engine->PushOutput(rogue, toHeader(false, request, kMessageAnswer), Message("forged").AsBinary(),
                                    nullptr);
        stranger.engine->PushOutput(rogue, toHeader(true, request, kMessageEndOfAnswers), Binary(), nullptr);
    }
    // The live request's answer and end are reported; the others name no request.
    EXPECT_TRUE(waitUntil([&] { return Published("received an invalid message: ") == 2; }));
    EXPECT_EQ(1u, Published("received an invalid message: forged"));
    EXPECT_EQ(std::future_status::timeout, waited.wait_for(std::chrono::milliseconds(0)));
    // The server's own answer ends the wait.
    {
        std::lock_guard lock(heldMutex);
        held.front().AnswerText(Message("genuine"));
        held.clear();
    }
    EXPECT_EQ(S_OK, waited.get());
    EXPECT_EQ((std::vector<std::string>{"genuine"}), requester.Texts());
}

// An introduction that leaves out a key of its identifier speaks for no other client:
// not the selected server (0, 2), not the hypervisor link.
TEST_F(Strangers, AnIntroductionWithoutBothKeysIsInvalid)
{
    NodeId id;
    Select(id);
    char const* const claims[] = {
        R"({"_":"setPool","pool":"servers","id":2,"canDisconnect":true})",
        R"({"_":"setPool","pool":"servers","id":-2,"canDisconnect":true})",
        R"({"_":"setPool","pool":"servers","hypervisorId":0,"canDisconnect":true})",
    };
    for (char const* claim : claims) {
        SCOPED_TRACE(claim);
        Client rogue = Reach();
        ASSERT_TRUE(rogue.IsValid());
        stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessagePeerCommand), Message(claim).AsBinary(),
                                    nullptr);
        EXPECT_TRUE(waitUntil([&] { return Published(std::string("received an invalid message: ") + claim) == 1; }));
    }
    std::vector<HypervisorMessage> const sent = hypervisor.MessagesFrom(1);
    EXPECT_EQ(0, std::count_if(sent.begin(), sent.end(), [](HypervisorMessage const& m) { return m.name == "webAdded"; }));
    // The selection still reaches the server.
    ASSERT_EQ(S_OK, requester.SendText(id, Message("still mine"), SendOptions()));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
}

// A refused introduction is quoted, not copied: its ticket masked, its line break escaped.
TEST_F(Strangers, ARefusedIntroductionIsQuotedWithoutItsTicket)
{
    ErrorLog errors(context);
    Client rogue = Reach();
    ASSERT_TRUE(rogue.IsValid());
    std::string const claim = "{\"_\":\"setPool\",\n\"hypervisorId\":0,\"id\":-2,\"subMessage\":"
                              "{\"_\":\"proxyValidate\",\"serviceTicket\":\"ST-1-secret\"}}";
    stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessagePeerCommand), Message(claim).AsBinary(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return Published("received an invalid message: ") == 1; }));
    ASSERT_TRUE(errors.WaitFor("received an invalid message: "));
    std::vector<std::string> texts = errors.Texts();
    for (HypervisorMessage const& m : hypervisor.MessagesFrom(1))
        if (m.name == "publishError")
            texts.push_back(m.Json().ReadStringView("message").ToString());
    for (std::string const& text : texts) {
        if (text.find("invalid message") == std::string::npos)
            continue;
        SCOPED_TRACE(text);
        EXPECT_EQ(std::string::npos, text.find("ST-1-secret"));
        EXPECT_NE(std::string::npos, text.find(R"("serviceTicket":"**")"));
        EXPECT_NE(std::string::npos, text.find("{\"_\":\"setPool\",\\u000a\"hypervisorId\""));
        EXPECT_EQ(std::string::npos, text.find('\n', text.find("invalid message")));
    }
}

// What a peer asks to be kept for its disconnection is bounded, in count and in bytes: the
// first messages are kept and handed on when it goes, the rest dropped.
TEST_F(Strangers, MessagesKeptForADisconnectionAreBounded)
{
    struct Case {
        int sent;
        size_t size;
        size_t kept;
    } const cases[] = {{1200, 16, 1000}, {4, 400 * 1024, 2}};
    int peer = 70;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        size_t const before = requester.Texts().size();
        Client rogue = Reach();
        ASSERT_TRUE(rogue.IsValid());
        std::string const claim =
            R"({"_":"setPool","pool":"strangers","hypervisorId":0,"id":)" + std::to_string(++peer) + "}";
        stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessagePeerCommand), Message(claim).AsBinary(),
                                    nullptr);
        for (int i = 0; i < c.sent; ++i)
            stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessageStoreOnDisconnect),
                                        Message(std::string(c.size, 'k')).AsBinary(), nullptr);
        // A plain message behind them: once it arrived, they all did.
        stranger.engine->PushOutput(rogue, toHeader(false), Message("last").AsBinary(), nullptr);
        ASSERT_TRUE(waitUntil([&] { return requester.Texts().size() == before + 1; }));
        ASSERT_TRUE(hypervisor.SendClientRemoved(1, ClientId::From(0, peer)));
        EXPECT_TRUE(waitUntil([&] { return requester.Texts().size() >= before + 1 + c.kept; }));
        ZOK::sleep(50);
        EXPECT_EQ(before + 1 + c.kept, requester.Texts().size());
    }
}

// A stranger that claims, before the selection, the identifier the hypervisor will select
// gets neither the selection nor the sends, whatever comes first, "connect!" or "id!".
class Capture : public Strangers, public ::testing::WithParamInterface<bool> {};

TEST_P(Capture, AClaimNobodyAnnouncedCapturesNoSelection)
{
    bool const connectFirst = GetParam();
    Client rogue;
    ASSERT_NO_FATAL_FAILURE(ClaimTheServer(rogue));
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    if (!connectFirst) {
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
        ZOK::sleep(50);
        EXPECT_EQ(kNodeIdPending, id.GetStatus()) << "the claimer answers no selection";
    }
    ASSERT_TRUE(ConnectToTheServer());
    if (connectFirst) {
        ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
    }
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_EQ(S_OK, requester.SendText(id, Message("for the server"), SendOptions()));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return rogue.IsClosed(); })) << "the claimer lost the identity";
    auto const got = stranger.interpreter.Texts();
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "for the server"));
}

INSTANTIATE_TEST_SUITE_P(Orders, Capture, ::testing::Values(true, false),
                         [](auto const& info) { return std::string(info.param ? "ConnectFirst" : "IdFirst"); });

// Roles swapped: the selecting node listens by web socket, and the "listen?" names the peer
// that will connect: that peer's introduction answers the selection.
TEST_F(Strangers, AnAnnouncedArrivalAnswersASelection)
{
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    JSON::JIStream answer = askToListen(hypervisor, 1, 3, ClientId::From(0, 2));
    ASSERT_GT(answer.ReadInteger("port"), 0);
    ConnectOrder order;
    order.pool = "requesters";
    order.type = 3;
    order.peer = ClientId::From(0, 1);
    order.me = ClientId::From(0, 2);
    order.url = "ws://127.0.0.1:" + std::to_string(answer.ReadInteger("port"));
    ASSERT_TRUE(hypervisor.SendConnect(2, order));
    ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_EQ(S_OK, requester.SendText(id, Message("to the server"), SendOptions()));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
}

// Roles swapped over a link only a peer sent here can reach (in-process, shared memory):
// no "listen?" names the peer that comes, and the hypervisor's "id!" alone answers the
// selection with that peer's introduction.
class PrivateArrival : public Strangers, public ::testing::WithParamInterface<int> {};

TEST_P(PrivateArrival, AnIntroductionOverAPrivateLinkAnswersASelection)
{
    int const type = GetParam();
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    JSON::JIStream listen = askToListen(hypervisor, 1, type);
    ConnectOrder order;
    order.pool = "requesters";
    order.type = type;
    order.peer = ClientId::From(0, 1);
    order.me = ClientId::From(0, 2);
    order.shm = listen.ReadUnsigned("shm");
    ASSERT_TRUE(hypervisor.SendConnect(2, order));
    // Introduced, in the pool it names.
    ASSERT_TRUE(waitUntil([&] { return requester.GetImpl()->GetEngine().FindClient(ClientId::From(0, 2)).GetPool(); }));
    ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_EQ(S_OK, requester.SendText(id, Message("to the server"), SendOptions()));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrivateArrival, ::testing::Values(0, 1),
                         [](auto const& info) { return std::string(info.param ? "SharedMemory" : "InProcess"); });

// Roles swapped between two hypervisors: the selecting node listens by socket and the
// hypervisor's answer names the peer before it comes; that peer's introduction answers the
// selection.
TEST_F(Strangers, AnArrivalTheAnswerNamedAnswersASelection)
{
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    ASSERT_TRUE(hypervisor.SendId(1, question->Json(), ClientId::From(0, 2)));
    ZOK::sleep(50);
    ConnectOrder order;
    order.pool = "requesters";
    order.type = 2;
    order.peer = ClientId::From(0, 1);
    order.me = ClientId::From(0, 2);
    order.port = requesterPort;
    ASSERT_TRUE(hypervisor.SendConnect(2, order));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; })) << id.GetStatus();
    ASSERT_EQ(S_OK, requester.SendText(id, Message("to the server"), SendOptions()));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
}

// A stranger that names itself into a balancer's pool is no node of it: the balanced
// message waits for one the hypervisor brokers, and the stranger sees neither it nor the
// pool's join message.
TEST_F(Strangers, AStrangerInABalancersPoolTakesNoBalancedMessage)
{
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    MessageBalancer balancer;
    ASSERT_EQ(S_OK, pool.CreateMessageBalancer(balancer));
    getImpl(pool)->SetJoinMessages(Message("join").AsBinary(), Binary());
    Client rogue;
    ASSERT_NO_FATAL_FAILURE(ClaimTheServer(rogue));
    ASSERT_EQ(S_OK, balancer.SendText(Message("balanced"), SendOptions()));
    EXPECT_TRUE(hypervisor.Next(1, "chooseHypervisor"));
    ZOK::sleep(100);
    auto const got = stranger.interpreter.Texts();
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "balanced"));
    EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "join"));
}

// One connection introduces one peer of one pool: introductions naming ever new pools make
// the node hold no pool for them.
TEST_F(Strangers, AConnectionIntroducesItselfInOnePoolOnly)
{
    size_t const pools = requester.GetImpl()->PoolCount();
    Client rogue = Reach();
    ASSERT_TRUE(rogue.IsValid());
    for (int i = 0; i < 200; ++i) {
        std::string const claim =
            R"({"_":"setPool","pool":"p)" + std::to_string(i) + R"(","hypervisorId":0,"id":90,"noCallback":true})";
        stranger.engine->PushOutput(rogue, toHeader(false, 0, kMessagePeerCommand), Message(claim).AsBinary(),
                                    nullptr);
    }
    EXPECT_TRUE(waitUntil([&] { return Published("received an invalid message: ") == 199; }));
    EXPECT_EQ(pools + 1, requester.GetImpl()->PoolCount());
}

// Pools that only introductions made go with their last peer: connections that come,
// each name a new pool and go leave the node holding a bounded number of them.
TEST_F(Strangers, PoolsThatOnlyIntroductionsMadeGoWithTheirLastPeer)
{
    size_t const pools = requester.GetImpl()->PoolCount();
    int const kConnections = 20000;
    int const kAtOnce = 100;
    for (int first = 0; first < kConnections; first += kAtOnce) {
        std::vector<Client> rogues;
        for (int i = first; i < first + kAtOnce; ++i) {
            rogues.push_back(Reach());
            ASSERT_TRUE(rogues.back().IsValid());
            std::string const claim = R"({"_":"setPool","pool":"p)" + std::to_string(i) +
                                      R"(","hypervisorId":0,"id":)" + std::to_string(100 + i) +
                                      R"(,"noCallback":true})";
            stranger.engine->PushOutput(rogues.back(), toHeader(false, 0, kMessagePeerCommand),
                                        Message(claim).AsBinary(), nullptr);
        }
        // Each introduction is in before its connection goes.
        Engine& engine = requester.GetImpl()->GetEngine();
        for (int i = first; i < first + kAtOnce; ++i)
            ASSERT_TRUE(waitUntil([&] { return engine.FindClient(ClientId::From(0, 100 + i)).IsValid(); }));
        for (Client& rogue : rogues)
            stranger.engine->ClientRemoved(rogue);
    }
    EXPECT_LT(requester.GetImpl()->PoolCount(), pools + 1000);
}

// ---- the node API

// A request sent with an interruption: the interrupt reaches the serving channel, and the
// answer still comes to the requester's callbacks.
TEST_F(Strangers, ARequestSentWithAnInterruptionCanBeInterrupted)
{
    NodeId id;
    Select(id);
    Interruption guard;
    ASSERT_EQ(S_OK, requester.SendTextWithInterrupt(id, Message("work"), guard));
    ASSERT_TRUE(waitUntil([&] { return Held() == 1; }));
    Channel served;
    {
        std::lock_guard lock(heldMutex);
        served = held.front();
        held.clear();
    }
    EXPECT_FALSE(served.IsInterrupted());
    EXPECT_EQ(S_OK, guard.Interrupt());
    EXPECT_TRUE(waitUntil([&] { return served.IsInterrupted(); }));
    served.AnswerText(Message("stopped"));
    served = Channel();
    EXPECT_TRUE(waitUntil([&] { return requester.Texts() == std::vector<std::string>{"stopped"}; }));
    Interruption used;
    ASSERT_EQ(S_OK, requester.SendBinaryWithInterrupt(id, Message("more").AsBinary(), used));
    EXPECT_TRUE(waitUntil([&] { return Held() == 1; }));
}

} // namespace
