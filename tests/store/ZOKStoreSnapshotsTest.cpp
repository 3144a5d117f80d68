// Snapshots of a local store: filling, moving through the times at which their keys
// changed, coming to the current time, batches made from them, and listed time points.
#include "ZOKBatchImpl.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ZOK {
namespace {

// Drives stores through their public calls and, through getImpl, the engine beneath them,
// comparing result codes, times and bytes with exact expectations. Several tests share one history
// built by Write: g1 is taken first, then three writes of k each land one time step apart, so
// expected times can be given as offsets from g1. A write at time t is seen by a snapshot at t +
// 1, not at t. The tests that call Master methods directly take the engine's write lock first and
// keep it to the end of the test.
uint64_t timeOf(Timestamp const& t) { return getImpl(t)->GetValue().Time(); }

// What the snapshot answers for a key: its code and the bytes.
std::pair<Result, std::string> at(Snapshot const& s, Key key)
{
    // A lookup that finds nothing may leave no data pointer, and a std::string must not be built
    // from null, so the empty literal stands in. A miss then compares equal to Answer(S_FALSE,
    // "").
    Binary out;
    Result rc = s.Get(key, out);
    return {rc, std::string(out.GetData() ? out.GetData() : "", out.GetSize())};
}

using Answer = std::pair<Result, std::string>;

class StoreSnapshotsTest : public test::StoreLeakTest {
protected:
    void TearDown() override
    {
        // g1 is a fixture member, so it outlives the Store local to a test body. It is emptied
        // before the base class runs its own TearDown, so that it holds nothing by then.
        g1 = Timestamp();
        StoreLeakTest::TearDown();
    }
    // A Timestamp held at G1, then writes of a new key k at G1, G2 and G3; other stays.
    void Write(Store& store)
    {
        ASSERT_EQ(store.Put(other, test::bytes("o")), S_OK);
        // The order matters: other is written before g1 is taken, so it is visible at g1 and never
        // changes afterwards, while k does not yet exist there.
        ASSERT_EQ(store.GetCurrentTimestamp(g1), S_OK);
        for (char const* v : {"first", "second", "third"})
            ASSERT_EQ(store.Put(k, test::bytes(v)), S_OK);
    }
    Key const k = 7;
    Key const other = 8;
    Timestamp g1;
};

TEST_F(StoreSnapshotsTest, TheWalkOverThreeWritesForwardAndBack)
{
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full" : "partial");
        Store store;
        Write(store);
        uint64_t const G1 = timeOf(g1);
        // Read after the last write; nothing is written during the walk, so this is the time at
        // which it must end.
        uint64_t const G = getImpl(store)->GetGlobalTimestampValue().Time();
        Snapshot snapshot;
        // Keys inserted before CreateSnapshot make the snapshot partial: it answers for k only,
        // and other gives S_FALSE although the store holds it.
        if (!full)
            snapshot.InsertKey(k);
        ASSERT_EQ(store.CreateSnapshot(snapshot, g1), S_OK);
        EXPECT_EQ(at(snapshot, k).first, S_FALSE); // a deletion marker: k did not exist
        EXPECT_EQ(at(snapshot, other), full ? Answer(S_OK, "o") : Answer(S_FALSE, ""));
        // Each step starts where the one before it ended. From G1 the walk goes to G1 + 1, where
        // the write made at G1 shows "first", then to G1 + 2 and "second", back one, forward
        // again, and on to G with "third". One more move forward gives S_FALSE and leaves both
        // time and value as they were.
        struct Step {
            bool previous;
            Result rc;
            uint64_t time;
            Answer value;
        } const steps[] = {
            {false, S_OK, G1 + 1, {S_OK, "first"}},  {false, S_OK, G1 + 2, {S_OK, "second"}},
            {true, S_OK, G1 + 1, {S_OK, "first"}},   {false, S_OK, G1 + 2, {S_OK, "second"}},
            {false, S_OK, G, {S_OK, "third"}},       {false, S_FALSE, G, {S_OK, "third"}},
        };
        for (auto const& s : steps) {
            EXPECT_EQ(snapshot.Move(s.previous), s.rc);
            EXPECT_EQ(getImpl(snapshot)->GetTimestampValue().Time(), s.time);
            EXPECT_EQ(at(snapshot, k), s.value);
        }
    }
}

