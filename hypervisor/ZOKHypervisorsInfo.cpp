/*
 * Holds the hypervisors this one knows, with their links, loads, probes and node counts, and picks
 * the one that should take a new node. The front of the list is the local hypervisor, which is why
 * loops over the others start at 1 and removal never touches it. An entry is created by Add, gets
 * its link and first load in SetHypervisor and is refreshed by UpdateInfo, while CheckHypervisors
 * keeps up the responsive flag that ChooseHypervisor filters on. One mutex guards the list, and
 * lookups return copies so that nothing points into it once the lock is released. Beside the list,
 * grid_ remembers which hypervisors should be linked, which tells a wanted disconnection from an
 * unwanted one and lets lost links be asked for again.
 */
#include "ZOKHypervisorsInfo.h"

#include "ZOKVisitedHypervisors.h"

#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKEnvironment.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"

#include <limits>
#include "ZOKMonitorNode.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKRandom.h"
#include "ZOKSendOptions.h"

#include <ctime>

namespace ZOK {

namespace {

// The standard shuffle: each position but the last swapped with one drawn at or after it.
template <class T>
void shuffle(std::vector<T>& items, std::mt19937& generator)
{
    // With 4 items and i = 1 the offset is drawn from 0 to 2; 0 leaves the item in place. Writing
    // the test as i + 1 < size keeps an empty list from wrapping below zero. The number and ranges
    // of the draws depend only on the size, which GetVMsForRollingUpgrade relies on to shuffle two
    // lists alike.
    for (size_t i = 0; i + 1 < items.size(); ++i)
        if (size_t const offset = std::uniform_int_distribution<size_t>(0, items.size() - 1 - i)(generator))
            std::swap(items[i], items[i + offset]);
}

} // namespace

LoadInfo::LoadInfo(JSON::JIStream const& json)
    : cpuLoad(json.ReadDouble("cpuLoad")), availableMemory(json.ReadInt32("availableMemory")),
      totalMemory(json.ReadInt32("totalMemory")), hypervisorLoad(json.ReadDouble("hypervisorLoad")),
      nodesLoad(json.ReadDouble("nodesLoad")), hasNodes(json.ReadBoolean("hasNodes")),
      freeze(json.ReadBoolean("freeze")), podDefVersion(json.ReadStringView("podDefVersion").ToString())
{
    // The map travels as an array of objects with "pool" and "nodesLoad"; if a pool comes twice,
    // the last value stays.
    for (JSON::JIStream const& pool : json.ReadObjects("nodesLoadPerPool"))
        nodesLoadPerPool[pool.ReadStringView("pool").ToString()] = pool.ReadDouble("nodesLoad");
}

// The counterpart of the constructor above: the keys must stay the same on both sides, since
// hypervisors exchange their loads in this form.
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

// Gives the share of memory in use once extraMB more is taken. With 16000 in total, 4000 available
// and 2000 extra, 14000 are used, which makes 87.5. A request that doesn't fit counts as 100, and
// this is tested first, so it holds even when the total is 0.
double LoadInfo::GetRamPercent(int extraMB) const
{
    if (extraMB > availableMemory)
        return 100;
    if (totalMemory == 0)
        return 0;
    // Widened before the sum, so that a large extraMB can't overflow an int.
    long long const used = static_cast<long long>(totalMemory) - availableMemory + extraMB;
    return static_cast<double>(used) * 100 / totalMemory;
}

int HypervisorsInfo::Add(HypervisorIdentifier const& identifier, std::string const& group,
                         std::string const& vmInstanceId, int vmInstanceNumber, bool simulController,
                         MonitorNode* monitor)
{
    bool added = false;
    int const index = AddNoTrace(identifier, group, vmInstanceId, vmInstanceNumber, simulController, added);
    // A hypervisor already known, index 0 and a full list (-1) are passed over in silence. The
    // lock taken in AddNoTrace is released by now, so log and monitor run outside it.
    if (added && index > 0) {
        std::string const text = "New connection to hypervisor " + identifier.Stringify();
        Log::HypervisorInfoAdd(text);
        if (monitor)
            monitor->Monitor(text, 0);
    }
    return index;
}

// An identifier already in the list gives back its index; the other arguments are then ignored and
// added is left as the caller set it. A full list gives -1.
int HypervisorsInfo::AddNoTrace(HypervisorIdentifier const& identifier, std::string const& group,
                                std::string const& vmInstanceId, int vmInstanceNumber, bool simulController,
                                bool& added)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier)
            return info.index;
    if (list_.size() >= kMaxHypervisors)
        return -1;
    HypervisorInfo info;
    info.identifier = identifier;
    // Drawn from a counter and not from the position, because RemoveFirst moves entries around
    // while callers keep indexes.
    info.index = nextIndex_++;
    info.group = group;
    info.vmInstanceId = vmInstanceId;
    info.vmInstanceNumber = vmInstanceNumber;
    info.simulController = simulController;
    list_.push_back(std::move(info));
    added = true;
    return list_.back().index;
}

