// The authenticated identity of a peer: the CAS validation answer, the user it
// names, the peer's host with the tenant taken from it, and the URLs needed to
// validate it and to look services up.
#pragma once

#include "ZOKJIStream.h"

#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class AuthenticationServices;
class CASSession;
class Granting;

class ConnectionInfos {
public:
    static constexpr double kDefaultTimeoutInSeconds = 60.0;

    static constexpr int kSecretAttempts = 2;
    static constexpr int kSecretRetryDelayMs = 2000;

    // context: the process context (its registry lookups and secret requests), or null
    // for an identity that asks nothing.
    // A peer known by its host (or tenant) text; no CAS identity.
    ConnectionInfos(AuthenticationServices* context, std::string const& host);
    // From an on-behalf object {"credentials", "serviceURL", "host"}.
    ConnectionInfos(AuthenticationServices* context, JSON::JIStream const& onBehalf);
    // The CAS stream is built to name the user and its UUID; no context.
    ConnectionInfos(std::string const& host, std::string const& casUser, std::string const& serviceUrl,
                    std::string const& userUuid);
    explicit ConnectionInfos(std::string const& keyfortUrl);
    ConnectionInfos(ConnectionInfos const& other) = default;
    ConnectionInfos& operator=(ConnectionInfos const& other) = default;
    ~ConnectionInfos() = default;

    // Same CAS user and same tenant identifier, byte for byte.
    bool operator==(ConnectionInfos const& other) const;
    bool operator!=(ConnectionInfos const& other) const { return !(*this == other); }

    // The text before its first "-", with a-z in capitals.
    static std::string TenantId(std::string const& host);

    std::string const& TenantId() const { return tenantId_; }
    std::string const& Host() const { return host_; }
    std::string const& CASUser() const { return casUser_; }
    std::string const& CASUserUUID() const { return casUserUuid_; }
    std::string const& CASUserId() const { return casUserId_; }
    std::string const& RegistryURL() const { return registryUrl_; }
    std::string const& ServiceURL() const { return serviceUrl_; }
    // Without a Keyfort URL but with a registry URL, first the registry's "keyfort" URL
    // (GetURL), kept once found.
    std::string const& KeyfortURL();
    double TimeoutInSeconds() const { return timeoutInSeconds_; }
    bool OnPremiseMode() const { return onPremiseMode_; }
    AuthenticationServices* GetContext() const { return context_; }
    JSON::JIStream const& CASStream() const { return casStream_; }

    // {"credentials" (unless the CAS stream is empty), "serviceURL", "host"
    // (each unless empty)}.
    JSON::JOStream OnBehalfStream() const;

    // CAS user, UUID and user id from the CAS stream; true when it names a user: a
    // non-empty text "cas:user" in "cas:authenticationSuccess".
    bool FillFromJSON();
    // Keeps the two URLs, reads the CAS server's XML answer into the CAS stream and
    // fills the user fields; true when the answer converts and names a user.
    bool CASValidate(std::string const& answer, std::string const& casUrl, std::string const& serviceUrl);
    // The registry's URL of service for the tenant ("OnPremise" in on-premise mode), or
    // empty; blocks the calling thread up to the time-out. Nothing without a context or
    // a registry URL.
    std::string GetURL(std::string const& service) const;
    // A session logged in with the hypervisor's service secret, which the caller deletes;
    // null when none could be had. At most two attempts 2 s apart; blocks meanwhile.
    CASSession* RequestCASSessionBySecret();
    void SetHostAndTenantId(std::string const& host);
    // The granting's Keyfort URL when there is none yet; always its registry
    // URL, time-out and mode. Null changes nothing.
    void Update(Granting const* granting);
    void RemoveTenant();
    // Keeps host, tenant and registry URL.
    void RemoveKeyfortInfos();

private:
    JSON::JIStream casStream_;
    std::string host_;
    std::string tenantId_;
    std::string casUser_;
    std::string casUserUuid_;
    std::string casUserId_;
    std::string keyfortUrl_;
    std::string serviceUrl_;
    std::string registryUrl_;
    double timeoutInSeconds_ = kDefaultTimeoutInSeconds;
    bool onPremiseMode_ = false;
    AuthenticationServices* context_ = nullptr;
};

} // namespace ZOK
