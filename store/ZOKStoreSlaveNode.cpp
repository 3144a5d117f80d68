/*
 * Runs the client side of the store protocol: each engine call is encoded as an opcode or header
 * plus body, sent to the selected master, and its answer decoded on the calling thread.
 * SendAndReceive is the common path for requests that wait; it shares a Request with a
 * SlaveResults collector, which fills in the answer and wakes the caller. Start must come first,
 * then GetGlobalData, whose answer supplies the slot, the pool and the tables later calls rely on.
 * That connection also decides whether values travel as shared memory references or whole. Events
 * arrive separately through OnBinary and change the store only under its locks, with master
 * declarations queued while the store is busy.
 */
#include "ZOKStoreSlaveNode.h"

#include "ZOKBatchImpl.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKContext.h"
#include "ZOKLog.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeImpl.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreProtocol.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>

namespace ZOK {

namespace {

Binary bytesOf(BinaryWriter& writer) { return writer.CreateBinary(true); }

// A request of one opcode byte.
Binary single(StoreOpcode opcode)
{
    BinaryWriter writer;
    writer.WriteUint8(uint8_t(opcode));
    return bytesOf(writer);
}

Binary withSlot(StoreOpcode opcode, uint32_t slot)
{
    StoreHeader header(opcode);
    header.SetU32(StoreHeaderField::kSlot, slot);
    BinaryWriter writer;
    header.Write(writer);
    return bytesOf(writer);
}

// Opcode, then a string (Save, Load).
Binary withPath(StoreOpcode opcode, std::string const& path)
{
    BinaryWriter writer;
    // An empty Binary stands for a failed write. SendAndReceive refuses an empty request before
    // sending, so the failure surfaces there and no truncated path leaves this node.
    if (failed(writer.WriteUint8(uint8_t(opcode))) || failed(writer.WriteString(path)))
        return Binary();
    return bytesOf(writer);
}

Result readStamp(Binary const& answer, TimestampValue& out)
{
    BinaryReader reader(answer);
    return out.Read(reader);
}

// Keeps two outcomes apart: the return value says whether the four bytes could be read, while code
// receives the master's own result. Callers must test the first before trusting the second.
Result readCode(BinaryReader& reader, Result& code)
{
    int32_t read = 0;
    if (failed(reader.ReadInt32(read)))
        return E_FAIL;
    code = read;
    return S_OK;
}

} // namespace

// What a waiting request and its collector share: the collector may outlive the wait.
struct StoreNodeSlave::Request {
    std::mutex mutex;
    std::condition_variable ended;
    // Set when the collector is destroyed, so no further answer can follow. Without answered, it
    // means the answers ended empty.
    bool done = false;
    // Tells a dropped connection from a master that simply did not answer: SendAndReceive gives
    // E_FAIL for the first and S_FALSE for the second.
    bool lost = false;
    // Set once the caller has stopped waiting. From then on nobody reads answer, and OnBinary
    // hands the payload to late instead.
    bool abandoned = false;
    bool answered = false;
    Binary answer;
    // Runs on the compute thread for an answer that came after the wait gave up.
    std::function<void(Binary const&)> late;
};

namespace {

// Holds the Request as shared_ptr<void> and casts it back in each method. The shared ownership
// keeps the mutex and condition variable valid whichever of the waiter and the collector finishes
// last, and the pointer still deletes the real type.
class SlaveResults : public Results {
public:
    SlaveResults(NodeImpl& node, std::shared_ptr<void> request) : Results(node), request_(std::move(request)) {}
    ~SlaveResults() override;
    Result OnBinary(Binary const& payload, Channel& channel) override;
    void OnLost() override;

private:
    std::shared_ptr<void> request_;
};

} // namespace

StoreNodeSlave::StoreNodeSlave(NodeImpl& node, StoreImpl& store, std::string const& name, ReplicationMode mode)
    : StoreNode(node, store), name_(name), mode_(mode)
{
}

Result StoreNodeSlave::Start(ContextImpl& context)
{
    NodeImpl& node = *GetImpl();
    Result rc = node.ExecuteAsync(context, &node, nullptr);
    if (failed(rc) || failed(rc = node.Connect(masterPrefixName + name_, masters_)))
        return rc;
    masters_.Select(master_, mode_ == ReplicationMode::kDistant ? Criterion::PreferMyHypervisor()
                                                               : Criterion::OnlyMyHypervisor());
    node.SelectMyself(self_, SelectOptions());
    return S_OK;
}

StoreNodeSlave::~StoreNodeSlave()
{
    if (pool_)
        pool_->Release();
}

// Decides the wire form for the requests below. It is true only when the master's pool is open
// here; the flag sent in the header and the form written or read after it must both follow this
// value, or the two sides would parse different layouts.
bool StoreNodeSlave::Shared() const { return !distant_ && pool_; }

Result StoreNodeSlave::SendAndReceive(Binary const& request, Binary& answer, int limitMs,
                                      std::function<void(Binary const&)> late)
{
    answer = Binary();
    // Catches requests whose encoding failed, such as the empty result of withPath.
    if (request.GetSize() == 0)
        return E_OUTOFMEMORY;
    auto shared = std::make_shared<Request>();
    shared->late = std::move(late);
    // Only a request with a late handler is remembered, so that Finalize can wait for its
    // collector before the node goes away.
    if (shared->late)
        connecting_ = shared;
    {
        // The multiplexer lives in its own block so that this thread's hold on the collector ends
        // before the wait starts. The collector's destructor is what sets done, so keeping it
        // alive here would hide the end of the answers.
        Multiplexer multiplexer(new SlaveResults(*GetImpl(), shared));
        if (failed(multiplexer.SendBinary(master_, request, SendOptions())))
            return E_FAIL;
    }
    std::unique_lock hold(shared->mutex);
    auto const over = [&] { return shared->done || shared->answered; };
    if (limitMs == kUntilAnswered) {
        shared->ended.wait(hold, over);
    } else {
        // A caller can shorten the limit but not extend it. With a request limit of 1000, a
        // limitMs of 200 waits 200 ms, while 5000 and -1 both wait 1000 ms. Zero never gets here,
        // since it is kUntilAnswered.
        int const limit = limitMs > 0 && limitMs < getStoreRequestLimitMs() ? limitMs : getStoreRequestLimitMs();
        if (!shared->ended.wait_for(hold, std::chrono::milliseconds(limit), over)) {
            // Set under the mutex, so an answer arriving now sees either a caller still waiting or
            // an abandoned request, and is never stored unread.
            shared->abandoned = true;
            return E_FAIL;
        }
    }
    shared->abandoned = true;
    // An answer wins over a lost connection: if both happened before this thread woke, the caller
    // still gets S_OK.
    if (shared->answered) {
        answer = shared->answer;
        return S_OK;
    }
    return shared->lost ? E_FAIL : S_FALSE;
}

namespace {

// Marks the end of the answers and wakes the waiter. This is the only wake-up when no answer came,
// including after OnLost.
SlaveResults::~SlaveResults()
{
    auto* request = static_cast<StoreNodeSlave::Request*>(request_.get());
    std::lock_guard hold(request->mutex);
    request->done = true;
    request->ended.notify_all();
}

Result SlaveResults::OnBinary(Binary const& payload, Channel&)
{
    auto* request = static_cast<StoreNodeSlave::Request*>(request_.get());
    std::unique_lock hold(request->mutex);
    if (request->answered)
        return S_OK; // only the first answer counts
    if (request->abandoned) {
        // The handler is taken out and cleared first, so a second late answer runs nothing. It is
        // called with the mutex released because it sends a message of its own.
        auto late = request->late;
        request->late = nullptr;
        hold.unlock();
        if (late)
            late(payload);
        return S_OK;
    }
    request->answered = true;
    // Drops the leading opcode byte, so a 9-byte payload leaves 8 bytes to parse; the size test
    // keeps an empty payload from wrapping around below zero. The late path above passes the
    // payload whole, which is why the handler in GetGlobalData reads the opcode itself.
    request->answer = payload.Extract(1, payload.GetSize() ? payload.GetSize() - 1 : 0);
    request->ended.notify_all();
    return S_OK;
}

// Only records the reason. The waiter stays asleep until the destructor sets done, then reads lost
// to choose its result.
void SlaveResults::OnLost()
{
    auto* request = static_cast<StoreNodeSlave::Request*>(request_.get());
    std::lock_guard hold(request->mutex);
    request->lost = true;
}

} // namespace

// ---- Connecting

StorePointer* StoreNodeSlave::GetGlobalData(int timeoutMs)
{
    Binary answer;
    // A late answer took a slot the master keeps for nobody: give it back.
    auto late = [this](Binary const& payload) {
        BinaryReader reader(payload);
        uint8_t opcode = 0;
        uint32_t slot = 0;
        if (succeeded(reader.ReadUint8(opcode)) && opcode == uint8_t(StoreOpcode::SlaveConnect) &&
            succeeded(reader.ReadUint32(slot)))
            SendBinary(master_, withSlot(StoreOpcode::ReleaseSlot, slot), SendOptions());
    };
    if (SendAndReceive(single(StoreOpcode::SlaveConnect), answer, timeoutMs, late) != S_OK)
        return nullptr;
    // The answer came in time, so Finalize has no late slot to wait for.
    connecting_.reset();
    StorePointer* global = nullptr;
    if (failed(TakeConnection(answer, global))) {
        // ReadConnection stores the slot before it parses the rest, so a connection that fails
        // further on can still give it back.
        SendBinary(master_, withSlot(StoreOpcode::ReleaseSlot, slot_.load()), SendOptions());
        return nullptr;
    }
    SendBinaryOnDisconnection(master_, withSlot(StoreOpcode::ReleaseSlot, slot_.load()), SendOptions());
    Subscribe(master_, Message(addMastersEventName), TraceContext::none);
    return global;
}

// Publishes the connection only after the whole answer has been read. On failure a global block
// already obtained is released and nulled, so the caller never owns a half-made connection. The
// release store pairs with the acquire loads in OnMasterEvent and Finalize, which then see the
// tables filled in.
Result StoreNodeSlave::TakeConnection(Binary const& answer, StorePointer*& global)
{
    BinaryReader reader(answer);
    Result rc = ReadConnection(reader, global);
    if (failed(rc)) {
        if (global)
            global->Release();
        global = nullptr;
        return rc;
    }
    connected_.store(true, std::memory_order_release);
    return S_OK;
}

Result StoreNodeSlave::ReadConnection(BinaryReader& reader, StorePointer*& out)
{
    out = nullptr;
    uint32_t slot = 0;
    uint32_t seed = 0;
    if (failed(reader.ReadUint32(slot)) || failed(reader.ReadUint32(seed)))
        return E_FAIL;
    slot_.store(slot);
    StoreImpl& store = *GetStore();
    ContextImpl* context = store.GetContext();
    if (context && !pool_)
        pool_ = SharedMemoryPool::Open(*context, seed);
    // Remembers where the reference starts, since a failed StorePointer::read may leave the reader
    // anywhere and the distant path has to parse the same bytes again.
    uint64_t const at = reader.Tell();
    Result rc = pool_ ? StorePointer::read(reader, out, &store) : E_FAIL;
    if (failed(rc) || !out) {
        if (mode_ != ReplicationMode::kDistant)
            return E_FAIL;
        // Not mapped here: values travel whole, the clock is asked for.
        distant_ = true;
        if (pool_) {
            pool_->Release();
            pool_ = nullptr;
        }
        // Past the reference that did not open: u64 size, then segment and offset.
        uint64_t size = 0;
        char const* place = nullptr;
        // Skips the reference by hand so that the reader lands on the master list. A size of 64 is
        // followed by 8 more bytes, 16 in all; kNoValue has nothing after it, so only 8 are
        // skipped.
        if (failed(reader.Seek(at)) || failed(reader.ReadUint64(size)) ||
            (size != StorePointer::kNoValue && failed(reader.ReadBuffer(8, place))))
            return E_FAIL;
        out = StorePointer::GlobalData(&store);
    }
    // Gathered in a local list before any lock is taken, so an answer cut short in the middle adds
    // nothing to declarations_.
    std::deque<std::pair<uint32_t, HypervisorIdentifier>> read;
    if (failed(ReadMasterIdentifiers(reader, read)))
        return E_FAIL;
    std::lock_guard hold(lock_);
    ScopedReaderWriterLock write(store.Mutex(), ScopedReaderWriterLock::kWrite);
    if (Result rc = store.ReadKeyRangeIndex(reader); failed(rc))
        return rc;
    Queue(read);
    UnlockedDeclareAll();
    return S_OK;
}

Result StoreNodeSlave::ReadMasterIdentifiers(BinaryReader& reader,
                                             std::deque<std::pair<uint32_t, HypervisorIdentifier>>& read)
{
    uint32_t count = 0;
    if (failed(reader.ReadUint32(count)))
        return E_FAIL;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        HypervisorIdentifier identifier;
        if (failed(reader.ReadUint32(index)) || failed(identifier.Read(reader)))
            return E_FAIL;
        read.emplace_back(index, std::move(identifier));
    }
    return S_OK;
}

