// The hypervisor's interpreter: what its engine drives. It routes every message through
// its command tables (local tools and its own events, peers other than web sockets, then
// anyone), keeps its error list and its view of the grid, runs its timers and its "loop"
// tick, launches processes and carries out its stop.
//
// Built here as far as a hypervisor without store or elastic scalability goes: those
// members come with their own code.
// The narrow interfaces it implements (HypervisorInterpreter for the process supervisor
// and launchers, HypervisorHooks for result collectors) are what the lower layers see.
//
// Thread safety: every handler runs on the engine's compute thread. Loop runs on the I/O
// thread and touches only delayedEvents (its own mutex). PublishError and Execute may be
// called from any thread.
#pragma once

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClientToElasticScalabilityNode.h"
#include "ZOKDelayedEvents.h"
#include "ZOKHypervisorErrors.h"
#include "ZOKGraphNode.h"
#include "ZOKHypervisorHooks.h"
#include "ZOKMonitorNode.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKIdSelector.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKMessage.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKPoolResource.h"
#include "ZOKProbes.h"
#include "ZOKRollingUpgrade.h"
#include "ZOKSelectIndex.h"
#include "ZOKStopOptions.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <set>
#include <thread>
#include <utility>
#include <vector>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class AuthenticationClientNode;
class ClientToElasticScalabilityNode;
class ConnectionInfos;
class ConnectorComposite;
struct DirectValidations;
class GridAnswers;
class GridAnswersDeadlines;
class VisitedHypervisors;
class ContextImpl;
class Engine;
class ExternalScaler;
class HypervisorSettingsImpl;
class LoggerNode;
class MonitorNode;
class PoolResource;
class SimulNode;
class StoreHypervisor;
class WebSocketConnector;

// A node of this hypervisor's own that counts as in use: not stopped, not of another
// hypervisor, not internal ("zok."), not of a private pool.
bool isOwnNode(GraphNode const& node);
// What a new node of the pool is expected to take: the criterion's estimates, each of them
// unset (0) taken from the pool.
EstimatedMemory estimatedMemoryOf(Criterion const& criterion, PoolResource const& resource);

