// The store master's work, apart from the node that carries it: the dispatch of store
// opcodes, the handlers for slaves, for other masters and for outside peers, and the
// consistency between masters (barriers that hold reads behind unconfirmed writes, the
// early requests that wait while a master is being declared, the common timestamps that
// pin the history other processes still read, and the rollback across masters).
// StoreNodeMaster runs one on its node; tests run several on a seam of their own.
//
// Thread safety: everything here runs on the master node's compute thread, one message
// at a time (Load and Reset too, whoever calls them), but Save, which reads only the store
// under its locks; its own tables have no lock. The store it serves is shared with other
// threads: every handler holds the store's lock while it reads or changes the store, and
// broadcasts, replays and answers run after that hold ends (a replay dispatches again,
// and a common timestamp that moves drops a registration).
#pragma once

#include "ZOKBinary.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKResult.h"
#include "ZOKStoreMasterLinks.h"
#include "ZOKStoreImpl.h"
#include "ZOKStorePointer.h"
#include "ZOKTimestamp.h"
#include "ZOKTimestampValue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class SharedMemoryPool;
class StoreHeader;
class StoreImpl;

class StoreMaster {
public:
    using Clock = std::chrono::steady_clock;

    // The eldest timestamp each slave slot or each master still holds, and one
    // registration in the store's history at the eldest of them.
    class CommonTimestamp {
    public:
        explicit CommonTimestamp(StoreImpl& store);
        void SetMaster(StoreMaster* master) { master_ = master; }
        // 1 when the entry moved to an earlier timestamp, else 0. A new index is set as
        // given; a later timestamp only when forced.
        int SetTimestamp(unsigned index, TimestampValue const& value, bool force, bool broadcast);
        TimestampValue GetTimestampValue() const { return getImpl(common_)->GetValue(); }
        TimestampValue const& Entry(unsigned index) const;
        size_t Size() const { return entries_.size(); }
        void Clear() { common_ = Timestamp(); }

    private:
        void UpdateTimestamp(bool broadcast);
        // One more or one less index holding value.
        void Hold(TimestampValue const& value, unsigned index);
        void Unhold(TimestampValue const& value, unsigned index);

        StoreImpl& store_;
        StoreMaster* master_ = nullptr;
        std::vector<TimestampValue> entries_;
        std::map<TimestampValue, std::set<unsigned>, TimestampValue::Comparator> holders_;
        Timestamp common_;
    };

    // One held message and the channel of its sender.
    struct Request {
        Binary message;
        StoreChannelRef channel;
    };
    using Requests = std::deque<Request>;

    // pool: where the values live (its seed goes to the slaves), or null.
    StoreMaster(StoreImpl& store, HypervisorIdentifier own, StoreMasterLinks& links, SharedMemoryPool* pool);
    ~StoreMaster();
    StoreMaster(StoreMaster const&) = delete;
    StoreMaster& operator=(StoreMaster const&) = delete;

    // Registers this master as index 0 with key range 0; withPeers: hands the connect
    // and disconnect messages to the links, so that every master that joins is met.
    Result Start(bool withPeers);

    // One store message: the handler's code when not negative, else 1. A web-socket
    // peer is rejected; while early requests exist everything but 3, 4 and 5 waits.
    // The channel is kept (StoreMasterChannel::Keep) only by what holds the message back.
    Result OnBinary(Binary const& payload, StoreMasterChannel& channel);
    Result OnBinary(Binary const& payload, StoreChannelRef const& channel) { return OnBinary(payload, *channel); }
    // The request limit passed for what is older than deadline: masters that owe their
    // declaration count as gone, replication requests as answered (both reported), and
    // early requests are replayed, those that still name an unknown master dropped.
    void Expire(Clock::time_point deadline);

    // The store's Stop: both common timestamps let go of their registrations.
    void Finalize();
    // Tells the slaves and the other masters that the store was reset.
    Result Reset();
    Result Save(std::string const& path);
    // A master's store file, with its master table, read whole before anything changes.
    Result Load(std::string const& path);

    HypervisorIdentifier const& GetOwnIdentifier() const { return own_; }
    int GetConnectedMasters() const { return int(connectedMasters_.size()); }
    int GetConnectedSlaves() const { return connectedSlaves_; }
    bool HasEarlyRequests() const { return early_ != nullptr; }
    size_t ReadBarrierCount() const { return readBarriers_.size(); }
    size_t WriteBarrierCount() const { return writeBarriers_.size(); }
    TimestampValue SlavesTimestamp() const { return slaves_.GetTimestampValue(); }
    TimestampValue MastersTimestamp() const { return masters_.GetTimestampValue(); }

    // The master identifier table: u32 count, then per entry u32 index and identifier.
    Result WriteMasterIdentifiers(BinaryWriter& writer) const;
    // A table as it was read, and what entering it made here.
    struct MasterTable {
        std::vector<std::pair<uint32_t, HypervisorIdentifier>> entries;
        // Each entry's index here.
        std::vector<unsigned> locals;
        StoreImpl::TableEntries added;
    };
    // Reads the table whole, then enters it; what fails leaves the tables as they were.
    // A message refused later takes it back with RefuseMasterTable; one accepted has its
    // masters hold the history with AcceptMasterTable.
    Result ReadMasterTable(BinaryReader& reader, MasterTable& table);
    void RefuseMasterTable(MasterTable const& table);
    void AcceptMasterTable(MasterTable const& table);

