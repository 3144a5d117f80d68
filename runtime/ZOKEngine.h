// The loop of one node, hypervisor or controller: an I/O loop run by the owner's thread
// and a compute loop on the thread that Start creates (or pumped by the program).
#pragma once

#include "ZOKSpinBudget.h"
#include "ZOKResult.h"
#include "ZOKStringView.h"
#include "ZOKWaitSources.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct epoll_event;

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class Binary;
class Client;
class Clients;
class ConnectorComposite;
class ContextImpl;
class Criterion;
class EmitOptions;
class Input;
class InputCache;
class Inputs;
class InterruptionsHandler;
class IPC;
class LocalIPC;
class Message;
class MessageReader;
class MonitorMessage;
class Node;
class NodeCallbacks;
class NodeIdImpl;
class NodeImpl;
class NodeInterpreter;
class NodePoolImpl;
class NodeSettings;
class Outputs;
class Results;
class ResultsHandlers;
class SendOptions;
class SignalerData;
class Subscribers;
struct Extensions;

// The "_" of a command; empty when it is missing or not a string.
StringView commandName(JSON::JIStream const& command);

// Whether the engine stopped, and the idle back-off of its I/O loop. An idle loop
// blocks until something that can wake it does (a descriptor of its transports and
// listeners turns readable, an output is queued, Wake, the Loop's next due time); the
// back-off table bounds only how long it goes without polling what cannot wake it.
class EngineState {
public:
    using SleepFunction = std::function<void(int milliseconds)>;
    using WaitSources = ZOK::WaitSources;
    using SourcesFunction = std::function<void(WaitSources& sources)>;

    EngineState();
    ~EngineState();
    EngineState(EngineState const&) = delete;
    EngineState& operator=(EngineState const&) = delete;

    bool IsStopped() const { return stopped_.load(); }
    // True for the call that stopped it; a sleeping loop wakes to see it.
    bool Stop()
    {
        bool first = !stopped_.exchange(true);
        Wake();
        return first;
    }
    // The step in progress found work: the next Delay does not back off. Wakes
    // nothing: what is pushed for the compute thread is no work for the I/O loop.
    void SetWorking()
    {
        // Every input marks it: only a change is written, so that the senders of a busy
        // engine do not take the line from each other at each message.
        if (idle_.load())
            idle_.exchange(false);
    }
    // Ends one I/O step: waits as the idle time since the last busy step allows and
    // returns the back-off's bound in milliseconds.
    int Delay(double now);

    // Any thread: work for the I/O loop arrived. Ends its wait, or the next one when
    // the loop is not waiting; a write to its wake-up descriptor only while it blocks.
    void Wake()
    {
        woken_.store(true);
        if (waitState_.load() != kRunning)
            WakeSleeper();
    }
    // The same for work that the pending check finds (an output queued): costs only a
    // load while the loop runs.
    void WakeIfWaiting()
    {
        if (waitState_.load() != kRunning)
            WakeSleeper();
    }
    // Any thread: the interpreter's Loop must run again by due (seconds, on the clock
    // of the step time). Good for the next wait only: a Loop that needs more asks again.
    void LoopBy(double due);
    // Work the loop has not seen yet (an output queued, say): checked once the loop is
    // about to sleep, so that nothing queued before is slept through.
    void SetPendingCheck(std::function<bool()> pending) { pending_ = std::move(pending); }
    // Asked once the loop is about to block. Without it everything counts as polled,
    // and the loop waits as long as the back-off's bound at most.
    void SetWaitSources(SourcesFunction sources) { sources_ = std::move(sources); }

    // I/O thread, once a step, before it reads its clients: the step's look at which
    // watched descriptors are ready is still to be made.
    void LookReady();
    // I/O thread: fd, a client's (of that owner) to be read only once it is ready, was
    // not found ready by the step's look, so its read can be left out. One not watched
    // yet for reading is added to the set and not quiet this time; none is quiet in a
    // step that follows one with only a few of them.
    bool IsQuiet(int fd, uint64_t owner);

