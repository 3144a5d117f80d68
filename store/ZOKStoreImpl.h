// The engine of one store name in one process: the current values, the global clock, the
// history of replaced values that held Timestamps keep readable, and, for a master or a
// slave, the tables that number the store's masters. A local store (no context, no node,
// no tables) is a master of its own.
//
// Thread safety: the store lock (a reader-writer lock, taken through ScopedLock) guards
// the key indexes, the pending entry, the history, the registrations and the global data
// block. The master identifiers, the master indexes and the key-range table each have
// their own lock, taken inside the store lock and never around it; where two are held the
// master indexes' comes first. The persistent timestamp's mutex is taken alone.
// Constant after construction: the master flag, the context, the node, the name, the
// replication mode and whether the tables exist.
#pragma once

#include "ZOKHypervisorIdentifier.h"
#include "ZOKKey.h"
#include "ZOKReaderWriterMutex.h"
#include "ZOKResult.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreObservers.h"
#include "ZOKStorePointer.h"
#include "ZOKStoreSettings.h"
#include "ZOKTimestamp.h"
#include "ZOKTimestampValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZOK {

class BatchImpl;
class BinaryReader;
class BinaryWriter;
class ContextImpl;
class Semaphore;
class Snapshot;
class SnapshotImpl;
class SharedMemoryPool;
class StoreNodeSlave;

class StoreImpl {
public:
    // One history entry: the values that a write at its stamp replaced (or deletion
    // markers for keys it created), and how many Timestamps are registered at the stamp.
    class KeyIndexWithCounter {
    public:
        KeyIndexWithCounter() = default;
        KeyIndexWithCounter(KeyIndexWithCounter&&) noexcept = default;
        KeyIndexWithCounter& operator=(KeyIndexWithCounter&& other) noexcept;
        ~KeyIndexWithCounter() { Release(); }

        // Created empty when absent.
        KeyIndex& GetKeyIndex();
        KeyIndex const* FindKeyIndex() const { return index_.get(); }
        uint32_t& Cnt() { return counter_; }
        uint32_t Cnt() const { return counter_; }
        bool IsEmpty() const { return !index_ || index_->empty(); }
        // Lets go of every value and empties the index.
        void Release();
        void SetInvalidAndRelease();

    private:
        std::unique_ptr<KeyIndex> index_;
        uint32_t counter_ = 0;
    };

    using History = std::map<TimestampValue, KeyIndexWithCounter, TimestampValue::Comparator>;

    // The range byte of created keys as one master numbers them, with that master.
    class KeyRangeIndex {
    public:
        KeyRangeIndex() = default;
        KeyRangeIndex(HypervisorIdentifier identifier, uint8_t range) : identifier_(std::move(identifier)), range_(range) {}
        // The key's top byte.
        KeyRangeIndex(HypervisorIdentifier identifier, Key key) : KeyRangeIndex(std::move(identifier), key.GetRange()) {}

        HypervisorIdentifier const& GetIdentifier() const { return identifier_; }
        uint8_t GetRange() const { return range_; }
        // By identifier, then range byte.
        bool operator<(KeyRangeIndex const& other) const;

        // The identifier, then the range byte: the identifier's failure, else
        // E_OUTOFMEMORY when the byte cannot be appended.
        Result Write(BinaryWriter& writer) const;
        Result Read(BinaryReader& reader);

    private:
        HypervisorIdentifier identifier_;
        uint8_t range_ = 0;
    };

    // A hold of the store lock, for reading (mode 0) or writing. Its end runs the slave's
    // UnlockTask while the lock is still held; registrations that the holding thread
    // dropped meanwhile are released once the hold is over.
    class ScopedLock {
    public:
        enum Mode { kRead = 0, kWrite = 1 };

        ScopedLock(StoreImpl& store, int mode);
        ~ScopedLock();
        ScopedLock(ScopedLock const&) = delete;
        ScopedLock& operator=(ScopedLock const&) = delete;

        // Read hold to write hold or back: not atomic (the state may change in between),
        // and UnlockTask does not run.
        void Switch();
        bool IsRead() const { return read_; }

