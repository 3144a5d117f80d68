#include "ZOKLog.h"

#include "ZOKCUID.h"
#include "ZOKTraceContext.h"

#include <algorithm>

namespace ZOK::Log {

EventEntries& eventEntries()
{
    static EventEntries entries;
    return entries;
}

void sanitize(std::string& text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
}

void Error(std::string message)
{
    MessageEntry entry = eventEntries().zokError.load();
    if (!entry)
        return;
    sanitize(message);
    entry(message.c_str());
}

namespace {

void subscription(std::atomic<SubscriptionEntry> const& slot, TraceContext const& context, std::string& name)
{
    SubscriptionEntry entry = slot.load();
    if (!entry)
        return;
    char traceId[kCUIDLength + 1];
    generateCUID(traceId);
    sanitize(name);
    entry(traceId, context.GetZOKCurrentTraceId(), "", name.c_str());
}

} // namespace

void Subscribe(TraceContext const& context, std::string name)
{
    subscription(eventEntries().zokSubscribe, context, name);
}

void Unsubscribe(TraceContext const& context, std::string name)
{
    subscription(eventEntries().zokUnsubscribe, context, name);
}

void CloseIdRequest(std::string const& pool, std::string const& id)
{
    if (PoolIdEntry entry = eventEntries().zokCloseIdRequest_v1.load())
        entry(pool.c_str(), id.c_str());
}

void ProcessStart(int pid, std::string const& executable, std::string const& redirect, int flags, int boxed)
{
    if (ProcessStartEntry entry = eventEntries().zokProcessStart_v2.load())
        entry(executable.c_str(), pid, redirect.c_str(), flags, boxed);
}

void ProcessEnd(int pid, int code)
{
    if (ProcessEndEntry entry = eventEntries().zokProcessEnd.load())
        entry(("RC: " + std::to_string(code)).c_str(), pid);
}

void Flush()
{
    if (ControlEntry entry = eventEntries().zokFlushLoggerNode.load())
        entry();
}

} // namespace ZOK::Log
