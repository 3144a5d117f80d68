/*
 * Keeps a multimap from topic to client under one mutex and publishes by walking a topic's range.
 * The publishing methods share one helper and differ in the send they pass to it. They hold the
 * mutex during all the sends, which keeps the iterators valid, so a send must not call back into
 * the same object on the same thread: the mutex is not recursive. Only the wait for answers
 * happens with the mutex released.
 */
#include "ZOKSubscribers.h"

#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKLog.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"

#include <iterator>
#include <memory>

namespace ZOK {

Subscribers::Subscribers() = default;

Subscribers::~Subscribers() = default;

void Subscribers::Add(Binary const& topic, Client const& client, TraceContext const& context, std::string const& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The range holds this topic's clients only. Adding a client twice returns early, with neither
    // a second entry nor a trace event.
    auto range = subscribers_.equal_range(topic);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == client)
            return;
    // At the end of the topic's range: subscribers are served in the order they came.
    subscribers_.emplace_hint(range.second, topic, client);
    Log::Subscribe(context, name);
}

void Subscribers::Remove(Binary const& topic, Client const& client, TraceContext const& context, std::string const& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = subscribers_.equal_range(topic);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == client) {
            // The erased iterator is no longer valid, so the method returns here. Add lets a
            // client in once per topic, so no second entry can remain.
            subscribers_.erase(it);
            Log::Unsubscribe(context, name);
            return;
        }
    }
}

void Subscribers::ClientRemoved(Client const& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is ordered by topic, so finding a client takes a walk through all of it; the client
    // may stand under several topics.
    std::erase_if(subscribers_, [&](auto const& entry) { return entry.second == client; });
}

void Subscribers::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.clear();
}

namespace {

// Sends to every subscriber of topic in order; one whose send fails is dropped.
template <class Send>
Result publish(std::multimap<Binary, Client>& subscribers, Binary const& topic, Send const& send)
{
    // The end iterator stays valid while the loop erases, since erasing from a multimap
    // invalidates only iterators to the erased entry.
    auto [it, end] = subscribers.equal_range(topic);
    if (it == end)
        return S_FALSE;
    while (it != end) {
        if (failed(send(it->second)))
            it = subscribers.erase(it);
        else
            ++it;
    }
    // Still S_OK when every send failed and the topic has just lost its last subscriber: the
    // result says that there were subscribers, not that one was reached.
    return S_OK;
}

} // namespace

Result Subscribers::Emit(Engine& engine, Binary const& topic, Binary const& payload, Results& results,
                         EmitOptions const& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One multiplexer serves the whole walk, so the answers of all the subscribers go to the same
    // collector.
    Multiplexer multiplexer(&results);
    SendOptions send(-1, Interruption::none, options.traceContext);
    return publish(subscribers_, topic,
                   [&](Client const& client) { return multiplexer.SendBinary(NodeId(engine, client), payload, send); });
}

Result Subscribers::EmitBinary(Engine& engine, Binary const& topic, Binary const& payload, EmitOptions const& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SendOptions send(-1, Interruption::none, options.traceContext);
    return publish(subscribers_, topic,
                   [&](Client const& client) { return engine.SendBinary(client, payload, send); });
}

Result Subscribers::EmitBinaryAndWait(Engine& engine, NodeInterpreter& interpreter, NodeCallbacks& node,
                                      Binary const& topic, Binary const& payload, EmitOptions const& options)
{
    auto data = std::make_shared<SignalerData>();
    // This frame's own reference keeps the data alive until AndWait returns, even if the signaler
    // is gone before the wait begins.
    std::shared_ptr<SignalerData> waited = data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the same lock as the sends, so publish cannot find the topic empty and its
        // result can be ignored.
        if (subscribers_.find(topic) == subscribers_.end())
            return S_FALSE;
        // Local to the block, so it is destroyed before the mutex is released and before the wait
        // starts.
        Multiplexer multiplexer(new Signaler(node, new ResultsImpl(engine), data));
        SendOptions send(-1, Interruption::none, options.traceContext);
        publish(subscribers_, topic,
                [&](Client const& client) { return multiplexer.SendBinary(NodeId(engine, client), payload, send); });
    }
    // The signaler goes, and signals, once every subscriber has ended its answers.
    return engine.AndWait(interpreter, *waited, S_OK, -1);
}

size_t Subscribers::Count(Binary const& topic) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_.count(topic);
}

size_t Subscribers::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_.size();
}

} // namespace ZOK
