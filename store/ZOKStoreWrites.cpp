// The versioning engine of a store: the value valid at a time, writes and commits at the
// global time G, the history that replaced values are filed into, key creation, and the
// rollback. This is the master's and the local store's side; a slave's requests to its
// master are in ZOKStoreSlave.cpp, and those it does not make yet answer E_FAIL.
#include "ZOKStoreImpl.h"

#include "ZOKBatchImpl.h"
#include "ZOKStoreSlaveNode.h"

#include <string>

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;

// Entries stepped over before searching: a batch's next key usually lies this close.
constexpr int kCursorSteps = 4;

// The first entry not before key, from cursor on (REQUIRES: cursor not after it).
KeyIndex::iterator lowerBoundFrom(KeyIndex& index, KeyIndex::iterator cursor, uint64_t key)
{
    for (int i = 0; i < kCursorSteps; ++i, ++cursor)
        if (cursor == index.end() || cursor->first >= key)
            return cursor;
    return index.lower_bound(key);
}

} // namespace

StorePointer* StoreImpl::NewPlaceholder(TimestampValue const& end) const
{
    StorePointer* marker = StorePointer::DeletedValue(this);
    if (marker && !marker->HasData()) {
        marker->Release();
        return nullptr;
    }
    if (marker) {
        marker->SetTimeBegin(origin_);
        marker->SetTimeEnd(end);
    }
    return marker;
}

// ---- Reads

// position: where the history search starts, the first entry for reads at a held time.
// A read older than G needs an entry exactly at its time, unless every entry is later.
Result StoreImpl::FindKey(uint64_t key, TimestampValue const& t, StorePointer*& out, History::iterator& position,
                          KeyIndex*& holder, KeyIndex::iterator& holderPosition)
{
    out = nullptr;
    holder = nullptr;
    int c = Compare(t, GetGlobalTimestampValue());
    if (c > 0)
        return E_FAIL;
    if (c < 0) {
        if (position == history_.end() || Compare(position->first, t) < 0) {
            position = history_.find(t);
            if (position == history_.end())
                return E_FAIL;
        }
    } else {
        position = history_.end();
    }
    auto it = current_.find(key);
    if (it == current_.end() || !it->second)
        return master_ ? S_FALSE : E_FAIL;
    StorePointer* value = it->second;
    int at = CompareAt(*value, t);
    if (at == 0) {
        out = value;
        holder = &current_;
        holderPosition = it;
        return S_OK;
    }
    if (at > 0)
        return E_FAIL;
    // The current value began at or after t: the history holds the one valid then. Each
    // older value of the key is filed at the time its successor began, so the chain back
    // from the current value reaches it in as many steps as the key had writes since t.
    TimestampValue begin = value->GetTimeBegin();
    for (TimestampValue successor = begin;;) {
        auto h = history_.find(successor);
        if (h == history_.end() || position == history_.end() || h->second.IsEmpty() ||
            Compare(h->first, position->first) < 0)
            break;
        KeyIndex& index = h->second.GetKeyIndex();
        auto found = index.find(key);
        if (found == index.end() || !found->second || !found->second->HasData())
            break;
        int c = CompareAt(*found->second, t);
        if (c == 0) {
            out = found->second;
            holder = &index;
            holderPosition = found;
            return S_OK;
        }
        TimestampValue older = found->second->GetTimeBegin();
        if (c > 0 || Compare(older, successor) >= 0)
            break;
        successor = older;
    }
    // A chain with a gap: the first entry from position on that holds the key decides.
    for (auto h = position; h != history_.end() && Compare(h->first, begin) <= 0; ++h) {
        if (h->second.IsEmpty())
            continue;
        KeyIndex& index = h->second.GetKeyIndex();
        auto found = index.find(key);
        if (found == index.end())
            continue;
        if (!found->second || !IsValidAt(*found->second, t))
            return E_FAIL;
        out = found->second;
        holder = &index;
        holderPosition = found;
        return S_OK;
    }
    return E_FAIL;
}

Result StoreImpl::GetPtr(unsigned long long key, StorePointer*& out, TimestampValue const& at, bool& flag)
{
    flag = true;
    History::iterator position = history_.begin();
    KeyIndex* holder = nullptr;
    KeyIndex::iterator holderPosition;
    Result rc = FindKey(key, at, out, position, holder, holderPosition);
    if (rc != S_OK)
        return rc;
    return out->IsDeleted() ? S_FALSE : S_OK;
}