    // A transport whose client went on another thread while this loop runs: its
    // descriptor may be in the loop's set, and a number closed there could be reused by
    // another open before the loop lets it go. Taken (true) to be deleted at the loop's
    // next step; false, the caller deletes it, on the loop's own thread or without a loop.
    bool Retire(IPC* transport);
    // fd, open still, closes next: it leaves the set now, while its number is still that
    // file's. Only on the loop's thread, or without a loop; another thread's closing
    // finds the number gone at the next wait.
    void Forget(int fd);
    // The loop's thread, around the loop: from Begin, transports are retired to it; End
    // deletes those left and retires none after.
    void BeginLoop();
    void EndLoop();
    // The loop's thread, once a step: deletes the transports retired.
    void DeleteRetired()
    {
        if (hasRetired_.load(std::memory_order_relaxed))
            TakeRetired();
    }

    // Tests replace the wait; the default waits as told above.
    void SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }

    // The back-off's bound, in milliseconds, after idleSeconds without work.
    static int IdleSleep(double idleSeconds);

private:
    static constexpr int kRunning = 0;
    static constexpr int kSpinning = 1;
    static constexpr int kBlocked = 2;

    void WakeSleeper();
    void Wait(int milliseconds);
    // The wait's limit in milliseconds, -1 for none.
    int WaitLimit(int bound, bool polled, double due) const;
    // Brings the epoll set to the wake-up descriptor and the sources' handles, adding,
    // changing and removing only what changed; false when there is no set.
    bool Watch(WaitSources const& sources);
    // Makes the set anew, holding the wake-up descriptor alone.
    bool OpenSet();
    // Waits in the kernel at most timeout ms (-1: no limit) on that set; true when
    // something came before the time ran out.
    bool Ready(int timeout);

    std::atomic<bool> stopped_{false};
    // Written by the loop at every step: kept off the line that every sender reads.
    alignas(64) std::atomic<bool> idle_{false};
    double idleSince_;
    double now_ = 0;
    // The step that Delay ends was busy; the loop's own thread only.
    bool busyStep_ = false;
    SleepFunction sleep_;
    std::function<bool()> pending_;
    SourcesFunction sources_;
    WaitSources waitSources_;
    // One descriptor of the set besides the wake-up one. Its events carry tag beside
    // the number: an event of another tag comes from a registration left behind by a
    // file that closed while another process still held it, which only a new set drops.
    struct Watched {
        int fd;
        uint32_t events;
        uint64_t owner;
        uint32_t tag;
    };
    // Adds (or changes to) w, with a new tag; false when the kernel refused it.
    bool Register(Watched& w);
    // Where watched_ has fd, or would have it.
    std::vector<Watched>::iterator FindWatched(int fd);
    // One event of the set, looked at: false for the wake-up descriptor and for one of
    // a registration left behind.
    bool Take(epoll_event const& event, int& fd);
    // The step's look.
    void Look();
    void TakeRetired();

    // By descriptor; a tag of 0 is not in the kernel's set.
    std::vector<Watched> watched_;
    std::vector<Watched> wanted_;
    uint32_t nextTag_ = 0;
    bool stale_ = false;
    // The step's look: the look that last found each descriptor ready; every one counts
    // as ready when the look could not tell.
    std::vector<uint32_t> readyAt_;
    std::vector<epoll_event> events_;
    uint32_t look_ = 0;
    // Sockets that asked in this step and in the one before; from kLookFrom on a look
    // saves calls.
    static constexpr size_t kLookFrom = 4;
    size_t sockets_ = 0;
    size_t socketsBefore_ = 0;
    bool looked_ = false;
    bool lookedAll_ = false;
    int epoll_ = -1;
    int wakeFd_ = -1;
    SpinBudget spin_;
    alignas(64) std::atomic<int> waitState_{kRunning};
    std::atomic<bool> woken_{false};
    std::atomic<double> loopDue_;
    std::mutex retiredMutex_;
    std::vector<IPC*> retired_;
    std::atomic<bool> hasRetired_{false};
    // Under retiredMutex_.
    bool looping_ = false;
    std::thread::id loopThread_;
};

