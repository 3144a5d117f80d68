// The interpreter's per-pool cursor over its registry: each selection in a pool starts
// where the previous one stopped, so that equal nodes take turns. The registry is ordered
// by client identifier and a cursor is the identifier of the pool's last selected node,
// so that records coming and going move no cursor: the pass resumes past that identifier
// whether its record is still there or not.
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
    // Whether the following selections may give their identifier to a node without one.
    void AllowSetIdentifier(bool allow) { allowSetIdentifier_ = allow; }

    // The client identifier of the pool's last selected node; 0 for a pool not selected
    // in yet.
    unsigned long long GetLastSelected(std::string const& pool) const;
    // Pools whose cursor a selection has moved.
    size_t Size() const { return positions_.size(); }

private:
    std::map<std::string, unsigned long long> positions_;
    bool allowSetIdentifier_ = false;
};

} // namespace ZOK
