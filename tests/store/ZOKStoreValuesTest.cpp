// Keys, stamps and stored values: their kinds and order, their wire forms byte by byte,
// the value header shared with another process, and the counts of Timestamps and values.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFileMapping.h"
#include "ZOKTestFork.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <string>
#include <thread>

namespace ZOK {
namespace {

using test::EngineHandle;
using test::StoreLeakTest;

constexpr int kPoolPort = 4731;

// The wire form of a master's identity, built by hand so that the golden strings don't depend on
// the writer under test: four bytes of port, four of host length, then the host bytes without a
// terminator. "hostA" with port 4000 takes 4 + 4 + 5 = 13 bytes.
std::string identifierBytes(std::string const& host, uint32_t port) { return test::le32(port) + test::le32(uint32_t(host.size())) + host; }

// An exactly sized copy, so that a read past the input is a fault ASan sees.
// Every test here counts the values and Timestamps it leaves alive.
class StoreTimestampValue : public StoreLeakTest {};
// These subclasses add nothing to StoreLeakTest; each gives its group of tests a suite name of its
// own while keeping the count of what is left alive.
class StoreValueForms : public StoreLeakTest {};
class StoreKeyIndex : public StoreLeakTest {};
class StoreTimestamp : public StoreLeakTest {};

TEST(StoreKey, KindsAsOneTable)
{
    struct Case {
        Key key;
        uint64_t bits;
        // Expected true when the top byte is not 0xFF and bits 32 to 55 are not all zero.
        // 0xFE00000100000000 meets both conditions. A small negative integer such as -7
        // sign-extends to a top byte of 0xFF, and a small positive one such as 42 has nothing
        // above bit 31, so plain integers fail one or the other.
        bool created;
    } const cases[] = {
        {Key(-1), ~0ull, false},
        {Key(42), 42, false},
        {Key(-7), 0xFFFFFFFFFFFFFFF9ull, false},
        {Key(0x100000001ull), 0x100000001ull, true},
        {Key(0x0500000100000000ull), 0x0500000100000000ull, true},
        {Key(0xFE00000100000000ull), 0xFE00000100000000ull, true},
        {Key(0xFF00000100000000ull), 0xFF00000100000000ull, false}, // top byte 0xFF
        {Key(0xFFFFFF0100000000ull), 0xFFFFFF0100000000ull, false},
        {Key(0x05000000FFFFFFFFull), 0x05000000FFFFFFFFull, false}, // bits 32-55 zero
        {Key(), 0, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.key.Get(), c.bits);
        EXPECT_EQ(c.key.IsCreated(), c.created) << std::hex << c.bits;
    }
    EXPECT_EQ(Key(0x100000001ull).GetRange(), 0);
    // The range is the top byte, and WithRange replaces that byte alone: 0x05 becomes 0x02 while
    // the low 56 bits, 0x00000100000007, stay as they were.
    EXPECT_EQ(Key(0x0500000100000007ull).WithRange(2).Get(), 0x0200000100000007ull);
    // Key(-1) holds 64 set bits, so it sorts after every other key. A signed comparison would put
    // it before 1 and change the order of the key index.
    EXPECT_TRUE(Key(1) < Key(-1)); // unsigned order
}

TEST_F(StoreTimestampValue, CompareAsOneTable)
{
    // Identity orders by port, then host bytes, then host length.
    std::vector<HypervisorIdentifier> const table = {
        HypervisorIdentifier("b", 100), HypervisorIdentifier("a", 200), HypervisorIdentifier("a", 100),
        HypervisorIdentifier("ab", 100)};
    // A stamp's index is its master's position in the table above. By identity the positions rank
    // 2 ("a", 100), 3 ("ab", 100), 0 ("b", 100), 1 ("a", 200), so comparing the bare index numbers
    // would give other answers than the ones expected here.
    struct Case {
        TimestampValue a, b;
        // Without a table the index has no say: time decides, then the next flag, and (5, 1)
        // equals (5, 2). With a table the identity comes between the two, so (5, 2) with the flag
        // set is still before (5, 3). In both modes a default TimestampValue sorts after the
        // largest time used here.
        bool withTable;
        int expected;
    } const cases[] = {
        {TimestampValue(), TimestampValue(0xFFFFFFFFFFFFFFFEull, 1), false, 1},
        {TimestampValue(), TimestampValue(0xFFFFFFFFFFFFFFFEull, 3), true, 1},
        {TimestampValue(5, 1), TimestampValue(5, 2), false, 0},
        {TimestampValue(5, 0), test::withNext(TimestampValue(5, 0)), false, -1},
        {test::withNext(TimestampValue(5, 2)), TimestampValue(5, 1), false, 1},
        {TimestampValue(4, 3), TimestampValue(5, 0), true, -1},
        {TimestampValue(5, 0), TimestampValue(5, 1), true, -1}, // port 100 before 200
        {TimestampValue(5, 0), TimestampValue(5, 2), true, 1},  // "b" after "a"
        {TimestampValue(5, 2), TimestampValue(5, 3), true, -1}, // "a" before "ab"
        {test::withNext(TimestampValue(5, 2)), TimestampValue(5, 3), true, -1},
        {test::withNext(TimestampValue(5, 1)), TimestampValue(5, 1), true, 1},
        {TimestampValue(5, 1), TimestampValue(5, 1), true, 0},
    };
    // This engine receives the identifiers in the table's order, so an index means the same master
    // in both. The second engine below has no identifiers and stands for the comparison without a
    // table.
    EngineHandle store(true);
    for (auto const& id : table)
        store->AddMasterIdentifier(id);
    EngineHandle local;
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.Time() << "/" << c.a.GetExtendedTime() << " vs " << c.b.Time() << "/"
                                        << c.b.GetExtendedTime());
        EXPECT_EQ(c.a.Compare(c.b, c.withTable ? &table : nullptr), c.expected);
        // Swapping the operands must flip the sign. An order that broke this rule would be
        // unusable for the sorted history.
        EXPECT_EQ(c.b.Compare(c.a, c.withTable ? &table : nullptr), -c.expected);
        // The engine's order is the same, with its table or without one.
        EXPECT_EQ((c.withTable ? store : local)->Compare(c.a, c.b), c.expected);
    }
}

