// The store protocol's layouts to the byte: every fixed header golden and decoded again
// with its padding filled with 0xAA, the replies clients read, key codecs, and the
// observer notification; payloads too short for what they announce fail before reading.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKMessage.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"
#include "ZOKTestStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ZOK {
namespace {

using test::le32;
using test::le64;
using test::written;
namespace F = StoreHeaderField;

// Compares what the store protocol writes with byte strings spelled out by hand, then feeds those
// bytes back to the readers. Fixed headers run from one table: each row fills a header through its
// field offsets and gives the expected bytes and a mask of the padding. Replies, key indexes and
// notifications need an engine, because the values they carry belong to a store and are reference
// counted; each test releases what it made or read. The readers also get payloads that are cut or
// announce too much, and must answer E_FAIL.
Binary bytesOf(std::string const& text) { return toBinary(text.data(), text.size()); }

std::string pad(size_t n) { return std::string(n, '\0'); }

// The header's whole image, padding included, so a comparison also shows stray bytes between the
// fields.
std::string imageOf(StoreHeader const& header) { return std::string(header.Data(), header.GetSize()); }

// The bytes of the time all differ, so a wrong byte order shows. The second part has its top bit
// and low bits set, so losing either shows too.
TimestampValue const kStamp = TimestampValue::FromParts(0x0102030405060708ull, 0x80000003u);
// Twelve bytes, little-endian: 08 07 down to 01, then 03 00 00 80. Headers that hold a stamp
// follow it with 4 bytes of padding.
std::string const kStampBytes = le64(0x0102030405060708ull) + le32(0x80000003u);

// One row of the header table. The golden string and the mask must have the same length, as the
// test walks both with one index.
struct HeaderCase {
    char const* name;
    StoreOpcode opcode;
    std::function<void(StoreHeader&)> fill;
    std::string golden;
    // Bytes that are padding: 1 where the decoder must not look.
    std::string paddingMask;
};

// Starts with every byte marked as padding and clears the given fields, each an offset and a
// width. For size 8 with {0, 1} and {4, 4} the marks are 0 1 1 1 0 0 0 0: the opcode, three bytes
// of padding, the slot.
std::string mask(size_t size, std::vector<std::pair<size_t, size_t>> const& fields)
{
    std::string m(size, '\1');
    for (auto [offset, width] : fields)
        m.replace(offset, width, std::string(width, '\0'));
    return m;
}

std::vector<HeaderCase> const& headerCases()
{
    static std::vector<HeaderCase> const cases = {
        {"Release (slot)", StoreOpcode::ReleaseSlot, [](StoreHeader& h) { h.SetU32(F::kSlot, 7); },
         "\x02" + pad(3) + le32(7), mask(8, {{0, 1}, {4, 4}})},
        {"Release (value)", StoreOpcode::ReleaseValue, [](StoreHeader& h) { h.SetU32(F::kSlot, 1); },
         "\x0c" + pad(3) + le32(1), mask(8, {{0, 1}, {4, 4}})},
        {"Release (key index)", StoreOpcode::ReleaseKeyIndex, [](StoreHeader& h) { h.SetU32(F::kSlot, 2); },
         "\x0d" + pad(3) + le32(2), mask(8, {{0, 1}, {4, 4}})},
        {"WaitMasters", StoreOpcode::WaitMasters,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetStamp(F::kStamp, kStamp);
         },
         "\x07\x01" + pad(6) + kStampBytes + pad(4), mask(24, {{0, 2}, {8, 12}})},
        {"Get", StoreOpcode::Get,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetU32(F::kSlot, 3);
             h.SetStamp(F::kStamp, kStamp);
             // The key starts at byte 24: the stamp takes 8 to 19, and 4 bytes of padding follow.
             // A key this high also shows whether all 64 bits survive.
             h.SetU64(F::kGetKey, 0xFFFFFFFFFFFFFFFDull);
         },
         "\x08\x01" + pad(2) + le32(3) + kStampBytes + pad(4) + le64(0xFFFFFFFFFFFFFFFDull),
         mask(32, {{0, 2}, {4, 4}, {8, 12}, {24, 8}})},
        {"Put", StoreOpcode::Put,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetByte(F::kFlag2, 1);
             h.SetU32(F::kSlot, 9);
             h.SetU64(F::kPutKey, 42);
         },
         std::string("\x0e\x01\x01", 3) + pad(1) + le32(9) + le64(42), mask(16, {{0, 3}, {4, 12}})},
        {"Commit", StoreOpcode::Commit,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             // This flag puts a zero byte in the middle of the golden string, which is why the
             // literal is given its length of 4; without it the string would end at the zero.
             h.SetByte(F::kFlag2, 0);
             h.SetByte(F::kFlag3, 1);
             h.SetU32(F::kSlot, 5);
         },
         std::string("\x10\x01\x00\x01", 4) + le32(5), mask(8, {{0, 8}})},
        {"MasterPut", StoreOpcode::MasterPut,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetByte(F::kFlag2, 1);
             // The offset of the stamp holds a plain 64-bit number in this header, so the key can
             // follow directly at byte 16.
             h.SetU64(F::kStamp, 77);
             h.SetU64(F::kMasterPutKey, 0x0100000100000002ull);
         },
         std::string("\x12\x01\x01", 3) + pad(5) + le64(77) + le64(0x0100000100000002ull),
         mask(24, {{0, 3}, {8, 16}})},
        {"MasterCommit", StoreOpcode::MasterCommit,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetU64(F::kStamp, 78);
         },
         "\x13\x01" + pad(6) + le64(78), mask(16, {{0, 2}, {8, 8}})},
        {"Rollback", StoreOpcode::Rollback,
         [](StoreHeader& h) {
             // A value other than 0 and 1 shows that the byte travels as it is and is not reduced
             // to a yes or no.
             h.SetByte(F::kFlag1, 2);
             h.SetStamp(F::kStamp, kStamp);
         },
         "\x14\x02" + pad(6) + kStampBytes + pad(4), mask(24, {{0, 2}, {8, 12}})},
        {"TreatSnapshot", StoreOpcode::TreatSnapshot,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 0xFF);
             h.SetByte(F::kFlag2, 1);
             h.SetByte(F::kFlag3, 1);
             h.SetU32(F::kSlot, 4);
             // Opcode, three flags, slot and stamp fill bytes 0 to 19 without a gap, so only the
             // last 4 bytes are padding.
             h.SetStamp(F::kStamp, kStamp);
         },
         std::string("\x15\xff\x01\x01", 4) + le32(4) + kStampBytes + pad(4), mask(24, {{0, 20}})},
        {"SetEldestTimestamp", StoreOpcode::SetEldestTimestamp,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetStamp(F::kStamp, kStamp);
         },
         "\x16\x01" + pad(6) + kStampBytes + pad(4), mask(24, {{0, 2}, {8, 12}})},
        {"SetPersistent", StoreOpcode::SetPersistent,
         [](StoreHeader& h) { h.SetStamp(F::kStamp, kStamp); },
         "\x17" + pad(7) + kStampBytes + pad(4), mask(24, {{0, 2}, {8, 12}})},
        {"GetTimestamps", StoreOpcode::GetTimestamps,
         [](StoreHeader& h) {
             h.SetByte(F::kFlag1, 1);
             h.SetStamp(F::kStamp, kStamp);
             // The second stamp starts at byte 24 and is padded like the first, which brings the
             // header to 40 bytes, the longest in this table.
             h.SetStamp(F::kLastStamp, TimestampValue(99, 2));
         },
         "\x24\x01" + pad(6) + kStampBytes + pad(4) + le64(99) + le32(2) + pad(4),
         mask(40, {{0, 2}, {8, 12}, {24, 12}})},
    };
    return cases;
}

