#include "ZOKAdaptiveMutex.h"

#include "ZOKFutex.h"

namespace ZOK {

namespace {

// About a microsecond: longer than the lock is ever held by a running thread.
constexpr int kSpins = 100;

} // namespace

void AdaptiveMutex::LockSlow()
{
    for (int i = 0; i < kSpins; ++i) {
        int s = state_.load(std::memory_order_relaxed);
        if (s == kFree) {
            if (state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        } else if (s == kSleepers) {
            break;
        }
        cpuRelax();
    }
    // From here on whoever holds it is told that somebody may sleep (it then wakes one on
    // giving it back); the mutex is ours when the exchange finds it free.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree)
        futexWait(&state_, kSleepers);
}

void AdaptiveMutex::WakeOne() { futexWake(&state_, 1); }

} // namespace ZOK