// The fixed form is eight bytes of time followed by four that hold the index in the low 31 bits
// and the next flag in bit 31. Index 5 with the flag set gives 0x80000005, and the time
// 0x0102030405060708 shows any swap of its bytes.
TEST_F(StoreTimestampValue, TwelveByteFormGolden)
{
    TimestampValue v(0x0102030405060708ull, 5);
    v.SetNext();
    BinaryWriter writer;
    ASSERT_EQ(v.Write(writer), S_OK);
    std::string const golden = test::le64(0x0102030405060708ull) + test::le32(0x80000005u);
    EXPECT_EQ(test::written(writer), golden);
    TimestampValue back;
    BinaryReader reader(test::bytes(golden));
    ASSERT_EQ(back.Read(reader), S_OK);
    EXPECT_TRUE(back.IsEqual(v));
    EXPECT_EQ(back.GetIndex(), 5u);
    EXPECT_TRUE(back.IsNext());
    // Lengths 0 and 7 cut the time, 8 ends exactly between the two fields and 11 lacks one byte of
    // the second. The case of 8 matters most: the time can be read in full there, yet it must not
    // reach the target before the second field has been read as well.
    for (size_t n : {0, 7, 8, 11}) {
        TimestampValue untouched(9, 0);
        BinaryReader shortReader(test::bytes(golden.substr(0, n)));
        EXPECT_EQ(untouched.Read(shortReader), E_FAIL) << n;
        EXPECT_TRUE(untouched.IsEqual(TimestampValue(9, 0)));
    }
    // The index is masked to 31 bits, the flag cleared.
    EXPECT_EQ(TimestampValue(1, 0xFFFFFFFFu).GetExtendedTime(), 0x7FFFFFFFu);
}

// An index has a meaning only within one engine's table. Here hostA is 0 and hostB is 1, there it
// is the reverse, so a stamp that crosses from one engine to the other without being renumbered
// would name the wrong master.
class StoreStampForms : public StoreLeakTest {
protected:
    void SetUp() override
    {
        StoreLeakTest::SetUp();
        here.reset(new EngineHandle(true));
        there.reset(new EngineHandle(true));
        (*here)->AddMasterIdentifier(HypervisorIdentifier("hostA", 4000));
        (*here)->AddMasterIdentifier(HypervisorIdentifier("hostB", 4001));
        // The other side numbers the same masters the other way round.
        (*there)->AddMasterIdentifier(HypervisorIdentifier("hostB", 4001));
        (*there)->AddMasterIdentifier(HypervisorIdentifier("hostA", 4000));
    }
    // The engines are destroyed before the base class finishes, because the values and Timestamps
    // they still hold would otherwise count as left alive.
    void TearDown() override
    {
        here.reset();
        there.reset();
        StoreLeakTest::TearDown();
    }
    std::unique_ptr<EngineHandle> here, there;
};

