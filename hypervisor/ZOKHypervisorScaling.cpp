// Node creation on this hypervisor: Scale for a selection, DoScaling (the one place a
// node process of a pool starts), the pools' minimums kept by LaunchNodes, the scaling
// consensus as a hypervisor without links grants it, this hypervisor's load and its node
// counts per pool. All of it runs on the compute thread.
#include "ZOKHypervisor.h"

#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKGridAnswers.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMultiplexer.h"
#include "ZOKPoolResource.h"
#include "ZOKSendOptions.h"
#include "ZOKVisitedHypervisors.h"

#include <algorithm>

namespace ZOK {

// Decides whether a node process may start here, and keeps hypervisors from creating the same node
// twice. Scale either goes straight to DoScaling or opens a vote with AskScalingConsensus; the
// result reaches EndScalingVote, which queues a doScaling message, and OnDoScaling creates the
// node and closes the round with ExitScaling. scalingState follows that path: 0 idle, 1 asking, 2
// granted and creating. Votes from others are ordered by lamportClock and scalingRequestTime, and
// those that must wait stay in deferredScalingRequests until ExitScaling answers them. ComputeLoad
// and the counting methods supply the figures for load checks, tenant limits and pool minimums.
EstimatedMemory estimatedMemoryOf(Criterion const& criterion, PoolResource const& resource)
{
    uint32_t ram = Constraint::EstimatedMemoryInMB(criterion);
    uint32_t gpu = Constraint::EstimatedGPUMemoryInMB(criterion);
    // Zero means the criterion gives no estimate, so the pool's figure is used, for RAM and GPU
    // separately. The max with 0 keeps a negative setting from becoming a huge unsigned number.
    if (ram == 0)
        ram = static_cast<uint32_t>(std::max(0, resource.GetEstimatedMemoryInMB()));
    if (gpu == 0)
        gpu = static_cast<uint32_t>(std::max(0, resource.GetEstimatedGPUMemoryInMB()));
    return makeEstimatedMemory(ram, gpu);
}

bool isOwnNode(GraphNode const& node)
{
    return !node.IsStopped() && !node.IsDistant() && !node.GetPool().starts_with("zok.") && !node.HasPrivatePool();
}

// A limit of 0 is switched off, and a requester without connection infos is not limited whatever
// the settings say.
bool Hypervisor::IsTenantLimited(GraphNode const& requester) const
{
    return requester.GetClient().GetConnectionInfos() &&
           (settings->maxNodesByTenant > 0 || settings->maxNodesByTenantByUser > 0);
}

Result Hypervisor::Scale(std::string const& identifier, PoolResource& resource, std::string const& pool,
                         JSON::JIStream const& request, Criterion const& criterion, GraphNode& requester)
{
    // Without an identifier or a tenant limit there is nothing to agree on with the other
    // hypervisors, so the vote is skipped.
    if (identifier.empty() && !IsTenantLimited(requester))
        return DoScaling(resource, criterion, pool, request, &requester);
    AskScalingConsensus(identifier, pool, request, requester);
    // S_OK here says the question was asked, not that a node exists; the outcome comes later
    // through OnDoScaling or an answerAutoScalingError.
    return S_OK;
}

// Serves the request with a local node if one fits, otherwise launches a process. A negative
// result is a failure; S_FALSE tells OnDoScaling that an unnamed request met a tenant limit here
// and should be dispatched again.
Result Hypervisor::DoScaling(PoolResource& resource, Criterion const& criterion, std::string const& pool,
                             JSON::JIStream const& request, GraphNode* requester)
{
    if (resource.HasMaxNumberOfNodes() || stopSeed != 0)
        return E_ABORT;
    // A pool suspended after failed launches is refused before any further work.
    if (auto failures = launchFailures.find(pool); failures != launchFailures.end() && failures->second.suspended)
        return E_ABORT;
    ConnectionInfos const* infos = requester ? requester->GetClient().GetConnectionInfos() : nullptr;
    std::string const user = infos ? infos->CASUser() : std::string();
    std::string const tenant = infos ? infos->TenantId() : std::string();
    std::string const identifier = Constraint::Identifier(criterion);
    // LaunchNodes passes no requester, so the user is empty and the tenant limits do not apply to
    // the pools' minimums.
    if (!user.empty() && (settings->maxNodesByTenant > 0 || settings->maxNodesByTenantByUser > 0)) {
        int localByTenant = 0, localByTenantByUser = 0;
        GetNbNodes(user, tenant, localByTenant, localByTenantByUser);
        // The votes' sums may stand at the int limit.
        int64_t const byTenant = int64_t(request.ReadInteger("nbByTenant")) + localByTenant;
        int64_t const byTenantByUser = int64_t(request.ReadInteger("nbByTenantByUser")) + localByTenantByUser;
        // The sums do not include the node about to start, hence >=. With maxNodesByTenant at 5, 3
        // nodes from the votes and 2 here give 5, and the launch is refused because it would make
        // a sixth.
        if ((settings->maxNodesByTenant > 0 && byTenant >= settings->maxNodesByTenant) ||
            (settings->maxNodesByTenantByUser > 0 && byTenantByUser >= settings->maxNodesByTenantByUser))
            return identifier.empty() ? S_FALSE : E_ABORT;
    }
    selector.AllowSetIdentifier(false);
    if (requester) {
        // A node that appeared meanwhile, or one still starting with room left, serves it.
        GraphNode* node = selector.Select(*requester, nodes, pool, criterion, &resource, frozen);
        // A distant node does not settle the request: this hypervisor was asked to create one, so
        // the code goes on towards a launch.
        if (node && !node->IsDistant()) {
            if (node != requester)
                StopTimeout(*node);
            // A pre-declared node has a process on its way but no connection yet, so the request
            // is recorded on it for later. For a distant requester it is recorded too, then
            // announced over the links; a requester connected here is joined directly.
            if (node->IsPreDeclared()) {
                node->AddFutureConnect(request, *requester, criterion);
            } else if (requester->IsDistant()) {
                node->AddFutureConnect(request, *requester, criterion);
                node->SendConnectWith(hypervisors);
            } else {
                int32_t const uniqueId = Constraint::UniqueId(criterion);
                requester->ConnectWithIfNeeded(*node, &uniqueId, true);
            }
            node->TagFor(*requester);
            return S_OK;
        }
    }
    // Select may have passed over a local node that already bears this identifier. Launching
    // anyway would give the pool two nodes with the same identity.
    if (GraphNode const* same = FindByIdentifier(pool, identifier); same && !same->IsDistant())
        return E_ABORT;
    if (!CheckEstimatedLocalHypervisorLoad(&resource, estimatedMemoryOf(criterion, resource)))
        return E_ABORT;
    // The number is used up before the launch, so a failed Execute leaves a gap rather than a
    // number given twice.
    int const number = ++lastClientNumber;
    Log::NodeAutoscaled(pool, number);
    int pid = -1;
    Result const rc =
        resource.Execute(*this, pool, identifier, user, tenant, Constraint::CmdLine(criterion), number, pid);
    // The node is counted and pre-declared at launch, not when its process connects, so the next
    // DoScaling call for the same pool already finds the updated count.
    if (rc >= 0) {
        resource.IncrementNumberOfNodes();
        PreDeclareGraphNode(request, requester, criterion, pid);
    } else {
        LaunchFailed(pool);
    }
    return rc;
}

void Hypervisor::LaunchNodes()
{
    if (frozen || poolResources.empty())
        return;
    std::map<std::string, PoolStats> stats;
    ComputeLocalHypervisorStatsPerPool(stats, std::string());
    // With process services no process is launched here: CallScaler gets the wanted total for each
    // pool, even when toLaunch is zero or negative.
    if (settings->UseProcessServices()) {
        for (auto& [name, resource] : poolResources) {
            int toLaunch = 0;
            int const wanted = GetWantedReplicas(resource, stats, name, toLaunch);
            CallScaler(wanted, "scaleout", name, ScaleOutReason("LaunchNodes", resource, stats[name], name, toLaunch),
                       std::string());
        }
        return;
    }
    for (auto& [name, resource] : poolResources) {
        // The larger of two shortfalls decides. With a minimum of 2 nodes and 3 running the first
        // is -1; with a minimum of 2 available and 1 available the second is 1, so one node is
        // launched.
        int count = resource.GetMinNumberOfNodes() - resource.GetNumberOfNodes();
        if (int const minAvailable = resource.GetMinNumberOfAvailableNodes(); minAvailable != 0)
            count = std::max(count, minAvailable - stats[name].nbAvailableNodes);
        if (count <= 0)
            continue;
        JSON::JOStream pool;
        pool.Add("pool", StringView(name));
        JSON::JIStream const poolRequest(pool);
        // Each call checks the pool's maximum and this host's load again.
        for (int i = 0; i < count; ++i)
            DoScaling(resource, Criterion(), name, poolRequest, nullptr);
    }
}

// Returns a total, not an increase. With 3 nodes, 1 of them available, 1 pending connection and a
// minimum of 2 available, toLaunch is 1 and the result 3 + 1 + 1 = 5. More available nodes than
// the minimum make toLaunch negative and lower the total. The pending figure is as old as the last
// rebuild by ComputeLoad.
int Hypervisor::GetWantedReplicas(PoolResource const& resource, std::map<std::string, PoolStats>& stats,
                                  std::string const& pool, int& toLaunch)
{
    PoolStats const& local = stats[pool];
    toLaunch = resource.GetMinNumberOfAvailableNodes() - local.nbAvailableNodes;
    return local.nbNodes + pendingConnectionsByPool[pool] + toLaunch;
}

std::string Hypervisor::ScaleOutReason(char const* caller, PoolResource const& resource, PoolStats const& local,
                                       std::string const& pool, int toLaunch)
{
    return std::string(caller) + " (minAvail=" + std::to_string(resource.GetMinNumberOfAvailableNodes()) +
           ", avail=" + std::to_string(local.nbAvailableNodes) + ", nodes=" + std::to_string(local.nbNodes) +
           ", pending=" + std::to_string(pendingConnectionsByPool[pool]) + ", toLaunch=" + std::to_string(toLaunch) +
           ")";
}

// An empty pool name selects every pool. A pool without local nodes gets no entry, which is why
// callers read the map with operator[] and get zero counts.
void Hypervisor::ComputeLocalHypervisorStatsPerPool(std::map<std::string, PoolStats>& stats,
                                                     std::string const& pool) const
{
    stats.clear();
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (node->IsDistant() || (!pool.empty() && node->GetPool() != pool))
            continue;
        PoolStats& entry = stats[node->GetPool()];
        ++entry.nbNodes;
        if (node->IsAvailableForAll())
            ++entry.nbAvailableNodes;
    }
}