TEST(StoreProtocolTest, FixedHeadersToTheByteWhateverTheirPadding)
{
    for (HeaderCase const& c : headerCases()) {
        SCOPED_TRACE(c.name);
        StoreHeader header(c.opcode);
        c.fill(header);
        BinaryWriter writer;
        ASSERT_EQ(header.Write(writer), S_OK);
        std::string const golden = written(writer);
        // Stops the test on a mismatch, because the loop below indexes the mask by the length of
        // what was written.
        ASSERT_EQ(golden, c.golden);
        EXPECT_EQ(StoreHeader::SizeOf(c.opcode), golden.size());

        std::string noisy = golden;
        for (size_t i = 0; i < noisy.size(); ++i)
            if (c.paddingMask[i])
                noisy[i] = '\xAA';
        // The noisy forms must decode to the clean image, so the reader may not copy padding
        // through. With "tail" added, the reader has to stop right after the header, where a
        // request's body would begin.
        for (std::string const& payload : {golden, noisy, noisy + "tail"}) {
            BinaryReader reader(bytesOf(payload));
            StoreHeader decoded(c.opcode);
            ASSERT_EQ(StoreHeader::Read(reader, decoded), S_OK);
            EXPECT_EQ(imageOf(decoded), golden);
            EXPECT_EQ(reader.Tell(), golden.size());
        }
        // A payload shorter than its header is refused before any field is read.
        BinaryReader shortReader(bytesOf(golden.substr(0, golden.size() - 1)));
        // Only the last byte is missing. In several headers that byte is padding, and the payload
        // is refused all the same.
        StoreHeader untouched(c.opcode);
        EXPECT_EQ(StoreHeader::Read(shortReader, untouched), E_FAIL);
        // Opcode and zeros are what the constructor left, so the failed Read changed nothing.
        EXPECT_EQ(imageOf(untouched), std::string(1, golden[0]) + pad(golden.size() - 1));
    }
}

