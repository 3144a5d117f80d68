// "ZOKHypervisor authentication": the authentication sub-process. A node of pool
// "zok.local.authentication" on the hypervisor that "ZOK_HYPERVISOR_PORT" names, which
// validates CAS service tickets and looks services up in the registry for the
// hypervisor's authentication client, each request on a thread of its own so that a slow
// answer delays only its own request.
#pragma once

namespace ZOK {

// Runs until the hypervisor goes or stops the node: 0, or 1 when the node cannot start.
int runAuthenticationSubProcess();

} // namespace ZOK
