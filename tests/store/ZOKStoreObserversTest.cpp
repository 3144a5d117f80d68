// Local snapshot observers: each fires at its own period on the "StoreObserver" thread,
// Stop and deletion never wait out a period, and what a callback may not do answers E_FAIL.
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKMessage.h"
#include "ZOKTestStore.h"
#include "ZOKTestWait.h"
#include "ZOKStoreImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZOK {
namespace {

using namespace std::chrono_literals;

// Runs a store's observers from both entrances: a snapshot's own observer, and the remote ones
// that StoreObservers serves through a channel. A test makes a change with Put or Delete, and the
// observer thread finds it at a later period and reports it to a Counting callback or a
// RecordingChannel. Both recorders are read from the test thread while the observer thread may
// still write, hence their atomics and mutexes. The thread itself is checked by name: one while
// some observer is registered, none once the last has gone.
Binary bytesOf(std::string const& text) { return toBinary(text.data(), text.size()); }

// An instance goes to CreateObserver as a raw pointer and is not deleted here, even after a
// refusal. Tests that keep the pointer read it only while the observer is still registered.
class Counting : public SnapshotObserver {
public:
    explicit Counting(std::function<void(Snapshot&, std::vector<Key> const&)> also = nullptr) : also_(std::move(also)) {}
    void OnSnapshotChanged(Snapshot& snapshot, std::vector<Key> const& changed) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            keys.insert(keys.end(), changed.begin(), changed.end());
        }
        // The count goes up after the keys are stored, so a test that sees the call also finds its
        // keys. It goes up before also_ runs, so a count of 1 does not mean that the callback's
        // body has finished.
        calls.fetch_add(1);
        if (also_)
            also_(snapshot, changed);
    }
    std::atomic<int> calls{0};
    std::mutex lock;
    std::vector<Key> keys;

private:
    std::function<void(Snapshot&, std::vector<Key> const&)> also_;
};

// Reads the comm file of the entries in /proc/self/task, where Linux lists the threads of this
// process. The kernel keeps at most 15 characters of a thread name, and the 13 of "StoreObserver"
// fit whole.
int threadsNamed(char const* name)
{
    int found = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string line;
        // A thread that ends between the listing and the open has no readable comm and is not
        // counted.
        if (std::getline(comm, line) && line == name)
            ++found;
    }
    if (tasks)
        closedir(tasks);
    return found;
}

class StoreObserversTest : public test::StoreLeakTest {};

TEST_F(StoreObserversTest, EachObserverFiresAtItsOwnPeriod)
{
    Store store;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Four keys keep changing about every 2 ms, so both observers have news at their
            // periods; without changes they would not be called.
            store.Put(Key(i % 4), bytesOf(std::to_string(i)));
            std::this_thread::sleep_for(2ms);
        }
    });
    Snapshot fast, slow;
    ASSERT_EQ(store.CreateSnapshot(fast), S_OK);
    ASSERT_EQ(store.CreateSnapshot(slow), S_OK);
    auto* fastObserver = new Counting();
    auto* slowObserver = new Counting();
    // The slow observer is registered first, so the fast one arrives when the thread may already
    // be waiting out 0.4 s and has to cut that wait short.
    ASSERT_EQ(slow.CreateObserver(slowObserver, 0.4), S_OK);
    ASSERT_EQ(fast.CreateObserver(fastObserver, 0.03), S_OK);
    EXPECT_EQ(threadsNamed("StoreObserver"), 1);
    std::this_thread::sleep_for(900ms);
    // In 900 ms a period of 0.03 s fits 30 times and one of 0.4 s twice; the bounds of 8 and of 1
    // to 3 leave room for a loaded machine.
    int const fastCalls = fastObserver->calls.load();
    int const slowCalls = slowObserver->calls.load();
    stop = true;
    writer.join();
    // At the longer rhythm the fast one would fire about three times.
    EXPECT_GE(fastCalls, 8);
    EXPECT_GE(slowCalls, 1);
    EXPECT_LE(slowCalls, 3);
    // The observer is still registered, so its thread may be adding keys at this moment.
    std::lock_guard<std::mutex> guard(fastObserver->lock);
    EXPECT_FALSE(fastObserver->keys.empty());
}