void StoreNodeSlave::Queue(std::deque<std::pair<uint32_t, HypervisorIdentifier>>& read)
{
    if (read.empty())
        return;
    std::move(read.begin(), read.end(), std::back_inserter(declarations_));
    queued_.store(true, std::memory_order_release);
}

// Enters the queued masters in arrival order and then clears the flag. Running it on an empty
// queue does nothing, so a caller that lost a race to another thread needs no second check.
void StoreNodeSlave::UnlockedDeclareAll()
{
    for (auto const& [index, identifier] : declarations_)
        GetStore()->AddMasterIdentifierAt(index, identifier);
    declarations_.clear();
    queued_.store(false, std::memory_order_release);
}

void StoreNodeSlave::UnlockTask()
{
    // Every release of the store lock comes here: most find nothing queued.
    if (!queued_.load(std::memory_order_acquire))
        return;
    std::lock_guard hold(lock_);
    UnlockedDeclareAll();
}

void StoreNodeSlave::Repost(Binary const& payload) { SendBinary(self_, payload, SendOptions()); }

// ---- Events

Result StoreNodeSlave::OnBinary(Binary const& payload, Channel& channel)
{
    // Events are the master's, or this node's own posts of them: nobody else resets the
    // replica or declares masters to it.
    ChannelId const sender = channel.GetId();
    if (!(master_ == sender) && !(self_ == sender))
        return S_OK;
    return OnMasterEvent(payload);
}

