// The simulated-load client: a hypervisor's internal node of pool "zok.clientsimul" that
// keeps a selection of the simulation server (pool "wyn_simulserverpool"), sends it the
// hypervisor's "getSimulLoad?" and pushes each "getSimulLoad!" into the hypervisor's engine.
//
// Thread safety: Send runs on the hypervisor's compute thread; the text handler, the
// status callback and the re-selections on the internal node's threads. mutex_ guards
// every field below it. Nothing is asked of the internal node under mutex_: the node
// may call the status callback under its own lock.
#pragma once

#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"

#include <mutex>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Engine;
class NodeImpl;

class SimulNode : public Node {
public:
    static constexpr char const* kPoolName = "zok.clientsimul";
    static constexpr char const* kServerPool = "wyn_simulserverpool";
    // A selection refused at once, or closed this soon after it was made, is made again
    // only this long after it was made: a missing server costs no busy loop. A server
    // that goes away is selected again this long after: time for its hypervisor to learn.
    static constexpr double kRetrySeconds = 1.0;

    // Owns impl (a node of pool kPoolName); engine is the hypervisor's, which outlives this.
    // The caller starts impl afterwards.
    SimulNode(NodeImpl& impl, Engine& engine);
    // Stops the internal node and waits for its threads.
    ~SimulNode() override;

    // The server is selected and connected.
    bool IsReady() const;
    // To the server; S_FALSE (nothing sent) while no server is connected: a question
    // held for a server that may never come would only pile up.
    Result Send(JSON::JOStream const& message);

    Result OnText(StringView const& text, Channel& channel) override;
    void OnHypervisorConnect() override;

private:
    // Selects the server unless the node stops or a selection is live.
    void DoConnect();
    void OnStatusChange(NodeId const& handle);
    // DoConnect on the internal node's compute thread, after whatever calls this has
    // returned; one at a time. REQUIRES: mutex_ not held (the node's lock comes first).
    void ScheduleConnect(double delaySeconds);

    Engine& engine_;
    mutable std::mutex mutex_;
    NodePool pool_;
    NodeId server_;
    // When the last selection was made; a re-selection is waiting; the node stops.
    double selectedAt_ = 0;
    bool scheduled_ = false;
    bool stopping_ = false;
};

} // namespace ZOK