void Hypervisor::AskScalingConsensus(std::string const& identifier, std::string const& pool,
                                     JSON::JIStream const& request, GraphNode& requester)
{
    // One round at a time: while another is open, the request goes back as a delayed dispatch and
    // starts over from selection, by which time a suitable node may exist.
    if (scalingState != 0) {
        JSON::JOStream retry(request);
        retry.Add("_", "dispatch");
        PushDelayedEvent(retry, kDispatchRetrySeconds);
        return;
    }
    // This value is the round's rank against rival requests. It stays fixed while lamportClock
    // moves on with each message.
    scalingRequestTime = ++lamportClock;
    scalingState = 1;
    JSON::JOStream scale;
    scale.Add("_", "scale?");
    scale.Add("pool", StringView(pool));
    scale.Add("name", StringView(identifier));
    scale.Add("time", static_cast<unsigned long long>(lamportClock));
    // The user field is what makes voters add their node counts, so it is sent only when a tenant
    // limit needs them.
    if (IsTenantLimited(requester)) {
        ConnectionInfos const* infos = requester.GetClient().GetConnectionInfos();
        scale.Add("user", StringView(infos->CASUser()));
        scale.Add("tenant", StringView(infos->TenantId()));
    }
    auto* results = new ScalingResults(engine, answersDeadlines, JSON::JOStream(request));
    Multiplexer multiplexer(results);
    std::vector<unsigned long long> voters = hypervisors.SendText(multiplexer, engine, scale);
    if (voters.empty()) {
        // Nobody to vote: granted at once.
        EndScalingVote(request, true, 0, 0);
        return;
    }
    // The voters are known only once SendText has returned the links it reached.
    results->SetVoters(std::move(voters));
    WatchDeadline(*results);
}

