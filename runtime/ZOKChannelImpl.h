// What a channel shares between its copies: the sender, the received header and
// extensions, the interruption state and the sub-requests chained to it.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKResult.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ZOK {

class Binary;
class ChannelId;
class ChannelInfos;
class Credentials;
class Engine;
class Interruption;
class InterruptionImpl;
class InterruptionsHandler;
class NodeId;
class Results;
class ResultsHandlers;

class ChannelImpl {
public:
    static constexpr uint8_t kNotInterrupted = 0;
    static constexpr uint8_t kInterruptedByRequester = 1;
    static constexpr uint8_t kHypervisorStopping = 2;

    // The dispatch that makes it keeps engine alive while it runs; a copy kept past the
    // dispatch takes one reference on engine (at the first AddRef), so that a channel
    // kept past its node stays harmless.
    ChannelImpl(Client sender, uint64_t header, Engine& engine, ResultsHandlers& resultsHandlers,
                InterruptionsHandler& interruptions, std::shared_ptr<Extensions> extensions);
    ChannelImpl(ChannelImpl const&) = delete;
    ChannelImpl& operator=(ChannelImpl const&) = delete;
    // Ends a request: one empty end of answers, unless the engine has stopped.
    ~ChannelImpl();

    // One is made and dropped for every dispatched message, nearly always on the same
    // thread: each thread keeps a few freed blocks for the next ones.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    void AddRef()
    {
        refCount_.fetch_add(1, std::memory_order_relaxed);
        if (!holdsEngine_.load(std::memory_order_relaxed) && !holdsEngine_.exchange(true))
            HoldEngine();
    }
    // True when this was the last reference; the caller deletes. The only holder (nearly
    // always the dispatch) needs no atomic step: nobody else can take a reference.
    bool Release()
    {
        return refCount_.load(std::memory_order_acquire) == 1 || refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

    Result AnswerBinary(Binary const& payload);
    Result PushFrontInput(Results* results, Binary const& payload);
    // reason may be null.
    Result Reject(VEXUnicodeString const* reason);
    void Interrupt(uint8_t reason);
    bool IsInterrupted();
    uint8_t GetInterruptedReason() const { return interruptedReason_.load(); }
    Interruption GetChainedInterrupt();
    void Chain(InterruptionImpl& interruption);

    ChannelId GetId() const;
    ChannelInfos GetInfos() const;
    NodeId ToNodeId() const;
    int GetStatus() const;
    Result GetCredentials(Credentials& credentials) const;
    bool IsWebSocket() const { return client_.IsWebSocket(); }
    TraceContext const& GetTraceContext() const;

    // The header, replaced by 0: the channel then ends no request.
    uint64_t StealHeader();
    uint64_t GetHeader() const { return header_; }
    // At the end of its dispatch: the sender goes back to to (the input's, whose handles
    // are let go in runs) when nothing else holds this channel and it ends no request.
    // Acquire: a copy let go on another thread may have used the sender just before.
    void GiveBackClient(Client& to)
    {
        if (refCount_.load(std::memory_order_acquire) == 1 && Header::type(header_) != kMessageRequest)
            to = std::move(client_);
    }
    Client const& GetClient() const { return client_; }
    Engine& GetEngine() const { return *engine_; }

private:
    // Answers to a request are answers, to an answer a follow-up request, to
    // anything else a plain message.
    uint64_t AnswerHeader(Binary const& payload);
    Result CanAnswer() const;

    void HoldEngine();

    std::atomic<int32_t> refCount_{1};
    std::atomic<bool> holdsEngine_{false};
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    Client client_;
    Engine* engine_;
    ResultsHandlers* resultsHandlers_;
    InterruptionsHandler* interruptions_;
    uint64_t header_;
    std::vector<InterruptionImpl*> chained_;
    std::shared_ptr<Extensions> extensions_;
    std::atomic<uint8_t> interruptedReason_{kNotInterrupted};
};

} // namespace ZOK
