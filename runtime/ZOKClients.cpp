#include "ZOKClients.h"

#include "ZOKChannelId.h"
#include "ZOKEngine.h"
#include "ZOKIPC.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"

#include <algorithm>

namespace ZOK {

void WakeLink::Wake()
{
    std::lock_guard lock(mutex_);
    if (state_)
        state_->Wake();
}

void WakeLink::Cut()
{
    std::lock_guard lock(mutex_);
    state_ = nullptr;
}

// The engine's state outlives its client list; the clients may outlive both.
Clients::~Clients()
{
    if (link_)
        link_->Cut();
}

void Clients::SetWake(EngineState* state)
{
    if (link_)
        link_->Cut();
    wake_ = state;
    link_ = state ? std::make_shared<WakeLink>(state) : nullptr;
}

void Clients::Add(Client const& client)
{
    {
        std::lock_guard lock(mutex_);
        clients_.push_back(client);
        client.Register(registration_);
        if (ClientImpl* impl = getImpl(client); impl && link_)
            impl->wake.store(link_);
    }
    if (wake_)
        wake_->Rewatch();
}

Client Clients::Add(IPC* transport)
{
    Client client(ClientId::From(0, 0), transport);
    Add(client);
    return client;
}

void Clients::Remove(Client const& client)
{
    // Released once the mutex is: the last handles may free transports that hold engines.
    std::vector<Client> removed;
    {
        std::lock_guard lock(mutex_);
        auto end = std::stable_partition(clients_.begin(), clients_.end(),
                                         [&](Client const& c) { return c != client; });
        removed.assign(std::make_move_iterator(end), std::make_move_iterator(clients_.end()));
        clients_.erase(end, clients_.end());
    }
}

Client Clients::Find(unsigned long long id) const
{
    std::lock_guard lock(mutex_);
    for (Client const& c : clients_)
        if (c.IsEqual(id))
            return c;
    return Client();
}

bool Clients::SetFromPeer(Client const& sender, JSON::JIStream const& json) const
{
    unsigned long long id = 0;
    if (!sender.GetImpl() || !Client::PeerClaim(json, id))
        return false;
    // Only this node names its peers by URL there: a pending one would go to the claimer.
    if (ClientId::GetHypervisorId(id) == kUrlPeerHypervisorId)
        return false;
    // The top 8 bits count the node's reconnections: the same peer whatever they hold.
    constexpr unsigned long long kPeerBits = 0x00FFFFFFFFFFFFFFull;
    std::lock_guard lock(mutex_);
    for (Client const& c : clients_)
        if (c != sender && !c.IsClosed() && ((c.Get() ^ id) & kPeerBits) == 0)
            return false;
    sender.Set(id);
    return true;
}

void Clients::Close()
{
    // Released once the mutex is, as in Remove.
    std::vector<Client> closed;
    {
        std::lock_guard lock(mutex_);
        for (Client const& c : clients_)
            c.Close();
        closed.swap(clients_);
    }
}

void Clients::Listen(Engine& engine, NodeInterpreter& interpreter)
{
    std::lock_guard lock(mutex_);
    // By index over a handle of its own: a client closed on the way may be
    // removed from the list while it is being read.
    for (size_t i = 0; i < clients_.size(); ++i) {
        // An in-process channel reads nothing, and a handle copied at every step would
        // make its count a line that three threads write: only its closing needs one
        // (a slow consumer's too).
        ClientImpl* impl = getImpl(clients_[i]);
        IPC* ipc = impl ? impl->transport.load() : nullptr;
        if (ipc && ipc->IsLocal() && !impl->IsClosed() && !impl->slow.load(std::memory_order_relaxed) &&
            !ipc->Listen(engine, clients_[i], interpreter))
            continue;
        Client client = clients_[i];
        client.Listen(engine, interpreter);
    }
}

void Clients::GetPollHandles(std::vector<int>& handles, bool& polled, std::vector<int>* writable,
                             size_t* refusing) const
{
    std::lock_guard lock(mutex_);
    for (Client const& c : clients_) {
        ClientImpl* impl = getImpl(c);
        IPC* ipc = impl ? impl->transport.load() : nullptr;
        if (!ipc || impl->IsClosed())
            continue;
        int handle = ipc->GetPollHandle();
        if (handle >= 0)
            handles.push_back(handle);
        else if (handle == IPC::kPolled)
            polled = true;
        bool const refused = impl->refused.load(std::memory_order_relaxed);
        if (refused && refusing)
            ++*refusing;
        int const room = ipc->GetWriteHandle();
        if (room >= 0 && writable)
            writable->push_back(room);
        else if (room != IPC::kNothingHeld || refused)
            polled = true;
    }
}

void Clients::DisconnectCallback(Engine& engine, std::function<void(ChannelId const&)> const& onDisconnect)
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < clients_.size(); ++i) {
        Client client = clients_[i];
        if (!client.NeedDisconnectCallback())
            continue;
        client.SetDisconnectCallback(false);
        onDisconnect(ChannelId(engine, client.Get()));
    }
}

bool Clients::AreOtherClientsConnected(Client const& self, int ownId) const
{
    std::lock_guard lock(mutex_);
    unsigned long long own = ClientId::From(0, ownId);
    return std::any_of(clients_.begin(), clients_.end(), [&](Client const& c) {
        return !c.IsHypervisor() && c != self && !c.IsEqual(own);
    });
}

bool Clients::CanClose() const
{
    std::lock_guard lock(mutex_);
    return std::all_of(clients_.begin(), clients_.end(),
                       [](Client const& c) { return c.IsHypervisor() || c.CanClose(); });
}

Client Clients::GetClientFromPool(NodePoolImpl* pool) const
{
    std::lock_guard lock(mutex_);
    return GetClientFromPoolNoLock(pool);
}

Client Clients::GetClientFromPoolNoLock(NodePoolImpl* pool) const
{
    for (Client const& c : clients_)
        if (c.GetPool() == pool && c.CanUseForBalancing())
            return c;
    return Client();
}

void Clients::Broadcast(NodeImpl& node, NodePoolImpl* pool, Binary const& payload, Multiplexer& multiplexer) const
{
    std::lock_guard lock(mutex_);
    for (Client const& client : clients_)
        if (client.GetPool() == pool && client.IsValid() && !node.Compare(client))
            multiplexer.SendBinary(node.GetNodeId(client), payload, SendOptions());
}

} // namespace ZOK
