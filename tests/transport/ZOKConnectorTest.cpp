/*
 * Tests how listening connectors turn connections into clients, first by calling Accept directly,
 * then through an engine that polls them. Most of the direct tests follow one path: create a
 * connector on a free port, connect a socket, wait until the listener sees it, accept, and collect
 * the new clients by the identifier they share. The TLS tests call Accept repeatedly, because a
 * handshake may need several calls. The engine tests send raw frames and check what reaches the
 * interpreter and what goes back to the peer.
 */
#include "ZOKConnector.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnectorComposite.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKSocket.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestTlsSuite.h"
#include "ZOKTestChild.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFrames.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"
#include "ZOKTls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;

namespace {

// The identifier a client carries from its acceptance until something renames it; takeAccepted
// searches for it.
unsigned long long const kAccepted = ClientId::From(0, 0);

// The accepted clients in the order added (each is renamed once found).
std::vector<Client> takeAccepted(Clients& clients)
{
    std::vector<Client> found;
    for (int i = 1;; ++i) {
        Client c = clients.Find(kAccepted);
        if (!c.IsValid() || !c.IsEqual(kAccepted))
            return found;
        // Without the new name the next search would find the same client again and the loop would
        // not end. Numbering restarts at 1001 on each call, so clients taken from one list by two
        // calls can share an identifier.
        c.Set(ClientId::From(0, 1000 + i));
        found.push_back(c);
    }
}

// A client connected to port, once the listener sees it.
std::unique_ptr<Socket> connectTo(int port, SocketConnector const& connector)
{
    auto s = std::make_unique<Socket>();
    if (!s->Connect("127.0.0.1", port, false))
        return nullptr;
    // Accept with a Clients list is called right after this in the tests, so the connection has to
    // be pending by then. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(waitForData(connector.GetFd(), 5000));
    return s;
}

// Appends its letter to a log shared with other connectors, so the log shows the order of the
// calls. The log is held by reference and must outlive the connector.
struct RecordingConnector : ClientConnector {
    RecordingConnector(std::string& log, char name) : log(log), name(name) {}
    void Accept(Clients&, double now) override
    {
        log += name;
        lastNow = now;
    }
    std::string& log;
    char name;
    double lastNow = 0;
};

// The port stays 0 from the initialisation; a caller that connects to the address sets it
// afterwards.
sockaddr_storage inet4(char const* text)
{
    sockaddr_storage s = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

sockaddr_storage inet6(char const* text)
{
    sockaddr_storage s = {};
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

sockaddr const* sa(sockaddr_storage const& s) { return reinterpret_cast<sockaddr const*>(&s); }

} // namespace

TEST(ConnectorComposite, AcceptsThroughEveryConnectorInTheOrderAdded)
{
    std::string log;
    RecordingConnector a(log, 'a'), b(log, 'b'), c(log, 'c');
    ConnectorComposite composite;
    composite.Add(b);
    composite.Add(a);
    Clients clients;
    composite.Accept(clients, 12.5);
    composite.Add(c);
    composite.Accept(clients, 13);
    // The first round logs "ba" and the second, with c added in between, "bac". The order is that
    // of Add, not that of the declarations.
    EXPECT_EQ(log, "babac");
    EXPECT_EQ(a.lastNow, 13);
}

TEST(Connector, BothKindsAcceptInOneStepInTheOrderAdded)
{
    // Port 0 asks for a free port, and Create writes the one it got into the variable.
    int socketPort = 0, webPort = 0;
    std::unique_ptr<SocketConnector> plain(SocketConnector::Create(socketPort, false, true));
    std::unique_ptr<WebSocketConnector> web(WebSocketConnector::Create(webPort, false, true));
    ASSERT_TRUE(plain && web);
    EXPECT_GT(socketPort, 0);
    EXPECT_EQ(plain->GetPort(), socketPort);
    EXPECT_EQ(web->GetPort(), webPort);
    ConnectorComposite composite;
    composite.Add(*plain);
    composite.Add(*web);

    // The connections are made in the reverse of the order in which the connectors were added, so
    // the order of the clients below can only come from the composite.
    auto toWeb = connectTo(webPort, *web);
    auto toPlain = connectTo(socketPort, *plain);
    ASSERT_TRUE(toWeb && toPlain);
    Clients clients;
    composite.Accept(clients, 0);
    std::vector<Client> accepted = takeAccepted(clients);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_FALSE(accepted[0].IsWebSocket());
    EXPECT_TRUE(accepted[0].IsLocal());
    EXPECT_GE(accepted[0].GetSocketHandle(), 0);
    EXPECT_TRUE(accepted[1].IsWebSocket());
    clients.Close();
}

TEST(Connector, OneConnectionPerCall)
{
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    auto first = connectTo(port, *connector);
    auto second = connectTo(port, *connector);
    // Both connections are pending before the first Accept, so a connector that emptied its queue
    // in one call would give 2 clients at the first check.
    ASSERT_TRUE(first && second);
    Clients clients;
    connector->Accept(clients, 0);
    EXPECT_EQ(takeAccepted(clients).size(), 1u);
    connector->Accept(clients, 0);
    EXPECT_EQ(takeAccepted(clients).size(), 1u);
    connector->Accept(clients, 0);
    EXPECT_EQ(takeAccepted(clients).size(), 0u);
    clients.Close();
}

// Loopback is enough whatever the socket's own address is; otherwise the two addresses have to be
// equal.
TEST(Connector, APeerIsLocalOnLoopbackOrOnTheSocketsOwnAddress)
{
    struct Case {
        char const* name;
        sockaddr_storage peer;
        sockaddr_storage own;
        bool local;
    };
    sockaddr_storage unixAddress = {};
    unixAddress.ss_family = AF_UNIX;
    std::vector<Case> const cases = {
        {"127.0.0.1", inet4("127.0.0.1"), inet4("127.0.0.1"), true},
        {"127.9.8.7", inet4("127.9.8.7"), inet4("192.0.2.2"), true},
        {"::1", inet6("::1"), inet6("::1"), true},
        {"::ffff:127.0.0.5", inet6("::ffff:127.0.0.5"), inet6("::ffff:192.0.2.2"), true},
        {"own IPv4 address", inet4("192.0.2.2"), inet4("192.0.2.2"), true},
        {"own IPv6 address", inet6("fd00::2"), inet6("fd00::2"), true},
        {"other IPv4 host", inet4("192.0.2.9"), inet4("192.0.2.2"), false},
        {"other IPv6 host", inet6("fd00::9"), inet6("fd00::2"), false},
        {"IPv4-mapped other host", inet6("::ffff:10.0.0.1"), inet6("::ffff:192.0.2.2"), false},
        {"other family", unixAddress, unixAddress, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isLocalPeer(sa(c.peer), sa(c.own)), c.local);
    }
    // With no own address to compare, loopback is all that can make a peer local.
    EXPECT_FALSE(isLocalPeer(sa(inet4("192.0.2.9")), nullptr));
    EXPECT_TRUE(isLoopbackAddress(sa(inet6("::ffff:127.0.0.5"))));
    EXPECT_FALSE(isLoopbackAddress(sa(inet6("::ffff:128.0.0.1"))));
}

TEST(Connector, APeerFromAnotherLoopbackAddressIsLocal)
{
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, false, false));
    ASSERT_TRUE(connector);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage from = inet4("127.0.0.5");
    ASSERT_EQ(bind(fd, sa(from), sizeof(sockaddr_in)), 0);
    sockaddr_storage to = inet4("127.0.0.1");
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(fd, sa(to), sizeof(sockaddr_in)), 0);
    ASSERT_TRUE(waitForData(connector->GetFd(), 5000));
    Clients clients;
    connector->Accept(clients, 0);
    std::vector<Client> accepted = takeAccepted(clients);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].IsLocal());
    clients.Close();
    close(fd);
}

