// The trace of one selection, as the hypervisor and its node graph follow it: pending while
// it waits for a node, resolved with the chosen node (its hypervisor as host ":" port and
// its local identifier) or unresolved with a reason ("timeout", "aborted", "disconnected").
// SelectTrace (ZOKInternalTrace.h) implements it; tests record through it.
#pragma once

#include <string>

namespace ZOK {

class SelectTracer {
public:
    virtual ~SelectTracer() = default;
    virtual void SelectPending() = 0;
    virtual void SelectResolved(std::string const& hypervisor, int localId) = 0;
    virtual void SelectUnresolved(char const* reason) = 0;
};

} // namespace ZOK
