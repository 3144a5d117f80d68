/*
 * Starts nodes through ExecuteAsync and passes the launcher's own address along; the context uses
 * that address later to tell which nodes to wait for or delete.
 */
#include "ZOKNodesLauncher.h"

#include "ZOKNode.h"
#include "ZOKNodeImpl.h"

namespace ZOK {

NodesLauncher::NodesLauncher(Context const& context) : context_(context) {}

NodesLauncher::~NodesLauncher() { getImpl(context_)->DeleteNodes(this); }

// After false the caller's reference must not be used again, because the node is gone. Unblock
// makes the same start without deleting.
bool NodesLauncher::Launch(Node& node, bool callbackMode)
{
    NodeImpl* impl = getImpl(node);
    if (failed(impl->ExecuteAsync(*getImpl(context_), callbackMode ? nullptr : impl, this))) {
        deleteNode(node);
        return false;
    }
    return true;
}

bool NodesLauncher::Launch(Node& node) { return Launch(node, false); }

bool NodesLauncher::Launch(CallbackNode& node) { return Launch(node, true); }

bool NodesLauncher::Launch(BlockedNode&) { return true; }

Result NodesLauncher::Unblock(BlockedNode& node)
{
    NodeImpl* impl = getImpl(node);
    return impl->ExecuteAsync(*getImpl(context_), impl, this);
}

Result NodesLauncher::WaitAll()
{
    getImpl(context_)->WaitAll(this);
    return S_OK;
}

} // namespace ZOK
