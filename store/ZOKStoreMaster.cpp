/*
 * Serves the messages that reach a store's master from its slaves and from other masters. OnBinary
 * refuses web sockets, sets other traffic aside while early_ exists, and otherwise Dispatch picks
 * a handler from kHandlers by the first payload byte. Handlers parse the rest, work on store_
 * under its read or write lock, answer on the channel, and pass local changes to the other masters
 * by broadcast. The slot vectors hold counted references on behalf of slaves until they are
 * replaced or released. slaves_ and masters_ keep the timestamps reported per slot and per master
 * index, where index 0 is this master itself.
 */
#include "ZOKStoreMaster.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKLog.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;
namespace Field = StoreHeaderField;

constexpr char kWebSocketRefusal[] = "websocket connections are not allowed anymore.";
// The most keys one CreateKeys may ask for.
constexpr uint64_t kMaxCreatedKeys = 1048576;
// The smallest master table entry: index, port and an empty host name.
constexpr uint64_t kMinTableEntry = 12;

Binary finish(BinaryWriter& writer) { return writer.CreateBinary(true); }

} // namespace

// The dispatch table: opcode -> handler, and whether only local peers are served.
StoreMaster::HandlerEntry const StoreMaster::kHandlers[kStoreOpcodeCount] = {
    {&StoreMaster::OnDoNothing, false},              // 0
    {&StoreMaster::OnSlaveConnect, false},           // 1
    {&StoreMaster::OnRelease, false},                // 2
    {&StoreMaster::OnMasterConnect, false},          // 3
    {&StoreMaster::OnDeclareMasters, false},         // 4
    {&StoreMaster::OnMasterDisconnect, false},       // 5
    {nullptr, false},                                // 6 reply marker
    {&StoreMaster::OnWaitMasters, false},            // 7
    {&StoreMaster::OnGet, false},                    // 8
    {&StoreMaster::OnGetFromWeb, true},              // 9
    {nullptr, false},                                // 10
    {&StoreMaster::OnSnapshotFromWeb, true},         // 11
    {&StoreMaster::OnRelease, false},                // 12
    {&StoreMaster::OnRelease, false},                // 13
    {&StoreMaster::OnPut, false},                    // 14
    {&StoreMaster::OnPutFromWeb, true},              // 15
    {&StoreMaster::OnCommit, false},                 // 16
    {&StoreMaster::OnCommitFromWeb, true},           // 17
    {&StoreMaster::OnMasterPut, false},              // 18
    {&StoreMaster::OnMasterCommit, false},           // 19
    {&StoreMaster::OnRollback, false},               // 20
    {&StoreMaster::OnTreatSnapshot, false},          // 21
    {&StoreMaster::OnSetEldestTimestamp, false},     // 22
    {&StoreMaster::OnSetPersistent, false},          // 23
    {&StoreMaster::OnReset, false},                  // 24
    {&StoreMaster::OnMasterReset, false},            // 25
    {nullptr, false},                                // 26
    {nullptr, false},                                // 27
    {&StoreMaster::OnLastSnapshotFromWeb, true},     // 28
    {&StoreMaster::OnCreateKeys, false},             // 29
    {nullptr, false},                                // 30 last created key
    {&StoreMaster::OnKeyRangeIndexCompletion, false}, // 31
    {&StoreMaster::OnKeyRangeIndexCompleted, false}, // 32
    {&StoreMaster::OnCreateObserverFromWeb, true},   // 33
    {&StoreMaster::OnReadKeysFromWeb, true},         // 34
    {&StoreMaster::OnCreateKeysFromWeb, true},       // 35
    {&StoreMaster::OnGetTimestamps, false},          // 36
    {&StoreMaster::OnGetOldestTimestamp, false},     // 37
    {&StoreMaster::OnGetLocalMasterIdentifierFromWeb, true}, // 38
    {&StoreMaster::OnDeleteObserverFromWeb, true},   // 39
    {nullptr, false},                                // 40 observer notification
    {&StoreMaster::OnStoreNodeDisconnectFromWeb, true}, // 41
    {&StoreMaster::OnUpdateGlobalData, false},       // 42
    {&StoreMaster::OnSave, true},                    // 43
    {&StoreMaster::OnLoad, true},                    // 44
    {nullptr, false},                                // 45 a slave's own
};

StoreMaster::StoreMaster(StoreImpl& store, HypervisorIdentifier own, StoreMasterLinks& links, SharedMemoryPool* pool)
    : store_(store), links_(links), own_(std::move(own)), pool_(pool), slaves_(store), masters_(store)
{
    // Both collections are built from the store alone, so they learn their master here, before any
    // request can reach them.
    slaves_.SetMaster(this);
    masters_.SetMaster(this);
}

StoreMaster::~StoreMaster()
{
    // Senders of discarded early requests get their end of answers without reply.
    early_.reset();
    readBarriers_.clear();
    writeBarriers_.clear();
    // A slot may still hold a counted value and a key index of counted values, and ReleaseSlot
    // drops both.
    for (uint32_t slot = 0; slot < slotValues_.size(); ++slot)
        ReleaseSlot(slot);
}

// Registers this master and its own key range, then, when there are peers, hands the links a join
// and a leave message. Without peers nothing is sent and the store is ready after registration.
Result StoreMaster::Start(bool withPeers)
{
    // This has to be the first identifier added: later checks take local index 0 to mean this
    // master and refuse a peer that resolves to it.
    unsigned index = store_.AddMasterIdentifier(own_);
    (void)index;
    if (Result rc = store_.AddKeyRangeIndex(own_, own_, 0); failed(rc))
        return rc;
    if (!withPeers)
        return S_OK;
    // The join message carries the whole identifier table, as OnMasterConnect reads it with
    // ReadMasterTable. The leave message names only this master, which is what OnMasterDisconnect
    // looks up.
    BinaryWriter join;
    BinaryWriter leave;
    if (failed(join.WriteUint8(uint8_t(StoreOpcode::MasterConnect))) || failed(WriteMasterIdentifiers(join)) ||
        failed(leave.WriteUint8(uint8_t(StoreOpcode::MasterDisconnect))) || failed(own_.Write(leave)))
        return E_OUTOFMEMORY;
    return links_.ConnectToAll(finish(join), finish(leave));
}

