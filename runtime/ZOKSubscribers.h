// Which clients subscribed to which topic of this engine, and the publications to them.
// A subscriber whose send fails is dropped on the spot.
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ZOK {

class Client;
class Engine;
class NodeCallbacks;
class NodeInterpreter;
class Results;
class TraceContext;
class EmitOptions;

class Subscribers {
public:
    Subscribers();
    ~Subscribers();
    Subscribers(Subscribers const&) = delete;
    Subscribers& operator=(Subscribers const&) = delete;

    // name is the engine's name, given to the trace event.
    void Add(Binary const& topic, Client const& client, TraceContext const& context, std::string const& name);
    void Remove(Binary const& topic, Client const& client, TraceContext const& context, std::string const& name);
    void ClientRemoved(Client const& client);
    void Close();

    // S_FALSE when the topic has no subscriber, S_OK otherwise.
    // A request to every subscriber, answers to the collector.
    Result Emit(Engine& engine, Binary const& topic, Binary const& payload, Results& results,
                EmitOptions const& options);
    // A plain message to every subscriber.
    Result EmitBinary(Engine& engine, Binary const& topic, Binary const& payload, EmitOptions const& options);
    // A request to every subscriber, then, outside the lock, a wait until every one has
    // ended its answers; the answers reach node. interpreter pumps inputs in callback mode.
    Result EmitBinaryAndWait(Engine& engine, NodeInterpreter& interpreter, NodeCallbacks& node,
                             Binary const& topic, Binary const& payload, EmitOptions const& options);

    size_t Count(Binary const& topic) const;
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::multimap<Binary, Client> subscribers_;
};

} // namespace ZOK
