/*
 * Checks WebSocket framing on two levels: the functions that write and parse a single frame
 * header, and the decoder that turns a byte stream into messages, pings and pongs. The decoder
 * tests build wire bytes with the peer helpers, pass them to Feed whole, in pieces or through the
 * body window, and compare what the recorder sink collected. The decoder keeps header, key,
 * fragment and inflate state between calls, so the bytes of one connection must go through one
 * decoder in order. The size limit is shared by the whole process, and the tests that lower it
 * hold a guard until they end.
 */
#include "ZOKFrame.h"
#include "ZOKFrameDecoder.h"

#include "ZOKBinary.h"
#include "ZOKTestFrames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ZOK::test::octets;
using ZOK::test::CompressedMessage;
using ZOK::test::DeflateEnd;
using ZOK::test::deflateBody;
using ZOK::test::PeerDeflater;
using ZOK::test::frameHeader;
using ZOK::test::peerFrame;
using Recorder = ZOK::test::FrameRecorder;

// Restores the process-wide limit after a test that lowers it.
struct MaxSizeGuard {
    explicit MaxSizeGuard(uint64_t bytes) { ZOK::setMaxMessageSize(bytes); }
    // Passing 0 brings back the default, not the value that was in force before, so two guards
    // must not be nested.
    ~MaxSizeGuard() { ZOK::setMaxMessageSize(0); }
};

} // namespace

TEST(Frame, MakeFrameThresholds)
{
    // Lengths up to 125 fit in the second byte. There 126 announces a 16-bit length and 127 a
    // 64-bit one, both high byte first. The cases sit on both sides of each switch: 65535 still
    // fits in FF FF, while 65536 takes ten header bytes.
    struct Case {
        size_t length;
        std::string header;
    };
    // The last length is above 2^32, so the table needs a 64-bit size_t.
    Case const cases[] = {
        {0, octets({0x82, 0x00})},
        {125, octets({0x82, 0x7D})},
        {126, octets({0x82, 0x7E, 0x00, 0x7E})},
        {65535, octets({0x82, 0x7E, 0xFF, 0xFF})},
        {65536, octets({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0})},
        {0x123456789ull, octets({0x82, 0x7F, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89})},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(frameHeader(c.length), c.header) << c.length;
        EXPECT_EQ(ZOK::frameSize(c.length), int(c.header.size())) << c.length;
        std::string compressed = c.header;
        // 0xC2 is 0x82 plus the bit 0x40, which marks a compressed message. Nothing but the first
        // byte may change with it.
        compressed[0] = char(0xC2);
        EXPECT_EQ(frameHeader(c.length, 0xC2), compressed) << c.length;
    }
}

