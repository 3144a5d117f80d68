/*
 * Checks how an Output turns a header, a payload and an optional extension record into frame
 * bytes, and how it copes with a stream that takes fewer bytes than offered. The tests drive Send
 * through a recording stream whose budget decides how much a write accepts, then compare the
 * collected bytes with an independently built reference frame or check how the writes were split.
 * One Output carries one message and keeps its position between calls, so Send is repeated until
 * it returns true. Compression goes through a fake deflater, and the sent hook is called after
 * sending to check which payload and size are reported.
 */
#include "ZOKOutput.h"

#include "ZOKBinaryWriter.h"
#include "ZOKClient.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKTestTransport.h"
#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// A stream that accepts what its budget allows per write and records each write.
struct Stream {
    // May return more than it is offered, since Writer caps the result at the length; returning 0
    // plays a stream that refuses.
    std::function<size_t(size_t)> budget = [](size_t n) { return n; };
    std::string bytes;
    std::vector<std::string> writes;

    // The callback holds a pointer to this Stream, so the Stream must outlive it. It reads budget
    // on every call, which lets a test change the budget after taking the writer. A refused write
    // is still recorded, as an empty string.
    Output::Write Writer()
    {
        return [this](char const* data, size_t length) {
            size_t n = std::min(length, budget(length));
            bytes.append(data, n);
            writes.emplace_back(data, n);
            return n;
        };
    }
};

// Sends until done; false when the output needed more than limit calls.
bool sendAll(Output& output, Stream& stream, Deflater* deflater = nullptr, int limit = 1 << 22)
{
    auto write = stream.Writer();
    // A write that is cut short ends the Send call, so a budget of 1 byte needs about 70000 calls
    // for the largest case; the default limit of 4194304 leaves ample room and still ends a Send
    // that never finishes.
    for (int i = 0; i < limit; ++i)
        if (output.Send(write, deflater))
            return true;
    return false;
}

struct Case {
    char const* name;
    uint64_t header;
    Binary payload;
    bool withExtensions;
};

std::vector<Case> cases()
{
    uint64_t plain = toHeader(true);
    uint64_t request = toHeader(true, 0x123456, kMessageRequest);
    uint64_t monitored = Header::addMonitor(toHeader(false, 7, kMessageAnswer), 0x01020304);
    // Sizes sit on the framing boundaries. The plain header takes 1 byte, so 124 payload bytes
    // make a body of 125, the last that fits the short length form, and 125 make 126, the first
    // that needs the 16-bit one. For 8192, 4 bytes of frame header and 1 of message header leave
    // 8187 for the payload. 70000 exceeds 65535 and so needs the 64-bit length.
    return {
        {"empty", plain, Binary(), false},
        {"empty request", request, Binary(), false},
        {"small", plain, bytes("hello"), false},
        {"length 125 body", plain, bytes(pattern(124, 1)), false},
        {"length 126 body", plain, bytes(pattern(125, 2)), false},
        {"frame of 8192", plain, bytes(pattern(8192 - 4 - 1, 3)), false},
        {"frame of 8193", plain, bytes(pattern(8192 - 4, 4)), false},
        {"64-bit length", request, bytes(pattern(70000, 5)), false},
        {"monitored", monitored, bytes(pattern(300, 6)), false},
        {"sliced small", request, sliced({"ab", "cde", "f"}), false},
        {"sliced large", plain, sliced({pattern(5000, 7), pattern(6000, 8), pattern(1, 9)}), false},
        {"extended small", request, bytes("payload"), true},
        {"extended empty", plain, Binary(), true},
        {"extended sliced large", request, sliced({pattern(9000, 10), pattern(4000, 11)}), true},
    };
}


} // namespace