    private:
        friend class StoreImpl;

        StoreImpl& store_;
        bool read_;
        // The holds of this thread, innermost first.
        ScopedLock* outer_;
        // Registrations dropped under this hold; each carries one store reference.
        std::vector<std::pair<TimestampValue, uint64_t>> dropped_;
    };

    // A local store.
    StoreImpl();
    // The engine of a master or slave with its tables, its node (null: values on the heap)
    // and its global data block (in the node's pool); starting the node is the caller's.
    StoreImpl(ContextImpl* context, std::string name, bool master, StoreSettings const& settings,
              std::unique_ptr<StoreEngineNode> node);
    // The same with a node made on the engine itself (a master's or slave's node serves
    // this store), before the clock's block is made in its pool.
    using NodeFactory = std::function<std::unique_ptr<StoreEngineNode>(StoreImpl&)>;
    StoreImpl(ContextImpl* context, std::string name, bool master, StoreSettings const& settings,
              NodeFactory const& makeNode);
    // A started master or slave, or null: a master whose clock could not be had or whose
    // node did not start is stopped and let go (so the next client of that name tries
    // again), as is a slave whose master did not answer.
    static StoreImpl* Create(ContextImpl& context, std::string const& name, bool master,
                             StoreSettings const& settings);
    StoreImpl(StoreImpl const&) = delete;
    StoreImpl& operator=(StoreImpl const&) = delete;
    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The release that reaches 0 destroys the store.
    void Release();
    int32_t GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

    // Clears the persistent timestamp and finalizes the node. S_OK.
    Result Stop();
    // Batches and snapshots kept past the store's handles find it stopped.
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

    ReaderWriterMutex& Mutex() { return mutex_; }
    StoreObservers& Observers() { return observers_; }
    void UnlockTask();
    bool IsMaster() const { return master_; }
    bool HasTables() const { return tables_ != nullptr; }
    StoreEngineNode* GetNode() const { return node_.get(); }
    // The node of a slave, null on a master or a local store.
    StoreNodeSlave* GetSlave() const { return slave_; }
    ReplicationMode GetReplicationMode() const { return replicationMode_; }
    ContextImpl* GetContext() const { return context_; }
    std::string const& GetName() const { return name_; }
    SharedMemoryPool* GetSharedMemoryPool() const { return node_ ? node_->GetSharedMemoryPool() : nullptr; }

    // Foreign times from here on are corrupt: the clock would come near the invalid time.
    static constexpr uint64_t kMaxForeignTime = uint64_t(1) << 63;

    // ---- The global clock (REQUIRES: the store lock, for writing where it moves)
    // False when the node's pool had no room for the clock's block: such an engine must not
    // serve (its creation gives no store).
    bool HasGlobalData() const { return global_ && global_->HasData(); }
    StorePointer* MasterGetGlobalTimestampPtr() const { return global_; }
    TimestampValue GetGlobalTimestampValue() const;
    // g, and next = the end time with the next flag: the stamp a writer is given.
    TimestampValue MasterGetGlobalTimestampValue(TimestampValue& next) const;
    // The clock leaves g for g + 1; the pending entry is filed under g when history is
    // needed there.
    void AdvanceGlobal();
    // Moves the clock, in one step, to the first local time not earlier than a foreign
    // stamp, filing the pending entry once when history is needed at the time it leaves.
    // E_FAIL for a time of 2^63 or more, as corrupt.
    Result AdjustGlobalTimestampValue(TimestampValue const& stamp);
    TimestampValue const& GetOriginTime() const { return origin_; }

    // ---- Order and validity of stamps
    // Under the master identifiers' read lock when the times are equal.
    int Compare(TimestampValue const& a, TimestampValue const& b) const;
    bool AreEqual(TimestampValue const& a, TimestampValue const& b) const { return a.IsEqual(b); }
    // -1 when the value does not exist yet at t (t not later than its begin), 1 when it was
    // replaced before t (its end earlier than t), else 0.
    int CompareAt(StorePointer const& value, TimestampValue const& t) const;
    bool IsValidAt(StorePointer const& value, TimestampValue const& t) const { return CompareAt(value, t) == 0; }