TEST(Frame, ReadFrameCases)
{
    // The result is the size of the header in bytes, 0 when more bytes are needed and -1 when the
    // frame is refused. The mask key is not counted: 82 85 gives 2 although a key of four bytes
    // has to follow.
    struct Case {
        std::string data;
        int result;
        size_t length;
        bool masked;
    };
    // 82 7E 01 00 gives four header bytes and a length of 0x0100 = 256; without its last byte the
    // same header gives 0. A length of all ones is passed on as it is, so checking it against a
    // limit is left to the caller. 0A 03, a pong without the final bit, is parsed here too.
    Case const cases[] = {
        {octets({0x82}), 0, 0, false},
        {octets({0x82, 0x7E, 0x01}), 0, 0, false},
        {octets({0x82, 0x7E, 0x01, 0x00}), 4, 256, false},
        {octets({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0}), 0, 0, false},
        {octets({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}), 10, 65536, false},
        {octets({0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 10, ~size_t(0), false},
        {octets({0x82, 0x85}), 2, 5, true},
        {octets({0x88, 0x02}), -1, 0, false},
        {octets({0x8B, 0x00}), -1, 0, false},
        {octets({0x83, 0x00}), -1, 0, false},
        {octets({0x89, 0x00}), 2, 0, false},
        {octets({0x0A, 0x03}), 2, 3, false},
        {octets({0x00, 0x01}), 2, 1, false},
        {octets({0xC1, 0x7D}), 2, 125, false},
    };
    for (Case const& c : cases) {
        int first = 0;
        size_t length = 0;
        bool masked = false;
        int r = ZOK::readFrame(c.data.data(), first, length, masked, int(c.data.size()));
        EXPECT_EQ(r, c.result) << testing::PrintToString(c.data);
        // The output arguments are compared for a complete header only; with 0 or -1 the test
        // expects nothing of them.
        if (r > 0) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(masked, c.masked);
            // The first byte comes back sign-extended: 0x82 becomes -126. Code that compares it
            // with an unsigned constant has to mask it with 0xFF first.
            EXPECT_EQ(first, int(static_cast<signed char>(c.data[0])));
        }
    }
    int first = 0;
    size_t length = 0;
    bool masked = false;
    // With no bytes at all the answer is "more needed", and a null pointer is accepted for that.
    EXPECT_EQ(ZOK::readFrame(nullptr, first, length, masked, 0), 0);
}

TEST(Frame, ValidOpcodes)
{
    // Opcode 8, the close frame, counts as not valid. The decoder therefore reports a close frame
    // as an error and not as something for the sink.
    for (int op = 0; op < 16; ++op)
        EXPECT_EQ(ZOK::validOpcode(op), op == 0 || op == 1 || op == 2 || op == 9 || op == 10) << op;
}

TEST(Frame, MaxMessageSizeSetting)
{
    // Expects the default of 2^30 bytes at the start, so it holds only if every earlier test has
    // put the limit back.
    EXPECT_EQ(ZOK::getMaxMessageSize(), uint64_t(1) << 30);
    {
        MaxSizeGuard guard(4096);
        EXPECT_EQ(ZOK::getMaxMessageSize(), 4096u);
    }
    // The guard has set the limit to 0 by now, which means the default and not "no limit".
    EXPECT_EQ(ZOK::getMaxMessageSize(), ZOK::kDefaultMaxMessageSize);
}

TEST(FrameDecoder, SeveralFramesInOneRead)
{
    ZOK::FrameDecoder decoder;
    Recorder sink;
    // Three unmasked frames of 5, 2 and 304 bytes. The explicit length of 3 keeps the leading zero
    // byte, where a plain literal would end at once.
    std::string stream = frameHeader(3) + std::string("\0ab", 3) + frameHeader(0) + frameHeader(300) + std::string(300, 'x');
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 3u);
    EXPECT_EQ(sink.messages[0].body, std::string("\0ab", 3));
    EXPECT_TRUE(sink.messages[1].null) << "a zero-length frame is an empty message";
    EXPECT_EQ(sink.messages[2].body, std::string(300, 'x'));
    // receptionSize is 0 for a message that came uncompressed; for a compressed one it is the size
    // of the deflated body.
    EXPECT_EQ(sink.messages[2].receptionSize, 0u);
    EXPECT_FALSE(decoder.HasPartial());
}

TEST(FrameDecoder, OneBytePerRead)
{
    // A masked frame with a 16-bit length: header, key and body all arrive byte by byte.
    std::string body(200, 'q');
    body[0] = '\x00';
    std::string stream = peerFrame(0x82, body, "k3y!") + peerFrame(0x89, "abc", "ABCD");
    ZOK::FrameDecoder decoder;
    Recorder sink;
    for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(decoder.Feed(stream.data() + i, 1, sink), ZOK::S_OK) << i;
        // 4 header bytes and 4 key bytes come before the body.
        if (i < 8 + body.size()) {
            // InBody turns true with byte 7, the last of the key, before any body byte has come.
            // It turns false with byte 207, the last of the body (8 + 200 - 1).
            EXPECT_EQ(decoder.InBody(), i >= 7 && i < 7 + body.size()) << i;
        }
    }
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, body);
    ASSERT_EQ(sink.pings.size(), 1u);
    EXPECT_EQ(sink.pings[0], "abc");
}

