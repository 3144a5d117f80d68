// The node registry of the hypervisor: admission ("createNode", answered "setId"), the
// records' bookkeeping and lookups, how nodes listen, their removal and rejection, and
// the selections nodes ask for, served from the nodes that exist, queued while none fits
// and refused past the queue limit.
#include "ZOKHypervisor.h"

#include "ZOKAuthenticationClientNode.h"
#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKGridAnswers.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKInternalTrace.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMonitorMessage.h"
#include "ZOKMonitorNode.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKPoolResource.h"
#include "ZOKProbes.h"
#include "ZOKProcess.h"
#include "ZOKSelectTracer.h"
#include "ZOKSendOptions.h"
#include "ZOKStoreHypervisor.h"
#include "ZOKStoreNode.h"
#include "ZOKVisitedHypervisors.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

namespace ZOK {

namespace {

// With position 0, rfind compares at the start alone and doesn't search the rest of the text:
// "zok.local.monitor" starts with "zok.local", while "my.zok.local" does not.
bool startsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

std::string readString(JSON::JIStream const& json, char const* key) { return json.ReadStringView(key).ToString(); }

// Earlier requests come first. The callers use a stable sort, so two requests of the same time
// keep the order in which they were collected.
bool byTime(Pending const& a, Pending const& b) { return a.time < b.time; }

} // namespace

// The name shown in monitor messages: pool "calc", identifier "a1" and number 12 give "calc
// (identifier:a1, index:12)", and without identifier "calc (index:12)". The number is the part
// without the hypervisor's index, so it doesn't tell nodes of two hypervisors apart.
std::string toFullname(std::string const& pool, std::string const& identifier, unsigned long long clientId)
{
    std::string name = pool + " (";
    if (!identifier.empty())
        name += "identifier:" + identifier + ", ";
    return name + "index:" + std::to_string(ClientId::GetId(clientId)) + ")";
}

// ---- Lookups

GraphNode* Hypervisor::GetNode(unsigned long long clientId) const
{
    // Ordered by identifier: a key of that identifier finds the first record with it.
    auto it = nodes.find(Client(clientId, nullptr));
    return it == nodes.end() ? nullptr : it->second;
}

// The search goes by identifier, so the key it finds may belong to another client with the same
// number. The second comparison turns that case into null.
GraphNode* Hypervisor::GetNode(Client const& client) const
{
    auto it = nodes.find(client);
    return it == nodes.end() || it->first != client ? nullptr : it->second;
}

// For messages where a node is described by its number and its hypervisor's address rather than by
// an id of this hypervisor's own view.
GraphNode* Hypervisor::GetNode(JSON::JIStream const& uniqueClientId) const
{
    return GetNode(UnserializeUniqueClientId(uniqueClientId));
}

// Nodes without identifier are not indexed, so an empty one matches nothing. Where several nodes
// of the pool share the identifier, the first id of the set is returned. Reading begin() unchecked
// relies on IndexIdentifier dropping a set once it is empty.
GraphNode* Hypervisor::FindByIdentifier(std::string const& pool, std::string const& identifier) const
{
    if (identifier.empty())
        return nullptr;
    auto named = namedNodes.find({pool, identifier});
    return named == namedNodes.end() ? nullptr : GetNode(*named->second.begin());
}

// The key is read from the node as it is now, so a removal must run before the pool or identifier
// changes. Otherwise it would look under the new key and leave the id behind under the old one.
void Hypervisor::IndexIdentifier(GraphNode const& node, bool add)
{
    if (node.GetIdentifier().Size() == 0)
        return;
    std::pair<std::string, std::string> key(node.GetPool(), node.GetIdentifier().ToString());
    if (add) {
        namedNodes[std::move(key)].insert(node.GetClientId());
        return;
    }
    auto named = namedNodes.find(key);
    if (named == namedNodes.end())
        return;
    named->second.erase(node.GetClientId());
    // FindByIdentifier reads the first element without a check, so an empty set must not stay in
    // the map.
    if (named->second.empty())
        namedNodes.erase(named);
}

// Keeps, per pool, the ids of the nodes that balance over it, taken from the node's own list.
// ResolvePending uses this to find who may want a distant node without walking the registry.
// OnConnect adds to the same map when a registered node becomes a balancer later.
void Hypervisor::IndexBalancer(GraphNode const& node, bool add)
{
    for (std::string const& pool : node.GetBalancerPools()) {
        if (add) {
            balancers[pool].insert(node.GetClientId());
        } else if (auto found = balancers.find(pool); found != balancers.end()) {
            found->second.erase(node.GetClientId());
            if (found->second.empty())
                balancers.erase(found);
        }
    }
}

// Renames a node and keeps namedNodes in step: out under the old identifier, then in under the new
// one. A record that is not in the registry just gets the name, since AddGraphNode indexes it when
// it enters.
void Hypervisor::SetNodeIdentifier(GraphNode& node, std::string const& identifier)
{
    bool const registered = GetNode(node.GetClient()) == &node;
    if (registered)
        IndexIdentifier(node, false);
    node.SetIdentifier(identifier);
    if (registered)
        IndexIdentifier(node, true);
}

// The hypervisor index inside a client id is a position in this hypervisor's own table and means
// nothing to another one. Hostname and port replace it, so that the receiver can find its own
// index for the same hypervisor.
void Hypervisor::SerializeUniqueClientId(unsigned long long clientId, JSON::JOStream& out) const
{
    HypervisorIdentifier const owner = hypervisors.FindByIndex(ClientId::GetHypervisorId(clientId));
    out.Add("id", ClientId::GetId(clientId));
    out.Add("hostname", StringView(owner.GetHostname()));
    out.Add("port", owner.GetPort());
}

// The inverse of SerializeUniqueClientId: the address is looked up in the local table and the
// node's number is joined to the index found there, so the id may differ from the sender's while
// naming the same node.
unsigned long long Hypervisor::UnserializeUniqueClientId(JSON::JIStream const& json) const
{
    int const index = hypervisors.FindIndex(readString(json, "hostname"), json.ReadUnsigned("port"));
    return ClientId::From(index, json.ReadInteger("id"));
}

// Null stands for a pool without configured resources, a normal case the callers test for. The
// pointer leads into the map, which keeps ownership.
PoolResource* Hypervisor::GetPoolResource(std::string const& pool)
{
    auto it = poolResources.find(pool);
    return it == poolResources.end() ? nullptr : &it->second;
}

// ---- Admission

void Hypervisor::OnCreateNode(Call const& call) { CreateNode(call.json, call.sender, call.channel, false, -1); }

// Admits a node in stages: refusals, then the record of a launched process or a fresh number, then
// credentials, the "setId" answer and last the registration by CreateNodeEnd. It returns true when
// the request was refused and false when the node was admitted or its admission waits for the
// registry's answer. A timeout of -1 sets no deadline for the grant.
bool Hypervisor::CreateNode(JSON::JIStream const& json, Client const& client, Channel& channel, bool fromGate,
                            double timeout)
{
    // A client is numbered once: a second declaration would leave its first record behind.
    if (GetNode(client)) {
        Reject(StringView("createNode"));
        return true;
    }
    std::string const pool = readString(json, "pool");
    std::string identifier = readString(json, "identifier");
    if (pool.empty() || stopSeed != 0) {
        ClientRemoved(client);
        return true;
    }
    // The companion program runs on this host and its messages enter as the hypervisor's own.
    if ((startsWith(pool, "zok.local") || startsWith(pool, kCompanionPool)) && !(SenderOf(0, client) & kLocal)) {
        Reject(StringView("createNode"));
        ClientRemoved(client);
        return true;
    }
    // Its answers grant identities: only the sub-process this hypervisor launched serves it.
    if (pool == AuthenticationClientNode::kPool &&
        (client.IsWebSocket() || !context.RunsChild(json.ReadInteger("pid"), kAuthenticationCommand))) {
        Reject(StringView("createNode"));
        ClientRemoved(client);
        return true;
    }
    PoolResource* resource = GetPoolResource(pool);
    GraphNode* preDeclared = nullptr;
    unsigned long long id = 0;
    if (json.Exist("index")) {
        // Only a process of this host, and never through a web socket, takes the record of
        // a launched process: the requests waiting for that worker would go where the
        // claimer says. It also keeps launched records out of the gate, whose admissions
        // may fail or end later, after the record has left the registry.
        if (!(SenderOf(0, client) & kLocal)) {
            Reject(StringView("createNode"));
            ClientRemoved(client);
            return true;
        }
        // Index 0 is this hypervisor itself, so the "index" a launched process sends back is
        // completed to the id under which its record was registered.
        unsigned long long const expected = ClientId::From(0, json.ReadInteger("index"));
        auto it = nodes.find(Client(expected, nullptr));
        // Only a launched process's record still waiting for it: a node already declared is
        // nobody else's to take over, or to have destroyed by a mismatch.
        if (it == nodes.end() || it->second->IsStopped() || !it->second->IsPreDeclared()) {
            ClientRemoved(client);
            return true;
        }
        GraphNode* const record = it->second;
        // While the launched process runs, it alone claims its record.
        if (record->GetPid() > 0 && json.ReadInteger("pid") != record->GetPid()) {
            Reject(StringView("createNode"));
            ClientRemoved(client);
            return true;
        }
        std::string const expectedIdentifier = record->GetIdentifier().ToString();
        // The process may have been started without knowing its identifier. Where identifiers can
        // be given afterwards, an expected "a1" and an absent one count as "a1", and the process
        // is told below. An expected "a1" against "b2", or an unnamed record against "b2", stays a
        // mismatch.
        bool const told = !expectedIdentifier.empty() && identifier.empty() &&
                          (settings->UseProcessServices() || (resource && resource->GetMinNumberOfAvailableNodes() != 0));
        if (told)
            identifier = expectedIdentifier;
        if (expectedIdentifier != identifier) {
            PublishError("Identifier mismatch: expected '" + expectedIdentifier + "' got '" + identifier + "'", true);
            // A launch whose process declares another node failed too: counted before the
            // record's leaving launches the next.
            LaunchFailed(record->GetPool());
            RemovePreDeclared(*record);
            ClientRemoved(client);
            return true;
        }
        if (told) {
            JSON::JOStream set;
            set.Add("_", "setIdentifier");
            set.Add("identifier", StringView(expectedIdentifier));
            engine.SendText(client, set.ToMessage(), SendOptions());
        }
        preDeclared = record;
        {
            std::lock_guard lock(nodesMutex);
            // The record leaves the registry without being deleted: CreateNodeEnd fills in the
            // real client and registers the same object again, with the connections already
            // promised to it. The count lowered after this block is raised again by AddGraphNode.
            EraseRecord(it);
        }
        hypervisors.UpdateNbNodes(0, -1);
        id = expected;
    } else {
        if (RefusedAsDuplicate(client, pool, identifier))
            return true;
        id = ClientId::From(0, ++lastClientNumber);
        // Waiting for the registry, it is not a node of the pool yet: the answer counts it,
        // and a lookup that fails leaves nothing to take back.
        if (resource && !RetrieveServicesURLAsync(fromGate))
            resource->IncrementNumberOfNodes();
    }
    // From here on the client carries its number, which is what the registry is ordered by. It
    // must be set before CreateNodeEnd registers the node, and it is also how a repeated
    // "createNode" is recognised at the top of this method.
    client.Set(id);
    if (!startsWith(pool, "zok.") && monitorNode)
        monitorNode->Monitor("Node creation: " + toFullname(pool, identifier, id), 0);
    Log::NodeCreation(pool, ClientId::GetId(id));
    JSON::JOStream credentials;
    if (!StreamCredentialsIfThereAre(credentials, client, fromGate, pool, json)) {
        PublishError("The hypervisor rejects the node '" + pool + "' due to authentication error", true);
        channel.Reject();
        return true;
    }
    // The registry's answer completes the admission.
    if (RetrieveServicesURLAsync(fromGate))
        return false;
    JSON::JOStream answer;
    FillForSetId(answer, json, pool, id, settings->Authentication() ? &credentials : nullptr);
    // The answer goes out before CreateNodeEnd, which may already send the node connections to
    // make. The node thus learns its own id first.
    channel.AnswerText(answer.ToMessage());
    CreateNodeEnd(json, client, pool, preDeclared);
    if (timeout != -1)
        ArmGrantDeadline(client, timeout);
    // A node may declare its listening together with its creation. This is handled after the
    // registration, because the record has to be found by its client before it can listen.
    if (json.Exist("listen")) {
        if (GraphNode* node = GetNode(client)) {
            node->SetEarlyListen();
            NodeListening(*node, json.ReadObject("listen"));
        }
    }
    return false;
}

// Identifiers are unique within a pool, not across pools: "a1" may exist in two pools at once. A
// node without identifier passes, as FindByIdentifier finds nothing for an empty one. For the
// companion's pools the refusal happens without publishing an error.
bool Hypervisor::RefusedAsDuplicate(Client const& client, std::string const& pool, std::string const& identifier)
{
    if (!FindByIdentifier(pool, identifier))
        return false;
    if (!startsWith(pool, kCompanionPool))
        PublishError("A node with this identifier already exists in the pool '" + pool + "': " + identifier, true);
    ClientRemoved(client);
    return true;
}

void Hypervisor::FillForSetId(JSON::JOStream& out, JSON::JIStream const& json, std::string const& pool,
                              unsigned long long clientId, JSON::JOStream const* credentials)
{
    // Keys in byte order.
    out.Add("_", "setId");
    if (credentials)
        out.Add("credentials", *credentials);
    ClientId::Serialize(out, clientId);
    // A node of this process (no "pid") is recorded from its first message.
    out.Add("monitor", monitoring || (!json.Exist("pid") && Recorder::IsActive()));
    out.Add("usage", settings->HasUsageFor(pool));
    out.Add("uuid", StringView(identifier.GetUuid()));
}

// Registers the admitted node and then lets the rest react, in this order: waiting requests, its
// store, the grants of a web client, the other hypervisors, and last the connections the node
// itself has to make. With a pre-declared record the object is reused, so what was attached to it
// during the launch is kept.
void Hypervisor::CreateNodeEnd(JSON::JIStream const& json, Client const& client, std::string const& pool,
                               GraphNode* preDeclared)
{
    GraphNode* node = preDeclared;
    PoolResource* resource = GetPoolResource(pool);
    if (node) {
        // The client and system data are updated first, because AddGraphNode reads the id, pool
        // and identifier from the node to index and count it.
        node->UpdateClientAndSystemInfo(client, json);
        AddGraphNode(client, node);
    } else {
        node = new GraphNode(engine, client, json, context, *settings, Criterion(), 0);
        AddGraphNode(client, node);
        // Under process services a new node without connections gets its removal deadline at once.
        // A selection cancels it through StopTimeout; otherwise "checkTimeout" leads to
        // CheckClientToRemove.
        if (resource && settings->UseProcessServices() && node->GetNbConnections() == 0) {
            double const deadline = node->SetTimeout(this, false);
            node->SetAvailable();
            delayedEvents.Add("checkTimeout", node->GetClientId(), deadline);
        }
    }
    // Requests queued while no node fitted are offered this one now. The node has to be registered
    // before that.
    ResolvePending(*node);
    // What follows the prefix is the store's name; the length check leaves out a pool that is the
    // bare prefix and names no store.
    if (startsWith(pool, StoreNode::slavePrefixName) && pool.size() > std::strlen(StoreNode::slavePrefixName))
        InitializeStore(pool.substr(std::strlen(StoreNode::slavePrefixName)));
    if (pool == "zok.local.monitor") {
        node->SendListen(*node, ConnectionType::WebSocket);
    }
    if (client.IsWebSocket()) {
        // With authentication the tenant takes the place of the client's IP, and the method ends
        // here: such a web client is not announced to the other hypervisors by "addDistantNode".
        if (settings->Authentication()) {
            std::string const tenant = readString(json, "tenant");
            if (!tenant.empty())
                client.SetIP(tenant);
            node->SendConnectWith(hypervisors);
            return;
        }
        if (std::string const ip = client.GetIP(); !ip.empty())
            client.Grant(new ConnectionInfos(&context, ip));
    }
    // The count includes this hypervisor, so more than 1 means there is another one to tell. Pools
    // starting with "zok.local" belong to this host and are not announced.
    if (hypervisors.Size(std::string()) > 1 && !startsWith(pool, "zok.local")) {
        JSON::JOStream added;
        added.Add("_", "addDistantNode");
        node->FullSerialize(added);
        hypervisors.SendText(engine, added);
    }
    node->SendConnectWith(hypervisors);
}

// The host of the stores is created with the first store. When AddStore returns false the method
// stops, so the log and the monitor speak of stores that were really added.
void Hypervisor::InitializeStore(std::string const& name)
{
    if (!storeHost)
        storeHost = std::make_unique<StoreHypervisor>();
    if (!storeHost->AddStore(context, name))
        return;
    Log::StoreCreation(name);
    if (monitorNode)
        monitorNode->Monitor("Store creation: " + name, 0);
}

// ---- Bookkeeping

void Hypervisor::AddGraphNode(Client const& client, GraphNode* node)
{
    std::lock_guard lock(nodesMutex);
    // When the key is already present nothing else happens, which keeps the indexes and the count
    // in step with the registry. After a successful insertion the registry holds the record until
    // RemoveGraphNode deletes it.
    if (!nodes.emplace(client, node).second)
        return;
    IndexIdentifier(*node, true);
    IndexBalancer(*node, true);
    // The node notes its selections in this shared index from now on. RemoveGraphNode relies on it
    // to find the nodes whose selection counts must go down, and EraseRecord detaches the node
    // again.
    node->IndexSelects(&selectIndex);
    hypervisors.UpdateNbNodes(ClientId::GetHypervisorId(node->GetClientId()), 1);
}

// The one place where a registered record ends. The order matters: out of the registry, peers
// told, counts lowered, missing nodes launched, selections given back, and the object deleted last
// because the steps before still read it.
void Hypervisor::RemoveGraphNode(NodeRegistry::iterator entry)
{
    GraphNode* node = entry->second;
    unsigned long long const removedId = node->GetClientId();
    {
        // Out of the registry first: the peers told below must not find it again.
        std::lock_guard lock(nodesMutex);
        EraseRecord(entry);
    }
    node->ClientRemoved(*this);
    DecrementNbNodes(*node);
    hypervisors.UpdateNbNodes(ClientId::GetHypervisorId(removedId), -1);
    // The comparison yields 1 or 0, so the count of distant nodes held by that link goes from 1 to
    // 0 and then stays at 0 instead of dropping below.
    if (node->IsDistant())
        if (auto held = linkHoldings.find(ClientId::GetHypervisorId(removedId)); held != linkHoldings.end())
            held->second.distantNodes -= held->second.distantNodes > 0;
    // A pool with a minimum is refilled at once. This comes after DecrementNbNodes, so that the
    // launch sees the count without the departed node.
    if (!node->IsDistant())
        if (PoolResource const* resource = GetPoolResource(node->GetPool());
            resource && (resource->GetMinNumberOfNodes() != 0 || resource->GetMinNumberOfAvailableNodes() != 0))
            LaunchNodes();
    // Only the records that count a selection by this one: a link's thousands of distant
    // records leave without a walk of the registry each.
    for (unsigned long long const chosenId : selectIndex.Take(removedId))
        if (GraphNode* other = GetNode(chosenId); other && other->DecrementSelects(removedId, true))
            UpdateAutoScalingIfNeeded(*other, false);
    delete node;
}

// Takes a record out of the registry and its three indexes without deleting it, so the caller
// decides whether it is registered again or destroyed. The callers hold nodesMutex. The indexes
// come first, because their keys are read from the record through the entry.
void Hypervisor::EraseRecord(NodeRegistry::iterator entry)
{
    IndexIdentifier(*entry->second, false);
    IndexBalancer(*entry->second, false);
    entry->second->IndexSelects(nullptr);
    nodes.erase(entry);
}

void Hypervisor::RemovePreDeclared(GraphNode& node)
{
    node.RemovePendingConnections(*this);
    // The client is copied because ClientRemoved deletes the node that holds the original, and
    // still uses its argument afterwards.
    ClientRemoved(Client(node.GetClient()));
}

void Hypervisor::DecrementNbNodes(GraphNode& node)
{
    // A stopped node was already counted out in CheckClientToRemove, before its Stop. If 3 nodes
    // became 2 at that moment, the later closing of its connection must leave 2 and not make it 1.
    // Distant nodes are left to the hypervisor that owns them.
    if (node.IsStopped() || node.IsDistant())
        return;
    if (hypervisors.Size(std::string()) > 1) {
        JSON::JOStream removed;
        removed.Add("_", "clientRemoved");
        node.DistantSerialize(removed);
        hypervisors.SendText(engine, removed);
    }
    if (PoolResource* resource = GetPoolResource(node.GetPool()))
        resource->DecrementNumberOfNodes();
}

// ---- Listening

void Hypervisor::NodeListening(GraphNode& node, JSON::JIStream const& listen)
{
    if (!node.ValidateSettings(listen)) {
        if (monitorNode)
            monitorNode->Monitor("Listen info received is different from hypervisor settings", E_FAIL);
        ClientRejected(node.GetClient(), listen);
    }
    switch (listen.ReadInteger("type")) {
    case 0:
        node.LocalListening();
        break;
    case 1:
        node.ShmListening(listen.ReadUnsigned("shm"));
        break;
    case 2:
        node.SocketListening(listen.ReadInteger("port"), listen.ReadBoolean("ssl"));
        break;
    case 3: {
        int const port = listen.ReadInteger("port");
        // Port 8080 with neither "distant" nor "url" needs an address from the reverse proxy. A
        // node that brings its own URL, or one described by another hypervisor, is taken as it
        // says.
        bool const proxied = port >= 1 && !listen.Exist("distant") && !listen.Exist("url");
        if (proxied && settings->HasReverseProxyMapper()) {
            // One mapper for a node at a time, none again for the port it has: a node that
            // repeats its listening launches no further process.
            int const held = node.GetWebSocketPort();
            // With port 9001 declared: nothing held yet starts a mapper; 9001 already held does
            // not; 9000 held with a URL means the earlier mapping is finished, so a new one
            // starts; 9000 without URL is a mapping still under way, so it does not.
            if (held != port && (held == 0 || !node.GetUrl().empty()))
                MapReverseProxy(node, listen, port);
            break;
        }
        std::string url = readString(listen, "url");
        if (proxied) {
            settings->GetReverseProxyURI(port, url);
            if (!url.empty() && !listen.Exist("noSelfConnect"))
                ProbeReverseProxy(url);
        }
        // Without a mapper the address is known now, so both steps follow each other. With one,
        // MapReverseProxy does the first step and OnTransmit the second, when the script has
        // reported the URL.
        node.PrepareWebSocketListening(port, listen.ReadBoolean("ssl"));
        node.WebSocketListening(url);
        break;
    }
    default:
        break;
    }
}

void Hypervisor::OnListen(Call const& call, GraphNode& node, bool)
{
    NodeListening(node, call.json);
    // Monitoring begins once the monitoring node can be reached: told before, a node
    // would find nothing to connect to, and never ask again.
    // Once per start: its later listenings serve the nodes' selections, which a second
    // "monitorMessages" would begin again.
    if (!monitorAnnounced && node.GetPool() == kMonitorPoolName && !node.IsDistant() && call.sender.IsLocal()) {
        monitorAnnounced = true;
        EmitText(Message("{\"_\":\"monitorMessages\"}"));
    }
}

// ---- Reverse proxy

void Hypervisor::MapReverseProxy(GraphNode& node, JSON::JIStream const& listen, int port)
{
    // The operator's command, then what describes the node: each one word, as it is.
    std::string const command = settings->GetReverseProxyMapper() + " " + quoteArgument(context.GetHypervisorUrl()) +
                                " " + quoteArgument(std::to_string(port)) + " " + quoteArgument(node.GetHostTag()) +
                                " " + quoteArgument(node.GetPrivateIP());
    int pid = -1;
    if (failed(Execute(command, std::string(), 32, {}, nullptr, &pid, nullptr))) {
        ClientRejected(node.GetClient(), listen);
        return;
    }
    node.PrepareWebSocketListening(port, listen.ReadBoolean("ssl"));
    // The check starts as a copy of the listening, so it carries the port, and with the private IP
    // added FindByWebPort can find the node again when the deadline fires.
    JSON::JOStream check(listen);
    check.Add("_", "checkReverseProxyTimeout");
    check.Add("privateIP", StringView(node.GetPrivateIP()));
    // The name is kept with the pid because the system may give the pid to another process later.
    // A script that has already ended leaves neither, and the timeout then has nothing to kill.
    if (std::string name; pid > 0 && getProcessName(pid, name)) {
        check.Add("name", StringView(name));
        check.Add("pid", pid);
    }
    delayedEvents.Add(node.GetClientId(), check, getCurrentTime() + settings->reverseProxyTimeoutInSeconds);
}

void Hypervisor::ProbeReverseProxy(std::string const& url)
{
    // The probe retries for seconds: off the compute thread, its report comes back as the
    // hypervisor's own input. It holds the engine, not the hypervisor, which may be gone
    // by then, and nobody waits for it. One probe of a URL at a time: a node repeating its
    // listening starts no thread more.
    if (!probedUrls.insert(url).second)
        return;
    Engine* const target = &engine;
    // The reference is taken before the thread starts, so the engine cannot go away between the
    // launch and the thread's first use of it. The Release at the end of the thread is its
    // counterpart.
    target->AddRef();
    std::thread([target, url] {
        std::string report;
        bool const reached = target->SelfConnect(url, report);
        JSON::JOStream answer;
        answer.Add("_", "reverseProxyProbe");
        answer.Add("url", StringView(url));
        answer.Add("report", StringView(report));
        answer.Add("reached", reached);
        target->PushInput(answer.ToMessage());
        target->Release();
    }).detach();
}

// The report of ProbeReverseProxy's thread, back as input. Taking the URL out of the set allows it
// to be probed again at a later listening. A failed probe is published but leaves the node's
// listening as it is.
void Hypervisor::OnReverseProxyProbe(Call const& call)
{
    probedUrls.erase(readString(call.json, "url"));
    std::string const report = readString(call.json, "report");
    bool const reached = call.json.ReadBoolean("reached");
    if (monitorNode)
        monitorNode->Monitor(report, reached ? S_OK : E_FAIL);
    if (!reached)
        PublishError(report, true);
}

// Finds a node by port and private IP together, since nodes on two hosts may use the same port.
// This is a walk over the registry, and null means the node left in the meantime or was never
// there.
GraphNode* Hypervisor::FindByWebPort(JSON::JIStream const& json) const
{
    int const port = json.ReadInteger("port");
    std::string const host = readString(json, "privateIP");
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (node->CompareWebPort(port, host))
            return node;
    }
    return nullptr;
}

