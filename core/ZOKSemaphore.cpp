#include "ZOKSemaphore.h"

#include "ZOKFutex.h"
#include "ZOKSpinBudget.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace ZOK {

namespace {

// Deadlines are read on the monotonic clock, so setting the wall clock neither shortens
// nor stretches a wait.
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;

bool deadlineAfter(int milliseconds, timespec& deadline)
{
    if (clock_gettime(kWaitClock, &deadline) != 0)
        return false;
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return true;
}

constexpr uint64_t kOneBlocked = uint64_t(1) << 32;
constexpr uint64_t kCountMask = kOneBlocked - 1;


} // namespace

unsigned Semaphore::TryTakeUpTo(unsigned n)
{
    uint64_t s = state_.load();
    while ((s & kCountMask) && !(s >> 32)) {
        unsigned take = unsigned(std::min<uint64_t>(s & kCountMask, n));
        if (state_.compare_exchange_weak(s, s - take))
            return take;
    }
    return 0;
}

bool Semaphore::TryTake()
{
    uint64_t s = state_.load();
    while ((s & kCountMask) && !(s >> 32))
        if (state_.compare_exchange_weak(s, s - 1))
            return true;
    return false;
}

// A waiter watches the count a while before it blocks: a hand-over between two busy
// threads (the engine's threads pass every message on this way) then costs a cache line
// instead of a futex wake-up and a context switch.
void Semaphore::Spin(int milliseconds, std::chrono::nanoseconds limit)
{
    if (limit.count() == 0)
        return;
    if (milliseconds > 0)
        limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::milliseconds(milliseconds));
    auto const start = std::chrono::steady_clock::now();
    auto const end = start + limit;
    WatchPace pace(start);
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            // Someone is blocked already: the count is theirs, and so is the turn.
            uint64_t s = state_.load(std::memory_order_relaxed);
            if (s >> 32 || (s & kCountMask))
                return;
            cpuRelax();
        }
        auto const now = std::chrono::steady_clock::now();
        if (now >= end || !pace.Look(now))
            return;
    }
}

// One per blocked thread, on that thread's stack: Signal hands the count straight to the
// head, so a late arrival can never overtake a thread that is already waiting.
struct Semaphore::Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    // Queued: under the mutex. Granted: set by the signaller once it has let go of the
    // semaphore, for the waiter may destroy it as soon as it sees the grant.
    bool queued = true;
    std::atomic<int> granted{0};
};

namespace {

// The waits of one thread on semaphores that waiting calls make for themselves.
struct ThreadWaits {
    SpinBudget budget;
    std::chrono::steady_clock::time_point lastEnd;
};

thread_local ThreadWaits threadWaits;

} // namespace

Semaphore::Semaphore(Watch watch) : byThread_(watch == Watch::kByThread) { created_ = true; }

Semaphore::~Semaphore() = default;

Result Semaphore::Wait() { return WaitFor(-1); }

Result Semaphore::Wait(void (*beforeBlocking)(void*), void* context) { return WaitFor(-1, beforeBlocking, context); }

Result Semaphore::TimedWait(int milliseconds)
{
    if (milliseconds < 0)
        return E_FAIL;
    return WaitFor(milliseconds);
}

void Semaphore::Unlink(Waiter* w)
{
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
}

