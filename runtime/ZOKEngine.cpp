#include "ZOKEngine.h"

#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKHeader.h"
#include "ZOKIPC.h"
#include "ZOKSpinBudget.h"
#include "ZOKAdaptiveMutex.h"
#include "ZOKInProcessChannel.h"
#include "ZOKInputCache.h"
#include "ZOKInputs.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKMessageReader.h"
#include "ZOKMonitorMessage.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKNodeId.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"
#include "ZOKResults.h"
#include "ZOKResultsHandlers.h"
#include "ZOKStopOptions.h"
#include "ZOKSubscribers.h"
#include "ZOKInterruptionsHandler.h"
#include "ZOKTask.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <system_error>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ZOK {

namespace {

// {"_": name}.
Binary command(char const* name)
{
    JSON::JOStream out;
    out.Add("_", name);
    return out.ToMessage().AsBinary();
}

// A results join carries the collector's address.
constexpr uint64_t kJoinPayloadSize = 8;

bool isSliced(Binary const& b) { return !b.GetData() && b.GetSize(); }

// One block with the same text or binary kind.
Binary contiguous(Binary const& b)
{
    if (!isSliced(b))
        return b;
    return Binary(new BinaryImpl(unslicedClone(b), getReceptionSize(b), deallocateArrayChar, isBinary(b)), b.GetSize());
}

// The collector a results-join input carries; null for any other input.
Results* joinedResults(Input const& input)
{
    Binary const& payload = input.payload;
    if (input.invalid || Header::type(input.header) != kMessageResultsJoin || !input.client.IsInternal() ||
        payload.GetSize() != kJoinPayloadSize || !payload.GetData())
        return nullptr;
    return reinterpret_cast<Results*>(const_cast<char*>(payload.GetData()));
}

StringView textOf(Binary const& contiguousPayload)
{
    return StringView(contiguousPayload.GetData(), static_cast<unsigned long>(contiguousPayload.GetSize()));
}

bool is(StringView const& name, char const* expected) { return name.Data() && name.ToStd() == expected; }

} // namespace

StringView commandName(JSON::JIStream const& command)
{
    StringView raw = command.ReadRawObject("_");
    if (raw.Size() < 2 || raw.Data()[0] != '"')
        return {};
    return raw.Sub(1, raw.Size() - 2);
}

// ---- EngineState

namespace {

constexpr int kMaxEvents = 16;
// How often a spinning loop looks at its descriptors.
constexpr std::chrono::microseconds kLookEvery{4};
constexpr double kNoDue = std::numeric_limits<double>::infinity();

} // namespace

// After a busy step the next one comes at once: on a loaded machine even a yield can
// hand the core away for a whole time slice while outputs wait.
EngineState::EngineState()
    : idleSince_(getCurrentTime()), sleep_([this](int ms) { Wait(ms); }), loopDue_(kNoDue)
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

