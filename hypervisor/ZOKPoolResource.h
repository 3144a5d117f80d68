// What a hypervisor knows of one pool it may populate with processes: its launcher, its
// autoscaling criterion, limits and flags, how many of its nodes this hypervisor runs,
// which hypervisors provide it, and the process box of its processes. The settings keep
// one per pool name and the interpreter a copy of that map; pools other hypervisors
// declare come with an empty launcher.
//
// Thread safety: none; used on the hypervisor's compute thread only. Copies share the
// box (its reference count is the only shared state).
#pragma once

#include "ZOKAutoScalingCriterion.h"
#include "ZOKClient.h"
#include "ZOKExecuteAutoScalingOptions.h"
#include "ZOKResult.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class Boxing;
class HypervisorInterpreter;

class PoolResource {
public:
    // The count starts at 0, checkDispatch true, no box, no providing hypervisor.
    PoolResource(ExecuteAutoScalingOptions const& options, AutoScalingCriterion const& criterion,
                 int32_t estimatedMemoryInMB, int32_t estimatedGPUMemoryInMB, int32_t minNumberOfNodes,
                 int32_t maxNumberOfNodes, bool limitConnectionToFirstCASUser, bool limitConnectionToFirstTenant,
                 bool ignoreOverload, bool forceKill, bool usage, bool isPrivate, bool noWebSocket,
                 bool noProcessCreationForWebSocket, uint64_t hardMemoryLimitInMBForPool,
                 int32_t minNumberOfAvailableNodes);

    // Launches one node process: a copy of the launcher with its placeholders filled,
    // and for an index other than 0 "ZOK_NODE_INDEX" = pool ":" index unless the
    // launcher sets it. The count does not change: the caller counts a launch that did
    // not fail. Returns the launch's result (negative: failure).
    Result Execute(HypervisorInterpreter& interpreter, std::string const& pool, std::string const& identifier,
                   std::string const& casUser, std::string const& tenantId, std::string const& cmdLine, int index,
                   int& pid) const;

    void IncrementNumberOfNodes() { ++numberOfNodes_; }
    // Never below 0.
    void DecrementNumberOfNodes();
    void ResetNumberOfNodes() { numberOfNodes_ = 0; }
    int32_t GetNumberOfNodes() const { return numberOfNodes_; }
    bool HasMaxNumberOfNodes() const { return numberOfNodes_ >= maxNumberOfNodes_; }

    int32_t GetMinNumberOfAvailableNodes() const { return minNumberOfAvailableNodes_; }
    int32_t GetMinNumberOfNodes() const { return minNumberOfNodes_; }
    int32_t GetMaxNumberOfNodes() const { return maxNumberOfNodes_; }
    int32_t GetEstimatedMemoryInMB() const { return estimatedMemoryInMB_; }
    int32_t GetEstimatedGPUMemoryInMB() const { return estimatedGPUMemoryInMB_; }
    uint64_t GetHardMemoryLimitInMBForPool() const { return hardMemoryLimitInMBForPool_; }
    bool IsLimitedToFirstCASUser() const { return limitConnectionToFirstCASUser_; }
    bool IsLimitedToFirstTenant() const { return limitConnectionToFirstTenant_; }
    bool HasIgnoreOverload() const { return ignoreOverload_; }
    bool HasForceKill() const { return forceKill_; }
    bool HasUsage() const { return usage_; }
    bool CheckDispatch() const { return checkDispatch_; }
    void SetCheckDispatch(bool value) { checkDispatch_ = value; }
    bool IsPrivate() const { return private_; }
    bool NoWebSocket() const { return noWebSocket_; }
    bool NoProcessCreationForWebSocket() const { return noProcessCreationForWebSocket_; }

    AutoScalingCriterion const& GetCriterion() const { return criterion_; }
    AutoScalingStrategy const& GetStrategy() const { return criterion_.GetStrategy(); }
    int GetMaxNumConnectionsPerNode() const { return criterion_.GetMaxNumConnectionsPerNode(); }
    double GetTimeoutInSeconds() const { return criterion_.GetTimeoutInSeconds(); }
    double GetReducedTimeoutInSeconds() const { return criterion_.GetReducedTimeoutInSeconds(); }
    ExecuteAutoScalingOptions const& GetOptions() const { return options_; }
    uint64_t GetSoftMemoryLimitInMB() const { return options_.GetSoftMemoryLimitInMB(); }
    uint64_t GetHardMemoryLimitInMB() const { return options_.GetHardMemoryLimitInMB(); }

    // A new box of this pool's memory limits under parent, replacing the previous one
    // (for this copy), and its Init; error receives Init's text.
    void UseBoxing(std::string const& name, std::shared_ptr<Boxing> const& parent, int boxingFlags,
                   std::string& error);
    std::shared_ptr<Boxing> const& GetBoxing() const { return box_; }

    void AddHypervisor(Client const& hypervisor) { hypervisors_.insert(hypervisor); }
    void RemoveHypervisor(Client const& hypervisor) { hypervisors_.erase(hypervisor); }
    bool HasHypervisors() const { return !hypervisors_.empty(); }
    bool HasThisHypervisor(Client const& hypervisor) const { return hypervisors_.count(hypervisor) != 0; }

    // One entry of the pool declarations between hypervisors (the caller adds
    // "poolName"): "criterion" (version 1), and "usage", "noWebSocket",
    // "noProcessCreationForWebSocket" as true when set.
    void Serialize(JSON::JOStream& out) const;
    // Whether a declared entry may stand for this pool: the same strategy and the same
    // two web-socket flags; time-outs, counts and launcher may differ.
    bool IsCompatible(JSON::JIStream const& entry) const;

private:
    ExecuteAutoScalingOptions options_; // never changed by a launch
    AutoScalingCriterion criterion_;
    std::shared_ptr<Boxing> box_;
    std::set<Client> hypervisors_; // in the clients' order
    int32_t estimatedMemoryInMB_;
    int32_t estimatedGPUMemoryInMB_;
    int32_t numberOfNodes_ = 0;
    int32_t minNumberOfAvailableNodes_;
    int32_t minNumberOfNodes_;
    int32_t maxNumberOfNodes_;
    bool limitConnectionToFirstCASUser_;
    bool limitConnectionToFirstTenant_;
    bool ignoreOverload_;
    bool forceKill_;
    bool usage_;
    bool checkDispatch_ = true;
    bool private_;
    bool noWebSocket_;
    bool noProcessCreationForWebSocket_;
    uint64_t hardMemoryLimitInMBForPool_;
};

} // namespace ZOK
