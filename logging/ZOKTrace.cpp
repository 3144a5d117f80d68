/*
 * Turns the life of a trace into runmesh_users span events: a start when its state is built,
 * messages while it runs, an end with a return code. The calls on a handle, on a state and on the
 * static functions meet in emit, which reads the facade's atomic slots and calls the bound entry.
 * Traces are linked only by copied ids, a child naming its parent and a follower its predecessor.
 * The ended_ flag joins End to the destructor, so that a trace ended by hand is not ended again
 * when its state goes.
 */
#include "ZOKTrace.h"

#include "ZOKCUID.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"

#include <cstring>

namespace ZOK {

namespace {

// Zero-filled, so a trace without a parent or predecessor hands the entry an empty text and not a
// null pointer.
TraceId const kNoId = {};

// Calls the bound entry, if any, with the arguments and the tags' text last ("" without
// tags); the text is built only for a filled entry.
template <class Entry, class... Args>
void emit(std::atomic<Entry> const& slot, JSON::JOStream const* tags, Args... args)
{
    // Comes before the load, so that even the first event reads the slot after the facade has had
    // its chance to bind.
    Log::ensureBound();
    // One load into a local: the test and the call use the same pointer even if another thread
    // changes the slot in between.
    Entry entry = slot.load();
    if (!entry)
        return;
    if (!tags) {
        entry(args..., "");
        return;
    }
    unsigned long length = 0;
    // The buffer is freed here, after the entry has returned, because the entry is given the
    // pointer itself.
    char* const text = tags->ToBuffer(length);
    entry(args..., text ? text : "");
    delete[] text;
}

// The three ids are plain character pointers, so swapping two of them would compile and link the
// spans wrongly.
void startEvent(char const* provider, char const* eventname, bool async, char const* id, char const* parent,
                char const* previous, JSON::JOStream const* tags)
{
    emit(Log::eventEntries().usrTraceStart, tags, provider, eventname, async, id, parent, previous);
}

// Any rc but 0 selects the warning event, so 5 and -1 both do; the entry still receives the rc
// itself.
void endEvent(char const* provider, char const* eventname, bool async, char const* id, int rc,
              JSON::JOStream const* tags)
{
    Log::EventEntries& e = Log::eventEntries();
    if (rc == 0)
        emit(e.usrTraceEnd_v2, tags, provider, eventname, async, id, rc);
    else
        emit(e.usrTraceEndWarning_v2, tags, provider, eventname, async, id, rc);
}

} // namespace

// The pointer type of current sets this constructor apart from the public ones; null asks for a
// fresh id. Null texts become empty strings, as a std::string must not be built from null.
TraceImpl::TraceImpl(char const* provider, char const* eventname, TraceId const* current, TraceId const& parent,
                     TraceId const& previous, bool async)
    : provider_(provider ? provider : ""), eventname_(eventname ? eventname : ""), async_(async)
{
    if (current)
        std::memcpy(currentId_, *current, sizeof(TraceId));
    else
        generateCUID(currentId_);
    // TraceId is an array and cannot be assigned, hence the copies. Afterwards the trace no longer
    // depends on the object its ids came from.
    std::memcpy(parentId_, parent, sizeof(TraceId));
    std::memcpy(previousId_, previous, sizeof(TraceId));
}

TraceImpl::TraceImpl(char const* provider, char const* eventname, TraceId const& parent, TraceId const& previous,
                     bool async)
    : TraceImpl(provider, eventname, nullptr, parent, previous, async)
{
    startEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, parentId_, previousId_, nullptr);
}

TraceImpl::TraceImpl(char const* provider, char const* eventname, JSON::JOStream const& tags, TraceId const& parent,
                     TraceId const& previous, bool async)
    : TraceImpl(provider, eventname, nullptr, parent, previous, async)
{
    startEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, parentId_, previousId_, &tags);
}

TraceImpl::TraceImpl(char const* provider, char const* eventname, TraceId const& current, TraceId const& parent,
                     TraceId const& previous, bool async)
    : TraceImpl(provider, eventname, &current, parent, previous, async)
{
    // Announces the given id again instead of a new one; destruction without End then closes that
    // same id.
    startEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, parentId_, previousId_, nullptr);
}

TraceImpl::~TraceImpl()
{
    // Leaving a scope by an exception also ends here with rc 0; to report a failure, End must be
    // called with its code first.
    if (!ended_)
        endEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, 0, nullptr);
}