    // ---- History (REQUIRES: the store lock, for writing where it changes)
    bool NeedHistoryAt(TimestampValue const& t) const;
    std::pair<History::iterator, bool> InsertInHistory(TimestampValue const& t, bool withPending);
    History::iterator FindInHistory(TimestampValue const& t) { return history_.find(t); }
    History const& GetHistory() const { return history_; }
    History& GetHistory() { return history_; }
    KeyIndexWithCounter& GetPendingEntry() { return pending_; }
    KeyIndex& GetCurrentKeyIndex() { return current_; }

    // ---- Registrations of Timestamps
    // REQUIRES: the store's write lock.
    void AddRefTimestamp(TimestampValue const& value);
    void PrepareAddRefTimestamp(TimestampValue const& value);
    // Takes the write lock; nothing for a registration of an older generation.
    // REQUIRES: this thread holds no hold of the store lock.
    void ReleaseTimestamp(TimestampValue const& value, uint64_t generation);
    // ReleaseTimestamp, then one store reference less; both wait for the end of a hold of
    // the store lock that this thread has (the release would wait for itself).
    void DropTimestamp(TimestampValue const& value, uint64_t generation);
    // Frees the eldest history entries while their counters are 0. REQUIRES: write lock.
    void UnlockedReleaseTimestamps();

    // The eldest readable time: the eldest history stamp (invalid when none), on a master
    // the earlier of it and g.
    TimestampValue GetEldestLocalTimestampValue() const;
    // True when value is readable unchanged; a master raises an older one to the eldest.
    bool GetLocalAdjustedTimestampValue(TimestampValue& value) const;
    // A registered Timestamp on a valid value, the empty one for the invalid value.
    // REQUIRES: the store's write lock.
    Timestamp UnlockedGetTimestamp(TimestampValue const& value);
    // Rebinds the handle to a new implementation of this store with the invalid value.
    void SetTimestamp(Timestamp& timestamp);
    // The self-describing form of a Timestamp's value, under the write lock; E_FAIL for
    // the invalid value.
    Result WriteTimestamp(TimestampValue const& value, BinaryWriter& writer);
    // A Timestamp that another process wrote, registered here (out is emptied first):
    // E_FAIL for short input or a time this store cannot serve; a client waits at most
    // kDeclarationWait for an unknown master, then E_PENDING; a master fails at once.
    Result ReadTimestamp(BinaryReader& reader, Timestamp& out);
    // Timestamps registered before a Reset belong to an older generation: they read
    // E_FAIL and their release changes no counter.
    uint64_t GetGeneration() const { return generation_.load(std::memory_order_relaxed); }

    // ---- The persistent timestamp (the version that Save writes)
    // E_FAIL, the previous one kept, for a stamp the store cannot keep: of this store but
    // neither g nor in the history, or valid and of no or another store.
    Result SetPersistent(Timestamp const& timestamp);
    void UnsetPersistentTimestamp();
    Timestamp GetPersistentTimestamp();

