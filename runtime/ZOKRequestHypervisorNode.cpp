#include "ZOKRequestHypervisorNode.h"

#include "ZOKContext.h"
#include "ZOKNodeImpl.h"

namespace ZOK {

RequestHypervisorNode::RequestHypervisorNode(ContextImpl& context)
    : Node(*new NodeImpl("zok.local.requestHypervisorNode", NodeSettings(), true))
{
    (void)GetImpl()->ExecuteAsync(context, GetImpl(), nullptr);
}

RequestHypervisorNode::~RequestHypervisorNode()
{
    GetImpl()->Stop();
    // Join takes an unowned node out of the context.
    GetImpl()->Join();
}

} // namespace ZOK
