/*
 * Keeps the engine's listeners in one list, under a mutex because Add may come from another thread
 * than the accept pass, and gives the waiting loop their descriptors.
 */
#include "ZOKConnectorComposite.h"

#include "ZOKEngine.h"
#include "ZOKWaitSources.h"

namespace ZOK {

void ConnectorComposite::Add(ClientConnector& connector)
{
    std::lock_guard lock(mutex_);
    connectors_.push_back(&connector);
    if (wake_)
        wake_->Wake();
}

void ConnectorComposite::SetWake(EngineState* state)
{
    std::lock_guard lock(mutex_);
    wake_ = state;
}

void ConnectorComposite::Accept(Clients& clients, double now)
{
    std::lock_guard lock(mutex_);
    for (ClientConnector* connector : connectors_)
        connector->Accept(clients, now);
}

void ConnectorComposite::GetPollHandles(WaitSources& sources)
{
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < connectors_.size(); ++i) {
        int handle = connectors_[i]->GetPollHandle();
        // The owner value joins the kListenerOwners mark with the list index, so the third
        // listener gets kListenerOwners | 2.
        if (handle >= 0)
            sources.handles.push_back({handle, WaitSources::kListenerOwners | i});
        else
            sources.polled = true;
    }
}

} // namespace ZOK
