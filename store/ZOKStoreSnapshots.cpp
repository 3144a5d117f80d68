// Snapshots on the engine side: filling one at a time, moving it to the previous or next
// time at which one of its keys changed, bringing it to G, and listing history times.
#include "ZOKStoreImpl.h"

#include "ZOKSnapshotImpl.h"
#include "ZOKStoreSlaveNode.h"

#include <iterator>

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;

// The entry's value becomes value (one reference taken, the old one let go).
void replaceValue(StorePointer*& slot, StorePointer* value)
{
    // The new reference comes first: if the slot already holds value as its last reference,
    // releasing before adding would destroy it.
    if (value)
        value->AddRef();
    if (StorePointer* old = std::exchange(slot, value))
        old->Release();
}

} // namespace

// Takes the time to read either from the caller or from G, then has the values filled in for it by
// the master's FillSnapshot or, on a slave, by a request to the master. The local handle current
// keeps its reference to the time until the call returns.
Result StoreImpl::CreateSnapshot(Snapshot& snapshot, Timestamp const* at)
{
    Timestamp current;
    if (at) {
        TimestampImpl const* impl = getImpl(*at);
        if (!impl || !impl->BelongTo(this))
            return E_FAIL;
        current = *at;
    } else if (failed(GetCurrentTimestamp(current))) {
        return E_FAIL;
    }
    SnapshotImpl& impl = *getImpl(snapshot);
    impl.SetStore(this);
    TimestampValue t = getImpl(current)->GetValue();
    // Locked only here because GetCurrentTimestamp above takes the store's lock itself. A write
    // may move G in between, so t can already be older than G when the filling starts.
    Lock lock(*this, Lock::kWrite);
    TimestampValue reached;
    // A slave's snapshot is its master's, with the master's outcome.
    Result rc = master_ ? FillSnapshot(t, impl.GetKeyIndex(), impl.IsFullSnapshot())
                : slave_ ? slave_->TreatSnapshot(0, t, impl.GetKeyIndex(), impl.IsFullSnapshot(), reached, nullptr)
                         : E_FAIL;
    // On any other result the snapshot keeps the time it had.
    if (rc == S_OK)
        impl.SetTimestampValue(t);
    return rc;
}

// Works in two passes: lay in the current values, then replace each one that is not valid at t.
// With t = 5 and a current value that began at 7, the second pass puts in the value filed in the
// history at 7, if that one began before 5. A key without a value at t ends with a null slot.
Result StoreImpl::FillSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full)
{
    if (full) {
        // The current index comes in order: each new key goes in at the end, in one step.
        for (auto const& [key, value] : current_) {
            // The hinted try_emplace returns only an iterator, so the size tells whether the key
            // was new. A key already present keeps its own value, and a reference added for it
            // here would never be released.
            size_t const before = snapshot.size();
            snapshot.try_emplace(snapshot.end(), key, value);
            if (snapshot.size() != before && value)
                value->AddRef();
        }
    } else {
        for (auto& [key, slot] : snapshot)
            if (auto it = current_.find(key); it != current_.end())
                replaceValue(slot, it->second);
    }
    // At G the position stays at the end, which FindKey accepts for that time. An older t needs a
    // history entry exactly at t.
    History::iterator h = history_.end();
    if (Compare(t, GetGlobalTimestampValue()) != 0) {
        h = history_.find(t);
        if (h == history_.end())
            return E_FAIL;
    }
    for (auto& [key, slot] : snapshot) {
        if (slot && IsValidAt(*slot, t))
            continue;
        StorePointer* found = nullptr;
        // FindKey may change the position it is given, so each key starts from its own copy of h.
        History::iterator position = h;
        KeyIndex* holder = nullptr;
        KeyIndex::iterator holderPosition;
        // The value found comes without a reference of its own; replaceValue adds the snapshot's.
        // Every result but S_OK clears the slot.
        if (FindKey(key, t, found, position, holder, holderPosition) != S_OK)
            found = nullptr;
        replaceValue(slot, found);
    }
    return S_OK;
}

