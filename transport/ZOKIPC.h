// The transport under one client of an engine. Only Send is required; every
// other operation has a harmless default for transports without that notion.
#pragma once

#include <memory>
#include <string>

namespace ZOK {

class Client;
class DescriptorSet;
class Engine;
class NodeInterpreter;
class Output;

class IPC {
public:
    virtual ~IPC() = default;
    // As much of the output as the transport takes now; true once it has gone
    // completely, false when a later call with the same output must go on.
    virtual bool Send(Output& output) = 0;
    // Called once, when the client is marked closed.
    virtual void Close() {}
    // Instead of Close, for a peer that is given up: whatever the transport still
    // holds unsent is dropped and the connection ends at once, without waiting.
    virtual void Drop() { Close(); }
    virtual bool IsLocal() const { return false; }
    // Only a peer the hypervisor sent here can have reached this transport (a channel in
    // this process, a shared-memory channel of this user): the peer's introduction names
    // it as surely as an announcement would.
    virtual bool IsPrivate() const { return false; }
    virtual bool IsWebSocket() const { return false; }
    // Hands every complete message to the engine; true when the connection is
    // found closed.
    virtual bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
    {
        (void)engine;
        (void)self;
        (void)interpreter;
        return false;
    }
    virtual void SetIP(std::string const& ip) { (void)ip; }
    virtual std::string GetIP() const { return {}; }
    virtual int GetSocketHandle() const { return -1; }
    // What tells a waiting engine that Listen has work: a descriptor that turns
    // readable, kWakesItself for a transport that wakes the engine on its own, or
    // kPolled when only calling Listen finds out (the engine's back-off bounds how
    // long it goes without).
    static constexpr int kPolled = -1;
    static constexpr int kWakesItself = -2;
    virtual int GetPollHandle() const { return kPolled; }
    // A descriptor while Listen has nothing to do unless it is readable (or writable,
    // when the engine watches it for that): a step may then leave the transport out.
    // kPolled while every step must call Listen (a transport without one, or with
    // bytes, a probe or decoded bytes held).
    virtual int GetListenHandle() const { return kPolled; }
    // A descriptor that turns writable once bytes this transport holds can go on;
    // kPolled when it holds some and none can tell, kNothingHeld when it holds none.
    // An output it refused is tried again once that descriptor is writable, else
    // within the back-off's bound.
    static constexpr int kNothingHeld = -3;
    virtual int GetWriteHandle() const { return kNothingHeld; }
    virtual void Register(int handle) { (void)handle; }
    // The set of the loop that lists this transport: each descriptor the transport
    // closes leaves it first.
    virtual void WatchIn(std::shared_ptr<DescriptorSet> const& set) { (void)set; }
    // Whether a loop may watch a descriptor of this transport, asked from any thread
    // without touching what the loop reads: such a transport is deleted by its loop.
    virtual bool MayBeWatched() const { return GetPollHandle() >= 0; }
    // Any thread: a probe goes out at the next Listen.
    virtual void Ping() {}
    virtual double LastPong() const { return 0; }
};

} // namespace ZOK
