/*
 * Runs several store masters in one process and moves what they send each other only when a test
 * asks for a delivery. A master's broadcast enters through its Links and is queued once per linked
 * peer, each copy with a PeerChannel that shares one Pending. Deliver hands the message to the
 * receiving master, whose answers and final release of the channel travel back through the
 * opposite queue. The collector is joined when the last awaited peer has ended or been cut off.
 */
#include "ZOKTestStoreMasters.h"

#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreSettings.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreRequests.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ZOK::test {

Result RecordingChannel::AnswerBinary(Binary const& payload)
{
    record_->answers.push_back(bytes(payload));
    return S_OK;
}

std::string bytes(Binary const& binary)
{
    return binary.GetSize() ? std::string(binary.GetData(), binary.GetSize()) : std::string();
}

Binary binaryOf(std::string const& bytes)
{
    char* data = nullptr;
    Binary binary = Binary::Make(bytes.size(), &data);
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return binary;
}

// The answers a broadcast still waits for.
struct MasterSeam::Pending {
    // Moved out when the last awaited peer ends or the seam closes; once it is null, later answers
    // are dropped.
    std::shared_ptr<StoreMasterCollector> collector;
    std::set<int> waiting;
    int owner;
};

// The receiver's side of one message between masters.
class MasterSeam::PeerChannel : public StoreMasterChannel {
public:
    PeerChannel(MasterSeam& seam, int from, int to, std::shared_ptr<Pending> pending)
        : seam_(seam), from_(from), to_(to), pending_(std::move(pending))
    {
    }
    // Releasing the last reference to the channel is how a master ends its answer. The end uses
    // the same queue as the answers, so it arrives after them. After a cut nothing is queued,
    // because Disconnect counts the peer as ended itself.
    ~PeerChannel() override
    {
        if (pending_ && seam_.Linked(from_, to_) && !seam_.closing_)
            seam_.Queue(to_, from_, {Traffic::kEnd, Binary(), nullptr, pending_});
    }
    Result AnswerBinary(Binary const& payload) override
    {
        if (!seam_.Linked(from_, to_))
            return E_FAIL;
        if (pending_)
            seam_.Queue(to_, from_, {Traffic::kAnswer, payload, nullptr, pending_});
        else // the answer to a plain message is a plain message
            seam_.Queue(to_, from_, {Traffic::kMessage, payload, std::make_shared<PeerChannel>(seam_, to_, from_, nullptr), nullptr});
        return S_OK;
    }
    Result Reject(char const*) override { return S_OK; }
    bool IsWebSocket() const override { return false; }
    bool IsLocal() const override { return false; }
    bool IsRequest() const override { return pending_ != nullptr; }
    std::unique_ptr<ObserverChannel> CopyForObserver() const override { return nullptr; }
    bool IsSame(ObserverChannel const& other) const override { return &other == this; }

private:
    MasterSeam& seam_;
    int from_;
    int to_;
    std::shared_ptr<Pending> pending_;
};

class MasterSeam::Links : public StoreMasterLinks {
public:
    Links(MasterSeam& seam, int index) : seam_(seam), index_(index) {}
    Result ConnectToAll(Binary const& join, Binary const& onDisconnection) override
    {
        // Nothing is sent yet: Link queues the join, and Disconnect delivers the leave message.
        seam_.masters_[index_]->join = join;
        seam_.masters_[index_]->leave = onDisconnection;
        return S_OK;
    }
    Result Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector) override
    {
        seam_.Broadcast(index_, payload, std::move(collector));
        return S_OK;
    }
    Result Emit(Binary const& payload) override
    {
        seam_.masters_[index_]->emitted.push_back(bytes(payload));
        return S_OK;
    }

private:
    MasterSeam& seam_;
    int index_;
};

// The engine's node: the pool, and the store's Save, Load and Reset through the master.
class MasterSeam::EngineNode : public StoreEngineNode {
public:
    EngineNode(Entry& entry, SharedMemoryPool* pool) : entry_(entry), pool_(pool) {}
    SharedMemoryPool* GetSharedMemoryPool() const override { return pool_; }
    void Finalize() override
    {
        // The store exists before its master and outlives it, so there may be no master here.
        if (entry_.master)
            entry_.master->Finalize();
    }
    Result Save(std::string const& path) override { return entry_.master->Save(path); }
    Result Load(std::string const& path) override { return entry_.master->Load(path); }
    Result Reset() override { return entry_.master->Reset(); }

private:
    Entry& entry_;
    SharedMemoryPool* pool_;
};