// Steps the snapshot's values and its time together, one change back or forward. The slave's
// request carries the direction as 0xFF for previous and 1 for next, while a master picks the
// matching method.
Result StoreImpl::MoveSnapshot(bool previous, SnapshotImpl& snapshot)
{
    if (!master_ && !slave_)
        return E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue reached;
    Result rc = !master_ ? slave_->TreatSnapshot(previous ? 0xFF : 1, snapshot.GetTimestampValue(),
                                                 snapshot.GetKeyIndex(), snapshot.IsFullSnapshot(), reached, nullptr)
                : previous ? MasterPrevSnapshot(snapshot.GetTimestampValue(), snapshot.GetKeyIndex(),
                                              snapshot.IsFullSnapshot(), reached)
                         : MasterNextSnapshot(snapshot.GetTimestampValue(), snapshot.GetKeyIndex(),
                                              snapshot.IsFullSnapshot(), reached);
    // The time follows only a real move: MasterNextSnapshot also sets reached when it answers
    // S_FALSE, and that time must not be taken over.
    if (rc == S_OK)
        snapshot.SetTimestampValue(reached);
    return rc;
}

Result StoreImpl::LastSnapshot(SnapshotImpl& snapshot, std::vector<Key>& changed)
{
    changed.clear();
    if (!master_ && !slave_)
        return E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue reached;
    Result rc = !master_ ? slave_->TreatSnapshot(2, snapshot.GetTimestampValue(), snapshot.GetKeyIndex(),
                                                 snapshot.IsFullSnapshot(), reached, &changed)
                         : MasterLastSnapshot(snapshot.GetTimestampValue(), snapshot.GetKeyIndex(),
                                              snapshot.IsFullSnapshot(), reached, changed, false);
    if (rc == S_OK)
        snapshot.SetTimestampValue(reached);
    return rc;
}

// Brings the snapshot from t to G straight from the current index, without walking the history.
// changed receives the keys whose value began at t or later: with t = 5, one that began at 7 is
// listed and one that began at 3 is not. Deletion markers count as values here; null values are
// not listed.
Result StoreImpl::MasterLastSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached,
                                     std::vector<Key>& changed, bool keepDisplaced)
{
    changed.clear();
    reached = GetGlobalTimestampValue();
    if (Compare(t, reached) == 0)
        return S_FALSE;
    auto update = [&](uint64_t key, StorePointer*& slot, StorePointer* value) {
        if (value)
            value->AddRef();
        // The replaced pointer is not handed out, so a caller that passes keepDisplaced must have
        // noted the old values before the call.
        StorePointer* old = std::exchange(slot, value);
        // With keepDisplaced the caller takes the replaced values' references.
        if (old && !keepDisplaced)
            old->Release();
        if (value && CompareAt(*value, t) < 0)
            changed.push_back(Key(key));
    };
    // A full snapshot also gains the keys created since t. Otherwise only its own keys are
    // refreshed, and those absent from the current index stay as they are.
    if (full) {
        for (auto const& [key, value] : current_)
            update(key, snapshot.try_emplace(key, nullptr).first->second, value);
    } else if (!current_.empty()) {
        for (auto& [key, slot] : snapshot)
            if (auto it = current_.find(key); it != current_.end())
                update(key, slot, it->second);
    }
    return S_OK;
}

