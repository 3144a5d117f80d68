#include "ZOKIdSelector.h"

#include "ZOKCriterion.h"

namespace ZOK {

GraphNode* IdSelector::Select(GraphNode const& requester, NodeRegistry const& registry, std::string const& pool,
                              Criterion const& criterion, PoolResource const* resource, bool distantOnly)
{
    // Position 0 is kept as no entry: a pool that no pass selected in (any name a requester
    // asks for) costs nothing.
    auto const stored = positions_.find(pool);
    unsigned long const position = stored == positions_.end() ? 0 : stored->second;
    Constraint constraint(criterion);
    uint64_t index = 0;
    for (auto const& [client, node] : registry) {
        (void)client;
        if (constraint.Check(*node, requester, pool, index, position, resource, distantOnly, allowSetIdentifier_))
            break;
        ++index;
    }
    uint64_t cursor = position;
    SelectableNode* selected = constraint.Select(cursor);
    if (stored != positions_.end())
        stored->second = static_cast<unsigned long>(cursor);
    else if (cursor != 0)
        positions_.emplace(pool, static_cast<unsigned long>(cursor));
    // Every candidate of the pass came from the registry of records.
    return static_cast<GraphNode*>(selected);
}

void IdSelector::FixIndex(unsigned long position, int delta)
{
    for (auto& [pool, stored] : positions_) {
        (void)pool;
        if (stored > position)
            stored = static_cast<unsigned long>(static_cast<long>(stored) + delta);
    }
}

unsigned long IdSelector::GetPosition(std::string const& pool) const
{
    auto it = positions_.find(pool);
    return it == positions_.end() ? 0 : it->second;
}

} // namespace ZOK