TEST(FrameDecoder, KeyInLaterRead)
{
    std::string stream = peerFrame(0x82, "hello", "wxyz");
    ZOK::FrameDecoder decoder;
    Recorder sink;
    ASSERT_EQ(decoder.Feed(stream.data(), 4, sink), ZOK::S_OK); // header and half the key
    EXPECT_FALSE(decoder.InBody());
    // HasPartial also covers an unfinished header or key, where InBody is still false.
    EXPECT_TRUE(decoder.HasPartial());
    ASSERT_EQ(decoder.Feed(stream.data() + 4, stream.size() - 4, sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, "hello");
}

// A caller can receive the rest of a body directly into the decoder's buffer, without a copy
// through Feed. BodyWindow gives the place to write and the room left, and BodyReceived tells the
// decoder how much was written. The call that completes the body also delivers the message.
TEST(FrameDecoder, BodyReadStraightIntoItsBuffer)
{
    ZOK::FrameDecoder decoder;
    Recorder sink;
    std::string body(70000, 'z');
    std::string head = frameHeader(body.size()) + body.substr(0, 100);
    ASSERT_EQ(decoder.Feed(head.data(), head.size(), sink), ZOK::S_OK);
    size_t at = 100;
    while (at < body.size()) {
        EXPECT_TRUE(decoder.InBody());
        size_t room = 0;
        char* window = decoder.BodyWindow(room);
        ASSERT_TRUE(window);
        // The room is exactly the rest of this body, 70000 - 100 = 69900 bytes at first, so a read
        // limited by it cannot take bytes of the next frame.
        ASSERT_EQ(room, body.size() - at);
        // At most 8192 bytes a turn: 69900 bytes take nine turns, the last one of 4364.
        size_t n = std::min<size_t>(room, 8192);
        std::memcpy(window, body.data() + at, n);
        at += n;
        ASSERT_EQ(decoder.BodyReceived(n, sink), ZOK::S_OK);
    }
    EXPECT_FALSE(decoder.InBody());
    // Starts at 1 to show that BodyWindow itself writes the 0 when there is no body to fill.
    size_t room = 1;
    EXPECT_EQ(decoder.BodyWindow(room), nullptr);
    EXPECT_EQ(room, 0u);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, body);
}

TEST(FrameDecoder, TruncatedBodyDeliversNothing)
{
    ZOK::FrameDecoder decoder;
    Recorder sink;
    // One byte short: the header announces 50 and 49 follow. That is no error, since a later read
    // could still bring the last one.
    std::string stream = frameHeader(50) + std::string(49, 'a');
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    EXPECT_TRUE(sink.messages.empty());
    EXPECT_TRUE(decoder.InBody());
    // Reset drops the half-read body, after which the decoder counts as standing between frames.
    decoder.Reset();
    EXPECT_FALSE(decoder.HasPartial());
}

TEST(FrameDecoder, FragmentedMessageArrivesOnce)
{
    // The opcode stands in the first fragment only (02); 00 continues the message and 80 ends it.
    // Control frames may come between fragments without disturbing the joined body, and masking is
    // decided frame by frame: here only the second fragment has a key.
    std::string stream = peerFrame(0x02, "one,") + peerFrame(0x8A, "") + peerFrame(0x00, "two,", "abcd") +
                         peerFrame(0x89, "p") + peerFrame(0x80, "three");
    ZOK::FrameDecoder decoder;
    Recorder sink;
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, "one,two,three");
    EXPECT_EQ(sink.pongs, 1);
    ASSERT_EQ(sink.pings.size(), 1u);
    EXPECT_EQ(sink.pings[0], "p");
}

TEST(FrameDecoder, TextOpcodeIsData)
{
    std::string stream = peerFrame(0x81, "txt");
    ZOK::FrameDecoder decoder;
    Recorder sink;
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, "txt");
}

TEST(FrameDecoder, CompressedMessage)
{
    std::string message = std::string("\x00", 1) + std::string(5000, 'r') + "{\"_\":\"hello\"}";
    std::string deflated = deflateBody(message);
    std::string stream = peerFrame(0xC2, deflated);
    ZOK::FrameDecoder decoder;
    Recorder sink;
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0].body, message);
    // Counts the compressed bytes of the body, without the frame header. For a message in
    // fragments it is the sum over all of them, as the second half of this test checks.
    EXPECT_EQ(sink.messages[0].receptionSize, deflated.size());

    // Context is kept between messages; a fragmented one: 42 (compressed, not final), then 80.
    std::string second = "second message";
    std::string part = deflateBody(second);
    ZOK::FrameDecoder fresh;
    Recorder sink2;
    // The compression bit is set on the first fragment only (42). The cut after three bytes falls
    // inside the deflate data, so the fragments cannot be inflated as separate streams.
    std::string split = peerFrame(0x42, part.substr(0, 3)) + peerFrame(0x80, part.substr(3));
    ASSERT_EQ(fresh.Feed(split.data(), split.size(), sink2), ZOK::S_OK);
    ASSERT_EQ(sink2.messages.size(), 1u);
    EXPECT_EQ(sink2.messages[0].body, second);
    EXPECT_EQ(sink2.messages[0].receptionSize, part.size());
}

