// Collectors of the answers to requests and publications. A collector is created with
// no reference; its multiplexers and the handlers of its outstanding requests hold them.
// Once the last goes, a collector that sent something gets one Join on the compute
// thread and is then deleted.
#pragma once

#include "ZOKResult.h"

#include <atomic>
#include <cstdint>

namespace ZOK {

class Binary;
class Channel;
class Engine;
class HypervisorHooks;
class Node;
class NodeId;
class NodeImpl;
class Results;
class StringView;
class EmitOptions;
class SendOptions;

class ResultsImpl {
public:
    // Holds one engine reference for its whole life.
    explicit ResultsImpl(Engine& engine);
    ~ResultsImpl();
    ResultsImpl(ResultsImpl const&) = delete;
    ResultsImpl& operator=(ResultsImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // True when the collector must delete itself now; false while references remain
    // or while its join is queued.
    bool Release(Results* results);

    // A result of 0 or more marks the collector as sent.
    Result SendBinary(NodeId const& id, Binary const& payload, Results& results, int& requestId,
                      SendOptions const& options);
    // Only S_OK (some subscriber reached) marks it as sent.
    Result EmitBinary(Binary const& topic, Binary const& payload, Results& results, EmitOptions const& options);

    Engine* GetEngine() const { return engine_; }
    bool IsJoinPending() const { return joinPending_.load(); }
    int32_t RefCount() const { return refCount_.load(); }

private:
    friend class Results;
    ResultsImpl() = default; // bound to no engine: sends fail, never joined

    Engine* engine_ = nullptr;
    std::atomic<int32_t> refCount_{0};
    std::atomic<bool> joinPending_{false};
};

class Results {
public:
    // Takes impl over; null gives a collector bound to no engine, whose sends fail.
    explicit Results(ResultsImpl* impl);
    // A collector on that engine.
    explicit Results(Engine& engine);
    // A collector on the hypervisor's engine.
    explicit Results(HypervisorHooks& hypervisor);
    // A collector on the node's engine (defined with the node).
    explicit Results(Node& node);
    explicit Results(NodeImpl& node);
    virtual ~Results() = 0;
    Results(Results const&) = delete;
    Results& operator=(Results const&) = delete;

    virtual Result OnBinary(Binary const& payload, Channel& channel);
    virtual Result OnText(StringView const& text, Channel& channel);
    // Once, on the compute thread, when nothing more can arrive.
    virtual Result Join();
    // A request of this collector will never end its answers (its peer went, its
    // selection failed, the engine closed); called before its handler lets it go.
    virtual void OnLost() {}

    void AddRef() { impl_->AddRef(); }
    // Deletes this when it was the end.
    void Release();

    ResultsImpl* get() const { return impl_; }

private:
    ResultsImpl* impl_;
};

inline ResultsImpl* getImpl(Results const& results) { return results.get(); }

} // namespace ZOK
