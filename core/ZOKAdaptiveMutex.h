// A mutex that spins a little before it blocks, for locks held only for a few
// instructions by threads that hand messages to each other: a plain mutex turns
// every collision into two system calls (the wait and the wake-up).
#pragma once

#include <pthread.h>

namespace ZOK {

class AdaptiveMutex {
public:
    AdaptiveMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        valid_ = pthread_mutex_init(&mutex_, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex()
    {
        if (valid_)
            pthread_mutex_destroy(&mutex_);
    }
    AdaptiveMutex(AdaptiveMutex const&) = delete;
    AdaptiveMutex& operator=(AdaptiveMutex const&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

    pthread_mutex_t* native_handle() { return &mutex_; }
    // The mutex could be made.
    bool Valid() const { return valid_; }

private:
    pthread_mutex_t mutex_;
    bool valid_ = false;
};

} // namespace ZOK
