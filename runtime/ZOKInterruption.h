// Cancellation of a sent request: interrupting sends an empty type-7 message for the
// request's identifier to the node it went to, whichever of the send and the interrupt
// comes first.
#pragma once

#include "ZOKNodeId.h"
#include "ZOKResult.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ZOK {

class ChannelImpl;

class InterruptionImpl {
public:
    // Unchained: guards exactly one request.
    InterruptionImpl();
    // Chained to the channel of a received request: its interrupt reaches this one.
    // Holds a reference on the channel until the first send chains it there.
    explicit InterruptionImpl(ChannelImpl* channel);
    InterruptionImpl(InterruptionImpl const&) = delete;
    InterruptionImpl& operator=(InterruptionImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The last release deletes this.
    void Release();

    // E_FAIL when interrupted already; otherwise the interrupt message's result once the
    // request is out, S_OK before.
    Result Interrupt();
    bool IsInterrupted() const { return interrupted_.load(); }
    // Never true for a chained interruption.
    bool IsUsed() const;
    // The guarded request was accepted for sending.
    Result MessageSent(NodeId const& target, int requestId);

    bool IsChained() const { return chained_; }

private:
    ~InterruptionImpl();
    Result SendInterrupt();

    std::atomic<int32_t> refCount_{1};
    std::mutex mutex_; // target and request identifier, rewritten by each send of a chained one
    NodeId target_;
    ChannelImpl* channel_ = nullptr; // counted until chained
    int32_t requestId_ = -1;
    uint64_t generation_ = 0;     // sends recorded so far
    uint64_t sentGeneration_ = 0; // the send the interrupt last went to
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> messageSent_{false};
    bool const chained_;
};

// Shared handle; none holds nothing and stands for no interruption.
class Interruption {
public:
    static Interruption const none;

    // A new, unused, unchained interruption.
    Interruption();
    // Takes over one reference the caller holds on impl (null gives none).
    explicit Interruption(InterruptionImpl* impl) noexcept : impl_(impl) {}
    Interruption(Interruption const& other) noexcept;
    Interruption(Interruption&& other) noexcept;
    Interruption& operator=(Interruption const& other) noexcept;
    Interruption& operator=(Interruption&& other) noexcept;
    ~Interruption();

    bool operator==(Interruption const& other) const { return impl_ == other.impl_; }
    bool operator!=(Interruption const& other) const { return impl_ != other.impl_; }

    // E_FAIL for none.
    Result Interrupt();
    bool IsInterrupted() const { return impl_ && impl_->IsInterrupted(); }

    InterruptionImpl* get() const { return impl_; }

private:
    struct NoneTag {};
    constexpr explicit Interruption(NoneTag) noexcept {}

    InterruptionImpl* impl_ = nullptr;
};

inline InterruptionImpl* getImpl(Interruption const& interruption) { return interruption.get(); }

} // namespace ZOK
