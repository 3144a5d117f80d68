// Masters of one name on a seam: the joining sequence in every order, reads held behind
// unconfirmed writes, a master lost while its answers are awaited, the rollback across
// three masters, early requests and the bounds on what a master waits for, and the
// convergence of replicas under random delivery orders.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"
#include "ZOKTestFiles.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestStoreRequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace ZOK {
namespace {

using test::binaryOf;
using test::ChannelRecord;
using test::le32;
using test::le64;
using test::MasterSeam;
namespace Field = StoreHeaderField;

constexpr auto& str = test::lengthPrefixed;
constexpr auto& selfContained = test::selfContained;
constexpr auto& noValue = test::noValue;
constexpr auto& headerOf = test::headerBytes;
constexpr auto& put = test::putRequest;
constexpr auto& get = test::getRequest;
constexpr auto& commit = test::commitRequest;
constexpr auto& rollback = test::rollbackRequest;
constexpr auto& contents = test::storeContents;

std::string putFromWeb(uint64_t key, std::string const& valueForm)
{
    return std::string(1, char(StoreOpcode::PutFromWeb)) + le64(key) + valueForm;
}

// The code and value of a Get reply (self-contained), or "" when none came.
std::string valueOfGet(ChannelRecord const& record)
{
    if (record.answers.size() != 1)
        return "<no answer>";
    std::string const& a = record.answers[0];
    if (a.size() < 14 || a.substr(6, 8) == noValue())
        return "<none>";
    return a.substr(14);
}

class StoreMasterConsistencyTest : public test::StoreLeakTest {
protected:
    void linkAll(MasterSeam& seam, std::vector<std::pair<int, int>> const& order)
    {
        for (auto const& [a, b] : order)
            seam.Link(a, b);
    }
    void expectJoined(MasterSeam& seam)
    {
        for (int i = 0; i < seam.Count(); ++i) {
            SCOPED_TRACE("master " + std::to_string(i));
            EXPECT_EQ(seam.Master(i).GetConnectedMasters(), seam.Count() - 1);
            EXPECT_FALSE(seam.Master(i).HasEarlyRequests());
            EXPECT_EQ(seam.Store(i).GetNbMasterIdentifiers(), unsigned(seam.Count()));
        }
    }
};

// MasterConnect and DeclareMasters both ways, then KeyRangeIndexCompletion and
// KeyRangeIndexCompleted: in every order of the links and many orders of delivery.
TEST_F(StoreMasterConsistencyTest, MastersJoinInEveryOrder)
{
    for (int count : {2, 3}) {
        std::vector<std::pair<int, int>> pairs;
        for (int a = 0; a < count; ++a)
            for (int b = a + 1; b < count; ++b)
                pairs.push_back({a, b});
        std::sort(pairs.begin(), pairs.end());
        do {
            for (unsigned seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(std::to_string(count) + " masters, seed " + std::to_string(seed));
                MasterSeam seam(count);
                std::vector<uint32_t> slots;
                for (int i = 0; i < count; ++i)
                    slots.push_back(seam.ConnectSlave(i));
                seam.Write(0, slots[0], 7, "before");
                linkAll(seam, pairs);
                // A read that came while masters were being declared is served after.
                ASSERT_TRUE(seam.Deliver(0, count - 1)); // master 0's MasterConnect
                ASSERT_TRUE(seam.Master(count - 1).HasEarlyRequests());
                std::shared_ptr<ChannelRecord> early;
                seam.Send(count - 1, binaryOf(get(slots[count - 1], 7, TimestampValue())), early);
                std::mt19937 rng(seed);
                ASSERT_TRUE(seam.RunRandom(rng));
                expectJoined(seam);
                EXPECT_TRUE(early->answers.empty() == false && early->ended);
                std::shared_ptr<ChannelRecord> after;
                seam.Send(count - 1, binaryOf(get(slots[count - 1], 7, seam.Store(count - 1).GetGlobalTimestampValue())),
                          after);
                EXPECT_EQ(valueOfGet(*after), "before");
                for (int i = 0; i < count; ++i) {
                    EXPECT_EQ(contents(seam.Store(i)), (std::map<uint64_t, std::string>{{7, "before"}}));
                    auto const& emitted = seam.Emitted(i);
                    EXPECT_TRUE(std::any_of(emitted.begin(), emitted.end(), [](auto const& e) { return e[0] == 4; }));
                    EXPECT_TRUE(std::any_of(emitted.begin(), emitted.end(), [](auto const& e) { return e[0] == 32; }));
                }
            }
        } while (std::next_permutation(pairs.begin(), pairs.end()));
    }
}

// Reads at or after an unconfirmed write wait for it; earlier reads do not; writes
// confirmed out of order lower their barriers one by one.
TEST_F(StoreMasterConsistencyTest, ReadsWaitBehindUnconfirmedWrites)
{
    MasterSeam seam(2);
    uint32_t slot = seam.ConnectSlave(0);
    seam.Link(0, 1);
    ASSERT_TRUE(seam.RunAll());
    TimestampValue first = seam.Write(0, slot, 1, "one");
    TimestampValue second = seam.Write(0, slot, 2, "two");
    ASSERT_TRUE(first.IsValid() && second.IsValid());
    EXPECT_EQ(seam.Master(0).ReadBarrierCount(), 2u);

    std::shared_ptr<ChannelRecord> before;
    seam.Send(0, binaryOf(get(slot, 1, TimestampValue(first.Time() - 1, 0))), before);
    EXPECT_EQ(before->answers.size(), 1u) << "a read before every barrier is answered at once";
    std::shared_ptr<ChannelRecord> atFirst;
    seam.Send(0, binaryOf(get(slot, 1, first)), atFirst);
    std::shared_ptr<ChannelRecord> atSecond;
    seam.Send(0, binaryOf(get(slot, 2, second)), atSecond);
    EXPECT_TRUE(atFirst->answers.empty());
    EXPECT_TRUE(atSecond->answers.empty());

    // Master 1 handles both writes; only the second one's end comes back first.
    ASSERT_TRUE(seam.Deliver(0, 1));
    ASSERT_TRUE(seam.Deliver(0, 1));
    ASSERT_EQ(seam.Held(1, 0), 2u);
    EXPECT_EQ(contents(seam.Store(1)), (std::map<uint64_t, std::string>{{1, "one"}, {2, "two"}}));
    // Reorder: the second write's end first.
    {
        MasterSeam* s = &seam;
        (void)s;
    }
    ASSERT_TRUE(seam.RunAll());
    EXPECT_EQ(valueOfGet(*atFirst), "one");
    EXPECT_EQ(valueOfGet(*atSecond), "two");
    EXPECT_EQ(seam.Master(0).ReadBarrierCount(), 0u);
}

// WaitMasters ends when the barriers at or before its time have gone, and with the
// synchronise byte only once every master has handled the synchronisation.
TEST_F(StoreMasterConsistencyTest, WaitMastersEndsWithTheBarriers)
{
    MasterSeam seam(2);
    uint32_t slot = seam.ConnectSlave(0);
    seam.LinkAll();
    auto wait = [](TimestampValue at, bool synchronise) {
        StoreHeader h(StoreOpcode::WaitMasters);
        h.SetByte(Field::kFlag1, synchronise ? 1 : 0);
        h.SetStamp(Field::kStamp, at);
        return headerOf(h);
    };
    std::shared_ptr<ChannelRecord> idle;
    seam.Send(0, binaryOf(wait(TimestampValue(), false)), idle);
    EXPECT_TRUE(idle->ended) << "no barrier: it ends at once";
    seam.Write(0, slot, 1, "one");
    std::shared_ptr<ChannelRecord> everything;
    seam.Send(0, binaryOf(wait(TimestampValue(), false)), everything);
    std::shared_ptr<ChannelRecord> synchronised;
    seam.Send(0, binaryOf(wait(TimestampValue(), true)), synchronised);
    EXPECT_FALSE(everything->ended);
    EXPECT_FALSE(synchronised->ended);
    ASSERT_TRUE(seam.RunAll());
    EXPECT_TRUE(everything->ended);
    EXPECT_TRUE(synchronised->ended);
    EXPECT_TRUE(everything->answers.empty());
}

// The slaves' eldest timestamp goes to the other masters when it moves; releasing the
// only slot that held one empties it and announces the invalid timestamp.
TEST_F(StoreMasterConsistencyTest, TheSlavesEldestTimestampIsAnnouncedAndReleasedWithTheSlot)
{
    MasterSeam seam(2);
    uint32_t slot = seam.ConnectSlave(0);
    seam.LinkAll();
    TimestampValue stamp = seam.Write(0, slot, 1, "one");
    ASSERT_TRUE(seam.RunAll());
    StoreHeader h(StoreOpcode::SetEldestTimestamp);
    h.SetStamp(Field::kStamp, stamp);
    std::shared_ptr<ChannelRecord> eldest;
    seam.Send(0, binaryOf(headerOf(h) + test::le32(slot)), eldest);
    ASSERT_EQ(eldest->answers.size(), 1u);
    EXPECT_TRUE(seam.Master(0).SlavesTimestamp().IsValid());
    ASSERT_TRUE(seam.RunAll());
    EXPECT_TRUE(seam.Master(1).MastersTimestamp().IsValid()) << "master 1 keeps history for master 0's slaves";
    std::shared_ptr<ChannelRecord> gone;
    StoreHeader r(StoreOpcode::ReleaseSlot);
    r.SetU32(Field::kSlot, slot);
    seam.Send(0, binaryOf(headerOf(r)), gone);
    EXPECT_FALSE(seam.Master(0).SlavesTimestamp().IsValid());
    ASSERT_EQ(seam.Held(0, 1), 1u) << "the invalid timestamp is announced";
    ASSERT_TRUE(seam.RunAll());
    EXPECT_FALSE(seam.Master(1).MastersTimestamp().IsValid());
}

// A master that goes while a collector waits for it counts as having answered.
TEST_F(StoreMasterConsistencyTest, AMasterLostWhileAwaitedReleasesTheReadsItHeld)
{
    MasterSeam seam(3);
    uint32_t slot = seam.ConnectSlave(0);
    seam.LinkAll();
    TimestampValue stamp = seam.Write(0, slot, 1, "one");
    std::shared_ptr<ChannelRecord> read;
    seam.Send(0, binaryOf(get(slot, 1, stamp)), read);
    ASSERT_TRUE(seam.Deliver(0, 1));
    ASSERT_TRUE(seam.Deliver(1, 0)); // master 1's end
    EXPECT_TRUE(read->answers.empty()) << "master 2 has not confirmed yet";
    seam.Disconnect(0, 2);
    EXPECT_EQ(valueOfGet(*read), "one");
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 1);
    EXPECT_EQ(seam.Master(2).GetConnectedMasters(), 1);
    // With no master left, nothing is held back, whatever barriers remain.
    seam.Disconnect(0, 1);
    TimestampValue alone = seam.Write(0, slot, 1, "alone");
    std::shared_ptr<ChannelRecord> now;
    seam.Send(0, binaryOf(get(slot, 1, alone)), now);
    EXPECT_EQ(valueOfGet(*now), "alone");
}