class Hypervisor : public NodeInterpreter,
                   public HypervisorInterpreter,
                   public HypervisorHooks,
                   public MonitorReferences {
public:
    static constexpr int kRevision = 427250623;
    // Texts from web sockets above this are refused whole.
    static constexpr size_t kMaxWebSocketText = 65536;
    // The largest message the hypervisor program takes from any peer: status answers and
    // settings are far below it, and a peer announcing more is closed at once.
    static constexpr uint64_t kMaxMessageSize = uint64_t(8) << 20;
    // Bytes of the mapping a stop request's "seed" names: the completion word, then
    // whether a launched process failed.
    static constexpr size_t kStopResultSize = 8;
    // After an idle node was stopped, how long its process may still run unreported.
    static constexpr double kCheckProcessDelaySeconds = 300;
    // Queued selections of "zok." pools one requester may hold.
    static constexpr long long kMaxInternalPending = 1024;
    // A pool whose launches fail this many times within the window is launched no more.
    static constexpr size_t kLaunchFailuresBeforeGivingUp = 5;
    static constexpr double kLaunchFailureWindowSeconds = 60;

    // What the requester of a link is told.
    enum LinkReason { kLinkSucceeded = 1, kLinkFailed = 2, kLinkBusy = 3 };
    // A link still in progress this long after it began is ended as stale; an answered
    // "doLink" waits this long for its "newHypervisorAdded".
    static constexpr double kLinkStaleSeconds = 60;
    // A link's connection that has not opened (ping probe answered) by then has failed.
    static constexpr double kLinkOpenSeconds = 10;
    // How long the embedding object waits for the outcome of its link.
    static constexpr int kLinkAnswerSeconds = 70;
    // What one linked hypervisor can make this one hold.
    static constexpr size_t kMaxDistantNodesPerLink = 100000;
    static constexpr size_t kMaxPoolsPerLink = 10000;

    // Who sent a message, as the command tables see it; a sender may be several.
    enum Sender : unsigned {
        kInternal = 1,   // the hypervisor itself: timers, self-posts, supervisor threads
        kEngine = 2,     // a control input the engine made for the client it concerns
        kLocal = 4,      // a peer of this host that is neither a web socket nor a link
        kLinked = 8,     // a hypervisor that completed the link handshake
        kNode = 16,      // a node registered here
        kWebSocket = 32, // a web-socket client, wherever it is
        kRemote = 64,    // a socket peer of another host
        kAnyone = 127,
        // A local peer with no node record: a tool. Set beside kLocal.
        kLocalTool = 128,
        // What may change what the hypervisor runs, stops or trusts.
        kOperator = kInternal | kLocal | kLinked,
    };
    static unsigned SenderOf(int type, Client const& sender);
    // A local peer without a node record here: one of the operator's tools.
    bool IsLocalTool(Client const& sender) const { return (SenderOf(0, sender) & kLocal) && !GetNode(sender); }

    // The settings are referenced for the interpreter's life.
    Hypervisor(ContextImpl& context, HypervisorSettingsImpl& settings, Engine& engine, ConnectorComposite& connectors);
    ~Hypervisor() override;
    Hypervisor(Hypervisor const&) = delete;
    Hypervisor& operator=(Hypervisor const&) = delete;

    // Runs the engine on this thread until it stops; the stop flags.
    int Run();

    // NodeInterpreter
    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override;
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override;
    // Without authentication configured every message passes; with it, a web-socket client
    // that is not granted yet may register and validate a ticket, and little else.
    bool AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel) override;
    void Loop(double now) override;
    void OnInvalidMessage(int type, Client const& sender, Binary const& payload) override;
    // A linked hypervisor's stop message is read as its "stop" request.
    bool QueuesStopMessages() const override { return true; }

    // HypervisorInterpreter, HypervisorHooks and MonitorReferences
    void PublishError(std::string const& message, bool log) override;
    // Any thread; both read the registry under nodesMutex.
    void Serialize(uint64_t client, BinaryWriter& writer, DisconnectedNode const* node) const override;
    void GetDisconnectedNodeInfos(uint64_t client, uint64_t id, DisconnectedNode& out) const override;
    bool IsRepairCommand(std::string const& command) const override;
    void PushDelayedEvent(JSON::JOStream const& command, double delaySeconds) override;
    Result Execute(std::string const& command, std::string const& redirect, int flags,
                   std::map<std::string, std::string> const& environment, int* status, int* pid, Boxing* box) override;
    using HypervisorInterpreter::Execute;
    ResultsImpl* CreateResults() const override;

    // The node registry. Lookups take no lock; the compute thread alone changes it.
    GraphNode* GetNode(unsigned long long clientId) const override;
    // The record of exactly this client.
    GraphNode* GetNode(Client const& client) const;
    // The record a unique client id ("id", "hostname", "port") names.
    GraphNode* GetNode(JSON::JIStream const& uniqueClientId) const;
    // The first record of pool with that identifier; null for an empty identifier.
    GraphNode* FindByIdentifier(std::string const& pool, std::string const& identifier) const;
    // Every change of a registered record's identifier goes through here.
    void SetNodeIdentifier(GraphNode& node, std::string const& identifier);
    void SerializeUniqueClientId(unsigned long long clientId, JSON::JOStream& out) const override;
    unsigned long long UnserializeUniqueClientId(JSON::JIStream const& json) const;
    void UpdateAutoScalingIfNeeded(GraphNode& node, bool reduced) override;
    void RemovePendingConnection(std::string const& pool, unsigned long long clientId,
                                 Criterion const& criterion) override;
    NodeRegistry const& GetNodes() const { return nodes; }
    int GetLastClientNumber() const { return lastClientNumber; }
    // The client's node leaves (every node behind it for a hypervisor link); the engine
    // forgets the client.
    void ClientRemoved(Client const& client);
    // How each "id?" is traced: a tracer for that requester, pool and criterion, or none.
    using SelectTraceFactory = std::function<std::shared_ptr<SelectTracer>(
        GraphNode const& requester, std::string const& pool, Criterion const& criterion)>;
    void SetSelectTraceFactory(SelectTraceFactory factory) { selectTraceFactory = std::move(factory); }

    // Ready once the authentication sub-process, when one is used, has joined.
    bool IsReady() const;
    // Any thread but the compute thread: waits for IsReady at most the authentication
    // time-out; false, published, when it did not come.
    bool WaitUntilReady();
    // A web-socket client that came through the gate is granted once
    // Client::HasBeenGranted; until then Client::MustBeGranted holds. What it sends while
    // its validation runs is held, up to this many messages.
    static constexpr size_t kMaxUngrantedMessages = 1000;
    // Direct validations whose CAS request runs at once; past it one fails at once.
    static constexpr int kMaxDirectValidations = 512;
    // Internal return code of a validation that timed out.
    static constexpr int kAuthenticationTimedOut = 99;
    // How "init" starts the authentication sub-process.
    static constexpr char const* kAuthenticationCommand = "ZOKHypervisor authentication";
    bool ByIdentifier() const;
    void DeclareCmdLine(std::string const& commandLine);
    // 0 listening now, 1 already, E_FAIL when no port of the range opened.
    Result ListenOnWebSocket(int& port);
    // Any thread but the compute thread: links with that hypervisor as "-linkWith" asks
    // and waits for the outcome (at most kLinkAnswerSeconds): S_OK linked, S_FALSE busy,
    // E_FAIL otherwise.
    Result RequestLink(std::string const& host, int port);
    bool IsLinking() const { return linkAttempt != 0; }

    // A monitoring tool's first "graph" numbers it; its identifier.
    uint64_t NumberMonitor(Client const& monitor);
    // True for a client that may monitor; anyone else is reported and rejected.
    bool IsAuthorizedForMonitoring(Client const& client);
    // The status of this hypervisor for a monitor (keys in byte order).
    Message GetHypervisorInfo(Client const& sender, int distantId, uint64_t monitor, JSON::JIStream const& request);

    // Stop, as a "stop" request asks it (no answer but a refusal's "ERROR: " text).
    void Stop(JSON::JIStream const& request, Channel const& channel, bool fromLocalTool);
    void StopNow();
    // Refused, and published, when the options ask for no own node left and some are.
    bool CanStop(Channel const& channel);
    // Sends every node of this hypervisor (not those of others) the stop message carrying
    // request's options.
    void StopNodes(JSON::JIStream const& request);
    // Whether an own node is still in use; with pools, each such node's pool and a space
    // are appended.
    bool HasNodes(std::string* pools) const;
    void KillProcesses(JSON::JIStream const& request);
    // "status" true freezes, false unfreezes; with a "vmInstanceId" answered "OK" and a
    // freeze ends by itself after the settings' maximum freeze delay.
    void Freeze(JSON::JIStream const& request, Channel const& channel);
    // The elastic-scalability program takes the hypervisor of one VM out of service.
    void FreezeHypervisor(JSON::JIStream const& request);

    // Read by tests and the embeddable object.
    HypervisorErrors const& GetErrors() const { return *errors; }
    HypervisorsInfo const& GetHypervisors() const { return hypervisors; }
    HypervisorIdentifier const& GetIdentifier() const { return identifier; }
    DelayedEvents const& GetDelayedEvents() const { return delayedEvents; }
    bool IsFrozen() const { return frozen; }
    bool IsStopping() const { return stopping; }
    StopOptions const& GetStopOptions() const { return stopOptions; }
    int ProcessFailed() const { return processFailed.load(); }
    std::map<std::string, PoolResource> const& GetPoolResources() const { return poolResources; }
    Boxing const* GetBoxing() const { return boxing.get(); }
    // Null unless the settings enable logging.
    LoggerNode const* GetLoggerNode() const { return loggerNode.get(); }
    // The simulated memory, as the last "getSimulLoad!" gave it.
    void GetRamSimul(int& freeMB, int& totalMB) const
    {
        freeMB = simulFreeMemoryInMB;
        totalMB = simulTotalMemoryInMB;
    }
    // Null until "init" when the settings configure that kind of elastic scalability.
    ClientToElasticScalabilityNode* GetElasticScalabilityClient(bool from0) const
    {
        return from0 ? elasticScalabilityFrom0Client.get() : elasticScalabilityClient.get();
    }
    uint64_t GetScalerCallCount() const { return scalerCallCount; }

    // The external scaler and elastic scalability (ZOKHypervisorElasticScalability.cpp).
    // Asks the scaler for wanted replicas of pool when that moves in the action's
    // direction ("scalein" or "scaleout"); under the test harness a scale-out runs its
    // script once per replica missing instead.
    void CallScaler(int wanted, std::string const& action, std::string const& pool, std::string const& reason,
                    std::string const& podId);
    // A pool of a from-zero group that no hypervisor serves: the from-zero program is
    // asked to start the group.
    void RequestScaleFrom0(std::string const& pool);

    // One message as the command tables see it.
    struct Call {
        Client const& sender;
        JSON::JIStream const& json;
        StringView text;
        Channel& channel;
    };
    using Handler = void (Hypervisor::*)(Call const& call);
    struct Command {
        char const* name;
        unsigned senders;
        Handler handler;
    };

    // A command that needs the sender's node: that node, and whether the message named
    // it with "distant".
    using NodeHandler = void (Hypervisor::*)(Call const& call, GraphNode& node, bool distant);
    struct NodeCommand {
        char const* name;
        NodeHandler handler;
    };