TEST_F(StoreStampForms, SelfDescribingFormGoldenAndTranslated)
{
    EngineHandle local;
    struct Case {
        char const* name;
        StoreImpl const* writer;
        StoreImpl const* reader;
        TimestampValue value;
        // The index field on the wire is not the writer's index. It is 0 when no identifier
        // follows and 1 when one does: masters 0 and 1 of the first engine both travel as 1, and
        // the host and port behind it tell them apart. Bit 31 still carries the next flag, hence
        // 0x80000001 for the flagged stamp of hostB.
        std::string golden;
        TimestampValue read;
        // E_PENDING means that the bytes were well formed but name a master the reader's table
        // lacks. The result is then the default, invalid value. Malformed input answers E_FAIL
        // instead, so a caller can tell the two apart.
        Result readRc;
    } const cases[] = {
        {"local store, master 0", local.get(), local.get(), test::withNext(TimestampValue(7, 0)), test::le64(7) + test::le32(0x80000000u),
         test::withNext(TimestampValue(7, 0)), S_OK},
        {"no store, master 0", nullptr, nullptr, TimestampValue(7, 0), test::le64(7) + test::le32(0), TimestampValue(7, 0), S_OK},
        {"own master with its identifier", here->get(), there->get(), TimestampValue(7, 0),
         test::le64(7) + test::le32(1) + identifierBytes("hostA", 4000), TimestampValue(7, 1), S_OK},
        {"other master, renumbered", here->get(), there->get(), test::withNext(TimestampValue(7, 1)),
         test::le64(7) + test::le32(0x80000001u) + identifierBytes("hostB", 4001), test::withNext(TimestampValue(7, 0)), S_OK},
        {"master unknown to the reader", here->get(), local.get(), TimestampValue(7, 1),
         test::le64(7) + test::le32(1) + identifierBytes("hostB", 4001), TimestampValue(), E_PENDING},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryWriter writer;
        ASSERT_EQ(c.value.FullWrite(c.writer, writer), S_OK);
        std::string bytes = test::written(writer);
        EXPECT_EQ(bytes, c.golden);
        TimestampValue read;
        BinaryReader reader(test::bytes(bytes));
        EXPECT_EQ(read.FullRead(c.reader, reader), c.readRc);
        EXPECT_TRUE(read.IsEqual(c.read));

        // The split form writes the same bytes and reads back the same value.
        TimestampValue head;
        HypervisorIdentifier identifier;
        // The split form divides the work: this call produces a head of fixed size and hands out
        // the identifier, Write emits the twelve bytes of the head, and
        // FinishWriteForForeignSending appends the identifier if there is one. Together they must
        // equal what FullWrite emits in one go.
        ASSERT_EQ(c.value.ValueForForeignSending(head, identifier, c.writer), S_OK);
        BinaryWriter split;
        ASSERT_EQ(head.Write(split), S_OK);
        ASSERT_EQ(head.FinishWriteForForeignSending(split, identifier), S_OK);
        EXPECT_EQ(test::written(split), c.golden);
        BinaryReader splitReader(test::bytes(c.golden));
        TimestampValue corrected;
        // Read consumes just the twelve bytes of the head and leaves the reader at the identifier.
        // CorrectAfterForeignSending must therefore follow on the same reader; until it has run,
        // the index in the stamp is the wire's marker and not a place in the reader's table.
        ASSERT_EQ(corrected.Read(splitReader), S_OK);
        Result rc = corrected.CorrectAfterForeignSending(splitReader, c.reader);
        EXPECT_EQ(rc, c.readRc);
        // E_PENDING is an expected answer here too, but the content of the stamp is compared only
        // after success.
        if (succeeded(rc)) {
            EXPECT_TRUE(corrected.IsEqual(c.read));
        }
    }
}

// A stamp of a master that no table names used to travel as master 0.
TEST_F(StoreStampForms, StampOfAMasterWithoutIdentifierIsNotWritten)
{
    EngineHandle local;
    (*here)->AddMasterIdentifierAt(4, HypervisorIdentifier("hostE", 4004)); // 2 and 3 stay empty
    struct Case {
        StoreImpl const* store;
        TimestampValue value;
    } const cases[] = {
        {here->get(), TimestampValue(7, 9)}, // beyond the table
        {here->get(), TimestampValue(7, 3)}, // an empty place
        {local.get(), TimestampValue(7, 1)}, // no table
        {nullptr, TimestampValue(7, 1)},
    };
    for (auto const& c : cases) {
        BinaryWriter writer;
        EXPECT_EQ(c.value.FullWrite(c.store, writer), E_FAIL) << c.value.GetIndex();
        // The master has to be looked up before the first byte goes out. A writer that already
        // held the twelve bytes of the head when the failure came would carry a stamp without its
        // identifier, and a reader would take whatever follows for the missing part.
        EXPECT_EQ(writer.GetSize(), 0u);
        TimestampValue head;
        HypervisorIdentifier identifier;
        EXPECT_EQ(c.value.ValueForForeignSending(head, identifier, c.store), E_FAIL);
    }
}

