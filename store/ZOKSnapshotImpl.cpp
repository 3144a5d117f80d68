/*
 * Keeps an index of keys with their values at one time, and lets the store move both. Binding to a
 * store resets values and time; reads are then served from the index, while moves are passed to
 * the store. An observer is registered with the store under this object, so it has to be removed
 * while the store is still bound.
 */
#include "ZOKSnapshotImpl.h"

#include "ZOKStoreImpl.h"

namespace ZOK {

SnapshotImpl::~SnapshotImpl()
{
    // Must come before SetStore(nullptr), because unregistering the observer needs store_.
    DeleteObserver();
    SetStore(nullptr);
}

Result SnapshotImpl::CreateObserver(Snapshot* handle, SnapshotObserver* observer, double period)
{
    std::unique_ptr<SnapshotObserver> owned(observer);
    if (observer_ || !Running())
        return E_FAIL;
    // Set before Create, so that GetObserver already answers it when the store gets the entry.
    observer_ = std::move(owned);
    Result rc = store_->Observers().Create(handle, *this, period);
    if (failed(rc))
        observer_.reset();
    return rc;
}

Result SnapshotImpl::DeleteObserver()
{
    if (!observer_)
        return S_OK;
    Result rc = store_ ? store_->Observers().Delete(*this) : E_FAIL;
    // From the observer thread the entry stays: the observer must too.
    if (succeeded(rc) || !store_)
        observer_.reset();
    return rc;
}

bool SnapshotImpl::Running() const { return store_ && !store_->IsStopped(); }

void SnapshotImpl::InsertKey(uint64_t key, bool full)
{
    if (!full)
        full_ = false;
    insertKeyIndex(index_, key, nullptr);
}

void SnapshotImpl::SetStore(StoreImpl* store)
{
    // The old values are released while the old store's reference is still held.
    releaseKeyIndex(index_);
    if (full_)
        index_.clear();
    else
        for (auto& [key, value] : index_)
            value = nullptr;
    time_ = TimestampValue();
    // The new reference is taken before the old one is dropped, so rebinding the same store cannot
    // free it in between.
    if (store)
        store->AddRef();
    if (StoreImpl* previous = std::exchange(store_, store))
        previous->Release();
}

Result SnapshotImpl::Get(uint64_t key, Binary& out) const
{
    if (observer_ && store_) {
        StoreImpl::ScopedLock lock(*store_, StoreImpl::ScopedLock::kRead);
        return GetUnlocked(key, out);
    }
    return GetUnlocked(key, out);
}

Result SnapshotImpl::GetUnlocked(uint64_t key, Binary& out) const
{
    // SetStore leaves the time invalid, so a newly bound snapshot answers E_FAIL until a time is
    // set.
    if (!store_ || !time_.IsValid())
        return E_FAIL;
    auto it = index_.find(key);
    if (it == index_.end() || !it->second || it->second->IsDeleted())
        return S_FALSE;
    it->second->ToBinary(out);
    return S_OK;
}

Result SnapshotImpl::Move(bool previous) { return Running() ? store_->MoveSnapshot(previous, *this) : E_FAIL; }

Result SnapshotImpl::Last(std::vector<Key>& changed)
{
    return Running() ? store_->LastSnapshot(*this, changed) : E_FAIL;
}

Result SnapshotImpl::Last(std::vector<int>& changed)
{
    changed.clear();
    std::vector<Key> keys;
    Result rc = Last(keys);
    // Keeps the low 32 bits: the key of -1, all 64 bits set, gives -1 again, while a created key
    // loses its upper half.
    for (Key key : keys)
        changed.push_back(static_cast<int>(static_cast<uint32_t>(key.Get())));
    return rc;
}

StoreImpl* SnapshotImpl::FillBatch(KeyIndex& batchIndex) const
{
    if (!store_)
        return nullptr;
    // One failed copy does not end the loop; the null returned at the end tells the caller that
    // batchIndex is incomplete.
    bool ok = true;
    for (auto const& [key, value] : index_) {
        StorePointer* copy = value ? StorePointer::Copy(*value, store_) : StorePointer::DeletedValue(store_);
        if (!copy || !copy->HasData()) {
            if (copy)
                copy->Release();
            ok = false;
            continue;
        }
        insertOrUpdateKeyIndex(batchIndex, key, copy);
    }
    return ok ? store_ : nullptr;
}

} // namespace ZOK
