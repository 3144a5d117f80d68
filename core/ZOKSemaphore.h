// Counting semaphore with a timed wait; waiters are served in the order they began to wait.
#pragma once

#include "ZOKAdaptiveMutex.h"
#include "ZOKSpinBudget.h"
#include "ZOKResult.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ZOK {

class Semaphore {
public:
    // How long a waiter watches the count before it blocks is learnt from the past waits
    // of this semaphore, or, for one that each waiting call makes for itself (whose own
    // past is nothing), from those of the waiting thread.
    enum class Watch { kBySemaphore, kByThread };

    explicit Semaphore(Watch watch = Watch::kBySemaphore);
    ~Semaphore();
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // S_OK once the count was taken, E_FAIL when the wait fails.
    Result Wait();
    // The same; beforeBlocking(context) runs once the waiter has watched the count in
    // vain and is about to block (not at all when the count comes in time).
    Result Wait(void (*beforeBlocking)(void*), void* context);
    // S_OK once the count was taken, E_ABORT when the time ran out, E_FAIL otherwise
    // (a negative time included).
    Result TimedWait(int milliseconds);
    // Adds one to the count, handing it to the longest waiter if there is one.
    Result Signal();
    // n signals at once: E_FAIL, none of them given, when the count would overflow.
    Result Signal(unsigned n);

    // A granted waiter's wake-up, left until the Wakeup goes: declared before a lock the
    // waiter takes as soon as it runs, it wakes that waiter once the lock is given back.
    class Wakeup {
    public:
        Wakeup() = default;
        Wakeup(Wakeup const&) = delete;
        Wakeup& operator=(Wakeup const&) = delete;
        ~Wakeup();

    private:
        friend class Semaphore;
        std::atomic<int>* word_ = nullptr;
    };
    // Signal(n), but the first waiter it grants is woken by later.
    Result Signal(unsigned n, Wakeup& later);

    // Threads blocked in a wait right now (a snapshot).
    unsigned Waiting() const;
    // Takes up to n counts at once without waiting, and only while nobody is blocked;
    // how many it took.
    unsigned TryTakeUpTo(unsigned n);

private:
    struct Waiter;
    Result WaitFor(int milliseconds, void (*beforeBlocking)(void*) = nullptr, void* context = nullptr);
    // Takes a count without the mutex while nobody is blocked.
    bool TryTake();
    void Spin(int milliseconds, std::chrono::nanoseconds limit);
    void Unlink(Waiter* w);

    // Guards the queue of blocked waiters. A granted waiter never takes it again: it
    // sleeps on a word of its own, so its wake-up is one system call, not two.
    mutable AdaptiveMutex mutex_;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    // The count in the low 32 bits, the blocked waiters in the high ones: one word, so
    // that a signal which finds nobody blocked is a single atomic step and never touches
    // the semaphore again (its waiter may destroy it as soon as it has the count).
    // Blocked waiters change only under the mutex, and a count is only kept while
    // nobody is blocked.
    std::atomic<uint64_t> state_{0};
    bool created_ = false;
    bool byThread_ = false;
    SpinBudget budget_;
};

} // namespace ZOK