// Replaces the entry's value with the one that followed it. A replaced value is filed at the time
// it ended, so the search begins just after that entry, or at next when the slot is null. For a
// value filed at 5, with entries at 5 and 8, it begins at 8; a value found there that began at 5
// is the successor.
void StoreImpl::RestoreValue(KeyIndex::value_type& entry, History::iterator next)
{
    History::iterator start = next;
    if (StorePointer* value = entry.second) {
        auto ended = history_.find(value->GetTimeEnd());
        if (ended == history_.end())
            return; // not filed at its end time: no defined start
        start = std::next(ended);
    }
    StorePointer* following = nullptr;
    bool held = false;
    for (auto it = start; it != history_.end(); ++it) {
        if (it->second.IsEmpty())
            continue;
        KeyIndex& index = it->second.GetKeyIndex();
        auto found = index.find(entry.first);
        if (found == index.end())
            continue;
        // The key's next value began only at the start time or later, so it was not yet valid
        // then, and the entry stays unchanged.
        if (!found->second || Compare(found->second->GetTimeBegin(), start->first) >= 0)
            return;
        following = found->second;
        held = true;
        break;
    }
    // No later entry holds the key, so its value has not been replaced since: the current one
    // follows, or null if the key has none.
    if (!held) {
        auto it = current_.find(entry.first);
        following = it == current_.end() ? nullptr : it->second;
    }
    replaceValue(entry.second, following);
}

Result StoreImpl::MasterNextSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached)
{
    TimestampValue g = GetGlobalTimestampValue();
    if (Compare(t, g) == 0)
        return S_FALSE;
    auto h = history_.find(t);
    if (h == history_.end())
        return E_FAIL;
    // Past the last history entry the next time is G.
    auto timeOf = [&](History::iterator it) { return it == history_.end() ? g : it->first; };
    // Only the values filed at t stop being valid after t, so those keys alone need a successor.
    // Empty entries mark no change and are passed over: with entries at 5, 6 (empty) and 8, the
    // step from 5 reaches 8.
    if (full) {
        auto n = std::next(h);
        while (n != history_.end() && n->second.IsEmpty())
            ++n;
        reached = timeOf(n);
        if (!h->second.IsEmpty())
            for (auto const& [key, value] : h->second.GetKeyIndex())
                RestoreValue(*snapshot.try_emplace(key, nullptr).first, n);
        return S_OK;
    }
    // A partial snapshot skips the entries that hold none of its keys. The first one that does
    // updates all its keys found there, and the time becomes that of the entry after it.
    for (auto q = h; q != history_.end(); ++q) {
        if (q->second.IsEmpty())
            continue;
        KeyIndex& index = q->second.GetKeyIndex();
        auto n = std::next(q);
        bool hit = false;
        for (auto& entry : snapshot)
            if (index.count(entry.first)) {
                RestoreValue(entry, n);
                hit = true;
            }
        if (hit) {
            reached = timeOf(n);
            return S_OK;
        }
    }
    reached = g;
    return S_FALSE;
}

// An entry holds the values that were replaced at its time and were still valid at it, so copying
// them over the snapshot gives the state at that time. With entries at 3, 5 and 8 and G at 9, a
// full snapshot at 9 goes to 8, then to 5, if none is empty.
Result StoreImpl::MasterPrevSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached)
{
    TimestampValue g = GetGlobalTimestampValue();
    if (Compare(t, g) > 0)
        return E_FAIL;
    if (history_.empty() || Compare(t, history_.begin()->first) == 0)
        return S_FALSE;
    auto p = history_.find(t);
    if (p == history_.end() && Compare(t, g) != 0)
        return E_FAIL;
    // p itself is not visited: its values are the ones already held at t. From G, p is the end and
    // the walk starts with the newest entry.
    for (auto n = p; n != history_.begin();) {
        --n;
        if (n->second.IsEmpty())
            continue;
        KeyIndex& index = n->second.GetKeyIndex();
        bool hit = false;
        if (full) {
            for (auto const& [key, value] : index)
                replaceValue(snapshot.try_emplace(key, nullptr).first->second, value);
            hit = true;
        } else {
            for (auto& [key, slot] : snapshot)
                if (auto it = index.find(key); it != index.end()) {
                    replaceValue(slot, it->second);
                    hit = true;
                }
        }
        if (hit) {
            reached = n->first;
            return S_OK;
        }
    }
    // reached is left unset here, so callers may read it only after S_OK.
    return S_FALSE;
}