// The mapper's result. A nonzero "rc" is published as a failed ping, but the URL is still given to
// the node.
void Hypervisor::OnTransmit(Call const& call)
{
    std::string const url = readString(call.json, "url");
    if (call.json.ReadInteger("rc") != 0)
        PublishError("ReverseProxy ping failed to the URL " + url, true);
    GraphNode* node = FindByWebPort(call.json);
    if (!node)
        return;
    // Cancelled before the URL is used: left in place, the check would later kill the script and
    // reject a node that is already mapped.
    delayedEvents.Remove("checkReverseProxyTimeout", node->GetClientId());
    node->WebSocketListening(url, *this);
}

// Runs when no OnTransmit came in time. A node that has left since then needs nothing more, so the
// script is left alone in that case.
void Hypervisor::OnCheckReverseProxyTimeout(Call const& call)
{
    GraphNode* node = FindByWebPort(call.json);
    if (!node)
        return;
    int const pid = call.json.ReadInteger("pid");
    std::string const name = readString(call.json, "name");
    // Only the script this hypervisor launched, still the same program.
    if (std::string running; pid > 0 && getProcessName(pid, running) && running == name && context.KillProcess(pid))
        PublishError("The reverse proxy script " + name + " (pid=" + std::to_string(pid) +
                         ") has been killed by the hypervisor.",
                     true);
    ClientRejected(node->GetClient(), call.json);
}