// Whatever the stream takes per call, the bytes are those of the reference frame.
TEST(Output, SameBytesWhateverTheStreamAccepts)
{
    // A fixed seed keeps the random budgets the same from run to run; both random entries draw
    // from this one generator.
    std::mt19937 random(42);
    // The last entry refuses about one call in three: n * 0 is a zero of type size_t, which gives
    // both branches the same type. Otherwise it takes at most 49 bytes.
    std::vector<std::pair<char const*, std::function<size_t(size_t)>>> budgets = {
        {"1", [](size_t) { return size_t(1); }},
        {"3", [](size_t) { return size_t(3); }},
        {"7", [](size_t) { return size_t(7); }},
        {"8191", [](size_t) { return size_t(8191); }},
        {"8192", [](size_t) { return size_t(8192); }},
        {"all", [](size_t n) { return n; }},
        {"random", [&](size_t) { return size_t(random() % 9000); }},
        {"random with refusals", [&](size_t n) { return random() % 3 ? size_t(random() % 50) : n * 0; }},
    };
    for (Case const& c : cases()) {
        for (auto const& [budgetName, budget] : budgets) {
            SCOPED_TRACE(std::string(c.name) + " / " + budgetName);
            auto extensions = c.withExtensions ? tracedExtensions() : nullptr;
            // A new Output for each pairing, because a finished one has already used up its
            // sending position.
            Output output(c.header, c.payload, extensions);
            Stream stream;
            stream.budget = budget;
            ASSERT_TRUE(sendAll(output, stream));
            EXPECT_EQ(stream.bytes, referenceFrame(c.header, c.payload, extensions));
        }
    }
}

TEST(Output, ExtendedBitFollowsTheExtensionRecord)
{
    uint64_t header = toHeader(true, 5, kMessageRequest);
    EXPECT_TRUE(Header::isExtended(Output(header, bytes("x"), tracedExtensions()).GetHeader()));
    // The bit is set in the header passed in but there is no record to go with it, so the Output
    // must clear it; otherwise a reader would look for an extension block that isn't there.
    EXPECT_FALSE(Header::isExtended(Output(Header::setExtended(header), bytes("x"), nullptr).GetHeader()));
}

TEST(Output, FrameOf8192BytesGoesInOneWrite)
{
    Output output(toHeader(true), bytes(pattern(8192 - 4 - 1, 0)), nullptr);
    Stream stream;
    // With a limit of 1, a single Send call has to finish the frame.
    ASSERT_TRUE(sendAll(output, stream, nullptr, 1));
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0].size(), 8192u);
}

TEST(Output, FrameOf8193BytesGoesAsHeaderThenPayload)
{
    // One payload byte more than in the test above: 4 + 1 + 8188 = 8193. The 5 header bytes then
    // go in a write of their own, and the payload follows within the same Send call.
    Output output(toHeader(true), bytes(pattern(8192 - 4, 0)), nullptr);
    Stream stream;
    ASSERT_TRUE(sendAll(output, stream, nullptr, 1));
    ASSERT_EQ(stream.writes.size(), 2u);
    EXPECT_EQ(stream.writes[0].size(), 5u);
    EXPECT_EQ(stream.writes[1].size(), 8188u);
}

TEST(Output, EmptyPayloadIsFrameHeaderAndHeaderBytes)
{
    uint64_t header = toHeader(true, 9, kMessageEndOfAnswers);
    Output output(header, Binary(), nullptr);
    Stream stream;
    ASSERT_TRUE(sendAll(output, stream, nullptr, 1));
    EXPECT_EQ(stream.bytes, referenceFrame(headerBytes(header), false));
    EXPECT_EQ(stream.writes.size(), 1u);
}

TEST(Output, ResumesWhereTheStreamStopped)
{
    Binary payload = bytes(pattern(97, 0)); // 2 + 1 + 97 = 100 bytes
    Output output(toHeader(true), payload, nullptr);
    Stream stream;
    stream.budget = [](size_t) { return size_t(3); };
    auto write = stream.Writer();
    // The 3 bytes taken are the 2 of the frame header and the 1 of the message header, so what
    // remains is exactly the 97 payload bytes.
    EXPECT_FALSE(output.Send(write, nullptr));
    EXPECT_TRUE(output.IsPartlySent());
    stream.budget = [](size_t n) { return n; };
    EXPECT_TRUE(output.Send(write, nullptr));
    ASSERT_EQ(stream.writes.size(), 2u);
    EXPECT_EQ(stream.writes[1].size(), 97u);
    EXPECT_EQ(stream.bytes.size(), 100u);
    EXPECT_EQ(stream.bytes, referenceFrame(headerBytes(toHeader(true)) + pattern(97, 0), false));
}

TEST(Output, PartlySentOnlyOnceBytesWereAccepted)
{
    Output output(toHeader(true), bytes(pattern(20000, 0)), nullptr);
    Stream stream;
    stream.budget = [](size_t) { return size_t(0); };
    auto write = stream.Writer();
    EXPECT_FALSE(output.Send(write, nullptr));
    EXPECT_FALSE(output.IsPartlySent()); // a control frame may still go first
    // 4 bytes are just the frame header, without the message header byte or any payload; that is
    // already enough to count as partly sent.
    stream.budget = [](size_t) { return size_t(4); };
    EXPECT_FALSE(output.Send(write, nullptr));
    EXPECT_TRUE(output.IsPartlySent());
    stream.budget = [](size_t n) { return n; };
    EXPECT_TRUE(output.Send(write, nullptr));
}