// Attaches the link and the first load to an entry made by Add. An unknown index is ignored.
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
        // Unlike UpdateInfo, keeps the earlier probes when the message has none.
        if (json.Exist("probes"))
            info.probes = json.ReadObject("probes");
        return;
    }
}

// Lists the linked machines of a group whose podDefVersion differs from the wanted one, in random
// order. An empty group gives an empty list and doesn't stand for all groups, as it does in Size.
std::vector<std::string> HypervisorsInfo::GetVMsForRollingUpgrade(std::string const& group,
                                                                  std::string const& version,
                                                                  std::vector<unsigned>& ports, bool withPorts)
{
    std::vector<std::string> ids;
    if (group.empty())
        return ids;
    std::lock_guard lock(mutex_);
    // Collected apart from ports, which may already hold values of the caller: shuffling ports
    // itself would mix those in and break the pairing with ids.
    std::vector<unsigned> found;
    for (HypervisorInfo const& info : list_) {
        if (!info.link.IsValid() || info.group != group || info.load.podDefVersion == version)
            continue;
        ids.push_back(info.vmInstanceId);
        if (withPorts)
            found.push_back(info.identifier.GetPort());
    }
    if (withPorts) {
        // One permutation for both lists: each port stays beside its machine.
        Random first;
        // The copy starts in the same state as the first generator. As both lists have the same
        // length, shuffle draws the same offsets for each.
        Random second = first;
        shuffle(ids, first.gen);
        shuffle(found, second.gen);
        ports.insert(ports.end(), found.begin(), found.end());
    } else {
        shuffle(ids, generator_);
    }
    return ids;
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

// Counts linked entries only, responsive or not, and includes the local one if it has a link. An
// empty group counts all groups.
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

// The host is compared as text and not resolved, so an address and a name of the same machine are
// different here.
int HypervisorsInfo::FindIndex(std::string const& host, unsigned port) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier.GetPort() == port && info.identifier.GetHostname() == host)
            return info.index;
    return -1;
}

int HypervisorsInfo::FindIndexByUuid(std::string const& uuid) const
{
    std::lock_guard lock(mutex_);
    // An empty uuid matches nothing; without this test it would find the first entry that has no
    // uuid.
    for (HypervisorInfo const& info : list_)
        if (!uuid.empty() && info.identifier.GetUuid() == uuid)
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
        // Written only when true, so a reader must take the absence of the key as false.
        if (info.simulController)
            link.Add("simulController", true);
        links.push_back(std::move(link));
    }
}

// json is changed for each recipient: distantId is set to the index that this side gave to the
// receiver. Unresponsive hypervisors get the message too, unlike in the overload below.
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

std::vector<unsigned long long> HypervisorsInfo::SendText(Multiplexer& multiplexer, Engine& engine,
                                                          JSON::JOStream& json) const
{
    std::lock_guard lock(mutex_);
    std::vector<unsigned long long> sent;
    for (size_t i = 1; i < list_.size(); ++i) {
        HypervisorInfo const& info = list_[i];
        if (!info.link.IsValid() || !info.responsive)
            continue;
        json.Add("distantId", info.index);
        // A negative result means that the send failed, so the returned list holds just the
        // clients whose send went through.
        if (multiplexer.SendText(NodeId(engine, info.link), json.ToMessage(), SendOptions()) >= 0)
            sent.push_back(info.link.Get());
    }
    return sent;
}

// The group must match exactly, so an empty one reaches only entries without a group. True says
// that a message was handed to the engine for at least one entry, not that it arrived.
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

std::string HypervisorsInfo::Remove(Client const& client, MonitorNode* monitor)
{
    return RemoveFirst([&](HypervisorInfo const& info) { return info.link == client; }, monitor);
}

std::string HypervisorsInfo::Remove(HypervisorIdentifier const& identifier, MonitorNode* monitor)
{
    return RemoveFirst([&](HypervisorInfo const& info) { return info.identifier == identifier; }, monitor);
}