    // ---- Master identifiers, master indexes and key ranges (absent on a local store)
    // The entries some additions made, so that they can be taken back.
    struct TableEntries {
        std::vector<HypervisorIdentifier> identifiers;
        std::vector<KeyRangeIndex> ranges;
    };
    // The identifier's index, appended when new (and then noted in added).
    unsigned AddMasterIdentifier(HypervisorIdentifier const& identifier, TableEntries* added = nullptr);
    // Places the identifier at index (padding with empty identifiers), maps it when not yet
    // mapped and wakes the declaration waiters. False on a store without tables.
    bool AddMasterIdentifierAt(unsigned index, HypervisorIdentifier const& identifier);
    Result GetMasterIndex(HypervisorIdentifier const& identifier, unsigned& index) const;
    Result ReadMasterIndex(BinaryReader& reader, unsigned& index) const;
    Result GetMasterIdentifier(unsigned index, HypervisorIdentifier& identifier) const;
    unsigned GetNbMasterIdentifiers() const;
    Result GetLocalMasterIdentifier(std::string& host, int& port) const;
    // How the sender's range byte maps here: to the creator's local index. E_FAIL for a
    // range or a creator index above 254, or an unknown creator; an existing entry stays.
    // A new entry is noted in added.
    Result AddKeyRangeIndex(HypervisorIdentifier const& sender, HypervisorIdentifier const& creator,
                            unsigned long long range, TableEntries* added = nullptr);
    // Takes back what the additions noted in entries made: their ranges and identifiers
    // leave the tables. An identifier that later ones follow leaves an empty slot, so that
    // those keep their indexes.
    void RemoveTableEntries(TableEntries const& entries);
    // The local form of a key from the sender: integer keys unchanged, created keys under
    // the local range byte. E_PENDING, translated 0, for a range not declared here yet.
    Result TranslateKey(HypervisorIdentifier const& sender, unsigned long long key, unsigned long long& translated) const;
    // u32 count, then per entry its KeyRangeIndex and the local byte.
    Result WriteKeyRangeIndex(BinaryWriter& writer) const;
    // Entries whose (identifier, range) is absent are added, up to the first failure;
    // a count beyond what the input can hold, or a range byte of 255, is refused.
    Result ReadKeyRangeIndex(BinaryReader& reader);
    // A waiter that AddMasterIdentifierAt signals once (slave readers of unknown masters).
    bool AddDeclarationWaiter(Semaphore* waiter);

    // ---- Reads, writes, commits and rollback (the master and local store's side; a
    // slave's requests to its master come with its node and answer E_FAIL until then)
    // Writes the value, or deletes the key for a null value; stamp (when given) becomes a
    // registered Timestamp on the write's stamp: (G, next) after a change, else G.
    // E_OUTOFMEMORY, nothing changed, when the value's block cannot be had.
    Result Put(Key const& key, Binary const* value, Timestamp* stamp);
    // The value valid at the Timestamp's time (G without one): S_OK, S_FALSE when the key
    // has none then (absent or deleted), E_FAIL for a Timestamp of another store or an
    // empty one, or a time the store cannot serve.
    Result Get(Key const& key, Binary& out, Timestamp const* at);
    // Get without copying or reference: S_FALSE for a deletion marker. Sets flag.
    // REQUIRES: the store lock.
    Result GetPtr(unsigned long long key, StorePointer*& out, TimestampValue const& at, bool& flag);
    // The batch at one time: S_FALSE, stamp untouched, for one with nothing to do.
    Result Commit(BatchImpl& batch, Timestamp* stamp);
    // A registered Timestamp at G.
    Result GetCurrentTimestamp(Timestamp& out);
    // A registered Timestamp at the eldest readable time.
    Result GetOldestTimestamp(Timestamp& out);
    // Back to the state at the Timestamp's time, as a commit at the current time; E_FAIL
    // for a Timestamp of another store or a time that is not a history time.
    Result Rollback(Timestamp const& to);
    // count new created keys (zeros when they cannot be had), named name, or name
    // followed by the index when count is above 1.
    std::vector<Key> CreateKeys(size_t count, char const* name);
    // The named key of that name, 0 when none.
    Key FindNamedKey(std::string const& name);

