// Messages a peer asked to be delivered when it disconnects, and selections whose
// answer named a peer that is not connected yet. Compute thread only (or after it ended).
#pragma once

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKCriterion.h"

#include <cstddef>
#include <map>

namespace ZOK {

class Inputs;
class NodePoolImpl;

class InputCache {
public:
    InputCache() = default;
    InputCache(InputCache const&) = delete;
    InputCache& operator=(InputCache const&) = delete;

    // What one client may have kept: past either bound its further messages are dropped.
    static constexpr size_t kMaxKeptPerClient = 1000;
    static constexpr size_t kMaxKeptBytesPerClient = 1 << 20;
    enum class Kept { Stored, Dropped, FirstDropped };
    // FirstDropped for the client's first message past a bound (to be reported once).
    Kept StoreOnDisconnect(Client const& client, unsigned long long header, Binary const& payload);
    // Queues that client's kept messages, newest first, and forgets them.
    void PushOnDisconnect(Client const& client, Inputs& inputs);
    // Queues every kept message (the pending selections stay).
    void Close(Inputs& inputs);

    void StoreMessage(unsigned long long key, Criterion const& criterion);
    // Hands the criteria kept under key to the pool for client, in the order kept;
    // returns how many there were.
    int PushMessage(unsigned long long key, Client const& client, NodePoolImpl& pool);
    bool HasMessage(unsigned long long key) const { return pending_.count(key) != 0; }

private:
    struct KeptMessage {
        unsigned long long header;
        Binary payload;
    };
    using OnDisconnect = std::multimap<Client, KeptMessage>;
    struct Usage {
        size_t count = 0;
        size_t bytes = 0;
        bool dropped = false;
    };

    static void Queue(OnDisconnect::iterator first, OnDisconnect::iterator last, Inputs& inputs);

    OnDisconnect onDisconnect_;
    std::map<Client, Usage> usage_;
    std::multimap<unsigned long long, Criterion> pending_;
};

} // namespace ZOK
