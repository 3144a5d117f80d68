// The receiving side of interrupts: which running request each (request identifier,
// sender) names, and interrupts that arrived before their request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace ZOK {

class ChannelImpl;

class InterruptionsHandler {
public:
    InterruptionsHandler() = default;
    InterruptionsHandler(InterruptionsHandler const&) = delete;
    InterruptionsHandler& operator=(InterruptionsHandler const&) = delete;

    // An interrupt arrived (receiving thread): interrupts the running request, or is
    // remembered for the request when it comes.
    void Interrupt(int requestId, unsigned long long clientId);
    // A request is about to be interpreted (compute thread).
    void InterruptIfNeeded(ChannelImpl& channel, int requestId, unsigned long long clientId);
    // The request's channel is going away.
    void Remove(int requestId, unsigned long long clientId);
    void Close();

    size_t Size() const;

private:
    using Key = std::pair<int32_t, unsigned long long>;

    mutable std::mutex mutex_;
    std::map<Key, ChannelImpl*> entries_; // null: the interrupt came first
};

} // namespace ZOK
