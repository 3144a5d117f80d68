/*
 * Puts a store master on a node and moves its traffic both ways. A received message is wrapped in
 * a NodeChannel and handed to the StoreMaster, which answers through that wrapper and reaches
 * other masters and the slaves through Links. Load and Reset are queued to the compute thread so
 * that they do not overlap a handler, while delayed callbacks that arm themselves again expire old
 * requests and reclaim pool blocks. The constructor builds pool and links before the master that
 * uses them.
 */
#include "ZOKStoreNodeMaster.h"

#include "ZOKChannel.h"
#include "ZOKChannelImpl.h"
#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreProtocol.h"
#include "ZOKStoreSettings.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>

namespace ZOK {

namespace {

// A received message's channel, as the master sees it.
class NodeChannel : public StoreMasterChannel {
public:
    explicit NodeChannel(Channel channel) : channel_(std::move(channel)) {}

    Result AnswerBinary(Binary const& payload) override { return channel_.AnswerBinary(payload); }
    Result Reject(char const* reason) override { return channel_.Reject(VEXUnicodeString(reason)); }
    bool IsWebSocket() const override { return channel_.IsWebSocket(); }
    bool IsLocal() const override
    {
        ChannelImpl* impl = channel_.GetImpl();
        return impl && impl->GetClient().IsLocal();
    }
    bool IsRequest() const override
    {
        ChannelImpl* impl = channel_.GetImpl();
        return impl && Header::type(impl->GetHeader()) == kMessageRequest;
    }
    // The wrapper OnBinary makes lives on its stack, so a master that answers later needs this
    // copy, which holds its own Channel.
    StoreChannelRef Keep() override { return std::make_shared<NodeChannel>(channel_); }
    std::unique_ptr<ObserverChannel> CopyForObserver() const override
    {
        return std::make_unique<NodeChannel>(channel_);
    }
    bool IsSame(ObserverChannel const& other) const override
    {
        auto const* node = dynamic_cast<NodeChannel const*>(&other);
        return node && node->channel_ == channel_;
    }

private:
    Channel channel_;
};

// The runtime's collector around the master's: answers, the join and the end.
class NodeResults : public Results {
public:
    NodeResults(NodeImpl& node, std::shared_ptr<StoreMasterCollector> collector)
        : Results(node), collector_(std::move(collector))
    {
    }
    Result OnBinary(Binary const& payload, Channel&) override
    {
        collector_->OnAnswer(payload);
        return S_OK;
    }
    Result Join() override
    {
        collector_->Join();
        return S_OK;
    }

private:
    std::shared_ptr<StoreMasterCollector> collector_;
};

} // namespace

class StoreNodeMaster::Links : public StoreMasterLinks {
public:
    Links(NodeImpl& node, NodePool& pool) : node_(node), pool_(pool) {}

    Result ConnectToAll(Binary const& join, Binary const& onDisconnection) override
    {
        return getImpl(pool_)->ConnectToAll(join, onDisconnection);
    }

    // The collector's Join comes from the runtime through NodeResults when something was sent, and
    // from the end of this method when nothing was. After a failed send this method does not join
    // it.
    Result Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector) override
    {
        if (node_.IsStopped())
            return E_FAIL;
        auto* results = new NodeResults(node_, collector);
        Multiplexer multiplexer(results);
        Result rc = getImpl(pool_)->BroadcastBinary(payload, multiplexer);
        // Nothing was sent (no master is connected): no answer will come, and the
        // runtime joins no collector that sent nothing.
        if (succeeded(rc) && !results->get()->IsJoinPending())
            collector->Join();
        return rc;
    }

    Result Emit(Binary const& payload) override
    {
        return node_.EmitBinary(Message(StoreNode::addMastersEventName), payload, EmitOptions());
    }

private:
    NodeImpl& node_;
    NodePool& pool_;
};

StoreNodeMaster::StoreNodeMaster(ContextImpl* context, NodeImpl& node, StoreImpl& store, std::string const& name)
    : StoreNode(node, store)
{
    if (context)
        pool_ = SharedMemoryPool::Create(*context, kPoolSegmentSize, kPoolHeaderSize);
    std::string host = getPrivateIP();
    int port = context ? context->GetHypervisorPort() : 0;
    links_ = std::make_unique<Links>(node, masters_);
    master_ = std::make_unique<StoreMaster>(store, HypervisorIdentifier(host, unsigned(port)), *links_, pool_);
    // Without its pool the master still serves its slaves, but never meets other masters.
    bool bound = succeeded(node.Connect(masterPrefixName + name, masters_));
    master_->Start(bound);
}

StoreNodeMaster::~StoreNodeMaster()
{
    // The retained values live in the pool: they go first.
    master_.reset();
    if (pool_)
        pool_->Release();
}

