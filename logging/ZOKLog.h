// The log facade's calls made by the node runtime. Each emits its trace event through
// its entry of the event table, and does nothing while that entry is empty.
#pragma once

#include <atomic>
#include <string>

namespace ZOK {

class TraceContext;

namespace Log {

using MessageEntry = void (*)(char const* message);
using ProcessStartEntry = void (*)(char const* executable, int pid, char const* redirect, int flags, int boxed);
using ProcessEndEntry = void (*)(char const* message, int pid);
using PoolIdEntry = void (*)(char const* pool, char const* id);
using SubscriptionEntry = void (*)(char const* traceId, char const* parentTraceId, char const* previousTraceId,
                                   char const* name);
using ControlEntry = void (*)();

// The entries these calls use, named after the emitters that fill them. Each is read and
// written whole; a call runs either the old or the new function.
struct EventEntries {
    std::atomic<MessageEntry> zokError{nullptr};
    std::atomic<ProcessStartEntry> zokProcessStart_v2{nullptr};
    std::atomic<ProcessEndEntry> zokProcessEnd{nullptr};
    std::atomic<PoolIdEntry> zokCloseIdRequest_v1{nullptr};
    std::atomic<SubscriptionEntry> zokSubscribe{nullptr};
    std::atomic<SubscriptionEntry> zokUnsubscribe{nullptr};
    std::atomic<ControlEntry> zokFlushLoggerNode{nullptr};
};

// The process's table, empty until the logging subsystem binds it.
EventEntries& eventEntries();

// Line feeds become blanks and carriage returns go, in place.
void sanitize(std::string& text);

void Error(std::string message);
// A new trace id, the context's current id as parent, an empty previous id, the name cleaned.
void Subscribe(TraceContext const& context, std::string name);
void Unsubscribe(TraceContext const& context, std::string name);
void CloseIdRequest(std::string const& pool, std::string const& id);
void ProcessStart(int pid, std::string const& executable, std::string const& redirect, int flags, int boxed);
// Passes "RC: " and the code in decimal, then the pid.
void ProcessEnd(int pid, int code);
void Flush();

} // namespace Log
} // namespace ZOK
