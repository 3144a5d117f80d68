/*
 * Routes log and metric calls to the logger of the process through a table of function pointers.
 * initEvent fills the table once, from the events library, from LoggerLib in process, or not at
 * all. The wrappers make sure of that binding, load their slot and call it when it is not null, so
 * an empty slot drops the event without an error. The logger-node controls can later move the
 * whole table to LoggerLib; as the slots are atomic, a wrapper running at that moment gets either
 * the old function or the new one.
 */
#include "ZOKLog.h"

#include "ZOKCUID.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKJOStream.h"
#include "ZOKLibServices.h"
#include "ZOKLogProvider.h"
#include "ZOKTrace.h"
#include "ZOKTraceContext.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace ZOK::Log {

namespace detail {
// True means that the choice of logger has been made, not that the slots are filled: a disabled
// provider or a library that fails to load leaves them as they are.
std::atomic<bool> bound{false};
}

EventEntries& eventEntries()
{
    // A function-local static is built on first use, so the table is ready even for code that logs
    // while other files' globals are being initialized.
    static EventEntries entries;
    return entries;
}

namespace {

void bindInProcess()
{
    EventEntries& e = eventEntries();
// The entry lists apply this macro to their names, so a slot and the LoggerLib function stored in
// it share one name and, through the slot's type, one signature.
#define ZOK_LOG_BIND(name) e.name.store(&LoggerLib::name);
    ZOK_LOG_CONTROL_ENTRIES(ZOK_LOG_BIND)
    ZOK_LOG_EVENT_ENTRIES(ZOK_LOG_BIND)
#undef ZOK_LOG_BIND
}

// Held for the life of the process: its functions stay in the table.
void bindEventsLibrary()
{
    void* const library = LibServices::Load("ZOKEvents");
    // Without the library the event slots stay empty. initEvent still counts as done, so the load
    // is not tried again.
    if (!library)
        return;
    EventEntries& e = eventEntries();
// The slot's name, turned into a string, is the symbol looked up. The cast takes its type from
// LoggerLib, so the library's functions must have the same signatures; the compiler cannot check
// that here.
#define ZOK_LOG_LOOKUP(name) \
    e.name.store(reinterpret_cast<decltype(&LoggerLib::name)>(LibServices::GetSymbol(library, #name)));
    // The control list is not looked up. Its slots stay empty, which is how rebindUnless
    // recognises a table that is not bound in process.
    ZOK_LOG_EVENT_ENTRIES(ZOK_LOG_LOOKUP)
#undef ZOK_LOG_LOOKUP
}

// The controls that move a table bound to nothing or to the library in process.
template <class Entry>
void rebindUnless(std::atomic<Entry> const& control)
{
    // The one-time binding has to be over before the slot is tested. If it ran later, on a first
    // event, it could overwrite the in-process functions with those of the library.
    initEvent();
    if (!control.load())
        bindInProcess();
}

template <class F>
void withTags(JSON::JOStream const& tags, F const& call)
{
    // The buffer belongs to this function and is freed right after the call, so the callee may use
    // the text during the call but must not keep the pointer. A null buffer is passed on as an
    // empty string, and delete[] accepts null.
    unsigned long length = 0;
    char* const text = tags.ToBuffer(length);
    call(text ? text : "");
    delete[] text;
}

} // namespace

void initEvent()
{
    static std::once_flag once;
    // Threads that arrive while the first call is still binding wait for it to finish, so none of
    // them returns to a half-filled table.
    std::call_once(once, [] {
        switch (GetLogProvider()) {
        case LogProvider::Disabled: break;
        case LogProvider::Default:
        case LogProvider::Events: bindEventsLibrary(); break;
        case LogProvider::Url:
        case LogProvider::Embedded:
        case LogProvider::Hypervisor: bindInProcess(); break;
        }
        // Stored last and with release order: a thread that reads true with acquire order also
        // sees the slots written before it.
        detail::bound.store(true, std::memory_order_release);
    });
}

void sanitize(std::string& text)
{
    // Keeps a message on one line: "a\r\nb" first becomes "a\r b" and then "a b".
    std::replace(text.begin(), text.end(), '\n', ' ');
    // std::remove just moves the kept characters forward; erase then cuts off the leftover tail.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
}

void ForceLoggerInit()
{
    initEvent();
}

void WaitForLoggerContext()
{
    rebindUnless(eventEntries().zokLoggerNodeWaitForContext);
    // The controls call LoggerLib directly, since after rebindUnless that is where the table
    // points.
    LoggerLib::zokLoggerNodeWaitForContext();
}

void SetLoggerNodeContext(std::shared_ptr<ContextImpl>&& context)
{
    // The provider has to be set before rebindUnless, which may be the first to run initEvent and
    // so to read it. If the binding is already done, rebindUnless moves the table instead.
    SetLogProvider(LogProvider::Hypervisor);
    rebindUnless(eventEntries().zokSetLoggerNodeContext);
    LoggerLib::zokSetLoggerNodeContext(std::move(context));
}

void FreeLoggerNodeContext()
{
    rebindUnless(eventEntries().zokFreeLoggerNodeContext);
    LoggerLib::zokFreeLoggerNodeContext();
}

void SetLoggerUrl(std::string const& url)
{
    // Set first for the same reason as in SetLoggerNodeContext: a first binding then goes straight
    // to the library in process.
    SetLogProvider(LogProvider::Url);
    rebindUnless(eventEntries().zokSetLoggerNodeUrl);
    LoggerLib::zokSetLoggerNodeUrl(url.c_str());
}

void Flush()
{
    // Unlike the event wrappers this does not ask for a binding, so a flush before the first event
    // finds an empty slot and does nothing.
    if (auto entry = eventEntries().zokFlushLoggerNode.load())
        entry();
}

void SyncLogger()
{
    // As in Flush, an unbound table is left unbound.
    if (auto entry = eventEntries().zokSyncLoggerNode.load())
        entry();
}

// A wrapper whose arguments go on as they are.
#define ZOK_LOG_CALL(name, ...)                                                                                 \
    ensureBound();                                                                                             \
    if (auto entry = eventEntries().name.load())                                                               \
        entry(__VA_ARGS__);

// A wrapper of one message, cleaned, and the entry's other arguments.
#define ZOK_LOG_CLEANED(name, message, ...)                                                                     \
    ensureBound();                                                                                             \
    if (auto entry = eventEntries().name.load()) {                                                             \
        sanitize(message);                                                                                     \
        entry(message.c_str() __VA_OPT__(, ) __VA_ARGS__);                                                     \
    }

// These wrappers take the message by value because it is cleaned in place, and the caller's string
// must not change. The cleaning is skipped when the slot is empty.
void HypervisorInfoAdd(std::string message) { ZOK_LOG_CLEANED(zokHypervisorInfoAdd, message) }
void HypervisorInfoRemove(std::string message) { ZOK_LOG_CLEANED(zokHypervisorInfoRemove, message) }
void HypervisorCommand(std::string message) { ZOK_LOG_CLEANED(zokHypervisorCommand, message) }
void HypervisorFreeze(std::string message) { ZOK_LOG_CLEANED(zokHypervisorFreeze_v1, message) }
void HypervisorUnfreeze(std::string message) { ZOK_LOG_CLEANED(zokHypervisorUnfreeze_v1, message) }
void HypervisorCreation(std::string message, int buildRevision)
{
    // Further arguments follow the message unchanged; the macro adds the separating comma when
    // there are some.
    ZOK_LOG_CLEANED(zokHypervisorCreation_v2, message, buildRevision)
}
void HypervisorDestruction(std::string message) { ZOK_LOG_CLEANED(zokHypervisorDestruction, message) }

namespace {

template <class Entry>
void link(std::atomic<Entry> const& slot, HypervisorIdentifier const& from, HypervisorIdentifier const& to)
{
    ensureBound();
    // The strings are built once an entry is known to exist. Their pointers hold until the call
    // returns, as Stringify's result may be a temporary. Of the two ends, to alone is also passed
    // in its text form.
    if (Entry entry = slot.load())
        entry(from.GetHostname().c_str(), from.GetPort(), to.GetHostname().c_str(), to.GetPort(),
              to.Stringify().c_str());
}

} // namespace

void HypervisorLinkRequest(HypervisorIdentifier const& from, HypervisorIdentifier const& to)
{
    link(eventEntries().zokHypervisorLinkRequest_v2, from, to);
}
void HypervisorLinkRepairRequest(HypervisorIdentifier const& from, HypervisorIdentifier const& to)
{
    link(eventEntries().zokHypervisorLinkRepairRequest, from, to);
}
void HypervisorLinkSucceeded(HypervisorIdentifier const& from, HypervisorIdentifier const& to)
{
    link(eventEntries().zokHypervisorLinkSucceeded_v2, from, to);
}
void HypervisorLinkFailed(HypervisorIdentifier const& from, HypervisorIdentifier const& to)
{
    link(eventEntries().zokHypervisorLinkFailed_v2, from, to);
}

void StoreCreation(std::string message) { ZOK_LOG_CLEANED(zokStoreCreation, message) }
void AuthenticationRequest(std::string message) { ZOK_LOG_CLEANED(zokAuthenticationRequest, message) }
void AuthenticationSucceeded(std::string message) { ZOK_LOG_CLEANED(zokAuthenticationSucceeded, message) }
void AuthenticationRejected(std::string message) { ZOK_LOG_CLEANED(zokAuthenticationRejected, message) }

// An empty key is passed on as empty, so an event still shows the difference between no key and a
// masked one: a cookie "abc" goes out as "**", a cookie "" as "".
void CASSessionRequest(LoginByType kind, std::string url, std::string key, std::string referer)
{
    ensureBound();
    EventEntries& e = eventEntries();
    // One pointer type serves the four entries because they share a signature; a new login kind
    // needs an entry of that same signature.
    decltype(&LoggerLib::zokCASSessionRequestByTransientEvent) entry = nullptr;
    // Picks the slot without calling it, so the masking of the key is written once, after the
    // switch, for all kinds. A value outside the enumerators leaves entry null and emits nothing.
    switch (kind) {
    case LoginByType::Transient: entry = e.zokCASSessionRequestByTransientEvent.load(); break;
    case LoginByType::Secret: entry = e.zokCASSessionRequestBySecretEvent.load(); break;
    case LoginByType::Cookie: entry = e.zokCASSessionRequestByCookieEvent.load(); break;
    case LoginByType::Password: entry = e.zokCASSessionRequestByPasswordEvent.load(); break;
    }
    // Whatever the caller hands over, no key but a password login's user name reaches an
    // event in the clear.
    if (entry)
        entry(url.c_str(), kind == LoginByType::Password || key.empty() ? key.c_str() : "**", referer.c_str());
}

void CASSessionResponse(LoginByType kind, int rc, int httpStatus)
{
    ensureBound();
    EventEntries& e = eventEntries();
    // As with the requests, the four entries must keep one common signature, and an unhandled kind
    // leaves the pointer null.
    decltype(&LoggerLib::zokCASSessionResponseByTransientEvent) entry = nullptr;
    switch (kind) {
    case LoginByType::Transient: entry = e.zokCASSessionResponseByTransientEvent.load(); break;
    case LoginByType::Secret: entry = e.zokCASSessionResponseBySecretEvent.load(); break;
    case LoginByType::Cookie: entry = e.zokCASSessionResponseByCookieEvent.load(); break;
    case LoginByType::Password: entry = e.zokCASSessionResponseByPasswordEvent.load(); break;
    }
    if (entry)
        entry(rc, httpStatus);
}

void AuthRequestUrlFromRegistry(std::string tenant, std::string service)
{
    ZOK_LOG_CALL(zokAuthRequestUrlFromRegistry, tenant.c_str(), service.c_str())
}
void AuthUrlRetrievedFromRegistry(std::string tenant, std::string service, std::string url)
{
    ZOK_LOG_CALL(zokAuthUrlRetrievedFromRegistry, tenant.c_str(), service.c_str(), url.c_str())
}
void AuthErrorFromRegistry(std::string tenant, std::string service, int httpResult, std::string error)
{
    ZOK_LOG_CALL(zokAuthErrorFromRegistry, tenant.c_str(), service.c_str(), httpResult, error.c_str())
}
void AuthNoResponseFromRegistry(std::string tenant, std::string service, int httpClientResult)
{
    ZOK_LOG_CALL(zokAuthNoResponseFromRegistry, tenant.c_str(), service.c_str(), httpClientResult)
}

void Error(std::string message) { ZOK_LOG_CLEANED(zokError, message) }

void ProcessStart(int pid, std::string const& executable, std::string const& redirect, int flags, int boxed)
{
    // The entry takes the executable before the pid, the reverse of this function's own order.
    ZOK_LOG_CALL(zokProcessStart_v2, executable.c_str(), pid, redirect.c_str(), flags, boxed)
}

void ProcessEnd(int pid, int code)
{
    // A code of 3 is sent as the text "RC: 3". The temporary string lives until the call returns,
    // and is not built when the slot is empty.
    ZOK_LOG_CALL(zokProcessEnd, ("RC: " + std::to_string(code)).c_str(), pid)
}

void NodeAutoscaled(std::string message, int index) { ZOK_LOG_CLEANED(zokNodeAutoscaled, message, index) }
void NodeCreation(std::string message, int index) { ZOK_LOG_CLEANED(zokNodeCreation, message, index) }
void NodeDestruction(std::string message, int index) { ZOK_LOG_CLEANED(zokNodeDestruction, message, index) }

void SelectRequest(std::string const& pool, std::string const& id, Trace* trace)
{
    // A given trace takes the place of the plain event, so a request is not reported twice. Pool
    // "a" with id "7" becomes the text "pool: a, id: 7".
    if (trace) {
        trace->Info("select_request_v2", ("pool: " + pool + ", id: " + id).c_str());
        return;
    }
    ZOK_LOG_CALL(zokSelectRequest_v1, pool.c_str(), id.c_str())
}

void SelectPending(std::string const& pool, std::string const& id, Trace* trace)
{
    // The same choice as in SelectRequest: the trace or the table entry gets the report, not both.
    if (trace) {
        trace->Info("select_pending_v2", ("pool: " + pool + ", id: " + id).c_str());
        return;
    }
    ZOK_LOG_CALL(zokSelectPending_v1, pool.c_str(), id.c_str())
}

void SelectResolved(std::string const& pool, std::string const& id, int nodeIndex, std::string const& hypervisor,
                    Trace* trace)
{
    if (trace) {
        trace->Info("select_resolved_v3", ("pool: " + pool + ", id: " + id + ", node_index: " +
                                           std::to_string(nodeIndex) + ", hypervisor_identifier: " + hypervisor)
                                              .c_str());
        return;
    }
    // The sign is kept through the widening: an index of -1 becomes 18446744073709551615, which a
    // reader turns back into -1 by converting to a signed 64-bit value.
    auto const widened = static_cast<unsigned long long>(static_cast<int64_t>(nodeIndex));
    ZOK_LOG_CALL(zokSelectResolved_v2, pool.c_str(), id.c_str(), widened, hypervisor.c_str())
}

void SelectUnresolved(std::string const& pool, std::string const& id, char const* reason, Trace* trace)
{
    if (trace) {
        // reason is appended to a std::string, so it must not be null on this path.
        trace->Warning("select_unresolved_v2", ("pool: " + pool + ", id: " + id + ", reason: " + reason).c_str());
        return;
    }
    ZOK_LOG_CALL(zokSelectUnresolved_v1, pool.c_str(), id.c_str(), reason)
}

void CloseIdRequest(std::string const& pool, std::string const& id)
{
    ZOK_LOG_CALL(zokCloseIdRequest_v1, pool.c_str(), id.c_str())
}
void CloseIdForward(std::string const& pool, std::string const& id)
{
    ZOK_LOG_CALL(zokCloseIdForward_v1, pool.c_str(), id.c_str())
}
void CloseIdResolved(std::string const& pool, std::string const& id, int closed)
{
    ZOK_LOG_CALL(zokCloseIdResolved_v1, pool.c_str(), id.c_str(), closed)
}

namespace {

template <class Entry>
void subscription(std::atomic<Entry> const& slot, TraceContext const& context, std::string& topic)
{
    ensureBound();
    // The slot is tested before the id is drawn and the topic cleaned, so neither is done for an
    // event that goes nowhere.
    Entry entry = slot.load();
    if (!entry)
        return;
    // One char more than the id's length, for the terminating zero.
    char traceId[kCUIDLength + 1];
    generateCUID(traceId);
    sanitize(topic);
    // The fresh id serves this one event: it is not handed back to the caller, and the context
    // keeps its current id.
    entry(traceId, context.GetZOKCurrentTraceId(), "", topic.c_str());
}

} // namespace

void Subscribe(TraceContext const& context, std::string topic)
{
    subscription(eventEntries().zokSubscribe, context, topic);
}

void Unsubscribe(TraceContext const& context, std::string topic)
{
    subscription(eventEntries().zokUnsubscribe, context, topic);
}

// Defines two overloads per level. The one without tags sends an empty string in their place; the
// other turns the tags into text once the slot is known to be filled. The message goes out as
// given, without the cleaning that the single-message wrappers do.
#define ZOK_LOG_USER(function, name)                                                                            \
    void function(char const* provider, char const* eventname, char const* message)                            \
    {                                                                                                          \
        ZOK_LOG_CALL(name, provider, eventname, message, "")                                                   \
    }                                                                                                          \
    void function(char const* provider, char const* eventname, char const* message, JSON::JOStream const& tags) \
    {                                                                                                          \
        ensureBound();                                                                                         \
        if (auto entry = eventEntries().name.load())                                                           \
            withTags(tags, [&](char const* text) { entry(provider, eventname, message, text); });             \
    }
// A further level needs a line here and an entry of the same five-list name in the event table,
// taking the same four strings.
ZOK_LOG_USER(critical, usrCritical_v2)
ZOK_LOG_USER(error, usrError_v2)
ZOK_LOG_USER(warning, usrWarning_v2)
ZOK_LOG_USER(info, usrInfo_v2)
ZOK_LOG_USER(debug, usrDebug_v2)
#undef ZOK_LOG_USER

} // namespace ZOK::Log

namespace ZOK::Metric {

void info(char const* provider, char const* category, char const* set, char const* name, float value,
          char const* unit, char const* period)
{
    // Metrics share the log's table and its binding, so the choice of provider applies to them as
    // well.
    Log::ensureBound();
    if (auto entry = Log::eventEntries().runmeshMetricInfo_v1.load())
        entry(provider, category, set, name, value, unit, period, "");
}

void info(char const* provider, char const* category, char const* set, char const* name, float value,
          char const* unit, char const* period, JSON::JOStream const& tags)
{
    Log::ensureBound();
    // The lambda runs inside withTags, while the tag text is still alive; with an empty slot the
    // tags are not serialized at all.
    if (auto entry = Log::eventEntries().runmeshMetricInfo_v1.load())
        Log::withTags(tags, [&](char const* text) { entry(provider, category, set, name, value, unit, period, text); });
}

} // namespace ZOK::Metric
