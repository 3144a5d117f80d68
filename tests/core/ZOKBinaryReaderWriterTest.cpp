/*
 * Checks that bytes put in through a BinaryWriter come out of a BinaryReader in the same order and
 * with the same values, and pins how both behave at their edges. The writer tests start from small
 * capacities, hand the result over and look at slice sizes, since a slice border shows where a
 * buffer filled up or a payload was attached. The reader tests run over chosen bytes and watch the
 * result code, the output value and the cursor together. Both halves rest on one layout,
 * little-endian scalars without tags and strings behind a 4-byte length, so reads must follow the
 * order of the writes. Two seeded random tests then mix operations, one against a plain byte
 * string, the other against the cursor rules.
 */
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"

#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using ZOK::Binary;
using ZOK::BinaryCopyMode;
using ZOK::BinaryReader;
using ZOK::BinaryWriter;
using ZOK::failed;
using ZOK::succeeded;

namespace {

// A reference declared with auto& can bind to a function only if its name is not overloaded;
// adding an overload of either helper would stop these two lines from compiling.
auto& bin = ZOK::test::bytes;
auto& str = ZOK::test::flatten;

// Iterates slice by slice, so the sizes show the bytes used in each buffer, not the room it was
// given.
std::vector<uint64_t> sliceSizes(Binary const& b)
{
    std::vector<uint64_t> sizes;
    for (auto const& s : b)
        sizes.push_back(s.GetSize());
    return sizes;
}

// Writes one byte at a time, so a buffer is filled to its last byte before a new one starts. A
// failed ASSERT here returns from this helper only; the calling test goes on.
void writeBytes(BinaryWriter& w, size_t n, char c = 'x')
{
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(w.WriteChar(c), ZOK::S_OK);
}

// ---- writer growth

TEST(BinaryWriter, NoCapacityAllocatesExactly)
{
    BinaryWriter w(0);
    ASSERT_EQ(w.WriteBuffer(bin("abc"), BinaryCopyMode::Copy), ZOK::S_OK);
    // With false the slices are left as they are. GetData is non-null here only because a single
    // buffer was used.
    Binary out = w.CreateBinary(false);
    EXPECT_NE(out.GetData(), nullptr);
    EXPECT_EQ(str(out), "abc");

    // The 3-byte buffer is full: one more byte needs a second buffer.
    BinaryWriter probe(0);
    probe.WriteBuffer(bin("abc"), BinaryCopyMode::Copy);
    writeBytes(probe, 1);
    EXPECT_EQ(sliceSizes(probe.CreateBinary(false)), (std::vector<uint64_t>{3, 1}));
}

TEST(BinaryWriter, FullBufferBecomesSlice)
{
    // Capacity 4, 4 bytes then 10: the second buffer holds max(4 + 10, 4 + 2) = 14.
    struct Case {
        // Trace: the 10 letters leave 14 - 10 = 4 bytes free in the second buffer. Four extra
        // bytes fill it to 14, and a fifth opens a third buffer, which shows up as a slice of 1.
        size_t extra;
        std::vector<uint64_t> sizes;
    } const cases[] = {{0, {4, 10}}, {4, {4, 14}}, {5, {4, 14, 1}}};
    for (auto const& c : cases) {
        BinaryWriter w(4);
        ASSERT_EQ(w.WriteBuffer(bin("0123"), BinaryCopyMode::Copy), ZOK::S_OK);
        ASSERT_EQ(w.WriteBuffer(bin("abcdefghij"), BinaryCopyMode::Copy), ZOK::S_OK);
        writeBytes(w, c.extra);
        // The size must count the closed slices as well as the buffer being filled: 4 + 10 +
        // extra.
        EXPECT_EQ(w.GetSize(), 14 + c.extra);
        Binary out = w.CreateBinary(false);
        EXPECT_EQ(sliceSizes(out), c.sizes) << c.extra;
        EXPECT_EQ(str(out), "0123abcdefghij" + std::string(c.extra, 'x'));
    }
    BinaryWriter w(4);
    w.WriteBuffer(bin("0123"), BinaryCopyMode::Copy);
    w.WriteBuffer(bin("abcdefghij"), BinaryCopyMode::Copy);
    // With true the two slices are copied into one block, which is why GetData is non-null.
    Binary joined = w.CreateBinary(true);
    EXPECT_NE(joined.GetData(), nullptr);
    EXPECT_EQ(str(joined), "0123abcdefghij");
}

TEST(BinaryWriter, FirstWriteBeyondCapacity)
{
    // Capacity 16, first write 20: a buffer of max(0 + 20, 16 + 8) = 24.
    struct Case {
        // 24 - 20 leaves room for 4 extra bytes, so the fifth starts a second slice. The first
        // buffer of 16 was still empty when it was replaced, so it must not appear as a slice of
        // its own.
        size_t extra;
        uint64_t slices;
    } const cases[] = {{0, 1}, {4, 1}, {5, 2}};
    for (auto const& c : cases) {
        BinaryWriter w(16);
        ASSERT_EQ(w.WriteBuffer(bin(std::string(20, 'a')), BinaryCopyMode::Copy), ZOK::S_OK);
        writeBytes(w, c.extra);
        Binary out = w.CreateBinary(false);
        EXPECT_EQ(ZOK::getNbSlices(out), c.slices) << c.extra;
        EXPECT_EQ(str(out), std::string(20, 'a') + std::string(c.extra, 'x'));
    }
}

TEST(BinaryWriter, HandOverResets)
{
    BinaryWriter w(8);
    w.WriteInt32(5);
    // Only the 4 bytes written are handed over, not the 8 of the buffer.
    EXPECT_EQ(w.CreateBinary(false).GetSize(), 4u);
    EXPECT_EQ(w.GetSize(), 0u);
    EXPECT_EQ(w.CreateBinary(false).GetSize(), 0u);
    // No buffer after a hand-over: the next write allocates exactly what it asks for.
    w.WriteInt16(0x3231);
    // The two-byte buffer is already full, so this byte needs another one. Had the writer gone
    // back to its starting capacity of 8, the sizes would be {3} instead of {2, 1}.
    w.WriteChar('3');
    EXPECT_EQ(sliceSizes(w.CreateBinary(false)), (std::vector<uint64_t>{2, 1}));
}

TEST(BinaryWriter, GrowFailureKeepsBytes)
{
    BinaryWriter w(4);
    w.WriteInt16(0x4142);
    // No such amount can be allocated. Grow has to report that and leave the two bytes already
    // written, and the writer itself, usable.
    EXPECT_FALSE(w.Grow(std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(w.WriteString(std::string("ok")), ZOK::S_OK);
    // 0x4142 is stored low byte first, so it reads "BA"; then come the length 2 in four bytes and
    // "ok", 8 bytes in all. The explicit 8 is needed because the literal contains zero bytes.
    EXPECT_EQ(w.CreateStdString(), std::string("BA\x02\0\0\0ok", 8));
}

// ---- WriteBuffer modes

TEST(BinaryWriter, EmptyPayloads)
{
    BinaryWriter w(4);
    // An empty payload adds no byte in any of these modes, yet the result code differs: the two
    // copying modes answer S_FALSE, while Attach and the value 9 answer S_OK.
    EXPECT_EQ(w.WriteBuffer(Binary(), BinaryCopyMode::Copy), ZOK::S_FALSE);
    EXPECT_EQ(w.WriteBuffer(Binary(), BinaryCopyMode::CopySmall), ZOK::S_FALSE);
    EXPECT_EQ(w.WriteBuffer(Binary(), BinaryCopyMode::Attach), ZOK::S_OK);
    EXPECT_EQ(w.WriteBuffer(Binary(), static_cast<BinaryCopyMode>(9)), ZOK::S_OK);
    EXPECT_EQ(w.GetSize(), 0u);
    EXPECT_EQ(w.CreateBinary(false).GetSize(), 0u);
}

TEST(BinaryWriter, AttachKeepsOrder)
{
    BinaryWriter w(16);
    w.WriteInt32(1);
    Binary payload = bin("PQ");
    // Attaching closes the buffer in use and adds the payload as a slice of its own, so later
    // writes need a fresh buffer. That gives three slices: the 4-byte integer, the payload, and
    // the last byte.
    ASSERT_EQ(w.WriteBuffer(payload, BinaryCopyMode::Attach), ZOK::S_OK);
    w.WriteUint8(7);
    Binary out = w.CreateBinary(false);
    EXPECT_EQ(str(out), std::string("\x01\0\0\0PQ\x07", 7));
    ASSERT_EQ(ZOK::getNbSlices(out), 3u);
    // Same storage, not merely equal bytes: Attach must not copy.
    EXPECT_TRUE((*ZOK::getSlices(out))[1].IsSameBinary(payload));
}

// CopySmall chooses by total size first, then by whether the storage can be shared. Short payloads
// are copied; from kCopySmallLimit bytes on they are shared if something keeps the bytes alive,
// and copied if they are only borrowed.
TEST(BinaryWriter, CopySmallThreshold)
{
    auto firstSliceData = [](Binary const& b) { return (*b.begin()).GetData(); };
    // A new writer without starting capacity for each payload, so the output holds nothing but
    // what this one write produced.
    auto written = [](Binary const& payload) {
        BinaryWriter w(0);
        EXPECT_EQ(w.WriteBuffer(payload, BinaryCopyMode::CopySmall), ZOK::S_OK);
        return w.CreateBinary(false);
    };

    // One byte under the limit is copied although its storage could be shared.
    Binary below = bin(std::string(BinaryWriter::kCopySmallLimit - 1, 'b'));
    Binary out = written(below);
    EXPECT_NE(firstSliceData(out), below.GetData());
    EXPECT_TRUE(out == below);

    // Exactly at the limit the payload is shared, so the comparison with the limit is "less than",
    // not "at most".
    Binary owned = bin(std::string(BinaryWriter::kCopySmallLimit, 'o'));
    out = written(owned);
    EXPECT_TRUE(out.IsSameBinary(owned));

    std::vector<char> stack(BinaryWriter::kCopySmallLimit, 's');
    // Long enough to be shared, but noDeallocate means that no handle keeps these bytes alive, so
    // the writer has to copy them.
    Binary borrowed(stack.data(), stack.size(), ZOK::noDeallocate);
    out = written(borrowed);
    EXPECT_NE(firstSliceData(out), stack.data());
    EXPECT_TRUE(ZOK::isShallowCopiable(*out.begin()));
    stack.assign(stack.size(), 'X'); // the output no longer depends on the borrowed bytes
    EXPECT_EQ(str(out), std::string(BinaryWriter::kCopySmallLimit, 's'));

    // Sliced: shared slices stay shared, borrowed ones are copied.
    std::vector<char> small(8, 'm');
    // The order matters for the checks below: slice 0 is the owned block and slice 1 the 8
    // borrowed bytes. The choice between sharing and copying is made for each slice.
    std::vector<Binary> parts{owned, Binary(small.data(), small.size(), ZOK::noDeallocate)};
    Binary mixed(std::move(parts));
    out = written(mixed);
    ASSERT_EQ(ZOK::getNbSlices(out), 2u);
    EXPECT_TRUE((*ZOK::getSlices(out))[0].IsSameBinary(owned));
    EXPECT_NE((*ZOK::getSlices(out))[1].GetData(), small.data());
    EXPECT_TRUE(out == mixed);

    // "tail" is far below the limit and is still shared, because the limit applies to the whole
    // payload. With no slice to copy, even the slice list is kept, as IsSameBinary shows.
    std::vector<Binary> shareable{owned, bin("tail")};
    Binary allShared(std::move(shareable));
    out = written(allShared);
    EXPECT_TRUE(out.IsSameBinary(allShared));
}

TEST(BinaryWriter, CopyOfSlicedPayload)
{
    std::vector<Binary> parts{bin("ab"), bin("cd"), bin("e")};
    Binary payload(std::move(parts));
    // After '<' one byte is left in the buffer, while the payload brings 5 bytes in slices of 2, 2
    // and 1. Wherever the copy is split, the bytes must keep their order.
    BinaryWriter w(2);
    w.WriteChar('<');
    ASSERT_EQ(w.WriteBuffer(payload, BinaryCopyMode::Copy), ZOK::S_OK);
    w.WriteChar('>');
    EXPECT_EQ(w.CreateStdString(), "<abcde>");
}

// Reserving is only a hint about the slice list. It may come before the first write or while a
// buffer is half full, and must not change the bytes or their order.
TEST(BinaryWriter, ReserveSlices)
{
    BinaryWriter w(8);
    w.ReserveSlices(1);
    w.WriteInt16(0x3231);
    w.ReserveSlices(4);
    w.WriteChar('3');
    EXPECT_EQ(w.CreateStdString(), "123");
}

TEST(BinaryWriter, HandOverForms)
{
    {
        BinaryWriter w(4);
        w.WriteString(std::string("hi"));
        // A starting value that no correct result has, so the check proves that CreateBinary sets
        // it.
        uint64_t length = 99;
        // This form gives the caller one plain array to free with delete[]. The 4-byte length
        // fills the starting buffer and "hi" needs more room, so the pieces have to be joined into
        // one block of 6 bytes.
        char* block = w.CreateBinary(length);
        EXPECT_EQ(length, 6u);
        EXPECT_EQ(std::string(block, length), std::string("\x02\0\0\0hi", 6));
        delete[] block;
    }
    {
        BinaryWriter w(4);
        uint64_t length = 99;
        char* block = w.CreateBinary(length); // the unused buffer, still the caller's
        EXPECT_EQ(length, 0u);
        delete[] block;
    }
    {
        BinaryWriter w(2);
        w.WriteBuffer(bin("text "), BinaryCopyMode::Copy);
        w.WriteBuffer(bin("message"), BinaryCopyMode::Attach);
        // The two slices are joined into contiguous bytes, and the message is marked as a string,
        // not as binary.
        ZOK::Message m = w.CreateMessage();
        EXPECT_TRUE(m.IsString());
        EXPECT_EQ(ZOK::toStd(m.AsString()), "text message");
        EXPECT_NE(m.AsBinary().GetData(), nullptr);
    }
    {
        BinaryWriter w;
        ZOK::Message m = w.CreateMessage();
        EXPECT_TRUE(m.IsString());
        EXPECT_EQ(m.AsBinary().GetSize(), 0u);
    }
    {
        BinaryWriter w(1);
        w.WriteBuffer(bin("uni"), BinaryCopyMode::Copy);
        w.WriteBuffer(bin("code"), BinaryCopyMode::Attach);
        EXPECT_EQ(ZOK::toStd(w.CreateString()), "unicode");
        // The first CreateString took the bytes away, so a second one finds an empty writer.
        EXPECT_TRUE(w.CreateString().IsEmpty());
    }
}

TEST(BinaryWriter, Strings)
{
    BinaryWriter w;
    // WriteStrings does not store how many strings there are, so an empty list adds no byte. A
    // reader must learn the count by other means and pass it to ReadStrings.
    EXPECT_EQ(w.WriteStrings(std::vector<std::string>{}), ZOK::S_OK);
    EXPECT_EQ(w.GetSize(), 0u);
    std::vector<VEXUnicodeString> texts{VEXUnicodeString("h\0i", 3), VEXUnicodeString()};
    EXPECT_EQ(w.WriteStrings(texts), ZOK::S_OK);
    EXPECT_EQ(w.WriteStrings(std::vector<std::string>{"a"}), ZOK::S_OK);
    // 4 + 3 bytes for "h\0i", 4 for the empty string and 4 + 1 for "a" make 16. The zero inside
    // the first text survives because the length, not a terminator, marks the end.
    EXPECT_EQ(w.CreateStdString(), std::string("\x03\0\0\0h\0i\0\0\0\0\x01\0\0\0a", 16));

    // The length counts bytes, not characters: the two accented letters take 2 bytes each and the
    // "t" takes 1, which makes 5.
    Binary one = BinaryWriter::FromString(VEXUnicodeString("\xc3\xa9t\xc3\xa9", 5));
    EXPECT_NE(one.GetData(), nullptr);
    EXPECT_EQ(str(one), std::string("\x05\0\0\0\xc3\xa9t\xc3\xa9", 9));
    EXPECT_EQ(str(BinaryWriter::FromString(VEXUnicodeString())), std::string(4, '\0'));
}

// Random writes in every mode against a byte-string model, read back in place.
TEST(BinaryWriter, MatchesByteModel)
{
    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(4242);
    // Gives 1 to 9 random bytes twice, as a string for the model and as a Binary cut in threes (7
    // bytes become 3, 3 and 1). It is never empty, because the copying modes would then answer
    // S_FALSE and the S_OK check below would fail.
    auto payload = [&]() {
        std::string bytes(1 + rng() % 9, 'p');
        for (char& c : bytes)
            c = static_cast<char>(rng());
        std::vector<Binary> parts;
        for (size_t at = 0; at < bytes.size(); at += 3)
            parts.push_back(bin(bytes.substr(at, 3)));
        return std::make_pair(bytes, Binary(std::move(parts)));
    };
    for (int round = 0; round < 500; ++round) {
        // Capacities from 0 to 11 are close to the payload sizes, so buffers fill up at many
        // different points.
        BinaryWriter w(rng() % 12);
        std::string model;
        std::vector<std::string> strings;
        for (int op = 0, n = rng() % 20; op < n; ++op) {
            switch (rng() % 6) {
            case 0: {
                uint32_t v = rng();
                ASSERT_EQ(w.WriteUint32(v), ZOK::S_OK);
                // Appends the bytes as they lie in memory, which matches the writer's
                // little-endian output only on a little-endian host.
                model.append(reinterpret_cast<char const*>(&v), 4);
                break;
            }
            case 1: {
                std::string text(rng() % 7, 's');
                ASSERT_EQ(w.WriteString(text), ZOK::S_OK);
                uint32_t n32 = static_cast<uint32_t>(text.size());
                model.append(reinterpret_cast<char const*>(&n32), 4);
                model += text;
                break;
            }
            case 2:
                w.ReserveSlices(rng() % 4);
                break;
            // Takes the values 3, 4 and 5, so about half of the operations write a payload.
            default: {
                auto [bytes, b] = payload();
                auto mode = static_cast<BinaryCopyMode>(rng() % 4);
                ASSERT_EQ(w.WriteBuffer(b, mode), ZOK::S_OK);
                model += bytes;
                break;
            }
            }
            // Compared after each operation, so a wrong size is caught at the step that caused it.
            ASSERT_EQ(w.GetSize(), model.size());
        }
        // Each of the four ways to hand over must give the same bytes as the model and leave the
        // writer empty.
        switch (rng() % 4) {
        case 0: {
            Binary out = w.CreateBinary(rng() % 2 == 0);
            EXPECT_EQ(str(out), model);
            BinaryReader r(out);
            // ReadBuffer answers null for a length of 0, so for an empty model null has to be
            // turned into an empty string first.
            char const* all = r.ReadBuffer(model.size());
            EXPECT_EQ(all ? std::string(all, model.size()) : std::string(), model);
            break;
        }
        case 1: {
            uint64_t length = 0;
            char* block = w.CreateBinary(length);
            // The block may be null when nothing was written, and a std::string must not be built
            // from a null pointer. delete[] accepts null.
            EXPECT_EQ(std::string(block ? block : "", length), model);
            delete[] block;
            break;
        }
        case 2:
            EXPECT_EQ(w.CreateStdString(), model);
            break;
        default:
            EXPECT_EQ(ZOK::toStd(w.CreateMessage().AsString()), model);
            break;
        }
        EXPECT_EQ(w.GetSize(), 0u);
    }
}

// ---- big-endian helpers

TEST(BigEndian, Helpers)
{
    unsigned char b[8] = {};
    // Only the low 16 bits are written: 0xAB1234 gives 0x12 and 0x34, and the 0xAB is dropped.
    ZOK::write16(b, 0xAB1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(ZOK::read16(b), 0x1234u);
    // The 1 is the last byte but one, so it counts 1 << 8 = 256. Read in the wrong order it would
    // be a far larger number.
    unsigned char v[8] = {0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(ZOK::read64(v), 256u);
    ZOK::write64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(ZOK::read64(b), 0x0102030405060708ull);
    // Bytes with the top bit set must be widened as unsigned; sign extension would give something
    // other than 0xFFFE.
    unsigned char high[2] = {0xFF, 0xFE};
    EXPECT_EQ(ZOK::read16(high), 0xFFFEu);
}

// ---- reader

// Bytes in a heap block of exactly their size, so ASan sees any read past it.
struct Exact {
    explicit Exact(std::string const& bytes) : binary(bin(bytes)) {}
    Binary binary;
};

TEST(BinaryReader, RoundTrip)
{
    // With a capacity of 3 the values spill over several buffers, which is what makes the output
    // sliced. A large capacity could leave one slice and fail the check below.
    BinaryWriter w(3);
    w.WriteBool(true);
    w.WriteInt8(-2);
    w.WriteUint8(250);
    w.WriteChar('c');
    w.WriteInt16(-300);
    w.WriteUint16(65000);
    w.WriteInt32(-70000);
    // Above the largest int32_t, so going through a signed type by mistake would show, as with
    // 65000 and 250 above.
    w.WriteUint32(4000000000u);
    w.WriteInt64(-(int64_t(1) << 40));
    w.WriteUint64(~uint64_t(0) - 1);
    w.WriteFloat(1.5f);
    w.WriteDouble(-2.25);
    w.WriteString(std::string("text"));
    w.WriteString(ZOK::StringView("view"));
    w.WriteString(VEXUnicodeString("uni", 3));
    Binary out = w.CreateBinary(false);
    ASSERT_GT(ZOK::getNbSlices(out), 1u); // read through a joined copy

    // The bytes carry no type marks, so the reads below must mirror the writes one by one, with
    // the same widths.
    BinaryReader r(out);
    bool b;
    int8_t i8;
    uint8_t u8;
    char c;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f;
    double d;
    std::string s;
    ZOK::StringView v;
    VEXUnicodeString u;
    EXPECT_EQ(r.ReadBool(b), ZOK::S_OK);
    EXPECT_TRUE(b);
    r.ReadInt8(i8);
    EXPECT_EQ(i8, -2);
    r.ReadUint8(u8);
    EXPECT_EQ(u8, 250);
    r.ReadChar(c);
    EXPECT_EQ(c, 'c');
    r.ReadInt16(i16);
    EXPECT_EQ(i16, -300);
    r.ReadUint16(u16);
    EXPECT_EQ(u16, 65000);
    r.ReadInt32(i32);
    EXPECT_EQ(i32, -70000);
    r.ReadUint32(u32);
    EXPECT_EQ(u32, 4000000000u);
    r.ReadInt64(i64);
    EXPECT_EQ(i64, -(int64_t(1) << 40));
    r.ReadUint64(u64);
    EXPECT_EQ(u64, ~uint64_t(0) - 1);
    r.ReadFloat(f);
    EXPECT_EQ(f, 1.5f);
    r.ReadDouble(d);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(r.ReadString(s), ZOK::S_OK);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(r.ReadStringView(v), ZOK::S_OK);
    EXPECT_EQ(v.ToString(), "view");
    EXPECT_EQ(r.ReadString(u), ZOK::S_OK);
    EXPECT_EQ(ZOK::toStd(u), "uni");
    // Nothing left over means that each read consumed exactly as many bytes as its write produced.
    EXPECT_FALSE(r.Remains());
    EXPECT_EQ(r.Tell(), r.GetSize());
}

TEST(BinaryReader, LittleEndianLayout)
{
    Exact e(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    BinaryReader r(e.binary);
    uint16_t u16;
    uint32_t u32;
    r.ReadUint16(u16);
    EXPECT_EQ(u16, 0x0201);
    // This read starts at offset 2, which is not a multiple of 4, so the reader must cope with
    // unaligned values. Bytes 03 04 05 06 give 0x06050403.
    r.ReadUint32(u32);
    EXPECT_EQ(u32, 0x06050403u);
    r.Seek(0);
    uint64_t u64;
    r.ReadUint64(u64);
    EXPECT_EQ(u64, 0x0807060504030201ull);
}

TEST(BinaryReader, ShortScalarsFailInPlace)
{
    // Each kind with one byte fewer than its width (after a one-byte prefix).
    using Read = ZOK::Result (*)(BinaryReader&);
    // Each lambda starts its variable at a non-zero value and expects zero afterwards: a failed
    // scalar read must clear its output instead of leaving the old value. The lambdas capture
    // nothing, so they convert to the plain function pointer type.
    struct Case {
        size_t width;
        Read read;
    } const cases[] = {
        {1, [](BinaryReader& r) { bool v = true; auto rc = r.ReadBool(v); EXPECT_FALSE(v); return rc; }},
        {1, [](BinaryReader& r) { int8_t v = 1; auto rc = r.ReadInt8(v); EXPECT_EQ(v, 0); return rc; }},
        {1, [](BinaryReader& r) { uint8_t v = 1; auto rc = r.ReadUint8(v); EXPECT_EQ(v, 0); return rc; }},
        {1, [](BinaryReader& r) { char v = 1; auto rc = r.ReadChar(v); EXPECT_EQ(v, 0); return rc; }},
        {2, [](BinaryReader& r) { int16_t v = 1; auto rc = r.ReadInt16(v); EXPECT_EQ(v, 0); return rc; }},
        {2, [](BinaryReader& r) { uint16_t v = 1; auto rc = r.ReadUint16(v); EXPECT_EQ(v, 0); return rc; }},
        {4, [](BinaryReader& r) { int32_t v = 1; auto rc = r.ReadInt32(v); EXPECT_EQ(v, 0); return rc; }},
        {4, [](BinaryReader& r) { uint32_t v = 1; auto rc = r.ReadUint32(v); EXPECT_EQ(v, 0u); return rc; }},
        {4, [](BinaryReader& r) { float v = 1; auto rc = r.ReadFloat(v); EXPECT_EQ(v, 0.f); return rc; }},
        {8, [](BinaryReader& r) { int64_t v = 1; auto rc = r.ReadInt64(v); EXPECT_EQ(v, 0); return rc; }},
        {8, [](BinaryReader& r) { uint64_t v = 1; auto rc = r.ReadUint64(v); EXPECT_EQ(v, 0u); return rc; }},
        {8, [](BinaryReader& r) { double v = 1; auto rc = r.ReadDouble(v); EXPECT_EQ(v, 0.); return rc; }},
    };
    for (auto const& c : cases) {
        // One of the width bytes goes to the skip below, which leaves width - 1: none for a bool,
        // 7 for a double.
        Exact e(std::string(c.width, '\x05'));
        BinaryReader r(e.binary);
        uint8_t skip;
        ASSERT_EQ(r.ReadUint8(skip), ZOK::S_OK);
        EXPECT_EQ(c.read(r), ZOK::E_FAIL) << c.width;
        EXPECT_EQ(r.Tell(), 1u);

        // The braces matter: with parentheses this line would declare a function.
        BinaryReader empty{Binary()};
        EXPECT_EQ(c.read(empty), ZOK::E_FAIL);
        EXPECT_EQ(empty.Tell(), 0u);
    }
}

TEST(BinaryReader, AnyNonZeroByteIsTrue)
{
    Exact e(std::string("\x00\x02\xff\x01", 4));
    BinaryReader r(e.binary);
    bool v[2];
    r.ReadBool(v[0]);
    r.ReadBool(v[1]);
    EXPECT_FALSE(v[0]);
    EXPECT_TRUE(v[1]);
    bool const* items = nullptr;
    // The two bytes left are 0xff and 0x01. They must be turned into real bool values one by one,
    // because a bool that holds 0xff is undefined behaviour. The array comes from new[] and
    // belongs to the caller.
    ASSERT_EQ(r.ReadArrayBool(2, items), ZOK::S_OK);
    EXPECT_TRUE(items[0]);
    EXPECT_TRUE(items[1]);
    delete[] items;
}

// The same cases run through all three string types. If the length itself is cut short, the cursor
// stays at 0 and the output is left alone. If the length is there but the text is not, the output
// is emptied and the cursor stays behind the length, at 4.
TEST(BinaryReader, Strings)
{
    struct Case {
        std::string bytes;
        ZOK::Result rc;
        std::string text;
        uint64_t tell;
    } const cases[] = {
        {std::string("\x0a\0\0\0abcd", 8), ZOK::E_FAIL, "", 4},
        {std::string("\0\0\0\0", 4), ZOK::S_OK, "", 4},
        {std::string("\x02\0\0\0hi!", 7), ZOK::S_OK, "hi", 6},
        {std::string("\xff\xff\xff\xff", 4), ZOK::E_FAIL, "", 4},
        {std::string("\x01\0\0", 3), ZOK::E_FAIL, "untouched", 0},
        {std::string(), ZOK::E_FAIL, "untouched", 0},
    };
    for (auto const& c : cases) {
        Exact e(c.bytes);
        {
            BinaryReader r(e.binary);
            std::string s = "untouched";
            EXPECT_EQ(r.ReadString(s), c.rc);
            EXPECT_EQ(s, c.text);
            EXPECT_EQ(r.Tell(), c.tell);
        }
        {
            BinaryReader r(e.binary);
            VEXUnicodeString u("untouched", 9);
            EXPECT_EQ(r.ReadString(u), c.rc);
            EXPECT_EQ(ZOK::toStd(u), c.text);
            EXPECT_EQ(r.Tell(), c.tell);
        }
        {
            BinaryReader r(e.binary);
            ZOK::StringView v("untouched");
            EXPECT_EQ(r.ReadStringView(v), c.rc);
            EXPECT_EQ(v.ToString(), c.text);
            EXPECT_EQ(r.Tell(), c.tell);
        }
    }
}

TEST(BinaryReader, StringViewPointsIntoSource)
{
    Exact e(std::string("\x03\0\0\0abc", 7));
    BinaryReader r(e.binary);
    ZOK::StringView v;
    ASSERT_EQ(r.ReadStringView(v), ZOK::S_OK);
    // The text starts right after the 4-byte length. Nothing is copied, so the view is usable only
    // as long as the source bytes are.
    EXPECT_EQ(v.Data(), e.binary.GetData() + 4);
}

TEST(BinaryReader, ReadStringsAllOrNothing)
{
    Exact e(std::string("\x01\0\0\0a\x01\0\0\0b", 10));
    {
        BinaryReader r(e.binary);
        std::vector<std::string> out{"old"};
        // Two strings are present and three are asked for. The failure on the third discards the
        // two already read and also the "old" that was there before.
        EXPECT_EQ(r.ReadStrings(3, out), ZOK::E_FAIL);
        EXPECT_TRUE(out.empty());
    }
    {
        BinaryReader r(e.binary);
        std::vector<VEXUnicodeString> out{VEXUnicodeString("old", 3)};
        EXPECT_EQ(r.ReadStrings(3, out), ZOK::E_FAIL);
        EXPECT_TRUE(out.empty());
    }
    {
        BinaryReader r(e.binary);
        std::vector<std::string> out{"old"};
        // On success the strings are appended, so "old" stays in front. A count of 0 succeeds and
        // moves nothing.
        EXPECT_EQ(r.ReadStrings(0, out), ZOK::S_OK);
        EXPECT_EQ(r.Tell(), 0u);
        EXPECT_EQ(r.ReadStrings(2, out), ZOK::S_OK);
        EXPECT_EQ(out, (std::vector<std::string>{"old", "a", "b"}));
    }
    {
        // A count from hostile data reserves nothing ahead of the bytes present.
        BinaryReader r(e.binary);
        std::vector<std::string> out;
        EXPECT_EQ(r.ReadStrings(uint64_t(1) << 60, out), ZOK::E_FAIL);
        EXPECT_TRUE(out.empty());
        // Each string needs at least its 4-byte length, so 10 bytes can hold no more than 10 / 4 =
        // 2 of them.
        EXPECT_LE(out.capacity(), 2u);
    }
}

TEST(BinaryReader, Seek)
{
    Exact e("abcd");
    BinaryReader r(e.binary);
    // The end is not a valid target: with 4 bytes only 0 to 3 are accepted, and a refused seek
    // leaves the cursor alone. The end is reached by reading the last byte.
    EXPECT_EQ(r.Seek(4), ZOK::E_FAIL);
    EXPECT_EQ(r.Tell(), 0u);
    EXPECT_EQ(r.Seek(100), ZOK::E_FAIL);
    EXPECT_EQ(r.Seek(3), ZOK::S_OK);
    EXPECT_TRUE(r.Remains());
    EXPECT_EQ(r.Tell(), 3u);
    char c;
    r.ReadChar(c);
    EXPECT_EQ(c, 'd');
    EXPECT_FALSE(r.Remains());

    BinaryReader empty{Binary()};
    // Offset 0 is already the end of an empty source, so even this seek fails.
    EXPECT_EQ(empty.Seek(0), ZOK::E_FAIL);
    EXPECT_FALSE(empty.Remains());
    EXPECT_EQ(empty.GetSize(), 0u);
}

TEST(BinaryReader, Arrays)
{
    Exact e(std::string("\x01\0\0\0\x02\0\0", 7));
    BinaryReader r(e.binary);
    // Any address that is not null will do, as it is never read through. It proves that the call
    // itself stores the null.
    int32_t const* items = reinterpret_cast<int32_t const*>(&e);
    EXPECT_EQ(r.ReadArrayInt32(0, items), ZOK::S_OK);
    EXPECT_EQ(items, nullptr);
    items = reinterpret_cast<int32_t const*>(&e);
    // Two elements need 8 bytes and only 7 are present, so neither is read and the cursor does not
    // move.
    EXPECT_EQ(r.ReadArrayInt32(2, items), ZOK::E_FAIL);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(r.Tell(), 0u);
    ASSERT_EQ(r.ReadArrayInt32(1, items), ZOK::S_OK);
    EXPECT_EQ(items[0], 1);
    delete[] items;
    EXPECT_EQ(r.Tell(), 4u);
    uint8_t const* bytes = nullptr;
    // The three bytes left after the first integer are 02 00 00.
    ASSERT_EQ(r.ReadArrayUint8(3, bytes), ZOK::S_OK);
    EXPECT_EQ(bytes[0], 2);
    delete[] bytes;
}

TEST(BinaryReader, OverflowingArrayCountFailsWithoutAllocating)
{
    // count * width wraps around to the 8 bytes present: a multiplication
    // check would pass and then try to allocate 2^61 elements.
    Exact e(std::string(8, '\x01'));
    BinaryReader r(e.binary);
    // (2^61 + 1) * 8 is 2^64 + 8, which is 8 in 64 bits. Comparing the count with left / width,
    // here 8 / 8 = 1, avoids the product. The counts for int16_t and float below are chosen alike
    // and wrap around to 2 and 4.
    uint64_t const wraps = (uint64_t(1) << 61) + 1;
    uint64_t const* u64 = nullptr;
    EXPECT_EQ(r.ReadArrayUint64(wraps, u64), ZOK::E_FAIL);
    EXPECT_EQ(u64, nullptr);
    double const* d = nullptr;
    EXPECT_EQ(r.ReadArrayDouble(~uint64_t(0), d), ZOK::E_FAIL);
    int16_t const* i16 = nullptr;
    EXPECT_EQ(r.ReadArrayInt16((uint64_t(1) << 63) + 1, i16), ZOK::E_FAIL);
    float const* f = nullptr;
    EXPECT_EQ(r.ReadArrayFloat((uint64_t(1) << 62) + 1, f), ZOK::E_FAIL);
    EXPECT_EQ(r.Tell(), 0u);
}

TEST(BinaryReader, Buffers)
{
    Exact e("abcdef");
    BinaryReader r(e.binary);
    // Null stands for failure, and a length of 0 gets the same answer. This differs from the array
    // reads, where a count of 0 succeeds.
    EXPECT_EQ(r.ReadBuffer(0), nullptr);
    EXPECT_EQ(r.ReadBuffer(7), nullptr);
    EXPECT_EQ(r.ReadBuffer(2), e.binary.GetData());
    char const* p = nullptr;
    EXPECT_EQ(r.ReadBuffer(0, p), ZOK::E_FAIL);
    EXPECT_EQ(r.ReadBuffer(1, p), ZOK::S_OK);
    EXPECT_EQ(*p, 'c');
    Binary b = bin("junk");
    // The old "junk" is gone after a failed read: ReadBinary empties its output.
    EXPECT_EQ(r.ReadBinary(0, b), ZOK::E_FAIL);
    EXPECT_EQ(b.GetSize(), 0u);
    // The cursor is at 3 and three bytes are left, so asking for 4 fails and must not move it.
    EXPECT_EQ(r.ReadBinary(4, b), ZOK::E_FAIL);
    EXPECT_EQ(r.Tell(), 3u);
    ZOK::BinarySlice s;
    EXPECT_EQ(r.ReadBinary(2, s), ZOK::S_OK);
    EXPECT_EQ(std::string(s.GetData(), s.GetSize()), "de");
}

TEST(BinaryReader, ViewsOutliveReaderAndSource)
{
    // Declared outside both blocks, so it lives on after the reader and the source have been
    // destroyed.
    Binary view;
    {
        std::vector<Binary> parts{bin("he"), bin("llo")};
        Binary source(std::move(parts));
        BinaryReader r(source);
        char c;
        r.ReadChar(c);
        // "ell" crosses the border between "he" and "llo". It comes from the reader's joined copy,
        // which the view must therefore keep alive.
        ASSERT_EQ(r.ReadBinary(3, view), ZOK::S_OK);
    }
    EXPECT_EQ(str(view), "ell");
    {
        Binary source = bin("world");
        BinaryReader r(source);
        ASSERT_EQ(r.ReadBinary(5, view), ZOK::S_OK);
        // A contiguous source is not copied; the view points into its block and holds a share of
        // it.
        EXPECT_EQ(view.GetData(), source.GetData());
    }
    EXPECT_EQ(str(view), "world");
}

TEST(BinaryReader, KeepsATemporarySource)
{
    // The temporary Binary ends with this statement, so the reader must hold its own handle for
    // the reads that follow.
    BinaryReader r(bin(std::string("\x02\0\0\0ok", 6)));
    std::string s;
    EXPECT_EQ(r.ReadString(s), ZOK::S_OK);
    EXPECT_EQ(s, "ok");
    ZOK::Message m("text");
    BinaryReader fromMessage(m.AsBinary());
    char c;
    EXPECT_EQ(fromMessage.ReadChar(c), ZOK::S_OK);
    EXPECT_EQ(c, 't');
}

// Random operations over random bytes: every read stays inside the block (ASan
// guards its end) and every failure leaves the cursor where the rules say.
TEST(BinaryReader, HostileBytes)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes(rng() % 24, '\0');
        // About two thirds of the bytes are 0 to 5, which lets small lengths turn up. A fully
        // random 4-byte length would nearly always exceed the 23 bytes a source has at most.
        for (char& c : bytes)
            c = static_cast<char>(rng() % 3 ? rng() % 6 : rng());
        Exact e(bytes);
        BinaryReader r(e.binary);
        for (int op = 0; op < 12; ++op) {
            uint64_t before = r.Tell();
            uint64_t left = r.GetSize() - before;
            ZOK::Result rc = ZOK::S_OK;
            // Mostly 0 to 5, so that both results occur; otherwise a full 32-bit value, far beyond
            // the source.
            uint64_t count = rng() % 3 ? rng() % 6 : rng();
            switch (rng() % 7) {
            case 0: {
                uint32_t v;
                rc = r.ReadUint32(v);
                EXPECT_EQ(rc == ZOK::S_OK, left >= 4);
                break;
            }
            case 1: {
                std::string s;
                rc = r.ReadString(s);
                // A failed string read still moves past its 4-byte length if that was complete.
                // This is why the case skips the common check at the end, which expects an unmoved
                // cursor.
                EXPECT_EQ(r.Tell() - before, failed(rc) ? (left >= 4 ? 4u : 0u) : 4 + s.size());
                continue;
            }
            case 2: {
                std::vector<std::string> v;
                rc = r.ReadStrings(count, v);
                if (failed(rc)) {
                    EXPECT_TRUE(v.empty());
                }
                continue;
            }
            case 3: {
                int64_t const* a = nullptr;
                rc = r.ReadArrayInt64(count, a);
                // With 23 bytes left, 23 / 8 = 2 elements is the most that can succeed. A count of
                // 0 succeeds with a null array, which delete[] accepts.
                EXPECT_EQ(succeeded(rc), count <= left / 8);
                delete[] a;
                break;
            }
            case 4: {
                Binary b;
                rc = r.ReadBinary(count, b);
                // A count of 0 is a failure here, but the expected size is 0 either way.
                EXPECT_EQ(b.GetSize(), succeeded(rc) ? count : 0u);
                break;
            }
            case 5: {
                ZOK::StringView v;
                rc = r.ReadStringView(v);
                continue;
            }
            default:
                rc = r.Seek(count);
                if (failed(rc)) {
                    EXPECT_EQ(r.Tell(), before);
                }
                continue;
            }
            // Reached by the single integer, the array and the binary read: when one of these
            // fails, the cursor is where it was before.
            if (failed(rc)) {
                EXPECT_EQ(rc, ZOK::E_FAIL);
                EXPECT_EQ(r.Tell(), before);
            }
        }
    }
}

} // namespace