    // REQUIRES for every operation below: the store's write lock (FindKey: the read lock).
    // The value valid at t and the key index that holds it; position is where the history
    // search starts (see the .cpp for its rules).
    Result FindKey(uint64_t key, TimestampValue const& t, StorePointer*& out, History::iterator& position,
                   KeyIndex*& holder, KeyIndex::iterator& holderPosition);
    // A master's write of one value at G; true when the store changed.
    bool MasterPutPtr(unsigned long long key, StorePointer& value, TimestampValue& stamp);
    // A key index at one G, deleting the keys it lacks when asked: S_OK when the store
    // changed, S_FALSE when not, E_OUTOFMEMORY (nothing changed) when deletion markers
    // cannot be had.
    Result MasterCommitKeyIndex(KeyIndex const& index, bool deleteOtherKeys, TimestampValue& stamp);
    // cursor: an entry of the current index not after the key's place (begin will do); it
    // is left at the key's place.
    bool MasterInsertPtrInKeyIndexWithHistoryUpdate(unsigned long long key, StorePointer& value, bool keepHistory,
                                                    KeyIndex::iterator& cursor);
    void MasterEndWrite(bool changed, bool keepHistory, TimestampValue const& at, TimestampValue& stamp);
    // Makes the value current unless a newer one is; displaced (the caller's reference) is
    // the value to file into the history.
    void InsertPtrInKeyIndex(unsigned long long key, StorePointer& value, StorePointer*& displaced);
    void InsertKeyIndexInKeyIndex(KeyIndex const& source, KeyIndex& displaced);
    void InsertPtrInStore(unsigned long long key, StorePointer& value);
    // Files a closed value under its end time, cutting values that arrive out of order
    // into consecutive intervals on a master.
    void InsertPtrInHistory(unsigned long long key, StorePointer& value, bool pass, bool firstWins);
    void InsertDeletedValueInHistory(unsigned long long key, TimestampValue const& end, bool pass);
    void InsertKeyIndexInHistory(KeyIndex const& values);
    // The rollback itself, stamp invalid: without another master, as one commit at G.
    Result Rollback(TimestampValue const& to, TimestampValue& stamp);

    // ---- The history stream, store files and key sets (ZOKStoreHistory.cpp)
    static constexpr uint32_t kFileMagic = 0x50445453; // "STDP"
    static constexpr uint16_t kFileVersion = 1;
    static constexpr size_t kRecordFixedSize = 40;
    // How long a reader of keys or stamps from another process waits for their master's
    // declaration: 100 tries 10 ms apart.
    static constexpr int kDeclarationTries = 100;
    static constexpr int kDeclarationTryMs = 10;
    // The persistent time, the global begin and end times, then one record per value of
    // the history (oldest entry first) and of the current key index. S_FALSE without
    // records; noCreatedKey is cleared when a created key was written. REQUIRES: the
    // store lock.
    Result WriteHistory(BinaryWriter& writer, bool& noCreatedKey);
    // Merges a history stream (created keys translated from sender's ranges when given).
    // The whole stream is read and checked first: a short or corrupt stream, or bytes
    // after the last record, give E_FAIL, a master or key range not declared here
    // E_PENDING, and the store is left as it was. REQUIRES: the store's write lock.
    Result ReadHistory(BinaryReader& reader, HypervisorIdentifier const* sender);
    // The records of one key, no stream header: S_FALSE when no index holds it.
    Result WriteKeyWithHistory(BinaryWriter& writer, unsigned long long key);
    // Records up to the end of the reader, checked whole first as ReadHistory's.
    Result ReadKeyWithHistory(BinaryReader& reader);
    // The writer's own master identifier, the u64 count and the keys.
    Result WriteKeys(BinaryWriter& writer, std::vector<Key> const& keys);
    // A key set, translated; E_FAIL, keys emptied, for short input or a created key whose
    // range no try declared.
    Result ReadKeys(BinaryReader& reader, std::vector<Key>& keys);
    // The current value of a named key, or of the integer key a name begins with, for the
    // hypervisor's "storeGet": true when bytes were appended.
    bool Get(std::string const& name, BinaryWriter& writer);
    // Through the node when there is one.
    Result Save(std::string const& path);
    Result Load(std::string const& path);
    Result Reset();
    // The store file, replaced whole (writeFileSafely): S_FALSE without records, E_FAIL
    // (no file written) when a created key is held anywhere or the file cannot be written.
    Result SaveInternal(std::string const& path);
    // A store file without master table, checked whole before anything changes.
    Result LoadInternal(std::string const& path);
    // The same over the file's bytes.
    Result LoadFile(Binary const& file);
    // Empties values, history and the persistent time. REQUIRES: the store's write lock.
    void ResetInternal();

