#include "ZOKOutputs.h"

#include "ZOKDistantIPC.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKInputs.h"
#include "ZOKPrefetch.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace ZOK {

namespace {

// The client whose stream an output goes out on: a node behind a linked
// hypervisor shares the link's. Two outputs on one stream must not interleave.
ClientImpl* streamOf(Client const& client)
{
    ClientImpl* impl = getImpl(client);
    if (impl)
        if (auto const* relay = dynamic_cast<DistantIPC const*>(impl->transport.load()))
            return getImpl(relay->GetLink());
    return impl;
}

std::atomic<uint64_t> maxUnsent{kDefaultMaxUnsent};

// Emptied entries kept for reuse: the queue is filled on one thread and drained on
// another, where every fresh list node would be a cross-thread allocation.
constexpr size_t kSpareEntries = 1024;
// Sent outputs give back their clients' counts this many at a time.
constexpr size_t kRun = 32;
// Entries of a pass fetched ahead of the one being sent.
constexpr int kLookAhead = 4;

// The lines of a list entry, its links included (they sit just before the value in the
// standard library's list nodes; a prefetch of a wrong address costs nothing).
template <class T>
void prefetchEntry(T const* p)
{
    prefetchForWrite(reinterpret_cast<char const*>(p) - 2 * sizeof(void*), sizeof(T) + 2 * sizeof(void*));
}

} // namespace

uint64_t getMaxUnsent() { return std::max(maxUnsent.load(std::memory_order_relaxed), getMaxMessageSize()); }

void setMaxUnsent(uint64_t bytes)
{
    maxUnsent.store(bytes ? bytes : kDefaultMaxUnsent, std::memory_order_relaxed);
}

Outputs::Outputs(bool hold) : holding_(hold) {}

Outputs::~Outputs()
{
    // The clients may outlive the queue.
    for (std::list<Entry>* list : {&ready_, &held_})
        for (Entry const& entry : *list)
            if (ClientImpl* impl = getImpl(entry.client))
                impl->unsent.fetch_sub(entry.output->GetCounted(), std::memory_order_relaxed);
    for (ClientImpl* stream : refusing_)
        Client::ReleaseRefs(stream, 1);
}

// Inlined into the pushes: it runs for every message sent.
[[gnu::always_inline]] inline bool Outputs::Take(bool front, Client const& client, uint64_t header,
                                                 Binary&& payload, std::shared_ptr<Extensions>& extensions,
                                                 std::unique_lock<AdaptiveMutex>& lock)
{
    // The client's handle is copied before the mutex is taken (its count is shared with
    // the I/O thread) and only moved in under it.
    Client sender(client);
    // Counted before the output is queued, so the I/O thread never gives back more
    // than was added. Clipped: a message of 4 GiB is far above any bound all the same.
    uint64_t const bytes = payload.GetSize() + uint64_t(Header::size(header));
    uint32_t const counted = uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
    if (ClientImpl* impl = getImpl(sender))
        impl->unsent.fetch_add(counted, std::memory_order_relaxed);
    lock.lock();
    std::list<Entry>::iterator entry;
    bool held = false;
    if (!spare_.empty()) {
        entry = spare_.begin();
        held = !front && holding_ && client.IsHypervisor();
        std::list<Entry>& to = held ? held_ : ready_;
        to.splice(front ? to.begin() : to.end(), spare_, entry);
        // The I/O thread emptied them last: the next one, and the one after it whose
        // link the next take rewrites, are fetched while this push goes on.
        if (!spare_.empty()) {
            prefetchEntry(&spare_.front());
            if (auto second = std::next(spare_.begin()); second != spare_.end())
                prefetchEntry(&*second);
        }
        entry->client = std::move(sender);
    } else {
        // A new node is allocated outside the mutex, with the client moved in (a
        // default client would be a record of its own).
        lock.unlock();
        std::list<Entry> fresh;
        fresh.emplace_back(std::move(sender));
        entry = fresh.begin();
        lock.lock();
        held = !front && holding_ && client.IsHypervisor();
        std::list<Entry>& to = held ? held_ : ready_;
        to.splice(front ? to.begin() : to.end(), fresh);
    }
    entry->output.emplace(header, std::move(payload), std::move(extensions)).SetCounted(counted);
    return held;
}

void Outputs::Push(Client const& client, uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions)
{
    Push(client, header, Binary(payload), std::move(extensions));
}