// ---- Dispatch

Result StoreMaster::OnBinary(Binary const& payload, StoreMasterChannel& channel)
{
    // Web sockets are turned away before the payload is looked at, so no opcode is open to them.
    if (channel.IsWebSocket()) {
        channel.Reject(kWebSocketRefusal);
        return 1;
    }
    // An empty payload counts as opcode 0 and ends in OnDoNothing, which accepts it.
    uint8_t opcode = payload.GetSize() ? uint8_t(payload.GetData()[0]) : 0;
    // Declarations and departures pass even while early_ is set, because their handlers are the
    // ones that call AnswerEarlyRequests. Holding them back too would keep the queue from being
    // answered through them.
    bool declaration = opcode == uint8_t(StoreOpcode::MasterConnect) ||
                       opcode == uint8_t(StoreOpcode::DeclareMasters) ||
                       opcode == uint8_t(StoreOpcode::MasterDisconnect);
    if (early_ && !declaration) {
        AddEarlyRequests(payload, channel);
        return 1;
    }
    return Dispatch(payload, channel);
}

// Looks up the handler and runs it. An opcode beyond the table, one with no handler and one
// refused for a remote peer all yield 1, just as a failing handler does.
Result StoreMaster::Dispatch(Binary const& payload, StoreMasterChannel& channel)
{
    uint8_t opcode = payload.GetSize() ? uint8_t(payload.GetData()[0]) : 0;
    // The opcode comes from the sender, so it is checked against the table size before it is used
    // as an index.
    if (opcode >= kStoreOpcodeCount)
        return 1;
    HandlerEntry const entry = kHandlers[opcode];
    if (!entry.handler)
        return 1;
    if (entry.localOnly && !channel.IsLocal()) {
        Log::Error("The store master " + store_.GetName() + " refuses opcode " + std::to_string(opcode) +
                   " from a peer of another host");
        return 1;
    }
    // Handlers get a reader already past the opcode byte. They also get the whole payload, since a
    // request that has to wait is queued complete and parsed again from its start.
    BinaryReader reader(payload);
    uint8_t skipped = 0;
    if (payload.GetSize())
        (void)reader.ReadUint8(skipped);
    Result rc = (this->*entry.handler)(payload, reader, channel);
    // Negative results are flattened to 1, so a handler's own error code does not reach the caller
    // of OnBinary. OnRelease and OnReset return E_FAIL on purpose and rely on this.
    return rc >= 0 ? rc : 1;
}

// Takes the queue by value and removes each request before handling it. If OnBinary sets a request
// aside again, it does not go back into this local queue, so the loop shrinks by one each turn and
// ends.
void StoreMaster::Replay(Requests requests)
{
    while (!requests.empty()) {
        Request request = std::move(requests.front());
        requests.pop_front();
        OnBinary(request.message, *request.channel);
    }
}

// ---- Master identifier tables

Result StoreMaster::WriteMasterIdentifiers(BinaryWriter& writer) const
{
    // The layout is a count followed by index and identifier pairs in local order. Index 0
    // therefore comes first, and readers may take the first entry for the writer.
    unsigned count = store_.GetNbMasterIdentifiers();
    if (failed(writer.WriteUint32(count)))
        return E_OUTOFMEMORY;
    for (unsigned i = 0; i < count; ++i) {
        HypervisorIdentifier identifier;
        if (Result rc = store_.GetMasterIdentifier(i, identifier); failed(rc))
            return rc;
        if (failed(writer.WriteUint32(i)))
            return E_OUTOFMEMORY;
        if (Result rc = identifier.Write(writer); failed(rc))
            return rc;
    }
    return S_OK;
}

// Parses the entire table before touching the store, so a truncated one leaves nothing to undo.
// Then it enters the masters and key ranges, recording the additions in table.added so that the
// caller can still take them back with RefuseMasterTable.
Result StoreMaster::ReadMasterTable(BinaryReader& reader, MasterTable& table)
{
    uint32_t count = 0;
    // The count is bounded by the bytes left before anything is allocated. With 30 bytes
    // remaining, 30 / 12 gives 2, so a count of 3 is refused.
    if (failed(reader.ReadUint32(count)) || count > (reader.GetSize() - reader.Tell()) / kMinTableEntry)
        return E_FAIL;
    table.entries.resize(count);
    for (auto& [index, identifier] : table.entries)
        if (failed(reader.ReadUint32(index)) || failed(identifier.Read(reader)))
            return E_FAIL;
    // The first entry is the writer's: the ranges are its.
    for (auto const& [index, identifier] : table.entries) {
        // locals[i] is this store's index for entries[i]. The sender numbers masters in its own
        // order, so its index and the local one may differ, and later code must use the local one
        // for masters_.
        table.locals.push_back(store_.AddMasterIdentifier(identifier, &table.added));
        if (Result rc = store_.AddKeyRangeIndex(table.entries[0].second, identifier, index, &table.added);
            failed(rc)) {
            // The additions are undone here and the record is emptied, so a caller that also
            // refuses the table does not remove the same entries twice.
            RefuseMasterTable(table);
            table.added = {};
            return rc;
        }
    }
    return S_OK;
}

// Must be called on each path that drops a message after ReadMasterTable succeeded; otherwise its
// masters and ranges would stay in the store.
void StoreMaster::RefuseMasterTable(MasterTable const& table) { store_.RemoveTableEntries(table.added); }

// Gives each master of the table a place in masters_ with an empty timestamp. It runs only once
// the message is kept, so a refused table leaves no trace there.
void StoreMaster::AcceptMasterTable(MasterTable const& table)
{
    for (unsigned local : table.locals)
        masters_.SetTimestamp(local, TimestampValue(), false, false);
}