TEST_F(StoreSnapshotsTest, FillingAndComingToTheCurrentTime)
{
    Store store;
    ASSERT_EQ(store.Put(1, test::bytes("a")), S_OK);
    ASSERT_EQ(store.Put(2, test::bytes("b")), S_OK);
    ASSERT_EQ(store.Delete(2), S_OK);
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    // Every key ever written, a deleted one as a deletion marker.
    EXPECT_EQ(getImpl(snapshot)->GetKeyIndex().size(), 2u);
    EXPECT_TRUE(getImpl(snapshot)->GetKeyIndex().at(2)->IsDeleted());
    EXPECT_EQ(at(snapshot, 1), Answer(S_OK, "a"));
    EXPECT_EQ(at(snapshot, 2).first, S_FALSE);
    EXPECT_EQ(at(snapshot, 3).first, S_FALSE);
    // Seeded with a key the store never had, to prove that Last empties the vector even when
    // nothing has changed.
    std::vector<Key> changed = {Key(99)};
    TimestampValue const g = getImpl(store)->GetGlobalTimestampValue();
    EXPECT_EQ(snapshot.Last(changed), S_FALSE);
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(getImpl(snapshot)->GetTimestampValue().IsEqual(g));

    // Key 3 is written before key 1, yet Last reports 1 and then 3: the list follows key order,
    // not write order. Key 3 is also new since the filling, and the full snapshot takes it in.
    ASSERT_EQ(store.Put(3, test::bytes("c")), S_OK);
    ASSERT_EQ(store.Put(1, test::bytes("A")), S_OK);
    // Last also fills a vector of plain integers, not only one of Key.
    std::vector<int> ints;
    EXPECT_EQ(snapshot.Last(ints), S_OK);
    EXPECT_EQ(ints, (std::vector<int>{1, 3}));
    EXPECT_EQ(at(snapshot, 1), Answer(S_OK, "A"));
    EXPECT_EQ(at(snapshot, 3), Answer(S_OK, "c"));
    // Another store's Timestamp, an empty one.
    Store elsewhere;
    Timestamp foreign;
    elsewhere.GetCurrentTimestamp(foreign);
    EXPECT_EQ(store.CreateSnapshot(snapshot, foreign), E_FAIL);
    EXPECT_EQ(store.CreateSnapshot(snapshot, Timestamp()), E_FAIL);
    Snapshot unfilled;
    // A snapshot that was never filled answers E_FAIL, which keeps it distinct from the S_FALSE of
    // a missing key.
    EXPECT_EQ(at(unfilled, 1).first, E_FAIL);
    EXPECT_EQ(unfilled.Move(false), E_FAIL);
}

TEST_F(StoreSnapshotsTest, EdgesOfMotion)
{
    Store store;
    Write(store);
    StoreImpl& engine = *getImpl(store);
    TimestampValue const g = engine.GetGlobalTimestampValue();
    // Declared after the store, so it is released before the store is destroyed.
    StoreImpl::ScopedLock lock(engine, StoreImpl::ScopedLock::kWrite);
    KeyIndex none;
    TimestampValue reached;
    // At the first history time there is nothing before.
    EXPECT_EQ(engine.MasterPrevSnapshot(getImpl(g1)->GetValue(), none, true, reached), S_FALSE);
    // One past the current time is no valid starting point, so the call fails instead of reporting
    // that there is nothing earlier.
    EXPECT_EQ(engine.MasterPrevSnapshot(TimestampValue(g.Time() + 1, 0), none, true, reached), E_FAIL);
    // A partial snapshot whose keys never changed after t walks to the end.
    KeyIndex partial;
    // The null value only names the key; the entry has no value yet.
    partial.emplace(other.Get(), nullptr);
    // The only write of other came before g1, so no change is found: S_FALSE, yet reached is still
    // set to the current time.
    EXPECT_EQ(engine.MasterNextSnapshot(getImpl(g1)->GetValue(), partial, false, reached), S_FALSE);
    EXPECT_TRUE(reached.IsEqual(g));
    EXPECT_EQ(engine.MasterNextSnapshot(test::withNext(getImpl(g1)->GetValue()), partial, false, reached), E_FAIL);
    // The index was built by hand here, with no Snapshot to own it, so its entries have to be
    // released explicitly.
    releaseKeyIndex(partial);
}

