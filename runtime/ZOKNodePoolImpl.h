// One node's state for one pool: the selections in flight and done, keyed by the
// uniqueId of their criterion, and the messages given to every node of the pool that
// connects, and the balanced messages that wait for a free node.
//
// Threads: selections come from application threads; answers, time-outs, arrivals and
// departures from the compute thread. The mutex guards the map and the join messages;
// status callbacks run with it released. Lock order: node, pool, node identifier.
// A pool object keeps no reference on its node: it is used only while its node exists.
#pragma once

#include "ZOKBinary.h"
#include "ZOKCriterion.h"
#include "ZOKMessageBalancer.h"
#include "ZOKResult.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class BinaryWriter;
class Client;
class Engine;
class Multiplexer;
class NodeId;
class NodeIdImpl;
class NodeImpl;
class SelectOptions;

class NodePoolImpl {
public:
    // No name, no node.
    NodePoolImpl();
    NodePoolImpl(std::string const& name, NodeImpl* node);
    NodePoolImpl(NodePoolImpl const&) = delete;
    NodePoolImpl& operator=(NodePoolImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The last release closes the pool object and deletes it.
    void Release();

    // E_FAIL without node, on a stopped node, or for an identifier criterion without
    // identifier; the handle is then unchanged.
    Result Select(NodeId& id, SelectOptions const& options);
    // Registers handle unless a selection with that uniqueId exists: false then.
    bool Select(NodeIdImpl* handle, Criterion const& criterion);
    // Takes back a registration whose question could not be sent.
    void Unselect(NodeIdImpl* handle, Criterion const& criterion);
    void SetId(Client const& client, Criterion const& criterion);
    void SelectTimeout(Criterion const& criterion);
    void Disconnect(Criterion const& criterion, Engine& engine);
    void Add(Client& client);
    void Remove(Client const& client);
    Result BroadcastBinary(Binary const& payload, Multiplexer& multiplexer);
    // To the first free node of the pool; with none free, queued and the hypervisor
    // asked for another node ("chooseHypervisor").
    Result SendBinary(std::unique_ptr<BalancerData> data);
    // client is free: it takes the first queued message.
    void PoolPong(Client& client);
    Result ConnectToAll(Binary const& join, Binary const& onDisconnection);
    Result CreateMessageBalancer(MessageBalancer& balancer, BalancerErrorCallback onError);
    size_t QueuedCount() const;
    void Monitor();
    bool HasPending() const;
    Result CloseId(NodeIdImpl const* handle, Client const& client, JSON::JOStream& command);
    void Serialize(JSON::JOStream& out) const;
    void WriteHypervisorInfo(BinaryWriter& writer) const;
    std::string GetUniqueName(NodeIdImpl const* handle) const;
    void StopPending(Client& client, unsigned delayedTimeout);
    // Ends every selection and finishes the queued balanced messages as lost; the
    // callbacks run outside the mutex. Balanced messages sent afterwards are lost at once.
    void Close();
    // The node is going: the pool object may outlive it in handles.
    void Detach();

    std::string const& GetName() const { return name_; }
    // Under the node mutex: only peers' introductions made it, not the application or
    // the hypervisor.
    bool IsPeerMade() const { return peerMade_; }
    void SetPeerMade(bool value) { peerMade_ = value; }
    // Under the node mutex, for a pool of its map: the map's is the only reference (no
    // client record, handle or node identifier holds it).
    bool IsHeldByMapOnly() const { return refCount_.load(std::memory_order_acquire) == 1; }
    NodeImpl* GetNode() const { return node_.load(); }
    size_t SelectionCount() const;

    void SetJoinMessages(Binary const& join, Binary const& onDisconnection);

private:
    using Selections = std::map<Criterion, NodeIdImpl*, Constraint::Comparator>;

    ~NodePoolImpl();
    // The handle of that criterion's selection with one more reference, or null.
    NodeIdImpl* Find(Criterion const& criterion) const;
    // Outside the mutex: invalidates, tells the callback, releases the map's reference.
    void Drop(NodeIdImpl* handle) const;

    std::atomic<int32_t> refCount_{1};
    mutable std::mutex mutex_;
    std::string const name_;
    std::atomic<NodeImpl*> node_;
    Selections selections_;
    std::deque<std::unique_ptr<BalancerData>> balanced_;
    bool closed_ = false;
    bool peerMade_ = false;
    Binary joinMessage_;
    Binary joinDisconnectionMessage_;
};

} // namespace ZOK
