/*
 * Gives one heap-allocated ConnectionInfos value semantics: each Credentials owns its own object,
 * copying clones it, moving hands it over. The default constructor still allocates an empty
 * identity, so a null pointer arises only from a move or from copying a moved-from object. The
 * accessors therefore test the pointer first and convert the std::string fields to platform
 * strings on the way out.
 */
#include "ZOKCredentials.h"

#include "ZOKChannelInfos.h"
#include "ZOKConnectionInfos.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"

#include <string>
#include <utility>

namespace ZOK {

Credentials::Credentials() : infos_(new ConnectionInfos(nullptr, std::string())) {}

Credentials::Credentials(JSON::JIStream const& onBehalf) : infos_(new ConnectionInfos(nullptr, onBehalf)) {}

Credentials::Credentials(ConnectionInfos const& infos) : infos_(new ConnectionInfos(infos)) {}

Credentials::Credentials(Credentials const& other)
    : infos_(other.infos_ ? new ConnectionInfos(*other.infos_) : nullptr)
{
}

Credentials::Credentials(Credentials&& other) noexcept : infos_(std::exchange(other.infos_, nullptr)) {}

Credentials& Credentials::operator=(Credentials const& other)
{
    if (this != &other) {
        // The copy is made before the old object is deleted, so if copying throws, this object
        // keeps its identity.
        ConnectionInfos* copy = other.infos_ ? new ConnectionInfos(*other.infos_) : nullptr;
        delete std::exchange(infos_, copy);
    }
    return *this;
}

Credentials& Credentials::operator=(Credentials&& other) noexcept
{
    if (this != &other)
        delete std::exchange(infos_, std::exchange(other.infos_, nullptr));
    return *this;
}

Credentials::~Credentials()
{
    delete infos_;
}

JSON::JIStream Credentials::Stream() const
{
    return infos_ ? infos_->CASStream() : JSON::JIStream();
}

VEXUnicodeString Credentials::CASUser() const
{
    return infos_ ? toString(infos_->CASUser()) : VEXUnicodeString();
}

VEXUnicodeString Credentials::CASUserId() const
{
    return infos_ ? toString(infos_->CASUserId()) : VEXUnicodeString();
}

VEXUnicodeString Credentials::KeyfortURL() const
{
    // May do more than read: a missing URL is looked up through the registry and kept in the owned
    // object, which a const method can do because only the pointer is const here. That lookup can
    // block up to the time-out.
    return infos_ ? toString(infos_->KeyfortURL()) : VEXUnicodeString();
}

VEXUnicodeString Credentials::ServiceURL() const
{
    return infos_ ? toString(infos_->ServiceURL()) : VEXUnicodeString();
}

JSON::JOStream Credentials::OnBehalfStream() const
{
    return infos_ ? infos_->OnBehalfStream() : JSON::JOStream();
}

ChannelInfos Credentials::GetInfos() const
{
    return infos_ ? ChannelInfos(*infos_) : ChannelInfos(static_cast<ConnectionInfos*>(nullptr));
}

} // namespace ZOK
