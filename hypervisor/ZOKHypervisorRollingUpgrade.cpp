// The hypervisor's side of a rolling upgrade: the operator's start, relayed to every
// linked hypervisor, the upgrade's own steps, the running flag others announce, and what
// the upgrade sends through the hypervisor.
#include "ZOKHypervisor.h"

#include "ZOKClientToElasticScalabilityNode.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKQuoteReceived.h"

namespace ZOK {

namespace {

// Message handlers pass their JSON to rollingUpgrade, which judges a start and runs the steps;
// RollingUpgradeOutputs is the way back, turning what the upgrade wants sent or scheduled into
// calls on the hypervisor's links, its elastic scalability client and its delayed events. A start
// travels one hop: StartRollingUpgrade applies it here and then sends rollingUpgradeStart, which
// OnRollingUpgradeStart applies without relaying it again.
constexpr char kInvalidVersion[] = "The hypervisor refuses a rolling upgrade without a valid newPodDefVersion";

} // namespace

void Hypervisor::StartRollingUpgrade(Call const& call)
{
    // The local start comes first, so a version refused here is reported and not spread to the
    // links.
    if (!rollingUpgrade.Start(call.json)) {
        PublishError(kInvalidVersion, true);
        return;
    }
    JSON::JOStream start;
    start.Add("_", "rollingUpgradeStart");
    start.Add("newPodDefVersion", call.json.ReadStringView("newPodDefVersion"));
    hypervisors.SendText(engine, start);
}

void Hypervisor::OnRollingUpgradeStart(Call const& call)
{
    if (!rollingUpgrade.Start(call.json))
        PublishError(kInvalidVersion, true);
}

void Hypervisor::OnRollingUpgradeScale(Call const& call) { rollingUpgrade.Scale(call.json); }

void Hypervisor::OnRollingUpgradeStatus(Call const& call)
{
    // The raw text must be exactly true or false. Anything else is reported and leaves the flag as
    // it was, so a malformed status does not pass for false.
    StringView const running = call.json.ReadRawObject("running");
    bool const on = running == StringView("true");
    if (!on && running != StringView("false")) {
        PublishError("The hypervisor received an invalid message: " + quoteReceived(call.text), true);
        return;
    }
    rollingUpgrade.SetIsRunning(on);
}

bool Hypervisor::RollingUpgradeOutputs::IsProgramConnected() const
{
    // The client may be null; that counts as not connected.
    ClientToElasticScalabilityNode const* client = hypervisor.elasticScalabilityFrom0Client.get();
    return client && client->IsConnected();
}

void Hypervisor::RollingUpgradeOutputs::SendToProgram(JSON::JOStream const& message)
{
    // Not waited for: the program answers nothing.
    if (ClientToElasticScalabilityNode* client = hypervisor.elasticScalabilityFrom0Client.get())
        client->Send(message);
}

void Hypervisor::RollingUpgradeOutputs::SendToLinked(JSON::JOStream& message)
{
    hypervisor.hypervisors.SendText(hypervisor.engine, message);
}

void Hypervisor::RollingUpgradeOutputs::SendToGroup(JSON::JOStream& message, std::string const& group)
{
    hypervisor.hypervisors.SendTextToGroup(hypervisor.engine, message, group);
}

void Hypervisor::RollingUpgradeOutputs::Schedule(JSON::JOStream const& event, double due)
{
    hypervisor.delayedEvents.Add(event, due);
}

} // namespace ZOK
