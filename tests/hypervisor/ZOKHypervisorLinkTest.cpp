// Hypervisors of one process linked over loopback sockets, and scripted peers on raw
// sockets: the "link" request's answers, the checks that keep incompatible hypervisors
// apart, the distant records of a linked hypervisor's nodes and pools and their end with
// the link, and what a peer that breaks the handshake or names what is not its own gets.
#include "ZOKContext.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKAutoScalingCriterion.h"
#include "ZOKExecuteAutoScalingOptions.h"
#include "ZOKFileMapping.h"
#include "ZOKOutgoing.h"
#include "ZOKPoolResource.h"
#include "ZOKSocket.h"
#include "ZOKTestFiles.h"
#include "ZOKTestGridMember.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestRawNode.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

TEST(HypervisorLink, TwoHypervisorsLinkAndEachListsTheOther)
{
    Member b, a;
    ASSERT_TRUE(a.Started() && b.Started());
    EXPECT_EQ(a.LinkWith(b), "SUCCEEDED");
    for (Member* m : {&a, &b}) {
        EXPECT_EQ(m->NbHypervisors(), 2);
        JSON::JIStream graph;
        ASSERT_TRUE(graph.Parse(StringView(m->Ask(R"({"_":"graph"})"))));
        std::vector<JSON::JIStream> const links = graph.ReadObjects("links");
        ASSERT_EQ(links.size(), 1u);
        EXPECT_EQ(links[0].ReadUnsigned("port"), static_cast<unsigned>((m == &a ? b : a).port));
    }
    // Linked already, from either side.
    EXPECT_EQ(a.LinkWith(b), "SUCCEEDED");
    EXPECT_EQ(b.LinkWith(a), "SUCCEEDED");
}

// A stopping hypervisor tells its links and stops once they have all answered, not at
// its 10 s stop time-out (default timing here); they let it go as stopped.
TEST(HypervisorLink, AStopEndsOnceEveryLinkAnsweredTheHypervisorsStop)
{
    Member a(nullptr, false);
    auto b = std::make_unique<Member>(nullptr, false);
    ASSERT_TRUE(a.Started() && b->Started());
    ASSERT_EQ(a.LinkWith(*b), "SUCCEEDED");
    auto const start = std::chrono::steady_clock::now();
    b.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(waitUntil([&] { return a.NbHypervisors() == 1; }));
    EXPECT_FALSE(a.Saw("UNWANTED")) << "nothing of it is published";
}

// A linked hypervisor's "seed" names no mapping of this host's tools: the stop it asks for
// is carried out, and no stop result is written into the mapping of that key.
TEST(HypervisorLink, ALinkedHypervisorsStopWritesNoStopResult)
{
    Member a;
    ASSERT_TRUE(a.Started());
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    FileMapping result;
    unsigned key = FileMapping::kAnyKey;
    ASSERT_NE(result.Create(a.port, key, Hypervisor::kStopResultSize), nullptr);
    auto* words = static_cast<std::atomic<int32_t>*>(result.GetBuffer());
    ASSERT_TRUE(peer.Say(R"({"_":"stop","stopOptions":0,"seed":)" + std::to_string(key) + "}"));
    EXPECT_TRUE(waitUntil([&] { return a.Get().GetInterpreter()->IsStopping(); }));
    a.End();
    EXPECT_EQ(words[0].load(), 0);
}

