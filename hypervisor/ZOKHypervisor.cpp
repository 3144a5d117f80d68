/*
 * Runs one hypervisor: texts delivered by the engine become handler calls, and the handlers change
 * the node records, links, timers, child processes and the state of a stop. Run queues "init" and
 * "loop", then hands control to the engine. OnText classifies the sender, parses the text and
 * looks the name up in three tables, then among the node commands. Timed work waits in
 * delayedEvents and comes back as ordinary messages. A stop leads from Stop to StopNow, after
 * which OnText heeds two messages of the hypervisor itself.
 */
#include "ZOKHypervisor.h"

#include "ZOKAuthenticationClientNode.h"
#include "ZOKBinaryWriter.h"
#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKBinaryWriter.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKDisconnectedNode.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKExternalScaler.h"
#include "ZOKFileMapping.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKInputCache.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKLoggerNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKMonitorNode.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeSettings.h"
#include "ZOKPoolResource.h"
#include "ZOKPortsRange.h"
#include "ZOKProcess.h"
#include "ZOKRecorder.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKGridAnswers.h"
#include "ZOKSimulNode.h"
#include "ZOKStoreHypervisor.h"
#include "ZOKUsage.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>

namespace ZOK {

// The command tables, compared in this order: what local tools and the hypervisor itself
// say, what any peer but a web socket says, then what anyone says. Each row names the
// senders it accepts; any other sender is refused and reported.
struct HypervisorTables {
    using H = Hypervisor;
    // Accepts a local peer whether or not it has a node record; kToolOnly is the narrower choice,
    // refused to a local peer that registered a node.
    static constexpr unsigned kTool = H::kLocal;
    // A local tool and never a node registered here: what runs programs, changes pools or
    // probes the internals.
    static constexpr unsigned kToolOnly = H::kLocalTool;
    // What a node may be: a peer of this host or another, or a web socket.
    static constexpr unsigned kPeer = H::kLocal | H::kRemote | H::kWebSocket;

    // Offered to internal and local senders alone; for others the search goes on in the next
    // tables. This is how "graph" from a local peer reaches OnLocalGraph while the same name from
    // a remote one reaches OnGraph.
    static constexpr H::Command kLocal[] = {
        {"execute", kToolOnly | H::kInternal, &H::OnExecute},
        {"graph", kTool, &H::OnLocalGraph},
        {"listenOnWebSocket", kToolOnly, &H::OnListenOnWebSocket},
        // The operator's reverse-proxy mapper reports here.
        {"transmit", kToolOnly, &H::OnTransmit},
        // The settings may hold secrets: for tools, never a node.
        {"settings?", kToolOnly, &H::OnSettings},
        {"init", H::kInternal, &H::OnInit},
        {"loop", H::kInternal, &H::OnLoop},
        {"pingNode", H::kInternal, &H::OnPingNode},
        {"processEnd", H::kInternal, &H::OnProcessEnd},
        {"checkProcess", H::kInternal, &H::OnCheckProcess},
        {"doScaling", H::kInternal, &H::OnDoScaling},
        {"retryDispatch", H::kInternal, &H::OnRetryDispatch},
        {"scalingVotes", H::kInternal, &H::OnScalingVotes},
        {"answersDeadline", H::kInternal, &H::OnAnswersDeadline},
        {"resolvedHypervisor", H::kInternal, &H::OnResolvedHypervisor},
        {"checkDispatchEnd", H::kInternal, &H::OnCheckDispatchEnd},
        // Pushed by the simulated-load client.
        {"getSimulLoad!", H::kInternal, &H::OnGetSimulLoad},
        {"close", H::kInternal, &H::OnClose},
        {"maxFreezeDelay", H::kInternal, &H::OnMaxFreezeDelay},
        // They reach the other hypervisors with the next "infos".
        {"addMonitoringUsers", kToolOnly, &H::OnAddMonitoringUsers},
        {"removeMonitoringUsers", kToolOnly, &H::OnRemoveMonitoringUsers},
        {"checkTimeout", H::kInternal, &H::OnCheckTimeout},
        {"checkReverseProxyTimeout", H::kInternal, &H::OnCheckReverseProxyTimeout},
        {"reverseProxyProbe", H::kInternal, &H::OnReverseProxyProbe},
        {"checkInternals", kToolOnly, &H::OnCheckInternals},
        // A restart waiting for a link comes back from the hypervisor itself.
        {"restart", kToolOnly | H::kInternal, &H::OnRestart},
        {"probes", kToolOnly, &H::OnProbes},
        {"deployCanary", kToolOnly, &H::OnDeployCanary},
        // The embedding object's link, and the outcome of a link's opening.
        {"linkWith", H::kInternal, &H::OnLinkWith},
        {"linkOpened", H::kInternal, &H::OnLinkOpened},
        {"linkTimeout", H::kInternal, &H::OnLinkTimeout},
        // The authentication gate's outcomes: its timers and the answers of its workers and
        // of the authentication client.
        {"authTimeout", H::kInternal, &H::OnAuthTimeout},
        {"registryTimeout", H::kInternal, &H::OnRegistryTimeout},
        {"rejectUnauthenticatedByTimeout", H::kInternal, &H::OnRejectUnauthenticatedByTimeout},
        {"authenticationAnswer", H::kInternal, &H::OnAuthenticationAnswer},
        {"registryAnswer", H::kInternal, &H::OnRegistryAnswer},
        // The cloud secret program delivers the service secret.
        {"secret!", kToolOnly, &H::OnSecretStored},
    };
    // A web socket skips this table. A name found here and in no later table is then rejected as
    // known, not reported as unknown.
    static constexpr H::Command kNoWebSocket[] = {
        // Tools, the hypervisors linked with it and its embedding program: never a node.
        {"stop", kToolOnly | H::kLinked | H::kInternal, &H::OnStop},
        {"stopDelayed", H::kInternal, &H::OnStopDelayed},
        {"stopTimeout", H::kInternal, &H::OnStopTimeout},
        {"killProcesses", kToolOnly | H::kInternal, &H::OnKillProcesses},
        {"freeze", kToolOnly | H::kLinked | H::kInternal, &H::OnFreeze},
        // The elastic-scalability client pushes it as the hypervisor's own input.
        {"freezeHypervisor", kToolOnly | H::kInternal, &H::OnFreezeHypervisor},
        // The end of a forwarded freeze, for the elastic-scalability program.
        {"stopAnswer", H::kInternal, &H::OnStopAnswer},
        {"getPrivateIP", H::kOperator, &H::OnGetPrivateIP},
        // Hypervisors forward them to the members of a group.
        {"addProvisioning", kToolOnly | H::kLinked | H::kInternal, &H::OnAddProvisioning},
        {"removeProvisioning", kToolOnly | H::kLinked | H::kInternal, &H::OnRemoveProvisioning},
        {"answerAutoScalingError", H::kInternal | H::kLinked, &H::OnAnswerAutoScalingError},
        {"connectWith", H::kInternal | H::kLinked, &H::OnConnectWith},
        {"requestScaleFrom0", H::kInternal | H::kLinked, &H::OnRequestScaleFrom0},
        {"rollingUpgradeStart", H::kLinked, &H::OnRollingUpgradeStart},
        // The upgrade's own timer: never from a link or a tool.
        {"rollingUpgradeScale", H::kInternal, &H::OnRollingUpgradeScale},
        {"rollingUpgradeStatus", H::kLinked, &H::OnRollingUpgradeStatus},
        // The grid: its bookkeeping from local tools, the handshake from any peer but a
        // web socket (each step checks its connection), the rest from links alone.
        {"link", kToolOnly | H::kInternal, &H::OnLink},
        {"grid", kToolOnly | H::kInternal, &H::OnGrid},
        {"repairStatus", kToolOnly | H::kInternal, &H::OnRepairStatus},
        {"doLink", H::kLocal | H::kRemote | H::kLinked, &H::OnDoLink},
        {"newHypervisor", H::kLocal | H::kRemote, &H::OnNewHypervisor},
        {"newHypervisorAdded", H::kLocal | H::kRemote, &H::OnNewHypervisorAdded},
        {"addDistantNodesToNewHyp", H::kLinked, &H::OnAddDistantNodesToNewHyp},
        {"infos", H::kLinked, &H::OnInfos},
        {"hypStop", H::kLinked, &H::OnHypStop},
        {"removeLink", H::kLinked, &H::OnRemoveLink},
        {"declarePools", H::kLinked, &H::OnDeclarePools},
        {"removePool", H::kLinked, &H::OnRemovePool},
        {"addDistantNode", H::kLinked, &H::OnAddDistantNode},
        {"setDistantNodeIdentifier", H::kLinked, &H::OnSetDistantNodeIdentifier},
        {"scale?", H::kLinked, &H::OnScale},
        {"checkDispatch", H::kLinked, &H::OnCheckDispatch},
        {"resolveHypervisor", H::kLinked, &H::OnResolveHypervisor},
        // For the nodes of "zok.local.credentials" alone: the handler names anyone else.
        {"secret?", H::kLocal | H::kRemote, &H::OnSecretAsked},
    };
    // This table is offered to all kinds of sender, so the senders column alone decides who may
    // use a row.
    static constexpr H::Command kMain[] = {
        {"createNode", kPeer, &H::OnCreateNode},
        {"clientClosed", H::kEngine | H::kLinked, &H::OnClientClosed},
        {"clientRemoved", kPeer | H::kLinked, &H::OnClientClosed},
        {"clientRejected", kPeer | H::kLinked, &H::OnClientRejected},
        {"closeId", kPeer | H::kLinked, &H::OnCloseId},
        // With "status" no node is needed; without, it is a node command.
        {"id!", kPeer | H::kLinked, &H::OnId},
        {"dispatch", H::kInternal | H::kLinked, &H::OnDispatch},
        {"graph", H::kAnyone, &H::OnGraph},
        {"stopMonitoring", H::kAnyone, &H::OnStopMonitoring},
        {"storeGet", H::kAnyone, &H::OnStoreGet},
        {"nbHypervisors", H::kAnyone, &H::OnNbHypervisors},
        {"revision", H::kAnyone, &H::OnRevision},
        {"publishError", H::kAnyone, &H::OnPublishError},
        {"load?", H::kAnyone, &H::OnLoad},
        {"nbOfNodesPerPool?", H::kAnyone, &H::OnNbOfNodesPerPool},
        {"usage?", H::kAnyone, &H::OnUsage},
        {"usage!", kPeer, &H::OnAddUsage},
        {"elasticScalability", H::kOperator, &H::OnElasticScalability},
        {"dispatch_elasticScalability", H::kLinked, &H::OnDispatchElasticScalability},
        {"dispatch_elasticScalability_answer", H::kLinked, &H::OnDispatchElasticScalabilityAnswer},
        {"elasticScalabilityFrom0", H::kOperator, &H::OnElasticScalabilityFrom0},
    };
    // Commands that need the sender's node: with no node registered they come from an
    // unknown sender.
    static constexpr H::NodeCommand kNodeCommands[] = {
        {"id!", &H::OnConnected},
        {"webAdded", &H::OnWebAdded},
        {"webRemoved", &H::OnWebRemoved},
        {"pong", &H::OnPong},
        {"connect?", &H::OnConnect},
        {"listen!", &H::OnListen},
        {"id?", &H::OnSelect},
        {"chooseHypervisor", &H::OnChooseHypervisor},
        {"isPoolSelectable", &H::OnIsPoolProvisionable},
        {"isPoolProvisionable", &H::OnIsPoolProvisionable},
        {"isPoolDistant", &H::OnIsPoolDistant},
        {"unserializeId", &H::OnUnserializeId},
        {"proxyValidate", &H::OnProxyValidate},
    };

