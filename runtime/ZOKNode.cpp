/*
 * Forwards the operations of an application node to the implementation it owns, after turning null
 * names into empty ones, VEXUnicodeString into UTF-8 and, in most text forms, messages into
 * binary. Short forms fill in default options and call the full ones. The constructors tie node
 * and implementation together by SetNode, and the destructor deletes the implementation. The last
 * functions are members of other classes that need the implementation behind a node.
 */
#include "ZOKNode.h"

#include "ZOKBinary.h"
#include "ZOKEngine.h"
#include "ZOKExecuteOptions.h"
#include "ZOKInterruption.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"

namespace ZOK {

namespace {

std::string utf8(VEXUnicodeString const& text) { return toStd(text); }

// A reserved or empty pool name leaves the node stopped: its launch fails.
NodeImpl* createImpl(std::string const& poolName, NodeSettings const& settings, Node* node)
{
    // The caller owns the result. It is made for a reserved name too, as a constructor has no
    // result to refuse with; the node is attached before Stop runs.
    auto* impl = new NodeImpl(poolName, settings, true);
    impl->SetNode(node);
    if (isReservedPoolName(poolName))
        impl->Stop();
    return impl;
}

} // namespace

NodeImpl* getImpl(Node const& node) { return node.GetImpl(); }

// The node must come from new, and the reference is dead after the call; const does not prevent
// the deletion.
void deleteNode(Node const& node) { delete &node; }

Node::Node(char const* poolName) : Node(poolName, NodeSettings()) {}

// Ownership passes here: the destructor deletes impl, so the caller must not. No pool name is
// tested on this path.
Node::Node(NodeImpl& impl) : impl_(&impl)
{
    impl_->SetNode(this);
}

Node::Node(VEXUnicodeString const& poolName) : Node(poolName, NodeSettings()) {}

// The node is handed over while only its NodeCallbacks base exists. A callback made during this
// call would not reach the overrides of a derived class.
Node::Node(char const* poolName, NodeSettings const& settings)
    : impl_(createImpl(poolName ? poolName : "", settings, this))
{
}

Node::Node(VEXUnicodeString const& poolName, NodeSettings const& settings)
    : impl_(createImpl(utf8(poolName), settings, this))
{
}

// The derived part is already destroyed here, so a callback made while the implementation goes
// would run the version of Node or of its bases, not the application's override.
Node::~Node() { delete impl_; }

// The delay in the infos is ignored. A node that wants to finish its work first overrides this and
// calls Stop itself later.
Result Node::OnHypervisorStopping(StoppingInfos const&) { return Stop(); }

// The name is tested here, before the implementation sees it; a null pointer counts as the empty
// name and is refused like it.
Result Node::Connect(char const* poolName, NodePool& pool)
{
    std::string name = poolName ? poolName : "";
    if (isReservedPoolName(name))
        return E_FAIL;
    return impl_->Connect(name, pool);
}

Result Node::Connect(VEXUnicodeString const& poolName, NodePool& pool)
{
    // The temporary string lives until the end of the full expression, so its characters stay
    // valid during the whole call.
    return Connect(utf8(poolName).c_str(), pool);
}

Result Node::Stop() { return impl_->Stop(); }

Result Node::SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    return impl_->SendBinary(id, payload, options);
}

Result Node::SendText(NodeId const& id, Message const& message, SendOptions const& options)
{
    return impl_->SendBinary(id, message.AsBinary(), options);
}

Result Node::SendBinaryAndWait(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    return impl_->SendBinaryAndWait(id, payload, options);
}

Result Node::SendTextAndWait(NodeId const& id, Message const& message, SendOptions const& options)
{
    // Passed on as text, unlike SendText, so the implementation's text form decides how the
    // awaited answer is delivered.
    return impl_->SendTextAndWait(id, message, options);
}

Result Node::SendBinaryAndWaitWithTimeout(NodeId const& id, Binary const& payload, int32_t timeoutMs)
{
    // The timeout is the only option of this form: no interruption can cancel the wait and no
    // trace context goes with the request.
    return impl_->SendBinaryAndWait(id, payload, SendOptions(timeoutMs, Interruption::none, TraceContext::none));
}

Result Node::SendTextAndWaitWithTimeout(NodeId const& id, Message const& message, int32_t timeoutMs)
{
    return impl_->SendTextAndWait(id, message, SendOptions(timeoutMs, Interruption::none, TraceContext::none));
}

Result Node::SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, Interruption& interruption)
{
    return impl_->SendBinaryWithInterrupt(id, payload, SendOptions(-1, interruption, TraceContext::none));
}

Result Node::SendTextWithInterrupt(NodeId const& id, Message const& message, Interruption& interruption)
{
    // Goes through the binary form, which sets the timeout of -1, so both forms send with the same
    // options.
    return SendBinaryWithInterrupt(id, message.AsBinary(), interruption);
}

Result Node::SendBinaryOnDisconnection(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    return impl_->SendBinaryOnDisconnection(id, payload, options);
}

