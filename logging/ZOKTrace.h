// Spans of work that a reader of the log files links into trees (parent) and chains
// (previous), also across processes through a TraceContext sent with a message. Trace is
// the application's handle, TraceImpl its state; their events are runmesh_users' and go
// out through the log facade. No trace has a lock: End, Next, assignment and destruction
// of one trace must not run beside other calls on it.
#pragma once

#include "ZOKTraceContext.h"

#include <memory>
#include <string>

namespace JSON {
class JOStream;
}

namespace ZOK {

class TraceImpl {
public:
    // A new current id under the given parent and previous ids; emits the start event.
    TraceImpl(char const* provider, char const* eventname, TraceId const& parent, TraceId const& previous,
              bool async);
    TraceImpl(char const* provider, char const* eventname, JSON::JOStream const& tags, TraceId const& parent,
              TraceId const& previous, bool async);
    // Continues a span known by its ids.
    TraceImpl(char const* provider, char const* eventname, TraceId const& current, TraceId const& parent,
              TraceId const& previous, bool async);
    // The end event with rc 0 unless ended.
    ~TraceImpl();
    TraceImpl(TraceImpl const&) = delete;
    TraceImpl& operator=(TraceImpl const&) = delete;

    void Critical(char const* eventname, char const* message) const;
    void Critical(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Error(char const* eventname, char const* message) const;
    void Error(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Warning(char const* eventname, char const* message) const;
    void Warning(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Info(char const* eventname, char const* message) const;
    void Info(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Debug(char const* eventname, char const* message) const;
    void Debug(char const* eventname, char const* message, JSON::JOStream const& tags) const;

    std::unique_ptr<TraceImpl> Child(char const* provider, char const* eventname, bool async) const;
    std::unique_ptr<TraceImpl> Child(char const* provider, char const* eventname, JSON::JOStream const& tags,
                                     bool async) const;
    static std::unique_ptr<TraceImpl> Child(TraceContextImpl const& context, char const* provider,
                                            char const* eventname, bool async);
    static std::unique_ptr<TraceImpl> Child(TraceContextImpl const& context, char const* provider,
                                            char const* eventname, JSON::JOStream const& tags, bool async);
    // The trace that follows this one, with its async; this one is not ended.
    std::unique_ptr<TraceImpl> Next(char const* provider, char const* eventname) const;
    std::unique_ptr<TraceImpl> Next(char const* provider, char const* eventname, JSON::JOStream const& tags) const;

    // Every call emits one end event, also after an earlier one.
    void End();
    void End(int rc);
    void End(int rc, JSON::JOStream const& tags);

    char const* GetCurrentTraceId() const { return currentId_; }
    char const* GetParentTraceId() const { return parentId_; }
    bool Async() const { return async_; }

    // The facade's calls of runmesh_users' span events.
    static void start(char const* provider, char const* eventname, bool async, char const* traceId,
                      char const* parentId, char const* previousId);
    static void start(char const* provider, char const* eventname, bool async, char const* traceId,
                      char const* parentId, char const* previousId, JSON::JOStream const& tags);
    static void critical(char const* provider, char const* eventname, char const* traceId, char const* message);
    static void critical(char const* provider, char const* eventname, char const* traceId, char const* message,
                         JSON::JOStream const& tags);
    static void error(char const* provider, char const* eventname, char const* traceId, char const* message);
    static void error(char const* provider, char const* eventname, char const* traceId, char const* message,
                      JSON::JOStream const& tags);
    static void warning(char const* provider, char const* eventname, char const* traceId, char const* message);
    static void warning(char const* provider, char const* eventname, char const* traceId, char const* message,
                        JSON::JOStream const& tags);
    static void info(char const* provider, char const* eventname, char const* traceId, char const* message);
    static void info(char const* provider, char const* eventname, char const* traceId, char const* message,
                     JSON::JOStream const& tags);
    static void debug(char const* provider, char const* eventname, char const* traceId, char const* message);
    static void debug(char const* provider, char const* eventname, char const* traceId, char const* message,
                      JSON::JOStream const& tags);
    // The end event of rc 0, else its warning twin.
    static void end(char const* provider, char const* eventname, bool async, char const* traceId, int rc);
    static void end(char const* provider, char const* eventname, bool async, char const* traceId, int rc,
                    JSON::JOStream const& tags);

private:
    // Ids set, the start event left to the constructor.
    TraceImpl(char const* provider, char const* eventname, TraceId const* current, TraceId const& parent,
              TraceId const& previous, bool async);

    TraceId currentId_ = {};
    TraceId parentId_ = {};
    TraceId previousId_ = {};
    // Copies: the end event at destruction must not read texts the caller has let go.
    std::string provider_;
    std::string eventname_;
    bool async_;
    bool ended_ = false;
};

class Trace {
public:
    // A root trace.
    Trace(char const* provider, char const* eventname, bool async = false);
    Trace(char const* provider, char const* eventname, JSON::JOStream const& tags, bool async = false);
    // Takes over a state the caller built; emits nothing.
    explicit Trace(std::unique_ptr<TraceImpl>&& impl) noexcept : impl_(std::move(impl)) {}
    // The moved-from handle owns nothing and emits nothing.
    Trace(Trace&&) noexcept = default;
    Trace& operator=(Trace&&) noexcept = default;
    ~Trace() = default;

    void Critical(char const* eventname, char const* message) const { impl_->Critical(eventname, message); }
    void Critical(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Error(char const* eventname, char const* message) const { impl_->Error(eventname, message); }
    void Error(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Warning(char const* eventname, char const* message) const { impl_->Warning(eventname, message); }
    void Warning(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Info(char const* eventname, char const* message) const { impl_->Info(eventname, message); }
    void Info(char const* eventname, char const* message, JSON::JOStream const& tags) const;
    void Debug(char const* eventname, char const* message) const { impl_->Debug(eventname, message); }
    void Debug(char const* eventname, char const* message, JSON::JOStream const& tags) const;

    Trace Child(char const* provider, char const* eventname, bool async = false) const;
    Trace Child(char const* provider, char const* eventname, JSON::JOStream const& tags, bool async = false) const;
    // Under the context's current id; a root trace for the none context.
    static Trace Child(TraceContext const& context, char const* provider, char const* eventname, bool async = false);
    static Trace Child(TraceContext const& context, char const* provider, char const* eventname,
                       JSON::JOStream const& tags, bool async = false);

    // Ends this trace (rc and end tags) and replaces it, in this handle, by the one that
    // follows it (tags on its start event).
    void Next(char const* provider, char const* eventname);
    void Next(char const* provider, char const* eventname, int rc);
    void Next(char const* provider, char const* eventname, int rc, JSON::JOStream const& endTags);
    void Next(char const* provider, char const* eventname, JSON::JOStream const& tags);
    void Next(char const* provider, char const* eventname, JSON::JOStream const& tags, int rc);
    void Next(char const* provider, char const* eventname, JSON::JOStream const& tags, int rc,
              JSON::JOStream const& endTags);

    void End() { impl_->End(); }
    void End(int rc) { impl_->End(rc); }
    void End(int rc, JSON::JOStream const& tags) { impl_->End(rc, tags); }

    char const* GetCurrentTraceId() const { return impl_->GetCurrentTraceId(); }
    char const* GetParentTraceId() const { return impl_->GetParentTraceId(); }
    // A new context, verbose off, carrying the current id.
    TraceContext GetTraceContext() const;
    operator TraceContext() const { return GetTraceContext(); } // NOLINT: passed where a context goes

private:
    std::unique_ptr<TraceImpl> impl_;
};

} // namespace ZOK
