// Spreads requests over the nodes of one pool, one message at a time per node; the
// messages wait in the pool object's queue while every node is busy. The answers go to
// the node's own callbacks; WaitAll waits for every message sent since the previous one.
//
// Threads: sends and WaitAll on application threads; answers and completions on the
// node's compute thread. A balancer keeps neither its node nor its pool object alive.
#pragma once

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKInterruption.h"
#include "ZOKMessage.h"
#include "ZOKResult.h"
#include "ZOKResults.h"
#include "ZOKTraceContext.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ZOK {

class MessageBalancer;
class MessageBalancerImpl;
class Node;
class NodeImpl;
class NodePoolImpl;
class SendOptions;
class SignalerData;

// Decides what becomes of a message whose node was lost: true when it was taken care of
// (sent again, say), false when it counts as failed.
using BalancerErrorCallback =
    std::function<bool(MessageBalancer& balancer, Message const& message, std::vector<Message> const& answers)>;

// A lost message is resent this many times at most by resendIfNoAnswer.
inline constexpr int kMaxBalancerResends = 3;

// One balanced message, from its send to the end of its answers.
class BalancerData {
public:
    // balancer, when given, gets one more reference.
    BalancerData(std::shared_ptr<SignalerData> signal, MessageBalancerImpl* balancer, Binary const& message,
                 Interruption const& interruption, TraceContext const& traceContext, int resends);
    ~BalancerData();
    BalancerData(BalancerData const&) = delete;
    BalancerData& operator=(BalancerData const&) = delete;

    // Copies of the answers, kept only for an error callback.
    void OnBinary(Binary const& payload);
    void OnText(StringView const& text);
    // Records how the message ended and signals its batch once.
    Result Join(bool lost);
    // Its engine closed before its end of answers: it can no longer be answered, nor sent
    // again.
    Result Abandon();
    // To client, which is marked busy with it; the data goes to the results made for it.
    static Result SendBinary(std::unique_ptr<BalancerData> data, NodePoolImpl& pool, NodeImpl& node, Client& client);

    Binary const& GetMessage() const { return message_; }

private:
    std::shared_ptr<SignalerData> signal_;
    MessageBalancerImpl* balancer_;
    Binary message_;
    std::vector<Message> answers_;
    Interruption interruption_;
    TraceContext traceContext_;
    int resends_;
};

// The collector of one balanced message's answers on the node that received it.
class BalancerResults : public Results {
public:
    BalancerResults(Client& client, Node& node, NodePoolImpl& pool, std::unique_ptr<BalancerData> data);
    ~BalancerResults() override;

    Result OnBinary(Binary const& payload, Channel& channel) override;
    Result OnText(StringView const& text, Channel& channel) override;
    // Frees the node and gives it the next queued message.
    Result Join() override;
    // The delivery itself failed: the node is freed, the message finishes as lost.
    void DeliveryFailed();
    void OnLost() override { lost_ = true; }

private:
    Client client_;
    Node& node_;
    NodePoolImpl& pool_;
    std::unique_ptr<BalancerData> data_;
    bool failed_ = false;
    bool lost_ = false;
};

class MessageBalancerImpl {
public:
    // No pool, no node: every send and WaitAll fail.
    MessageBalancerImpl();
    MessageBalancerImpl(NodePoolImpl& pool, NodeImpl& node, BalancerErrorCallback onError);
    MessageBalancerImpl(MessageBalancerImpl const&) = delete;
    MessageBalancerImpl& operator=(MessageBalancerImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    Result SendBinary(Binary const& payload, SendOptions const& options);
    Result SendBinary(Binary const& payload, Interruption* interruption);
    Result SendBinaryWithInterrupt(Binary const& payload, Interruption& interruption);
    // S_OK when every message since the last WaitAll finished well, S_FALSE when one
    // failed, E_FAIL without node, on a stopped node or on the compute thread.
    Result WaitAll();
    bool OnError(Message const& message, std::vector<Message> const& answers);
    // Resends of the message whose loss the error callback is deciding on (this thread).
    static int CurrentResends();

private:
    ~MessageBalancerImpl();
    Result Send(Binary const& payload, Interruption const& interruption, TraceContext const& traceContext);

    std::atomic<int32_t> refCount_{1};
    std::atomic<int32_t> pending_{0};
    NodePoolImpl* pool_ = nullptr;
    // Replaced by WaitAll while sends may run on other threads.
    std::mutex signalMutex_;
    std::shared_ptr<SignalerData> signal_;
    NodeImpl* node_ = nullptr;
    BalancerErrorCallback onError_;
};

class MessageBalancer {
public:
    // An empty balancer: every send and WaitAll return E_FAIL.
    MessageBalancer();
    // Shares impl (one more reference).
    explicit MessageBalancer(MessageBalancerImpl& impl);
    MessageBalancer(MessageBalancer const& other) noexcept;
    MessageBalancer& operator=(MessageBalancer const& other) noexcept;
    ~MessageBalancer();

    Result SendBinary(Binary const& payload, SendOptions const& options);
    Result SendText(Message const& message, SendOptions const& options);
    Result SendBinaryWithInterrupt(Binary const& payload, Interruption& interruption);
    Result SendTextWithInterrupt(Message const& message, Interruption& interruption);
    Result WaitAll();

    MessageBalancerImpl* get() const { return impl_.load(); }
    // Takes over one reference the caller holds on impl.
    void Assign(MessageBalancerImpl* impl);

private:
    std::atomic<MessageBalancerImpl*> impl_; // never null
};

inline MessageBalancerImpl* getImpl(MessageBalancer const& balancer) { return balancer.get(); }

// Sends a message lost before any answer again (kMaxBalancerResends times at most); a
// message that had answers counts as failed.
bool resendIfNoAnswer(MessageBalancer& balancer, Message const& message, std::vector<Message> const& answers);

} // namespace ZOK