// What one pumping step did.
class CallbackResult {
public:
    void SetRemainingMessagesCount(int count) { remainingMessagesCount_ = count; }
    int RemainingMessagesCount() const { return remainingMessagesCount_; }
    void SetTreated(bool treated) { treated_ = treated; }
    bool HasTreated() const { return treated_; }

private:
    int32_t remainingMessagesCount_ = 0;
    bool treated_ = false;
};

class Engine {
public:
    struct Simulation {
        Simulation();
        bool IsRunning() const { return running; }
        bool running = false;
    };

    // Called by the output queue for each message it sent: the payload as the sender
    // gave it, and the bytes it took on the wire.
    using SentHook = std::function<void(Binary const&, unsigned long)>;

    // connectors and outputs belong to the owner and must outlive every step and the
    // shutdown. The count starts at 1, held by the creator.
    Engine(ConnectorComposite& connectors, Outputs& outputs, bool monitoring, std::string const& name);
    Engine(Engine const&) = delete;
    Engine& operator=(Engine const&) = delete;

    void AddRef() { refCount_.fetch_add(1); }
    // The release that reaches 0 destroys the engine.
    void Release();

    // A null interpreter selects callback mode (no compute thread). Called once.
    void Start(NodeInterpreter* interpreter, char const* name);
    // The compute loop: returns once the input queue is closed and drained.
    void Interpret(NodeInterpreter& interpreter);
    // The I/O loop: steps until stopped, then the shutdown sequence.
    void Execute(NodeInterpreter& interpreter, SentHook const& sent);
    void Step(NodeInterpreter& interpreter, SentHook const& sent);
    // Any thread, any number of times: posts "stop", or "close" on the compute thread
    // (after the messages kept for delivery on disconnection).
    void Stop();
    // Ends interpretation and stops the engine: the queue takes nothing more. node, when given, hears of
    // every peer that still expects a disconnection callback.
    void Close(NodeCallbacks* node);
    void WaitForInterpret();
    // The caller owns the input; null when wait is false and nothing is queued, or
    // once the queue is closed and empty. Only where nothing pumps (no compute thread,
    // no pumping step).
    Input* Pop(bool wait);

    bool IsStopped() const { return state_.IsStopped(); }
    bool IsHypervisorStopping() const { return hypervisorStopping_.load(); }
    bool IsComputeThread() const { return std::this_thread::get_id() == computeThreadId_.load(); }
    // On the thread that interprets, while it does (or before Start, on the
    // constructing thread).
    bool IsInsideCompute() const;
    bool IsThreaded() const { return threaded_.load(); }
    void SetWorking() { state_.SetWorking(); }

    // Monitoring hooks; no monitor is built yet, so they report it as not enabled.
    Result StartMonitor(NodeImpl& node);
    bool IsMonitorEnabled() const;
    void Monitor(std::string const& text, int code);
    bool MonitorSend(Client const& client, unsigned long long& header, Binary const& payload);

    // Forwards to the members.
    Client FindClient(unsigned long long id) const;
    bool AreOtherClientsConnected(Client const& self, int id) const;
    bool CanClose() const;
    Client GetClientFromPool(NodePoolImpl* pool) const;
    Client GetClientFromPoolNoLock(NodePoolImpl* pool) const;
    int PushMessage(unsigned long long key, Client const& client, NodePoolImpl& pool);
    void StoreMessage(unsigned long long key, Criterion const& criterion);
    void RemoveResults(Client const& client);
    void Remove(NodeIdImpl const& nodeId);
    // Drops the hypervisor link and holds its outputs again until the next release.
    void HypervisorRemoved(Client const& link);

