/*
 * Runs engines against each other over shared memory, in-process channels, sockets and web
 * sockets, and checks that connecting yields a usable client and that failing leaves nothing
 * behind. In the fixture, b polls the listeners registered with it while a connects; Converse then
 * sends from a, finds b's client for that peer and answers through it. Messages arrive
 * asynchronously, so tests wait on what the recording interpreters have stored. One case repeats
 * the exchange with a forked process, and two check the text and the duration of the reverse proxy
 * probe.
 */
#include "ZOKEngine.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnector.h"
#include "ZOKHeader.h"
#include "ZOKMessage.h"
#include "ZOKNodeSettings.h"
#include "ZOKSharedMemory.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFork.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace ZOK {
namespace {

// kIdB is what a calls the peer it connects to. kIdA is what b calls a where LocalConnect names
// both ends; over a listener b uses kAccepted instead.
unsigned long long const kIdA = ClientId::From(0, 30);
unsigned long long const kIdB = ClientId::From(0, 31);
// What a listener calls a peer until the peer names itself.
unsigned long long const kAccepted = ClientId::From(0, 0);

void say(test::TestEngine& from, Client const& to, std::string const& text)
{
    from.engine->PushOutput(to, toHeader(false), toBinary(text.c_str()), nullptr);
}

// The engine's interpreter received text from a client with that identifier.
bool heard(test::TestEngine& engine, std::string const& text, unsigned long long from)
{
    // Each poll scans the whole record again, so a message that arrived before the call counts
    // too. Texts must therefore differ between steps of one test.
    return test::waitUntil([&] {
        std::vector<test::Received> got = engine.interpreter.Got();
        return std::any_of(got.begin(), got.end(),
                           [&](test::Received const& r) { return r.text == text && r.senderId == from; });
    });
}

// A is the connecting engine, B the listening one; both run.
class EngineConnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        a.Run(true);
        b.Run(true);
    }
    // Both ways over a connected pair of clients.
    void Converse(Client const& atA, unsigned long long acceptedId)
    {
        ASSERT_FALSE(atA.IsClosed());
        say(a, atA, "from a");
        ASSERT_TRUE(heard(b, "from a", acceptedId));
        // Looked up only after b has heard from a: b accepts in its own time, and the received
        // message shows that the peer is known under this identifier.
        Client atB = b.engine->FindClient(acceptedId);
        ASSERT_FALSE(atB.IsClosed());
        say(b, atB, "from b");
        EXPECT_TRUE(heard(a, "from b", atA.Get()));
    }

    // Declared ahead of the engines, as listeners is: members are destroyed in reverse order, so b
    // is gone before the connectors it polls.
    std::unique_ptr<ShmConnector> shmListener;
    // Kept until both engines have stopped, B polling them on every step.
    template <class Connector>
    Connector* Listen(Connector* connector)
    {
        // A null connector is not registered but handed back, so that the test's own assertion
        // reports the failure.
        if (connector) {
            listeners.emplace_back(connector);
            b.connectors.Add(*connector);
        }
        return connector;
    }

    std::vector<std::unique_ptr<ClientConnector>> listeners;
    test::TestEngine a{"a"};
    test::TestEngine b{"b"};
};

TEST_F(EngineConnectTest, SharedMemoryThroughTheMailbox)
{
    unsigned int key = 0;
    shmListener.reset(ShmConnector::Create(key));
    ASSERT_TRUE(shmListener);
    b.connectors.Add(*shmListener);
    Client atA = a.engine->ShmConnect(kIdB, key);
    ASSERT_FALSE(atA.IsClosed());
    EXPECT_EQ(atA.Get(), kIdB);
    EXPECT_EQ(a.engine->FindClient(kIdB), atA);
    // The mailbox is free again as soon as ShmConnect has returned, ready for the next connecting
    // side.
    EXPECT_EQ(shmListener->GetState(), ShmConnector::kFree);
    Converse(atA, kAccepted);
}

TEST_F(EngineConnectTest, SharedMemoryWithoutListenerFails)
{
    // A key that no listener was created for, so nobody can answer the request.
    Client none = a.engine->ShmConnect(kIdB, drawSharedMemoryKey());
    EXPECT_TRUE(none.IsClosed());
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(a.engine->FindClient(kIdB).IsClosed());
}