EngineState::~EngineState()
{
    EndLoop();
    if (epoll_ >= 0)
        ::close(epoll_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void EngineState::WakeSleeper()
{
    // Only the waker that finds the loop blocked writes: one write per wait at most.
    if (waitState_.exchange(kRunning) != kBlocked)
        return;
    uint64_t one = 1;
    if (wakeFd_ >= 0) {
        // Fails only on a counter that is full, which wakes the loop all the same.
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void EngineState::LoopBy(double due)
{
    double known = loopDue_.load();
    while (due < known && !loopDue_.compare_exchange_weak(known, due)) {
    }
    // The wait reads the due time once it is raised: no flag is needed.
    if (due < known)
        WakeIfWaiting();
}

int EngineState::IdleSleep(double idleSeconds)
{
    if (idleSeconds >= 17)
        return 15;
    if (idleSeconds >= 4)
        return int(idleSeconds - 2);
    if (idleSeconds >= 0.002)
        return 1;
    return 0;
}

int EngineState::Delay(double now)
{
    int ms = 0;
    // An idle loop does not write the flag again at every step: the threads that mark
    // it busy read it at every input.
    busyStep_ = !(idle_.load() || idle_.exchange(true));
    if (busyStep_)
        idleSince_ = now;
    else
        ms = IdleSleep(now - idleSince_);
    now_ = now;
    sleep_(ms);
    return ms;
}

int EngineState::WaitLimit(int bound, bool polled, double due) const
{
    int limit = polled ? bound : -1;
    if (due < kNoDue) {
        // Due times are on the clock of getCurrentTime, which a simulation speeds up.
        int32_t const factor = speedFactor();
        double ms = std::ceil((due - now_) * 1000 / (factor > 0 ? factor : 1));
        int untilDue = ms <= 0 ? 0 : ms >= double(INT_MAX) ? INT_MAX : int(ms);
        limit = limit < 0 ? untilDue : std::min(limit, untilDue);
    }
    return limit;
}

// The state is raised before the last looks at the due time and the pending work:
// whoever queues or asks after those looks finds it raised and wakes the wait (they
// order their own store before reading it).
void EngineState::Wait(int milliseconds)
{
    if (busyStep_)
        return;
    waitState_.store(kSpinning);
    double due = loopDue_.exchange(kNoDue);
    waitSources_.handles.clear();
    waitSources_.writable.clear();
    waitSources_.polled = !sources_;
    if (sources_)
        sources_(waitSources_);
    int limit = WaitLimit(milliseconds, waitSources_.polled, due);
    bool const woken = woken_.load() && woken_.exchange(false);
    if (limit == 0 || woken || stopped_.load() || (pending_ && idle_.load() && pending_()) || !idle_.load()) {
        // A bound of 0 polls again at once; it only lets others run in between.
        if (limit == 0 && waitSources_.polled)
            std::this_thread::yield();
        waitState_.store(kRunning);
        return;
    }
    bool const watching = Watch(waitSources_);
    // Watched a while first: a hand-over from a busy thread then costs a cache line
    // instead of a write, a wake-up and a switch. Bytes on the descriptors are looked
    // for now and then meanwhile.
    auto const start = std::chrono::steady_clock::now();
    auto caught = [&] {
        spin_.Waited(std::chrono::steady_clock::now() - start);
        waitState_.store(kRunning);
    };
    std::chrono::nanoseconds spin = spin_.Next();
    if (spin.count()) {
        auto const end = start + spin;
        auto nextLook = start + kLookEvery;
        bool const look = watching && !(waitSources_.handles.empty() && waitSources_.writable.empty());
        WatchPace pace(start);
        for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
            for (int i = 0; i < 64; ++i) {
                if (waitState_.load(std::memory_order_relaxed) != kSpinning)
                    return caught();
                cpuRelax();
            }
            if (!pace.Look(now))
                break;
            if (look && now >= nextLook) {
                if (Ready(0))
                    return caught();
                nextLook = now + kLookEvery;
            }
        }
    }
    int expected = kSpinning;
    if (!waitState_.compare_exchange_strong(expected, kBlocked))
        return caught(); // woken meanwhile
    bool came = false;
    if (watching) {
        came = Ready(limit);
    } else {
        // No kernel wait to be had: the back-off's bound, slept.
        ZOK::sleep(limit < 0 ? IdleSleep(kNoDue) : limit);
    }
    if (came)
        spin_.Waited(std::chrono::steady_clock::now() - start);
    else
        spin_.GaveUp();
    waitState_.store(kRunning);
}

bool EngineState::OpenSet()
{
    if (epoll_ >= 0)
        ::close(epoll_);
    epoll_ = -1;
    watched_.clear();
    stale_ = false;
    if (wakeFd_ < 0)
        return false;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = uint64_t(uint32_t(wakeFd_));
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event) == 0)
        return true;
    ::close(epoll_);
    epoll_ = -1;
    return false;
}

// The set is kept from one wait to the next: a step with many idle clients then costs
// no call for them. A number that comes back under another owner is added again, as
// the kernel dropped the file that bore it when it closed.
bool EngineState::Watch(WaitSources const& sources)
{
    if ((epoll_ < 0 || stale_) && !OpenSet())
        return false;
    wanted_.clear();
    for (WaitSources::Handle const& handle : sources.handles)
        wanted_.push_back({handle.fd, EPOLLIN, handle.owner, 0});
    for (WaitSources::Handle const& handle : sources.writable)
        wanted_.push_back({handle.fd, EPOLLOUT, handle.owner, 0});
    std::sort(wanted_.begin(), wanted_.end(), [](Watched const& a, Watched const& b) {
        return a.fd != b.fd ? a.fd < b.fd : a.owner < b.owner;
    });
    // One registration per descriptor, under its first owner: a number listed twice is
    // read and written.
    size_t kept = 0;
    for (size_t i = 0; i < wanted_.size(); ++i) {
        if (wanted_[i].fd == wakeFd_ || wanted_[i].fd < 0)
            continue;
        if (kept && wanted_[kept - 1].fd == wanted_[i].fd)
            wanted_[kept - 1].events |= wanted_[i].events;
        else
            wanted_[kept++] = wanted_[i];
    }
    wanted_.resize(kept);

    auto control = [this](int op, Watched const& w) {
        epoll_event event{};
        event.events = w.events;
        event.data.u64 = (uint64_t(w.tag) << 32) | uint32_t(w.fd);
        return ::epoll_ctl(epoll_, op, w.fd, op == EPOLL_CTL_DEL ? nullptr : &event) == 0 ? 0 : errno;
    };
    auto add = [this](Watched& w) { Register(w); };
    size_t i = 0;
    for (Watched& w : wanted_) {
        // Gone, or closed already (nothing to undo then).
        while (i < watched_.size() && watched_[i].fd < w.fd)
            control(EPOLL_CTL_DEL, watched_[i++]);
        if (i == watched_.size() || watched_[i].fd != w.fd) {
            add(w);
            continue;
        }
        Watched const& old = watched_[i++];
        if (old.owner != w.owner) {
            // The old owner's file closed: its number is another file now.
            control(EPOLL_CTL_DEL, old);
            add(w);
        } else if (old.events != w.events) {
            w.tag = old.tag;
            if (control(EPOLL_CTL_MOD, w) == ENOENT)
                add(w);
        } else {
            w.tag = old.tag;
        }
    }
    while (i < watched_.size())
        control(EPOLL_CTL_DEL, watched_[i++]);
    watched_.swap(wanted_);
    return true;
}

// One that cannot be watched is left out (tag 0); its transport finds it closed, or
// the step reads it every time.
bool EngineState::Register(Watched& w)
{
    w.tag = ++nextTag_ ? nextTag_ : ++nextTag_;
    epoll_event event{};
    event.events = w.events;
    event.data.u64 = (uint64_t(w.tag) << 32) | uint32_t(w.fd);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &event) == 0 ||
        (errno == EEXIST && ::epoll_ctl(epoll_, EPOLL_CTL_MOD, w.fd, &event) == 0))
        return true;
    w.tag = 0;
    return false;
}

