// Brokering: which kind of channel joins two nodes and which of them listens, the
// "listen?" / "connect!" exchange (through the link for a node of another hypervisor), the
// links kept on both records with their usage sessions, and the notices when a peer goes.
#include "ZOKAdjacencies.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKPoolResource.h"
#include "ZOKSendOptions.h"

namespace ZOK {

namespace {

// The tenant under which a usage session is counted: the empty string when the link carries no
// identity, so opening and closing agree on the key in that case too.
std::string tenantOf(ConnectionInfos const* infos) { return infos ? infos->TenantId() : std::string(); }

void addOnBehalf(JSON::JOStream& out, ConnectionInfos const* infos)
{
    if (infos)
        out.Add("onBehalf", infos->OnBehalfStream());
}

} // namespace

// Null for a kind not named here, ConnectionType::None included, so a caller must test the result
// before building a string from it.
char const* connectionTypeName(ConnectionType type)
{
    switch (type) {
    case ConnectionType::InProcess:
        return "shared buffer";
    case ConnectionType::SharedMemory:
        return "shared memory";
    case ConnectionType::Socket:
        return "socket";
    case ConnectionType::WebSocket:
        return "web socket";
    default:
        return nullptr;
    }
}

// Owner is the side that listens, peer the side that connects. The first peer of a kind triggers
// the listen request and its link waits; a second peer arriving before the listener is ready sends
// no new request to a local owner and waits too. Listening then sends both their connect messages,
// and a third peer gets its own at once.
void Adjacencies::Send(HypervisorSettingsImpl& settings, GraphNode& owner, GraphNode& peer, ConnectionType type)
{
    // Both records hold a link once a pair is joined, so this also stops a second channel when the
    // roles are reversed.
    if (Contains(peer))
        return;
    size_t const kind = index(type);
    // A node that announced its listener early is not asked for it; the kind is only marked as
    // asked, and the link still waits if listening_ is not set yet.
    if (owner.HasReceivedEarlyListen(type)) {
        listenSent_[kind] = true;
    } else if (!listenSent_[kind] || owner.IsDistant()) {
        // The other hypervisor asks its node for each connector.
        listenSent_[kind] = true;
        owner.SendListen(peer, type);
    }
    // The connector's identity is used first, the listener's only when the connector has none;
    // both may be null, and the link then carries no identity.
    ConnectionInfos const* infos = peer.GetClient().GetConnectionInfos();
    if (!infos)
        infos = owner.GetClient().GetConnectionInfos();
    if (listening_[kind])
        peer.SendConnect(owner, type, infos);
    bool const pending = !listening_[kind];
    // A node joined to itself gets one link, not two, and null settings keep it from opening a
    // usage session.
    if (&owner == &peer) {
        ClientAdded(nullptr, owner, infos, type, pending);
        return;
    }
    // Each side records the other, so either one can undo the pair when it leaves. Only the
    // listener's link can be pending, because Listening runs on the listener's record and looks
    // through its own links.
    ClientAdded(&settings, peer, infos, type, pending);
    peer.ClientAdded(owner, infos, type);
}

// Flushes the connects that Send held back for this kind. The flag stays set, so peers linked
// later are told to connect straight from Send.
void Adjacencies::Listening(GraphNode& owner, ConnectionType type)
{
    listening_[index(type)] = true;
    for (Adjacency& link : links_) {
        if (link.type != type || !link.pendingConnect)
            continue;
        // Cleared before sending, so a listener that reports the same kind twice does not make its
        // peers connect twice.
        link.pendingConnect = false;
        link.peer->SendConnect(owner, type, link.infos.get());
    }
}

void Adjacencies::ClientAdded(HypervisorSettingsImpl* settings, GraphNode& peer, ConnectionInfos const* infos,
                              ConnectionType type, bool pending)
{
    // The link keeps its own copy of the identity: the connect may go out later, and the session
    // must close under the tenant it was opened with, whatever the client's identity is by then.
    Adjacency& link = links_.emplace_back(
        Adjacency{&peer, infos ? std::make_unique<ConnectionInfos>(*infos) : nullptr, 0, type, pending});
    // Sessions are counted for the peer's pool, and only for a peer of this hypervisor whose pool
    // has usage to track. In other cases sessionStart keeps its initial 0, which DelSession reads
    // as no session.
    if (settings && !peer.IsDistant() && settings->HasUsageFor(peer.GetPool())) {
        link.sessionStart = getCurrentTime();
        settings->AddSession(peer.GetPool(), tenantOf(infos));
    }
}

void Adjacencies::DelSession(HypervisorSettingsImpl* settings, Adjacency& link)
{
    if (!settings || link.sessionStart <= 0)
        return;
    settings->DelSession(link.peer->GetPool(), tenantOf(link.infos.get()), getCurrentTime() - link.sessionStart);
    // Back to 0, so that a second call for the same link does not count the session's end twice.
    link.sessionStart = 0;
}

void Adjacencies::ClientRemoved(HypervisorSettingsImpl* settings, GraphNode const& peer)
{
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (it->peer != &peer)
            continue;
        DelSession(settings, *it);
        // Erasing invalidates the vector's iterators, hence the return right after it. The session
        // is closed first because it needs the link's peer and identity.
        links_.erase(it);
        return;
    }
}

