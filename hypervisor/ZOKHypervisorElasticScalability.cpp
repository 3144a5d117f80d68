// The hypervisor's dealings with what scales the grid from outside: the external scaler
// of process services, the elastic-scalability companion program (its pool, its client
// nodes, the operators' actions relayed to it, the load sent to it) and the request to
// start a from-zero group.
#include "ZOKHypervisor.h"

#include "ZOKAutoScalingCriterion.h"
#include "ZOKClientToElasticScalabilityNode.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKExecuteAutoScalingOptions.h"
#include "ZOKExternalScaler.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKNodeImpl.h"
#include "ZOKPoolResource.h"
#include "ZOKProcess.h"

#include <cstdio>

namespace ZOK {

namespace {

// The one place that builds the companion's pool name. SetupElasticScalability registers the pool
// under it, and FindCompanion, RefreshElasticScalability and RequestScaleFrom0 look records up by
// it, so a change made anywhere else would make those lookups miss.
std::string companionPool(bool from0, std::string const& group)
{
    return std::string(kCompanionPool) + (from0 ? std::string(kFrom0Suffix) : group);
}

// "Timestamp" in fixed notation with six decimals, as the scaler reads it.
std::string fixedSix(double value)
{
    // A time in seconds fits the buffer with room to spare, and snprintf cuts rather than
    // overruns: 1700000000.5 becomes "1700000000.500000".
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// {"status":"error","message": message}, an action's answer without its settings.
void answerError(Channel const& channel, char const* message)
{
    JSON::JOStream out;
    out.Add("status", "error");
    out.Add("message", message);
    channel.AnswerText(out.ToMessage());
}

} // namespace

// ---- External scaler

void Hypervisor::CallScaler(int wanted, std::string const& action, std::string const& pool, std::string const& reason,
                            std::string const& podId)
{
    // Refused before the counter moves, so a negative number does not use up a "Count".
    if (wanted < 0)
        return;
    // Counted before the direction test below: a call that ends up sending nothing still takes a
    // number, so the "Count" values the scaler sees may have gaps.
    uint64_t const count = ++scalerCallCount;
    double const time = getCurrentTime();
    // A pool met for the first time starts at 0 replicas. This is a reference into the map, so the
    // assignment at the end of the method updates the pool's entry.
    int& last = scalerReplicasByPool[pool];
    bool const harness = settings->InZnt();
    bool const scaleIn = action == "scalein";
    // Only a move in the direction of the action goes on. With 3 replicas recorded, "scaleout" to
    // 3 or 2 and "scalein" to 3 stop here, while "scalein" to 2 passes; an action with another
    // name stops too.
    if (!(scaleIn ? wanted < last : action == "scaleout" && wanted > last))
        return;
    // Under the harness no scaler is called: a scale-out launches local scripts instead, and a
    // scale-in merely records the new number.
    if (scaleIn || !harness) {
        if (!harness) {
            JSON::JOStream body;
            body.Add("Action", StringView(action));
            body.Add("Number", wanted);
            body.Add("Pool", StringView(pool));
            body.Add("Reason", StringView(reason));
            if (scaleIn)
                body.Add("PodId", StringView(podId));
            body.Add("Count", static_cast<unsigned long long>(count));
            // The writer's doubles are not fixed notation: the number goes in as written.
            std::string text = body.ToString();
            // Inserted just before the closing brace. The leading comma is valid because the body
            // already holds members at this point.
            text.insert(text.size() - 1, ",\"Timestamp\":" + fixedSix(time));
            // Created at the first message, so a hypervisor that never scales has no scaler. Its
            // error callback captures this hypervisor and publishes through it.
            if (!scaler)
                scaler = std::make_unique<ExternalScaler>(
                    [this](std::string const& message) { PublishError(message, true); });
            scaler->Send(std::move(text));
        }
    } else {
        std::string script = "%PRW_ZNT_IN%/launchMinAvailNodes.sh";
        replaceAllEnvironmentVariables(script);
        unsigned state = generateSeed(this);
        // One launch for each missing replica: going from 1 to 4 runs the script three times, each
        // with its own random podId drawn from the same running state.
        for (int i = last; i < wanted; ++i)
            Execute("sh " + quoteArgument(script) + " podId" + std::to_string(safeRand(state)), std::string(), 32);
    }
    // From here on the pool counts as having this many replicas, so the same request repeated
    // sends nothing more.
    last = wanted;
}

// ---- The companion's pool and clients

void Hypervisor::SetupElasticScalability(bool byIdentifier, bool from0)
{
    // The criterion has to match the way FindCompanion later searches: by identifier when the
    // companion is named after the group, by connection when a record of its pool is enough.
    AutoScalingCriterion const criterion = byIdentifier
                                               ? AutoScalingCriterion::ByIdentifier(1, settings->strategy, 0)
                                               : AutoScalingCriterion::ByConnection(1, 1, settings->strategy, 0);
    // Every operator's value one word: a blank or "$" in it neither splits nor expands.
    std::string line = byIdentifier ? "WynElasticScalability <ZOK_IDENTIFIER> "
                                    : "WynElasticScalability " + quoteArgumentIfNeeded(settings->group + "_VM0") + " ";
    line += std::to_string(settings->testHarnessPid);
    // The words are positional: identifier, harness process, the settings' own arguments, then the
    // settings file path last. Each goes through quoteArgumentIfNeeded so that the count of words
    // stays fixed.
    for (std::string const& argument : settings->GetElasticScalabilityArguments(from0))
        line += " " + quoteArgumentIfNeeded(argument);
    line += " " + quoteArgumentIfNeeded(settings->GetFilePath());
    ExecuteAutoScalingOptions const launcher(line, static_cast<ExecutePolicy>(kLaunchElasticScalability));
    // emplace keeps an entry that already has this pool name, so a second setup for the same group
    // does not replace the first one's launcher.
    settings->autoScalingPools.emplace(companionPool(from0, settings->group),
                                       PoolResource(launcher, criterion, 0, 0, 0, 1, false, false, true, false, false,
                                                    true, true, true, 0, 0));
}

Result Hypervisor::LaunchElasticScalability(bool from0)
{
    auto* impl = new NodeImpl(std::string("zok.clientelasticscalability") + (from0 ? kFrom0Suffix : ""),
                              NodeSettings(), true);
    // A reference to the member itself, so the assignment below fills the right one of the two
    // clients and destroys the client it held before.
    auto& client = from0 ? elasticScalabilityFrom0Client : elasticScalabilityClient;
    client = std::make_unique<ClientToElasticScalabilityNode>(*impl, engine);
    // The client is already attached to the node when the node starts. The result is that of the
    // asynchronous start, not a sign that the companion is running.
    return impl->ExecuteAsync(context, impl, nullptr);
}

GraphNode* Hypervisor::FindCompanion(bool from0, ScalabilityLocation& location) const
{
    // The from-zero companion is looked up by its fixed suffix, the group's companion by the
    // group's name or, in connection mode, as the first record of its pool in registry order.
    std::string const pool = companionPool(from0, settings->group);
    GraphNode* node = nullptr;
    if (from0) {
        node = FindByIdentifier(pool, kFrom0Suffix);
    } else if (ByIdentifier()) {
        node = FindByIdentifier(pool, settings->group);
    } else {
        for (auto const& [client, record] : nodes) {
            (void)client;
            if (record->GetPool() == pool) {
                node = record;
                break;
            }
        }
    }
    // location is set on every path, also when nothing is found. kElsewhere implies a record,
    // which lets OnElasticScalability use the returned pointer without a null test.
    location = !node                ? ScalabilityLocation::kNowhere
               : node->IsDistant() ? ScalabilityLocation::kElsewhere
                                   : ScalabilityLocation::kHere;
    return node;
}

void Hypervisor::RefreshElasticScalability(double time)
{
    // Refresh decides whether the update interval has passed; until then this client is left
    // alone, whatever its connection state.
    if (ClientToElasticScalabilityNode* client = elasticScalabilityClient.get();
        client && client->Refresh(time, settings->GetElasticScalabilityUpdateInSeconds())) {
        bool const byIdentifier = ByIdentifier();
        GraphNode const* named = FindByIdentifier(companionPool(false, settings->group), settings->group);
        if (client->IsConnected()) {
            // The group's program moved behind another hypervisor: that one feeds it.
            if (byIdentifier && named && named->IsDistant()) {
                client->Close();
            } else {
                JSON::JOStream load;
                load.Add("_", "load!");
                load.Add("rollingUpgradeIsRunning", rollingUpgrade.IsRunning());
                hypervisors.SerializeComputeLoadWithGroup(load, settings->vmInitialCount, byIdentifier);
                client->Send(load);
            }
        } else if (client->IsDisconnected()) {
            // By identifier, a hypervisor connects only while it knows no record of the companion,
            // which keeps several from feeding it. By connection there is no such name to look
            // for, so VM number 0 alone connects.
            if (byIdentifier ? !named : settings->vmInstanceNumber == 0)
                client->DoConnect(settings->group, byIdentifier);
        }
    }
    // This client is only kept connected here. Its load messages are sent by RequestScaleFrom0
    // when a pool needs a group.
    if (ClientToElasticScalabilityNode* client = elasticScalabilityFrom0Client.get();
        client && client->Refresh(time, settings->GetElasticScalabilityFrom0UpdateInSeconds()) &&
        client->IsDisconnected() && !FindByIdentifier(companionPool(true, settings->group), kFrom0Suffix))
        client->DoConnect(kFrom0Suffix, true);
}

void Hypervisor::RequestScaleFrom0(std::string const& pool)
{
    std::string const group = settings->GetElasticScalabilityGroupFromPool(pool);
    // Nothing to ask for when the pool belongs to no scalable group, when that group already has a
    // hypervisor, or when no from-zero client exists here.
    if (group.empty() || hypervisors.Size(group) != 0 || !elasticScalabilityFrom0Client)
        return;
    if (elasticScalabilityFrom0Client->IsConnected()) {
        JSON::JOStream load;
        load.Add("_", "load!");
        load.Add("group", StringView(group));
        elasticScalabilityFrom0Client->Send(load);
        return;
    }
    // Not connected from here: the request goes on only if the companion's record is behind
    // another hypervisor. A local record or none ends it silently.
    GraphNode const* node = FindByIdentifier(companionPool(true, settings->group), kFrom0Suffix);
    if (!node || !node->IsDistant())
        return;
    // The companion's own client reference is the "origin" the message is routed by.
    // OnRequestScaleFrom0 runs this same method on the receiving hypervisor.
    JSON::JOStream origin;
    SerializeUniqueClientId(node->GetClientId(), origin);
    JSON::JOStream request;
    request.Add("_", "requestScaleFrom0");
    request.Add("pool", StringView(pool));
    request.Add("origin", origin);
    SendToHypervisor("origin", JSON::JIStream(request), request);
}

void Hypervisor::SerializeScalability(JSON::JOStream& out) const
{
    if (elasticScalabilityClient)
        elasticScalabilityClient->Serialize("scalability", out);
    if (elasticScalabilityFrom0Client)
        elasticScalabilityFrom0Client->Serialize("scalabilityFrom0", out);
}

// ---- Commands

void Hypervisor::OnElasticScalability(Call const& call)
{
    std::string const action = call.json.ReadStringView("action").ToString();
    // Taken before the settings check, so a rolling upgrade can be started without elastic
    // scalability being configured.
    if (action == "-rollingUpgrade")
        return StartRollingUpgrade(call);
    if (!settings->UseElasticScalability()) {
        answerError(call.channel, "ElasticScalability is not defined into Hypervisor settings");
        return;
    }
    ClientToElasticScalabilityNode* client = elasticScalabilityClient.get();
    if (!client)
        return;
    ScalabilityLocation location;
    GraphNode const* node = FindCompanion(false, location);
    // Recorded before SerializeLastOperation writes it into the copy; the other order would send
    // the previous operation.
    client->SetLastOperation(action);
    // Every other hypervisor learns the last operation; the companion's runs the action.
    JSON::JOStream copy(call.json);
    copy.Add("_", "dispatch_elasticScalability");
    client->SerializeLastOperation(copy);
    // "-status" is answered here even when the companion is elsewhere, since it changes nothing
    // there.
    if (location == ScalabilityLocation::kElsewhere && action != "-status") {
        // The operator's channel is kept until OnDispatchElasticScalabilityAnswer uses and clears
        // it. While one is held, a later relayed action does not replace it.
        if (!elasticScalabilityRequesterChannel.GetImpl())
            elasticScalabilityRequesterChannel = call.channel;
        JSON::JOStream owner;
        // The owner's index here is the one in the record's client identifier; its
        // "distantId" is this hypervisor's index in the owner's view.
        hypervisors.FindByIndex(ClientId::GetHypervisorId(node->GetClientId())).Serialize(owner);
        copy.Add("hypervisor", owner);
        // The text goes to the linked hypervisors, and "hypervisor" tells them apart: the one
        // whose identity matches runs the action, the others just record it.
        hypervisors.SendText(engine, copy);
        return;
    }
    client->ElasticScalability(action, hypervisors.Size(settings->group), call.channel, location,
                               call.json.ReadStringView("_").ToString());
    // Sent with this hypervisor's own identity, which matches no receiver, so the others update
    // their last operation without running the action a second time.
    if (action != "-status") {
        JSON::JOStream owner;
        identifier.Serialize(owner);
        copy.Add("hypervisor", owner);
        hypervisors.SendText(engine, copy);
    }
}

void Hypervisor::OnDispatchElasticScalability(Call const& call)
{
    ClientToElasticScalabilityNode* client = elasticScalabilityClient.get();
    if (!client)
        return;
    // Done before the identity test, because each receiver has to know the last operation, not
    // just the one that runs it.
    client->UpdateLastOperation(call.json);
    if (HypervisorIdentifier(call.json.ReadObject("hypervisor")) == identifier)
        client->ElasticScalability(call.json.ReadStringView("action").ToString(), hypervisors.Size(settings->group),
                                   call.channel, ScalabilityLocation::kHere, call.json.ReadStringView("_").ToString());
}

void Hypervisor::OnDispatchElasticScalabilityAnswer(Call const& call)
{
    ClientToElasticScalabilityNode* client = elasticScalabilityClient.get();
    if (!client)
        return;
    // Second half of a relayed action: the answer goes to the operator's channel kept by
    // OnElasticScalability, which is then emptied so that the next relayed action can store its
    // own.
    client->ElasticScalability(call.json.ReadStringView("action").ToString(), hypervisors.Size(settings->group),
                               elasticScalabilityRequesterChannel, ScalabilityLocation::kElsewhere, std::string());
    elasticScalabilityRequesterChannel = Channel();
}

void Hypervisor::OnElasticScalabilityFrom0(Call const& call)
{
    if (!settings->UseElasticScalabilityFrom0()) {
        answerError(call.channel, "ElasticScalabilityFrom0 is not defined into Hypervisor settings");
        return;
    }
    ClientToElasticScalabilityNode* client = elasticScalabilityFrom0Client.get();
    if (!client)
        return;
    ScalabilityLocation location;
    // Only the location is needed. Unlike the group's companion, an action here is neither relayed
    // nor recorded as a last operation; the client gets the location and deals with it.
    FindCompanion(true, location);
    client->ElasticScalability(call.json.ReadStringView("action").ToString(), hypervisors.Size(settings->group),
                               call.channel, location, std::string());
}

void Hypervisor::OnRequestScaleFrom0(Call const& call) { RequestScaleFrom0(call.json.ReadStringView("pool").ToString()); }

} // namespace ZOK
