// What the process's logger needs of the node runtime, which sits above logging: a link to
// a logger node (the logger client's side) and the launching of the logger client and of
// the embedded logger node. The runtime's host (ZOKLoggerNodeClient.cpp) installs itself
// when the library loads; without a host every event is dropped.
#pragma once

#include "ZOKBinary.h"
#include "ZOKLogProvider.h"
#include "ZOKLogWriter.h"

#include <memory>
#include <string>

namespace ZOK {

class ContextImpl;

// The sending side of one logger node. The logger serialises every call under its lock.
class LoggerLink {
public:
    virtual ~LoggerLink() = default;
    // False once the link is closed (lost, or not connected in time): records are dropped.
    virtual bool Open() const = 0;
    // Returns once connected, or after timeoutMs.
    virtual void WaitConnected(int timeoutMs) = 0;
    // Without waiting; what is sent while connecting is held and sent once connected.
    virtual void Send(Binary&& record) = 0;
    // The empty record: returns once the node has treated all records sent before it, or
    // after timeoutMs.
    virtual void Flush(int timeoutMs) = 0;
    // An empty text: as Flush, and the node writes its buffers to their files.
    virtual void Sync(int timeoutMs) = 0;
    // Flushes (bounded) and closes; later sends are dropped. atExit: the process ends, so
    // a link still connecting is waited for a second only, not its whole time-out.
    virtual void Close(bool atExit) = 0;
};

// Held while a link closes its logger's node id under the link's own lock: the close
// raises log events of its own, which the logger drops on that thread rather than take
// its lock, which an emitter may hold while it waits for the link's.
class LinkClosing {
public:
    LinkClosing() { ++Depth(); }
    ~LinkClosing() { --Depth(); }
    LinkClosing(LinkClosing const&) = delete;
    LinkClosing& operator=(LinkClosing const&) = delete;
    static bool OnThisThread() { return Depth() != 0; }

private:
    static int& Depth();
};

// The embedded logger node's settings (the node's are in-process only).
struct EmbeddedLoggerSettings {
    LogLevel level = LogLevel::Info;
    double flushFrequency = 5.0;
    int bufferSize = 16000;
    LogEvents events;
};

class LoggerHost {
public:
    virtual ~LoggerHost() = default;
    // context: the one given by zokSetLoggerNodeContext, or null for the host's own choice
    // (a default context under provider 5, one without hypervisor otherwise).
    virtual bool HasHypervisor(std::shared_ptr<ContextImpl> const& context, LogProvider provider) = 0;
    // Null when the client cannot be launched; the mode's message is the logger's.
    virtual std::unique_ptr<LoggerLink> ConnectToHypervisor(std::shared_ptr<ContextImpl> const& context) = 0;
    virtual std::unique_ptr<LoggerLink> ConnectToUrl(std::shared_ptr<ContextImpl> const& context,
                                                     std::string const& url) = 0;
    virtual std::unique_ptr<LoggerLink> StartEmbedded(std::shared_ptr<ContextImpl> const& context,
                                                      EmbeddedLoggerSettings const& settings) = 0;
};

// Installs the host that later starts of the logger use (null: the logger's own).
void setLoggerHost(LoggerHost* host);

} // namespace ZOK
