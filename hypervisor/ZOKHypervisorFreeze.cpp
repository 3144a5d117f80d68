// Freezing: the hypervisor takes no new work, at an operator's or another hypervisor's
// word, for a canary deployment, or when the elastic-scalability program takes its VM out
// of service.
#include "ZOKHypervisor.h"

#include "ZOKClientToElasticScalabilityNode.h"
#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKGridAnswers.h"
#include "ZOKSendOptions.h"

#include <string>

namespace ZOK {

namespace {

// The freeze stop options of the elastic-scalability path.
constexpr unsigned kFreezeForScaleIn = 3;

} // namespace

void Hypervisor::OnFreeze(Call const& call)
{
    JSON::JIStream const& request = call.json;
    if (!request.Exist("status")) {
        // The canary form: every hypervisor but those that run the canary freezes.
        if (request.ReadStringView("version").ToString() != canaryVersion) {
            frozen = true;
            Log::HypervisorFreeze("Freeze hypervisor by RollingUpgrade deployCanary");
        }
        return;
    }
    // Already on the new version: nothing to do.
    if (request.Exist("newVersion") && request.ReadStringView("newVersion").ToString() == settings->GetPodDefVersion())
        return;
    Freeze(request, call.channel);
}

void Hypervisor::Freeze(JSON::JIStream const& request, Channel const& channel)
{
    bool const status = request.ReadBoolean("status");
    // Its options serve its own check only: a freeze never makes a later end of the last
    // child stop the hypervisor.
    StopOptions const before = stopOptions;
    stopOptions.SetFlags(request.ReadUint32("stopOptions"));
    bool const refused = status && !CanStop(channel);
    stopOptions = before;
    if (refused)
        return;
    delayedEvents.Remove("maxFreezeDelay", ClientId::From(0, ClientId::kInvalid));
    frozen = status;
    if (status)
        Log::HypervisorFreeze("Freeze hypervisor");
    else
        Log::HypervisorUnfreeze("Unfreeze hypervisor");
    if (request.ReadStringView("vmInstanceId").Size() == 0)
        return;
    channel.AnswerText(Message("OK"));
    if (frozen)
        delayedEvents.Add("maxFreezeDelay", getCurrentTime() + settings->maxFreezeDelayInSeconds);
}

void Hypervisor::OnFreezeHypervisor(Call const& call) { FreezeHypervisor(call.json); }

void Hypervisor::FreezeHypervisor(JSON::JIStream const& request)
{
    std::string const id = request.ReadStringView("vmInstanceId").ToString();
    if (id.empty())
        return;
    HypervisorInfo const target = hypervisors.FindByInstanceId(id);
    HypervisorInfo const mine = hypervisors.GetLocalInfo();
    JSON::JOStream copy(request);
    copy.Add("_", "freeze");
    copy.Add("stopOptions", kFreezeForScaleIn);
    if (!ByIdentifier()) {
        int const size = hypervisors.Size(target.group);
        int const n = target.vmInstanceNumber;
        char const* refusal = "Hypervisor not stopped because VM count <= vmInitialCount.";
        if (n == 0)
            refusal = "VM0 can't be stopped.";
        else if (id == mine.vmInstanceId && size > settings->vmInitialCount)
            refusal = "Hypervisor not stopped as WynElasticScalability is running on it.";
        else if (id != mine.vmInstanceId && size > settings->vmInitialCount)
            refusal = nullptr;
        if (refusal) {
            Log::Error(refusal);
            AnswerStop(false);
            return;
        }
    } else if (target.identifier == identifier && elasticScalabilityClient) {
        // This hypervisor is not frozen by it; its stop options serve the check only.
        StopOptions const before = stopOptions;
        stopOptions.SetFlags(kFreezeForScaleIn);
        bool const ok = CanStop(Channel());
        stopOptions = before;
        AnswerStop(ok);
        return;
    }
    // A VM no hypervisor of the view runs has no link: nothing is sent, and the program
    // hears false.
    if (!target.link.IsValid() || target.index == 0) {
        AnswerStop(false);
        return;
    }
    copy.Add("distantId", target.index);
    auto* results = new StopResults(engine, answersDeadlines);
    Multiplexer multiplexer(results);
    if (multiplexer.SendText(NodeId(engine, target.link), copy.ToMessage(), SendOptions()) >= 0)
        WatchDeadline(*results);
    else
        results->Complete();
}

void Hypervisor::OnStopAnswer(Call const& call) { AnswerStop(call.json.ReadBoolean("okToStop")); }

void Hypervisor::AnswerStop(bool ok)
{
    if (!elasticScalabilityClient)
        return;
    JSON::JOStream answer;
    answer.Add("_", "stopAnswer");
    answer.Add("okToStop", ok);
    elasticScalabilityClient->Send(answer);
}

void Hypervisor::OnDeployCanary(Call const& call)
{
    canaryVersion = call.json.ReadStringView("version").ToString();
    JSON::JOStream freeze;
    freeze.Add("_", "freeze");
    freeze.Add("version", StringView(canaryVersion));
    hypervisors.SendText(engine, freeze);
}

} // namespace ZOK