// ---- Removal and rejection

void Hypervisor::OnClientClosed(Call const& call)
{
    if (call.json.Exist("distant")) {
        if (NamesRecordBehind(call.sender, call.json.ReadObject("distant")))
            ClientRemoved(call.json.ReadObject("distant"));
        else
            Reject(commandName(call.json));
        return;
    }
    ClientRemoved(call.sender);
}

// The common end of a client, whatever it was: a link takes its distant records with it, a node
// leaves the registry, a monitoring client stops monitoring, and a link attempt fails. A client
// that was refused before it got a record passes through as well, so each part tests whether it
// applies.
void Hypervisor::ClientRemoved(Client const& client)
{
    ungrantedMessages.erase(client);
    if (client.IsHypervisor()) {
        RemoveLinkRecords(client);
    } else if (auto it = nodes.find(client); it != nodes.end() && it->first == client) {
        GraphNode const& node = *it->second;
        if (!startsWith(node.GetPool(), "zok.") && monitorNode)
            monitorNode->Monitor("Node destruction: " + toFullname(node.GetPool(), node.GetIdentifier().ToString(),
                                                                  node.GetClientId()),
                                 0);
        Log::NodeDestruction(node.GetPool(), ClientId::GetId(node.GetClientId()));
        // The public address the mapper gave goes with the node; the URL is one word.
        if (settings->HasReverseProxyUnmapper() && !node.GetUrl().empty())
            Execute(settings->GetReverseProxyUnmapper() + " " + quoteArgument(node.GetUrl()), std::string(), 32, {},
                    nullptr, nullptr, nullptr);
        // The reference to the node is dead after this call, which deletes the record. What needs
        // its pool, identifier or URL has to stay above.
        RemoveGraphNode(it);
    }
    // A client that monitors with an identifier of its own (a node) has no stored
    // "stopMonitoring": its monitoring ends with it.
    if (monitorNode && client.IsUser()) {
        if (monitorNode->IsMonitor(client.Get()))
            EndLocalMonitor(client.Get());
        else
            monitorNode->Remove(client.Get());
    }
    // The connection of a link being made closed under it.
    if (linkAttempt != 0 && client == linkPeer)
        EndLink("ERROR");
    engine.ClientRemoved(client);
}

