// What the runtime asks of the hypervisor that hosts its engines, result collectors and
// process launches. The hypervisor's interpreter implements it.
#pragma once

#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class ResultsImpl;

class HypervisorHooks {
public:
    virtual ~HypervisorHooks() = default;

    // A collector's implementation on the hypervisor's engine (one more engine
    // reference, nothing sent yet); the Results built on it owns it.
    virtual ResultsImpl* CreateResults() const = 0;
    // Through the context's error handler, as an error trace event when log is true, and
    // into the hypervisor's error list.
    virtual void PublishError(std::string const& message, bool log) = 0;
    // The hypervisor's own grid-repair command line.
    virtual bool IsRepairCommand(std::string const& command) const = 0;
    // The command reaches the hypervisor's interpreter once the clock has advanced by
    // delaySeconds.
    virtual void PushDelayedEvent(JSON::JOStream const& command, double delaySeconds) = 0;
};

} // namespace ZOK