// Makes both TraceImpl forms of a level and the tagged Trace form; the untagged Trace form is
// inline in the class. The eventname is the message's own, and currentId_ ties it to the span.
// Since ended_ is not consulted, a message after End still goes out.
#define ZOK_TRACE_MESSAGE(Method, function)                                                                     \
    void TraceImpl::Method(char const* eventname, char const* message) const                                   \
    {                                                                                                          \
        function(provider_.c_str(), eventname, currentId_, message);                                           \
    }                                                                                                          \
    void TraceImpl::Method(char const* eventname, char const* message, JSON::JOStream const& tags) const       \
    {                                                                                                          \
        function(provider_.c_str(), eventname, currentId_, message, tags);                                     \
    }                                                                                                          \
    void Trace::Method(char const* eventname, char const* message, JSON::JOStream const& tags) const           \
    {                                                                                                          \
        impl_->Method(eventname, message, tags);                                                               \
    }
ZOK_TRACE_MESSAGE(Critical, critical)
ZOK_TRACE_MESSAGE(Error, error)
ZOK_TRACE_MESSAGE(Warning, warning)
ZOK_TRACE_MESSAGE(Info, info)
ZOK_TRACE_MESSAGE(Debug, debug)
#undef ZOK_TRACE_MESSAGE

std::unique_ptr<TraceImpl> TraceImpl::Child(char const* provider, char const* eventname, bool async) const
{
    // Five arguments select the constructor that generates a current id. With six, the type of the
    // third, tags or id, decides.
    return std::make_unique<TraceImpl>(provider, eventname, currentId_, kNoId, async);
}

std::unique_ptr<TraceImpl> TraceImpl::Child(char const* provider, char const* eventname, JSON::JOStream const& tags,
                                            bool async) const
{
    return std::make_unique<TraceImpl>(provider, eventname, tags, currentId_, kNoId, async);
}

std::unique_ptr<TraceImpl> TraceImpl::Child(TraceContextImpl const& context, char const* provider,
                                            char const* eventname, bool async)
{
    // Just the id is taken from the context, so the parent may be a span of another process.
    return std::make_unique<TraceImpl>(provider, eventname, context.GetZOKCurrentTraceId(), kNoId, async);
}

std::unique_ptr<TraceImpl> TraceImpl::Child(TraceContextImpl const& context, char const* provider,
                                            char const* eventname, JSON::JOStream const& tags, bool async)
{
    return std::make_unique<TraceImpl>(provider, eventname, tags, context.GetZOKCurrentTraceId(), kNoId, async);
}

std::unique_ptr<TraceImpl> TraceImpl::Next(char const* provider, char const* eventname) const
{
    // The parent stays empty here: if A runs under P, its follower B names only A, and a reader
    // reaches P through A.
    return std::make_unique<TraceImpl>(provider, eventname, kNoId, currentId_, async_);
}

std::unique_ptr<TraceImpl> TraceImpl::Next(char const* provider, char const* eventname,
                                           JSON::JOStream const& tags) const
{
    return std::make_unique<TraceImpl>(provider, eventname, tags, kNoId, currentId_, async_);
}

void TraceImpl::End()
{
    End(0);
}

void TraceImpl::End(int rc)
{
    // Set before the event is sent, so the destructor stays silent even if sending throws.
    ended_ = true;
    endEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, rc, nullptr);
}

void TraceImpl::End(int rc, JSON::JOStream const& tags)
{
    ended_ = true;
    endEvent(provider_.c_str(), eventname_.c_str(), async_, currentId_, rc, &tags);
}

void TraceImpl::start(char const* provider, char const* eventname, bool async, char const* traceId,
                      char const* parentId, char const* previousId)
{
    // No state stands behind this call: no id is generated and nothing ends the span by itself, so
    // the caller pairs it with end under the same traceId.
    startEvent(provider, eventname, async, traceId, parentId, previousId, nullptr);
}

void TraceImpl::start(char const* provider, char const* eventname, bool async, char const* traceId,
                      char const* parentId, char const* previousId, JSON::JOStream const& tags)
{
    startEvent(provider, eventname, async, traceId, parentId, previousId, &tags);
}

// The second argument names the slot in the facade's table, so critical loads usrTraceCritical;
// emit adds the tags' text as the last argument.
#define ZOK_TRACE_STATIC(function, name)                                                                        \
    void TraceImpl::function(char const* provider, char const* eventname, char const* traceId,                 \
                             char const* message)                                                              \
    {                                                                                                          \
        emit(Log::eventEntries().name, nullptr, provider, eventname, traceId, message);                        \
    }                                                                                                          \
    void TraceImpl::function(char const* provider, char const* eventname, char const* traceId,                 \
                             char const* message, JSON::JOStream const& tags)                                  \
    {                                                                                                          \
        emit(Log::eventEntries().name, &tags, provider, eventname, traceId, message);                          \
    }
