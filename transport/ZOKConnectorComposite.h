// Listeners that turn incoming connections into clients of an engine, polled once
// per engine step.
#pragma once

#include <mutex>
#include <vector>

namespace ZOK {

class Clients;
class EngineState;
struct WaitSources;

class ClientConnector {
public:
    virtual ~ClientConnector() = default;
    // Takes what is waiting and adds it to clients; never blocks.
    virtual void Accept(Clients& clients, double now) = 0;
    // A descriptor that turns readable when Accept has something to take, or kPolled
    // while only calling Accept finds out.
    static constexpr int kPolled = -1;
    virtual int GetPollHandle() const { return kPolled; }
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
    // state is woken by every Add, so that a waiting loop watches the new listener.
    void SetWake(EngineState* state);
    // I/O thread: every connector's Accept, in order.
    void Accept(Clients& clients, double now);
    // Adds every connector's descriptor to the sources' handles (owned by the listener's
    // place in the list, which never changes); polled is set when one has none.
    void GetPollHandles(WaitSources& sources);

private:
    std::mutex mutex_;
    std::vector<ClientConnector*> connectors_;
    EngineState* wake_ = nullptr;
};

} // namespace ZOK
