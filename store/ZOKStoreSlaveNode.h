// The node through which a client's store talks to its master, a node of pool
// "zok.store." + name: it connects (learning its slot, the master's pool and global data
// block and its master table), turns the engine's requests into store requests and hands
// the answers back, and applies the master's events (new masters, key ranges, reset).
//
// Every waiting request waits at most the store request limit: past it, or when the
// master's connection ends without the answer, the request gives E_FAIL and a late answer
// changes nothing (a late SlaveConnect answer has its slot released at once).
//
// Threads: requests come from user threads, with the store lock held for writing where
// they change the store, never from the node's compute thread. Answers are parsed by the
// requesting thread; events run on the compute thread and only try the locks they need,
// posting themselves again when busy. The slave's lock (eldest time, declaration queue)
// is taken inside the store lock, and the store lock only tried inside it.
#pragma once

#include "ZOKHypervisorIdentifier.h"
#include "ZOKKey.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreSettings.h"
#include "ZOKTimestampValue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ZOK {

class BatchImpl;
class BinaryWriter;
class ContextImpl;
class StoreHeader;

class StoreNodeSlave : public StoreNode {
public:
    // Owns node, which Start runs.
    StoreNodeSlave(NodeImpl& node, StoreImpl& store, std::string const& name, ReplicationMode mode);
    ~StoreNodeSlave() override;
    // Runs the node in context, selects the master (mode 2 prefers one of this
    // hypervisor, mode 1 takes only one), subscribes to its events and selects itself.
    Result Start(ContextImpl& context);

    // SlaveConnect, waiting timeoutMs (-1: the request limit, which also bounds longer
    // ones): the master's global data block (a new reference for the caller), or null.
    StorePointer* GetGlobalData(int timeoutMs);
    bool IsMasterDistant() const { return distant_; }

    // The master's value at t (null: none): the reading's failure, else the master's code.
    Result Get(uint64_t key, TimestampValue const& t, StorePointer*& out);
    // The write; stamp (when asked) receives the master's stamp. E_FAIL when a stamp was
    // asked and none came, when the master's connection ended first or the limit passed.
    Result Put(uint64_t key, StorePointer const* value, TimestampValue* stamp);
    Result Commit(BatchImpl& batch, TimestampValue* stamp);
    // TreatSnapshot of that kind (0 fill, 1 next, 2 last, 0xFF previous) on the snapshot's
    // key index at t: the master's entries merged in, reached (not for a fill) and the
    // changed keys (last) set. The reading's failure, else the master's code.
    // REQUIRES: the store's write lock.
    Result TreatSnapshot(uint8_t kind, TimestampValue const& t, KeyIndex& snapshot, bool full,
                         TimestampValue& reached, std::vector<Key>* changed);
    // E_FAIL without an answer 30; last untouched then.
    Result CreateKeys(size_t count, uint64_t& last, char const* name);
    Result GetOldestTimestamp(TimestampValue& t);
    // The master's rollback to `to`; stamp receives its stamp.
    Result Rollback(TimestampValue const& to, TimestampValue& stamp);
    // The history times between from and to (keys: where one of them changed), appended.
    Result GetTimestampValues(TimestampValue const& from, TimestampValue const& to, std::vector<TimestampValue>& points,
                              std::vector<Key> const* keys);
    Result UpdateGlobalData(TimestampValue& begin, TimestampValue& end);
    Result SetPersistentValue(TimestampValue const& t);
    // 1 when nothing had to be sent (t equals the declared eldest, or is later while
    // onlyIfOlder); a declaration moving earlier waits and t becomes the master's answer.
    Result SetEldest(TimestampValue& t, bool onlyIfOlder, bool lock);
    TimestampValue GetEldest();
    // The written stamp lowers the declared eldest (REQUIRES: store write lock).
    void NoteStamp(TimestampValue const& stamp);

    // StoreEngineNode
    void Finalize() override;
    void UnlockTask() override;
    void SetEldest(TimestampValue const& eldest) override;
    Result Save(std::string const& path) override;
    Result Load(std::string const& path) override;
    Result Reset() override;

    // Node: the master's events and the node's own posts.
    Result OnBinary(Binary const& payload, Channel& channel) override;
    // An event whose sender is known to be the master or this node (OnBinary, the fuzz
    // target): E_FAIL for one that does not read whole, which changes nothing.
    Result OnMasterEvent(Binary const& payload);
    // Takes an answer to SlaveConnect (without its opcode): the slot, the pool, the global
    // data block through global, the master tables; connected once it reads whole.
    Result TakeConnection(Binary const& answer, StorePointer*& global);

    // What the last SlaveConnect answer gave (tests).
    uint32_t GetSlotIndex() const { return slot_.load(); }

    // What a waiting request shares with the collector of its answers.
    struct Request;

private:
    // A wait that only the answer or the end of the connection ends (the master's file work).
    static constexpr int kUntilAnswered = 0;

    // Sends request to the master and waits up to limitMs (-1: the request limit) for its answer:
    // S_OK with the first answer (without its marker byte) in answer, S_FALSE when the
    // answers ended without one, E_FAIL when the connection went or the limit passed.
    Result SendAndReceive(Binary const& request, Binary& answer, int limitMs,
                          std::function<void(Binary const&)> late = nullptr);
    Result SendAndReceive(Binary const& request, Binary& answer) { return SendAndReceive(request, answer, getStoreRequestLimitMs()); }
    // The header, then what body writes, sent and answered: S_OK with the answer, E_FAIL
    // without one, or the writing's failure.
    Result Ask(StoreHeader const& header, Binary& answer, std::function<Result(BinaryWriter&)> const& body = nullptr);
    // A write (Put, Commit): stamp, when asked, receives the master's stamp.
    Result AskStamp(StoreHeader const& header, TimestampValue* stamp, std::function<Result(BinaryWriter&)> const& body);
    // Releases what the master kept for this slave's last answer (opcode 12 or 13).
    void SendRelease(uint8_t opcode);
    bool Shared() const;
    // Reads an answer to SlaveConnect; the global data block through out.
    Result ReadConnection(BinaryReader& reader, StorePointer*& out);
    // u32 count, then (u32 index, identifier) pairs, read whole into read.
    static Result ReadMasterIdentifiers(BinaryReader& reader, std::deque<std::pair<uint32_t, HypervisorIdentifier>>& read);
    // Queues read, entered when the store's write lock can be had. REQUIRES: the slave's lock.
    void Queue(std::deque<std::pair<uint32_t, HypervisorIdentifier>>& read);
    // REQUIRES: the slave's lock and the store's write lock.
    void UnlockedDeclareAll();
    // A shared-form key index merged into snapshot, new values entering the cache.
    Result ReadKeyIndexWithInsert(BinaryReader& reader, KeyIndex& snapshot);
    // An event whose locks were busy: handled again later.
    void Repost(Binary const& payload);

    std::string const name_;
    ReplicationMode const mode_;
    NodePool masters_;
    NodeId master_;
    NodeId self_;
    std::atomic<uint32_t> slot_{0};
    std::atomic<bool> connected_{false};
    // The SlaveConnect request while it may still be answered; user threads only.
    std::shared_ptr<Request> connecting_;
    bool distant_ = false; // set once, by the connection
    std::mutex lock_;
    TimestampValue eldest_;                                           // lock_
    std::deque<std::pair<uint32_t, HypervisorIdentifier>> declarations_; // lock_
    std::atomic<bool> queued_{false}; // declarations_ is not empty
};

} // namespace ZOK