void Hypervisor::OnScalingVotes(Call const& call)
{
    // A result that arrives when no question is open is dropped; otherwise a late or repeated one
    // could start a second creation.
    if (scalingState != 1)
        return;
    if (uint64_t time = 0; readClock(call.json, "time", time) && time > 0)
        UpdateLocalTimeOnReceive(time);
    EndScalingVote(call.json.ReadObject("request"), call.json.ReadBoolean("ok"), call.json.ReadInteger("nbByTenant"),
                   call.json.ReadInteger("nbByTenantByUser"));
}

void Hypervisor::EndScalingVote(JSON::JIStream const& request, bool granted, int nbByTenant, int nbByTenantByUser)
{
    if (!granted) {
        // The round closes before the refusal is sent, which also answers the votes that were
        // waiting on it.
        ExitScaling();
        JSON::JOStream refused(request);
        refused.Add("_", "answerAutoScalingError");
        SendToHypervisor("origin", request, refused);
        return;
    }
    // State 2 makes OkForScaling refuse to grant rivals until OnDoScaling has finished. The
    // creation is queued as an input message, so the origin has to be looked up again when it is
    // handled.
    scalingState = 2;
    JSON::JOStream create(request);
    create.Add("_", "doScaling");
    create.Add("nbByTenant", nbByTenant);
    create.Add("nbByTenantByUser", nbByTenantByUser);
    engine.PushInput(create.ToMessage());
}