// Shared by both Remove methods. It removes at most one entry and returns the text it logged; an
// empty text means that nothing matched.
template <class Matches>
std::string HypervisorsInfo::RemoveFirst(Matches const& matches, MonitorNode* monitor)
{
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 1; i < list_.size(); ++i) {
            if (!matches(list_[i]))
                continue;
            HypervisorIdentifier const& gone = list_[i].identifier;
            // A loss is expected if the grid doesn't know the hypervisor or has it marked as
            // stopped by RemoveFromGrid. The text has to be built before the entry is overwritten
            // below, because gone refers into the list.
            bool const expected = !grid_.Find(gone) || grid_.IsStopped(gone);
            text = (expected ? "DISCONNECTED from hypervisor " : "UNWANTED DISCONNECTION from hypervisor ") +
                   gone.Stringify();
            // The last entry fills the hole, so the order changes: removing A from local, A, B, C
            // leaves local, C, B. The test avoids moving an entry onto itself.
            if (i + 1 != list_.size())
                list_[i] = std::move(list_.back());
            list_.pop_back();
            break;
        }
    }
    // Logging and monitoring come after the block that holds the lock.
    if (text.empty())
        return text;
    Log::HypervisorInfoRemove(text);
    if (monitor)
        monitor->Monitor(text, 0);
    return text;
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

// Walks once through the linked, responsive and not excluded hypervisors, leaving out simulation
// controllers, and returns an index, or -1 if no one is left. V2 strategies collect the entries
// with the lowest category rank in ties, which then win over result; the other strategies work on
// result alone.
int HypervisorsInfo::ChooseHypervisor(AutoScalingStrategy const& strategy, HypervisorCategory const& category,
                                      VisitedHypervisors const& visited, EstimatedMemory memory)
{
    std::lock_guard lock(mutex_);
    int const ramMB = static_cast<int32_t>(ramOf(memory));
    int const gpuMB = static_cast<int32_t>(gpuOf(memory));
    bool const v2 = strategy.IsV2Strategy();
    int result = -1;
    std::vector<int> ties;
    // Starts at the highest rank, so entries of that rank are still collected when nothing better
    // turns up.
    int32_t bestRank = static_cast<int32_t>(category.Max());
    int32_t fewestNodes = std::numeric_limits<int32_t>::max();
    double lowestRam = 100;
    double highestRam = -1;
    for (HypervisorInfo const& info : list_) {
        if (!info.link.IsValid() || !info.responsive || info.simulController || visited.IsExcluded(info.identifier))
            continue;
        // The first candidate is the fallback if the strategy finds no better one, for instance
        // when they all exceed maxRAMPercent.
        if (result < 0)
            result = info.index;
        double const ram = info.load.GetRamPercent(ramMB);
        if (v2) {
            int32_t const rank = category.Order(info.load.cpuLoad, ram, info.GetGpuPercent(gpuMB), info.nbNodes != 0);
            // A better rank throws away the entries collected so far. For ranks 2, 1, 1 the first
            // is collected, then dropped, and the last two remain as ties.
            if (rank < bestRank) {
                ties.clear();
                bestRank = rank;
            }
            if (rank <= bestRank)
                ties.push_back(info.index);
        }
        switch (strategy.strategy) {
        case CriterionStrategy::LinearDistribution:
            // The comparison is strict, so among equals the one listed first wins.
            if (info.nbNodes < fewestNodes) {
                fewestNodes = info.nbNodes;
                result = info.index;
            }
            break;
        case CriterionStrategy::LinearDistributionByMemory:
            // Least memory in use first, then fewest nodes: of two at 40 percent with 3 and 2
            // nodes, the second is taken. A hypervisor at 100 ties with the starting value and can
            // still be chosen.
            if (ram < lowestRam || (ram == lowestRam && info.nbNodes < fewestNodes)) {
                lowestRam = ram;
                fewestNodes = info.nbNodes;
                result = info.index;
            }
            break;
        case CriterionStrategy::MaximizeDistribution:
            // Looks for the fullest hypervisor below the limit: with maxRAMPercent at 80 and loads
            // of 50, 70 and 85, the one at 70 wins. highestRam starts at -1 so that a load of 0
            // qualifies.
            if (ram > highestRam && ram < strategy.maxRAMPercent) {
                result = info.index;
                // An empty hypervisor may take the node without barring a busier one.
                if (info.nbNodes != 0)
                    highestRam = ram;
            }
            break;
        default:
            break;
        }
    }
    if (ties.empty())
        return result;
    // If the local hypervisor, index 0, is among the best it heads the list and is taken without a
    // draw. Otherwise the shuffle spreads new nodes over the equals.
    if (ties.front() != 0 && ties.size() > 1)
        shuffle(ties, generator_);
    return ties.front();
}