ZOK_TRACE_STATIC(critical, usrTraceCritical)
ZOK_TRACE_STATIC(error, usrTraceError)
ZOK_TRACE_STATIC(warning, usrTraceWarning)
ZOK_TRACE_STATIC(info, usrTraceInfo)
ZOK_TRACE_STATIC(debug, usrTraceDebug)
#undef ZOK_TRACE_STATIC

void TraceImpl::end(char const* provider, char const* eventname, bool async, char const* traceId, int rc)
{
    endEvent(provider, eventname, async, traceId, rc, nullptr);
}

void TraceImpl::end(char const* provider, char const* eventname, bool async, char const* traceId, int rc,
                    JSON::JOStream const& tags)
{
    endEvent(provider, eventname, async, traceId, rc, &tags);
}

Trace::Trace(char const* provider, char const* eventname, bool async)
    : impl_(std::make_unique<TraceImpl>(provider, eventname, kNoId, kNoId, async))
{
}

Trace::Trace(char const* provider, char const* eventname, JSON::JOStream const& tags, bool async)
    : impl_(std::make_unique<TraceImpl>(provider, eventname, tags, kNoId, kNoId, async))
{
}

Trace Trace::Child(char const* provider, char const* eventname, bool async) const
{
    // The child's start event has gone out in the inner call, and wrapping adds none. This handle
    // must still own a state, as a moved-from one holds null.
    return Trace(impl_->Child(provider, eventname, async));
}

Trace Trace::Child(char const* provider, char const* eventname, JSON::JOStream const& tags, bool async) const
{
    return Trace(impl_->Child(provider, eventname, tags, async));
}

Trace Trace::Child(TraceContext const& context, char const* provider, char const* eventname, bool async)
{
    if (TraceContextImpl const* impl = context.get())
        return Trace(TraceImpl::Child(*impl, provider, eventname, async));
    // Without a parent id the work is still traced, as a tree of its own.
    return Trace(provider, eventname, async);
}

Trace Trace::Child(TraceContext const& context, char const* provider, char const* eventname,
                   JSON::JOStream const& tags, bool async)
{
    if (TraceContextImpl const* impl = context.get())
        return Trace(TraceImpl::Child(*impl, provider, eventname, tags, async));
    return Trace(provider, eventname, tags, async);
}

namespace {

// The old trace's end, the new one's start, then the old state goes (ended: silent).
void follow(std::unique_ptr<TraceImpl>& impl, char const* provider, char const* eventname,
            JSON::JOStream const* tags, int rc, JSON::JOStream const* endTags)
{
    // The end is sent first, so it precedes the follower's start. If building the follower throws,
    // the handle keeps the old trace, already marked ended.
    if (endTags)
        impl->End(rc, *endTags);
    else
        impl->End(rc);
    // Next reads the old state's id and async flag, so that state is deleted only once the new one
    // is complete. Ending A with rc 3 gives a warning end for A, then a start for B with previous
    // A.
    impl = tags ? impl->Next(provider, eventname, *tags) : impl->Next(provider, eventname);
}

} // namespace

void Trace::Next(char const* provider, char const* eventname)
{
    follow(impl_, provider, eventname, nullptr, 0, nullptr);
}
void Trace::Next(char const* provider, char const* eventname, int rc)
{
    follow(impl_, provider, eventname, nullptr, rc, nullptr);
}
// The place of the tags decides where they go: Next(p, e, 3, t) puts t on the old trace's end
// event, Next(p, e, t, 3) on the new trace's start event.
void Trace::Next(char const* provider, char const* eventname, int rc, JSON::JOStream const& endTags)
{
    follow(impl_, provider, eventname, nullptr, rc, &endTags);
}
void Trace::Next(char const* provider, char const* eventname, JSON::JOStream const& tags)
{
    follow(impl_, provider, eventname, &tags, 0, nullptr);
}
void Trace::Next(char const* provider, char const* eventname, JSON::JOStream const& tags, int rc)
{
    follow(impl_, provider, eventname, &tags, rc, nullptr);
}
void Trace::Next(char const* provider, char const* eventname, JSON::JOStream const& tags, int rc,
                 JSON::JOStream const& endTags)
{
    follow(impl_, provider, eventname, &tags, rc, &endTags);
}

TraceContext Trace::GetTraceContext() const
{
    // GetCurrentTraceId returns a bare pointer without the array's size, so the id is copied into
    // a real TraceId to be passed on.
    TraceId id;
    std::memcpy(id, impl_->GetCurrentTraceId(), sizeof(TraceId));
    return TraceContext(std::make_shared<TraceContextImpl>(id, false));
}

} // namespace ZOK