TEST_F(StoreSnapshotsTest, ListedTimePoints)
{
    Store store;
    Write(store);
    StoreImpl& engine = *getImpl(store);
    TimestampValue const G1 = getImpl(g1)->GetValue();
    TimestampValue const g = engine.GetGlobalTimestampValue();
    StoreImpl::ScopedLock lock(engine, StoreImpl::ScopedLock::kWrite);
    std::vector<Key> const keysK = {k};
    std::vector<Key> const keysOther = {other};
    struct Case {
        char const* name;
        TimestampValue from, to;
        // Null asks for the changes of every key.
        std::vector<Key> const* keys;
        Result rc;
        std::vector<uint64_t> points;
    } const cases[] = {
        {"from later than G", TimestampValue(g.Time() + 3, 0), TimestampValue(g.Time() + 4, 0), nullptr, S_OK, {}},
        {"from later than to", g, G1, nullptr, S_FALSE, {}},
        {"every change up to G", G1, g, nullptr, S_OK, {G1.Time(), G1.Time() + 1, G1.Time() + 2, g.Time()}},
        {"older than every history time", TimestampValue(0, 0), g, nullptr, S_OK,
         {G1.Time(), G1.Time() + 1, G1.Time() + 2, g.Time()}},
        {"not a history time", test::withNext(G1), g, nullptr, E_FAIL, {}},
        {"the changes of k", G1, g, &keysK, S_OK, {G1.Time(), G1.Time() + 1, G1.Time() + 2, g.Time()}},
        {"a key that never changed", G1, g, &keysOther, S_OK, {g.Time()}},
    };
    for (auto const& c : cases) {
        // Fresh for each case, so an expected empty list cannot be hidden by points from the case
        // before.
        std::vector<TimestampValue> points;
        EXPECT_EQ(engine.MasterGetTimestampValues(c.from, c.to, points, c.keys), c.rc) << c.name;
        std::vector<uint64_t> times;
        for (auto const& p : points)
            times.push_back(p.Time());
        EXPECT_EQ(times, c.points) << c.name;
    }
}

TEST_F(StoreSnapshotsTest, TimestampsOfTheStore)
{
    Store store;
    Write(store);
    Timestamp now;
    store.GetCurrentTimestamp(now);
    // Starts with three empty entries; a final size of 4 (G1, G1 + 1, G1 + 2 and now) shows that
    // they are replaced, not appended to.
    std::vector<Timestamp> out(3);
    ASSERT_EQ(store.GetTimestamps(g1, now, out), S_OK);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(timeOf(out[0]), timeOf(g1));
    EXPECT_EQ(timeOf(out.back()), timeOf(now));
    Store elsewhere;
    Timestamp foreign;
    elsewhere.GetCurrentTimestamp(foreign);
    EXPECT_EQ(store.GetTimestamps(g1, foreign, out), E_FAIL);
    Timestamp oldest;
    // The write of other is older than g1, but the oldest time on offer is still that of g1.
    ASSERT_EQ(store.GetOldestTimestamp(oldest), S_OK);
    EXPECT_EQ(timeOf(oldest), timeOf(g1));
}

TEST_F(StoreSnapshotsTest, ABatchFromAFullSnapshotWithEveryKeyRemoved)
{
    Store store;
    for (int key = 1; key <= 4; ++key)
        ASSERT_EQ(store.Put(key, test::bytes("v")), S_OK);
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    BatchImpl batch(snapshot);
    // Being made from a full snapshot, the batch also deletes keys it does not contain. Once Clear
    // has emptied it, committing therefore deletes all four keys.
    EXPECT_TRUE(batch.DeleteOtherKeys());
    batch.Clear();
    Timestamp stamp;
    ASSERT_EQ(batch.Commit(stamp), S_OK);
    TimestampValue const at = getImpl(stamp)->GetValue();
    // Deleted keys stay in the current index as deletion markers, and all of them begin at the one
    // time of the commit.
    for (auto const& [key, value] : getImpl(store)->GetCurrentKeyIndex()) {
        EXPECT_TRUE(value->IsDeleted()) << key;
        EXPECT_EQ(value->GetTimeBegin().Time(), at.Time()) << key;
    }
}

// A snapshot declared before its store used a freed engine once the store went.
TEST_F(StoreSnapshotsTest, ASnapshotKeptPastItsStore)
{
    // Declared outside the block so that the store is destroyed first.
    Snapshot snapshot;
    {
        Store store;
        ASSERT_EQ(store.Put(1, test::bytes("kept")), S_OK);
        ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    }
    // Values already in the snapshot stay readable without the store, while Move and Last need its
    // history and fail.
    EXPECT_EQ(at(snapshot, 1), Answer(S_OK, "kept"));
    std::vector<Key> changed;
    EXPECT_EQ(snapshot.Move(false), E_FAIL);
    EXPECT_EQ(snapshot.Last(changed), E_FAIL);
}

} // namespace
} // namespace ZOK
