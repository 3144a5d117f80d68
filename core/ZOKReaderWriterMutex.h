// Read-write lock: many readers or one writer. Not recursive.
#pragma once

#include "ZOKResult.h"

#include <pthread.h>

namespace ZOK {

class ReaderWriterMutex {
public:
    ReaderWriterMutex();
    ~ReaderWriterMutex();
    ReaderWriterMutex(ReaderWriterMutex const&) = delete;
    ReaderWriterMutex& operator=(ReaderWriterMutex const&) = delete;

    // S_OK, or E_FAIL when the lock could not be taken (or released).
    Result BeginRead();
    // Never blocks; true when a shared hold was taken.
    bool SucceedBeginRead();
    Result EndRead();
    Result BeginWrite();
    // Never blocks; true when the exclusive hold was taken.
    bool SucceedBeginWrite();
    Result EndWrite();

private:
    pthread_rwlock_t lock_;
    bool created_ = false;
};

// One hold of a ReaderWriterMutex for the scope: for reading (mode 0) or writing.
class ScopedReaderWriterLock {
public:
    enum Mode { kRead = 0, kWrite = 1 };

    ScopedReaderWriterLock(ReaderWriterMutex& lock, int mode) : lock_(lock), read_(mode == kRead)
    {
        read_ ? lock_.BeginRead() : lock_.BeginWrite();
    }
    ~ScopedReaderWriterLock() { read_ ? lock_.EndRead() : lock_.EndWrite(); }
    ScopedReaderWriterLock(ScopedReaderWriterLock const&) = delete;
    ScopedReaderWriterLock& operator=(ScopedReaderWriterLock const&) = delete;

private:
    ReaderWriterMutex& lock_;
    bool read_;
};

} // namespace ZOK
