// What both example programs do around their node: start it in a context whose hypervisor
// "ZOK_HYPERVISOR_PORT" names, wait for its registration, and wait for a stop signal.
#pragma once

#include "ZOKContext.h"
#include "ZOKNode.h"

namespace demo {

// False, with the reason on standard error, when no hypervisor is named or the node could
// not join it; the node is then not running.
bool start(ZOK::Context& context, ZOK::Node& node);
// Until the hypervisor gave the node its number (at most timeoutMs); false on time-out.
bool waitForRegistration(ZOK::Node& node, int timeoutMs);
// Stops the node (if it still runs) and joins its threads.
void finish(ZOK::Node& node);
// Blocks SIGINT and SIGTERM in the calling thread and every thread started after it; call
// first thing in main, so that no node thread takes the signal.
void blockStopSignals();
// Until SIGINT or SIGTERM arrives or the node stopped (the hypervisor stopped it).
void waitForStop(ZOK::Node& node);

} // namespace demo
