// Consistency between the masters of one store name: barriers, early requests, common
// timestamps, the collectors of replicated writes, the rollback across masters and the
// writes that come from other masters.
#include "ZOKStoreMaster.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKLog.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"

#include <algorithm>

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;
namespace Field = StoreHeaderField;

Binary finish(BinaryWriter& writer) { return writer.CreateBinary(true); }

} // namespace

// ---- Collectors

// Raises its barrier when made and lowers it when it goes.
// Joined once, whether by its last answer or by the request limit.
class StoreMaster::WriteResults : public StoreMasterCollector {
public:
    // The barrier goes up here, in the base constructor, so it already stands when the finished
    // collector is handed to Broadcast. With readOnly false both tables are raised at value's
    // time, with true the read table alone.
    WriteResults(StoreMaster& master, TimestampValue const& value, bool readOnly)
        : master_(master), value_(value), readOnly_(readOnly)
    {
        master_.SetPendingRequests(value_, readOnly_);
    }
    // Covers a collector that goes without Expire, for instance after a broadcast that failed. The
    // derived destructor has run by then, so held messages are replayed after the written values
    // were released.
    ~WriteResults() override { Lower(); }
    void Join() final
    {
        if (joined_)
            return;
        // Set before OnJoin, because a rollback's OnJoin broadcasts again with this same
        // collector; the join that ends phase 2 then finds the flag and does nothing.
        joined_ = true;
        OnJoin();
    }
    // The request limit passed: as if every master had answered.
    void Expire()
    {
        // Join comes first so that a replaced value is already filed into the history when Lower
        // replays the reads that look for it there. Lower cannot wait for the destructor, since
        // others may still hold the collector.
        Join();
        Lower();
    }

protected:
    virtual void OnJoin() {}

    StoreMaster& master_;
    TimestampValue const value_;
    bool const readOnly_;

private:
    void Lower()
    {
        if (lowered_)
            return;
        // Set before the call because lowering replays held messages, and the destructor comes
        // through here again after Expire.
        lowered_ = true;
        master_.AnswerPendingRequests(value_, readOnly_);
    }

    bool joined_ = false;
    bool lowered_ = false;
};

// A write confirmed by every master: a value replaced meanwhile is filed into the
// history, where reads at the write's time find it.
class StoreMaster::PutResults : public WriteResults {
public:
    PutResults(StoreMaster& master, TimestampValue const& value, uint64_t key, StorePointer* written)
        : WriteResults(master, value, true), key_(key), written_(written)
    {
        // The store may replace the value while the masters' answers are awaited, so the collector
        // holds its own reference until it goes.
        written_->AddRef();
    }
    ~PutResults() override { written_->Release(); }
    void OnJoin() override
    {
        StoreImpl& store = master_.store_;
        Lock lock(store, Lock::kWrite);
        // An end time that is not valid means the value was not replaced, and there is nothing to
        // file. The store's lock is held from this test to the insertion, so no other thread ends
        // the value in between.
        if (written_->GetTimeEnd().IsValid())
            store.InsertPtrInHistory(key_, *written_, false, true);
    }

private:
    uint64_t const key_;
    StorePointer* const written_;
};

// The same for a whole commit. It keeps a copy of the key index with its own reference on the
// values, so the caller may release its index as soon as the broadcast returns. Null entries are
// skipped when it joins.
class StoreMaster::CommitResults : public WriteResults {
public:
    CommitResults(StoreMaster& master, TimestampValue const& value, KeyIndex const& written)
        : WriteResults(master, value, true), written_(written)
    {
        addRefKeyIndex(written_);
    }
    ~CommitResults() override { releaseKeyIndex(written_); }
    void OnJoin() override
    {
        StoreImpl& store = master_.store_;
        Lock lock(store, Lock::kWrite);
        for (auto const& [key, value] : written_)
            if (value && value->GetTimeEnd().IsValid())
                store.InsertPtrInHistory(key, *value, false, true);
    }

private:
    KeyIndex written_;
};

