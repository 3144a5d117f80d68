// The shared record behind NodeId: status, the peer's client, the messages held while
// the peer is not known yet, and the status-change callback.
#pragma once

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKNodeId.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZOK {

class BinaryWriter;
class NodePoolImpl;
class SelectOptions;
class SendOptions;

class NodeIdImpl {
public:
    // Closed, no engine, empty client.
    NodeIdImpl();
    // Connected to a known peer.
    NodeIdImpl(Engine& engine, Client const& client);
    // Pending for a selection through pool (may be null): an empty client bound to the
    // pool, and the callback of the application's previous handle.
    NodeIdImpl(Engine& engine, NodePoolImpl* pool, NodeId const& previous);
    NodeIdImpl(NodeIdImpl const&) = delete;
    NodeIdImpl& operator=(NodeIdImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The last release deletes this.
    void Release();

    // Queues or holds one message. Fails when sender is given and is not this handle's
    // engine, and when the handle is closed.
    bool Send(uint64_t header, Binary const& payload, Engine const* sender, SendOptions const& options);
    // Mutex held by the caller.
    bool DoSend(uint64_t header, Binary const& payload, bool monitorPending, SendOptions const& options);
    // For monitoring records, which are never recorded themselves.
    bool NoMonitorSend(uint64_t header, Binary const& payload);

    // The "id?" question of a selection, to the hypervisor link.
    void SendId(Client const& link, std::string const& poolName, SelectOptions const& options);
    // The peer is known: what was held goes out first, in order.
    void SetId(Client const& client);
    // Drops what is held and asks the pool object to end the selection; E_FAIL for a
    // handle that is not valid. Without argument, with the last close's reduced choice.
    Result Close(bool reduced);
    Result Close() { return Close(reducedClose_.load()); }
    // The pool object's unique name for this handle; empty when invalid or poolless.
    std::string GetUniqueName() const;
    // Pool information and the client identifier of a connected handle.
    Result Serialize(BinaryWriter& writer) const;

    void Invalidate();
    void Validate(Engine* engine);
    // Lets monitoring record the held messages it has not seen yet.
    void Monitor();

    bool IsValid() const;
    int GetStatus() const;
    int GetStatusNoLock() const;
    bool IsEqual(Client const& client) const;
    // The sender is the peer this identifier names.
    bool IsAnsweredBy(Client const& sender) const;
    ChannelId ToChannelId() const;

    // Tells the callback (outside the lock); a handle that is closed now tells it once.
    void OnStatusChange(StringView const& text);
    // Refused (E_FAIL) while the handle is valid.
    Result OnStatusChange(StatusChangeCallback const& callback);
    StatusChangeCallback GetOnStatusChange() const;
    Result UnregisterOnStatusChange();

    Engine* GetEngine() const;
    Client GetClient() const;
    bool IsReducedClose() const { return reducedClose_.load(); }
    // Messages held while pending.
    size_t CachedCount() const;

private:
    struct CacheEntry {
        unsigned long long header;
        Binary payload;
        std::shared_ptr<Extensions> extensions;
        bool monitorPending;
    };

    ~NodeIdImpl();
    int EffectiveStatus() const;
    // Holds a reference on the engine it sends through, as channels do: a handle kept
    // past its node is harmless. Mutex held (or no other holder yet).
    void SetEngine(Engine* engine);

    std::atomic<int32_t> refCount_{1};
    std::atomic<int32_t> status_;
    std::atomic<bool> reducedClose_{false};
    Engine* engine_ = nullptr;
    Client client_;
    mutable std::mutex mutex_;
    std::vector<CacheEntry> cache_;
    StatusChangeCallback onStatusChange_;
};

} // namespace ZOK
