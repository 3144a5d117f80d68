#include "ZOKHypervisorsInfo.h"

#include "ZOKVisitedHypervisors.h"

#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKMonitorNode.h"
#include "ZOKSendOptions.h"

#include <ctime>

namespace ZOK {

LoadInfo::LoadInfo(JSON::JIStream const& json)
    : cpuLoad(json.ReadDouble("cpuLoad")), availableMemory(json.ReadInt32("availableMemory")),
      totalMemory(json.ReadInt32("totalMemory")), hypervisorLoad(json.ReadDouble("hypervisorLoad")),
      nodesLoad(json.ReadDouble("nodesLoad")), hasNodes(json.ReadBoolean("hasNodes")),
      freeze(json.ReadBoolean("freeze")), podDefVersion(json.ReadStringView("podDefVersion").ToString())
{
    for (JSON::JIStream const& pool : json.ReadObjects("nodesLoadPerPool"))
        nodesLoadPerPool[pool.ReadStringView("pool").ToString()] = pool.ReadDouble("nodesLoad");
}

void LoadInfo::Serialize(JSON::JOStream& out) const
{
    out.Add("cpuLoad", cpuLoad);
    out.Add("availableMemory", availableMemory);
    out.Add("totalMemory", totalMemory);
    out.Add("hypervisorLoad", hypervisorLoad);
    out.Add("nodesLoad", nodesLoad);
    out.Add("hasNodes", hasNodes);
    out.Add("freeze", freeze);
    out.Add("podDefVersion", StringView(podDefVersion));
    std::vector<JSON::JOStream> pools;
    for (auto const& [name, value] : nodesLoadPerPool) {
        JSON::JOStream pool;
        pool.Add("pool", StringView(name));
        pool.Add("nodesLoad", value);
        pools.push_back(std::move(pool));
    }
    out.Add("nodesLoadPerPool", pools);
}

double LoadInfo::GetRamPercent(int extraMB) const
{
    if (extraMB > availableMemory)
        return 100;
    if (totalMemory == 0)
        return 0;
    long long const used = static_cast<long long>(totalMemory) - availableMemory + extraMB;
    return static_cast<double>(used) * 100 / totalMemory;
}

int HypervisorsInfo::Add(HypervisorIdentifier const& identifier, std::string const& group,
                         std::string const& vmInstanceId, int vmInstanceNumber, bool simulController)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier)
            return info.index;
    HypervisorInfo info;
    info.identifier = identifier;
    info.index = nextIndex_++;
    info.group = group;
    info.vmInstanceId = vmInstanceId;
    info.vmInstanceNumber = vmInstanceNumber;
    info.simulController = simulController;
    list_.push_back(std::move(info));
    return list_.back().index;
}

void HypervisorsInfo::SetHypervisor(int index, Client const& link, JSON::JIStream const& json)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo& info : list_) {
        if (info.index != index)
            continue;
        info.link = link;
        // Entry 0's handle too: the local nodes are found behind it. The engine's own
        // events come from clients of their own, still internal.
        link.Set(ClientId::From(index, ClientId::kHypervisor));
        info.load = LoadInfo(json);
        if (json.Exist("probes"))
            info.probes = json.ReadObject("probes");
        return;
    }
}

HypervisorInfo HypervisorsInfo::FindByInstanceId(std::string const& vmInstanceId) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.vmInstanceId == vmInstanceId)
            return info;
    return {};
}

void HypervisorsInfo::SetResponsive(int index, bool responsive)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo& info : list_)
        if (info.index == index)
            info.responsive = responsive;
}

int HypervisorsInfo::Size(std::string const& group) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (HypervisorInfo const& info : list_)
        if (info.link.IsValid() && (group.empty() || info.group == group))
            ++n;
    return n;
}

HypervisorIdentifier HypervisorsInfo::FindByIndex(int index) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.index == index)
            return info.identifier;
    return {};
}

int HypervisorsInfo::FindIndex(std::string const& host, unsigned port) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier.GetPort() == port && info.identifier.GetHostname() == host)
            return info.index;
    return -1;
}

