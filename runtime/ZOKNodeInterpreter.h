// What an engine drives: the node implementation, the hypervisor's interpreter, the
// service controller and the monitoring node.
#pragma once

#include "ZOKResult.h"

namespace ZOK {

class Binary;
class Channel;
class Client;
class StringView;

class NodeInterpreter {
public:
    virtual ~NodeInterpreter() = default;

    // type is the header's message type; the result only ends the input's monitoring.
    virtual Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) = 0;
    virtual Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) = 0;
    virtual bool OnSubscribe(StringView const& topic);
    virtual void OnNodeStopping() {}
    // True drops the input before it is dispatched.
    virtual bool AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel) = 0;
    // I/O thread, once per step.
    virtual void Loop(double now) = 0;
    // I/O thread, as soon as a client's transport is found closed.
    virtual void ClientClosed(Client const&) {}
    // Receiving thread, when a delayed stop arrives from the hypervisor.
    virtual void StopPending(unsigned /*delayedTimeout*/) {}
    // True when a stop message (type 11) from the hypervisor link is queued for it as any
    // input, instead of stopping the engine on arrival: a hypervisor's links are other
    // hypervisors, and it stops only through its own stop sequence.
    virtual bool QueuesStopMessages() const { return false; }
    // Compute thread, in queue order: a message that its sender may not send (a stop
    // from a peer, a control or join input from outside the engine, a "setPool" that
    // claims a reserved identifier). It was not acted on.
    virtual void OnInvalidMessage(int /*type*/, Client const& /*sender*/, Binary const& /*payload*/) {}
};

inline bool NodeInterpreter::OnSubscribe(StringView const&) { return true; }

} // namespace ZOK
