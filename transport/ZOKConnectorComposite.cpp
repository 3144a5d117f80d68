#include "ZOKConnectorComposite.h"

#include "ZOKEngine.h"

namespace ZOK {

void ConnectorComposite::Add(ClientConnector& connector)
{
    std::lock_guard lock(mutex_);
    connectors_.push_back(&connector);
    if (wake_)
        wake_->Rewatch();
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

void ConnectorComposite::GetPollHandles(std::vector<int>& handles, bool& polled)
{
    std::lock_guard lock(mutex_);
    for (ClientConnector* connector : connectors_) {
        int handle = connector->GetPollHandle();
        if (handle >= 0)
            handles.push_back(handle);
        else
            polled = true;
    }
}

} // namespace ZOK