TEST(Output, LargeExtendedSlicedPayloadGoesSliceBySlice)
{
    auto extensions = tracedExtensions();
    std::string block = extensionBlock(*extensions);
    Output output(toHeader(true, 1, kMessageRequest), sliced({pattern(9000, 1), pattern(4000, 2)}), extensions);
    Stream stream;
    ASSERT_TRUE(sendAll(output, stream, nullptr, 1));
    ASSERT_EQ(stream.writes.size(), 4u);
    // 4 bytes of frame header with a 16-bit length, then 4 bytes of message header, as this
    // request needs more than the single byte of a plain one.
    EXPECT_EQ(stream.writes[0].size(), 4u + 4u);
    EXPECT_EQ(stream.writes[1], block);
    EXPECT_EQ(stream.writes[1][0], char(Extensions::kTraceContextFlag));
    EXPECT_EQ(stream.writes[2], pattern(9000, 1));
    EXPECT_EQ(stream.writes[3], pattern(4000, 2));
}

namespace {

// Stands for the connection's compressor: marks the body so the test can tell it.
struct FakeDeflater : Deflater {
    int calls = 0;
    void Deflate(uint64_t header, Binary& payload) override
    {
        ++calls;
        // Replaces the payload in place with the whole body, message header included, so the
        // Output must not write the header again in front of it. The Z and z markers would show a
        // second pass or a missing part.
        payload = bytes("Z" + headerBytes(header) + flatten(payload) + "z");
    }
};

} // namespace

TEST(Output, CompressedStreamCompressesOnceAndReportsThePayloadAsGiven)
{
    for (bool withExtensions : {false, true}) {
        SCOPED_TRACE(withExtensions ? "extended" : "plain");
        auto extensions = withExtensions ? tracedExtensions() : nullptr;
        uint64_t header = toHeader(true, 3, kMessageRequest);
        Binary payload = bytes(pattern(20000, 3));
        Output output(header, payload, extensions);
        FakeDeflater deflater;
        Stream stream;
        // The body is over 20000 bytes, so sending takes more than 20 calls; the count of 1 below
        // proves that resumed calls reuse the compressed body.
        stream.budget = [](size_t) { return size_t(1000); };
        ASSERT_TRUE(sendAll(output, stream, &deflater));
        EXPECT_EQ(deflater.calls, 1);
        std::string extended = extensions ? extensionBlock(*extensions) : std::string();
        // Uses the Output's own header rather than the local one, since the extended bit differs
        // when there is a record.
        std::string body = "Z" + headerBytes(output.GetHeader()) + extended + pattern(20000, 3) + "z";
        EXPECT_EQ(stream.bytes, referenceFrame(body, true));

        Binary reported;
        size_t reportedSize = 0;
        output.OnBinarySent(Client(), [&](Binary const& b, size_t n) { reported = b, reportedSize = n; }, nullptr);
        EXPECT_TRUE(reported.IsSameBinary(payload));
        // For a compressed message the size is that of the whole body, message header included but
        // frame header not.
        EXPECT_EQ(reportedSize, body.size());
    }
}

TEST(Output, UncompressedReportsThePayloadAndItsWireSize)
{
    Binary payload = bytes("abc");
    Output plain(toHeader(true), payload, nullptr);
    Stream stream;
    ASSERT_TRUE(sendAll(plain, stream));
    Binary reported;
    size_t reportedSize = 0;
    auto onSent = [&](Binary const& b, size_t n) { reported = b, reportedSize = n; };
    plain.OnBinarySent(Client(), onSent, nullptr);
    EXPECT_TRUE(reported.IsSameBinary(payload));
    // Without compression the size leaves out the message header: 3 for "abc", plus the extension
    // block when there is one, as checked below.
    EXPECT_EQ(reportedSize, 3u);

    auto extensions = tracedExtensions();
    Output extended(toHeader(true), payload, extensions);
    ASSERT_TRUE(sendAll(extended, stream));
    extended.OnBinarySent(Client(), onSent, nullptr);
    EXPECT_TRUE(reported.IsSameBinary(payload));
    EXPECT_EQ(reportedSize, 3u + extensionBlock(*extensions).size());

    extended.OnBinarySent(Client(), nullptr, nullptr); // no hook: nothing to call
}
