/*
 * Drives a node socket over a loopback connection against a raw peer and compares the exact bytes
 * on both sides. Channel holds the two ends: a step waits for input and runs one Read, which
 * decodes what came, hands over bodies and writes what is waiting to go out. Send either writes a
 * message or gathers it for the next Read, and refuses it when the backlog is full; a refused
 * output has to be offered again. Most tests run both ends on one thread, and those that need a
 * peer reading at the same time give it a thread of its own.
 */
#include "ZOKNodeSocket.h"

#include "ZOKBinary.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestTlsSuite.h"
#include "ZOKTestFrames.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using ZOK::test::octets;
using ZOK::test::deflateBody;
using ZOK::test::FrameRecorder;
using ZOK::test::frameHeader;
using ZOK::test::inflateBody;
using ZOK::test::longPattern;
using ZOK::test::peerFrame;

namespace {

struct Got {
    std::string body;
    // Set when Deliver got a null body, which is how an empty message arrives; the string alone
    // could not show that.
    bool null;
    size_t receptionSize;
};

// The accepting side of a loopback connection as a node socket, and the raw peer.
struct Channel {
    // Members are destroyed in reverse order, so the channel ends while the peer is still open.
    std::unique_ptr<Socket> peer;
    std::unique_ptr<NodeSocket> channel;
    std::vector<Got> got;
    // Deliver owns the body: it copies the bytes and then frees the buffer. The lambda holds this,
    // so a Channel must stay where it was built.
    NodeSocket::Deliver deliver = [this](char* body, size_t length, size_t receptionSize) {
        got.push_back({body ? std::string(body, length) : std::string(), body == nullptr, receptionSize});
        freeBody(body);
    };
    bool finished = false;
    bool busy = false;

    explicit Channel(bool tls = false)
    {
        auto pair = test::connectPair(tls, tls ? "localhost" : "127.0.0.1");
        peer = std::move(pair.client);
        if (pair.server)
            channel = std::make_unique<NodeSocket>(std::move(pair.server));
    }

    // False when the connection could not be made. Every test asserts this before it touches
    // either end.
    bool Ok() const { return peer && channel; }

    // One read step once the socket has something (or after waitMs).
    bool Step(int waitMs = 1000)
    {
        // Read runs even if the wait found nothing, because it also has outgoing work. Step(0) is
        // how the tests let gathered frames or a requested ping go out.
        waitForData(channel->GetSocketHandle(), waitMs);
        finished = channel->Read(deliver, busy);
        return finished;
    }

    // Steps until condition holds or the connection ends; bounded.
    bool StepUntil(std::function<bool()> const& condition, int timeoutMs = 10000)
    {
        return test::waitUntil(
            [&] {
                if (condition())
                    return true;
                // No more reads after the connection has ended; the condition then decides alone
                // until the timeout.
                if (!finished)
                    Step(10);
                return condition();
            },
            timeoutMs);
    }

