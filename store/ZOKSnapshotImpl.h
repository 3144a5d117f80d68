// The values of a set of keys (every key, for a full snapshot) fixed at one time of a
// store, movable to the times at which they changed. Used by one thread at a time. The
// snapshot holds one reference on its store, so that one kept past the last store handle
// is harmless: once the store has stopped, Move and Last answer E_FAIL.
#pragma once

#include "ZOKBinary.h"
#include "ZOKKey.h"
#include "ZOKResult.h"
#include "ZOKStorePointer.h"
#include "ZOKTimestampValue.h"

#include <memory>
#include <vector>

namespace ZOK {

class StoreImpl;

class SnapshotImpl {
public:
    SnapshotImpl() = default;
    ~SnapshotImpl();
    SnapshotImpl(SnapshotImpl const&) = delete;
    SnapshotImpl& operator=(SnapshotImpl const&) = delete;

    // With full false the snapshot becomes partial; the key is covered, without value yet.
    void InsertKey(uint64_t key, bool full);
    // Detaches from the previous store (values released: a partial snapshot keeps its
    // keys, a full one is emptied; the time invalid), then binds to store.
    void SetStore(StoreImpl* store);
    StoreImpl* GetStore() const { return store_; }
    // E_FAIL without store or time; S_FALSE for a key not covered, without value or
    // deleted; else the value's bytes, not copied.
    Result Get(uint64_t key, Binary& out) const;
    KeyIndex& GetKeyIndex() { return index_; }
    TimestampValue const& GetTimestampValue() const { return time_; }
    void SetTimestampValue(TimestampValue const& value) { time_ = value; }
    bool IsFullSnapshot() const { return full_; }

    // To the previous or the next time at which one of its keys changed.
    Result Move(bool previous);
    // To the current time, listing the keys that changed since the snapshot's time.
    Result Last(std::vector<Key>& changed);
    Result Last(std::vector<int>& changed);
    // Fills a batch's index with copies of the snapshot's values (deletion markers for
    // keys without one) in the store's memory: the store, or null when a copy failed.
    StoreImpl* FillBatch(KeyIndex& batchIndex) const;

private:
    bool Running() const;

    KeyIndex index_;
    TimestampValue time_;
    StoreImpl* store_ = nullptr; // one reference held
    bool full_ = true;
};

class Snapshot {
public:
    Snapshot() : impl_(std::make_unique<SnapshotImpl>()) {}
    Snapshot(Snapshot const&) = delete;
    Snapshot& operator=(Snapshot const&) = delete;

    Result Get(Key const& key, Binary& out) const { return impl_->Get(key.Get(), out); }
    Result Move(bool previous) { return impl_->Move(previous); }
    Result Last(std::vector<Key>& changed) { return impl_->Last(changed); }
    Result Last(std::vector<int>& changed) { return impl_->Last(changed); }
    void InsertKey(Key const& key) { impl_->InsertKey(key.Get(), false); }

private:
    std::unique_ptr<SnapshotImpl> impl_;
    friend SnapshotImpl* getImpl(Snapshot const& snapshot);
};

inline SnapshotImpl* getImpl(Snapshot const& snapshot) { return snapshot.impl_.get(); }

} // namespace ZOK
