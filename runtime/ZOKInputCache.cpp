/*
 * Keeps two independent stores. Messages are held per client, with a tally of their count and
 * bytes, until that client's disconnection or the close pushes them into the input queue.
 * Selections wait under a numeric key until PushMessage hands them to a pool.
 */
#include "ZOKInputCache.h"

#include "ZOKInputs.h"
#include "ZOKNodePoolImpl.h"

#include <vector>

namespace ZOK {

InputCache::Kept InputCache::StoreOnDisconnect(Client const& client, unsigned long long header,
                                               Binary const& payload)
{
    Usage& usage = usage_[client];
    // The kept bytes never exceed the bound, so the subtraction cannot wrap. With 1048000 bytes
    // kept, a payload of 576 still fits and one of 577 is dropped.
    if (usage.count >= kMaxKeptPerClient || payload.GetSize() > kMaxKeptBytesPerClient - usage.bytes) {
        bool const first = !usage.dropped;
        usage.dropped = true;
        return first ? Kept::FirstDropped : Kept::Dropped;
    }
    ++usage.count;
    usage.bytes += payload.GetSize();
    // Equal keys are appended behind their kind: arrival order.
    onDisconnect_.emplace(client, KeptMessage{header, payload});
    return Kept::Stored;
}

void InputCache::Queue(OnDisconnect::iterator first, OnDisconnect::iterator last, Inputs& inputs)
{
    // Walking backwards gives newest first; over the whole map, as in Close, clients also come in
    // descending order.
    while (last != first) {
        --last;
        inputs.Push(last->first, last->second.header, Binary(last->second.payload), nullptr);
    }
}

void InputCache::PushOnDisconnect(Client const& client, Inputs& inputs)
{
    auto [first, last] = onDisconnect_.equal_range(client);
    Queue(first, last, inputs);
    onDisconnect_.erase(first, last);
    // The tally goes with the messages, so the client starts again with its full allowance and an
    // unreported drop.
    usage_.erase(client);
}

void InputCache::Close(Inputs& inputs)
{
    Queue(onDisconnect_.begin(), onDisconnect_.end(), inputs);
    onDisconnect_.clear();
    usage_.clear();
}

void InputCache::StoreMessage(unsigned long long key, Criterion const& criterion) { pending_.emplace(key, criterion); }

int InputCache::PushMessage(unsigned long long key, Client const& client, NodePoolImpl& pool)
{
    // Taken out first: the pool may keep new selections while it is handed these.
    std::vector<Criterion> criteria;
    auto [first, last] = pending_.equal_range(key);
    for (auto it = first; it != last; ++it)
        criteria.push_back(std::move(it->second));
    pending_.erase(first, last);
    for (Criterion const& criterion : criteria)
        pool.SetId(client, criterion);
    return int(criteria.size());
}

} // namespace ZOK
