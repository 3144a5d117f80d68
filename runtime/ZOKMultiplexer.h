// Sends requests and publications whose answers go to one collector; holds one
// reference on it.
#pragma once

#include "ZOKResult.h"

#include <atomic>

namespace ZOK {

class Binary;
class Interruption;
class Message;
class NodeId;
class Results;
class EmitOptions;
class SendOptions;

class Multiplexer {
public:
    explicit Multiplexer(Results* results = nullptr);
    Multiplexer(Multiplexer const& other);
    Multiplexer& operator=(Multiplexer const& other);
    ~Multiplexer();

    // Only timeout -1 is accepted; an interruption already used is refused.
    Result SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendText(NodeId const& id, Message const& message, SendOptions const& options);
    Result SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, Interruption& interruption);
    Result SendTextWithInterrupt(NodeId const& id, Message const& message, Interruption& interruption);
    Result EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitText(Message const& topic, Message const& payload, EmitOptions const& options);

    Results* Get() const { return results_.load(); }

private:
    std::atomic<Results*> results_;
};

} // namespace ZOK
