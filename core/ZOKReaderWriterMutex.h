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
    Result EndRead();
    Result BeginWrite();
    // Never blocks; true when the exclusive hold was taken.
    bool SucceedBeginWrite();
    Result EndWrite();

private:
    pthread_rwlock_t lock_;
    bool created_ = false;
};

} // namespace ZOK
