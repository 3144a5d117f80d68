// The log facade: the one door through which the system emits trace events. Each typed
// wrapper calls its tracepoint's emitter through the process's event table, bound once to
// the in-process emitters (ZOKLoggerLib.h), to the outside events library "ZOKEvents", or
// to nothing; an empty entry makes its wrapper do nothing. No call reports a failure.
#pragma once

#include "ZOKLoggerLib.h"

#include <atomic>
#include <memory>
#include <string>

namespace JSON {
class JOStream;
}

namespace ZOK {

class ContextImpl;
class HypervisorIdentifier;
class Trace;
class TraceContext;

namespace Log {

// The table's entries in their order, each named after the emitter that fills it in
// process; the event entries' names are also the symbols looked up in "ZOKEvents".
// clang-format off
#define ZOK_LOG_CONTROL_ENTRIES(X) \
    X(zokLoggerNodeWaitForContext) X(zokSetLoggerNodeContext) X(zokFreeLoggerNodeContext) \
    X(zokSetLoggerNodeUrl) X(zokFlushLoggerNode) X(zokSyncLoggerNode)
#define ZOK_LOG_EVENT_ENTRIES(X) \
    X(zokHypervisorInfoAdd) X(zokHypervisorInfoRemove) X(zokHypervisorCommand) X(zokHypervisorFreeze_v1) \
    X(zokHypervisorUnfreeze_v1) X(zokHypervisorCreation_v2) X(zokHypervisorDestruction) \
    X(zokHypervisorLinkRequest_v2) X(zokHypervisorLinkRepairRequest) X(zokHypervisorLinkSucceeded_v2) \
    X(zokHypervisorLinkFailed_v2) X(zokStoreCreation) X(zokAuthenticationRequest) \
    X(zokAuthenticationSucceeded) X(zokAuthenticationRejected) X(zokCASSessionRequestByTransientEvent) \
    X(zokCASSessionRequestBySecretEvent) X(zokCASSessionRequestByCookieEvent) \
    X(zokCASSessionRequestByPasswordEvent) X(zokCASSessionResponseByTransientEvent) \
    X(zokCASSessionResponseBySecretEvent) X(zokCASSessionResponseByCookieEvent) \
    X(zokCASSessionResponseByPasswordEvent) X(zokAuthRequestUrlFromRegistry) \
    X(zokAuthUrlRetrievedFromRegistry) X(zokAuthErrorFromRegistry) X(zokAuthNoResponseFromRegistry) \
    X(zokError) X(zokProcessStart_v2) X(zokProcessEnd) X(zokNodeAutoscaled) X(zokNodeCreation) \
    X(zokNodeDestruction) X(zokSelectRequest_v1) X(zokSelectPending_v1) X(zokSelectResolved_v2) \
    X(zokSelectUnresolved_v1) X(zokCloseIdRequest_v1) X(zokCloseIdForward_v1) X(zokCloseIdResolved_v1) \
    X(usrCritical_v2) X(usrError_v2) X(usrWarning_v2) X(usrInfo_v2) X(usrDebug_v2) X(usrTraceStart) \
    X(usrTraceCritical) X(usrTraceError) X(usrTraceWarning) X(usrTraceInfo) X(usrTraceDebug) \
    X(usrTraceEnd_v2) X(usrTraceEndWarning_v2) X(selectTraceStart) X(selectTraceInfoResolved) \
    X(selectTraceInfoPending) X(selectTraceWarning) X(selectTraceEnd) X(runmeshMetricInfo_v1) \
    X(zokSubscribe) X(zokUnsubscribe)
// clang-format on

// Each entry has its emitter's parameters and is read and written whole: a call runs
// either the old or the new function.
struct EventEntries {
#define ZOK_LOG_ENTRY(name) std::atomic<decltype(&LoggerLib::name)> name{nullptr};
    ZOK_LOG_CONTROL_ENTRIES(ZOK_LOG_ENTRY)
    ZOK_LOG_EVENT_ENTRIES(ZOK_LOG_ENTRY)
#undef ZOK_LOG_ENTRY
};

// The process's table, empty until bound.
EventEntries& eventEntries();

// Binds the table once per process from the log provider; concurrent first callers wait
// for the binding. Every wrapper runs it first; tests that fill entries by hand too.
void initEvent();
namespace detail {
extern std::atomic<bool> bound;
}
inline void ensureBound()
{
    if (!detail::bound.load(std::memory_order_acquire))
        initEvent();
}

// Line feeds become blanks and carriage returns go, in place.
void sanitize(std::string& text);

enum class LoginByType { Transient = 0, Secret = 1, Cookie = 2, Password = 3 };

// Controls of the process's logger client.
void ForceLoggerInit();
void WaitForLoggerContext();
// The provider becomes the hypervisor's.
void SetLoggerNodeContext(std::shared_ptr<ContextImpl>&& context);
void FreeLoggerNodeContext();
// The provider becomes the URL's.
void SetLoggerUrl(std::string const& url);
// Neither binds: with nothing bound in process they return at once.
void Flush();
void SyncLogger();

// runmesh_zok events.
void HypervisorInfoAdd(std::string message);
void HypervisorInfoRemove(std::string message);
void HypervisorCommand(std::string message);
void HypervisorFreeze(std::string message);
void HypervisorUnfreeze(std::string message);
void HypervisorCreation(std::string message, int buildRevision);
void HypervisorDestruction(std::string message);
void HypervisorLinkRequest(HypervisorIdentifier const& from, HypervisorIdentifier const& to);
void HypervisorLinkRepairRequest(HypervisorIdentifier const& from, HypervisorIdentifier const& to);
void HypervisorLinkSucceeded(HypervisorIdentifier const& from, HypervisorIdentifier const& to);
void HypervisorLinkFailed(HypervisorIdentifier const& from, HypervisorIdentifier const& to);
void StoreCreation(std::string message);
void AuthenticationRequest(std::string message);
void AuthenticationSucceeded(std::string message);
void AuthenticationRejected(std::string message);
// Another login kind emits nothing. A key that is not empty goes out as "**", but the user
// name of a password login.
void CASSessionRequest(LoginByType kind, std::string url, std::string key, std::string referer);
void CASSessionResponse(LoginByType kind, int rc, int httpStatus);
void AuthRequestUrlFromRegistry(std::string tenant, std::string service);
void AuthUrlRetrievedFromRegistry(std::string tenant, std::string service, std::string url);
void AuthErrorFromRegistry(std::string tenant, std::string service, int httpResult, std::string error);
void AuthNoResponseFromRegistry(std::string tenant, std::string service, int httpClientResult);
void Error(std::string message);
// The pid moves to the second place.
void ProcessStart(int pid, std::string const& executable, std::string const& redirect, int flags, int boxed);
// Passes "RC: " and the code in decimal, then the pid.
void ProcessEnd(int pid, int code);
void NodeAutoscaled(std::string message, int index);
void NodeCreation(std::string message, int index);
void NodeDestruction(std::string message, int index);
// With a trace, a message on the trace instead, and the table is not bound for the call.
void SelectRequest(std::string const& pool, std::string const& id, Trace* trace = nullptr);
void SelectPending(std::string const& pool, std::string const& id, Trace* trace = nullptr);
// The index is widened with its sign: -1 becomes the largest 64-bit value.
void SelectResolved(std::string const& pool, std::string const& id, int nodeIndex, std::string const& hypervisor,
                    Trace* trace = nullptr);
void SelectUnresolved(std::string const& pool, std::string const& id, char const* reason, Trace* trace = nullptr);
void CloseIdRequest(std::string const& pool, std::string const& id);
void CloseIdForward(std::string const& pool, std::string const& id);
void CloseIdResolved(std::string const& pool, std::string const& id, int closed);
// A new trace id, the context's current id as parent, an empty previous id, the topic cleaned.
void Subscribe(TraceContext const& context, std::string topic);
void Unsubscribe(TraceContext const& context, std::string topic);

// runmesh_users events, passed on unchanged; tags as compact JSON, "" without.
void critical(char const* provider, char const* eventname, char const* message);
void critical(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags);
void error(char const* provider, char const* eventname, char const* message);
void error(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags);
void warning(char const* provider, char const* eventname, char const* message);
void warning(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags);
void info(char const* provider, char const* eventname, char const* message);
void info(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags);
void debug(char const* provider, char const* eventname, char const* message);
void debug(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags);

} // namespace Log

namespace Metric {
void info(char const* provider, char const* category, char const* set, char const* name, float value,
          char const* unit, char const* period);
void info(char const* provider, char const* category, char const* set, char const* name, float value,
          char const* unit, char const* period, JSON::JOStream const& tags);
} // namespace Metric

} // namespace ZOK