Client HypervisorsInfo::FindLink(int index) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.index == index)
            return info.link;
    return Client();
}

void HypervisorsInfo::FillLinks(std::vector<JSON::JOStream>& links) const
{
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < list_.size(); ++i) {
        HypervisorInfo const& info = list_[i];
        if (!info.link.IsValid())
            continue;
        JSON::JOStream link;
        info.identifier.Serialize(link);
        link.Add("group", StringView(info.group));
        link.Add("id", info.index);
        if (info.simulController)
            link.Add("simulController", true);
        links.push_back(std::move(link));
    }
}

void HypervisorsInfo::SendText(Engine& engine, JSON::JOStream& json) const
{
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < list_.size(); ++i) {
        HypervisorInfo const& info = list_[i];
        if (!info.link.IsValid())
            continue;
        json.Add("distantId", info.index);
        engine.SendText(info.link, json.ToMessage(), SendOptions());
    }
}

bool HypervisorsInfo::SendTextToGroup(Engine& engine, JSON::JOStream& json, std::string const& group) const
{
    std::lock_guard lock(mutex_);
    bool sent = false;
    for (size_t i = 1; i < list_.size(); ++i) {
        HypervisorInfo const& info = list_[i];
        if (!info.link.IsValid() || info.group != group)
            continue;
        json.Add("distantId", info.index);
        engine.SendText(info.link, json.ToMessage(), SendOptions());
        sent = true;
    }
    return sent;
}

Client HypervisorsInfo::Find(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier)
            return info.link;
    return Client();
}

void HypervisorsInfo::Remove(Client const& client, MonitorNode* monitor)
{
    RemoveFirst([&](HypervisorInfo const& info) { return info.link == client; }, monitor);
}

void HypervisorsInfo::Remove(HypervisorIdentifier const& identifier, MonitorNode* monitor)
{
    RemoveFirst([&](HypervisorInfo const& info) { return info.identifier == identifier; }, monitor);
}

template <class Matches>
void HypervisorsInfo::RemoveFirst(Matches const& matches, MonitorNode* monitor)
{
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 1; i < list_.size(); ++i) {
            if (!matches(list_[i]))
                continue;
            // With no grid of links yet, no element stands for the entry.
            text = "DISCONNECTED from hypervisor " + list_[i].identifier.Stringify();
            if (i + 1 != list_.size())
                list_[i] = std::move(list_.back());
            list_.pop_back();
            break;
        }
    }
    if (text.empty())
        return;
    Log::HypervisorInfoRemove(text);
    if (monitor)
        monitor->Monitor(text, 0);
}

void HypervisorsInfo::UpdateInfo(LoadInfo const& load)
{
    std::lock_guard lock(mutex_);
    if (!list_.empty())
        list_.front().load = load;
}

HypervisorInfo HypervisorsInfo::GetLocalInfo() const
{
    std::lock_guard lock(mutex_);
    return list_.empty() ? HypervisorInfo() : list_.front();
}

int HypervisorsInfo::ChooseHypervisor(VisitedHypervisors const& visited) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.link.IsValid() && info.responsive && !info.simulController && !visited.IsExcluded(info.identifier))
            return info.index;
    return -1;
}

double HypervisorInfo::GetGpuPercent(int gpuMB) const
{
    if (gpuMB <= 0)
        return 0;
    JSON::JIStream const gpu = probes.ReadObject("gpu");
    double const used = gpuMB + gpu.ReadDouble("estimatedMemory");
    double const total = gpu.ReadDouble("totalMemory");
    return used >= total ? 100 : used * 100 / total;
}

void HypervisorsInfo::UpdateProbes(JSON::JIStream const& probes)
{
    std::lock_guard lock(mutex_);
    if (!list_.empty())
        list_.front().probes = probes;
}

void HypervisorsInfo::SerializeLoadInfo(JSON::JOStream& out) const
{
    std::lock_guard lock(mutex_);
    if (list_.empty())
        return;
    list_.front().load.Serialize(out);
    out.Add("probes", JSON::JOStream(list_.front().probes));
}