Result StoreImpl::Get(Key const& key, Binary& out, Timestamp const* at)
{
    TimestampValue t;
    if (at) {
        TimestampImpl const* impl = getImpl(*at);
        if (!impl || !impl->BelongTo(this))
            return E_FAIL;
        t = impl->GetValue();
    }
    if (!master_)
        return slave_ ? SlaveGet(key.Get(), out, at ? &t : nullptr) : E_FAIL;
    Lock lock(*this, Lock::kRead);
    if (!at)
        t = GetGlobalTimestampValue();
    StorePointer* value = nullptr;
    bool flag = false;
    Result rc = GetPtr(key.Get(), value, t, flag);
    if (rc == S_OK)
        value->ToBinary(out);
    return rc;
}

// ---- Master writes

bool StoreImpl::MasterInsertPtrInKeyIndexWithHistoryUpdate(unsigned long long key, StorePointer& value, bool keepHistory,
                                                          KeyIndex::iterator& cursor)
{
    auto it = cursor = lowerBoundFrom(current_, cursor, key);
    bool const found = it != current_.end() && it->first == key;
    bool const present = found && it->second;
    if (present && (it->second == &value || it->second->HasTheSameFileMapping(value)))
        return false;
    TimestampValue g = GetGlobalTimestampValue();
    if (value.IsDeleted() && (!present || it->second->IsDeleted()))
        return false;
    if (present) {
        StorePointer* replaced = it->second;
        replaced->SetTimeEnd(g);
        // The current index's reference moves into the pending entry.
        if (!keepHistory || !insertKeyIndex(pending_.GetKeyIndex(), key, replaced).second)
            replaced->Release();
    } else if (keepHistory) {
        // Readers before g learn that the key did not exist.
        if (StorePointer* marker = NewPlaceholder(g); marker && !insertKeyIndex(pending_.GetKeyIndex(), key, marker).second)
            marker->Release();
    }
    value.AddRef();
    if (found)
        it->second = &value;
    else
        cursor = current_.emplace_hint(it, key, &value);
    value.SetTimeBegin(g);
    value.SetTimeEnd(TimestampValue());
    return true;
}

void StoreImpl::MasterEndWrite(bool changed, bool keepHistory, TimestampValue const& at, TimestampValue& stamp)
{
    if (changed)
        MoveGlobal(at, at.Time() + 1, keepHistory);
    else
        stamp = at;
}

bool StoreImpl::MasterPutPtr(unsigned long long key, StorePointer& value, TimestampValue& stamp)
{
    TimestampValue g = MasterGetGlobalTimestampValue(stamp);
    bool keep = NeedHistoryAt(g);
    KeyIndex::iterator cursor = current_.begin();
    bool changed = MasterInsertPtrInKeyIndexWithHistoryUpdate(key, value, keep, cursor);
    MasterEndWrite(changed, keep, g, stamp);
    return changed;
}

Result StoreImpl::MasterCommitKeyIndex(KeyIndex const& index, bool deleteOtherKeys, TimestampValue& stamp)
{
    TimestampValue g = MasterGetGlobalTimestampValue(stamp);
    bool keep = NeedHistoryAt(g);
    bool changed = false;
    if (deleteOtherKeys) {
        // The markers first, so that a store without memory for them changes nothing.
        KeyIndex markers;
        for (auto const& [key, value] : current_) {
            if (!value || value->IsDeleted() || index.count(key))
                continue;
            StorePointer* marker = StorePointer::DeletedValue(this);
            if (!marker || !marker->HasData()) {
                if (marker)
                    marker->Release();
                releaseKeyIndex(markers);
                stamp = TimestampValue();
                return E_OUTOFMEMORY;
            }
            markers.emplace_hint(markers.end(), key, marker);
        }
        for (auto const& [key, marker] : markers) {
            StorePointer*& slot = current_[key];
            slot->SetTimeEnd(g);
            if (!keep || !insertKeyIndex(pending_.GetKeyIndex(), key, slot).second)
                slot->Release();
            marker->SetTimeBegin(g);
            slot = marker; // the marker's reference moves into the current index
            changed = true;
        }
    }
    // The batch's keys come in order: each is looked for from the previous one on.
    KeyIndex::iterator cursor = current_.begin();
    for (auto const& [key, value] : index)
        if (value)
            changed = MasterInsertPtrInKeyIndexWithHistoryUpdate(key, *value, keep, cursor) || changed;
    MasterEndWrite(changed, keep, g, stamp);
    return changed ? S_OK : S_FALSE;
}