// A listener on loopback that accepts nothing, its queue full from the start: a connect to
// it waits for an answer to its first packet that never comes.
class FullListener {
public:
    FullListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), size);
            fillers_.push_back(filler);
        }
    }
    ~FullListener()
    {
        for (int filler : fillers_)
            ::close(filler);
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A hypervisor that ends while the connection of a link is still being opened does not
// wait for it: neither for a connect that gets no answer nor for a ping probe unanswered.
TEST(HypervisorLink, AnEndingHypervisorWaitsForNoLinkStillOpening)
{
    FullListener full;
    TestListener mute; // accepted by the system, never answered
    ASSERT_GT(full.Port(), 0);
    for (int port : {full.Port(), mute.Port()}) {
        SCOPED_TRACE(port == mute.Port() ? "probe unanswered" : "connect unanswered");
        auto a = std::make_unique<Member>();
        ASSERT_TRUE(a->Started());
        HypervisorTool tool(a->port);
        ASSERT_TRUE(tool.Say(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}}"));
        // The opener is on its way; the link's own 10 s bound is far off.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto const start = std::chrono::steady_clock::now();
        a.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST(HypervisorLink, TheEmbeddingObjectLinksAndSaysWhenItCant)
{
    Member b, a;
    ASSERT_TRUE(a.Started() && b.Started());
    EXPECT_EQ(a.Get().Link("127.0.0.1", b.port), S_OK);
    EXPECT_EQ(b.NbHypervisors(), 2);
    RefusingPort refusing; // held: no other test's listener takes it meanwhile
    int const nobody = refusing.Port();
    EXPECT_EQ(a.Get().Link("127.0.0.1", nobody), E_FAIL);
    EXPECT_TRUE(a.Saw("IMPOSSIBLE TO CONNECT to 127.0.0.1:" + std::to_string(nobody)));
}

TEST(HypervisorLink, ALinkRequestIsAnsweredAsTheTableSays)
{
    Member a;
    ASSERT_TRUE(a.Started());
    std::string const self = a.Identity();
    RefusingPort refusing; // held: no other test's listener takes it meanwhile
    int const nobody = refusing.Port();
    struct Case {
        char const* what;
        std::string request;
        std::string answer;
    } const cases[] = {
        {"myself is linkto", R"({"_":"link","linkto":{"hostname":"h","port":5},"myself":{"hostname":"h","port":5}})",
         "SUCCEEDED"},
        {"reverse link to itself", R"({"_":"link","reverseLink":true,"linkto":)" + self + "}", "SUCCEEDED"},
        {"no linkto", R"({"_":"link","links":"x"})", "ERROR: Link failed to x, linkto is unknown"},
        {"nobody listening",
         R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(nobody) + "}}",
         "ERROR: Link failed to 127.0.0.1:" + std::to_string(nobody)},
        {"a host of two words", R"({"_":"link","linkto":{"hostname":"a b","port":7}})",
         "ERROR: Link failed to a b:7"},
        {"an option as host", R"({"_":"link","linkto":{"hostname":"-o","port":7}})", "ERROR: Link failed to -o:7"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(a.Ask(c.request), c.answer);
    }
    EXPECT_EQ(a.NbHypervisors(), 1);
}

// A peer that never answers "doLink" holds the link in progress: the next request is
// busy, and "restart" waits for the link to end.
TEST(HypervisorLink, ALinkInProgressMakesTheNextRequestBusyAndRestartWait)
{
    Member a;
    ASSERT_TRUE(a.Started());
    ScriptedPeer silent;
    HypervisorTool first(a.port);
    ASSERT_TRUE(first.Say(R"({"_":"link","linkto":)" + silent.Identity() + "}"));
    std::string const doLink = silent.Read();
    EXPECT_NE(doLink.find(R"("_":"doLink")"), std::string::npos) << doLink;
    EXPECT_NE(doLink.find(R"("port":)" + std::to_string(a.port)), std::string::npos) << doLink;
    EXPECT_EQ(a.LinkWith(R"({"hostname":"127.0.0.1","port":1})"), "BUSY");
    HypervisorTool restart(a.port);
    ASSERT_TRUE(restart.Say(R"({"_":"restart"})"));
    EXPECT_EQ(restart.ReadText(300), "");
    // The peer answers busy: the first requester is told so, and the restart goes on.
    ASSERT_TRUE(silent.Say(R"({"_":"newHypervisor","busy":true})"));
    EXPECT_EQ(first.ReadText(), "BUSY");
    EXPECT_EQ(restart.ReadText(), kCommandLine);
}

// The embedding object waits for its link without a channel: a tool's request meanwhile is
// busy, and the link goes on.
TEST(HypervisorLink, ALinkOfTheEmbeddingObjectInProgressMakesAToolsRequestBusy)
{
    Member a;
    ASSERT_TRUE(a.Started());
    ScriptedPeer silent;
    std::atomic<Result> linked{E_PENDING};
    std::thread linker([&] { linked = a.Get().Link("127.0.0.1", silent.Port()); });
    EXPECT_NE(silent.Read().find(R"("_":"doLink")"), std::string::npos);
    EXPECT_EQ(a.LinkWith(R"({"hostname":"127.0.0.1","port":1})"), "BUSY");
    EXPECT_FALSE(a.Saw("Abort link"));
    ASSERT_TRUE(silent.Say(R"({"_":"newHypervisor","busy":true})"));
    linker.join();
    EXPECT_EQ(linked.load(), S_FALSE);
}

TEST(HypervisorLink, IncompatibleHypervisorsDoNotLinkAndTheFirstFailingCheckIsReported)
{
    using Tune = std::function<void(HypervisorSettingsImpl&)>;
    auto pool = [](bool noWebSocket) {
        return [noWebSocket](HypervisorSettingsImpl& s) {
            s.autoScalingPools.emplace("calc", PoolResource(ExecuteAutoScalingOptions(), AutoScalingCriterion(), 0, 0,
                                                            0, 1, false, false, false, false, false, false,
                                                            noWebSocket, false, 0, 0));
        };
    };
    struct Case {
        char const* what;
        Tune linker; // A's settings, then B's
        Tune target;
        std::string reason;
    } const cases[] = {
        {"a pool both provision apart", pool(false), pool(true),
         ". The processProvisioning settings are not compatible, check this section of both hypervisors' settings."},
        {"grid limits", nullptr, [](HypervisorSettingsImpl& s) { s.maxNodesByTenant = 3; },
         ". The gridLimits settings are not compatible, check this section of both hypervisors' settings."},
        {"process services on the target", nullptr, [](HypervisorSettingsImpl& s) { s.SetProcessServices(true); },
         ". Process Services is activated: Hypervisor link is forbidden."},
        {"process services on the linker", [](HypervisorSettingsImpl& s) { s.SetProcessServices(true); }, nullptr,
         ". Process Services is activated: Hypervisor link is forbidden."},
        {"distant provisioning", nullptr, [](HypervisorSettingsImpl& s) { s.distantPools["far"] = "ws://far:1"; },
         ". There is Distant Provisioning: Hypervisor link is forbidden."},
        {"grid limits before process services",
         nullptr,
         [](HypervisorSettingsImpl& s) {
             s.maxNodesByTenant = 3;
             s.SetProcessServices(true);
         },
         ". The gridLimits settings are not compatible, check this section of both hypervisors' settings."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Member b(c.target), a(c.linker);
        ASSERT_TRUE(a.Started() && b.Started());
        EXPECT_EQ(a.LinkWith(b), "ERROR");
        EXPECT_TRUE(a.Saw("IMPOSSIBLE TO CONNECT to " + b.Address() + c.reason));
        EXPECT_EQ(a.NbHypervisors(), 1);
        EXPECT_EQ(b.NbHypervisors(), 1) << "B never heard the end of the handshake";
    }
}

// Nodes registered before and after the link are distant records on the other side and
// leave with their hypervisor; internal pools are never announced.
TEST(HypervisorLink, ANodeOfALinkedHypervisorIsADistantRecordUntilItsHypervisorGoes)
{
    Member a;
    auto b = std::make_unique<Member>();
    ASSERT_TRUE(a.Started() && b->Started());
    HandNode before(b->port, "calc", "x"), internal(b->port, "zok.local.thing", "");
    ASSERT_TRUE(before.Registered() && internal.Registered());
    ASSERT_EQ(a.LinkWith(*b), "SUCCEEDED");
    HandNode after(b->port, "calc", "y");
    ASSERT_TRUE(after.Registered());
    EXPECT_TRUE(waitUntil([&] { return a.NodePools() == std::vector<std::string>{"calc", "calc"}; }))
        << a.Ask(R"({"_":"graph"})");
    HandNode own(a.port, "app", "");
    ASSERT_TRUE(own.Registered());
    b.reset();
    EXPECT_TRUE(waitUntil([&] { return a.NbHypervisors() == 1; }));
    EXPECT_EQ(a.NodePools(), std::vector<std::string>{"app"});
}

// Each handshake step counts only on the connection that expects it; out of order,
// twice, from a stranger or naming an impossible identity, it is refused and reported,
// nothing is linked, and a healthy tool is still served.
TEST(HypervisorLink, HandshakeStepsOutOfPlaceAreRefused)
{
    Member a;
    ASSERT_TRUE(a.Started());
    std::string const stranger = R"("hostname":"127.0.0.1","port":1,"uuid":"u")";
    struct Case {
        char const* what;
        std::vector<std::string> messages;
        char const* report;
        int hypervisors = 1; // the peer that did take the steps in order is linked
    } const cases[] = {
        {"newHypervisor never asked for", {R"({"_":"newHypervisor",)" + stranger + "}"}, "newHypervisor"},
        {"newHypervisorAdded without doLink", {R"({"_":"newHypervisorAdded","index":1,)" + stranger + "}"},
         "newHypervisorAdded"},
        {"addDistantNodesToNewHyp from a stranger", {R"({"_":"addDistantNodesToNewHyp",)" + stranger + "}"},
         "addDistantNodesToNewHyp"},
        {"newHypervisorAdded as someone else",
         {R"({"_":"doLink","origin":{)" + stranger + "}}",
          R"({"_":"newHypervisorAdded","index":1,"hostname":"127.0.0.1","port":2})"},
         "newHypervisorAdded"},
        {"infos from a stranger", {R"({"_":"infos","knownLinks":[{)" + stranger + "}]}"}, "infos"},
        {"addDistantNode from a stranger", {R"({"_":"addDistantNode","id":5,"pool":"calc"})"}, "addDistantNode"},
        {"hypStop from a stranger", {R"({"_":"hypStop",)" + stranger + "}"}, "hypStop"},
        {"doLink naming this hypervisor", {R"({"_":"doLink","origin":)" + a.Identity() + "}"},
         "The hypervisor refuses to link with 127.0.0.1:"},
        {"doLink on port 0", {R"({"_":"doLink","origin":{"hostname":"h","port":0}})"},
         "The hypervisor refuses to link with h:0"},
        {"doLink with an origin that is no object", {R"({"_":"doLink","origin":"127.0.0.1:7"})"},
         "The hypervisor refuses to link with :0"},
        {"doLink with a port that is a text", {R"({"_":"doLink","origin":{"hostname":"h","port":"7"}})"},
         "The hypervisor refuses to link with h:0"},
        {"doLink twice on one connection, then newHypervisorAdded twice",
         {R"({"_":"doLink","origin":{)" + stranger + "}}", R"({"_":"doLink","origin":{)" + stranger + "}}",
          R"({"_":"newHypervisorAdded",)" + stranger + "}", R"({"_":"newHypervisorAdded",)" + stranger + "}"},
         "newHypervisorAdded", 2},
        {"doLink from a host of two words", {R"x({"_":"doLink","origin":{"hostname":"a $(id)","port":9}})x"},
         "The hypervisor refuses to link with a $(id):9"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = std::make_unique<HypervisorTool>(a.port);
        for (std::string const& message : c.messages)
            ASSERT_TRUE(peer->Say(message));
        std::string const report = std::string(c.report).find(' ') == std::string::npos
                                       ? "The hypervisor rejects the message: " + std::string(c.report)
                                       : c.report;
        EXPECT_TRUE(a.WaitSaw(report));
        EXPECT_EQ(a.NbHypervisors(), c.hypervisors);
        peer.reset();
        EXPECT_TRUE(waitUntil([&] { return a.NbHypervisors() == 1; }));
    }
    EXPECT_EQ(a.Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
}

// The hypervisor a link was asked for answers "newHypervisor" as an identity no link can
// have: refused and reported, nothing linked, and the tool hears of the failure.
TEST(HypervisorLink, ATargetAnsweringAsAnImpossibleIdentityIsNotLinked)
{
    Member a;
    ASSERT_TRUE(a.Started());
    struct Case {
        char const* what;
        std::string identity;
        std::string refused;
    } const cases[] = {
        {"this hypervisor's own address", R"("hostname":"127.0.0.1","port":)" + std::to_string(a.port),
         "127.0.0.1:" + std::to_string(a.port)},
        {"port 0", R"("hostname":"127.0.0.1","port":0)", "127.0.0.1:0"},
        {"no host", R"("hostname":"","port":7)", ":7"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer;
        HypervisorTool tool(a.port);
        ASSERT_TRUE(startLink(tool, peer));
        ASSERT_TRUE(peer.Say(R"({"_":"newHypervisor",)" + c.identity + R"(,"distantProvisioning":false})"));
        EXPECT_EQ(tool.ReadText(), "ERROR");
        EXPECT_TRUE(a.WaitSaw("The hypervisor refuses to link with " + c.refused + " from "));
        EXPECT_EQ(a.NbHypervisors(), 1);
    }
}

// A linked peer that names a node of this hypervisor, or a third hypervisor, is refused;
// its repeated and flooding announcements are bounded; the grid it announces takes only
// plain hosts.
TEST(HypervisorLink, ALinkedPeerSpeaksOnlyForItselfAndItsOwnNodes)
{
    Member a;
    ASSERT_TRUE(a.Started());
    HandNode own(a.port, "app", "mine");
    ASSERT_TRUE(own.Registered());
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, "", true));
    std::string const ownNode = R"({"id":1,"hostname":"127.0.0.1","port":)" + std::to_string(a.port) + "}";
    ASSERT_TRUE(peer.Say(R"({"_":"clientRemoved","distant":)" + ownNode + "}"));
    ASSERT_TRUE(peer.Say(R"({"_":"hypStop","hostname":"127.0.0.1","port":1})"));
    EXPECT_TRUE(a.WaitSaw("The hypervisor rejects the message: clientRemoved"));
    EXPECT_TRUE(a.WaitSaw("The hypervisor rejects the message: hypStop"));
    // Announced nodes: repeated ids once, a flood kept within its bound.
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(peer.Say(R"({"_":"addDistantNode","id":)" + std::to_string(i % 1000) +
                             R"(,"pool":"calc","distantId":1,"hypervisorPort":)" + std::to_string(peer.Port()) + "}"));
    // Internal pools are this host's own, and a node without the index its hypervisor
    // knows this one by would be taken for one of this hypervisor's own: neither is
    // registered.
    for (std::string const& entry : {std::string(R"("pool":"zok.local.logger","distantId":1)"),
                                      std::string(R"("pool":"calc")"), std::string(R"("pool":"calc","distantId":0)")})
        ASSERT_TRUE(peer.Say(R"({"_":"addDistantNode","id":1000,)" + entry + "}"));
    EXPECT_TRUE(waitUntil([&] {
        auto const published = a.Published();
        return std::count(published.begin(), published.end(), "The hypervisor rejects the message: addDistantNode") ==
               3;
    }));
    std::string known = R"({"_":"infos","knownLinks":[)";
    for (int i = 0; i < 5000; ++i)
        known += (i ? "," : "") + std::string(R"({"hostname":"h)") + std::to_string(i) + R"(","port":7000})";
    known += R"x(,{"hostname":"$(reboot)","port":7000},{"hostname":"-o","port":7000}]})x";
    ASSERT_TRUE(peer.Say(known));
    EXPECT_TRUE(a.WaitSaw("distant node identifiers"));
    EXPECT_TRUE(a.WaitSaw("known links"));
    EXPECT_TRUE(waitUntil([&] { return a.NodePools().size() == 1001; }));
    std::vector<std::string> const pools = a.NodePools();
    EXPECT_EQ(std::count(pools.begin(), pools.end(), "app"), 1) << "its own node stays";
    // Still serving.
    EXPECT_EQ(a.Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
}

// The nodes a link announces are offered to the balancers of their pool, which the
// hypervisor finds by an index rather than by a walk of the registry for each one: the
// balancer is connected with them, and every one is registered.
TEST(HypervisorLink, ANodeALinkAnnouncesIsOfferedToItsPoolsBalancer)
{
    Member a;
    ASSERT_TRUE(a.Started());
    auto balancer = std::make_unique<RawNode>(a.port, "front");
    ASSERT_GE(balancer->id, 0);
    ASSERT_TRUE(balancer->tool.Say(R"({"_":"connect?","pool":"calc","balancer":true})"));
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    auto announce = [&](int id) {
        return peer.Say(R"({"_":"addDistantNode","distantId":1,"pool":"calc","id":)" + std::to_string(id) + "}");
    };
    // Whether the nodes behind the link are told of the balancer within a second.
    auto toldOfBalancer = [&] {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            int opcode = 0;
            if (peer.ReadFrame(opcode, 200).find(R"("pool":"front")") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(announce(0));
    EXPECT_TRUE(toldOfBalancer());
    // A balancer that left is offered no more.
    balancer.reset();
    EXPECT_TRUE(waitUntil([&] { return a.NodePools().size() == 1; }));
    int const many = 2000;
    for (int i = 1; i < many; ++i)
        ASSERT_TRUE(announce(i));
    EXPECT_TRUE(waitUntil([&] { return a.NodePools().size() == many; }));
    EXPECT_FALSE(toldOfBalancer());
}

// Pools that linked hypervisors declare are known here with no node to start, for as long
// as one of them provides them; a hypervisor without nodes of its own announces none.
TEST(HypervisorLink, DeclaredPoolsAreKnownWhileOneLinkProvidesThem)
{
    Member a;
    ASSERT_TRUE(a.Started());
    auto p1 = std::make_unique<ScriptedPeer>();
    ScriptedPeer p2;
    // No node yet: none is announced, internal ones never are.
    HandNode internal(a.port, "zok.local.thing", "");
    ASSERT_TRUE(internal.Registered());
    ASSERT_TRUE(linkScripted(a.port, *p1,
                             R"(,"autoScalingPools":[{"poolName":"calc","criterion":{}},)"
                             R"({"poolName":"web","criterion":{},"noWebSocket":true}])",
                             false));
    HandNode asker(a.port, "app", "");
    ASSERT_TRUE(asker.Registered());
    auto known = [&](std::string const& pool) {
        JSON::JIStream answer;
        answer.Parse(StringView(asker.Tool().Ask(R"({"_":"isPoolProvisionable","pool":")" + pool + "\"}")));
        return answer.ReadInteger("answer");
    };
    ASSERT_TRUE(linkScripted(a.port, p2, "", true));
    struct Step {
        char const* what;
        ScriptedPeer* from; // null: p1's link ends
        std::string message;
        std::vector<std::pair<std::string, int>> known;
    } const steps[] = {
        {"declared in the handshake", &p2, "", {{"calc", 1}, {"web", 1}, {"other", 0}}},
        {"declared by a second link", &p2, R"({"_":"declarePools","autoScalingPools":[{"poolName":"calc"}]})",
         {{"calc", 1}}},
        {"withdrawn by the first", p1.get(), R"({"_":"removePool","autoScalingPool":"calc"})", {{"calc", 1}}},
        {"withdrawn by one that never declared it", &p2, R"({"_":"removePool","autoScalingPool":"web"})",
         {{"web", 1}}},
        {"the first link ends", nullptr, "", {{"calc", 1}, {"web", 0}}},
        {"withdrawn by the last", &p2, R"({"_":"removePool","autoScalingPool":"calc"})", {{"calc", 0}}},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.from) {
            p1.reset();
        } else if (!step.message.empty()) {
            ASSERT_TRUE(step.from->Say(step.message));
        }
        for (auto const& [pool, answer] : step.known) {
            EXPECT_TRUE(waitUntil([&, pool = pool, answer = answer] { return known(pool) == answer; })) << pool;
        }
    }
    // A link's pools are bounded.
    std::string many = R"({"_":"declarePools","autoScalingPools":[)";
    for (int i = 0; i <= 10000; ++i)
        many += (i ? "," : "") + std::string(R"({"poolName":"p)") + std::to_string(i) + "\"}";
    ASSERT_TRUE(p2.Say(many + "]}"));
    EXPECT_TRUE(a.WaitSaw("beyond its bound on pools"));
    EXPECT_EQ(known("p9999"), 1);
    EXPECT_EQ(known("p10000"), 0);
}

// A declared usage pool stays a usage pool once its link is gone, so the links together,
// not each one, are held to a link's bound on pools: a peer linking again and again adds
// no more.
TEST(HypervisorLink, UsagePoolsLinksDeclaredOutliveThemWithinOneBound)
{
    Member a;
    ASSERT_TRUE(a.Started());
    auto first = std::make_unique<ScriptedPeer>();
    ASSERT_TRUE(linkScripted(a.port, *first, ""));
    std::string many = R"({"_":"declarePools","autoScalingPools":[)";
    for (int i = 0; i < 10000; ++i)
        many += (i ? "," : "") + std::string(R"({"poolName":"u)") + std::to_string(i) + R"(","usage":true})";
    ASSERT_TRUE(first->Say(many + "]}"));
    auto usage = [&](std::string const& pool) {
        HandNode node(a.port, pool, "");
        return node.SetId().find(R"("usage":true)") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil([&] { return usage("u9999"); }));
    first.reset();
    EXPECT_TRUE(waitUntil([&] { return a.NbHypervisors() == 1; }));
    ScriptedPeer second;
    ASSERT_TRUE(linkScripted(a.port, second, R"(,"autoScalingPools":[{"poolName":"v","usage":true}])"));
    EXPECT_TRUE(a.WaitSaw("beyond its bound on usage pools"));
    EXPECT_TRUE(usage("u0"));
    EXPECT_FALSE(usage("v"));
}

// An elastic-scalability action whose companion runs behind a link goes to the links
// naming the companion's own hypervisor, not the one that happens to hold, in this view,
// the index that hypervisor gave this one.
TEST(HypervisorLink, AnActionForACompanionBehindALinkNamesTheCompanionsHypervisor)
{
    Member a([](HypervisorSettingsImpl& s) {
        s.group = "g";
        s.elasticScalability.SetPool("p");
    });
    ASSERT_TRUE(a.Started());
    ScriptedPeer first, second;
    ASSERT_TRUE(linkScripted(a.port, first, ""));
    ASSERT_TRUE(linkScripted(a.port, second, ""));
    // The second knows this hypervisor by index 1, as the first does here.
    ASSERT_TRUE(second.Say(
        R"({"_":"addDistantNode","distantId":1,"pool":"wyn_elasticscalabilityg","identifier":"g","id":5})"));
    EXPECT_TRUE(waitUntil([&] { return a.NodePools().size() >= 1; }));
    HypervisorTool tool(a.port);
    ASSERT_TRUE(tool.Say(R"({"_":"elasticScalability","action":"-scalein"})"));
    std::string dispatched;
    for (int i = 0; i < 100 && dispatched.find("dispatch_elasticScalability") == std::string::npos; ++i)
        dispatched = second.Read();
    JSON::JIStream json;
    ASSERT_TRUE(json.Parse(StringView(dispatched))) << dispatched;
    EXPECT_EQ(json.ReadObject("hypervisor").ReadUnsigned("port"), static_cast<unsigned>(second.Port())) << dispatched;
}

// The rolling upgrade between linked hypervisors: the operator's start goes on to every
// link, the running flag a link announces answers the internals check, and the upgrade's
// own step is taken from nobody but the hypervisor itself.
TEST(HypervisorLink, ALinkAnnouncesTheRollingUpgradeAndNeverStepsIt)
{
    Member a;
    ASSERT_TRUE(a.Started());
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    auto check = [&] { return a.Ask(R"({"_":"checkInternals","check":"CHECK_RUNotRunning"})"); };
    auto readUntil = [&](std::string const& name) {
        for (int i = 0; i < 200; ++i) {
            std::string const text = peer.Read();
            if (text.empty() || text.find(name) != std::string::npos)
                return text;
        }
        return std::string();
    };

    ASSERT_TRUE(peer.Say(R"({"_":"rollingUpgradeScale","scale":1,"nVMs":[1]})"));
    EXPECT_TRUE(a.WaitSaw("The hypervisor rejects the message: rollingUpgradeScale"));
    HypervisorTool tool(a.port);
    ASSERT_TRUE(tool.Say(R"({"_":"rollingUpgradeScale","scale":2,"nVMs":[1]})"));
    EXPECT_TRUE(waitUntil([&] { return a.Saw("rejects the message: rollingUpgradeScale") && check() == "OK"; }));

    ASSERT_TRUE(peer.Say(R"({"_":"rollingUpgradeStatus","running":true})"));
    EXPECT_TRUE(waitUntil([&] { return check() == "Error"; }));
    // A flag that is no boolean changes nothing.
    ASSERT_TRUE(peer.Say(R"({"_":"rollingUpgradeStatus","running":"false"})"));
    EXPECT_TRUE(a.WaitSaw(R"(The hypervisor received an invalid message: {"_":"rollingUpgradeStatus")"));
    EXPECT_EQ(check(), "Error");
    ASSERT_TRUE(peer.Say(R"({"_":"rollingUpgradeStatus","running":false})"));
    EXPECT_TRUE(waitUntil([&] { return check() == "OK"; }));

    // Without a version, or with a control byte in it, nothing starts and nothing goes on.
    for (std::string const& bad : {std::string(R"({"_":"elasticScalability","action":"-rollingUpgrade"})"),
                                   std::string(R"({"_":"elasticScalability","action":"-rollingUpgrade",)"
                                               R"("newPodDefVersion":"v\u0001"})"),
                                   R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":")" +
                                       std::string(1 << 20, 'v') + "\"}"})
        ASSERT_TRUE(tool.Say(bad));
    EXPECT_TRUE(waitUntil([&] {
        return a.Saw("The hypervisor refuses a rolling upgrade without a valid newPodDefVersion");
    }));
    ASSERT_TRUE(tool.Say(R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v2"})"));
    std::string const start = readUntil("rollingUpgradeStart");
    EXPECT_NE(start.find(R"("newPodDefVersion":"v2")"), std::string::npos) << start;
    EXPECT_EQ(start.find("v\\u0001"), std::string::npos) << start;
    // No program here: the start finds no work.
    EXPECT_EQ(check(), "OK");
    EXPECT_EQ(a.Ask(R"({"_":"revision"})"), R"({"answer":427250623})");
}