// The last argument of Create and Reserve chooses loopback only (true) or every address (false),
// and a reservation is found only when it was made with the same choice.
TEST(Connector, CreateTakesAFreePortAReservedSocketOrNothing)
{
    int port = 0;
    std::unique_ptr<SocketConnector> first(SocketConnector::Create(port, false, false));
    ASSERT_TRUE(first);
    ASSERT_GT(port, 0);
    int busy = port;
    // The first connector still holds the port, so both kinds give null instead of sharing it.
    EXPECT_EQ(SocketConnector::Create(busy, false, false), nullptr);
    EXPECT_EQ(WebSocketConnector::Create(busy, false, true), nullptr);

    // A reserved socket is taken over.
    int reserved = 0;
    ASSERT_TRUE(SocketConnector::Reserve(reserved, true));
    std::unique_ptr<WebSocketConnector> web(WebSocketConnector::Create(reserved, true, true));
    ASSERT_TRUE(web);
    EXPECT_TRUE(web->IsTls());
    int fd = -1;
    // Create has used up the reservation, so there is nothing left to take under this port.
    EXPECT_FALSE(takeReservedSocket(reserved, true, fd));

    // One reserved for every address stays reserved for a loopback-only connector, which
    // then cannot bind the port itself.
    int everywhere = 0;
    ASSERT_TRUE(SocketConnector::Reserve(everywhere, false));
    EXPECT_EQ(SocketConnector::Create(everywhere, false, true), nullptr);
    // The failed Create left the reservation in place. Taking it hands over the descriptor, which
    // the test must then close itself.
    EXPECT_TRUE(takeReservedSocket(everywhere, false, fd));
    close(fd);
}