void HypervisorsInfo::SerializeComputeLoadWithGroup(JSON::JOStream& out, int32_t minimumVmCount,
                                                   bool byIdentifier) const
{
    std::lock_guard lock(mutex_);
    std::string const group = list_.empty() ? std::string() : list_.front().group;
    bool enough = true;
    if (minimumVmCount != 0) {
        int32_t count = 0;
        for (HypervisorInfo const& info : list_)
            if (info.responsive && info.group == group)
                ++count;
        enough = count > minimumVmCount;
    }
    std::vector<double> cpuLoad, ramPercent, hypervisorLoad, nodesLoad;
    std::map<std::string, std::vector<double>> perPool;
    std::vector<JSON::JOStream> machines;
    std::vector<std::string> probes;
    for (HypervisorInfo const& info : list_) {
        if (!info.responsive || info.group != group || info.load.freeze)
            continue;
        LoadInfo const& load = info.load;
        cpuLoad.push_back(load.cpuLoad);
        ramPercent.push_back(load.GetRamPercent(0));
        hypervisorLoad.push_back(load.hypervisorLoad);
        nodesLoad.push_back(load.nodesLoad);
        for (auto const& [pool, value] : load.nodesLoadPerPool)
            perPool[pool].push_back(value);
        bool const local = &info == &list_.front();
        bool const canScalein = minimumVmCount == 0 ? !load.hasNodes
                                : byIdentifier      ? enough && !load.hasNodes
                                                    : enough && info.vmInstanceNumber != 0 && !local && !load.hasNodes;
        JSON::JOStream machine;
        machine.Add("name", StringView(info.vmInstanceId));
        machine.Add("canScalein", canScalein);
        machines.push_back(std::move(machine));
        probes.push_back(JSON::JOStream(info.probes).ToString());
    }
    // The operators' wall clock, whatever clock a simulation runs on.
    std::tm const tm = localtime(static_cast<long>(getCurrentTimeInUs() / 1000000));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    out.Add("cacheUpdateTime", stamp);
    out.Add("cpuLoad", cpuLoad);
    out.Add("ramPercent", ramPercent);
    out.Add("hypervisorLoad", hypervisorLoad);
    out.Add("nodesLoad", nodesLoad);
    std::vector<JSON::JOStream> pools;
    for (auto const& [name, values] : perPool) {
        JSON::JOStream pool;
        pool.Add("pool", StringView(name));
        pool.Add("nodesLoad", values);
        pools.push_back(std::move(pool));
    }
    out.Add("nodesLoadPerPool", pools);
    out.Add("vmInstanceId", machines);
    out.Add("probes", probes);
}

void HypervisorsInfo::SetMonitoringUsers(std::vector<std::string> const& users)
{
    std::lock_guard lock(mutex_);
    if (!list_.empty())
        list_.front().monitoringUsers = users;
}

void HypervisorsInfo::SerializeMonitoringUsers(JSON::JOStream& out) const
{
    std::lock_guard lock(mutex_);
    out.Add("monitoringUsers", list_.empty() ? std::vector<std::string>() : list_.front().monitoringUsers);
}

bool HypervisorsInfo::IsAuthorizedForMonitoring(std::string const& user) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        for (std::string const& pattern : info.monitoringUsers)
            if (match(pattern.c_str(), user.c_str()))
                return true;
    return false;
}

void HypervisorsInfo::SetExpBackoff(double seconds)
{
    std::lock_guard lock(mutex_);
    expBackoff_ = seconds;
}

void HypervisorsInfo::SetMaxRepairCount(int count)
{
    std::lock_guard lock(mutex_);
    maxRepairCount_ = count;
}

double HypervisorsInfo::GetExpBackoff() const
{
    std::lock_guard lock(mutex_);
    return expBackoff_;
}

int HypervisorsInfo::GetMaxRepairCount() const
{
    std::lock_guard lock(mutex_);
    return maxRepairCount_;
}

} // namespace ZOK
