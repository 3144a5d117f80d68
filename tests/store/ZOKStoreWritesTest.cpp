// Reads, writes, commits, key creation and rollback of a local store and of a master's
// engine, behind the public handle where it has the operation.
#include "ZOKBatchImpl.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKContext.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <string>

namespace ZOK {
namespace {

using Lock = StoreImpl::ScopedLock;

constexpr int kPoolPort = 4732;

TimestampValue valueOf(Timestamp const& t) { return getImpl(t)->GetValue(); }

// Registers a stamp at a chosen time under the write lock that UnlockedGetTimestamp expects. This
// reaches times GetCurrentTimestamp would not hand out, such as (99, 0) while the clock is still
// near its start.
Timestamp takeAt(StoreImpl& store, TimestampValue const& value)
{
    Lock lock(store, Lock::kWrite);
    return store.UnlockedGetTimestamp(value);
}

// What Get answers, and the bytes when it gives some.
std::pair<Result, std::string> read(Store& store, Key key, Timestamp const* at = nullptr)
{
    // The output starts with a known text, so an answer without a value also shows whether Get
    // left the caller's binary alone.
    Binary out = test::bytes("untouched");
    Result rc = at ? store.Get(key, out, *at) : store.Get(key, out);
    return {rc, test::flatten(out)};
}

class StoreWritesTest : public test::StoreLeakTest {};

TEST_F(StoreWritesTest, WritesAndReadsAsOneTable)
{
    Store store;
    StoreImpl& engine = *getImpl(store);
    Timestamp before;
    ASSERT_EQ(store.GetCurrentTimestamp(before), S_OK); // at G = 1

    // Deleting a key never written: S_OK with the stamp G, and no trace.
    Timestamp stamp;
    EXPECT_EQ(store.Delete(7, stamp), S_OK);
    EXPECT_TRUE(valueOf(stamp).IsEqual(TimestampValue(1, 0)));
    EXPECT_EQ(engine.GetCurrentKeyIndex().count(7), 0u);

    ASSERT_EQ(store.Put(1, test::bytes("one"), stamp), S_OK);
    // The put happens at clock 1 and its stamp is (1, 0) with the next flag, which sorts just
    // after (1, 0). A reader holding plain (1, 0) therefore does not see the write, while one
    // holding this stamp does.
    EXPECT_TRUE(valueOf(stamp).IsEqual(test::withNext(TimestampValue(1, 0))));
    // While this handle is held, the time of the first put stays registered, so "one" is kept in
    // the history when "uno" replaces it and can be read at that stamp.
    Timestamp afterOne = stamp;
    ASSERT_EQ(store.Put(1, test::bytes("uno")), S_OK);
    ASSERT_EQ(store.Put(2, test::bytes("")), S_OK);
    ASSERT_EQ(store.Put(3, test::bytes("three")), S_OK);
    ASSERT_EQ(store.Delete(3), S_OK);
    Store other;
    Timestamp foreign;
    other.GetCurrentTimestamp(foreign);
    Timestamp later = takeAt(engine, TimestampValue(99, 0));
    Timestamp empty;

    struct Case {
        char const* name;
        Key key;
        Timestamp const* at;
        // S_FALSE says that the key has no value at the time asked for; E_FAIL says that the
        // Timestamp itself cannot be used with this store. An empty value is neither: it answers
        // S_OK and replaces the caller's bytes with none.
        Result rc;
        std::string value;
    } const cases[] = {
        {"now", 1, nullptr, S_OK, "uno"},
        {"before the first write: absent", 1, &before, S_FALSE, "untouched"},
        {"at the put's stamp: its value", 1, &afterOne, S_OK, "one"},
        {"an empty value", 2, nullptr, S_OK, ""},
        {"deleted", 3, nullptr, S_FALSE, "untouched"},
        {"never written", 4, nullptr, S_FALSE, "untouched"},
        {"a negative integer key", -5, nullptr, S_FALSE, "untouched"},
        {"another store's Timestamp", 1, &foreign, E_FAIL, "untouched"},
        {"an empty Timestamp", 1, &empty, E_FAIL, "untouched"},
        {"later than G", 1, &later, E_FAIL, "untouched"},
    };
    for (auto const& c : cases) {
        auto [rc, value] = read(store, c.key, c.at);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    // A value handed out stays readable past its replacement and its store.
    Binary kept;
    ASSERT_EQ(store.Get(1, kept), S_OK);
    ASSERT_EQ(store.Put(1, test::bytes("eins")), S_OK);
    EXPECT_EQ(test::flatten(kept), "uno");
}

TEST_F(StoreWritesTest, TwoKeysOfOneCommitShareOneTimeAndOneEntry)
{
    Store store;
    StoreImpl& engine = *getImpl(store);
    ASSERT_EQ(store.Put(1, test::bytes("a")), S_OK);
    ASSERT_EQ(store.Put(2, test::bytes("b")), S_OK);
    Timestamp held;
    ASSERT_EQ(store.GetCurrentTimestamp(held), S_OK);
    BatchImpl batch(store);
    ASSERT_EQ(batch.Put(1, test::bytes("A")), S_OK);
    ASSERT_EQ(batch.Put(2, test::bytes("B")), S_OK);
    ASSERT_EQ(batch.Put(5, test::bytes("new")), S_OK);
    Timestamp stamp;
    ASSERT_EQ(batch.Commit(stamp), S_OK);
    // Two puts have moved the clock from 1 to 3, so the held time is (3, 0). The three writes of
    // the batch begin at that time, and the commit's stamp is the same time with the next flag.
    TimestampValue const g = valueOf(held);
    EXPECT_TRUE(valueOf(stamp).IsEqual(test::withNext(g)));
    for (uint64_t key : {1, 2, 5})
        EXPECT_TRUE(engine.GetCurrentKeyIndex().at(key)->GetTimeBegin().IsEqual(g));
    // One entry holds values, at the held time: both replaced values and the new key's
    // placeholder (the commit's own stamp is registered beside it, empty).
    size_t filled = 0;
    for (auto const& [time, e] : engine.GetHistory())
        filled += !e.IsEmpty();
    EXPECT_EQ(filled, 1u);
    auto const& entry = *engine.GetHistory().begin();
    EXPECT_TRUE(entry.first.IsEqual(g));
    EXPECT_EQ(entry.second.FindKeyIndex()->size(), 3u);
    EXPECT_EQ(read(store, 1, &held), (std::pair<Result, std::string>(S_OK, "a")));
    // Key 5 did not exist at the held time. Its placeholder in the history is what makes this read
    // answer that it was absent instead of returning the new value.
    EXPECT_EQ(read(store, 5, &held).first, S_FALSE);
    EXPECT_EQ(read(store, 5, &stamp), (std::pair<Result, std::string>(S_OK, "new")));
}

TEST_F(StoreWritesTest, Batches)
{
    Store store;
    ASSERT_EQ(store.Put(1, test::bytes("a")), S_OK);
    ASSERT_EQ(store.Put(2, test::bytes("b")), S_OK);
    ASSERT_EQ(store.Delete(3), S_OK);
    Timestamp now;
    store.GetCurrentTimestamp(now);
    // Empty: nothing to do, nothing stamped.
    BatchImpl empty(store);
    Timestamp untouched = now;
    // A commit without work answers S_FALSE and does not assign the Timestamp: it still shares its
    // implementation with the one it was copied from.
    EXPECT_EQ(empty.Commit(untouched), S_FALSE);
    EXPECT_EQ(getImpl(untouched), getImpl(now));
    // Deleting the keys it lacks, holding none: every key goes at one time.
    BatchImpl all(store);
    // The batch names no key, so each key of the store counts as another one and is deleted.
    // Unlike the empty batch above it has something to do, and therefore answers S_OK.
    all.SetDeleteOtherKeys(true);
    Timestamp stamp;
    ASSERT_EQ(all.Commit(stamp), S_OK);
    EXPECT_TRUE(valueOf(stamp).IsEqual(test::withNext(valueOf(now))));
    for (Key key : {1, 2})
        EXPECT_EQ(read(store, key).first, S_FALSE);
    EXPECT_EQ(read(store, 1, &now).second, "a");
    for (auto const& [key, value] : getImpl(store)->GetCurrentKeyIndex())
        EXPECT_TRUE(value->GetTimeBegin().IsEqual(valueOf(now)) || key == 3);
    // A second time changes nothing.
    EXPECT_EQ(all.Commit(stamp), S_OK);
    // The first commit took the clock from 3 to 4. The second finds nothing left to delete, so its
    // stamp is the plain current time (4, 0), without the next flag that marks a write.
    EXPECT_TRUE(valueOf(stamp).IsEqual(TimestampValue(valueOf(now).Time() + 1, 0)));
}

// A batch's keys are looked for from the previous one on: keys before, between, near and
// far past the store's keys, present and new, with a deletion of an absent key, all land.
TEST_F(StoreWritesTest, ABatchInterleavedWithTheStoresKeys)
{
    Store store;
    for (int key : {10, 20, 21, 22, 23, 24, 25, 26, 27, 28, 100})
        ASSERT_EQ(store.Put(key, test::bytes("old" + std::to_string(key))), S_OK);
    Timestamp before;
    store.GetCurrentTimestamp(before);
    BatchImpl batch(store);
    // Key -5 becomes a very large unsigned number, so it is written first but sorts behind 1000.
    // The order in which the keys are put is thus not their order in the index.
    std::vector<int> const written{-5, 5, 10, 15, 21, 28, 29, 99, 100, 1000};
    for (int key : written)
        ASSERT_EQ(batch.Put(key, test::bytes("new" + std::to_string(key))), S_OK);
    ASSERT_EQ(batch.Delete(50), S_OK);
    ASSERT_EQ(batch.Commit(), S_OK);
    for (int key : written)
        EXPECT_EQ(read(store, key), (std::pair<Result, std::string>(S_OK, "new" + std::to_string(key)))) << key;
    for (int key : {20, 22, 27})
        EXPECT_EQ(read(store, key).second, "old" + std::to_string(key)) << key;
    EXPECT_EQ(read(store, 50).first, S_FALSE);
    EXPECT_EQ(read(store, 15, &before).first, S_FALSE);
    EXPECT_EQ(read(store, 21, &before).second, "old21");
    // The index stays ordered, one entry a key, no entry for the deletion of an absent key.
    KeyIndex const& current = getImpl(store)->GetCurrentKeyIndex();
    // Eleven keys were stored, and the batch adds six: -5, 5, 15, 29, 99 and 1000. The other four
    // it writes, 10, 21, 28 and 100, replace values of existing keys.
    EXPECT_EQ(current.size(), 17u);
    EXPECT_EQ(current.count(50), 0u);
}

// A batch kept past the last handle of its store used a freed engine.
TEST_F(StoreWritesTest, ABatchKeptPastItsStore)
{
    auto* store = new Store();
    BatchImpl* batch = new BatchImpl(*store);
    ASSERT_EQ(batch->Put(1, test::bytes("x")), S_OK);
    // This was the last handle. The batch can still be called, but its operations answer E_FAIL
    // from here on, and the value it took before is not committed.
    delete store;
    EXPECT_EQ(batch->Put(2, test::bytes("y")), E_FAIL);
    EXPECT_EQ(batch->Delete(1), E_FAIL);
    EXPECT_EQ(batch->Commit(), E_FAIL);
    batch->Release(); // the engine goes with it
    Store none(nullptr);
    BatchImpl orphan(none);
    EXPECT_EQ(orphan.Put(1, test::bytes("z")), E_FAIL);
    EXPECT_EQ(orphan.Commit(), E_FAIL);
}

TEST_F(StoreWritesTest, CreatedAndNamedKeys)
{
    Store store;
    std::vector<Key> a = store.CreateKeys(3, "a");
    ASSERT_EQ(a.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Created keys count up from 0x100000001, whose bit 32 sets them apart from small integer
        // keys. CreateKeys appends the position to the name, giving a0, a1 and a2; the bare name
        // "a" is not registered and is looked up as Key().
        EXPECT_EQ(a[i].Get(), 0x100000001ull + i);
        EXPECT_TRUE(a[i].IsCreated());
        EXPECT_EQ(getImpl(store)->FindNamedKey("a" + std::to_string(i)), a[i]);
    }
    Key b = store.CreateKey("b");
    EXPECT_EQ(b.Get(), 0x100000004ull);
    EXPECT_EQ(getImpl(store)->FindNamedKey("b"), b);
    EXPECT_EQ(getImpl(store)->FindNamedKey("a"), Key());
    // Asking for no keys uses up no number: the key after b, 0x100000004, is 0x100000005.
    EXPECT_TRUE(store.CreateKeys(0).empty());
    EXPECT_EQ(store.CreateKey().Get(), 0x100000005ull);
}

// Two threads naming keys used to write the names after leaving their lock.
TEST_F(StoreWritesTest, ThreadsNamingKeys)
{
    Store store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                store.CreateKey(("k" + std::to_string(t) + "." + std::to_string(i)).c_str());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<uint64_t> seen;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 500; ++i) {
            Key k = getImpl(store)->FindNamedKey("k" + std::to_string(t) + "." + std::to_string(i));
            EXPECT_TRUE(k.IsCreated());
            seen.insert(k.Get());
        }
    // Four threads with 500 names each make 2000 different keys. A number given out twice would
    // make the set smaller, and a lost name would already have failed the check for a created key.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(StoreWritesTest, FindKeyPositionRules)
{
    Store store;
    StoreImpl& engine = *getImpl(store);
    Timestamp t1, t3;
    store.GetCurrentTimestamp(t1);   // 1
    store.Put(1, test::bytes("a"));        // at 1
    store.Put(2, test::bytes("x"));        // at 2, no Timestamp there
    store.GetCurrentTimestamp(t3);   // 3
    store.Put(1, test::bytes("b"));        // at 3
    store.Put(3, test::bytes("c"));        // at 4
    // The lock is held over the whole table, because the cases pass iterators into the history and
    // the key indexes, which a write could invalidate.
    Lock lock(engine, Lock::kRead);
    auto const& history = engine.GetHistory();
    // The four puts begin at 1, 2, 3 and 4 and leave the clock at 5. Times 1 and 3 are held by the
    // two Timestamps and so have entries; time 2 has none.
    ASSERT_GE(history.size(), 2u);
    struct Case {
        char const* name;
        uint64_t key;
        // Key 1 held "a" from 1 to 3 and "b" since, so time 3 needs the history and time 5 does
        // not. At 2 with the next flag the current value is too young and no entry exists for that
        // time, so the answer is E_FAIL. Key 2's value began at 2 and is still current, so time 3
        // needs no entry.
        TimestampValue t;
        bool fromEnd; // start the search at the end of the history
        Result rc;
        char const* value;
    } const cases[] = {
        {"later than G", 1, TimestampValue(9, 0), false, E_FAIL, nullptr},
        {"at G: the current value", 1, TimestampValue(5, 0), false, S_OK, "b"},
        {"at a history time, from the first entry", 1, TimestampValue(3, 0), false, S_OK, "a"},
        {"at a history time, from the end", 1, TimestampValue(3, 0), true, S_OK, "a"},
        {"at the eldest time: before the first write", 1, TimestampValue(1, 0), false, S_FALSE, nullptr},
        {"not a history time, an older entry exists", 1, test::withNext(TimestampValue(2, 0)), false, E_FAIL, nullptr},
        {"never written", 9, TimestampValue(3, 0), false, S_FALSE, nullptr},
        {"current and valid at the time", 2, TimestampValue(3, 0), false, S_OK, "x"},
    };
    for (auto const& c : cases) {
        StorePointer* out = nullptr;
        // The search may start at either end of the history and has to find the same value; the
        // start is a matter of speed, not of the result.
        StoreImpl::History::iterator position =
            c.fromEnd ? engine.GetHistory().end() : engine.GetHistory().begin();
        KeyIndex* holder = nullptr;
        KeyIndex::iterator at;
        Result rc = engine.FindKey(c.key, c.t, out, position, holder, at);
        // FindKey can succeed with a value that marks a deletion or a time before the first write.
        // The table treats this as absent, as the public Get does.
        if (rc == S_OK && out->IsDeleted())
            rc = S_FALSE;
        EXPECT_EQ(rc, c.rc) << c.name;
        if (c.value && out) {
            EXPECT_EQ(std::string(out->GetData(), out->GetLength()), c.value) << c.name;
            EXPECT_EQ(at->second, out) << c.name;
        }
    }
}

// Three values of one key arriving in any order end as consecutive intervals.
TEST_F(StoreWritesTest, ValuesOfOneKeyInEveryOrderOfArrival)
{
    std::array<int, 3> order = {0, 1, 2};
    do {
        test::EngineHandle engine(true);
        std::array<StorePointer*, 3> values;
        for (int i = 0; i < 3; ++i) {
            values[i] = new StorePointer(1, std::string(1, char('A' + i)).c_str(), false, nullptr);
            // The values begin at 2, 4 and 6 whatever their order of arrival. If C and A come
            // before B, then B has to go between them: A must end at 4, not 6, and be filed under
            // 4.
            values[i]->SetTimeBegin(TimestampValue(2 + 2 * i, 1));
        }
        {
            Lock lock(*engine, Lock::kWrite);
            for (int i : order)
                engine->InsertPtrInStore(5, *values[i]);
        }
        std::string trace;
        for (int i : order)
            trace += char('A' + i);
        SCOPED_TRACE(trace);
        // The latest begin time decides which value is current, not the latest arrival.
        EXPECT_EQ(engine->GetCurrentKeyIndex().at(5), values[2]);
        // 2: the placeholder [origin, 2]; 4: A [2, 4]; 6: B [4, 6].
        std::vector<std::pair<uint64_t, uint64_t>> intervals;
        for (auto const& [time, entry] : engine->GetHistory()) {
            ASSERT_NE(entry.FindKeyIndex(), nullptr);
            StorePointer* v = entry.FindKeyIndex()->at(5);
            // An entry is filed under the time at which its values end, so the two must agree
            // after each rearrangement.
            EXPECT_EQ(v->GetTimeEnd().Time(), time.Time());
            intervals.emplace_back(v->GetTimeBegin().Time(), v->GetTimeEnd().Time());
        }
        EXPECT_EQ(intervals, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {2, 4}, {4, 6}}));
        EXPECT_TRUE(engine->GetHistory().begin()->second.FindKeyIndex()->at(5)->IsDeleted());
        for (StorePointer* v : values) {
            EXPECT_EQ(v->GetRefCount(), 2); // ours and the store's
            v->Release();
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(StoreWritesTest, RollbackToAHeldTimestamp)
{
    Store store;
    store.Put(1, test::bytes("one"));
    store.Put(2, test::bytes("two"));
    store.Put(3, test::bytes("three"));
    store.Delete(3);
    Timestamp target;
    ASSERT_EQ(store.GetCurrentTimestamp(target), S_OK);
    // The changes after the target are of four kinds: a value replaced, a key deleted, a deleted
    // key written again and a new key. Each needs a different step to undo, and the last two must
    // end as absent.
    store.Put(1, test::bytes("ONE"));
    store.Delete(2);
    store.Put(3, test::bytes("back"));
    Key created = store.CreateKey();
    store.Put(created, test::bytes("new"));
    Timestamp between;
    ASSERT_EQ(store.GetCurrentTimestamp(between), S_OK);
    // This write follows the second Timestamp, so "ONE" can be read there only from the history,
    // both before and after the rollback.
    store.Put(1, test::bytes("uno"));
    TimestampValue const before = getImpl(store)->GetGlobalTimestampValue();

    ASSERT_EQ(store.Rollback(target), S_OK);
    struct Case {
        Key key;
        Result rc;
        std::string value;
    } const restored[] = {
        {1, S_OK, "one"}, {2, S_OK, "two"}, {3, S_FALSE, "untouched"}, {created, S_FALSE, "untouched"}};
    for (auto const& c : restored)
        EXPECT_EQ(read(store, c.key), (std::pair<Result, std::string>(c.rc, c.value))) << c.key.Get();
    // The clock went forward; the Timestamp between still reads its own state.
    TimestampValue const after = getImpl(store)->GetGlobalTimestampValue();
    // The rollback is itself one write at the current time: the restored keys change together and
    // the clock moves one step forward. Setting the clock back instead would give out times that
    // earlier Timestamps already hold.
    EXPECT_EQ(after.Time(), before.Time() + 1);
    EXPECT_EQ(read(store, 1, &between).second, "ONE");
    EXPECT_EQ(read(store, 2, &between).first, S_FALSE);
    EXPECT_EQ(read(store, created, &between).second, "new");
    // A Timestamp taken after the rollback is not one issued before it.
    Timestamp now;
    store.GetCurrentTimestamp(now);
    EXPECT_EQ(valueOf(now).Time(), after.Time());

    // To G: nothing happens.
    ASSERT_EQ(store.Rollback(now), S_OK);
    EXPECT_TRUE(getImpl(store)->GetGlobalTimestampValue().IsEqual(after));
    Store other;
    Timestamp foreign;
    other.GetCurrentTimestamp(foreign);
    EXPECT_EQ(store.Rollback(foreign), E_FAIL);
    EXPECT_EQ(store.Rollback(Timestamp()), E_FAIL);
}

// A value that cannot be allocated changes nothing: the pool's one segment is full.
TEST_F(StoreWritesTest, AValueThatCannotBeAllocated)
{
    SharedMemoryPool* pool = SharedMemoryPool::Create(kPoolPort, 0x10000, SharedMemoryPool::kHeaderFixed + 4);
    ASSERT_NE(pool, nullptr);
    {
        test::EngineHandle engine(true, pool);
        Store store(engine.get());
        engine->AddRef(); // the handle's own
        // A value of this size takes, with its header, all but 64 bytes of the largest block. The
        // 4000 bytes asked for later then find no room, since the pool cannot grow beyond its one
        // segment.
        size_t const room = pool->GetMaxBlockSize() - StorePointer::kHeaderSize - 64;
        ASSERT_EQ(store.Put(1, test::bytes(std::string(room, 'f'))), S_OK);
        TimestampValue const g = engine->GetGlobalTimestampValue();
        struct Case {
            char const* name;
            Result (*write)(Store&);
        } const cases[] = {
            {"put", [](Store& s) { return s.Put(2, test::bytes(std::string(4000, 'x'))); }},
            {"batch put", [](Store& s) {
                 BatchImpl batch(s);
                 // The batch allocates its value in Put, so the shortage is reported there and not
                 // at Commit.
                 return batch.Put(2, test::bytes(std::string(4000, 'x')));
             }},
        };
        for (auto const& c : cases) {
            EXPECT_EQ(c.write(store), E_OUTOFMEMORY) << c.name;
            EXPECT_TRUE(engine->GetGlobalTimestampValue().IsEqual(g)) << c.name;
            EXPECT_EQ(read(store, 2).first, S_FALSE) << c.name;
        }
        EXPECT_EQ(read(store, 1).second.size(), room);
    }
    pool->Release();
}

// A slave writing back a value it read names the master's own block: nothing changes.
TEST_F(StoreWritesTest, AWriteOfTheCurrentBlockChangesNothing)
{
    SharedMemoryPool* pool = test::createTestStorePool(kPoolPort);
    ASSERT_NE(pool, nullptr);
    {
        test::EngineHandle engine(true, pool);
        StorePointer* value = new StorePointer(3, "abc", false, engine.get());
        Lock lock(*engine, Lock::kWrite);
        TimestampValue stamp;
        ASSERT_TRUE(engine->MasterPutPtr(4, *value, stamp));
        BinaryWriter writer;
        ASSERT_EQ(StorePointer::write(writer, value), S_OK);
        BinaryReader reader(writer.CreateBinary(true));
        StorePointer* again = nullptr;
        // This is a second object over the same block, as a slave's message would produce.
        // Comparing object addresses would not recognise it, so the loop below offers both
        // objects.
        ASSERT_EQ(StorePointer::read(reader, again, engine.get()), S_OK);
        TimestampValue const g = engine->GetGlobalTimestampValue();
        for (StorePointer* same : {value, again}) {
            // False tells the caller that nothing was written. The stamp is then the current time
            // without the next flag, and the clock stays where it is.
            EXPECT_FALSE(engine->MasterPutPtr(4, *same, stamp));
            EXPECT_TRUE(stamp.IsEqual(g));
            EXPECT_TRUE(engine->GetGlobalTimestampValue().IsEqual(g));
        }
        again->Release();
        value->Release();
    }
    pool->Release();
}

TEST_F(StoreWritesTest, StoresOfAContextWithoutEngine)
{
    Context noHypervisor(-1);
    Context withHypervisor(4999);
    struct Case {
        Context const* context;
        char const* name;
    } const cases[] = {{&noHypervisor, "app"}, {&withHypervisor, "zok.app"}, {&withHypervisor, "zok."}};
    for (auto const& c : cases) {
        Store store(*c.context, VEXUnicodeString(c.name, std::strlen(c.name)));
        // The constructor has no way to report an error. A handle without an engine is the sign,
        // and its operations then answer E_FAIL.
        EXPECT_EQ(getImpl(store), nullptr) << c.name;
        EXPECT_EQ(store.Put(1, test::bytes("x")), E_FAIL) << c.name;
    }
}

TEST_F(StoreWritesTest, AHandleWithoutEngine)
{
    Store none(nullptr);
    Binary out;
    Timestamp t;
    EXPECT_EQ(none.Put(1, test::bytes("x")), E_FAIL);
    EXPECT_EQ(none.Get(1, out), E_FAIL);
    EXPECT_EQ(none.Delete(1), E_FAIL);
    EXPECT_EQ(none.GetCurrentTimestamp(t), E_FAIL);
    EXPECT_EQ(none.Rollback(t), E_FAIL);
    EXPECT_EQ(none.CreateKey("a"), Key());
    EXPECT_TRUE(none.CreateKeys(3).empty());
    EXPECT_EQ(none.GetOldestTimestamp(t), E_FAIL);
    EXPECT_EQ(none.SetPersistent(t), E_FAIL);
    // The list starts with two elements, so finding it empty shows that the call clears it even
    // when it fails.
    std::vector<Timestamp> listed(2);
    EXPECT_EQ(none.GetTimestamps(t, t, listed), E_FAIL);
    EXPECT_TRUE(listed.empty());
    Snapshot snapshot;
    EXPECT_EQ(none.CreateSnapshot(snapshot), E_FAIL);
    EXPECT_EQ(none.Stop(), E_FAIL);
    std::string host = "h";
    int port = 7;
    // This call returns no result code. Without an engine it empties the host name but leaves the
    // port as the caller set it, so the empty name is the part to test.
    none.GetLocalMasterIdentifier(host, port);
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 7);
}

} // namespace
} // namespace ZOK
