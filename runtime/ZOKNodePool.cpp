/*
 * Tracks which nodes an application has selected from a pool and hands balanced messages to
 * whichever pool node is free. NodePool is a thin handle that forwards to a shared,
 * reference-counted NodePoolImpl, which holds a map of selections and a queue of waiting messages
 * under one mutex. A message goes straight to a free client or is queued while the hypervisor is
 * asked for a node; Add and PoolPong later drain the queue. Entries leaving the map are taken out
 * under the mutex and then dropped outside it, because dropping runs the status callback.
 */
#include "ZOKNodePool.h"

#include "ZOKBinaryWriter.h"
#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKNode.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"

#include <atomic>
#include <utility>
#include <vector>

namespace ZOK {

// ---- NodePoolImpl

NodePoolImpl::NodePoolImpl() : node_(nullptr) {}

// The count starts at 1, so the creator already owns a reference and gives it back with Release;
// NodePool's default constructor adopts it without AddRef.
NodePoolImpl::NodePoolImpl(std::string const& name, NodeImpl* node) : name_(name), node_(node) {}

NodePoolImpl::~NodePoolImpl() = default;

void NodePoolImpl::Release()
{
    // fetch_sub returns the count before the decrement: with two holders the first release reads 2
    // and returns, the second reads 1 and goes on to delete. The acquire-release order makes the
    // other holders' writes visible before that.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The map holds counted raw pointers that its destructor would not release, and queued
    // messages still have to be finished as lost, so closing must come before the delete.
    Close();
    delete this;
}

// Clears the pointer and nothing else: selections and queued messages stay until Close, while
// calls that load the node afterwards find null and fail or return early.
void NodePoolImpl::Detach() { node_.store(nullptr); }

Result NodePoolImpl::Select(NodeId& id, SelectOptions const& options)
{
    // Loaded once into a local, so the null test and the later use see the same pointer even if
    // Detach runs in between.
    NodeImpl* node = node_.load();
    if (!node || node->IsStopped() || Constraint::IsEmptyIdentifier(options.criterion))
        return E_FAIL;
    return node->Select(*this, id, name_, options);
}

bool NodePoolImpl::Select(NodeIdImpl* handle, Criterion const& criterion)
{
    std::lock_guard lock(mutex_);
    // emplace leaves an existing entry untouched. A duplicate criterion therefore returns false
    // with no reference taken, and the caller has nothing to undo.
    if (!selections_.emplace(criterion, handle).second)
        return false;
    handle->AddRef();
    return true;
}

void NodePoolImpl::Unselect(NodeIdImpl* handle, Criterion const& criterion)
{
    {
        std::lock_guard lock(mutex_);
        auto it = selections_.find(criterion);
        // The handle is compared too, so that a different selection registered under the same
        // criterion is not removed by mistake.
        if (it == selections_.end() || it->second != handle)
            return;
        selections_.erase(it);
    }
    Drop(handle);
}

// The caller must already have taken the handle out of the map, so that the reference released
// here is the map's. The release comes last because it may be the final one, and the callback
// still needs the handle.
void NodePoolImpl::Drop(NodeIdImpl* handle) const
{
    handle->Invalidate();
    handle->OnStatusChange(StringView(name_));
    handle->Release();
}

NodeIdImpl* NodePoolImpl::Find(Criterion const& criterion) const
{
    std::lock_guard lock(mutex_);
    auto it = selections_.find(criterion);
    if (it == selections_.end())
        return nullptr;
    // The reference is taken while the mutex is held. Otherwise another thread could erase the
    // entry and drop the handle between the lookup and its use. Callers must release it.
    it->second->AddRef();
    return it->second;
}

void NodePoolImpl::SetId(Client const& client, Criterion const& criterion)
{
    NodeIdImpl* handle = Find(criterion);
    if (!handle)
        return;
    // Read before SetId, so that the test below sees the status from before the answer was
    // applied.
    int const noted = handle->GetStatus();
    handle->SetId(client);
    handle->OnStatusChange(StringView(name_));
    // Closed by the application before the answer came: closed again at once.
    if (noted == kNodeIdClosed)
        handle->Close(handle->IsReducedClose());
    if (NodeImpl* node = node_.load())
        node->ClearSelectTimeout(criterion);
    handle->Release();
}

void NodePoolImpl::SelectTimeout(Criterion const& criterion)
{
    NodeIdImpl* handle = Find(criterion);
    if (!handle)
        return;
    // A time-out that arrives after the answer finds the handle connected and leaves it alone. The
    // entry is not erased here in either case.
    if (handle->GetStatus() != kNodeIdConnected)
        handle->Close(handle->IsReducedClose());
    handle->Release();
}

void NodePoolImpl::Disconnect(Criterion const& criterion, Engine& engine)
{
    NodeIdImpl* handle = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = selections_.find(criterion);
        if (it == selections_.end())
            return;
        handle = it->second;
        selections_.erase(it);
    }
    // Must precede Drop: the map's reference, now held by this function, keeps the handle alive
    // for the engine call.
    engine.Remove(*handle);
    Drop(handle);
}

