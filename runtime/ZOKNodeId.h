// The application's handle on one peer node. Copies share one reference-counted
// NodeIdImpl; a handle from a selection exists before its peer is known and holds what
// is sent meanwhile.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKResult.h"
#include "ZOKStringView.h"

#include <functional>
#include <string>

namespace ZOK {

class ChannelId;
class Client;
class Engine;
class NodeId;
class NodeIdImpl;

using StatusChangeCallback = std::function<void(NodeId const&, StringView const&)>;
using UnicodeStatusChangeCallback = std::function<void(NodeId const&, VEXUnicodeString const&)>;

// Status values of a node identifier.
inline constexpr int kNodeIdPending = 0;
inline constexpr int kNodeIdConnected = 1;
inline constexpr int kNodeIdClosed = 2;

class NodeId {
public:
    // Closed, bound to no engine.
    NodeId();
    // Connected to a peer that is already known.
    NodeId(Engine& engine, Client const& client);
    // Shares impl (one more reference); null gives a new closed handle.
    explicit NodeId(NodeIdImpl* impl);
    NodeId(NodeId const& other) noexcept;
    NodeId& operator=(NodeId const& other) noexcept;
    ~NodeId();

    // The effective status: pending, connected or closed.
    int GetStatus() const;
    // {engine, client identifier with its top 8 bits cleared}; empty without engine.
    ChannelId ToChannelId() const;
    // The node's unique name and the selecting criterion's uniqueId; empty when invalid.
    std::string GetUniqueName() const;
    // Ends the selection (the peer is told "closeId"); E_FAIL for an invalid handle.
    Result Close();
    Result CloseWithReducedTimeout();

    Result OnStatusChange(UnicodeStatusChangeCallback const& callback);
    Result OnStatusChange(StatusChangeCallback const& callback);
    StatusChangeCallback GetOnStatusChange() const;
    Result UnregisterOnStatusChange() const;

    bool operator<(NodeId const& other) const;
    bool operator==(NodeId const& other) const;
    bool operator!=(NodeId const& other) const { return !(*this == other); }
    bool operator==(ChannelId const& other) const;
    bool operator!=(ChannelId const& other) const { return !(*this == other); }

    NodeIdImpl* get() const { return impl_; }

private:
    NodeIdImpl* impl_; // never null
};

inline NodeIdImpl* getImpl(NodeId const& id) { return id.get(); }

} // namespace ZOK