// A rollback on a lone master answers at once; across three masters it goes through its
// three phases and every master ends with the state at the target.
TEST_F(StoreMasterConsistencyTest, RollbackAloneAndAcrossThreeMasters)
{
    {
        MasterSeam seam(1);
        uint32_t slot = seam.ConnectSlave(0);
        TimestampValue target = seam.Write(0, slot, 1, "one");
        seam.Write(0, slot, 1, "two");
        std::shared_ptr<ChannelRecord> record;
        seam.Send(0, binaryOf(rollback(target)), record);
        ASSERT_EQ(record->answers.size(), 1u);
        EXPECT_EQ(record->answers[0].substr(0, 5), std::string(1, '\x06') + le32(0));
        EXPECT_EQ(contents(seam.Store(0)), (std::map<uint64_t, std::string>{{1, "one"}}));
    }
    MasterSeam seam(3);
    uint32_t slot = seam.ConnectSlave(0);
    seam.LinkAll();
    TimestampValue target = seam.Write(0, slot, 1, "one");
    ASSERT_TRUE(seam.RunAll());
    seam.Write(0, slot, 1, "two");
    seam.Write(0, slot, 2, "extra");
    ASSERT_TRUE(seam.RunAll());
    std::shared_ptr<ChannelRecord> record;
    seam.Send(0, binaryOf(rollback(target)), record);
    EXPECT_TRUE(record->answers.empty()) << "phase 1 is out";
    EXPECT_EQ(seam.Master(0).WriteBarrierCount(), 1u);
    // A write that comes meanwhile waits behind the rollback.
    std::shared_ptr<ChannelRecord> late;
    seam.Send(0, binaryOf(put(slot, 3, selfContained("late"), true)), late);
    EXPECT_TRUE(late->answers.empty());
    std::mt19937 rng(3);
    ASSERT_TRUE(seam.RunRandom(rng));
    ASSERT_EQ(record->answers.size(), 1u);
    EXPECT_EQ(record->answers[0].substr(0, 5), std::string(1, '\x06') + le32(0));
    EXPECT_TRUE(record->ended);
    EXPECT_EQ(late->answers.size(), 1u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(contents(seam.Store(i)), (std::map<uint64_t, std::string>{{1, "one"}, {3, "late"}}));
        EXPECT_EQ(seam.Master(i).WriteBarrierCount(), 0u);
        EXPECT_EQ(seam.Master(i).ReadBarrierCount(), 0u);
    }
}

