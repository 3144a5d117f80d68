// The output queue of one engine: any thread appends, the I/O thread alone
// sends, in order per client; what goes to the hypervisor link can be held back
// until the hypervisor has accepted the node.
#pragma once

#include "ZOKClient.h"
#include "ZOKOutput.h"

#include <list>
#include <mutex>
#include <utility>

namespace ZOK {

class EngineState;

class Outputs {
public:
    explicit Outputs(bool hold);
    Outputs(Outputs const&) = delete;
    Outputs& operator=(Outputs const&) = delete;
    ~Outputs();

    void Push(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions);
    // At the very front, whatever is held or partly sent; only for a client that
    // has nothing partly sent.
    void PushFront(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions);
    // The held outputs, in order, behind everything ready; holding ends.
    void Release();
    // Holds what goes to the hypervisor link from now on.
    void WaitRelease();
    // One pass; maxCount -1 for no limit. True when at least one output was
    // attempted, sent or not.
    bool Send(int maxCount, Output::OnSent const& onSent, MonitorMessage* monitor);

    // Outputs waiting to be sent, held ones included.
    size_t Size() const;
    // Some output is ready to be sent.
    bool HasReady() const;
    // state is woken whenever an output becomes ready; null for none.
    void SetWake(EngineState* state);

private:
    using Entry = std::pair<Client, Output>;

    mutable std::mutex mutex_;
    std::list<Entry> ready_;
    std::list<Entry> held_;
    bool holding_;
    EngineState* wake_ = nullptr;
};

} // namespace ZOK