    // A failed ASSERT leaves only this helper, so the failure is recorded but the calling test
    // goes on.
    void PeerSends(std::string const& data) { ASSERT_TRUE(peer->FullSend(data.data(), data.size())); }
    std::string PeerReceives(size_t length) { return test::receiveAll(*peer, length, 5000); }
    // Raw bytes up to the end of the count-th message (bounded wait).
    std::string PeerReceivesFrames(size_t count)
    {
        std::string wire;
        FrameRecorder recorder;
        FrameDecoder decoder;
        // The decoder serves only to count complete messages; the caller gets the raw bytes,
        // including any read beyond the last message counted.
        test::waitUntil([&] {
            char buffer[4096];
            int n = peer->Receive(buffer, sizeof buffer);
            if (n > 0) {
                wire.append(buffer, size_t(n));
                decoder.Feed(buffer, size_t(n), recorder);
            } else {
                // A result of 0 means that nothing has come yet, a negative one that the
                // connection has ended.
                waitForData(peer->GetFd(), 10);
            }
            return n < 0 || recorder.messages.size() >= count;
        }, 5000);
        return wire;
    }
};

// Bodies are delivered with the message header still in front. For plain text that is a single
// zero byte.
std::string message(std::string const& payload) { return std::string(1, '\0') + payload; }

// Restores the process-wide limit after a test that lowers it.
struct MaxSizeGuard {
    explicit MaxSizeGuard(uint64_t bytes) { setMaxMessageSize(bytes); }
    ~MaxSizeGuard() { setMaxMessageSize(0); }
};

Binary binaryOf(std::string const& text)
{
    char* block = allocateArrayChar(text.size());
    std::memcpy(block, text.data(), text.size());
    return Binary(block, text.size(), deallocateArrayChar);
}

struct DecodeCase {
    char const* name;
    std::string wire;
    std::vector<std::string> messages;
    // Expected for the last message of the case; 0 if that one came uncompressed.
    size_t receptionSize;
    std::string answer; // what the peer must receive back
};

std::vector<DecodeCase> decodeCases()
{
    std::string const key = octets({0x37, 0xFA, 0x21, 0x3D});
    std::string const long300 = message(longPattern(300));
    std::string const compressed = deflateBody(message("compressed compressed compressed"));
    std::string const longCompressed = deflateBody(long300);
    // The compressed body is cut in the middle. Only the second frame is masked, so the key has to
    // be applied frame by frame before the parts are inflated together.
    size_t const half = longCompressed.size() / 2;
    // Both bodies come from this one compressor, so they have to be decoded in this order on the
    // same connection.
    test::PeerDeflater peer(true);
    std::string const finished = peer.Body(message("ended by a final block"), test::DeflateEnd::Final);
    std::string const next = peer.Body(message("then a sync flush"), test::DeflateEnd::SyncFlush);
    return {
        {"plain", peerFrame(0x82, message("hello")), {message("hello")}, 0, ""},
        {"masked", peerFrame(0x82, message("hello"), key), {message("hello")}, 0, ""},
        {"text opcode", peerFrame(0x81, message("{}")), {message("{}")}, 0, ""},
        {"16-bit length", peerFrame(0x82, long300), {long300}, 0, ""},
        {"three frames", peerFrame(0x02, "ab") + peerFrame(0x00, "cd") + peerFrame(0x80, "ef"), {"abcdef"}, 0, ""},
        {"masked frames with a ping between",
         peerFrame(0x02, "ab", key) + peerFrame(0x89, "abc", key) + peerFrame(0x80, "cd", key),
         {"abcd"},
         0,
         octets({0x8A, 3, 'a', 'b', 'c'})},
        {"compressed", peerFrame(0xC2, compressed), {message("compressed compressed compressed")}, compressed.size(), ""},
        {"compressed in two frames",
         peerFrame(0x42, longCompressed.substr(0, half)) + peerFrame(0x80, longCompressed.substr(half), key),
         {long300},
         longCompressed.size(),
         ""},
        {"compressed, a final block then a sync flush",
         peerFrame(0xC2, finished) + peerFrame(0xC2, next),
         {message("ended by a final block"), message("then a sync flush")},
         next.size(),
         ""},
        {"two messages", peerFrame(0x82, "one") + peerFrame(0x82, "two"), {"one", "two"}, 0, ""},
        {"empty", octets({0x82, 0}), {""}, 0, ""},
    };
}

} // namespace

TEST(NodeSocket, DecodesStreamsWholeAndOneBytePerRead)
{
    for (bool byteByByte : {false, true}) {
        for (DecodeCase const& c : decodeCases()) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", one byte per read" : ", in one read"));
            Channel ch;
            ASSERT_TRUE(ch.Ok());
            if (byteByByte) {
                // Every byte is sent and read before the next one goes out, so the decoding state
                // has to survive between reads at each position in header, key and body.
                for (char b : c.wire) {
                    ch.PeerSends(std::string(1, b));
                    ASSERT_FALSE(ch.Step());
                }
            } else {
                ch.PeerSends(c.wire);
            }
            ASSERT_TRUE(ch.StepUntil([&] { return ch.got.size() >= c.messages.size(); }));
            // The wait above ends as soon as there are enough messages; the exact count catches
            // one too many.
            ASSERT_EQ(ch.got.size(), c.messages.size());
            for (size_t i = 0; i < c.messages.size(); ++i) {
                EXPECT_EQ(ch.got[i].body, c.messages[i]);
                EXPECT_EQ(ch.got[i].null, c.messages[i].empty());
            }
            EXPECT_EQ(ch.got.back().receptionSize, c.receptionSize);
            EXPECT_FALSE(ch.finished);
            if (!c.answer.empty()) {
                EXPECT_EQ(ch.PeerReceives(c.answer.size()), c.answer);
            }
        }
    }
}