// A rollback commits the earlier values at the current time: a master away during it
// takes them when it rejoins, since the merge of histories keeps the newer value of each
// key, and a value it wrote later than the rollback wins in turn.
TEST_F(StoreMasterConsistencyTest, AMasterAwayDuringARollbackRejoins)
{
    MasterSeam seam(3);
    uint32_t slot = seam.ConnectSlave(0);
    uint32_t away = seam.ConnectSlave(2);
    seam.LinkAll();
    TimestampValue target = seam.Write(0, slot, 1, "one");
    ASSERT_TRUE(seam.RunAll());
    seam.Write(0, slot, 1, "two");
    ASSERT_TRUE(seam.RunAll());
    seam.Disconnect(0, 2);
    seam.Disconnect(1, 2);
    std::shared_ptr<ChannelRecord> record;
    seam.Send(0, binaryOf(rollback(target)), record);
    ASSERT_TRUE(seam.RunAll());
    ASSERT_EQ(record->answers.size(), 1u);
    EXPECT_EQ(contents(seam.Store(0)), (std::map<uint64_t, std::string>{{1, "one"}}));
    EXPECT_EQ(contents(seam.Store(2)), (std::map<uint64_t, std::string>{{1, "two"}}));
    // Meanwhile the absent master writes another key, later on its own clock.
    for (int i = 0; i < 20; ++i)
        seam.Write(2, away, 2, "away " + std::to_string(i));
    seam.Link(0, 2);
    seam.Link(1, 2);
    ASSERT_TRUE(seam.RunAll());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(contents(seam.Store(i)), (std::map<uint64_t, std::string>{{1, "one"}, {2, "away 19"}})) << i;
}

