/*
 * Keeps the shared state behind node handles: an engine reference, the client that addresses the
 * peer, a status and a cache of unsent messages. An id built from a pool starts pending, and its
 * sends are cached until SetId supplies the client, pushes the cache to the engine in order and
 * marks the id connected. Close and Invalidate drop the cache and end sending; Validate makes the
 * id pending again under a given engine. NodeId handles share one NodeIdImpl by reference count,
 * and its mutex guards that state.
 */
#include "ZOKNodeIdImpl.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKChannelId.h"
#include "ZOKEngine.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"

#include <atomic>
#include <utility>

namespace ZOK {

NodeIdImpl::NodeIdImpl() : status_(kNodeIdClosed) {}

NodeIdImpl::NodeIdImpl(Engine& engine, Client const& client) : status_(kNodeIdConnected), client_(client)
{
    SetEngine(&engine);
}

// Carries the previous id's status callback over, so its subscriber also hears about this one.
// Only the pool is known yet; the peer's identifier comes later through SetId.
NodeIdImpl::NodeIdImpl(Engine& engine, NodePoolImpl* pool, NodeId const& previous)
    : status_(kNodeIdPending), onStatusChange_(previous.GetOnStatusChange())
{
    SetEngine(&engine);
    client_.SetPool(pool);
}

NodeIdImpl::~NodeIdImpl() { SetEngine(nullptr); }

void NodeIdImpl::SetEngine(Engine* engine)
{
    // The new engine gains its reference before the old one loses its own, so setting the same
    // engine again cannot end it in between.
    if (engine)
        engine->AddRef();
    if (Engine* old = std::exchange(engine_, engine))
        old->Release();
}

void NodeIdImpl::Release()
{
    // Acquire-release ordering lets the thread that drops the last reference see the other
    // holders' writes before it deletes.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Expects mutex_ to be held. The stored status alone is not enough: an id stored as connected
// still reads as closed once its engine is gone or stopped, or its client is closed.
int NodeIdImpl::EffectiveStatus() const
{
    if (!engine_ || engine_->IsStopped())
        return kNodeIdClosed;
    int status = status_.load();
    if (status == kNodeIdConnected && client_.IsClosed())
        return kNodeIdClosed;
    return status;
}

bool NodeIdImpl::Send(uint64_t header, Binary const& payload, Engine const* sender, SendOptions const& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A null sender skips this check; a sender from another engine is refused.
    if (sender && sender != engine_)
        return false;
    // Without an engine DoSend sees a closed status, so this returns false and caches nothing.
    if (!engine_)
        return DoSend(header, payload, true, options);
    unsigned long long stamped = header;
    // A message the engine did not record is flagged, so that Monitor can offer it again while it
    // is still cached.
    bool recorded = engine_->MonitorSend(client_, stamped, payload);
    return DoSend(stamped, payload, !recorded, options);
}

// Expects mutex_ to be held, which keeps messages in order against SetId. True means pushed or
// cached, not delivered: a pending id holds the message until SetId, and Close or Invalidate may
// still discard it.
bool NodeIdImpl::DoSend(uint64_t header, Binary const& payload, bool monitorPending, SendOptions const& options)
{
    int status = EffectiveStatus();
    if (status == kNodeIdClosed)
        return false;
    std::shared_ptr<Extensions> extensions;
    if (!options.traceContext.IsNone())
        extensions = std::make_shared<Extensions>(options.traceContext);
    if (status == kNodeIdConnected)
        engine_->PushOutput(client_, header, payload, std::move(extensions));
    else
        cache_.push_back({header, payload, std::move(extensions), monitorPending});
    return true;
}

// The entry is cached with its flag off, so a later Monitor call passes over it.
bool NodeIdImpl::NoMonitorSend(uint64_t header, Binary const& payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return DoSend(header, payload, false, SendOptions());
}

void NodeIdImpl::SetId(Client const& client)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = client;
    // Still under the lock, so that no later send overtakes what was held.
    if (engine_)
        for (CacheEntry& entry : cache_)
            engine_->PushOutput(client_, entry.header, entry.payload, std::move(entry.extensions));
    cache_.clear();
    status_.store(kNodeIdConnected);
}

// Detaches the id from its engine. Later sends fail until Validate supplies an engine again.
void NodeIdImpl::Invalidate()
{
    Engine* old = nullptr;
    std::vector<CacheEntry> dropped;
    Client client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(engine_, nullptr);
        client = client_;
        client_ = Client();
        dropped.swap(cache_);
        status_.store(kNodeIdClosed);
    }
    // Outside the lock: the last reference may end the engine, which joins threads.
    if (old)
        old->Release();
}