std::vector<EngineState::Watched>::iterator EngineState::FindWatched(int fd)
{
    return std::lower_bound(watched_.begin(), watched_.end(), fd,
                            [](Watched const& w, int number) { return w.fd < number; });
}

bool EngineState::Take(epoll_event const& event, int& fd)
{
    fd = int(uint32_t(event.data.u64));
    if (fd == wakeFd_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        return false;
    }
    auto at = FindWatched(fd);
    if (at == watched_.end() || at->fd != fd || at->tag != uint32_t(event.data.u64 >> 32)) {
        stale_ = true;
        return false;
    }
    return true;
}

bool EngineState::Ready(int timeout)
{
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epoll_, events, kMaxEvents, timeout);
    int fd = -1;
    for (int i = 0; i < n; ++i)
        Take(events[i], fd);
    return n > 0;
}

void EngineState::LookReady()
{
    socketsBefore_ = sockets_;
    sockets_ = 0;
    looked_ = false;
    if (++look_ == 0) {
        std::fill(readyAt_.begin(), readyAt_.end(), 0);
        look_ = 1;
    }
}

// One call for the step instead of a read of every idle socket; made by the first
// socket that asks, so that a step without any makes none.
void EngineState::Look()
{
    looked_ = true;
    // A set that holds a file gone elsewhere is made anew: each socket is added again
    // as it is next read.
    lookedAll_ = stale_ || epoll_ < 0;
    if (lookedAll_) {
        OpenSet();
        return;
    }
    // Room for every registration: none ready is left for a later look.
    events_.resize(watched_.size() + 2);
    int const n = ::epoll_wait(epoll_, events_.data(), int(events_.size()), 0);
    lookedAll_ = n < 0 || size_t(n) == events_.size();
    for (int i = 0; i < n; ++i) {
        int fd = -1;
        if (!Take(events_[size_t(i)], fd))
            continue;
        if (size_t(fd) >= readyAt_.size())
            readyAt_.resize(size_t(fd) + 1, 0);
        readyAt_[size_t(fd)] = look_;
    }
}

