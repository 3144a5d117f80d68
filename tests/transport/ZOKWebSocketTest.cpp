/*
 * Drives the web socket transport over real loopback connections: a raw client socket writes the
 * bytes of HTTP requests and frames, and the tests compare what the server side sends back and
 * delivers. The Upgrade fixture holds both ends in one thread, so the server reads only when a
 * test steps it, and delivered messages collect in got. The last test instead runs a whole echo
 * engine on a thread of its own and lets a Python process talk to it.
 */
#include "ZOKWebSocket.h"

#include "ZOKBinary.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKEngine.h"
#include "ZOKOutputs.h"
#include "ZOKStringView.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFrames.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <random>
#include <string>
#include <vector>

using namespace ZOK;
using ZOK::test::octets;
using ZOK::test::deflateBody;
using ZOK::test::FrameRecorder;
using ZOK::test::inflateBody;
using ZOK::test::longPattern;
using ZOK::test::peerFrame;

namespace {

constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// A close frame: 0x88 is the final bit with opcode 8, 2 the payload length and 0x03E8 the status
// 1000. It holds no zero byte, so comparing it as a C string covers all four bytes.
constexpr char kClose[] = "\x88\x02\x03\xE8";

// Each line in headers must bring its own CR LF, because the version line follows directly.
std::string request(std::string const& headers)
{
    return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers +
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string sampleRequest(std::string const& more = "")
{
    return request(std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n" + more);
}

// extensions is either empty or a whole header line with its CR LF; the CR LF after it forms the
// blank line that ends the answer.
std::string answer(std::string const& extensions = "")
{
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: ") +
           kSampleAccept + "\r\n" + extensions + "\r\n";
}

Binary binaryOf(std::string const& text)
{
    char* block = allocateArrayChar(text.size());
    std::memcpy(block, text.data(), text.size());
    return Binary(block, text.size(), deallocateArrayChar);
}

// The accepting side of a loopback connection as a web socket, and the raw client.
struct Upgrade {
    std::unique_ptr<Socket> client;
    std::unique_ptr<WebSocket> server;
    std::vector<std::string> got;
    // The callback has to free the body. A null one is recorded as an empty string, so that
    // got.size() still counts it. The lambda holds this, so an Upgrade must not be moved.
    NodeSocket::Deliver deliver = [this](char* body, size_t length, size_t) {
        got.emplace_back(body ? std::string(body, length) : std::string());
        freeBody(body);
    };
    bool finished = false;

    Upgrade()
    {
        auto pair = test::connectPair();
        client = std::move(pair.client);
        if (pair.server)
            server = std::make_unique<WebSocket>(std::move(pair.server));
    }
    bool Ok() const { return client && server; }

    // Read runs even when the wait has timed out. True means the connection has ended; the same
    // value stays in finished for later checks.
    bool Step(int waitMs = 1000)
    {
        bool busy;
        waitForData(server->Frames().GetSocketHandle(), waitMs);
        finished = server->Read(deliver, busy);
        return finished;
    }
    void ClientSends(std::string const& data) { ASSERT_TRUE(client->FullSend(data.data(), data.size())); }
    std::string ClientReceives(size_t length, int timeoutMs = 5000) { return test::receiveAll(*client, length, timeoutMs); }
    // Sends the request and steps until the server has answered or given up.
    std::string Handshake(std::string const& text, size_t answerLength)
    {
        ClientSends(text);
        test::waitUntil([&] { return Step(10) || server->IsUpgraded(); });
        // After a refusal no bytes are expected, so the wait is cut from 5 s to 100 ms.
        return ClientReceives(answerLength, server->IsUpgraded() ? 5000 : 100);
    }
};

} // namespace

TEST(WebSocket, TheSampleKeyGetsItsKnownAcceptValue)
{
    EXPECT_EQ(webSocketAccept(kSampleKey), kSampleAccept);
    Upgrade u;
    ASSERT_TRUE(u.Ok());
    EXPECT_FALSE(u.server->Send(*std::make_unique<Output>(toHeader(false), binaryOf("x"), nullptr)));
    EXPECT_EQ(u.Handshake(sampleRequest(), answer().size()), answer());
    // The four lines take 34, 20, 21 and 52 bytes, which is 127, and the blank line adds 2.
    EXPECT_EQ(answer().size(), 127u + 2);
    EXPECT_TRUE(u.server->IsUpgraded());
    EXPECT_FALSE(u.finished);
}

TEST(WebSocket, HeaderNamesCompareWithoutCaseButNeedTheirColonAndSpace)
{
    struct Case {
        char const* name;
        std::string headers;
        bool upgraded;
    };
    // The sample key has 24 characters. The short one has 23, the one with a trailing space 25,
    // and both are refused rather than padded or trimmed.
    std::vector<Case> const cases = {
        {"lower case", std::string("sec-websocket-key: ") + kSampleKey + "\r\n", true},
        {"no space after the colon", std::string("Sec-WebSocket-Key:") + kSampleKey + "\r\n", false},
        {"key one byte short", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n", false},
        {"key with a trailing space", std::string("Sec-WebSocket-Key: ") + kSampleKey + " \r\n", false},
        {"no key", "", false},
        // Only whole header lines count: a name inside another value is not a header.
        {"name inside a value", std::string("X-Note: Sec-WebSocket-Key: ") + kSampleKey + "\r\n", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Upgrade u;
        ASSERT_TRUE(u.Ok());
        std::string got = u.Handshake(request(c.headers), answer().size());
        EXPECT_EQ(u.server->IsUpgraded(), c.upgraded);
        EXPECT_EQ(u.finished, !c.upgraded);
        EXPECT_EQ(got, c.upgraded ? answer() : "");
    }
}

TEST(WebSocket, ARequestInThreeReadsIsAnsweredOnceAfterTheBlankLine)
{
    Upgrade u;
    ASSERT_TRUE(u.Ok());
    std::string const text = sampleRequest();
    size_t const third = text.size() / 3;
    for (std::string const& piece : {text.substr(0, third), text.substr(third, third)}) {
        u.ClientSends(piece);
        EXPECT_FALSE(u.Step());
        EXPECT_FALSE(u.server->IsUpgraded());
        char b;
        // Receive gives 0 while the connection is open with nothing to read, so no partial answer
        // has gone out; a closed connection shows as a negative value.
        EXPECT_EQ(u.client->Receive(&b, 1), 0);
    }
    u.ClientSends(text.substr(2 * third));
    EXPECT_FALSE(u.Step());
    EXPECT_TRUE(u.server->IsUpgraded());
    EXPECT_EQ(u.ClientReceives(answer().size()), answer());
}

TEST(WebSocket, RequestsThatAreNotUpgradesEndTheConnectionWithoutAnswer)
{
    struct Case {
        char const* name;
        std::string text;
    };
    // The second request never reaches a blank line: its 9024 bytes have to be refused for their
    // length, since an unfinished head alone would only be waited for.
    std::vector<Case> const cases = {
        {"not a GET", "POST / HTTP/1.1\r\n\r\n"},
        {"head too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a')},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Upgrade u;
        ASSERT_TRUE(u.Ok());
        u.ClientSends(c.text);
        EXPECT_TRUE(test::waitUntil([&] { return u.Step(10); }));
        EXPECT_FALSE(u.server->IsUpgraded());
        char b;
        // The server object is still alive here, so it is the failed Read that ended the
        // connection and not a destructor.
        EXPECT_TRUE(test::waitUntil([&] { return u.client->Receive(&b, 1) < 0; }));
    }
}

TEST(WebSocket, CompressionOffersAreAnsweredByteForByte)
{
    struct Case {
        char const* offer;
        char const* answer; // without "Sec-WebSocket-Extensions: " and CR LF; "" for none
        int clientBits, serverBits;
        bool serverNoContextTakeover;
    };
    // Bits of 0 mean that no window size was agreed. In the last offer with two extensions the
    // unknown first one decides, and permessage-deflate behind it does not help. A bad number such
    // as 1x drops just that parameter. The answer keeps its own order of parameters, whatever the
    // offer's.
    std::vector<Case> const cases = {
        {"permessage-deflate; client_max_window_bits=12; server_no_context_takeover",
         "permessage-deflate; client_max_window_bits=12; server_no_context_takeover", 12, 0, true},
        {"permessage-deflate; client_max_window_bits", "permessage-deflate", 0, 0, false},
        {"x-webkit-deflate-frame, permessage-deflate", "x-webkit-deflate-frame", 0, 0, false},
        {"permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=10",
         "permessage-deflate; server_max_window_bits=10; client_no_context_takeover; server_no_context_takeover", 0, 10,
         true},
        {"permessage-deflate; client_max_window_bits=1x", "permessage-deflate", 0, 0, false},
        {"permessage-deflate;client_max_window_bits=9", "permessage-deflate; client_max_window_bits=9", 9, 0, false},
        {"permessage-deflate; unknown=1", "permessage-deflate", 0, 0, false},
        {"other-extension, permessage-deflate", "", 0, 0, false},
        {"", "", 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.offer);
        WebSocketDeflate agreed = readDeflateOffer(c.offer);
        std::string const line = *c.answer ? std::string("Sec-WebSocket-Extensions: ") + c.answer + "\r\n" : "";
        EXPECT_EQ(agreed.answer, line);
        EXPECT_EQ(agreed.clientBits, c.clientBits);
        EXPECT_EQ(agreed.serverBits, c.serverBits);
        EXPECT_EQ(agreed.serverNoContextTakeover, c.serverNoContextTakeover);

        Upgrade u;
        ASSERT_TRUE(u.Ok());
        std::string const offer = *c.offer ? std::string("Sec-WebSocket-Extensions: ") + c.offer + "\r\n" : "";
        EXPECT_EQ(u.Handshake(sampleRequest(offer), answer(line).size()), answer(line));
        EXPECT_EQ(u.server->Frames().IsCompressing(), !line.empty());
    }
}

TEST(WebSocket, AgreedWindowAndFlushModesAreUsed)
{
    Upgrade u;
    ASSERT_TRUE(u.Ok());
    std::string const line = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=12; server_no_context_takeover\r\n";
    ASSERT_EQ(u.Handshake(sampleRequest("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=12; "
                                        "server_no_context_takeover\r\n"),
                          answer(line).size()),
              answer(line));

    // The compressor keeps no history: every message inflates on its own.
    std::string const text = longPattern(5000);
    for (int i = 0; i < 2; ++i) {
        // Both messages are the same text, the case in which a kept history would make the second
        // one refer back to the first and fail to inflate alone.
        Output output(toHeader(false), binaryOf(text), nullptr);
        ASSERT_TRUE(u.server->Send(output));
    }
    ASSERT_TRUE(u.server->Frames().Flush());
    for (int i = 0; i < 2; ++i) {
        // A body of 126 to 65535 bytes has a two-byte length after the first two bytes, so four
        // bytes make the whole header. The test counts on the compressed text falling in that
        // range.
        std::string head = u.ClientReceives(4);
        ASSERT_EQ(head.size(), 4u);
        EXPECT_EQ(head[0] & 0xFF, 0xC2);
        // The length is big-endian, and the casts to uint8_t keep a byte above 0x7F from turning
        // negative. Bytes 0x01 0x2C give 256 + 44 = 300.
        size_t length = (size_t(uint8_t(head[2])) << 8) | uint8_t(head[3]);
        std::string out;
        EXPECT_TRUE(inflateBody(u.ClientReceives(length), out));
        EXPECT_EQ(out, std::string(1, '\0') + text);
    }

    // The decompressor has 12 bits: what fits is read, a reference further back is not.
    std::string const near = std::string(1, '\0') + longPattern(3000);
    u.ClientSends(peerFrame(0xC2, deflateBody(near, 12), octets({9, 8, 7, 6})));
    ASSERT_TRUE(test::waitUntil([&] { return u.Step(10) || !u.got.empty(); }));
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.got[0], near);
    // Random bytes repeated at a distance of 6000: only a window of more than 12 bits
    // holds them.
    std::mt19937 random(7);
    std::string noise(6000, '\0');
    for (char& c : noise)
        c = char(random());
    // The second copy of the noise can be compressed only by references 6000 bytes back, beyond
    // 4096 but within the 32768 of the 15 bits used to deflate it.
    std::string const far = std::string(1, '\0') + noise + noise;
    u.ClientSends(peerFrame(0xC2, deflateBody(far, 15)));
    EXPECT_TRUE(test::waitUntil([&] { return u.Step(10); }));
    EXPECT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.ClientReceives(4), kClose);
}

TEST(WebSocket, CompressedMessagesEndedBySyncFlushOrFinalBlockAllArrive)
{
    for (bool contextTakeover : {true, false}) {
        SCOPED_TRACE(contextTakeover ? "context takeover" : "no context takeover");
        Upgrade u;
        ASSERT_TRUE(u.Ok());
        std::string const offer =
            contextTakeover ? "permessage-deflate" : "permessage-deflate; client_no_context_takeover";
        std::string const line = readDeflateOffer(offer).answer;
        ASSERT_EQ(u.Handshake(sampleRequest("Sec-WebSocket-Extensions: " + offer + "\r\n"), answer(line).size()),
                  answer(line));
        ASSERT_TRUE(u.server->Frames().IsCompressing());

        // Masked, as browsers send.
        std::vector<test::CompressedMessage> const run = test::mixedEndings(contextTakeover);
        std::string wire;
        // All frames go out in one write, each masked with a key that starts with its index, so a
        // key kept from the previous frame would garble the data.
        for (size_t i = 0; i < run.size(); ++i)
            wire += peerFrame(0xC2, run[i].body, octets({int(i), 0x42, 0x99, 0x10}));
        u.ClientSends(wire);
        ASSERT_TRUE(test::waitUntil([&] { return u.Step(10) || u.got.size() >= run.size(); }));
        EXPECT_FALSE(u.finished);
        ASSERT_EQ(u.got.size(), run.size());
        for (size_t i = 0; i < run.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i) + ", " + toString(run[i].end));
            EXPECT_TRUE(u.got[i] == run[i].data);
        }
    }
}

TEST(WebSocket, ForwardedHostIsTheAddressOnlyBehindALoopbackProxy)
{
    std::string const forwarded = "X-Forwarded-Host: client.example.com\r\n";
    {
        Upgrade u;
        ASSERT_TRUE(u.Ok());
        EXPECT_EQ(u.Handshake(sampleRequest(forwarded), answer().size()), answer());
        EXPECT_EQ(u.server->GetIP(), "client.example.com");
        u.server->SetIP("10.1.2.3");
        EXPECT_EQ(u.server->GetIP(), "client.example.com");
    }
    {
        Upgrade u;
        ASSERT_TRUE(u.Ok());
        // Calling Handshake directly with false stands for a peer that is not on the loopback,
        // which the test's own connection cannot offer. The upgrade succeeds, but the forwarded
        // host is ignored.
        EXPECT_TRUE(u.server->Handshake(sampleRequest(forwarded), false));
        EXPECT_EQ(u.server->GetIP(), "");
        u.server->SetIP("10.1.2.3");
        u.server->SetIP("10.9.9.9");
        EXPECT_EQ(u.server->GetIP(), "10.1.2.3");
    }
}

TEST(WebSocket, AfterTheUpgradeFramesFlowAndWhatCameBehindTheRequestIsKept)
{
    Upgrade u;
    ASSERT_TRUE(u.Ok());
    // A client that does not wait for the answer before its first frame.
    u.ClientSends(sampleRequest() + peerFrame(0x82, std::string(1, '\0') + "early", octets({1, 2, 3, 4})));
    ASSERT_TRUE(test::waitUntil([&] { return u.Step(10) || !u.got.empty(); }));
    EXPECT_EQ(u.ClientReceives(answer().size()), answer());
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.got[0], std::string(1, '\0') + "early");