// Sends the identifiers followed by the key ranges as an event through links_. Handlers use it to
// pass on what they have just learned from another master, under the opcode they choose.
Result StoreMaster::EmitMasters(uint8_t opcode)
{
    BinaryWriter writer;
    if (failed(writer.WriteUint8(opcode)))
        return E_OUTOFMEMORY;
    if (Result rc = WriteMasterIdentifiers(writer); failed(rc))
        return rc;
    if (Result rc = store_.WriteKeyRangeIndex(writer); failed(rc))
        return rc;
    return links_.Emit(finish(writer));
}

// ---- Requests and replies

Result StoreMaster::ReadSlotHeader(BinaryReader& reader, StoreHeader& header, uint32_t& slot) const
{
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    // SetSlavePointer and SetSlaveKeyIndex index their vectors without a test of their own, so a
    // slot number taken from a message has to pass IsSlot first.
    slot = header.GetU32(StoreHeaderField::kSlot);
    return IsSlot(slot) ? S_OK : E_FAIL;
}

Result StoreMaster::AnswerStamp(StoreMasterChannel& channel, TimestampValue const& stamp)
{
    BinaryWriter writer;
    if (Result rc = StoreReply::WriteStamp(writer, stamp); failed(rc))
        return rc;
    return channel.AnswerBinary(finish(writer));
}

Result StoreMaster::AnswerCode(StoreMasterChannel& channel, Result code)
{
    BinaryWriter writer;
    if (failed(writer.WriteUint8(StoreReply::kMarker)) || failed(writer.WriteInt32(code)))
        return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

// ---- Slots

void StoreMaster::SetSlavePointer(uint32_t slot, StorePointer* value)
{
    // The new reference is taken before the old one is dropped, because both may be the same
    // object. With a count of 1 it goes to 2 and back to 1; the other order would reach 0 and free
    // a value still in use.
    if (value)
        value->AddRef();
    if (StorePointer* old = slotValues_[slot])
        old->Release();
    slotValues_[slot] = value;
}

void StoreMaster::SetSlaveKeyIndex(uint32_t slot, KeyIndex* index)
{
    // Takes ownership of the index, so the caller must not release it afterwards. A null index
    // just empties the slot.
    std::unique_ptr<KeyIndex> taken(index);
    if (auto& old = slotIndexes_[slot]) {
        // The values in the old index are counted, so they are released before the map goes;
        // destroying the map alone would leave their counts too high.
        releaseKeyIndex(*old);
        old.reset();
    }
    slotIndexes_[slot] = std::move(taken);
}

void StoreMaster::ReleaseSlot(uint32_t slot)
{
    SetSlavePointer(slot, nullptr);
    SetSlaveKeyIndex(slot, nullptr);
}

// ---- Slaves connect and go

Result StoreMaster::OnSlaveConnect(Binary const&, BinaryReader&, StoreMasterChannel& channel)
{
    // The next slot number is the size of slaves_, so slaves_ and the three slot vectors must keep
    // growing in step.
    uint32_t slot = uint32_t(slaves_.Size());
    BinaryWriter writer;
    Result rc = S_OK;
    {
        Lock lock(store_, Lock::kRead);
        StorePointer* global = store_.MasterGetGlobalTimestampPtr();
        if (failed(writer.WriteUint8(uint8_t(StoreOpcode::SlaveConnect))) || failed(writer.WriteUint32(slot)) ||
            failed(writer.WriteUint32(pool_ ? pool_->GetSeed() : 0)))
            rc = E_OUTOFMEMORY;
        // The form of the global value follows the pool: with one, the slave gets its seed and the
        // value through write; without one, a seed of 0 and the value written out by fullWrite.
        if (succeeded(rc))
            rc = pool_ ? StorePointer::write(writer, global) : StorePointer::fullWrite(writer, global);
    }
    if (succeeded(rc))
        rc = WriteMasterIdentifiers(writer);
    if (succeeded(rc))
        rc = store_.WriteKeyRangeIndex(writer);
    if (failed(rc))
        return rc;
    // The slot is entered only after the whole reply has been written, so a failure above leaves
    // the count, the vectors and slaves_ as they were.
    ++connectedSlaves_;
    slotValues_.push_back(nullptr);
    slotIndexes_.push_back(nullptr);
    slotOpen_.push_back(true);
    slaves_.SetTimestamp(slot, TimestampValue(), false, false);
    return channel.AnswerBinary(finish(writer));
}

// Serves the three release opcodes, told apart by the opcode in the header.
Result StoreMaster::OnRelease(Binary const& payload, BinaryReader& reader, StoreMasterChannel&)
{
    StoreHeader header(StoreOpcode::ReleaseSlot);
    (void)payload;
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    uint32_t slot = header.GetU32(Field::kSlot);
    if (!IsSlot(slot))
        return E_FAIL;
    StoreOpcode opcode = header.GetOpcode();
    // The two tests overlap on purpose: ReleaseValue drops only the pointer, ReleaseKeyIndex only
    // the key index, and ReleaseSlot passes both tests and drops both.
    if (opcode != StoreOpcode::ReleaseKeyIndex)
        SetSlavePointer(slot, nullptr);
    if (opcode != StoreOpcode::ReleaseValue)
        SetSlaveKeyIndex(slot, nullptr);
    if (opcode == StoreOpcode::ReleaseSlot) {
        // The slot is marked closed but stays in the vectors, so the numbers held by other slaves
        // remain valid.
        slotOpen_[slot] = false;
        --connectedSlaves_;
        slaves_.SetTimestamp(slot, TimestampValue(), true, true);
    }
    return E_FAIL; // no reply, as the protocol has it
}

// ---- Masters among themselves

Result StoreMaster::OnMasterConnect(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    MasterTable table;
    if (Result rc = ReadMasterTable(reader, table); failed(rc))
        return rc;
    // The sender is the table's first entry; a master does not meet itself.
    if (table.locals.empty() || table.locals[0] == 0) {
        RefuseMasterTable(table);
        return E_FAIL;
    }
    // From here on the table is kept. The sender is noted in declaring_ until its DeclareMasters
    // arrives or it is lost.
    AcceptMasterTable(table);
    unsigned const sender = table.locals[0];
    declaring_[sender] = Clock::now();
    // Starts setting ordinary requests aside while the new master is being declared. If another
    // master is already joining, the existing queue and its start time are kept, so nothing
    // already waiting is lost.
    if (!early_) {
        early_ = std::make_unique<Requests>();
        earlySince_ = Clock::now();
    }
    connectedMasters_.insert(sender);
    // The reply is itself a DeclareMasters message, and OnDeclareMasters reads the parts in this
    // same order: identifier table, eldest slave timestamp, sender, history.
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::DeclareMasters))))
        return E_OUTOFMEMORY;
    Result rc = WriteMasterIdentifiers(writer);
    if (succeeded(rc))
        rc = slaves_.GetTimestampValue().FullWrite(&store_, writer);
    if (succeeded(rc))
        rc = own_.Write(writer);
    if (succeeded(rc)) {
        bool noCreatedKey = true;
        // The read lock keeps writers out while the history is being written, so the peer receives
        // one consistent state.
        Lock lock(store_, Lock::kRead);
        rc = store_.WriteHistory(writer, noCreatedKey);
    }
    if (failed(rc))
        return rc;
    return channel.AnswerBinary(finish(writer));
}

