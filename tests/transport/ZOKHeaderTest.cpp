/*
 * Checks the 64-bit message header and the optional extension block that follows it on the wire.
 * The helpers encode a header into the bytes it really takes and flatten sliced payloads, so that
 * both can be compared as strings. The splitting tests go the other way: they hand over a whole
 * body and check the header, the extensions and the payload that is left.
 */
#include "ZOKHeader.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ZOK::Header;
using ZOK::toHeader;

namespace {

std::string wire(uint64_t header)
{
    // Eight bytes is the longest form. Only the first size(header) of them belong on the wire.
    char out[8];
    Header::encode(header, out);
    return std::string(out, size_t(Header::size(header)));
}

uint64_t decode(std::string const& bytes) { return Header::decode(bytes.data(), bytes.size()); }

std::string unsliced(ZOK::Binary const& b)
{
    // The clone is a new[] block that the caller has to delete. A null result must go with a size
    // of 0, or the string would be read past the empty literal.
    char* bytes = ZOK::unslicedClone(b);
    std::string s(bytes ? bytes : "", b.GetSize());
    delete[] bytes;
    return s;
}

// A body as a transport hands it over: one owned block.
ZOK::Binary body(std::string const& bytes)
{
    // The Binary takes over the block and releases it with the function given, so allocation and
    // release must be a matching pair.
    char* p = ZOK::allocateArrayChar(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return ZOK::Binary(p, bytes.size(), ZOK::deallocateArrayChar);
}

ZOK::TraceContext tracedContext(bool verbose)
{
    ZOK::TraceContext context;
    ZOK::TraceId id = {};
    // Copies the 25 characters without a closing zero byte into an identifier that was cleared
    // first.
    std::memcpy(id, "cl0abcdefghijklmnopqrstuv", 25);
    context.SetZOKCurrentTraceId(id);
    context.SetVerboseMode(verbose);
    return context;
}

} // namespace

TEST(Header, RequestHeaderWireForm)
{
    uint64_t h = toHeader(true, 5, 3);
    // 0x83 is the binary bit 0x80 plus type 3; the request identifier follows in three bytes, high
    // byte first.
    EXPECT_EQ(wire(h), std::string("\x83\x00\x00\x05", 4));
    EXPECT_TRUE(Header::isBinary(h));
    EXPECT_EQ(Header::type(h), 3);
    EXPECT_EQ(Header::id(h), 5);
    // Only the low 24 bits of the request identifier count.
    EXPECT_EQ(toHeader(true, (1 << 24) + 5, 3), h);
    // Type is masked to 5 bits.
    EXPECT_EQ(toHeader(false, 32 + 4), toHeader(false, 4));
    EXPECT_EQ(Header::type(toHeader(false, 0, 32 + 4)), 4);
}

TEST(Header, PlainTextIsOneByte)
{
    EXPECT_EQ(wire(toHeader(false)), std::string(1, '\0'));
    EXPECT_EQ(wire(Header::setExtended(toHeader(false))), "\x20");
    // A zero byte on the wire is a valid plain text header, so "no header" needs another value:
    // type 1 in the top byte, a type with no wire form.
    EXPECT_EQ(Header::empty(), 0x0100000000000000ull);
}

TEST(Header, TracedTextStartsWithFlagsAndBlock)
{
    ZOK::Extensions ext(tracedContext(false));
    EXPECT_EQ(ext.flags, 1);
    ZOK::Binary payload = body("{\"_\":\"x\"}");
    ZOK::Binary block;
    ASSERT_EQ(ext.Build(payload, block), ZOK::S_OK);
    std::string json = "{\"zok\":\"cl0abcdefghijklmnopqrstuv\"}";
    ASSERT_EQ(json.size(), 35u);
    // The block holds the flags byte, the size of the JSON in four bytes, low byte first (0x23 =
    // 35), the JSON and then the payload. The header is not part of it, hence the substr(1) below.
    std::string expected = wire(Header::setExtended(toHeader(false))) + "\x01" + std::string("\x23\0\0\0", 4) + json +
                           "{\"_\":\"x\"}";
    EXPECT_EQ(unsliced(block), expected.substr(1));
    EXPECT_EQ(expected.substr(0, 2), "\x20\x01");
    // The payload joins the block by reference.
    EXPECT_GE(ZOK::getNbSlices(block), 2u);
}

TEST(Header, WireSizeByType)
{
    // Wire size by type, where 0 means that the type cannot be sent; the types from 13 on get 0
    // from the initialiser. A monitoring identifier brings every sendable type to 8 bytes.
    int const unmonitored[32] = {1, 0, 1, 4, 4, 4, 0, 4, 1, 1, 1, 1, 1};
    for (int t = 0; t < 32; ++t) {
        uint64_t h = toHeader(false, 9, t);
        EXPECT_EQ(Header::size(h), unmonitored[t]) << t;
        EXPECT_EQ(Header::size(Header::addMonitor(h, 1)), unmonitored[t] ? 8 : 0) << t;
        // canMonitor rules out types 1 and 2 only. It does not tell whether a type can be sent: it
        // is true for type 6, whose size is 0.
        EXPECT_EQ(Header::canMonitor(h), t != 1 && t != 2) << t;
    }
}

TEST(Header, DecodeCases)
{
    struct Case {
        std::string bytes;
        uint64_t expected;
    };
    uint64_t const E = Header::empty();
    // The first byte decides how many bytes are needed. Fewer bytes or an unknown type give the
    // empty header, and bytes after the header are ignored. 0x2B is the extended bit 0x20 plus
    // type 11, and 0x40 marks a monitored header, which takes 8 bytes.
    Case const cases[] = {
        {"", E},
        {"\x83", E}, // type 3 needs 4 bytes
        {std::string("\x83\x00\x00", 3), E},
        {std::string("\x83\x00\x00\x05", 4), toHeader(true, 5, 3)},
        {std::string("\x83\x00\x00\x05\x77", 5), toHeader(true, 5, 3)},
        {std::string("\x00", 1), toHeader(false)},
        // The 1-byte form carries no request identifier.
        {std::string("\x82\x12\x34\x56", 4), toHeader(true, 2)},
        {std::string("\x2b", 1), Header::setExtended(toHeader(false, 11))},
        {std::string("\x40\x00\x00\x00\x00\x00\x00", 7), E},
        {std::string("\x40\x00\x00\x00\x00\x00\x00\x02", 8), Header::addMonitor(toHeader(false), 2)},
        {std::string("\x43\x00\x00\x05", 4), E}, // monitored type 3 needs 8
        {std::string("\x01", 1), E},
        {std::string("\x06", 1), E},
        {std::string("\x0d\x00\x00\x00\x00\x00\x00\x00", 8), E},
        {std::string("\x5f\x00\x00\x00\x00\x00\x00\x00", 8), E},
        {std::string("\xc1\x00\x00\x00\x00\x00\x00\x00", 8), E},
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    EXPECT_EQ(Header::decode(nullptr, 8), E);
    for (int t = 13; t < 32; ++t) {
        char b = char(t);
        EXPECT_EQ(Header::decode(&b, 1), E) << t;
    }
}

TEST(Header, MonitoringIdentifierTopBitSurvives)
{
    // 0xFFFFFFFE is negative as an int. If it were sign-extended to 64 bits, it would overwrite
    // the type and the request identifier in the upper half.
    uint64_t h = Header::addMonitor(toHeader(true, 0x123456, 4), int(0xFFFFFFFEu));
    std::string bytes = wire(h);
    ASSERT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes, std::string("\xc4\x12\x34\x56\xff\xff\xff\xfe", 8));
    EXPECT_EQ(decode(bytes), h);
    EXPECT_EQ(Header::id(h), 0x123456);
    EXPECT_EQ(uint32_t(Header::uniqueId(h)), 0xFFFFFFFEu);
}

TEST(Header, AddMonitorOrs)
{
    uint64_t h = Header::addMonitor(toHeader(false, 3), 2);
    EXPECT_TRUE(Header::isMonitoring(h));
    // 2 | 5 = 7: a second identifier is merged with the first, so an identifier can be read back
    // only if the header had none before.
    EXPECT_EQ(uint32_t(Header::uniqueId(Header::addMonitor(h, 5))), 7u);
}

TEST(Header, ExtendedBit)
{
    uint64_t h = toHeader(true, 7, 4);
    EXPECT_FALSE(Header::isExtended(h));
    EXPECT_TRUE(Header::isExtended(Header::setExtended(h)));
    EXPECT_EQ(Header::clearExtended(Header::setExtended(h)), h);
    // The extended bit does not change the header size; the flags and the block are counted as
    // part of the body.
    EXPECT_EQ(Header::size(Header::setExtended(h)), 4);
}

TEST(SplitBody, PlainBody)
{
    uint64_t header = 0;
    ZOK::Binary payload;
    std::shared_ptr<ZOK::Extensions> ext;
    ASSERT_TRUE(ZOK::splitBody(body(std::string("\x83\x00\x00\x05hello", 9)), header, payload, ext));
    EXPECT_EQ(header, toHeader(true, 5, 3));
    EXPECT_EQ(unsliced(payload), "hello");
    EXPECT_FALSE(ext);
}

TEST(SplitBody, ExtensionFlagsCases)
{
    struct Case {
        std::string bytes;
        bool accepted;
        std::string payload;
    };
    // Only flag bit 0 is known, and any other bit makes the body refused, even together with bit 0
    // (03). The last case announces 9 bytes with only 2 left; those two become the payload.
    Case const cases[] = {
        {std::string("\x20\x00{}", 4), true, "{}"},
        {std::string("\x20", 1), true, ""}, // no flags byte reads as 0
        {std::string("\x20\x02{}", 4), false, ""},
        {std::string("\x20\x03{}", 4), false, ""},
        {std::string("\x20\xff", 2), false, ""},
        // A trace block cut short: accepted with no context.
        {std::string("\x20\x01\x09\0\0\0" "ab", 8), true, "ab"},
    };
    for (Case const& c : cases) {
        uint64_t header = 0;
        ZOK::Binary payload;
        std::shared_ptr<ZOK::Extensions> ext;
        bool ok = ZOK::splitBody(body(c.bytes), header, payload, ext);
        EXPECT_EQ(ok, c.accepted) << testing::PrintToString(c.bytes);
        if (!ok)
            continue;
        EXPECT_EQ(header, toHeader(false)) << "bit 61 cleared";
        EXPECT_EQ(unsliced(payload), c.payload);
        ASSERT_TRUE(ext);
        // In the case of one byte, bytes[1] is the closing zero of the string, which may be read.
        EXPECT_TRUE(ext->traceContext.IsNone() || c.bytes[1] == 1);
    }
}

TEST(SplitBody, TraceContextRoundTrip)
{
    ZOK::Extensions sent(tracedContext(true));
    ZOK::Binary block;
    ASSERT_EQ(sent.Build(body("payload"), block), ZOK::S_OK);
    std::string frame = wire(Header::setExtended(toHeader(false, 0x42, 3))) + unsliced(block);

    uint64_t header = 0;
    ZOK::Binary payload;
    std::shared_ptr<ZOK::Extensions> ext;
    ASSERT_TRUE(ZOK::splitBody(body(frame), header, payload, ext));
    EXPECT_EQ(header, toHeader(false, 0x42, 3));
    EXPECT_EQ(unsliced(payload), "payload");
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->flags, 1);
    // The context was sent in verbose mode and still equals a non-verbose one: the comparison
    // leaves the mode out, so it needs its own check below.
    EXPECT_EQ(ext->traceContext, tracedContext(false));
    EXPECT_TRUE(ext->traceContext.GetVerboseMode());
}

TEST(SplitBody, EmptyHeaderIsDropped)
{
    uint64_t header = 0;
    ZOK::Binary payload;
    std::shared_ptr<ZOK::Extensions> ext;
    EXPECT_FALSE(ZOK::splitBody(ZOK::Binary(), header, payload, ext));
    // No bytes, type 1 and a type 3 cut to one byte all decode to the empty header, and that makes
    // splitBody refuse the body.
    EXPECT_FALSE(ZOK::splitBody(body("\x01xyz"), header, payload, ext));
    EXPECT_FALSE(ZOK::splitBody(body("\x83"), header, payload, ext));
    EXPECT_EQ(header, Header::empty());
}

TEST(Extensions, NoContextBlockIsFlagsOnly)
{
    ZOK::Extensions ext;
    EXPECT_EQ(ext.GetEstimatedBinarySize(), 1u);
    ZOK::Binary block;
    ASSERT_EQ(ext.Build(body("ab"), block), ZOK::S_OK);
    EXPECT_EQ(unsliced(block), std::string("\0ab", 3));
    // One flags byte, four bytes of length and 35 of JSON make 40.
    EXPECT_EQ(ZOK::Extensions(tracedContext(false)).GetEstimatedBinarySize(), 40u);
}
