// The hypervisor's interpreter, as far as the process supervisor and the pool launchers
// call it. The hypervisor gives these operations their bodies.
#pragma once

#include "ZOKResult.h"

#include <map>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Boxing;

class HypervisorInterpreter {
public:
    virtual ~HypervisorInterpreter() = default;

    // Through the context's error handler, as a trace event when log is true, and
    // into the hypervisor's error list.
    virtual void PublishError(std::string const& message, bool log) = 0;
    // The hypervisor's own grid-repair command, whose failures are not published.
    virtual bool IsRepairCommand(std::string const& command) const = 0;
    // command reaches the interpreter once the clock has advanced by delaySeconds.
    virtual void PushDelayedEvent(JSON::JOStream const& command, double delaySeconds) = 0;

    // Launches command as a supervised child of the hypervisor's engine, with the
    // hypervisor's variables added to environment; 0, or E_FAIL with the failure
    // published. status and pid, when given, receive the launch's status and process
    // identifier, also after a failure. box: the process box, or none. This base
    // launches nothing (E_NOTIMPL).
    virtual Result Execute(std::string const& command, std::string const& redirect, int flags,
                           std::map<std::string, std::string> const& environment, int* status, int* pid, Boxing* box)
    {
        (void)command, (void)redirect, (void)flags, (void)environment, (void)status, (void)pid, (void)box;
        return E_NOTIMPL;
    }
    Result Execute(std::string const& command, std::string const& redirect, int flags)
    {
        return Execute(command, redirect, flags, {}, nullptr, nullptr, nullptr);
    }
};

} // namespace ZOK