// Phase 1 answers bring the limit down to the earliest barrier of any master; the join
// rolls back here and sends phase 2; the slave's reply goes with the end.
class StoreMaster::RollbackResults : public WriteResults {
public:
    RollbackResults(StoreMaster& master, TimestampValue const& target, TimestampValue const& limit,
                    StoreChannelRef channel)
        : WriteResults(master, target, false), limit_(limit), channel_(std::move(channel))
    {
    }
    void OnAnswer(Binary const& payload) override
    {
        BinaryReader reader(payload);
        TimestampValue answered;
        // An answer that cannot be read leaves the limit as it was. With a limit of 90, answers of
        // 70 and then 80 leave 70, and that is the limit both the local rollback and phase 2 use.
        if (succeeded(answered.FullRead(&master_.store_, reader)) && master_.store_.Compare(answered, limit_) < 0)
            limit_ = answered;
    }
    void OnJoin() override
    {
        StoreImpl& store = master_.store_;
        Result code;
        {
            Lock lock(store, Lock::kWrite);
            code = store.Rollback(value_, limit_);
        }
        if (code >= 0 && self_) {
            // Moving self_ out ends the cycle in which the collector owns itself. The local copy
            // keeps this object alive until OnJoin returns, even if the broadcast lets go of its
            // own reference at once.
            std::shared_ptr<RollbackResults> self = std::move(self_);
            if (Result rc = master_.BroadcastRollback(value_, limit_, 2, self); failed(rc))
                return;
        }
        self_.reset();
        BinaryWriter writer;
        if (succeeded(StoreReply::WriteRollback(writer, code, limit_)))
            channel_->AnswerBinary(finish(writer));
    }
    // The same collector gathers phase 2: it keeps itself until its first join.
    std::shared_ptr<RollbackResults> self_;

private:
    TimestampValue limit_;
    StoreChannelRef channel_;
};

// ---- Common timestamps

StoreMaster::CommonTimestamp::CommonTimestamp(StoreImpl& store)
    : store_(store), holders_(TimestampValue::Comparator(store))
{
}

TimestampValue const& StoreMaster::CommonTimestamp::Entry(unsigned index) const
{
    // Static because a reference is returned; an index beyond the table reads as an invalid
    // timestamp instead of growing the table.
    static TimestampValue const invalid;
    return index < entries_.size() ? entries_[index] : invalid;
}

void StoreMaster::CommonTimestamp::Hold(TimestampValue const& value, unsigned index) { holders_[value].insert(index); }

void StoreMaster::CommonTimestamp::Unhold(TimestampValue const& value, unsigned index)
{
    auto it = holders_.find(value);
    if (it == holders_.end())
        return;
    it->second.erase(index);
    // An empty set must not stay behind: UpdateTimestamp takes the first key of holders_ as the
    // eldest timestamp, so a key without holders would pin history for nobody.
    if (it->second.empty())
        holders_.erase(it);
}

int StoreMaster::CommonTimestamp::SetTimestamp(unsigned index, TimestampValue const& value, bool force,
                                               bool broadcast)
{
    // The table grows up to index, and the slots skipped are held at their invalid default so that
    // a later Unhold finds them. With 2 entries and index 5, slots 2, 3 and 4 are filled this way
    // and slot 5 gets value. A new index is not broadcast and returns 0, even if it became the
    // eldest.
    if (index >= entries_.size()) {
        size_t from = entries_.size();
        entries_.resize(size_t(index) + 1);
        for (size_t i = from; i < index; ++i)
            Hold(entries_[i], unsigned(i));
        entries_[index] = value;
        Hold(value, index);
        UpdateTimestamp(false);
        return 0;
    }
    // With an entry at 50, a value of 40 gives c > 0, so the entry moves and 1 is returned; 60 is
    // ignored unless forced, and when forced the entry moves but 0 is returned.
    int c = store_.Compare(entries_[index], value);
    if (c == 0 || (c < 0 && !force))
        return 0;
    // The old value is the key under which index is held, so it must be unheld before the entry is
    // overwritten.
    Unhold(entries_[index], index);
    entries_[index] = value;
    Hold(value, index);
    UpdateTimestamp(broadcast);
    return c > 0 ? 1 : 0;
}