TEST(NodeSocket, APingIsAnsweredWithItsBodyAndMakesNoMessage)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    ch.PeerSends(octets({0x89, 3, 'a', 'b', 'c'}));
    // One step is enough: the Read that finds the ping also writes the pong.
    EXPECT_FALSE(ch.Step());
    EXPECT_EQ(ch.PeerReceives(5), octets({0x8A, 0x03, 0x61, 0x62, 0x63}));
    EXPECT_TRUE(ch.got.empty());
}

TEST(NodeSocket, EveryPingOfOneReadGetsItsOwnPongInOrderUpToTheLatestSixteen)
{
    // firstAnswered is the index of the oldest ping that still gets a pong. With 20 pings waiting
    // and room for 16, pings 0 to 3 are dropped and 4 to 19 are answered.
    struct Case {
        char const* name;
        int pings;
        bool masked;
        int firstAnswered;
    };
    std::vector<Case> const cases = {
        {"three", 3, false, 0},
        {"three masked, as browsers send", 3, true, 0},
        {"sixteen", 16, false, 0},
        {"twenty keep the latest sixteen", 20, false, 4},
    };
    auto body = [](int i) { return "ping " + std::to_string(i); };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        ASSERT_TRUE(ch.Ok());
        std::string wire;
        for (int i = 0; i < c.pings; ++i) {
            // Each masked ping has a key of its own, so a pong with the right body shows that the
            // keys were not mixed up.
            wire += c.masked ? peerFrame(0x89, body(i), octets({1, 2, 3, i})) : peerFrame(0x89, body(i));
            // The data frame after the second ping shows that pings are collected over the whole
            // read, also across a message.
            if (i == 1)
                wire += peerFrame(0x82, "between");
        }
        ch.PeerSends(wire);
        EXPECT_FALSE(ch.Step());
        std::string expected;
        for (int i = c.firstAnswered; i < c.pings; ++i)
            expected += octets({0x8A, int(body(i).size())}) + body(i);
        EXPECT_EQ(ch.PeerReceives(expected.size()), expected);
        // Nothing may follow the expected pongs, so a dropped ping gets no late answer either.
        EXPECT_FALSE(waitForData(ch.peer->GetFd(), 50));
        EXPECT_FALSE(ch.channel->HasUnsent());
        ASSERT_EQ(ch.got.size(), 1u);
        EXPECT_EQ(ch.got[0].body, "between");
    }
}

