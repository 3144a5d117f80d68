// A node's pools and selections, its sends with and without waiting, publications,
// executions, usage and its timed self-commands.
#include "ZOKNodeImpl.h"

#include "ZOKBinary.h"
#include "ZOKBinaryReader.h"
#include "ZOKClients.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNode.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKUrlInfos.h"

namespace ZOK {

namespace {

// Shared by the nodes of this process, so two nodes don't hand out the same callback id. It is
// atomic because each node calls it under its own mutex only, which does not keep the others out.
// The first id is 1.
std::atomic<uint64_t> delayedCallbackCounter{0};

uint64_t getDelayedCallbackId() { return delayedCallbackCounter.fetch_add(1) + 1; }

bool hasInterruption(SendOptions const& options) { return !(options.interruption == Interruption::none); }

} // namespace

// ---- pools and selection

NodePoolImpl* NodeImpl::GetNodePool(std::string const& poolName)
{
    // A stopped engine gets no new pools. Callers here test for the null and give up with a
    // failure.
    if (engine_->IsStopped())
        return nullptr;
    std::lock_guard lock(mutex_);
    // One lookup both finds and reserves the entry: a new name gets a null slot that is filled at
    // once, still under the lock. A second call with the same name returns the same pool.
    auto [it, added] = pools_.try_emplace(poolName, nullptr);
    if (added)
        it->second = new NodePoolImpl(poolName, this);
    return it->second;
}

size_t NodeImpl::PoolCount() const
{
    std::lock_guard lock(mutex_);
    return pools_.size();
}

// Purely local: it binds the caller's object to the pool of that name and sends nothing to the
// hypervisor.
Result NodeImpl::Connect(std::string const& poolName, NodePool& pool)
{
    NodePoolImpl* impl = GetNodePool(poolName);
    if (!impl)
        return E_FAIL;
    pool.Bind(impl);
    return S_OK;
}

Result NodeImpl::Select(NodePoolImpl& pool, NodeId& id, std::string const& poolName, SelectOptions const& options)
{
    if (!context_ || context_->NoHypervisor())
        return E_FAIL;
    // Declared before the lock, so it is destroyed after it: whatever its destructor does happens
    // with the mutex released. Swapping the two lines would change that.
    DeferredErrors published(*this);
    std::lock_guard lock(mutex_);
    // Before the selection is registered: without a link its "id?" would wait for good.
    if (failed(Reconnect()))
        return E_FAIL;
    // The handle is counted. The reference held here is given up on both paths: after a refusal by
    // the pool, or once id holds the handle.
    auto* handle = new NodeIdImpl(*engine_, &pool, id);
    if (!pool.Select(handle, options.criterion)) {
        // A selection with that uniqueId is under way: this one would never be answered.
        handle->Release();
        return E_FAIL;
    }
    id = NodeId(handle);
    handle->Release();
    // Still valid after the Release above, because id now keeps the handle alive. The request goes
    // out after the pool has registered the selection, so the answer finds it.
    handle->SendId(hypervisor_, poolName, options);
    SetSelectTimeout(poolName, options.criterion);
    return S_OK;
}

Result NodeImpl::SelectMyself(NodeId& id, SelectOptions const& options)
{
    NodePoolImpl* pool = GetNodePool(poolName_);
    if (!pool)
        return E_FAIL;
    // The caller's criterion is replaced by the constraint for this very node; only the infos and
    // the trace context are taken over from the options.
    return pool->Select(id, SelectOptions(Constraint::Myself(), options.infos, options.traceContext));
}

// Makes a peer reachable by its URL without asking the hypervisor. The URL doubles as the pool
// name, and the node feeds itself the messages that complete the selection.
Result NodeImpl::ConnectNode(std::string const& url, NodeId& id)
{
    Criterion criterion;
    int const unique = Constraint::UniqueId(criterion);
    NodePoolImpl* pool = GetNodePool(url);
    if (!pool)
        return E_FAIL;
    auto* handle = new NodeIdImpl(*engine_, pool, id);
    pool->Select(handle, criterion);
    id = NodeId(handle);
    handle->Release();
    std::unique_ptr<UrlInfos> infos = UrlInfos::Parse(url);
    if (!infos)
        return E_INVALIDARG;
    bool const inProcess = infos->GetType() == kConnectionCtx;
    // An in-process URL names the node number itself, paired with hypervisor 0. For other URLs the
    // uniqueId of the criterion serves as the peer's number, under kUrlPeerHypervisorId. With
    // uniqueId 12, both messages below carry id 12.
    int const peer = inProcess ? static_cast<CtxUrlInfos&>(*infos).nodeNumber : unique;
    int const peerHypervisor = inProcess ? 0 : kUrlPeerHypervisorId;
    JSON::JOStream answer;
    answer.Add("_", "id!");
    answer.Add("pool", StringView(url));
    answer.Add("uniqueId", unique);
    answer.Add("hypervisorId", peerHypervisor);
    answer.Add("id", peer);
    JSON::JOStream name;
    name.Add("hypervisorId", 0);
    name.Add("id", nodeId_.load());
    JSON::JOStream connect;
    connect.Add("_", "connect!");
    connect.Add("pool", StringView(url));
    connect.Add("name", name);
    infos->Serialize(connect);
    connect.Add("hypervisorId", peerHypervisor);
    connect.Add("id", peer);
    // The "id!" goes in ahead of the "connect!", so the selection has its answer before the
    // connection to the same hypervisorId and id is asked for.
    engine_->PushInput(answer.ToMessage());
    engine_->PushInput(connect.ToMessage());
    return S_OK;
}

bool NodeImpl::UnserializeNodeId(BinaryReader& reader, NodeId& id)
{
    std::string uuid;
    std::string poolName;
    int32_t hypervisorId = 0;
    int32_t localId = 0;
    // The fields are read in a fixed order: uuid, pool name, hypervisor id, local id. The writing
    // side must match it. A failed read returns before a pool is created or id is touched.
    if (failed(reader.ReadString(uuid)) || failed(reader.ReadString(poolName)) ||
        failed(reader.ReadInt32(hypervisorId)) || failed(reader.ReadInt32(localId)))
        return false;
    NodePoolImpl* pool = GetNodePool(poolName);
    if (!pool)
        return false;
    Criterion criterion;
    auto* handle = new NodeIdImpl(*engine_, pool, id);
    // Registered before the command is sent, so the reply has a selection to meet. The criterion
    // is the same one that is serialised into the command below, which ties the two together.
    pool->Select(handle, criterion);
    id = NodeId(handle);
    handle->Release();
    JSON::JOStream command;
    command.Add("_", "unserializeId");
    command.Add("uuid", StringView(uuid));
    command.Add("pool", StringView(poolName));
    command.Add("hypervisorId", hypervisorId);
    command.Add("id", localId);
    Constraint::Serialize(criterion, command);
    SendText(GetHypervisor(), command);
    return true;
}

// Arms a timer for a selection; zero or a negative timeout means no limit and adds nothing. A
// timeout of 10 falls due 10 seconds after the current time.
void NodeImpl::SetSelectTimeout(std::string const& poolName, Criterion const& criterion)
{
    int const timeout = Constraint::Timeout(criterion);
    if (timeout <= 0)
        return;
    int const unique = Constraint::UniqueId(criterion);
    JSON::JOStream command;
    command.Add("_", "selectTimeout");
    command.Add("uniqueId", unique);
    command.Add("pool", StringView(poolName));
    // Going through uint32_t keeps a negative uniqueId from being sign-extended: -1 becomes
    // 4294967295, not the largest 64-bit value. ClearSelectTimeout must build the key in the same
    // way, or it would not find the event.
    delayedEvents_.Add(static_cast<unsigned long long>(static_cast<uint32_t>(unique)), command,
                       getCurrentTime() + timeout);
}

void NodeImpl::ClearSelectTimeout(Criterion const& criterion)
{
    delayedEvents_.Remove("selectTimeout",
                          static_cast<unsigned long long>(static_cast<uint32_t>(Constraint::UniqueId(criterion))));
}

// Takes one of three ways: without a hypervisor the node tells itself that the client is gone, a
// closable peer is told directly, and otherwise the hypervisor gets the command. The caller's
// command object is altered in the first two cases.
void NodeImpl::CloseId(Client const& peer, JSON::JOStream& command)
{
    if (!context_ || context_->NoHypervisor()) {
        command.Delete("_");
        command.Add("_", "clientRemoved");
        engine_->PushInput(Client::Internal(), toHeader(false, 0, kMessageControl), command.ToMessage().AsBinary(),
                           nullptr, this);
        return;
    }
    if (peer.CanClose()) {
        // The peer must get the command before its "_" is replaced: the same object is then turned
        // into an "id!" with status 2 for this node, keeping its other fields.
        engine_->PushOutput(peer, toHeader(false, 0, kMessagePeerCommand), command.ToMessage().AsBinary(), nullptr);
        command.Delete("_");
        command.Add("_", "id!");
        command.Add("status", 2);
        engine_->PushInput(command.ToMessage());
        return;
    }
    SendText(GetHypervisor(), command);
}

NodeId NodeImpl::GetNodeId(Client const& client) { return NodeId(*engine_, client); }

bool NodeImpl::Compare(Client const& client) const
{
    if (engine_->IsStopped())
        return false;
    // The top byte is masked out, so clients that differ only there compare equal:
    // 0x0500000000000007 and 0x0000000000000007 both give 7.
    return (client.Get() & 0x00FFFFFFFFFFFFFFull) == ClientId::From(0, nodeId_.load());
}

bool NodeImpl::IsComputeThread() const { return engine_->IsComputeThread(); }

bool NodeImpl::IsInsideCompute() const { return engine_->IsInsideCompute(); }

// The caller takes over the raw pointer; the sends below pass it straight to a new Signaler.
ResultsImpl* NodeImpl::CreateResults() { return new ResultsImpl(*engine_); }

void NodeImpl::Broadcast(NodePoolImpl* pool, Binary const& payload, Multiplexer& multiplexer)
{
    engine_->GetClients().Broadcast(*this, pool, payload, multiplexer);
}

// ---- sending and waiting

Result NodeImpl::SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    // A send that does not wait has no use for a time limit, so 0 is refused as well as positive
    // values; only a negative timeout passes.
    if (options.timeout >= 0)
        return E_INVALIDARG;
    if (hasInterruption(options))
        return SendBinaryWithInterrupt(id, payload, options);
    return getImpl(id)->Send(toHeader(isBinary(payload)), payload, engine_, options) ? S_OK : E_FAIL;
}

