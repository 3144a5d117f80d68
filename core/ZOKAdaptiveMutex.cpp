#include "ZOKAdaptiveMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZOK {

namespace {

// About a microsecond: longer than the lock is ever held by a running thread.
constexpr int kSpins = 100;

// The futex word is the atomic's own int.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

long futex(std::atomic<int>* word, int op, int value)
{
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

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
        futex(&state_, FUTEX_WAIT_PRIVATE, kSleepers);
}

void AdaptiveMutex::WakeOne() { futex(&state_, FUTEX_WAKE_PRIVATE, 1); }

} // namespace ZOK
