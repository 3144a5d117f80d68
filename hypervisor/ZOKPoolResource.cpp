/*
 * Holds the settings of one pool and turns them into launched processes and into declarations for
 * other hypervisors. Execute works on a copy of the launcher, so one launcher serves many
 * launches, and it hands over the box that UseBoxing made; UseBoxing therefore has to come first
 * where processes are to be boxed. Serialize writes what IsCompatible later compares on the
 * receiving side, so a key changed in one must change in the other.
 */
#include "ZOKPoolResource.h"

#include "ZOKHypervisorInterpreter.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKProcess.h"

namespace ZOK {

PoolResource::PoolResource(ExecuteAutoScalingOptions const& options, AutoScalingCriterion const& criterion,
                           int32_t estimatedMemoryInMB, int32_t estimatedGPUMemoryInMB, int32_t minNumberOfNodes,
                           int32_t maxNumberOfNodes, bool limitConnectionToFirstCASUser,
                           bool limitConnectionToFirstTenant, bool ignoreOverload, bool forceKill, bool usage,
                           bool isPrivate, bool noWebSocket, bool noProcessCreationForWebSocket,
                           uint64_t hardMemoryLimitInMBForPool, int32_t minNumberOfAvailableNodes)
    : options_(options), criterion_(criterion), estimatedMemoryInMB_(estimatedMemoryInMB),
      estimatedGPUMemoryInMB_(estimatedGPUMemoryInMB), minNumberOfAvailableNodes_(minNumberOfAvailableNodes),
      minNumberOfNodes_(minNumberOfNodes), maxNumberOfNodes_(maxNumberOfNodes),
      limitConnectionToFirstCASUser_(limitConnectionToFirstCASUser),
      limitConnectionToFirstTenant_(limitConnectionToFirstTenant), ignoreOverload_(ignoreOverload),
      forceKill_(forceKill), usage_(usage), private_(isPrivate), noWebSocket_(noWebSocket),
      noProcessCreationForWebSocket_(noProcessCreationForWebSocket),
      hardMemoryLimitInMBForPool_(hardMemoryLimitInMBForPool)
{
}

Result PoolResource::Execute(HypervisorInterpreter& interpreter, std::string const& pool,
                             std::string const& identifier, std::string const& casUser, std::string const& tenantId,
                             std::string const& cmdLine, int index, int& pid) const
{
    ExecuteAutoScalingOptions launch = options_;
    launch.ApplyModifiers(pool, identifier, limitConnectionToFirstCASUser_, limitConnectionToFirstTenant_, casUser,
                          tenantId, cmdLine);
    // Index 2 of pool "p" gives "p:2"; index 0 adds no variable.
    if (index != 0)
        launch.AddEnvironmentVariable("ZOK_NODE_INDEX", pool + ":" + std::to_string(index));
    // Without an earlier UseBoxing the pointer is null. The box stays owned by this object during
    // the call.
    return launch.Execute(interpreter, pid, box_.get());
}

void PoolResource::DecrementNumberOfNodes()
{
    // A surplus decrement is dropped. At -1 with a maximum of 2, HasMaxNumberOfNodes would let
    // three launches through instead of two.
    if (numberOfNodes_ > 0)
        --numberOfNodes_;
}

void PoolResource::UseBoxing(std::string const& name, std::shared_ptr<Boxing> const& parent, int boxingFlags,
                             std::string& error)
{
    // Copies of this object made earlier keep the previous box, which lives until the last of them
    // lets it go.
    box_ = std::make_shared<Boxing>(name, parent, hardMemoryLimitInMBForPool_, options_.GetHardMemoryLimitInMB(),
                                    boxingFlags);
    // The box is already in place here, so a later Execute uses it whatever error says.
    box_->Init(error);
}

void PoolResource::Serialize(JSON::JOStream& out) const
{
    JSON::JOStream criterion;
    criterion_.Serialize(criterion);
    out.Add("criterion", criterion);
    // Flags are written when true only; IsCompatible relies on an absent flag reading as false.
    if (usage_)
        out.Add("usage", true);
    if (noWebSocket_)
        out.Add("noWebSocket", true);
    if (noProcessCreationForWebSocket_)
        out.Add("noProcessCreationForWebSocket", true);
}

bool PoolResource::IsCompatible(JSON::JIStream const& entry) const
{
    // Flags must be equal in both directions: a pool without noWebSocket refuses an entry that has
    // it, too. "usage" is declared but not compared.
    return criterion_.IsCompatible(entry.ReadObject("criterion")) &&
           entry.ReadBoolean("noWebSocket") == noWebSocket_ &&
           entry.ReadBoolean("noProcessCreationForWebSocket") == noProcessCreationForWebSocket_;
}

} // namespace ZOK
