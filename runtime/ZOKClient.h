// One peer of an engine (another node, the hypervisor link, a web client, or the
// engine itself) and the 64-bit identifier that names it.
#pragma once

#include "ZOKResult.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class BinaryWriter;
class Client;
class ConnectionInfos;
class Engine;
class EngineState;
class WakeLink;
class IPC;
class NodeInterpreter;
class NodePoolImpl;
class Output;

// Bits 32-55: hypervisor identifier; 56-63: the node's generation of it (never
// carried in the JSON and binary forms). Low word, signed: -1 invalid, -2 the
// hypervisor link, -3 internal, 0 and above a user peer.
struct ClientId {
    static constexpr int kInvalid = -1;
    static constexpr int kHypervisor = -2;
    static constexpr int kInternal = -3;
    // The widest hypervisor number: the 8 bits above it are the node's own.
    static constexpr long long kMaxHypervisorId = 0xFFFFFF;

    static unsigned long long From(int hypervisorId, int id)
    {
        return (static_cast<unsigned long long>(static_cast<uint32_t>(hypervisorId)) << 32) |
               static_cast<uint32_t>(id);
    }
    // "hypervisorId" and "id".
    static unsigned long long From(JSON::JIStream const& json);
    // The client's high word, "id" in the low word.
    static unsigned long long From(JSON::JIStream const& json, Client const& client);
    static bool Exist(JSON::JIStream const& json);
    // All but the top 8 bits, which count the node's reconnections: the same peer
    // whatever they hold.
    static constexpr unsigned long long kPeerBits = 0x00FFFFFFFFFFFFFFull;
    static bool SamePeer(unsigned long long a, unsigned long long b) { return ((a ^ b) & kPeerBits) == 0; }
    static int GetId(unsigned long long id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }
    static int GetHypervisorId(unsigned long long id) { return static_cast<int>((id >> 32) & 0xFFFFFF); }
    // The identifiers a peer may not claim for itself: every negative low word
    // (invalid, the hypervisor link, internal and the unnamed ones below), so a
    // peer is always a user.
    static bool IsReserved(unsigned long long id) { return GetId(id) < 0; }
    // 8 bytes: masked high word, then low word, both 32-bit little-endian.
    static Result Serialize(BinaryWriter& writer, unsigned long long id);
    static void Serialize(JSON::JOStream& json, unsigned long long id);
};

class ClientImpl {
public:
    static constexpr int32_t kOpen = 0;
    static constexpr int32_t kClosed = 1;
    static constexpr int32_t kRejected = 2;

    // Closed, (0, -1), no transport.
    ClientImpl();
    // Open; owns the transport (null allowed).
    ClientImpl(unsigned long long id, IPC* transport);
    ClientImpl(ClientImpl const&) = delete;
    ClientImpl& operator=(ClientImpl const&) = delete;
    ~ClientImpl();

