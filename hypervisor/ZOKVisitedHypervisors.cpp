/*
 * Keeps one number per hypervisor that is either a visit count or the reserved value for excluded,
 * so a single map holds both facts. The constructor reads the list that Serialize writes, which
 * carries the counts from one hypervisor to the next. The queries look up with find, so asking
 * about a hypervisor never adds it to the list.
 */
#include "ZOKVisitedHypervisors.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <vector>

namespace ZOK {

VisitedHypervisors::VisitedHypervisors(JSON::JIStream const& json)
{
    for (auto const& entry : json.ReadObjects("visited"))
        visitCounts_.insert_or_assign(HypervisorIdentifier(entry), entry.ReadUint32("count"));
}

void VisitedHypervisors::IncrementCount(HypervisorIdentifier const& hypervisor)
{
    // A new entry starts at 0, so a first visit gives 1. An excluded entry fails the comparison
    // below and keeps its value.
    uint32_t& count = visitCounts_[hypervisor];
    // A count read from a peer one below kExcluded stays there.
    if (count < kExcluded - 1)
        ++count;
}

void VisitedHypervisors::DecrementCount(HypervisorIdentifier const& hypervisor)
{
    uint32_t& count = visitCounts_[hypervisor];
    if (count != kExcluded && count != 0)
        --count;
}

bool VisitedHypervisors::IsExcluded(HypervisorIdentifier const& hypervisor) const
{
    auto const found = visitCounts_.find(hypervisor);
    return found != visitCounts_.end() && found->second == kExcluded;
}

void VisitedHypervisors::SetExclude(HypervisorIdentifier const& hypervisor, bool exclude)
{
    if (exclude) {
        visitCounts_[hypervisor] = kExcluded;
        return;
    }
    auto const found = visitCounts_.find(hypervisor);
    if (found != visitCounts_.end() && found->second == kExcluded)
        found->second = 0;
}

bool VisitedHypervisors::HasReachedMaxVisitedCount(HypervisorIdentifier const& hypervisor) const
{
    auto const found = visitCounts_.find(hypervisor);
    // kExcluded is numerically above the limit and needs its own test; otherwise a count of 1
    // gives false and 2 gives true.
    return found != visitCounts_.end() && found->second != kExcluded && found->second >= kMaxVisitedCount;
}

void VisitedHypervisors::Serialize(JSON::JOStream& out) const
{
    std::vector<JSON::JOStream> visited;
    visited.reserve(visitCounts_.size());
    for (auto const& [hypervisor, count] : visitCounts_) {
        JSON::JOStream entry;
        hypervisor.Serialize(entry);
        entry.Add("count", static_cast<unsigned int>(count));
        visited.push_back(std::move(entry));
    }
    out.Add("visited", visited);
}

} // namespace ZOK