TEST(NodeSocket, UnusableFramesAreAnsweredWithACloseFrameAndEndTheConnection)
{
    struct Case {
        char const* name;
        std::string wire;
    };
    std::vector<Case> const cases = {
        {"close frame", octets({0x88, 0x02, 0x03, 0xE8})},
        {"opcode 3", octets({0x83, 0x00})},
        {"opcode 11", octets({0x8B, 0x00})},
        {"fragmented ping", octets({0x09, 0x00})},
        {"undecodable compressed body", peerFrame(0xC2, octets({0xFF, 0xFF, 0xFF, 0xFF}))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        ASSERT_TRUE(ch.Ok());
        // The good frame before the bad one must still be delivered. The one after it must not,
        // although it came in the same bytes.
        ch.PeerSends(peerFrame(0x82, "before") + c.wire + peerFrame(0x82, "after"));
        ASSERT_TRUE(ch.StepUntil([&] { return ch.finished; }));
        // 0x03E8 is status 1000. The answer is the same whether the peer closed the connection or
        // sent something unusable.
        EXPECT_EQ(ch.PeerReceives(4), octets({0x88, 0x02, 0x03, 0xE8}));
        char b;
        EXPECT_TRUE(test::waitUntil([&] { return ch.peer->Receive(&b, 1) < 0; }));
        ASSERT_EQ(ch.got.size(), 1u);
        EXPECT_EQ(ch.got[0].body, "before");
        // After a Read that returned true the socket is closed and its handle is -1, so the handle
        // must not be polled any more.
        EXPECT_EQ(ch.channel->GetSocketHandle(), -1);
    }
}

TEST(NodeSocket, MessagesAboveTheMaximumSizeCloseTheConnection)
{
    MaxSizeGuard limit(1000);
    std::string const fits = longPattern(1000);
    struct Case {
        char const* name;
        std::string wire;
    };
    // Each case is one byte over the limit: a header that announces 1001 with only 100 bytes sent,
    // 600 + 401 in two fragments, and 1001 bytes after inflating.
    std::vector<Case> const cases = {
        {"announced", frameHeader(1001) + std::string(100, 'x')},
        {"fragmented", peerFrame(0x02, longPattern(600)) + peerFrame(0x80, longPattern(401))},
        {"inflated", peerFrame(0xC2, deflateBody(std::string(1001, 'z')))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Channel ch;
        ASSERT_TRUE(ch.Ok());
        // A message of exactly 1000 bytes goes first and must arrive, which shows that the limit
        // itself is still allowed.
        ch.PeerSends(peerFrame(0x82, fits) + c.wire);
        ASSERT_TRUE(ch.StepUntil([&] { return ch.finished; }));
        EXPECT_EQ(ch.PeerReceives(4), octets({0x88, 0x02, 0x03, 0xE8}));
        ASSERT_EQ(ch.got.size(), 1u);
        EXPECT_EQ(ch.got[0].body, fits);
    }
}

TEST(NodeSocket, ARequestedPingGoesOutAtTheNextReadAndPongsAreTimed)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    // 0 means that no pong has come yet.
    EXPECT_EQ(ch.channel->LastPong(), 0);
    ch.channel->Ping();
    // No wait is needed here, as the ping goes out without any input from the peer.
    EXPECT_FALSE(ch.Step(0));
    EXPECT_EQ(ch.PeerReceives(2), octets({0x89, 0x00}));
    ch.PeerSends(octets({0x8A, 0x00}));
    ASSERT_TRUE(ch.StepUntil([&] { return ch.channel->LastPong() > 0; }));
    EXPECT_TRUE(ch.got.empty());
}

TEST(NodeSocket, AHalfReadBodyKeepsTheStepBusyAndAClosedPeerEndsTheConnection)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    // 20000 bytes are announced and 100 sent. Read reports busy while the rest of the body is
    // missing.
    ch.PeerSends(frameHeader(20000) + std::string(100, 'x'));
    ASSERT_TRUE(ch.StepUntil([&] { return ch.busy; }));
    ch.peer->Close();
    // The end of the stream inside a body ends the connection, and the 100 bytes that came are
    // dropped and not delivered as a short message.
    ASSERT_TRUE(ch.StepUntil([&] { return ch.finished; }));
    EXPECT_TRUE(ch.got.empty());
}

TEST(NodeSocket, AMessageGoesOutAsOneFrame)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    Output output(toHeader(false), binaryOf("hello"), nullptr);
    // The first message is written by Send itself: the peer receives it with no Read in between.
    EXPECT_TRUE(ch.channel->Send(output));
    // The frame length of 6 is one byte of message header plus the five of "hello".
    EXPECT_EQ(ch.PeerReceives(8), octets({0x82, 0x06, 0x00}) + "hello");

    // The next ones of the same step are gathered and written together.
    Output request(toHeader(true, 5, kMessageRequest), binaryOf("x"), nullptr);
    Output another(toHeader(false), binaryOf("y"), nullptr);
    EXPECT_TRUE(ch.channel->Send(request));
    EXPECT_TRUE(ch.channel->Send(another));
    EXPECT_TRUE(ch.channel->HasUnsent());
    // Nothing has come in, yet this Read writes both gathered frames.
    EXPECT_FALSE(ch.Step(0));
    EXPECT_FALSE(ch.channel->HasUnsent());
    // 83 00 00 05 is the four-byte header of request 5, so the frame length is 4 + 1 = 5.
    EXPECT_EQ(ch.PeerReceives(11), octets({0x82, 0x05, 0x83, 0, 0, 5}) + "x" + octets({0x82, 0x02, 0x00}) + "y");
}

