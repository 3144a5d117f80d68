// The local observers of one store's snapshots and the "StoreObserver" thread that tells
// each, at its own period, which keys changed since its snapshot's time, then moves the
// snapshot to the current time.
//
// Thread safety: Create, Delete and Stop come from any thread but the observer thread
// (which answers E_FAIL to them, as from inside OnSnapshotChanged they would deadlock).
// The list is guarded by lock_, taken before the store lock; the thread holds it for
// reading for a whole pass. The thread sleeps until the earliest due time, on a wait that
// Create, Delete and Stop end at once.
#pragma once

#include "ZOKReaderWriterMutex.h"
#include "ZOKResult.h"

#include <cstdint>
#include <memory>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ZOK {

class Snapshot;
class SnapshotImpl;
class StoreImpl;

class Binary;

// Where a remote observer's notifications (opcode 40) go: the channel of the request
// that created it. Two observers are the same when their channels are the same and their
// identifiers equal.
class ObserverChannel {
public:
    virtual ~ObserverChannel() = default;
    virtual Result Send(Binary const& notification) = 0;
    virtual bool IsSame(ObserverChannel const& other) const = 0;
};

class StoreObservers {
public:
    explicit StoreObservers(StoreImpl& store) : store_(store) {}
    ~StoreObservers() { Stop(); }
    StoreObservers(StoreObservers const&) = delete;
    StoreObservers& operator=(StoreObservers const&) = delete;

    // Watches snapshot every period seconds; the same snapshot twice keeps the first.
    // E_FAIL for a period that is not a finite number above 0, or on the observer thread.
    Result Create(Snapshot* handle, SnapshotImpl& snapshot, double period);
    // S_OK when the snapshot's observer was removed, E_FAIL when none was or on the
    // observer thread. The thread ends with the last observer.
    Result Delete(SnapshotImpl const& snapshot);
    // A remote observer of a snapshot copy it owns; the same observer twice keeps the
    // first. A notification that cannot be written whole or sent is not counted as sent:
    // its snapshot keeps its time, so the same changes come at the next pass.
    Result CreateRemote(std::unique_ptr<ObserverChannel> channel, uint32_t identifier,
                        std::unique_ptr<SnapshotImpl> snapshot, double period);
    Result DeleteRemote(ObserverChannel const& channel, uint32_t identifier);
    // Every remote observer of the channel: S_OK when one was removed, else E_FAIL.
    Result DeleteRemotes(ObserverChannel const& channel);
    // Ends the thread and frees every observer.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;

    struct Remote {
        std::unique_ptr<ObserverChannel> channel;
        std::unique_ptr<SnapshotImpl> snapshot;
        uint32_t identifier;
    };
    struct Entry {
        Snapshot* handle;        // null for a remote observer
        SnapshotImpl* snapshot;  // the user's, or the remote's own copy
        std::shared_ptr<Remote> remote;
        Clock::duration period;
        Clock::time_point due;
    };

    Result Add(Entry entry, double period);
    // Removes the entries that match; the thread ends with the last.
    Result Remove(std::function<bool(Entry const&)> const& matches, bool all);
    // One remote observer's turn: changes computed, written and sent under the store lock.
    void NotifyRemote(Remote& remote);

    bool OnObserverThread() const { return std::this_thread::get_id() == threadId_; }
    void Run();
    // One pass over the due observers; the earliest next due time.
    Clock::time_point Pass(Clock::time_point now);
    // Wakes the thread, to stop or to look at the list again.
    void Wake(bool stop);
    // Ends and joins the thread (onlyWhenEmpty: unless an observer came meanwhile).
    // REQUIRES: not the observer thread, lock_ not held.
    void JoinThread(bool onlyWhenEmpty);

    StoreImpl& store_;
    ReaderWriterMutex lock_;
    std::vector<Entry> entries_; // guarded by lock_
    std::mutex threadLock_;      // the thread's start and end
    std::thread thread_;         // guarded by threadLock_
    std::atomic<std::thread::id> threadId_{}; // the running thread's, else none
    std::mutex wakeLock_;
    std::condition_variable wake_;
    bool stopping_ = false; // guarded by wakeLock_
    bool changed_ = false;  // guarded by wakeLock_
};

} // namespace ZOK
