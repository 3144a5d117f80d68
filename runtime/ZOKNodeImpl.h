// The implementation behind every Node and every internal node: it owns the node's
// engine and is its interpreter. Start-up and the hypervisor handshake, the node's
// commands, and its selections and sends.
//
// Threads: Start runs on the launching thread before the node's threads exist (or,
// reconnecting, on the thread that asks for the hypervisor); the commands run on the
// compute thread; ClientClosed and StopPending on the I/O thread. The node mutex guards
// uuid, the pool table and the callback table; nodeId and generation are atomic. No user
// callback runs under the node mutex.
#pragma once

#include "ZOKClient.h"
#include "ZOKConnectorComposite.h"
#include "ZOKCriterion.h"
#include "ZOKDelayedEvents.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKNodeSettings.h"
#include "ZOKOutputs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class Binary;
class BinaryReader;
class BinaryWriter;
class CallbackResult;
class ConnectionInfos;
class ContextImpl;
class EmitOptions;
class Engine;
class Granting;
class LocalIPC;
class Message;
class Multiplexer;
class Node;
class NodeId;
class NodePool;
class NodePoolImpl;
class Results;
class ResultsImpl;
class SelectOptions;
class SendOptions;
class ShmConnector;
class SignalerData;
class SocketConnector;
class WebSocketConnector;

// Whether a pool's nodes get a monitor: every pool but the library's own ("zok.").
bool canMonitor(std::string const& poolName);
// Empty or "zok.": the pools of the library's internal nodes.
bool isReservedPoolName(std::string const& poolName);

// The hypervisor number of the peers a node reaches by URL alone: no hypervisor hands
// it out, so they never collide with brokered peers.
inline constexpr int kUrlPeerHypervisorId = 0xFFFFFF;

// The protocol revision a node announces in "createNode".
inline constexpr int kProtocolRevision = 427250623;

class NodeImpl : public NodeInterpreter {
public:
    explicit NodeImpl(std::string const& poolName);
    // hold: outputs to the hypervisor wait for its "setId".
    NodeImpl(std::string const& poolName, NodeSettings const& settings, bool hold);
    NodeImpl(NodeImpl const&) = delete;
    NodeImpl& operator=(NodeImpl const&) = delete;
    // Joins the I/O thread if Join has not.
    ~NodeImpl() override;

