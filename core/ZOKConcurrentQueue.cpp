#include "ZOKConcurrentQueue.h"

#include "ZOKAdaptiveMutex.h"
#include "ZOKPrefetch.h"
#include "ZOKSemaphore.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

namespace ZOK::details {

namespace {

// Items the consumer moves out under one lock: it then hands them out without the
// lock and the counts that the producers touch.
constexpr std::size_t kTakenAtOnce = 64;

} // namespace

struct ConcurrentQueue::Impl {
    AdaptiveMutex mutex;
    Semaphore* semaphore = nullptr;
    std::deque<void*> items;
    std::atomic<bool> stopped{false};
    // Set under the mutex by a push to the front: what the consumer took out goes back
    // behind the front items before it hands out anything more.
    std::atomic<bool> frontPushed{false};
    std::size_t frontCount = 0;
    // The consumer's own: the items it took out, handed from next on, and the counts it
    // took from the semaphore ahead of handing them. Every queued or taken item has one
    // count, in the semaphore or in prepaid.
    std::vector<void*> taken;
    std::size_t next = 0;
    unsigned prepaid = 0;
    // How many taken items are left, for Size and Empty on any thread.
    std::atomic<std::size_t> takenLeft{0};

    bool Add(void* item, bool front)
    {
        // The consumer takes the mutex as soon as it is woken: woken once it is free.
        Semaphore::Wakeup wake;
        std::lock_guard<AdaptiveMutex> lock(mutex);
        if (stopped.load(std::memory_order_relaxed))
            return false;
        if (front)
            items.push_front(item);
        else
            items.push_back(item);
        // An item the consumer would never be woken for is not queued at all.
        if (semaphore && failed(semaphore->Signal(1, wake))) {
            if (front)
                items.pop_front();
            else
                items.pop_back();
            return false;
        }
        if (front) {
            ++frontCount;
            frontPushed.store(true, std::memory_order_release);
        }
        return true;
    }

    // Consumer, under the mutex.
    void Refill()
    {
        if (frontPushed.load(std::memory_order_relaxed)) {
            items.insert(items.begin() + long(frontCount), taken.begin() + long(next), taken.end());
            taken.clear();
            next = 0;
            frontCount = 0;
            frontPushed.store(false, std::memory_order_relaxed);
        }
        if (next == taken.size()) {
            std::size_t n = std::min(kTakenAtOnce, items.size());
            taken.assign(items.begin(), items.begin() + long(n));
            items.erase(items.begin(), items.begin() + long(n));
            next = 0;
            // What the items point to was written on another thread, and the consumer
            // writes it too: the next ones are asked for while it treats this one.
            if (n > 1)
                prefetchForWrite(taken[1]);
        }
        takenLeft.store(taken.size() - next, std::memory_order_relaxed);
    }

    void* Hand()
    {
        if (next == taken.size())
            return nullptr;
        takenLeft.store(taken.size() - next - 1, std::memory_order_relaxed);
        if (next + 2 < taken.size())
            prefetchForWrite(taken[next + 2]);
        return taken[next++];
    }
};

ConcurrentQueue::ConcurrentQueue(bool blocking) : impl_(new Impl)
{
    impl_->taken.reserve(kTakenAtOnce);
    if (blocking)
        impl_->semaphore = new Semaphore;
}

ConcurrentQueue::~ConcurrentQueue()
{
    delete impl_->semaphore;
    delete impl_;
}

bool ConcurrentQueue::Push(void* item) { return impl_->Add(item, false); }

bool ConcurrentQueue::PushMany(void* const* items, std::size_t n)
{
    if (n == 0)
        return true;
    Semaphore::Wakeup wake;
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    if (impl_->stopped.load(std::memory_order_relaxed) || n > UINT_MAX)
        return false;
    impl_->items.insert(impl_->items.end(), items, items + n);
    if (impl_->semaphore && failed(impl_->semaphore->Signal(unsigned(n), wake))) {
        impl_->items.erase(impl_->items.end() - long(n), impl_->items.end());
        return false;
    }
    return true;
}

bool ConcurrentQueue::PushFront(void* item) { return impl_->Add(item, true); }

bool ConcurrentQueue::Pop(void*& item, void (*beforeBlocking)(void*), void* context)
{
    Impl& q = *impl_;
    // Items already taken out go without the lock; their counts are taken several at
    // once (each taken item has one in the semaphore, so there are enough).
    if (q.next < q.taken.size() && !q.frontPushed.load(std::memory_order_acquire) &&
        !q.stopped.load(std::memory_order_acquire)) {
        if (q.semaphore && q.prepaid == 0)
            q.prepaid = q.semaphore->TryTakeUpTo(unsigned(q.taken.size() - q.next));
        if (!q.semaphore || q.prepaid > 0) {
            if (q.semaphore)
                --q.prepaid;
            item = q.Hand();
            return true;
        }
    }
    // Only the consumer drops the semaphore, so reading the pointer unlocked is safe here.
    bool waitFailed = false;
    if (q.semaphore) {
        if (q.prepaid > 0)
            --q.prepaid;
        else
            waitFailed = failed(q.semaphore->Wait(beforeBlocking, context));
    }
    std::lock_guard<AdaptiveMutex> lock(q.mutex);
    // A queue that can no longer wait is stopped rather than spun on: the consumer
    // drains what is left and producers keep their items.
    if (waitFailed)
        q.stopped.store(true);
    q.Refill();
    item = q.Hand();
    if (!q.stopped.load(std::memory_order_relaxed))
        return true;
    delete q.semaphore;
    q.semaphore = nullptr;
    return false;
}

bool ConcurrentQueue::Stop()
{
    Semaphore::Wakeup wake;
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    if (impl_->stopped.load(std::memory_order_relaxed))
        return false;
    if (impl_->semaphore)
        impl_->semaphore->Signal(1, wake);
    impl_->stopped.store(true);
    return true;
}

bool ConcurrentQueue::Empty() const
{
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    return impl_->items.empty() && impl_->takenLeft.load(std::memory_order_relaxed) == 0;
}

std::size_t ConcurrentQueue::Size() const
{
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    return impl_->items.size() + impl_->takenLeft.load(std::memory_order_relaxed);
}

} // namespace ZOK::details
