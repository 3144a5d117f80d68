// A store against a small model of its versions: seeded random puts, deletes, commits,
// Timestamps, snapshot moves and rollbacks. A mismatch names its seed and step. Then
// writers and readers at once, with Timestamp and snapshot churn.
#include "ZOKBatchImpl.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKTestStore.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ZOK {
namespace {

using State = std::map<int, std::string>;

// Brings a read into the form of the model: S_FALSE, no value, becomes nullopt, and an empty value
// stays an empty string, so the two never compare equal. Any other result but S_OK is reported
// here, without ending the caller.
std::optional<std::string> answer(Result rc, Binary const& out)
{
    if (rc == S_FALSE)
        return std::nullopt;
    EXPECT_EQ(rc, S_OK);
    // The data pointer may be null, which std::string must not be given.
    return std::string(out.GetData() ? out.GetData() : "", out.GetSize());
}

std::optional<std::string> expected(State const& state, int key)
{
    auto it = state.find(key);
    return it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Few keys make the random operations hit the same ones again and again, so that overwriting and
// deleting existing values is common.
constexpr int kKeys = 8;

class StoreModelTest : public test::StoreLeakTest {};

TEST_F(StoreModelTest, RandomSequencesAgreeWithTheModel)
{
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // The standard fixes the output of mt19937, and a plain remainder keeps it reproducible
        // where the library's distributions may differ. n must not be 0, which is why the cases
        // below test `held` for being empty first.
        auto pick = [&](size_t n) { return size_t(random() % n); };
        Store store;
        StoreImpl& engine = *getImpl(store);
        State current;
        // versions[t]: the state a Timestamp at t sees (the one before the writes at t).
        std::map<uint64_t, State> versions = {{1, {}}};
        // Steps that leave the global time unchanged overwrite the same entry; once the time has
        // moved on, the earlier entry stays as the state for its time.
        auto record = [&] {
            uint64_t g = engine.GetGlobalTimestampValue().Time();
            versions[g] = current;
        };
        // Takes the last entry at or before t: with entries at 1 and 4, t = 3 gives the one at 1.
        // The entry at 1 set up above guarantees a predecessor for any t from 1 on.
        auto stateAt = [&](uint64_t t) { return std::prev(versions.upper_bound(t))->second; };
        struct Held {
            Timestamp at;
            State state;
        };
        std::vector<Held> held;
        int moved = 0, rollbacks = 0;
        for (int step = 0; step < 1500; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            int key = int(pick(kKeys));
            std::string value = std::to_string(step);
            // Nine outcomes for eight cases: 8 changes nothing and leaves only the checks after
            // the switch.
            switch (pick(9)) {
            case 0:
            case 1:
                ASSERT_EQ(store.Put(key, test::bytes(value)), S_OK);
                current[key] = value;
                break;
            case 2:
                ASSERT_EQ(store.Delete(key), S_OK);
                current.erase(key);
                break;
            case 3: {
                // The model is updated while the batch is still being filled, which is sound
                // because nothing reads the store before Commit. A later entry for the same key
                // replaces the earlier one in both.
                BatchImpl batch(store);
                for (size_t n = pick(4); n > 0; --n) {
                    int k = int(pick(kKeys));
                    if (pick(3)) {
                        ASSERT_EQ(batch.Put(k, test::bytes(value + "b" + std::to_string(n))), S_OK);
                        current[k] = value + "b" + std::to_string(n);
                    } else {
                        ASSERT_EQ(batch.Delete(k), S_OK);
                        current.erase(k);
                    }
                }
                // pick(4) may give 0, and a batch without keys commits with S_FALSE.
                Result rc = batch.Commit();
                ASSERT_EQ(rc, batch.GetKeyIndex().empty() ? S_FALSE : S_OK);
                break;
            }
            case 4:
                if (held.size() < 6) {
                    Held h;
                    ASSERT_EQ(store.GetCurrentTimestamp(h.at), S_OK);
                    // No write can come between the Timestamp and this copy, since the test runs
                    // on one thread.
                    h.state = current;
                    held.push_back(std::move(h));
                }
                break;
            case 5:
                if (!held.empty())
                    held.erase(held.begin() + long(pick(held.size())));
                break;
            case 6:
                if (!held.empty()) {
                    Held const& h = held[pick(held.size())];
                    // The held Timestamps stay in use after a rollback, also those taken later
                    // than h, and the checks at the end of the step still expect each to read its
                    // own state.
                    ASSERT_EQ(store.Rollback(h.at), S_OK);
                    current = h.state;
                    ++rollbacks;
                }
                break;
            case 7:
                if (!held.empty()) {
                    Held const& h = held[pick(held.size())];
                    Snapshot snapshot;
                    ASSERT_EQ(store.CreateSnapshot(snapshot, h.at), S_OK);
                    for (int k = 0; k < kKeys; ++k) {
                        Binary out;
                        ASSERT_EQ(answer(snapshot.Get(k, out), out), expected(h.state, k)) << "key " << k;
                    }
                    for (size_t moves = pick(4); moves > 0; --moves) {
                        // A move may find nowhere to go; it then counts for nothing and the next
                        // one is tried.
                        if (snapshot.Move(pick(2) == 0) != S_OK)
                            continue;
                        ++moved;
                        // A move can land on a time no held Timestamp has, so the expected state
                        // comes from the recorded versions.
                        State const then = stateAt(getImpl(snapshot)->GetTimestampValue().Time());
                        for (int k = 0; k < kKeys; ++k) {
                            Binary out;
                            ASSERT_EQ(answer(snapshot.Get(k, out), out), expected(then, k)) << "moved, key " << k;
                        }
                    }
                }
                break;
            default:
                break;
            }
            record();
            // Every held Timestamp reads its own state; the current state reads as modelled.
            for (Held const& h : held) {
                int k = int(pick(kKeys));
                Binary out;
                ASSERT_EQ(answer(store.Get(k, out, h.at), out), expected(h.state, k)) << "held, key " << k;
            }
            // Reads the key drawn for this step, so a Put or Delete is checked at once.
            Binary out;
            ASSERT_EQ(answer(store.Get(key, out), out), expected(current, key)) << "now, key " << key;
        }
        // Releasing the last Timestamps must let the engine drop all old versions; the snapshots
        // have already ended with their case.
        held.clear();
        EXPECT_TRUE(engine.GetHistory().empty());
        // The sequence did reach the interesting paths.
        EXPECT_GT(moved, 20);
        EXPECT_GT(rollbacks, 20);
    }
}

// Writers and readers at once; readers check that a held Timestamp and a snapshot at it
// read one state. Meant for ThreadSanitizer and AddressSanitizer builds too.
TEST_F(StoreModelTest, WritersAndReadersWithTimestampAndSnapshotChurn)
{
    Store store;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w)
        threads.emplace_back([&, w] {
            // Each thread has its own generator, as mt19937 must not be shared without a lock.
            std::mt19937 random(w);
            for (int n = 0; n < 400; ++n) {
                int key = int(random() % kKeys);
                // The order of the writes among threads is not fixed, so no particular values are
                // expected; the readers only compare two views of one time.
                switch (random() % 3) {
                case 0:
                    store.Put(key, test::bytes(std::to_string(w * 1000 + n)));
                    break;
                case 1:
                    store.Delete(key);
                    break;
                default: {
                    BatchImpl batch(store);
                    batch.Put(key, test::bytes("b" + std::to_string(n)));
                    batch.Delete((key + 1) % kKeys);
                    batch.Commit();
                }
                }
            }
        });
    for (int r = 0; r < 8; ++r)
        threads.emplace_back([&, r] {
            std::mt19937 random(100 + r);
            std::vector<Timestamp> held;
            while (!stop.load()) {
                Timestamp at;
                if (failed(store.GetCurrentTimestamp(at)))
                    continue;
                Snapshot snapshot;
                store.CreateSnapshot(snapshot, at);
                for (int k = 0; k < kKeys; ++k) {
                    // Writers may change the key between these two reads, yet both must give the
                    // value as of `at`.
                    Binary a, b;
                    auto first = answer(store.Get(k, a, at), a);
                    auto second = answer(snapshot.Get(k, b), b);
                    if (first != second)
                        ++mismatches;
                }
                // These calls come after the comparison because Move changes what the snapshot
                // reads. Their results are ignored: they are there to run alongside the writers.
                std::vector<Key> changed;
                snapshot.Last(changed);
                snapshot.Move(true);
                // Keeps up to four Timestamps alive between rounds and drops a random one, so that
                // they are not released in the order they were taken.
                held.push_back(at);
                if (held.size() > 4)
                    held.erase(held.begin() + long(random() % held.size()));
            }
        });
    // Writers fill slots 0 to 7 and end by themselves, but readers loop until `stop` is set.
    // Joining a reader before that would wait forever.
    for (int w = 0; w < 8; ++w)
        threads[size_t(w)].join();
    stop = true;
    for (size_t i = 8; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(mismatches.load(), 0);
    // The joined readers have destroyed their held Timestamps and snapshots, so no old version may
    // remain.
    EXPECT_TRUE(getImpl(store)->GetHistory().empty());
}

} // namespace
} // namespace ZOK
