// The peers of one engine, in the order they were added; each I/O step reads every
// one of them whose transport may have work (a socket once it has bytes or its end).
#pragma once

#include "ZOKClient.h"
#include "ZOKWaitSources.h"

#include <functional>
#include <mutex>
#include <vector>

namespace ZOK {

class ChannelId;
class Engine;
class IPC;
class Binary;
class Multiplexer;
class NodeImpl;
class NodeInterpreter;
class NodePoolImpl;

class EngineState;

// The I/O loop of the engine that lists a client, for what another thread asks of the
// client's transport (a ping) and for the descriptors the transport closes; cut when
// that engine's client list goes.
class WakeLink final : public DescriptorSet {
public:
    explicit WakeLink(EngineState* state) : state_(state) {}
    void Wake();
    // EngineState::Retire while the loop is there; false, the caller deletes.
    bool Retire(IPC* transport);
    // EngineState::Forget while the loop is there.
    void Forget(int fd) override;
    void Cut();

private:
    std::mutex mutex_;
    EngineState* state_;
};

class Clients {
public:
    Clients() = default;
    ~Clients();
    Clients(Clients const&) = delete;
    Clients& operator=(Clients const&) = delete;

    void Add(Client const& client);
    // An accepted peer: identifier (0, 0) until its "setPool" names it.
    Client Add(IPC* transport);
    // Every entry that is this record.
    void Remove(Client const& client);
    // The first client with that identifier, else an empty client.
    Client Find(unsigned long long id) const;
    // sender's own claim in "setPool" (Client::PeerClaim), refused as well in the range of
    // the peers a node reaches by URL and while another open client holds that identifier
    // (its top 8 bits aside): checked and taken as one.
    bool SetFromPeer(Client const& sender, JSON::JIStream const& json) const;
    // Closes every client and empties the list.
    void Close();
    // I/O thread.
    void Listen(Engine& engine, NodeInterpreter& interpreter);
    // Adds the descriptor of every open client's transport to the sources' handles, each
    // under the owner that its entry got when it was added; polled is set when one of
    // them can only be polled. writable: the descriptors of streams that hold bytes or
    // refused an output, to be waited on for room (a refusing stream without one makes
    // polled true); refusing counts the listed clients marked as refusing.
    void GetPollHandles(WaitSources& sources, size_t* refusing = nullptr) const;
    // state is woken by every Add, so that a waiting loop watches the new transport, and
    // by a ping asked of a listed client. Set before the first Add.
    void SetWake(EngineState* state);
    // For every client that still expects it: clears the flag and calls
    // onDisconnect with the channel identifier (engine, client identifier).
    void DisconnectCallback(Engine& engine, std::function<void(ChannelId const&)> const& onDisconnect);
    bool AreOtherClientsConnected(Client const& self, int ownId) const;
    // Every client is the hypervisor link or may be let go.
    bool CanClose() const;
    Client GetClientFromPool(NodePoolImpl* pool) const;
    // For callers that already hold the list's mutex.
    Client GetClientFromPoolNoLock(NodePoolImpl* pool) const;
    // A request to every client of pool that has an identifier and is not node itself;
    // the single sends' results are not looked at.
    void Broadcast(NodeImpl& node, NodePoolImpl* pool, Binary const& payload, Multiplexer& multiplexer) const;

    // Recursive: the transports' reads and the interpreter's ClientClosed run
    // under it and may look clients up again.
    std::recursive_mutex& Mutex() const { return mutex_; }

private:
    mutable std::recursive_mutex mutex_;
    std::vector<Client> clients_;
    // Beside each entry, its owner in the wait's sources: a number of its own for every
    // Add, so that a descriptor number reused by a new client is told from the old one's.
    std::vector<uint64_t> owners_;
    uint64_t lastOwner_ = 0;
    // Given to every added transport's Register; no transport uses it.
    int32_t const registration_ = -1;
    EngineState* wake_ = nullptr;
    std::shared_ptr<WakeLink> link_;
};

} // namespace ZOK