TEST(StoreProtocolTest, OpcodesWithoutFixedHeaderAreRefused)
{
    // The 40 bytes of zeros make these payloads longer than any header in the table, so it is the
    // opcode that gets them refused and not their length.
    for (std::string const& payload : {std::string(), std::string("\x00", 1), std::string("\x01"),
                                       std::string("\x06") + pad(40), std::string("\x2d") + pad(40),
                                       std::string("\xff") + pad(40)}) {
        BinaryReader reader(bytesOf(payload));
        StoreHeader out(StoreOpcode::Get);
        EXPECT_EQ(StoreHeader::Read(reader, out), E_FAIL);
    }
}

class StoreReplyTest : public test::StoreLeakTest {};

TEST_F(StoreReplyTest, RepliesToTheByte)
{
    test::EngineHandle store;
    // The test holds this reference until the end. The value lies on the heap, so its shared form
    // has no place to name and is written as eight 0xff bytes.
    StorePointer* value = new StorePointer(3, "abc", false, store.get());
    struct Case {
        char const* name;
        std::function<Result(BinaryWriter&)> write;
        std::string golden;
    };
    // The replies to a Get carry the marker 6, the result in 4 bytes, a byte telling whether the
    // value is self-contained, then length and bytes. With S_FALSE the value passed in is ignored
    // and eight 0xff bytes take its place.
    Case const cases[] = {
        {"Get, self-contained", [&](BinaryWriter& w) { return StoreReply::WriteGet(w, S_OK, true, value); },
         "\x06" + le32(0) + "\x01" + le64(3) + "abc"},
        {"Get of a deleted key", [&](BinaryWriter& w) { return StoreReply::WriteGet(w, S_FALSE, true, value); },
         "\x06" + le32(1) + "\x01" + std::string(8, '\xff')},
        {"Get, shared form of a heap value", [&](BinaryWriter& w) { return StoreReply::WriteGet(w, S_OK, false, value); },
         "\x06" + le32(0) + std::string("\x00", 1) + std::string(8, '\xff')},
        {"Put and Commit", [&](BinaryWriter& w) { return StoreReply::WriteStamp(w, kStamp); }, "\x06" + kStampBytes},
        {"Rollback, phase 0", [&](BinaryWriter& w) { return StoreReply::WriteRollback(w, E_FAIL, kStamp); },
         "\x06" + le32(uint32_t(E_FAIL)) + kStampBytes},
        // A stamp of master 0 travels without identifier, so with flag 0.
        {"Rollback, phase 1: a bare stamp",
         [&](BinaryWriter& w) { return TimestampValue::FromParts(kStamp.Time(), TimestampValue::kNextFlag).FullWrite(nullptr, w); },
         le64(0x0102030405060708ull) + le32(0x80000000u)},
        {"key list, empty", [&](BinaryWriter& w) { return StoreNode::writeKeyList(w, KeyIndex()); }, pad(8)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryWriter writer;
        ASSERT_EQ(c.write(writer), S_OK);
        EXPECT_EQ(written(writer), c.golden);
    }
    // The Get reply reads back after its marker.
    BinaryWriter writer;
    ASSERT_EQ(StoreReply::WriteGet(writer, S_OK, true, value), S_OK);
    // ReadGet expects the marker to have been consumed already, so the first byte is dropped.
    std::string const reply = written(writer);
    BinaryReader reader(bytesOf(reply.substr(1)));
    // Starts as a failure, so the S_OK checked below can only come from the reply.
    Result code = E_FAIL;
    StorePointer* read = nullptr;
    ASSERT_EQ(StoreReply::ReadGet(reader, code, read, store.get()), S_OK);
    EXPECT_EQ(code, S_OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read->GetData(), read->GetLength()), "abc");
    // ReadGet hands its caller a reference, which has to be released.
    read->Release();
    // Drops the marker and the last byte: of the 17 bytes 15 remain, and the length still says 3
    // while only "ab" is left.
    BinaryReader cut(bytesOf(reply.substr(1, reply.size() - 2)));
    EXPECT_EQ(StoreReply::ReadGet(cut, code, read, store.get()), E_FAIL);
    // The variable still held the released value from the first reading, so this shows that a
    // failed ReadGet sets it to null.
    EXPECT_EQ(read, nullptr);
    value->Release();
}

