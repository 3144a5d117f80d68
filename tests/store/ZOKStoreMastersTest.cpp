// The tables that number a store's masters, and the translation of created keys that
// come from other masters.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKSemaphore.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ZOK {
namespace {

using test::EngineHandle;

// The ports differ, and the port is compared before the host name, so self (5000) comes before
// peer (5001) in a written table.
HypervisorIdentifier const self("self", 5000);
HypervisorIdentifier const peer("peer", 5001);
HypervisorIdentifier const third("third", 5002);

// Each test starts with an engine whose master table holds self at index 0 and whose range table
// maps range 0 of self to self. The next identifier a test adds therefore gets index 1, a number
// the tests rely on.
class StoreMastersTest : public test::StoreLeakTest {
protected:
    void SetUp() override
    {
        StoreLeakTest::SetUp();
        master.reset(new EngineHandle(true));
        ASSERT_EQ((*master)->AddMasterIdentifier(self), 0u);
        ASSERT_EQ((*master)->AddKeyRangeIndex(self, self, 0), S_OK);
    }
    void TearDown() override
    {
        // The engine goes before the base class's TearDown, the reverse of SetUp, so the base
        // never runs its own while the fixture's store is alive.
        master.reset();
        StoreLeakTest::TearDown();
    }
    std::unique_ptr<EngineHandle> master;
};

// Entries taken back leave the tables as they were; one that a later addition follows
// leaves an empty slot, so that the later one keeps its index.
TEST_F(StoreMastersTest, TakenBackEntriesLeaveTheTables)
{
    StoreImpl& store = **master;
    // Collects only what the calls given it really add: an entry that was already there is not
    // recorded, so taking back cannot remove the entries made by SetUp.
    StoreImpl::TableEntries added;
    EXPECT_EQ(store.AddMasterIdentifier(self, &added), 0u);
    EXPECT_EQ(store.AddKeyRangeIndex(self, self, 0, &added), S_OK);
    EXPECT_TRUE(added.identifiers.empty() && added.ranges.empty()); // both were there
    EXPECT_EQ(store.AddMasterIdentifier(peer, &added), 1u);
    ASSERT_EQ(store.AddKeyRangeIndex(peer, peer, 0, &added), S_OK);
    EXPECT_EQ(store.AddMasterIdentifier(third), 2u); // another thread's, kept
    store.RemoveTableEntries(added);
    unsigned index = 0;
    EXPECT_EQ(store.GetMasterIndex(peer, index), E_FAIL);
    EXPECT_EQ(store.GetMasterIndex(third, index), S_OK);
    EXPECT_EQ(index, 2u);
    HypervisorIdentifier found;
    // Slot 1 still exists after the removal, so the lookup succeeds and yields a default
    // identifier; closing the gap would have moved third from 2 to 1.
    ASSERT_EQ(store.GetMasterIdentifier(1, found), S_OK);
    EXPECT_EQ(found, HypervisorIdentifier());
    // The top byte of a created key is its range, here 0. The range entry of peer was taken back,
    // so its key has no translation, while the one for self from SetUp still works.
    unsigned long long const kCreated = uint64_t(1) << 32;
    unsigned long long translated = 0;
    EXPECT_EQ(store.TranslateKey(peer, kCreated, translated), E_PENDING);
    EXPECT_EQ(store.TranslateKey(self, kCreated, translated), S_OK);

    StoreImpl::TableEntries last;
    // The empty slot 1 is not reused: peer goes to the end, at index 3. With nothing after it,
    // removing it shortens the table to three slots again.
    EXPECT_EQ(store.AddMasterIdentifier(peer, &last), 3u);
    store.RemoveTableEntries(last);
    EXPECT_EQ(store.GetNbMasterIdentifiers(), 3u);
}

TEST_F(StoreMastersTest, IdentifiersAndIndexes)
{
    StoreImpl& store = **master;
    EXPECT_EQ(store.AddMasterIdentifier(peer), 1u);
    // Adding a known identifier returns its index and leaves the count at 2.
    EXPECT_EQ(store.AddMasterIdentifier(peer), 1u);
    EXPECT_EQ(store.GetNbMasterIdentifiers(), 2u);
    unsigned index = 9;
    EXPECT_EQ(store.GetMasterIndex(peer, index), S_OK);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(store.GetMasterIndex(third, index), E_FAIL);
    HypervisorIdentifier found;
    EXPECT_EQ(store.GetMasterIdentifier(1, found), S_OK);
    EXPECT_EQ(found, peer);
    EXPECT_EQ(found.GetUuid(), peer.GetUuid());
    EXPECT_EQ(store.GetMasterIdentifier(2, found), E_FAIL);
    std::string host;
    int port = 0;
    EXPECT_EQ(store.GetLocalMasterIdentifier(host, port), S_OK);
    EXPECT_EQ(host, "self");
    EXPECT_EQ(port, 5000);

    // Each call reads one identifier off the input and looks it up. E_FAIL stands both for one
    // that is not in the table, as third, and for input that has run out.
    BinaryWriter writer;
    ASSERT_EQ(peer.Write(writer), S_OK);
    ASSERT_EQ(third.Write(writer), S_OK);
    BinaryReader reader(writer.CreateBinary(true));
    EXPECT_EQ(store.ReadMasterIndex(reader, index), S_OK);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(store.ReadMasterIndex(reader, index), E_FAIL);
    EXPECT_EQ(store.ReadMasterIndex(reader, index), E_FAIL); // nothing left

    // An engine without any identifier still answers S_OK for the local one, with an empty host
    // and port 0, whereas asking for index 0 fails.
    EngineHandle local;
    EXPECT_EQ(local->GetLocalMasterIdentifier(host, port), S_OK);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(local->GetMasterIdentifier(0, found), E_FAIL);
}

TEST_F(StoreMastersTest, PlacedIdentifiersWakeTheWaiters)
{
    EngineHandle slave(false);
    Semaphore a, b;
    // Both waiters must be registered before the identifier is placed, since placing it is what
    // signals them.
    ASSERT_TRUE(slave->AddDeclarationWaiter(&a));
    ASSERT_TRUE(slave->AddDeclarationWaiter(&b));
    // Placing at index 3 in an empty table makes it four long; slots 0 to 2 are filled with empty
    // identifiers that can be read without error.
    ASSERT_TRUE(slave->AddMasterIdentifierAt(3, peer));
    EXPECT_EQ(slave->GetNbMasterIdentifiers(), 4u);
    for (unsigned i = 0; i < 3; ++i) {
        HypervisorIdentifier empty;
        EXPECT_EQ(slave->GetMasterIdentifier(i, empty), S_OK);
        EXPECT_EQ(empty.GetPort(), 0u);
        EXPECT_EQ(empty.GetHostname(), "");
    }
    EXPECT_EQ(a.TimedWait(1000), S_OK);
    EXPECT_EQ(b.TimedWait(1000), S_OK);
    // An existing mapping stays; the waiters were signalled once.
    ASSERT_TRUE(slave->AddMasterIdentifierAt(5, peer));
    unsigned index = 0;
    EXPECT_EQ(slave->GetMasterIndex(peer, index), S_OK);
    EXPECT_EQ(index, 3u);
    // A timeout of 0 only polls: E_ABORT shows that the second placement left no further signal.
    EXPECT_EQ(a.TimedWait(0), E_ABORT);
    EXPECT_FALSE(slave->AddMasterIdentifierAt(0x10000, third));
}

// Range bytes run from 0 to 254: 255 would make an integer key of a created one, and a
// creator index above 255 used to be cut to a byte.
TEST_F(StoreMastersTest, KeyRangesAsOneTable)
{
    StoreImpl& store = **master;
    store.AddMasterIdentifier(peer);
    // Fills the table so that the number in each name is also its index, m2 at 2 up to m255 at
    // 255. The two identifiers below must repeat this name and port pattern to be found.
    for (int i = 2; i <= 255; ++i)
        store.AddMasterIdentifier(HypervisorIdentifier("m" + std::to_string(i), 6000 + i));
    HypervisorIdentifier const index254("m254", 6254);
    HypervisorIdentifier const index255("m255", 6255);
    // The range is wider than a byte so that 256 can be passed uncut; cut to a byte it would
    // become 0 and be accepted. The creator third fails because it has no index.
    struct Case {
        HypervisorIdentifier creator;
        unsigned long long range;
        Result rc;
    } const cases[] = {
        {peer, 2, S_OK},   {peer, 254, S_OK},      {peer, 255, E_FAIL},     {peer, 256, E_FAIL},
        {third, 3, E_FAIL}, {index254, 4, S_OK},   {index255, 5, E_FAIL},
    };
    for (auto const& c : cases)
        EXPECT_EQ(store.AddKeyRangeIndex(peer, c.creator, c.range), c.rc) << c.creator.GetHostname() << " " << c.range;
    // An existing entry stays.
    EXPECT_EQ(store.AddKeyRangeIndex(peer, self, 2), S_OK);

    unsigned long long const created = 0x0200000100000007ull;
    // Only the top byte changes in a translation: 0x04 from peer becomes 0xFE, the index 254 of
    // its creator, and the lower seven bytes stay. Range 3 was never added and third never sent a
    // table, so both are pending.
    struct Translation {
        HypervisorIdentifier sender;
        unsigned long long key;
        Result rc;
        unsigned long long local;
    } const translations[] = {
        {self, 0x0000000100000001ull, S_OK, 0x0000000100000001ull}, // own keys unchanged
        {peer, created, S_OK, 0x0100000100000007ull},
        {peer, 0x0400000100000001ull, S_OK, 0xFE00000100000001ull},
        {peer, 0x0300000100000001ull, E_PENDING, 0},
        {third, created, E_PENDING, 0},
        {peer, Key(-7).Get(), S_OK, Key(-7).Get()},
        {peer, Key(42).Get(), S_OK, 42},
        {peer, 0, S_OK, 0}, // the integer key 0 passes
        {peer, 0xFF00000100000007ull, S_OK, 0xFF00000100000007ull},
    };
    for (auto const& t : translations) {
        // Starts at 1 so that the rows expecting 0 prove that TranslateKey writes its output, also
        // when it answers E_PENDING.
        unsigned long long local = 1;
        EXPECT_EQ(store.TranslateKey(t.sender, t.key, local), t.rc) << std::hex << t.key;
        EXPECT_EQ(local, t.local) << std::hex << t.key;
    }
}

TEST_F(StoreMastersTest, KeyRangeTableWrittenAndReadBack)
{
    StoreImpl& store = **master;
    store.AddMasterIdentifier(peer);
    ASSERT_EQ(store.AddKeyRangeIndex(peer, peer, 0), S_OK);
    ASSERT_EQ(store.AddKeyRangeIndex(peer, self, 1), S_OK);
    BinaryWriter writer;
    ASSERT_EQ(store.WriteKeyRangeIndex(writer), S_OK);
    // The expected bytes are a count, then for each entry the port, the name's length, the name,
    // the range byte and the creator's index byte. Thus peer's range 0 ends in 0, 1 and its range
    // 1 in 1, 0.
    std::string const bytes = test::written(writer);
    // Table order: identifier (port first), then range.
    std::string const golden = test::le32(3) + test::le32(5000) + test::le32(4) + "self" + '\0' + '\0' + test::le32(5001) + test::le32(4) + "peer" +
                               '\0' + '\1' + test::le32(5001) + test::le32(4) + "peer" + '\1' + '\0';
    EXPECT_EQ(bytes, golden);

    // The reading engine has no identifiers of its own; the table is taken over all the same, and
    // writing it again must give identical bytes.
    EngineHandle slave(false);
    BinaryReader reader(test::bytes(bytes));
    ASSERT_EQ(slave->ReadKeyRangeIndex(reader), S_OK);
    BinaryWriter again;
    ASSERT_EQ(slave->WriteKeyRangeIndex(again), S_OK);
    EXPECT_EQ(test::written(again), golden);

    // A single entry writes the identifier and the range only, the range being the top byte of the
    // key, 0x01. The creator's index byte belongs to the table's format.
    StoreImpl::KeyRangeIndex one(peer, Key(0x0100000100000000ull));
    BinaryWriter single;
    ASSERT_EQ(one.Write(single), S_OK);
    EXPECT_EQ(test::written(single), test::le32(5001) + test::le32(4) + "peer" + '\1');
}

TEST_F(StoreMastersTest, BadKeyRangeTables)
{
    // Fourteen bytes: port 4, length 4, name 4, range 1, index 1. Cutting at 11 therefore ends
    // inside the name, and cutting at 12 right before the range byte.
    std::string const entry = test::le32(5001) + test::le32(4) + "peer" + '\2' + '\1';
    // In the first row the string made from the literal stops at its null character and holds one
    // byte, too few for the four of a count.
    struct Case {
        char const* name;
        std::string bytes;
        Result rc;
        size_t added;
    } const cases[] = {
        {"no count", "\1\0", E_FAIL, 0},
        {"a count beyond the input", test::le32(0xFFFFFFFFu) + entry, E_FAIL, 0},
        // A refused table takes none of its entries.
        {"two announced, one whole", test::le32(2) + entry + entry.substr(0, 11), E_FAIL, 0},
        {"range 255", test::le32(1) + test::le32(1) + test::le32(1) + "x" + '\xFF' + '\0', E_FAIL, 0},
        {"local byte 255", test::le32(1) + test::le32(1) + test::le32(1) + "x" + '\0' + '\xFF', E_FAIL, 0},
        {"empty", test::le32(0), S_OK, 0},
    };
    for (auto const& c : cases) {
        // A fresh engine for each row, so that no entry of an earlier table can answer the lookup
        // below.
        EngineHandle slave(false);
        BinaryReader reader(test::bytes(c.bytes));
        EXPECT_EQ(slave->ReadKeyRangeIndex(reader), c.rc) << c.name;
        unsigned long long local = 0;
        // The whole entry would map peer's range 2 to index 1, so E_PENDING after the truncated
        // table shows that its good first entry was dropped too.
        EXPECT_EQ(slave->TranslateKey(peer, 0x0200000100000001ull, local), c.added ? S_OK : E_PENDING) << c.name;
    }
    StoreImpl::KeyRangeIndex index;
    BinaryReader cut(test::bytes(entry.substr(0, 12)));
    EXPECT_EQ(index.Read(cut), E_FAIL);
}

} // namespace
} // namespace ZOK
