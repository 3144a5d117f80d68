// The links to the other hypervisors of the grid, as far as the node graph sends through
// them: the client of the hypervisor of a given index. The hypervisors' view implements it.
#pragma once

#include "ZOKClient.h"

namespace ZOK {

class HypervisorLinks {
public:
    virtual ~HypervisorLinks() = default;
    // The link to the hypervisor of that index; an invalid client when none is linked.
    virtual Client GetLink(int hypervisorIndex) const = 0;
};

} // namespace ZOK
