#include "ZOKConnectorComposite.h"

namespace ZOK {

void ConnectorComposite::Add(ClientConnector& connector)
{
    std::lock_guard lock(mutex_);
    connectors_.push_back(&connector);
}

void ConnectorComposite::Accept(Clients& clients, double now)
{
    std::lock_guard lock(mutex_);
    for (ClientConnector* connector : connectors_)
        connector->Accept(clients, now);
}

} // namespace ZOK
