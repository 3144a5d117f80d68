// A temporary internal node that asks the hypervisor what a node cannot ask from its own
// compute thread (which must stay free to handle the answer). It registers like any
// node for one question and leaves when destroyed.
#pragma once

#include "ZOKNode.h"

namespace ZOK {

class ContextImpl;

class RequestHypervisorNode : public Node {
public:
    // Starts at once; a failed start leaves a stopped node whose questions get no answer.
    explicit RequestHypervisorNode(ContextImpl& context);
    // Stops, joins and leaves the context.
    ~RequestHypervisorNode() override;
};

} // namespace ZOK