    // ---- Consistency (ZOKStoreMasterConsistency.cpp)
    // True when the message was held back behind a barrier at or before value's time.
    bool IsPendingRequest(TimestampValue const& value, Binary const& message, StoreMasterChannel& channel,
                          bool read);
    void SetPendingRequests(TimestampValue const& value, bool readOnly);
    void AnswerPendingRequests(TimestampValue const& value, bool readOnly);
    TimestampValue EldestPendingRequestTimestampValue() const;
    void AddEarlyRequests(Binary const& message, StoreMasterChannel& channel);
    Result AnswerEarlyRequests();
    void BroadcastEldestTimestamp(TimestampValue const& value);
    Result Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector);

private:
    struct Barrier {
        int count = 0;
        Requests requests;
    };
    using Barriers = std::map<uint64_t, Barrier>;
    using Handler = Result (StoreMaster::*)(Binary const&, BinaryReader&, StoreMasterChannel&);
    struct HandlerEntry {
        Handler handler;
        // Served only for local peers (outside peers, files).
        bool localOnly;
    };

    class WriteResults;
    class PutResults;
    class CommitResults;
    class RollbackResults;

    static HandlerEntry const kHandlers[];

    Result Dispatch(Binary const& payload, StoreMasterChannel& channel);
    void Replay(Requests requests);
    void Raise(Barriers& table, uint64_t time);
    void Lower(Barriers& table, uint64_t time);
    // The slot of a release or request from a slave: false for one never assigned or
    // already released, whose requests would pin values and history for a gone client.
    bool IsSlot(uint32_t slot) const { return slot < slotOpen_.size() && slotOpen_[slot]; }
    // A request's fixed header and its slot: E_FAIL for a short payload or a slot not
    // assigned.
    Result ReadSlotHeader(BinaryReader& reader, StoreHeader& header, uint32_t& slot) const;
    static Result AnswerStamp(StoreMasterChannel& channel, TimestampValue const& stamp);
    // The reply marker and the code.
    static Result AnswerCode(StoreMasterChannel& channel, Result code);
    void SetSlavePointer(uint32_t slot, StorePointer* value);
    void SetSlaveKeyIndex(uint32_t slot, KeyIndex* index);
    void ReleaseSlot(uint32_t slot);
    Result ReadRollbackHeader(BinaryReader& reader, TimestampValue& target, TimestampValue& limit);
    Result BroadcastRollback(TimestampValue const& target, TimestampValue const& limit, uint8_t phase,
                             std::shared_ptr<RollbackResults> collector);
    // The store's keys whose value the load changed, committed again at a new stamp and
    // replicated.
    Result RecommitLoaded(std::vector<uint64_t> const& keys);
    Result BroadcastWrite(bool commit, bool answerWanted, TimestampValue const& stamp, uint64_t key,
                          StorePointer* value, KeyIndex const* index);
    Result EmitMasters(uint8_t opcode);
    // The header and sender of a MasterPut or MasterCommit and the write's stamp (time,
    // sender's index); held when the message waits behind a write barrier.
    Result ReadMasterWrite(Binary const& payload, BinaryReader& reader, StoreMasterChannel& channel,
                           StoreHeader& header, HypervisorIdentifier& sender, TimestampValue& stamp, bool& held);
    Result PutFromWeb(uint64_t key, BinaryReader& reader);
    // A master lost (gone, or silent past the request limit).
    void LoseMaster(unsigned index);

    // ---- Handlers (one per opcode; ZOKStoreMaster.cpp, ZOKStoreMasterPeers.cpp)
    Result OnDoNothing(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnSlaveConnect(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnRelease(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnMasterConnect(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnDeclareMasters(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnMasterDisconnect(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnWaitMasters(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnGet(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnPut(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnCommit(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnMasterPut(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnMasterCommit(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnRollback(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnTreatSnapshot(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnSetEldestTimestamp(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnSetPersistent(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnReset(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnMasterReset(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnCreateKeys(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnKeyRangeIndexCompletion(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnKeyRangeIndexCompleted(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnGetTimestamps(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnGetOldestTimestamp(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnUpdateGlobalData(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnSave(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnLoad(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnGetFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnSnapshotFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnPutFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnCommitFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnLastSnapshotFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnCreateObserverFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnReadKeysFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnCreateKeysFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnGetLocalMasterIdentifierFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnDeleteObserverFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);
    Result OnStoreNodeDisconnectFromWeb(Binary const&, BinaryReader&, StoreMasterChannel&);

    StoreImpl& store_;
    StoreMasterLinks& links_;
    HypervisorIdentifier const own_;
    SharedMemoryPool* const pool_;
    // Per slave slot: the value last answered to its Get and the key index last answered
    // in shared form to its TreatSnapshot, held until the slave releases them.
    std::vector<StorePointer*> slotValues_;
    std::vector<std::unique_ptr<KeyIndex>> slotIndexes_;
    // Assigned and not released by opcode 2; slot numbers are never reused.
    std::vector<bool> slotOpen_;
    CommonTimestamp slaves_;
    CommonTimestamp masters_;
    Barriers readBarriers_;
    Barriers writeBarriers_;
    // The other masters met by MasterConnect, each until its disconnection or its silence
    // ends it: a master goes once however many ways it goes.
    std::set<unsigned> connectedMasters_;
    bool HasMasters() const { return !connectedMasters_.empty(); }
    int connectedSlaves_ = 0;
    // While it exists every message but 3, 4 and 5 waits in it; since: when it opened.
    std::unique_ptr<Requests> early_;
    Clock::time_point earlySince_{};
    // Masters that announced themselves and have not declared, with when they did.
    std::map<unsigned, Clock::time_point> declaring_;
    // Replication requests whose answers are awaited, with when they were sent: past the
    // request limit they count as answered.
    std::vector<std::pair<std::weak_ptr<WriteResults>, Clock::time_point>> waiting_;
};

} // namespace ZOK
