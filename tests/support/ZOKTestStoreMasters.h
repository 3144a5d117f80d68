// Store masters of one name in one process, wired by a seam that the test schedules:
// each master's sends, broadcasts, answers, ends of answers and on-disconnection messages
// wait in a queue per ordered pair of masters until the test delivers them, in order per
// pair or in any order across pairs; a link can be cut, which delivers each side's
// on-disconnection message and counts the cut master as ended for every collector that
// waits for it. Clients reach a master through recording channels, which note what they
// are answered and when the master lets them go.
//
// Thread safety: one test thread drives everything.
#pragma once

#include "ZOKStoreImpl.h"
#include "ZOKStoreMaster.h"

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ZOK::test {

// What a client's channel saw.
struct ChannelRecord {
    std::vector<std::string> answers;
    std::string rejected;
    bool ended = false;
};

class RecordingChannel : public StoreMasterChannel {
public:
    RecordingChannel(std::shared_ptr<ChannelRecord> record, bool local, bool request, bool webSocket = false)
        : record_(std::move(record)), local_(local), request_(request), webSocket_(webSocket)
    {
    }
    ~RecordingChannel() override { record_->ended = true; }

    Result AnswerBinary(Binary const& payload) override;
    Result Reject(char const* reason) override
    {
        record_->rejected = reason;
        return S_OK;
    }
    bool IsWebSocket() const override { return webSocket_; }
    bool IsLocal() const override { return local_; }
    bool IsRequest() const override { return request_; }
    std::unique_ptr<ObserverChannel> CopyForObserver() const override
    {
        return std::make_unique<RecordingChannel>(record_, local_, request_, webSocket_);
    }
    bool IsSame(ObserverChannel const& other) const override
    {
        auto const* recording = dynamic_cast<RecordingChannel const*>(&other);
        return recording && recording->record_ == record_;
    }

private:
    std::shared_ptr<ChannelRecord> record_;
    bool local_;
    bool request_;
    bool webSocket_;
};

class MasterSeam {
public:
    // count masters, each with its own identifier; pools: one shared-memory pool each
    // (port names the mappings), else values on the heap.
    explicit MasterSeam(int count, int poolPort = 0);
    ~MasterSeam();
    MasterSeam(MasterSeam const&) = delete;
    MasterSeam& operator=(MasterSeam const&) = delete;

    int Count() const { return int(masters_.size()); }
    StoreImpl& Store(int i) { return *masters_[i]->store; }
    StoreMaster& Master(int i) { return *masters_[i]->master; }
    HypervisorIdentifier const& Identifier(int i) const { return masters_[i]->identifier; }
    SharedMemoryPool* Pool(int i) const { return masters_[i]->pool; }

    // a and b meet: each is sent the other's on-disconnection message (kept) and its
    // MasterConnect (queued).
    void Link(int a, int b);
    bool Linked(int a, int b) const { return links_.count(Pair(a, b)) != 0; }
    // The link goes: its held traffic is dropped, each side is delivered the other's
    // on-disconnection message, and collectors waiting for the other count it as ended.
    void Disconnect(int a, int b);

    size_t Held(int from, int to) const;
    size_t Held() const;
    // The first held message of that pair: false when none.
    bool Deliver(int from, int to);
    // One held message of a pair chosen at random: false when nothing is held.
    bool DeliverRandom(std::mt19937& rng);
    // Until nothing is held (at most limit deliveries): false when the limit was hit.
    bool RunRandom(std::mt19937& rng, size_t limit = 1000000);
    bool RunAll(size_t limit = 1000000);

    // A client's message to master i, dispatched at once: the handler's result.
    Result Send(int i, Binary const& payload, std::shared_ptr<ChannelRecord>& record, bool local = true,
                bool request = true, bool webSocket = false);
    // A slave's SlaveConnect to master i: its slot (0 when unanswered, reported).
    uint32_t ConnectSlave(int i);
    // A slave's Put with answer: the write's stamp (invalid when unanswered, reported).
    TimestampValue Write(int i, uint32_t slot, uint64_t key, std::string const& value);
    // Every pair linked, then every message delivered.
    void LinkAll();

    // What master i emitted to its slaves.
    std::vector<std::string> const& Emitted(int i) const { return masters_[i]->emitted; }

private:
    struct Pending;
    class Links;
    class PeerChannel;
    class EngineNode;

    // One message in flight from one master to another.
    struct Traffic {
        enum Kind { kMessage, kAnswer, kEnd } kind;
        Binary payload;
        // kMessage: the receiver's channel; kAnswer and kEnd: the broadcast answered.
        std::shared_ptr<PeerChannel> channel;
        std::shared_ptr<Pending> pending;
    };
    struct Entry {
        HypervisorIdentifier identifier;
        StoreImpl* store = nullptr;
        std::unique_ptr<Links> links;
        std::unique_ptr<StoreMaster> master;
        Binary join;
        Binary leave;
        std::vector<std::string> emitted;
        SharedMemoryPool* pool = nullptr;
    };
    static std::pair<int, int> Pair(int a, int b) { return a < b ? std::make_pair(a, b) : std::make_pair(b, a); }

    void Queue(int from, int to, Traffic traffic);
    void Broadcast(int from, Binary const& payload, std::shared_ptr<StoreMasterCollector> collector);
    void Ended(std::shared_ptr<Pending> const& pending, int peer);

    std::vector<std::unique_ptr<Entry>> masters_;
    std::set<std::pair<int, int>> links_;
    std::map<std::pair<int, int>, std::deque<Traffic>> queues_;
    // Broadcasts whose collectors still wait, for the cut of a link.
    std::vector<std::weak_ptr<Pending>> pending_;
    bool closing_ = false;
};

// The bytes of a payload written by fill.
std::string bytes(Binary const& binary);
Binary binaryOf(std::string const& bytes);

} // namespace ZOK::test