TEST_F(EngineConnectTest, InProcessToAnotherEngine)
{
    // The caller names both ends: a knows b as kIdB and b knows a as kIdA, which is why the
    // conversation expects kIdA and not kAccepted.
    Client atA = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    Converse(atA, kIdA);
    // Each channel holds the other side's client.
    atA.Close();
    b.engine->FindClient(kIdA).Close();
}

TEST_F(EngineConnectTest, InProcessToItself)
{
    Client self = a.engine->LocalConnect(a.engine, kIdA, kIdA);
    say(a, self, "to myself");
    EXPECT_TRUE(heard(a, "to myself", kIdA));
    self.Close();
}

TEST_F(EngineConnectTest, SocketPeerProvenByTheProbe)
{
    // Zero asks for any free port; Create puts the chosen one here for the connecting side.
    int port = 0;
    auto* listener = Listen(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    Client atA = a.engine->Connect(kIdB, "127.0.0.1", port, false);
    ASSERT_FALSE(atA.IsClosed());
    EXPECT_EQ(a.engine->FindClient(kIdB), atA);
    Converse(atA, kAccepted);
}

TEST_F(EngineConnectTest, WebSocketPeer)
{
    int port = 0;
    auto* listener = Listen(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    Client atA = a.engine->WebConnect(kIdB, "ws://127.0.0.1:" + std::to_string(port), NodeSettings());
    ASSERT_FALSE(atA.IsClosed());
    EXPECT_TRUE(atA.IsWebSocket());
    // No address text is stored on this side.
    EXPECT_EQ(atA.GetIP(), "");
    Converse(atA, kAccepted);
}

TEST_F(EngineConnectTest, HypervisorLinkBySocketAndByWebSocket)
{
    int port = 0;
    auto* sockets = Listen(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(sockets);
    // The link starts without a transport and HypervisorConnect fills it in, whereas Connect
    // returns a new client.
    Client link(ClientId::From(0, ClientId::kHypervisor), nullptr);
    ASSERT_TRUE(a.engine->HypervisorConnect(link, "127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(a.engine->FindClient(link.Get()), link);
    say(a, link, "to the hypervisor");
    EXPECT_TRUE(heard(b, "to the hypervisor", kAccepted));

    int webPort = 0;
    auto* webs = Listen(WebSocketConnector::Create(webPort, false, true));
    ASSERT_TRUE(webs);
    // Hypervisor number 1 keeps this link's identifier apart from the first link's, which is still
    // registered with a.
    Client webLink(ClientId::From(1, ClientId::kHypervisor), nullptr);
    NodeSettings settings;
    settings.SetTenant("acme");
    ASSERT_TRUE(a.engine->HypervisorWebConnect(webLink, "ws://127.0.0.1:" + std::to_string(webPort), settings));
    // For this link GetIP gives the tenant from the settings. The check after it rules out a match
    // between two empty strings.
    EXPECT_EQ(webLink.GetIP(), settings.GetTenant());
    EXPECT_FALSE(settings.GetTenant().empty());
    // b calls both accepted links kAccepted, so the differing text is what tells the two messages
    // apart.
    say(a, webLink, "to the hypervisor over the web");
    EXPECT_TRUE(heard(b, "to the hypervisor over the web", kAccepted));
}

TEST_F(EngineConnectTest, FailedConnectionsAddNothing)
{
    test::RefusingPort refusing;
    int port = refusing.Port();
    ASSERT_NE(port, 0);
    Client link(ClientId::From(0, ClientId::kHypervisor), nullptr);
    EXPECT_FALSE(a.engine->HypervisorConnect(link, "127.0.0.1:" + std::to_string(port)));
    // A failed attempt leaves the link without a transport, so the same link can be tried again
    // over a web socket.
    EXPECT_EQ(link.GetImpl()->transport.load(), nullptr);
    EXPECT_FALSE(a.engine->HypervisorWebConnect(link, "ws://127.0.0.1:" + std::to_string(port), NodeSettings()));
    EXPECT_TRUE(a.engine->Connect(kIdB, "127.0.0.1", port, false).IsClosed());
    EXPECT_TRUE(a.engine->WebConnect(kIdB, "ws://127.0.0.1:" + std::to_string(port), NodeSettings()).IsClosed());
    EXPECT_TRUE(a.engine->FindClient(kIdB).IsClosed());
    EXPECT_TRUE(a.engine->FindClient(link.Get()).IsClosed());
}

TEST_F(EngineConnectTest, ReverseProxyProbeReportsSuccess)
{
    int port = 0;
    auto* listener = Listen(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    std::string url = "ws://127.0.0.1:" + std::to_string(port);
    std::string report;
    EXPECT_TRUE(a.engine->SelfConnect(url, report));
    std::string const head = "ReverseProxy ping succeeded to the URL " + url + " in ";
    ASSERT_EQ(report.substr(0, head.size()), head) << report;
    std::string elapsed = report.substr(head.size());
    // The shortest good text, such as "0.512345 milliseconds", has 21 characters: 8 for the number
    // and 13 for the unit with its space. The check also keeps the subtraction of 13 below from
    // wrapping around.
    ASSERT_GT(elapsed.size(), 20u);
    EXPECT_EQ(elapsed.substr(elapsed.size() - 13), " milliseconds");
    size_t point = elapsed.find('.');
    ASSERT_NE(point, std::string::npos);
    // Digits after the point: in that example 21 - 13 - 1 - 1 = 6.
    EXPECT_EQ(elapsed.size() - 13 - point - 1, 6u);
}

TEST_F(EngineConnectTest, ReverseProxyProbeGivesUpAfterItsRetries)
{
    test::RefusingPort refusing;
    std::string url = "ws://127.0.0.1:" + std::to_string(refusing.Port());
    std::string report;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(a.engine->SelfConnect(url, report));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A refusal on loopback comes at once, so a wait this long shows that the probe paused and
    // tried again.
    EXPECT_GE(seconds, 8.0);
    EXPECT_EQ(report.rfind("ReverseProxy ping failed to the URL " + url + " in ", 0), 0u) << report;
}

TEST(EngineConnectProcessTest, SharedMemoryToAnotherProcess)
{
    // The listener is a forked copy of this process with an engine of its own.
    FileMapping box;
    // The mapping holds two 32-bit words: the first carries the listener's key to the parent, the
    // second tells the child that it may leave. Both sides rely on the words starting at zero.
    unsigned int keyBox = 0;
    auto* published = static_cast<unsigned int*>(box.Create(keyBox, 8));
    ASSERT_NE(published, nullptr);
    test::ForkedChild listener([&] {
        FileMapping shared;
        auto* words = static_cast<unsigned int*>(shared.Open(keyBox));
        unsigned int key = 0;
        // Declared before the peer engine, so that it outlives the engine polling it.
        std::unique_ptr<ShmConnector> connector(ShmConnector::Create(key));
        if (!words || !connector)
            return 1;
        test::TestEngine peer("peer");
        peer.connectors.Add(*connector);
        // Echoes what it hears.
        peer.interpreter.onMessage = [&](int, std::string const& text, Channel&) {
            if (text == "ping over shm")
                say(peer, peer.engine->FindClient(kAccepted), "pong over shm");
            return S_OK;
        };
        peer.Run(true);
        // Published after the engine runs: a nonzero key tells the parent that somebody is there
        // to accept.
        std::atomic_ref<unsigned int>(words[0]).store(key);
        bool pinged = heard(peer, "ping over shm", kAccepted);
        // Stays until the parent has its answer.
        test::waitUntil([&] { return std::atomic_ref<unsigned int>(words[1]).load() == 1; });
        // The exit code separates a failed setup (1) from a ping that did not arrive (2); the
        // parent expects 0.
        return pinged ? 0 : 2;
    });
    ASSERT_TRUE(listener.Started());
    // Started only now: a process forks best before it has threads.
    test::TestEngine a("a");
    a.Run(true);
    ASSERT_TRUE(test::waitUntil([&] { return std::atomic_ref<unsigned int>(published[0]).load() != 0; }));
    Client atA = a.engine->ShmConnect(kIdB, std::atomic_ref<unsigned int>(published[0]).load());
    ASSERT_FALSE(atA.IsClosed());
    say(a, atA, "ping over shm");
    EXPECT_TRUE(heard(a, "pong over shm", kIdB));
    // Lets the child stop waiting; it must come before Wait, which would otherwise sit out the
    // child's own time limit.
    std::atomic_ref<unsigned int>(published[1]).store(1);
    EXPECT_EQ(listener.Wait(), 0);
}

} // namespace
} // namespace ZOK