void Outputs::Push(Client const& client, uint64_t header, Binary&& payload, std::shared_ptr<Extensions> extensions)
{
    std::unique_lock lock(mutex_, std::defer_lock);
    if (Take(false, client, header, std::move(payload), extensions, lock))
        return;
    // Behind outputs the loop has yet to take, this one needs no wake-up of its own:
    // the loop takes the whole list before it waits again (it only waits with ready
    // outputs when they all stalled, which this push ends).
    bool const first = ready_.size() == 1;
    // Written only when they change: the I/O thread reads them at every step.
    if (!anyReady_.load(std::memory_order_relaxed))
        anyReady_.store(true);
    bool const wasStalled = stalled_.load(std::memory_order_relaxed);
    if (wasStalled)
        stalled_.store(false);
    if (!first && !wasStalled)
        return;
    // The loop is woken once the mutex is free again: woken under it, the loop would find
    // it held when it takes the queue (on a busy core it runs at once, in this push).
    EngineState* wake = TakeWake();
    lock.unlock();
    Wake(wake);
}

EngineState* Outputs::TakeWake()
{
    if (wake_)
        waking_.fetch_add(1, std::memory_order_relaxed);
    return wake_;
}

void Outputs::Wake(EngineState* state)
{
    if (!state)
        return;
    state->WakeIfWaiting();
    waking_.fetch_sub(1, std::memory_order_release);
}

void Outputs::PushFront(Client const& client, uint64_t header, Binary const& payload,
                        std::shared_ptr<Extensions> extensions)
{
    std::unique_lock lock(mutex_, std::defer_lock);
    Take(true, client, header, Binary(payload), extensions, lock);
    if (inPass_ > 0)
        ++pushedFront_;
    anyReady_.store(true);
    stalled_.store(false);
    EngineState* wake = TakeWake();
    lock.unlock();
    Wake(wake);
}

void Outputs::Release()
{
    std::unique_lock lock(mutex_);
    bool any = !held_.empty();
    ready_.splice(ready_.end(), held_);
    anyReady_.store(!ready_.empty());
    if (any)
        stalled_.store(false);
    holding_ = false;
    if (!any)
        return;
    EngineState* wake = TakeWake();
    lock.unlock();
    Wake(wake);
}

