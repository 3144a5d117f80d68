// The library's own spans. InternalTrace emits nothing itself; SelectTrace follows one
// node-selection request in the hypervisor, shared by every holder of the request, and
// emits exactly one end event: at its first End or, with rc 0, when its last holder lets go.
#pragma once

#include "ZOKSelectTracer.h"
#include "ZOKTraceContext.h"

#include <string>

namespace ZOK {

class InternalTrace {
public:
    // A root.
    InternalTrace();
    // Under the context's current id (the empty id for none).
    explicit InternalTrace(TraceContext const& context);
    InternalTrace(TraceId const& parent, TraceId const& previous);
    virtual ~InternalTrace() = default;
    InternalTrace(InternalTrace const&) = default;
    InternalTrace& operator=(InternalTrace const&) = default;

    virtual void End() {}
    virtual void End(int) {}
    // The relation comes from the context given, not from this trace.
    virtual InternalTrace Child(TraceContext const& context);
    // Ends this trace first.
    virtual InternalTrace Next(TraceContext const& context);
    virtual InternalTrace Next(TraceContext const& context, int rc);

    char const* GetCurrentTraceId() const { return currentId_; }
    char const* GetParentTraceId() const { return parentId_; }
    char const* GetPreviousTraceId() const { return previousId_; }

    // The facade's calls of the select-request span events.
    static void selectTraceStart(char const* traceId, char const* parentId, char const* previousId,
                                 char const* pool, char const* uniqueName);
    static void selectTraceInfoResolved(char const* traceId, char const* pool, char const* uniqueName,
                                        char const* hypervisor, int nodeIndex);
    static void selectTraceInfoPending(char const* traceId, char const* pool, char const* uniqueName);
    static void selectTraceWarning(char const* traceId, char const* pool, char const* uniqueName,
                                   char const* reason);
    static void selectTraceEnd(char const* traceId, int rc);

protected:
    TraceId parentId_ = {};
    TraceId previousId_ = {};
    TraceId currentId_ = {};
    bool ended_ = false;
};

class SelectTrace : public InternalTrace, public SelectTracer {
public:
    // Both emit the start event.
    SelectTrace(TraceContext const& context, std::string pool, std::string uniqueName);
    SelectTrace(std::string pool, std::string uniqueName);
    ~SelectTrace() override;
    SelectTrace(SelectTrace const&) = delete;
    SelectTrace& operator=(SelectTrace const&) = delete;

    // Any number, in any order, also after the end.
    void SelectPending() override;
    void SelectResolved(char const* hypervisor, int nodeIndex);
    void SelectUnresolved(char const* reason) override;
    void SelectResolved(std::string const& hypervisor, int nodeIndex) override
    {
        SelectResolved(hypervisor.c_str(), nodeIndex);
    }

    // The end event only when not ended yet.
    void End() override { End(0); }
    void End(int rc) override;

    std::string const& Pool() const { return pool_; }
    std::string const& UniqueName() const { return uniqueName_; }

private:
    std::string pool_;
    std::string uniqueName_;
};

} // namespace ZOK
