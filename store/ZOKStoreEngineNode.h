// What a store's engine needs of the node that serves it (the master or slave node): the
// node's shared-memory pool, its part of stopping, and the slave's reports to its master.
// The engine owns the node and deletes it when it goes.
#pragma once

#include "ZOKResult.h"

#include <string>

namespace ZOK {

class SharedMemoryPool;
class TimestampValue;

class StoreEngineNode {
public:
    virtual ~StoreEngineNode() = default;

    // Where the store's values live; null keeps them on the heap.
    virtual SharedMemoryPool* GetSharedMemoryPool() const = 0;
    // The node's part of the store's Stop.
    virtual void Finalize() = 0;
    // Slave: applies the master's declarations that came while the store was locked.
    // Runs with the store's lock still held.
    virtual void UnlockTask() {}
    // Slave: the store's eldest registered time changed (invalid: none is left).
    // Runs under the store's write lock.
    virtual void SetEldest(TimestampValue const& eldest) { (void)eldest; }
    // The node's side of the store's Save, Load and Reset: the master's in its own
    // process, a slave's forwarded to its master. Until a node serves them, they fail
    // (Reset: nothing more to do).
    virtual Result Save(std::string const& path) { (void)path; return E_FAIL; }
    virtual Result Load(std::string const& path) { (void)path; return E_FAIL; }
    virtual Result Reset() { return S_OK; }
};

} // namespace ZOK