// The clock ends up past both values: local 5 and received 9 give 10, and so do local 9 and
// received 5.
void Hypervisor::UpdateLocalTimeOnReceive(uint64_t time) { lamportClock = std::max(lamportClock, time) + 1; }

// Idle grants, creating does not, and between two askers the earlier request wins: with this one
// at 7, a rival at 5 is granted and one at 9 must wait. On equal times the lower identifier wins,
// so two hypervisors asking at the same moment do not both give way or both hold out.
bool Hypervisor::OkForScaling(Client const& sender, uint64_t time) const
{
    if (scalingState != 1)
        return scalingState == 0;
    if (time != scalingRequestTime)
        return time < scalingRequestTime;
    return hypervisors.FindByClient(sender) < identifier;
}

void Hypervisor::AnswerVote(JSON::JIStream const& vote, Channel const& channel, bool granted)
{
    JSON::JOStream answer;
    answer.Add("time", static_cast<unsigned long long>(++lamportClock));
    // A refusal is expressed by leaving ok out. The time and, where a user was named, the counts
    // are sent either way.
    if (granted)
        answer.Add("ok", true);
    if (vote.Exist("user")) {
        int byTenant = 0, byTenantByUser = 0;
        GetNbNodes(vote.ReadStringView("user").ToString(), vote.ReadStringView("tenant").ToString(), byTenant,
                   byTenantByUser);
        answer.Add("nbByTenant", byTenant);
        answer.Add("nbByTenantByUser", byTenantByUser);
    }
    Answer(channel, answer);
}

// A distant node does not count here, since this vote speaks for the nodes of this hypervisor.
bool Hypervisor::HoldsLocally(JSON::JIStream const& vote) const
{
    GraphNode const* same =
        FindByIdentifier(vote.ReadStringView("pool").ToString(), vote.ReadStringView("name").ToString());
    return same && !same->IsDistant();
}

