// A mutex for locks held only for a few instructions by threads that hand messages to
// each other: taking and giving it back free is one atomic step each, a taker that
// finds it held watches it a little before it sleeps, and a plain mutex's collisions
// would each cost two system calls (the wait and the wake-up).
#pragma once

#include <atomic>

namespace ZOK {

// One step of a spin-wait: lets the other hardware thread of the core run meanwhile.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    AdaptiveMutex(AdaptiveMutex const&) = delete;
    AdaptiveMutex& operator=(AdaptiveMutex const&) = delete;

    void lock()
    {
        int expected = kFree;
        if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            LockSlow();
    }
    bool try_lock()
    {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock()
    {
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers)
            WakeOne();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    // Held, and a taker may sleep on it: the one giving it back wakes one.
    static constexpr int kSleepers = 2;

    void LockSlow();
    void WakeOne();

    std::atomic<int> state_{kFree};
};

} // namespace ZOK
