/*
 * Tells observers which keys of a store changed, from one thread that starts with the first
 * observer and ends with the last. Add lists an entry and starts or wakes the thread; Run
 * alternates a pass over the due entries with a sleep until the next due time; Remove and Stop
 * take entries out and join the thread. A local observer gets a callback, a remote one a message
 * on its channel. Where both are needed, threadLock_ is taken before lock_.
 */
#include "ZOKStoreObservers.h"

#include "ZOKSnapshotImpl.h"
#include "ZOKStoreImpl.h"
#include "ZOKTask.h"
#include "ZOKBinaryWriter.h"
#include "ZOKStoreProtocol.h"

#include <algorithm>
#include <cmath>

namespace ZOK {

namespace {

// Waits longer than this are taken in steps: a period of years must not overflow a clock.
constexpr auto kLongestWait = std::chrono::hours(24);
constexpr auto kShortestWait = std::chrono::milliseconds(1);

} // namespace

Result StoreObservers::Create(Snapshot* handle, SnapshotImpl& snapshot, double period)
{
    return Add(Entry{handle, &snapshot, nullptr, {}, {}}, period);
}

Result StoreObservers::CreateRemote(std::unique_ptr<ObserverChannel> channel, uint32_t identifier,
                                    std::unique_ptr<SnapshotImpl> snapshot, double period)
{
    if (!channel || !snapshot)
        return E_FAIL;
    SnapshotImpl* watched = snapshot.get();
    auto remote = std::make_shared<Remote>(Remote{std::move(channel), std::move(snapshot), identifier});
    return Add(Entry{nullptr, watched, std::move(remote), {}, {}}, period);
}

Result StoreObservers::Add(Entry entry, double period)
{
    if (!std::isfinite(period) || period <= 0 || OnObserverThread())
        return E_FAIL;
    // Compared as seconds in a double before the cast: a period of 1e12 s becomes 86400 s here,
    // where converting it first could overflow the clock's ticks.
    auto const length = period >= std::chrono::duration<double>(kLongestWait).count()
                            ? Clock::duration(kLongestWait)
                            : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    entry.period = std::max(length, Clock::duration(kShortestWait));
    entry.due = Clock::now() + entry.period;
    {
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        // Two remote observers are compared by identifier and channel, since each brings its own
        // snapshot copy; other pairs are compared by snapshot address.
        bool const known = std::any_of(entries_.begin(), entries_.end(), [&](Entry const& e) {
            if (!e.remote || !entry.remote)
                return e.snapshot == entry.snapshot;
            return e.remote->identifier == entry.remote->identifier &&
                   e.remote->channel->IsSame(*entry.remote->channel);
        });
        if (!known)
            entries_.push_back(std::move(entry));
    }
    // The entry is listed before the thread is looked at. A JoinThread running meanwhile either
    // finds it and keeps the thread, or has already joined the thread, which is then started anew
    // here.
    std::lock_guard<std::mutex> guard(threadLock_);
    if (!thread_.joinable()) {
        {
            std::lock_guard<std::mutex> wake(wakeLock_);
            // The last JoinThread left this true, and a new thread would quit after its first
            // pass.
            stopping_ = false;
        }
        thread_ = std::thread([this] { Run(); });
        setThreadName(thread_, "StoreObserver");
    } else {
        Wake(false);
    }
    return S_OK;
}

Result StoreObservers::Delete(SnapshotImpl const& snapshot)
{
    return Remove([&](Entry const& e) { return !e.remote && e.snapshot == &snapshot; }, false);
}

Result StoreObservers::DeleteRemote(ObserverChannel const& channel, uint32_t identifier)
{
    return Remove([&](Entry const& e) {
        return e.remote && e.remote->identifier == identifier && e.remote->channel->IsSame(channel);
    }, false);
}

Result StoreObservers::DeleteRemotes(ObserverChannel const& channel)
{
    return Remove([&](Entry const& e) { return e.remote && e.remote->channel->IsSame(channel); }, true);
}

Result StoreObservers::Remove(std::function<bool(Entry const&)> const& matches, bool all)
{
    if (OnObserverThread())
        return E_FAIL;
    bool empty = false;
    std::vector<Entry> removed; // remote copies and channels go after the lock
    {
        // Waits for a running pass to end, so once Remove returns no callback for the removed
        // entry is under way.
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (matches(*it) && (all || removed.empty())) {
                removed.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        empty = entries_.empty();
    }
    if (removed.empty())
        return E_FAIL;
    if (empty)
        JoinThread(true);
    else
        Wake(false);
    return S_OK;
}

void StoreObservers::Stop()
{
    if (OnObserverThread())
        return;
    // With the thread gone no pass uses the entries, so the local observers can be freed; remote
    // ones go with their entries.
    JoinThread(false);
    std::vector<Entry> entries;
    {
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        entries.swap(entries_);
    }
    for (Entry const& entry : entries)
        if (!entry.remote)
            entry.snapshot->FreeObserver();
}

void StoreObservers::Wake(bool stop)
{
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        changed_ = true;
        if (stop)
            stopping_ = true;
    }
    wake_.notify_all();
}

void StoreObservers::JoinThread(bool onlyWhenEmpty)
{
    std::lock_guard<std::mutex> guard(threadLock_);
    if (!thread_.joinable())
        return;
    if (onlyWhenEmpty) {
        // A Create since the list emptied keeps the thread.
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kRead);
        if (!entries_.empty())
            return;
    }
    Wake(true);
    thread_.join();
}

