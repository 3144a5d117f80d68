// The output queue of one engine: any thread appends, the I/O thread alone
// sends, in order per client; what goes to the hypervisor link can be held back
// until the hypervisor has accepted the node. Each client counts its unsent bytes
// (Client::Unsent); one whose stream takes no more while that count is above
// getMaxUnsent() is marked slow, and its next Listen closes it.
#pragma once

#include "ZOKAdaptiveMutex.h"
#include "ZOKClient.h"
#include "ZOKOutput.h"

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ZOK {

class EngineState;

// The unsent bytes a client may have queued before it is closed as a slow consumer;
// never below getMaxMessageSize().
inline constexpr uint64_t kDefaultMaxUnsent = uint64_t(1) << 30;
uint64_t getMaxUnsent();
// 0 restores the default.
void setMaxUnsent(uint64_t bytes);

class Outputs {
public:
    explicit Outputs(bool hold);
    Outputs(Outputs const&) = delete;
    Outputs& operator=(Outputs const&) = delete;
    ~Outputs();

    void Push(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions);
    void Push(Client const& client, uint64_t header, Binary&& payload, std::shared_ptr<Extensions> extensions);
    // At the very front, whatever is held or partly sent; only for a client that
    // has nothing partly sent.
    void PushFront(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions);
    // The held outputs, in order, behind everything ready; holding ends.
    void Release();
    // Holds what goes to the hypervisor link from now on.
    void WaitRelease();
    // One pass; maxCount -1 for no limit. True when at least one output was
    // attempted, sent or not. progressed, when given, tells whether a stream took
    // bytes (or a client was found slow): a refused attempt alone is no work for the
    // loop, which then waits for the stream to take bytes again.
    bool Send(int maxCount, Output::OnSent const& onSent, MonitorMessage* monitor, bool* progressed = nullptr);

    // Outputs waiting to be sent, held ones included.
    size_t Size() const;
    // Some output is ready to be sent and not merely waiting behind a stream that
    // refused it in the last pass (those are tried again at the next pass).
    bool HasReady() const;
    // Streams marked as refusing (ForgetClosed and a pass that leaves nothing behind
    // drop them); I/O thread.
    size_t RefusingCount() const { return refusing_.size(); }
    // state is woken whenever an output becomes ready; null for none.
    void SetWake(EngineState* state);

private:
    // Empty (no client, no output) while it waits in spare.
    struct Entry {
        // Neither copied nor moved (an output is not): made in place.
        explicit Entry(Client sender) : client(std::move(sender)) {}
        Client client;
        std::optional<Output> output;
    };

    // One filled entry at the very front of ready (front) or at the back of ready or held
    // (true: held); takes the mutex (not held on entry) and returns with it held.
    bool Take(bool front, Client const& client, uint64_t header, Binary&& payload,
              std::shared_ptr<Extensions>& extensions, std::unique_lock<AdaptiveMutex>& lock);

    // A stream refused an output, or took one again after refusing: marked on its
    // client, for the loop's wait. The I/O thread's own.
    void Refused(ClientImpl* stream);
    void Accepted(ClientImpl* stream);
    // wake_, counted as in use until Wake (under the mutex); null for none.
    EngineState* TakeWake();
    void Wake(EngineState* state);
    // Closed ones need no wait, nor their records kept.
    void ForgetClosed();
    void ForgetAllRefusing();

    mutable AdaptiveMutex mutex_;
    std::list<Entry> ready_;
    std::list<Entry> held_;
    std::list<Entry> spare_;
    // Emptied by the last pass, for the next one to move to spare; Send's alone.
    std::list<Entry> emptied_;
    bool holding_;
    // Outputs taken by the pass in progress, and how many were pushed to the very
    // front since it took them.
    size_t inPass_ = 0;
    size_t pushedFront_ = 0;
    // Whether ready is not empty, for a look without the mutex; changed under it.
    std::atomic<bool> anyReady_{false};
    // Everything in ready waits behind streams that refused their last attempt, and
    // nothing came since; changed under the mutex.
    std::atomic<bool> stalled_{false};
    EngineState* wake_ = nullptr;
    // Pushes that took wake_ under the mutex and wake it after; SetWake waits for them.
    std::atomic<int> waking_{0};
    // The streams marked as refusing, each with a reference held.
    std::vector<ClientImpl*> refusing_;
};

} // namespace ZOK