TEST_F(StoreStampForms, ShortOrCorruptSelfDescribingForms)
{
    std::string const whole = test::le64(7) + test::le32(1) + identifierBytes("hostB", 4001);
    // The whole form has 8 + 4 + 4 + 4 + 5 = 25 bytes, and each shorter prefix from 0 to 24 is
    // tried. The reader knows hostB, so the missing bytes are the one cause of failure, and a
    // failed read leaves the target at (3, 0).
    for (size_t n = 0; n < whole.size(); ++n) {
        TimestampValue read(3, 0);
        BinaryReader reader(test::bytes(whole.substr(0, n)));
        EXPECT_EQ(read.FullRead(there->get(), reader), E_FAIL) << n;
        EXPECT_TRUE(read.IsEqual(TimestampValue(3, 0)));
    }
    // A host length beyond the input.
    TimestampValue read;
    // The length has to be compared with what remains of the input, not added to the position in
    // 32 bits: the host bytes start at 20, and 20 + 0xFFFFFFF0 would wrap to 4 and look like a
    // place inside the input.
    BinaryReader reader(test::bytes(test::le64(7) + test::le32(1) + test::le32(4001) + test::le32(0xFFFFFFF0u) + "ho"));
    EXPECT_EQ(read.FullRead(there->get(), reader), E_FAIL);
}

TEST_F(StoreValueForms, SelfContainedGolden)
{
    // An empty value and a deleted one differ on the wire although both have no bytes: the length
    // is 0 for the first and -1, eight bytes of 0xFF, for the second. Reading has to keep them
    // apart, since one is a value and the other the absence of one.
    StorePointer* empty = new StorePointer(0, nullptr, false, nullptr);
    StorePointer* abc = new StorePointer(3, "abc", false, nullptr);
    StorePointer* deleted = StorePointer::DeletedValue(nullptr);
    struct Case {
        char const* name;
        StorePointer const* value;
        std::string golden;
        // A null pointer is written as a deletion, so it does not come back as null: the reader
        // gets a real object that says it is deleted.
        bool readDeleted;
        std::string readBytes;
    } const cases[] = {
        {"null", nullptr, std::string(8, '\xFF'), true, ""},
        {"deleted", deleted, std::string(8, '\xFF'), true, ""},
        {"empty", empty, std::string(8, '\0'), false, ""},
        {"bytes", abc, test::le64(3) + "abc", false, "abc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryWriter writer;
        ASSERT_EQ(StorePointer::fullWrite(writer, c.value), S_OK);
        EXPECT_EQ(test::written(writer), c.golden);
        BinaryReader reader(test::bytes(c.golden));
        StorePointer* read = nullptr;
        ASSERT_EQ(StorePointer::fullRead(reader, read, nullptr), S_OK);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->IsDeleted(), c.readDeleted);
        EXPECT_EQ(std::string(read->GetData(), read->GetLength()), c.readBytes);
        // The self-contained form carries length and bytes but no stamps, so a value read from it
        // starts with an invalid begin time.
        EXPECT_FALSE(read->GetTimeBegin().IsValid());
        read->Release();
    }
    empty->Release();
    abc->Release();
    deleted->Release();
}

TEST_F(StoreValueForms, SelfContainedBadInputAllocatesNothing)
{
    int64_t const alive = StorePointer::GetLiveCount();
    // The length is a signed 64-bit number of which -1 is the sole negative value with a meaning;
    // -2 and the smallest number, 0x8000000000000000, are refused. The largest one must be
    // measured against the input before memory is asked for.
    std::string const cases[] = {
        "",
        test::le64(3).substr(0, 5),
        test::le64(3) + "ab",                    // cut body
        test::le64(0x7FFFFFFFFFFFFFFFull) + "a", // a length far beyond the input
        test::le64(uint64_t(-2)),                // negative other than -1
        test::le64(0x8000000000000000ull),
    };
    for (auto const& bytes : cases) {
        BinaryReader reader(test::bytes(bytes));
        // The pointer starts as a junk address, so finding null afterwards proves that fullRead
        // cleared it. With null at the start, a fullRead that left its output alone on failure
        // would pass unnoticed.
        StorePointer* read = reinterpret_cast<StorePointer*>(1);
        EXPECT_EQ(StorePointer::fullRead(reader, read, nullptr), E_FAIL) << bytes.size();
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(StorePointer::GetLiveCount(), alive);
    }
}