// A vote ends in one of three ways: refused when the identifier is already held here, granted when
// the sender has precedence, or deferred until this hypervisor's own round is over.
void Hypervisor::OnScale(Call const& call)
{
    uint64_t time = 0;
    if (!readClock(call.json, "time", time)) {
        // No clock value: refused, and the clock stays where it is.
        JSON::JOStream answer;
        answer.Add("time", static_cast<unsigned long long>(lamportClock));
        Answer(call.channel, answer);
        return;
    }
    // The clock advances before the comparison, but OkForScaling compares with scalingRequestTime,
    // so the order still rests on when each side asked.
    UpdateLocalTimeOnReceive(time);
    if (HoldsLocally(call.json)) {
        AnswerVote(call.json, call.channel, false);
        return;
    }
    if (OkForScaling(call.sender, time)) {
        AnswerVote(call.json, call.channel, true);
        return;
    }
    unsigned long long const link = call.sender.Get();
    bool const held = std::any_of(deferredScalingRequests.begin(), deferredScalingRequests.end(),
                                  [&](DeferredVote const& vote) { return vote.link == link; });
    if (held) {
        // One deferred vote per link: a further one is refused at once.
        ReportBound(call.sender, "deferred votes");
        AnswerVote(call.json, call.channel, false);
        return;
    }
    // Nothing is sent yet. The channel is kept with the message so that ExitScaling can answer it
    // later.
    deferredScalingRequests.push_back({JSON::JOStream(call.json), call.channel, link});
}

void Hypervisor::ExitScaling()
{
    scalingState = 0;
    scalingRequestTime = ~uint64_t(0);
    // The list is taken out and the state reset before answering, so the loop works on a fixed set
    // and new votes meet an idle hypervisor.
    std::vector<DeferredVote> deferred = std::move(deferredScalingRequests);
    deferredScalingRequests.clear();
    for (DeferredVote const& vote : deferred) {
        JSON::JIStream const request(vote.message);
        // The identifier is checked again because the round just closed may have created that very
        // node. If both sides asked for the same name and this one won, the deferred rival is now
        // refused.
        AnswerVote(request, vote.channel, !HoldsLocally(request));
    }
}

void Hypervisor::OnDoScaling(Call const& call)
{
    JSON::JIStream const& json = call.json;
    // The origin may have left since the request was made. Then nothing is created, but the round
    // is still closed below.
    GraphNode* origin = json.Exist("origin") ? GetNode(json.ReadObject("origin")) : nullptr;
    if (origin) {
        std::string const pool = json.ReadStringView("pool").ToString();
        Criterion const criterion = Constraint::UnSerialize(json);
        GraphNode* target =
            json.Exist("nodeToSetIdentifier") ? GetNode(json.ReadObject("nodeToSetIdentifier")) : nullptr;
        // An existing node is to take the identifier, so no process is launched. It is named first
        // and the request dispatched afterwards, so that the dispatch meets the node under its new
        // identity.
        if (target) {
            std::string const identifier = json.ReadStringView("identifier").ToString();
            SetNodeIdentifier(*target, identifier);
            // A pre-declared node has no connection to send setIdentifier on; a connected one is
            // told, and the linked hypervisors are told about it too.
            if (!target->IsPreDeclared()) {
                JSON::JOStream set;
                set.Add("_", "setIdentifier");
                set.Add("identifier", StringView(identifier));
                engine.SendText(target->GetClient(), set.ToMessage(), SendOptions());
                if (hypervisors.Size(std::string()) > 1) {
                    JSON::JOStream distant;
                    distant.Add("_", "setDistantNodeIdentifier");
                    distant.Add("identifier", StringView(identifier));
                    target->DistantSerialize(distant);
                    hypervisors.SendText(engine, distant);
                }
            }
            IdOrDispatchCommand(StringView("dispatch"), json, *origin, false, call.channel, internalClient);
        } else if (PoolResource* resource = GetPoolResource(pool)) {
            // An identity asked on behalf of comes with the authentication gate.
            Result const rc = DoScaling(*resource, criterion, pool, json, origin);
            // The tenant limit stopped an unnamed request here, so it is dispatched again with
            // this hypervisor excluded. The vote counts are removed because they belong to the
            // closed round.
            if (rc == S_FALSE) {
                VisitedHypervisors visited(json);
                visited.SetExclude(identifier, true);
                JSON::JOStream again(json);
                again.Add("_", "dispatch");
                again.Delete("nbByTenant");
                again.Delete("nbByTenantByUser");
                visited.Serialize(again);
                engine.PushInput(again.ToMessage());
            } else if (rc < 0) {
                SendAutoScalingError(json.ReadObject("origin"), pool, criterion, rc);
            }
        }
    }
    // Reached on every path and placed last: closing the round before the node is pre-declared
    // would let a rival be granted the same identifier.
    ExitScaling();
}

