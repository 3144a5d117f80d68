// The engine core: which history the held Timestamps keep as the clock moves, the clock
// past foreign stamps, the persistent timestamp, validity at a time, and the store lock
// with Timestamps dropped under it.
#include "ZOKBinaryWriter.h"
#include "ZOKTestFork.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace ZOK {
namespace {

using test::EngineHandle;
using Lock = StoreImpl::ScopedLock;

// A Timestamp at the store's current time, as the public queries take one.
Timestamp takeNow(StoreImpl& store)
{
    Lock lock(store, Lock::kWrite);
    return store.UnlockedGetTimestamp(store.GetGlobalTimestampValue());
}

Timestamp takeAt(StoreImpl& store, TimestampValue const& value)
{
    Lock lock(store, Lock::kWrite);
    return store.UnlockedGetTimestamp(value);
}

void advance(StoreImpl& store)
{
    Lock lock(store, Lock::kWrite);
    store.AdvanceGlobal();
}

// What a write at g leaves for the history: the value it replaced, when history is needed.
StorePointer* replaceAtNow(StoreImpl& store, uint64_t key, char const* bytes)
{
    Lock lock(store, Lock::kWrite);
    auto* replaced = new StorePointer(1, bytes, false, &store);
    if (store.NeedHistoryAt(store.GetGlobalTimestampValue())) {
        replaced->AddRef();
        insertKeyIndex(store.GetPendingEntry().GetKeyIndex(), key, replaced);
    }
    return replaced;
}

std::vector<uint64_t> historyTimes(StoreImpl const& store)
{
    std::vector<uint64_t> times;
    for (auto const& [stamp, entry] : store.GetHistory())
        times.push_back(stamp.Time());
    return times;
}

class StoreEngineTest : public test::StoreLeakTest {};

TEST_F(StoreEngineTest, NoTimestampHeldKeepsNoHistory)
{
    EngineHandle store;
    StorePointer* replaced = replaceAtNow(*store, 1, "a");
    EXPECT_EQ(replaced->GetRefCount(), 1); // not kept
    advance(*store);
    EXPECT_TRUE(store->GetHistory().empty());
    EXPECT_TRUE(store->GetGlobalTimestampValue().IsEqual(TimestampValue(2, 0)));
    replaced->Release();
}

TEST_F(StoreEngineTest, TimestampAtTheCurrentTimeCountsOnThePendingEntry)
{
    EngineHandle store;
    Timestamp t = takeNow(*store);
    EXPECT_EQ(store->GetPendingEntry().Cnt(), 1u);
    EXPECT_TRUE(store->GetHistory().empty());
    StorePointer* replaced = replaceAtNow(*store, 1, "a");
    advance(*store);
    ASSERT_EQ(historyTimes(*store), std::vector<uint64_t>{1});
    auto const& entry = store->GetHistory().begin()->second;
    EXPECT_EQ(entry.Cnt(), 1u);
    ASSERT_NE(entry.FindKeyIndex(), nullptr);
    EXPECT_EQ(entry.FindKeyIndex()->at(1), replaced);
    EXPECT_EQ(store->GetPendingEntry().Cnt(), 0u);
    replaced->Release();
    t = Timestamp();
    EXPECT_TRUE(store->GetHistory().empty());
}

// Releasing the eldest frees it and the uncounted entries after it, up to the next
// counted one; a slave reports each new eldest, the invalid stamp when none is left.
TEST_F(StoreEngineTest, ReleasingTheEldestOfThree)
{
    for (bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "slave");
        EngineHandle store(master);
        std::vector<Timestamp> held;
        for (uint64_t time = 1; time <= 3; ++time) {
            if (master) {
                held.push_back(takeNow(*store));
                advance(*store);
            } else {
                held.push_back(takeAt(*store, TimestampValue(time, 0)));
            }
        }
        ASSERT_EQ(historyTimes(*store), (std::vector<uint64_t>{1, 2, 3}));
        held[1] = Timestamp(); // not the eldest: stays, uncounted
        EXPECT_EQ(historyTimes(*store), (std::vector<uint64_t>{1, 2, 3}));
        if (!master) {
            EXPECT_TRUE(store.Node()->eldests.empty());
        }
        held[0] = Timestamp();
        EXPECT_EQ(historyTimes(*store), std::vector<uint64_t>{3});
        held[2] = Timestamp();
        EXPECT_TRUE(store->GetHistory().empty());
        if (!master) {
            ASSERT_EQ(store.Node()->eldests.size(), 2u);
            EXPECT_TRUE(store.Node()->eldests[0].IsEqual(TimestampValue(3, 0)));
            EXPECT_FALSE(store.Node()->eldests[1].IsValid());
        }
    }
}

