// Provisioned pools changed at run time: "addProvisioning" and "removeProvisioning" on this
// hypervisor or on the members of a group, and the pool entries this hypervisor declares
// to the hypervisors linked with it. The settings check and apply the pool descriptions;
// the interpreter keeps its own table of pool resources in step with them.
#include "ZOKHypervisor.h"

#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <vector>

namespace ZOK {

namespace {

// One element of "autoScalingPools": "poolName", then the resource's own keys.
JSON::JOStream poolEntry(std::string const& name, PoolResource const& resource)
{
    JSON::JOStream entry;
    entry.Add("poolName", StringView(name));
    resource.Serialize(entry);
    return entry;
}

std::string noGroupMember(std::string const& group)
{
    return "No hypervisors belonging to group " + quoteReceived(StringView(group)) + " were found";
}

} // namespace

void Hypervisor::OnAddProvisioning(Call const& call) { AddProvisioning(call.json); }

void Hypervisor::OnRemoveProvisioning(Call const& call) { RemoveProvisioning(call.json); }

void Hypervisor::AddProvisioning(JSON::JIStream const& request)
{
    RemoveEmptyProvisioning(request);
    std::string const group = request.ReadStringView("group").ToString();
    if (group.empty()) {
        AddProvisioningToMe(request);
        return;
    }
    JSON::JOStream copy(request);
    // The copy carries the last "distantId" written into it, which no handler reads.
    if (SendToGroup(copy, group))
        AddProvisioningToMe(JSON::JIStream(copy));
}

void Hypervisor::RemoveEmptyProvisioning(JSON::JIStream const& request)
{
    for (JSON::JIStream const& pool : request.ReadObjects("pools")) {
        if (!pool.Exist("distant") || pool.ReadStringView("distant").Size() != 0)
            continue;
        for (StringView const& name : pool.ReadStringViews("names"))
            RemoveProvisioningFromMe(name.ToString());
    }
}

void Hypervisor::AddProvisioningToMe(JSON::JIStream const& request)
{
    // A refused request leaves the settings as they were, and nothing is declared.
    if (!settings->AddProvisioning(request, &context, true, hypervisors.Size(std::string()) > 1))
        return;
    // New provisioning: pools whose launches kept failing are given another chance.
    launchFailures.clear();
    std::vector<JSON::JOStream> entries;
    for (auto const& [name, pool] : settings->autoScalingPools) {
        // A pool already known (from another hypervisor, or kept with its count) stays as it is.
        auto [entry, inserted] = poolResources.emplace(name, pool);
        (void)inserted;
        entry->second.AddHypervisor(internalClient);
        entries.push_back(poolEntry(name, pool));
    }
    if (entries.empty())
        return;
    JSON::JOStream declare;
    declare.Add("_", "declarePools");
    declare.Add("autoScalingPools", entries);
    hypervisors.SendText(engine, declare);
}

void Hypervisor::RemoveProvisioning(JSON::JIStream const& request)
{
    std::string const pool = request.ReadStringView("pool").ToString();
    std::string const group = request.ReadStringView("group").ToString();
    if (group.empty()) {
        RemoveProvisioningFromMe(pool);
        return;
    }
    JSON::JOStream copy(request);
    if (SendToGroup(copy, group))
        RemoveProvisioningFromMe(pool);
}

bool Hypervisor::SendToGroup(JSON::JOStream& copy, std::string const& group)
{
    copy.Delete("group");
    bool const sent = hypervisors.SendTextToGroup(engine, copy, group);
    if (group == settings->group)
        return true;
    if (!sent)
        PublishError(noGroupMember(group), true);
    return false;
}

void Hypervisor::RemoveProvisioningFromMe(std::string const& pool)
{
    if (settings->RemoveProvisioning(pool, &context)) {
        RemovePoolResource(pool, internalClient);
        launchFailures.erase(pool);
    }
    JSON::JOStream remove;
    remove.Add("_", "removePool");
    remove.Add("autoScalingPool", StringView(pool));
    hypervisors.SendText(engine, remove);
}

void Hypervisor::RemovePoolResource(std::string const& pool, Client const& client)
{
    auto entry = poolResources.find(pool);
    if (entry == poolResources.end())
        return;
    entry->second.RemoveHypervisor(client);
    if (!entry->second.HasHypervisors())
        poolResources.erase(entry);
}

void Hypervisor::SerializeAutoScalingPool(JSON::JOStream& out) const
{
    std::vector<JSON::JOStream> entries;
    for (auto const& [name, pool] : settings->autoScalingPools)
        entries.push_back(poolEntry(name, pool));
    if (!entries.empty())
        out.Add("autoScalingPools", entries);
}

} // namespace ZOK
