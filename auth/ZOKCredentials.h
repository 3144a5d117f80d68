// The public, value-semantics face of one authenticated identity.
#pragma once

#include "VEXUnicodeString.h"

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class ChannelInfos;
class ConnectionInfos;

class Credentials {
public:
    // An empty identity.
    Credentials();
    explicit Credentials(JSON::JIStream const& onBehalf);
    explicit Credentials(ConnectionInfos const& infos);
    Credentials(Credentials const& other);
    Credentials(Credentials&& other) noexcept;
    Credentials& operator=(Credentials const& other);
    Credentials& operator=(Credentials&& other) noexcept;
    ~Credentials();

    // Accessors of a moved-from object answer with empty values.
    JSON::JIStream Stream() const;
    VEXUnicodeString CASUser() const;
    VEXUnicodeString CASUserId() const;
    VEXUnicodeString KeyfortURL() const;
    VEXUnicodeString ServiceURL() const;
    JSON::JOStream OnBehalfStream() const;
    ChannelInfos GetInfos() const;

    ConnectionInfos const* GetConnectionInfos() const { return infos_; }

private:
    ConnectionInfos* infos_;
};

} // namespace ZOK
