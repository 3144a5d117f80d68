// Store files and the history stream: the file's bytes, round trips, what Save refuses,
// broken files that change nothing, the "storeGet" dump, Reset with Timestamps held across
// it, and key sets and Timestamps carried between processes.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKMessage.h"
#include "ZOKStore.h"
#include "ZOKTestFiles.h"
#include "ZOKTestFork.h"
#include "ZOKTestStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ZOK {
namespace {

using test::EngineHandle;
using test::le32;
using test::le64;
using test::written;
using Lock = StoreImpl::ScopedLock;

Binary bytesOf(std::string const& text) { return toBinary(text.data(), text.size()); }

std::string text(Binary const& binary) { return std::string(binary.GetData(), binary.GetSize()); }

VEXUnicodeString fromStd(std::string const& path) { return toString(path); }

// Takes the read lock itself and holds it until the stream is copied out. The flag that
// WriteHistory receives starts as true and its final value is ignored, so two results can be
// compared byte for byte whatever kinds of key the store holds.
std::string historyOf(StoreImpl& store)
{
    BinaryWriter writer;
    bool noCreatedKey = true;
    Lock lock(store, Lock::kRead);
    EXPECT_TRUE(succeeded(store.WriteHistory(writer, noCreatedKey)));
    return written(writer);
}

std::string readBytes(std::string const& path)
{
    std::string bytes;
    EXPECT_TRUE(readFileBytes(path.c_str(), bytes)) << path;
    return bytes;
}

// 12 bytes of a stamp in split or self-describing form without identifier.
std::string stamp12(TimestampValue const& value)
{
    // Eight bytes of time and four of extended part make the 12. Everything in the extended part
    // except the next flag is masked out, so a stamp compared through this helper shows its time
    // and that flag and nothing else.
    return le64(value.Time()) + le32(value.GetExtendedTime() & TimestampValue::kNextFlag);
}

// Builds the expected bytes of one record. Byte 0 is the deletion flag, the begin stamp fills 8 to
// 19 and the end stamp 24 to 35, with zeros between them up to byte 40. The key takes 40 to 47; a
// live record then adds an 8-byte length and the value. So "ab" gives 40 + 8 + 8 + 2 = 58 bytes,
// while a deleted record stops at 48 and ignores the value argument.
std::string record(bool deleted, TimestampValue begin, TimestampValue end, uint64_t key, std::string const& value)
{
    std::string fixed(40, '\0');
    fixed[0] = deleted ? 1 : 0;
    // Replaces 12 bytes with 12, so the fixed part stays 40 long and the offsets after it do not
    // shift.
    fixed.replace(8, 12, stamp12(begin));
    fixed.replace(24, 12, stamp12(end));
    std::string out = fixed + le64(key);
    if (!deleted)
        out += le64(value.size()) + value;
    return out;
}

class StoreFileTest : public test::StoreLeakTest {
protected:
    // googletest builds a new fixture object for each test, so files written under the same name
    // in two tests do not meet.
    test::TempFolder folder_;
};

// A value replaced under a held Timestamp, then deleted: one history record and the
// deletion marker, after the persistent time and the global times.
TEST_F(StoreFileTest, FileHoldsHeaderPersistentTimeGlobalTimesAndRecords)
{
    Store store;
    StoreImpl& engine = *getImpl(store);
    Timestamp held;
    ASSERT_EQ(store.Put(Key(7), bytesOf("ab"), held), S_OK);
    ASSERT_EQ(store.SetPersistent(held), S_OK);
    ASSERT_EQ(store.Delete(Key(7)), S_OK);
    std::string const path = folder_ / "store.stdp";
    ASSERT_EQ(store.Save(fromStd(path)), S_OK);

    TimestampValue const persistent = getImpl(held)->GetValue();
    // Delete leaves an entry in the current index, so at(7) finds the marker; it would throw if
    // the key had been dropped.
    StorePointer const* marker = engine.GetCurrentKeyIndex().at(7);
    // The expected records take their stamps and their order from the engine's own history. The
    // test therefore pins the byte layout and the order of the file without assuming which times
    // the clock hands out.
    std::string records;
    for (auto const& [at, entry] : engine.GetHistory()) {
        if (KeyIndex const* index = entry.FindKeyIndex(); index && index->count(7)) {
            StorePointer const* old = index->at(7);
            records += record(old->IsDeleted(), old->GetTimeBegin(), old->GetTimeEnd(), 7, "ab");
        }
    }
    // The explicit length of 6 is needed because the header ends in a zero byte, at which a plain
    // C string would stop. After the header come 12 bytes of persistent time and two of 8 for the
    // global begin and end, then history before current entries.
    std::string expected = std::string("\x53\x54\x44\x50\x01\x00", 6) + stamp12(persistent) +
                           le64(engine.MasterGetGlobalTimestampPtr()->GetTimeBegin().Time()) +
                           le64(engine.MasterGetGlobalTimestampPtr()->GetTimeEnd().Time()) +
                           records +
                           record(true, marker->GetTimeBegin(), marker->GetTimeEnd(), 7, "");
    EXPECT_EQ(readBytes(path), expected);
    // The marker is still the current state of its key, so its interval has no end yet.
    EXPECT_EQ(marker->GetTimeEnd().Time(), TimestampValue::kInvalidTime);
    // Guards the comparison above: had the loop found no history for key 7, the expected bytes and
    // the file could agree without a replaced value in either.
    EXPECT_NE(records.find("ab"), std::string::npos);
}

TEST_F(StoreFileTest, RoundTripKeepsValuesMarkersIntervalsAndTimes)
{
    Store saved;
    Timestamp persistent;
    // The persistent time is the stamp of this first write. Key -3 is written after it and key 1
    // replaced after it, which is what the reads at that time rely on further down.
    ASSERT_EQ(saved.Put(Key(1), bytesOf("one"), persistent), S_OK);
    ASSERT_EQ(saved.Put(Key(-3), bytesOf("minus")), S_OK);
    ASSERT_EQ(saved.SetPersistent(persistent), S_OK);
    ASSERT_EQ(saved.Put(Key(1), bytesOf("uno")), S_OK);
    ASSERT_EQ(saved.Delete(Key(-3)), S_OK);
    ASSERT_EQ(saved.Put(Key(2), bytesOf("")), S_OK);
    std::string const path = folder_ / "round.stdp";
    ASSERT_EQ(saved.Save(fromStd(path)), S_OK);

    Store loaded;
    ASSERT_EQ(loaded.Load(fromStd(path)), S_OK);
    StoreImpl& a = *getImpl(saved);
    StoreImpl& b = *getImpl(loaded);
    // One comparison of the whole streams covers intervals, markers and values together; the reads
    // that follow check that the loaded indexes answer from them.
    EXPECT_EQ(historyOf(b), historyOf(a));
    Binary value;
    EXPECT_EQ(loaded.Get(Key(1), value), S_OK);
    EXPECT_EQ(text(value), "uno");
    EXPECT_EQ(loaded.Get(Key(-3), value), S_FALSE);
    // An empty value is still a value: key 2 answers S_OK, where the deleted key -3 answers
    // S_FALSE.
    EXPECT_EQ(loaded.Get(Key(2), value), S_OK);
    // Reads on the loaded store use the Timestamp that store gives out for its persistent time.
    // The one held from the saved store is compared by value and used on its own store.
    Timestamp loadedPersistent = b.GetPersistentTimestamp();
    ASSERT_TRUE(getImpl(loadedPersistent)->GetValue().IsEqual(getImpl(persistent)->GetValue()));
    EXPECT_EQ(loaded.Get(Key(1), value, loadedPersistent), S_OK);
    EXPECT_EQ(text(value), "one");
    // Written after the persistent time: no value there, in both stores.
    EXPECT_EQ(loaded.Get(Key(-3), value, loadedPersistent), S_FALSE);
    EXPECT_EQ(saved.Get(Key(-3), value, persistent), S_FALSE);
    Lock lockA(a, Lock::kRead);
    Lock lockB(b, Lock::kRead);
    EXPECT_TRUE(b.GetGlobalTimestampValue().IsEqual(a.GetGlobalTimestampValue()));
}

// What Save writes, or refuses to write, for the contents of a store.
TEST_F(StoreFileTest, SaveEdgeCases)
{
    // The fill functions capture nothing, so the lambdas convert to plain function pointers.
    struct Case {
        char const* name;
        void (*fill)(Store&);
        Result result;
        bool fileWritten;
    };
    // S_FALSE for the empty store is a success that still writes a file. A created key refuses the
    // whole save, whether it has a current value, was deleted, or has its value held in the
    // history.
    Case const cases[] = {
        {"empty store: no record", [](Store&) {}, S_FALSE, true},
        {"integer keys", [](Store& s) { s.Put(Key(0), bytesOf("zero")); }, S_OK, true},
        {"created key", [](Store& s) { s.Put(s.CreateKey(), bytesOf("x")); }, E_FAIL, false},
        {"created key, deleted",
         [](Store& s) {
             Key k = s.CreateKey();
             s.Put(k, bytesOf("x"));
             s.Delete(k);
         },
         E_FAIL, false},
        {"created key, only in the history",
         [](Store& s) {
             Key k = s.CreateKey();
             Timestamp held;
             s.Put(k, bytesOf("x"), held);
             s.Delete(k);
             // The local Timestamp ends with the lambda, so the persistent time is set to the same
             // moment to keep the replaced value in the history until Save runs.
             s.SetPersistent(held);
         },
         E_FAIL, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        c.fill(store);
        std::string const path = folder_ / "edge.stdp";
        // An earlier file stays whole when the save is refused.
        ASSERT_TRUE(writeFileSafely(path.c_str(), StringView("old")));
        EXPECT_EQ(store.Save(fromStd(path)), c.result);
        std::string const bytes = readBytes(path);
        // The file holds "old" before the save, so any other content means that Save replaced it.
        EXPECT_EQ(bytes != "old", c.fileWritten);
        if (c.result == S_FALSE) {
            // Header, persistent time and two global times: 34 bytes with no record after them.
            EXPECT_EQ(bytes.size(), 6u + 12 + 16);
        }
    }
}

TEST_F(StoreFileTest, SaveReplacesTheFileWholeAndFailsOnAPathItCannotWrite)
{
    Store store;
    ASSERT_EQ(store.Put(Key(5), bytesOf(std::string(4096, 'v'))), S_OK);
    std::string const path = folder_ / "whole.stdp";
    // The earlier file is far longer than the new one, so a save that wrote over it in place
    // without cutting it would leave 100000 bytes.
    ASSERT_TRUE(writeFileSafely(path.c_str(), StringView(std::string(100000, 'o'))));
    ASSERT_EQ(store.Save(fromStd(path)), S_OK);
    // 34 bytes before the records, 56 for the fixed part, key and length of the single record, and
    // 4096 of value: 4186 in all.
    EXPECT_EQ(readBytes(path).size(), 6u + 12 + 16 + 40 + 8 + 8 + 4096);
    EXPECT_EQ(store.Save(fromStd(folder_ / "missing/folder/x.stdp")), E_FAIL);
}

// A loaded file merges: a newer value stays current, and the loaded global time only moves
// the clock forward.
TEST_F(StoreFileTest, LoadMergesIntoAStoreThatHoldsValues)
{
    Store saved;
    ASSERT_EQ(saved.Put(Key(1), bytesOf("saved")), S_OK);
    std::string const path = folder_ / "merge.stdp";
    ASSERT_EQ(saved.Save(fromStd(path)), S_OK);

    // Six writes here against one in the saved store put this store's clock ahead of the file's,
    // so the file's value for key 1 is the older one.
    Store running;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(running.Put(Key(1), bytesOf("newer")), S_OK);
    ASSERT_EQ(running.Put(Key(2), bytesOf("other")), S_OK);
    TimestampValue before;
    {
        // The inner block gives the read lock back before Load, which has to change the store.
        Lock lock(*getImpl(running), Lock::kRead);
        before = getImpl(running)->GetGlobalTimestampValue();
    }
    ASSERT_EQ(running.Load(fromStd(path)), S_OK);
    Binary value;
    EXPECT_EQ(running.Get(Key(1), value), S_OK);
    EXPECT_EQ(text(value), "newer");
    EXPECT_EQ(running.Get(Key(2), value), S_OK);
    Lock lock(*getImpl(running), Lock::kRead);
    // The file's global time lies behind this store's, so loading it must leave the clock exactly
    // where it was.
    EXPECT_TRUE(getImpl(running)->GetGlobalTimestampValue().IsEqual(before));
}

// Broken files: each fails and leaves the store's history stream as it was.
TEST_F(StoreFileTest, BrokenFilesChangeNothing)
{
    std::string const header("STDP\x01\x00", 6);
    // 28 bytes: an invalid persistent stamp of 12, then the global begin and end. The cuts below
    // count on this, as 7 bytes end inside the stamp and 20 end right after the first global time.
    std::string const times = stamp12(TimestampValue()) + le64(3) + le64(3);
    std::string const good = record(false, TimestampValue(1, 0), TimestampValue(), 9, "value");
    // A record whose begin master is flagged, with the identifier named.
    std::string flagged = record(true, TimestampValue(1, 0), TimestampValue(), 9, "");
    // The begin stamp starts at byte 8 and its time takes 8 bytes, so byte 16 is the lowest byte
    // of its extended part. Setting it says that an identifier follows the fixed part, which is
    // why the identifier is inserted at byte 40, ahead of the key.
    flagged[16] = 1;
    std::string const identifier = le32(5000) + le32(4) + "peer";
    std::string const withIdentifier = flagged.substr(0, 40) + identifier + flagged.substr(40);
    // Keeps the fixed part and the key, then claims 1000 bytes of value where five follow.
    std::string const tooLong = good.substr(0, 48) + le64(1000) + "short";
    std::string const masterTable = le32(1) + le32(0) + identifier;

    struct Case {
        char const* name;
        std::string file;
        Result result;
    };
    // Several cases place a complete record before the broken bytes, so a failure found late must
    // not leave the earlier record applied. The last case is well formed but names a master this
    // store does not know, and so answers E_PENDING instead of E_FAIL.
    Case const cases[] = {
        {"empty", "", E_FAIL},
        {"5 bytes", "STDP\x01", E_FAIL},
        {"wrong magic", "STDQ" + header.substr(4) + times + good, E_FAIL},
        {"version 2", header.substr(0, 4) + std::string("\x02\x00", 2) + times + good, E_FAIL},
        {"cut inside the persistent time", header + times.substr(0, 7), E_FAIL},
        {"cut inside the global times", header + times.substr(0, 20), E_FAIL},
        {"cut inside a fixed part", header + times + good + good.substr(0, 39), E_FAIL},
        {"cut inside an identifier", header + times + withIdentifier.substr(0, 46), E_FAIL},
        {"cut inside the key", header + times + good.substr(0, 44), E_FAIL},
        {"cut inside a value", header + times + good.substr(0, good.size() - 1), E_FAIL},
        {"remainder after the last record", header + times + good + "xyz", E_FAIL},
        {"a length beyond the file", header + times + tooLong, E_FAIL},
        {"a global time near the invalid time", header + stamp12(TimestampValue()) + le64(uint64_t(1) << 63) +
                                                    le64(uint64_t(1) << 63) + good,
         E_FAIL},
        {"a master table (the master's layout)", header + masterTable + times + good, E_FAIL},
        {"an unknown master", header + times + good + withIdentifier, E_PENDING},
    };
    // One store serves all the cases, with a current value, a replaced one and a persistent time,
    // so there is history to damage as well as a current state.
    Store store;
    Timestamp held;
    ASSERT_EQ(store.Put(Key(9), bytesOf("kept"), held), S_OK);
    ASSERT_EQ(store.SetPersistent(held), S_OK);
    ASSERT_EQ(store.Put(Key(9), bytesOf("current")), S_OK);
    std::string const before = historyOf(*getImpl(store));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = folder_.Write("broken.stdp", c.file);
        EXPECT_EQ(store.Load(fromStd(path)), c.result);
        EXPECT_EQ(historyOf(*getImpl(store)), before);
    }
    // The well-formed neighbour of the cases loads.
    std::string const path = folder_.Write("good.stdp", header + times + good);
    // Shows that the header, times and record shared by the cases are valid in themselves, so the
    // failures above come from the defect each case adds.
    EXPECT_EQ(store.Load(fromStd(path)), S_OK);
    EXPECT_EQ(store.Load(fromStd(folder_ / "absent.stdp")), E_FAIL);
}

TEST_F(StoreFileTest, StoreGetReadsNamedAndNumberedKeys)
{
    Store store;
    StoreImpl& engine = *getImpl(store);
    Key named = store.CreateKey("speed");
    ASSERT_EQ(store.Put(named, bytesOf("fast")), S_OK);
    ASSERT_EQ(store.Put(Key(12), bytesOf("twelve")), S_OK);
    ASSERT_EQ(store.Put(Key(-3), bytesOf("minus three")), S_OK);
    ASSERT_EQ(store.Put(Key(4), bytesOf("gone")), S_OK);
    ASSERT_EQ(store.Delete(Key(4)), S_OK);
    struct Case {
        char const* name;
        bool found;
        char const* value;
    };
    // A created name is found as it stands; other text is read as a number by its leading digits,
    // so "12abc" finds key 12. Text without digits, a deleted key, an absent key and a number too
    // large for 32 bits are not found, and nothing is written for them.
    Case const cases[] = {
        {"speed", true, "fast"},   {"12", true, "twelve"},  {"12abc", true, "twelve"},
        {"-3", true, "minus three"}, {"abc", false, ""},     {"", false, ""},
        {"4", false, ""},          {"99", false, ""},       {"99999999999", false, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryWriter writer;
        EXPECT_EQ(engine.Get(std::string(c.name), writer), c.found);
        EXPECT_EQ(written(writer), c.value);
    }
}

// Timestamps held across a Reset read E_FAIL, and their release leaves the counters of the
// Timestamps taken after it alone.
TEST_F(StoreFileTest, ResetKeepsCountsHonest)
{
    Store store;
    ASSERT_EQ(store.Put(Key(1), bytesOf("before")), S_OK);
    Timestamp old;
    ASSERT_EQ(store.GetCurrentTimestamp(old), S_OK);
    ASSERT_EQ(store.SetPersistent(old), S_OK);
    ASSERT_EQ(store.Reset(), S_OK);
    Binary value;
    EXPECT_EQ(store.Get(Key(1), value), S_FALSE);
    EXPECT_EQ(store.Get(Key(1), value, old), E_FAIL);
    // Reset also clears the persistent time, which was valid just before it.
    EXPECT_FALSE(getImpl(getImpl(store)->GetPersistentTimestamp())->GetValue().IsValid());

    ASSERT_EQ(store.Put(Key(1), bytesOf("after")), S_OK);
    Timestamp fresh;
    ASSERT_EQ(store.GetCurrentTimestamp(fresh), S_OK);
    // The clock did not move back: the new stamp may equal the old one.
    old = Timestamp();
    // This write replaces "after", which then survives through the hold of the fresh Timestamp. If
    // releasing the old one had lowered the count of an equal stamp taken after the Reset, nothing
    // would keep that value and the next read could miss it.
    ASSERT_EQ(store.Put(Key(1), bytesOf("later")), S_OK);
    EXPECT_EQ(store.Get(Key(1), value, fresh), S_OK);
    EXPECT_EQ(text(value), "after");
}

TEST_F(StoreFileTest, ResetIsSafeAgainstConcurrentWriters)
{
    Store store;
    std::atomic<bool> stop{false};
    // Each turn takes a Timestamp and releases it, so some are taken before a Reset and released
    // after it. The results of Put are ignored; the loop is there to race with Reset.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            Timestamp t;
            store.Put(Key(i % 16), bytesOf("w"), t);
        }
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(store.Reset(), S_OK);
    stop = true;
    writer.join();
}

// A child saves a store of a few megabytes in a loop and reports each save answered S_OK;
// killed at random moments, it leaves a file that loads whole and holds the last answered
// save or the one in progress.
TEST_F(StoreFileTest, SavesKilledAtRandomMomentsLeaveAWholeFile)
{
    // 48 values of 64 KiB make 3 MiB per save, which gives the kill a good chance of landing
    // inside one.
    constexpr int kKeys = 48;
    constexpr size_t kValueSize = 64 * 1024;
    std::string const path = folder_ / "killed.stdp";
    // A fixed seed repeats the same series of delays on each run, though where the kill lands
    // still depends on scheduling.
    std::mt19937 random(20261228);
    int checked = 0;
    for (int round = 0; round < 25; ++round) {
        // Each round starts without a file, so one that exists afterwards comes from this round's
        // child.
        unlink(path.c_str());
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        test::ForkedChild child([&] {
            close(fds[0]);
            Store store;
            for (uint64_t n = 1;; ++n) {
                std::string value(kValueSize, char('a' + n % 26));
                for (int k = 1; k <= kKeys; ++k)
                    store.Put(Key(k), bytesOf(value));
                // Key 0 carries the number of the save, and the other keys carry a letter derived
                // from it, so the file itself tells which save it holds.
                store.Put(Key(0), bytesOf(le64(n)));
                if (store.Save(fromStd(path)) != S_OK)
                    return 1;
                // The number is sent after Save has answered. A kill between the two leaves a
                // finished file whose number the parent has not received.
                if (write(fds[1], &n, sizeof n) != sizeof n)
                    return 2;
            }
        });
        // The parent must close its copy of the write end, or the read loop below would wait
        // forever for an end of file after the child is gone.
        close(fds[1]);
        ASSERT_TRUE(child.Started());
        usleep(unsigned(std::uniform_int_distribution<int>(2000, 60000)(random)));
        kill(child.Pid(), SIGKILL);
        EXPECT_EQ(child.Wait(10000), -1);
        uint64_t answered = 0, n = 0;
        // Bytes already in the pipe outlive the child, so this drains them and keeps the last
        // number reported.
        while (read(fds[0], &n, sizeof n) == sizeof n)
            answered = n;
        close(fds[0]);
        if (!fileExist(path.c_str()))
            continue; // killed before a first save ended
        Store loaded;
        ASSERT_EQ(loaded.Load(fromStd(path)), S_OK) << "round " << round;
        Binary value;
        ASSERT_EQ(loaded.Get(Key(0), value), S_OK);
        uint64_t saved = 0;
        ASSERT_EQ(value.GetSize(), 8u);
        std::memcpy(&saved, value.GetData(), 8);
        // If 4 was the last number received, the file may hold save 4, or save 5 when the kill
        // came after the file was in place but before its report.
        EXPECT_TRUE(saved >= answered && saved <= answered + 1) << saved << " vs " << answered;
        for (int k = 1; k <= kKeys; ++k) {
            ASSERT_EQ(loaded.Get(Key(k), value), S_OK);
            // The letter follows from the save number, for instance 'f' for save 5, so a file
            // mixing two successive saves would show a wrong letter in some key.
            EXPECT_EQ(text(value), std::string(kValueSize, char('a' + saved % 26)));
        }
        ++checked;
    }
    // Without this the test would pass even if each round were killed before its first save and
    // skipped.
    EXPECT_GT(checked, 0);
}

// ---- Key sets and Timestamps between processes

TEST_F(StoreFileTest, KeySetsOfIntegerKeysPassZeroIncluded)
{
    Store store;
    // Zero, a negative number and the largest 32-bit signed integer are the edges of the integer
    // keys.
    std::vector<Key> const keys = {Key(0), Key(-1), Key(42), Key(0x7FFFFFFF)};
    BinaryWriter writer;
    ASSERT_EQ(writer.WriteKeys(keys, store), S_OK);
    std::string const bytes = written(writer);
    // An empty identifier (port 0, no host), the count and the keys.
    EXPECT_EQ(bytes.substr(0, 16), le32(0) + le32(0) + le64(4));
    EXPECT_EQ(bytes.size(), 16u + 32);
    BinaryReader reader(bytesOf(bytes));
    std::vector<Key> read;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(reader.ReadKeys(read, store), S_OK);
    // Integer keys belong to no declared range, so reading them must not enter the timed tries
    // that an unknown range causes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(read, keys);
}

TEST_F(StoreFileTest, KeySetsOfUndeclaredRangesFailAfterTheirTriesAndShortOnesAtOnce)
{
    EngineHandle master(true);
    master->AddMasterIdentifier(HypervisorIdentifier("self", 5000));
    std::string const sender = le32(5001) + le32(4) + "peer";
    // The upper half holds range 1 and the lower half index 5, as the check on GetRange below
    // relies on.
    uint64_t const created = 0x0000000100000005ull;
    // A master that numbers its own keys writes its identifier; they translate through
    // the range it declared.
    master->AddMasterIdentifier(HypervisorIdentifier("peer", 5001));
    ASSERT_EQ(master->AddKeyRangeIndex(HypervisorIdentifier("peer", 5001), HypervisorIdentifier("peer", 5001), 0), S_OK);
    {
        BinaryReader reader(bytesOf(sender + le64(2) + le64(created) + le64(0)));
        std::vector<Key> keys;
        ASSERT_EQ(master->ReadKeys(reader, keys), S_OK);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].GetRange(), 1);
        EXPECT_EQ(keys[1], Key(0));
    }
    {
        std::string const unknown = le32(5002) + le32(5) + "other";
        // Key 7 needs no range and could be read, but the created key's sender has declared none.
        // The whole set fails after about a second of tries, and the vector ends empty rather than
        // holding the key that was readable.
        BinaryReader reader(bytesOf(unknown + le64(2) + le64(7) + le64(created)));
        std::vector<Key> keys = {Key(1)};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(master->ReadKeys(reader, keys), E_FAIL);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_TRUE(keys.empty());
    }
    struct Case {
        char const* name;
        std::string bytes;
    };
    // The sender is known here, so waiting could not help and the failure must come at once. The
    // last count is 2^62 - 1 with no key behind it, so it has to be checked against the bytes left
    // before space is set aside for the keys.
    Case const shortCases[] = {
        {"cut in the identifier", sender.substr(0, 6)},
        {"cut in the count", sender + "\x02"},
        {"count beyond the keys", sender + le64(3) + le64(created) + le64(1)},
        {"count far beyond", sender + le64(~uint64_t(0) / 4)},
    };
    for (Case const& c : shortCases) {
        SCOPED_TRACE(c.name);
        BinaryReader reader(bytesOf(c.bytes));
        // The vector starts with a key in it to show that a failed read clears what the caller
        // passed in.
        std::vector<Key> keys = {Key(1)};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(master->ReadKeys(reader, keys), E_FAIL);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(keys.empty());
    }
}

