/*
 * Wraps a POSIX read-write lock and maps its return codes to Result or bool. created_ remembers
 * whether initialisation worked; each call tests it first, so a lock that was never set up is
 * neither used nor destroyed.
 */
#include "ZOKReaderWriterMutex.h"

namespace ZOK {

namespace {
Result fromErrno(int rc) { return rc == 0 ? S_OK : E_FAIL; }
} // namespace

ReaderWriterMutex::ReaderWriterMutex() { created_ = pthread_rwlock_init(&lock_, nullptr) == 0; }

ReaderWriterMutex::~ReaderWriterMutex()
{
    if (created_)
        pthread_rwlock_destroy(&lock_);
}

Result ReaderWriterMutex::BeginRead() { return created_ ? fromErrno(pthread_rwlock_rdlock(&lock_)) : E_FAIL; }

bool ReaderWriterMutex::SucceedBeginRead() { return created_ && pthread_rwlock_tryrdlock(&lock_) == 0; }

// POSIX has one unlock for both kinds of hold, so EndWrite makes the same call.
Result ReaderWriterMutex::EndRead() { return created_ ? fromErrno(pthread_rwlock_unlock(&lock_)) : E_FAIL; }

Result ReaderWriterMutex::BeginWrite() { return created_ ? fromErrno(pthread_rwlock_wrlock(&lock_)) : E_FAIL; }

bool ReaderWriterMutex::SucceedBeginWrite() { return created_ && pthread_rwlock_trywrlock(&lock_) == 0; }

Result ReaderWriterMutex::EndWrite() { return created_ ? fromErrno(pthread_rwlock_unlock(&lock_)) : E_FAIL; }

} // namespace ZOK
