/*
 * Collects changes in an index of store pointers and hands the whole batch to the store's commit.
 * Writing bytes and deleting a key both first make a pointer, a copy or a deletion marker, and
 * then file it through the same overload, so the last change to a key wins.
 */
#include "ZOKBatchImpl.h"

#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKStoreImpl.h"

namespace ZOK {

BatchImpl::BatchImpl(Store const& store) : BatchImpl(getImpl(store)) {}

BatchImpl::BatchImpl(StoreImpl* store) : store_(store)
{
    if (store_)
        store_->AddRef();
}

BatchImpl::BatchImpl(Snapshot const& snapshot)
{
    SnapshotImpl const* impl = getImpl(snapshot);
    // FillBatch may return null after filling part of the index. Running is then false, so Commit
    // refuses the partial batch.
    store_ = impl->FillBatch(index_);
    if (store_)
        store_->AddRef();
    deleteOtherKeys_ = impl->IsFullSnapshot();
}

BatchImpl::~BatchImpl()
{
    // The values go first: they were made with store_, and the reference released next may be its
    // last.
    Clear();
    if (store_)
        store_->Release();
}

void BatchImpl::Release()
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool BatchImpl::Running() const { return store_ && !store_->IsStopped(); }

Result BatchImpl::Put(uint64_t key, Binary const& value)
{
    if (!Running())
        return E_FAIL;
    StorePointer* copy = StorePointer::CreateFromBinary(value, store_);
    // A pointer without data still carries a reference, which is released before the failure is
    // returned.
    if (!copy || !copy->HasData()) {
        if (copy)
            copy->Release();
        return E_OUTOFMEMORY;
    }
    return Put(key, *copy);
}

Result BatchImpl::Put(uint64_t key, StorePointer& value)
{
    insertOrUpdateKeyIndex(index_, key, &value);
    return S_OK;
}

Result BatchImpl::Delete(uint64_t key)
{
    if (!Running())
        return E_FAIL;
    StorePointer* marker = StorePointer::DeletedValue(store_);
    if (!marker || !marker->HasData()) {
        if (marker)
            marker->Release();
        return E_OUTOFMEMORY;
    }
    return Put(key, *marker);
}

Result BatchImpl::Commit() { return Running() ? store_->Commit(*this, nullptr) : E_FAIL; }

Result BatchImpl::Commit(Timestamp& stamp) { return Running() ? store_->Commit(*this, &stamp) : E_FAIL; }

void BatchImpl::Clear()
{
    releaseKeyIndex(index_);
    index_.clear();
}

} // namespace ZOK
