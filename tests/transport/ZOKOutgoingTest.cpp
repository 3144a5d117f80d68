#include "ZOKOutgoing.h"

#include "ZOKBinary.h"
#include "ZOKConnector.h"
#include "ZOKFrame.h"
#include "ZOKFrameDecoder.h"
#include "ZOKJIStream.h"
#include "ZOKNodeSettings.h"
#include "ZOKSha1.h"
#include "ZOKSocket.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"
#include "ZOKTls.h"
#include "ZOKWebSocket.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace ZOK;
using ZOK::test::Process;
using ZOK::test::TempFolder;
using ZOK::test::TestListener;

namespace {

std::string const kProbe(reinterpret_cast<char const*>(kPingProbe), sizeof kPingProbe);
std::string const kPong(reinterpret_cast<char const*>(kPingAnswer), sizeof kPingAnswer);

std::string env(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

void print(char const* key, bool value)
{
    std::printf("%s=%d\n", key, value ? 1 : 0);
}

// ---- raw descriptors for the scripted peers

bool sendAll(int fd, std::string const& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until until(data) holds, the peer closes or timeoutMs passes.
std::string readUntil(int fd, std::function<bool(std::string const&)> const& until, int timeoutMs = 10000)
{
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!until(data)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

std::string readHead(int fd)
{
    return readUntil(fd, [](std::string const& d) { return d.find("\r\n\r\n") != std::string::npos; });
}

// The value of a header line of an HTTP head, name compared as written.
std::string headerOf(std::string const& head, std::string const& name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string acceptOf(std::string const& key)
{
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[kSha1Size];
    sha1(reinterpret_cast<unsigned char const*>(text.data()), unsigned(text.size()), digest);
    return Binary::ToBase64(reinterpret_cast<char const*>(digest), kSha1Size);
}

// A loopback peer that hands each connection it accepts, numbered from 0, to a script.
// Every connection stays open until the script returns.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd, int index)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script))
    {
        thread_ = std::thread([this] {
            for (int index = 0; !stop_; ++index) {
                int fd = -1;
                while (!stop_ && fd < 0)
                    fd = listener_.Accept(50);
                if (fd < 0)
                    break;
                connections_.emplace_back([this, fd, index] {
                    script_(fd, index);
                    close(fd);
                });
            }
            for (std::thread& connection : connections_)
                connection.join();
        });
    }
    ~ScriptedPeer()
    {
        stop_ = true;
        thread_.join();
    }

    int Port() const { return listener_.Port(); }

    // What the connections brought, for the script to record.
    void Record(std::string const& data)
    {
        std::lock_guard lock(mutex_);
        received_.push_back(data);
    }
    std::vector<std::string> Received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    TestListener listener_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// Keeps a connection open until the client goes or timeoutMs passes.
void holdOpen(int fd, int timeoutMs = 10000)
{
    readUntil(fd, [](std::string const&) { return false; }, timeoutMs);
}

// ---- decoding what a web socket server sends

struct Collected : FrameSink {
    std::vector<std::string> messages;
    std::vector<size_t> receptionSizes;
    void OnMessage(char* body, size_t length, size_t receptionSize) override
    {
        messages.emplace_back(body ? body : "", length);
        receptionSizes.push_back(receptionSize);
        freeBody(body);
    }
    void OnPing(char const*, size_t) override {}
    void OnPong() override {}
};

// The first message the server sends over socket, or "" when none comes.
std::string firstMessage(Socket& socket, size_t* receptionSize = nullptr)
{
    FrameDecoder decoder;
    Collected sink;
    bool failed = false;
    test::waitUntil([&] {
        char buffer[4096];
        int n = socket.Receive(buffer, sizeof buffer);
        if (n < 0 || (n > 0 && decoder.Feed(buffer, size_t(n), sink) != S_OK))
            failed = true;
        if (n == 0)
            waitForData(socket.GetFd(), 10);
        return failed || !sink.messages.empty();
    });
    if (sink.messages.empty())
        return {};
    if (receptionSize)
        *receptionSize = sink.receptionSizes[0];
    return sink.messages[0];
}

// ---- real peers

// python3-websockets' server; it describes each upgrade request in its first message.
class WebSocketServer {
public:
    explicit WebSocketServer(std::vector<std::string> const& options = {})
    {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(BRANNOCK_SOURCE_DIR) + "/tests/transport/websocket_test_server.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (process_.Start(argv) && process_.WaitForOutput("\n", 15000)) {
            size_t at = process_.Output().find("PORT ");
            if (at != std::string::npos)
                port_ = std::atoi(process_.Output().c_str() + at + 5);
        }
    }
    int Port() const { return port_; }
    std::string Url(std::string const& path, char const* host = "127.0.0.1", char const* scheme = "ws") const
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + path;
    }
    std::string Output() const { return process_.Output(); }

private:
    Process process_;
    int port_ = 0;
};

// Debian's tinyproxy, in the foreground on a free loopback port with a configuration of
// its own; with credentials it asks for them ("Basic" authentication).
class TinyProxy {
public:
    explicit TinyProxy(std::string const& user = {}, std::string const& password = {})
    {
        for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
            int port = 0;
            int fd = openListeningSocket(port, true);
            if (fd < 0)
                continue;
            close(fd);
            std::string config = "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n";
            if (!user.empty())
                config += "BasicAuth " + user + " " + password + "\n";
            std::string path = folder_.Write("tinyproxy.conf", config);
            process_ = std::make_unique<Process>();
            if (process_->Start({"tinyproxy", "-d", "-c", path}) &&
                process_->WaitForOutput("Accepting connections", 10000))
                port_ = port;
        }
    }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Its log once it has logged what done asks for (bounded).
    std::string LogWhen(std::function<bool(std::string const&)> const& done)
    {
        process_->WaitFor(done, 3000);
        return process_->Output();
    }
    // The number of times text stands in its log.
    int Count(std::string const& text)
    {
        process_->WaitFor([](std::string const&) { return false; }, 200);
        std::string const& log = process_->Output();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

private:
    TempFolder folder_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

// The upgrade request's description sent by WebSocketServer.
struct Report {
    JSON::JIStream json;
    explicit Report(std::string const& text) { json.Parse(text.c_str()); }
    std::string Path() const { return json.ReadStringView("path").ToString(); }
    size_t Extensions() const { return json.ReadStringViews("extensions").size(); }
    // The header's one value, or how many it had.
    std::string Header(char const* name) const
    {
        JSON::JIStream headers = json.ReadObject("headers");
        std::vector<StringView> values = headers.ReadStringViews(name);
        return values.size() == 1 ? values[0].ToString() : "<" + std::to_string(values.size()) + " values>";
    }
};

} // namespace

namespace {

// Our own listener: each connection a node socket or, after its upgrade, a web socket that
// gathers what it receives and sends one message of its own once it has received one.
class OwnServer {
public:
    OwnServer(bool webSocket, std::string reply) : reply_(std::move(reply))
    {
        int port = 0;
        connector_.reset(webSocket ? WebSocketConnector::Create(port, false, true)
                                   : SocketConnector::Create(port, false, true));
        port_ = port;
        thread_ = std::thread([this, webSocket] {
            while (!stop_) {
                int fd = connector_ ? connector_->Accept(50) : -1;
                if (fd < 0) {
                    if (!connector_)
                        return;
                    continue;
                }
                auto socket = std::make_unique<Socket>(fd, nullptr);
                if (webSocket)
                    Serve<WebSocket>(std::make_unique<WebSocket>(std::move(socket)));
                else
                    Serve<NodeSocket>(std::make_unique<NodeSocket>(std::move(socket)));
            }
        });
    }
    ~OwnServer()
    {
        stop_ = true;
        thread_.join();
    }
    int Port() const { return port_; }
    std::vector<std::string> Received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    static NodeSocket& frames(NodeSocket& s) { return s; }
    static NodeSocket& frames(WebSocket& s) { return s.Frames(); }

    template <typename Transport>
    void Serve(std::unique_ptr<Transport> transport)
    {
        bool replied = false;
        size_t const before = Received().size();
        NodeSocket::Deliver deliver = [&](char* body, size_t length, size_t) {
            std::lock_guard lock(mutex_);
            received_.emplace_back(body ? body : "", length);
            freeBody(body);
        };
        while (!stop_) {
            bool busy = false;
            if (transport->Read(deliver, busy))
                return;
            if (!replied && Received().size() > before)
                replied = frames(*transport).Send(kOpcodeBinary, reply_.data(), reply_.size());
            waitForData(frames(*transport).GetSocket().GetFd(), 10);
        }
    }

    std::unique_ptr<SocketConnector> connector_;
    int port_ = 0;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// One frame as the system sends it.
bool sendFrame(Socket& socket, std::string const& body)
{
    char header[kMaxFrameHeader];
    int size = makeFrame(header, body.size(), false);
    return socket.FullSend(header, size_t(size)) && socket.FullSend(body.data(), body.size());
}

} // namespace

// ---- URLs, proxy lists, Base64

TEST(SplitUrl, Table)
{
    struct Case {
        char const* url;
        char const* host;
        int port;
        char const* path;
        bool tls;
    } const cases[] = {
        {"wss://h:8443/a/b", "h", 8443, "/a/b", true},
        {"ws://h", "h", 80, "/", false},
        {"https://h/x", "h", 443, "/x", true},
        {"http://h:81", "h", 81, "/", false},
        {"127.0.0.1:5000", "127.0.0.1", 5000, "/", false},
        {"ws://h:/p", "h", 0, "/p", false},
        {"ws://h:80x/p", "h", 80, "/p", false},
        {"ws://h/p:1", "h", 80, "/p:1", false},
        {"wss://h:99999999999999999999/", "h", 65536, "/", true}, // the connect refuses it
        {"", "", 80, "/", false},
        {"zok+ssl://h:1", "zok+ssl", 0, "//h:1", false},
    };
    for (Case const& c : cases) {
        std::string host, path;
        int port = -7;
        bool tls = !c.tls;
        EXPECT_TRUE(splitUrl(c.url, host, port, path, tls)) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(tls, c.tls) << c.url;
    }
}

TEST(SplitUrl, RefusesControlBytesAndSpaces)
{
    std::string const urls[] = {"ws://h:80/a b", "ws://h:80/a\r\nX-Evil: 1", "ws://h\t:80/",
                                std::string("ws://h:80/\0x", 12), "ws://h:80/\x7f", " ws://h:80/"};
    for (std::string const& url : urls) {
        std::string host = "x", path = "x";
        int port = 1;
        bool tls = true;
        EXPECT_FALSE(splitUrl(url, host, port, path, tls)) << url;
        EXPECT_EQ(host, "");
        EXPECT_EQ(port, 0);
        EXPECT_FALSE(tls);
        NodeSettings settings;
        EXPECT_EQ(doWebConnect(url, settings), nullptr);
    }
}

TEST(NeedSSL, EitherText)
{
    EXPECT_TRUE(needSSL("ws://a:1", "https://p:443"));
    EXPECT_TRUE(needSSL("wss://a:1", ""));
    EXPECT_FALSE(needSSL("a:1", "p:3128"));
    EXPECT_FALSE(needSSL("http://a", "ws://b"));
    EXPECT_FALSE(needSSL("WSS://a", "xhttps://b"));
}

TEST(Encode64, Groups)
{
    struct Case {
        char const* plain;
        char const* encoded;
    } const cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"abcd", "YWJjZA=="}};
    for (Case const& c : cases) {
        std::string out(16, '#');
        encode64(reinterpret_cast<unsigned char const*>(c.plain), std::strlen(c.plain), out.data());
        std::string expected = std::string(c.encoded) + std::string(16 - std::strlen(c.encoded), '#');
        EXPECT_EQ(out, expected) << c.plain; // nothing written past the groups
    }
}

TEST(ProxyEntries, Table)
{
    using List = std::vector<std::string>;
    struct Case {
        char const* text;
        List entries;
    } const cases[] = {
        {"PROXY p1:3128; SOCKS s:1080; DIRECT", {"p1:3128", "DIRECT"}},
        {"HTTPS p2:443", {"https://p2:443"}},
        {"", {"DIRECT"}},
        {" ;; ", {"DIRECT"}},
        {"SOCKS5 s:1", {"DIRECT"}},
        {"p3:8080", {"p3:8080"}},
        {"HTTP http://p4:1;;PROXY;;p5:2 DIRECT p6:3", {"http://p4:1", "p5:2", "DIRECT", "p6:3"}},
        {"SOCKS4 s:1 p7:4", {"p7:4"}},
        {"HTTPS SOCKS s:1 p8:5", {"p8:5"}},
        {"DIRECT;PROXY p9:6", {"DIRECT", "p9:6"}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(proxyEntries(c.text), c.entries) << c.text;
}

TEST(MaskUrlCredentials, SecretsBecomeStars)
{
    struct Case {
        char const* text;
        char const* masked;
    } const cases[] = {
        {"http://user:s3cret@proxy:3128", "http://user:**@proxy:3128"},
        {"PROXY user:s3cret@p:1; DIRECT", "PROXY user:**@p:1; DIRECT"},
        {"https://token@p:443/x", "https://**@p:443/x"},
        {"http://u:pa/ss@p:1", "http://u:**@p:1"},
        {"http://u:p@ss@p:1", "http://u:**@p:1"},
        {"PROXY p:3128", "PROXY p:3128"},
        {"ws://h:1/a", "ws://h:1/a"},
        {"", ""},
    };
    for (Case const& c : cases)
        EXPECT_EQ(maskUrlCredentials(c.text), c.masked) << c.text;
}

// ---- the ping probe

TEST(DoConnect, ProbeAnswers)
{
    struct Case {
        char const* name;
        std::vector<std::string> answer; // written one piece at a time
        bool accepted;
    } const cases[] = {
        {"pong", {kPong}, true},
        {"pong in two pieces", {kPong.substr(0, 3), kPong.substr(3)}, true},
        {"pong and more", {kPong + "xy"}, false},
        {"another body", {"\x8A\x04pong"}, false},
        {"a ping back", {kProbe}, false},
        {"short, then closed", {kPong.substr(0, 5)}, false},
        {"nothing, closed", {}, false},
    };
    for (Case const& c : cases) {
        bool const close = !c.accepted;
        ScriptedPeer peer([&](int fd, int) {
            peer.Record(readUntil(fd, [](std::string const& d) { return d.size() >= 6; }));
            for (std::string const& piece : c.answer) {
                sendAll(fd, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            if (!close)
                holdOpen(fd, 2000);
        });
        std::unique_ptr<Socket> socket(doConnect("127.0.0.1", peer.Port(), false));
        EXPECT_EQ(socket != nullptr, c.accepted) << c.name;
        socket.reset();
        ASSERT_EQ(peer.Received().size(), 1u) << c.name;
        EXPECT_EQ(peer.Received()[0], kProbe) << c.name;
    }
}

TEST(DoConnect, NoListener)
{
    int port = 0;
    int fd = openListeningSocket(port, true);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(doConnect("127.0.0.1", port, false), nullptr);
    EXPECT_EQ(doConnect("127.0.0.1", 0, false), nullptr);
}

TEST(DoConnect, OwnNodeSocket)
{
    OwnServer server(false, "world");
    ASSERT_GT(server.Port(), 0);
    std::unique_ptr<Socket> socket(doConnect("127.0.0.1", server.Port(), false));
    ASSERT_TRUE(socket);
    ASSERT_TRUE(sendFrame(*socket, "hello"));
    EXPECT_EQ(firstMessage(*socket), "world");
    EXPECT_EQ(server.Received(), std::vector<std::string>{"hello"});
}

// ---- the upgrade, against scripted servers

namespace {

// Answers every upgrade request with answer(key) and then stays until the client goes.
struct UpgradePeer : ScriptedPeer {
    explicit UpgradePeer(std::function<std::string(std::string const& key)> answer)
        : ScriptedPeer([this, answer](int fd, int) {
              std::string head = readHead(fd);
              Record(head);
              sendAll(fd, answer(headerOf(head, "Sec-WebSocket-Key")));
              holdOpen(fd, 2000);
          })
    {
    }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(Port()) + "/up?x=1"; }
};

std::string switching(std::string const& accept, std::string const& connection = "Connection: Upgrade")
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + connection +
           "\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

} // namespace

TEST(DoWebConnect, UpgradeAnswers)
{
    struct Case {
        char const* name;
        std::function<std::string(std::string const&)> answer;
        bool accepted;
    } const cases[] = {
        {"101 with the accept value", [](std::string const& k) { return switching(acceptOf(k)); }, true},
        {"lower-case header names and values",
         [](std::string const& k) {
             return "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                    "sec-websocket-accept: " +
                    acceptOf(k) + "\r\n\r\n";
         },
         true},
        {"a list of connection options", [](std::string const& k) { return switching(acceptOf(k), "Connection: keep-alive, Upgrade"); }, true},
        {"wrong accept value", [](std::string const& k) { return switching(acceptOf(k + "x")); }, false},
        {"accept value of no key", [](std::string const&) { return switching(acceptOf("")); }, false},
        {"no accept value",
         [](std::string const&) { return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"; }, false},
        {"status 200", [](std::string const& k) { return "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acceptOf(k) + "\r\n\r\n"; }, false},
        {"status 1010", [](std::string const& k) { return "HTTP/1.1 1010 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acceptOf(k) + "\r\n\r\n"; }, false},
        {"no upgrade in Connection", [](std::string const& k) { return switching(acceptOf(k), "Connection: close"); }, false},
        {"not HTTP", [](std::string const&) { return std::string("SSH-2.0-x\r\n\r\n"); }, false},
        {"no blank line, then closed", [](std::string const& k) { return switching(acceptOf(k)).substr(0, 60); }, false},
        {"an endless head", [](std::string const&) { return "HTTP/1.1 101 x\r\n" + std::string(9000, 'a'); }, false},
    };
    for (Case const& c : cases) {
        UpgradePeer peer(c.answer);
        NodeSettings settings;
        std::unique_ptr<Socket> socket(doWebConnect(peer.Url(), settings));
        EXPECT_EQ(socket != nullptr, c.accepted) << c.name;
    }
}

TEST(DoWebConnect, RequestAndKey)
{
    UpgradePeer peer([](std::string const& k) { return switching(acceptOf(k)); });
    NodeSettings settings;
    settings.SetAuthorizationHeader("Bearer t").AddWebsocketHeader("X-A", "b");
    std::unique_ptr<Socket> first(doWebConnect(peer.Url(), settings));
    std::unique_ptr<Socket> second(doWebConnect(peer.Url(), settings));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(test::waitUntil([&] { return peer.Received().size() == 2; }));
    std::string const head = peer.Received()[0];
    std::string const key = headerOf(head, "Sec-WebSocket-Key");
    std::string const expected = "GET /up?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) +
                                 "\r\nAuthorization: Bearer t\r\nX-A: b\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                                 key + "\r\n\r\n";
    EXPECT_EQ(head, expected);
    // 16 bytes from the system's random source: a fresh key on each connect.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(Binary::FromBase64(key).GetSize(), 16u);
    EXPECT_NE(headerOf(peer.Received()[1], "Sec-WebSocket-Key"), key);
}

namespace {

// In a mount namespace of this process's own, file stands in for the system's random source.
bool replaceRandomSource(std::string const& file)
{
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(file.c_str(), "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
}

ZOK::test::ChildRole const randomSourceRole("outgoing-random-source", [] {
    if (!replaceRandomSource(env("RANDOM_SOURCE"))) {
        print("unsupported", true);
        return 0;
    }
    UpgradePeer peer([](std::string const& k) { return switching(acceptOf(k)); });
    NodeSettings settings;
    std::unique_ptr<Socket> socket(doWebConnect(peer.Url(), settings));
    print("connected", socket != nullptr);
    std::printf("key=%s\n", socket ? headerOf(peer.Received().at(0), "Sec-WebSocket-Key").c_str() : "");
    return 0;
});

} // namespace

TEST(DoWebConnect, KeyComesFromTheSystemRandomSource)
{
    TempFolder folder;
    std::string bytes;
    for (int b = 0xF0; b <= 0xFF; ++b)
        bytes.push_back(static_cast<char>(b));
    std::string const source = folder.Write("random", bytes + bytes);
    test::ChildResult given = test::runChild("outgoing-random-source", {{"RANDOM_SOURCE", source}});
    ASSERT_EQ(given.exitCode, 0) << given.output;
    if (given.Values().count("unsupported"))
        GTEST_SKIP() << "no mount namespace for this process";
    EXPECT_EQ(given.Values()["connected"], "1");
    // The bytes as read: 0xFF too, and nothing mixed in.
    EXPECT_EQ(given.Values()["key"], Binary::ToBase64(bytes.data(), 16));

    // A source that gives nothing leaves no key to send: no connection.
    test::ChildResult empty = test::runChild("outgoing-random-source", {{"RANDOM_SOURCE", "/dev/null"}});
    ASSERT_EQ(empty.exitCode, 0) << empty.output;
    EXPECT_EQ(empty.Values()["connected"], "0");
}

TEST(DoWebConnect, HostLineOnlyWithoutHostHeader)
{
    UpgradePeer peer([](std::string const& k) { return switching(acceptOf(k)); });
    std::string const ownHost = "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n";
    NodeSettings forwarded;
    forwarded.AddWebsocketHeader("X-Forwarded-Host", "front");
    NodeSettings own;
    own.AddWebsocketHeader("host", "front:8080");
    std::unique_ptr<Socket> a(doWebConnect(peer.Url(), forwarded));
    std::unique_ptr<Socket> b(doWebConnect(peer.Url(), own));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(test::waitUntil([&] { return peer.Received().size() == 2; }));
    EXPECT_NE(peer.Received()[0].find(ownHost), std::string::npos);
    EXPECT_NE(peer.Received()[0].find("X-Forwarded-Host: front\r\n"), std::string::npos);
    EXPECT_EQ(peer.Received()[1].find(ownHost), std::string::npos);
    EXPECT_NE(peer.Received()[1].find("host: front:8080\r\n"), std::string::npos);
}

TEST(DoWebConnect, BytesAfterTheAnswerStayInTheSocket)
{
    UpgradePeer peer([](std::string const& k) { return switching(acceptOf(k)) + "\x82\x03" "abc"; });
    NodeSettings settings;
    std::unique_ptr<Socket> socket(doWebConnect(peer.Url(), settings));
    ASSERT_TRUE(socket);
    EXPECT_EQ(firstMessage(*socket), "abc");
}

// The answer in pieces, cut inside the blank line and inside a header: the head ends
// where it ends, and the frame sent with its last piece stays in the socket.
TEST(DoWebConnect, AnswerInPiecesEndsAtItsBlankLine)
{
    for (size_t cut : {size_t(1), size_t(3), size_t(30)}) {
        ScriptedPeer peer([cut](int fd, int) {
            std::string const head = readHead(fd);
            std::string const answer = switching(acceptOf(headerOf(head, "Sec-WebSocket-Key"))) + "\x82\x03" "abc";
            size_t const at = answer.size() - 5 - cut;
            sendAll(fd, answer.substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendAll(fd, answer.substr(at));
            holdOpen(fd, 2000);
        });
        NodeSettings settings;
        std::unique_ptr<Socket> socket(doWebConnect("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/", settings));
        ASSERT_TRUE(socket) << cut;
        EXPECT_EQ(firstMessage(*socket), "abc") << cut;
    }
}

// ---- python3-websockets as the far end

TEST(DoWebConnect, WebSocketsServer)
{
    WebSocketServer server;
    ASSERT_GT(server.Port(), 0) << server.Output();
    NodeSettings settings;
    settings.SetAuthorizationHeader("Bearer t").AddWebsocketHeader("X-Trace", "7").AddWebsocketHeader("X-Trace", "8");
    std::unique_ptr<Socket> socket(doWebConnect(server.Url("/a/b?c=1"), settings));
    ASSERT_TRUE(socket) << server.Output();
    size_t compressed = 1;
    Report report(firstMessage(*socket, &compressed));
    EXPECT_EQ(compressed, 0u);
    EXPECT_EQ(report.Path(), "/a/b?c=1");
    EXPECT_EQ(report.Header("host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(report.Header("authorization"), "Bearer t");
    EXPECT_EQ(report.Header("x-trace"), "<2 values>");
    EXPECT_EQ(report.Extensions(), 0u);
}

TEST(DoWebConnect, WebSocketsServerWithDeflate)
{
    struct Case {
        bool serverDeflates;
        bool clientOffers;
    } const cases[] = {{true, true}, {true, false}, {false, true}};
    for (Case const& c : cases) {
        WebSocketServer server(c.serverDeflates ? std::vector<std::string>{"--deflate"} : std::vector<std::string>{});
        ASSERT_GT(server.Port(), 0) << server.Output();
        NodeSettings settings;
        if (c.clientOffers)
            settings.AddWebsocketHeader("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
        std::unique_ptr<Socket> socket(doWebConnect(server.Url("/"), settings));
        ASSERT_TRUE(socket) << server.Output();
        size_t compressed = 0;
        Report report(firstMessage(*socket, &compressed));
        bool const agreed = c.serverDeflates && c.clientOffers;
        EXPECT_EQ(report.Extensions(), agreed ? 1u : 0u);
        EXPECT_EQ(compressed != 0, agreed);
        EXPECT_EQ(report.Path(), "/");
    }
}

// ---- through HTTP proxies

TEST(DoWebConnect, ThroughTinyproxy)
{
    TinyProxy proxy;
    ASSERT_GT(proxy.Port(), 0);
    WebSocketServer server;
    ASSERT_GT(server.Port(), 0) << server.Output();
    NodeSettings settings;
    settings.SetProxyUrl(("PROXY " + proxy.Address()).c_str());
    std::unique_ptr<Socket> socket(doWebConnect(server.Url("/via"), settings));
    ASSERT_TRUE(socket);
    Report report(firstMessage(*socket));
    EXPECT_EQ(report.Path(), "/via");
    std::string const tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.Port());
    EXPECT_NE(proxy.LogWhen([&](std::string const& log) { return log.find(tunnel) != std::string::npos; }).find(tunnel),
              std::string::npos);
}

TEST(DoWebConnect, OwnWebSocketDirectAndThroughTinyproxy)
{
    TinyProxy proxy;
    ASSERT_GT(proxy.Port(), 0);
    OwnServer server(true, "back");
    ASSERT_GT(server.Port(), 0);
    std::string const url = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/node";
    for (std::string const& proxyList : {std::string(), "PROXY " + proxy.Address()}) {
        NodeSettings settings;
        settings.SetProxyUrl(proxyList.c_str());
        std::unique_ptr<Socket> socket(doWebConnect(url, settings));
        ASSERT_TRUE(socket) << proxyList;
        ASSERT_TRUE(sendFrame(*socket, "hi " + proxyList));
        EXPECT_EQ(firstMessage(*socket), "back") << proxyList;
    }
    EXPECT_EQ(server.Received(), (std::vector<std::string>{"hi ", "hi PROXY " + proxy.Address()}));
    EXPECT_EQ(proxy.Count("CONNECT 127.0.0.1:" + std::to_string(server.Port())), 1);
}

TEST(DoWebConnect, ProxyListFallsThrough)
{
    TinyProxy proxy;
    ASSERT_GT(proxy.Port(), 0);
    WebSocketServer server;
    ASSERT_GT(server.Port(), 0);
    int deadPort = 0;
    int fd = openListeningSocket(deadPort, true);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string const dead = "127.0.0.1:" + std::to_string(deadPort);
    struct Case {
        std::string list;
        bool proxied;
    } const cases[] = {
        {"PROXY " + dead + "; PROXY " + proxy.Address(), true},
        {"SOCKS " + proxy.Address(), false},            // dropped: the target itself
        {"PROXY " + dead + "; DIRECT", false},
    };
    for (Case const& c : cases) {
        int before = proxy.Count("CONNECT 127.0.0.1:" + std::to_string(server.Port()));
        NodeSettings settings;
        settings.SetProxyUrl(c.list.c_str());
        std::unique_ptr<Socket> socket(doWebConnect(server.Url("/"), settings));
        ASSERT_TRUE(socket) << c.list;
        EXPECT_FALSE(firstMessage(*socket).empty()) << c.list;
        int after = proxy.Count("CONNECT 127.0.0.1:" + std::to_string(server.Port()));
        EXPECT_EQ(after - before, c.proxied ? 1 : 0) << c.list;
    }
    NodeSettings nowhere;
    nowhere.SetProxyUrl(("PROXY " + dead).c_str());
    EXPECT_EQ(doWebConnect(server.Url("/"), nowhere), nullptr);
}

TEST(DoWebConnect, TinyproxyBasicAuthentication)
{
    TinyProxy proxy("zokuser", "s3cret");
    ASSERT_GT(proxy.Port(), 0);
    WebSocketServer server;
    ASSERT_GT(server.Port(), 0);
    std::string const credentials = "Basic " + Binary::ToBase64("zokuser:s3cret", 14);

    NodeSettings none;
    none.SetProxyUrl(("PROXY " + proxy.Address()).c_str());
    EXPECT_EQ(doWebConnect(server.Url("/"), none), nullptr);

    std::vector<std::string> schemes;
    NodeSettings right = none;
    right.SetCallback([&](StringView const& scheme) {
        schemes.push_back(scheme.ToString());
        return credentials;
    });
    std::unique_ptr<Socket> socket(doWebConnect(server.Url("/auth"), right));
    ASSERT_TRUE(socket);
    EXPECT_EQ(schemes, std::vector<std::string>{"Basic"});
    EXPECT_EQ(Report(firstMessage(*socket)).Path(), "/auth");
    // The proxy's credentials stay with the proxy.
    EXPECT_EQ(server.Output().find("s3cret"), std::string::npos);

    int calls = 0;
    NodeSettings wrong = none;
    wrong.SetProxyAuthenticationCallback([&](StringView const&) {
        ++calls;
        return "Basic " + Binary::ToBase64("zokuser:wrong", 13);
    });
    EXPECT_EQ(doWebConnect(server.Url("/"), wrong), nullptr);
    // The retried CONNECT gets a refusal of another status: it is not asked again.
    EXPECT_EQ(calls, 1);
}

namespace {

// A proxy that asks for credentials once, then opens the tunnel and plays the target.
struct AskingProxy : ScriptedPeer {
    explicit AskingProxy(std::string challenge)
        : ScriptedPeer([this, challenge](int fd, int index) {
              std::string head = readHead(fd);
              Record(head);
              if (index == 0) {
                  sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenge +
                                  "\r\nContent-Length: 5\r\n\r\nlogin");
                  return;
              }
              if (headerOf(head, "Proxy-Authorization").empty()) {
                  sendAll(fd, "HTTP/1.1 403 Forbidden\r\n\r\n");
                  return;
              }
              sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
              std::string upgrade = readHead(fd);
              Record(upgrade);
              sendAll(fd, switching(acceptOf(headerOf(upgrade, "Sec-WebSocket-Key"))));
              holdOpen(fd, 2000);
          })
    {
    }
};

} // namespace

TEST(DoWebConnect, ProxyAuthenticationRetry)
{
    struct Case {
        char const* challenge;
        char const* scheme;
    } const cases[] = {
        {"Proxy-Authenticate: Negotiate abc", "Negotiate"},
        {"proxy-authenticate: NTLM", "NTLM"},
        {"Proxy-Authenticate: Basic realm=\"x\"", "Basic"},
    };
    for (Case const& c : cases) {
        AskingProxy proxy(c.challenge);
        NodeSettings settings;
        settings.SetProxyUrl(("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        std::string scheme;
        settings.SetCallback([&](StringView const& s) {
            scheme = s.ToString();
            return std::string("Token t0k");
        });
        std::unique_ptr<Socket> socket(doWebConnect("ws://target.example:8080/p", settings));
        ASSERT_TRUE(socket) << c.challenge;
        EXPECT_EQ(scheme, c.scheme);
        std::vector<std::string> received = proxy.Received();
        ASSERT_EQ(received.size(), 3u);
        EXPECT_EQ(received[0], "CONNECT target.example:8080 HTTP/1.1\r\n\r\n");
        // A new connection carries the answer.
        EXPECT_EQ(received[1], "CONNECT target.example:8080 HTTP/1.1\r\nProxy-Authorization: Token t0k\r\n\r\n");
        EXPECT_EQ(received[2].substr(0, 42), "GET /p HTTP/1.1\r\nHost: target.example:8080");
    }
}

TEST(DoWebConnect, ProxyAuthenticationAnswerWithLineBreakIsRefused)
{
    AskingProxy proxy("Proxy-Authenticate: Basic");
    NodeSettings settings;
    settings.SetProxyUrl(("PROXY 127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    settings.SetCallback([](StringView const&) { return std::string("Basic x\r\nX-Evil: 1"); });
    EXPECT_EQ(doWebConnect("ws://t:1/", settings), nullptr);
    for (std::string const& head : proxy.Received())
        EXPECT_EQ(head.find("X-Evil"), std::string::npos);
}

TEST(DoWebConnect, CredentialsStayWithTheirProxy)
{
    // The first proxy asks and is answered but refuses the tunnel; the second must not
    // see the first one's credentials.
    ScriptedPeer first([&](int fd, int index) {
        first.Record(readHead(fd));
        sendAll(fd, index == 0 ? "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n" : "HTTP/1.1 502 x\r\n\r\n");
    });
    ScriptedPeer second([&](int fd, int) {
        second.Record(readHead(fd));
        sendAll(fd, "HTTP/1.1 502 x\r\n\r\n");
    });
    NodeSettings settings;
    settings.SetProxyUrl(("PROXY 127.0.0.1:" + std::to_string(first.Port()) + ";PROXY 127.0.0.1:" +
                          std::to_string(second.Port()))
                             .c_str());
    settings.SetCallback([](StringView const&) { return std::string("Basic Zmlyc3Q="); });
    EXPECT_EQ(doWebConnect("ws://t:1/", settings), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return first.Received().size() == 2 && second.Received().size() == 2; }));
    EXPECT_NE(first.Received()[1].find("Proxy-Authorization: Basic Zmlyc3Q="), std::string::npos);
    for (std::string const& head : second.Received())
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
}

// ---- TLS: the probe over TLS, wss directly and through a tunnel

namespace {

ZOK::test::ChildRole const tlsRole("outgoing-tls", [] {
    details::sslUseCAPaths({env("TLS_CA")});
    if (!sslLoad(env("TLS_CERT").c_str(), env("TLS_KEY").c_str()))
        return 2;
    {
        ScriptedPeer peer([](int fd, int) {
            TlsObject* tls = sslAccept(fd);
            if (!tls)
                return;
            Socket server(dup(fd), tls);
            if (test::receiveAll(server, 6) == kProbe)
                server.FullSend(kPong.data(), kPong.size());
            test::receiveAll(server, 1, 2000);
        });
        std::unique_ptr<Socket> socket(doConnect("localhost", peer.Port(), true));
        print("probe", socket && socket->GetTLS());
    }
    {
        // An HTTPS proxy that plays the target as well.
        ScriptedPeer proxy([&proxy](int fd, int) {
            TlsObject* tls = sslAccept(fd);
            if (!tls)
                return;
            Socket socket(dup(fd), tls);
            auto head = [&socket] {
                std::string text;
                test::waitUntil([&] {
                    text += test::receiveAll(socket, 1, 50);
                    return text.find("\r\n\r\n") != std::string::npos;
                });
                return text;
            };
            proxy.Record(head());
            std::string const established = "HTTP/1.1 200 Connection established\r\n\r\n";
            socket.FullSend(established.data(), established.size());
            std::string const upgrade = head();
            std::string const answer = switching(acceptOf(headerOf(upgrade, "Sec-WebSocket-Key")));
            socket.FullSend(answer.data(), answer.size());
            test::receiveAll(socket, 1, 2000);
        });
        NodeSettings settings;
        settings.SetProxyUrl(("HTTPS localhost:" + std::to_string(proxy.Port())).c_str());
        std::unique_ptr<Socket> socket(doWebConnect("ws://t.example:81/", settings));
        print("httpsProxy", socket && socket->GetTLS() && proxy.Received().size() == 1 &&
                                proxy.Received()[0] == "CONNECT t.example:81 HTTP/1.1\r\n\r\n");
    }
    WebSocketServer server({"--cert", env("TLS_CERT"), "--key", env("TLS_KEY")});
    TinyProxy proxy;
    NodeSettings direct;
    std::unique_ptr<Socket> a(doWebConnect(server.Url("/direct", "localhost", "wss"), direct));
    print("direct", a && Report(firstMessage(*a)).Path() == "/direct");
    NodeSettings tunnelled;
    tunnelled.SetProxyUrl(("PROXY " + proxy.Address()).c_str());
    std::unique_ptr<Socket> b(doWebConnect(server.Url("/tunnel", "localhost", "wss"), tunnelled));
    print("tunnel", b && b->GetTLS() && Report(firstMessage(*b)).Path() == "/tunnel");
    // The certificate names localhost and 127.0.0.1, not this name.
    std::unique_ptr<Socket> c(doWebConnect(server.Url("/", "localhost.localdomain", "wss"), tunnelled));
    print("otherName", c != nullptr);
    return 0;
});

} // namespace

TEST(DoWebConnect, Tls)
{
    test::TestCertificates certificates;
    std::string error;
    ASSERT_TRUE(certificates.Generate(&error)) << error;
    test::ChildResult result = test::runChild("outgoing-tls", {{"TLS_CA", certificates.caCert},
                                                               {"TLS_CERT", certificates.serverCert},
                                                               {"TLS_KEY", certificates.serverKey}},
                                              60000);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    auto values = result.Values();
    EXPECT_EQ(values["probe"], "1");
    EXPECT_EQ(values["httpsProxy"], "1");
    EXPECT_EQ(values["direct"], "1");
    EXPECT_EQ(values["tunnel"], "1");
    EXPECT_EQ(values["otherName"], "0");
}
