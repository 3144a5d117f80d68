// The interpreter's per-pool cursor over its registry: each selection in a pool starts
// where the previous one stopped, so that equal nodes take turns. Positions are indexes
// into the registry, which is ordered by client identifier: the interpreter fixes them
// when a record is inserted or removed.
//
// Thread safety: none; the hypervisor's compute thread alone uses it.
#pragma once

#include "ZOKGraphNode.h"

#include <cstddef>
#include <map>
#include <string>

namespace ZOK {

class Criterion;
class PoolResource;

class IdSelector {
public:
    // The node of pool the criterion selects for requester (null when none); the pool's
    // cursor moves past it. distantOnly: only nodes of other hypervisors qualify.
    GraphNode* Select(GraphNode const& requester, NodeRegistry const& registry, std::string const& pool,
                      Criterion const& criterion, PoolResource const* resource, bool distantOnly);
    // Every stored position greater than position moves by delta: +1 after a record was
    // inserted at that index, -1 before one is removed from it.
    void FixIndex(unsigned long position, int delta);
    // Whether the following selections may give their identifier to a node without one.
    void AllowSetIdentifier(bool allow) { allowSetIdentifier_ = allow; }

    // 0 for a pool not selected in yet.
    unsigned long GetPosition(std::string const& pool) const;
    // Pools whose cursor a selection has moved.
    size_t Size() const { return positions_.size(); }

private:
    std::map<std::string, unsigned long> positions_;
    bool allowSetIdentifier_ = false;
};

} // namespace ZOK
