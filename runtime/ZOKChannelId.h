// Names a peer by the engine that knows it and its client identifier, for the
// node's connection callbacks.
#pragma once

namespace ZOK {

class Engine;
class NodeId;

class ChannelId {
public:
    ChannelId() = default;
    ChannelId(Engine const& engine, unsigned long long clientId) : engine_(&engine), clientId_(clientId) {}

    // Same engine: by client identifier; otherwise by engine.
    bool operator<(ChannelId const& other) const;
    // A null engine equals only another null engine.
    bool operator==(ChannelId const& other) const;
    bool operator!=(ChannelId const& other) const { return !(*this == other); }
    bool operator==(NodeId const& nodeId) const;
    bool operator!=(NodeId const& nodeId) const { return !(*this == nodeId); }

    Engine const* GetEngine() const { return engine_; }
    unsigned long long GetClientId() const { return clientId_; }

private:
    Engine const* engine_ = nullptr;
    unsigned long long clientId_ = 0;
};

} // namespace ZOK