// delta is negative when nodes go away. The count feeds the choices in ChooseHypervisor, so each
// increase needs its matching decrease.
void HypervisorsInfo::UpdateNbNodes(int index, int delta)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo& info : list_)
        if (info.index == index) {
            info.nbNodes += delta;
            return;
        }
}

void HypervisorsInfo::SetResponsiveForTesting(int index, bool responsive)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo& info : list_)
        if (info.index == index)
            info.responsive = responsive;
}

// A node that needs no GPU memory sees a load of 0, whatever the probes say. With 8000 in total,
// 3000 already estimated and 1000 asked, the result is 50.
double HypervisorInfo::GetGpuPercent(int gpuMB) const
{
    if (gpuMB <= 0)
        return 0;
    JSON::JIStream const gpu = probes.ReadObject("gpu");
    double const used = gpuMB + gpu.ReadDouble("estimatedMemory");
    double const total = gpu.ReadDouble("totalMemory");
    // Testing against the total first also covers a total of 0, which would otherwise be a
    // divisor; such a host counts as full.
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

// Reports the responsive, unfrozen hypervisors of the local one's group as parallel arrays, where
// one position stands for the same machine in cpuLoad, ramPercent, hypervisorLoad, nodesLoad,
// vmInstanceId and probes. A push to one of them therefore needs a push to the others. The arrays
// per pool hold only the machines that reported the pool and don't line up with these.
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
        // Strictly more than the minimum, so that one machine can go without falling below it:
        // with a minimum of 2, three responsive machines are enough and two are not. Frozen
        // machines count here, although they are left out of the arrays.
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
        // A machine with nodes can never be released. Without a minimum, being idle suffices; by
        // identifier the group must also be large enough; otherwise the local machine and those
        // with instance number 0 are kept as well.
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
    // The format gives 19 characters and a terminating zero, so 32 is enough.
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

void HypervisorsInfo::AddMonitoringUsers(JSON::JIStream const& json)
{
    std::lock_guard lock(mutex_);
    if (list_.empty())
        return;
    // Appends without looking for duplicates; RemoveMonitoringUsers erases all equal entries at
    // once.
    for (VEXUnicodeString const& user : json.ReadStrings("users"))
        list_.front().monitoringUsers.push_back(user.ConvertToNarrow());
}

void HypervisorsInfo::RemoveMonitoringUsers(JSON::JIStream const& json)
{
    std::lock_guard lock(mutex_);
    if (list_.empty())
        return;
    std::vector<std::string>& users = list_.front().monitoringUsers;
    for (VEXUnicodeString const& user : json.ReadStrings("users"))
        std::erase(users, user.ConvertToNarrow());
}

// Searches the lists of all known hypervisors, including those received from others through
// UpdateInfo. The entries are patterns, and one match is enough; with no entries the answer is
// false.
bool HypervisorsInfo::IsAuthorizedForMonitoring(std::string const& user) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        for (std::string const& pattern : info.monitoringUsers)
            if (match(pattern.c_str(), user.c_str()))
                return true;
    return false;
}

// True for an entry without a valid link too, whereas FindInfo returns only linked ones.
bool HypervisorsInfo::Exists(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier)
            return true;
    return false;
}

HypervisorIdentifier HypervisorsInfo::FindByClient(Client const& client) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.link == client)
            return info.identifier;
    return {};
}

int HypervisorsInfo::FindIndexByClient(Client const& client) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.link == client)
            return info.index;
    return -1;
}

HypervisorInfo HypervisorsInfo::FindInfo(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier && info.link.IsValid())
            return info;
    return HypervisorInfo();
}

// Refreshes the entry behind a client and returns whether there is one. Load and probes are
// replaced whole.
bool HypervisorsInfo::UpdateInfo(Engine& engine, Client const& client, JSON::JIStream const& json)
{
    {
        std::lock_guard lock(mutex_);
        for (HypervisorInfo& info : list_) {
            if (info.link != client)
                continue;
            info.load = LoadInfo(json);
            info.probes = json.ReadObject("probes");
            // An absent list keeps the users known so far, while an empty one clears them.
            if (json.Exist("monitoringUsers")) {
                info.monitoringUsers.clear();
                for (VEXUnicodeString const& user : json.ReadStrings("monitoringUsers"))
                    info.monitoringUsers.push_back(user.ConvertToNarrow());
            }
            return true;
        }
    }
    // The sender still believes in a link that this side doesn't have, so it is told to drop it.
    // This is limited to messages marked fromLoop, and sent after the lock is released.
    if (client.IsValid() && json.ReadBoolean("fromLoop"))
        engine.SendText(client, Message("{\"_\":\"removeLink\"}"), SendOptions());
    return false;
}