// Brings the registration in line with the first key of holders_. The caller must not hold the
// store's lock, as it is taken here and a broadcast may go out before it.
void StoreMaster::CommonTimestamp::UpdateTimestamp(bool broadcast)
{
    TimestampValue eldest = holders_.empty() ? TimestampValue() : holders_.begin()->first;
    if (store_.AreEqual(eldest, GetTimestampValue()))
        return;
    if (broadcast && master_)
        master_->BroadcastEldestTimestamp(eldest);
    // The old registration is moved out so that the assignment under the lock releases nothing. It
    // lives until the end of the function, after the lock's scope and after the new one is taken,
    // so the history has no moment without a registration when one follows another.
    Timestamp previous = std::move(common_);
    {
        Lock lock(store_, Lock::kWrite);
        common_ = eldest.IsValid() ? store_.UnlockedGetTimestamp(eldest) : Timestamp();
    }
}

// ---- Barriers

void StoreMaster::Raise(Barriers& table, uint64_t time) { ++table[time].count; }

void StoreMaster::Lower(Barriers& table, uint64_t time)
{
    auto it = table.find(time);
    // The decrement is part of the test: with a count of 2 the first call leaves 1 and returns,
    // the second goes on to replay. A time without a barrier is ignored.
    if (it == table.end() || --it->second.count > 0)
        return;
    // The requests are taken and the entry erased before the replay, because replayed messages are
    // dispatched anew and would otherwise be caught by the very barrier that ends here. They may
    // still be held by an earlier one: with barriers at 10 and 20, a read at 25 released from 20
    // next waits behind 10.
    Requests requests = std::move(it->second.requests);
    table.erase(it);
    Replay(std::move(requests));
}

void StoreMaster::SetPendingRequests(TimestampValue const& value, bool readOnly)
{
    if (!readOnly)
        Raise(writeBarriers_, value.Time());
    Raise(readBarriers_, value.Time());
}

void StoreMaster::AnswerPendingRequests(TimestampValue const& value, bool readOnly)
{
    // The write table is lowered first, so writes held at this time are replayed before the reads
    // held at it.
    if (!readOnly)
        Lower(writeBarriers_, value.Time());
    Lower(readBarriers_, value.Time());
}

bool StoreMaster::IsPendingRequest(TimestampValue const& value, Binary const& message, StoreMasterChannel& channel,
                                   bool read)
{
    if (!HasMasters())
        return false;
    Barriers& table = read ? readBarriers_ : writeBarriers_;
    // Earlier than the first barrier means nothing to wait for. This test also guarantees that
    // upper_bound below is not begin(), so the iterator can be stepped back.
    if (table.empty() || value.Time() < table.begin()->first)
        return false;
    // Finds the latest barrier at or before the time. With barriers at 10 and 20, a request at 25
    // or 20 waits behind 20, one at 15 behind 10, and one at 5 was let through above.
    auto it = table.upper_bound(value.Time());
    --it;
    it->second.requests.push_back({message, channel.Keep()});
    return true;
}

TimestampValue StoreMaster::EldestPendingRequestTimestampValue() const
{
    uint64_t eldest = TimestampValue::kInvalidTime;
    if (!readBarriers_.empty())
        eldest = std::min(eldest, readBarriers_.begin()->first);
    if (!writeBarriers_.empty())
        eldest = std::min(eldest, writeBarriers_.begin()->first);
    // The earlier of the two tables' first times, with index 0: read barriers from 30 and write
    // barriers from 20 give 20. Without barriers the result is invalid. OnRollback uses it as the
    // limit this master contributes.
    return eldest == TimestampValue::kInvalidTime ? TimestampValue() : TimestampValue(eldest, 0);
}

// ---- Early requests

void StoreMaster::AddEarlyRequests(Binary const& message, StoreMasterChannel& channel)
{
    // The time is taken when the queue opens and not for later messages, so a steady flow of them
    // does not put off the request limit.
    if (!early_) {
        early_ = std::make_unique<Requests>();
        earlySince_ = Clock::now();
    }
    early_->push_back({message, channel.Keep()});
}

Result StoreMaster::AnswerEarlyRequests()
{
    if (!early_)
        return S_OK;
    Requests taken = std::move(*early_);
    early_.reset();
    // While other masters still owe their declaration, a new queue is opened before the replay, so
    // the replayed messages go back to waiting, and its time starts afresh.
    if (!declaring_.empty()) {
        early_ = std::make_unique<Requests>();
        earlySince_ = Clock::now();
    }
    Replay(std::move(taken));
    return S_OK;
}

