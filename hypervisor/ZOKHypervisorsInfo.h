// The hypervisor's view of the grid: every hypervisor it knows, itself first (index 0),
// each with its link, its place in the deployment, its last load, probes and monitoring
// users. Built here as far as a hypervisor without links uses it: entry 0, the counts,
// the local load and the lists written into status answers. The links' entries arrive
// with the grid.
//
// Thread safety: every operation takes the view's mutex.
#pragma once

#include "ZOKClient.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKJIStream.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Engine;
class MonitorNode;

// The last load of one hypervisor; the JSON keys are the field names.
struct LoadInfo {
    double cpuLoad = 0;
    int32_t availableMemory = 0; // MB
    int32_t totalMemory = 0;     // MB
    double hypervisorLoad = 0;
    double nodesLoad = 0;
    std::map<std::string, double> nodesLoadPerPool;
    bool hasNodes = false;
    bool freeze = false;
    std::string podDefVersion;

    LoadInfo() = default;
    // Absent keys give 0, false or empty; a pool listed twice keeps its last value.
    explicit LoadInfo(JSON::JIStream const& json);
    // "nodesLoadPerPool" as [{"pool", "nodesLoad"}] in pool name order.
    void Serialize(JSON::JOStream& out) const;
    // Memory in use with extraMB more, in percent; 100 once extraMB passes what is free,
    // 0 for a total of 0.
    double GetRamPercent(int extraMB) const;
};

struct HypervisorInfo {
    Client link{ClientId::From(0, ClientId::kInvalid), nullptr}; // invalid until bound
    HypervisorIdentifier identifier;
    int32_t index = 0;
    bool responsive = true;
    std::string group;
    std::string vmInstanceId;
    int32_t vmInstanceNumber = -1;
    int32_t nbNodes = 0;
    LoadInfo load;
    JSON::JIStream probes;
    std::vector<std::string> monitoringUsers;
    bool simulController = false;

    // GPU memory in use with gpuMB more, in percent of the "gpu" probe's total; 0 for no
    // GPU memory asked, 100 once it does not fit.
    double GetGpuPercent(int gpuMB) const;
};

class VisitedHypervisors;

class HypervisorsInfo {
public:
    HypervisorsInfo() = default;
    HypervisorsInfo(HypervisorsInfo const&) = delete;
    HypervisorsInfo& operator=(HypervisorsInfo const&) = delete;

    // The index of the entry of that host and port, added when there is none.
    int Add(HypervisorIdentifier const& identifier, std::string const& group, std::string const& vmInstanceId,
            int vmInstanceNumber, bool simulController);
    // Binds the entry's link (its identifier becomes the link form of the index) and
    // its load from json, with its "probes" when json has them; nothing for an unknown index.
    void SetHypervisor(int index, Client const& link, JSON::JIStream const& json);
    // Whether the entry of that index answers; nothing for an unknown index.
    void SetResponsive(int index, bool responsive);

    // Entries with a valid link, the local one included; only group's when it is not empty.
    int Size(std::string const& group) const;
    // The identifier of that index; empty when none.
    HypervisorIdentifier FindByIndex(int index) const;
    // The index of the entry of that host and port; -1 when none.
    int FindIndex(std::string const& host, unsigned port) const;
    // The link of the entry of that index; an invalid client when none is bound.
    Client FindLink(int index) const;
    // The links after the local one: identifier keys, "group", "id" and "simulController".
    void FillLinks(std::vector<JSON::JOStream>& links) const;
    // json (its "distantId" set to each index) to every linked hypervisor.
    void SendText(Engine& engine, JSON::JOStream& json) const;
    // The same to the linked hypervisors of that group (compared byte for byte); true
    // when one at least was sent it.
    bool SendTextToGroup(Engine& engine, JSON::JOStream& json, std::string const& group) const;
    // The link of the entry with that identifier, valid or not; an invalid client when none.
    Client Find(HypervisorIdentifier const& identifier) const;
    // Takes out the entry whose link is client's record (the last entry moves into its
    // place, indexes stay), traced and passed to monitor when given. Never the local
    // entry: the hypervisor itself stays at index 0.
    void Remove(Client const& client, MonitorNode* monitor);
    // The same for the entry of that identifier, linked or not (entries without a link
    // share the invalid client, so Remove could take out another of them).
    void Remove(HypervisorIdentifier const& identifier, MonitorNode* monitor);

    // The hypervisor that gets a new node: the first entry with a valid link, responsive,
    // not excluded by visited and no simulation controller; -1 when none. The strategies'
    // rules that rank several hypervisors come with the grid.
    int ChooseHypervisor(VisitedHypervisors const& visited) const;

    // The entry of that VM instance; an empty entry (instance number -1) when none.
    HypervisorInfo FindByInstanceId(std::string const& vmInstanceId) const;
    // The local entry.
    void UpdateInfo(LoadInfo const& load);
    HypervisorInfo GetLocalInfo() const;
    void UpdateProbes(JSON::JIStream const& probes);
    // Its load's keys and "probes".
    void SerializeLoadInfo(JSON::JOStream& out) const;
    // The load of the local group for the elastic-scalability program: the responsive,
    // unfrozen members, the local one first, each in the same place of every array, and
    // per machine whether it may be removed. minimumVmCount 0 lets any machine without
    // nodes go; otherwise the group must hold more responsive members than that (frozen
    // ones counted), and without byIdentifier neither the local machine nor machine 0 goes.
    void SerializeComputeLoadWithGroup(JSON::JOStream& out, int32_t minimumVmCount, bool byIdentifier) const;
    void SetMonitoringUsers(std::vector<std::string> const& users);
    void SerializeMonitoringUsers(JSON::JOStream& out) const;
    bool IsAuthorizedForMonitoring(std::string const& user) const;

    // The grid's repair pace, kept for the repair of links.
    void SetExpBackoff(double seconds);
    void SetMaxRepairCount(int count);
    double GetExpBackoff() const;
    int GetMaxRepairCount() const;

private:
    template <class Matches>
    void RemoveFirst(Matches const& matches, MonitorNode* monitor);

    mutable std::mutex mutex_;
    std::vector<HypervisorInfo> list_;
    int32_t nextIndex_ = 0;
    double expBackoff_ = 0;
    int32_t maxRepairCount_ = 0;
};

} // namespace ZOK