TEST_F(StoreFileTest, TimestampInAUserMessageReadsBackRegistered)
{
    Store store;
    ASSERT_EQ(store.Put(Key(1), bytesOf("first")), S_OK);
    std::string bytes;
    {
        // This Timestamp is released at the end of the block and only its bytes remain, so the
        // later read at the old state depends on the registration made by ReadTimestamp.
        Timestamp t;
        ASSERT_EQ(store.GetCurrentTimestamp(t), S_OK);
        BinaryWriter writer;
        ASSERT_EQ(writer.WriteTimestamp(t), S_OK);
        bytes = written(writer);
        EXPECT_EQ(bytes, stamp12(getImpl(t)->GetValue()));
    }
    BinaryReader reader(bytesOf(bytes));
    Timestamp read;
    ASSERT_EQ(reader.ReadTimestamp(read, store), S_OK);
    ASSERT_TRUE(getImpl(read)->BelongTo(getImpl(store)));
    // Registered: the state at it stays readable past later writes.
    ASSERT_EQ(store.Put(Key(1), bytesOf("second")), S_OK);
    Binary value;
    EXPECT_EQ(store.Get(Key(1), value, read), S_OK);
    EXPECT_EQ(text(value), "first");

    BinaryWriter none;
    EXPECT_EQ(none.WriteTimestamp(Timestamp()), E_FAIL);
    // One byte short of the 12. The target still holds a valid Timestamp from the first read, and
    // the failure must reset it to an invalid one.
    BinaryReader shortReader(bytesOf(bytes.substr(0, 11)));
    EXPECT_EQ(shortReader.ReadTimestamp(read, store), E_FAIL);
    EXPECT_FALSE(getImpl(read)->GetValue().IsValid());
    // A time of its own clock that the store has not reached.
    BinaryReader future(bytesOf(le64(1000) + le32(0)));
    EXPECT_EQ(future.ReadTimestamp(read, store), E_FAIL);
    // The cast gives the null pointer the engine's type, making a Store with no engine behind it;
    // the same bytes that were read before must then fail.
    Store noEngine{static_cast<StoreImpl*>(nullptr)};
    BinaryReader again(bytesOf(bytes));
    EXPECT_EQ(again.ReadTimestamp(read, noEngine), E_FAIL);
}

TEST_F(StoreFileTest, TimestampOfAnUnknownMasterWaitsABoundedTimeOnAClientOnly)
{
    // Time 3 with the flag set, then port 5009 and a seven-letter host: 27 bytes that are
    // complete, so the outcome depends on the unknown master and not on a short message.
    std::string const bytes = le64(3) + le32(1) + le32(5009) + le32(7) + "unknown";
    {
        EngineHandle client(false);
        BinaryReader reader(bytesOf(bytes));
        Timestamp out;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client->ReadTimestamp(reader, out), E_PENDING);
        // Measured once, so both bounds test the same duration: long enough to show that the
        // client waited, short enough to show that it gave up.
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(900));
        EXPECT_LT(waited, std::chrono::seconds(10));
    }
    EngineHandle master(true);
    master->AddMasterIdentifier(HypervisorIdentifier("self", 5000));
    BinaryReader reader(bytesOf(bytes));
    Timestamp out;
    auto start = std::chrono::steady_clock::now();
    // A master gives the same bytes a final E_FAIL without waiting, where the client answered
    // E_PENDING after its tries.
    EXPECT_EQ(master->ReadTimestamp(reader, out), E_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

} // namespace
} // namespace ZOK