Result StoreNodeSlave::OnMasterEvent(Binary const& payload)
{
    BinaryReader reader(payload);
    uint8_t opcode = 0;
    if (failed(reader.ReadUint8(opcode)))
        return S_OK;
    StoreImpl& store = *GetStore();
    switch (StoreOpcode(opcode)) {
    case StoreOpcode::DeclareMasters:
    case StoreOpcode::KeyRangeIndexCompleted: {
        // Before the connection's answer, which brings the whole tables, events say nothing new.
        if (!connected_.load(std::memory_order_acquire))
            return S_OK;
        std::unique_lock hold(lock_, std::try_to_lock);
        // The compute thread must not block here: SetEldest keeps lock_ while it waits for the
        // master's answer, and blocking would hold up the thread that serves this node's messages.
        // The reposted payload returns through OnBinary with self_ as its sender.
        if (!hold.owns_lock()) {
            Repost(payload);
            return S_OK;
        }
        std::deque<std::pair<uint32_t, HypervisorIdentifier>> read;
        if (failed(ReadMasterIdentifiers(reader, read)))
            return E_FAIL;
        // The range table has its own lock; the identifiers wait for the store's holder
        // when it is busy.
        if (Result rc = store.ReadKeyRangeIndex(reader); failed(rc))
            return rc;
        Queue(read);
        if (store.Mutex().SucceedBeginWrite()) {
            // The queue is emptied before EndWrite, so an UnlockTask run by that release finds
            // queued_ false and returns without taking lock_, which this thread still holds. If
            // the store is busy instead, the entries stay queued for its holder's UnlockTask.
            UnlockedDeclareAll();
            store.Mutex().EndWrite();
        }
        return S_OK;
    }
    case StoreOpcode::Reset:
        // Tried rather than awaited, for the same reason as above; the reset is posted again until
        // the write lock is free, and the store and pool are then cleared under the one lock.
        if (!store.Mutex().SucceedBeginWrite()) {
            Repost(payload);
            return S_OK;
        }
        store.ResetInternal();
        if (pool_)
            pool_->Clean();
        store.Mutex().EndWrite();
        return S_OK;
    default:
        return S_OK;
    }
}

