// The links of one node record to the records it is connected with, and which kinds of
// listener its node has opened or been asked for. A link is made on both records when the
// hypervisor brokers a channel (the listener's link may wait to tell the connector where
// to connect until the listener reports), and removed from both when either node leaves.
// Links open a usage session for pools whose usage is counted and close it with them.
//
// Thread safety: none; the hypervisor's compute thread alone uses it.
// Invariant: at most one link per peer is made by Send; peers are not owned, and every
// record removes its links from its peers before it goes.
#pragma once

#include "ZOKConnectionInfos.h"
#include "ZOKConnectionType.h"

#include <array>
#include <memory>
#include <set>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class GraphNode;
class HypervisorInterpreter;
class HypervisorSettingsImpl;

// The kind's name in client graphs; null for ConnectionType::None.
char const* connectionTypeName(ConnectionType type);

struct Adjacency {
    GraphNode* peer;
    std::unique_ptr<ConnectionInfos> infos; // on whose behalf the link was made; none
    double sessionStart;                    // seconds; 0: no usage session open
    ConnectionType type;
    bool pendingConnect; // the peer is told "connect!" once the owner listens in type
};

class Adjacencies {
public:
    // Links connector peer to owner, which listens: asks owner to listen unless it does
    // or was asked already (a distant owner is asked for every connector), tells peer where
    // to connect once owner listens, and links both ways.
    void Send(HypervisorSettingsImpl& settings, GraphNode& owner, GraphNode& peer, ConnectionType type);
    // owner now listens in type: the connectors that waited are told "connect!".
    void Listening(GraphNode& owner, ConnectionType type);
    // settings, when given, count a session for a local peer of a pool with usage.
    void ClientAdded(HypervisorSettingsImpl* settings, GraphNode& peer, ConnectionInfos const* infos, ConnectionType type,
                     bool pending);
    // The first link to peer, with its session closed (when settings are given).
    void ClientRemoved(HypervisorSettingsImpl* settings, GraphNode const& peer);
    // owner is gone: every peer learns it, every session closes, no link remains.
    void ClientRemoved(HypervisorSettingsImpl* settings, GraphNode& owner, HypervisorInterpreter& interpreter);
    bool Contains(GraphNode const& peer) const;
    // False when a link to peer was made on behalf of an identity that neither node has
    // or that differs from either node's.
    bool IsCompatible(GraphNode const& owner, GraphNode const& peer) const;
    // One item per linked peer (in link order) with its kind, whether it still waits for
    // the owner's listener, and its full form; each listed peer leaves others.
    void ClientGraph(std::vector<JSON::JOStream>& items, std::set<unsigned long long>& others,
                     bool skipInternal) const;

    bool IsListening(ConnectionType type) const { return listening_[index(type)]; }
    bool IsListenSent(ConnectionType type) const { return listenSent_[index(type)]; }
    std::vector<Adjacency> const& Links() const { return links_; }

private:
    // None has a slot too, never set: it is no listener kind.
    static size_t index(ConnectionType type) { return static_cast<size_t>(type) <= 4 ? static_cast<size_t>(type) : 4; }
    static void DelSession(HypervisorSettingsImpl* settings, Adjacency& link);

    std::vector<Adjacency> links_; // in the order they were made
    std::array<bool, 5> listening_{};
    std::array<bool, 5> listenSent_{}; // "listen?" sent, or not needed
};

} // namespace ZOK