    u.ClientSends(peerFrame(0x89, "abc", octets({5, 6, 7, 8})));
    EXPECT_FALSE(u.Step());
    EXPECT_EQ(u.ClientReceives(5), octets({0x8A, 3, 'a', 'b', 'c'}));

    Output output(toHeader(false), binaryOf("framed"), nullptr);
    EXPECT_TRUE(u.server->Send(output));
    // Nine bytes: two of header, the leading zero that goes with toHeader(false), and six letters.
    // The length byte 7 counts the last two parts.
    EXPECT_EQ(u.ClientReceives(9), octets({0x82, 7, 0}) + "framed");
}

TEST(WebSocket, AnOutputQueuedBeforeTheUpgradeGoesOutAfterIt)
{
    Upgrade u;
    ASSERT_TRUE(u.Ok());
    Output output(toHeader(false), binaryOf("queued"), nullptr);
    // A refused Send leaves the output intact, so the same object can be sent whole after the
    // upgrade.
    EXPECT_FALSE(u.server->Send(output));
    EXPECT_EQ(u.Handshake(sampleRequest(), answer().size()), answer());
    EXPECT_TRUE(u.server->Send(output));
    EXPECT_EQ(u.ClientReceives(9), octets({0x82, 7, 0}) + "queued");
}