// Removes just the record of a node described by its hypervisor's address. The engine is not told
// that a client has closed, as it is by the other overload. An unknown node is ignored.
void Hypervisor::ClientRemoved(JSON::JIStream const& uniqueClientId)
{
    auto it = nodes.find(Client(UnserializeUniqueClientId(uniqueClientId), nullptr));
    if (it != nodes.end())
        RemoveGraphNode(it);
}

void Hypervisor::OnClientRejected(Call const& call)
{
    if (call.json.Exist("distant") && !NamesRecordBehind(call.sender, call.json.ReadObject("distant"))) {
        Reject(commandName(call.json));
        return;
    }
    ClientRejected(call.sender, call.json);
}

// Undoes a connection between two nodes after one of them refused it. Both forget the other, and
// when the peer belongs to another hypervisor the message is passed on so that its owner does the
// same. A peer without a record is treated as a web client of the rejecting node.
void Hypervisor::ClientRejected(Client const& client, JSON::JIStream const& json)
{
    bool const distant = json.Exist("distant");
    GraphNode* rejecting = distant ? GetNode(json.ReadObject("distant")) : GetNode(client);
    unsigned long long const peerId = ClientId::From(json);
    GraphNode* peer = GetNode(peerId);
    if (rejecting && peer) {
        rejecting->ClientRemoved(*peer, *this, false);
        peer->ClientRemoved(*rejecting, *this, false);
        if (peer->IsDistant()) {
            JSON::JOStream relay(json);
            relay.Add("_", "clientRejected");
            // For the receiver the peer is one of its own nodes: what is hypervisor 2, number 5 in
            // this view is hypervisor 0, number 5 there. The rejecting node goes along with its
            // full address as the "distant" one.
            relay.Add("hypervisorId", 0);
            rejecting->DistantSerialize(relay);
            engine.SendText(peer->GetClient(), relay.ToMessage(), SendOptions());
        }
        // Published where the rejecting node is registered as a direct client. The relayed copy
        // carries "distant", so the hypervisor receiving it does not report the same refusal
        // again.
        if (!distant && json.Exist("reason"))
            PublishError("A node " + rejecting->GetPool() + " has rejected a node " + peer->GetPool() +
                             " because of: " + readString(json, "reason"),
                         true);
        return;
    }
    if (rejecting)
        rejecting->WebClientRemoved(peerId, true);
}