TEST_F(StoreObserversTest, StopAndDeletionDoNotWaitOutAPeriod)
{
    Store store;
    {
        Snapshot snapshot;
        ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
        ASSERT_EQ(snapshot.CreateObserver(new Counting(), 3600), S_OK);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(snapshot.DeleteObserver(), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        // The thread has ended by the time DeleteObserver returns, not some moment later.
        EXPECT_EQ(threadsNamed("StoreObserver"), 0);
    }
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    // A period of ages saturates the wait instead of overflowing it.
    ASSERT_EQ(snapshot.CreateObserver(new Counting(), 1e300), S_OK);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(store.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(threadsNamed("StoreObserver"), 0);
    // Stop also takes the observer off the snapshot, which is itself still alive here.
    EXPECT_EQ(getImpl(snapshot)->GetObserver(), nullptr);
}

TEST_F(StoreObserversTest, EdgeCases)
{
    Store store;
    ASSERT_EQ(store.Put(Key(1), bytesOf("a")), S_OK);
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    // NaN compares false with any number, so a plain test for period <= 0 would let it pass, and
    // infinity would pass it too.
    for (double period : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(period);
        EXPECT_EQ(snapshot.CreateObserver(new Counting(), period), E_FAIL);
        // A refused creation must leave the snapshot free: it takes one observer at a time, and
        // the valid creation after the loop depends on that.
        EXPECT_EQ(getImpl(snapshot)->GetObserver(), nullptr);
    }
    auto* observer = new Counting();
    ASSERT_EQ(snapshot.CreateObserver(observer, 0.01), S_OK);
    EXPECT_EQ(snapshot.CreateObserver(new Counting(), 0.01), E_FAIL);
    // Already at the current time: nothing to tell.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(observer->calls.load(), 0);
    ASSERT_EQ(store.Put(Key(2), bytesOf("b")), S_OK);
    // One change gives one call. The snapshot has then moved to the new time, so the next 10 ms
    // periods find nothing more to tell.
    ASSERT_TRUE(test::waitUntil([&] { return observer->calls.load() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> guard(observer->lock);
        EXPECT_EQ(observer->keys, std::vector<Key>{Key(2)});
    }
    Binary value;
    // Key 2 was written after the snapshot was taken; reading it shows that the observer moved the
    // snapshot itself forward.
    EXPECT_EQ(snapshot.Get(Key(2), value), S_OK);
    StoreImpl& engine = *getImpl(store);
    EXPECT_EQ(engine.Observers().Delete(*getImpl(snapshot)), S_OK);
    EXPECT_EQ(engine.Observers().Delete(*getImpl(snapshot)), E_FAIL);
    EXPECT_EQ(threadsNamed("StoreObserver"), 0);
}

TEST_F(StoreObserversTest, ACallbackCannotCreateOrDeleteObserversOfItsStore)
{
    Store store;
    Snapshot other;
    ASSERT_EQ(store.CreateSnapshot(other), S_OK);
    // The value 1 marks a call not yet made. Both are atomic because the observer thread writes
    // them and the test thread polls them.
    std::atomic<int> createResult{1}, deleteResult{1};
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    auto* observer = new Counting([&](Snapshot& self, std::vector<Key> const&) {
        // The other snapshot has no observer yet, so this refusal cannot come from the limit of
        // one observer for a snapshot.
        createResult = other.CreateObserver(new Counting(), 1);
        deleteResult = self.DeleteObserver();
    });
    ASSERT_EQ(snapshot.CreateObserver(observer, 0.01), S_OK);
    ASSERT_EQ(store.Put(Key(3), bytesOf("c")), S_OK);
    ASSERT_TRUE(test::waitUntil([&] { return observer->calls.load() >= 1; }, 5000));
    // The call count rises before the lambda runs, so it is not enough to wait for. deleteResult
    // is written last, and once it changes both results are there.
    ASSERT_TRUE(test::waitUntil([&] { return deleteResult.load() != 1; }, 5000));
    EXPECT_EQ(createResult.load(), E_FAIL);
    EXPECT_EQ(deleteResult.load(), E_FAIL);
    EXPECT_EQ(snapshot.DeleteObserver(), S_OK);
}

// The observer thread moves the snapshot while its owner reads it.
TEST_F(StoreObserversTest, AnObservedSnapshotIsReadWhileTheObserverMovesIt)
{
    Store store;
    Snapshot snapshot;
    ASSERT_EQ(store.CreateSnapshot(snapshot), S_OK);
    ASSERT_EQ(snapshot.CreateObserver(new Counting(), 0.001), S_OK);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            store.Put(Key(i % 8), bytesOf(std::string(16, char('a' + i % 26))));
    });
    for (int i = 0; i < 20000; ++i) {
        Binary value;
        Result rc = snapshot.Get(Key(i % 8), value);
        // S_FALSE is the answer for a key the writer has not reached yet.
        ASSERT_TRUE(rc == S_OK || rc == S_FALSE);
        if (rc == S_OK) {
            ASSERT_EQ(value.GetSize(), 16u);
        }
    }
    stop = true;
    writer.join();
}

// A channel that records what it is sent, and fails the sends it is told to.
class RecordingChannel : public ObserverChannel {
public:
    // Shared between the test and its channels: a registered channel is given away by unique_ptr,
    // while the test goes on reading what was sent.
    struct Log {
        std::mutex lock;
        std::vector<std::string> sent;
        std::atomic<int> failures{0};
        std::atomic<int> attempts{0};
    };
    RecordingChannel(std::shared_ptr<Log> log, int id) : log_(std::move(log)), id_(id) {}
    Result Send(Binary const& notification) override
    {
        log_->attempts.fetch_add(1);
        if (log_->failures.load() > 0) {
            log_->failures.fetch_sub(1);
            return E_FAIL;
        }
        std::lock_guard<std::mutex> guard(log_->lock);
        log_->sent.emplace_back(notification.GetData(), notification.GetSize());
        return S_OK;
    }
    // Compares identifiers, not objects, so a temporary channel built with the same id can name a
    // registered one when it is to be deleted.
    bool IsSame(ObserverChannel const& other) const override
    {
        auto const* recording = dynamic_cast<RecordingChannel const*>(&other);
        return recording && recording->id_ == id_;
    }

private:
    std::shared_ptr<Log> log_;
    int id_;
};

// Builds the snapshot that CreateRemote takes ownership of, with the time and keys of a local one
// that dies on return.
std::unique_ptr<SnapshotImpl> copyAtNow(Store& store)
{
    Snapshot snapshot;
    EXPECT_EQ(store.CreateSnapshot(snapshot), S_OK);
    auto copy = std::make_unique<SnapshotImpl>();
    copy->SetStore(getImpl(store));
    copy->SetTimestampValue(getImpl(snapshot)->GetTimestampValue());
    for (auto const& [key, value] : getImpl(snapshot)->GetKeyIndex()) {
        // The copy needs its own reference to each value, since the local snapshot goes away; a
        // null entry has none to take.
        if (value)
            value->AddRef();
        insertKeyIndex(copy->GetKeyIndex(), key, value);
    }
    return copy;
}

TEST_F(StoreObserversTest, RemoteNotificationsCarryTheChangedKeysAndComeAgainWhenNotSent)
{
    Store store;
    ASSERT_EQ(store.Put(Key(1), bytesOf("one")), S_OK);
    ASSERT_EQ(store.Put(Key(2), bytesOf("two")), S_OK);
    StoreObservers& observers = getImpl(store)->Observers();
    auto log = std::make_shared<RecordingChannel::Log>();
    // The first send is refused, so the changes can only reach the log through a later one.
    log->failures = 1;
    ASSERT_EQ(observers.CreateRemote(std::make_unique<RecordingChannel>(log, 1), 7, copyAtNow(store), 0.01), S_OK);
    ASSERT_EQ(store.Put(Key(1), bytesOf("uno")), S_OK);
    ASSERT_EQ(store.Delete(Key(2)), S_OK);
    Timestamp now;
    ASSERT_EQ(store.GetCurrentTimestamp(now), S_OK);
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> guard(log->lock);
        return !log->sent.empty();
    }, 5000));
    EXPECT_GE(log->attempts.load(), 2); // the failed send came again
    {
        std::lock_guard<std::mutex> guard(log->lock);
        // Marker, observer 7 in 4 bytes and the time in 8 make 13 bytes; key 1 with length 3 and
        // "uno" adds 19, and deleted key 2 with eight 0xff bytes adds 16: 48 in all. No count is
        // sent.
        EXPECT_EQ(log->sent[0], "\x28" + test::le32(7) + test::le64(getImpl(now)->GetValue().Time()) + test::le64(1) +
                                    test::le64(3) + "uno" + test::le64(2) + std::string(8, '\xff'));
    }
    EXPECT_EQ(observers.DeleteRemote(RecordingChannel(log, 1), 7), S_OK);
    EXPECT_EQ(observers.DeleteRemote(RecordingChannel(log, 1), 7), E_FAIL);
    EXPECT_EQ(threadsNamed("StoreObserver"), 0);
}

