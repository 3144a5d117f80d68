// The hypervisor's record of one node it knows: a vertex of the node graph. The
// interpreter makes one when a node declares itself ("createNode"), when it launches a
// process for a pool (the record then waits for the process to declare itself), and when
// another hypervisor announces one of its nodes; its registry owns them. The record
// holds the node's identity and process facts, its listeners, its links to other nodes
// and the channels brokered between them, the selections it waits for and those that
// chose it, the web clients attached to it, its idle deadline and its memory figures,
// and writes itself in the JSON forms of monitoring and of the grid.
//
// Every message a record sends goes through the hypervisor's engine to the record's
// client, waits for nothing (no time-out, no interruption, no trace context).
//
// Thread safety: none of its own. The compute thread alone changes records; the
// monitoring node reads the registry under the interpreter's registry mutex.
// Killing: the declared "pid" chooses channel kinds and names memory probes; the record
// never sends a signal, and stopping a node is a "stop" message.
#pragma once

#include "ZOKAdjacencies.h"
#include "ZOKClient.h"
#include "ZOKCriterion.h"
#include "ZOKDisconnectedNode.h"
#include "ZOKEstimatedMemory.h"
#include "ZOKJIStream.h"
#include "ZOKPoolConnections.h"
#include "ZOKSelectableNode.h"
#include "ZOKSystemInfo.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class ContextImpl;
class Engine;
class GraphNode;
class HypervisorInterpreter;
class HypervisorsInfo;
class HypervisorSettingsImpl;
class PoolResource;
class SelectIndex;
class SelectTracer;

// The registry's order: by client identifier, so that "the first record" and the
// selection cursor never depend on where records live in memory.
struct ClientIdOrder {
    bool operator()(Client const& a, Client const& b) const { return a.Get() < b.Get(); }
};
using NodeRegistry = std::map<Client, GraphNode*, ClientIdOrder>;

// Grants a client an identity for the duration of a scope: the identity a waiting
// selection was asked on behalf of, while it is matched, or the "onBehalf" of the message
// a command treats. Nothing for a client that may not act on behalf of another.
class TmpGrantedIfOnBehalf {
public:
    TmpGrantedIfOnBehalf(Client const& client, ConnectionInfos const* infos);
    TmpGrantedIfOnBehalf(Client const& client, JSON::JIStream const& message);
    ~TmpGrantedIfOnBehalf();
    // Whether client may act on behalf of another identity: only the hypervisor itself, a
    // linked hypervisor or a local peer that is no web socket, and none granted already.
    static bool MayActOnBehalf(Client const& client) { return !client.HasBeenGranted() && MaySpeakFor(client); }
    // Whether an "onBehalf" that client sends is taken at all, granted or not.
    static bool MaySpeakFor(Client const& client)
    {
        return !client.IsWebSocket() && (client.IsInternal() || client.IsHypervisor() || client.IsLocal());
    }
    TmpGrantedIfOnBehalf(TmpGrantedIfOnBehalf const&) = delete;
    TmpGrantedIfOnBehalf& operator=(TmpGrantedIfOnBehalf const&) = delete;

private:
    Client const* client_ = nullptr;
};

class GraphNode : public SelectableNode {
public:
    // A requester to connect once a launched node has declared itself.
    struct ToConnect {
        unsigned long long clientId;
        Criterion criterion;
        JSON::JIStream onBehalf; // empty when the request carried none
    };

    // A node of another hypervisor, client being the link to it, hypervisorHost that
    // hypervisor's host as the link names it.
    GraphNode(Engine& engine, Client const& client, JSON::JIStream const& declaration, ContextImpl const& context,
              HypervisorSettingsImpl& settings, std::string hypervisorHost);
    // A local node: pid 0 and a default criterion for a node that declared itself; the
    // pid of the process just launched and the requester's criterion for a launched one.
    GraphNode(Engine& engine, Client const& client, JSON::JIStream const& declaration, ContextImpl const& context,
              HypervisorSettingsImpl& settings, Criterion const& criterion, int pid);
    // Queued selections end as aborted; a local node's web-socket port is given back.
    ~GraphNode() override;
    GraphNode(GraphNode const&) = delete;
    GraphNode& operator=(GraphNode const&) = delete;

