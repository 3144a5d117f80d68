// The hypervisor's view of the grid: every hypervisor it knows, itself first (index 0),
// each with its link, its place in the deployment, its last load, probes and monitoring
// users; and the grid of hypervisors it should stay linked with (ZOKGrid.h).
//
// Thread safety: every operation takes the view's mutex, then, where the grid is
// involved, the grid's; the grid's own setters take only the grid's.
#pragma once

#include "ZOKAutoScalingCriterion.h"
#include "ZOKClient.h"
#include "ZOKEstimatedMemory.h"
#include "ZOKHypervisorCategory.h"
#include "ZOKGrid.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKJIStream.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Engine;
class Multiplexer;
class HypervisorInterpreter;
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

    // At most this many hypervisors are listed, the local one included.
    static constexpr size_t kMaxHypervisors = Grid::kMaxElements;
    // A link silent this long is not responsive.
    static constexpr double kSilenceSeconds = 90;

    // The index of the entry of that host and port, added when there is none (traced
    // and passed to monitor when given); -1 when the list is full.
    int Add(HypervisorIdentifier const& identifier, std::string const& group, std::string const& vmInstanceId,
            int vmInstanceNumber, bool simulController, MonitorNode* monitor = nullptr);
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
    // The index of the entry whose identifier has that uuid; -1 when none (or uuid is empty).
    int FindIndexByUuid(std::string const& uuid) const;
    // The link of the entry of that index; an invalid client when none is bound.
    Client FindLink(int index) const;
    // The links after the local one: identifier keys, "group", "id" and "simulController".
    void FillLinks(std::vector<JSON::JOStream>& links) const;
    // json (its "distantId" set to each index) to every linked hypervisor.
    void SendText(Engine& engine, JSON::JOStream& json) const;
    // json to every linked hypervisor that is responsive, as a request through
    // multiplexer, whose collector gets the answers; the links it was sent to.
    std::vector<unsigned long long> SendText(Multiplexer& multiplexer, Engine& engine, JSON::JOStream& json) const;
    // The same to the linked hypervisors of that group (compared byte for byte); true
    // when one at least was sent it.
    bool SendTextToGroup(Engine& engine, JSON::JOStream& json, std::string const& group) const;
    // The link of the entry with that identifier, valid or not; an invalid client when none.
    Client Find(HypervisorIdentifier const& identifier) const;
    bool Exists(HypervisorIdentifier const& identifier) const;
    // The identifier of the entry whose link is client's record; empty when none.
    HypervisorIdentifier FindByClient(Client const& client) const;
    // The index of the entry whose link is client's record; -1 when none.
    int FindIndexByClient(Client const& client) const;
    // An entry with a valid link, copied; a default one when none.
    HypervisorInfo FindInfo(HypervisorIdentifier const& identifier) const;
    // A linked hypervisor's "infos": its load, probes and, when given, monitoring users.
    // A client no entry holds is told {"_":"removeLink"} when the message came from its
    // loop; false then.
    bool UpdateInfo(Engine& engine, Client const& client, JSON::JIStream const& json);
    // Pings every link, publishes each change of responsiveness through interpreter and
    // drops the answer handlers waiting on a silent link.
    void CheckHypervisors(Engine& engine, double now, HypervisorInterpreter& interpreter);
    // Takes out the entry whose link is client's record (the last entry moves into its
    // place, indexes stay), traced and passed to monitor when given: "DISCONNECTED from
    // hypervisor " + host:port, or "UNWANTED DISCONNECTION from hypervisor " when the grid
    // holds it and it did not stop. That text; empty when no entry was taken out. Never
    // the local entry: the hypervisor itself stays at index 0.
    std::string Remove(Client const& client, MonitorNode* monitor);
    // The same for the entry of that identifier, linked or not (entries without a link
    // share the invalid client, so Remove could take out another of them).
    std::string Remove(HypervisorIdentifier const& identifier, MonitorNode* monitor);

    // The index of the hypervisor that gets a new node, among the entries with a valid
    // link, responsive, not excluded by visited and no simulation controller: the load
    // categories' best rank for a version-2 strategy (this hypervisor when it is among
    // the best, else one of them drawn), the strategy's own rule otherwise; -1 when none
    // is eligible.
    int ChooseHypervisor(AutoScalingStrategy const& strategy, HypervisorCategory const& category,
                         VisitedHypervisors const& visited, EstimatedMemory memory);
    // The nodes counted on the hypervisor of that index.
    void UpdateNbNodes(int index, int delta);
    // Only tests: the draw among equally ranked hypervisors.
    void SeedForTesting(unsigned seed) { generator_.seed(seed); }
    void SetResponsiveForTesting(int index, bool responsive);

    // The instance ids of group's linked members (the local one included) whose load runs
    // another version than version, shuffled; withPorts appends each one's port to ports
    // in the same order. None for an empty group.
    std::vector<std::string> GetVMsForRollingUpgrade(std::string const& group, std::string const& version,
                                                     std::vector<unsigned>& ports, bool withPorts);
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
    // This hypervisor's users: each string of json's "users" appended, duplicates kept /
    // every entry equal to one of them removed.
    void AddMonitoringUsers(JSON::JIStream const& json);
    void RemoveMonitoringUsers(JSON::JIStream const& json);
    bool IsAuthorizedForMonitoring(std::string const& user) const;

    // The grid of links to keep.
    void ClearGrid();
    // False (or the number refused) for what the grid refuses (ZOKGrid.h).
    bool AddToGrid(HypervisorIdentifier const& identifier);
    size_t AddToGrid(std::vector<JSON::JIStream> const& identifiers);
    // Marks stopped a hypervisor the view lists; nothing otherwise.
    void RemoveFromGrid(HypervisorIdentifier const& identifier, double now);
    void SetStatus(HypervisorIdentifier const& identifier, int status) { grid_.SetStatus(identifier, status); }
    void ClearLinks(double now) { grid_.ClearLinks(now); }
    // Appends a blank and host:port to text for each grid link due for repair that is
    // neither this hypervisor nor linked; true when one was.
    bool CheckAndRepairLinks(std::string& text, double now);
    // "knownLinks" (the listed hypervisors not stopped, this one included) and
    // "stoppedLinks".
    void SerializeKnownLinks(JSON::JOStream& out) const;
    // The number of hypervisors the grid refused.
    size_t UnserializeKnownLinks(JSON::JIStream const& json);
    // Only the compute thread: whether a repair run is going on.
    void RepairingGrid(bool running) { repairingGrid_ = running; }
    bool IsRepairingGrid() const { return repairingGrid_; }
    Grid const& GetGrid() const { return grid_; }

    void SetExpBackoff(double seconds) { grid_.SetExpBackoff(seconds); }
    void SetMaxRepairCount(int count) { grid_.SetMaxRepairCount(count); }
    double GetExpBackoff() const { return grid_.GetExpBackoff(); }
    int GetMaxRepairCount() const { return grid_.GetMaxRepairCount(); }

private:
    int AddNoTrace(HypervisorIdentifier const& identifier, std::string const& group, std::string const& vmInstanceId,
                   int vmInstanceNumber, bool simulController, bool& added);
    template <class Matches>
    std::string RemoveFirst(Matches const& matches, MonitorNode* monitor);

    mutable std::mutex mutex_;
    Grid grid_;
    std::vector<HypervisorInfo> list_;
    int32_t nextIndex_ = 0;
    bool repairingGrid_ = false;
    std::mt19937 generator_{std::random_device{}()};
};

} // namespace ZOK
