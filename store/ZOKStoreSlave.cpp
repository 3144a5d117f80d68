// A client's store: its creation behind a slave node, and the slave's side of reads,
// writes and commits. With a replica (mode 1) the current key index caches what was read
// from and written to the master; a write enters the cache before its request and leaves
// it again when the master did not take it, so the cache never holds a refused value.
#include "ZOKStoreImpl.h"

#include "ZOKBatchImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKStoreSlaveNode.h"

namespace ZOK {

using Lock = StoreImpl::ScopedLock;

StoreImpl* StoreImpl::CreateSlave(ContextImpl& context, std::string const& name, StoreSettings const& settings)
{
    ReplicationMode const mode = settings.GetUseReplication() ? ReplicationMode::kReplicate : ReplicationMode::kDistant;
    std::string const prefix =
        mode == ReplicationMode::kDistant ? StoreNode::slaveDistantPrefixName : StoreNode::slavePrefixName;
    StoreNodeSlave* slave = nullptr;
    auto* store = new StoreImpl(&context, name, false, settings, [&](StoreImpl& engine) {
        auto made = std::make_unique<StoreNodeSlave>(*new NodeImpl(prefix + name), engine, name, mode);
        slave = made.get();
        return made;
    });
    store->slave_ = slave;
    StorePointer* global = nullptr;
    if (succeeded(slave->Start(context)))
        global = slave->GetGlobalData(settings.GetTimeout());
    if (!global) {
        store->Stop();
        store->Release();
        return nullptr;
    }
    // The master's clock replaces the block made before the connection.
    if (store->global_)
        store->global_->Release();
    store->global_ = global;
    return store;
}

Result StoreImpl::SlaveGet(uint64_t key, Binary& out, TimestampValue const* at)
{
    Lock lock(*this, Lock::kRead);
    TimestampValue const t = at ? *at : GetGlobalTimestampValue();
    bool const cached = replicationMode_ == ReplicationMode::kReplicate;
    if (cached) {
        StorePointer* value = nullptr;
        bool flag = false;
        if (GetPtr(key, value, t, flag) == S_OK) {
            value->ToBinary(out);
            return S_OK;
        }
    }
    StorePointer* fetched = nullptr;
    Result rc = slave_->Get(key, t, fetched);
    if (failed(rc) || !fetched || fetched->IsDeleted()) {
        if (fetched)
            fetched->Release();
        return failed(rc) ? rc : S_FALSE;
    }
    if (cached) {
        lock.Switch();
        InsertPtrInStore(key, *fetched);
        lock.Switch();
    }
    fetched->ToBinary(out);
    fetched->Release();
    return S_OK;
}

void StoreImpl::SlaveRestore(uint64_t key, StorePointer const& written, StorePointer* displaced)
{
    auto it = current_.find(key);
    if (it == current_.end() || it->second != &written) {
        if (displaced)
            displaced->Release();
        return;
    }
    it->second->Release();
    if (displaced)
        it->second = displaced;
    else
        current_.erase(it);
}

Result StoreImpl::SlavePut(uint64_t key, StorePointer& block, Timestamp* stamp)
{
    Lock lock(*this, Lock::kWrite);
    bool const cached = replicationMode_ == ReplicationMode::kReplicate;
    StorePointer* displaced = nullptr;
    if (cached)
        InsertPtrInKeyIndex(key, block, displaced);
    TimestampValue written;
    Result rc = slave_->Put(key, &block, stamp ? &written : nullptr);
    if (failed(rc)) {
        if (cached)
            SlaveRestore(key, block, displaced);
        return rc;
    }
    if (displaced) {
        InsertPtrInHistory(key, *displaced, false, false);
        displaced->Release();
    }
    if (stamp) {
        slave_->NoteStamp(written);
        *stamp = UnlockedGetTimestamp(written);
    }
    return S_OK;
}

Result StoreImpl::SlaveCommit(BatchImpl& batch, Timestamp* stamp)
{
    Lock lock(*this, Lock::kWrite);
    // Each batch entry's cache entry before the commit (null: absent), in key order.
    std::vector<std::pair<uint64_t, StorePointer*>> entered;
    for (auto const& [key, value] : batch.GetKeyIndex()) {
        if (!value)
            continue;
        StorePointer* displaced = nullptr;
        InsertPtrInKeyIndex(key, *value, displaced);
        entered.emplace_back(key, displaced);
    }
    TimestampValue written;
    Result rc = slave_->Commit(batch, stamp ? &written : nullptr);
    if (failed(rc)) {
        KeyIndex const& index = batch.GetKeyIndex();
        for (auto const& [key, displaced] : entered)
            SlaveRestore(key, *index.at(key), displaced);
        return rc;
    }
    KeyIndex displaced;
    for (auto const& [key, value] : entered)
        if (value)
            displaced.emplace(key, value);
    InsertKeyIndexInHistory(displaced);
    releaseKeyIndex(displaced);
    if (stamp) {
        slave_->NoteStamp(written);
        *stamp = UnlockedGetTimestamp(written);
    }
    return S_OK;
}

Result StoreImpl::SlaveGetCurrentTimestamp(Timestamp& out)
{
    Lock lock(*this, Lock::kWrite);
    TimestampValue t = GetGlobalTimestampValue();
    Result rc = S_OK;
    // A time older than what this slave holds is declared first; the master may raise it
    // to the eldest state it still keeps, which is then the time handed out.
    if (history_.empty() || Compare(t, history_.begin()->first) < 0) {
        rc = slave_->SetEldest(t, true, true);
        if (failed(rc))
            return rc;
    }
    out = UnlockedGetTimestamp(t);
    return rc == 1 ? S_OK : rc;
}

} // namespace ZOK