void StoreObservers::Run()
{
    threadId_.store(std::this_thread::get_id());
    for (;;) {
        // The pass runs without wakeLock_. A Wake during it leaves changed_ set, so the wait below
        // returns at once and the list is looked at again.
        Clock::time_point next = Pass(Clock::now());
        std::unique_lock<std::mutex> hold(wakeLock_);
        next = std::max(next, Clock::now() + kShortestWait);
        next = std::min(next, Clock::now() + kLongestWait);
        wake_.wait_until(hold, next, [this] { return stopping_ || changed_; });
        changed_ = false;
        if (stopping_)
            break;
    }
    // Thread ids can be reused, and a stale one would make a later caller look like the observer
    // thread.
    threadId_.store(std::thread::id());
}

StoreObservers::Clock::time_point StoreObservers::Pass(Clock::time_point now)
{
    Clock::time_point next = now + kLongestWait;
    ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kRead);
    // The loop writes due under a read lock, which works because only this thread touches it once
    // the entry is listed.
    for (Entry& entry : entries_) {
        if (entry.due > now) {
            next = std::min(next, entry.due);
            continue;
        }
        // Each observer keeps its own rhythm: the next time is a period after this one.
        entry.due = now + entry.period;
        next = std::min(next, entry.due);
        if (entry.remote) {
            NotifyRemote(*entry.remote);
            continue;
        }
        std::vector<Key> changed;
        if (store_.LastSnapshot(*entry.snapshot, changed) != S_OK || changed.empty())
            continue;
        if (SnapshotObserver* observer = entry.snapshot->GetObserver())
            observer->OnSnapshotChanged(*entry.handle, changed);
    }
    return next;
}

void StoreObservers::NotifyRemote(Remote& remote)
{
    SnapshotImpl& snapshot = *remote.snapshot;
    StoreImpl::ScopedLock lock(store_, StoreImpl::ScopedLock::kWrite);
    if (!store_.IsMaster())
        return;
    // The state before the move, put back when the notification does not go out.
    KeyIndex before = snapshot.GetKeyIndex();
    // The copy shares its pointers with the snapshot's index, so it needs references of its own to
    // outlive values that the move may release.
    addRefKeyIndex(before);
    TimestampValue reached;
    std::vector<Key> changed;
    Result rc = store_.MasterLastSnapshot(snapshot.GetTimestampValue(), snapshot.GetKeyIndex(),
                                          snapshot.IsFullSnapshot(), reached, changed, false);
    // Having nothing to tell counts as sent, so the copy is dropped. The time then moves on only
    // if rc is S_OK, even with no key changed.
    bool sent = rc != S_OK || changed.empty();
    if (!sent) {
        KeyIndex const& index = snapshot.GetKeyIndex();
        KeyIndex run;
        // The run borrows its pointers without a reference, as it is used only while the store
        // lock is held. A changed key that the index lacks is left out.
        for (Key key : changed)
            if (auto it = index.find(key.Get()); it != index.end())
                run.emplace(it->first, it->second);
        BinaryWriter writer(13);
        sent = succeeded(StoreReply::WriteNotification(writer, remote.identifier, reached.Time(), run)) &&
               succeeded(remote.channel->Send(writer.CreateBinary(true)));
    }
    if (sent) {
        releaseKeyIndex(before);
        if (rc == S_OK)
            snapshot.SetTimestampValue(reached);
        return;
    }
    // Undo: the moved index gives up its references and the copy hands over those it took, so
    // index and time agree again.
    releaseKeyIndex(snapshot.GetKeyIndex());
    snapshot.GetKeyIndex() = std::move(before);
}

} // namespace ZOK