void Adjacencies::ClientRemoved(HypervisorSettingsImpl* settings, GraphNode& owner, HypervisorInterpreter& interpreter)
{
    // The peers' callbacks reach the interpreter, which may look at this record again:
    // its links are gone before the first of them runs.
    std::vector<Adjacency> links = std::move(links_);
    links_.clear();
    for (Adjacency& link : links) {
        if (!link.peer)
            continue;
        // The peer drops its own link to owner and closes the session held there; DelSession below
        // closes the one held on this side. It still reads the peer's pool, so peer records must
        // outlive this loop. For a self link the peer's callback returns at once.
        link.peer->ClientRemoved(owner, interpreter, false);
        DelSession(settings, link);
    }
}

bool Adjacencies::Contains(GraphNode const& peer) const
{
    for (Adjacency const& link : links_)
        if (link.peer == &peer)
            return true;
    return false;
}

// Tells whether an existing link still fits the identities both nodes have now. With no link to
// peer, or a link without identity, there is nothing to contradict and the answer is true. A link
// made for identity A is refused once either node runs under B, or when neither has an identity
// any more.
bool Adjacencies::IsCompatible(GraphNode const& owner, GraphNode const& peer) const
{
    ConnectionInfos const* own = owner.GetClient().GetConnectionInfos();
    ConnectionInfos const* others = peer.GetClient().GetConnectionInfos();
    for (Adjacency const& link : links_) {
        if (link.peer != &peer || !link.infos)
            continue;
        if (!own && !others)
            return false;
        if ((own && *link.infos != *own) || (others && *link.infos != *others))
            return false;
    }
    return true;
}

// Decides who listens and over which kind of channel, then hands the pair to the listener's
// Adjacencies::Send. A node without a process cannot listen, which settles the roles first;
// between hypervisors, port and host name settle them; otherwise the target listens.
void GraphNode::ConnectWith(GraphNode& requester)
{
    GraphNode& target = *this;
    if (&target == &requester) {
        adjacencies_.Send(settings_, target, target, ConnectionType::InProcess);
        return;
    }
    // Read only in the two branches for a node without a process, where it picks a plain socket
    // instead of a web socket.
    bool const direct = target.direct_ || requester.direct_;
    if (requester.GetPid() == 0 && !target.web_) {
        // A requester without a process cannot listen: the target does.
        adjacencies_.Send(settings_, target, requester, direct ? ConnectionType::Socket : ConnectionType::WebSocket);
        return;
    }
    bool swapped = false;
    if (target.IsDistant()) {
        // With the target's hypervisor on port 8000 and the requester's on 8010, the target orders
        // first and the requester listens; with the ports exchanged, the target listens. Equal
        // ports fall back to host names. The order is strict, so exchanging two distinct nodes
        // reverses the answer. A target without a process counts as first whatever its port.
        bool const first = target.hypervisorPort_ < requester.hypervisorPort_ ||
                           (target.hypervisorPort_ == requester.hypervisorPort_ &&
                            target.systemInfo_.CompareHostname(requester.systemInfo_) < 0) ||
                           target.GetPid() == 0;
        if (first) {
            // Gives the target's hypervisor the requester's identity, since the requester will be
            // the listener. When the roles are not swapped, SendListen asks with "id?" instead.
            JSON::JOStream id;
            id.Add("_", "id!");
            id.Add("pool", StringView(requester.pool_));
            target.SerializeForOwner(id);
            requester.DistantSerialize(id);
            addOnBehalf(id, requester.Infos());
            target.Send(id);
            swapped = true;
        }
    }
    GraphNode* listener = &target;
    GraphNode* connector = &requester;
    ConnectionType type;
    if (target.GetPid() != 0) {
        // The order of these tests matters: a forced socket, a Java node or a container on either
        // side wins over a shared buffer, even when the two nodes could connect locally. Shared
        // memory is what remains, and is also the kind for a distant peer that none of the socket
        // conditions match.
        if (context_.ForceSocketConnection() || target.systemInfo_.ForceSocket(requester.systemInfo_) ||
            target.java_ || requester.java_ || target.containerized_ || requester.containerized_) {
            type = ConnectionType::Socket;
        } else if (context_.AllowLocalConnection() && target.systemInfo_.LocalConnect(requester.systemInfo_) &&
                   !target.IsDistant() && !requester.IsDistant()) {
            type = ConnectionType::InProcess;
        } else {
            type = ConnectionType::SharedMemory;
        }
        if (swapped)
            std::swap(listener, connector);
    } else {
        // A target without a process cannot listen: the requester does.
        std::swap(listener, connector);
        type = direct ? ConnectionType::Socket : ConnectionType::WebSocket;
    }
    listener->adjacencies_.Send(settings_, *listener, *connector, type);
}

