/*
 * Pairs a request with its cancellation through two atomic flags, and sends the interrupt message
 * from whichever side comes second. Interrupt raises interrupted_ and then reads messageSent_;
 * MessageSent raises messageSent_ and then reads interrupted_, so at least one of them sees the
 * other and calls SendInterrupt. Generation numbers under mutex_ settle the case where both do.
 * Interruption is a counted handle around this shared state.
 */
#include "ZOKInterruption.h"

#include "ZOKBinary.h"
#include "ZOKChannelImpl.h"
#include "ZOKHeader.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKSendOptions.h"

#include <utility>

namespace ZOK {

namespace {

void releaseChannel(ChannelImpl* channel)
{
    if (channel && channel->Release())
        delete channel;
}

} // namespace

Interruption const Interruption::none{NoneTag{}};

InterruptionImpl::InterruptionImpl() : chained_(false) {}

InterruptionImpl::InterruptionImpl(ChannelImpl* channel) : channel_(channel), chained_(true)
{
    // Kept until a send chains this to the channel, so that a send made after the
    // receiver let the channel go finds it still there.
    if (channel)
        channel->AddRef();
}

InterruptionImpl::~InterruptionImpl() { releaseChannel(channel_); }

void InterruptionImpl::Release()
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// A chained interruption may guard several sends, so one send does not use it up.
bool InterruptionImpl::IsUsed() const { return !chained_ && messageSent_.load(); }

Result InterruptionImpl::Interrupt()
{
    if (interrupted_.exchange(true))
        return E_FAIL;
    if (messageSent_.load())
        return SendInterrupt();
    return S_OK;
}

Result InterruptionImpl::MessageSent(NodeId const& target, int requestId)
{
    ChannelImpl* channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = target;
        requestId_ = requestId;
        ++generation_;
        channel = std::exchange(channel_, nullptr);
    }
    // Raised only after target_ and requestId_ are stored, since Interrupt may react to the flag
    // at once and send to them.
    messageSent_.store(true);
    // Done with mutex_ released: chaining can interrupt this at once, and SendInterrupt locks the
    // same non-recursive mutex.
    if (channel) {
        // Interrupts this at once when the channel already is.
        channel->Chain(*this);
        releaseChannel(channel);
    }
    if (interrupted_.load())
        return SendInterrupt();
    return S_OK;
}

Result InterruptionImpl::SendInterrupt()
{
    NodeId target;
    int32_t requestId;
    {
        // Both sides may get here for one send; the interrupt goes out once per send.
        std::lock_guard<std::mutex> lock(mutex_);
        // Both counters start at 0. The first send makes generation_ 1, so one caller passes and
        // sets sentGeneration_ to 1, while a second returns here; the next send makes it 2 and
        // lets one more interrupt out.
        if (sentGeneration_ == generation_)
            return S_OK;
        sentGeneration_ = generation_;
        target = target_;
        requestId = requestId_;
    }
    uint64_t header = toHeader(true, requestId, kMessageInterrupt);
    return getImpl(target)->Send(header, Binary(), nullptr, SendOptions()) ? S_OK : E_FAIL;
}

Interruption::Interruption() : impl_(new InterruptionImpl()) {}

Interruption::Interruption(Interruption const& other) noexcept : impl_(other.impl_)
{
    if (impl_)
        impl_->AddRef();
}

Interruption::Interruption(Interruption&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Interruption& Interruption::operator=(Interruption const& other) noexcept
{
    // Taking the new reference before dropping the old one keeps self-assignment from deleting the
    // impl.
    InterruptionImpl* impl = other.impl_;
    if (impl)
        impl->AddRef();
    if (InterruptionImpl* old = std::exchange(impl_, impl))
        old->Release();
    return *this;
}

Interruption& Interruption::operator=(Interruption&& other) noexcept
{
    if (this != &other) {
        if (InterruptionImpl* old = std::exchange(impl_, std::exchange(other.impl_, nullptr)))
            old->Release();
    }
    return *this;
}

Interruption::~Interruption()
{
    if (impl_)
        impl_->Release();
}

Result Interruption::Interrupt() { return impl_ ? impl_->Interrupt() : E_FAIL; }

} // namespace ZOK