TEST(Connector, WebSocketInfosAreKept)
{
    int port = 0;
    std::unique_ptr<WebSocketConnector> web(WebSocketConnector::Create(port, false, true));
    ASSERT_TRUE(web);
    EXPECT_EQ(web->GetUrl(), "");
    EXPECT_FALSE(web->IsNoSelfConnect());
    web->SetWebSocketInfos("wss://proxy.example.com/node", true);
    EXPECT_EQ(web->GetUrl(), "wss://proxy.example.com/node");
    EXPECT_TRUE(web->IsNoSelfConnect());
}

TEST(Connector, AcceptWithATimeGivesTheDescriptorOrNothing)
{
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    // A time of 0 with no peer waiting returns -1 at once instead of blocking.
    EXPECT_EQ(connector->Accept(0), -1);
    Socket peer;
    ASSERT_TRUE(peer.Connect("127.0.0.1", port, false));
    int fd = connector->Accept(5000);
    EXPECT_GE(fd, 0);
    close(fd);
}

namespace {

// Runs in a process of its own, because the handling of SIGPIPE belongs to the whole process and a
// wrong result would kill it. The results go out as name=value lines, which the test below reads;
// the role's name must match the one given to runChild.
test::ChildRole brokenPipes("connector-sigpipe", [] {
    // Starting from the default action, which ends the process, shows that a later SIG_IGN comes
    // from the connector and was not inherited.
    signal(SIGPIPE, SIG_DFL);
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, false, true));
    auto peer = std::make_unique<Socket>();
    if (!connector || !peer->Connect("127.0.0.1", port, false))
        return 2;
    int fd = connector->Accept(5000);
    struct sigaction after = {};
    // With a null new action, sigaction only reads the current one.
    sigaction(SIGPIPE, nullptr, &after);
    std::printf("ignored=%d\n", after.sa_handler == SIG_IGN);
    peer.reset();
    // A plain write, which raises SIGPIPE on a dead peer unless it is ignored.
    char buffer[4096] = {};
    // The first writes after the peer has closed can still succeed, until its reset arrives, so
    // the write is repeated until it fails.
    bool failed = test::waitUntil([&] { return ::write(fd, buffer, sizeof buffer) < 0; });
    std::printf("failed=%d\nalive=1\n", failed);
    return 0;
});

} // namespace

TEST(Connector, AcceptingMakesBrokenPipesHarmless)
{
    auto const child = test::runChild("connector-sigpipe");
    // Had SIGPIPE struck, the child would have ended by a signal, and the lines after the write
    // would be missing.
    EXPECT_EQ(child.signal, 0);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["ignored"], "1");
    EXPECT_EQ(values["failed"], "1");
    EXPECT_EQ(values["alive"], "1");
}

// Gives the tests below the suite's certificate and trusted authority; its SetUp fails each of
// them when these could not be made or loaded.
class TlsConnector : public test::TlsTestSuite {};