bool EngineState::IsQuiet(int fd, uint64_t owner)
{
    if (fd < 0 || fd == wakeFd_)
        return false;
    // A look costs a read's call: a step with a few sockets reads them all.
    if (++sockets_, socketsBefore_ < kLookFrom)
        return false;
    if (!looked_)
        Look();
    if (epoll_ < 0)
        return false;
    auto at = FindWatched(fd);
    if (at != watched_.end() && at->fd == fd && at->owner == owner && (at->events & EPOLLIN)) {
        if (!at->tag || lookedAll_)
            return false;
        return size_t(fd) >= readyAt_.size() || readyAt_[size_t(fd)] != look_;
    }
    // Not watched for reading by this owner yet: from now on.
    if (at != watched_.end() && at->fd == fd) {
        if (at->owner != owner) {
            // As in Watch: the number is another file now.
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            at->owner = owner;
            at->events = EPOLLIN;
            Register(*at);
        } else {
            at->events |= EPOLLIN;
            epoll_event event{};
            event.events = at->events;
            event.data.u64 = (uint64_t(at->tag) << 32) | uint32_t(fd);
            if (!at->tag || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0)
                Register(*at);
        }
    } else {
        Watched w{fd, EPOLLIN, owner, 0};
        Register(w);
        watched_.insert(at, w);
    }
    return false;
}

bool EngineState::Retire(IPC* transport)
{
    {
        std::lock_guard lock(retiredMutex_);
        if (!looping_ || std::this_thread::get_id() == loopThread_)
            return false;
        retired_.push_back(transport);
        hasRetired_.store(true, std::memory_order_relaxed);
    }
    Wake();
    return true;
}

void EngineState::Forget(int fd)
{
    // Held throughout: without a loop, transports end on any thread, several at once
    // (as a node shuts down), and a loop that begins waits for the set to be left whole.
    std::lock_guard lock(retiredMutex_);
    if (looping_ && std::this_thread::get_id() != loopThread_)
        return;
    auto at = FindWatched(fd);
    if (at == watched_.end() || at->fd != fd)
        return;
    if (epoll_ >= 0 && at->tag)
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(at);
}

void EngineState::BeginLoop()
{
    std::lock_guard lock(retiredMutex_);
    looping_ = true;
    loopThread_ = std::this_thread::get_id();
}

void EngineState::EndLoop()
{
    {
        std::lock_guard lock(retiredMutex_);
        looping_ = false;
    }
    TakeRetired();
}

void EngineState::TakeRetired()
{
    std::vector<IPC*> retired;
    {
        std::lock_guard lock(retiredMutex_);
        retired.swap(retired_);
        hasRetired_.store(false, std::memory_order_relaxed);
    }
    // Out of the mutex: a transport's end may release clients of its own.
    for (IPC* transport : retired)
        delete transport;
}

// ---- Engine

Engine::Simulation::Simulation() { initSimulation(); }

Engine::Engine(ConnectorComposite& connectors, Outputs& outputs, bool monitoring, std::string const& name)
    : clock_([](double now) { return now; }), connectors_(connectors), inputs_(new Inputs), outputs_(outputs),
      clients_(new Clients), inputCache_(new InputCache), resultsHandlers_(new ResultsHandlers),
      subscribers_(new Subscribers), interruptions_(new InterruptionsHandler),
      computeThreadId_(std::this_thread::get_id()), name_(name)
{
    if (monitoring)
        monitor_ = new MonitorMessage;
    state_.SetPendingCheck([this] { return outputs_.HasReady(); });
    clients_->SetWake(&state_);
    state_.SetWaitSources([this](EngineState::WaitSources& sources) {
        connectors_.GetPollHandles(sources);
        size_t refusing = 0;
        clients_->GetPollHandles(sources, &refusing);
        // A refusing stream that no listed client stands for cannot wake the loop: polled.
        if (refusing < outputs_.RefusingCount())
            sources.polled = true;
    });
}

Engine::~Engine()
{
    clients_->Close();
    // The compute thread holds a reference while it interprets: here it has ended, or
    // this is its own last release.
    JoinComputeThread();
    // The monitor, when there is one, goes only now that nothing interprets.
    delete monitor_;
}

void Engine::JoinComputeThread()
{
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!computeThread_.joinable())
        return;
    if (computeThread_.get_id() == std::this_thread::get_id())
        computeThread_.detach();
    else
        computeThread_.join();
}

void Engine::Release()
{
    if (refCount_.fetch_sub(1) == 1)
        delete this;
}

void Engine::Start(NodeInterpreter* interpreter, char const* name)
{
    beforeStart_.store(false);
    if (!interpreter)
        return;
    threaded_.store(true);
    // The compute thread holds a reference until its loop has ended, so the engine
    // is never destroyed under a dispatch.
    AddRef();
    try {
        computeThread_ = std::thread([this, interpreter] {
            computeThreadId_.store(std::this_thread::get_id());
            Interpret(*interpreter);
            Release();
        });
    } catch (std::system_error const&) {
        // No thread: the engine is pumped like a callback engine.
        threaded_.store(false);
        Release();
        return;
    }
    computeThreadId_.store(computeThread_.get_id());
    setThreadName(computeThread_, name);
}

