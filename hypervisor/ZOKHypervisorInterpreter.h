// The hypervisor's interpreter, as far as the process supervisor, the pool launchers and
// the node graph call it. The hypervisor gives these operations their bodies.
#pragma once

#include "ZOKResult.h"

#include <map>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Boxing;
class Criterion;
class GraphNode;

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

    // What the node graph's records call back. These bases find and do nothing.
    // The record of a client identifier, the first in registry order.
    virtual GraphNode* GetNode(unsigned long long clientId) const
    {
        (void)clientId;
        return nullptr;
    }
    // The client reference other hypervisors know: "id", "hostname", "port".
    virtual void SerializeUniqueClientId(unsigned long long clientId, JSON::JOStream& out) const
    {
        (void)clientId, (void)out;
    }
    // After a connection change of node: re-dispatch, or start its idle deadline.
    virtual void UpdateAutoScalingIfNeeded(GraphNode& node, bool reduced) { (void)node, (void)reduced; }
    // Drops a requester's waiting selection, as disconnected.
    virtual void RemovePendingConnection(std::string const& pool, unsigned long long clientId,
                                         Criterion const& criterion)
    {
        (void)pool, (void)clientId, (void)criterion;
    }
};

} // namespace ZOK