Result StoreImpl::Put(Key const& key, Binary const* value, Timestamp* stamp)
{
    StorePointer* block = value ? StorePointer::CreateFromBinary(*value, this) : StorePointer::DeletedValue(this);
    if (!block || !block->HasData()) {
        if (block)
            block->Release();
        return E_OUTOFMEMORY;
    }
    if (stamp)
        *stamp = Timestamp();
    if (!master_) {
        Result rc = slave_ ? SlavePut(key.Get(), *block, stamp) : E_FAIL;
        block->Release();
        return rc;
    }
    Lock lock(*this, Lock::kWrite);
    TimestampValue written;
    MasterPutPtr(key.Get(), *block, written);
    block->Release();
    if (stamp)
        *stamp = UnlockedGetTimestamp(written);
    return S_OK;
}

Result StoreImpl::Commit(BatchImpl& batch, Timestamp* stamp)
{
    if (!batch.DeleteOtherKeys() && batch.GetKeyIndex().empty())
        return S_FALSE;
    if (stamp)
        *stamp = Timestamp();
    if (!master_)
        return slave_ ? SlaveCommit(batch, stamp) : E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue committed;
    Result rc = MasterCommitKeyIndex(batch.GetKeyIndex(), batch.DeleteOtherKeys(), committed);
    if (failed(rc))
        return rc;
    if (stamp)
        *stamp = UnlockedGetTimestamp(committed);
    return S_OK;
}

Result StoreImpl::GetCurrentTimestamp(Timestamp& out)
{
    out = Timestamp();
    if (!master_)
        return slave_ ? SlaveGetCurrentTimestamp(out) : E_FAIL;
    Lock lock(*this, Lock::kWrite);
    out = UnlockedGetTimestamp(GetGlobalTimestampValue());
    return S_OK;
}

Result StoreImpl::GetOldestTimestamp(Timestamp& out)
{
    out = Timestamp();
    if (!master_ && !slave_)
        return E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue eldest = GetEldestLocalTimestampValue();
    if (!master_)
        if (Result rc = slave_->GetOldestTimestamp(eldest); failed(rc))
            return rc;
    out = UnlockedGetTimestamp(eldest);
    return S_OK;
}

// ---- Values from elsewhere, and the history they are filed into

void StoreImpl::InsertPtrInKeyIndex(unsigned long long key, StorePointer& value, StorePointer*& displaced)
{
    displaced = nullptr;
    value.AddRef();
    auto [it, inserted] = current_.try_emplace(key, &value);
    if (inserted || !it->second) {
        it->second = &value;
        if (master_)
            displaced = NewPlaceholder(value.GetTimeBegin());
        return;
    }
    StorePointer* current = it->second;
    if (current == &value || current->HasTheSameFileMapping(value)) {
        value.Release();
        return;
    }
    TimestampValue begin = value.GetTimeBegin();
    if (begin.IsValid() && Compare(begin, current->GetTimeBegin()) <= 0) {
        // An older value: it goes to the history, the current one stays.
        displaced = &value;
        if (master_)
            value.SetTimeEnd(current->GetTimeBegin());
        return;
    }
    displaced = current;
    if (master_)
        current->SetTimeEnd(begin);
    it->second = &value;
}

void StoreImpl::InsertKeyIndexInKeyIndex(KeyIndex const& source, KeyIndex& displaced)
{
    for (auto const& [key, value] : source) {
        if (!value)
            continue;
        StorePointer* out = nullptr;
        InsertPtrInKeyIndex(key, *value, out);
        if (out)
            insertOrUpdateKeyIndex(displaced, key, out);
    }
}

void StoreImpl::InsertPtrInStore(unsigned long long key, StorePointer& value)
{
    StorePointer* displaced = nullptr;
    InsertPtrInKeyIndex(key, value, displaced);
    if (displaced) {
        InsertPtrInHistory(key, *displaced, true, false);
        displaced->Release();
    }
}

void StoreImpl::InsertPtrInHistory(unsigned long long key, StorePointer& value, bool pass, bool firstWins)
{
    TimestampValue begin = value.GetTimeBegin();
    TimestampValue end = value.GetTimeEnd();
    int c = Compare(begin, end);
    if (c == 0 && firstWins) {
        if (StorePointer* marker = NewPlaceholder(begin)) {
            InsertPtrInHistory(key, *marker, pass, false);
            marker->Release();
        }
        return;
    }
    // A current value, or one that nobody can read any more.
    if (c >= 0 || !end.IsValid() || Compare(end, GetEldestLocalTimestampValue()) < 0)
        return;
    KeyIndex& index = InsertInHistory(end, false).first->second.GetKeyIndex();
    StorePointer*& slot = index.try_emplace(key, nullptr).first->second;
    if (!slot) {
        value.AddRef();
        slot = &value;
        return;
    }
    if ((master_ && firstWins) || slot == &value || slot->HasTheSameFileMapping(value))
        return;
    StorePointer* held = slot;
    if (Compare(begin, held->GetTimeBegin()) < 0) {
        // Older than the held one: on a master it ends where that one begins.
        if (master_) {
            value.SetTimeEnd(held->GetTimeBegin());
            InsertPtrInHistory(key, value, pass, firstWins);
        }
        return;
    }
    if (master_) {
        held->SetTimeEnd(begin);
        InsertPtrInHistory(key, *held, pass, firstWins);
    }
    // The filing above went to another entry: the slot still stands.
    value.AddRef();
    slot = &value;
    held->Release();
}