TEST_F(TlsConnector, AClientJoinsOnceItsHandshakeSucceedsAndAFailedOneAddsNone)
{
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, true, true));
    ASSERT_TRUE(connector);
    Clients clients;

    // Not TLS at all: the handshake fails and the connection is dropped.
    Socket plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", port, false));
    ASSERT_TRUE(plain.FullSend("GET / HTTP/1.1\r\n\r\n", 18));
    ASSERT_TRUE(waitForData(connector->GetFd(), 5000));
    char b;
    // Accept is called again and again because it does not wait for the handshake: each call
    // carries it on, and one of them finds the failure. A negative Receive shows the peer that its
    // connection is gone.
    EXPECT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return plain.Receive(&b, 1) < 0;
    }));
    EXPECT_TRUE(takeAccepted(clients).empty());

    // A TLS client that verifies the server.
    Socket tls;
    ASSERT_TRUE(tls.Connect("localhost", port, true));
    // The send needs the server's side of the handshake, which advances only while this thread
    // calls Accept; sending from the same thread could block for good.
    std::thread writer([&] { EXPECT_TRUE(tls.FullSend("hello", 5)); });
    std::vector<Client> accepted;
    EXPECT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        accepted = takeAccepted(clients);
        return !accepted.empty();
    }));
    // The join comes before the ASSERT below, which may return early: destroying a thread that is
    // still joinable would end the process.
    writer.join();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_TRUE(accepted[0].IsLocal());
    clients.Close();
}

// A peer that connects and never says a word is dropped once its handshake time is
// over, and never becomes a client.
TEST_F(TlsConnector, ASilentPeerIsDroppedWhenItsHandshakeTimeIsOver)
{
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, true, true));
    ASSERT_TRUE(connector);
    // Set before the first Accept, so that it holds for the connection made below.
    connector->SetHandshakeTime(std::chrono::milliseconds(200));
    Clients clients;
    Socket silent;
    ASSERT_TRUE(silent.Connect("127.0.0.1", port, false));
    ASSERT_TRUE(waitForData(connector->GetFd(), 5000));
    auto start = std::chrono::steady_clock::now();
    char b;
    EXPECT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return silent.Receive(&b, 1) < 0;
    }));
    // The lower bound shows that the peer was given its time and not dropped at once. It sits 50
    // ms under the 200 ms set above, to leave room for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(takeAccepted(clients).empty());
}

namespace {

// Messages a peer's client brought to the interpreter, notices of the engine left out.
std::vector<std::string> peerMessages(test::RecordingInterpreter const& interpreter)
{
    std::vector<std::string> got;
    // Control messages are left out as well as internal senders, so what remains can be compared
    // with the texts that the peer sent.
    for (test::Received const& r : interpreter.Got())
        if (!r.sender.IsInternal() && r.type != kMessageControl)
            got.push_back(r.text);
    return got;
}

// True once the engine has reported the end of some client; the notice is a control message
// recognised by the word in its text.
bool clientClosed(test::RecordingInterpreter const& interpreter)
{
    for (test::Received const& r : interpreter.Got())
        if (r.type == kMessageControl && r.text.find("clientClosed") != std::string::npos)
            return true;
    return false;
}

// Limits the message size for one scope. The destructor sets 0 again even when an ASSERT leaves
// the test early, so the limit does not reach later tests.
struct MaxSizeGuard {
    explicit MaxSizeGuard(uint64_t bytes) { setMaxMessageSize(bytes); }
    ~MaxSizeGuard() { setMaxMessageSize(0); }
};

} // namespace

TEST(ConnectorEngine, BothKindsAcceptInOneEngineStep)
{
    int socketPort = 0, webPort = 0;
    std::unique_ptr<SocketConnector> plain(SocketConnector::Create(socketPort, false, true));
    std::unique_ptr<WebSocketConnector> web(WebSocketConnector::Create(webPort, false, true));
    ASSERT_TRUE(plain && web);
    test::TestEngine node;
    node.connectors.Add(*plain);
    node.connectors.Add(*web);
    auto toPlain = connectTo(socketPort, *plain);
    auto toWeb = connectTo(webPort, *web);
    ASSERT_TRUE(toPlain && toWeb);

    // A single step has to serve both listeners; there is no second one that could pick up a
    // connection left behind.
    node.engine->Step(node.interpreter, nullptr);
    std::vector<Client> accepted = takeAccepted(node.engine->GetClients());
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_FALSE(accepted[0].IsWebSocket());
    EXPECT_TRUE(accepted[1].IsWebSocket());
}