void NodeIdImpl::Validate(Engine* engine)
{
    std::lock_guard<std::mutex> lock(mutex_);
    SetEngine(engine);
    status_.store(kNodeIdPending);
}

void NodeIdImpl::SendId(Client const& link, std::string const& poolName, SelectOptions const& options)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine_)
        return;
    JSON::JOStream question;
    question.Add("_", "id?");
    question.Add("pool", StringView(poolName));
    Constraint::Serialize(options.criterion, question);
    // WebSocket links never get this field, even when connection infos were asked for.
    if (options.infos.GetConnectionInfos() && !link.IsWebSocket())
        question.Add("onBehalf", options.infos.OnBehalfStream());
    engine_->SendText(link, question.ToMessage(), SendOptions(-1, Interruption::none, options.traceContext));
}

// Marks the id closed locally, then has the pool carry out the close. A second call finds the
// status closed, leaves pool null and returns E_FAIL.
Result NodeIdImpl::Close(bool reduced)
{
    JSON::JOStream command;
    command.Add("_", "closeId");
    if (reduced)
        command.Add("reduced", true);
    NodePoolImpl* pool = nullptr;
    Client client;
    std::vector<CacheEntry> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int status = EffectiveStatus();
        if (status != kNodeIdClosed) {
            pool = client_.GetPool();
            client = client_;
        }
        dropped.swap(cache_);
        status_.store(kNodeIdClosed);
        reducedClose_.store(reduced);
    }
    // Called after the lock is released, since the pool receives this object and its locking
    // methods would deadlock on a held mutex_.
    return pool ? pool->CloseId(this, client, command) : E_FAIL;
}

std::string NodeIdImpl::GetUniqueName() const
{
    NodePoolImpl* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (EffectiveStatus() == kNodeIdClosed)
            return {};
        pool = client_.GetPool();
    }
    return pool ? pool->GetUniqueName(this) : std::string();
}

// Only a connected id can be written; a pending one fails because its peer has no identifier yet.
// Both checks come before the first write, so these failures leave the writer untouched.
Result NodeIdImpl::Serialize(BinaryWriter& writer) const
{
    NodePoolImpl* pool = nullptr;
    unsigned long long id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!engine_ || engine_->IsStopped() || status_.load() != kNodeIdConnected || client_.IsClosed())
            return E_FAIL;
        pool = client_.GetPool();
        id = client_.Get();
    }
    if (!pool)
        return E_FAIL;
    pool->WriteHypervisorInfo(writer);
    return ClientId::Serialize(writer, id);
}

// Offers flagged messages to the engine's monitoring. It reaches only what is still cached, so it
// has to run before SetId empties the cache. Clearing the flag keeps a second call from recording
// a message twice.
void NodeIdImpl::Monitor()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (CacheEntry& entry : cache_) {
        if (entry.monitorPending && engine_)
            engine_->MonitorSend(client_, entry.header, entry.payload);
        entry.monitorPending = false;
    }
}

bool NodeIdImpl::IsValid() const
{
    int status = GetStatus();
    return status == kNodeIdPending || status == kNodeIdConnected;
}

int NodeIdImpl::GetStatus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return EffectiveStatus();
}

// For callers that already hold mutex_; GetStatus would lock it a second time.
int NodeIdImpl::GetStatusNoLock() const { return EffectiveStatus(); }

bool NodeIdImpl::IsEqual(Client const& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_ == client;
}

bool NodeIdImpl::IsAnsweredBy(Client const& sender) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The record the request went out on: peers not yet named all hold (0, 0), and a
    // peer's identifier may be claimed again once it is gone. The hypervisor link is one
    // peer whatever record carries it.
    return client_ == sender || (client_.IsHypervisor() && sender.IsHypervisor());
}

// Keeps only the peer bits of the client's identifier. After Invalidate there is no engine, so the
// result is a default ChannelId.
ChannelId NodeIdImpl::ToChannelId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!engine_)
        return ChannelId();
    return ChannelId(*engine_, client_.Get() & ClientId::kPeerBits);
}