    // Declaration and process facts.
    void UpdateClientAndSystemInfo(Client const& client, JSON::JIStream const& declaration);
    // The launched process ended before it declared itself: pid -1, still non-zero.
    void RemovePid();
    StringView GetPoolName() const override { return StringView(pool_); }
    std::string const& GetPool() const { return pool_; }
    StringView GetIdentifier() const override { return StringView(identifier_); }
    void SetIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    std::string const& GetTenant() const { return tenant_; }
    Client const& GetClient() const { return client_; }
    unsigned long long GetClientId() const { return client_.Get(); }
    int GetPid() const { return systemInfo_.GetPid(); }
    std::string const& GetPodId() const { return systemInfo_.GetPodId(); }
    std::string const& GetPrivateIP() const { return systemInfo_.GetHostname(); }
    SystemInfo const& GetSystemInfo() const { return systemInfo_; }
    StringView GetCmdLine() const override { return StringView(cmdLine_); }
    std::string const& GetCasTag() const { return casTag_; }
    std::string const& GetHostTag() const { return hostTag_; }
    std::string const& GetUrl() const { return url_; }
    int GetHypervisorPort() const { return hypervisorPort_; }
    int GetDistantIndex() const { return distantIndex_; }
    bool IsDistant() const override { return distantIndex_ != 0; }
    bool IsTagged() const override { return !casTag_.empty() || !hostTag_.empty(); }
    bool IsWeb() const { return web_; }
    bool IsJava() const { return java_; }
    bool IsContainerized() const { return containerized_; }
    bool IsDirect() const { return direct_; }
    bool HasPrivatePool() const;
    bool UseWebSocketContext() const { return GetPid() == 0; }
    bool HasBeenSelected() const override { return beenSelected_; }
    bool WasProvisioned() const { return provisioningTime_ != 0; }
    bool IsPreDeclared() const { return provisioningTime_ != 0 && startTime_ == 0; }
    bool IsStopped() const { return endTime_ != 0; }
    uint32_t GetProvisioningTime() const { return provisioningTime_; }
    uint32_t GetStartTime() const { return startTime_; }
    uint32_t GetEndTime() const { return endTime_; }
    PoolResource const* GetPoolResource() const { return poolResource_.get(); }
    bool CompareWebPort(int port, std::string const& host) const;
    int GetWebSocketPort() const { return webSocketPort_; }

    // Listeners, as the node reports them (after ValidateSettings).
    void SetEarlyListen() { earlyListen_ = true; }
    void LocalListening();
    // Ignored for key 0 and once a key is known.
    void ShmListening(unsigned key);
    void SocketListening(int port, bool ssl);
    // A local node's port is reserved in the settings.
    void PrepareWebSocketListening(int port, bool ssl);
    void WebSocketListening(std::string const& url);
    // Refuses, and publishes why, a url other than one already known.
    void WebSocketListening(std::string const& url, HypervisorInterpreter& interpreter);
    bool HasReceivedEarlyListen(ConnectionType type) const;
    bool IsListenerReady(ConnectionType type) const;
    // Whether the listener a node reports ("type", "port", "ssl", "certificate",
    // "privateKey") is one the settings allow. Kinds other than 0 to 3 are refused.
    bool ValidateSettings(JSON::JIStream const& listenAnswer) const;

    // Availability and tagging.
    void SetAvailable() { available_ = true; }
    bool IsAvailable() const override;
    bool IsAvailableForAll() const;
    bool CanSetIdentifier() const override;
    bool IsEstimatedMemoryOverride() const override;
    // Whether the two nodes may be connected for a selection; false for any requester that
    // is not a record.
    bool IsCompatible(SelectableNode const& requester) const override;
    bool IsCompatible(GraphNode const& other) const;
    // Ties this node to requester's identity, as its pool's limits ask.
    void TagFor(GraphNode const& requester);

