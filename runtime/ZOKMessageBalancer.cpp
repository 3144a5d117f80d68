/*
 * Carries each message from Send through the pool to one node, and back to WaitAll as a single
 * post on a shared record. Send counts the message in pending_ and wraps it in a BalancerData;
 * BalancerData::SendBinary moves that into a BalancerResults, which passes the answers to the
 * node's callbacks. Its Join frees the client, and its destructor posts the outcome. Each count
 * needs exactly one post on the same record, or WaitAll blocks or miscounts.
 */
#include "ZOKMessageBalancer.h"

#include "ZOKChannel.h"
#include "ZOKMultiplexer.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"

#include <utility>

namespace ZOK {

namespace {

// The resends of the message whose loss an error callback is deciding on; -1 outside one.
thread_local int currentResends = -1;

// The value a message signals when its engine closed before it was answered (a lost one
// signals 1, an answered one 0).
constexpr int kAbandoned = -1;

} // namespace

// ---- BalancerData

BalancerData::BalancerData(std::shared_ptr<SignalerData> signal, MessageBalancerImpl* balancer, Binary const& message,
                           Interruption const& interruption, TraceContext const& traceContext, int resends)
    : signal_(std::move(signal)), balancer_(balancer), message_(message), interruption_(interruption),
      traceContext_(traceContext), resends_(resends)
{
    if (balancer_)
        balancer_->AddRef();
}

BalancerData::~BalancerData()
{
    if (balancer_)
        balancer_->Release();
}

void BalancerData::OnBinary(Binary const& payload)
{
    if (balancer_)
        answers_.emplace_back(Binary(payload));
}

void BalancerData::OnText(StringView const& text)
{
    if (balancer_)
        answers_.emplace_back(text);
}

// A lost message posts 1 unless the error callback handled it, in which case the record's present
// value is posted back unchanged. A resend made in the callback is counted before this post, so
// WaitAll cannot see pending_ at 0 between the two.
Result BalancerData::Join(bool lost)
{
    int value = 1;
    if (!lost) {
        value = signal_->GetValue();
    } else if (balancer_) {
        // Restoring the outer value keeps nested callbacks on one thread correct, and puts -1 back
        // after the outermost.
        int const outer = std::exchange(currentResends, resends_);
        bool const handled = balancer_->OnError(Message(message_), answers_);
        currentResends = outer;
        value = handled ? signal_->GetValue() : 1;
    }
    return signal_->Signal(value);
}

Result BalancerData::Abandon() { return signal_->Signal(kAbandoned); }

Result BalancerData::SendBinary(std::unique_ptr<BalancerData> data, NodePoolImpl& pool, NodeImpl& node, Client& client)
{
    client.SetForBalancing(1);
    Node* application = node.GetNode();
    if (!application) {
        client.SetForBalancing(0);
        data->Join(true);
        return E_FAIL;
    }
    // Copied out first, as data is moved into the results before the send needs the message.
    Binary const message = data->message_;
    SendOptions const options(-1, data->interruption_, data->traceContext_);
    auto* results = new BalancerResults(client, *application, pool, std::move(data));
    Multiplexer multiplexer(results);
    Result rc = multiplexer.SendBinary(node.GetNodeId(client), message, options);
    if (failed(rc))
        results->DeliveryFailed();
    return rc;
}

// ---- BalancerResults

BalancerResults::BalancerResults(Client& client, Node& node, NodePoolImpl& pool, std::unique_ptr<BalancerData> data)
    : Results(node), client_(client), node_(node), pool_(pool), data_(std::move(data))
{
}

// With the client open, an answered message joins as finished and a lost one is abandoned; a
// closed client or a failed delivery joins as lost, which runs the error callback if there is one.
// Either branch posts once.
BalancerResults::~BalancerResults()
{
    // Lost with its node, a message may be sent again; lost with the engine, it is over.
    if (lost_ && !failed_ && !client_.IsClosed())
        data_->Abandon();
    else
        data_->Join(failed_ || client_.IsClosed());
}

Result BalancerResults::OnBinary(Binary const& payload, Channel& channel)
{
    data_->OnBinary(payload);
    return node_.OnBinary(payload, channel);
}

Result BalancerResults::OnText(StringView const& text, Channel& channel)
{
    data_->OnText(text);
    return node_.OnText(text, channel);
}

Result BalancerResults::Join()
{
    // Cleared before PoolPong so that the client counts as free when the pool looks for its next
    // message.
    client_.SetForBalancing(0);
    pool_.PoolPong(client_);
    return S_OK;
}

void BalancerResults::DeliveryFailed()
{
    failed_ = true;
    client_.SetForBalancing(0);
}

// ---- MessageBalancerImpl

MessageBalancerImpl::MessageBalancerImpl() : signal_(std::make_shared<SignalerData>()) {}

MessageBalancerImpl::MessageBalancerImpl(NodePoolImpl& pool, NodeImpl& node, BalancerErrorCallback onError)
    : pool_(&pool), signal_(std::make_shared<SignalerData>()), node_(&node), onError_(std::move(onError))
{
}

MessageBalancerImpl::~MessageBalancerImpl() = default;

void MessageBalancerImpl::Release()
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

int MessageBalancerImpl::CurrentResends() { return currentResends < 0 ? 0 : currentResends; }

Result MessageBalancerImpl::SendBinary(Binary const& payload, SendOptions const& options)
{
    // Refused before anything is counted, so WaitAll has nothing to wait for.
    if (options.timeout >= 0)
        return E_INVALIDARG;
    return Send(payload, options.interruption, options.traceContext);
}

Result MessageBalancerImpl::SendBinary(Binary const& payload, Interruption* interruption)
{
    return Send(payload, interruption ? *interruption : Interruption::none, TraceContext::none);
}

Result MessageBalancerImpl::SendBinaryWithInterrupt(Binary const& payload, Interruption& interruption)
{
    return SendBinary(payload, &interruption);
}

Result MessageBalancerImpl::Send(Binary const& payload, Interruption const& interruption,
                                 TraceContext const& traceContext)
{
    if (!node_ || !pool_ || node_->IsStopped())
        return E_FAIL;
    std::shared_ptr<SignalerData> signal;
    {
        // Counted and given its record together: WaitAll replaces the record only once
        // every message counted on it was waited for.
        std::lock_guard lock(signalMutex_);
        pending_.fetch_add(1);
        signal = signal_;
    }
    // Outside a callback currentResends is -1 and this gives 0; in the callback for a first loss
    // it is 0 and this gives 1.
    int const resends = currentResends < 0 ? 0 : currentResends + 1;
    auto data = std::make_unique<BalancerData>(std::move(signal), onError_ ? this : nullptr, payload, interruption,
                                               traceContext, resends);
    return pool_->SendBinary(std::move(data));
}

Result MessageBalancerImpl::WaitAll()
{
    // Completions run on the compute thread, so waiting there would hold up the very posts being
    // waited for.
    if (!node_ || node_->IsStopped() || node_->IsInsideCompute())
        return E_FAIL;
    std::unique_lock lock(signalMutex_);
    std::shared_ptr<SignalerData> const signal = signal_;
    Result rc = S_OK;
    // One post per finished message; a send made meanwhile adds its own. Pending is seen
    // at 0 under the lock before the record goes, so no send counted on it is left out.
    while (pending_.load() > 0) {
        // Unlocked while waiting so that Send can take signalMutex_.
        lock.unlock();
        signal->Wait();
        int const value = signal->GetValue();
        pending_.fetch_sub(1);
        // Values read as 0, 1, 0 give S_FALSE; a -1 gives E_FAIL, and a later 1 does not soften
        // it.
        if (value == kAbandoned)
            rc = E_FAIL;
        else if (value != 0 && rc != E_FAIL)
            rc = S_FALSE;
        lock.lock();
    }
    signal_ = std::make_shared<SignalerData>();
    return rc;
}

bool MessageBalancerImpl::OnError(Message const& message, std::vector<Message> const& answers)
{
    if (!node_ || node_->IsStopped() || !onError_)
        return false;
    // The handle takes its own reference, which lasts through the callback.
    MessageBalancer handle(*this);
    return onError_(handle, message, answers);
}

// ---- MessageBalancer

MessageBalancer::MessageBalancer() : impl_(new MessageBalancerImpl()) {}

MessageBalancer::MessageBalancer(MessageBalancerImpl& impl) : impl_(&impl) { impl.AddRef(); }

MessageBalancer::MessageBalancer(MessageBalancer const& other) noexcept : impl_(other.get()) { get()->AddRef(); }

MessageBalancer& MessageBalancer::operator=(MessageBalancer const& other) noexcept
{
    // Referenced before Assign releases the old impl, so self-assignment cannot destroy it.
    MessageBalancerImpl* impl = other.get();
    impl->AddRef();
    Assign(impl);
    return *this;
}

MessageBalancer::~MessageBalancer() { get()->Release(); }

// The atomic exchange hands each old impl to one caller, so its reference is released once.
void MessageBalancer::Assign(MessageBalancerImpl* impl) { impl_.exchange(impl)->Release(); }

Result MessageBalancer::SendBinary(Binary const& payload, SendOptions const& options)
{
    return get()->SendBinary(payload, options);
}

Result MessageBalancer::SendText(Message const& message, SendOptions const& options)
{
    return get()->SendBinary(message.AsBinary(), options);
}

Result MessageBalancer::SendBinaryWithInterrupt(Binary const& payload, Interruption& interruption)
{
    return get()->SendBinaryWithInterrupt(payload, interruption);
}

Result MessageBalancer::SendTextWithInterrupt(Message const& message, Interruption& interruption)
{
    return get()->SendBinaryWithInterrupt(message.AsBinary(), interruption);
}

Result MessageBalancer::WaitAll() { return get()->WaitAll(); }

bool resendIfNoAnswer(MessageBalancer& balancer, Message const& message, std::vector<Message> const& answers)
{
    // A message goes out at most 4 times: losses at counts 0, 1 and 2 resend it, and a count of 3
    // is refused. One answer is enough to stop it, since the node's callbacks may already have
    // acted on part of the result.
    if (!answers.empty() || MessageBalancerImpl::CurrentResends() >= kMaxBalancerResends)
        return false;
    return succeeded(balancer.SendBinary(message.AsBinary(), SendOptions()));
}

} // namespace ZOK