Result NodeImpl::SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    if (!hasInterruption(options))
        return E_INVALIDARG;
    if (!node_)
        return E_FAIL;
    auto data = std::make_shared<SignalerData>();
    // The answer is left to the Signaler and nobody waits for it here, so this returns as soon as
    // the message is sent.
    Multiplexer multiplexer(new Signaler(*node_, CreateResults(), data));
    return multiplexer.SendBinary(id, payload, options);
}

Result NodeImpl::SendBinaryOnDisconnection(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    if (options.timeout >= 0)
        return E_INVALIDARG;
    return getImpl(id)->Send(toHeader(isBinary(payload), 0, kMessageStoreOnDisconnect), payload, engine_, options)
               ? S_OK
               : E_FAIL;
}

Result NodeImpl::SendBinaryAndWait(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    // Waiting and interruption exclude each other: a caller that wants an interruption uses
    // SendBinaryWithInterrupt, which in turn refuses options without one.
    if (hasInterruption(options))
        return E_INVALIDARG;
    // Tested before anything is sent, so a refused call leaves no request behind whose answer
    // nobody awaits.
    if (PublishErrorIfInsideCompute("SendBinaryAndWait"))
        return E_FAIL;
    return SendAndWait(id, payload, options);
}

Result NodeImpl::SendTextAndWait(NodeId const& id, Message const& message, SendOptions const& options)
{
    if (hasInterruption(options))
        return E_INVALIDARG;
    if (PublishErrorIfInsideCompute("SendTextAndWait"))
        return E_FAIL;
    return SendAndWait(id, message.AsBinary(), options);
}