    // Idle deadline and stop. SetTimeout requires a pool resource and returns the deadline.
    double SetTimeout(HypervisorInterpreter* interpreter, bool reduced);
    void EraseTimeout();
    std::pair<bool, double> HasTimeout() const { return {deadline_ >= 0, deadline_}; }
    // Sends "stop": the record stays until its client is removed.
    void Stop();
    // Sends the stop message (type 11) with request's "stopOptions" and "delayedTimeout":
    // the node stops at once or, when delayed, after its own OnHypervisorStopping. The
    // record stays, and counts, until its client is removed.
    void SendStop(JSON::JOStream const& request) const;

    // Memory.
    EstimatedMemory GetEstimatedMemory() const;
    void SetEstimatedMemory(EstimatedMemory memory) { estimatedMemory_ = memory; }
    // freeMB of the host, less what this process is still expected to take.
    void AdjustMemory(int& freeMB) const;
    // True when the process uses more than its pool's soft limit; published once.
    bool CheckSoftMemoryLimit(HypervisorInterpreter* interpreter);
    // How the resident bytes of a process are read, process-wide (null: the system's
    // probe). Tests set their own before any record is used. Never asked for a pid of 0
    // or less.
    using ProcessMemoryProbe = bool (*)(int pid, uint64_t& bytes);
    static void SetProcessMemoryProbe(ProcessMemoryProbe probe);
    // Through the probe; false for a pid of 0 or less.
    static bool ProcessMemory(int pid, uint64_t& bytes);

    // Brokering: this record is the target, requester the node that selected it.
    void ConnectWith(GraphNode& requester);
    // This record orders before other: smaller hypervisor port, then host name.
    bool Compare(GraphNode const& other) const;
    void SendListen(GraphNode const& requester, ConnectionType type) const;
    void SendConnect(GraphNode const& listener, ConnectionType type, ConnectionInfos const* infos) const;
    void GetConnectionInfo(JSON::JOStream& out, ConnectionType type) const;
    void ClientAdded(GraphNode& peer, ConnectionInfos const* infos, ConnectionType type);
    // This node left: its peers learn it, its sessions close.
    void ClientRemoved(HypervisorInterpreter& interpreter);
    // peer left.
    void ClientRemoved(GraphNode& peer, HypervisorInterpreter& interpreter, bool keep);
    // Connects this node to every record of pool, once per pool; true when newly asked.
    bool ConnectToAll(NodeRegistry const& registry, std::string const& pool);
    void AddFutureConnect(JSON::JIStream const& request, GraphNode const& requester, Criterion const& criterion);
    bool HasFutureConnect(unsigned long long clientId, Criterion const& criterion) const;
    // Every future connect goes as "connectWith" to the requester's hypervisor, or into
    // this hypervisor's own input for its own requesters; links not there drop theirs.
    void SendConnectWith(HypervisorsInfo const& links);
    void RemovePendingConnections(HypervisorInterpreter& interpreter);
    std::vector<ToConnect> const& GetFutureConnects() const { return futureConnects_; }
    Adjacencies const& GetAdjacencies() const { return adjacencies_; }

    // Selection: this record is the requester unless said otherwise.
    void GetId(GraphNode& chosen, Criterion const& criterion, SelectTracer* trace);
    std::string GetUniqueName(Criterion const& criterion) const;
    // Nothing for this record's own identifier.
    void IncrementSelects(unsigned long long requesterId);
    // False when requesterId has no count.
    bool DecrementSelects(unsigned long long requesterId, bool force);
    // 0 for a requester without count.
    int32_t GetSelectCount(unsigned long long requesterId) const;
    // The registry's index of who selected whom, kept with this record's counts while
    // the record is in the registry; nullptr takes the record's counts out of it.
    void IndexSelects(SelectIndex* index);
    void SendDisconnected(std::string const& pool, Criterion const& criterion) const;
    void RemovePendingConnection(std::string const& pool, Criterion const& criterion, char const* reason);
    void NeedANodeId(std::string const& pool, Criterion const& criterion, std::shared_ptr<SelectTracer> trace);
    bool QueueCriterion(std::string const& pool, Criterion const& criterion);
    void CheckCriterionTimeout(double now);
    // pool null: every pool.
    void Dispatch(HypervisorInterpreter& interpreter, std::string const* pool);
    void CollectPending(GraphNode& candidate, std::vector<Pending>& strict, std::vector<Pending>& relaxed);
    // uniqueId given: only the selection of that id, at most one, resolved.
    bool ConnectWithIfNeeded(GraphNode& candidate, int32_t const* uniqueId, bool countSelect);
    int NbPendingConnections(std::map<std::string, int>* perPool) const;
    std::shared_ptr<SelectTracer> GetSelectTrace(std::string const& pool, Criterion const& criterion) const;
    bool HasBalancer(std::string const& pool) const { return poolConnections_.HasBalancer(pool); }
    std::set<std::string> const& GetBalancerPools() const { return poolConnections_.GetBalancerPools(); }
    PoolConnections& GetPoolConnections() { return poolConnections_; }

