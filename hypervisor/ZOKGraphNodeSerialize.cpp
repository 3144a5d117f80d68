// The JSON forms of a node record: the short client reference, the form that names a
// node to another hypervisor, the full form of client graphs, and the status entry with
// its graph of connected clients. Writing a form never changes the record.
#include "ZOKClock.h"
#include "ZOKGraphNode.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJOStream.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKPoolResource.h"
#include "ZOKProbes.h"

namespace ZOK {

namespace {

constexpr char kStoreMasterPrefix[] = "zok.store.";

// A false flag is left out, so a reader must take a missing key as false.
void addIfSet(JSON::JOStream& out, char const* key, bool value)
{
    if (value)
        out.Add(key, true);
}

// An empty text is left out in the same way, rather than written as an empty value.
void addIfAny(JSON::JOStream& out, char const* key, std::string const& value)
{
    if (!value.empty())
        out.Add(key, StringView(value));
}

} // namespace

void GraphNode::Serialize(JSON::JOStream& out) const { ClientId::Serialize(out, GetClientId()); }

// Keeps the client's own number and puts zero in the first part of the id: client 7 goes out as
// (0, 7), whatever that part was in this view.
void GraphNode::SerializeForOwner(JSON::JOStream& out) const
{
    ClientId::Serialize(out, ClientId::From(0, ClientId::GetId(GetClientId())));
}

// Nests the id with the host and port of the node's hypervisor under one key, so they cannot clash
// with keys the caller has already written.
void GraphNode::DistantSerialize(JSON::JOStream& out) const
{
    JSON::JOStream distant;
    Serialize(distant);
    distant.Add("hostname", StringView(hypervisorHost_));
    distant.Add("port", hypervisorPort_);
    out.Add("distant", distant);
}

// Used for the peers in a client graph. The host name, process mark, hypervisor port and start
// time are written even when zero or empty, unlike the optional flags and texts.
void GraphNode::FullSerialize(JSON::JOStream& out) const
{
    out.Add("pool", StringView(pool_));
    addIfAny(out, "identifier", identifier_);
    addIfSet(out, "java", java_);
    addIfSet(out, "web", web_);
    out.Add("hostname", StringView(systemInfo_.GetHostname()));
    // Whether there is a process, not which: another hypervisor brokers on it and never
    // signals it.
    out.Add("pid", GetPid() != 0 ? -1 : 0);
    out.Add("hypervisorPort", hypervisorPort_);
    addIfSet(out, "containerized", containerized_);
    addIfSet(out, "direct", direct_);
    out.Add("start", startTime_);
    addIfAny(out, "podId", systemInfo_.GetPodId());
    addIfAny(out, "user", systemInfo_.GetUser());
    if (ConnectionInfos const* infos = Infos()) {
        addIfAny(out, "casuser", infos->CASUser());
        // The declared tenant stands as the host, in this text only: the identity the
        // client was granted stays as it was.
        addIfAny(out, "host", tenant_.empty() ? infos->Host() : tenant_);
    }
    Serialize(out);
}

// Appends at most one status entry for this node. Without details, the ports, process, timeouts,
// memory and client graph are left out, but the pending connections are still shown.
void GraphNode::Serialize(HypervisorInterpreter const& interpreter, std::vector<JSON::JOStream>& entries,
                          std::vector<StringView>& storePools, bool details, bool skipInternal) const
{
    // sizeof counts the closing null character, hence the minus one: 10 characters are compared
    // and cut, so "zok.store.a" yields "a".
    constexpr size_t prefixLength = sizeof(kStoreMasterPrefix) - 1;
    // Done before the internal pools are skipped, so a store is reported even when its node gets
    // no entry.
    if (pool_.compare(0, prefixLength, kStoreMasterPrefix) == 0)
        storePools.emplace_back(pool_.data() + prefixLength, pool_.size() - prefixLength);
    if (skipInternal && isInternalPool(pool_))
        return;
    JSON::JOStream entry;
    entry.Add("pool", StringView(pool_));
    addIfAny(entry, "identifier", identifier_);
    // Depends on the kind of link, not on the machine; the process details further down ask
    // IsLocal instead.
    entry.Add("local", !client_.IsWebSocket());
    addIfSet(entry, "java", java_);
    addIfSet(entry, "web", web_);
    addIfSet(entry, "preDeclared", IsPreDeclared());
    addIfSet(entry, "containerized", containerized_);
    addIfSet(entry, "direct", direct_);
    addIfAny(entry, "casTag", casTag_);
    addIfAny(entry, "hostTag", hostTag_);
    if (systemInfo_.GetRevision() != 0)
        entry.Add("revision", systemInfo_.GetRevision());
    addIfAny(entry, "podId", systemInfo_.GetPodId());
    addIfAny(entry, "user", systemInfo_.GetUser());
    addIfAny(entry, "tenant", tenant_);
    // Tenant and host stay separate keys here, whereas the full form lets a declared tenant
    // replace the host.
    if (ConnectionInfos const* infos = Infos()) {
        addIfAny(entry, "casuser", infos->CASUser());
        addIfAny(entry, "host", infos->Host());
    }
    Serialize(entry);
    if (IsStopped())
        entry.Add("end", endTime_);
    if (details) {
        if (provisioningTime_ != 0)
            entry.Add("provisioning", provisioningTime_);
        if (startTime_ != 0)
            entry.Add("start", startTime_);
        // Zero means no port, and then the SSL flag is left out with it. The web socket port
        // follows the same rule.
        if (socketPort_ != 0) {
            entry.Add("port", socketPort_);
            entry.Add("socketSsl", socketSsl_);
        }
        if (webSocketPort_ != 0) {
            entry.Add("websocket", webSocketPort_);
            entry.Add("ssl", webSocketSsl_);
        }
        addIfAny(entry, "url", url_);
        // Reported only for a node with a pool resource and no identifier; for others the key is
        // absent even if they are not available.
        addIfSet(entry, "unavailable", poolResource_ && identifier_.empty() && !IsAvailable());
        // A process id means something only on its own machine: looked up here, a remote one could
        // match an unrelated process. The name and the memory are each left out if their query
        // fails.
        if (GetPid() > 0 && client_.IsLocal()) {
            entry.Add("pid", GetPid());
            std::string name;
            if (getProcessName(GetPid(), name))
                entry.Add("process", StringView(name));
            uint64_t bytes = 0;
            if (ProcessMemory(GetPid(), bytes))
                entry.Add("physicalMemUsed", bytes);
        }
        if (poolResource_) {
            entry.Add("timeoutInSeconds", reducedTimeout_ ? poolResource_->GetReducedTimeoutInSeconds()
                                                          : poolResource_->GetTimeoutInSeconds());
            // A negative deadline means none is set. The value is the time left, not the moment: a
            // deadline of 130 read at 100 gives 30, and one already passed gives a negative
            // number.
            if (deadline_ >= 0)
                entry.Add("timeout", deadline_ - getCurrentTime());
            addIfSet(entry, "limitToFirstCASUser", poolResource_->IsLimitedToFirstCASUser());
            addIfSet(entry, "limitToFirstTenant", poolResource_->IsLimitedToFirstTenant());
        }
        if (IsEstimatedMemoryOverride()) {
            EstimatedMemory const memory = GetEstimatedMemory();
            if (ramOf(memory) != 0)
                entry.Add("estimatedMemoryOverride", ramOf(memory));
            if (gpuOf(memory) != 0)
                entry.Add("estimatedGPUMemoryOverride", gpuOf(memory));
        }
        ClientGraph(interpreter, entry, skipInternal);
    }
    std::vector<JSON::JOStream> pending;
    poolConnections_.Serialize(pending, skipInternal);
    if (!pending.empty())
        entry.Add("pendingConnections", pending);
    entries.push_back(std::move(entry));
}

// Writes one item per linked peer and strikes that peer from others, so the caller does not list
// it again.
void Adjacencies::ClientGraph(std::vector<JSON::JOStream>& items, std::set<unsigned long long>& others,
                              bool skipInternal) const
{
    for (Adjacency const& link : links_) {
        if (!link.peer)
            continue;
        // Struck before the internal pool test, so a skipped peer is not left for the caller to
        // look up.
        others.erase(link.peer->GetClientId());
        if (skipInternal && isInternalPool(link.peer->GetPool()))
            continue;
        JSON::JOStream& item = items.emplace_back();
        if (char const* name = connectionTypeName(link.type))
            item.Add("type", name);
        // Pending covers the time between sending the listen request and the link actually
        // listening.
        addIfSet(item, "pending", IsListenSent(link.type) && !IsListening(link.type));
        link.peer->FullSerialize(item);
    }
}

// Joins three sources: linked peers, nodes known only by id from future connections or selections,
// and attached web clients. The set removes ids found in both tables, and the links then remove
// those already shown.
void GraphNode::ClientGraph(HypervisorInterpreter const& interpreter, JSON::JOStream& out, bool skipInternal) const
{
    std::set<unsigned long long> others;
    for (ToConnect const& future : futureConnects_)
        others.insert(future.clientId);
    for (auto const& [id, count] : selectCounts_) {
        (void)count;
        others.insert(id);
    }
    std::vector<JSON::JOStream> items;
    adjacencies_.ClientGraph(items, others, skipInternal);
    for (unsigned long long id : others) {
        // An id may have no record in the interpreter; it is then left out. The item is created
        // only after this test, so no empty one remains.
        GraphNode const* node = interpreter.GetNode(id);
        if (!node || (skipInternal && isInternalPool(node->pool_)))
            continue;
        node->FullSerialize(items.emplace_back());
    }
    // These clients are held in small records, not as graph nodes, and skipInternal does not
    // filter them.
    for (auto const& [id, webClient] : webClients_) {
        JSON::JOStream& item = items.emplace_back();
        item.Add("type", "web socket");
        ClientId::Serialize(item, id);
        webClient.Serialize(item);
    }
    out.Add("clients", items);
}

} // namespace ZOK