TEST(NodeSocket, AFrameOfAnyOpcodeIsWrittenWholeAfterWhatWasGathered)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    Output first(toHeader(false), binaryOf("1"), nullptr), second(toHeader(false), binaryOf("2"), nullptr);
    EXPECT_TRUE(ch.channel->Send(first));
    EXPECT_TRUE(ch.channel->Send(second));
    // This Send writes at once and must take the gathered frames with it, in order. The peer gets
    // 4 + 4 + 6 = 14 bytes without a step.
    EXPECT_TRUE(ch.channel->Send(kOpcodePing, "ping", 4));
    EXPECT_EQ(ch.PeerReceives(14), octets({0x82, 2, 0}) + "1" + octets({0x82, 2, 0}) + "2" + octets({0x89, 4}) + "ping");
}

TEST(NodeSocket, GatheredMessagesGoOutWhenTheChannelEnds)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    Output first(toHeader(false), binaryOf("1"), nullptr), second(toHeader(false), binaryOf("2"), nullptr);
    EXPECT_TRUE(ch.channel->Send(first));
    EXPECT_TRUE(ch.channel->Send(second));
    // There is no Read after the second Send, so the destructor has to write what is still
    // gathered.
    ch.channel.reset();
    EXPECT_EQ(ch.PeerReceives(8), octets({0x82, 2, 0}) + "1" + octets({0x82, 2, 0}) + "2");
}

TEST(NodeSocket, APeerThatStopsReadingStopsTheGathering)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    int const small = 4096;
    // With a small send buffer the kernel takes little, so unread data soon piles up in the
    // channel itself.
    setsockopt(ch.channel->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string const text = longPattern(1000);
    size_t taken = 0;
    bool refused = false;
    // The bound only keeps the loop finite; the refusal is expected long before it.
    for (int i = 0; i < 100000 && !refused; ++i) {
        Output output(toHeader(false), binaryOf(text), nullptr);
        if (ch.channel->Send(output))
            taken += text.size();
        else
            refused = true;
    }
    EXPECT_TRUE(refused);
    // At most 4 MiB may be taken for a peer that reads nothing, whereas all 100000 messages would
    // be about 100 MB.
    EXPECT_LT(taken, size_t(4) << 20);
    ch.peer.reset(); // the channel then gives up its backlog at once
}

// Pings from a peer that does not read wait behind the backlog, the latest 16 of
// them, and are answered once the backlog has gone.
TEST(NodeSocket, PongsBehindABacklogThatDoesNotDrainKeepTheLatestSixteen)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    int const small = 4096;
    setsockopt(ch.channel->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string const text = longPattern(1000);
    bool refused = false;
    // Fills the backlog until a message is refused, so that the pongs below cannot be written.
    for (int i = 0; i < 100000 && !refused; ++i) {
        Output output(toHeader(false), binaryOf(text), nullptr);
        refused = !ch.channel->Send(output);
    }
    ASSERT_TRUE(refused);
    auto body = [](int i) { return "ping " + std::to_string(i); };
    // Forty pings with a Read after every eighth, while the peer reads nothing. The pongs have to
    // wait over five reads, and only the latest 16 stay.
    for (int i = 0; i < 40; ++i) {
        ch.PeerSends(peerFrame(0x89, body(i)));
        if (i % 8 == 7) {
            EXPECT_FALSE(ch.Step());
        }
    }
    std::string answers;
    // 40 - 16 = 24 is the oldest ping that is still answered.
    for (int i = 24; i < 40; ++i)
        answers += octets({0x8A, int(body(i).size())}) + body(i);

    std::string wire;
    FrameRecorder recorder;
    FrameDecoder decoder;
    EXPECT_TRUE(test::waitUntil([&] {
        char buffer[65536];
        int n = ch.peer->Receive(buffer, sizeof buffer);
        if (n > 0) {
            wire.append(buffer, size_t(n));
            decoder.Feed(buffer, size_t(n), recorder);
        } else {
            // The peer has taken all there was for now, so the channel gets a Read to write more
            // of its backlog.
            ch.Step(10);
        }
        // The wire must end with the sixteen pongs in order, behind the whole backlog.
        return wire.size() >= answers.size() && wire.compare(wire.size() - answers.size(), answers.size(), answers) == 0;
    }));
    // Counts the pongs over the whole wire, so an earlier one that slipped in between the messages
    // would show.
    EXPECT_EQ(recorder.pongs, 16);
    EXPECT_FALSE(ch.channel->HasUnsent());
}