// The common part of both waiting sends, which have checked the options and the thread already.
// The send and the wait meet in the SignalerData.
Result NodeImpl::SendAndWait(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    if (!node_)
        return E_FAIL;
    auto data = std::make_shared<SignalerData>();
    // A second owner of the data: the wait below needs it after the multiplexer has gone at the
    // end of the block.
    std::shared_ptr<SignalerData> waited = data;
    Result code;
    {
        Multiplexer multiplexer(new Signaler(*node_, CreateResults(), data));
        // The send itself is given no timeout; options.timeout limits only the wait.
        code = multiplexer.SendBinary(id, payload, SendOptions(-1, Interruption::none, options.traceContext));
    }
    // A failed send is not returned directly: its code goes to the engine's wait along with the
    // data.
    return engine_->AndWait(*this, *waited, code, options.timeout);
}

Result NodeImpl::SendToHypervisor(Message const& message)
{
    return engine_->SendText(GetHypervisor(), message, SendOptions());
}

Result NodeImpl::Subscribe(NodeId const& id, Binary const& topic, TraceContext const& context)
{
    // The topic travels as the payload, and only the message type tells a subscription from an
    // ordinary send. Of the caller's settings just the trace context goes along.
    return getImpl(id)->Send(toHeader(false, 0, kMessageSubscribe), topic, engine_,
                             SendOptions(-1, Interruption::none, context))
               ? S_OK
               : E_FAIL;
}

Result NodeImpl::Unsubscribe(NodeId const& id, Binary const& topic, TraceContext const& context)
{
    return getImpl(id)->Send(toHeader(false, 0, kMessageUnsubscribe), topic, engine_,
                             SendOptions(-1, Interruption::none, context))
               ? S_OK
               : E_FAIL;
}

Result NodeImpl::EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options)
{
    return engine_->EmitBinary(topic.AsBinary(), payload, options);
}