// Adds at most one point for a position, where the end of the history stands for G. With keys, the
// first of them that has a non-null value there decides and the rest are not looked at.
void StoreImpl::PushTimestampValue(History::iterator position, std::vector<TimestampValue>& points,
                                   std::vector<Key> const* keys)
{
    bool const atEnd = position == history_.end();
    if (!keys) {
        if (!atEnd)
            points.push_back(position->first);
        else if (!current_.empty())
            points.push_back(GetGlobalTimestampValue());
        return;
    }
    if (!atEnd && position->second.IsEmpty())
        return;
    KeyIndex& index = atEnd ? current_ : position->second.GetKeyIndex();
    for (Key key : *keys) {
        auto it = index.find(key.Get());
        if (it == index.end() || !it->second)
            continue;
        if (atEnd)
            points.push_back(GetGlobalTimestampValue());
        else
            points.push_back(IsValidAt(*it->second, position->first) ? position->first : TimestampValue());
        return;
    }
}

Result StoreImpl::MasterGetTimestampValues(TimestampValue const& from, TimestampValue const& to,
                                           std::vector<TimestampValue>& points, std::vector<Key> const* keys)
{
    TimestampValue g = GetGlobalTimestampValue();
    if (Compare(from, g) > 0)
        return S_OK;
    if (Compare(from, to) > 0)
        return S_FALSE;
    // from must be the time of an entry or G itself; a time before the whole history starts at its
    // first entry. With entries at 3, 5 and 8, from = 1 starts at 3 and from = 4 fails.
    auto i = history_.find(from);
    if (i == history_.end() && Compare(from, g) != 0) {
        if (history_.empty() || Compare(from, history_.begin()->first) > 0)
            return E_FAIL;
        i = history_.begin();
    }
    // The end stands for every to at or after G. The loop below stops before r, which is handled
    // by the last call.
    auto r = history_.end();
    if (Compare(to, g) < 0) {
        r = history_.find(to);
        if (r == history_.end())
            return E_FAIL;
    }
    for (auto it = i; it != r; ++it)
        if (!it->second.IsEmpty())
            PushTimestampValue(it, points, keys);
    if (keys && r != history_.end()) {
        // Keys are tried in list order, each from r to the end of the history, and the first match
        // ends both loops.
        bool done = false;
        for (auto it = keys->begin(); it != keys->end() && !done; ++it)
            for (auto h = r; h != history_.end() && !done; ++h) {
                if (h->second.IsEmpty())
                    continue;
                KeyIndex& index = h->second.GetKeyIndex();
                auto found = index.find(it->Get());
                if (found != index.end() && found->second && IsValidAt(*found->second, h->first)) {
                    points.push_back(h->first);
                    done = true;
                }
            }
    }
    PushTimestampValue(r, points, keys);
    return S_OK;
}

Result StoreImpl::GetTimestamps(Timestamp const& from, Timestamp const& to, std::vector<Timestamp>& out,
                                std::vector<Key> const* keys)
{
    TimestampImpl const* a = getImpl(from);
    TimestampImpl const* b = getImpl(to);
    if (!a || !b || !a->BelongTo(this) || !b->BelongTo(this) || (!master_ && !slave_))
        return E_FAIL;
    // One hold covers the search and the making of the handles, so no local write comes between
    // them.
    Lock lock(*this, Lock::kWrite);
    std::vector<TimestampValue> values;
    Result rc = master_ ? MasterGetTimestampValues(a->GetValue(), b->GetValue(), values, keys)
                        : slave_->GetTimestampValues(a->GetValue(), b->GetValue(), values, keys);
    // The points are added after whatever out already holds.
    for (TimestampValue const& value : values)
        out.push_back(UnlockedGetTimestamp(value));
    return rc;
}

} // namespace ZOK
