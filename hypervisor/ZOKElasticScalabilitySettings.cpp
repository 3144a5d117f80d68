/*
 * Builds the companion program's arguments from the settings, where a non-empty pool-to-group map
 * decides their form, and turns that map round for writing.
 */
#include "ZOKElasticScalabilitySettings.h"

#include "ZOKJOStream.h"

namespace ZOK {

double ElasticScalabilitySettings::SetUpdateInSeconds(double value)
{
    // A value of 0.5 leaves the stored period as it was yet is still returned, so the result
    // doesn't tell what was kept.
    if (value >= 1)
        updateInSeconds_ = value;
    return value;
}

std::string ElasticScalabilitySettings::GetGroupFromPool(std::string const& pool) const
{
    auto it = groupFromPool_.find(pool);
    return it == groupFromPool_.end() ? std::string() : it->second;
}

std::vector<std::string> ElasticScalabilitySettings::Arguments() const
{
    // Groups win over pool_ and function_, which are then not passed at all.
    if (UseFrom0())
        return {std::to_string(version_), "-startFrom0"};
    return {std::to_string(version_), pool_, function_, std::to_string(functionVersion_), installPath_};
}

std::string ElasticScalabilitySettings::ToString() const
{
    std::string text;
    for (std::string const& argument : Arguments())
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

void ElasticScalabilitySettings::WriteGroupFromPool(JSON::JOStream& out) const
{
    std::map<std::string, std::vector<std::string>> pools; // both in byte order
    // {a: g1, b: g1, c: g2} becomes g1: [a, b] and g2: [c]; walking the sorted map keeps each list
    // in order.
    for (auto const& [pool, group] : groupFromPool_)
        pools[group].push_back(pool);
    std::vector<JSON::JOStream> groups;
    for (auto const& [group, members] : pools) {
        JSON::JOStream entry;
        entry.Add("group", StringView(group));
        entry.Add("pools", members);
        groups.push_back(std::move(entry));
    }
    out.Add("groups", groups);
}

} // namespace ZOK