Result NodeImpl::EmitBinaryAndWait(Message const& topic, Binary const& payload, EmitOptions const& options)
{
    // The thread test comes first, so its error is published even when node_ is null.
    if (PublishErrorIfInsideCompute("EmitBinaryAndWait") || !node_)
        return E_FAIL;
    return engine_->EmitBinaryAndWait(*this, *node_, topic.AsBinary(), payload, options);
}

Result NodeImpl::EmitTextAndWait(Message const& topic, Message const& payload, EmitOptions const& options)
{
    if (PublishErrorIfInsideCompute("EmitTextAndWait") || !node_)
        return E_FAIL;
    return engine_->EmitBinaryAndWait(*this, *node_, topic.AsBinary(), payload.AsBinary(), options);
}

Result NodeImpl::AndWait(SignalerData& data)
{
    // Waits without a limit (-1). The engine's result is dropped, so the caller must look for the
    // outcome in data.
    engine_->AndWait(*this, data, S_OK, -1);
    return S_OK;
}

// True means the caller must give up, even when no error could be published because the context is
// missing or the engine has stopped.
bool NodeImpl::PublishErrorIfInsideCompute(char const* operation)
{
    if (!engine_->IsInsideCompute())
        return false;
    if (context_ && !engine_->IsStopped())
        PublishError(std::string("should not use ") + operation + " inside the Compute thread");
    return true;
}

// ---- execution, monitoring, usage, timers

Result NodeImpl::Execute(std::string const& command, int flags, std::string const& redirect,
                         std::map<std::string, std::string> const& environment, int* status, std::atomic<int>* pid)
{
    if (engine_->IsStopped() || !context_)
        return E_FAIL;
    // This initial value stands for an empty command, which is then reported on the same path as a
    // launch that failed.
    LaunchResult result("can't execute ''", -1, kLaunchFailedStatus);
    if (!command.empty())
        result = context_->Launch(command, redirect, environment, flags, nullptr, nullptr, pid);
    Result rc = S_OK;
    // An error text takes precedence over the status. A program that ran and ended with code 3
    // still gives S_OK here: the 3 reaches the caller only through status.
    if (!result.GetError().empty()) {
        PublishError(result.GetError());
        rc = E_FAIL;
    } else if (result.GetStatus() == kLaunchFailedStatus) {
        PublishError("can't execute '" + command + "'\nIt was not found in the $PATH: " + getEnvAsString("PATH"));
        rc = E_FAIL;
    }
    if (status)
        *status = result.GetStatus();
    // Tested here too, although Monitor tests it again, to save building the text when monitoring
    // is off.
    if (IsMonitorEnabled())
        Monitor("Execute: " + command, rc);
    return rc;
}

void NodeImpl::Monitor(std::string const& text, int code)
{
    if (engine_->IsMonitorEnabled())
        engine_->Monitor(text, code);
}

bool NodeImpl::IsMonitorEnabled() const { return engine_->IsMonitorEnabled(); }

void NodeImpl::DeclareUsage(std::string const& name, bool increment)
{
    if (!usageEnabled_.load())
        return;
    JSON::JOStream command;
    command.Add("_", "usage!");
    command.Add("usage", StringView(name));
    command.Add("pool", StringView(poolName_));
    // The key is present only for an increment; otherwise it is left out rather than sent as 0.
    if (increment)
        command.Add("increment", 1);
    SendText(GetHypervisor(), command);
}

uint64_t NodeImpl::PushDelayedCallback(std::function<void()> callback, double delaySeconds)
{
    // Held over both steps, so ClearDelayedCallback on another thread can't come between storing
    // the callback and arming its timer.
    std::lock_guard lock(mutex_);
    uint64_t const id = getDelayedCallbackId();
    if (!callbacks_)
        callbacks_ = std::make_unique<Callbacks>();
    (*callbacks_)[id] = std::move(callback);
    // The event carries only the id, since a function can't travel in a message; the id is the key
    // into callbacks_. A delay of 0.5 falls due half a second from now.
    JSON::JOStream command;
    command.Add("_", "callback");
    command.Add("cbId", static_cast<unsigned long long>(id));
    delayedEvents_.Add(id, command, getCurrentTime() + delaySeconds);
    return id;
}

void NodeImpl::ClearDelayedCallback(uint64_t id)
{
    std::lock_guard lock(mutex_);
    // Removal goes by event name and id together, so a select timeout that happens to have the
    // same number stays. An unknown id changes nothing.
    delayedEvents_.Remove("callback", static_cast<unsigned long long>(id));
    if (!callbacks_)
        callbacks_ = std::make_unique<Callbacks>();
    callbacks_->erase(id);
}

} // namespace ZOK
