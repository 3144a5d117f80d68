// The embeddable hypervisor, as far as execute options reach it. The hypervisor
// gives Execute its body.
#pragma once

#include "ZOKResult.h"

#include <map>
#include <string>

namespace ZOK {

class HypervisorImpl {
public:
    virtual ~HypervisorImpl() = default;

    // Launches command as a supervised child of the hypervisor's engine; E_FAIL
    // once that engine has stopped or when the launch fails. status, when given,
    // receives the launch status.
    virtual Result Execute(std::string const& command, int flags, std::string const& redirect,
                           std::map<std::string, std::string> const& environment, int* status) = 0;
};

} // namespace ZOK