// Besides returning the load, this rebuilds pendingConnectionsByPool, which GetWantedReplicas and
// ScaleOutReason read.
LoadInfo Hypervisor::ComputeLoad()
{
    LoadInfo load;
    int freeMB = 0, totalMB = 0;
    if (settings->simulMode == 1) {
        load.cpuLoad = simulCpuLoad;
        freeMB = simulFreeMemoryInMB;
        totalMB = simulTotalMemoryInMB;
    } else {
        load.cpuLoad = context.GetLoad(cpu);
        context.GetRam(freeMB, totalMB);
    }
    pendingConnectionsByPool.clear();
    for (auto const& [client, node] : nodes) {
        (void)client;
        // Memory a starting node is still expected to take is not free.
        node->AdjustMemory(freeMB);
        node->NbPendingConnections(&pendingConnectionsByPool);
    }
    // A total of 0 gives 0 percent instead of a division by zero. With 16000 MB in total and 4000
    // free the result is 75.
    double const ramPercent = totalMB > 0 ? static_cast<double>(totalMB - freeMB) * 100 / totalMB : 0;
    load.hypervisorLoad = settings->category.Load(load.cpuLoad, ramPercent);
    double pendingLoad = 0;
    for (auto const& [name, pending] : pendingConnectionsByPool) {
        PoolResource const* resource = GetPoolResource(name);
        if (!resource || resource->IsPrivate())
            continue;
        double poolLoad = 0;
        // A pool whose minimum equals its maximum cannot grow, so its pending connections add no
        // load. Otherwise 4 pending with a maximum of 8 give 0.5; a maximum of exactly 1000 is
        // replaced by the current node count, so 4 pending on 2 nodes give 2.
        if (resource->GetMinNumberOfNodes() != resource->GetMaxNumberOfNodes()) {
            int const divisor = resource->GetMaxNumberOfNodes() == 1000 ? resource->GetNumberOfNodes()
                                                                         : resource->GetMaxNumberOfNodes();
            poolLoad = divisor > 0 ? static_cast<double>(pending) / divisor : 0;
        }
        load.nodesLoadPerPool[name] = poolLoad;
        pendingLoad = std::max(pendingLoad, poolLoad);
    }
    double nodesLoad = settings->GetNodesLoad();
    for (auto const& [name, pool] : poolResources) {
        int const max = pool.GetMaxNumberOfNodes();
        if (pool.IsPrivate() || max == 0 || max == pool.GetMinNumberOfNodes())
            continue;
        double const f = static_cast<double>(pool.GetNumberOfNodes()) / max;
        // Adds to the pending share set above, or starts from 0. A pool with 0.5 pending and 6 of
        // 8 nodes running ends at 1.25.
        load.nodesLoadPerPool[name] += f;
        nodesLoad = std::max(nodesLoad, f);
    }
    load.availableMemory = freeMB;
    load.totalMemory = totalMB;
    // The two maxima may come from different pools, and the sum can exceed 1.
    load.nodesLoad = pendingLoad + nodesLoad;
    load.hasNodes = HasNodes(nullptr);
    load.freeze = frozen;
    load.podDefVersion = settings->GetPodDefVersion();
    return load;
}

