// What both demo programs do around their node, on the public API alone: print the errors
// the library publishes, wait for the node's registration, and wait for a stop signal.
#pragma once

#include "ZOKContext.h"
#include "ZOKNode.h"

#include <condition_variable>
#include <mutex>

namespace demo {

// Every error the library publishes through the context goes to standard error: a node
// that cannot start says why there.
void printErrors(ZOK::Context& context);

// A node whose program can wait until its hypervisor registered it.
class RegisteredNode : public ZOK::Node {
public:
    using Node::Node;

    void OnHypervisorConnect() override;
    // False when timeoutMs passed first or the node stopped meanwhile.
    bool WaitForRegistration(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable registered_;
    bool isRegistered_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread started after it; call
// first thing in main, so that no node thread takes the signal.
void blockStopSignals();
// Until SIGINT or SIGTERM arrives or the node stopped (its hypervisor stopped it).
void waitForStop(ZOK::Node& node);

} // namespace demo