// Pings the linked hypervisors and compares the age of their last pong with kSilenceSeconds. now
// must be in seconds and on the same clock as LastPong.
void HypervisorsInfo::CheckHypervisors(Engine& engine, double now, HypervisorInterpreter& interpreter)
{
    std::vector<std::string> changes;
    {
        std::lock_guard lock(mutex_);
        for (HypervisorInfo& info : list_) {
            if (info.index == 0 || !info.link.IsValid())
                continue;
            info.link.Ping();
            double const pong = info.link.LastPong();
            // A link that has had no pong yet counts as silent for 0 seconds, so a new hypervisor
            // isn't declared unresponsive before it could answer.
            double const silence = pong > 0 ? now - pong : 0;
            bool const responsive = silence < kSilenceSeconds;
            // Only a change of state is reported, so a long silence gives one message. Dropping
            // the results below is repeated at each check while the silence lasts.
            if (responsive != info.responsive)
                changes.push_back("Hypervisor " + info.identifier.Stringify() +
                                  (responsive ? std::string(" is responsive again")
                                              : " is not responding since " +
                                                    std::to_string(static_cast<long long>(silence)) + " seconds"));
            if (!responsive)
                engine.RemoveResults(info.link);
            info.responsive = responsive;
        }
    }
    // Published outside the view's lock: the error list may be read under it elsewhere.
    for (std::string const& change : changes)
        interpreter.PublishError(change, true);
}

void HypervisorsInfo::ClearGrid() { grid_.Clear(); }

// An identifier in the grid is one whose link is wanted: RemoveFirst calls its loss unwanted
// unless it is stopped, and CheckAndRepairLinks can ask for it again.
bool HypervisorsInfo::AddToGrid(HypervisorIdentifier const& identifier) { return grid_.Add(identifier); }

size_t HypervisorsInfo::AddToGrid(std::vector<JSON::JIStream> const& identifiers) { return grid_.Add(identifiers); }

// Must be called before Remove. Once the entry has left the list nothing is found here, the
// identifier isn't marked as stopped, and its disconnection has been reported as unwanted.
void HypervisorsInfo::RemoveFromGrid(HypervisorIdentifier const& identifier, double now)
{
    std::lock_guard lock(mutex_);
    for (HypervisorInfo const& info : list_)
        if (info.identifier == identifier) {
            grid_.SetStopped(identifier, now);
            return;
        }
}

// Appends the identifiers to link again to text, each after a space, and keeps what the caller had
// in it. The result tells whether something was added.
bool HypervisorsInfo::CheckAndRepairLinks(std::string& text, double now)
{
    std::lock_guard lock(mutex_);
    bool appended = false;
    for (HypervisorIdentifier const& due : grid_.GetLinksToRepair(now)) {
        // The local hypervisor may be in the grid too, but needs no link to itself.
        if (!list_.empty() && list_.front().identifier == due)
            continue;
        bool linked = false;
        // Being listed isn't enough: an entry whose link is no longer valid is still due for
        // repair.
        for (HypervisorInfo const& info : list_)
            linked = linked || (info.identifier == due && info.link.IsValid());
        if (linked)
            continue;
        if (!list_.empty())
            Log::HypervisorLinkRepairRequest(list_.front().identifier, due);
        text += " " + due.Stringify();
        appended = true;
    }
    return appended;
}

// Known links come from the list, the local hypervisor included, and leave out stopped ones, which
// go into a list of their own. The receiver thus learns not to repair them.
void HypervisorsInfo::SerializeKnownLinks(JSON::JOStream& out) const
{
    std::lock_guard lock(mutex_);
    std::vector<JSON::JOStream> known;
    for (HypervisorInfo const& info : list_) {
        if (grid_.IsStopped(info.identifier))
            continue;
        JSON::JOStream id;
        info.identifier.Serialize(id);
        known.push_back(std::move(id));
    }
    out.Add("knownLinks", known);
    std::vector<JSON::JOStream> stopped;
    grid_.SerializeStopped(stopped);
    out.Add("stoppedLinks", stopped);
}

// Reads what SerializeKnownLinks wrote, into the grid alone. The list gains no entry here; missing
// links show up later in CheckAndRepairLinks.
size_t HypervisorsInfo::UnserializeKnownLinks(JSON::JIStream const& json)
{
    std::lock_guard lock(mutex_);
    return grid_.Add(json.ReadObjects("knownLinks")) + grid_.AddStopped(json.ReadObjects("stoppedLinks"));
}

} // namespace ZOK