class StorePoolTest : public StoreLeakTest {
protected:
    void SetUp() override
    {
        StoreLeakTest::SetUp();
        pool = test::createTestStorePool(kPoolPort);
        ASSERT_NE(pool, nullptr);
        store.reset(new EngineHandle(true, pool));
    }
    // The engine goes first because its values live in the pool's memory; the fixture's own
    // reference to the pool is given back after that. The pool is tested for null because
    // googletest runs TearDown even when an assertion in SetUp has failed.
    void TearDown() override
    {
        store.reset();
        if (pool)
            pool->Release();
        StoreLeakTest::TearDown();
    }
    SharedMemoryPool* pool = nullptr;
    std::unique_ptr<EngineHandle> store;
};

TEST_F(StorePoolTest, SharedReferenceGolden)
{
    StorePointer* pooled = new StorePointer(10, "0123456789", false, store->get());
    ASSERT_TRUE(pooled->HasData());
    ASSERT_NE(pooled->GetSharedMemPtr(), nullptr);
    // One byte more than the largest block of the pool, so the value cannot be placed there and
    // gets a mapping of its own.
    size_t const large = pool->GetMaxBlockSize() + 1;
    StorePointer* alone = new StorePointer(large, nullptr, false, store->get());
    ASSERT_TRUE(alone->HasData());
    StorePointer* onHeap = new StorePointer(4, "heap", false, nullptr);
    struct Case {
        char const* name;
        StorePointer const* value;
        // A shared reference has 16 bytes: the size including the 40-byte header, the key of the
        // mapping and the offset within it. Ten bytes of data give 10 + 40 = 50. A private mapping
        // has no place in the pool and writes an offset of 0xFFFFFFFF.
        std::string golden;
    } const cases[] = {
        {"pooled", pooled,
         test::le64(50) + test::le32(pooled->GetSharedMemPtr()->GetKey()) + test::le32(pooled->GetSharedMemPtr()->GetOffset())},
        {"private mapping", alone, test::le64(large + 40) + test::le32(alone->GetSharedMemPtr()->GetKey()) + test::le32(0xFFFFFFFFu)},
        {"heap", onHeap, std::string(8, '\xFF')},
        {"null", nullptr, std::string(8, '\xFF')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryWriter writer;
        ASSERT_EQ(StorePointer::write(writer, c.value), S_OK);
        std::string bytes = test::written(writer);
        EXPECT_EQ(bytes, c.golden);
        BinaryReader reader(test::bytes(bytes));
        StorePointer* read = nullptr;
        ASSERT_EQ(StorePointer::read(reader, read, store->get()), S_OK);
        // A value on the heap has no mapping to refer to, so it travels as the same eight bytes as
        // null and reads back as null with S_OK. This differs from the self-contained form, which
        // would carry its bytes. A reference that is read successfully gives the caller an object
        // to release.
        if (c.value && c.value->GetSharedMemPtr()) {
            ASSERT_NE(read, nullptr);
            EXPECT_TRUE(read->HasTheSameFileMapping(*c.value));
            EXPECT_EQ(read->GetLength(), c.value->GetLength());
            read->Release();
        } else {
            EXPECT_EQ(read, nullptr);
        }
    }
    // Having no mapping counts as not sharing one, even when a heap value is compared with itself.
    EXPECT_FALSE(onHeap->HasTheSameFileMapping(*onHeap));
    pooled->Release();
    alone->Release();
    onHeap->Release();
}

TEST_F(StorePoolTest, SharedReferencesOutsideThePoolAreRefused)
{
    StorePointer* pooled = new StorePointer(10, "0123456789", false, store->get());
    uint32_t const key = pooled->GetSharedMemPtr()->GetKey();
    uint32_t const offset = pooled->GetSharedMemPtr()->GetOffset();
    EngineHandle local;
    // The key and offset come from a live block, so a case fails for what it alters. 0x7FFFFFF8 is
    // a multiple of 8 and passes as aligned, which leaves the range check to refuse it; 39 is one
    // byte less than the header alone needs.
    struct Case {
        char const* name;
        std::string bytes;
        StoreImpl const* reader;
    } const cases[] = {
        {"short", test::le64(50).substr(0, 6), store->get()},
        {"no key", test::le64(50) + test::le32(0) + test::le32(offset), store->get()},
        {"unknown segment", test::le64(50) + test::le32(key ^ 0x5A5A5A5Au) + test::le32(offset), store->get()},
        {"misaligned", test::le64(50) + test::le32(key) + test::le32(offset + 1), store->get()},
        {"beyond the segment", test::le64(50) + test::le32(key) + test::le32(0x7FFFFFF8u), store->get()},
        {"larger than the block", test::le64(0x100000) + test::le32(key) + test::le32(offset), store->get()},
        {"smaller than a header", test::le64(39) + test::le32(key) + test::le32(offset), store->get()},
        {"no pool", test::le64(50) + test::le32(key) + test::le32(offset), local.get()},
    };
    for (auto const& c : cases) {
        BinaryReader reader(test::bytes(c.bytes));
        StorePointer* read = reinterpret_cast<StorePointer*>(1);
        EXPECT_EQ(StorePointer::read(reader, read, c.reader), E_FAIL) << c.name;
        EXPECT_EQ(read, nullptr) << c.name;
    }
    // A refused reference must not have touched the block's count. One that was raised and never
    // lowered would keep the block from returning to the pool.
    EXPECT_EQ(pooled->GetSharedMemPtr()->GetReferenceCount(), 1);
    pooled->Release();
}

// The header is the layout another process reads: one writes it, the other adopts the
// block by its reference after opening the pool by its seed.
TEST_F(StorePoolTest, ValueHeaderAdoptedByAnotherProcess)
{
    StorePointer* value = new StorePointer(5, "hello", false, store->get());
    value->SetTimeBegin(TimestampValue(4, 0));
    value->SetTimeEnd(test::withNext(TimestampValue(9, 3)));
    StorePointer* marker = StorePointer::DeletedValue(store->get());
    BinaryWriter writer;
    ASSERT_EQ(StorePointer::write(writer, value), S_OK);
    ASSERT_EQ(StorePointer::write(writer, marker), S_OK);
    Binary wire = writer.CreateBinary(true);
    unsigned const seed = pool->GetSeed();

    // The child reports through its return value, with a different number for each step that can
    // go wrong. A failed gtest expectation would be recorded in the child's own memory and never
    // reach the parent.
    test::ForkedChild child([&] {
        SharedMemoryPool* opened = SharedMemoryPool::Open(kPoolPort, seed);
        if (!opened)
            return 1;
        int rc = 0;
        {
            // The engine lives in an inner block so that it is gone before the pool it works on is
            // released below.
            EngineHandle slave(false, opened);
            BinaryReader reader(wire);
            StorePointer* mine = nullptr;
            StorePointer* deleted = nullptr;
            if (StorePointer::read(reader, mine, slave.get()) != S_OK || !mine ||
                StorePointer::read(reader, deleted, slave.get()) != S_OK || !deleted)
                return 2;
            char const* h = mine->GetHeader();
            uint64_t beginTime, endTime;
            uint32_t beginExt, endExt;
            // The offsets are written out instead of using the class's own accessors, because the
            // layout itself is under test: the deleted flag at byte 0, begin time at 8 with its
            // index at 16, end time at 24 with its index at 32, data from 40. Index 3 with the
            // next flag reads as 0x80000003.
            std::memcpy(&beginTime, h + 8, 8);
            std::memcpy(&beginExt, h + 16, 4);
            std::memcpy(&endTime, h + 24, 8);
            std::memcpy(&endExt, h + 32, 4);
            if (h[0] != 0 || beginTime != 4 || beginExt != 0 || endTime != 9 || endExt != 0x80000003u)
                rc = 3;
            else if (std::string(h + 40, 5) != "hello" || mine->GetData() != h + 40 || mine->GetLength() != 5)
                rc = 4;
            else if (!mine->GetTimeEnd().IsEqual(test::withNext(TimestampValue(9, 3))))
                rc = 5;
            else if (deleted->GetHeader()[0] != 1 || !deleted->IsDeleted() || deleted->GetLength() != 0)
                rc = 6;
            mine->Release();
            deleted->Release();
        }
        opened->Release();
        return rc;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
    // The parent holds both values until the child has ended. The wire bytes are mere numbers and
    // keep no block alive, so releasing earlier could free a block before the child adopts it.
    marker->Release();
    value->Release();
}

TEST_F(StorePoolTest, GlobalDataAndOrigin)
{
    StorePointer* global = store->get()->MasterGetGlobalTimestampPtr();
    ASSERT_TRUE((*store)->HasGlobalData());
    ASSERT_NE(global->GetSharedMemPtr(), nullptr); // slaves of the host read it live
    for (StorePointer* g : {global, StorePointer::GlobalData(nullptr)}) {
        EXPECT_FALSE(g->IsDeleted());
        EXPECT_EQ(g->GetLength(), 0u);
        EXPECT_TRUE(g->GetTimeBegin().IsEqual(TimestampValue(1, 0)));
        EXPECT_TRUE(g->GetTimeEnd().IsEqual(TimestampValue(1, 0)));
        // Just the second object is raised and released. The first belongs to the engine and is
        // its clock, so raising it here would move the engine's time.
        if (g != global) {
            g->IncreaseGlobal();
            EXPECT_TRUE(g->GetTimeBegin().IsEqual(TimestampValue(2, 0)));
            EXPECT_TRUE(g->GetTimeEnd().IsEqual(TimestampValue(2, 0)));
            g->Release();
        }
    }
    // The origin lies below the clock's first value, (1, 0), so an interval that begins there
    // starts before the first write.
    EXPECT_TRUE((*store)->GetOriginTime().IsEqual(TimestampValue(0, 0)));
}

TEST_F(StorePoolTest, CopiesAndBinaries)
{
    StorePointer* source = new StorePointer(3, "xyz", false, nullptr);
    source->SetTimeBegin(TimestampValue(2, 0));
    StorePointer* copy = StorePointer::Copy(*source, store->get());
    ASSERT_NE(copy->GetSharedMemPtr(), nullptr); // in the store's memory
    EXPECT_EQ(std::string(copy->GetData(), 3), "xyz");
    // Copy takes the bytes and the deleted flag but not the stamps: the source begins at (2, 0),
    // the copy has no valid begin until it is stored.
    EXPECT_FALSE(copy->GetTimeBegin().IsValid());
    StorePointer* marker = StorePointer::DeletedValue(nullptr);
    StorePointer* markerCopy = StorePointer::Copy(*marker, store->get());
    EXPECT_TRUE(markerCopy->IsDeleted());
    // A sliced binary is made contiguous first.
    Binary sliced(std::vector<Binary>{Binary(test::bytes("ab")), Binary(test::bytes("cd"))});
    StorePointer* joined = StorePointer::CreateFromBinary(sliced, nullptr);
    EXPECT_EQ(std::string(joined->GetData(), joined->GetLength()), "abcd");

    // A binary of a value keeps it alive past its other holders.
    Binary view;
    copy->ToBinary(view);
    // The binary refers to the value's own bytes, as the equal data pointers show, and takes a
    // reference for it. That is why the count is 2, and why the bytes can still be read after the
    // test gives up its own reference.
    EXPECT_EQ(copy->GetRefCount(), 2);
    EXPECT_EQ(view.GetData(), copy->GetData());
    copy->Release();
    int64_t const alive = StorePointer::GetLiveCount();
    EXPECT_EQ(std::string(view.GetData(), view.GetSize()), "xyz");
    // Two binaries now share the value. Clearing both must lower the count of live values by
    // exactly one: the value goes with the last of them, not with the first.
    Binary again = view;
    view = Binary();
    again = Binary();
    EXPECT_EQ(StorePointer::GetLiveCount(), alive - 1);
    // An empty value gives the empty binary and keeps no reference.
    StorePointer* empty = new StorePointer(0, nullptr, false, nullptr);
    Binary none;
    empty->ToBinary(none);
    EXPECT_EQ(none.GetSize(), 0u);
    EXPECT_EQ(empty->GetRefCount(), 1);
    for (StorePointer* p : {source, marker, markerCopy, joined, empty})
        p->Release();
}

// Another process reads a header while its master writes it: a pair never mixes two writes.
TEST_F(StorePoolTest, StampPairsReadWhileWrittenNeverMix)
{
    StorePointer* value = new StorePointer(1, "v", false, store->get());
    // Both pairs satisfy the rule that the second part equals the low 31 bits of the time before
    // the reader thread starts. Otherwise the reader could count a mismatch that no write had
    // caused.
    value->SetTimeBegin(TimestampValue::FromParts(0, 0));
    value->SetTimeEnd(TimestampValue::FromParts(1, 1));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            TimestampValue b = value->GetTimeBegin();
            TimestampValue e = value->GetTimeEnd();
            // Begin and end are judged separately, since each is a pair of its own and nothing
            // ties the two reads together. If write 3 stores time 0x300000003 with 3, a reader
            // that gets this time with the 2 of the write before sees 3 against 2 and counts it.
            torn += (b.Time() & 0x7FFFFFFF) != b.GetExtendedTime() || (e.Time() & 0x7FFFFFFF) != e.GetExtendedTime();
        }
    });
    for (uint64_t n = 1; n < 200000; ++n) {
        uint64_t time = n * 0x100000001ull; // both halves change
        value->SetTimeBegin(TimestampValue::FromParts(time, uint32_t(time & 0x7FFFFFFF)));
        value->SetTimeEnd(TimestampValue::FromParts(time + 1, uint32_t((time + 1) & 0x7FFFFFFF)));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    value->Release();
}

TEST_F(StoreKeyIndex, ReferencesFollowTheMap)
{
    KeyIndex index;
    // Each value starts with one reference, which a successful insertion hands over to the index
    // without raising the count. When the key is already present, nothing is handed over and the
    // caller still has to release its value.
    StorePointer* a = new StorePointer(1, "a", false, nullptr);
    StorePointer* b = new StorePointer(1, "b", false, nullptr);
    StorePointer* c = new StorePointer(1, "c", false, nullptr);
    EXPECT_TRUE(insertKeyIndex(index, 1, a).second);
    auto [present, inserted] = insertKeyIndex(index, 1, b);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(present->second, a); // b stays the caller's
    // An index may hold a null value, so the functions that raise and lower the references of a
    // whole index must pass over it.
    EXPECT_TRUE(insertKeyIndex(index, 2, nullptr).second);
    addRefKeyIndex(index);
    EXPECT_EQ(a->GetRefCount(), 2);
    releaseKeyIndex(index);
    EXPECT_EQ(a->GetRefCount(), 1);
    a->AddRef(); // outlives the update below
    // The update takes over b's reference and drops the index's reference to a. With the extra one
    // added above, a goes from 2 to 1 and survives for the test to release at the end.
    insertOrUpdateKeyIndex(index, 1, b);
    EXPECT_EQ(a->GetRefCount(), 1);
    insertOrUpdateKeyIndex(index, 3, c);
    EXPECT_EQ((std::vector<uint64_t>{index.begin()->first, std::next(index.begin())->first, index.rbegin()->first}),
              (std::vector<uint64_t>{1, 2, 3}));
    // This lowers the counts but leaves the entries in place. The index is cleared straight
    // afterwards because b and c are gone by then and their pointers no longer lead anywhere.
    releaseKeyIndex(index);
    index.clear();
    a->Release();
}

// Copies, assignments and destructions in every order release the registration once.
TEST_F(StoreTimestamp, EveryOrderReleasesTheRegistrationOnce)
{
    int64_t const alive = TimestampImpl::GetLiveCount();
    std::array<int, 3> order = {0, 1, 2};
    do {
        EngineHandle store;
        std::array<std::unique_ptr<Timestamp>, 3> handles;
        {
            // UnlockedGetTimestamp leaves the locking to its caller. The lock ends with this
            // block, before the handles are copied and destroyed.
            StoreImpl::ScopedLock lock(*store, StoreImpl::ScopedLock::kWrite);
            handles[0] = std::make_unique<Timestamp>(store->UnlockedGetTimestamp(store->GetGlobalTimestampValue()));
        }
        handles[1] = std::make_unique<Timestamp>(*handles[0]);
        handles[2] = std::make_unique<Timestamp>();
        *handles[2] = *handles[1];
        *handles[1] = *handles[1]; // itself
        *handles[0] = *handles[2]; // the same implementation
        EXPECT_EQ(store->GetPendingEntry().Cnt(), 1u);
        // Three handles share one implementation, so its own count is 3 while the engine's pending
        // entry counts a single registration. The assignment to itself and the one between handles
        // of the same implementation must change neither number.
        EXPECT_EQ(getImpl(*handles[0])->GetRefCount(), 3);
        for (int i : order) {
            handles[i].reset();
            // The registration has to last until the final handle goes, whichever that is. Were it
            // dropped earlier, the engine could discard history that a remaining handle still
            // needs.
            bool last = std::none_of(handles.begin(), handles.end(), [](auto const& h) { return bool(h); });
            EXPECT_EQ(store->GetPendingEntry().Cnt(), last ? 0u : 1u);
        }
        EXPECT_EQ(store->GetRefCount(), 1);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(TimestampImpl::GetLiveCount(), alive);

    // Moves hand the one registration on.
    EngineHandle store;
    Timestamp moved;
    {
        StoreImpl::ScopedLock lock(*store, StoreImpl::ScopedLock::kWrite);
        Timestamp t = store->UnlockedGetTimestamp(store->GetGlobalTimestampValue());
        // The source is destroyed at the end of this block. It must be empty by then, or its
        // destructor would release the registration that now belongs to the target.
        moved = std::move(t);
    }
    EXPECT_EQ(store->GetPendingEntry().Cnt(), 1u);
    EXPECT_TRUE(getImpl(moved)->BelongTo(store.get()));
    // Reset gives up the registration while the handle still exists, leaving an invalid value and
    // no store behind.
    getImpl(moved)->Reset();
    EXPECT_EQ(store->GetPendingEntry().Cnt(), 0u);
    EXPECT_FALSE(getImpl(moved)->GetValue().IsValid());
    EXPECT_EQ(getImpl(moved)->GetStore(), nullptr);
}

} // namespace
} // namespace ZOK