bool Engine::TakePump()
{
    std::thread::id none;
    return pumper_.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

void Engine::Interpret(NodeInterpreter& interpreter)
{
    // A waiting call that pumped before the start may still be in its step.
    while (!TakePump())
        ZOK::sleep(1);
    interpreting_.store(true);
    Input* input = nullptr;
    while (inputs_->Pop(input)) {
        DoInterpret(interpreter, *input);
        inputs_->Recycle(input);
    }
    interpreting_.store(false);
    GivePump();
}

void Engine::Execute(NodeInterpreter& interpreter, SentHook const& sent)
{
    // The outputs may outlive the engine: they wake it only while its loop runs.
    outputs_.SetWake(&state_);
    connectors_.SetWake(&state_);
    state_.BeginLoop();
    while (!state_.IsStopped())
        Step(interpreter, sent);
    connectors_.SetWake(nullptr);
    outputs_.SetWake(nullptr);
    while (interpreting_.load())
        ZOK::sleep(1);
    JoinComputeThread();
    outputs_.Release();
    outputs_.Send(-1, sent, monitor_);
    clients_->Close();
    interruptions_->Close();
    subscribers_->Close();
    state_.EndLoop();
}

void Engine::Step(NodeInterpreter& interpreter, SentHook const& sent)
{
    state_.DeleteRetired();
    double now = getCurrentTime();
    connectors_.Accept(*clients_, now);
    {
        InputBatch received;
        clients_->Listen(*this, interpreter);
    }
    // Only bytes that went count as work: a stream that refuses is waited on until it
    // takes bytes again (or, when it cannot tell, polled within the back-off's bound).
    bool progressed = false;
    if (outputs_.Send(100, sent, monitor_, &progressed) && progressed)
        state_.SetWorking();
    interpreter.Loop(clock_(now));
    state_.Delay(now);
}

void Engine::Stop()
{
    state_.Stop();
    bool inside = IsInsideCompute();
    // On the compute thread the kept messages go first, so they precede "close".
    if (inside)
        inputCache_->Close(*inputs_);
    PushInternal(toHeader(false), command(inside ? "close" : "stop"));
}

void Engine::Close(NodeCallbacks* node)
{
    // A node's destructor closes without stopping, and its output queue goes with
    // it: channels and collectors kept past it must find the engine stopped.
    state_.Stop();
    inputCache_->Close(*inputs_);
    resultsHandlers_->Close();
    inputs_->Close();
    if (node)
        clients_->DisconnectCallback(*this, [node](ChannelId const& id) { node->OnNodeDisconnect(id); });
    if (threaded_.load())
        return;
    // Drained as a pumping step pops: inside the step that treats "close", or once no
    // other thread is in one.
    bool const inStep = IsPumpingThread();
    if (!inStep)
        while (!TakePump())
            ZOK::sleep(1);
    while (Input* input = inputs_->TryPop()) {
        // A collector whose join goes unrun is let go all the same (deleted, not joined).
        if (Results* results = joinedResults(*input))
            results->Release();
        inputs_->Recycle(input);
    }
    if (!inStep)
        GivePump();
}

void Engine::WaitForInterpret()
{
    while (interpreting_.load())
        ZOK::sleep(1);
    JoinComputeThread();
}

Input* Engine::Pop(bool wait)
{
    if (!wait)
        return inputs_->TryPop();
    Input* input = nullptr;
    return inputs_->Pop(input);
}

bool Engine::IsInsideCompute() const { return (beforeStart_.load() || interpreting_.load()) && IsComputeThread(); }

Result Engine::StartMonitor(NodeImpl& node) { return monitor_ ? monitor_->Start(node, this) : E_FAIL; }

bool Engine::IsMonitorEnabled() const { return monitor_ && monitor_->IsActive(); }

void Engine::Monitor(std::string const& text, int code)
{
    if (monitor_)
        monitor_->Monitor(text, code);
}

bool Engine::MonitorSend(Client const& client, unsigned long long& header, Binary const& payload)
{
    return monitor_ && client.IsUser() && monitor_->MonitorSend(client, header, payload);
}

Client Engine::FindClient(unsigned long long id) const { return clients_->Find(id); }

bool Engine::AreOtherClientsConnected(Client const& self, int id) const
{
    return clients_->AreOtherClientsConnected(self, id);
}

bool Engine::CanClose() const { return clients_->CanClose(); }

Client Engine::GetClientFromPool(NodePoolImpl* pool) const { return clients_->GetClientFromPool(pool); }

Client Engine::GetClientFromPoolNoLock(NodePoolImpl* pool) const { return clients_->GetClientFromPoolNoLock(pool); }

int Engine::PushMessage(unsigned long long key, Client const& client, NodePoolImpl& pool)
{
    return inputCache_->PushMessage(key, client, pool);
}

void Engine::StoreMessage(unsigned long long key, Criterion const& criterion)
{
    inputCache_->StoreMessage(key, criterion);
}

void Engine::RemoveResults(Client const& client) { resultsHandlers_->ClientRemoved(client); }

void Engine::Remove(NodeIdImpl const& nodeId) { resultsHandlers_->Remove(nodeId); }

void Engine::HypervisorRemoved(Client const& link)
{
    clients_->Remove(link);
    outputs_.WaitRelease();
}

// ---- Inputs

void Engine::PushInput(Client const& sender, char const* data, size_t length, size_t receptionSize,
                       NodeInterpreter* interpreter)
{
    MessageReader reader(data, length, receptionSize);
    PushRead(sender, reader, interpreter);
}

void Engine::PushBody(Client const& sender, char* body, size_t length, size_t receptionSize,
                      NodeInterpreter* interpreter)
{
    MessageReader reader(BinaryImpl::OfBody(body), length, receptionSize);
    PushRead(sender, reader, interpreter);
}

void Engine::PushRead(Client const& sender, MessageReader& reader, NodeInterpreter* interpreter)
{
    if (!reader.IsValid() || reader.GetHeader() == Header::empty() || state_.IsStopped())
        return;
    // Moved on: the payload's count is never touched again on this thread.
    PushInput(sender, reader.GetHeader(), reader.TakePayload(), reader.TakeExtensions(), interpreter);
}

bool Engine::PushInput(Client const& sender, unsigned long long header, Binary const& payload,
                       std::shared_ptr<Extensions> extensions, NodeInterpreter* interpreter)
{
    return PushInput(sender, header, Binary(payload), std::move(extensions), interpreter);
}

bool Engine::PushInput(Client const& sender, unsigned long long header, Binary&& payload,
                       std::shared_ptr<Extensions>&& extensions, NodeInterpreter* interpreter)
{
    // What has no wire form is made inside the engine: no peer may hand it over.
    if (!Header::wireSize(Header::type(header)) && !sender.IsInternal())
        return QueueInvalid(sender, header, payload);
    if (monitor_ && sender.IsUser())
        monitor_->MonitorReceive(sender, header, payload);
    // Received from a transport: it may wait for the end of the read (or send) in progress.
    return Queue(sender, header, std::move(payload), std::move(extensions), interpreter, true);
}

bool Engine::PushInput(Message const& message) { return PushInternal(toHeader(false), message.AsBinary()); }

bool Engine::PushClientClosed(Client const& client)
{
    return Queue(client, toHeader(false, 0, kMessageControl), command("clientClosed"), nullptr, nullptr);
}

bool Engine::PushInternal(unsigned long long header, Binary const& payload)
{
    return Queue(Client::Internal(), header, Binary(payload), nullptr, nullptr);
}

bool Engine::PushResultsJoin(Results* results)
{
    // The payload only carries the collector's address; its bytes are never read.
    static_assert(sizeof(results) == kJoinPayloadSize);
    Binary pointer(reinterpret_cast<char const*>(results), kJoinPayloadSize, noDeallocate);
    return PushInternal(toHeader(true, 0, kMessageResultsJoin), pointer);
}

void Engine::ReportInvalid(NodeInterpreter& interpreter, int type, Client const& sender, Binary const& payload)
{
    invalidMessages_.fetch_add(1);
    interpreter.OnInvalidMessage(type, sender, payload);
}

bool Engine::QueueInvalid(Client const& sender, unsigned long long header, Binary const& payload)
{
    invalidMessages_.fetch_add(1);
    state_.SetWorking();
    inputs_->Push(inputs_->Make(sender, header, Binary(payload), nullptr, true));
    return false;
}

bool Engine::Queue(Client const& sender, unsigned long long header, Binary&& payload,
                   std::shared_ptr<Extensions>&& extensions, NodeInterpreter* interpreter, bool staged)
{
    // A batch marks the engine busy once: the flag's line is the receiving loop's. A type
    // looked at here is marked first; any other learns as it is staged whether it came first.
    auto markBusy = [&] {
        if (!staged || inputs_->FirstInBatch())
            state_.SetWorking();
    };
    bool marked = true;
    switch (Header::type(header)) {
    case kMessagePeerCommand: {
        markBusy();
        if (sender.IsHypervisor())
            break;
        Binary text = contiguous(payload);
        JSON::JIStream json;
        if (!json.ParseView(textOf(text)))
            break;
        StringView name = commandName(json);
        if (is(name, "setPool")) {
            if (refusePeerClaims_.load(std::memory_order_relaxed))
                return QueueInvalid(sender, header, payload);
            // The hypervisor link, the engine itself and another live peer are not
            // identities a peer takes; an introduction that names no one is no introduction.
            if (!ClientId::Exist(json) || !clients_->SetFromPeer(sender, json))
                return QueueInvalid(sender, header, payload);
            header = toHeader(false, 0, kMessageControl);
        } else if (is(name, "closeId")) {
            header = toHeader(false, 0, kMessageControl);
        }
        break;
    }
    case kMessageInterrupt:
        markBusy();
        interruptions_->Interrupt(Header::id(header), sender);
        return true;
    case kMessageStop: {
        markBusy();
        if (!sender.IsHypervisor())
            return QueueInvalid(sender, header, payload);
        if (!interpreter)
            return false;
        if (interpreter->QueuesStopMessages())
            break;
        hypervisorStopping_.store(true);
        Binary text = contiguous(payload);
        JSON::JIStream json;
        json.ParseView(textOf(text));
        StopOptions options(json.ReadUnsigned("stopOptions"));
        unsigned delayedTimeout = json.ReadUnsigned("delayedTimeout");
        if (options.Delayed())
            interpreter->StopPending(delayedTimeout ? delayedTimeout : 1);
        else
            Stop();
        return true;
    }
    case kMessageHypervisorStopping:
        markBusy();
        // From anyone else it is a plain notice of that peer, not the hypervisor's.
        if (sender.IsHypervisor()) {
            hypervisorStopping_.store(true);
            header = toHeader(false, 0, kMessageControl);
        }
        break;
    default:
        if (!staged)
            state_.SetWorking();
        marked = !staged;
        break;
    }
    bool first = false;
    bool const kept = inputs_->Push(sender, header, std::move(payload), std::move(extensions), staged,
                                    marked ? nullptr : &first);
    if (first)
        state_.SetWorking();
    return kept;
}

bool Engine::PushFrontInput(Client const& sender, Results* results, unsigned long long, Binary const& payload)
{
    if (!results)
        return false;
    state_.SetWorking();
    NodeId nodeId(*this, sender);
    int id = resultsHandlers_->Add(*getImpl(nodeId), *results);
    if (id < 0)
        return false;
    return inputs_->PushFront(sender, toHeader(isBinary(payload), id, kMessageAnswer), payload, nullptr);
}

void Engine::DoInterpret(NodeInterpreter& interpreter, Input& input)
{
    unsigned long long header = input.header;
    int type = Header::type(header);
    int id = Header::id(header);
    if (input.invalid) {
        interpreter.OnInvalidMessage(type, input.client, input.payload);
        return;
    }
    // Most payloads are one block already: no copy of the handle (its count is shared
    // with the sending thread).
    Binary joined;
    if (isSliced(input.payload))
        joined = contiguous(input.payload);
    Binary const& payload = isSliced(input.payload) ? joined : input.payload;
    auto extensions = input.extensions ? std::make_shared<Extensions>(*input.extensions) : nullptr;
    // Read while the input still has its client.
    Results* join = type == kMessageResultsJoin ? joinedResults(input) : nullptr;
    // Moved, not copied: the count is shared with the receiving thread.
    auto* impl = new ChannelImpl(std::move(input.client), header, *this, *resultsHandlers_, *interruptions_,
                                 std::move(extensions));
    Channel channel(*impl);
    // Runs before the channel goes: a sender given back to the input is let go with the
    // other inputs' in one step instead of by every channel.
    struct GiveBack {
        ChannelImpl& impl;
        Client& to;
        ~GiveBack() { impl.GiveBackClient(to); }
    } const giveBack{*impl, input.client};
    Client const& sender = impl->GetClient();
    if (interpreter.AuthenticationCheckpointStop(sender, payload, channel))
        return;
    switch (type) {
    case kMessageEndOfAnswers:
        if (resultsHandlers_->Decrement(id, sender) == ResultsHandlers::kNotTheRequestsPeer)
            ReportInvalid(interpreter, type, sender, payload);
        return;
    case kMessageResultsJoin:
        if (join) {
            join->Join();
            join->Release();
        }
        return;
    case kMessageStoreOnDisconnect:
        if (!sender.IsClosed() && !IsStopped()) {
            if (inputCache_->StoreOnDisconnect(sender, header, payload) == InputCache::Kept::FirstDropped)
                Log::Error("Client " + std::to_string(ClientId::GetHypervisorId(sender.Get())) + ":" +
                           std::to_string(ClientId::GetId(sender.Get())) +
                           " keeps too many messages for its disconnection: those past " +
                           std::to_string(InputCache::kMaxKeptPerClient) + " messages or " +
                           std::to_string(InputCache::kMaxKeptBytesPerClient) + " bytes are dropped");
            return;
        }
        break;
    case kMessageSubscribe:
        if (interpreter.OnSubscribe(textOf(payload)))
            subscribers_->Add(payload, sender, channel.GetTraceContext(), name_);
        return;
    case kMessageUnsubscribe:
        subscribers_->Remove(payload, sender, channel.GetTraceContext(), name_);
        return;
    default:
        break;
    }
    if (sender.IsRejected())
        return;
    if (type == kMessageRequest)
        interruptions_->InterruptIfNeeded(*impl, id, sender);
    bool const monitored = monitor_ && Header::isMonitoring(header) && sender.IsUser();
    if (monitored)
        monitor_->MonitorOnBegin(sender, header);
    Result rc;
    // The header says how to read the payload: a self-post is text whatever it holds.
    if (Header::isBinary(header)) {
        if (type == kMessageAnswer)
            rc = resultsHandlers_->OnBinary(id, sender, payload, channel);
        else
            rc = interpreter.OnBinary(type, sender, payload, channel);
    } else {
        StringView text = textOf(payload);
        if (type == kMessageAnswer)
            rc = resultsHandlers_->OnText(id, sender, text, channel);
        else
            rc = interpreter.OnText(type, sender, text, channel);
    }
    if (type == kMessageAnswer && rc == ResultsHandlers::kNotTheRequestsPeer)
        ReportInvalid(interpreter, type, sender, payload);
    if (monitored)
        monitor_->MonitorOnEnd(sender, header, rc);
}

CallbackResult Engine::Callback(NodeInterpreter& interpreter)
{
    CallbackResult result;
    // Another thread's step treats what is queued: two would pop at once.
    if (!TakePump()) {
        result.SetRemainingMessagesCount(int(inputs_->Size()));
        return result;
    }
    // The pumping thread holds a reference for the step, as the compute thread does.
    AddRef();
    interpreting_.store(true);
    if (Input* input = inputs_->TryPop()) {
        DoInterpret(interpreter, *input);
        inputs_->Recycle(input);
        result.SetTreated(true);
    }
    // A step that leaves nothing queued may be the program's last for a while.
    int remaining = int(inputs_->Size());
    if (remaining == 0)
        inputs_->ReleaseSpent();
    interpreting_.store(false);
    GivePump();
    result.SetRemainingMessagesCount(remaining);
    Release();
    return result;
}

// ---- In-process connections

Client Engine::LocalConnect(Engine* peerEngine, unsigned long long peerId, unsigned long long ownId)
{
    return LocalConnect(peerId, ownId, [&](Client const& client, LocalIPC& channel) {
        if (peerEngine)
            peerEngine->LocalConnect(client, ownId, channel, this);
    });
}

Client Engine::LocalConnect(unsigned long long peerId, unsigned long long ownId, PeerAccept const& accept)
{
    auto* channel = new LocalIPC;
    Client client(peerId, channel);
    if (peerId == ownId)
        channel->SetFrom(this, client);
    else
        accept(client, *channel);
    clients_->Add(client);
    return client;
}

Client Engine::LocalConnect(ContextImpl& context, unsigned long long peerId, unsigned long long ownId)
{
    return LocalConnect(peerId, ownId, [&](Client const& client, LocalIPC& channel) {
        context.LocalConnect(client, ownId, channel, this);
    });
}

void Engine::LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel,
                          Engine* peerEngine)
{
    auto* channel = new LocalIPC;
    Client client(clientId, channel);
    channel->SetFrom(peerEngine, peerClient);
    peerChannel.SetFrom(this, client);
    clients_->Add(client);
}

} // namespace ZOK
