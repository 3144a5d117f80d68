/*
 * Generates the tracepoint emitters from the tracepoint list and forwards the logger controls to
 * the process's one logger, which holds all the state and locking.
 */
#include "ZOKLoggerLib.h"

#include "ZOKLogger.h"
#include "ZOKTracepoints.h"

namespace ZOK::LoggerLib {

// Each emitter hands its level, names and a writer over its own arguments to the logger.
#define ZOK_TP_EMITTER(stem, provider, event, level, emitter, fields)                                            \
    void emitter(ZOK_TP_TAIL(ZOK_TP_EACH(EPARAM, fields)))                                                     \
    {                                                                                                          \
        logger::Log(static_cast<LogLevel>(level), provider, event, [&](BinaryWriter& writer) {                 \
            return Tracepoints::stem##_WriteBinary(writer ZOK_TP_EACH(ARG, fields));                           \
        });                                                                                                    \
    }
#define ZOK_TP_NO_EMITTER(stem, provider, event, fields)
ZOK_TRACEPOINT_LIST(ZOK_TP_EMITTER, ZOK_TP_NO_EMITTER)
#undef ZOK_TP_EMITTER
#undef ZOK_TP_NO_EMITTER

void zokLoggerNodeWaitForContext()
{
    // Builds the logger unstarted if there is none; events are then dropped until a context is
    // set.
    logger::WaitForContext();
}

void zokSetLoggerNodeContext(std::shared_ptr<ContextImpl>&& context)
{
    // Once the logger is initialised this does nothing and the caller's pointer stays unmoved.
    logger::SetContext(std::move(context));
}

void zokFreeLoggerNodeContext()
{
    // Later events are dropped until a context is set again, even a null one.
    logger::FreeContext();
}

void zokSetLoggerNodeUrl(char const* url)
{
    // On an initialised logger, null or "" closes the link and opens none.
    logger::SetUrl(url);
}

void zokFlushLoggerNode()
{
    // Holds the logger's lock while waiting, up to ten seconds, so emitters on other threads can
    // block too.
    logger::Flush();
}

void zokSyncLoggerNode()
{
    logger::Sync();
}

} // namespace ZOK::LoggerLib
