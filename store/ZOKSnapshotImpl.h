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

class Snapshot;
class StoreImpl;

// Implemented by users: told on the store's "StoreObserver" thread which keys of its
// snapshot changed since the last time. It must not create or delete observers of the
// same store from there (they answer E_FAIL).
class SnapshotObserver {
public:
    virtual ~SnapshotObserver() = default;
    virtual void OnSnapshotChanged(Snapshot& snapshot, std::vector<Key> const& changed) = 0;
};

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
    // deleted; else the value's bytes, not copied. An observed snapshot is read under the
    // store's read lock, since the observer thread moves it.
    Result Get(uint64_t key, Binary& out) const;

    // The snapshot owns observer from here on, also on failure: E_FAIL when it has one
    // already or no store, or for a period that is not a finite number above 0.
    Result CreateObserver(Snapshot* handle, SnapshotObserver* observer, double period);
    // S_OK without observer; otherwise the store's answer, the observer deleted anyway.
    Result DeleteObserver();
    void FreeObserver() { observer_.reset(); }
    SnapshotObserver* GetObserver() const { return observer_.get(); }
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
    Result GetUnlocked(uint64_t key, Binary& out) const;

    KeyIndex index_;
    TimestampValue time_;
    StoreImpl* store_ = nullptr; // one reference held
    bool full_ = true;
    std::unique_ptr<SnapshotObserver> observer_;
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
    // observer (owned from here on) is told every period seconds which keys changed.
    Result CreateObserver(SnapshotObserver* observer, double period)
    {
        return impl_->CreateObserver(this, observer, period);
    }
    Result DeleteObserver() { return impl_->DeleteObserver(); }

private:
    std::unique_ptr<SnapshotImpl> impl_;
    friend SnapshotImpl* getImpl(Snapshot const& snapshot);
};

inline SnapshotImpl* getImpl(Snapshot const& snapshot) { return snapshot.impl_.get(); }

} // namespace ZOK
