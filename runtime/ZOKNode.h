// The class application programmers derive their nodes from: the callbacks of
// NodeCallbacks over an implementation that it creates, owns and deletes, and the
// operations that forward to it. The option record of selections lives here too.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKChannelInfos.h"
#include "ZOKCriterion.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKNodeSettings.h"
#include "ZOKResult.h"
#include "ZOKTraceContext.h"

#include <string>

namespace ZOK {

class Binary;
class CallbackResult;
class EmitOptions;
class ExecuteOptions;
class Interruption;
class Message;
class NodeId;
class NodeImpl;
class NodePool;
class SendOptions;

class SelectOptions {
public:
    SelectOptions() : infos(ChannelInfos::none) {}
    SelectOptions(Criterion const& c, ChannelInfos const& i, TraceContext const& t)
        : criterion(c), infos(i), traceContext(t)
    {
    }

    Criterion criterion;
    // ChannelInfos::none when the node selects for itself.
    ChannelInfos infos;
    TraceContext traceContext = TraceContext::none;
};

class Node : public NodeCallbacks {
public:
    explicit Node(char const* poolName);
    explicit Node(VEXUnicodeString const& poolName);
    Node(char const* poolName, NodeSettings const& settings);
    Node(VEXUnicodeString const& poolName, NodeSettings const& settings);
    // Wraps and owns an implementation made for it: the library's internal nodes, whose
    // reserved pool names ("zok.") the other constructors refuse.
    explicit Node(NodeImpl& impl);
    Node(Node const&) = delete;
    Node& operator=(Node const&) = delete;
    // Deletes the implementation, which lets its engine go.
    ~Node() override;

    // The node's own Stop.
    Result OnHypervisorStopping(StoppingInfos const& infos) override;

    // E_FAIL for an empty pool name or one of the library's ("zok.").
    Result Connect(char const* poolName, NodePool& pool);
    Result Connect(VEXUnicodeString const& poolName, NodePool& pool);
    Result Stop();
    Result SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendText(NodeId const& id, Message const& message, SendOptions const& options);
    Result SendBinaryAndWait(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendTextAndWait(NodeId const& id, Message const& message, SendOptions const& options);
    Result SendBinaryAndWaitWithTimeout(NodeId const& id, Binary const& payload, int32_t timeoutMs);
    Result SendTextAndWaitWithTimeout(NodeId const& id, Message const& message, int32_t timeoutMs);
    // A request whose answers reach this node's callbacks and which interruption can cancel.
    Result SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, Interruption& interruption);
    Result SendTextWithInterrupt(NodeId const& id, Message const& message, Interruption& interruption);
    Result SendBinaryOnDisconnection(NodeId const& id, Binary const& payload, SendOptions const& options);
    Result SendTextOnDisconnection(NodeId const& id, Message const& message, SendOptions const& options);
    Result Subscribe(NodeId const& id, Message const& topic, TraceContext const& context);
    Result Unsubscribe(NodeId const& id, Message const& topic, TraceContext const& context);
    Result EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitText(Message const& topic, Message const& payload, EmitOptions const& options);
    Result EmitBinaryAndWait(Message const& topic, Binary const& payload, EmitOptions const& options);
    Result EmitTextAndWait(Message const& topic, Message const& payload, EmitOptions const& options);
    Result Execute(char const* command);
    Result Execute(VEXUnicodeString const& command);
    Result Execute(char const* command, ExecuteOptions const& options);
    Result Execute(VEXUnicodeString const& command, ExecuteOptions const& options);
    Result ExecuteAndWait(char const* command);
    Result ExecuteAndWait(VEXUnicodeString const& command);
    Result ExecuteAndWait(char const* command, ExecuteOptions const& options);
    Result ExecuteAndWait(VEXUnicodeString const& command, ExecuteOptions const& options);
    Result SelectMyself(NodeId& id, SelectOptions const& options);
    Result SelectMyself(NodeId& id, ChannelInfos const& infos);
    VEXUnicodeString GetPoolName() const;
    VEXUnicodeString GetIdentifier() const;
    bool IsInsideCompute() const;
    bool IsComputeThread() const;
    bool IsStopped() const;
    // Whether the hypervisor could provide a node of the pool (10 s at most).
    bool IsPoolSelectable(char const* poolName) const;
    bool IsPoolSelectable(VEXUnicodeString const& poolName) const;
    bool IsPoolProvisionable(char const* poolName, SelectOptions const& options) const;
    bool IsPoolProvisionable(VEXUnicodeString const& poolName, SelectOptions const& options) const;
    // url receives the address the hypervisor gives for the pool (empty when none).
    bool IsPoolDistant(char const* poolName, std::string& url) const;
    // -1 on the compute thread; 0 when no answer came in time.
    int32_t GetNbHypervisors();

    NodeImpl* GetImpl() const { return impl_; }

private:
    NodeImpl* impl_;
};

// A node without compute thread: the program pumps its inputs, one per Callback, on a
// thread of its own (its callbacks run there).
class CallbackNode : public Node {
public:
    using Node::Node;
    CallbackResult Callback();
};

// A node that the launcher starts only on Unblock.
class BlockedNode : public Node {
public:
    using Node::Node;
};

} // namespace ZOK
