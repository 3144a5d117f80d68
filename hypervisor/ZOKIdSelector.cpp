#include "ZOKIdSelector.h"

#include "ZOKCriterion.h"

namespace ZOK {

GraphNode* IdSelector::Select(GraphNode const& requester, NodeRegistry const& registry, std::string const& pool,
                              Criterion const& criterion, PoolResource const* resource, bool distantOnly)
{
    // A pool that no pass selected in (any name a requester asks for) keeps no entry and
    // has every record at its cursor.
    auto const stored = positions_.find(pool);
    bool const resumes = stored != positions_.end();
    unsigned long long const last = resumes ? stored->second : 0;
    Constraint constraint(criterion);
    // The cursor's index is the first record past the last selected one: found on the way.
    // Until then any index above the current one reads the same to the constraint.
    constexpr uint64_t kNotReached = UINT64_MAX;
    uint64_t cursor = resumes ? kNotReached : 0;
    uint64_t index = 0;
    for (auto const& [client, node] : registry) {
        if (cursor == kNotReached && client.Get() > last)
            cursor = index;
        if (constraint.Check(*node, requester, pool, index, cursor == kNotReached ? index + 1 : cursor, resource,
                             distantOnly, allowSetIdentifier_))
            break;
        ++index;
    }
    uint64_t unused = 0;
    // Every candidate of the pass came from the registry of records.
    auto* selected = static_cast<GraphNode*>(constraint.Select(unused));
    if (selected)
        positions_[pool] = selected->GetClientId();
    return selected;
}

unsigned long long IdSelector::GetLastSelected(std::string const& pool) const
{
    auto it = positions_.find(pool);
    return it == positions_.end() ? 0 : it->second;
}

} // namespace ZOK