// Takes in a peer's table, eldest timestamp and history, then lets the waiting requests go and
// tells slaves and other masters. Until AcceptMasterTable runs, everything done here can be
// undone.
Result StoreMaster::OnDeclareMasters(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    TimestampValue eldest;
    HypervisorIdentifier sender;
    unsigned index = 0;
    MasterTable table;
    if (Result rc = ReadMasterTable(reader, table); failed(rc))
        return rc;
    // The timestamp is read against the store after the table has been entered, because it may
    // name a master that this very table introduces.
    Result rc = eldest.FullRead(&store_, reader);
    if (succeeded(rc))
        rc = sender.Read(reader);
    if (succeeded(rc))
        rc = store_.GetMasterIndex(sender, index);
    // Index 0 is this master, so a declaration that names it as the sender is refused.
    if (succeeded(rc) && index == 0)
        rc = E_FAIL;
    // Refused, or held until the master its eldest stamp names is declared (the table is
    // entered when it is read again).
    if (failed(rc))
        RefuseMasterTable(table);
    if (rc == E_PENDING) {
        AddEarlyRequests(payload, channel);
        return S_OK;
    }
    if (failed(rc))
        return rc;
    AcceptMasterTable(table);
    declaring_.erase(index);
    // The peer's eldest timestamp replaces the empty one that AcceptMasterTable has just set, so
    // this call has to come second.
    masters_.SetTimestamp(index, eldest, true, false);
    {
        Lock lock(store_, Lock::kWrite);
        rc = store_.ReadHistory(reader, &sender);
    }
    if (failed(rc))
        Log::Error("The store master " + store_.GetName() + " cannot merge the history of " + sender.Stringify());
    // Waiting requests are answered even if the history could not be merged; returning first would
    // leave them held because of one bad peer.
    if (early_)
        AnswerEarlyRequests();
    if (failed(rc))
        return rc;
    if (connectedSlaves_ > 0)
        rc = EmitMasters(uint8_t(StoreOpcode::DeclareMasters));
    // Asks the other masters to complete the key ranges. Each one answers through
    // OnKeyRangeIndexCompletion by broadcasting its own ranges.
    if (HasMasters()) {
        BinaryWriter writer;
        if (failed(writer.WriteUint8(uint8_t(StoreOpcode::KeyRangeIndexCompletion))) ||
            failed(WriteMasterIdentifiers(writer)))
            return E_OUTOFMEMORY;
        rc = Broadcast(finish(writer), std::make_shared<StoreMasterCollector>());
    }
    return rc;
}

// Forgets the connection and any declaration still awaited, and clears the master's timestamp. Its
// identifier stays in store_, so its index keeps its meaning.
void StoreMaster::LoseMaster(unsigned index)
{
    connectedMasters_.erase(index);
    declaring_.erase(index);
    masters_.SetTimestamp(index, TimestampValue(), true, false);
}

Result StoreMaster::OnMasterDisconnect(Binary const&, BinaryReader& reader, StoreMasterChannel&)
{
    unsigned index = 0;
    if (Result rc = store_.ReadMasterIndex(reader, index); failed(rc))
        return rc;
    LoseMaster(index);
    // The master that left may be the one the queue was waiting for, so the early requests are
    // looked at again.
    return AnswerEarlyRequests();
}

// Second step of the key range exchange: learns the sender's masters, then broadcasts this
// master's identifiers together with its ranges.
Result StoreMaster::OnKeyRangeIndexCompletion(Binary const&, BinaryReader& reader, StoreMasterChannel&)
{
    MasterTable table;
    if (Result rc = ReadMasterTable(reader, table); failed(rc))
        return rc;
    AcceptMasterTable(table);
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::KeyRangeIndexCompleted))))
        return E_OUTOFMEMORY;
    if (Result rc = WriteMasterIdentifiers(writer); failed(rc))
        return rc;
    if (Result rc = store_.WriteKeyRangeIndex(writer); failed(rc))
        return rc;
    return Broadcast(finish(writer), std::make_shared<StoreMasterCollector>());
}

// Last step of the exchange. The result is only emitted, not broadcast again, so the masters do
// not keep answering each other.
Result StoreMaster::OnKeyRangeIndexCompleted(Binary const&, BinaryReader& reader, StoreMasterChannel&)
{
    MasterTable table;
    if (Result rc = ReadMasterTable(reader, table); failed(rc))
        return rc;
    AcceptMasterTable(table);
    return EmitMasters(uint8_t(StoreOpcode::KeyRangeIndexCompleted));
}