TEST_F(StoreObserversTest, AChannelThatGoesLosesAllItsObservers)
{
    Store store;
    StoreObservers& observers = getImpl(store)->Observers();
    auto log = std::make_shared<RecordingChannel::Log>();
    for (uint32_t id : {1u, 2u, 3u})
        ASSERT_EQ(observers.CreateRemote(std::make_unique<RecordingChannel>(log, 5), id, copyAtNow(store), 10), S_OK);
    // The same channel and identifier again: one entry.
    ASSERT_EQ(observers.CreateRemote(std::make_unique<RecordingChannel>(log, 5), 2, copyAtNow(store), 10), S_OK);
    // Identifier 1 is already used on channel 5; on channel 6 it is a separate observer, and it
    // must survive the removal below.
    ASSERT_EQ(observers.CreateRemote(std::make_unique<RecordingChannel>(log, 6), 1, copyAtNow(store), 10), S_OK);
    EXPECT_EQ(observers.DeleteRemotes(RecordingChannel(log, 5)), S_OK);
    EXPECT_EQ(observers.DeleteRemote(RecordingChannel(log, 5), 2), E_FAIL);
    EXPECT_EQ(observers.DeleteRemotes(RecordingChannel(log, 5)), E_FAIL);
    // The observer of channel 6 still keeps the thread running.
    EXPECT_EQ(threadsNamed("StoreObserver"), 1);
    EXPECT_EQ(observers.DeleteRemote(RecordingChannel(log, 6), 1), S_OK);
    EXPECT_EQ(threadsNamed("StoreObserver"), 0);
}

} // namespace
} // namespace ZOK
