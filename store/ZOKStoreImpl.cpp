#include "ZOKStoreImpl.h"

#include "ZOKAdaptiveMutex.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKSemaphore.h"
#include "ZOKStoreSlaveNode.h"

namespace ZOK {

namespace {

// The holds of a store lock by this thread, innermost first (a thread-local of the
// default model: the library may be loaded with dlopen).
thread_local StoreImpl::ScopedLock* heldLocks = nullptr;

// Tries of a busy store lock, a pause apart, before sleeping on it: some microseconds,
// longer than a hold by a running thread.
constexpr int kWatchTurns = 128;

} // namespace

// ---- KeyIndexWithCounter

StoreImpl::KeyIndexWithCounter& StoreImpl::KeyIndexWithCounter::operator=(KeyIndexWithCounter&& other) noexcept
{
    if (this != &other) {
        Release();
        index_ = std::move(other.index_);
        counter_ = std::exchange(other.counter_, 0);
    }
    return *this;
}

KeyIndex& StoreImpl::KeyIndexWithCounter::GetKeyIndex()
{
    if (!index_)
        index_ = std::make_unique<KeyIndex>();
    return *index_;
}

void StoreImpl::KeyIndexWithCounter::Release()
{
    if (!index_)
        return;
    releaseKeyIndex(*index_);
    index_->clear();
}

void StoreImpl::KeyIndexWithCounter::SetInvalidAndRelease()
{
    if (index_)
        for (auto& [key, value] : *index_)
            if (value && value->HasData())
                value->SetInvalid();
    Release();
}

// ---- KeyRangeIndex

bool StoreImpl::KeyRangeIndex::operator<(KeyRangeIndex const& other) const
{
    if (int c = identifier_.Compare(other.identifier_))
        return c < 0;
    return range_ < other.range_;
}

Result StoreImpl::KeyRangeIndex::Write(BinaryWriter& writer) const
{
    if (Result rc = identifier_.Write(writer); failed(rc))
        return rc;
    return failed(writer.WriteUint8(range_)) ? E_OUTOFMEMORY : S_OK;
}

Result StoreImpl::KeyRangeIndex::Read(BinaryReader& reader)
{
    HypervisorIdentifier identifier;
    uint8_t range = 0;
    if (Result rc = identifier.Read(reader); failed(rc))
        return rc;
    if (Result rc = reader.ReadUint8(range); failed(rc))
        return rc;
    identifier_ = std::move(identifier);
    range_ = range;
    return S_OK;
}

// ---- ScopedLock

StoreImpl::ScopedLock::ScopedLock(StoreImpl& store, int mode) : store_(store), read_(mode == kRead), outer_(heldLocks)
{
    // Holds last about a microsecond (a read, one commit's index updates): a taker that
    // finds the lock busy watches it that long before it sleeps, so that a reader and a
    // writer taking turns do not each pay a sleep and a wake-up per turn.
    ReaderWriterMutex& mutex = store_.mutex_;
    bool held = false;
    for (int i = 0; i < kWatchTurns && !held; ++i) {
        held = read_ ? mutex.SucceedBeginRead() : mutex.SucceedBeginWrite();
        if (!held)
            cpuRelax();
    }
    if (!held)
        read_ ? mutex.BeginRead() : mutex.BeginWrite();
    heldLocks = this;
}

StoreImpl::ScopedLock::~ScopedLock()
{
    store_.UnlockTask();
    heldLocks = outer_;
    read_ ? store_.mutex_.EndRead() : store_.mutex_.EndWrite();
    if (dropped_.empty())
        return;
    StoreImpl& store = store_;
    for (auto const& [value, generation] : dropped_)
        store.ReleaseTimestamp(value, generation);
    // Each carried a store reference; the last may destroy the store.
    for (size_t i = dropped_.size(); i > 0; --i)
        store.Release();
}

void StoreImpl::ScopedLock::Switch()
{
    if (read_) {
        store_.mutex_.EndRead();
        store_.mutex_.BeginWrite();
    } else {
        store_.mutex_.EndWrite();
        store_.mutex_.BeginRead();
    }
    read_ = !read_;
}

StoreImpl::ScopedLock* StoreImpl::HeldByThisThread()
{
    for (ScopedLock* hold = heldLocks; hold; hold = hold->outer_)
        if (&hold->store_ == this)
            return hold;
    return nullptr;
}

// ---- Life

StoreImpl::StoreImpl()
    : master_(true), context_(nullptr), history_(TimestampValue::Comparator(*this)),
      global_(StorePointer::GlobalData(nullptr)), replicationMode_(ReplicationMode::kReplicate)
{
}

StoreImpl::StoreImpl(ContextImpl* context, std::string name, bool master, StoreSettings const& settings,
                     std::unique_ptr<StoreEngineNode> node)
    : master_(master), context_(context), history_(TimestampValue::Comparator(*this)), node_(std::move(node)),
      tables_(std::make_unique<Tables>()),
      replicationMode_(settings.GetUseReplication() ? ReplicationMode::kReplicate : ReplicationMode::kDistant),
      name_(std::move(name))
{
    // In the node's pool, so that slaves of this host read the live clock.
    global_ = StorePointer::GlobalData(this);
}

StoreImpl::StoreImpl(ContextImpl* context, std::string name, bool master, StoreSettings const& settings,
                     NodeFactory const& makeNode)
    : master_(master), context_(context), history_(TimestampValue::Comparator(*this)),
      tables_(std::make_unique<Tables>()),
      replicationMode_(settings.GetUseReplication() ? ReplicationMode::kReplicate : ReplicationMode::kDistant),
      name_(std::move(name))
{
    node_ = makeNode(*this);
    global_ = StorePointer::GlobalData(this);
}

StoreImpl::~StoreImpl()
{
    releaseKeyIndex(current_);
    current_.clear();
    pending_.Release();
    history_.clear();
    if (global_)
        global_->Release();
    // The values lived in the node's pool: they go first.
    node_.reset();
    tables_.reset();
}

void StoreImpl::Release()
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

Result StoreImpl::Stop()
{
    stopped_.store(true, std::memory_order_release);
    observers_.Stop();
    UnsetPersistentTimestamp();
    if (node_)
        node_->Finalize();
    return S_OK;
}

void StoreImpl::UnlockTask()
{
    if (node_ && !master_)
        node_->UnlockTask();
}

// ---- Clock

TimestampValue StoreImpl::GetGlobalTimestampValue() const
{
    // A distant master's clock is not mapped here: each reading asks for it.
    if (slave_ && slave_->IsMasterDistant() && global_) {
        TimestampValue begin;
        TimestampValue end;
        if (succeeded(slave_->UpdateGlobalData(begin, end))) {
            global_->SetTimeBegin(begin);
            global_->SetTimeEnd(end);
        }
    }
    return global_ && global_->HasData() ? global_->GetTimeBegin() : TimestampValue();
}

TimestampValue StoreImpl::MasterGetGlobalTimestampValue(TimestampValue& next) const
{
    next = global_->GetTimeEnd();
    next.SetNext();
    return global_->GetTimeBegin();
}

void StoreImpl::MoveGlobal(TimestampValue const& g, uint64_t target, bool needed)
{
    global_->SetGlobal(target);
    if (needed)
        InsertInHistory(g, true);
}

void StoreImpl::AdvanceGlobal()
{
    TimestampValue g = GetGlobalTimestampValue();
    MoveGlobal(g, g.Time() + 1, NeedHistoryAt(g));
}

Result StoreImpl::AdjustGlobalTimestampValue(TimestampValue const& stamp)
{
    if (stamp.Time() >= kMaxForeignTime)
        return E_FAIL;
    TimestampValue g = GetGlobalTimestampValue();
    if (Compare(g, stamp) >= 0)
        return S_OK;
    // Where one tick at a time would stop: the stamp's time, or the tick after it when the
    // local master orders before the stamp's at that time.
    uint64_t target = stamp.Time();
    if (Compare(TimestampValue(target, 0), stamp) < 0)
        ++target;
    // Nothing can be registered at the ticks skipped: only g's entry may be needed.
    MoveGlobal(g, target, NeedHistoryAt(g));
    return S_OK;
}

// ---- Order

int StoreImpl::Compare(TimestampValue const& a, TimestampValue const& b) const
{
    if (!tables_ || a.Time() != b.Time() || a.GetIndex() == b.GetIndex())
        return a.Compare(b, nullptr);
    ScopedReaderWriterLock hold(tables_->identifiersLock, ScopedReaderWriterLock::kRead);
    return a.Compare(b, &tables_->identifiers);
}

int StoreImpl::CompareAt(StorePointer const& value, TimestampValue const& t) const
{
    if (Compare(t, value.GetTimeBegin()) <= 0)
        return -1;
    if (Compare(value.GetTimeEnd(), t) < 0)
        return 1;
    return 0;
}

// ---- History

bool StoreImpl::NeedHistoryAt(TimestampValue const& t) const
{
    if (pending_.Cnt())
        return true;
    if (history_.empty())
        return false;
    return Compare(history_.begin()->first, t) <= 0;
}

std::pair<StoreImpl::History::iterator, bool> StoreImpl::InsertInHistory(TimestampValue const& t, bool withPending)
{
    if (!withPending)
        return history_.try_emplace(t);
    auto result = history_.try_emplace(t, std::move(pending_));
    if (!result.second) {
        // Already there (registered under a stamp that compares equal): the entry takes
        // the pending counts and the replaced values it lacks.
        KeyIndexWithCounter& entry = result.first->second;
        entry.Cnt() += pending_.Cnt();
        if (!pending_.IsEmpty()) {
            KeyIndex& index = entry.GetKeyIndex();
            for (auto& [key, value] : pending_.GetKeyIndex())
                if (!insertKeyIndex(index, key, value).second && value)
                    value->Release();
            pending_.GetKeyIndex().clear();
        }
    }
    pending_ = KeyIndexWithCounter();
    return result;
}

// ---- Registrations

void StoreImpl::AddRefTimestamp(TimestampValue const& value)
{
    if (master_ && value.IsEqual(GetGlobalTimestampValue()))
        ++pending_.Cnt();
    else
        ++InsertInHistory(value, false).first->second.Cnt();
}

void StoreImpl::PrepareAddRefTimestamp(TimestampValue const& value)
{
    if (!(master_ && value.IsEqual(GetGlobalTimestampValue())))
        InsertInHistory(value, false);
}

void StoreImpl::ReleaseTimestamp(TimestampValue const& value, uint64_t generation)
{
    ScopedLock lock(*this, ScopedLock::kWrite);
    ReleaseUnlocked(value, generation);
}

void StoreImpl::ReleaseUnlocked(TimestampValue const& value, uint64_t generation)
{
    // A Reset dropped every registration of an older generation with its entry.
    if (generation != GetGeneration())
        return;
    if (master_ && value.IsEqual(GetGlobalTimestampValue())) {
        if (pending_.Cnt())
            --pending_.Cnt();
    } else if (auto it = history_.find(value); it != history_.end() && it->second.Cnt()) {
        --it->second.Cnt();
    }
    UnlockedReleaseTimestamps();
}

void StoreImpl::DropTimestamp(TimestampValue const& value, uint64_t generation)
{
    if (ScopedLock* hold = HeldByThisThread()) {
        hold->dropped_.emplace_back(value, generation);
        return;
    }
    ReleaseTimestamp(value, generation);
    Release();
}

void StoreImpl::UnlockedReleaseTimestamps()
{
    if (history_.empty() || history_.begin()->second.Cnt())
        return;
    auto it = history_.begin();
    while (it != history_.end() && !it->second.Cnt()) {
        it->second.Release();
        ++it;
    }
    history_.erase(history_.begin(), it);
    if (!master_ && node_)
        node_->SetEldest(history_.empty() ? TimestampValue() : history_.begin()->first);
}

TimestampValue StoreImpl::GetEldestLocalTimestampValue() const
{
    TimestampValue eldest = history_.empty() ? TimestampValue() : history_.begin()->first;
    if (master_) {
        TimestampValue g = GetGlobalTimestampValue();
        if (Compare(g, eldest) < 0)
            return g;
    }
    return eldest;
}

bool StoreImpl::GetLocalAdjustedTimestampValue(TimestampValue& value) const
{
    TimestampValue eldest = GetEldestLocalTimestampValue();
    int c = Compare(eldest, value);
    if (master_ && c > 0)
        value = eldest;
    return c <= 0;
}

Timestamp StoreImpl::UnlockedGetTimestamp(TimestampValue const& value)
{
    if (!value.IsValid())
        return Timestamp();
    return Timestamp::Adopt(new TimestampImpl(value, this));
}

void StoreImpl::SetTimestamp(Timestamp& timestamp) { timestamp = Timestamp::Adopt(new TimestampImpl(*this)); }

Result StoreImpl::WriteTimestamp(TimestampValue const& value, BinaryWriter& writer)
{
    ScopedLock lock(*this, ScopedLock::kWrite);
    if (!value.IsValid())
        return E_FAIL;
    return value.FullWrite(this, writer);
}

// ---- Persistent timestamp

Result StoreImpl::SetPersistent(Timestamp const& timestamp)
{
    TimestampImpl const* impl = getImpl(timestamp);
    TimestampValue value = impl ? impl->GetValue() : TimestampValue();
    if (impl && impl->BelongTo(this)) {
        ScopedLock lock(*this, ScopedLock::kRead);
        if (!value.IsEqual(GetGlobalTimestampValue()) && history_.find(value) == history_.end())
            return E_FAIL;
    } else if (value.IsValid()) {
        return E_FAIL;
    }
    if (!master_ && (!slave_ || failed(slave_->SetPersistentValue(value))))
        return E_FAIL;
    Timestamp previous = timestamp;
    {
        std::lock_guard<std::mutex> guard(persistentLock_);
        std::swap(previous, persistent_);
    }
    // The previous registration goes outside the mutex: its release takes the store lock.
    return S_OK;
}

void StoreImpl::UnsetPersistentTimestamp()
{
    Timestamp previous;
    {
        std::lock_guard<std::mutex> guard(persistentLock_);
        std::swap(previous, persistent_);
    }
}

Timestamp StoreImpl::GetPersistentTimestamp()
{
    std::lock_guard<std::mutex> guard(persistentLock_);
    return persistent_;
}

} // namespace ZOK