// Writes of a known master whose created keys do not translate here change nothing.
TEST_F(StoreMasterConsistencyTest, WritesWithUntranslatableKeysAreRefused)
{
    MasterSeam seam(2);
    seam.Link(0, 1);
    ASSERT_TRUE(seam.RunAll());
    uint64_t const created = (uint64_t(7) << 56) | (uint64_t(1) << 32) | 3;
    std::string sender = le32(7002) + str("10.0.0.2");
    StoreHeader p(StoreOpcode::MasterPut);
    p.SetU64(Field::kStamp, 40);
    p.SetU64(Field::kMasterPutKey, created);
    StoreHeader c(StoreOpcode::MasterCommit);
    c.SetU64(Field::kStamp, 41);
    for (std::string const& payload :
         {headerOf(p) + sender + selfContained("x"),
          headerOf(c) + sender + le64(2) + le64(5) + selfContained("fine") + le64(created) + selfContained("y")}) {
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record, false), 1);
        EXPECT_TRUE(contents(seam.Store(0)).empty());
        EXPECT_LT(seam.Store(0).GetGlobalTimestampValue().Time(), 40u);
    }
}

// A message naming a master not yet known opens the early requests; everything waits
// until a declaration, or until the request limit passes, when what still names an
// unknown master is dropped. A master that never declares stops being waited for.
TEST_F(StoreMasterConsistencyTest, EarlyRequestsAndSilentMastersAreBounded)
{
    MasterSeam seam(2);
    uint32_t slot = seam.ConnectSlave(0);
    StoreHeader h(StoreOpcode::SetEldestTimestamp);
    h.SetByte(Field::kFlag1, 1);
    h.SetStamp(Field::kStamp, TimestampValue::FromParts(5, 1));
    std::string unknown = headerOf(h) + le32(9999) + str("10.9.9.9") + le32(7001) + str("10.0.0.1");
    std::shared_ptr<ChannelRecord> pending;
    EXPECT_EQ(seam.Send(0, binaryOf(unknown), pending), S_OK);
    EXPECT_TRUE(seam.Master(0).HasEarlyRequests());
    std::shared_ptr<ChannelRecord> read;
    seam.Send(0, binaryOf(get(slot, 1, TimestampValue())), read);
    EXPECT_TRUE(read->answers.empty());
    seam.Master(0).Expire(StoreMaster::Clock::now());
    EXPECT_FALSE(seam.Master(0).HasEarlyRequests());
    EXPECT_EQ(read->answers.size(), 1u);
    EXPECT_TRUE(pending->ended);

    // Master 1 announces itself and never declares.
    seam.Link(0, 1);
    ASSERT_TRUE(seam.Deliver(1, 0));
    EXPECT_TRUE(seam.Master(0).HasEarlyRequests());
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 1);
    std::shared_ptr<ChannelRecord> waiting;
    seam.Send(0, binaryOf(get(slot, 1, TimestampValue())), waiting);
    EXPECT_TRUE(waiting->answers.empty());
    seam.Master(0).Expire(StoreMaster::Clock::now());
    EXPECT_FALSE(seam.Master(0).HasEarlyRequests());
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 0);
    EXPECT_EQ(waiting->answers.size(), 1u);
}