    // Web clients: this record is the node that serves them.
    void WebClientAdded(GraphNode& webClient);
    void WebClientRemoved(unsigned long long clientId, bool force);
    bool WebClientSelect(std::string const& pool, Criterion const& criterion,
                         std::shared_ptr<SelectTracer> const& trace) const;
    // requester closed its connection to this node; true when nothing of it remains here.
    bool CanCloseThisConnection(unsigned long long clientId);
    DisconnectedNode* GetDisconnectedNode(unsigned long long clientId);
    int GetNbConnections() const;
    void SerializeWebClients(std::set<unsigned long long>& seen, std::vector<JSON::JOStream>& out) const;

    // JSON forms. None changes the record.
    void Serialize(JSON::JOStream& out) const;
    // "hypervisorId" 0 and "id": how the record's own hypervisor names it, for messages
    // sent to that hypervisor through its link.
    void SerializeForOwner(JSON::JOStream& out) const;
    void DistantSerialize(JSON::JOStream& out) const;
    void FullSerialize(JSON::JOStream& out) const;
    // The status entry; storePools receives views into this record's pool name.
    void Serialize(HypervisorInterpreter const& interpreter, std::vector<JSON::JOStream>& entries,
                   std::vector<StringView>& storePools, bool details, bool skipInternal) const;
    void ClientGraph(HypervisorInterpreter const& interpreter, JSON::JOStream& out, bool skipInternal) const;

private:
    void Send(JSON::JOStream const& message) const;
    void Listening(ConnectionType type, size_t ready);
    ConnectionInfos const* Infos() const { return client_.GetConnectionInfos(); }
    std::string HypervisorText() const;
    using SelectCounts = std::map<unsigned long long, int32_t>;
    void EraseSelects(SelectCounts::iterator counted);
    void EraseSelects(unsigned long long requesterId);

    Engine& engine_;
    std::string pool_;
    std::string identifier_;
    std::string casTag_;
    std::string hostTag_;
    std::string tenant_;
    std::string cmdLine_;
    EstimatedMemory estimatedMemory_ = 0;
    Client client_;
    SystemInfo systemInfo_;
    Adjacencies adjacencies_;
    PoolConnections poolConnections_;
    ContextImpl const& context_;
    HypervisorSettingsImpl& settings_;
    int32_t socketPort_ = 0;
    int32_t webSocketPort_ = 0;
    // Changed only through IncrementSelects and EraseSelects, which keep selectIndex_ with it.
    SelectCounts selectCounts_;
    SelectIndex* selectIndex_ = nullptr;
    std::map<unsigned long long, DisconnectedNode> webClients_;
    std::vector<ToConnect> futureConnects_;
    std::unique_ptr<PoolResource> poolResource_;
    std::string url_;
    double deadline_ = -1.0;
    uint32_t shmKey_ = 0;
    int32_t distantIndex_ = 0;
    int32_t hypervisorPort_ = 0;
    // Where the record's hypervisor is reached: this one's private address for a local record.
    std::string hypervisorHost_;
    uint32_t provisioningTime_ = 0;
    uint32_t startTime_ = 0;
    uint32_t endTime_ = 0;
    bool softLimitReported_ = false;
    bool socketSsl_ = false;
    bool webSocketSsl_ = false;
    bool java_ = false;
    bool web_ = false;
    bool containerized_ = false;
    bool direct_ = false;
    bool available_ = true;
    bool reducedTimeout_ = false;
    bool beenSelected_ = false;
    bool earlyListen_ = false;
    std::array<bool, 4> listenerReady_{};
};

} // namespace ZOK