private:
    friend struct HypervisorTables;

    // Registry
    bool CreateNode(JSON::JIStream const& json, Client const& client, Channel& channel, bool fromGate,
                    double authenticationTimeout);
    // Refuses and removes client when pool already holds a node of identifier.
    bool RefusedAsDuplicate(Client const& client, std::string const& pool, std::string const& identifier);
    void CreateNodeEnd(JSON::JIStream const& json, Client const& client, std::string const& pool,
                       GraphNode* preDeclared);
    // credentials, when given, is the object of "credentials".
    void FillForSetId(JSON::JOStream& out, JSON::JIStream const& json, std::string const& pool,
                      unsigned long long clientId, JSON::JOStream const* credentials = nullptr);
    void AddGraphNode(Client const& client, GraphNode* node);
    // The master of a store that a client of this host opened, made when new.
    void InitializeStore(std::string const& name);
    void RemoveGraphNode(NodeRegistry::iterator entry);
    // Out of the registry, and out of namedNodes; under nodesMutex.
    void EraseRecord(NodeRegistry::iterator entry);
    // Adds or drops the record in namedNodes, under its present identifier.
    void IndexIdentifier(GraphNode const& node, bool add);
    // Adds or drops the record in balancers, under each pool it is a balancer of.
    void IndexBalancer(GraphNode const& node, bool add);
    void DecrementNbNodes(GraphNode& node);
    // A launched process's record that nobody will claim leaves; the requests waiting for
    // it are answered first.
    void RemovePreDeclared(GraphNode& node);
    // A launch of pool ended in failure before its process declared itself.
    void LaunchFailed(std::string const& pool);
    void NodeListening(GraphNode& node, JSON::JIStream const& listen);
    void ClientRemoved(JSON::JIStream const& uniqueClientId);
    void ClientRejected(Client const& client, JSON::JIStream const& json);
    void CloseId(Client const& client, JSON::JIStream const& json);
    void CheckClientToRemove(unsigned long long clientId);
    void StopTimeout(GraphNode& node);
    // Selection
    void IdOrDispatchCommand(StringView const& command, JSON::JIStream const& json, GraphNode& requester,
                             bool distant, Channel& channel, Client const& sender);
    void PendingSelect(GraphNode& requester, std::string const& pool, Criterion const& criterion, bool callScaler);
    void ResolvePending(GraphNode& node);
    void Dispatch(GraphNode& node, std::string const& pool, PoolResource* resource);
    PoolResource* GetPoolResource(std::string const& pool);
    void SelectNode(unsigned long long requester, JSON::JIStream const& json, int hypervisorIndex);
    void OnNodeCommand(Call const& call, NodeCommand const& command);
    // The reverse proxy: the operator's mapper for a node's web-socket port, its report
    // ("transmit") or its time-out, and the probe of a configured URL.
    void MapReverseProxy(GraphNode& node, JSON::JIStream const& listen, int port);
    void ProbeReverseProxy(std::string const& url);
    // The record whose web-socket port and private address are the message's "port" and
    // "privateIP".
    GraphNode* FindByWebPort(JSON::JIStream const& json) const;
    void OnTransmit(Call const& call);
    void OnCheckReverseProxyTimeout(Call const& call);
    void OnReverseProxyProbe(Call const& call);
    // Selections in "zok." pools only from this host's peers; others are refused.
    bool MaySelectIn(Call const& call);

    // Provisioning at run time (ZOKHypervisorProvisioning.cpp)
    void AddProvisioning(JSON::JIStream const& request);
    void RemoveEmptyProvisioning(JSON::JIStream const& request);
    void AddProvisioningToMe(JSON::JIStream const& request);
    void RemoveProvisioning(JSON::JIStream const& request);
    void RemoveProvisioningFromMe(std::string const& pool);
    void RemovePoolResource(std::string const& pool, Client const& client);
    // A request's copy, its "group" taken out, to the linked members of group; true when
    // this hypervisor belongs to it too. A group with no member at all is published.
    bool SendToGroup(JSON::JOStream& copy, std::string const& group);
    void SerializeAutoScalingPool(JSON::JOStream& out) const;
    void OnAddProvisioning(Call const& call);
    void OnRemoveProvisioning(Call const& call);
    // Links between hypervisors (ZOKHypervisorLinks.cpp)
    struct LinkRequester {
        Channel channel;     // a tool's, or empty
        uint64_t waiter = 0; // the embedding object's, or 0
    };
    enum LinkStep { kLinkNone, kLinkOpening, kLinkAwaitNewHypervisor, kLinkAwaitDistantNodes };
    struct AnsweredDoLink {
        Client client;
        HypervisorIdentifier origin;
        double time;
    };
    // What one link made this hypervisor hold, and the bounds already reported for it.
    struct LinkHoldings {
        size_t distantNodes = 0;
        size_t pools = 0;
        std::set<std::string> reported;
    };
    struct LinkOpener {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void StartLink(JSON::JIStream const& request, LinkRequester const& requester);
    // Starts opening the connection; false when that host and port can't be linked.
    bool Link(std::string const& host, int port, int mode);
    void AnswerLink(LinkRequester const& requester, std::string const& text);
    void AbortStaleLink();
    void EndLink(std::string const& answer);
    void ExitCreatingLink(int reason);
    void InterruptLink(Client const& client, std::string const& text);
    void RefuseIdentity(Client const& sender, HypervisorIdentifier const& peer);
    // A handshake step out of place: reported, its connection closed unless it is a link
    // or the one of the link in progress.
    void RefuseStep(Call const& call, char const* step);
    bool CheckSettings(JSON::JIStream const& message) const;
    bool CheckCredentials(JSON::JIStream const& message) const;
    bool CheckGridLimits(JSON::JIStream const& message) const;
    bool CheckHypervisorMode(JSON::JIStream const& message) const;
    bool CheckDistantProvisioning(JSON::JIStream const& message) const;
    // The peer in the view and the grid, its link bound; its index, -1 when the view is full.
    int RegisterLink(Call const& call, HypervisorIdentifier const& peer);
    void SendRepairInfos(Client const& client);
    void FillDistantMessage(int number, JSON::JOStream& out);
    void DistantHypervisor(JSON::JIStream const& message, Client const& sender);
    void AddDistantNode(JSON::JIStream const& entry, Client const& sender);
    void LocalRemoveDuplicateIdentifier(GraphNode& distant);
    // Whether a unique client id from link names a record behind that link.
    bool NamesRecordBehind(Client const& link, JSON::JIStream const& uniqueClientId) const;
    void DeclareUnknownPoolResources(std::vector<JSON::JIStream> const& entries, Client const& sender);
    // Makes a declared pool a usage pool here, within the bound of all links together.
    void AddLinkUsagePool(std::string const& name, Client const& sender);
    void CleanPoolResources(Client const& client);
    // Once per link and bound until that link ends.
    void ReportBound(Client const& link, char const* bound);
    // What a lost link leaves behind: its records, pools, monitors and view entry.
    void RemoveLinkRecords(Client const& link);
    void CheckAndRepairLinks();
    void JoinLinkOpeners();
    void OnLink(Call const& call);
    void OnLinkWith(Call const& call);
    void OnLinkOpened(Call const& call);
    void OnLinkTimeout(Call const& call);
    void OnDoLink(Call const& call);
    void OnNewHypervisor(Call const& call);
    void OnNewHypervisorAdded(Call const& call);
    void OnAddDistantNodesToNewHyp(Call const& call);
    void OnAddDistantNode(Call const& call);
    void OnSetDistantNodeIdentifier(Call const& call);
    void OnDeclarePools(Call const& call);
    void OnRemovePool(Call const& call);
    void OnInfos(Call const& call);
    void OnHypStop(Call const& call);
    void OnRemoveLink(Call const& call);
    void OnRepairStatus(Call const& call);
    void OnGrid(Call const& call);

    // Local tools' diagnostics and restart, the probes' report (ZOKHypervisorCheck.cpp)
    void CheckInternals(StringView const& check, Channel const& channel);
    void OnCheckInternals(Call const& call);
    void OnRestart(Call const& call);
    void OnProbes(Call const& call);
    // Tells the probes process, once it has reported, that its hypervisor stops: it ends
    // then, so that a stop waiting for this hypervisor's children does not wait for it.
    void StopProbes();

    void InitBoxing();

    // Creation and scaling (ZOKHypervisorCreation.cpp, ZOKHypervisorScaling.cpp)
    // A selection's target hypervisor before one is chosen.
    static constexpr int kUndecided = -2;
    struct PoolStats {
        int nbNodes = 0;
        int nbAvailableNodes = 0;
    };
    // What a selection does when no node was chosen: ask for a creation, queue or refuse.
    void SelectWithoutNode(StringView const& command, JSON::JIStream const& json, GraphNode& requester,
                           std::string const& pool, Criterion const& criterion, PoolResource* resource,
                           GraphNode* toSetIdentifier, int target);
    void PreDeclareGraphNode(JSON::JIStream const& request, GraphNode* requester, Criterion const& criterion, int pid);
    void ConnectWith(JSON::JIStream const& json, Client const& client);
    // request to the hypervisor of that index as "dispatch", its answers to a
    // DispatchResults; back here 0.5 s later when it cannot be sent.
    void ForwardDispatch(JSON::JOStream request, VisitedHypervisors const& visited, int target);
    static constexpr double kDispatchRetrySeconds = 0.5;
    // The deadline of a collector of linked hypervisors' answers.
    void WatchDeadline(GridAnswers const& answers);
    // output to the hypervisor that owns the client json names under key: this one's own
    // input, or the link to it.
    void SendToHypervisor(char const* key, JSON::JIStream const& json, JSON::JOStream const& output);
    void SendAutoScalingError(JSON::JIStream const& origin, std::string const& pool, Criterion const& criterion,
                              Result rc);
    bool CheckEstimatedMemoryOverride(GraphNode const* selected, PoolResource const* resource,
                                      Criterion const& criterion);
    bool CheckEstimatedLocalHypervisorLoad(PoolResource const* resource, EstimatedMemory memory);
    bool IsTenantLimited(GraphNode const& requester) const;
    Result Scale(std::string const& identifier, PoolResource& resource, std::string const& pool,
                 JSON::JIStream const& request, Criterion const& criterion, GraphNode& requester);
    // The one place a node process of a pool starts.
    Result DoScaling(PoolResource& resource, Criterion const& criterion, std::string const& pool,
                     JSON::JIStream const& request, GraphNode* requester);
    void LaunchNodes();
    void AskScalingConsensus(std::string const& identifier, std::string const& pool, JSON::JIStream const& request,
                             GraphNode& requester);
    void ExitScaling();
    // The consensus's end: "doScaling" pushed when granted, else the origin told.
    void EndScalingVote(JSON::JIStream const& request, bool granted, int nbByTenant, int nbByTenantByUser);
    void UpdateLocalTimeOnReceive(uint64_t time);
    bool OkForScaling(Client const& sender, uint64_t time) const;
    // The answer to a "scale?": the advanced clock, "ok" when granted, the tenant's counts.
    void AnswerVote(JSON::JIStream const& vote, Channel const& channel, bool granted);
    // A node of this hypervisor has the vote's pool and name.
    bool HoldsLocally(JSON::JIStream const& vote) const;
    void ComputeLocalHypervisorStatsPerPool(std::map<std::string, PoolStats>& stats, std::string const& pool) const;
    // The replicas a pool should have under process services: its local nodes, its pending
    // requests and the available nodes it misses (toLaunch).
    int GetWantedReplicas(PoolResource const& resource, std::map<std::string, PoolStats>& stats,
                          std::string const& pool, int& toLaunch);
    // caller + " (minAvail=…, avail=…, nodes=…, pending=…, toLaunch=…)".
    std::string ScaleOutReason(char const* caller, PoolResource const& resource, PoolStats const& local,
                               std::string const& pool, int toLaunch);
    LoadInfo ComputeLoad();
    void GetNbNodes(std::string const& user, std::string const& tenant, int& byTenant, int& byTenantByUser) const;
    void GetNbNodesPerPool(JSON::JOStream& out) const;
    void Answer(Channel const& channel, JSON::JOStream const& json);
    // "The hypervisor rejects the message: " with the command's name, never its content.
    void Reject(StringView const& name);
    // A web-socket client's message above kMaxWebSocketText: published, the client
    // rejected; true then.
    bool RefuseOversized(Client const& sender, size_t size);

    // The authentication gate and its events (ZOKHypervisorAuthentication.cpp)
    // Records a validation's result (infos owned from here on, null for a refusal);
    // true when the client was granted.
    bool AuthenticationAnswer(ConnectionInfos* infos, Client const& client, std::string const& keyfortUrl,
                              std::string const& serviceUrl, std::string const& ticket, int code);
    // The "credentials" object of an answer, or the registry lookup started; false when the
    // lookup could not start. credentials stays empty without authentication.
    bool StreamCredentialsIfThereAre(JSON::JOStream& credentials, Client const& client, bool fromGate,
                                     std::string const& pool, JSON::JIStream const& createNode);
    bool RetrieveServicesURLAsync(bool fromGate) const;
    std::string FindTenant(Client const& client, JSON::JIStream const& message) const;
    // " from a node '<pool>'" for a client with a record, else empty.
    std::string GetPoolNameForAMessage(Client const& client) const;
    // "rejectUnauthenticatedByTimeout" for the client, that many seconds from now.
    void ArmGrantDeadline(Client const& client, double timeoutSeconds);
    // The message held while the client's validation runs, or dropped past the bound.
    void HoldUngranted(Client const& client, Channel& channel, Binary const& payload);
    // Rejects and closes a client that failed its authentication; monitored, when not
    // empty, is the message the monitoring record quotes.
    void RejectUngranted(Client const& client, StringView const& monitored);
    // The CAS request of a direct validation, on a worker; its answer comes back as
    // "authenticationAnswer".
    void ValidateDirectly(Client const& client, std::string const& keyfortUrl, std::string const& serviceUrl,
                          std::string const& ticket, double timeoutSeconds);
    // The connected client an authentication event names, while it still must be granted.
    Client UngrantedClientOf(JSON::JIStream const& event) const;
    // The workers still running post nothing more.
    void DetachDirectValidations();
    void OnAuthTimeout(Call const& call);
    void OnRegistryTimeout(Call const& call);
    void OnRejectUnauthenticatedByTimeout(Call const& call);
    void OnAuthenticationAnswer(Call const& call);
    void OnRegistryAnswer(Call const& call);
    void OnSecretStored(Call const& call);
    void OnSecretAsked(Call const& call);

    // Local table
    void OnExecute(Call const& call);
    void OnLocalGraph(Call const& call);
    void OnListenOnWebSocket(Call const& call);
    void OnSettings(Call const& call);
    void OnInit(Call const& call);
    void OnLoop(Call const& call);
    void OnPingNode(Call const& call);
    void OnProcessEnd(Call const& call);
    void OnClose(Call const& call);
    void OnMaxFreezeDelay(Call const& call);
    void OnCheckProcess(Call const& call);
    void OnDoScaling(Call const& call);
    void OnScalingVotes(Call const& call);
    void OnScale(Call const& call);
    void OnRetryDispatch(Call const& call);
    void OnAnswersDeadline(Call const& call);
    void OnResolvedHypervisor(Call const& call);
    void OnCheckDispatchEnd(Call const& call);
    void OnCheckDispatch(Call const& call);
    void OnResolveHypervisor(Call const& call);
    void OnGetSimulLoad(Call const& call);
    // The simulated-load client, and in simulation mode 2 the simulation server.
    void LaunchSimul();
    // Peers other than web sockets
    void OnStop(Call const& call);
    void OnStopDelayed(Call const& call);
    void PostStopDelayed(JSON::JIStream const& request);
    void OnStopTimeout(Call const& call);
    void OnKillProcesses(Call const& call);
    void OnFreeze(Call const& call);
    void OnFreezeHypervisor(Call const& call);
    void OnStopAnswer(Call const& call);
    // {"_":"stopAnswer","okToStop": ok} to the elastic-scalability program, when it runs.
    void AnswerStop(bool ok);
    void OnDeployCanary(Call const& call);
    void OnGetPrivateIP(Call const& call);
    void OnCheckTimeout(Call const& call);
    void OnAnswerAutoScalingError(Call const& call);
    void OnConnectWith(Call const& call);
    // Anyone
    void OnCreateNode(Call const& call);
    void OnClientClosed(Call const& call);
    void OnClientRejected(Call const& call);
    void OnCloseId(Call const& call);
    void OnId(Call const& call);
    void OnDispatch(Call const& call);
    void OnGraph(Call const& call);
    void OnStopMonitoring(Call const& call);
    void OnStoreGet(Call const& call);
    void OnAddMonitoringUsers(Call const& call);
    void OnRemoveMonitoringUsers(Call const& call);
    // The request to every linked hypervisor, their answers to results, which completes
    // at once when there is none and at the latest at its deadline.
    void AskLinks(GridAnswers* results, JSON::JOStream& request);
    // "distantId" as a linked hypervisor gives it; 0 from anyone else.
    static int DistantId(Call const& call);
    // The monitor a link names in call: false when it does not sit behind that link.
    bool DistantMonitor(Call const& call, uint64_t& monitor) const;
    // Ends a monitor of this hypervisor here and on every linked one.
    void EndLocalMonitor(uint64_t monitor);
    // A plain text message to every node of this hypervisor.
    void EmitText(Message const& message);
    void OnNbHypervisors(Call const& call);
    void OnRevision(Call const& call);
    void OnPublishError(Call const& call);
    void OnLoad(Call const& call);
    void OnNbOfNodesPerPool(Call const& call);
    void OnUsage(Call const& call);
    void OnAddUsage(Call const& call);
    void OnElasticScalability(Call const& call);
    void OnDispatchElasticScalability(Call const& call);
    void OnDispatchElasticScalabilityAnswer(Call const& call);
    void OnElasticScalabilityFrom0(Call const& call);
    void OnRequestScaleFrom0(Call const& call);
    // Rolling upgrade (ZOKHypervisorRollingUpgrade.cpp)
    // "elasticScalability" "-rollingUpgrade": started here, then on every linked hypervisor.
    void StartRollingUpgrade(Call const& call);
    void OnRollingUpgradeStart(Call const& call);
    void OnRollingUpgradeScale(Call const& call);
    void OnRollingUpgradeStatus(Call const& call);
    // Elastic scalability
    // The companion's pool among the settings' own pools, with its command line.
    void SetupElasticScalability(bool byIdentifier, bool from0);
    Result LaunchElasticScalability(bool from0);
    // The loop's part: the load to the companion when due, or its selection again.
    void RefreshElasticScalability(double time);
    // The companion's node for a client, and where it runs.
    GraphNode* FindCompanion(bool from0, ScalabilityLocation& location) const;
    // The history of each client for a status answer that asks for it.
    void SerializeScalability(JSON::JOStream& out) const;
    // Node commands
    void OnWebAdded(Call const& call, GraphNode& node, bool distant);
    void OnWebRemoved(Call const& call, GraphNode& node, bool distant);
    void OnPong(Call const& call, GraphNode& node, bool distant);
    void OnConnect(Call const& call, GraphNode& node, bool distant);
    void OnListen(Call const& call, GraphNode& node, bool distant);
    void OnSelect(Call const& call, GraphNode& node, bool distant);
    void OnConnected(Call const& call, GraphNode& node, bool distant);
    void OnChooseHypervisor(Call const& call, GraphNode& node, bool distant);
    void OnIsPoolProvisionable(Call const& call, GraphNode& node, bool distant);
    void OnIsPoolDistant(Call const& call, GraphNode& node, bool distant);
    void OnUnserializeId(Call const& call, GraphNode& node, bool distant);
    void OnProxyValidate(Call const& call, GraphNode& node, bool distant);
    // The nodes' entries of a status answer: for a monitor, only this hypervisor's own
    // nodes and their web clients.
    void SerializeNodes(JSON::JOStream& out, bool details, bool skipInternal, bool monitor);

    // Members, in the order their construction and destruction need.
    mutable std::mutex nodesMutex;
    ContextImpl& context;
    HypervisorSettingsImpl* settings;
    Engine& engine;
    Client internalClient;
    ConnectorComposite& connectors;
    std::unique_ptr<WebSocketConnector> webSocketConnector;
    // The pool "zok.local.logger" of this hypervisor's processes; launched by "init".
    std::unique_ptr<LoggerNode> loggerNode;
    // In simulation mode; launched by "init".
    std::unique_ptr<SimulNode> simulNode;
    std::unique_ptr<MonitorNode> monitorNode;
    std::unique_ptr<HypervisorErrors> errors;
    // The masters of the stores this host's clients opened; made by the first.
    std::unique_ptr<StoreHypervisor> storeHost;
    HypervisorsInfo hypervisors;
    DelayedEvents delayedEvents;
    // Shared with the collectors, which may outlive the interpreter in the engine's queue.
    std::shared_ptr<GridAnswersDeadlines> answersDeadlines;
    std::map<std::string, PoolResource> poolResources;
    HypervisorIdentifier identifier;
    unsigned stopSeed = 0;
    std::atomic<int> processFailed{0};
    int lastClientNumber = 0;
    StopOptions stopOptions;
    int scalingState = 0; // 0 idle, 1 waiting for votes, 2 creating
    uint64_t lamportClock = 0;
    uint64_t scalingRequestTime = ~uint64_t(0);
    // Votes of others held back while this hypervisor's own vote or creation goes on; at
    // most one per link.
    struct DeferredVote {
        JSON::JOStream message;
        Channel channel;
        unsigned long long link;
    };
    std::vector<DeferredVote> deferredScalingRequests;
    bool frozen = false;
    bool stopping = false;
    bool monitoring = false;
    bool monitoringUsersChanged = false;
    // The nodes were told "monitorMessages" since the internal monitoring node started.
    bool monitorAnnounced = true;
    int repairTick = 0;
    uint32_t startTime = 0;
    uint64_t lastSecretTime = 0;
    std::string commandLine;
    Channel restartRequesterChannel;
    // The link in progress (linkAttempt 0: none), on the compute thread alone.
    uint64_t linkAttempt = 0;
    uint64_t lastLinkAttempt = 0;
    LinkStep linkStep = kLinkNone;
    LinkRequester linkRequester;
    HypervisorIdentifier linkTarget;
    int linkMode = 0;
    Client linkPeer;
    double linkStartTime = 0;
    // 1 answering a fast-repair "doLink", 2 linking for a reverse fast repair.
    int linkState = 0;
    std::vector<AnsweredDoLink> answeredDoLinks;
    std::map<int, LinkHoldings> linkHoldings;
    // The usage pools that links declared; they stay when their links end.
    std::set<std::string> linkUsagePools;
    // The openers' threads and what they opened, by attempt.
    std::mutex linkOpenersMutex;
    std::list<LinkOpener> linkOpeners;
    // Set once the hypervisor ends: the connects still waiting give up.
    std::atomic<bool> linkOpenersAbandon{false};
    std::map<uint64_t, Client> openedLinks;
    // The embedding object's waits for their links' outcomes.
    std::mutex linkWaitersMutex;
    std::condition_variable linkWaitersChanged;
    uint64_t lastLinkWaiter = 0;
    std::map<uint64_t, std::string> linkWaiters;
    // The probes process, as its last report came; whether a stop was accepted since.
    Client probesClient;
    bool stopAccepted = false;
    // The version a canary deployment runs: the hypervisors that run it stay unfrozen.
    std::string canaryVersion;
    Cpu cpu;
    // Keeps the previous sample: the status answer gives the rates since it.
    NetworkUsage networkUsage;
    std::shared_ptr<Boxing> boxing;
    std::map<std::string, int> pendingConnectionsByPool;
    // The client of the authentication sub-process, when the settings use one; started by
    // "init".
    std::unique_ptr<AuthenticationClientNode> authenticationClient;
    // Per client, what it sent while its validation ran: header and payload, in order; and
    // whether its validation runs, which a further ticket waits for.
    struct Ungranted {
        bool validating = false;
        std::vector<std::pair<uint64_t, Binary>> held;
    };
    std::map<Client, Ungranted> ungrantedMessages;
    // Shared with the direct validations' workers, which may outlive the interpreter.
    std::shared_ptr<DirectValidations> directValidations;
    // Created by "init" when configured; destroyed before the engine's other users.
    std::unique_ptr<ClientToElasticScalabilityNode> elasticScalabilityClient;
    std::unique_ptr<ClientToElasticScalabilityNode> elasticScalabilityFrom0Client;
    // Who asked an action forwarded to the hypervisor of the companion.
    Channel elasticScalabilityRequesterChannel;
    // The rolling upgrade's way to the from-zero client, the links and the delayed events.
    class RollingUpgradeOutputs : public RollingUpgrade::Outputs {
    public:
        explicit RollingUpgradeOutputs(Hypervisor& owner) : hypervisor(owner) {}
        bool IsProgramConnected() const override;
        void SendToProgram(JSON::JOStream const& message) override;
        void SendToLinked(JSON::JOStream& message) override;
        void SendToGroup(JSON::JOStream& message, std::string const& group) override;
        void Schedule(JSON::JOStream const& event, double due) override;

    private:
        Hypervisor& hypervisor;
    };
    RollingUpgradeOutputs rollingUpgradeOutputs{*this};
    RollingUpgrade rollingUpgrade; // bound by "init"
    std::map<std::string, int> scalerReplicasByPool;
    uint64_t scalerCallCount = 0;
    std::unique_ptr<ExternalScaler> scaler; // made by the first request
    double simulCpuLoad = 0;
    int simulFreeMemoryInMB = 0;
    int simulTotalMemoryInMB = 0;
    // Per pool, the recent failed launches; a pool whose launches keep failing is launched
    // no more until its provisioning changes.
    struct LaunchFailures {
        std::vector<double> times;
        bool suspended = false;
    };
    std::map<std::string, LaunchFailures> launchFailures;
    bool usageBoundReported = false;
    // The URLs whose reverse-proxy probe runs now.
    std::set<std::string> probedUrls;

    NodeRegistry nodes;
    // The client identifiers of the records that have an identifier, by pool and
    // identifier, in registry order: duplicate checks find them without a walk.
    std::map<std::pair<std::string, std::string>, std::set<unsigned long long>> namedNodes;
    // Kept by the records themselves while they are in the registry.
    SelectIndex selectIndex;
    // The client identifiers of the records that asked to be connected to every node of a
    // pool, by pool: a node of another hypervisor is offered to them alone.
    std::map<std::string, std::set<unsigned long long>> balancers;
    IdSelector selector;
    SelectTraceFactory selectTraceFactory;
};

// "calc (identifier:a, index:7)": how monitoring lines name a node.
std::string toFullname(std::string const& pool, std::string const& identifier, unsigned long long clientId);

} // namespace ZOK