bool GraphNode::Compare(GraphNode const& other) const
{
    return hypervisorPort_ < other.hypervisorPort_ ||
           (hypervisorPort_ == other.hypervisorPort_ && systemInfo_.CompareHostname(other.systemInfo_) < 0);
}

// Asks this record's node to open a listener for requester. A distant node is reached through its
// hypervisor, which gets both identities in an "id?" message and no listener settings; a local
// node gets "listen?" with the kind and the settings' own parameters.
void GraphNode::SendListen(GraphNode const& requester, ConnectionType type) const
{
    JSON::JOStream message;
    if (IsDistant()) {
        message.Add("_", "id?");
        SerializeForOwner(message);
        requester.DistantSerialize(message);
        if (type != ConnectionType::WebSocket)
            addOnBehalf(message, requester.Infos());
        Send(message);
        return;
    }
    message.Add("_", "listen?");
    message.Add("type", static_cast<int>(type));
    settings_.FillListenInfo(type, message);
    if (type == ConnectionType::WebSocket || type == ConnectionType::Socket)
        requester.Serialize(message);
    if (!requester.tenant_.empty())
        message.Add("tenant", StringView(requester.tenant_));
    // A pool limited to its first user sends the tag once the record has one, and the "lfu" flag
    // until then. The tenant limit below follows the same pattern with hostTag_.
    if (poolResource_ && poolResource_->IsLimitedToFirstCASUser()) {
        if (casTag_.empty())
            message.Add("lfu", true);
        else
            message.Add("casTag", StringView(casTag_));
    }
    if (poolResource_ && poolResource_->IsLimitedToFirstTenant()) {
        if (hostTag_.empty())
            message.Add("lft", true);
        else
            message.Add("hostTag", StringView(hostTag_));
    }
    Send(message);
}

// Tells this record's node to connect to listener. For a distant node the message is a "listen!"
// to its hypervisor, carrying the listener's address. ClientRemoved also calls this with
// ConnectionType::None, for which GetConnectionInfo adds no address.
void GraphNode::SendConnect(GraphNode const& listener, ConnectionType type, ConnectionInfos const* infos) const
{
    JSON::JOStream message;
    if (IsDistant()) {
        message.Add("_", "listen!");
        message.Add("type", static_cast<int>(type));
        if (&listener != this)
            listener.GetConnectionInfo(message, type);
        listener.DistantSerialize(message);
        Send(message);
        return;
    }
    message.Add("_", "connect!");
    message.Add("type", static_cast<int>(type));
    // A node connecting to itself needs no address.
    if (&listener != this)
        listener.GetConnectionInfo(message, type);
    message.Add("pool", StringView(listener.pool_));
    JSON::JOStream name;
    // The listener's hypervisor names the connector: this hypervisor's index in the
    // listener's view (0 for a local listener), not the listener's index in this one.
    name.Add("hypervisorId", listener.distantIndex_);
    name.Add("id", ClientId::GetId(GetClientId()));
    message.Add("name", name);
    if (type != ConnectionType::WebSocket)
        addOnBehalf(message, infos);
    listener.Serialize(message);
    // Credentials accompany only web-socket connects, and only when authentication is on; "from"
    // names the listener's pool.
    if (type == ConnectionType::WebSocket && settings_.Authentication()) {
        JSON::JOStream credentials;
        credentials.Add("waitingCredentials", true);
        credentials.Add("from", StringView(listener.pool_));
        if (infos && settings_.AuthenticationWithDirhall()) {
            // The registry's services follow the identity's own CAS server.
            ConnectionInfos copy(*infos);
            settings_.Granting(credentials, copy.KeyfortURL());
        } else {
            settings_.Granting(credentials);
        }
        message.Add("credentials", credentials);
    }
    Send(message);
}

// Adds only the fields the kind needs; a shared buffer or None adds nothing. The values are those
// the listener has reported so far, which is why Send holds the connect until the listener is
// ready.
void GraphNode::GetConnectionInfo(JSON::JOStream& out, ConnectionType type) const
{
    switch (type) {
    case ConnectionType::SharedMemory:
        out.Add("shm", shmKey_);
        break;
    case ConnectionType::Socket:
        out.Add("ip", StringView(systemInfo_.GetHostname()));
        out.Add("port", socketPort_);
        if (socketSsl_)
            out.Add("ssl", true);
        break;
    case ConnectionType::WebSocket:
        if (!url_.empty())
            out.Add("url", StringView(url_));
        else
            out.Add("url", StringView(std::string(webSocketSsl_ ? "wss://" : "ws://") +
                                      settings_.publicAddress + ":" + std::to_string(webSocketPort_)));
        break;
    default:
        break;
    }
}