void StoreImpl::InsertDeletedValueInHistory(unsigned long long key, TimestampValue const& end, bool pass)
{
    if (StorePointer* marker = NewPlaceholder(end)) {
        InsertPtrInHistory(key, *marker, pass, false);
        marker->Release();
    }
}

void StoreImpl::InsertKeyIndexInHistory(KeyIndex const& values)
{
    if (values.empty() || !values.begin()->second)
        return;
    TimestampValue end = values.begin()->second->GetTimeEnd();
    if (!end.IsValid() || Compare(end, GetEldestLocalTimestampValue()) < 0)
        return;
    KeyIndex& index = InsertInHistory(end, false).first->second.GetKeyIndex();
    for (auto const& [key, value] : values)
        if (insertKeyIndex(index, key, value).second && value)
            value->AddRef();
}

// ---- Rollback

Result StoreImpl::Rollback(Timestamp const& to)
{
    TimestampImpl const* impl = getImpl(to);
    if (!impl || !impl->BelongTo(this) || (!master_ && !slave_))
        return E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue stamp;
    // A slave's cache needs no mending: the values the master's rollback replaces end in
    // their shared headers, and reads then go to the master.
    return master_ ? Rollback(impl->GetValue(), stamp) : slave_->Rollback(impl->GetValue(), stamp);
}

// Never moves the clock back: the state at `to` comes back as one commit at G, copies of
// the values valid then and deletion markers for the keys that had none, so that times
// are never issued twice and Timestamps held after `to` keep reading their own states.
Result StoreImpl::Rollback(TimestampValue const& to, TimestampValue& stamp)
{
    stamp = TimestampValue();
    if (Compare(to, GetGlobalTimestampValue()) == 0)
        return S_OK;
    auto h = history_.find(to);
    if (h == history_.end())
        return E_FAIL;
    KeyIndex restored;
    Result rc = S_OK;
    for (auto const& [key, value] : current_) {
        if (!value || IsValidAt(*value, to))
            continue;
        StorePointer* then = nullptr;
        History::iterator position = h;
        KeyIndex* holder = nullptr;
        KeyIndex::iterator holderPosition;
        Result found = FindKey(key, to, then, position, holder, holderPosition);
        if (failed(found)) {
            rc = found;
            break;
        }
        bool absent = found != S_OK || then->IsDeleted();
        if (absent && value->IsDeleted())
            continue;
        StorePointer* copy = absent ? StorePointer::DeletedValue(this) : StorePointer::Copy(*then, this);
        if (!copy || !copy->HasData()) {
            if (copy)
                copy->Release();
            rc = E_OUTOFMEMORY;
            break;
        }
        restored.emplace_hint(restored.end(), key, copy);
    }
    if (succeeded(rc))
        rc = MasterCommitKeyIndex(restored, false, stamp);
    releaseKeyIndex(restored);
    return failed(rc) ? rc : S_OK;
}

// ---- Keys

std::vector<Key> StoreImpl::CreateKeys(size_t count, char const* name)
{
    std::vector<Key> keys(count);
    uint64_t last = 0;
    // A slave's keys are its master's: zeros unless the master answered for them.
    if (!count || (!master_ && (!slave_ || failed(slave_->CreateKeys(count, last, name)))))
        return keys;
    // The counter and the names under one hold: two threads naming keys never meet.
    ScopedReaderWriterLock hold(keysLock_, ScopedReaderWriterLock::kWrite);
    if (master_) {
        if (count > Key::kCounterMask - keyCounter_)
            return keys;
        keyCounter_ += count;
        last = keyCounter_;
    }
    uint64_t const first = last - count + 1;
    for (size_t i = 0; i < count; ++i)
        keys[i] = Key(first + i);
    if (name) {
        if (count == 1)
            namedKeys_[name] = keys[0];
        else
            for (size_t i = 0; i < count; ++i)
                namedKeys_[std::string(name) + std::to_string(i)] = keys[i];
    }
    return keys;
}

Key StoreImpl::FindNamedKey(std::string const& name)
{
    ScopedReaderWriterLock hold(keysLock_, ScopedReaderWriterLock::kRead);
    auto it = namedKeys_.find(name);
    return it == namedKeys_.end() ? Key() : it->second;
}

} // namespace ZOK