void Hypervisor::OnCloseId(Call const& call)
{
    if (call.json.Exist("distant") && !NamesRecordBehind(call.sender, call.json.ReadObject("distant"))) {
        Reject(commandName(call.json));
        return;
    }
    CloseId(call.sender, call.json);
}

// A node wants to end a connection. The hypervisor that owns the peer decides, so the request is
// forwarded when the peer is distant. With a local peer both sides are disconnected here if it
// agrees. With no peer at all, the selection is still waiting and is taken out of the queue.
void Hypervisor::CloseId(Client const& client, JSON::JIStream const& json)
{
    GraphNode* closer = json.Exist("distant") ? GetNode(json.ReadObject("distant")) : GetNode(client);
    GraphNode* peer = GetNode(ClientId::From(json));
    Criterion const criterion = Constraint::UnSerialize(json);
    // The id may name nobody because the connection was promised but not made yet. The node
    // holding that future connection for the same criterion is then the peer.
    if (closer && !peer) {
        for (auto const& [key, node] : nodes) {
            (void)key;
            if (node->HasFutureConnect(closer->GetClientId(), criterion)) {
                peer = node;
                break;
            }
        }
    }
    if (closer && peer) {
        if (peer->IsDistant()) {
            Log::CloseIdForward(peer->GetPool(), closer->GetUniqueName(criterion));
            JSON::JOStream relay(json);
            relay.Add("hypervisorId", 0);
            closer->DistantSerialize(relay);
            engine.SendText(peer->GetClient(), relay.ToMessage(), SendOptions());
        } else {
            bool const closes = peer->CanCloseThisConnection(closer->GetClientId());
            Log::CloseIdResolved(peer->GetPool(), closer->GetUniqueName(criterion), closes);
            if (closes) {
                bool const reduced = json.ReadBoolean("reduced");
                closer->ClientRemoved(*peer, *this, reduced);
                peer->ClientRemoved(*closer, *this, reduced);
                if (closer->IsDistant()) {
                    JSON::JOStream relay(json);
                    relay.Add("_", "clientRejected");
                    // The roles turn round for the closer's hypervisor: the closer is described as
                    // its own node, number 0 as hypervisor, and the peer as the distant one that
                    // refuses. ClientRejected over there then finds both.
                    closer->Serialize(relay);
                    relay.Add("hypervisorId", 0);
                    peer->DistantSerialize(relay);
                    engine.SendText(closer->GetClient(), relay.ToMessage(), SendOptions());
                }
            }
        }
        // Sent whether or not the peer closed its side and also after a forward. A distant closer
        // is not answered from here.
        if (!closer->IsDistant())
            closer->SendDisconnected(peer->GetPool(), criterion);
        return;
    }
    if (closer && json.Exist("pool")) {
        std::string const pool = readString(json, "pool");
        Log::CloseIdResolved(pool, closer->GetUniqueName(criterion), true);
        closer->RemovePendingConnection(pool, criterion, "disconnected");
    }
}

void Hypervisor::OnCheckTimeout(Call const& call) { CheckClientToRemove(ClientId::From(call.json)); }

// Acts on a removal deadline. The node may have been used again, or the pool may need it for a
// minimum; otherwise the scaler is asked to remove it under process services, and without them its
// process gets a later check. A record whose process never declared itself is removed outright.
void Hypervisor::CheckClientToRemove(unsigned long long clientId)
{
    GraphNode* node = GetNode(clientId);
    // A launched process that ended before declaring itself: its time for a claim is up.
    if (node && node->IsPreDeclared() && !node->IsDistant() && node->GetPid() <= 0) {
        RemovePreDeclared(*node);
        return;
    }
    // A missing timeout means the node was taken into use after the event was queued.
    if (!node || !node->HasTimeout().first)
        return;
    PoolResource* resource = GetPoolResource(node->GetPool());
    if (resource && node->IsAvailableForAll() &&
        (resource->GetMinNumberOfNodes() != 0 || resource->GetMinNumberOfAvailableNodes() != 0)) {
        // With a minimum of 3 nodes, the third stays and the fourth does not by this rule. The
        // minimum of available nodes can still hold it: with 2 required and 2 available, this one
        // included, it stays; with 3 available it goes.
        bool keep = resource->GetNumberOfNodes() <= resource->GetMinNumberOfNodes();
        if (!keep && resource->GetMinNumberOfAvailableNodes() != 0) {
            std::map<std::string, PoolStats> stats;
            ComputeLocalHypervisorStatsPerPool(stats, node->GetPool());
            keep = resource->GetMinNumberOfAvailableNodes() >= stats[node->GetPool()].nbAvailableNodes;
        }
        if (keep) {
            // The mark has to go although the node stays, because UpdateAutoScalingIfNeeded sets
            // no new deadline while one is noted.
            node->EraseTimeout();
            return;
        }
    }
    if (settings->UseProcessServices()) {
        int const replicas = scalerReplicasByPool[node->GetPool()];
        // Without a resource its figures count as 0.
        auto const figure = [](int value) { return std::to_string(value); };
        // Asks for one replica less than last noted, so 4 becomes 3, and passes the node's pod id
        // along. The long text is the reason, with the figures behind the decision.
        CallScaler(replicas - 1, "scalein", node->GetPool(),
                   "clientremoved (minAvail=" + figure(resource ? resource->GetMinNumberOfAvailableNodes() : 0) +
                       ", nodes=" + figure(resource ? resource->GetNumberOfNodes() : 0) +
                       ", minNodes=" + figure(resource ? resource->GetMinNumberOfNodes() : 0) +
                       ", nbConnections=" + std::to_string(node->GetNbConnections()) +
                       ", maxNumConnectionsPerNode=" +
                       figure(resource ? resource->GetCriterion().GetMaxNumConnectionsPerNode() : 0) +
                       ", nodeIsAvailable=" + (node->IsAvailable() ? "1" : "0") + ")",
                   node->GetPodId());
    } else {
        // Should the stop not end it, the process is looked at again in 5 minutes.
        if (std::string name; getProcessName(node->GetPid(), name)) {
            JSON::JOStream check;
            check.Add("_", "checkProcess");
            check.Add("name", StringView(name));
            check.Add("pid", node->GetPid());
            check.Add("forceKill", resource && resource->HasForceKill());
            PushDelayedEvent(check, kCheckProcessDelaySeconds);
        }
    }
    // A record still waiting for its process is deleted here instead of being stopped; the
    // requests attached to it are released first.
    if (node->IsPreDeclared()) {
        RemovePreDeclared(*node);
        return;
    }
    // Counted out before Stop, because DecrementNbNodes skips stopped nodes. In the other order
    // the pool's count would stay one too high.
    DecrementNbNodes(*node);
    node->Stop();
}

