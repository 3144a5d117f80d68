#include "ZOKConcurrentQueue.h"

#include "ZOKAdaptiveMutex.h"
#include "ZOKSemaphore.h"

#include <climits>
#include <deque>
#include <mutex>

namespace ZOK::details {

struct ConcurrentQueue::Impl {
    AdaptiveMutex mutex;
    Semaphore* semaphore = nullptr;
    std::deque<void*> items;
    bool stopped = false;

    bool Add(void* item, bool front)
    {
        std::lock_guard<AdaptiveMutex> lock(mutex);
        if (stopped)
            return false;
        if (front)
            items.push_front(item);
        else
            items.push_back(item);
        // An item the consumer would never be woken for is not queued at all.
        if (semaphore && failed(semaphore->Signal())) {
            if (front)
                items.pop_front();
            else
                items.pop_back();
            return false;
        }
        return true;
    }
};

ConcurrentQueue::ConcurrentQueue(bool blocking) : impl_(new Impl)
{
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
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    if (impl_->stopped || n > UINT_MAX)
        return false;
    impl_->items.insert(impl_->items.end(), items, items + n);
    if (impl_->semaphore && failed(impl_->semaphore->Signal(unsigned(n)))) {
        impl_->items.erase(impl_->items.end() - long(n), impl_->items.end());
        return false;
    }
    return true;
}

bool ConcurrentQueue::PushFront(void* item) { return impl_->Add(item, true); }

bool ConcurrentQueue::Pop(void*& item, void (*beforeBlocking)(void*), void* context)
{
    // Only the consumer drops the semaphore, so reading the pointer unlocked is safe here.
    bool waitFailed = impl_->semaphore && failed(impl_->semaphore->Wait(beforeBlocking, context));
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    // A queue that can no longer wait is stopped rather than spun on: the consumer
    // drains what is left and producers keep their items.
    if (waitFailed)
        impl_->stopped = true;
    item = nullptr;
    if (!impl_->items.empty()) {
        item = impl_->items.front();
        impl_->items.pop_front();
        // What the next item points to was written on another thread: its fetch can
        // overlap the treatment of this one. (A prefetch never faults, whatever it is.)
        if (!impl_->items.empty())
            __builtin_prefetch(impl_->items.front());
    }
    if (!impl_->stopped)
        return true;
    delete impl_->semaphore;
    impl_->semaphore = nullptr;
    return false;
}

bool ConcurrentQueue::Stop()
{
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    if (impl_->stopped)
        return false;
    if (impl_->semaphore)
        impl_->semaphore->Signal();
    impl_->stopped = true;
    return true;
}

bool ConcurrentQueue::Empty() const
{
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    return impl_->items.empty();
}

std::size_t ConcurrentQueue::Size() const
{
    std::lock_guard<AdaptiveMutex> lock(impl_->mutex);
    return impl_->items.size();
}

} // namespace ZOK::details
