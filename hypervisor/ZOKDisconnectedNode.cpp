/*
 * Copies a web client's connection details when it is built, so the caller's ConnectionInfos
 * needn't outlive the record, and later uses them to close the usage session and to write the
 * client to JSON.
 */
#include "ZOKDisconnectedNode.h"

#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKJOStream.h"
#include "ZOKHypervisorSettingsImpl.h"

#include <utility>

namespace ZOK {

DisconnectedNode::DisconnectedNode(std::string pool, ConnectionInfos const* infos, std::string hypervisorIdentifier,
                                   uint32_t start, int32_t nbConnections, EstimatedMemory estimatedMemory, bool java,
                                   bool web)
    : pool_(std::move(pool)), casuser_(infos ? infos->CASUser() : std::string()),
      host_(infos ? infos->Host() : std::string()), hypervisorIdentifier_(std::move(hypervisorIdentifier)),
      start_(start), nbConnections_(nbConnections), estimatedMemory_(estimatedMemory), java_(java), web_(web)
{
}

void DisconnectedNode::DelSession(HypervisorSettingsImpl& settings, std::string const& pool) const
{
    // The session lasts from start_ to now: with start_ 100 and a current time of 160, 60 seconds
    // are passed on.
    if (settings.HasUsageFor(pool))
        settings.DelSession(pool, ConnectionInfos::TenantId(host_), getCurrentTime() - start_);
}

void DisconnectedNode::Serialize(JSON::JOStream& out) const
{
    out.Add("pool", StringView(pool_));
    // An unknown user or host leaves its key out rather than writing an empty string.
    if (!casuser_.empty())
        out.Add("casuser", StringView(casuser_));
    if (!host_.empty())
        out.Add("host", StringView(host_));
    out.Add("start", start_);
    if (java_)
        out.Add("java", true);
    if (web_)
        out.Add("web", true);
    out.Add("disconnected", true);
}

} // namespace ZOK