// Each case sends a good message, a bad one and another good one in a single write. The first must
// arrive, the bad one must end the connection, and the last must be lost although its bytes were
// already sent.
TEST(ConnectorEngine, OversizedOrUndecodableMessagesEndTheConnectionEndToEnd)
{
    MaxSizeGuard limit(1000);
    struct Case {
        char const* name;
        std::string wire;
    };
    // One header byte and 999 of text make 1000, exactly the limit, so this message must still
    // pass.
    std::string const fits = "\x80" + test::longPattern(999);
    // The first three cases pass the limit by one byte: 1001 is announced though only 200 bytes
    // follow, the fragments hold 600 and 401, and the small compressed body inflates to 1 + 1000.
    // In the last, the low bits of 0xFF select a block type that deflate reserves, so the body
    // cannot be decoded.
    std::vector<Case> const cases = {
        {"announced length", test::frameHeader(1001) + std::string(200, 'x')},
        {"fragmented total", test::peerFrame(0x02, "\x80" + test::longPattern(599)) + test::peerFrame(0x80, test::longPattern(401))},
        {"inflated size", test::peerFrame(0xC2, test::deflateBody("\x80" + std::string(1000, 'z')))},
        {"undecodable compressed body", test::peerFrame(0xC2, test::octets({0xFF, 0xFF, 0xFF}))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Listeners outlive the engine that polls them.
        int port = 0;
        std::unique_ptr<SocketConnector> listener(SocketConnector::Create(port, false, true));
        ASSERT_TRUE(listener);
        test::TestEngine node;
        node.connectors.Add(*listener);
        node.Run(true);
        Socket peer;
        ASSERT_TRUE(peer.Connect("127.0.0.1", port, false));
        // The literal is split after \x80 because the hexadecimal escape would otherwise take in
        // the letters a and f of "after".
        std::string const wire = test::peerFrame(0x82, fits) + c.wire + test::peerFrame(0x82, "\x80" "after");
        ASSERT_TRUE(peer.FullSend(wire.data(), wire.size()));
        // A WebSocket close frame: 0x88 is a final close, 2 the length of its body, and 0x03E8 the
        // status 1000.
        EXPECT_EQ(test::receiveAll(peer, 4), test::octets({0x88, 0x02, 0x03, 0xE8}));
        char b;
        EXPECT_TRUE(test::waitUntil([&] { return peer.Receive(&b, 1) < 0; }));
        EXPECT_TRUE(test::waitUntil([&] { return clientClosed(node.interpreter); }));
        std::vector<std::string> got = peerMessages(node.interpreter);
        ASSERT_EQ(got.size(), 1u);
        // The interpreter gets the text without the leading header byte, hence the substr.
        EXPECT_EQ(got[0], fits.substr(1));
    }
}

TEST_F(TlsConnector, AFailedHandshakeAddsNoClientToARunningEngine)
{
    int port = 0;
    std::unique_ptr<SocketConnector> listener(SocketConnector::Create(port, true, true));
    ASSERT_TRUE(listener);
    test::TestEngine node;
    node.connectors.Add(*listener);
    node.Run(true);

    Socket plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", port, false));
    std::string const frame = test::peerFrame(0x82, "\x80" "not over tls");
    ASSERT_TRUE(plain.FullSend(frame.data(), frame.size()));
    char b;
    // No Accept is called here: the running engine has to drive the handshake and drop the
    // connection by itself.
    EXPECT_TRUE(test::waitUntil([&] { return plain.Receive(&b, 1) < 0; }));

    Socket tls;
    ASSERT_TRUE(tls.Connect("localhost", port, true));
    std::string const secure = test::peerFrame(0x82, "\x80" "over tls");
    ASSERT_TRUE(tls.FullSend(secure.data(), secure.size()));
    EXPECT_TRUE(test::waitUntil([&] { return !peerMessages(node.interpreter).empty(); }));
    // Comparing the whole list also shows that the frame sent without TLS was not delivered.
    EXPECT_EQ(peerMessages(node.interpreter), std::vector<std::string>{"over tls"});
    // The dropped connection never was a client: no notice of its end.
    EXPECT_FALSE(clientClosed(node.interpreter));
}