// Without a list the first node that counts ends the search. With one, the pool names are appended
// with a space after each, a pool once per node, and the result is whether the text has content.
// The caller must therefore pass an empty string.
bool Hypervisor::HasNodes(std::string* pools) const
{
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (!isOwnNode(*node) || node->GetPool() == "WynElasticScalability")
            continue;
        // A provisioned node nobody uses holds nothing back.
        if (node->WasProvisioned() && node->GetNbConnections() == 0)
            continue;
        if (!pools)
            return true;
        *pools += node->GetPool();
        *pools += ' ';
    }
    return pools && !pools->empty();
}

// Clears both the mark on the node and the queued event. If the event stayed and a new deadline
// began later, the old event would fire early and end the node before its time.
void Hypervisor::StopTimeout(GraphNode& node)
{
    node.EraseTimeout();
    delayedEvents.Remove("checkTimeout", node.GetClientId());
}

// ---- Node commands

void Hypervisor::OnConnected(Call const& call, GraphNode& node, bool)
{
    GraphNode* peer = GetNode(ClientId::From(call.json));
    if (!peer)
        return;
    // The peer is in use now and must not be removed as idle. A node that connects to itself
    // proves no such use, so its deadline goes on.
    if (GetPoolResource(peer->GetPool()) && peer != &node)
        StopTimeout(*peer);
    node.ConnectWith(*peer);
}

void Hypervisor::OnWebAdded(Call const& call, GraphNode& node, bool)
{
    if (GraphNode* web = GetNode(ClientId::From(call.json)))
        node.WebClientAdded(*web);
}

// Losing a web client may leave the node idle, so its scaling state is looked at again: waiting
// requests may get it, or its removal deadline begins.
void Hypervisor::OnWebRemoved(Call const& call, GraphNode& node, bool)
{
    node.WebClientRemoved(ClientId::From(call.json), call.json.ReadBoolean("force"));
    UpdateAutoScalingIfNeeded(node, call.json.ReadBoolean("reduced"));
}

void Hypervisor::OnPong(Call const&, GraphNode& node, bool)
{
    // Availability is set first, since Dispatch asks the other hypervisors for waiting requests
    // just when the node is available.
    node.SetAvailable();
    Dispatch(node, node.GetPool(), GetPoolResource(node.GetPool()));
}

void Hypervisor::OnConnect(Call const& call, GraphNode& node, bool)
{
    std::string const pool = readString(call.json, "pool");
    // The node is already registered, and IndexBalancer reads a node's pools on entry and removal,
    // so a pool balanced from now on is added here. For a request that is not a balancer's,
    // ConnectToAll is not called.
    if (call.json.ReadBoolean("balancer") && node.ConnectToAll(nodes, pool))
        balancers[pool].insert(node.GetClientId());
}

bool Hypervisor::MaySelectIn(Call const& call)
{
    // The system's own pools serve this host's processes alone.
    if (!isInternalPool(readString(call.json, "pool")) || (SenderOf(0, call.sender) & (kLocal | kInternal)))
        return true;
    Reject(commandName(call.json));
    return false;
}

void Hypervisor::OnSelect(Call const& call, GraphNode& node, bool distant)
{
    // Declared before the check so that it covers both MaySelectIn and the selection, and ends
    // with the method.
    TmpGrantedIfOnBehalf const onBehalf(call.sender, call.json);
    if (MaySelectIn(call))
        IdOrDispatchCommand(StringView("id?"), call.json, node, distant, call.channel, call.sender);
}

// A selection sent on by another hypervisor for one of its nodes. An origin without a record here
// is answered "dispatchUnknown", so the sender is not left waiting; a known one is answered in
// IdOrDispatchCommand.
void Hypervisor::OnDispatch(Call const& call)
{
    GraphNode* origin = GetNode(call.json.ReadObject("origin"));
    if (!origin) {
        call.channel.AnswerText(Message("dispatchUnknown"));
        return;
    }
    IdOrDispatchCommand(StringView("dispatch"), call.json, *origin, false, call.channel, call.sender);
}

void Hypervisor::OnChooseHypervisor(Call const& call, GraphNode& node, bool distant)
{
    if (MaySelectIn(call))
        IdOrDispatchCommand(StringView("dispatch"), call.json, node, distant, call.channel, call.sender);
}

void Hypervisor::OnIsPoolProvisionable(Call const& call, GraphNode&, bool)
{
    std::string const pool = readString(call.json, "pool");
    int const policy = Constraint::Policy(Constraint::UnSerialize(call.json));
    PoolResource const* resource = GetPoolResource(pool);
    int answer = 0;
    if (resource && resource->HasHypervisors()) {
        bool const here = resource->HasThisHypervisor(internalClient);
        // Policy 1 is provisionable if this hypervisor is among the pool's, policy 2 if it is not,
        // and others if the pool has hypervisors at all. In a pool that lists this one, policy 1
        // gives 1 and policy 2 gives 0. A pool without resource stays at 0.
        answer = policy == 2 ? !here : policy == 1 ? here : 1;
    }
    JSON::JOStream out;
    out.Add("_", "isPoolProvisionable!");
    out.Add("pool", StringView(pool));
    out.Add("answer", answer);
    Answer(call.channel, out);
}

void Hypervisor::OnIsPoolDistant(Call const& call, GraphNode&, bool)
{
    std::string const pool = readString(call.json, "pool");
    auto it = settings->distantPools.find(pool);
    JSON::JOStream out;
    out.Add("_", "isPoolDistant!");
    out.Add("pool", StringView(pool));
    out.Add("answer", it != settings->distantPools.end());
    if (it != settings->distantPools.end())
        out.Add("url", StringView(it->second));
    Answer(call.channel, out);
}

// Turns an id saved earlier back into a node. The hypervisor index in it counts in the table of
// the hypervisor with the given uuid: with this one's uuid it is used directly, otherwise its
// owner must translate it into an address first.
void Hypervisor::OnUnserializeId(Call const& call, GraphNode& node, bool)
{
    std::string const uuid = readString(call.json, "uuid");
    if (!uuid.empty() && uuid == identifier.GetUuid()) {
        SelectNode(node.GetClientId(), call.json, call.json.ReadInteger("hypervisorId"));
        return;
    }
    // The owner, asked through its link, names the hypervisor of its index; an owner
    // without a link is as unknown, so that the request is answered.
    int const owner = hypervisors.FindIndexByUuid(uuid);
    Client const link = owner > 0 ? hypervisors.FindLink(owner) : Client();
    if (link.IsValid()) {
        JSON::JOStream resolve;
        resolve.Add("_", "resolveHypervisor");
        resolve.Add("hypervisorId", call.json.ReadInteger("hypervisorId"));
        // The results object keeps the requester's id and a copy of the request, because both are
        // needed after this call has returned. The id, not the node, is kept since the node may
        // leave meanwhile.
        auto* results = new UnserializeResults(engine, answersDeadlines, node.GetClientId(), JSON::JOStream(call.json));
        Multiplexer multiplexer(results);
        if (multiplexer.SendText(NodeId(engine, link), resolve.ToMessage(), SendOptions()) >= 0) {
            WatchDeadline(*results);
            return;
        }
    }
    SelectNode(node.GetClientId(), call.json, -1);
}

void Hypervisor::OnResolveHypervisor(Call const& call)
{
    HypervisorIdentifier const found = hypervisors.FindByIndex(call.json.ReadInteger("hypervisorId"));
    if (found.GetPort() == 0)
        return;
    JSON::JOStream address;
    address.Add("ip", StringView(found.GetHostname()));
    address.Add("port", static_cast<unsigned>(found.GetPort()));
    Answer(call.channel, address);
}

void Hypervisor::OnResolvedHypervisor(Call const& call)
{
    // Without "ip" the owner knew no hypervisor of that index, and -1 makes SelectNode refuse the
    // request.
    int const index = call.json.Exist("ip")
                          ? hypervisors.FindIndex(readString(call.json, "ip"), call.json.ReadUnsigned("port"))
                          : -1;
    SelectNode(call.json.ReadUint64("requester"), call.json.ReadObject("request"), index);
}

