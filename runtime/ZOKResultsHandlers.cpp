/*
 * Matches incoming answers to the collector that waits for them, through a table from request
 * identifier to handler that one mutex guards. Adding a handler yields the identifier; answers and
 * ends then look it up and, where a sender is given, check that it may answer. A handler leaves
 * when its count runs out, when its peer is removed or when the table closes. Handlers are
 * unlinked under the lock, but collectors are called and handlers deleted outside it.
 */
#include "ZOKResultsHandlers.h"

#include "ZOKNodeIdImpl.h"
#include "ZOKResults.h"

#include <vector>

namespace ZOK {

// The plain pointer serves the calls; the multiplexer holds the reference that keeps the collector
// alive.
ResultsHandler::ResultsHandler(NodeIdImpl& id, Results& results)
    : nodeId_(&id), results_(&results), multiplexer_(&results)
{
    id.AddRef();
}

ResultsHandler::~ResultsHandler() { nodeId_->Release(); }

Result ResultsHandler::OnBinary(Binary const& payload, Channel& channel) { return results_->OnBinary(payload, channel); }

Result ResultsHandler::OnText(StringView const& text, Channel& channel) { return results_->OnText(text, channel); }

void ResultsHandler::Lose() { results_->OnLost(); }

bool ResultsHandler::IsEqual(Client const& client) const { return nodeId_->IsEqual(client); }

bool ResultsHandler::IsAnsweredBy(Client const& sender) const { return nodeId_->IsAnsweredBy(sender); }

ResultsHandlers::~ResultsHandlers() { Close(); }

// Gives -1 when no identifier is free; the handler is then deleted and the collector gets no
// OnLost.
int ResultsHandlers::Add(NodeIdImpl& id, Results& results)
{
    auto* handler = new ResultsHandler(id, results);
    int32_t requestId = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A request still waiting from a whole cycle ago keeps its identifier.
        for (int32_t tries = 0; tries < kMaxRequestId && requestId < 0; ++tries) {
            int32_t candidate = nextId_;
            // Identifiers run from 0 to kMaxRequestId - 1 and then start over. With nextId_ at 5
            // while 5 and 6 still wait, two insertions fail, the request gets 7 and nextId_ ends
            // at 8.
            nextId_ = (nextId_ + 1) % kMaxRequestId;
            if (handlers_.emplace(candidate, handler).second)
                requestId = candidate;
        }
    }
    if (requestId < 0)
        delete handler;
    return requestId;
}

namespace {

// The collector of a handler, kept alive while it runs outside the lock.
template <class Call>
Result callCollector(std::mutex& mutex, std::map<int32_t, ResultsHandler*> const& handlers, int id,
                     Client const& sender, Call const& call)
{
    Results* results;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = handlers.find(id);
        if (it == handlers.end())
            return S_FALSE;
        if (!it->second->IsAnsweredBy(sender))
            return ResultsHandlers::kNotTheRequestsPeer;
        results = it->second->GetMultiplexer().Get();
        // Taken before the lock goes: an end on another thread may delete the handler during the
        // call, and with it the handler's hold on the collector.
        results->AddRef();
    }
    Result rc = call(*results);
    // This may be the last reference, which queues the join or deletes the collector, so nothing
    // may touch it afterwards.
    results->Release();
    return rc;
}

} // namespace

Result ResultsHandlers::OnBinary(int id, Client const& sender, Binary const& payload, Channel& channel)
{
    return callCollector(mutex_, handlers_, id, sender, [&](Results& r) { return r.OnBinary(payload, channel); });
}

Result ResultsHandlers::OnText(int id, Client const& sender, StringView const& text, Channel& channel)
{
    return callCollector(mutex_, handlers_, id, sender, [&](Results& r) { return r.OnText(text, channel); });
}

void ResultsHandlers::Increment(int id)
{
    // Under the lock: an end arriving meanwhile could otherwise delete the handler.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(id);
    if (it != handlers_.end())
        it->second->Increment();
}

ResultsHandler* ResultsHandlers::Find(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(id);
    return it == handlers_.end() ? nullptr : it->second;
}

Result ResultsHandlers::Decrement(int id, Client const& sender) { return DoDecrement(id, &sender); }

void ResultsHandlers::Decrement(int id) { DoDecrement(id, nullptr); }

// A null sender skips the peer check. S_OK means the end was counted, even if the request goes on
// waiting for more.
Result ResultsHandlers::DoDecrement(int id, Client const* sender)
{
    ResultsHandler* done = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(id);
        if (it == handlers_.end())
            return S_FALSE;
        if (sender && !it->second->IsAnsweredBy(*sender))
            return kNotTheRequestsPeer;
        if (it->second->Decrement() <= 0) {
            done = it->second;
            handlers_.erase(it);
        }
    }
    // Still null when the count stayed above 0, and the delete then does nothing. Outside the lock
    // because it can destroy the collector, whose code may call back into this table, and the
    // mutex is not recursive.
    delete done;
    return S_OK;
}

template <class Match>
void ResultsHandlers::RemoveIf(Match const& match)
{
    std::vector<ResultsHandler*> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (match(*it->second)) {
                done.push_back(it->second);
                // The iterator comes from erase, since the erased one is no longer valid.
                it = handlers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // OnLost comes first, while the handler still holds its collector. By now the entries are
    // gone, so a lookup from within OnLost no longer finds them.
    for (ResultsHandler* handler : done) {
        handler->Lose();
        delete handler;
    }
}

void ResultsHandlers::ClientRemoved(Client const& client)
{
    RemoveIf([&](ResultsHandler const& h) { return h.IsEqual(client); });
}

void ResultsHandlers::Remove(NodeIdImpl const& id)
{
    RemoveIf([&](ResultsHandler const& h) { return h.IsEqual(id); });
}

void ResultsHandlers::Close()
{
    // On an empty table this does nothing, so the destructor can follow an explicit Close.
    RemoveIf([](ResultsHandler const&) { return true; });
}

size_t ResultsHandlers::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_.size();
}

void ResultsHandlers::SetNextIdForTesting(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Starting at kMaxRequestId - 1 makes the second Add wrap to 0.
    nextId_ = id;
}

} // namespace ZOK
