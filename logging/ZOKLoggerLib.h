// The in-process emitters of the tracepoints, one per row of ZOKTracepointList.h but
// "runmesh_zok:DEFAULT", and the logger controls that the log facade calls. Any thread may
// call them; none waits for the logger node but the flush and sync controls.
#pragma once

#include "ZOKTracepointList.h"

#include <memory>

namespace ZOK {

class ContextImpl;

namespace LoggerLib {

#define ZOK_TP_EMITTER(stem, provider, event, level, emitter, fields) void emitter(ZOK_TP_TAIL(ZOK_TP_EACH(EPARAM, fields)));
#define ZOK_TP_NO_EMITTER(stem, provider, event, fields)
ZOK_TRACEPOINT_LIST(ZOK_TP_EMITTER, ZOK_TP_NO_EMITTER)
#undef ZOK_TP_EMITTER
#undef ZOK_TP_NO_EMITTER

// Makes the logger exist without starting it: events are dropped until a context comes.
void zokLoggerNodeWaitForContext();
// Starts a logger that is not initialised with this context (taken, the argument left
// empty); an initialised one is left as it is, and so is the argument.
void zokSetLoggerNodeContext(std::shared_ptr<ContextImpl>&& context);
// Closes the client (its barrier bounded), stops the nodes and forgets the context.
void zokFreeLoggerNodeContext();
// Reconnects the client to url; the empty text closes it.
void zokSetLoggerNodeUrl(char const* url);
// Returns once the logger node has treated every event sent before (at most 10 s).
void zokFlushLoggerNode();
// As zokFlushLoggerNode, and the logger node writes its buffers to its files.
void zokSyncLoggerNode();

} // namespace LoggerLib
} // namespace ZOK
