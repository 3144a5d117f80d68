// What a selection pass asks of the hypervisor's record of one registered node. The
// runtime cannot see the hypervisor model, so the record implements this. Every query
// is const and cannot fail; a pass calls them from one thread while the records stay put.
#pragma once

#include "ZOKStringView.h"

namespace ZOK {

class SelectableNode {
public:
    virtual ~SelectableNode() = default;

    virtual StringView GetPoolName() const = 0;
    // Registered with another hypervisor, seen through a link.
    virtual bool IsDistant() const = 0;
    // May take one more connection: not told to stop and, for a provisioned pool's node
    // without identifier, below the pool's connections per node.
    virtual bool IsAvailable() const = 0;
    // Started for a request that stated a memory or GPU memory estimate.
    virtual bool IsEstimatedMemoryOverride() const = 0;
    virtual bool HasBeenSelected() const = 0;
    // Empty when the node has none.
    virtual StringView GetIdentifier() const = 0;
    // Never selected, no identifier, local, and started by the hypervisor for its pool.
    virtual bool CanSetIdentifier() const = 0;
    // The command line its process was started with; empty when none.
    virtual StringView GetCmdLine() const = 0;
    // Reserved for one user or tenant.
    virtual bool IsTagged() const = 0;
    // Whether requester may be connected to this node (true for the node itself).
    virtual bool IsCompatible(SelectableNode const& requester) const = 0;
};

} // namespace ZOK
