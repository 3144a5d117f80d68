#include "ZOKSemaphore.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

namespace ZOK {

namespace {

// Deadlines are read on the monotonic clock where the condition variable can use it,
// so setting the wall clock neither shortens nor stretches a wait.
#if defined(_POSIX_CLOCK_SELECTION) && _POSIX_CLOCK_SELECTION >= 0
constexpr clockid_t kWaitClock = CLOCK_MONOTONIC;
#else
constexpr clockid_t kWaitClock = CLOCK_REALTIME;
#endif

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

} // namespace

// One per blocked thread, on that thread's stack: Signal hands the count straight to the
// head, so a late arrival can never overtake a thread that is already waiting.
struct Semaphore::Waiter {
    pthread_cond_t cond;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool granted = false;
};

Semaphore::Semaphore()
{
    if (pthread_mutex_init(&mutex_, nullptr) != 0)
        return;
    if (pthread_condattr_init(&condAttr_) != 0) {
        pthread_mutex_destroy(&mutex_);
        return;
    }
#if defined(_POSIX_CLOCK_SELECTION) && _POSIX_CLOCK_SELECTION >= 0
    pthread_condattr_setclock(&condAttr_, kWaitClock);
#endif
    created_ = true;
}

Semaphore::~Semaphore()
{
    if (!created_)
        return;
    pthread_condattr_destroy(&condAttr_);
    pthread_mutex_destroy(&mutex_);
}

Result Semaphore::Wait() { return WaitFor(-1); }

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
}

// milliseconds < 0: no time limit.
Result Semaphore::WaitFor(int milliseconds)
{
    if (!created_)
        return E_FAIL;
    timespec deadline{};
    if (milliseconds > 0 && !deadlineAfter(milliseconds, deadline))
        return E_FAIL;
    if (pthread_mutex_lock(&mutex_) != 0)
        return E_FAIL;
    // A count is only kept while nobody waits, so taking it here overtakes no one.
    if (count_ > 0) {
        --count_;
        pthread_mutex_unlock(&mutex_);
        return S_OK;
    }
    if (milliseconds == 0) {
        pthread_mutex_unlock(&mutex_);
        return E_ABORT;
    }
    Waiter w;
    if (pthread_cond_init(&w.cond, &condAttr_) != 0) {
        pthread_mutex_unlock(&mutex_);
        return E_FAIL;
    }
    w.prev = tail_;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
    ++waiting_;

    Result result = S_OK;
    while (!w.granted) {
        int rc = milliseconds < 0 ? pthread_cond_wait(&w.cond, &mutex_)
                                  : pthread_cond_timedwait(&w.cond, &mutex_, &deadline);
        if (rc == 0 || rc == EINTR)
            continue; // spurious wake-up or signal: look again, keep the same deadline
        if (!w.granted) {
            Unlink(&w);
            result = rc == ETIMEDOUT ? E_ABORT : E_FAIL;
        }
        break;
    }
    --waiting_;
    pthread_mutex_unlock(&mutex_);
    pthread_cond_destroy(&w.cond);
    return result;
}

Result Semaphore::Signal()
{
    if (!created_ || pthread_mutex_lock(&mutex_) != 0)
        return E_FAIL;
    Result result = S_OK;
    if (Waiter* w = head_) {
        Unlink(w);
        w->granted = true;
        pthread_cond_signal(&w->cond);
    } else if (count_ == UINT_MAX) {
        result = E_FAIL;
    } else {
        ++count_;
    }
    pthread_mutex_unlock(&mutex_);
    return result;
}

unsigned Semaphore::Waiting() const
{
    if (!created_ || pthread_mutex_lock(&mutex_) != 0)
        return 0;
    unsigned n = waiting_;
    pthread_mutex_unlock(&mutex_);
    return n;
}

} // namespace ZOK