Result StoreMaster::OnDoNothing(Binary const& payload, BinaryReader&, StoreMasterChannel&)
{
    // Only an empty payload succeeds. A payload that spells out opcode 0 also lands here but gets
    // E_FAIL, which Dispatch turns into 1.
    return payload.GetSize() == 0 ? S_OK : E_FAIL;
}

// ---- Reads by slaves

Result StoreMaster::OnGet(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::Get);
    uint32_t slot = 0;
    if (failed(ReadSlotHeader(reader, header, slot)))
        return E_FAIL;
    TimestampValue at = header.GetStamp(Field::kStamp);
    // When this is true the handler leaves without an answer and before the slot or the store is
    // touched. The other handlers use the same test for the same purpose.
    if (IsPendingRequest(at, payload, channel, true))
        return S_OK;
    bool shared = header.GetByte(Field::kFlag1) == 1;
    BinaryWriter writer;
    Result rc;
    {
        Lock lock(store_, Lock::kRead);
        StorePointer* value = nullptr;
        // The code starts as a failure, so a time older than the eldest one kept still gets a
        // proper reply, one that carries E_FAIL and no value.
        Result code = E_FAIL;
        // A time older than the master keeps has no state to answer with.
        if (store_.Compare(store_.GetEldestLocalTimestampValue(), at) <= 0) {
            bool found = false;
            code = store_.GetPtr(header.GetU64(Field::kGetKey), value, at, found);
        }
        if (code != S_OK)
            value = nullptr;
        // The slot takes its reference while the lock is still held, so no writer can free the
        // value before the slave has it. A failed lookup stores null, which also releases the
        // value of the slave's previous read.
        SetSlavePointer(slot, value);
        rc = StoreReply::WriteGet(writer, code, !shared, value);
    }
    return failed(rc) ? rc : channel.AnswerBinary(finish(writer));
}

Result StoreMaster::OnTreatSnapshot(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::TreatSnapshot);
    uint32_t slot = 0;
    if (failed(ReadSlotHeader(reader, header, slot)))
        return E_FAIL;
    TimestampValue at = header.GetStamp(Field::kStamp);
    if (IsPendingRequest(at, payload, channel, true))
        return S_OK;
    // Selects the operation: 0 fills a snapshot at the given time, 1 moves to the next one, 0xFF
    // to the previous one and 2 to the last one. Another number reads its keys, leaves the code at
    // E_FAIL and is answered with that.
    uint8_t kind = header.GetByte(Field::kFlag1);
    bool full = header.GetByte(Field::kFlag2) == 1;
    bool shared = header.GetByte(Field::kFlag3) == 1;
    auto keys = std::make_unique<KeyIndex>();
    Result rc;
    // What follows the header depends on the request. A full fill sends no keys, a partial fill
    // sends a key list, and a move sends a key index when shared and a key list when not.
    if (kind == 0)
        rc = full ? S_OK : StoreNode::readKeyList(reader, *keys);
    else
        rc = shared ? StoreNode::readKeyIndex(reader, *keys, &store_) : StoreNode::readKeyList(reader, *keys);
    if (failed(rc)) {
        releaseKeyIndex(*keys);
        return rc;
    }
    BinaryWriter writer;
    if (kind == 0) {
        Lock lock(store_, Lock::kWrite);
        Result code = store_.FillSnapshot(at, *keys, full);
        if (failed(writer.WriteUint8(StoreReply::kMarker)) || failed(writer.WriteInt32(code)))
            rc = E_OUTOFMEMORY;
        else
            rc = shared ? StoreNode::writeKeyIndex(writer, *keys) : StoreNode::fullWriteKeyIndex(writer, *keys);
    } else {
        // reached starts at the requested time and moves only if the store finds another snapshot,
        // so the reply has a time to carry even on failure.
        TimestampValue reached = at;
        std::vector<Key> changed;
        Result code = E_FAIL;
        {
            Lock lock(store_, Lock::kWrite);
            if (kind == 1)
                code = store_.MasterNextSnapshot(at, *keys, full, reached);
            else if (kind == 0xFF)
                code = store_.MasterPrevSnapshot(at, *keys, full, reached);
            else if (kind == 2)
                code = store_.MasterLastSnapshot(at, *keys, full, reached, changed, false);
        }
        // The snapshot found may lie at another time than the one asked for, so the pending test
        // is repeated for it. This happens after the write lock has been released, and the keys
        // gathered so far are dropped if the request has to wait.
        if (code == S_OK && reached.IsValid() && !reached.IsEqual(at) &&
            IsPendingRequest(reached, payload, channel, true)) {
            releaseKeyIndex(*keys);
            return S_OK;
        }
        Lock lock(store_, Lock::kRead);
        if (failed(writer.WriteUint8(StoreReply::kMarker)) || failed(writer.WriteInt32(code)) ||
            failed(reached.Write(writer))) {
            rc = E_OUTOFMEMORY;
        } else if (code == S_OK) {
            // Only a move to the last snapshot lists the changed keys, as a count and then the
            // keys, ahead of the key index.
            if (kind == 2) {
                rc = succeeded(writer.WriteUint32(uint32_t(changed.size()))) ? S_OK : E_OUTOFMEMORY;
                for (size_t i = 0; i < changed.size() && succeeded(rc); ++i)
                    rc = succeeded(writer.WriteUint64(changed[i].Get())) ? S_OK : E_OUTOFMEMORY;
            }
            if (succeeded(rc)) {
                if (!shared)
                    StoreNode::cleanKeyIndex(*keys);
                rc = shared ? StoreNode::writeKeyIndex(writer, *keys) : StoreNode::fullWriteKeyIndex(writer, *keys);
            }
        }
    }
    // In shared mode the slot takes over the index, which keeps the values named in the reply
    // referenced until the slave's next snapshot or release. In every other case, a failed write
    // included, the references are dropped here.
    if (shared && succeeded(rc))
        SetSlaveKeyIndex(slot, keys.release());
    else
        releaseKeyIndex(*keys);
    return failed(rc) ? rc : channel.AnswerBinary(finish(writer));
}