    // Inputs. A transport's complete frame body (a new[] block, taken over).
    void PushInput(Client const& sender, char const* data, size_t length, size_t receptionSize,
                   NodeInterpreter* interpreter);
    // The same for an allocateBody block: how the transports hand over what they read.
    void PushBody(Client const& sender, char* body, size_t length, size_t receptionSize, NodeInterpreter* interpreter);
    // One decoded message from a peer (a transport, the in-process hand-over). Types
    // without a wire form (control, results join, 13 and above) are refused here.
    // True when it was queued.
    bool PushInput(Client const& sender, unsigned long long header, Binary const& payload,
                   std::shared_ptr<Extensions> extensions, NodeInterpreter* interpreter);
    // The same, with payload and extensions moved all the way into the input.
    bool PushInput(Client const& sender, unsigned long long header, Binary&& payload,
                   std::shared_ptr<Extensions>&& extensions, NodeInterpreter* interpreter);
    // Self-post: a type-0 text input from a new internal client.
    bool PushInput(Message const& message);
    // The client's notice that its transport closed: {"_":"clientClosed"} as a control
    // input under the client's own identity.
    bool PushClientClosed(Client const& client);
    // Hands payload to the collector ahead of everything queued; header is only shown
    // to the monitor.
    bool PushFrontInput(Client const& sender, Results* results, unsigned long long header, Binary const& payload);
    bool PushResultsJoin(Results* results);
    // The input's client moves to the channel.
    void DoInterpret(NodeInterpreter& interpreter, Input& input);
    // One pumping step in callback mode. Any thread, one at a time: while another
    // thread pumps (a waiting call, the program), nothing is treated here.
    CallbackResult Callback(NodeInterpreter& interpreter);
    // Messages dropped because their sender may not send them.
    unsigned long long InvalidMessagesCount() const { return invalidMessages_.load(); }
    // For an engine that numbers its clients itself (a hypervisor's, whose registry is
    // ordered by them): a peer's "setPool" names no one there and is refused as invalid.
    void RefusePeerClaims() { refusePeerClaims_.store(true, std::memory_order_relaxed); }