TEST(WebSocket, TheConnectingSideIsFramedFromTheStart)
{
    auto pair = test::connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    // With true there is no request to wait for, so Send works at once on a fresh connection.
    WebSocket ws(std::move(pair.client), true);
    EXPECT_TRUE(ws.IsWebSocket());
    Output output(toHeader(false), binaryOf("hi"), nullptr);
    EXPECT_TRUE(ws.Send(output));
    EXPECT_EQ(test::receiveAll(*pair.server, 5), octets({0x82, 3, 0}) + "hi");
}

namespace {

// An engine whose interpreter sends every message back to its sender, header type
// and all, behind a web socket listener.
class EchoInterpreter : public test::RecordingInterpreter {
public:
    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override
    {
        engine->PushOutput(sender, toHeader(true), payload, nullptr);
        return RecordingInterpreter::OnBinary(type, sender, payload, channel);
    }
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override
    {
        // The engine's own commands also arrive as text; only what comes from real clients is
        // echoed.
        if (!sender.IsInternal())
            engine->PushOutput(sender, toHeader(false), binaryOf(text.ToString()), nullptr);
        return RecordingInterpreter::OnText(type, sender, text, channel);
    }
    void ClientClosed(Client const&) override { closed = true; }

    // Set while the engine runs and polled by the test thread, hence atomic.
    std::atomic<bool> closed{false};
};

struct EchoEngine {
    ConnectorComposite connectors;
    Outputs outputs{false};
    EchoInterpreter interpreter;
    std::unique_ptr<WebSocketConnector> listener;
    Engine* engine = new Engine(connectors, outputs, false, "echo");
    std::thread io;
    int port = 0;