TEST_F(StoreEngineTest, EldestReadableTime)
{
    EngineHandle store;
    advance(*store);
    EXPECT_TRUE(store->GetEldestLocalTimestampValue().IsEqual(TimestampValue(2, 0))); // g without history
    Timestamp t = takeNow(*store);
    advance(*store);
    advance(*store);
    EXPECT_TRUE(store->GetEldestLocalTimestampValue().IsEqual(TimestampValue(2, 0)));
    TimestampValue older(1, 0);
    EXPECT_FALSE(store->GetLocalAdjustedTimestampValue(older));
    EXPECT_TRUE(older.IsEqual(TimestampValue(2, 0))); // a master raises it
    TimestampValue later(3, 0);
    EXPECT_TRUE(store->GetLocalAdjustedTimestampValue(later));
    EXPECT_TRUE(later.IsEqual(TimestampValue(3, 0)));
    Lock lock(*store, Lock::kWrite);
    Timestamp none = store->UnlockedGetTimestamp(TimestampValue());
    EXPECT_EQ(getImpl(none)->GetStore(), nullptr);
}

TEST_F(StoreEngineTest, SetPersistentCases)
{
    EngineHandle store;
    EngineHandle other;
    Timestamp atOne = takeNow(*store);
    advance(*store);
    Timestamp atTwo = takeNow(*store);
    Timestamp foreign = takeNow(*other);
    Timestamp unfilled;
    store->SetTimestamp(unfilled); // of this store, invalid
    struct Case {
        char const* name;
        Timestamp const* timestamp;
        Result rc;
        uint64_t persistentTime; // after the call
    } const cases[] = {
        {"at g", &atTwo, S_OK, 2},
        {"a history time", &atOne, S_OK, 1},
        {"another store's", &foreign, E_FAIL, 1},
        {"this store's, invalid", &unfilled, E_FAIL, 1},
        {"empty", nullptr, S_OK, TimestampValue::kInvalidTime},
    };
    for (auto const& c : cases) {
        Timestamp empty;
        EXPECT_EQ(store->SetPersistent(c.timestamp ? *c.timestamp : empty), c.rc) << c.name;
        EXPECT_EQ(getImpl(store->GetPersistentTimestamp())->GetValue().Time(), c.persistentTime) << c.name;
    }
    // The persistent timestamp's registration keeps its history; Stop lets it go.
    ASSERT_EQ(store->SetPersistent(atOne), S_OK);
    atOne = Timestamp();
    EXPECT_EQ(historyTimes(*store), std::vector<uint64_t>{1});
    EXPECT_EQ(store->Stop(), S_OK);
    EXPECT_TRUE(store->GetHistory().empty());
}