// milliseconds < 0: no time limit.
Result Semaphore::WaitFor(int milliseconds, void (*beforeBlocking)(void*), void* context)
{
    if (!created_)
        return E_FAIL;
    if (TryTake())
        return S_OK;
    if (milliseconds == 0)
        return E_ABORT;
    timespec deadline{};
    if (milliseconds > 0 && !deadlineAfter(milliseconds, deadline))
        return E_FAIL;
    auto const start = std::chrono::steady_clock::now();
    ThreadWaits* mine = byThread_ ? &threadWaits : nullptr;
    SpinBudget& budget = mine ? mine->budget : budget_;
    std::chrono::nanoseconds watch = budget.Next();
    // A thread that went a while without waiting is in no busy exchange: what it waits
    // for now is no hand-over about to come.
    if (mine && start - mine->lastEnd > SpinBudget::kLong)
        watch = std::min<std::chrono::nanoseconds>(watch, SpinBudget::kShort);
    auto ended = [&](bool came) {
        auto const end = std::chrono::steady_clock::now();
        if (came)
            budget.Waited(end - start);
        else
            budget.GaveUp();
        if (mine)
            mine->lastEnd = end;
    };
    auto came = [&] {
        ended(true);
        return S_OK;
    };
    Spin(milliseconds, watch);
    if (TryTake())
        return came();
    if (beforeBlocking) {
        beforeBlocking(context);
        if (TryTake())
            return came();
    }
    Waiter w;
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        // Either the count is free to take (nobody queued before us), or this waiter is
        // counted as blocked: a signal in between makes the exchange fail and look again.
        uint64_t s = state_.load();
        for (;;) {
            uint64_t next = (s & kCountMask) && !head_ ? s - 1 : s + kOneBlocked;
            if (state_.compare_exchange_weak(s, next))
                break;
        }
        if ((s & kCountMask) && !head_)
            return came();
        w.prev = tail_;
        (tail_ ? tail_->next : head_) = &w;
        tail_ = &w;
    }
    timespec const* until = milliseconds < 0 ? nullptr : &deadline;
    while (!w.granted.load(std::memory_order_acquire)) {
        // A signal to the thread or a spurious return looks again, with the same deadline.
        if (futexWait(&w.granted, 0, until) != ETIMEDOUT)
            continue;
        {
            std::lock_guard<AdaptiveMutex> lock(mutex_);
            if (w.queued) {
                Unlink(&w);
                state_.fetch_sub(kOneBlocked);
                ended(false);
                return E_ABORT;
            }
        }
        // Taken off the queue by a signal that has yet to say so: its grant is on the way.
        until = nullptr;
    }
    return came();
}

Result Semaphore::Signal() { return Signal(1); }

Result Semaphore::Signal(unsigned n)
{
    Wakeup now;
    return Signal(n, now);
}

Semaphore::Wakeup::~Wakeup()
{
    if (word_)
        futexWake(word_, 1);
}

Result Semaphore::Signal(unsigned n, Wakeup& later)
{
    if (!created_)
        return E_FAIL;
    if (n == 0)
        return S_OK;
    uint64_t s = state_.load();
    while (!(s >> 32)) {
        if ((s & kCountMask) > kCountMask - n)
            return E_FAIL;
        if (state_.compare_exchange_weak(s, s + n))
            return S_OK;
    }
    // Somebody is blocked: take the longest waiters off the queue under the mutex, then
    // grant them once it is given back (a granted waiter may destroy the semaphore).
    Result result = S_OK;
    Waiter* granted = nullptr;
    {
        std::lock_guard<AdaptiveMutex> lock(mutex_);
        Waiter** last = &granted;
        for (; n && head_; --n) {
            Waiter* w = head_;
            Unlink(w);
            state_.fetch_sub(kOneBlocked);
            *last = w;
            last = &w->next;
        }
        // What is left (the blocked ones may have given up in the meantime) is counted.
        if (n && (state_.load() & kCountMask) > kCountMask - n)
            result = E_FAIL;
        else if (n)
            state_.fetch_add(n);
    }
    while (granted) {
        Waiter* next = granted->next;
        std::atomic<int>* word = &granted->granted;
        word->store(1, std::memory_order_release);
        if (later.word_)
            futexWake(word, 1);
        else
            later.word_ = word;
        granted = next;
    }
    return result;
}

unsigned Semaphore::Waiting() const { return created_ ? unsigned(state_.load() >> 32) : 0; }

} // namespace ZOK