MasterSeam::MasterSeam(int count, int poolPort)
{
    for (int i = 0; i < count; ++i) {
        auto entry = std::make_unique<Entry>();
        entry->identifier = HypervisorIdentifier("10.0.0." + std::to_string(i + 1), unsigned(7001 + i));
        if (poolPort)
            entry->pool = createTestStorePool(poolPort + i);
        // The entry sits on the heap and enters masters_ before Start: the node's reference stays
        // valid as the vector grows, and Links can find the entry by index.
        Entry& made = *entry;
        masters_.push_back(std::move(entry));
        made.store = new StoreImpl(nullptr, "seam", true, StoreSettings::UseReplication(), [&](StoreImpl&) {
            return std::make_unique<EngineNode>(made, made.pool);
        });
        made.links = std::make_unique<Links>(*this, i);
        made.master = std::make_unique<StoreMaster>(*made.store, made.identifier, *made.links, made.pool);
        made.master->Start(true);
    }
}

MasterSeam::~MasterSeam()
{
    // Set first, so that channels and collectors released below can neither queue traffic nor
    // start a broadcast.
    closing_ = true;
    links_.clear();
    queues_.clear();
    // Collectors lower barriers of their masters as they go: while every master lives.
    for (bool any = true; any;) {
        any = false;
        std::vector<std::weak_ptr<Pending>> pending = pending_;
        for (auto const& weak : pending)
            if (auto held = weak.lock(); held && held->collector) {
                std::shared_ptr<StoreMasterCollector> collector = std::move(held->collector);
                collector.reset();
                any = true;
            }
    }
    // Each store stops while its master lives, and is released after all masters are gone, since a
    // master is built on a reference to its store.
    for (auto& entry : masters_) {
        entry->store->Stop();
        entry->master.reset();
    }
    for (auto& entry : masters_) {
        entry->store->Release();
        if (entry->pool)
            entry->pool->Release();
    }
}

void MasterSeam::Queue(int from, int to, Traffic traffic)
{
    if (!closing_)
        queues_[{from, to}].push_back(std::move(traffic));
}

void MasterSeam::Broadcast(int from, Binary const& payload, std::shared_ptr<StoreMasterCollector> collector)
{
    if (closing_)
        return;
    auto pending = std::make_shared<Pending>();
    pending->owner = from;
    for (int peer = 0; peer < Count(); ++peer)
        if (peer != from && Linked(from, peer))
            pending->waiting.insert(peer);
    if (pending->waiting.empty()) {
        collector->Join();
        return;
    }
    pending->collector = std::move(collector);
    // Held weakly: the queued channels and traffic keep the Pending alive, and this list just lets
    // Disconnect and the destructor find it.
    pending_.push_back(pending);
    for (int peer : std::set<int>(pending->waiting))
        Queue(from, peer, {Traffic::kMessage, payload, std::make_shared<PeerChannel>(*this, from, peer, pending), nullptr});
}

void MasterSeam::Ended(std::shared_ptr<Pending> const& pending, int peer)
{
    // With masters 0, 1 and 2 linked, a broadcast from 0 waits for {1, 2}: the end of 1 leaves
    // {2}, the end of 2 empties the set and joins. A repeated end erases nothing and returns.
    if (!pending->waiting.erase(peer) || !pending->waiting.empty() || !pending->collector)
        return;
    // Emptied before Join, so that a call back into the seam from Join cannot join it twice.
    std::shared_ptr<StoreMasterCollector> collector = std::move(pending->collector);
    collector->Join();
}

void MasterSeam::Link(int a, int b)
{
    links_.insert(Pair(a, b));
    Queue(a, b, {Traffic::kMessage, masters_[a]->join, std::make_shared<PeerChannel>(*this, a, b, nullptr), nullptr});
    Queue(b, a, {Traffic::kMessage, masters_[b]->join, std::make_shared<PeerChannel>(*this, b, a, nullptr), nullptr});
}

void MasterSeam::Disconnect(int a, int b)
{
    // The link goes first: channels destroyed with the dropped traffic then see it cut and queue
    // no ends.
    if (!links_.erase(Pair(a, b)))
        return;
    {
        // Moved to locals that die after the erase, so that channel destructors do not run while
        // the queues are being changed.
        std::deque<Traffic> dropped = std::move(queues_[{a, b}]);
        std::deque<Traffic> droppedBack = std::move(queues_[{b, a}]);
        queues_.erase({a, b});
        queues_.erase({b, a});
    }
    // Collected before any Ended call, since Join may start broadcasts that append to pending_ and
    // would invalidate iterators into it.
    std::vector<std::shared_ptr<Pending>> waiting;
    for (auto const& weak : pending_)
        if (auto pending = weak.lock())
            waiting.push_back(pending);
    // Only broadcasts between the two cut masters are touched: after Disconnect(1, 2), a broadcast
    // of 0 still waits for both.
    for (auto const& pending : waiting) {
        if (pending->owner == a)
            Ended(pending, b);
        else if (pending->owner == b)
            Ended(pending, a);
    }
    // Delivered directly, not queued, and after the collectors have ended. An answer on these
    // channels fails, as the link is gone.
    masters_[b]->master->OnBinary(masters_[a]->leave, std::make_shared<PeerChannel>(*this, a, b, nullptr));
    masters_[a]->master->OnBinary(masters_[b]->leave, std::make_shared<PeerChannel>(*this, b, a, nullptr));
}