TEST_F(StoreReplyTest, KeyIndexesAndListsRefuseCountsTheirPayloadCannotHold)
{
    test::EngineHandle store;
    KeyIndex index;
    index[3] = new StorePointer(1, "x", false, store.get());
    index[9] = nullptr;
    BinaryWriter writer;
    ASSERT_EQ(StoreNode::fullWriteKeyIndex(writer, index), S_OK);
    std::string const full = written(writer);
    // The count comes first, then key, length and bytes for each entry; the null value of key 9
    // has eight 0xff bytes as its length and nothing after it.
    EXPECT_EQ(full, le64(2) + le64(3) + le64(1) + "x" + le64(9) + std::string(8, '\xff'));
    BinaryWriter listWriter;
    ASSERT_EQ(StoreNode::writeKeyList(listWriter, index), S_OK);
    std::string const list = written(listWriter);
    EXPECT_EQ(list, le64(2) + le64(3) + le64(9));

    KeyIndex read;
    BinaryReader reader(bytesOf(full));
    ASSERT_EQ(StoreNode::fullReadKeyIndex(reader, read, store.get()), S_OK);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(std::string(read[3]->GetData(), 1), "x");
    StoreNode::cleanKeyIndex(read);
    EXPECT_EQ(read.size(), 2u); // -1 reads as a deletion marker in the self-contained form
    // Lets go of the values' references; the map is then emptied so that no pointer to them stays
    // behind.
    releaseKeyIndex(read);
    read.clear();

    struct Case {
        char const* name;
        std::string payload;
        bool list;
    };
    // The count of 1 << 61 is chosen for its product: at 8 bytes a key it makes 2^64, which wraps
    // to 0 in 64 bits, so a check that multiplies would accept it. The first row announces 3
    // entries where 2 follow.
    Case const cases[] = {
        {"index count beyond the payload", le64(3) + full.substr(8), false},
        {"index count far beyond", le64(~uint64_t(0)), false},
        {"index cut inside a value", full.substr(0, full.size() - 1), false},
        {"list count beyond the keys", le64(3) + le64(1) + le64(2), true},
        {"list count far beyond", le64(uint64_t(1) << 61), true},
        {"list cut inside the count", "\x01", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        KeyIndex out;
        BinaryReader caseReader(bytesOf(c.payload));
        Result rc = c.list ? StoreNode::readKeyList(caseReader, out) : StoreNode::fullReadKeyIndex(caseReader, out, store.get());
        EXPECT_EQ(rc, E_FAIL);
        // A reading that fails may already have entered values: in the index cut at its end, the
        // entry of key 3 is still whole. They are released whatever the result.
        releaseKeyIndex(out);
    }
    releaseKeyIndex(index);
}

TEST_F(StoreReplyTest, ObserverNotificationCarriesTheChangedKeysAndDeletedOnesAsMinusOne)
{
    test::EngineHandle store;
    KeyIndex changed;
    changed[1] = new StorePointer(2, "hi", false, store.get());
    // A deletion can be held as this marker value or as null, as for key 3. Both are written as
    // eight 0xff bytes.
    changed[2] = StorePointer::DeletedValue(store.get());
    changed[3] = nullptr;
    BinaryWriter writer;
    ASSERT_EQ(StoreReply::WriteNotification(writer, 17, 99, changed), S_OK);
    std::string const bytes = written(writer);
    EXPECT_EQ(bytes, "\x28" + le32(17) + le64(99) + le64(1) + le64(2) + "hi" + le64(2) + std::string(8, '\xff') +
                         le64(3) + std::string(8, '\xff'));
    uint32_t observer = 0;
    uint64_t time = 0;
    KeyIndex read;
    // Unlike ReadGet, ReadNotification is given the payload with its marker.
    BinaryReader reader(bytesOf(bytes));
    ASSERT_EQ(StoreReply::ReadNotification(reader, observer, time, read, store.get()), S_OK);
    EXPECT_EQ(observer, 17u);
    EXPECT_EQ(time, 99u);
    ASSERT_EQ(read.size(), 3u);
    // The marker value went out for key 2 and null comes back, so a reader has one form of
    // deletion to handle.
    EXPECT_EQ(read[2], nullptr);
    releaseKeyIndex(read);
    read.clear();
    // Marker, observer and time take 13 bytes, so 20 bytes end 7 bytes into the first key.
    BinaryReader cut(bytesOf(bytes.substr(0, 20)));
    EXPECT_EQ(StoreReply::ReadNotification(cut, observer, time, read, store.get()), E_FAIL);
    releaseKeyIndex(read);
    releaseKeyIndex(changed);
}

// The master's node is named by its prefix followed by the store's name, so clients and masters
// meet only while both use the same literals.
TEST(StoreProtocolTest, TheStoreNodeNames)
{
    EXPECT_STREQ(StoreNode::masterPrefixName, "zok.store.");
    EXPECT_STREQ(StoreNode::slavePrefixName, "zok.local.store.");
    EXPECT_STREQ(StoreNode::slaveDistantPrefixName, "zok.distant.store.");
    EXPECT_STREQ(StoreNode::addMastersEventName, "zok.AddMastersEvent");
}

} // namespace
} // namespace ZOK
