// Sleeping on a word of this process's memory until another thread changes it.
#pragma once

#include <atomic>
#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZOK {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Sleeps while *word holds expected, at most until deadline (CLOCK_MONOTONIC; null: no
// limit). Returns 0 when woken or when the word had changed already, else the errno
// (ETIMEDOUT, EINTR); spurious returns happen, so callers look at the word again.
inline int futexWait(std::atomic<int>* word, int expected, timespec const* deadline = nullptr)
{
    long rc = syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline,
                      nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 || errno == EAGAIN ? 0 : errno;
}

// Wakes up to count sleepers of the word. The word may be gone already (its owner saw it
// change and returned): waking an address nobody sleeps on does nothing.
inline void futexWake(std::atomic<int>* word, int count)
{
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace ZOK