// The last step of OnUnserializeId, possibly long after the request. A requester that has left is
// dropped silently; one that is still there gets either the node or a disconnection, so its
// request does not stay open.
void Hypervisor::SelectNode(unsigned long long requesterId, JSON::JIStream const& json, int hypervisorIndex)
{
    GraphNode* requester = GetNode(requesterId);
    if (!requester)
        return;
    Criterion const criterion = Constraint::UnSerialize(json);
    if (GraphNode* target = GetNode(ClientId::From(hypervisorIndex, json.ReadInteger("id"))))
        requester->GetId(*target, criterion, nullptr);
    else
        requester->SendDisconnected(readString(json, "pool"), criterion);
}

void Hypervisor::OnProxyValidate(Call const&, GraphNode&, bool)
{
    // Validation of a node's credentials comes with the authentication gate.
}

// ---- Selection

void Hypervisor::IdOrDispatchCommand(StringView const& command, JSON::JIStream const& json, GraphNode& requester,
                                     bool distant, Channel& channel, Client const& sender)
{
    bool const isId = command == StringView("id?");
    // The other hypervisor has already chosen one of this hypervisor's nodes and sends its number.
    // There is nothing to select; the node is connected and kept from being removed as idle.
    if (distant && isId) {
        unsigned long long const chosen = ClientId::From(0, json.ReadInteger("id"));
        if (GraphNode* node = GetNode(chosen)) {
            node->ConnectWith(requester);
            StopTimeout(*node);
        }
        return;
    }
    std::string const pool = readString(json, "pool");
    Criterion criterion = Constraint::UnSerialize(json);
    int const policy = Constraint::Policy(criterion);
    PoolResource* resource = GetPoolResource(pool);
    std::shared_ptr<SelectTracer> trace;
    if (isId) {
        trace = selectTraceFactory ? selectTraceFactory(requester, pool, criterion)
                                   : std::make_shared<SelectTrace>(channel.GetTraceContext(), pool,
                                                                   requester.GetUniqueName(criterion));
        // Counted for "id?" alone, so a selection that travels on as "dispatch" is not counted a
        // second time.
        if (settings->HasUsageFor(pool) && policy != 6) {
            ConnectionInfos const* infos = requester.GetClient().GetConnectionInfos();
            settings->AddUsage(pool, infos ? infos->TenantId() : std::string(), "selects", 1);
        }
        // When the requester settles the selection through WebClientSelect, the registry is not
        // searched.
        if (requester.WebClientSelect(pool, criterion, trace))
            return;
    }
    if (resource && resource->NoWebSocket() && requester.GetClient().IsWebSocket()) {
        // The request is first noted as waiting, so that the removal below has an entry to refuse
        // and the requester learns the reason.
        if (isId)
            requester.NeedANodeId(pool, criterion, trace);
        requester.RemovePendingConnection(pool, criterion, "no websocket");
        return;
    }
    // Only another hypervisor's: this hypervisor's own client is entry 0's link.
    if (!isId && sender != internalClient && (SenderOf(0, sender) & kLinked)) {
        // Sent before the selection: it tells the sender that the request has been taken over, not
        // that a node was found.
        channel.AnswerText(Message("dispatchSuccess"));
        Constraint::UpdatePolicy(criterion);
    }
    std::string const wanted = Constraint::Identifier(criterion);
    GraphNode* selected = nullptr;
    GraphNode* toSetIdentifier = nullptr;
    int target = kUndecided;
    // The selector searches the existing nodes for a pool without resource, for policy 6 or with
    // automatic scaling. In other cases no node is chosen at this point.
    if (!resource || policy == 6 || settings->HasAutoScalingFor(pool)) {
        bool const allow =
            settings->UseProcessServices() || (resource && resource->GetMinNumberOfAvailableNodes() != 0);
        selector.AllowSetIdentifier(allow);
        selected = selector.Select(requester, nodes, pool, criterion, resource, frozen);
        // Where identifiers can be given afterwards, the selector may offer a node that doesn't
        // have the wanted one. With "a1" wanted and an unnamed node offered, it is no match yet:
        // it is passed on as the one to receive the identifier.
        if (selected && allow && !wanted.empty() && selected->GetIdentifier() != StringView(wanted)) {
            toSetIdentifier = selected;
            selected = nullptr;
        } else if (selected && selected->IsDistant()) {
            // A distant node is not connected from here; its hypervisor becomes the target. For a
            // pool with a resource and no wanted identifier the target stays undecided.
            if (!resource || !wanted.empty())
                // Its index in this view: the one its record's client carries.
                target = ClientId::GetHypervisorId(selected->GetClientId());
            selected = nullptr;
        }
    }
    if (!CheckEstimatedMemoryOverride(selected, resource, criterion))
        selected = nullptr;
    if (selected) {
        EstimatedMemory const memory = makeEstimatedMemory(Constraint::EstimatedMemoryInMB(criterion),
                                                           Constraint::EstimatedGPUMemoryInMB(criterion));
        // An estimate of 0 means the request gave none, and the node keeps the one it has.
        if (memory != 0)
            selected->SetEstimatedMemory(memory);
    }
    // With limits per tenant, an untagged candidate leads to index 0, this hypervisor, as the
    // target, unless the request's visited list already excludes it. If an identifier is wanted,
    // the candidate is given up as well.
    if ((settings->maxNodesByTenant > 0 || settings->maxNodesByTenantByUser > 0) &&
        (!selected || !selected->IsTagged()) && requester.GetClient().GetConnectionInfos()) {
        target = VisitedHypervisors(json).IsExcluded(identifier) ? kUndecided : 0;
        if (!wanted.empty())
            selected = nullptr;
    }
    // Cancelled before the connection is made, so that the deadline cannot remove a node that has
    // just been chosen.
    if (selected && selected != &requester && resource)
        StopTimeout(*selected);
    // With no node, or one whose process is still starting, the requester must wait. The wait has
    // to be noted before the branches below, which either promise a connection or go on to queue
    // the request.
    if (isId && (!selected || selected->IsPreDeclared()))
        requester.NeedANodeId(pool, criterion, trace);
    if (selected) {
        // Four ways to connect: a starting process keeps the connection until it declares itself;
        // for a distant requester it is noted and sent to the chosen node at once; a dispatch for
        // a local requester connects if needed under the criterion's own id; and "id?" answers the
        // requester with the node.
        if (selected->IsPreDeclared()) {
            selected->AddFutureConnect(json, requester, criterion);
        } else if (requester.IsDistant()) {
            selected->AddFutureConnect(json, requester, criterion);
            selected->SendConnectWith(hypervisors);
        } else if (!isId) {
            int32_t const uniqueId = Constraint::UniqueId(criterion);
            requester.ConnectWithIfNeeded(*selected, &uniqueId, true);
        } else {
            requester.GetId(*selected, criterion, trace.get());
        }
        selected->TagFor(requester);
        // The chosen node may no longer count as available, so the pool's reserve is filled up
        // again.
        if (resource && resource->GetMinNumberOfAvailableNodes() != 0 && !settings->UseProcessServices())
            LaunchNodes();
        return;
    }
    SelectWithoutNode(command, json, requester, pool, criterion, resource, toSetIdentifier, target);
}

