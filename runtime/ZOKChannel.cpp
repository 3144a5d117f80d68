/*
 * Implements the counted handle Channel and the ChannelImpl that its copies share. Channel's
 * methods forward to ChannelImpl and give a failure or a neutral value when there is none. An
 * answer must pass CanAnswer, gets from AnswerHeader a header that depends on the received
 * message's type, and goes to the engine's output or to the front of its input. Dropping the last
 * reference runs ~ChannelImpl, which closes a request with an end of answers. Freed ChannelImpl
 * blocks join a per-thread list, from which operator new draws first.
 */
#include "ZOKChannel.h"

#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKConnectionInfos.h"
#include "ZOKCredentials.h"
#include "ZOKEngine.h"
#include "ZOKInterruption.h"
#include "ZOKInterruptionsHandler.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKResultsHandlers.h"
#include "ZOKThreadLocal.h"

#include <utility>

namespace ZOK {

namespace {

// Written over the start of a freed ChannelImpl block, so the list of kept blocks needs no memory
// of its own.
struct KeptBlock {
    KeptBlock* next;
};

// Bound on one thread's list: with 16 blocks kept, the next one freed goes back to the allocator.
constexpr int kKeptChannels = 16;
// One thread-local of the default model (a host may load the library with dlopen):
// its address costs a call, taken once per allocation. The blocks go when the thread ends.
struct ChannelBlocks {
    KeptBlock* blocks = nullptr;
    int count = 0;
    void Free()
    {
        while (KeptBlock* block = blocks) {
            // The link lies inside the block, so it is read before the block is deleted.
            blocks = block->next;
            ::operator delete(block);
        }
        // A channel dropped later on this thread goes straight back to the allocator.
        count = kKeptChannels;
    }
};
using KeptChannels = ThreadCache<ChannelBlocks>;
thread_local KeptChannels keptChannels;

void keep(KeptChannels& kept, void* p)
{
    auto* block = static_cast<KeptBlock*>(p);
    block->next = kept.blocks;
    kept.blocks = block;
    ++kept.count;
}

// The thread's first kept block. Apart and not joining the common path again, so that
// this path takes the thread-local's address once.
[[gnu::noinline]] void keepFirst(KeptChannels& kept, void* p)
{
    registerThreadCache(kept);
    keep(kept, p);
}

// The sanitizers see every block come and go.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepChannels = false;
#else
constexpr bool kKeepChannels = true;
#endif

} // namespace

void* ChannelImpl::operator new(std::size_t size)
{
    KeptChannels& kept = keptChannels;
    // A kept block has room for exactly one ChannelImpl, so a request of another size must not
    // receive one.
    if (KeptBlock* block = kept.blocks; kKeepChannels && block && size == sizeof(ChannelImpl)) {
        kept.blocks = block->next;
        --kept.count;
        return block;
    }
    return ::operator new(size);
}

void ChannelImpl::operator delete(void* p, std::size_t size) noexcept
{
    KeptChannels& kept = keptChannels;
    // A block freed on a thread other than its allocating one joins the freeing thread's list, so
    // the lists need no lock.
    if (!kKeepChannels || size != sizeof(ChannelImpl) || kept.count >= kKeptChannels) {
        ::operator delete(p);
        return;
    }
    if (!kept.registered) [[unlikely]]
        keepFirst(kept, p);
    else
        keep(kept, p);
}

ChannelImpl::ChannelImpl(Client sender, uint64_t header, Engine& engine, ResultsHandlers& resultsHandlers,
                         InterruptionsHandler& interruptions, std::shared_ptr<Extensions> extensions)
    : client_(std::move(sender)), engine_(&engine), resultsHandlers_(&resultsHandlers), interruptions_(&interruptions),
      header_(header), extensions_(std::move(extensions))
{
}

// Reached from AddRef, where the exchange on holdsEngine_ lets one caller through; the destructor
// gives that single reference back.
void ChannelImpl::HoldEngine() { engine_->AddRef(); }

ChannelImpl::~ChannelImpl()
{
    if (Header::type(header_) == kMessageRequest) {
        int id = Header::id(header_);
        // Done whether or not the engine has stopped, unlike the end of answers below, which a
        // stopped engine no longer gets.
        interruptions_->Remove(id, client_);
        if (!engine_->IsStopped()) {
            unsigned long long end = toHeader(true, id, kMessageEndOfAnswers);
            Binary empty;
            if (client_.IsUser())
                engine_->MonitorSend(client_, end, empty);
            engine_->PushOutput(client_, end, empty, nullptr);
        }
    }
    // Gives back the references that Chain took.
    for (InterruptionImpl* interruption : chained_)
        interruption->Release();
    extensions_.reset();
    {
        // The sender is destroyed here, as extensions_ was just above, because the members' own
        // destructors run after this body, when the Release below may already have ended the
        // engine.
        Client sender = std::move(client_);
    }
    // Last: this may be what keeps the engine alive.
    if (holdsEngine_.load(std::memory_order_acquire))
        engine_->Release();
}

Result ChannelImpl::CanAnswer() const
{
    return engine_->IsStopped() || client_.IsClosed() ? E_FAIL : S_OK;
}

// Example: a received request with id 7 gives an answer with id 7, and a received answer with id 7
// gives a follow-up request with id 7. Other messages get a header without an id.
uint64_t ChannelImpl::AnswerHeader(Binary const& payload)
{
    bool binary = isBinary(payload);
    int id = Header::id(header_);
    switch (Header::type(header_)) {
    case kMessageRequest:
        return toHeader(binary, id, kMessageAnswer);
    case kMessageAnswer:
        // A follow-up request: its answers and its end come back to the same collector.
        resultsHandlers_->Increment(id);
        return toHeader(binary, id, kMessageRequest);
    default:
        return toHeader(binary);
    }
}

Result ChannelImpl::AnswerBinary(Binary const& payload)
{
    // Checked before AnswerHeader, which raises the collector's count when an answer is being
    // answered; a refused send must not raise it.
    if (failed(CanAnswer()))
        return E_FAIL;
    unsigned long long header = AnswerHeader(payload);
    if (client_.IsUser())
        engine_->MonitorSend(client_, header, payload);
    engine_->PushOutput(client_, header, payload, extensions_);
    return S_OK;
}

// Chooses the header as AnswerBinary does, but the payload enters this engine's own input for
// results instead of going out to the client.
Result ChannelImpl::PushFrontInput(Results* results, Binary const& payload)
{
    if (failed(CanAnswer()))
        return E_FAIL;
    unsigned long long header = AnswerHeader(payload);
    if (client_.IsUser())
        engine_->MonitorSend(client_, header, payload);
    return engine_->PushFrontInput(client_, results, header, payload) ? S_OK : E_FAIL;
}

Result ChannelImpl::Reject(VEXUnicodeString const* reason)
{
    // A sender already rejected gives E_FAIL and no second clientRejected input.
    if (client_.IsRejected())
        return E_FAIL;
    // With a stopped engine or a closed sender the notice is skipped, yet the sender is still
    // marked as rejected and the result is S_OK.
    if (!engine_->IsStopped() && !client_.IsClosed()) {
        JSON::JOStream notice;
        notice.Add("_", "clientRejected");
        if (reason && !reason->IsEmpty())
            notice.Add("reason", *reason);
        client_.Serialize(notice);
        engine_->PushInput(notice.ToMessage());
    }
    client_.Reject();
    return S_OK;
}

void ChannelImpl::Interrupt(uint8_t reason)
{
    // The same mutex as in Chain: an interruption is either in chained_ before this loop or finds
    // interrupted_ set. Without it, one could be added between the loop and the store and miss the
    // interruption.
    std::lock_guard lock(mutex_);
    for (InterruptionImpl* interruption : chained_)
        interruption->Interrupt();
    interrupted_.store(true);
    interruptedReason_.store(reason);
}

bool ChannelImpl::IsInterrupted()
{
    // The hypervisor's stop is noticed when someone asks. The call also reaches the chained
    // interruptions, and reason 2 replaces an earlier 1.
    if (engine_->IsHypervisorStopping())
        Interrupt(kHypervisorStopping);
    return interrupted_.load();
}

Interruption ChannelImpl::GetChainedInterrupt()
{
    return Interruption(new InterruptionImpl(this));
}

void ChannelImpl::Chain(InterruptionImpl& interruption)
{
    std::lock_guard lock(mutex_);
    if (interrupted_.load()) {
        // Too late for the list: it is interrupted at once and no reference is kept.
        interruption.Interrupt();
        return;
    }
    interruption.AddRef();
    chained_.push_back(&interruption);
}

ChannelId ChannelImpl::GetId() const
{
    return ChannelId(*engine_, client_.Get());
}

ChannelInfos ChannelImpl::GetInfos() const
{
    ConnectionInfos const* infos = client_.GetConnectionInfos();
    return infos ? ChannelInfos(*infos) : ChannelInfos();
}

NodeId ChannelImpl::ToNodeId() const
{
    return NodeId(*engine_, client_);
}

int ChannelImpl::GetStatus() const
{
    if (engine_->IsStopped() || !client_.IsValid())
        return 2;
    return client_.IsClosed() ? 2 : 1;
}

Result ChannelImpl::GetCredentials(Credentials& credentials) const
{
    ConnectionInfos* infos = client_.GetConnectionInfos();
    // Without a keyfort URL there are no credentials to give, and the caller's object is left
    // untouched.
    if (!infos || infos->KeyfortURL().empty())
        return E_FAIL;
    credentials = Credentials(*infos);
    return S_OK;
}

TraceContext const& ChannelImpl::GetTraceContext() const
{
    // The reference may point into extensions_, so it must not be used after the channel is gone.
    return extensions_ ? extensions_->traceContext : TraceContext::none;
}

uint64_t ChannelImpl::StealHeader()
{
    return std::exchange(header_, 0);
}

Channel::Channel(Channel const& other) : impl_(other.impl_)
{
    if (impl_)
        impl_->AddRef();
}

Channel& Channel::operator=(Channel const& other)
{
    // The new reference is taken before the old one is dropped. In a self-assignment with count 1,
    // the count goes to 2 and back to 1; the other order would delete the object still in use.
    if (other.impl_)
        other.impl_->AddRef();
    ChannelImpl* old = std::exchange(impl_, other.impl_);
    if (old && old->Release())
        delete old;
    return *this;
}

Channel::~Channel()
{
    if (impl_ && impl_->Release())
        delete impl_;
}

Result Channel::AnswerBinary(Binary const& payload) const
{
    return impl_ ? impl_->AnswerBinary(payload) : E_FAIL;
}

Result Channel::AnswerText(Message const& text) const
{
    return impl_ ? impl_->AnswerBinary(text.AsBinary()) : E_FAIL;
}

Result Channel::PushFrontInput(Results* results, Binary const& payload) const
{
    return impl_ ? impl_->PushFrontInput(results, payload) : E_FAIL;
}

Result Channel::Reject() const
{
    return impl_ ? impl_->Reject(nullptr) : E_FAIL;
}

Result Channel::Reject(VEXUnicodeString const& reason) const
{
    return impl_ ? impl_->Reject(&reason) : E_FAIL;
}

Result Channel::GetCredentials(Credentials& credentials) const
{
    return impl_ ? impl_->GetCredentials(credentials) : E_FAIL;
}

bool Channel::IsInterrupted() const
{
    return impl_ && impl_->IsInterrupted();
}

int Channel::GetInterruptedReason() const
{
    return impl_ ? impl_->GetInterruptedReason() : ChannelImpl::kNotInterrupted;
}

Interruption Channel::GetChainedInterrupt() const
{
    return impl_ ? impl_->GetChainedInterrupt() : Interruption();
}

ChannelId Channel::GetId() const
{
    return impl_ ? impl_->GetId() : ChannelId();
}

ChannelInfos Channel::GetInfos() const
{
    return impl_ ? impl_->GetInfos() : ChannelInfos();
}

NodeId Channel::ToNodeId() const
{
    return impl_ ? impl_->ToNodeId() : NodeId();
}

int Channel::GetStatus() const
{
    return impl_ ? impl_->GetStatus() : 2;
}

bool Channel::IsWebSocket() const
{
    return impl_ && impl_->IsWebSocket();
}

TraceContext const& Channel::GetTraceContext() const
{
    return impl_ ? impl_->GetTraceContext() : TraceContext::none;
}

bool Channel::operator<(Channel const& other) const
{
    // Order and equality go by engine and client identifier, so channels of two different messages
    // from the same sender compare equal.
    return GetId() < other.GetId();
}

bool Channel::operator==(Channel const& other) const
{
    return GetId() == other.GetId();
}

} // namespace ZOK