TEST(NodeSocket, ManyMessagesThroughASmallBufferArriveWholeAndInOrder)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    int const small = 4096;
    setsockopt(ch.channel->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int const count = 3000;
    // Payloads of 200 to 1699 bytes after a running number. The sizes make frames end at varying
    // places in the buffers, and the number ties each body to its position.
    auto text = [](int i) { return std::to_string(i) + ":" + longPattern(size_t(200 + i % 1500)); };

    // Filled by the peer thread and read here only after the join, so it needs no lock.
    FrameRecorder recorder;
    std::thread peer([&] {
        FrameDecoder decoder;
        char buffer[8192];
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (recorder.messages.size() < size_t(count) && std::chrono::steady_clock::now() < deadline) {
            int n = ch.peer->Receive(buffer, sizeof buffer);
            if (n < 0 || (n > 0 && decoder.Feed(buffer, size_t(n), recorder) != S_OK))
                break;
            if (n == 0)
                waitForData(ch.peer->GetFd(), 10);
            else if (recorder.messages.size() % 100 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(500)); // a slow reader
        }
    });
    int next = 0;
    // Holds an output that Send refused. It has to go before any newer one, or the messages would
    // change their order.
    std::unique_ptr<Output> waiting;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Goes on after the last Send until nothing is unsent, since the last messages may only have
    // been gathered.
    while ((next < count || ch.channel->HasUnsent()) && std::chrono::steady_clock::now() < deadline) {
        // One engine step: the read (which writes what was gathered), then a pass of outputs.
        ASSERT_FALSE(ch.channel->Read(ch.deliver, ch.busy));
        // An output that did not go is tried again as it is, as the output queue does.
        for (int i = 0; i < 100 && next < count; ++i) {
            if (!waiting)
                waiting = std::make_unique<Output>(toHeader(false), binaryOf(text(next)), nullptr);
            if (!ch.channel->Send(*waiting))
                break;
            waiting.reset();
            ++next;
        }
        // Waits up to 10 ms for room in the socket buffer before the next pass.
        pollfd p = {ch.channel->GetSocketHandle(), POLLOUT, 0};
        poll(&p, 1, 10);
    }
    peer.join();
    ASSERT_EQ(recorder.messages.size(), size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(recorder.messages[size_t(i)].body, std::string(1, '\0') + text(i)) << i;
}

namespace {

// Sends a large message through small socket buffers while the peer reads slowly and
// pings once the frame is well under way: the pong must come after the frame.
void largeMessageWithAPingHalfWay(bool tls)
{
    Channel ch(tls);
    ASSERT_TRUE(ch.Ok());
    int const small = 4096;
    setsockopt(ch.channel->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    std::string const payload = longPattern(5 * 1024 * 1024);
    Output output(toHeader(true), binaryOf(payload), nullptr);

    // Used by the peer thread alone until the join, and by this thread afterwards.
    std::string received;
    std::atomic<bool> peerDone{false};
    std::thread peer([&] {
        char buffer[8192];
        bool pinged = false;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Ten bytes of frame header, as the length is over 65535, one byte of message header, the
        // payload and the five-byte pong.
        size_t const whole = 10 + 1 + payload.size() + 5;
        while (received.size() < whole && std::chrono::steady_clock::now() < deadline) {
            int n = ch.peer->Receive(buffer, sizeof buffer);
            if (n < 0)
                break;
            if (n == 0) {
                waitForData(ch.peer->GetFd(), 10);
                continue;
            }
            received.append(buffer, size_t(n));
            // After 100000 of more than 5 million bytes the frame is well under way, so the ping
            // reaches the channel before the frame has been sent.
            if (!pinged && received.size() > 100000) {
                pinged = true;
                std::string ping = peerFrame(0x89, "xyz", octets({1, 2, 3, 4}));
                ch.peer->FullSend(ping.data(), ping.size());
            }
            // A slow reader.
            if (received.size() % 65536 < 8192)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        peerDone = true;
    });

    bool sent = false;
    bool pongWaitedMidFrame = false;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until the output has been taken and nothing is left unsent, so that the pong gets out
    // too.
    while ((!sent || ch.channel->HasUnsent()) && std::chrono::steady_clock::now() < deadline) {
        if (!sent)
            sent = ch.channel->Send(output);
        // Read has to run between the attempts to send, since it is what takes in the ping. The
        // pong may not be written yet, because its bytes would land inside the body of the
        // unfinished frame.
        ASSERT_FALSE(ch.channel->Read(ch.deliver, ch.busy));
        // Shows that the ping really came in the middle of the frame and that its pong was held
        // back. Without this the test would also pass if the ping came too late to matter.
        if (!sent && ch.channel->HasPendingControl())
            pongWaitedMidFrame = true;
        if (!sent) {
            // Wakes for either direction: room to send more of the frame, or the ping coming in.
            pollfd p = {ch.channel->GetSocketHandle(), POLLIN | POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    peer.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(pongWaitedMidFrame);

    // The frame whole, then the pong.
    FrameRecorder recorder;
    FrameDecoder decoder;
    EXPECT_EQ(decoder.Feed(received.data(), received.size(), recorder), S_OK);
    // The recorder notes events in order of arrival: the message first, then the pong.
    EXPECT_EQ(recorder.order, "mP");
    ASSERT_EQ(recorder.messages.size(), 1u);
    // 0x80 is the one-byte header of a binary message of type 0.
    EXPECT_TRUE(recorder.messages[0].body == std::string(1, char(0x80)) + payload);
    EXPECT_EQ(received.substr(received.size() - 5), octets({0x8A, 3, 'x', 'y', 'z'}));
}

} // namespace

TEST(NodeSocket, APingArrivingWhileALargeFrameIsHalfSentIsAnsweredAfterTheFrame)
{
    largeMessageWithAPingHalfWay(false);
}

class NodeSocketTls : public test::TlsTestSuite {};

TEST_F(NodeSocketTls, APingArrivingWhileALargeFrameIsHalfSentIsAnsweredAfterTheFrame)
{
    largeMessageWithAPingHalfWay(true);
}

TEST_F(NodeSocketTls, FramesCrossBothWays)
{
    Channel ch(true);
    ASSERT_TRUE(ch.Ok());
    // The client end becomes a node socket too. ch.peer is null from here on, so the peer helpers
    // of Channel must not be used.
    NodeSocket peer(std::move(ch.peer));
    Output output(toHeader(false), binaryOf("over tls"), nullptr);
    // Both ends live on this thread, so the peer is read in the same loop that offers the output
    // again. Without that, nothing would move the peer while Send waits for it.
    ASSERT_TRUE(test::waitUntil([&] {
        bool busy;
        EXPECT_FALSE(peer.Read(ch.deliver, busy));
        return ch.channel->Send(output);
    }));
    std::vector<Got> peerGot;
    NodeSocket::Deliver deliver = [&](char* body, size_t length, size_t) {
        // The string is built without a null check, which holds because the one message sent is
        // not empty.
        peerGot.push_back({std::string(body, length), false, 0});
        freeBody(body);
    };
    ASSERT_TRUE(test::waitUntil([&] {
        bool busy;
        EXPECT_FALSE(peer.Read(deliver, busy));
        return !peerGot.empty();
    }));
    EXPECT_EQ(peerGot[0].body, message("over tls"));
}

TEST(NodeSocket, CompressedMessagesKeepTheirHistoryUnlessTheContextIsNotTakenOver)
{
    std::string const text = longPattern(3000);
    for (bool noContextTakeover : {false, true}) {
        SCOPED_TRACE(noContextTakeover ? "no context takeover" : "context kept");
        Channel ch;
        ASSERT_TRUE(ch.Ok());
        // The compressor has to be started before the first Send, as both messages are expected to
        // be compressed.
        ASSERT_EQ(ch.channel->DeflateInit(15, noContextTakeover), Z_OK);
        // A sliced payload is compressed slice after slice.
        std::vector<Binary> parts;
        parts.push_back(binaryOf(text.substr(0, 1000)));
        parts.push_back(binaryOf(text.substr(1000)));
        // The first message comes in two slices and the second in one block, both with the same
        // text, so both must inflate to the same bytes.
        Output first(toHeader(false), createSlicedBinary(std::move(parts)), nullptr);
        Output second(toHeader(false), binaryOf(text), nullptr);
        ASSERT_TRUE(ch.channel->Send(first));
        ASSERT_TRUE(ch.channel->Send(second));
        // Writes the second message, which may only have been gathered, without a Read.
        ASSERT_TRUE(ch.channel->Flush());

        std::string wire = ch.PeerReceivesFrames(2);
        FrameRecorder recorder;
        FrameDecoder decoder;
        // Two frames, each compressed; the peer inflates with one stream.
        size_t at = 0;
        std::vector<std::string> bodies;
        // Walks over the raw frames: header size plus body length leads to the next one. The
        // bodies are needed in their compressed form, which the recorder does not show.
        while (at + 2 <= wire.size()) {
            int firstByte;
            size_t length;
            bool masked;
            int h = readFrame(wire.data() + at, firstByte, length, masked, int(wire.size() - at));
            ASSERT_GT(h, 0);
            // The first byte is sign-extended, so it is masked before the comparison; C2 is a
            // final, compressed, binary frame.
            EXPECT_EQ(firstByte & 0xFF, 0xC2);
            bodies.push_back(wire.substr(at + size_t(h), length));
            at += size_t(h) + length;
        }
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(decoder.Feed(wire.data(), wire.size(), recorder), S_OK);
        ASSERT_EQ(recorder.messages.size(), 2u);
        EXPECT_EQ(recorder.messages[0].body, message(text));
        EXPECT_EQ(recorder.messages[1].body, message(text));
        // Each body alone, with a fresh inflater: only without context takeover.
        std::string alone;
        // With history kept, the second body refers back to the first. Alone it then fails to
        // inflate or gives another text, and either makes the left side false.
        EXPECT_EQ(inflateBody(bodies[1], alone) && alone == message(text), noContextTakeover);
        if (!noContextTakeover) {
            // The same text sent again is mostly references into the window, so it must take less
            // than a quarter of the first size.
            EXPECT_LT(bodies[1].size(), bodies[0].size() / 4);
        }
    }
}

TEST(NodeSocket, CompressedMessagesEndedBySyncFlushOrFinalBlockAllArrive)
{
    std::string const key = octets({0x5A, 0x01, 0xC3, 0x7E});
    for (bool contextTakeover : {true, false}) {
        SCOPED_TRACE(contextTakeover ? "context takeover" : "no context takeover");
        std::vector<test::CompressedMessage> const run = test::mixedEndings(contextTakeover);
        std::string wire;
        // Every second message is masked, so unmasking is checked together with each change of
        // ending.
        for (size_t i = 0; i < run.size(); ++i)
            wire += peerFrame(0xC2, run[i].body, i % 2 ? key : "");
        Channel ch;
        ASSERT_TRUE(ch.Ok());
        ch.PeerSends(wire);
        // Stops on a closed connection too, so a decoding error shows at the next check and not
        // only after the timeout.
        ASSERT_TRUE(ch.StepUntil([&] { return ch.finished || ch.got.size() >= run.size(); }));
        EXPECT_FALSE(ch.finished);
        ASSERT_EQ(ch.got.size(), run.size());
        for (size_t i = 0; i < run.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i) + ", " + toString(run[i].end));
            EXPECT_TRUE(ch.got[i].body == run[i].data);
            EXPECT_EQ(ch.got[i].receptionSize, run[i].body.size());
        }
    }
}

TEST(NodeSocket, ACompressorOfEightBitsDoesNotStartAndMessagesGoUncompressed)
{
    Channel ch;
    ASSERT_TRUE(ch.Ok());
    // zlib does not start raw deflate with a window of 8 bits. The socket stays usable and sends
    // uncompressed frames, as the first byte 82 instead of C2 shows below.
    EXPECT_NE(ch.channel->DeflateInit(8, false), Z_OK);
    EXPECT_FALSE(ch.channel->IsCompressing());
    Output output(toHeader(false), binaryOf("plain"), nullptr);
    EXPECT_TRUE(ch.channel->Send(output));
    EXPECT_EQ(ch.PeerReceives(8), octets({0x82, 0x06, 0x00}) + "plain");
    // Out-of-range sizes mean 15.
    EXPECT_EQ(ch.channel->DeflateInit(0, false), Z_OK);
    // A failed start does not rule out a later one on the same socket.
    EXPECT_TRUE(ch.channel->IsCompressing());
}