TEST_F(StoreEngineTest, CompareAtTheEdgesOfAnInterval)
{
    EngineHandle store;
    StorePointer* value = new StorePointer(1, "v", false, nullptr);
    value->SetTimeBegin(TimestampValue(4, 0));
    value->SetTimeEnd(TimestampValue(7, 0));
    StorePointer* current = new StorePointer(1, "c", false, nullptr);
    current->SetTimeBegin(TimestampValue(4, 0));
    struct Case {
        TimestampValue t;
        int expected;
        int current; // the same begin, never replaced
    } const cases[] = {
        {TimestampValue(3, 0), -1, -1},      {TimestampValue(4, 0), -1, -1},     {test::withNext(TimestampValue(4, 0)), 0, 0},
        {TimestampValue(7, 0), 0, 0},        {test::withNext(TimestampValue(7, 0)), 1, 0}, {TimestampValue(8, 0), 1, 0},
        {TimestampValue(1u << 30, 0), 1, 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(store->CompareAt(*value, c.t), c.expected) << c.t.Time() << (c.t.IsNext() ? "+" : "");
        EXPECT_EQ(store->IsValidAt(*value, c.t), c.expected == 0);
        EXPECT_EQ(store->CompareAt(*current, c.t), c.current);
    }
    value->Release();
    current->Release();
}

// The clock past a foreign stamp stops where one tick at a time would.
class StoreClockTest : public test::StoreLeakTest {
protected:
    // Self at index 0; master 1 orders before it at equal times, master 2 after.
    void Number(StoreImpl& store)
    {
        store.AddMasterIdentifier(HypervisorIdentifier("h", 5000));
        store.AddMasterIdentifier(HypervisorIdentifier("h", 4000));
        store.AddMasterIdentifier(HypervisorIdentifier("h", 6000));
    }
    // Part of the old rule: one tick per step until g is not earlier than the stamp.
    static uint64_t TickRule(StoreImpl& store, uint64_t g, TimestampValue const& stamp)
    {
        while (store.Compare(TimestampValue(g, 0), stamp) < 0)
            ++g;
        return g;
    }
};

TEST_F(StoreClockTest, AStampFiveTicksAheadMovesTheClockByTheMastersOrder)
{
    struct Case {
        TimestampValue stamp;
        uint64_t clock;
    } const cases[] = {
        {TimestampValue(6, 1), 6},       {TimestampValue(6, 2), 7}, {test::withNext(TimestampValue(6, 1)), 6},
        {test::withNext(TimestampValue(6, 0)), 7}, {test::withNext(TimestampValue(6, 2)), 7},
        {TimestampValue(6, 0), 6},       {TimestampValue(1, 2), 2}, {TimestampValue(1, 1), 1},
        {test::withNext(TimestampValue(0, 0)), 1},
    };
    for (auto const& c : cases) {
        EngineHandle store(true);
        Number(*store);
        Lock lock(*store, Lock::kWrite);
        uint64_t const expected = TickRule(*store, 1, c.stamp);
        EXPECT_EQ(expected, c.clock);
        ASSERT_EQ(store->AdjustGlobalTimestampValue(c.stamp), S_OK);
        TimestampValue g = store->GetGlobalTimestampValue();
        EXPECT_TRUE(g.IsEqual(TimestampValue(c.clock, 0))) << c.stamp.Time() << "/" << c.stamp.GetExtendedTime();
        EXPECT_TRUE(store->MasterGetGlobalTimestampPtr()->GetTimeEnd().IsEqual(g));
    }
}

// A gap of 2^40 used to take 2^40 steps under the write lock, filing an entry per tick.
TEST_F(StoreClockTest, AFarStampEndsAtOnceWithTheHistoryOfTheTickRule)
{
    EngineHandle store(true);
    Number(*store);
    Timestamp held = takeNow(*store);
    StorePointer* replaced = replaceAtNow(*store, 9, "r");
    uint64_t const far = (uint64_t(1) << 40) + 1;
    {
        Lock lock(*store, Lock::kWrite);
        ASSERT_EQ(store->AdjustGlobalTimestampValue(TimestampValue(far, 2)), S_OK);
        EXPECT_TRUE(store->GetGlobalTimestampValue().IsEqual(TimestampValue(far + 1, 0)));
        // The pending entry is filed once, under the time the clock left.
        ASSERT_EQ(historyTimes(*store), std::vector<uint64_t>{1});
        EXPECT_EQ(store->GetHistory().begin()->second.Cnt(), 1u);
        EXPECT_EQ(store->GetHistory().begin()->second.FindKeyIndex()->at(9), replaced);
        EXPECT_EQ(store->GetPendingEntry().Cnt(), 0u);
        EXPECT_TRUE(store->GetPendingEntry().IsEmpty());
        // Not earlier than the clock: nothing moves.
        ASSERT_EQ(store->AdjustGlobalTimestampValue(TimestampValue(5, 2)), S_OK);
        EXPECT_TRUE(store->GetGlobalTimestampValue().IsEqual(TimestampValue(far + 1, 0)));
        // Near the invalid time: corrupt.
        for (uint64_t corrupt : {uint64_t(1) << 63, ~uint64_t(0) - 1, ~uint64_t(0)}) {
            EXPECT_EQ(store->AdjustGlobalTimestampValue(TimestampValue(corrupt, 1)), E_FAIL);
            EXPECT_TRUE(store->GetGlobalTimestampValue().IsEqual(TimestampValue(far + 1, 0)));
        }
        EXPECT_EQ(store->AdjustGlobalTimestampValue(TimestampValue((uint64_t(1) << 63) - 2, 1)), S_OK);
    }
    held = Timestamp();
    EXPECT_TRUE(store->GetHistory().empty());
    replaced->Release();
}

// Dropping a bound Timestamp while holding the store's lock used to deadlock: its release
// takes that lock. It now waits for the end of the hold. Run apart, so that a deadlock
// is a failed child, not a hung test program.
TEST_F(StoreEngineTest, DroppingATimestampUnderTheStoreLock)
{
    test::ForkedChild child([] {
        for (int mode : {Lock::kWrite, Lock::kRead}) {
            auto* store = new StoreImpl();
            Timestamp t = takeNow(*store);
            {
                Lock lock(*store, mode);
                t = Timestamp();
                if (store->GetPendingEntry().Cnt() != 1)
                    return 2; // released only after the hold
            }
            if (store->GetPendingEntry().Cnt() != 0)
                return 3;
            // The last store reference, carried by the dropped Timestamp, goes after the hold.
            Timestamp last = takeNow(*store);
            {
                Lock lock(*store, Lock::kWrite);
                store->Release();
                last = Timestamp();
            }
            if (StorePointer::GetLiveCount() != 0)
                return 4;
        }
        return 0;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(10000), 0);
}

TEST_F(StoreEngineTest, TheLockRunsTheSlavesUnlockTask)
{
    EngineHandle slave(false);
    {
        Lock lock(*slave, Lock::kRead);
        lock.Switch();
        EXPECT_FALSE(lock.IsRead());
    }
    EXPECT_EQ(slave.Node()->unlockTasks, 1);
    EngineHandle master(true);
    { Lock lock(*master, Lock::kWrite); }
    EXPECT_EQ(master.Node()->unlockTasks, 0);
    EXPECT_EQ(master->Stop(), S_OK);
    EXPECT_EQ(master.Node()->finalized, 1);
}

TEST_F(StoreEngineTest, WriteTimestampOfItsStore)
{
    EngineHandle store;
    Timestamp t = takeNow(*store);
    BinaryWriter writer;
    EXPECT_EQ(getImpl(t)->Write(writer), S_OK);
    EXPECT_EQ(writer.GetSize(), TimestampValue::kWireSize);
    Timestamp unbound;
    EXPECT_EQ(getImpl(unbound)->Write(writer), E_FAIL);
    store->SetTimestamp(unbound);
    EXPECT_EQ(getImpl(unbound)->Write(writer), E_FAIL); // invalid value
}

// Threads take and drop Timestamps while others move the clock; every registration
// is released once and the history ends empty. Meant for a ThreadSanitizer build too.
TEST_F(StoreEngineTest, TimestampsTakenAndDroppedWhileTheClockMoves)
{
    EngineHandle store(true);
    store->AddMasterIdentifier(HypervisorIdentifier("h", 5000));
    store->AddMasterIdentifier(HypervisorIdentifier("h", 4000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 random(i);
            std::vector<Timestamp> held;
            for (int n = 0; n < 3000; ++n) {
                if (held.size() < 8 && random() % 2) {
                    held.push_back(takeNow(*store));
                    Timestamp copy = held.back();
                } else if (!held.empty()) {
                    held.erase(held.begin() + random() % held.size());
                }
                if (n % 64 == 0) {
                    Lock lock(*store, Lock::kRead);
                    held.clear(); // dropped under a hold
                }
            }
        });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            uint64_t n = 0;
            while (!stop.load()) {
                Lock lock(*store, Lock::kWrite);
                if (i)
                    store->AdvanceGlobal();
                else
                    store->AdjustGlobalTimestampValue(TimestampValue(store->GetGlobalTimestampValue().Time() + n++ % 3, 1));
            }
        });
    for (int i = 0; i < 4; ++i)
        threads[i].join();
    stop = true;
    for (size_t i = 4; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_TRUE(store->GetHistory().empty());
    EXPECT_EQ(store->GetPendingEntry().Cnt(), 0u);
    EXPECT_EQ(store->GetRefCount(), 1);
}

} // namespace
} // namespace ZOK