    template <typename Row, size_t N>
    static Row const* Find(Row const (&table)[N], StringView const& name)
    {
        // The first match wins, so a second row of the same name in one table would never be
        // reached.
        for (Row const& row : table)
            if (name == StringView(row.name))
                return &row;
        return nullptr;
    }
};

namespace {

double now() { return getCurrentTime(); }

// The answers to "hypStop", ignored: the engine stops once every linked hypervisor has
// ended its answers or its link was lost.
class HypResults : public Results {
public:
    explicit HypResults(Engine& engine) : Results(engine), engine_(engine) {}
    Result Join() override
    {
        // The stop timer may have stopped the engine before the last peer ended its answers.
        if (!engine_.IsStopped())
            engine_.Stop();
        return S_OK;
    }

private:
    Engine& engine_;
};

std::string withText(char const* head, StringView const& text) { return head + quoteReceived(text); }


} // namespace

// Gives one flag, so the order of the tests decides where several fit: a linked hypervisor on the
// same host counts as kLinked, not kLocal, and needs rows that name kLinked. kLocalTool is not
// given here; OnText adds it after looking for a node record.
unsigned Hypervisor::SenderOf(int type, Client const& sender)
{
    if (type == kMessageControl)
        return kEngine;
    if (sender.IsInternal())
        return kInternal;
    if (sender.IsHypervisor())
        return kLinked;
    if (sender.IsWebSocket())
        return kWebSocket;
    return sender.IsLocal() ? kLocal : kRemote;
}

// Sets up the state the handlers use, but handles no message: the engine starts in Run. A negative
// port is raised to 0 before it is converted to unsigned, where it would wrap to a huge number.
Hypervisor::Hypervisor(ContextImpl& contextImpl, HypervisorSettingsImpl& settingsImpl, Engine& engineRef,
                       ConnectorComposite& connectorsRef)
    : context(contextImpl), settings(&settingsImpl), engine(engineRef), internalClient(Client::Internal()),
      connectors(connectorsRef),
      identifier(settingsImpl.privateIP, static_cast<unsigned>(std::max(0, contextImpl.GetHypervisorPort())))
{
    unsigned sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    startTime = sec;
    Log::HypervisorCreation(identifier.Stringify(), kRevision);
    answersDeadlines = std::make_shared<GridAnswersDeadlines>();
    // Balanced by the Release on the last line of the destructor, since the settings are read
    // until then.
    settings->AddRef();
    // Clients are numbered here ("setId"): a peer renaming itself would move its own
    // registry key under the registry's feet.
    engine.RefusePeerClaims();
    if (settings->UseElasticScalability())
        SetupElasticScalability(ByIdentifier(), false);
    if (settings->UseElasticScalabilityFrom0())
        SetupElasticScalability(true, true);
    // The hypervisor works on its own copy: members and boxes are added to it, while the settings
    // keep the configured pools, which the status answer lists.
    poolResources = settings->autoScalingPools;
    for (auto& [name, pool] : poolResources) {
        pool.AddHypervisor(internalClient);
        if (settings->distantPools.count(name))
            PublishError("The keys distant and launcher are mutually exclusive, fix the pool: " + name, true);
    }
    monitorNode = std::make_unique<MonitorNode>(engine, *this);
    errors = std::make_unique<HypervisorErrors>();
    hypervisors.Add(identifier, settings->group, settings->vmInstanceId, settings->vmInstanceNumber,
                    settings->simulMode == 2);
    // Index 0 is this hypervisor itself, which matches the 0 used as hypervisor part when local
    // clients are numbered.
    hypervisors.SetHypervisor(0, internalClient, JSON::JIStream());
    hypervisors.SetExpBackoff(settings->loopPeriodInSeconds);
    hypervisors.SetMaxRepairCount(settings->maxRepairCount);
    hypervisors.SetMonitoringUsers(settings->GetMonitoringUsers());
    if (settings->UseBoxing())
        InitBoxing();
    if (settings->IsLoggerEnabled())
        loggerNode = std::make_unique<LoggerNode>(settings->GetLoggerSettings());
    if (settings->AuthenticationWithSubProcess())
        authenticationClient = std::make_unique<AuthenticationClientNode>(
            *new NodeImpl("zok.local.hypervisor", NodeSettings(), true), &engine);
}

// Boxes do nothing on this platform; the calls say what a platform with process groups
// and limits is asked to do.
void Hypervisor::InitBoxing()
{
    int const flags = settings->boxingFlags;
    boxing = std::make_shared<Boxing>("_internals_", nullptr, 0, 0, flags);
    // One error text runs through the setup: a step is tried only while it is still empty, so the
    // first failure is the one published.
    std::string error;
    boxing->DefaultInit(settings->hardMemoryLimitInMBForProvisioning, settings->cpuLimitForProvisioning,
                        settings->cpuLimitForInternalsZOK, error);
    int const self = static_cast<int>(getPid());
    if (error.empty() && (flags & HypervisorSettingsImpl::kBoxingCpu))
        boxing->RegisterController("cpu,cpuacct", self, error);
    if (error.empty() && (flags & HypervisorSettingsImpl::kBoxingMemory))
        boxing->RegisterController("memory", self, error);
    if (!error.empty()) {
        PublishError("Impossible to initialize process boxing. The hypervisor " + error, true);
        // Without this object the hypervisor runs on unboxed: a later Execute that asks for the
        // hypervisor's box gets a null pointer.
        boxing.reset();
        return;
    }
    for (auto& [name, pool] : poolResources) {
        // rfind from position 0 can match only at the start, so this is a prefix test. It comes
        // first: a companion pool shares the internals' box even if it has memory limits of its
        // own. Other pools get a box of their own name when either limit is set, and share
        // "_users_" when both are 0.
        std::string const box = name.rfind(kCompanionPool, 0) == 0 ? std::string("_internals_")
                                : pool.GetHardMemoryLimitInMB() || pool.GetHardMemoryLimitInMBForPool()
                                    ? name
                                    : std::string("_users_");
        pool.UseBoxing(box, boxing, flags, error);
        if (!error.empty()) {
            PublishError("Error initializing process boxing with pool " + name + ". The hypervisor " + error, true);
            // Cleared so that the failure of one pool is not published again for the next one,
            // whose setup is still tried.
            error.clear();
        }
    }
}

Hypervisor::~Hypervisor()
{
    // Their threads post to this hypervisor: they end first.
    scaler.reset();
    DetachDirectValidations();
    if (authenticationClient) {
        // The status callback is removed before the stop, so that stopping does not call into a
        // hypervisor under destruction. The join then waits for the node to end before it is
        // deleted.
        authenticationClient->UnregisterOnStatusChange();
        authenticationClient->Stop();
        authenticationClient->GetImpl()->Join();
        authenticationClient.reset();
    }
    elasticScalabilityFrom0Client.reset();
    elasticScalabilityClient.reset();
    JoinLinkOpeners();
    if (loggerNode) {
        // Its files get what it holds when it is deleted.
        loggerNode->Stop();
        loggerNode->GetImpl()->Join();
        loggerNode.reset();
    }
    // Its node reads the registry; the recording is written as the hypervisor ends.
    monitorNode->Shutdown();
    // The children end with their hypervisor: none outlives its "stopped".
    context.Stop(true);
    simulNode.reset();
    // The map holds plain pointers, so the records are deleted by hand, and both maps are cleared
    // at once to leave no dangling entry behind.
    for (auto& [client, node] : nodes) {
        (void)client;
        delete node;
    }
    nodes.clear();
    namedNodes.clear();
    // PublishError tests this pointer, so a message published during the rest of the destruction
    // still reaches the context and the log.
    errors.reset();
    monitorNode.reset();
    storeHost.reset();
    webSocketConnector.reset();
    poolResources.clear();
    if (boxing)
        boxing->Clean();
    Log::HypervisorDestruction(identifier.Stringify());
    settings->Release();
}

int Hypervisor::Run()
{
    // Pushed ahead of "loop", because the tick uses what OnInit launches, such as the
    // simulated-load client.
    engine.PushInput(Message("{\"_\":\"init\"}"));
    engine.PushInput(Message("{\"_\":\"loop\"}"));
    // A time-out of 0 or less turns pinging off; OnPingNode applies the same test before it
    // schedules the next round.
    if (settings->pingTimeoutInSeconds > 0)
        delayedEvents.Add("pingNode", now() + settings->pingTimeoutInSeconds);
    engine.Start(this, "Hypervisor");
    engine.Execute(*this, nullptr);
    // A seed of 0 means that no tool waits for a stop result. The size check below also keeps the
    // two writes inside the mapping.
    if (stopSeed != 0) {
        FileMapping mapping;
        // Only a stop-result mapping: anything else of that name is left alone.
        if (mapping.Open(context, stopSeed) && mapping.GetSize() == kStopResultSize) {
            auto* words = static_cast<std::atomic<int32_t>*>(mapping.GetBuffer());
            // The result goes in before the flag, so that a reader who sees 1 in the first word
            // finds the failure value already in the second.
            words[1].exchange(processFailed.load());
            words[0].exchange(1);
        }
    }
    return static_cast<int>(stopOptions.GetFlags());
}

// ---- Dispatch

Result Hypervisor::OnBinary(int, Client const& sender, Binary const& payload, Channel&)
{
    // Between hypervisors binary messages are monitoring records, for the local monitors.
    if (sender.IsHypervisor() && monitorNode)
        monitorNode->EmitBinary(payload, true);
    return 1;
}

Result Hypervisor::OnText(int type, Client const& sender, StringView const& text, Channel& channel)
{
    unsigned const kind = SenderOf(type, sender);
    // The client's own kind: the engine re-tags some of a web client's commands as its own.
    if (RefuseOversized(sender, text.Size()))
        return 1;
    JSON::JIStream json;
    if (!json.Parse(text)) {
        PublishError(withText("The hypervisor received an invalid message: ", text), true);
        return 1;
    }
    // A stop message gets its name from its type, whatever its text says, and then passes the same
    // table checks as a text command.
    StringView const name = type == kMessageStop ? StringView("stop") : commandName(json);
    // From here on other messages are dropped without an error. "timeoutForStop" has no row in the
    // tables and is handled only here, which works because StopNow sets the flag before it adds
    // that timer.
    if (stopping) {
        // Only the hypervisor's own timer and close end a stop under way.
        if (kind & kInternal) {
            if (name == StringView("timeoutForStop"))
                engine.Stop();
            else if (name == StringView("close"))
                engine.Close(nullptr);
        }
        return 0;
    }
    Call const call{sender, json, text, channel};
    // Indexed like rows: whether each table is open to this kind of sender. The two arrays must
    // keep the same order.
    bool const offered[] = {(kind & (kInternal | kLocal)) != 0, !(kind & kWebSocket), true};
    Command const* const rows[] = {HypervisorTables::Find(HypervisorTables::kLocal, name),
                                   HypervisorTables::Find(HypervisorTables::kNoWebSocket, name),
                                   HypervisorTables::Find(HypervisorTables::kMain, name)};
    // Tells a name refused to this sender from one that does not exist. "settings?" from a remote
    // peer is found in a table not offered to it, so it ends as rejected, not as unknown.
    bool known = false;
    for (size_t t = 0; t < 3; ++t) {
        if (!rows[t])
            continue;
        known = true;
        if (!offered[t])
            continue;
        // A tool is a local peer without a node record; looked up only where a row asks.
        unsigned const who =
            (kind & kLocal) && (rows[t]->senders & kLocalTool) && !GetNode(sender) ? kind | kLocalTool : kind;
        // The first offered table that holds the name settles the matter; a refusal does not go on
        // to the next. For instance, "settings?" from a local peer with a node record lacks the
        // tool flag and is rejected here.
        if (!(rows[t]->senders & who)) {
            Reject(name);
            return 0;
        }
        // Through a local: GCC's bounds check misreads an array index inside a call
        // through a member pointer.
        Handler const handler = rows[t]->handler;
        (this->*handler)(call);
        return 0;
    }
    if (known) {
        Reject(name);
        return 0;
    }
    if (NodeCommand const* row = HypervisorTables::Find(HypervisorTables::kNodeCommands, name))
        OnNodeCommand(call, *row);
    else
        PublishError(withText("The hypervisor received an unknown message: ", text), true);
    return 0;
}

void Hypervisor::OnNodeCommand(Call const& call, NodeCommand const& command)
{
    // With "distant" the message is about a node behind a link, so the record is looked up from
    // that object; otherwise it is the sender's own. The handler is told which, as the same
    // handler serves both.
    bool const distant = call.json.Exist("distant");
    // Nodes of other hypervisors are described only by the links to them, each of its own.
    if (distant && !NamesRecordBehind(call.sender, call.json.ReadObject("distant"))) {
        Reject(StringView(command.name));
        return;
    }
    GraphNode* node = distant ? GetNode(call.json.ReadObject("distant")) : GetNode(call.sender);
    if (!node) {
        // Two cases without a record are passed over in silence: a sender already closed, whose
        // messages may outlast its record, and "proxyValidate" from a client that has been
        // granted.
        if (!call.sender.IsClosed() && !(command.name == std::string("proxyValidate") && call.sender.HasBeenGranted()))
            PublishError(withText("The hypervisor received a message from an unknown sender: ", call.text), true);
        return;
    }
    NodeHandler const handler = command.handler;
    (this->*handler)(call, *node, distant);
}

void Hypervisor::Reject(StringView const& name)
{
    PublishError("The hypervisor rejects the message: " + quoteReceived(name), true);
}

bool Hypervisor::RefuseOversized(Client const& sender, size_t size)
{
    // A text of exactly the limit passes, and senders other than web sockets have no limit here.
    // OnText asks before parsing, so an oversized text is neither parsed nor quoted in an error.
    if (size <= kMaxWebSocketText || !sender.IsWebSocket())
        return false;
    PublishError("The hypervisor received an oversized message from websocket", true);
    sender.Reject();
    return true;
}

void Hypervisor::OnInvalidMessage(int, Client const&, Binary const& payload)
{
    // An invalid input may be sliced: it is joined before it is quoted.
    BinarySlice const joined(payload);
    PublishError(withText("The hypervisor received an invalid message: ",
                           StringView(joined.GetData(), static_cast<unsigned long>(joined.GetSize()))),
                 true);
}

// Timed events that are due become engine inputs, so their handlers are reached through OnText
// like those of other messages, with the hypervisor as sender.
void Hypervisor::Loop(double time) { delayedEvents.Push(time, engine); }

void Hypervisor::Answer(Channel const& channel, JSON::JOStream const& json) { channel.AnswerText(json.ToMessage()); }

// ---- Errors, timers, launches

void Hypervisor::PublishError(std::string const& message, bool log)
{
    context.PublishError(message);
    if (log)
        Log::Error(message);
    // The constructor publishes errors before this list exists, and the destructor deletes it
    // early. Such a message goes to the context and, if asked, to the log.
    if (!errors)
        return;
    // The list is changed here only inside compute. From elsewhere the text returns as a
    // "publishError" message, whose handler adds it. That message carries no "from" flag, so the
    // handler does not publish or log the same text a second time.
    if (engine.IsInsideCompute()) {
        errors->Add(message);
        return;
    }
    JSON::JOStream post;
    post.Add("_", "publishError");
    post.Add("message", StringView(message));
    engine.PushInput(post.ToMessage());
}

void Hypervisor::PushDelayedEvent(JSON::JOStream const& command, double delaySeconds)
{
    // The caller gives a delay, whereas delayedEvents keeps points in time on the clock of now().
    delayedEvents.Add(command, now() + delaySeconds);
}

ResultsImpl* Hypervisor::CreateResults() const { return new ResultsImpl(engine); }

bool Hypervisor::ByIdentifier() const
{
    return settings->GetElasticScalabilityVersion() > 3 || settings->vmInstanceNumber == -1 ||
           settings->vmInitialCount == 0;
}

void Hypervisor::DeclareCmdLine(std::string const& line) { commandLine = line; }

Result Hypervisor::Execute(std::string const& command, std::string const& redirect, int flags,
                           std::map<std::string, std::string> const& environment, int* status, int* pid, Boxing* box)
{
    // The values that stand when the command is empty: nothing is launched, the error text is
    // published and the caller gets E_FAIL with pid -1.
    LaunchResult result("can't execute ''", -1, kLaunchFailedStatus);
    Result rc = E_FAIL;
    if (!command.empty()) {
        // A box given by the caller wins. Flag 32 asks for the hypervisor's own box, which is null
        // when boxing is off. The 34 passed by OnInit is 32 + 2 and so includes it.
        if (!box && (flags & 32))
            box = boxing.get();
        std::map<std::string, std::string> launched = environment;
        // The launched program logs to this hypervisor, whatever its caller asked.
        if (loggerNode)
            launched["ZOKLOG"] = "hypervisor";
        result = context.Launch(command, redirect, launched, flags, &engine, box, nullptr);
    }
    // Three outcomes: an error text, a command that was not found, and a launch that took place.
    // The last returns S_OK even if its status is not 0; that status sets processFailed, which Run
    // writes into the stop result.
    if (!result.GetError().empty()) {
        PublishError("The hypervisor " + result.GetError(), true);
    } else if (result.GetStatus() == kLaunchFailedStatus) {
        PublishError("The hypervisor can't execute '" + command + "'\nIt was not found in the $PATH: " +
                         getEnvAsString("PATH"),
                     true);
    } else {
        if (result.GetStatus() != 0)
            processFailed.exchange(1);
        rc = S_OK;
    }
    if (status)
        *status = result.GetStatus();
    if (pid)
        *pid = result.GetPid();
    if (monitorNode)
        monitorNode->Monitor("Execute: " + command, rc);
    return rc;
}

Result Hypervisor::ListenOnWebSocket(int& port)
{
    // Filled in before the early return, so that a caller who asks while the hypervisor already
    // listens learns the port in use, which the first success stored in the settings.
    port = settings->webSocketPort;
    if (webSocketConnector)
        return 1;
    // A fixed port comes first, then the configured range, then 2097. With a port of -1 and a
    // range set, the ports of that range are tried in turn.
    std::string const range = port != -1                       ? std::to_string(port)
                              : !settings->webSocketRange.empty() ? settings->webSocketRange
                                                                  : std::string("2097");
    PortsRange ports(range);
    // GetPort gives the next candidate and -1 when none is left. A port that cannot be opened is
    // passed over, and an error is published only when the whole range failed.
    for (int p = ports.GetPort(); p != -1; p = ports.GetPort()) {
        port = p;
        WebSocketConnector* connector =
            WebSocketConnector::Create(port, !settings->certificate.empty(), settings->onlyLocalConnection);
        if (!connector)
            continue;
        // Stored so that later answers and the status report the port really opened, not the
        // configured -1.
        settings->webSocketPort = port;
        webSocketConnector.reset(connector);
        connectors.Add(*connector);
        return S_OK;
    }
    PublishError("The hypervisor can't listen on these websocket ports: [" + range + "]", true);
    return E_FAIL;
}

// ---- Local table

void Hypervisor::OnExecute(Call const& call)
{
    std::string const executable = call.json.ReadStringView("executable").ToString();
    Result rc = Execute(executable, call.json.ReadStringView("filename").ToString(), call.json.ReadInteger("flags"));
    // A launch that worked sends nothing back, even when "answer" is set; silence therefore means
    // success to the tool.
    if (failed(rc) && call.json.ReadBoolean("answer"))
        call.channel.AnswerText(Message("ERROR: Executable not found '" + executable + "'"));
}

void Hypervisor::OnLocalGraph(Call const& call)
{
    JSON::JOStream out;
    out.Add("revision", kRevision);
    std::vector<JSON::JOStream> links;
    hypervisors.FillLinks(links);
    out.Add("links", links);
    // A local tool sees every node with its channels, internal pools left out.
    SerializeNodes(out, true, true, false);
    out.Add("group", StringView(settings->group));
    if (lastSecretTime != 0)
        out.Add("lastSecret", static_cast<unsigned long long>(lastSecretTime));
    identifier.Serialize(out);
    if (settings->Authentication())
        hypervisors.SerializeMonitoringUsers(out);
    if (settings->simulMode == 2)
        out.Add("simulController", true);
    if (call.json.ReadBoolean("scalability"))
        SerializeScalability(out);
    Answer(call.channel, out);
}

void Hypervisor::OnListenOnWebSocket(Call const& call)
{
    int port = -1;
    // The result is not needed: whether the connector exists says it all. A request made while the
    // hypervisor already listens is thus answered with success.
    ListenOnWebSocket(port);
    if (!call.json.ReadBoolean("answer"))
        return;
    std::string const number = std::to_string(settings->webSocketPort);
    call.channel.AnswerText(Message(webSocketConnector ? "Listening on websocket port '" + number + "'"
                                                       : "ERROR: WebSocket port already used '" + number + "'"));
}

void Hypervisor::OnSettings(Call const& call) { call.channel.AnswerText(Message(settings->GetRawFile())); }

void Hypervisor::OnInit(Call const&)
{
    if (Recorder::IsActive()) {
        monitorNode->StartRecorder(context);
        monitorAnnounced = false;
    }
    if (settings->UseElasticScalability())
        LaunchElasticScalability(false);
    if (settings->UseElasticScalabilityFrom0())
        LaunchElasticScalability(true);
    rollingUpgrade.Init(&rollingUpgradeOutputs, &hypervisors, settings);
    // The node registers with this hypervisor, which is why it starts here and not before:
    // its "createNode" is answered once this returns. A failed start published why.
    if (loggerNode)
        loggerNode->GetImpl()->ExecuteAsync(context, loggerNode->GetImpl(), nullptr);
    if (authenticationClient) {
        authenticationClient->Start(context);
        Execute(kAuthenticationCommand, std::string(), 34);
    }
    if (settings->simulMode != 0)
        LaunchSimul();
    // The probes run as a respawned child in the hypervisor's box; the path is one word.
    if (settings->HasProbes())
        Execute("ZOKHypervisor probes \"\" " + quoteArgument(settings->GetFilePath()), std::string(), 34);
    // The settings launch through this callback, so a failure is published by Execute as usual and
    // the program gets the same logging variable as the others.
    if (settings->authentication)
        settings->authentication->AuthenticationWithCASSecret(
            [this](std::string const& command, std::string const& output, int flags) {
                return Execute(command, output, flags);
            });
}

// One tick of the hypervisor. The load is refreshed before "infos" is built so that peers get
// current figures, and the nodes are checked before LaunchNodes. The next tick is scheduled at the
// very end, so a tick does not start while another is at work.
void Hypervisor::OnLoop(Call const& call)
{
    int const harness = settings->TestHarnessWatchPid();
    // Under a test harness the hypervisor ends with the watched process. The children are stopped
    // first, because _exit runs no destructor that would do it. A pid of 0 or less means there is
    // nothing to watch.
    if (harness > 0 && !isProcessAlive(harness)) {
        context.Stop(true);
        _exit(0);
    }
    double const time = now();
    if (settings->simulMode == 1 && simulNode) {
        JSON::JOStream question;
        question.Add("_", "getSimulLoad?");
        question.Add("totalMemoryInMB", settings->simulTotalMemoryInMB);
        question.Add("pid", static_cast<int>(getPid()));
        question.Add("pids", context.GetPids());
        simulNode->Send(question);
    }
    // The first tick, pushed by Run, has no "expected" and skips the test. Later: expected at 105,
    // run at 112 with a tolerance of 5, a delay of 7 seconds is published.
    double const expected = call.json.ReadDouble("expected");
    if (expected != 0 && time - expected > settings->maxDelayedTimeInSeconds)
        PublishError("Hypervisor loop delayed by " + std::to_string(static_cast<long long>(time - expected)) +
                         " seconds",
                     true);
    hypervisors.UpdateInfo(ComputeLoad());
    RefreshElasticScalability(time);
    hypervisors.ClearLinks(time);
    // The count includes this hypervisor, so 1 means that there is nobody to tell.
    if (hypervisors.Size(std::string()) > 1) {
        JSON::JOStream infos;
        infos.Add("_", "infos");
        infos.Add("fromLoop", true);
        hypervisors.SerializeLoadInfo(infos);
        hypervisors.SerializeKnownLinks(infos);
        if (settings->Authentication() && monitoringUsersChanged)
            hypervisors.SerializeMonitoringUsers(infos);
        // Sent plainly: its answers would only be ignored, and a silent peer would hold
        // their handlers.
        hypervisors.SendText(engine, infos);
        if (!settings->InZnt())
            hypervisors.CheckHypervisors(engine, time, *this);
    }
    // A link that never ends would hold "restart" and "removeLink" for ever.
    if (linkAttempt != 0 && time - linkStartTime > kLinkStaleSeconds)
        AbortStaleLink();
    // Cleared after "infos" was built, so that a change of the users since the last tick goes out
    // with this one and not again with the next.
    monitoringUsersChanged = false;
    // Records may leave while others dispatch: the walk is over the identifiers.
    std::vector<unsigned long long> ids;
    for (auto const& [client, node] : nodes)
        ids.push_back(node->GetClientId());
    for (unsigned long long id : ids) {
        // Looked up afresh, because an earlier round of this loop may have deleted the record.
        if (GraphNode* node = GetNode(id)) {
            node->CheckCriterionTimeout(time);
            node->CheckSoftMemoryLimit(this);
            node->Dispatch(*this, nullptr);
        }
    }
    LaunchNodes();
    // A frozen or stopping hypervisor repairs no links. The tick counter rests too, so after a
    // freeze the count goes on from where it was.
    if (!stopping && !frozen) {
        if (Grid::CountRepairTick(repairTick, hypervisors.Size(std::string())))
            CheckAndRepairLinks();
    }
    // The period is added to the time read when the tick began, so the work done in a tick does
    // not lengthen the period.
    JSON::JOStream next;
    next.Add("_", "loop");
    next.Add("expected", time + settings->loopPeriodInSeconds);
    delayedEvents.Add(next, time + settings->loopPeriodInSeconds);
}

void Hypervisor::OnPingNode(Call const&)
{
    for (auto const& [client, node] : nodes) {
        (void)node;
        client.Ping();
    }
    if (settings->pingTimeoutInSeconds > 0)
        delayedEvents.Add("pingNode", now() + settings->pingTimeoutInSeconds);
}

void Hypervisor::OnProcessEnd(Call const& call)
{
    // The number in the message is the address of the process record. That is why the table admits
    // the hypervisor's own messages alone: a number from another sender would be used as a
    // pointer.
    auto* record = reinterpret_cast<Process::Data*>(static_cast<uintptr_t>(call.json.ReadUint64("data")));
    if (!record)
        return;
    // Taken from the record before it is handed to the context together with the request for its
    // status.
    bool const repair = IsRepairCommand(record->command);
    int pid = -1;
    int const rc = context.GetProcessStatusAndPid(*record, pid, *this, settings->loopPeriodInSeconds);
    if (repair) {
        // The end of a repair run only allows the next one. Its status does not count as a failed
        // process, and nothing below applies to it.
        hypervisors.RepairingGrid(false);
        return;
    }
    if (rc != 0)
        processFailed.exchange(1);
    if (pid > 0) {
        // A launched node that ended before it declared itself: its requesters wait no more
        // when it failed. Ended well, it may have handed over to a process that still
        // claims the record, within the pool's time-out.
        for (auto const& [client, node] : nodes) {
            (void)client;
            // Only a local record still waiting for its node matches. A node that has declared
            // itself is not removed here because its process ended.
            if (node->GetPid() != pid || node->IsDistant() || !node->IsPreDeclared())
                continue;
            // Without this, a later process that is given the same number could be taken for this
            // record.
            node->RemovePid();
            PoolResource const* resource = GetPoolResource(node->GetPool());
            // The record stays for the pool's time-out when the process ended with 0, so that a
            // successor can claim it; "checkTimeout" then looks at it again. With no time-out, or
            // after a failure, it is removed at once.
            if (rc == 0 && resource && resource->GetTimeoutInSeconds() > 0) {
                delayedEvents.Add("checkTimeout", node->GetClientId(), now() + resource->GetTimeoutInSeconds());
                break;
            }
            if (rc != 0)
                LaunchFailed(node->GetPool());
            RemovePreDeclared(*node);
            // The walk must end here, since removing the record may change the map it runs over.
            break;
        }
    }
    Log::ProcessEnd(pid, rc);
    delayedEvents.Remove("checkProcess", pid);
    // Completes a stop that Stop left open while children were running: the end of the last one
    // calls StopNow. Without such a stop pending, the end of a child changes nothing here.
    if ((stopOptions.Delayed() || stopOptions.WaitProcesses()) && !context.HasProcess())
        StopNow();
}

void Hypervisor::LaunchSimul()
{
    simulNode = std::make_unique<SimulNode>(*new NodeImpl(SimulNode::kPoolName, NodeSettings(), true), engine);
    // A failed start published why; the client then stays without a server.
    simulNode->GetImpl()->ExecuteAsync(context, simulNode->GetImpl(), nullptr);
    if (settings->simulMode == 2)
        Execute("ZOKHypervisor execute " + std::to_string(context.GetHypervisorPort()) + " ZOKSimulServerNode",
                std::string(), 34);
}

namespace {

// Into 32 bits, where the wrap of a plain conversion would turn a huge load into a small one.
int clampToInt(long long value)
{
    // For example 5000000000 becomes 2147483647, where a plain conversion gives 705032704.
    return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

} // namespace

void Hypervisor::OnGetSimulLoad(Call const& call)
{
    if (settings->simulMode != 1)
        return;
    long long const total = call.json.ReadInt64("totalMemoryInMB");
    long long const used = call.json.ReadInt64("usedMemoryInMB");
    long long freeMB = 0;
    // With 16000 in total and 4000 used, 12000 is free. The subtraction can exceed the range
    // upwards only for a negative used value, and downwards only for a positive one, so the sign
    // of used tells which limit to take.
    if (__builtin_sub_overflow(total, used, &freeMB))
        freeMB = used < 0 ? LLONG_MAX : LLONG_MIN;
    simulCpuLoad = call.json.ReadDouble("cpuLoad");
    simulTotalMemoryInMB = clampToInt(total);
    simulFreeMemoryInMB = clampToInt(freeMB);
}

void Hypervisor::LaunchFailed(std::string const& pool)
{
    LaunchFailures& failures = launchFailures[pool];
    double const time = now();
    // Failures older than the window go first, so that rare ones spread over a long time do not
    // add up to a suspension.
    std::erase_if(failures.times, [time](double at) { return time - at > kLaunchFailureWindowSeconds; });
    failures.times.push_back(time);
    // Once suspended, further failures are still recorded but the error is not published again.
    if (failures.suspended || failures.times.size() < kLaunchFailuresBeforeGivingUp)
        return;
    failures.suspended = true;
    PublishError("The processes of pool '" + pool + "' failed " + std::to_string(kLaunchFailuresBeforeGivingUp) +
                     " times in " + std::to_string(static_cast<int>(kLaunchFailureWindowSeconds)) +
                     " seconds before declaring themselves: the hypervisor launches no more of them until the "
                     "pool's provisioning changes",
                 true);
}

void Hypervisor::OnClose(Call const&) { engine.Close(nullptr); }

void Hypervisor::OnMaxFreezeDelay(Call const&)
{
    PublishError("Unfreeze hypervisor because it was frozen for too long.", true);
    frozen = false;
}

// ---- Stop

void Hypervisor::OnStop(Call const& call)
{
    Stop(call.json, call.channel, !(SenderOf(0, call.sender) & kLinked));
}

bool Hypervisor::CanStop(Channel const& channel)
{
    // Without this option, connected nodes do not prevent a stop.
    if (!stopOptions.OnlyIfNoNodes())
        return true;
    std::string pools;
    if (!HasNodes(&pools))
        return true;
    std::string const text = "Hypervisor not stopped as there is still Nodes connected to it ( " + pools + ").";
    PublishError(text, true);
    // A stop may come without a channel to answer on; the refusal is published in both cases.
    if (channel.GetImpl())
        channel.AnswerText(Message("ERROR: " + text));
    return false;
}

void Hypervisor::StopNodes(JSON::JIStream const& request)
{
    JSON::JOStream copy(request);
    // It names the tool's stop-result mapping: a node that knew it could write a result.
    copy.Delete("seed");
    for (auto const& [client, node] : nodes) {
        (void)client;
        // Nodes of other hypervisors are left running: this stop concerns the local ones.
        if (!node->IsDistant())
            node->SendStop(copy);
    }
}

void Hypervisor::Stop(JSON::JIStream const& request, Channel const& channel, bool fromLocalTool)
{
    // CanStop reads the options from the member, so the new ones must be set before it is asked.
    // The copy is what a refusal puts back.
    StopOptions const before = stopOptions;
    stopOptions.SetFlags(request.ReadUint32("stopOptions")).SetTimeout(request.ReadUint32("delayedTimeout"));
    if (!CanStop(channel)) {
        // A refused stop leaves nothing behind: a later end of the last child must not
        // stop the hypervisor on its behalf.
        stopOptions = before;
        return;
    }
    // Set before the nodes are told to stop, and it also keeps OnLoop from repairing links while
    // the stop waits.
    frozen = true;
    Log::HypervisorFreeze("Freeze hypervisor by Stop()");
    StopNodes(request);
    stopAccepted = true;
    StopProbes();
    // Only a local tool waits on a stop result; a linked hypervisor's seed is ignored.
    if (fromLocalTool)
        stopSeed = request.ReadUint32("seed");
    if (unsigned const wait = request.ReadUint32("waitProcessesTimeout"); wait != 0)
        delayedEvents.Add("killProcesses", now() + wait);
    // A delayed stop ends at once when no node is left. Otherwise "stopDelayed" asks again at
    // intervals, and "stopTimeout" is the upper bound that kills what remains and stops.
    if (stopOptions.Delayed()) {
        if (!HasNodes(nullptr)) {
            StopNow();
            return;
        }
        PostStopDelayed(request);
        delayedEvents.Add("stopTimeout", now() + stopOptions.Timeout());
        return;
    }
    // If the stop is to wait for children and some still run, nothing happens here; OnProcessEnd
    // calls StopNow after the last of them.
    if (!stopOptions.WaitProcesses() || !context.HasProcess())
        StopNow();
}

void Hypervisor::PostStopDelayed(JSON::JIStream const& request)
{
    // The request is copied whole, so that each repetition carries the same options as the first.
    JSON::JOStream again(request);
    again.Add("_", "stopDelayed");
    PushDelayedEvent(again, settings->InZnt() ? 1 : 10);
}

void Hypervisor::StopNow()
{
    // Set first: from here OnText ignores further commands, a second stop included. The two
    // pending stop timers are then of no use and are removed.
    stopping = true;
    // The hypervisor's own timers are kept under no client.
    unsigned long long const own = ClientId::From(0, ClientId::kInvalid);
    delayedEvents.Remove("stopDelayed", own);
    delayedEvents.Remove("stopTimeout", own);
    // The upper bound for waiting on the peers. Normally HypResults stops the engine earlier, when
    // the last of them has ended its answers.
    delayedEvents.Add("timeoutForStop", now() + (settings->InZnt() ? 0 : 10));
    // With no linked hypervisor to tell, nothing is waited for.
    if (hypervisors.Size(std::string()) <= 1) {
        engine.Stop();
        return;
    }
    JSON::JOStream stop;
    stop.Add("_", "hypStop");
    identifier.Serialize(stop);
    // "timeoutForStop" ends the stop of one whose peers do not all answer.
    Multiplexer multiplexer(new HypResults(engine));
    hypervisors.SendText(multiplexer, engine, stop);
}

void Hypervisor::OnStopDelayed(Call const& call)
{
    if (HasNodes(nullptr))
        PostStopDelayed(call.json);
    else
        StopNow();
}

void Hypervisor::OnStopTimeout(Call const& call)
{
    // The processes are killed before the stop, because "killProcesses" would no longer be handled
    // once StopNow has run.
    KillProcesses(call.json);
    StopNow();
}

void Hypervisor::OnKillProcesses(Call const& call) { KillProcesses(call.json); }

void Hypervisor::KillProcesses(JSON::JIStream const& request)
{
    // An empty set selects all pools. That is the case for the timers that Stop adds,
    // "killProcesses" and "stopTimeout", whose messages name none.
    std::set<std::string> pools;
    for (VEXUnicodeString const& pool : request.ReadStrings("pools"))
        pools.insert(pool.ConvertToNarrow());
    // A set, because several records may name the same process, which is then killed once. The
    // pids are gathered first so that no process is killed during the walk over the nodes.
    std::set<int> pids;
    for (auto const& [client, node] : nodes)
        if (!node->IsDistant() && client.IsLocal() && (pools.empty() || pools.count(node->GetPool())))
            pids.insert(node->GetPid());
    for (int pid : pids) {
        // The pid a node declared is only a hint: only a process this hypervisor launched
        // itself, and still supervises, is killed.
        std::string name;
        if (pid > 0 && getProcessName(pid, name) && context.KillProcess(pid))
            PublishError("The hypervisor force killed the process " + name + " (pid=" + std::to_string(pid) + ")",
                         true);
    }
}

void Hypervisor::OnGetPrivateIP(Call const& call) { call.channel.AnswerText(Message(settings->privateIP)); }

// ---- Anyone


void Hypervisor::OnId(Call const& call)
{
    if (!call.json.Exist("status")) {
        // Row 0 must stay "id!": the row is taken by its position, not by its name.
        OnNodeCommand(call, HypervisorTables::kNodeCommands[0]);
        return;
    }
    // A node ends its own selection; a link relays the end of one made through it.
    GraphNode* node = GetNode(ClientId::From(call.json));
    GraphNode const* own = GetNode(call.sender);
    // A sender that is not a link must have a record, and the message must name that very record.
    // An identifier that matches no record is therefore refused too, except from a link, where it
    // is ignored below.
    if (!(SenderOf(0, call.sender) & kLinked) && (!own || own != node)) {
        Reject(StringView("id!"));
        return;
    }
    if (node)
        node->RemovePendingConnection(call.json.ReadStringView("pool").ToString(),
                                      Constraint::UnSerialize(call.json), "disconnected");
}

int Hypervisor::DistantId(Call const& call)
{
    // Read from a link's message only. A client that writes a "distantId" itself gets 0 here and
    // is treated as a direct requester.
    return call.sender.IsHypervisor() ? call.json.ReadInteger("distantId") : 0;
}

bool Hypervisor::DistantMonitor(Call const& call, uint64_t& monitor) const
{
    // A link names only the monitors that sit behind it: not a client of this hypervisor,
    // of another link, or of a hypervisor unknown here.
    monitor = UnserializeUniqueClientId(call.json);
    // Compares the hypervisor part of both numbers: a link whose part is 3 may name monitors with
    // part 3 and no others.
    return ClientId::GetHypervisorId(monitor) == ClientId::GetHypervisorId(call.sender.Get());
}

// Serves both ends of a request. A direct one is passed on to the links, and their answers come
// back through MonitorResults; a forwarded one gets this hypervisor's status alone, which keeps it
// from circling through the grid.
void Hypervisor::OnGraph(Call const& call)
{
    if (!monitorNode || !IsAuthorizedForMonitoring(call.sender))
        return;
    int const distantId = DistantId(call);
    uint64_t monitor = call.sender.Get();
    if (distantId != 0 && !DistantMonitor(call, monitor))
        return;
    // A sender without a number gets one now, since the other hypervisors know a monitor by that
    // number alone.
    if (distantId == 0 && monitor == ClientId::From(0, 0))
        monitor = NumberMonitor(call.sender);
    Message status = GetHypervisorInfo(call.sender, distantId, monitor, call.json);
    if (distantId != 0) {
        call.channel.AnswerText(status);
        return;
    }
    JSON::JOStream forward(call.json);
    // Tells the peers which monitor asked. They need it to keep apart monitors of the same
    // hypervisor, and a later "stopMonitoring" names the same one.
    SerializeUniqueClientId(monitor, forward);
    AskLinks(new MonitorResults(engine, answersDeadlines, call.channel, std::move(status)), forward);
}

void Hypervisor::AskLinks(GridAnswers* results, JSON::JOStream& request)
{
    Multiplexer multiplexer(results);
    // An empty result means that no link took the request, so no answer will come and the
    // collector completes at once. Otherwise it gets its deadline, without which a silent peer
    // could hold the requester.
    if (hypervisors.SendText(multiplexer, engine, request).empty())
        results->Complete();
    else
        WatchDeadline(*results);
}

uint64_t Hypervisor::NumberMonitor(Client const& monitor)
{
    // Incremented before use, so that 0, the mark of a client without a number, is not handed out
    // by the first call.
    uint64_t const id = ClientId::From(0, ++lastClientNumber);
    monitor.Set(id);
    // Its end stops its monitoring, whenever it comes.
    engine.GetInputCache().StoreOnDisconnect(monitor, toHeader(false, kMessageStoreOnDisconnect),
                                             toBinary("{\"_\":\"stopMonitoring\"}"));
    return id;
}

bool Hypervisor::IsAuthorizedForMonitoring(Client const& client)
{
    if (!client.NeedAuthorizedForMonitoring())
        return true;
    // May be null. A client that needs the authorisation and has no connection information is
    // refused, and named "NA" in the error.
    ConnectionInfos const* infos = client.GetConnectionInfos();
    if (infos && hypervisors.IsAuthorizedForMonitoring(infos->CASUser())) {
        client.AuthorizeMonitoring();
        return true;
    }
    PublishError("Unauthorized monitoring access by '" + (infos ? infos->CASUser() : std::string("NA")) + "'", true);
    // Rejected alone, its connection would stay open while the engine holds it.
    ClientRemoved(client);
    client.Reject();
    return false;
}

void Hypervisor::OnStopMonitoring(Call const& call)
{
    if (!monitorNode)
        return;
    uint64_t monitor = call.sender.Get();
    // The end of a direct monitor is passed on to the links. A forwarded end stops here, after the
    // check that the link may name that monitor.
    if (DistantId(call) == 0) {
        EndLocalMonitor(monitor);
        return;
    }
    if (!DistantMonitor(call, monitor))
        return;
    monitorNode->Remove(monitor);
    monitoring = monitorNode->Stop(monitor);
}

void Hypervisor::EndLocalMonitor(uint64_t monitor)
{
    JSON::JOStream forward;
    forward.Add("_", "stopMonitoring");
    SerializeUniqueClientId(monitor, forward);
    // The peers are told by number, as they keep this monitor under the identifier that "graph"
    // gave them.
    hypervisors.SendText(engine, forward);
    monitorNode->Remove(monitor);
    monitoring = monitorNode->Stop(monitor);
}

void Hypervisor::OnStoreGet(Call const& call)
{
    if (!monitorNode || !IsAuthorizedForMonitoring(call.sender))
        return;
    BinaryWriter value;
    std::string const store = call.json.ReadStringView("store").ToString();
    // The local store comes first, so the links are asked only for a key that is not held here.
    if (storeHost && storeHost->Get(store, call.json.ReadStringView("key").ToString(), value)) {
        call.channel.AnswerBinary(value.CreateBinary(true));
        return;
    }
    // A forwarded request for a key not held here gets no answer.
    if (DistantId(call) != 0 || call.json.Exist("distantId"))
        return;
    JSON::JOStream forward(call.json);
    AskLinks(new GetKeyResults(engine, answersDeadlines, call.channel), forward);
}

void Hypervisor::OnAddMonitoringUsers(Call const& call)
{
    hypervisors.AddMonitoringUsers(call.json);
    // OnLoop reads this flag, adds the users to its next "infos" and clears it.
    monitoringUsersChanged = true;
}

void Hypervisor::OnRemoveMonitoringUsers(Call const& call)
{
    hypervisors.RemoveMonitoringUsers(call.json);
    monitoringUsersChanged = true;
}

void Hypervisor::EmitText(Message const& message)
{
    for (auto const& [client, node] : nodes)
        if (!node->IsDistant())
            engine.SendText(client, message, SendOptions());
}

void Hypervisor::Serialize(uint64_t client, BinaryWriter& writer, DisconnectedNode const* node) const
{
    // The hypervisor itself is written as two fields, anything else as three, ending with the pool
    // name. A reader therefore has to look at the number to know whether a third field follows.
    int const number = ClientId::GetId(client);
    if (number == ClientId::kHypervisor) {
        writer.WriteString(identifier.Stringify());
        writer.WriteInt32(number);
        return;
    }
    if (node) {
        writer.WriteString(node->GetHypervisorIdentifier());
        writer.WriteInt32(number);
        writer.WriteString(node->GetPoolName());
        return;
    }
    writer.WriteString(hypervisors.FindByIndex(ClientId::GetHypervisorId(client)).Stringify());
    writer.WriteInt32(number);
    // Held from the lookup until the pool name is written, so that the record cannot change
    // between the two under this mutex. A missing record still yields a text, which keeps the
    // number of fields.
    std::lock_guard lock(nodesMutex);
    GraphNode const* record = GetNode(client);
    writer.WriteString(record ? record->GetPool() : std::string("A node"));
}

void Hypervisor::GetDisconnectedNodeInfos(uint64_t client, uint64_t id, DisconnectedNode& out) const
{
    std::lock_guard lock(nodesMutex);
    // Reset first, so that a client or an identifier that is not found gives a default object and
    // not what the caller passed in.
    out = DisconnectedNode();
    auto const it = nodes.find(Client(client, nullptr));
    if (it == nodes.end() || !ClientId::SamePeer(it->first.Get(), client))
        return;
    // Copied while the lock is held, because the pointer refers to something kept by the record
    // and must not be used afterwards.
    if (DisconnectedNode const* held = it->second->GetDisconnectedNode(id))
        out = DisconnectedNode(held->GetPoolName(), nullptr, held->GetHypervisorIdentifier(), 0, 0,
                               held->GetEstimatedMemory(), false, false);
}

void Hypervisor::OnNbHypervisors(Call const& call)
{
    JSON::JOStream out;
    out.Add("_", "nbHypervisors!");
    // Counts this hypervisor too, so the answer is 1 when it is alone.
    out.Add("answer", hypervisors.Size(std::string()));
    Answer(call.channel, out);
}

void Hypervisor::OnRevision(Call const& call)
{
    JSON::JOStream out;
    out.Add("answer", kRevision);
    Answer(call.channel, out);
}

void Hypervisor::OnPublishError(Call const& call)
{
    // The hypervisor's own posts carry its own text; any other sender's is quoted.
    StringView const text = call.json.ReadStringView("message");
    std::string const message = call.sender.IsInternal() ? text.ToString() : quoteReceived(text);
    bool const fromController = call.json.ReadBoolean("fromController");
    // A text posted by PublishError carries neither flag, as it was published before it was
    // posted. The flagged ones come straight from a program and are published here for the first
    // time; the controller's are also logged.
    if (fromController || call.json.ReadBoolean("fromWynElasticScalability")) {
        context.PublishError(message);
        if (fromController)
            Log::Error(message);
    }
    errors->Add(message);
    if (call.json.ReadBoolean("fromWynElasticScalability") && elasticScalabilityClient)
        elasticScalabilityClient->AddError(message);
}

void Hypervisor::OnLoad(Call const& call)
{
    // Refreshed before answering, so that the figures are those of this moment and not of the last
    // tick.
    hypervisors.UpdateInfo(ComputeLoad());
    JSON::JOStream out;
    hypervisors.SerializeLoadInfo(out);
    Answer(call.channel, out);
}

void Hypervisor::OnUsage(Call const& call)
{
    // Reporting the current period resets it: the operator's tools and the grid only.
    int const mode = call.json.ReadInteger("mode");
    bool const trusted = (SenderOf(0, call.sender) & (kInternal | kLinked)) || IsLocalTool(call.sender);
    // The cumulative bit is masked out first: a request for that alone, or with mode 0, is
    // answered to anybody, and another bit needs one of the senders named above.
    if ((mode & ~Usage::kCumulativeUsage) != 0 && !trusted) {
        Reject(StringView("usage?"));
        return;
    }
    JSON::JOStream out;
    settings->SerializeUsage(out, mode);
    Answer(call.channel, out);
}

void Hypervisor::OnAddUsage(Call const& call)
{
    std::string const pool = call.json.ReadStringView("pool").ToString();
    // A pool without usage statistics is ignored in silence, before the sender is even looked at.
    if (!settings->HasUsageFor(pool))
        return;
    // Only nodes declare usage, under their own node's tenant.
    GraphNode const* node = GetNode(call.sender);
    if (!node) {
        Reject(StringView("usage!"));
        return;
    }
    std::string const tenant =
        !node->GetHostTag().empty() ? ConnectionInfos::TenantId(node->GetHostTag()) : std::string();
    // AddUsage stands first in the condition, so the usage is still added where it fits after the
    // limit was reported. The flag limits the error to one publication.
    if (!settings->AddUsage(pool, tenant, call.json.ReadStringView("usage").ToString(),
                            call.json.ReadInteger("increment")) &&
        !usageBoundReported) {
        usageBoundReported = true;
        PublishError("The hypervisor keeps no more usage keys or pools: the usage statistics are full", true);
    }
}

// ---- Status answer

Message Hypervisor::GetHypervisorInfo(Client const& sender, int distantId, uint64_t monitor, JSON::JIStream const& request)
{
    // "messages" begins the monitoring for this monitor and its absence ends it, so a request for
    // the status alone also stops an earlier monitoring by the same client.
    if (request.Exist("messages")) {
        monitoring = true;
        // The nodes are told once the internal node has registered ("createNode"): told
        // before, they would find no monitoring node to select, and never ask again.
        if (monitorNode->Start(context, monitor))
            monitorAnnounced = false;
    } else {
        monitoring = monitorNode->Stop(monitor);
    }
    // The same request goes to all links, and the detailed part comes only from the hypervisor
    // whose identifier it selects.
    bool const details = request.Exist("selectedId") &&
                         request.ReadStringView("selectedId") == StringView(identifier.Stringify());
    JSON::JOStream out;
    out.Add("id", distantId);
    out.Add("hostname", StringView(settings->privateIP));
    out.Add("port", context.GetHypervisorPort());
    out.Add("revision", kRevision);
    out.Add("sec", startTime);
    // Launchers' environments may hold passwords: only a local tool reads them.
    if (distantId == 0 && IsLocalTool(sender))
        out.Add("settingsRawFile", settings->GetRawFile());
    else
        out.Add("settingsRawFile", StringView(maskEnvironments(settings->GetRawFile())));
    if (webSocketConnector)
        out.Add("websocket", settings->webSocketPort);
    if (lastSecretTime != 0)
        out.Add("lastSecret", static_cast<unsigned long long>(lastSecretTime));
    if (request.ReadBoolean("cpu"))
        out.Add("cpu", cpu.GetValue());
    if (request.ReadBoolean("ram")) {
        int freeMB = 0, totalMB = 0;
        // In this mode the figures are those last received by OnGetSimulLoad, in place of the
        // machine's own memory.
        if (settings->simulMode == 1) {
            freeMB = simulFreeMemoryInMB;
            totalMB = simulTotalMemoryInMB;
        } else {
            context.GetRam(freeMB, totalMB);
        }
        out.Add("currentMemory", totalMB - freeMB);
        out.Add("totalMemory", totalMB);
    }
    hypervisors.SerializeLoadInfo(out);
    if (request.ReadBoolean("network")) {
        std::vector<JSON::JOStream> list;
        for (NetworkUsage::Entry const& entry : networkUsage.GetUsage()) {
            JSON::JOStream item;
            item.Add("name", StringView(entry.name));
            item.Add("download", entry.download);
            item.Add("upload", entry.upload);
            list.push_back(std::move(item));
        }
        out.Add("network", list);
    }
    if (request.ReadBoolean("disk")) {
        unsigned readPerSecond = 0, writtenPerSecond = 0;
        // When the reading fails both keys are left out, so that a failure is not shown as an idle
        // disk.
        if (getComputerDiskUsage(readPerSecond, writtenPerSecond)) {
            out.Add("bytesReadPerSecond", readPerSecond);
            out.Add("bytesWrittenPerSecond", writtenPerSecond);
        }
    }
    if (request.ReadBoolean("usage"))
        settings->SerializeUsage(out, 1);
    if (details) {
        out.Add("pid", static_cast<int>(getPid()));
        std::string process;
        getProcessName(static_cast<int>(getPid()), process);
        out.Add("process", StringView(process));
        out.Add("os", StringView(getSysname()));
        out.Add("user", StringView(getUsername()));
        out.Add("cores", Cpu::GetNbCores());
        out.Add("settingsFilePath", StringView(settings->GetFilePath()));
        // total serves two calls: the storage total is not reported, and the value is overwritten
        // with the physical memory before it is added.
        uint64_t used = 0, available = 0, total = 0, freeBytes = 0;
        if (getProcessMemory(used))
            out.Add("physicalMemUsed", static_cast<unsigned long long>(used));
        if (getStorageSpace(available, total))
            out.Add("storageSpaceLeft", static_cast<unsigned long long>(available));
        if (getPhysicalMemory(freeBytes, total))
            out.Add("totalPhysicalMemory", static_cast<unsigned long long>(total));
    }
    if (request.ReadBoolean("errors"))
        monitorNode->FillErrors(*errors, monitor, out);
    if (request.ReadBoolean("scalability"))
        SerializeScalability(out);
    out.Add("group", StringView(settings->group));
    SerializeNodes(out, details, !request.Exist("debug"), true);
    std::vector<std::string> provisioning;
    // Taken from the settings and not from poolResources, so this lists the pools as configured.
    for (auto const& [name, pool] : settings->autoScalingPools)
        provisioning.push_back(name);
    out.Add("provisioning", provisioning);
    std::vector<JSON::JOStream> links;
    hypervisors.FillLinks(links);
    out.Add("links", links);
    if (frozen)
        out.Add("freeze", true);
    // Given to a direct requester only: on a forwarded request the sender is the link, whose
    // connection says nothing about the user behind it.
    if (ConnectionInfos const* infos = sender.GetConnectionInfos(); distantId == 0 && infos)
        out.Add("casuser", StringView(infos->CASUser()));
    if (settings->Authentication())
        hypervisors.SerializeMonitoringUsers(out);
    if (settings->simulMode == 2)
        out.Add("simulController", true);
    return out.ToMessage();
}

} // namespace ZOK
