// The transport between two engines of one process (or an engine and itself): what is
// sent on one side becomes an input of the other engine, sharing the payload.
#pragma once

#include "ZOKAdaptiveMutex.h"
#include "ZOKClient.h"
#include "ZOKIPC.h"

#include <mutex>

namespace ZOK {

class Engine;

// A line of its own: the I/O thread takes its mutex for every message it hands over,
// and the other side's channel, made at the same moment, is looked at by the peer's loop
// at every step.
class alignas(64) LocalIPC : public IPC {
public:
    LocalIPC() = default;
    ~LocalIPC() override;
    LocalIPC(LocalIPC const&) = delete;
    LocalIPC& operator=(LocalIPC const&) = delete;

    // engine receives what this side sends, as coming from client (its client for this
    // side). Takes one reference on engine. Called once.
    void SetFrom(Engine* engine, Client const& client);

    // Always complete: an output for a missing, stopped or closed peer is dropped.
    bool Send(Output& output) override;
    // Reads nothing; true once the peer closed its side or its engine stopped.
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override;
    // Wakes the peer's loop, whose Listen then finds this side closed.
    void Close() override;
    bool IsLocal() const override { return true; }
    bool IsPrivate() const override { return true; }
    // Inputs go straight to the peer's queue, and a close wakes the peer.
    int GetPollHandle() const override { return kWakesItself; }

private:
    mutable AdaptiveMutex mutex_;
    Engine* peerEngine_ = nullptr;
    Client peerClient_;
};

} // namespace ZOK
