#include "ZOKSimulNode.h"

#include "ZOKChannelInfos.h"
#include "ZOKClock.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"

#include <algorithm>

namespace ZOK {

SimulNode::SimulNode(NodeImpl& impl, Engine& engine) : Node(impl), engine_(engine) { DoConnect(); }

SimulNode::~SimulNode()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    GetImpl()->Stop();
    GetImpl()->Join();
    // The node's pools drop their handles when it is deleted, after this object's fields.
    std::lock_guard lock(mutex_);
    server_.UnregisterOnStatusChange();
}

bool SimulNode::IsReady() const
{
    std::lock_guard lock(mutex_);
    return server_.GetStatus() == kNodeIdConnected;
}

Result SimulNode::Send(JSON::JOStream const& message)
{
    NodeId server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (server.GetStatus() != kNodeIdConnected)
        return S_FALSE;
    return SendText(server, message.ToMessage(), SendOptions());
}

Result SimulNode::OnText(StringView const& text, Channel&)
{
    JSON::JIStream json;
    if (json.Parse(text) && commandName(json) == StringView("getSimulLoad!"))
        engine_.PushInput(Message(text));
    return S_OK;
}

void SimulNode::OnHypervisorConnect() { DoConnect(); }

void SimulNode::DoConnect()
{
    NodeImpl* const impl = GetImpl();
    {
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        if (stopping_ || impl->IsStopped() || server_.GetStatus() != kNodeIdClosed)
            return;
        selectedAt_ = getCurrentTime();
    }
    // Not started yet: its registration's answer selects (OnHypervisorConnect).
    if (!impl->GetContext())
        return;
    NodeId handle;
    handle.OnStatusChange([this](NodeId const& id, StringView const&) { OnStatusChange(id); });
    NodePool pool;
    Result rc = impl->Connect(kServerPool, pool);
    if (succeeded(rc))
        rc = pool.Select(handle, Criterion(), ChannelInfos());
    if (failed(rc)) {
        ScheduleConnect(kRetrySeconds);
        return;
    }
    // Its callback may have told already: connected (the same handle) or closed (a
    // re-selection is scheduled and finds it closed).
    std::lock_guard lock(mutex_);
    pool_ = pool;
    server_ = handle;
}

void SimulNode::OnStatusChange(NodeId const& handle)
{
    int const status = handle.GetStatus();
    double delay = 0;
    {
        std::lock_guard lock(mutex_);
        if (status == kNodeIdConnected) {
            server_ = handle;
            return;
        }
        if (status != kNodeIdClosed || stopping_)
            return;
        // A server that was there may have died: its own link to this node can tell
        // before the hypervisor has forgotten it, and a selection made in between would
        // be brokered to the dead server.
        if (handle == server_) {
            server_ = NodeId();
            delay = kRetrySeconds;
        } else {
            delay = std::max(0.0, kRetrySeconds - (getCurrentTime() - selectedAt_));
        }
    }
    ScheduleConnect(delay);
}

void SimulNode::ScheduleConnect(double delaySeconds)
{
    {
        std::lock_guard lock(mutex_);
        if (scheduled_ || stopping_)
            return;
        scheduled_ = true;
    }
    // Outside mutex_: the node may call this object's callback under its own lock.
    GetImpl()->PushDelayedCallback([this] { DoConnect(); }, delaySeconds);
}

} // namespace ZOK