    // In-process connections. Connecting side, the peer's engine known: a client of
    // identifier peerId over a new in-process channel; peerId equal to ownId joins the
    // engine to itself, a null peerEngine leaves the channel without peer.
    Client LocalConnect(Engine* peerEngine, unsigned long long peerId, unsigned long long ownId);
    // Accepting side: peerClient and peerChannel belong to peerEngine, which stands here
    // as a new client of identifier clientId.
    void LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel, Engine* peerEngine);

    // Connections this engine opens (defined with the connection code). Each new client
    // joins the client list; a failure gives an empty client or false and adds nothing.
    bool HypervisorConnect(Client& link, std::string const& url);
    bool HypervisorWebConnect(Client& link, std::string const& url, NodeSettings const& settings);
    // Once *abandon is set, a connect still waiting gives up within 100 ms.
    Client Connect(unsigned long long clientId, std::string const& host, int port, bool secure,
                   std::atomic<bool> const* abandon = nullptr);
    Client WebConnect(unsigned long long clientId, std::string const& url, NodeSettings const& settings);
    // Through the mailbox of a shared-memory listener of this host; sleeps on this thread.
    Client ShmConnect(unsigned long long clientId, unsigned int mailboxKey);
    // In-process, the context finding the node whose identity is peerId.
    Client LocalConnect(ContextImpl& context, unsigned long long peerId, unsigned long long ownId);
    // The reverse-proxy probe of a node's web socket URL; report tells how it went.
    bool SelfConnect(std::string const& url, std::string& report);

    // Sending and waiting (defined with the sending code).
    void PushOutput(Client const& client, unsigned long long header, Binary const& payload,
                    std::shared_ptr<Extensions> extensions);
    void PushFrontOutput(Client const& client, unsigned long long header, Binary const& payload,
                         std::shared_ptr<Extensions> extensions);
    Result SendBinary(Client const& client, Binary const& payload, SendOptions const& options);
    // The payload's handle moves into the output: its count is not touched.
    Result SendBinary(Client const& client, Binary&& payload, SendOptions const& options);
    Result SendText(Client const& client, Message const& message, SendOptions const& options);
    Result Send(NodeIdImpl& nodeId, Binary const& payload, Results& results, int& requestId, SendOptions const& options);
    Result Emit(Binary const& topic, Binary const& payload, Results& results, EmitOptions const& options);
    Result EmitBinary(Binary const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitBinaryAndWait(NodeInterpreter& interpreter, NodeCallbacks& node, Binary const& topic,
                             Binary const& payload, EmitOptions const& options);
    // Through the node's implementation (defined with the node).
    Result EmitBinaryAndWait(Node& node, Binary const& topic, Binary const& payload, EmitOptions const& options);
    Result AndWait(NodeInterpreter& interpreter, SignalerData& signaler, int result, int timeoutMs);
    void ClientRemoved(Client const& client);

    // Members, for the classes that work on them.
    EngineState& GetState() { return state_; }
    ConnectorComposite& GetConnectors() { return connectors_; }
    Outputs& GetOutputs() { return outputs_; }
    Inputs& GetInputs() { return *inputs_; }
    Clients& GetClients() { return *clients_; }
    InputCache& GetInputCache() { return *inputCache_; }
    ResultsHandlers& GetResultsHandlers() { return *resultsHandlers_; }
    Subscribers& GetSubscribers() { return *subscribers_; }
    InterruptionsHandler& GetInterruptions() { return *interruptions_; }
    MonitorMessage* GetMonitor() const { return monitor_; }
    std::string const& GetName() const { return name_; }
    Simulation const& GetSimulation() const { return simulation_; }
    // Applied to the step time before Loop sees it; the identity unless replaced.
    void SetLoopClock(std::function<double(double)> clock) { clock_ = std::move(clock); }

private:
    ~Engine();

    void PushRead(Client const& sender, MessageReader& reader, NodeInterpreter* interpreter);
    bool Queue(Client const& sender, unsigned long long header, Binary&& payload,
               std::shared_ptr<Extensions>&& extensions, NodeInterpreter* interpreter, bool staged = false);
    // Counts and reports an input dropped at dispatch as not its sender's to send.
    void ReportInvalid(NodeInterpreter& interpreter, int type, Client const& sender, Binary const& payload);
    bool QueueInvalid(Client const& sender, unsigned long long header, Binary const& payload);
    bool PushInternal(unsigned long long header, Binary const& payload);
    // The connecting side of an in-process connection; accept lets the peer's engine
    // take the new client and channel (nothing accepts: the channel stays without peer).
    using PeerAccept = std::function<void(Client const& client, LocalIPC& channel)>;
    Client LocalConnect(unsigned long long peerId, unsigned long long ownId, PeerAccept const& accept);
    // The I/O thread and the owner may both wait for it.
    void JoinComputeThread();
    // The input queue has one consumer: whoever pops holds the pump. False when another
    // thread holds it (or this one, in the step it runs).
    bool TakePump();
    void GivePump() { pumper_.store(std::thread::id(), std::memory_order_release); }
    bool IsPumpingThread() const { return pumper_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Every dispatched message's channel takes and gives back a reference: the count has
    // a line of its own, apart from what other threads read at every message.
    alignas(64) std::atomic<int32_t> refCount_{1};
    alignas(64) Simulation simulation_;
    std::function<double(double)> clock_;
    ConnectorComposite& connectors_;
    EngineState state_;
    std::unique_ptr<Inputs> inputs_;
    Outputs& outputs_;
    std::unique_ptr<Clients> clients_;
    std::unique_ptr<InputCache> inputCache_;
    std::unique_ptr<ResultsHandlers> resultsHandlers_;
    std::thread computeThread_;
    std::mutex joinMutex_;
    MonitorMessage* monitor_ = nullptr;
    std::unique_ptr<Subscribers> subscribers_;
    std::unique_ptr<InterruptionsHandler> interruptions_;
    std::atomic<std::thread::id> computeThreadId_;
    std::atomic<bool> beforeStart_{true};
    std::atomic<bool> interpreting_{false};
    // The thread that pops inputs: the compute loop for its whole run, else the thread in
    // a pumping step (the program's or a waiting call's) or draining the closed queue;
    // none between steps.
    std::atomic<std::thread::id> pumper_;
    std::atomic<bool> threaded_{false};
    std::atomic<bool> hypervisorStopping_{false};
    std::atomic<unsigned long long> invalidMessages_{0};
    std::atomic<bool> refusePeerClaims_{false};
    std::string name_;
};

} // namespace ZOK
