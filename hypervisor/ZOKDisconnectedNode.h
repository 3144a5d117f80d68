// A web client attached directly to a node that serves it: the hypervisor no longer
// brokers between the two and keeps, inside the serving node's record, what monitoring,
// usage accounting and selection still need of the client.
#pragma once

#include "ZOKEstimatedMemory.h"

#include <cstdint>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class ConnectionInfos;
class HypervisorSettingsImpl;

class DisconnectedNode {
public:
    DisconnectedNode() = default;
    // casuser and host from infos, empty without.
    DisconnectedNode(std::string pool, ConnectionInfos const* infos, std::string hypervisorIdentifier,
                     uint32_t start, int32_t nbConnections, EstimatedMemory estimatedMemory, bool java, bool web);

    std::string const& GetPoolName() const { return pool_; }
    std::string const& GetHypervisorIdentifier() const { return hypervisorIdentifier_; }
    EstimatedMemory GetEstimatedMemory() const { return estimatedMemory_; }
    int32_t GetNbConnections() const { return nbConnections_; }

    void Increment() { ++nbConnections_; }
    // True when the count has just reached 0.
    bool Decrement() { return nbConnections_-- == 1; }
    // Closes the client's usage session of pool, under the tenant of its host.
    void DelSession(HypervisorSettingsImpl& settings, std::string const& pool) const;
    // "pool"; "casuser" and "host" when known; "start"; "java", "web" when set; "disconnected".
    void Serialize(JSON::JOStream& out) const;

private:
    std::string pool_;
    std::string casuser_;
    std::string host_;
    std::string hypervisorIdentifier_; // host ":" hypervisor port
    uint32_t start_ = 0;               // seconds
    int32_t nbConnections_ = 0;
    EstimatedMemory estimatedMemory_ = 0;
    bool java_ = false;
    bool web_ = false;
};

} // namespace ZOK
