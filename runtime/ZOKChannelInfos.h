// The authenticated identity of a peer as the application sees it: an owned
// copy, possibly absent.
#pragma once

#include "VEXUnicodeString.h"

#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class ConnectionInfos;

class ChannelInfos {
public:
    // Holds null.
    static ChannelInfos const none;

    // Holds a new empty identity.
    ChannelInfos();
    // Takes ownership; null allowed.
    explicit ChannelInfos(ConnectionInfos* infos);
    explicit ChannelInfos(ConnectionInfos const& infos);
    // From an on-behalf object.
    explicit ChannelInfos(JSON::JIStream const& onBehalf);
    ChannelInfos(VEXUnicodeString const& host, VEXUnicodeString const& casUser, VEXUnicodeString const& serviceUrl,
                 VEXUnicodeString const& userUuid);
    ChannelInfos(ChannelInfos const& other);
    ChannelInfos(ChannelInfos&& other) noexcept;
    ChannelInfos& operator=(ChannelInfos const& other);
    ChannelInfos& operator=(ChannelInfos&& other) noexcept;
    ~ChannelInfos();

    // Two nulls are equal, one null differs; else same CAS user and tenant.
    bool operator==(ChannelInfos const& other) const;
    bool operator!=(ChannelInfos const& other) const { return !(*this == other); }

    VEXUnicodeString TenantId() const;
    VEXUnicodeString CASUser() const;
    VEXUnicodeString CASUserUUID() const;
    VEXUnicodeString CASUserId() const;
    VEXUnicodeString RegistryURL() const;
    VEXUnicodeString KeyfortURL() const;
    VEXUnicodeString ServiceURL() const;
    std::string const& StdTenantId() const;
    std::string const& StdCASUser() const;
    std::string const& StdCASUserUUID() const;
    std::string const& StdCASUserId() const;
    std::string const& StdRegistryURL() const;
    std::string const& StdKeyfortURL() const;
    std::string const& StdServiceURL() const;
    // Empty without identity.
    JSON::JIStream CASStream() const;
    JSON::JOStream OnBehalfStream() const;
    void RemoveTenant();
    void RemoveKeyfortInfos();

    ConnectionInfos* GetConnectionInfos() const { return infos_; }

private:
    ConnectionInfos* infos_;
};

} // namespace ZOK