// Decides whether a request that found no node may wait. Staying in the queue needs a criterion
// that allows queueing and process creation, a timeout other than 0 and room below the limit. A
// refused request is taken out again with its reason.
void Hypervisor::PendingSelect(GraphNode& requester, std::string const& pool, Criterion const& criterion,
                               bool callScaler)
{
    if (!requester.QueueCriterion(pool, criterion))
        return;
    PoolResource const* resource = GetPoolResource(pool);
    // A web client gains nothing from a new process when its pool excludes web sockets or creates
    // no process for them, so it is not left waiting for one.
    bool const processMayServe = !(requester.UseWebSocketContext() && resource &&
                                   (resource->NoWebSocket() || resource->NoProcessCreationForWebSocket()));
    bool const canCreate = processMayServe && Constraint::CanCreateProcess(criterion);
    bool const canQueue = Constraint::CanQueue(criterion);
    int const timeout = Constraint::Timeout(criterion);
    bool const internal = isInternalPool(pool);
    long long const max = internal ? kMaxInternalPending : settings->maxQueueSize;
    // Starts above the limit, so that a request that may not wait is refused by the same
    // comparison. With a limit of 10, a count of 10 stays and 11 is refused; the request itself
    // was queued before the counting.
    long long count = max + 1;
    if (canQueue && canCreate && timeout != 0) {
        if (internal) {
            // Not counted with the others: bounded per requester, whatever it may do.
            count = requester.GetPoolConnections().NbInternalPendingConnections();
        } else {
            count = 0;
            for (auto const& [client, node] : nodes) {
                (void)client;
                count += node->NbPendingConnections(nullptr);
            }
        }
    }
    if (count <= max) {
        if (std::shared_ptr<SelectTracer> const trace = requester.GetSelectTrace(pool, criterion))
            trace->SelectPending();
        if (callScaler) {
            // Emptied first because the nodes add their waiting requests to it; the figures of the
            // last round would otherwise be counted again.
            pendingConnectionsByPool.clear();
            for (auto const& [client, node] : nodes) {
                (void)client;
                node->NbPendingConnections(&pendingConnectionsByPool);
            }
            std::map<std::string, PoolStats> stats;
            ComputeLocalHypervisorStatsPerPool(stats, std::string());
            if (resource) {
                int toLaunch = 0;
                int const wanted = GetWantedReplicas(*resource, stats, pool, toLaunch);
                CallScaler(wanted, "scaleout", pool, ScaleOutReason("selectpending", *resource, stats[pool], pool, toLaunch),
                           std::string());
            }
        }
        return;
    }
    // The first cause that applies is named. A request with timeout 0 that could queue and create
    // also gets "grid full", as its count was left above the limit.
    char const* reason = !canCreate ? "no process creation" : canQueue ? "grid full" : "no queueing";
    requester.RemovePendingConnection(pool, criterion, reason);
    if (canCreate && timeout != 0 && resource)
        PublishError("Impossible to spawn a new process for the pool " + pool + ", the grid is full.", true);
}

// Offers a node to the requests that wait for it. Strict ones fit as they are and are all tried,
// oldest first. Relaxed ones fit if the node takes their identifier; as it can take one, just the
// oldest of them is dispatched again, after the strict ones.
void Hypervisor::ResolvePending(GraphNode& node)
{
    std::vector<Pending> strict, relaxed;
    if (node.IsDistant()) {
        // A node of another hypervisor is taken by its pool's balancers alone
        // (CollectPending): a link's many records are no walk of the registry each.
        auto found = balancers.find(node.GetPool());
        std::vector<unsigned long long> const ids =
            found == balancers.end() ? std::vector<unsigned long long>()
                                     : std::vector<unsigned long long>(found->second.begin(), found->second.end());
        for (unsigned long long id : ids)
            if (GraphNode* requester = GetNode(id))
                requester->CollectPending(node, strict, relaxed);
    } else {
        for (auto const& [client, requester] : nodes) {
            (void)client;
            requester->CollectPending(node, strict, relaxed);
        }
    }
    std::stable_sort(strict.begin(), strict.end(), byTime);
    for (Pending const& pending : strict) {
        // A requester served earlier in this walk may have left the registry.
        if (!GetNode(pending.requester->GetClientId()))
            continue;
        // A connection really made means the node is in use, so its removal deadline ends.
        if (pending.requester->ConnectWithIfNeeded(node, &pending.uniqueId, true))
            StopTimeout(node);
    }
    if (!relaxed.empty() && node.CanSetIdentifier()) {
        std::stable_sort(relaxed.begin(), relaxed.end(), byTime);
        relaxed.front().requester->Dispatch(*this, &node.GetPool());
    }
}

// Gives a free node first to the requests waiting here. If it is still available, the other
// hypervisors are asked to dispatch theirs again. The resource's flag allows one such round at a
// time for a pool; OnCheckDispatchEnd opens the next.
void Hypervisor::Dispatch(GraphNode& node, std::string const& pool, PoolResource* resource)
{
    ResolvePending(node);
    if (!resource || !resource->CheckDispatch() || !node.IsAvailable())
        return;
    JSON::JOStream check;
    check.Add("_", "checkDispatch");
    check.Add("pool", StringView(pool));
    auto* results = new CheckDispatchResults(engine, answersDeadlines, pool);
    Multiplexer multiplexer(results);
    // Cleared while the re-dispatch is in flight; with nobody asked it stays set.
    if (hypervisors.SendText(multiplexer, engine, check).empty())
        return;
    resource->SetCheckDispatch(false);
    WatchDeadline(*results);
}

// Another hypervisor has a free node in the pool, so the nodes here try their waiting requests
// again. The ids are copied first and looked up one by one, because changes to the registry would
// invalidate a running iteration.
void Hypervisor::OnCheckDispatch(Call const& call)
{
    std::string const pool = readString(call.json, "pool");
    std::vector<unsigned long long> ids;
    for (auto const& [client, node] : nodes)
        ids.push_back(node->GetClientId());
    // A requester served in this walk may leave the registry or add to it.
    for (unsigned long long id : ids)
        if (GraphNode* node = GetNode(id))
            node->Dispatch(*this, &pool);
}

// The round begun in Dispatch is over, and a later free node may start another.
void Hypervisor::OnCheckDispatchEnd(Call const& call)
{
    if (PoolResource* resource = GetPoolResource(readString(call.json, "pool")))
        resource->SetCheckDispatch(true);
}

// Called when a node may have lost its last use. A node that is connected, or was neither
// provisioned nor runs under process services, is offered to waiting requests; an idle one of the
// other kind gets a removal deadline. A deadline already running is not restarted.
void Hypervisor::UpdateAutoScalingIfNeeded(GraphNode& node, bool reduced)
{
    PoolResource* resource = GetPoolResource(node.GetPool());
    if (!resource || node.IsDistant() || node.HasTimeout().first)
        return;
    if ((!node.WasProvisioned() && !settings->UseProcessServices()) || node.GetNbConnections() != 0) {
        Dispatch(node, node.GetPool(), resource);
        return;
    }
    double const deadline = node.SetTimeout(this, reduced);
    delayedEvents.Add("checkTimeout", node.GetClientId(), deadline);
}

// Drops a request that is still waiting, if its requester exists; the requester is told through
// the reason "disconnected".
void Hypervisor::RemovePendingConnection(std::string const& pool, unsigned long long clientId,
                                         Criterion const& criterion)
{
    if (GraphNode* node = GetNode(clientId))
        node->RemovePendingConnection(pool, criterion, "disconnected");
}

// ---- Status

void Hypervisor::SerializeNodes(JSON::JOStream& out, bool details, bool skipInternal, bool monitor)
{
    std::vector<JSON::JOStream> entries;
    std::vector<StringView> storePools;
    {
        std::lock_guard lock(nodesMutex);
        // A monitor sees this hypervisor's own nodes, each followed by its web clients that
        // are not registered nodes themselves; the other hypervisors answer for theirs.
        std::set<unsigned long long> seen;
        // Filled completely before the walk: a web client may be registered further on in the
        // registry, and it must be known by then, or it would appear both under its node and as a
        // node of its own.
        if (monitor)
            for (auto const& [client, node] : nodes)
                seen.insert(node->GetClientId());
        for (auto const& [client, node] : nodes) {
            (void)client;
            if (monitor && node->IsDistant())
                continue;
            node->Serialize(*this, entries, storePools, details, skipInternal);
            if (monitor)
                node->SerializeWebClients(seen, entries);
        }
    }
    out.Add("nodes", entries);
    std::vector<std::string> stores;
    for (StringView const& pool : storePools)
        stores.push_back(pool.ToString());
    out.Add("stores", stores);
}

} // namespace ZOK
