/*
 * Orders and compares peer identities; two with null engines are equal whatever their client
 * identifiers.
 */
#include "ZOKChannelId.h"

#include "ZOKNodeId.h"

#include <functional>

namespace ZOK {

bool ChannelId::operator<(ChannelId const& other) const
{
    if (engine_ && other.engine_ && engine_ == other.engine_)
        return clientId_ < other.clientId_;
    // std::less gives unrelated pointers a total order, which a plain < does not guarantee.
    return std::less<Engine const*>()(engine_, other.engine_);
}

bool ChannelId::operator==(ChannelId const& other) const
{
    if (!engine_ || !other.engine_)
        return !engine_ && !other.engine_;
    return engine_ == other.engine_ && clientId_ == other.clientId_;
}

bool ChannelId::operator==(NodeId const& nodeId) const
{
    return *this == nodeId.ToChannelId();
}

} // namespace ZOK
