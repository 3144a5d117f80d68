#include "ZOKClients.h"

#include "ZOKChannelId.h"
#include "ZOKEngine.h"
#include "ZOKIPC.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKWaitSources.h"

#include <algorithm>

namespace ZOK {

void WakeLink::Wake()
{
    std::lock_guard lock(mutex_);
    if (state_)
        state_->Wake();
}

bool WakeLink::Retire(IPC* transport)
{
    std::lock_guard lock(mutex_);
    return state_ && state_->Retire(transport);
}

void WakeLink::Forget(int fd)
{
    std::lock_guard lock(mutex_);
    if (state_)
        state_->Forget(fd);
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
        owners_.push_back(++lastOwner_);
        client.Register(registration_);
        if (ClientImpl* impl = getImpl(client); impl && link_) {
            impl->wake.store(link_);
            if (IPC* ipc = impl->transport.load())
                ipc->WatchIn(link_);
        }
    }
    if (wake_)
        wake_->Wake();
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
        size_t kept = 0;
        for (size_t i = 0; i < clients_.size(); ++i) {
            if (clients_[i] == client) {
                removed.push_back(std::move(clients_[i]));
                continue;
            }
            if (kept != i) {
                clients_[kept] = std::move(clients_[i]);
                owners_[kept] = owners_[i];
            }
            ++kept;
        }
        clients_.resize(kept);
        owners_.resize(kept);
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
    std::lock_guard lock(mutex_);
    for (Client const& c : clients_)
        if (c != sender && !c.IsClosed() && ClientId::SamePeer(c.Get(), id))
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
        owners_.clear();
    }
}

void Clients::Listen(Engine& engine, NodeInterpreter& interpreter)
{
    std::lock_guard lock(mutex_);
    // A socket with nothing held is read once the step's look finds bytes on it (or
    // its end): the step costs one call, not one for each idle socket.
    EngineState& state = engine.GetState();
    state.LookReady();
    // By index over a handle of its own: a client closed on the way may be
    // removed from the list while it is being read.
    for (size_t i = 0; i < clients_.size(); ++i) {
        ClientImpl* impl = getImpl(clients_[i]);
        IPC* ipc = impl ? impl->transport.load() : nullptr;
        bool const open = ipc && !impl->IsClosed() && !impl->slow.load(std::memory_order_relaxed);
        if (open && state.IsQuiet(ipc->GetListenHandle(), owners_[i]))
            continue;
        // An in-process channel reads nothing, and a handle copied at every step would
        // make its count a line that three threads write: only its closing needs one
        // (a slow consumer's too).
        if (open && ipc->IsLocal() && !ipc->Listen(engine, clients_[i], interpreter))
            continue;
        Client client = clients_[i];
        client.Listen(engine, interpreter);
    }
}

void Clients::GetPollHandles(WaitSources& sources, size_t* refusing) const
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < clients_.size(); ++i) {
        ClientImpl* impl = getImpl(clients_[i]);
        IPC* ipc = impl ? impl->transport.load() : nullptr;
        if (!ipc || impl->IsClosed())
            continue;
        int handle = ipc->GetPollHandle();
        if (handle >= 0)
            sources.handles.push_back({handle, owners_[i]});
        else if (handle == IPC::kPolled)
            sources.polled = true;
        bool const refused = impl->refused.load(std::memory_order_relaxed);
        if (refused && refusing)
            ++*refusing;
        int const room = ipc->GetWriteHandle();
        if (room >= 0)
            sources.writable.push_back({room, owners_[i]});
        else if (room != IPC::kNothingHeld || refused)
            sources.polled = true;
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