size_t MasterSeam::Held(int from, int to) const
{
    auto it = queues_.find({from, to});
    return it == queues_.end() ? 0 : it->second.size();
}

size_t MasterSeam::Held() const
{
    size_t total = 0;
    for (auto const& [pair, queue] : queues_)
        total += queue.size();
    return total;
}

bool MasterSeam::Deliver(int from, int to)
{
    auto it = queues_.find({from, to});
    if (it == queues_.end() || it->second.empty())
        return false;
    // Taken off the queue before dispatch, because the handler may queue more traffic and this
    // message no longer counts as held.
    Traffic traffic = std::move(it->second.front());
    it->second.pop_front();
    switch (traffic.kind) {
    case Traffic::kMessage: {
        // Moved to a local that ends with this case: unless the master keeps the channel, its
        // release queues any kEnd within this Deliver, behind the answers.
        std::shared_ptr<PeerChannel> channel = std::move(traffic.channel);
        masters_[to]->master->OnBinary(traffic.payload, channel);
        break;
    }
    case Traffic::kAnswer:
        if (traffic.pending->collector)
            traffic.pending->collector->OnAnswer(traffic.payload);
        break;
    case Traffic::kEnd:
        Ended(traffic.pending, from);
        break;
    }
    // Broadcasts that ended need no cut any more.
    std::erase_if(pending_, [](auto const& weak) { return weak.expired(); });
    return true;
}

bool MasterSeam::DeliverRandom(std::mt19937& rng)
{
    std::vector<std::pair<int, int>> ready;
    for (auto const& [pair, queue] : queues_)
        if (!queue.empty())
            ready.push_back(pair);
    if (ready.empty())
        return false;
    // Chooses among pairs, not messages: a pair holding ten is as likely as a pair holding one,
    // and each pair keeps its own order.
    auto pair = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
    return Deliver(pair.first, pair.second);
}

bool MasterSeam::RunRandom(std::mt19937& rng, size_t limit)
{
    for (size_t i = 0; i < limit; ++i)
        if (!DeliverRandom(rng))
            return true;
    return false;
}

bool MasterSeam::RunAll(size_t limit)
{
    for (size_t i = 0; i < limit;) {
        bool any = false;
        // One message per ordered pair in a sweep. What 0 to 1 sets off for 1 to 0 can go in the
        // same sweep, as that pair comes later; a sweep without deliveries means that nothing is
        // held.
        for (int from = 0; from < Count(); ++from)
            for (int to = 0; to < Count(); ++to)
                if (Deliver(from, to)) {
                    any = true;
                    ++i;
                }
        if (!any)
            return true;
    }
    return false;
}

Result MasterSeam::Send(int i, Binary const& payload, std::shared_ptr<ChannelRecord>& record, bool local, bool request,
                        bool webSocket)
{
    if (!record)
        record = std::make_shared<ChannelRecord>();
    return masters_[i]->master->OnBinary(payload, std::make_shared<RecordingChannel>(record, local, request, webSocket));
}

uint32_t MasterSeam::ConnectSlave(int i)
{
    std::shared_ptr<ChannelRecord> record;
    EXPECT_EQ(Send(i, binaryOf(opcodeByte(StoreOpcode::SlaveConnect)), record), S_OK);
    uint32_t slot = 0;
    EXPECT_EQ(record->answers.size(), 1u);
    if (record->answers.size() == 1 && record->answers[0].size() >= 5)
        std::memcpy(&slot, record->answers[0].data() + 1, 4);
    return slot;
}

TimestampValue MasterSeam::Write(int i, uint32_t slot, uint64_t key, std::string const& value)
{
    std::shared_ptr<ChannelRecord> record;
    EXPECT_EQ(Send(i, binaryOf(putRequest(slot, key, selfContained(value), true)), record), S_OK);
    EXPECT_EQ(record->answers.size(), 1u);
    // The 13 bytes are one leading byte, the eight-byte time at 1 and the four-byte extended part
    // at 9. The answer must be recorded before Send returns, since nothing is delivered in
    // between.
    if (record->answers.size() != 1 || record->answers[0].size() != 13)
        return TimestampValue();
    uint64_t time = 0;
    uint32_t extended = 0;
    std::memcpy(&time, record->answers[0].data() + 1, 8);
    std::memcpy(&extended, record->answers[0].data() + 9, 4);
    return TimestampValue::FromParts(time, extended);
}

void MasterSeam::LinkAll()
{
    // Three masters give the links (0, 1), (0, 2) and (1, 2), so six joins are queued before the
    // first delivery.
    for (int a = 0; a < Count(); ++a)
        for (int b = a + 1; b < Count(); ++b)
            Link(a, b);
    EXPECT_TRUE(RunAll());
}

} // namespace ZOK::test