    // ---- Snapshots and time points
    // Binds the snapshot to this store and fills it at the Timestamp's time (a new current
    // one without): E_FAIL for a Timestamp of another store or empty.
    Result CreateSnapshot(Snapshot& snapshot, Timestamp const* at);
    Result MoveSnapshot(bool previous, SnapshotImpl& snapshot);
    Result LastSnapshot(SnapshotImpl& snapshot, std::vector<Key>& changed);
    // The Timestamps of the history times between from and to (keys: only the times at
    // which one of them changed). E_FAIL for a Timestamp of another store.
    Result GetTimestamps(Timestamp const& from, Timestamp const& to, std::vector<Timestamp>& out,
                         std::vector<Key> const* keys);
    // REQUIRES for the rest: the store's write lock.
    Result FillSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full);
    Result MasterLastSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached,
                              std::vector<Key>& changed, bool keepDisplaced);
    Result MasterNextSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached);
    Result MasterPrevSnapshot(TimestampValue const& t, KeyIndex& snapshot, bool full, TimestampValue& reached);
    void RestoreValue(KeyIndex::value_type& entry, History::iterator next);
    Result MasterGetTimestampValues(TimestampValue const& from, TimestampValue const& to,
                                    std::vector<TimestampValue>& points, std::vector<Key> const* keys);
    void PushTimestampValue(History::iterator position, std::vector<TimestampValue>& points,
                            std::vector<Key> const* keys);

private:
    struct Tables {
        mutable ReaderWriterMutex identifiersLock;
        std::vector<HypervisorIdentifier> identifiers;
        mutable ReaderWriterMutex indexesLock;
        std::map<HypervisorIdentifier, unsigned> indexes;
        mutable ReaderWriterMutex rangesLock;
        std::map<KeyRangeIndex, uint8_t> ranges;
        std::mutex waitersLock;
        std::vector<Semaphore*> waiters; // slave only
    };

    ~StoreImpl();
    // The innermost hold of the store lock by this thread, null when none.
    ScopedLock* HeldByThisThread();
    void ReleaseUnlocked(TimestampValue const& value, uint64_t generation);
    // The clock leaves g for target; g's pending entry is filed when needed.
    void MoveGlobal(TimestampValue const& g, uint64_t target, bool needed);
    // A new placeholder deletion marker: begin the origin time, end the given one.
    StorePointer* NewPlaceholder(TimestampValue const& end) const;
    // A slave whose node connected to its master, waiting the settings' time-out.
    static StoreImpl* CreateSlave(ContextImpl& context, std::string const& name, StoreSettings const& settings);
    // A slave's side of the public operations (ZOKStoreSlave.cpp): the cache, and the
    // requests to its master.
    Result SlaveGet(uint64_t key, Binary& out, TimestampValue const* at);
    Result SlavePut(uint64_t key, StorePointer& block, Timestamp* stamp);
    Result SlaveCommit(BatchImpl& batch, Timestamp* stamp);
    Result SlaveGetCurrentTimestamp(Timestamp& out);
    // A failed write's cache entry goes back to what it displaced (null: absent).
    void SlaveRestore(uint64_t key, StorePointer const& written, StorePointer* displaced);

    std::atomic<int32_t> refCount_{1};
    std::atomic<bool> stopped_{false};
    std::atomic<uint64_t> generation_{0}; // changed under the write lock
    bool const master_;
    ContextImpl* const context_;
    ReaderWriterMutex mutex_;
    // Guarded by mutex_.
    KeyIndex current_;
    KeyIndexWithCounter pending_;
    History history_;
    std::unique_ptr<StoreEngineNode> node_;
    StoreNodeSlave* slave_ = nullptr; // node_ on a slave
    std::unique_ptr<Tables> tables_;
    StorePointer* global_ = nullptr;
    TimestampValue const origin_{0, 0};
    std::mutex persistentLock_;
    Timestamp persistent_; // guarded by persistentLock_
    ReplicationMode const replicationMode_;
    std::string const name_;
    // The key counter and the named keys.
    ReaderWriterMutex keysLock_;
    uint64_t keyCounter_ = 0x100000000ull;     // guarded by keysLock_
    std::map<std::string, Key> namedKeys_; // guarded by keysLock_
    StoreObservers observers_{*this};
};

} // namespace ZOK