Result StoreMaster::OnGetTimestamps(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::GetTimestamps);
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    if (IsPendingRequest(TimestampValue(), payload, channel, true))
        return S_OK;
    std::vector<Key> keys;
    // The key list is present only when the flag is 1. Without it a null pointer is passed on,
    // which is not the same as an empty list.
    bool hasKeys = header.GetByte(Field::kFlag1) == 1;
    if (hasKeys) {
        if (Result rc = store_.ReadKeys(reader, keys); failed(rc))
            return rc;
    }
    std::vector<TimestampValue> points;
    Result code;
    {
        Lock lock(store_, Lock::kWrite);
        code = store_.MasterGetTimestampValues(header.GetStamp(Field::kStamp), header.GetStamp(Field::kLastStamp),
                                               points, hasKeys ? &keys : nullptr);
    }
    BinaryWriter writer;
    if (failed(writer.WriteUint8(StoreReply::kMarker)) || failed(writer.WriteInt32(code)))
        return E_OUTOFMEMORY;
    // The timestamps follow only on S_OK; otherwise the reply ends after the code.
    if (code == S_OK) {
        if (failed(writer.WriteUint32(uint32_t(points.size()))))
            return E_OUTOFMEMORY;
        for (TimestampValue const& point : points)
            if (failed(point.Write(writer)))
                return E_OUTOFMEMORY;
    }
    return channel.AnswerBinary(finish(writer));
}

Result StoreMaster::OnGetOldestTimestamp(Binary const& payload, BinaryReader&, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, true))
        return S_OK;
    TimestampValue eldest;
    {
        Lock lock(store_, Lock::kRead);
        eldest = store_.GetEldestLocalTimestampValue();
    }
    BinaryWriter writer;
    if (failed(writer.WriteUint8(StoreReply::kMarker)) || failed(eldest.Write(writer)))
        return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

Result StoreMaster::OnUpdateGlobalData(Binary const& payload, BinaryReader&, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, true))
        return S_OK;
    BinaryWriter writer;
    {
        // The times are read straight from the global value, so they are written to the reply
        // while the lock still keeps it from changing.
        Lock lock(store_, Lock::kRead);
        StorePointer* global = store_.MasterGetGlobalTimestampPtr();
        if (failed(writer.WriteUint8(StoreReply::kGlobalDataMarker)) || failed(global->GetTimeBegin().Write(writer)) ||
            failed(global->GetTimeEnd().Write(writer)))
            return E_OUTOFMEMORY;
    }
    return channel.AnswerBinary(finish(writer));
}

// ---- Writes by slaves

Result StoreMaster::OnPut(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::Put);
    uint32_t slot = 0;
    if (failed(ReadSlotHeader(reader, header, slot)))
        return E_FAIL;
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    bool answer = header.GetByte(Field::kFlag1) == 1;
    bool shared = header.GetByte(Field::kFlag2) == 1;
    uint64_t key = header.GetU64(Field::kPutKey);
    StorePointer* value = nullptr;
    // The handler owns one reference to the value it reads and must release it on each way out,
    // also when the value is refused for having no data.
    Result rc = shared ? StorePointer::read(reader, value, &store_) : StorePointer::fullRead(reader, value, &store_);
    if (failed(rc) || !value || !value->HasData()) {
        if (value)
            value->Release();
        return failed(rc) ? rc : E_FAIL;
    }
    TimestampValue stamp;
    bool changed;
    {
        Lock lock(store_, Lock::kWrite);
        changed = store_.MasterPutPtr(key, *value, stamp);
        // The timestamp is prepared in the same locked section as the put, so no other writer
        // comes between the two. SetTimestamp records it for the slot after the lock is released.
        if (answer && changed)
            store_.PrepareAddRefTimestamp(stamp);
    }
    rc = S_OK;
    if (answer) {
        slaves_.SetTimestamp(slot, stamp, false, false);
        rc = AnswerStamp(channel, stamp);
    }
    // A put that changed nothing is not sent on, so the other masters see only real changes.
    if (succeeded(rc) && changed && HasMasters())
        rc = BroadcastWrite(false, answer, stamp, key, value, nullptr);
    value->Release();
    return rc;
}

Result StoreMaster::OnCommit(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::Commit);
    uint32_t slot = 0;
    if (failed(ReadSlotHeader(reader, header, slot)))
        return E_FAIL;
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    bool deleteOthers = header.GetByte(Field::kFlag1) == 1;
    bool answer = header.GetByte(Field::kFlag2) == 1;
    bool shared = header.GetByte(Field::kFlag3) == 1;
    KeyIndex batch;
    Result rc;
    {
        // The key index's values are read in the store's pool, under its lock.
        Lock lock(store_, Lock::kWrite);
        rc = shared ? StoreNode::readKeyIndex(reader, batch, &store_) : StoreNode::fullReadKeyIndex(reader, batch, &store_);
    }
    if (failed(rc)) {
        releaseKeyIndex(batch);
        return rc;
    }
    // What goes to the other masters: the batch, and a deletion marker for each key the
    // commit deletes on its own.
    KeyIndex sent;
    TimestampValue stamp;
    {
        Lock lock(store_, Lock::kWrite);
        // The keys to be deleted are gathered before the commit, while the current index still
        // shows them. With current keys 1, 2 and 3 and a batch holding only 2, sent receives 1 and
        // 3 with null values for now. Keys already deleted are left out.
        if (deleteOthers && HasMasters()) {
            for (auto const& [k, v] : store_.GetCurrentKeyIndex())
                if (v && !v->IsDeleted() && !batch.count(k))
                    sent.emplace(k, nullptr);
        }
        rc = store_.MasterCommitKeyIndex(batch, deleteOthers, stamp);
        if (rc == S_OK && answer)
            store_.PrepareAddRefTimestamp(stamp);
    }
    // Only S_OK counts as a change. Another success code is still answered if asked for, but is
    // not broadcast.
    bool changed = rc == S_OK;
    if (failed(rc)) {
        releaseKeyIndex(batch);
        return rc;
    }
    if (answer) {
        slaves_.SetTimestamp(slot, stamp, false, false);
        rc = AnswerStamp(channel, stamp);
    }
    if (succeeded(rc) && changed && HasMasters()) {
        for (auto& [k, v] : sent)
            v = StorePointer::DeletedValue(&store_);
        // sent and batch are released separately below, so each value shared by both needs a
        // reference of its own.
        for (auto const& [k, v] : batch) {
            if (v)
                v->AddRef();
            insertKeyIndex(sent, k, v);
        }
        rc = BroadcastWrite(true, answer, stamp, 0, nullptr, &sent);
    }
    releaseKeyIndex(sent);
    releaseKeyIndex(batch);
    return rc;
}