    // ---- interpreter (commands)
    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override;
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override;
    bool OnSubscribe(StringView const& topic) override;
    bool AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel) override;
    void Loop(double now) override;
    void ClientClosed(Client const& client) override;
    void StopPending(unsigned delayedTimeout) override;
    void OnInvalidMessage(int type, Client const& sender, Binary const& payload) override;

    // ---- start-up and life
    void SetNode(Node* node) { node_ = node; }
    Node* GetNode() const { return node_; }
    void SetContext(ContextImpl& context) { context_ = &context; }
    ContextImpl* GetContext() const { return context_; }
    // On the calling thread: ports, the hypervisor link, listeners, the registration.
    Result Start(ContextImpl& context);
    // Start, then the compute thread (none for a null interpreter: callback mode) and
    // the I/O thread. S_FALSE when it ran already.
    Result ExecuteAsync(ContextImpl& context, NodeInterpreter* interpreter, void* owner);
    void DoExecute();
    void Interpret();
    CallbackResult Callback();
    // S_FALSE when already stopped; else tells the hypervisor and stops the engine.
    Result Stop();
    Node* Join();
    bool IsStopped() const;

    std::string const& GetPoolName() const { return poolName_; }
    std::string GetIdentifier() const;
    // Reconnects first when the node dropped its hypervisor link and may. A copy: the
    // link is replaced when it is dropped.
    Client GetHypervisor();
    // The link as it is, without reconnecting.
    Client Link() const;
    std::string GetUrl(int kind) const;
    // uuid "/" nodeId "/".
    std::string GetUniqueName() const;
    void WriteHypervisorInfo(BinaryWriter& writer) const;
    int GetNodeId() const { return nodeId_.load(); }
    unsigned GetGeneration() const { return generation_.load(); }
    Engine& GetEngine() const { return *engine_; }
    NodeSettings const& GetSettings() const { return settings_; }
    bool IsLaunchedForPool() const { return launchedForPool_; }
    bool MayDisconnect() const { return mayDisconnect_.load(); }
    bool IsHypervisorClosed() const { return hypervisorClosed_.load(); }

    // "A node from pool '<pool>' [with the identifier '<id>'] " + text, to the
    // context's handler and to the hypervisor; the first form also logs it.
    void PublishError(std::string const& text);
    void PublishErrorWithoutLog(std::string const& text);
    void PublishError(std::string const& text, char const* source);
    // While one lives on a thread, what that thread publishes waits and is published when
    // the outermost one goes: made before the node mutex is taken, it goes after the mutex
    // is released, so that no user callback runs under it.
    // The context's error handler at once, or when the thread's DeferredErrors goes.
    void PublishToContext(ContextImpl& context, std::string const& message);
    class DeferredErrors {
    public:
        explicit DeferredErrors(NodeImpl& node);
        ~DeferredErrors();
        DeferredErrors(DeferredErrors const&) = delete;
        DeferredErrors& operator=(DeferredErrors const&) = delete;

    private:
        NodeImpl& node_;
        bool outermost_;
    };

    Result ReservePortRange(std::string const& range, std::function<void(int)> const& reserved);
    Result LocalListen(JSON::JOStream& answer);
    Result ShmListen(JSON::JOStream& answer);
    Result SocketListen(JSON::JOStream& answer, JSON::JIStream const& request);
    Result WebSocketListen(JSON::JOStream& answer, JSON::JIStream const& request);

    // In-process connection, accepting side (the context found this node).
    void LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel, Engine* peerEngine);

    // ---- pools and selection
    // Null once stopped; created on first use.
    NodePoolImpl* GetNodePool(std::string const& poolName);
    size_t PoolCount() const;
    Result Connect(std::string const& poolName, NodePool& pool);
    Result Select(NodePoolImpl& pool, NodeId& id, std::string const& poolName, SelectOptions const& options);
    Result SelectMyself(NodeId& id, SelectOptions const& options);
    Result ConnectNode(std::string const& url, NodeId& id);
    bool UnserializeNodeId(BinaryReader& reader, NodeId& id);
    void SetSelectTimeout(std::string const& poolName, Criterion const& criterion);
    void ClearSelectTimeout(Criterion const& criterion);
    void CloseId(Client const& peer, JSON::JOStream& command);
    NodeId GetNodeId(Client const& client);
    // The client is this node itself (top 8 bits aside).
    bool Compare(Client const& client) const;
    bool IsComputeThread() const;
    bool IsInsideCompute() const;
    ResultsImpl* CreateResults();
    void Broadcast(NodePoolImpl* pool, Binary const& payload, Multiplexer& multiplexer);
    // {"_":"connect?","pool":…,"balancer":true} to the hypervisor link.
    Result SendBalancerConnect(std::string const& poolName);

    // ---- questions to the hypervisor (10 s at most each)
    // -1 (refused and published) on the compute thread.
    int32_t GetNbHypervisors();
    // On the compute thread a temporary node asks instead.
    bool IsPoolProvisionable(std::string const& poolName, SelectOptions const& options);
    bool IsPoolProvisionableImpl(std::string const& poolName, SelectOptions const& options);
    bool IsPoolDistant(std::string const& poolName, std::string& url);
    bool IsPoolDistantImpl(std::string const& poolName, std::string& url);

    // ---- sending and waiting
    Result SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendBinaryOnDisconnection(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendBinaryAndWait(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendTextAndWait(NodeId const& id, Message const& message, SendOptions const& options);
    Result SendAndWait(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendToHypervisor(Message const& message);
    Result Subscribe(NodeId const& id, Binary const& topic, TraceContext const& context);
    Result Unsubscribe(NodeId const& id, Binary const& topic, TraceContext const& context);
    Result EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitBinaryAndWait(Message const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitTextAndWait(Message const& topic, Message const& payload, EmitOptions const& options);
    Result AndWait(SignalerData& data);
    // Refuses (and publishes) a waiting call made on the compute thread: true then.
    bool PublishErrorIfInsideCompute(char const* operation);

    Result Execute(std::string const& command, int flags, std::string const& redirect,
                   std::map<std::string, std::string> const& environment, int* status = nullptr,
                   std::atomic<int>* pid = nullptr);
    void Monitor(std::string const& text, int code);
    bool IsMonitorEnabled() const;
    bool IsUsageEnabled() const { return usageEnabled_.load(); }
    void AddUsage(std::string const& name) { DeclareUsage(name, true); }
    void DeclareUsage(std::string const& name, bool increment);

    uint64_t PushDelayedCallback(std::function<void()> callback, double delaySeconds);
    void ClearDelayedCallback(uint64_t id);

private:
    using Callbacks = std::unordered_map<uint64_t, std::function<void()>>;

    // The identifier the hypervisor names, completed with the generation's low byte.
    unsigned long long Completed(JSON::JIStream const& command) const;
    // To the hypervisor link; S_FALSE without hypervisor.
    Result SendText(Client const& client, JSON::JOStream const& command);
    Result SendText(Client const& client, Message const& message);
    std::string ErrorMessage(std::string const& text) const;
    // S_FALSE when the link is there or the node may not disconnect; else Start's result.
    Result Reconnect();
    Result Listen(int kind, JSON::JOStream& answer, JSON::JIStream const& request);
    // Sends question as a request to the hypervisor link and waits for its answer: the
    // answer's "answer" (0 when none came in time) and, when url is given, its "url".
    int Ask(JSON::JOStream const& question, bool reconnect, std::string* url);
    Result OpenSocketListener(bool web, JSON::JOStream& answer, JSON::JIStream const& request);

    // Commands (the node's command table).
    Result Dispatch(int type, StringView const& name, JSON::JIStream const& command, Client const& sender,
                    StringView const& text, Channel& channel);
    void HandleSetId(JSON::JIStream const& command, Client const& sender);
    // The pool that the command's "pool" names; never created here.
    NodePoolImpl* FindNodePool(JSON::JIStream const& command) const;
    void HandleIdMsg(JSON::JIStream const& command);
    void HandleListen(JSON::JIStream const& command, Channel& channel);
    void HandleConnectMsg(JSON::JIStream const& command, Channel& channel);
    void HandleSetPool(JSON::JIStream const& command, Client const& sender, StringView const& message,
                       Channel& channel);
    // Whether a "listen?" announced the peer of that identifier; the announcement is used up.
    bool TakeAnnounced(unsigned long long id);
    void HandleClientClosed(Client const& client);
    void RemovePeer(Client const& client);
    void HandleWebAdded(JSON::JIStream const& command);
    void HandleClose();
    void HandleCallback(JSON::JIStream const& command);
    void HandleSelectTimeout(JSON::JIStream const& command);
    void StartMonitoring();
    bool SendTicketIfCredentials(Client const& client, JSON::JIStream const& command, JSON::JOStream& ticket);
    bool CheckLimitsToFirstUserTenant(ConnectionInfos* infos);
    void GrantOnBehalf(Client const& client, JSON::JIStream const& onBehalf, Channel* rejectOn, JSON::JOStream* echo);
    bool Reject(Client const& sender, Channel& channel);

    mutable std::recursive_mutex mutex_;
    std::string const poolName_;
    NodeSettings settings_;
    std::string uuid_;
    // Replaced under both mutexes when the link is dropped; Link() takes only linkMutex_,
    // the last lock of all: the I/O thread reads the link under the clients' lock, which
    // the node mutex comes before.
    mutable std::mutex linkMutex_;
    Client hypervisor_;
    std::atomic<int32_t> nodeId_{-1};
    std::atomic<uint32_t> generation_{0};
    std::map<std::string, NodePoolImpl*> pools_;
    // Peers a "listen?" announced (identifiers without the generation), until they come;
    // the hypervisor announces one per web socket connector.
    static constexpr size_t kMaxAnnounced = 4096;
    std::set<unsigned long long> announced_;
    ConnectorComposite connectors_;
    Outputs outputs_;
    Engine* engine_;
    Node* node_ = nullptr;
    ContextImpl* context_ = nullptr;
    // Opened on the launching or the compute thread, read by GetUrl on any thread.
    mutable std::mutex listenersMutex_;
    std::unique_ptr<ShmConnector> shmConnector_;
    std::unique_ptr<SocketConnector> socketConnector_;
    std::unique_ptr<WebSocketConnector> webSocketConnector_;
    std::thread ioThread_;
    // Read on the compute thread (checkpoint, tickets); replaced by "setId" there too.
    std::unique_ptr<Granting> granting_;
    DelayedEvents delayedEvents_;
    std::unique_ptr<Callbacks> callbacks_;
    std::atomic<bool> usageEnabled_{true};
    bool unowned_ = false;
    std::atomic<bool> hypervisorClosed_{false};
    bool launchedForPool_ = false;
    std::atomic<bool> mayDisconnect_{false};
};

NodeImpl* getImpl(Node const& node);
void deleteNode(Node const& node);

} // namespace ZOK