void StoreMaster::Expire(Clock::time_point deadline)
{
    // Masters that announced themselves and never declared count as gone.
    std::vector<unsigned> silent;
    // The indexes are collected first so that LoseMaster does not run while declaring_ is being
    // walked.
    for (auto const& [index, since] : declaring_)
        if (since <= deadline)
            silent.push_back(index);
    for (unsigned index : silent) {
        HypervisorIdentifier identifier;
        store_.GetMasterIdentifier(index, identifier);
        Log::Error("The store master " + store_.GetName() + " no longer waits for the declaration of " +
                   identifier.Stringify());
        LoseMaster(index);
    }
    // Replication requests that no master ended in time count as answered.
    std::vector<std::shared_ptr<WriteResults>> late;
    // Strong references are gathered before the first Expire, since joining a rollback or
    // replaying held messages may broadcast and so add to waiting_. The same reason puts the
    // erasure below ahead of the loop; entries added during the loop are kept.
    for (auto const& [weak, since] : waiting_)
        if (auto awaited = weak.lock(); awaited && since <= deadline)
            late.push_back(std::move(awaited));
    std::erase_if(waiting_, [&](auto const& entry) { return entry.first.expired() || entry.second <= deadline; });
    if (!late.empty())
        Log::Error("The store master " + store_.GetName() + " stops waiting for " + std::to_string(late.size()) +
                   " replication requests past the request limit");
    for (auto const& awaited : late)
        awaited->Expire();
    late.clear();
    // The queue is replayed when it opened at or before the deadline, or when a master was just
    // given up. With a deadline of 100, a queue opened at 120 keeps waiting unless some master was
    // silent too long.
    if (!early_ || (earlySince_ > deadline && silent.empty()))
        return;
    // Replayed once more; what still names an unknown master then is dropped.
    Requests taken = std::move(*early_);
    early_.reset();
    if (!declaring_.empty()) {
        early_ = std::make_unique<Requests>();
        earlySince_ = Clock::now();
    }
    size_t dropped = 0;
    for (Request& request : taken) {
        bool wasEarly = early_ != nullptr;
        size_t queued = wasEarly ? early_->size() : 0;
        // Dispatched one by one rather than through Replay, so that the queue can be compared
        // before and after each message.
        OnBinary(request.message, *request.channel);
        // No queue stood before this message, it opened one itself, and no declaration is awaited:
        // it names a master nobody will declare. It is taken out and the empty queue closed, since
        // a queue left standing would hold back the messages after it.
        if (!wasEarly && early_ && early_->size() == queued + 1 && declaring_.empty()) {
            early_->pop_back();
            if (early_->empty())
                early_.reset();
            ++dropped;
        }
    }
    if (dropped)
        Log::Error("The store master " + store_.GetName() + " drops " + std::to_string(dropped) +
                   " messages that name an unknown master");
}

// ---- Broadcasts

Result StoreMaster::Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector)
{
    // Collectors that raise a barrier are noted with their sending time so that Expire can end
    // them; plain ones are not. The note is a weak pointer, as a strong one would keep the
    // collector alive and its barrier up. A rollback is noted again for phase 2, with a fresh
    // time.
    if (auto awaited = std::dynamic_pointer_cast<WriteResults>(collector)) {
        std::erase_if(waiting_, [](auto const& entry) { return entry.first.expired(); });
        waiting_.emplace_back(awaited, Clock::now());
    }
    return links_.Broadcast(payload, std::move(collector));
}

void StoreMaster::BroadcastEldestTimestamp(TimestampValue const& value)
{
    if (!HasMasters())
        return;
    StoreHeader header(StoreOpcode::SetEldestTimestamp);
    TimestampValue split;
    HypervisorIdentifier identifier;
    // Master indexes are local to each master's table, so the stamp travels split, together with
    // the identifier of the master it belongs to. If it cannot be split, nothing is sent.
    if (failed(value.ValueForForeignSending(split, identifier, &store_)))
        return;
    header.SetByte(Field::kFlag1, 1);
    header.SetStamp(Field::kStamp, split);
    BinaryWriter writer;
    if (failed(header.Write(writer)) || failed(split.FinishWriteForForeignSending(writer, identifier)) ||
        failed(own_.Write(writer)))
        return;
    Broadcast(finish(writer), std::make_shared<StoreMasterCollector>());
}

