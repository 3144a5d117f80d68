// Runs a program's nodes in its own process: each node connects to its hypervisor on
// the launching thread and gets its threads only once that succeeded. The launcher owns
// the nodes it launched: destroying it stops, joins and deletes them.
#pragma once

#include "ZOKContext.h"
#include "ZOKResult.h"

namespace ZOK {

class BlockedNode;
class CallbackNode;
class Node;

class NodesLauncher {
public:
    explicit NodesLauncher(Context const& context);
    NodesLauncher(NodesLauncher const&) = delete;
    NodesLauncher& operator=(NodesLauncher const&) = delete;
    ~NodesLauncher();

    // False when the start failed: the node is deleted then. A node launched already
    // gives true and starts nothing.
    bool Launch(Node& node);
    // Without compute thread: the program pumps the node's inputs.
    bool Launch(CallbackNode& node);
    // Starts nothing; true.
    bool Launch(BlockedNode& node);
    // Starts the node as Launch does; on failure the code, the node left to the caller.
    Result Unblock(BlockedNode& node);
    // Until every node of this launcher has ended; S_OK. Not on one of their threads.
    Result WaitAll();

private:
    bool Launch(Node& node, bool callbackMode);

    Context context_;
};

} // namespace ZOK
