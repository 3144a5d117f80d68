// The hypervisor's interpreter, as far as the process supervisor calls it back.
// The hypervisor gives these operations their bodies.
#pragma once

#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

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
};

} // namespace ZOK