// Sends one local write to the other masters. A commit needs index and a put needs value, as these
// are dereferenced without a test.
Result StoreMaster::BroadcastWrite(bool commit, bool answerWanted, TimestampValue const& stamp, uint64_t key,
                                   StorePointer* value, KeyIndex const* index)
{
    BinaryWriter writer;
    StoreHeader header(commit ? StoreOpcode::MasterCommit : StoreOpcode::MasterPut);
    Result rc;
    if (commit) {
        header.SetByte(Field::kFlag1, answerWanted ? 1 : 0);
        // The time alone is sent, followed by this master's identifier; the receiver rebuilds the
        // stamp with its own index for that identifier.
        header.SetU64(Field::kStamp, stamp.Time());
        rc = header.Write(writer);
        if (succeeded(rc))
            rc = own_.Write(writer);
        if (succeeded(rc))
            rc = StoreNode::fullWriteKeyIndex(writer, *index);
    } else {
        // A deleted value is sent as a flag without a body, and OnMasterPut makes a deleted value
        // of its own from it. Note that the wish for an answer is in kFlag2 here but in kFlag1 for
        // a commit.
        bool deleted = value->IsDeleted();
        header.SetByte(Field::kFlag1, deleted ? 1 : 0);
        header.SetByte(Field::kFlag2, answerWanted ? 1 : 0);
        header.SetU64(Field::kStamp, stamp.Time());
        header.SetU64(Field::kMasterPutKey, key);
        rc = header.Write(writer);
        if (succeeded(rc))
            rc = own_.Write(writer);
        if (succeeded(rc) && !deleted)
            rc = StorePointer::fullWrite(writer, value);
    }
    if (failed(rc))
        return rc;
    // Made after the message was written whole, so a failed write returns above without having
    // raised a barrier.
    std::shared_ptr<StoreMasterCollector> collector;
    if (commit)
        collector = std::make_shared<CommitResults>(*this, stamp, *index);
    else
        collector = std::make_shared<PutResults>(*this, stamp, key, value);
    return Broadcast(finish(writer), std::move(collector));
}

Result StoreMaster::OnWaitMasters(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::WaitMasters);
    if (failed(reader.Seek(0)) || failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    (void)payload;
    TimestampValue awaited = header.GetStamp(Field::kStamp);
    // The broadcast carries an empty payload and serves for its collector, whose read barrier at
    // the awaited time goes up before the test below. Unless the collector is already gone, that
    // test then finds a barrier to hold the channel behind.
    if (header.GetByte(Field::kFlag1) == 1 && HasMasters())
        Broadcast(Binary(), std::make_shared<WriteResults>(*this, awaited, true));
    // What waits is nothing: the sender's wait ends when its channel goes.
    IsPendingRequest(awaited, Binary(), channel, true);
    return E_FAIL;
}

// ---- Writes from other masters

Result StoreMaster::ReadMasterWrite(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel,
                                    StoreHeader& header, HypervisorIdentifier& sender, TimestampValue& stamp, bool& held)
{
    held = false;
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    if (IsPendingRequest(TimestampValue(), payload, channel, false)) {
        held = true;
        return S_OK;
    }
    unsigned index = 0;
    // Index 0 is this master itself, so a write that bears its own identifier is refused, as is
    // one from a sender without an index here.
    if (failed(sender.Read(reader)) || failed(store_.GetMasterIndex(sender, index)) || index == 0)
        return E_FAIL;
    uint64_t time = header.GetU64(Field::kStamp);
    // Bounds the time that the callers push into the store's global timestamp, and ensures that
    // their time + 1 does not wrap around.
    if (time >= StoreImpl::kMaxForeignTime)
        return E_FAIL;
    stamp = TimestampValue(time, index);
    held = IsPendingRequest(stamp, payload, channel, false);
    return S_OK;
}