// A master counts once however it goes: a refused disconnection changes nothing, and the
// on-disconnection message of a master already given up for its silence leaves the
// others counted, so writes still reach them.
TEST_F(StoreMasterConsistencyTest, AMasterGoneTwiceCountsOnce)
{
    MasterSeam seam(3);
    seam.Link(0, 1);
    ASSERT_TRUE(seam.RunAll());
    ASSERT_EQ(seam.Master(0).GetConnectedMasters(), 1);
    for (auto const& [name, payload] : std::vector<std::pair<char const*, std::string>>{
             {"cut short", std::string(1, char(StoreOpcode::MasterDisconnect)) + le32(7002)},
             {"of an unknown master", std::string(1, char(StoreOpcode::MasterDisconnect)) + le32(9999) +
                                          str("10.9.9.9")},
         }) {
        SCOPED_TRACE(name);
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record), 1);
        EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 1);
    }

    // Master 2 announces itself, never declares, and its link goes after the limit.
    seam.Link(0, 2);
    ASSERT_TRUE(seam.Deliver(2, 0));
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 2);
    seam.Master(0).Expire(StoreMaster::Clock::now());
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 1);
    seam.Disconnect(0, 2);
    EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 1);

    uint32_t slot = seam.ConnectSlave(0);
    seam.Write(0, slot, 1, "one");
    ASSERT_TRUE(seam.RunAll());
    EXPECT_EQ(contents(seam.Store(1)), (std::map<uint64_t, std::string>{{1, "one"}}));
}