    void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
    // True when this was the last reference; the caller deletes.
    bool Release() { return refCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    bool Release(int32_t n) { return refCount.fetch_sub(n, std::memory_order_acq_rel) == n; }

    void Close();
    bool IsClosed() const { return state.load() != kOpen; }
    void Reject();
    bool IsRejected() const { return state.load() == kRejected; }
    bool IsEqual(unsigned long long id) const { return identifier.load() == id; }
    bool IsHypervisor() const { return ClientId::GetId(identifier.load()) == ClientId::kHypervisor; }
    bool IsValid() const { return ClientId::GetId(identifier.load()) != ClientId::kInvalid; }
    bool IsUser() const { return ClientId::GetId(identifier.load()) >= 0; }
    bool IsInternal() const { return ClientId::GetId(identifier.load()) == ClientId::kInternal; }
    bool IsFromHypervisor(Client const& other) const;
    bool IsLocal() const;
    bool IsWebSocket() const;
    unsigned long long Get() const { return identifier.load(); }
    void Set(unsigned long long id) { identifier.store(id); }
    void Serialize(JSON::JOStream& json) const;
    void Swap(IPC* transport);
    void SetIP(std::string const& ip);
    std::string GetIP() const;
    void Ping();
    double LastPong() const;
    void Register(int handle);
    int GetSocketHandle() const;
    bool Send(Output& output);
    uint64_t Unsent() const { return unsent.load(std::memory_order_relaxed); }
    void SetSlow() { slow.store(true, std::memory_order_relaxed); }
    bool Listen(Engine& engine, NodeInterpreter& interpreter, Client const& self);
    // The client holds a reference on its pool: readers on other threads that hold the
    // client may use it.
    void SetPool(NodePoolImpl* p);
    NodePoolImpl* GetPool() const { return pool.load(); }
    // Only a peer the hypervisor brokered takes balanced messages: a stranger that names
    // itself into the pool is no node of it.
    bool CanUseForBalancing() const { return !IsClosed() && forBalancing.load() == 0 && brokered.load(); }
    void SetForBalancing(int value) { forBalancing.store(value); }
    bool MustBeGranted() const { return IsWebSocket() && !granted; }
    bool HasBeenGranted() const { return granted; }
    void PrepareGranting(ConnectionInfos* infos);
    void Grant() { granted = true; }
    void Grant(ConnectionInfos* infos);
    void Ungrant();
    ConnectionInfos* GetConnectionInfos() const { return connectionInfos; }
    void SetDisconnectCallback(bool value) { needDisconnectCallback = value; }
    bool NeedDisconnectCallback() const { return needDisconnectCallback; }
    void SetCanClose() { canClose.store(true); }
    bool CanClose() const { return canClose.load(); }
    void SetBrokered() { brokered.store(true); }
    bool IsBrokered() const { return brokered.load(); }
    bool IsPrivateLink() const;
    bool NeedAuthorizedForMonitoring() const { return granted && !monitoringAuthorized; }
    void AuthorizeMonitoring() { monitoringAuthorized = true; }

    // Every queued message takes and drops a reference, on the sending and the I/O
    // thread: the count has its own cache line, so the fields that they only read do
    // not move with it.
    alignas(64) std::atomic<int32_t> refCount{1};
    // Bytes of the outputs queued for this client and not sent yet (payloads and
    // message headers): added by the sending threads, given back by the I/O thread,
    // on the line that both write anyway.
    std::atomic<uint64_t> unsent{0};
    alignas(64) std::atomic<bool> canClose{false};
    // The node reached this peer for the hypervisor ("connect!"), or the hypervisor
    // announced its arrival: only then may it answer a selection.
    std::atomic<bool> brokered{false};
    bool granted = false;
    bool monitoringAuthorized = false;
    bool needDisconnectCallback = false;
    std::atomic<IPC*> transport{nullptr};
    std::atomic<NodePoolImpl*> pool{nullptr};
    std::atomic<unsigned long long> identifier;
    std::atomic<int32_t> state;
    // The output queue found more unsent than its bound while the stream took no
    // more: the next Listen closes the client as a slow consumer. I/O thread.
    std::atomic<bool> slow{false};
    // The stream's last attempt refused an output: the loop waits for it to take bytes
    // again instead of trying at every step. I/O thread.
    std::atomic<bool> refused{false};
    std::atomic<int32_t> forBalancing{0};
    ConnectionInfos* connectionInfos = nullptr;
    // Set when an engine lists the client.
    std::atomic<std::shared_ptr<WakeLink>> wake;
    // This sender's number in its engine's interruptions, given and read under their
    // mutex only; 0 until its first interrupt or request.
    uint64_t interruptionsSender = 0;

private:
    // True when this call moved the state from expected to desired.
    bool Transition(int32_t expected, int32_t desired);
    // Deletes a transport this client no longer holds, or hands it to the loop that may
    // be watching its descriptor.
    void Dispose(IPC* ipc) const;
};

// Handle on a shared ClientImpl. Equality and order are those of the record,
// not of its identifier. A handle emptied by a move answers every operation as
// a closed client with identifier (0, -1) would.
class Client {
public:
    Client();
    Client(unsigned long long id, IPC* transport);
    // Handles are copied, moved and dropped on every message's path: inline.
    Client(Client const& other) : impl_(other.impl_)
    {
        if (impl_)
            impl_->AddRef();
    }
    Client(Client&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Client& operator=(Client const& other)
    {
        // The new count first: other may be this, or held only through this.
        if (other.impl_)
            other.impl_->AddRef();
        ClientImpl* impl = other.impl_;
        Release();
        impl_ = impl;
        return *this;
    }
    Client& operator=(Client&& other) noexcept
    {
        if (this != &other) {
            Release();
            impl_ = std::exchange(other.impl_, nullptr);
        }
        return *this;
    }
    ~Client() { Release(); }

    static Client Internal();

    bool operator==(Client const& other) const { return impl_ == other.impl_; }
    bool operator!=(Client const& other) const { return impl_ != other.impl_; }
    bool operator<(Client const& other) const;

    void Close() const;
    bool IsClosed() const;
    void Reject() const;
    bool IsRejected() const;
    bool IsEqual(unsigned long long id) const;
    bool IsHypervisor() const;
    bool IsValid() const;
    bool IsUser() const;
    bool IsInternal() const;
    bool IsLocal() const;
    bool IsWebSocket() const;
    unsigned long long Get() const;
    void Set(unsigned long long id) const;
    // A peer's own claim ("setPool"): "hypervisorId" and "id", refused (false,
    // nothing changed) for every negative "id" and a "hypervisorId" outside 24 bits.
    bool SetFromPeer(JSON::JIStream const& json) const;
    // The identifier such a claim names; false when it is refused.
    static bool PeerClaim(JSON::JIStream const& json, unsigned long long& id);
    void Serialize(JSON::JOStream& json) const;
    void Swap(IPC* transport) const;
    void SetIP(std::string const& ip) const;
    std::string GetIP() const;
    void Ping() const;
    double LastPong() const;
    bool Send(Output& output) const;
    // Bytes queued for this client and not sent yet.
    uint64_t Unsent() const;
    bool Listen(Engine& engine, NodeInterpreter& interpreter) const;
    void SetPool(NodePoolImpl* pool) const;
    NodePoolImpl* GetPool() const;
    bool CanUseForBalancing() const;
    void SetForBalancing(int value) const;
    bool IsFromHypervisor(Client const& other) const;
    bool HasBeenGranted() const;
    bool MustBeGranted() const;
    // The client owns infos from here on.
    void PrepareGranting(ConnectionInfos* infos) const;
    void PrepareGranting(std::string const& keyfortUrl) const;
    void Grant() const;
    void Grant(ConnectionInfos* infos) const;
    void Ungrant() const;
    ConnectionInfos* GetConnectionInfos() const;
    void Register(int handle) const;
    int GetSocketHandle() const;
    void SetDisconnectCallback(bool value) const;
    bool NeedDisconnectCallback() const;
    void SetCanClose() const;
    void SetBrokered() const;
    bool IsBrokered() const;
    // Its transport is IPC::IsPrivate.
    bool IsPrivateLink() const;
    bool CanClose() const;
    bool NeedAuthorizedForMonitoring() const;
    void AuthorizeMonitoring() const;

    ClientImpl* GetImpl() const { return impl_; }

    // Counts taken or given back several at once, for handles made or dropped in
    // runs: the count's line then moves between threads once per run.
    static void AddRefs(ClientImpl* impl, int32_t n);
    static void ReleaseRefs(ClientImpl* impl, int32_t n);
    // This becomes the handle of one count that the caller holds on impl.
    void Adopt(ClientImpl* impl);
    // Empties n handles, consecutive ones on one client in one step.
    static void ReleaseMany(Client* const* items, size_t n);

private:
    explicit Client(ClientImpl* impl) : impl_(impl) {}
    void Release()
    {
        if (ClientImpl* old = std::exchange(impl_, nullptr); old && old->Release())
            delete old;
    }

    ClientImpl* impl_;
};

inline ClientImpl* getImpl(Client const& client) { return client.GetImpl(); }

} // namespace ZOK
