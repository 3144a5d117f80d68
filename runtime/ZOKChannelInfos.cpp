/*
 * Wraps a heap-allocated ConnectionInfos that its ChannelInfos alone owns: copying duplicates it,
 * moving hands over the pointer and leaves null behind. Null is a valid state, held by none and by
 * moved-from objects. Accessors answer it with empty values, and the Remove methods then do
 * nothing.
 */
#include "ZOKChannelInfos.h"

#include "ZOKConnectionInfos.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"

#include <utility>

namespace ZOK {

// The cast selects the constructor that takes a pointer. Holding null, none differs under
// operator== from ChannelInfos(), which holds an empty ConnectionInfos.
ChannelInfos const ChannelInfos::none{static_cast<ConnectionInfos*>(nullptr)};

namespace {

std::string const& emptyText()
{
    // Static, because the Std accessors return a reference to it that must outlive the call.
    static std::string const empty;
    return empty;
}

ConnectionInfos* copyOf(ConnectionInfos const* infos)
{
    return infos ? new ConnectionInfos(*infos) : nullptr;
}

} // namespace

ChannelInfos::ChannelInfos() : infos_(new ConnectionInfos(nullptr, std::string())) {}

// Takes ownership of infos, which may be null; the destructor deletes it.
ChannelInfos::ChannelInfos(ConnectionInfos* infos) : infos_(infos) {}

ChannelInfos::ChannelInfos(ConnectionInfos const& infos) : infos_(new ConnectionInfos(infos)) {}

ChannelInfos::ChannelInfos(JSON::JIStream const& onBehalf) : infos_(new ConnectionInfos(nullptr, onBehalf)) {}

ChannelInfos::ChannelInfos(VEXUnicodeString const& host, VEXUnicodeString const& casUser,
                           VEXUnicodeString const& serviceUrl, VEXUnicodeString const& userUuid)
    : infos_(new ConnectionInfos(toStd(host), toStd(casUser), toStd(serviceUrl), toStd(userUuid)))
{
}

ChannelInfos::ChannelInfos(ChannelInfos const& other) : infos_(copyOf(other.infos_)) {}

ChannelInfos::ChannelInfos(ChannelInfos&& other) noexcept : infos_(std::exchange(other.infos_, nullptr)) {}

ChannelInfos& ChannelInfos::operator=(ChannelInfos const& other)
{
    // The copy is made before the old object is deleted, so infos_ is unchanged if copying throws.
    if (this != &other)
        delete std::exchange(infos_, copyOf(other.infos_));
    return *this;
}

ChannelInfos& ChannelInfos::operator=(ChannelInfos&& other) noexcept
{
    if (this != &other)
        delete std::exchange(infos_, std::exchange(other.infos_, nullptr));
    return *this;
}

ChannelInfos::~ChannelInfos()
{
    delete infos_;
}

bool ChannelInfos::operator==(ChannelInfos const& other) const
{
    // Two nulls are equal; null and non-null differ, even when the other's texts are all empty.
    if (!infos_ || !other.infos_)
        return !infos_ && !other.infos_;
    return *infos_ == *other.infos_;
}

// Makes two accessors for a field: Name returns a converted copy, Std a reference that can point
// into infos_ and ends with that object.
#define ZOK_CHANNEL_INFOS_TEXT(Name, Std, Field)                                                                        \
    VEXUnicodeString ChannelInfos::Name() const { return infos_ ? toString(infos_->Field()) : VEXUnicodeString(); }     \
    std::string const& ChannelInfos::Std() const { return infos_ ? infos_->Field() : emptyText(); }

ZOK_CHANNEL_INFOS_TEXT(TenantId, StdTenantId, TenantId)
ZOK_CHANNEL_INFOS_TEXT(CASUser, StdCASUser, CASUser)
ZOK_CHANNEL_INFOS_TEXT(CASUserUUID, StdCASUserUUID, CASUserUUID)
ZOK_CHANNEL_INFOS_TEXT(CASUserId, StdCASUserId, CASUserId)
ZOK_CHANNEL_INFOS_TEXT(RegistryURL, StdRegistryURL, RegistryURL)
ZOK_CHANNEL_INFOS_TEXT(KeyfortURL, StdKeyfortURL, KeyfortURL)
ZOK_CHANNEL_INFOS_TEXT(ServiceURL, StdServiceURL, ServiceURL)

#undef ZOK_CHANNEL_INFOS_TEXT

JSON::JIStream ChannelInfos::CASStream() const
{
    return infos_ ? infos_->CASStream() : JSON::JIStream();
}

JSON::JOStream ChannelInfos::OnBehalfStream() const
{
    return infos_ ? infos_->OnBehalfStream() : JSON::JOStream();
}

void ChannelInfos::RemoveTenant()
{
    if (infos_)
        infos_->RemoveTenant();
}

void ChannelInfos::RemoveKeyfortInfos()
{
    if (infos_)
        infos_->RemoveKeyfortInfos();
}

} // namespace ZOK