    EchoEngine()
    {
        interpreter.engine = engine;
        // Port 0 lets the system choose a free port, which Create writes back for the client to
        // use.
        listener.reset(WebSocketConnector::Create(port, false, true));
        if (listener)
            connectors.Add(*listener);
        engine->Start(&interpreter, "echo");
        io = std::thread([this] { engine->Execute(interpreter, nullptr); });
    }
    // Stop makes Execute return, so join has to come after it, and Release after join because the
    // thread still uses the engine. The listener is a member and goes only after this body, when
    // nothing polls it any more.
    ~EchoEngine()
    {
        engine->Stop();
        io.join();
        engine->Release();
    }
};

} // namespace

TEST(WebSocket, APythonClientExchangesMessagesWithAndWithoutCompression)
{
    struct Case {
        char const* mode;
        char const* extensions;
    };
    std::vector<Case> const cases = {
        {"plain", ""},
        {"deflate", "permessage-deflate"},
        {"bits", "permessage-deflate; client_max_window_bits=10; server_max_window_bits=11"},
        {"nocontext", "permessage-deflate; client_no_context_takeover; server_no_context_takeover"},
    };
    std::string const script = std::string(BRANNOCK_SOURCE_DIR) + "/tests/transport/websocket_peer.py";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        EchoEngine server;
        ASSERT_TRUE(server.listener);
        test::Process peer;
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, std::to_string(server.port), c.mode}));
        EXPECT_EQ(peer.Wait(30000), 0) << peer.Output();
        // The newline fixes the end of the value: without it the empty text of the plain mode
        // would match any agreed extension, and permessage-deflate would match one with
        // parameters.
        EXPECT_NE(peer.Output().find(std::string("extensions: ") + c.extensions + "\n"), std::string::npos)
            << peer.Output();
        EXPECT_NE(peer.Output().find("done"), std::string::npos) << peer.Output();
        // The peer may exit before the engine has noticed its closing; waiting for the notice
        // keeps the count below from running too early.
        EXPECT_TRUE(test::waitUntil([&] { return server.interpreter.closed.load(); }));
        size_t texts = 0, binaries = 0;
        for (test::Received const& r : server.interpreter.Got()) {
            if (r.sender.IsInternal() || r.type == kMessageControl)
                continue; // commands of the engine, the notice of the closed client
            (r.binary ? binaries : texts) += 1;
        }
        EXPECT_EQ(texts, 2u);
        EXPECT_EQ(binaries, 23u);
    }
}
