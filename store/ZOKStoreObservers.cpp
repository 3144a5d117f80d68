#include "ZOKStoreObservers.h"

#include "ZOKSnapshotImpl.h"
#include "ZOKStoreImpl.h"
#include "ZOKTask.h"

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
    if (!std::isfinite(period) || period <= 0 || OnObserverThread())
        return E_FAIL;
    auto const length = period >= std::chrono::duration<double>(kLongestWait).count()
                            ? Clock::duration(kLongestWait)
                            : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
    {
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        bool const known = std::any_of(entries_.begin(), entries_.end(),
                                       [&](Entry const& e) { return e.snapshot == &snapshot; });
        if (!known)
            entries_.push_back({handle, &snapshot, std::max(length, Clock::duration(kShortestWait)),
                                Clock::now() + length});
    }
    std::lock_guard<std::mutex> guard(threadLock_);
    if (!thread_.joinable()) {
        {
            std::lock_guard<std::mutex> wake(wakeLock_);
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
    if (OnObserverThread())
        return E_FAIL;
    bool empty = false;
    {
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](Entry const& e) { return e.snapshot == &snapshot; });
        if (it == entries_.end())
            return E_FAIL;
        entries_.erase(it);
        empty = entries_.empty();
    }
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
    JoinThread(false);
    std::vector<Entry> entries;
    {
        ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kWrite);
        entries.swap(entries_);
    }
    for (Entry const& entry : entries)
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
        Clock::time_point next = Pass(Clock::now());
        std::unique_lock<std::mutex> hold(wakeLock_);
        next = std::max(next, Clock::now() + kShortestWait);
        next = std::min(next, Clock::now() + kLongestWait);
        wake_.wait_until(hold, next, [this] { return stopping_ || changed_; });
        changed_ = false;
        if (stopping_)
            break;
    }
    threadId_.store(std::thread::id());
}

StoreObservers::Clock::time_point StoreObservers::Pass(Clock::time_point now)
{
    Clock::time_point next = now + kLongestWait;
    ScopedReaderWriterLock hold(lock_, ScopedReaderWriterLock::kRead);
    for (Entry& entry : entries_) {
        if (entry.due > now) {
            next = std::min(next, entry.due);
            continue;
        }
        // Each observer keeps its own rhythm: the next time is a period after this one.
        entry.due = now + entry.period;
        next = std::min(next, entry.due);
        std::vector<Key> changed;
        if (store_.LastSnapshot(*entry.snapshot, changed) != S_OK || changed.empty())
            continue;
        if (SnapshotObserver* observer = entry.snapshot->GetObserver())
            observer->OnSnapshotChanged(*entry.handle, changed);
    }
    return next;
}

} // namespace ZOK