// ---- Requests

void StoreNodeSlave::SendRelease(uint8_t opcode)
{
    SendBinary(master_, withSlot(StoreOpcode(opcode), slot_.load()), SendOptions());
}

// Folds every outcome but an answer into E_FAIL, including the S_FALSE of a master that ended
// without answering. A null body sends the header alone, and a body that fails stops the request
// before it is sent.
Result StoreNodeSlave::Ask(StoreHeader const& header, Binary& answer, std::function<Result(BinaryWriter&)> const& body)
{
    BinaryWriter writer;
    if (failed(header.Write(writer)))
        return E_OUTOFMEMORY;
    if (Result rc = body ? body(writer) : S_OK; failed(rc))
        return rc;
    return SendAndReceive(bytesOf(writer), answer) == S_OK ? S_OK : E_FAIL;
}

Result StoreNodeSlave::AskStamp(StoreHeader const& header, TimestampValue* stamp,
                                std::function<Result(BinaryWriter&)> const& body)
{
    BinaryWriter writer;
    if (failed(header.Write(writer)))
        return E_OUTOFMEMORY;
    if (Result rc = body(writer); failed(rc))
        return rc;
    Binary answer;
    Result rc = SendAndReceive(bytesOf(writer), answer);
    // Without a stamp asked, the end of the answers is the master's word.
    if (!stamp)
        return rc == E_FAIL ? E_FAIL : S_OK;
    return rc == S_OK ? readStamp(answer, *stamp) : E_FAIL;
}