Result StoreNodeMaster::OnBinary(Binary const& payload, Channel& channel)
{
    NodeChannel received(channel);
    Result rc = master_->OnBinary(payload, received);
    // The first payload byte is the opcode, read only when there is one. The look comes after the
    // master has handled the message, so the released slot is already dealt with.
    if (pool_ && payload.GetSize() && uint8_t(payload.GetData()[0]) == uint8_t(StoreOpcode::ReleaseSlot))
        GiveBackAfterRelease();
    return rc;
}

namespace {

// Seconds between the looks for dead holders after a release.
constexpr double kGiveBackDelays[] = {0.05, 0.2, 1.0, 4.0};

} // namespace

void StoreNodeMaster::GiveBackAfterRelease()
{
    pool_->GiveBackDeadHolders();
    // A callback already pending raises the step from 0 to 1 when it fires, so the wait after it
    // is 0.2 seconds.
    giveBackStep_ = 0;
    if (!giveBackArmed_)
        ArmGiveBack();
}

void StoreNodeMaster::ArmGiveBack()
{
    // Steps 0 to 3 put the looks about 0.05, 0.25, 1.25 and 5.25 seconds after the last release.
    // At step 4 the flag turns false and the chain ends, which lets a later release start a new
    // one.
    giveBackArmed_ = giveBackStep_ < std::size(kGiveBackDelays);
    if (!giveBackArmed_)
        return;
    GetImpl()->PushDelayedCallback(
        [this] {
            pool_->GiveBackDeadHolders();
            ++giveBackStep_;
            ArmGiveBack();
        },
        kGiveBackDelays[giveBackStep_]);
}

Result StoreNodeMaster::Start(ContextImpl& context)
{
    NodeImpl* impl = GetImpl();
    impl->SetNode(this);
    if (failed(impl->ExecuteAsync(context, impl, nullptr)))
        return E_FAIL;
    ArmExpiry();
    return S_OK;
}

void StoreNodeMaster::ArmExpiry()
{
    // A few looks per request limit: nothing waits much longer than the limit.
    int const limitMs = getStoreRequestLimitMs();
    // A quarter of the limit, in seconds: 10000 ms gives 2.5 s. Limits under 200 ms meet the floor
    // of 0.05 s.
    double const period = std::max(0.05, limitMs / 4000.0);
    GetImpl()->PushDelayedCallback(
        [this, limitMs] {
            master_->Expire(StoreMaster::Clock::now() - std::chrono::milliseconds(limitMs));
            if (pool_)
                pool_->GiveBackDeadHolders();
            ArmExpiry();
        },
        period);
}

void StoreNodeMaster::Finalize()
{
    // The base stops the node and waits for its thread first, so the master is finalized with no
    // handler running beside it.
    StoreNode::Finalize();
    master_->Finalize();
}

Result StoreNodeMaster::OnComputeThread(std::function<Result()> work)
{
    NodeImpl* impl = GetImpl();
    // Waiting here for a posted task would block the very thread that has to run it.
    if (impl->IsComputeThread())
        return work();
    if (impl->IsStopped())
        return E_FAIL;
    struct Task {
        enum State { kQueued, kRunning, kDropped, kDone };
        std::mutex mutex;
        std::condition_variable changed;
        State state = kQueued;
        Result result = E_FAIL;

        // Changes state only from the expected one, under the mutex, so the caller giving up and
        // the callback starting cannot both succeed.
        bool Move(State from, State to, Result rc = E_FAIL)
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (state != from)
                return false;
            state = to;
            result = rc;
            changed.notify_all();
            return true;
        }
    };
    // Shared with the callback, which may still sit in the queue after the caller has timed out
    // and returned.
    auto task = std::make_shared<Task>();
    impl->PushDelayedCallback(
        [task, work = std::move(work)] {
            // A dropped task fails this first move, so work is not called once the caller has been
            // told E_FAIL.
            if (task->Move(Task::kQueued, Task::kRunning))
                task->Move(Task::kRunning, Task::kDone, work());
        },
        0);
    std::unique_lock<std::mutex> lock(task->mutex);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(getStoreRequestLimitMs());
    // The predicate is checked a last time with the mutex held, so a task that began right at the
    // deadline counts as running and is waited for below.
    if (!task->changed.wait_until(lock, deadline, [&] { return task->state != Task::kQueued; })) {
        task->state = Task::kDropped;
        return E_FAIL;
    }
    task->changed.wait(lock, [&] { return task->state == Task::kDone; });
    return task->result;
}

Result StoreNodeMaster::Reset()
{
    return OnComputeThread([this] { return master_->Reset(); });
}

// The file is written under the store's own locks: nothing of the master's is touched.
Result StoreNodeMaster::Save(std::string const& path) { return master_->Save(path); }

Result StoreNodeMaster::Load(std::string const& path)
{
    return OnComputeThread([this, path] { return master_->Load(path); });
}

} // namespace ZOK
