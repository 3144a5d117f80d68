// The meeting point of a waiting call and whoever completes its work: a semaphore and a
// value. Signaler is the collector a waiting call attaches to its request; it passes every
// answer to the node's own callbacks and signals 0 when it is destroyed, that is once
// every answer has been handled.
#pragma once

#include "ZOKResults.h"
#include "ZOKSemaphore.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace ZOK {

class Node;
class NodeCallbacks;

class SignalerData {
public:
    SignalerData() = default;
    SignalerData(SignalerData const&) = delete;
    SignalerData& operator=(SignalerData const&) = delete;

    // Stores the value, then signals once.
    Result Signal(int value);
    // S_OK once signalled; E_FAIL when the wait itself failed.
    Result Wait();
    // The value signalled: negative when the work it waited for can no longer end.
    // -1 waits without limit. S_OK once signalled, E_ABORT when the time ran out,
    // E_FAIL when the wait failed.
    Result WaitFor(int milliseconds);
    // True only once signalled: a wait that failed counts as not signalled.
    bool TimedWait(int milliseconds) { return WaitFor(milliseconds) == S_OK; }
    int GetValue() const { return value_.load(); }

private:
    // Made for one waiting call: it watches as its thread's past waits tell.
    Semaphore semaphore_{Semaphore::Watch::kByThread};
    std::atomic<int32_t> value_{0};
};

class Signaler : public Results {
public:
    // The collector impl (taken over) sends through; data is taken over (left empty).
    Signaler(NodeCallbacks& node, ResultsImpl* impl, std::shared_ptr<SignalerData>& data);
    // On the node's engine (defined with the node).
    Signaler(Node& node, std::shared_ptr<SignalerData>& data);
    // Signals 0, or E_FAIL when a request of it was lost.
    ~Signaler() override;
    void OnLost() override { lost_.store(true); }

    // Handled exactly as without a waiting caller: the node's callbacks.
    Result OnBinary(Binary const& payload, Channel& channel) override;
    Result OnText(StringView const& text, Channel& channel) override;

private:
    NodeCallbacks& node_;
    std::shared_ptr<SignalerData> data_;
    std::atomic<bool> lost_{false};
};

} // namespace ZOK