Result StoreNodeSlave::Get(uint64_t key, TimestampValue const& t, StorePointer*& out)
{
    out = nullptr;
    StoreHeader header(StoreOpcode::Get);
    header.SetByte(StoreHeaderField::kFlag1, Shared() ? 1 : 0);
    header.SetU32(StoreHeaderField::kSlot, slot_.load());
    header.SetStamp(StoreHeaderField::kStamp, t);
    header.SetU64(StoreHeaderField::kGetKey, key);
    Binary answer;
    if (Result rc = Ask(header, answer); rc != S_OK)
        return rc;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    Result rc = StoreReply::ReadGet(reader, code, out, GetStore());
    // Tells the master it may drop what it kept for this answer, once the value has been read and
    // not before. The release also goes out when the reading failed; an answer of four bytes or
    // fewer sends none.
    if (Shared() && answer.GetSize() >= 5)
        SendRelease(uint8_t(StoreOpcode::ReleaseValue));
    return failed(rc) ? rc : code;
}

Result StoreNodeSlave::Put(uint64_t key, StorePointer const* value, TimestampValue* stamp)
{
    StoreHeader header(StoreOpcode::Put);
    header.SetByte(StoreHeaderField::kFlag1, stamp ? 1 : 0);
    header.SetByte(StoreHeaderField::kFlag2, Shared() ? 1 : 0);
    header.SetU32(StoreHeaderField::kSlot, slot_.load());
    header.SetU64(StoreHeaderField::kPutKey, key);
    return AskStamp(header, stamp, [&](BinaryWriter& writer) {
        // The form must match kFlag2 above: a reference into the pool when shared, the whole value
        // otherwise.
        return Shared() ? StorePointer::write(writer, value) : StorePointer::fullWrite(writer, value);
    });
}