TEST(FrameDecoder, CompressedStreamKeepsHistory)
{
    // One compressor for two messages, as a peer with context takeover sends them.
    z_stream z{};
    // Negative window bits select raw deflate, without zlib header and checksum, which is what
    // WebSocket compression uses; 15 is a window of 32 KiB.
    ASSERT_EQ(deflateInit2(&z, -1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    ZOK::FrameDecoder decoder;
    // Sets the window size explicitly. It is not a precondition for compressed frames: the other
    // tests feed them to a decoder without this call.
    ASSERT_EQ(decoder.InflateInit(15), Z_OK);
    Recorder sink;
    // The second text begins with the whole of the first, so its deflated form can point back into
    // it. It inflates correctly only if the decoder kept the window of the first message.
    std::string texts[] = {"repeat repeat repeat", "repeat repeat repeat again"};
    for (std::string const& text : texts) {
        std::string out(1024, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = uInt(text.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(out.size());
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
        // A sync flush ends with the four bytes 00 00 FF FF. WebSocket compression leaves them off
        // the wire and the receiver adds them again before inflating, so they are cut here.
        out.resize(out.size() - z.avail_out - 4);
        std::string frame = peerFrame(0xC2, out);
        ASSERT_EQ(decoder.Feed(frame.data(), frame.size(), sink), ZOK::S_OK);
    }
    deflateEnd(&z);
    ASSERT_EQ(sink.messages.size(), 2u);
    EXPECT_EQ(sink.messages[0].body, texts[0]);
    EXPECT_EQ(sink.messages[1].body, texts[1]);
}

namespace {

// Each body in frames of one byte: 42, then 00 continuations, the last one 80.
std::string oneBytePerFrame(std::string const& body)
{
    // A body of one byte or none cannot be split, so it travels as one final frame with the
    // compression bit set.
    if (body.size() <= 1)
        return peerFrame(0xC2, body);
    std::string wire;
    // A body of three bytes gives the first bytes 42, 00 and 80; the compression bit is not
    // repeated after the first frame.
    for (size_t i = 0; i < body.size(); ++i)
        wire += peerFrame(i == 0 ? 0x42 : i + 1 == body.size() ? 0x80 : 0x00, body.substr(i, 1));
    return wire;
}

} // namespace

// A message may end with a sync flush or with a final block; after a final block the
// sender starts a new stream. Every message arrives, whatever ending came before it.
TEST(FrameDecoder, CompressedMessagesEndedBySyncFlushOrFinalBlock)
{
    for (bool contextTakeover : {true, false}) {
        std::vector<CompressedMessage> const run = ZOK::test::mixedEndings(contextTakeover);
        // Checks the test data itself: a message that ends with a final block cannot have an empty
        // body, because the block takes up bytes.
        for (CompressedMessage const& m : run)
            ASSERT_FALSE(m.body.empty() && m.end != DeflateEnd::SyncFlush);
        // Messages 2 and 3 hold the same 2000 bytes; 3 follows a sync flush.
        EXPECT_EQ(run[3].body.size() < run[2].body.size() / 2, contextTakeover);

        // The same bodies are cut in three ways. One byte per feed moves only the read boundaries,
        // while one byte per frame also makes the decoder join fragments.
        enum Delivery { kWhole, kOneBytePerFeed, kOneBytePerFrame };
        for (Delivery delivery : {kWhole, kOneBytePerFeed, kOneBytePerFrame}) {
            SCOPED_TRACE(std::string(contextTakeover ? "context takeover" : "no context takeover") +
                         (delivery == kWhole            ? ", whole"
                          : delivery == kOneBytePerFeed ? ", one byte per feed"
                                                        : ", one byte per frame"));
            std::string wire;
            for (CompressedMessage const& m : run)
                wire += delivery == kOneBytePerFrame ? oneBytePerFrame(m.body) : peerFrame(0xC2, m.body);
            ZOK::FrameDecoder decoder;
            Recorder sink;
            if (delivery == kOneBytePerFeed) {
                for (char const& b : wire)
                    ASSERT_EQ(decoder.Feed(&b, 1, sink), ZOK::S_OK) << sink.messages.size();
            } else {
                ASSERT_EQ(decoder.Feed(wire.data(), wire.size(), sink), ZOK::S_OK) << sink.messages.size();
            }
            ASSERT_EQ(sink.messages.size(), run.size());
            for (size_t i = 0; i < run.size(); ++i) {
                SCOPED_TRACE("message " + std::to_string(i) + ", " + toString(run[i].end));
                EXPECT_TRUE(sink.messages[i].body == run[i].data);
                // An empty message arrives as a null body even if its compressed form took some
                // bytes; receptionSize still counts those.
                EXPECT_EQ(sink.messages[i].null, run[i].data.empty());
                EXPECT_EQ(sink.messages[i].receptionSize, run[i].body.size());
            }
            EXPECT_FALSE(decoder.HasPartial());
        }
    }
}

// The RFC's own example: "Hello" in a final block, the empty block's first byte after it.
TEST(FrameDecoder, TheFinalBlockExampleThenAnotherMessage)
{
    ZOK::FrameDecoder decoder;
    Recorder sink;
    // The first body has eight bytes: the final block F3 48 CD C9 C9 07 00 and one more 00. The
    // second has length 7 and stops right at the end of the block, which must be accepted too. The
    // third message begins a new deflate stream, so the decoder has to start afresh after a final
    // block.
    std::string wire = octets({0xC1, 0x08, 0xF3, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x00}) +
                       octets({0xC1, 0x07, 0xF3, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}) +
                       peerFrame(0xC2, deflateBody("after"));
    ASSERT_EQ(decoder.Feed(wire.data(), wire.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 3u);
    EXPECT_EQ(sink.messages[0].body, "Hello");
    EXPECT_EQ(sink.messages[1].body, "Hello");
    EXPECT_EQ(sink.messages[2].body, "after");
}

TEST(FrameDecoder, InflatedSizeIsCheckedForEveryEnding)
{
    MaxSizeGuard guard(1000);
    for (DeflateEnd end : {DeflateEnd::SyncFlush, DeflateEnd::Final, DeflateEnd::FinalEmpty}) {
        SCOPED_TRACE(toString(end));
        PeerDeflater peer(true);
        ZOK::FrameDecoder decoder;
        Recorder sink;
        std::string const fits(1000, 'f');
        // Two messages of the full 1000 bytes pass one after the other, so the limit is counted
        // anew for each message and not over the connection.
        for (int i = 0; i < 2; ++i) {
            std::string wire = peerFrame(0xC2, peer.Body(fits, end));
            ASSERT_EQ(decoder.Feed(wire.data(), wire.size(), sink), ZOK::S_OK);
        }
        ASSERT_EQ(sink.messages.size(), 2u);
        EXPECT_EQ(sink.messages[1].body, fits);
        // One byte over the limit fails, and nothing of that message reaches the sink: the count
        // stays at 2.
        std::string wire = peerFrame(0xC2, peer.Body(std::string(1001, 'f'), end));
        EXPECT_EQ(decoder.Feed(wire.data(), wire.size(), sink), ZOK::E_FAIL);
        EXPECT_EQ(sink.messages.size(), 2u);

        // A decoder that has failed is not fed again, hence the new one. This body inflates to
        // 1048576 bytes against a limit of 1000.
        ZOK::FrameDecoder bomb;
        PeerDeflater bomber(true);
        wire = peerFrame(0xC2, bomber.Body(std::string(1 << 20, '\0'), end));
        EXPECT_EQ(bomb.Feed(wire.data(), wire.size(), sink), ZOK::E_FAIL);
    }
}

TEST(FrameDecoder, ProtocolErrors)
{
    struct Case {
        char const* name;
        std::string stream;
    };
    // A control frame may carry at most 125 bytes, so 126 is the first size refused. The two
    // announced lengths fail on the header alone, with no body sent; 0x40000001 is 2^30 + 1, one
    // byte over the default limit.
    Case const cases[] = {
        {"close frame", octets({0x88, 0x02, 0x03, 0xE8})},
        {"reserved opcode", octets({0x83, 0x00})},
        {"control opcode 11", octets({0x8B, 0x00})},
        {"fragmented ping", octets({0x09, 0x01, 'x'})},
        // Each waits for its answer while the peer does not read: only small ones.
        {"ping of 126 bytes", peerFrame(0x89, std::string(126, 'p'))},
        {"pong of 64 KiB", peerFrame(0x8A, std::string(65536, 'p'))},
        {"undecodable compressed body", peerFrame(0xC2, octets({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))},
        {"announced length of 2^63", octets({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0})},
        {"announced length past 1 GiB", octets({0x82, 0x7F, 0, 0, 0, 0, 0x40, 0, 0, 1})},
        {"error after a good frame", peerFrame(0x82, "ok") + octets({0x88, 0x00})},
    };
    for (Case const& c : cases) {
        ZOK::FrameDecoder decoder;
        Recorder sink;
        // Feed reports the error even if a good frame came earlier in the same read, as in the
        // last case.
        EXPECT_EQ(decoder.Feed(c.stream.data(), c.stream.size(), sink), ZOK::E_FAIL) << c.name;
    }
}

TEST(FrameDecoder, APingOf125BytesIsTheLargestAccepted)
{
    ZOK::FrameDecoder decoder;
    Recorder sink;
    std::string const body(125, 'p');
    std::string wire = peerFrame(0x89, body, "k3y!");
    ASSERT_EQ(decoder.Feed(wire.data(), wire.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.pings.size(), 1u);
    EXPECT_EQ(sink.pings[0], body);
}

TEST(FrameDecoder, ExactlyTheMaximumIsAccepted)
{
    MaxSizeGuard guard(1000);
    ZOK::FrameDecoder decoder;
    Recorder sink;
    std::string ok = peerFrame(0x82, std::string(1000, 'm'));
    ASSERT_EQ(decoder.Feed(ok.data(), ok.size(), sink), ZOK::S_OK);
    ASSERT_EQ(sink.messages.size(), 1u);
    // Only the header is fed: the limit is checked against the announced length, before any byte
    // of the body has come.
    std::string over = frameHeader(1001);
    EXPECT_EQ(decoder.Feed(over.data(), over.size(), sink), ZOK::E_FAIL);
}

TEST(FrameDecoder, FragmentedTotalAboveMaximum)
{
    MaxSizeGuard guard(1000);
    ZOK::FrameDecoder decoder;
    Recorder sink;
    // 600 + 300 = 900 is within the limit, so both fragments are taken; the last 101 bytes make it
    // 1001. Each fragment alone would pass, so the running total has to be checked.
    std::string stream = peerFrame(0x02, std::string(600, 'a')) + peerFrame(0x00, std::string(300, 'b'));
    ASSERT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::S_OK);
    std::string last = peerFrame(0x80, std::string(101, 'c'));
    EXPECT_EQ(decoder.Feed(last.data(), last.size(), sink), ZOK::E_FAIL);
    EXPECT_TRUE(sink.messages.empty());
}

TEST(FrameDecoder, InflatedSizeAboveMaximum)
{
    MaxSizeGuard guard(64 * 1024);
    std::string zeros(1 << 20, '\0');
    std::string deflated = deflateBody(zeros);
    // The compressed body is below the limit, so the refusal can come only from the inflated size,
    // 1 MiB against 64 KiB.
    ASSERT_LT(deflated.size(), 64u * 1024);
    std::string stream = peerFrame(0xC2, deflated);
    ZOK::FrameDecoder decoder;
    Recorder sink;
    EXPECT_EQ(decoder.Feed(stream.data(), stream.size(), sink), ZOK::E_FAIL);
    EXPECT_TRUE(sink.messages.empty());
}

// Random bytes in random pieces: every outcome is a result code, never a read
// past a buffer (run under the sanitizers).
TEST(FrameDecoder, RandomInputIsHandled)
{
    MaxSizeGuard guard(1 << 16);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        int frames = 1 + int(rng() % 6);
        for (int f = 0; f < frames; ++f) {
            // First bytes that are usable one by one but follow each other in random order, so a
            // continuation may come with no message begun. Bodies of up to 299 bytes also give
            // pings and pongs over 125.
            static int const firsts[] = {0x82, 0x02, 0x00, 0x80, 0xC2, 0x42, 0x89, 0x8A, 0x81};
            std::string body(rng() % 300, '\0');
            for (char& c : body)
                c = char(rng());
            std::string key = rng() % 2 ? std::string("\x11\x22\x33\x44", 4) : std::string();
            stream += peerFrame(firsts[rng() % 9], body, key);
        }
        // Corrupt a few bytes.
        for (int k = int(rng() % 4); k > 0 && !stream.empty(); --k)
            stream[rng() % stream.size()] = char(rng());
        ZOK::FrameDecoder decoder;
        Recorder sink;
        size_t at = 0;
        while (at < stream.size()) {
            // Pieces of 1 to 40 bytes, so a cut can fall inside a header, a key or a body.
            size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 40);
            // An error ends the round, as the decoder is not used after a failure; the next round
            // starts with a new one.
            if (decoder.Feed(stream.data() + at, n, sink) != ZOK::S_OK)
                break;
            at += n;
        }
    }
}