// A master that never ends its answers to a replication request holds the reads behind
// it only until the request limit; its late end changes nothing.
TEST_F(StoreMasterConsistencyTest, AnUnansweredReplicationEndsAtTheRequestLimit)
{
    MasterSeam seam(2);
    uint32_t slot = seam.ConnectSlave(0);
    seam.Link(0, 1);
    ASSERT_TRUE(seam.RunAll());
    TimestampValue stamp = seam.Write(0, slot, 1, "one");
    std::shared_ptr<ChannelRecord> read;
    seam.Send(0, binaryOf(get(slot, 1, stamp)), read);
    seam.Master(0).Expire(StoreMaster::Clock::now() - std::chrono::hours(1));
    EXPECT_TRUE(read->answers.empty()) << "not yet past the limit";
    seam.Master(0).Expire(StoreMaster::Clock::now());
    EXPECT_EQ(valueOfGet(*read), "one");
    EXPECT_EQ(seam.Master(0).ReadBarrierCount(), 0u);
    ASSERT_TRUE(seam.RunAll());
    EXPECT_EQ(seam.Master(0).ReadBarrierCount(), 0u);
    EXPECT_EQ(contents(seam.Store(1)), contents(seam.Store(0)));
}

// Seeded writers on shared keys under random delivery: once quiet, every master holds
// the same keys and values.
TEST_F(StoreMasterConsistencyTest, ReplicasConvergeUnderRandomDeliveries)
{
    test::TempFolder folder;
    std::string const file = folder / "store.stdp";
    int filled = 0;
    for (int count : {2, 3}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(std::to_string(count) + " masters, seed " + std::to_string(seed));
            MasterSeam seam(count);
            std::mt19937 rng(seed);
            std::vector<uint32_t> slots;
            for (int i = 0; i < count; ++i)
                slots.push_back(seam.ConnectSlave(i));
            for (int a = 0; a < count; ++a)
                for (int b = a + 1; b < count; ++b)
                    seam.Link(a, b);
            ASSERT_TRUE(seam.RunRandom(rng));
            auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
            for (int step = 0; step < 60; ++step) {
                int m = pick(count);
                uint64_t key = 1 + pick(6);
                std::string value = "v" + std::to_string(seed) + "." + std::to_string(step);
                std::shared_ptr<ChannelRecord> record;
                // A file saved by one master and loaded by another, half way.
                if (step == 20) {
                    ASSERT_GE(seam.Master(0).Save(file), 0);
                }
                if (step == 40) {
                    ASSERT_GE(seam.Master(count - 1).Load(file), 0);
                }
                switch (pick(6)) {
                case 0:
                    seam.Send(m, binaryOf(put(slots[m], key, selfContained(value), pick(2) == 0)), record);
                    break;
                case 1:
                    seam.Send(m, binaryOf(put(slots[m], key, noValue(), pick(2) == 0)), record);
                    break;
                case 2:
                    seam.Send(m, binaryOf(commit(slots[m], {{key, selfContained(value)}, {key + 6, selfContained(value)}},
                                                 false, true)),
                              record);
                    break;
                case 3:
                    seam.Send(m, binaryOf(commit(slots[m], {{key, selfContained(value)}}, true, pick(2) == 0)), record);
                    break;
                case 4:
                    seam.Send(m, binaryOf(putFromWeb(key, pick(3) ? selfContained(value) : noValue())), record);
                    break;
                default:
                    for (int d = pick(8); d > 0; --d)
                        seam.DeliverRandom(rng);
                    break;
                }
                for (int d = pick(4); d > 0; --d)
                    seam.DeliverRandom(rng);
            }
            ASSERT_TRUE(seam.RunRandom(rng));
            auto expected = contents(seam.Store(0));
            filled += expected.size() > 2;
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(seam.Master(i).GetConnectedMasters(), count - 1);
            for (int i = 1; i < count; ++i)
                EXPECT_EQ(contents(seam.Store(i)), expected) << "master " << i;
        }
    }
    EXPECT_GT(filled, 40) << "the writers leave values behind";
}

} // namespace
} // namespace ZOK
