// Listeners that turn incoming connections into clients of an engine, polled once
// per engine step.
#pragma once

#include <mutex>
#include <vector>

namespace ZOK {

class Clients;

class ClientConnector {
public:
    virtual ~ClientConnector() = default;
    // Takes what is waiting and adds it to clients; never blocks.
    virtual void Accept(Clients& clients, double now) = 0;
};

// The connectors of one engine, in the order added. They are not owned: their
// creator destroys them after the engine has stopped.
class ConnectorComposite {
public:
    ConnectorComposite() = default;
    ConnectorComposite(ConnectorComposite const&) = delete;
    ConnectorComposite& operator=(ConnectorComposite const&) = delete;

    // Any thread; waits for an accept pass under way.
    void Add(ClientConnector& connector);
    // I/O thread: every connector's Accept, in order.
    void Accept(Clients& clients, double now);

private:
    std::mutex mutex_;
    std::vector<ClientConnector*> connectors_;
};

} // namespace ZOK