Result StoreNodeSlave::Commit(BatchImpl& batch, TimestampValue* stamp)
{
    StoreHeader header(StoreOpcode::Commit);
    // The sharing flag sits in a different field for each request: kFlag1 for Get, kFlag2 for Put,
    // and kFlag3 here and in TreatSnapshot.
    header.SetByte(StoreHeaderField::kFlag1, batch.DeleteOtherKeys() ? 1 : 0);
    header.SetByte(StoreHeaderField::kFlag2, stamp ? 1 : 0);
    header.SetByte(StoreHeaderField::kFlag3, Shared() ? 1 : 0);
    header.SetU32(StoreHeaderField::kSlot, slot_.load());
    KeyIndex const& index = batch.GetKeyIndex();
    return AskStamp(header, stamp, [&](BinaryWriter& writer) {
        return Shared() ? writeKeyIndex(writer, index) : fullWriteKeyIndex(writer, index);
    });
}

// Merges the master's entries over the snapshot, taking over one reference per value read. Given a
// snapshot {1:A, 2:B} and the entries {1:A, 2:null, 3:C}, key 1 keeps its pointer and the
// duplicate reference is released, key 2 becomes null and B is released, and key 3 is added. A
// value with another mapping replaces the old one. The reading's result is returned only after the
// loop, so entries obtained before a failure are merged too.
Result StoreNodeSlave::ReadKeyIndexWithInsert(BinaryReader& reader, KeyIndex& snapshot)
{
    KeyIndex read;
    Result rc = readKeyIndex(reader, read, GetStore());
    for (auto& [key, value] : read) {
        auto [it, inserted] = insertKeyIndex(snapshot, key, value);
        if (inserted)
            continue;
        StorePointer* old = it->second;
        if (!value) {
            it->second = nullptr;
        } else if (old && old->HasTheSameFileMapping(*value)) {
            value->Release();
            continue;
        } else {
            GetStore()->InsertPtrInStore(key, *value);
            it->second = value;
        }
        if (old)
            old->Release();
    }
    return rc;
}

Result StoreNodeSlave::TreatSnapshot(uint8_t kind, TimestampValue const& t, KeyIndex& snapshot, bool full,
                                     TimestampValue& reached, std::vector<Key>* changed)
{
    // Taken once, so that the flag, the body, the parsing and the release all agree for this
    // request.
    bool const shared = Shared();
    StoreHeader header(StoreOpcode::TreatSnapshot);
    header.SetByte(StoreHeaderField::kFlag1, kind);
    header.SetByte(StoreHeaderField::kFlag2, full ? 1 : 0);
    header.SetByte(StoreHeaderField::kFlag3, shared ? 1 : 0);
    header.SetU32(StoreHeaderField::kSlot, slot_.load());
    header.SetStamp(StoreHeaderField::kStamp, t);
    bool const fill = kind == 0;
    Binary answer;
    if (Result rc = Ask(header, answer, [&](BinaryWriter& writer) {
            // A full fill needs no body, and a partial one lists the wanted keys. The other kinds
            // describe the snapshot itself, with its values as references when shared and by keys
            // alone when distant.
            return fill ? (full ? S_OK : writeKeyList(writer, snapshot))
                        : (shared ? writeKeyIndex(writer, snapshot) : writeKeyList(writer, snapshot));
        });
        rc != S_OK)
        return rc;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    // The answer reads in a fixed order: code, reached unless filling, changed keys when the code
    // is S_OK and they were asked for, then the key index.
    if (failed(readCode(reader, code)) || (!fill && failed(reached.Read(reader))))
        return E_FAIL;
    // A fill goes on with other codes, so its entries are still merged and the code is returned at
    // the end.
    if (code != S_OK && !fill)
        return code;
    if (code == S_OK && changed) {
        uint32_t count = 0;
        // Each key takes 8 bytes, so an 80-byte answer cannot hold more than 10. A larger count is
        // refused before the loop starts.
        if (failed(reader.ReadUint32(count)) || count > answer.GetSize() / sizeof(uint64_t))
            return E_FAIL;
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t key = 0;
            if (failed(reader.ReadUint64(key)))
                return E_FAIL;
            changed->push_back(Key(key));
        }
    }
    if (kind == 0xFF)
        GetStore()->PrepareAddRefTimestamp(reached);
    Result rc = shared ? ReadKeyIndexWithInsert(reader, snapshot) : fullReadKeyIndex(reader, snapshot, GetStore());
    // Sent whether or not the merge succeeded, since the master's hold belongs to the answer and
    // not to its parsing.
    if (shared)
        SendRelease(uint8_t(StoreOpcode::ReleaseKeyIndex));
    return failed(rc) ? rc : code;
}