// Serves two senders. With the flag at 1 it is another master reporting its eldest timestamp;
// otherwise it is a slave, whose slot number follows the header.
Result StoreMaster::OnSetEldestTimestamp(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::SetEldestTimestamp);
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    TimestampValue value = header.GetStamp(Field::kStamp);
    if (header.GetByte(Field::kFlag1) == 1) {
        // A timestamp from another master has to be completed from the data after the header
        // before it means anything here. It must run before ReadMasterIndex, as both read on from
        // the same position.
        Result rc = value.CorrectAfterForeignSending(reader, &store_);
        if (rc == E_PENDING) {
            AddEarlyRequests(payload, channel);
            return S_OK;
        }
        unsigned index = 0;
        if (succeeded(rc))
            rc = store_.ReadMasterIndex(reader, index);
        // An index of 0 would be this master reporting to itself, so it is refused like an
        // unreadable one.
        if (failed(rc) || index == 0)
            return failed(rc) ? rc : E_FAIL;
        masters_.SetTimestamp(index, value, true, false);
        if (value.IsValid()) {
            Lock lock(store_, Lock::kWrite);
            rc = store_.AdjustGlobalTimestampValue(value);
        }
        return rc;
    }
    uint32_t slot = 0;
    if (failed(reader.ReadUint32(slot)) || !IsSlot(slot))
        return E_FAIL;
    {
        Lock lock(store_, Lock::kRead);
        // The slave's time is adjusted to what the store holds, and the adjusted value is both
        // recorded and answered. An invalid timestamp passes through unchanged.
        if (value.IsValid())
            store_.GetLocalAdjustedTimestampValue(value);
    }
    slaves_.SetTimestamp(slot, value, true, true);
    return AnswerStamp(channel, value);
}

Result StoreMaster::OnSetPersistent(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    StoreHeader header(StoreOpcode::SetPersistent);
    if (failed(StoreHeader::Read(reader, header)))
        return E_FAIL;
    TimestampValue value = header.GetStamp(Field::kStamp);
    bool fromMaster = header.GetByte(Field::kFlag1) == 1;
    if (fromMaster) {
        Result rc = value.CorrectAfterForeignSending(reader, &store_);
        if (rc == E_PENDING) {
            AddEarlyRequests(payload, channel);
            return S_OK;
        }
        if (failed(rc))
            return rc;
    }
    Result rc;
    {
        Timestamp persistent;
        {
            // The lock covers only the lookup and is released before SetPersistent runs on the
            // result.
            Lock lock(store_, Lock::kWrite);
            persistent = store_.UnlockedGetTimestamp(value);
        }
        rc = store_.SetPersistent(persistent);
    }
    // Only a request from a slave is passed on. Forwarding one that came from a master would send
    // it round between the masters without end.
    if (succeeded(rc) && !fromMaster && HasMasters()) {
        StoreHeader out(StoreOpcode::SetPersistent);
        TimestampValue split;
        HypervisorIdentifier identifier;
        BinaryWriter writer;
        // The outgoing message mirrors what the branch for masters above reads: the flag set to 1,
        // the split timestamp in the header, and the identifier's part after it.
        if (succeeded(value.ValueForForeignSending(split, identifier, &store_))) {
            out.SetByte(Field::kFlag1, 1);
            out.SetStamp(Field::kStamp, split);
            if (succeeded(out.Write(writer)) && succeeded(split.FinishWriteForForeignSending(writer, identifier)))
                Broadcast(finish(writer), std::make_shared<StoreMasterCollector>());
        }
    }
    return rc;
}

Result StoreMaster::OnCreateKeys(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    uint64_t count = 0;
    // The count is limited before any key is made: 1048576 is accepted, while 0 and 1048577 are
    // refused.
    if (failed(reader.ReadUint64(count)) || count == 0 || count > kMaxCreatedKeys)
        return E_FAIL;
    std::string name;
    // The name is optional. A missing or unreadable one becomes a null pointer for CreateKeys
    // instead of failing the request.
    if (reader.Remains() && failed(reader.ReadString(name)))
        name.clear();
    std::vector<Key> keys = store_.CreateKeys(size_t(count), name.empty() ? nullptr : name.c_str());
    if (keys.empty() || keys.back().Get() == 0)
        return E_FAIL;
    BinaryWriter writer;
    // Only the last key is answered, not the whole list, so the reply has the same size for any
    // count.
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::LastCreatedKey))) || failed(writer.WriteUint64(keys.back().Get())))
        return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

// ---- Reset, files