Result Node::SendTextOnDisconnection(NodeId const& id, Message const& message, SendOptions const& options)
{
    return impl_->SendBinaryOnDisconnection(id, message.AsBinary(), options);
}

Result Node::Subscribe(NodeId const& id, Message const& topic, TraceContext const& context)
{
    return impl_->Subscribe(id, topic.AsBinary(), context);
}

Result Node::Unsubscribe(NodeId const& id, Message const& topic, TraceContext const& context)
{
    return impl_->Unsubscribe(id, topic.AsBinary(), context);
}

Result Node::EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options)
{
    return impl_->EmitBinary(topic, payload, options);
}

Result Node::EmitText(Message const& topic, Message const& payload, EmitOptions const& options)
{
    return impl_->EmitBinary(topic, payload.AsBinary(), options);
}

Result Node::EmitBinaryAndWait(Message const& topic, Binary const& payload, EmitOptions const& options)
{
    return impl_->EmitBinaryAndWait(topic, payload, options);
}

Result Node::EmitTextAndWait(Message const& topic, Message const& payload, EmitOptions const& options)
{
    return impl_->EmitTextAndWait(topic, payload, options);
}

Result Node::Execute(char const* command) { return Execute(command, ExecuteOptions()); }

Result Node::Execute(VEXUnicodeString const& command) { return Execute(command, ExecuteOptions()); }

Result Node::Execute(char const* command, ExecuteOptions const& options)
{
    // The options object carries out the launch on the implementation, so a new way of launching
    // belongs there and not in this class.
    return options.Execute(*impl_, command ? command : "");
}

Result Node::Execute(VEXUnicodeString const& command, ExecuteOptions const& options)
{
    return options.Execute(*impl_, utf8(command));
}

Result Node::ExecuteAndWait(char const* command) { return ExecuteAndWait(command, ExecuteOptions()); }

Result Node::ExecuteAndWait(VEXUnicodeString const& command) { return ExecuteAndWait(command, ExecuteOptions()); }

Result Node::ExecuteAndWait(char const* command, ExecuteOptions const& options)
{
    return options.ExecuteAndWait(*impl_, command ? command : "");
}

Result Node::ExecuteAndWait(VEXUnicodeString const& command, ExecuteOptions const& options)
{
    return options.ExecuteAndWait(*impl_, utf8(command));
}

Result Node::SelectMyself(NodeId& id, SelectOptions const& options) { return impl_->SelectMyself(id, options); }

Result Node::SelectMyself(NodeId& id, ChannelInfos const& infos)
{
    // An empty criterion puts no condition of its own on the selection; infos says on whose behalf
    // it is made.
    return impl_->SelectMyself(id, SelectOptions(Criterion(), infos, TraceContext::none));
}

VEXUnicodeString Node::GetPoolName() const { return toString(impl_->GetPoolName()); }

VEXUnicodeString Node::GetIdentifier() const { return toString(impl_->GetIdentifier()); }

bool Node::IsInsideCompute() const { return impl_->IsInsideCompute(); }

bool Node::IsComputeThread() const { return impl_->IsComputeThread(); }

bool Node::IsStopped() const { return impl_->IsStopped(); }

// Same question as IsPoolProvisionable with default options, which also turns a null name into an
// empty one.
bool Node::IsPoolSelectable(char const* poolName) const { return IsPoolProvisionable(poolName, SelectOptions()); }

bool Node::IsPoolSelectable(VEXUnicodeString const& poolName) const
{
    return IsPoolProvisionable(poolName, SelectOptions());
}

bool Node::IsPoolProvisionable(char const* poolName, SelectOptions const& options) const
{
    return impl_->IsPoolProvisionable(poolName ? poolName : "", options);
}

bool Node::IsPoolProvisionable(VEXUnicodeString const& poolName, SelectOptions const& options) const
{
    return impl_->IsPoolProvisionable(utf8(poolName), options);
}

bool Node::IsPoolDistant(char const* poolName, std::string& url) const
{
    return impl_->IsPoolDistant(poolName ? poolName : "", url);
}

int32_t Node::GetNbHypervisors() { return impl_->GetNbHypervisors(); }

// Defined only for CallbackNode, so a plain Node offers no way to pump its inputs.
CallbackResult CallbackNode::Callback() { return GetImpl()->Callback(); }

// ---- what the collectors and publications need of a node

Results::Results(Node& node) : Results(node.GetImpl()->CreateResults()) {}

// Both forms start from a fresh collector made by the implementation; this one serves internal
// code that has no Node at hand.
Results::Results(NodeImpl& node) : Results(node.CreateResults()) {}

Signaler::Signaler(Node& node, std::shared_ptr<SignalerData>& data)
    : Signaler(node, node.GetImpl()->CreateResults(), data)
{
}

// The engine's own form needs the implementation and the public node, so the pair is taken apart
// here, where both are known.
Result Engine::EmitBinaryAndWait(Node& node, Binary const& topic, Binary const& payload, EmitOptions const& options)
{
    return EmitBinaryAndWait(*node.GetImpl(), node, topic, payload, options);
}

} // namespace ZOK