Result StoreNodeSlave::CreateKeys(size_t count, uint64_t& last, char const* name)
{
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::CreateKeys))) || failed(writer.WriteUint64(count)) ||
        (name && failed(writer.WriteString(std::string(name)))))
        return E_OUTOFMEMORY;
    Binary answer;
    if (SendAndReceive(bytesOf(writer), answer) != S_OK)
        return E_FAIL;
    BinaryReader reader(answer);
    uint64_t created = 0;
    // A value below count cannot be the last of that many keys: for 5 keys an answer of 3 is
    // refused, while 12 is stored in last.
    if (failed(reader.ReadUint64(created)) || created < count)
        return E_FAIL;
    last = created;
    return S_OK;
}

Result StoreNodeSlave::GetOldestTimestamp(TimestampValue& t)
{
    Binary answer;
    if (SendAndReceive(single(StoreOpcode::GetOldestTimestamp), answer) != S_OK)
        return E_FAIL;
    return readStamp(answer, t);
}

Result StoreNodeSlave::Rollback(TimestampValue const& to, TimestampValue& stamp)
{
    StoreHeader header(StoreOpcode::Rollback);
    header.SetStamp(StoreHeaderField::kStamp, to);
    Binary answer;
    if (Result rc = Ask(header, answer); rc != S_OK)
        return rc;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    return failed(StoreReply::ReadRollback(reader, code, stamp)) ? E_FAIL : code;
}

Result StoreNodeSlave::GetTimestampValues(TimestampValue const& from, TimestampValue const& to,
                                          std::vector<TimestampValue>& points, std::vector<Key> const* keys)
{
    StoreHeader header(StoreOpcode::GetTimestamps);
    header.SetByte(StoreHeaderField::kFlag1, keys ? 1 : 0);
    header.SetStamp(StoreHeaderField::kStamp, from);
    header.SetStamp(StoreHeaderField::kLastStamp, to);
    Binary answer;
    if (Result rc = Ask(header, answer, [&](BinaryWriter& writer) { return keys ? GetStore()->WriteKeys(writer, *keys) : S_OK; });
        rc != S_OK)
        return rc;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    uint32_t count = 0;
    if (failed(readCode(reader, code)))
        return E_FAIL;
    if (code != S_OK)
        return code;
    // Bounds the count by what the answer could hold, as for the changed keys. Points are appended
    // as they are read, so a failure partway leaves the earlier ones in the caller's vector.
    if (failed(reader.ReadUint32(count)) || count > answer.GetSize() / TimestampValue::kWireSize)
        return E_FAIL;
    for (uint32_t i = 0; i < count; ++i) {
        TimestampValue point;
        if (failed(point.Read(reader)))
            return E_FAIL;
        points.push_back(point);
    }
    return S_OK;
}

Result StoreNodeSlave::UpdateGlobalData(TimestampValue& begin, TimestampValue& end)
{
    Binary answer;
    if (SendAndReceive(single(StoreOpcode::UpdateGlobalData), answer) != S_OK)
        return E_FAIL;
    BinaryReader reader(answer);
    if (failed(begin.Read(reader)) || failed(end.Read(reader)))
        return E_FAIL;
    return S_OK;
}

Result StoreNodeSlave::SetPersistentValue(TimestampValue const& t)
{
    StoreHeader header(StoreOpcode::SetPersistent);
    header.SetStamp(StoreHeaderField::kStamp, t);
    BinaryWriter writer;
    if (failed(header.Write(writer)))
        return E_OUTOFMEMORY;
    // One-way: the result covers the sending, not what the master did with the stamp.
    return SendBinary(master_, bytesOf(writer), SendOptions());
}

TimestampValue StoreNodeSlave::GetEldest()
{
    std::lock_guard hold(lock_);
    return eldest_;
}

