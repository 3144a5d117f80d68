/*
 * Gives spans their ids and sends the events of a selection request through the log's function
 * table. Building a SelectTrace draws a fresh id and emits the start event, the Select methods
 * report progress under that id, and End or the destructor closes the span. The static functions
 * pass their arguments to emit, which drops the event when the table has no function for it.
 */
#include "ZOKInternalTrace.h"

#include "ZOKCUID.h"
#include "ZOKLog.h"

#include <cstring>

namespace ZOK {

namespace {

TraceId const kNoId = {};

template <class Entry, class... Args>
void emit(std::atomic<Entry> const& slot, Args... args)
{
    // The binding must come before the load, or the first event of a process could find a slot
    // that is still empty. The pointer is loaded once, so the one tested is the one called.
    Log::ensureBound();
    if (Entry entry = slot.load())
        entry(args...);
}

} // namespace

InternalTrace::InternalTrace()
{
    // The other constructors delegate here, so a trace has its own id before its relations are
    // copied in.
    generateCUID(currentId_);
}

InternalTrace::InternalTrace(TraceContext const& context) : InternalTrace()
{
    std::memcpy(parentId_, context.GetZOKCurrentTraceId(), sizeof(TraceId));
}

InternalTrace::InternalTrace(TraceId const& parent, TraceId const& previous) : InternalTrace()
{
    std::memcpy(parentId_, parent, sizeof(TraceId));
    std::memcpy(previousId_, previous, sizeof(TraceId));
}

InternalTrace InternalTrace::Child(TraceContext const& context)
{
    return InternalTrace(context);
}

InternalTrace InternalTrace::Next(TraceContext const& context)
{
    // End is virtual, so a SelectTrace emits its end event here. What comes back is a plain
    // InternalTrace, whose own End emits nothing.
    End();
    // The follower has the context's current id as its previous one and an empty parent.
    return InternalTrace(kNoId, context.GetZOKCurrentTraceId());
}

InternalTrace InternalTrace::Next(TraceContext const& context, int rc)
{
    End(rc);
    return InternalTrace(kNoId, context.GetZOKCurrentTraceId());
}

void InternalTrace::selectTraceStart(char const* traceId, char const* parentId, char const* previousId,
                                     char const* pool, char const* uniqueName)
{
    emit(Log::eventEntries().selectTraceStart, traceId, parentId, previousId, pool, uniqueName);
}

void InternalTrace::selectTraceInfoResolved(char const* traceId, char const* pool, char const* uniqueName,
                                            char const* hypervisor, int nodeIndex)
{
    emit(Log::eventEntries().selectTraceInfoResolved, traceId, pool, uniqueName, hypervisor, nodeIndex);
}

void InternalTrace::selectTraceInfoPending(char const* traceId, char const* pool, char const* uniqueName)
{
    emit(Log::eventEntries().selectTraceInfoPending, traceId, pool, uniqueName);
}

void InternalTrace::selectTraceWarning(char const* traceId, char const* pool, char const* uniqueName,
                                       char const* reason)
{
    emit(Log::eventEntries().selectTraceWarning, traceId, pool, uniqueName, reason);
}

void InternalTrace::selectTraceEnd(char const* traceId, int rc)
{
    emit(Log::eventEntries().selectTraceEnd, traceId, rc);
}

SelectTrace::SelectTrace(TraceContext const& context, std::string pool, std::string uniqueName)
    : InternalTrace(context), pool_(std::move(pool)), uniqueName_(std::move(uniqueName))
{
    // The event uses the members because the parameters were moved from; the base class is built
    // first, so the ids are ready too.
    selectTraceStart(currentId_, parentId_, previousId_, pool_.c_str(), uniqueName_.c_str());
}

SelectTrace::SelectTrace(std::string pool, std::string uniqueName)
    : pool_(std::move(pool)), uniqueName_(std::move(uniqueName))
{
    selectTraceStart(currentId_, parentId_, previousId_, pool_.c_str(), uniqueName_.c_str());
}

SelectTrace::~SelectTrace()
{
    // During destruction the call reaches this class's End, which does nothing if the span has
    // already ended.
    End(0);
}

void SelectTrace::SelectPending()
{
    selectTraceInfoPending(currentId_, pool_.c_str(), uniqueName_.c_str());
}

void SelectTrace::SelectResolved(char const* hypervisor, int nodeIndex)
{
    selectTraceInfoResolved(currentId_, pool_.c_str(), uniqueName_.c_str(), hypervisor, nodeIndex);
}

void SelectTrace::SelectUnresolved(char const* reason)
{
    selectTraceWarning(currentId_, pool_.c_str(), uniqueName_.c_str(), reason);
}

void SelectTrace::End(int rc)
{
    if (ended_)
        return;
    // The first call decides the reported code: after End(5), neither End(0) nor the destructor
    // emits anything more.
    ended_ = true;
    selectTraceEnd(currentId_, rc);
}

} // namespace ZOK