Result StoreMaster::OnMasterPut(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::MasterPut);
    HypervisorIdentifier sender;
    TimestampValue stamp;
    bool held = false;
    if (Result rc = ReadMasterWrite(payload, reader, channel, header, sender, stamp, held); failed(rc) || held)
        return rc;
    uint64_t const time = stamp.Time();
    unsigned const index = stamp.GetIndex();
    unsigned long long translated = 0;
    if (Result rc = store_.TranslateKey(sender, header.GetU64(Field::kMasterPutKey), translated); failed(rc)) {
        Log::Error("The store master " + store_.GetName() + " refuses a write of " + sender.Stringify() +
                   " whose key it cannot translate");
        return E_FAIL;
    }
    StorePointer* value = nullptr;
    Result rc = header.GetByte(Field::kFlag1) == 1 ? S_OK : StorePointer::fullRead(reader, value, &store_);
    // A null value, whether the flag said deleted or the reader returned none, becomes a deleted
    // value, so the insertion below has an object to stamp.
    if (succeeded(rc) && !value)
        value = StorePointer::DeletedValue(&store_);
    if (failed(rc) || !value || !value->HasData()) {
        if (value)
            value->Release();
        return failed(rc) ? rc : E_OUTOFMEMORY;
    }
    bool answer = header.GetByte(Field::kFlag2) == 1;
    TimestampValue registered = stamp;
    registered.SetNext();
    {
        Lock lock(store_, Lock::kWrite);
        if (answer)
            store_.PrepareAddRefTimestamp(registered);
        // For a write at 100 the global timestamp is adjusted to 101 of the sender's index while
        // the value begins at 100. The insertion follows under the same lock, and only if the
        // adjustment succeeded.
        TimestampValue past(time + 1, index);
        rc = store_.AdjustGlobalTimestampValue(past);
        if (succeeded(rc)) {
            value->SetTimeBegin(stamp);
            store_.InsertPtrInStore(translated, *value);
        }
    }
    value->Release();
    // Called after the lock's scope, as SetTimestamp may take the store's lock itself and drop a
    // registration. Unforced, so an entry already present for this master can only move to an
    // earlier time.
    if (answer)
        masters_.SetTimestamp(index, registered, false, false);
    return rc;
}

Result StoreMaster::OnMasterCommit(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::MasterCommit);
    HypervisorIdentifier sender;
    TimestampValue stamp;
    bool held = false;
    if (Result rc = ReadMasterWrite(payload, reader, channel, header, sender, stamp, held); failed(rc) || held)
        return rc;
    uint64_t const time = stamp.Time();
    unsigned const index = stamp.GetIndex();
    // Read and translated whole before anything is written: a key that does not
    // translate refuses the commit.
    KeyIndex written;
    Result rc = StoreNode::fullReadKeyIndex(reader, written, &store_);
    KeyIndex translated;
    for (auto it = written.begin(); succeeded(rc) && it != written.end(); ++it) {
        unsigned long long local = 0;
        if (failed(store_.TranslateKey(sender, it->first, local))) {
            Log::Error("The store master " + store_.GetName() + " refuses a commit of " + sender.Stringify() +
                       " whose key it cannot translate");
            rc = E_FAIL;
            break;
        }
        // The translated index owns one reference per value: a deleted value brings its own, a
        // value that was read gets an extra one. So written can be released below whether the loop
        // finished or stopped.
        StorePointer* value = it->second ? it->second : StorePointer::DeletedValue(&store_);
        if (it->second)
            value->AddRef();
        if (!value || !value->HasData()) {
            if (value)
                value->Release();
            rc = E_OUTOFMEMORY;
            break;
        }
        // Stamped without the store's lock, which is possible because the values are not yet in
        // the store.
        value->SetTimeBegin(stamp);
        insertOrUpdateKeyIndex(translated, local, value);
    }
    releaseKeyIndex(written);
    bool answer = header.GetByte(Field::kFlag1) == 1;
    TimestampValue registered = stamp;
    registered.SetNext();
    if (succeeded(rc)) {
        // One hold covers the whole commit, so other threads that read under the lock see none of
        // its keys or all of them.
        Lock lock(store_, Lock::kWrite);
        if (answer)
            store_.PrepareAddRefTimestamp(registered);
        rc = store_.AdjustGlobalTimestampValue(TimestampValue(time + 1, index));
        if (succeeded(rc))
            for (auto const& [key, value] : translated)
                store_.InsertPtrInStore(key, *value);
    }
    releaseKeyIndex(translated);
    if (succeeded(rc) && answer)
        masters_.SetTimestamp(index, registered, false, false);
    return rc;
}

// ---- Rollback