void StoreNodeSlave::NoteStamp(TimestampValue const& stamp)
{
    std::lock_guard hold(lock_);
    // Only moves eldest_ earlier; a later stamp leaves it alone. Nothing is sent.
    if (GetStore()->Compare(stamp, eldest_) < 0)
        eldest_ = stamp;
}

Result StoreNodeSlave::SetEldest(TimestampValue& t, bool onlyIfOlder, bool lock)
{
    std::unique_lock hold(lock_, std::defer_lock);
    if (lock)
        hold.lock();
    StoreImpl& store = *GetStore();
    int const c = store.Compare(eldest_, t);
    // With eldest_ at 50, t = 50 returns 1, and so does t = 70 when onlyIfOlder is set. Otherwise
    // 70 is sent without waiting, while 30 waits for the master; if it answers 35, both t and
    // eldest_ become 35.
    if (c == 0 || (c < 0 && onlyIfOlder))
        return 1;
    StoreHeader header(StoreOpcode::SetEldestTimestamp);
    header.SetStamp(StoreHeaderField::kStamp, t);
    BinaryWriter writer;
    // The slot follows the header as a separate field here, where other requests carry it in
    // kSlot.
    if (failed(header.Write(writer)) || failed(writer.WriteUint32(slot_.load())))
        return E_OUTOFMEMORY;
    Result rc = E_FAIL;
    if (c < 0) {
        rc = SendBinary(master_, bytesOf(writer), SendOptions());
    } else {
        Binary answer;
        TimestampValue adjusted;
        if (SendAndReceive(bytesOf(writer), answer) == S_OK && succeeded(readStamp(answer, adjusted))) {
            t = adjusted;
            rc = S_OK;
        }
    }
    // A failed send or a missing answer leaves both eldest_ and t as they were, so a later call
    // compares against the last accepted value and tries again.
    if (rc >= 0)
        eldest_ = t;
    return rc;
}

void StoreNodeSlave::SetEldest(TimestampValue const& eldest)
{
    // Works on a copy because the call may overwrite it with the master's adjusted time, which
    // stays available through GetEldest.
    TimestampValue t = eldest;
    SetEldest(t, false, true);
}

Result StoreNodeSlave::Save(std::string const& path)
{
    Binary answer;
    // The master's file work is its own: the limit does not cut it short.
    if (SendAndReceive(withPath(StoreOpcode::Save, path), answer, kUntilAnswered) != S_OK)
        return E_FAIL;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    return succeeded(readCode(reader, code)) ? code : E_FAIL;
}

Result StoreNodeSlave::Load(std::string const& path)
{
    Binary answer;
    Result rc = SendAndReceive(withPath(StoreOpcode::Load, path), answer, kUntilAnswered);
    if (rc == S_FALSE)
        return S_OK; // a master that answers nothing loads later
    if (rc != S_OK)
        return E_FAIL;
    BinaryReader reader(answer);
    Result code = E_FAIL;
    return succeeded(readCode(reader, code)) ? code : E_FAIL;
}

// Only asks the master. This node's own store is cleared in OnMasterEvent, when a Reset event
// arrives.
Result StoreNodeSlave::Reset() { return SendBinary(master_, single(StoreOpcode::Reset), SendOptions()); }

void StoreNodeSlave::Finalize()
{
    // A connection answer still awaited from a master that is there: its slot is given
    // back when it comes, so the node waits for it, at most the request limit.
    if (connecting_ && master_.GetStatus() == kNodeIdConnected) {
        std::unique_lock hold(connecting_->mutex);
        // Waits for done rather than answered: the collector is destroyed after its late handler
        // has run, and that handler uses this node.
        connecting_->ended.wait_for(hold, std::chrono::milliseconds(getStoreRequestLimitMs()),
                                    [&] { return connecting_->done; });
    }
    connecting_.reset();
    if (connected_.load(std::memory_order_acquire)) {
        StoreHeader header(StoreOpcode::WaitMasters);
        header.SetStamp(StoreHeaderField::kStamp, TimestampValue());
        BinaryWriter writer;
        Binary answer;
        if (succeeded(header.Write(writer)))
            SendAndReceive(bytesOf(writer), answer);
    }
    StoreNode::Finalize();
}

} // namespace ZOK