// The counts are added to what the caller passes in, so both must start at 0. Untagged nodes are
// skipped, and byTenantByUser counts a subset of byTenant.
void Hypervisor::GetNbNodes(std::string const& user, std::string const& tenant, int& byTenant,
                            int& byTenantByUser) const
{
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (!node->IsTagged() || ConnectionInfos::TenantId(node->GetHostTag()) != tenant)
            continue;
        ++byTenant;
        if (node->GetCasTag() == user)
            ++byTenantByUser;
    }
}

void Hypervisor::GetNbNodesPerPool(JSON::JOStream& out) const
{
    std::map<std::string, int> counts;
    // Touching the entry creates it with 0, so a configured pool without nodes is still reported.
    for (auto const& [name, resource] : poolResources)
        counts[name];
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (isOwnNode(*node))
            ++counts[node->GetPool()];
    }
    JSON::JOStream pools;
    for (auto const& [name, count] : counts) {
        // A maximum of 0 is reported for a pool of fixed size or one without a resource. Two nodes
        // in a pool of 1 to 5 give [2, 5]; three in a pool fixed at 3 give [3, 0].
        int max = 0;
        if (auto it = poolResources.find(name);
            it != poolResources.end() && it->second.GetMinNumberOfNodes() != it->second.GetMaxNumberOfNodes())
            max = it->second.GetMaxNumberOfNodes();
        pools.Add(name.c_str(), std::vector<int>{count, max});
    }
    out.Add("pools", pools);
}

void Hypervisor::OnNbOfNodesPerPool(Call const& call)
{
    JSON::JOStream out;
    GetNbNodesPerPool(out);
    Answer(call.channel, out);
}

// Checks whether a selected node can take a request that estimates more memory than the node has
// reserved. Without a node or an estimate there is nothing to check.
bool Hypervisor::CheckEstimatedMemoryOverride(GraphNode const* selected, PoolResource const* resource,
                                              Criterion const& criterion)
{
    uint32_t const ram = Constraint::EstimatedMemoryInMB(criterion);
    uint32_t const gpu = Constraint::EstimatedGPUMemoryInMB(criterion);
    if (!selected || (ram == 0 && gpu == 0))
        return true;
    // The local info is refreshed first because CheckEstimatedLocalHypervisorLoad reads it from
    // hypervisors.
    hypervisors.UpdateInfo(ComputeLoad());
    EstimatedMemory const reserved = selected->GetEstimatedMemory();
    // Only the excess is checked: 3000 MB asked against 2000 reserved leaves 1000. The comparison
    // keeps the unsigned subtraction from wrapping when less is asked.
    uint32_t const moreRam = ram > ramOf(reserved) ? ram - ramOf(reserved) : 0;
    uint32_t const moreGpu = gpu > gpuOf(reserved) ? gpu - gpuOf(reserved) : 0;
    return CheckEstimatedLocalHypervisorLoad(resource, makeEstimatedMemory(moreRam, moreGpu));
}

bool Hypervisor::CheckEstimatedLocalHypervisorLoad(PoolResource const* resource, EstimatedMemory memory)
{
    // A pool without a V2 strategy, or one set to ignore overload, passes unchecked. A null
    // resource does not: it goes through the full check.
    if (resource && (!resource->GetStrategy().IsV2Strategy() || resource->HasIgnoreOverload()))
        return true;
    HypervisorInfo const self = hypervisors.GetLocalInfo();
    double const ramPercent = self.load.GetRamPercent(static_cast<int>(ramOf(memory)));
    double const gpuPercent = self.GetGpuPercent(static_cast<int>(gpuOf(memory)));
    return !settings->category.IsOverloaded(self.load.cpuLoad, ramPercent, gpuPercent);
}

} // namespace ZOK
