// Writes and deletions collected by one thread and committed to a store as one stamped
// change. The batch holds one reference on its store, so that one kept past the last
// store handle is harmless: once the store has stopped it answers E_FAIL.
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"
#include "ZOKStorePointer.h"

#include <atomic>
#include <cstdint>

namespace ZOK {

class Snapshot;
class Store;
class StoreImpl;
class Timestamp;

class BatchImpl {
public:
    // An empty batch on the handle's engine (none for a null handle).
    explicit BatchImpl(Store const& store);
    explicit BatchImpl(StoreImpl* store);
    // Pre-filled from the snapshot; a full one's batch deletes the keys it lacks. Without a
    // store when a copy could not be had.
    explicit BatchImpl(Snapshot const& snapshot);
    ~BatchImpl();
    BatchImpl(BatchImpl const&) = delete;
    BatchImpl& operator=(BatchImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // A copy of the bytes in the store's memory replaces what the batch held for the key.
    // E_FAIL without a running store, E_OUTOFMEMORY when the copy cannot be had.
    Result Put(uint64_t key, Binary const& value);
    // Takes over the caller's reference on value.
    Result Put(uint64_t key, StorePointer& value);
    Result Delete(uint64_t key);
    // StoreImpl::Commit: S_FALSE for a batch with nothing to do.
    Result Commit();
    Result Commit(Timestamp& stamp);
    void Clear();

    KeyIndex const& GetKeyIndex() const { return index_; }
    bool DeleteOtherKeys() const { return deleteOtherKeys_; }
    // Committing also deletes every key the batch lacks.
    void SetDeleteOtherKeys(bool value) { deleteOtherKeys_ = value; }
    StoreImpl* GetStore() const { return store_; }

private:
    bool Running() const;

    std::atomic<int32_t> refCount_{1};
    bool deleteOtherKeys_ = false;
    KeyIndex index_;
    StoreImpl* store_ = nullptr; // one reference held
};

} // namespace ZOK
