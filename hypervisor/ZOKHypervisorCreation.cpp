// A selection that no existing node serves: the node is created here (a process of the
// pool is launched and its record pre-declared until the process declares itself), or the
// request is queued or refused. Also the hypervisor's own commands of that road
// ("connectWith", "answerAutoScalingError") and the check of a removed node's process.
// All of it runs on the compute thread.
#include "ZOKHypervisor.h"

#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKGridAnswers.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKPoolResource.h"
#include "ZOKProbes.h"
#include "ZOKSendOptions.h"
#include "ZOKVisitedHypervisors.h"

namespace ZOK {

namespace {

std::string readString(JSON::JIStream const& json, char const* key) { return json.ReadStringView(key).ToString(); }

} // namespace

void Hypervisor::SelectWithoutNode(StringView const& command, JSON::JIStream const& json, GraphNode& requester,
                                   std::string const& pool, Criterion const& criterion, PoolResource* resource,
                                   GraphNode* toSetIdentifier, int target)
{
    bool const isId = command == StringView("id?");
    std::string const wanted = Constraint::Identifier(criterion);
    JSON::JOStream copy(json);
    if (!json.Exist("origin")) {
        JSON::JOStream origin;
        SerializeUniqueClientId(requester.GetClientId(), origin);
        copy.Add("origin", origin);
    }
    if (!settings->UseProcessServices() || toSetIdentifier) {
        if (!wanted.empty())
            copy.Add("identifier", StringView(wanted));
        if (toSetIdentifier) {
            JSON::JOStream node;
            SerializeUniqueClientId(toSetIdentifier->GetClientId(), node);
            copy.Add("nodeToSetIdentifier", node);
            AskScalingConsensus(wanted, pool, JSON::JIStream(copy), requester);
            return;
        }
    }
    if (settings->UseProcessServices()) {
        PendingSelect(requester, pool, criterion, true);
        return;
    }
    Result rc = E_ABORT;
    VisitedHypervisors visited(json);
    if (resource) {
        hypervisors.UpdateInfo(ComputeLoad());
        EstimatedMemory const memory = estimatedMemoryOf(criterion, *resource);
        bool const webContext = requester.UseWebSocketContext();
        int const policy = Constraint::Policy(criterion);
        bool const mayCreate =
            !resource->HasMaxNumberOfNodes() &&
            (!webContext || (!resource->NoWebSocket() && !resource->NoProcessCreationForWebSocket())) &&
            Constraint::CanCreateProcess(criterion) && policy != 2 && !visited.IsExcluded(identifier) && !frozen &&
            CheckEstimatedLocalHypervisorLoad(resource, memory);
        visited.SetExclude(identifier, !mayCreate);
        if (target == kUndecided && visited.HasReachedMaxVisitedCount(identifier))
            target = 0;
        visited.IncrementCount(identifier);
        if (policy == 1)
            target = mayCreate ? 0 : -1;
        else if (target == kUndecided)
            target = hypervisors.ChooseHypervisor(resource->GetStrategy(), settings->category, visited, memory);
        if (target == 0) {
            rc = Scale(wanted, *resource, pool, JSON::JIStream(copy), criterion, requester);
            if (rc >= 0)
                return;
        }
    } else if (target > 0) {
        // A pool that only distant nodes serve: its visits are counted too, or a target
        // answering "dispatchUnknown" would be asked again every 0.5 s for ever.
        if (visited.HasReachedMaxVisitedCount(identifier))
            target = -1;
        visited.IncrementCount(identifier);
    }
    // A distant node's hypervisor that did not answer before is not asked again: the
    // chain of retries ends here.
    if (target > 0 && visited.IsExcluded(hypervisors.FindByIndex(target)))
        target = -1;
    if (target > 0) {
        ForwardDispatch(copy, visited, target);
        return;
    }
    if (resource || !isId) {
        SendAutoScalingError(JSON::JIStream(copy).ReadObject("origin"), pool, criterion, rc);
        return;
    }
    // A pool no hypervisor provides may belong to a group started from zero.
    RequestScaleFrom0(pool);
    PendingSelect(requester, pool, criterion, false);
}

void Hypervisor::ForwardDispatch(JSON::JOStream request, VisitedHypervisors const& visited, int target)
{
    request.Add("_", "dispatch");
    visited.Serialize(request);
    HypervisorIdentifier const to = hypervisors.FindByIndex(target);
    if (Client const link = hypervisors.FindLink(target); link.IsValid()) {
        auto* results = new DispatchResults(engine, answersDeadlines, request, identifier, to);
        Multiplexer multiplexer(results);
        if (multiplexer.SendText(NodeId(engine, link), request.ToMessage(), SendOptions()) >= 0) {
            WatchDeadline(*results);
            return;
        }
    }
    // Not queued anywhere, the request would wait for ever: it comes back as from a
    // target that did not answer.
    engine.PushInput(DispatchResults::Retry(JSON::JIStream(request), identifier, to, true).ToMessage());
}

void Hypervisor::OnRetryDispatch(Call const& call)
{
    PushDelayedEvent(JSON::JOStream(call.json.ReadObject("request")), kDispatchRetrySeconds);
}

void Hypervisor::WatchDeadline(GridAnswers const& answers)
{
    JSON::JOStream deadline;
    deadline.Add("_", "answersDeadline");
    deadline.Add("collector", static_cast<unsigned long long>(answers.Number()));
    PushDelayedEvent(deadline, GridAnswersDeadlines::kDeadlineSeconds);
}

void Hypervisor::OnAnswersDeadline(Call const& call)
{
    answersDeadlines->Expire(call.json.ReadUint64("collector"));
}

void Hypervisor::SendAutoScalingError(JSON::JIStream const& origin, std::string const& pool,
                                      Criterion const& criterion, Result rc)
{
    JSON::JOStream error;
    error.Add("_", "answerAutoScalingError");
    error.Add("origin", JSON::JOStream(origin));
    error.Add("pool", StringView(pool));
    Constraint::Serialize(criterion, error);
    if (rc == E_FAIL && Constraint::CanCreateProcess(criterion))
        error.Add("noProcess", true);
    SendToHypervisor("origin", JSON::JIStream(error), error);
}

void Hypervisor::SendToHypervisor(char const* key, JSON::JIStream const& json, JSON::JOStream const& output)
{
    JSON::JIStream const owner = json.ReadObject(key);
    std::string const host = readString(owner, "hostname");
    unsigned const port = owner.ReadUnsigned("port");
    if (host == identifier.GetHostname() && port == identifier.GetPort()) {
        engine.PushInput(output.ToMessage());
        return;
    }
    int const index = hypervisors.FindIndex(host, port);
    if (Client const link = hypervisors.FindLink(index); index > 0 && link.IsValid())
        engine.SendText(link, output.ToMessage(), SendOptions());
}

void Hypervisor::OnAnswerAutoScalingError(Call const& call)
{
    if (!call.json.Exist("origin"))
        return;
    if (GraphNode* origin = GetNode(call.json.ReadObject("origin")))
        PendingSelect(*origin, readString(call.json, "pool"), Constraint::UnSerialize(call.json), false);
}

void Hypervisor::PreDeclareGraphNode(JSON::JIStream const& request, GraphNode* requester, Criterion const& criterion,
                                     int pid)
{
    // The number was taken by the caller; the process's "createNode" names it as "index".
    Client const client(ClientId::From(0, lastClientNumber), nullptr);
    auto* node = new GraphNode(engine, client, request, context, *settings, criterion, pid);
    if (requester) {
        node->AddFutureConnect(request, *requester, criterion);
        node->TagFor(*requester);
    }
    AddGraphNode(client, node);
}

void Hypervisor::OnConnectWith(Call const& call) { ConnectWith(call.json, call.sender); }

void Hypervisor::ConnectWith(JSON::JIStream const& json, Client const& client)
{
    GraphNode* local = GetNode(ClientId::From(json));
    unsigned long long const otherId = json.Exist("distant") ? UnserializeUniqueClientId(json.ReadObject("distant"))
                                                              : ClientId::From(0, ClientId::kInvalid);
    GraphNode* other = json.Exist("distant") ? GetNode(otherId) : nullptr;
    if (!json.Exist("pool")) {
        if (local && local->DecrementSelects(otherId, false))
            UpdateAutoScalingIfNeeded(*local, false);
        return;
    }
    Criterion const criterion = Constraint::UnSerialize(json);
    if (!local)
        return;
    if (!other) {
        local->RemovePendingConnection(readString(json, "pool"), criterion, "disconnected");
        return;
    }
    int32_t const uniqueId = json.ReadInt32("uniqueId");
    if (local->ConnectWithIfNeeded(*other, &uniqueId, false))
        return;
    if (other->IsDistant()) {
        JSON::JOStream back;
        back.Add("_", "connectWith");
        local->DistantSerialize(back);
        other->Serialize(back);
        back.Add("hypervisorId", 0);
        if (json.Exist("onBehalf") && TmpGrantedIfOnBehalf::MaySpeakFor(client))
            back.Add("onBehalf", JSON::JOStream(json.ReadObject("onBehalf")));
        engine.SendText(client, back.ToMessage(), SendOptions());
        return;
    }
    // The launched node served the requester already (or could not): its reserved
    // selection is given back.
    other->DecrementSelects(local->GetClientId(), false);
    UpdateAutoScalingIfNeeded(*other, false);
}

void Hypervisor::OnCheckProcess(Call const& call)
{
    int const pid = call.json.ReadInteger("pid");
    std::string const name = readString(call.json, "name");
    std::string current;
    if (pid <= 0 || !getProcessName(pid, current) || current != name)
        return;
    std::string text = "The process " + name + " (pid=" + std::to_string(pid) + ") is still alive after 5 minutes.";
    // The pid a node declared is only a hint: only a process this hypervisor launched
    // itself, and still supervises, is killed.
    if (call.json.ReadBoolean("forceKill") && context.KillProcess(pid))
        text += " The hypervisor force killed it.";
    PublishError(text, true);
}

} // namespace ZOK