void Outputs::WaitRelease()
{
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void Outputs::Refused(ClientImpl* stream)
{
    if (!stream || stream->refused.load(std::memory_order_relaxed))
        return;
    stream->refused.store(true, std::memory_order_relaxed);
    Client::AddRefs(stream, 1);
    refusing_.push_back(stream);
}

void Outputs::Accepted(ClientImpl* stream)
{
    auto found = std::find(refusing_.begin(), refusing_.end(), stream);
    if (found == refusing_.end())
        return;
    stream->refused.store(false, std::memory_order_relaxed);
    refusing_.erase(found);
    Client::ReleaseRefs(stream, 1);
}

void Outputs::ForgetAllRefusing()
{
    for (ClientImpl* stream : refusing_) {
        stream->refused.store(false, std::memory_order_relaxed);
        Client::ReleaseRefs(stream, 1);
    }
    refusing_.clear();
}

void Outputs::ForgetClosed()
{
    auto closed = [](ClientImpl* stream) {
        if (!stream->IsClosed())
            return false;
        Client::ReleaseRefs(stream, 1);
        return true;
    };
    refusing_.erase(std::remove_if(refusing_.begin(), refusing_.end(), closed), refusing_.end());
}

bool Outputs::HasReady() const { return anyReady_.load() && !stalled_.load(); }

void Outputs::SetWake(EngineState* state)
{
    {
        std::lock_guard lock(mutex_);
        wake_ = state;
    }
    // A push that took the loop before may still be waking it: the loop may go once
    // it is done.
    while (waking_.load(std::memory_order_acquire))
        std::this_thread::yield();
}

size_t Outputs::Size() const
{
    std::lock_guard lock(mutex_);
    return ready_.size() + held_.size() + inPass_;
}

bool Outputs::Send(int maxCount, Output::OnSent const& onSent, MonitorMessage* monitor, bool* progressed)
{
    if (progressed)
        *progressed = false;
    if (!refusing_.empty())
        ForgetClosed();
    // An idle loop looks at every step: it must not take the senders' mutex for that.
    if (!anyReady_.load())
        return false;
    // The pass walks the ready list as its own: the senders' mutex is taken once to
    // take the list and once to give back what is left, never per output.
    std::list<Entry> pass;
    {
        std::lock_guard lock(mutex_);
        // What the last pass emptied is offered for reuse under this lock.
        spare_.splice(spare_.end(), emptied_);
        pass.splice(pass.end(), ready_);
        inPass_ = pass.size();
        pushedFront_ = 0;
    }
    std::vector<ClientImpl const*> blocked;
    bool cut = false;
    auto isBlocked = [&](Client const& client) {
        return !blocked.empty() && std::find(blocked.begin(), blocked.end(), streamOf(client)) != blocked.end();
    };
    std::list<Entry> sent;
    int counter = 0;
    bool moved = false;
    {
        // In-process sends reach the peer's queue together, while the entries (and so
        // the channels holding the peer engines) are still alive.
        InputBatch handedOver;
        // The entries were written on the senders' threads: they are fetched a few ahead,
        // so that their misses overlap instead of waiting at each transport's lock. The
        // link followed to go further is that of an entry asked for one output earlier.
        auto ahead = pass.begin();
        if (ahead != pass.end())
            prefetchEntry(&*ahead);
        auto fetchNext = [&] {
            if (ahead != pass.end() && std::next(ahead) != pass.end())
                prefetchEntry(&*++ahead);
        };
        for (int i = 1; i < kLookAhead; ++i)
            fetchNext();
        auto it = pass.begin();
        // The sent outputs since the last one left in the pass go to sent in one move.
        auto run = it;
        bool inRun = false;
        auto endRun = [&] {
            if (inRun)
                sent.splice(sent.end(), pass, run, it);
            inRun = false;
        };
        while (it != pass.end() && (maxCount == -1 || counter < maxCount)) {
            fetchNext();
            if (isBlocked(it->client)) {
                endRun();
                run = ++it;
                continue;
            }
            it->output->KeepPayload(bool(onSent));
            auto const position = it->output->Position();
            if (it->client.Send(*it->output)) {
                // Without either it does nothing.
                if (onSent || monitor)
                    it->output->OnBinarySent(it->client, onSent, monitor);
                ++counter;
                moved = true;
                if (!refusing_.empty())
                    Accepted(streamOf(it->client));
                ++it;
                inRun = true;
            } else {
                endRun();
                // Only a client whose stream takes no more can be a slow consumer (an
                // in-process hand-over always takes its output).
                if (ClientImpl* impl = getImpl(it->client); impl && impl->Unsent() > getMaxUnsent()) {
                    impl->SetSlow();
                    moved = true;
                }
                moved |= it->output->Position() != position;
                ClientImpl* stream = streamOf(it->client);
                Refused(stream);
                blocked.push_back(stream);
                counter = std::max(counter, 1);
                run = ++it;
            }
        }
        endRun();
        // Cut by maxCount: what is left was not all tried.
        cut = it != pass.end();
    }
    // Nothing left behind a refusing stream: no mark is needed any more, nor a handle
    // that would keep a closed client's transport open.
    if (pass.empty() && !refusing_.empty())
        ForgetAllRefusing();
    size_t spares;
    {
        std::lock_guard lock(mutex_);
        // What is left goes back in front of what was pushed meanwhile, but behind what
        // was pushed to the very front.
        // Left untried only behind refusing streams, and nothing new: the loop need not
        // come back before one of them takes bytes.
        bool const stalled = !cut && !pass.empty() && ready_.empty();
        ready_.splice(std::next(ready_.begin(), long(pushedFront_)), pass);
        inPass_ = 0;
        anyReady_.store(!ready_.empty());
        if (stalled_.load(std::memory_order_relaxed) != stalled)
            stalled_.store(stalled);
        spares = spare_.size();
    }
    if (progressed)
        *progressed = moved;
    if (sent.empty())
        return counter > 0;
    // Sent outputs are emptied once the mutex is released: the last handle on a
    // client may free its transport and whatever that holds. Consecutive outputs nearly
    // always share their client, whose counts are given back once per run.
    Client* clients[kRun];
    size_t n = 0;
    ClientImpl* run = nullptr;
    uint64_t runBytes = 0;
    // Before the handles of the run go: one of them keeps the client alive.
    auto giveBackBytes = [&] {
        if (run)
            run->unsent.fetch_sub(runBytes, std::memory_order_relaxed);
        run = nullptr;
        runBytes = 0;
    };
    for (Entry& entry : sent) {
        uint32_t const counted = entry.output->GetCounted();
        entry.output.reset();
        if (ClientImpl* impl = getImpl(entry.client); impl != run) {
            giveBackBytes();
            run = impl;
        }
        runBytes += counted;
        clients[n++] = &entry.client;
        if (n == kRun) {
            giveBackBytes();
            Client::ReleaseMany(clients, n);
            n = 0;
        }
    }
    giveBackBytes();
    Client::ReleaseMany(clients, n);
    // Kept until the next pass takes the mutex anyway (the store's size as it was
    // seen under it bounds how many).
    size_t keep = std::min(sent.size(), kSpareEntries - std::min(kSpareEntries, spares));
    emptied_.splice(emptied_.end(), sent, sent.begin(), std::next(sent.begin(), long(keep)));
    return counter > 0;
}

} // namespace ZOK
