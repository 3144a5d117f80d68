#include "ZOKOutputs.h"

#include "ZOKDistantIPC.h"
#include "ZOKEngine.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace ZOK {

namespace {

// The client whose stream an output goes out on: a node behind a linked
// hypervisor shares the link's. Two outputs on one stream must not interleave.
ClientImpl const* streamOf(Client const& client)
{
    ClientImpl const* impl = getImpl(client);
    if (impl)
        if (auto const* relay = dynamic_cast<DistantIPC const*>(impl->transport.load()))
            return getImpl(relay->GetLink());
    return impl;
}

} // namespace

Outputs::Outputs(bool hold) : holding_(hold) {}

Outputs::~Outputs() = default;

namespace {

std::list<std::pair<Client, Output>> makeEntry(Client const& client, uint64_t header, Binary const& payload,
                                               std::shared_ptr<Extensions> extensions)
{
    std::list<std::pair<Client, Output>> entry;
    entry.emplace_back(std::piecewise_construct, std::forward_as_tuple(client),
                       std::forward_as_tuple(header, payload, std::move(extensions)));
    return entry;
}

} // namespace

void Outputs::Push(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions)
{
    auto entry = makeEntry(client, header, payload, std::move(extensions));
    std::lock_guard lock(mutex_);
    bool held = holding_ && client.IsHypervisor();
    std::list<Entry>& to = held ? held_ : ready_;
    to.splice(to.end(), entry);
    // Under the mutex: the I/O loop looks at the queue through it once it is about to sleep.
    if (wake_ && !held)
        wake_->Wake();
}

void Outputs::PushFront(Client const& client, uint64_t header, Binary const& payload,
                        std::shared_ptr<Extensions> extensions)
{
    auto entry = makeEntry(client, header, payload, std::move(extensions));
    std::lock_guard lock(mutex_);
    ready_.splice(ready_.begin(), entry);
    if (wake_)
        wake_->Wake();
}

void Outputs::Release()
{
    std::lock_guard lock(mutex_);
    bool any = !held_.empty();
    ready_.splice(ready_.end(), held_);
    holding_ = false;
    if (wake_ && any)
        wake_->Wake();
}

void Outputs::WaitRelease()
{
    std::lock_guard lock(mutex_);
    holding_ = true;
}

bool Outputs::HasReady() const
{
    std::lock_guard lock(mutex_);
    return !ready_.empty();
}

void Outputs::SetWake(EngineState* state)
{
    std::lock_guard lock(mutex_);
    wake_ = state;
}

size_t Outputs::Size() const
{
    std::lock_guard lock(mutex_);
    return ready_.size() + held_.size();
}

bool Outputs::Send(int maxCount, Output::OnSent const& onSent, MonitorMessage* monitor)
{
    std::vector<ClientImpl const*> blocked;
    auto isBlocked = [&](Client const& client) {
        return !blocked.empty() && std::find(blocked.begin(), blocked.end(), streamOf(client)) != blocked.end();
    };
    // Sent entries are destroyed once the mutex is released: the last handle on
    // a client may free its transport and whatever that holds.
    std::list<Entry> sent;
    int counter = 0;
    std::unique_lock lock(mutex_);
    auto cursor = ready_.begin();
    for (;;) {
        while (cursor != ready_.end() && isBlocked(cursor->first))
            ++cursor;
        if (cursor == ready_.end() || (maxCount != -1 && counter == maxCount))
            break;
        Entry& entry = *cursor;
        lock.unlock();
        bool done = entry.first.Send(entry.second);
        if (done) {
            entry.second.OnBinarySent(entry.first, onSent, monitor);
            ++counter;
        } else {
            blocked.push_back(streamOf(entry.first));
            counter = std::max(counter, 1);
        }
        lock.lock();
        if (done)
            sent.splice(sent.end(), ready_, cursor++);
        else
            ++cursor;
    }
    lock.unlock();
    return counter > 0;
}

} // namespace ZOK
