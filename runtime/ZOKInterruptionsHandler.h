// The receiving side of interrupts: which running request each (sender, request
// identifier) names, and interrupts that arrived before their request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace ZOK {

class ChannelImpl;
class Client;

class InterruptionsHandler {
public:
    // Interrupts kept for requests not seen: those that came first, and those that came
    // after their request ended, which nothing takes. Past this, the oldest goes.
    static constexpr size_t kMaxEarly = 1024;

    InterruptionsHandler() = default;
    InterruptionsHandler(InterruptionsHandler const&) = delete;
    InterruptionsHandler& operator=(InterruptionsHandler const&) = delete;

    // An interrupt arrived (receiving thread): interrupts the running request that sender
    // sent under that identifier, or is remembered for it when it comes. The sender is
    // its connection, not the identifier it claims: peers not introduced share (0, 0).
    void Interrupt(int requestId, Client const& sender);
    // A request is about to be interpreted (compute thread).
    void InterruptIfNeeded(ChannelImpl& channel, int requestId, Client const& sender);
    // The request's channel is going away.
    void Remove(int requestId, Client const& sender);
    void Close();

    size_t Size() const;

private:
    // (the sender's number here, request identifier)
    using Key = std::pair<uint64_t, int32_t>;

    // The sender's number, given at its first interrupt or request; 0 for none yet
    // when assign is false.
    uint64_t SenderOf(Client const& sender, bool assign);
    // An early interrupt taken: true when there was one.
    bool TakeEarly(Key const& key);

    mutable std::mutex mutex_;
    std::map<Key, ChannelImpl*> running_;
    // Early interrupts by key with their arrival, and by arrival, oldest first.
    std::map<Key, uint64_t> early_;
    std::map<uint64_t, Key> arrivals_;
    uint64_t lastSender_ = 0;
    uint64_t lastArrival_ = 0;
};

} // namespace ZOK