Result StoreMaster::Reset()
{
    // Announces a reset without clearing store_ itself, which OnReset does before calling this.
    // The one-byte event goes out through Emit, and the other masters get a message with this
    // master's identifier.
    char const byte = char(StoreOpcode::Reset);
    BinaryWriter event;
    if (failed(event.WriteBytes(&byte, 1)))
        return E_OUTOFMEMORY;
    Result rc = links_.Emit(finish(event));
    if (HasMasters()) {
        BinaryWriter writer;
        if (failed(writer.WriteUint8(uint8_t(StoreOpcode::MasterReset))) || failed(own_.Write(writer)))
            return E_OUTOFMEMORY;
        rc = Broadcast(finish(writer), std::make_shared<StoreMasterCollector>());
    }
    return rc;
}

Result StoreMaster::OnReset(Binary const& payload, BinaryReader&, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    {
        Lock lock(store_, Lock::kWrite);
        store_.ResetInternal();
    }
    // The store is cleared before the announcement, so whoever reacts to it by reading finds the
    // emptied state.
    Reset();
    return E_FAIL;
}

Result StoreMaster::OnMasterReset(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    unsigned index = 0;
    // The sender must resolve to a known master, otherwise the store is left as it is. The index
    // has no further use here.
    if (Result rc = store_.ReadMasterIndex(reader, index); failed(rc))
        return rc;
    {
        Lock lock(store_, Lock::kWrite);
        store_.ResetInternal();
    }
    // The reset is emitted but not broadcast, since the master that started it has already told
    // the others; broadcasting here would make resets circulate.
    char const byte = char(StoreOpcode::Reset);
    BinaryWriter event;
    if (failed(event.WriteBytes(&byte, 1)))
        return E_OUTOFMEMORY;
    links_.Emit(finish(event));
    return S_OK;
}

Result StoreMaster::Save(std::string const& path) { return store_.SaveInternal(path); }

// Merges a saved file into the running store rather than replacing it. It checks the file header,
// enters the table, reads the history, then commits and broadcasts the keys whose value changed.
Result StoreMaster::Load(std::string const& path)
{
    Binary file;
    if (!readFile(path.c_str(), file) || file.GetSize() == 0)
        return E_FAIL;
    BinaryReader reader(file);
    uint32_t magic = 0;
    uint16_t version = 0;
    // Magic and version are checked before anything is entered, so a wrong file leaves the store
    // untouched.
    if (failed(reader.ReadUint32(magic)) || failed(reader.ReadUint16(version)) || magic != StoreImpl::kFileMagic ||
        version != StoreImpl::kFileVersion)
        return E_FAIL;
    // The history names its masters and key ranges through the table, so the table goes
    // in first; a history that does not read whole takes it back.
    MasterTable table;
    if (Result rc = ReadMasterTable(reader, table); failed(rc))
        return rc;
    // The writer's own entry has index 0 and comes first, as WriteMasterIdentifiers lays it out.
    // Without it there is no telling whose history follows.
    if (table.entries.empty() || table.entries[0].first != 0) {
        RefuseMasterTable(table);
        return E_FAIL;
    }
    HypervisorIdentifier const& writer = table.entries[0].second;
    // The keys whose current value the load changed are committed again, so that the
    // other masters get them too.
    KeyIndex before;
    Result rc;
    KeyIndex recommitted;
    TimestampValue stamp;
    {
        Lock lock(store_, Lock::kWrite);
        // The copy holds references to the old values. This keeps them alive through the merge, so
        // that comparing addresses below is sound and a new value cannot reuse the address of a
        // freed one.
        before = store_.GetCurrentKeyIndex();
        addRefKeyIndex(before);
        // A file written by this same master is read with no foreign writer; otherwise the writer
        // is passed on so that its history is taken as another master's.
        rc = store_.ReadHistory(reader, writer == own_ ? nullptr : &writer);
        if (succeeded(rc)) {
            for (auto const& [key, value] : store_.GetCurrentKeyIndex()) {
                auto it = before.find(key);
                // An identical pointer means the load left the key alone. With values A and B
                // before for keys 1 and 2, and A, C and D after for keys 1, 2 and 3, only keys 2
                // and 3 are committed again.
                if (!value || (it != before.end() && it->second == value))
                    continue;
                StorePointer* copy = StorePointer::Copy(*value, &store_);
                if (copy)
                    recommitted.emplace(key, copy);
            }
            // The commit waits until the loop is over, because it changes the index the loop walks
            // through. With no other masters, or after a failed commit, the timestamp stays
            // invalid and the broadcast below is skipped.
            if (!recommitted.empty() && HasMasters() &&
                failed(store_.MasterCommitKeyIndex(recommitted, false, stamp)))
                stamp = TimestampValue();
        }
    }
    releaseKeyIndex(before);
    if (failed(rc)) {
        RefuseMasterTable(table);
        return rc;
    }
    AcceptMasterTable(table);
    if (stamp.IsValid())
        BroadcastWrite(true, false, stamp, 0, nullptr, &recommitted);
    // The copies were made for the commit and the broadcast only, so the handler's references end
    // here whether or not either took place.
    releaseKeyIndex(recommitted);
    return rc;
}

Result StoreMaster::OnSave(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    std::string path;
    if (failed(reader.ReadString(path)))
        return E_FAIL;
    // The outcome of the save is the answer itself, so the asker also learns of a failure.
    return AnswerCode(channel, Save(path));
}

Result StoreMaster::OnLoad(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel)
{
    if (IsPendingRequest(TimestampValue(), payload, channel, false))
        return S_OK;
    std::string path;
    if (failed(reader.ReadString(path)))
        return E_FAIL;
    Result code = Load(path);
    // A load may also arrive as a plain message that expects no answer, so the code is sent back
    // only for a request.
    if (channel.IsRequest())
        AnswerCode(channel, code);
    return code;
}

// Empties only the two timestamp collections. The slots and the early requests keep what they hold
// until the destructor runs.
void StoreMaster::Finalize()
{
    slaves_.Clear();
    masters_.Clear();
}

} // namespace ZOK