// Runs the callback from a copy and outside the lock, so it may call back into this id.
void NodeIdImpl::OnStatusChange(StringView const& text)
{
    StatusChangeCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = onStatusChange_;
        // A closed id notifies its callback one last time. Clearing it before the call means a
        // callback registered from inside that call is kept.
        if (EffectiveStatus() == kNodeIdClosed)
            onStatusChange_ = nullptr;
    }
    if (callback)
        callback(NodeId(this), text);
}

// A callback can be set only while the id is closed; on a pending or connected id this fails and
// the existing one stays.
Result NodeIdImpl::OnStatusChange(StatusChangeCallback const& callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (EffectiveStatus() != kNodeIdClosed)
        return E_FAIL;
    onStatusChange_ = callback;
    return S_OK;
}

StatusChangeCallback NodeIdImpl::GetOnStatusChange() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return onStatusChange_;
}

Result NodeIdImpl::UnregisterOnStatusChange()
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStatusChange_ = nullptr;
    return S_OK;
}

// The pointer comes without a reference of its own, and is null after Invalidate.
Engine* NodeIdImpl::GetEngine() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_;
}

Client NodeIdImpl::GetClient() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

size_t NodeIdImpl::CachedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_.size();
}

NodeId::NodeId() : impl_(new NodeIdImpl()) {}

NodeId::NodeId(Engine& engine, Client const& client) : impl_(new NodeIdImpl(engine, client)) {}

// A new NodeIdImpl already counts the reference this handle will release; an existing one needs
// another.
NodeId::NodeId(NodeIdImpl* impl) : impl_(impl ? impl : new NodeIdImpl())
{
    if (impl)
        impl->AddRef();
}

NodeId::NodeId(NodeId const& other) noexcept : impl_(other.impl_) { impl_->AddRef(); }

NodeId& NodeId::operator=(NodeId const& other) noexcept
{
    NodeIdImpl* impl = other.impl_;
    // Taken before the exchange so that self-assignment works: a count of 1 goes to 2 and back to
    // 1, never to 0.
    impl->AddRef();
    // One exchange: two threads assigning one handle each release what they replaced.
    std::atomic_ref<NodeIdImpl*>(impl_).exchange(impl)->Release();
    return *this;
}

NodeId::~NodeId() { impl_->Release(); }

int NodeId::GetStatus() const { return impl_->GetStatus(); }

ChannelId NodeId::ToChannelId() const { return impl_->ToChannelId(); }

Result NodeId::OnStatusChange(UnicodeStatusChangeCallback const& callback)
{
    // An empty callback is passed on as empty, because a lambda wrapped around it would count as
    // set and be called.
    if (!callback)
        return impl_->OnStatusChange(StatusChangeCallback());
    return impl_->OnStatusChange(
        [callback](NodeId const& id, StringView const& text) { callback(id, text.ToUnicode()); });
}

Result NodeId::OnStatusChange(StatusChangeCallback const& callback) { return impl_->OnStatusChange(callback); }

StatusChangeCallback NodeId::GetOnStatusChange() const { return impl_->GetOnStatusChange(); }

Result NodeId::UnregisterOnStatusChange() const { return impl_->UnregisterOnStatusChange(); }

std::string NodeId::GetUniqueName() const { return impl_->GetUniqueName(); }

Result NodeId::Close() { return impl_->Close(false); }

Result NodeId::CloseWithReducedTimeout() { return impl_->Close(true); }

// Each side locks only while producing its ChannelId, so comparing a handle with itself does not
// lock one mutex twice.
bool NodeId::operator<(NodeId const& other) const { return ToChannelId() < other.ToChannelId(); }

bool NodeId::operator==(NodeId const& other) const { return ToChannelId() == other.ToChannelId(); }

bool NodeId::operator==(ChannelId const& other) const { return ToChannelId() == other; }

// The binary reader and writer carry node identifiers through the node that reads them.
Result BinaryReader::ReadNodeId(NodeId& id, Node& node)
{
    NodeImpl* impl = node.GetImpl();
    // A node without an implementation gives E_FAIL, as does a failed read.
    return impl && impl->UnserializeNodeId(*this, id) ? S_OK : E_FAIL;
}

Result BinaryWriter::WriteNodeId(NodeId const& id) { return getImpl(id)->Serialize(*this); }

} // namespace ZOK