void NodePoolImpl::Add(Client& client)
{
    client.SetPool(this);
    // An arriving node first takes a message that waited for one; this completes the path begun
    // when SendBinary queued it and asked the hypervisor.
    PoolPong(client);
    NodeImpl* node = node_.load();
    if (!node || node->Compare(client) || !client.IsBrokered())
        return;
    std::lock_guard lock(mutex_);
    if (joinDisconnectionMessage_.GetSize() == 0 && joinMessage_.GetSize() == 0)
        return;
    NodeId id = node->GetNodeId(client);
    // The disconnection message is handed over before the join message, so it is already in place
    // when the join message is sent.
    if (joinDisconnectionMessage_.GetSize())
        node->SendBinaryOnDisconnection(id, joinDisconnectionMessage_, SendOptions());
    if (joinMessage_.GetSize())
        node->SendBinary(id, joinMessage_, SendOptions());
}

// Replaces both messages at once. An empty Binary switches its message off, since Add tests the
// size; nodes added earlier are not sent the new ones.
void NodePoolImpl::SetJoinMessages(Binary const& join, Binary const& onDisconnection)
{
    std::lock_guard lock(mutex_);
    joinMessage_ = join;
    joinDisconnectionMessage_ = onDisconnection;
}

void NodePoolImpl::Remove(Client const& client)
{
    std::vector<NodeIdImpl*> gone;
    {
        std::lock_guard lock(mutex_);
        for (auto it = selections_.begin(); it != selections_.end();) {
            // One client can match several selections, so the scan goes on after a match. The
            // map's reference moves to the vector with the pointer, hence no AddRef, and erase
            // returns the next valid iterator.
            if (it->second->IsEqual(client)) {
                gone.push_back(it->second);
                it = selections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (NodeIdImpl* handle : gone)
        Drop(handle);
}

Result NodePoolImpl::BroadcastBinary(Binary const& payload, Multiplexer& multiplexer)
{
    NodeImpl* node = node_.load();
    if (!node || node->IsStopped())
        return E_FAIL;
    node->Broadcast(this, payload, multiplexer);
    return S_OK;
}

Result NodePoolImpl::SendBinary(std::unique_ptr<BalancerData> data)
{
    NodeImpl* node = node_.load();
    Client client;
    bool lost = !node;
    {
        std::lock_guard lock(mutex_);
        // closed_ is read under the mutex that Close sets it under, so a message is either queued
        // before the swap and finished there, or refused here.
        lost = lost || closed_;
        if (!lost) {
            client = node->GetEngine().GetClientFromPool(this);
            // Taken under the mutex: no other balanced message may pick it meanwhile.
            if (client.GetImpl() && client.IsValid())
                client.SetForBalancing(1);
            else
                balanced_.push_back(std::move(data));
        }
    }
    if (lost) {
        data->Join(true);
        return E_FAIL;
    }
    // Ownership tells the two cases apart: data is still set when a client was taken, and null
    // once it was moved into the queue.
    if (data) {
        Result const rc = BalancerData::SendBinary(std::move(data), *this, *node, client);
        // The node is free again: a message queued while it was taken goes to it, or it
        // would wait beside a free node.
        if (failed(rc))
            PoolPong(client);
        return rc;
    }
    // Reached when the message was queued. S_OK here means accepted, not delivered: the message
    // waits until a client becomes free or a new node is added.
    JSON::JOStream command;
    command.Add("_", "chooseHypervisor");
    command.Add("pool", StringView(name_));
    Constraint::Serialize(Criterion::NoQueuing(), command);
    node->SendToHypervisor(command.ToMessage());
    return S_OK;
}

void NodePoolImpl::PoolPong(Client& client)
{
    NodeImpl* node = node_.load();
    // A delivery that fails finishes its message as lost and frees the node: the next
    // queued message may have it, or it would wait beside a free node.
    for (;;) {
        std::unique_ptr<BalancerData> next;
        {
            std::lock_guard lock(mutex_);
            // Tested on each pass, because the previous delivery may have left the client
            // unusable. With three messages queued and the first two deliveries failing, the third
            // pass sends the last one and returns.
            if (!node || balanced_.empty() || !client.GetImpl() || !client.CanUseForBalancing())
                return;
            next = std::move(balanced_.front());
            balanced_.pop_front();
            client.SetForBalancing(1);
        }
        if (succeeded(BalancerData::SendBinary(std::move(next), *this, *node, client)))
            return;
    }
}

Result NodePoolImpl::ConnectToAll(Binary const& join, Binary const& onDisconnection)
{
    NodeImpl* node = node_.load();
    if (!node)
        return E_FAIL;
    // Stored before the connection request goes out, so that a node which connects quickly already
    // finds them in Add.
    SetJoinMessages(join, onDisconnection);
    return node->SendBalancerConnect(name_);
}

Result NodePoolImpl::CreateMessageBalancer(MessageBalancer& balancer, BalancerErrorCallback onError)
{
    NodeImpl* node = node_.load();
    // The balancer is assigned after the request succeeds, so on failure the caller's object is
    // left as it was.
    if (!node || failed(node->SendBalancerConnect(name_)))
        return E_FAIL;
    balancer.Assign(new MessageBalancerImpl(*this, *node, std::move(onError)));
    return S_OK;
}

size_t NodePoolImpl::QueuedCount() const
{
    std::lock_guard lock(mutex_);
    return balanced_.size();
}

void NodePoolImpl::Monitor()
{
    std::lock_guard lock(mutex_);
    // Selections that are connected or closed are skipped; the mutex is held throughout, so
    // handles cannot leave the map during the walk.
    for (auto& [criterion, handle] : selections_)
        if (handle->GetStatus() == kNodeIdPending)
            handle->Monitor();
}

bool NodePoolImpl::HasPending() const
{
    std::lock_guard lock(mutex_);
    for (auto const& [criterion, handle] : selections_)
        if (handle->GetStatus() == kNodeIdPending)
            return true;
    return false;
}

Result NodePoolImpl::CloseId(NodeIdImpl const* handle, Client const& client, JSON::JOStream& command)
{
    NodeImpl* node = node_.load();
    if (!node)
        return E_FAIL;
    // Taken first: the node's mutex comes before the pool's.
    std::string const uniqueName = node->GetUniqueName();
    {
        std::lock_guard lock(mutex_);
        auto it = selections_.begin();
        // The map is ordered by criterion, so a handle has to be found by walking the values. If
        // it is absent, the command has not been touched yet.
        while (it != selections_.end() && it->second != handle)
            ++it;
        if (it == selections_.end())
            return E_FAIL;
        Log::CloseIdRequest(name_, uniqueName + std::to_string(Constraint::UniqueId(it->first)));
        command.Add("pool", StringView(name_));
        if (client.IsValid())
            client.Serialize(command);
        Constraint::Serialize(it->first, command);
    }
    // Sent after the mutex is released; the command already holds its own pool, client and
    // criterion fields and no longer depends on the map entry.
    node->CloseId(client, command);
    return S_OK;
}

void NodePoolImpl::Serialize(JSON::JOStream& out) const { out.Add("pool", StringView(name_)); }

void NodePoolImpl::WriteHypervisorInfo(BinaryWriter& writer) const
{
    NodeImpl* node = node_.load();
    if (!node)
        return;
    node->WriteHypervisorInfo(writer);
    writer.WriteString(name_);
}

std::string NodePoolImpl::GetUniqueName(NodeIdImpl const* handle) const
{
    NodeImpl* node = node_.load();
    if (!node)
        return {};
    // Fetched before locking, to keep the node's mutex ahead of the pool's. A node name "N" and a
    // uniqueId of 7 give "N7"; a handle that is not in the map gets "N" alone.
    std::string name = node->GetUniqueName();
    std::lock_guard lock(mutex_);
    for (auto const& [criterion, held] : selections_)
        if (held == handle)
            return name + std::to_string(Constraint::UniqueId(criterion));
    return name;
}

void NodePoolImpl::StopPending(Client& client, unsigned delayedTimeout)
{
    NodeImpl* node = node_.load();
    if (!node || !client.GetImpl() || !client.IsValid() || client.IsClosed())
        return;
    JSON::JOStream command;
    command.Add("_", "callOnNodeStopping");
    command.Add("delayedTimeout", delayedTimeout);
    NodeId id = node->GetNodeId(client);
    getImpl(id)->Send(toHeader(false, 0, kMessageHypervisorStopping), command.ToMessage().AsBinary(), nullptr,
                      SendOptions());
}

void NodePoolImpl::Close()
{
    Selections taken;
    std::deque<std::unique_ptr<BalancerData>> queued;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Swapping empties both containers under the mutex and leaves the slow work for outside
        // it. A second Close finds them empty and does nothing more.
        taken.swap(selections_);
        queued.swap(balanced_);
    }
    for (auto& data : queued)
        data->Join(true);
    // Destroys the finished messages now, before the selections' callbacks run, instead of at the
    // end of the function.
    queued.clear();
    for (auto& [criterion, handle] : taken)
        Drop(handle);
}

size_t NodePoolImpl::SelectionCount() const
{
    std::lock_guard lock(mutex_);
    return selections_.size();
}

// ---- NodePool

NodePool::NodePool() : impl_(new NodePoolImpl()) {}

// No null test is needed, because impl_ always points to an object, even in a handle without a
// node.
NodePool::NodePool(NodePool const& other) noexcept : impl_(other.impl_) { impl_->AddRef(); }

NodePool& NodePool::operator=(NodePool const& other) noexcept
{
    Bind(other.impl_);
    return *this;
}

NodePool::~NodePool() { impl_->Release(); }

void NodePool::Bind(NodePoolImpl* impl)
{
    // The new reference comes before the old one is released, which keeps self-assignment working:
    // a count of 1 goes to 2 and back to 1, where the reverse order would delete the object at 0.
    impl->AddRef();
    // One exchange: two threads assigning one handle each release what they replaced.
    std::atomic_ref<NodePoolImpl*>(impl_).exchange(impl)->Release();
}

Result NodePool::Select(NodeId& id, SelectOptions const& options) { return impl_->Select(id, options); }

// The shorter overloads fill in the missing options with defaults and share the one path through
// NodePoolImpl::Select, so its failure rules hold for them as well.
Result NodePool::Select(NodeId& id, Criterion const& criterion)
{
    return impl_->Select(id, SelectOptions(criterion, ChannelInfos::none, TraceContext::none));
}

Result NodePool::Select(NodeId& id, ChannelInfos const& infos)
{
    return impl_->Select(id, SelectOptions(Criterion(), infos, TraceContext::none));
}

Result NodePool::Select(NodeId& id, Criterion const& criterion, ChannelInfos const& infos)
{
    return impl_->Select(id, SelectOptions(criterion, infos, TraceContext::none));
}

Result NodePool::CreateMessageBalancer(MessageBalancer& balancer)
{
    return impl_->CreateMessageBalancer(balancer, BalancerErrorCallback());
}

Result NodePool::CreateMessageBalancer(MessageBalancer& balancer, BalancerErrorCallback onError)
{
    return impl_->CreateMessageBalancer(balancer, std::move(onError));
}

} // namespace ZOK