// The connector's half of a link, called from the listener's Send; not pending, since the
// listener's record is the one that sends the connect.
void GraphNode::ClientAdded(GraphNode& peer, ConnectionInfos const* infos, ConnectionType type)
{
    adjacencies_.ClientAdded(&settings_, peer, infos, type, false);
}

void GraphNode::ClientRemoved(HypervisorInterpreter& interpreter)
{
    adjacencies_.ClientRemoved(&settings_, *this, interpreter);
    for (auto const& [id, webClient] : webClients_) {
        (void)id;
        webClient.DelSession(settings_, pool_);
    }
}

void GraphNode::ClientRemoved(GraphNode& peer, HypervisorInterpreter& interpreter, bool keep)
{
    // Reached when a node with a link to itself leaves: it must not be sent notices about its own
    // departure.
    if (&peer == this)
        return;
    adjacencies_.ClientRemoved(&settings_, peer);
    if (!IsDistant()) {
        // A web node keeps no channel of its own to drop.
        if (!web_)
            SendConnect(peer, ConnectionType::None, nullptr);
        JSON::JOStream removed;
        removed.Add("_", "clientRemoved");
        peer.Serialize(removed);
        Send(removed);
    }
    // Selections are forgotten in both directions, and before the auto-scaling update, so that it
    // does not still count the node that left.
    EraseSelects(peer.GetClientId());
    peer.EraseSelects(GetClientId());
    interpreter.UpdateAutoScalingIfNeeded(*this, keep);
}

bool GraphNode::ConnectToAll(NodeRegistry const& registry, std::string const& pool)
{
    // The pool is marked as asked before any connection is made, and a repeated request stops
    // here. When the pool is this node's own, the loop also meets this record and joins it to
    // itself.
    if (!poolConnections_.ConnectToAll(pool))
        return false;
    for (auto const& [client, node] : registry) {
        (void)client;
        if (node->pool_ == pool)
            node->ConnectWith(*this);
    }
    return true;
}

void GraphNode::AddFutureConnect(JSON::JIStream const& request, GraphNode const& requester,
                                 Criterion const& criterion)
{
    // The identity is passed on as the hypervisor's own word: only from a requester that
    // may claim one.
    bool const onBehalf = request.Exist("onBehalf") && TmpGrantedIfOnBehalf::MaySpeakFor(requester.GetClient());
    futureConnects_.push_back(
        ToConnect{requester.GetClientId(), criterion, onBehalf ? request.ReadObject("onBehalf") : JSON::JIStream()});
    // The waiting requester already counts as having selected this node, before the launched
    // process has declared itself.
    IncrementSelects(requester.GetClientId());
}

bool GraphNode::HasFutureConnect(unsigned long long clientId, Criterion const& criterion) const
{
    for (ToConnect const& future : futureConnects_)
        if (future.clientId == clientId && Constraint::IsEqual(future.criterion, criterion))
            return true;
    return false;
}

void GraphNode::SendConnectWith(HypervisorsInfo const& links)
{
    for (ToConnect const& future : futureConnects_) {
        JSON::JOStream message;
        message.Add("_", "connectWith");
        message.Add("pool", StringView(pool_));
        Constraint::Serialize(future.criterion, message);
        DistantSerialize(message);
        // The requester as the receiving hypervisor knows it: one of its own nodes.
        ClientId::Serialize(message, ClientId::From(0, ClientId::GetId(future.clientId)));
        if (!future.onBehalf.Empty())
            message.Add("onBehalf", JSON::JOStream(future.onBehalf));
        int const hypervisor = ClientId::GetHypervisorId(future.clientId);
        if (hypervisor == 0) {
            engine_.PushInput(message.ToMessage());
            continue;
        }
        Client link = links.FindLink(hypervisor);
        if (link.IsValid())
            engine_.SendText(link, message.ToMessage(), SendOptions());
    }
    futureConnects_.clear();
}

void GraphNode::RemovePendingConnections(HypervisorInterpreter& interpreter)
{
    // Taken out of the record first, so the interpreter's calls cannot disturb the list being
    // walked if they come back to this record.
    std::vector<ToConnect> futures = std::move(futureConnects_);
    futureConnects_.clear();
    for (ToConnect const& future : futures)
        interpreter.RemovePendingConnection(pool_, future.clientId, future.criterion);
}

} // namespace ZOK