Result StoreMaster::ReadRollbackHeader(BinaryReader& reader, TimestampValue& target, TimestampValue& limit)
{
    // Reads in the order BroadcastRollback writes: what completes the target's split stamp, then
    // the limit. E_PENDING is passed on and makes OnRollback queue the message as an early
    // request.
    if (Result rc = target.CorrectAfterForeignSending(reader, &store_); failed(rc))
        return rc;
    return limit.FullRead(&store_, reader);
}

Result StoreMaster::BroadcastRollback(TimestampValue const& target, TimestampValue const& limit, uint8_t phase,
                                      std::shared_ptr<RollbackResults> collector)
{
    StoreHeader header(StoreOpcode::Rollback);
    TimestampValue split;
    HypervisorIdentifier identifier;
    if (Result rc = target.ValueForForeignSending(split, identifier, &store_); failed(rc))
        return rc;
    header.SetByte(Field::kFlag1, phase);
    header.SetStamp(Field::kStamp, split);
    BinaryWriter writer;
    if (failed(header.Write(writer)))
        return E_OUTOFMEMORY;
    if (Result rc = split.FinishWriteForForeignSending(writer, identifier); failed(rc))
        return rc;
    if (Result rc = limit.FullWrite(&store_, writer); failed(rc))
        return rc;
    if (!collector)
        return E_FAIL;
    return Broadcast(finish(writer), std::move(collector));
}

// Phase 0 is a slave's request, which makes this master lead the rollback. Phases 1 and 2 come
// from a leading master: the first answers with the eldest barrier here and raises barriers at
// target, the second rolls back to the agreed limit and lowers them.
Result StoreMaster::OnRollback(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::Rollback);
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    uint8_t phase = header.GetByte(Field::kFlag1);
    TimestampValue target = header.GetStamp(Field::kStamp);
    if (phase == 0) {
        if (!readBarriers_.empty() && IsPendingRequest(TimestampValue(), payload, channel, true))
            return S_OK;
        // Without other masters there is no limit to agree on, so the store is rolled back and the
        // slave answered directly.
        if (!HasMasters()) {
            TimestampValue limit;
            Result code;
            {
                Lock lock(store_, Lock::kWrite);
                code = store_.Rollback(target, limit);
            }
            BinaryWriter writer;
            if (Result rc = StoreReply::WriteRollback(writer, code, limit); failed(rc))
                return rc;
            return channel.AnswerBinary(finish(writer));
        }
        // The limit is evaluated as an argument, before the constructor raises the rollback's own
        // barriers at target; otherwise the rollback would count itself among the pending writes.
        auto collector = std::make_shared<RollbackResults>(*this, target, EldestPendingRequestTimestampValue(), channel.Keep());
        collector->self_ = collector;
        Result rc = BroadcastRollback(target, EldestPendingRequestTimestampValue(), 1, collector);
        // Breaks the cycle made above. Without this a failed broadcast would leave the collector
        // owning itself, and its barriers would stand until the request limit, if it was noted at
        // all.
        if (failed(rc))
            collector->self_.reset();
        return rc;
    }
    if (phase != 1 && phase != 2)
        return E_FAIL;
    TimestampValue limit;
    Result rc = ReadRollbackHeader(reader, target, limit);
    if (rc == E_PENDING) {
        AddEarlyRequests(payload, channel);
        return S_OK;
    }
    if (failed(rc))
        return rc;
    if (phase == 1) {
        // The answer is withheld while a read barrier stands at or before target, so the leading
        // master does not join until the writes behind it are settled or the request limit passes.
        if (IsPendingRequest(target, payload, channel, true))
            return S_OK;
        BinaryWriter writer;
        if (Result written = EldestPendingRequestTimestampValue().FullWrite(&store_, writer); failed(written))
            return written;
        // Raised after the eldest barrier was written into the answer, so that the answer does not
        // name this rollback itself. From here to phase 2, reads and writes from target's time on
        // are held.
        SetPendingRequests(target, false);
        return channel.AnswerBinary(finish(writer));
    }
    {
        Lock lock(store_, Lock::kWrite);
        rc = store_.Rollback(target, limit);
    }
    // Lowered whatever Rollback returned, since the messages held since phase 1 would otherwise
    // stay behind these barriers. It runs outside the lock's scope because it replays them.
    AnswerPendingRequests(target, false);
    return rc;
}

} // namespace ZOK
