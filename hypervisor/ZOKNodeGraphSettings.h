// What the node graph asks of the hypervisor's settings: addresses, listener ranges and
// TLS files, the pools' resources, the web-socket ports in use, usage accounting and the
// authentication it must announce. The hypervisor's settings implement it; tests give
// their own.
//
// Thread safety: none; the hypervisor's compute thread alone uses it.
#pragma once

#include "ZOKConnectionType.h"

#include <memory>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class PoolResource;

class NodeGraphSettings {
public:
    virtual ~NodeGraphSettings() = default;

    virtual std::string const& GetPrivateIP() const = 0;
    virtual std::string const& GetPublicAddress() const = 0;
    virtual std::string const& GetSocketRange() const = 0;
    virtual std::string const& GetWebSocketRange() const = 0;
    virtual std::string const& GetCertificate() const = 0;
    virtual std::string const& GetPrivateKey() const = 0;
    virtual bool IsSslForSocket() const = 0;
    // Processes are provided by outside services, not launched.
    virtual bool UseProcessServices() const = 0;

    // A copy of the pool's resource, or null for a pool the settings do not provision.
    virtual std::unique_ptr<PoolResource> GetPoolResource(std::string const& pool) const = 0;
    // The web-socket ports local nodes listen on (a set: using a port twice counts once).
    virtual void UsePort(int port) = 0;
    virtual void FreePort(int port) = 0;
    // What a node must know to open a listener of that kind ("onlyLocal", "range",
    // "certificate", "privateKey" as configured).
    virtual void FillListenInfo(ConnectionType type, JSON::JOStream& out) const = 0;

    virtual bool HasUsageFor(std::string const& pool) const = 0;
    virtual void AddUsage(std::string const& pool, std::string const& tenant, std::string const& key,
                          int value) = 0;
    virtual void AddSession(std::string const& pool, std::string const& tenant) = 0;
    // duration: seconds since the session began.
    virtual void DelSession(std::string const& pool, std::string const& tenant, double duration) = 0;

    // Whether peers authenticate; timeoutInSeconds, when given, receives the section's time-out.
    virtual bool Authentication(double* timeoutInSeconds = nullptr) const = 0;
    // Service addresses are looked up in the registry (the Keyfort URL then follows the peer).
    virtual bool AuthenticationWithDirhall() const = 0;
    // The short granting form of the authentication section; nothing without one.
    virtual void Granting(JSON::JOStream& out) const = 0;
    virtual void Granting(JSON::JOStream& out, std::string const& keyfortUrl) const = 0;
};

} // namespace ZOK
