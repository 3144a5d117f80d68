/*
 * Fills in the description of a node, field by field, before the node is built. Text arrives as a
 * VEXUnicodeString or as UTF-8, and both forms end in the same std::string field. Most text
 * setters come from one macro, the websocket headers all pass through AddHeader, and the listener
 * kinds are flags in an array. Nothing is opened or connected here, and where two setters write
 * the same field the later call wins.
 */
#include "ZOKNodeSettings.h"

#include "ZOKConnectionInfos.h"
#include "ZOKMessage.h"

#include <string_view>

namespace ZOK {

namespace {

// Null becomes empty text; building a std::string from a null pointer would be undefined
// behaviour.
std::string text(char const* utf8)
{
    return utf8 ? std::string(utf8) : std::string();
}

bool holdsLineBreak(StringView s)
{
    // Either character alone is enough, not just the CR LF pair.
    return s.ToStd().find_first_of("\r\n") != std::string_view::npos;
}

// The conversion that changes nothing, so that the macro below can apply one to every field.
std::string asIs(std::string s)
{
    return s;
}

// Values from kListenerKinds upwards have no slot in connectionTypes and give -1.
int listenerIndex(ConnectionType type)
{
    int index = static_cast<int>(type);
    return index < kListenerKinds ? index : -1;
}

} // namespace

// Defines both overloads of a setter, so the two text forms can't drift apart in how they convert.
// It is undefined again after its last use.
#define ZOK_TEXT_SETTER(Setter, field, convert)                                                                        \
    NodeSettings& NodeSettings::Setter(VEXUnicodeString const& value)                                                  \
    {                                                                                                                  \
        field = convert(toStd(value));                                                                                 \
        return *this;                                                                                                  \
    }                                                                                                                  \
    NodeSettings& NodeSettings::Setter(char const* utf8)                                                               \
    {                                                                                                                  \
        field = convert(text(utf8));                                                                                   \
        return *this;                                                                                                  \
    }

// These fields are stored as given; only the tenant, last in the list, is reduced by a conversion.
ZOK_TEXT_SETTER(SetIdentifier, identifier, asIs)
ZOK_TEXT_SETTER(SetPublicAddress, publicAddress, asIs)
ZOK_TEXT_SETTER(SetHostname, hostname, asIs)
ZOK_TEXT_SETTER(SetPrivateIp, privateIp, asIs)
ZOK_TEXT_SETTER(SetSocketRange, socketRange, asIs)
ZOK_TEXT_SETTER(SetWebSocketRange, webSocketRange, asIs)
ZOK_TEXT_SETTER(SetCertificate, certificate, asIs)
ZOK_TEXT_SETTER(SetPrivateKey, privateKey, asIs)
ZOK_TEXT_SETTER(SetProxyUrl, proxyUrl, asIs)
ZOK_TEXT_SETTER(SetPodId, podId, asIs)
ZOK_TEXT_SETTER(SetTenant, tenant, ConnectionInfos::TenantId)

#undef ZOK_TEXT_SETTER

NodeSettings& NodeSettings::SetShmSeed(uint32_t seed)
{
    shmSeed = seed;
    return *this;
}

// One port is a range of one: start-up takes both the same way.
NodeSettings& NodeSettings::SetSocketPort(int32_t port)
{
    // Port 7000 is stored as "7000" and replaces a range set before.
    socketRange = std::to_string(port);
    return *this;
}

NodeSettings& NodeSettings::SetWebSocketPort(int32_t port)
{
    webSocketRange = std::to_string(port);
    return *this;
}

NodeSettings& NodeSettings::SetOnlyLocal()
{
    onlyLocal = true;
    return *this;
}

NodeSettings& NodeSettings::SetConnectionType(ConnectionType type)
{
    // All flags are cleared first, so a type without a slot leaves no kind selected.
    for (bool& selected : connectionTypes)
        selected = false;
    return AddConnectionType(type);
}

NodeSettings& NodeSettings::AddConnectionType(ConnectionType type)
{
    int index = listenerIndex(type);
    // A type without a slot is skipped silently, and the kinds chosen so far stay.
    if (index >= 0)
        connectionTypes[index] = true;
    return *this;
}

NodeSettings& NodeSettings::SetContainerized()
{
    containerized = true;
    return *this;
}

NodeSettings& NodeSettings::AddHeader(StringView name, StringView value)
{
    // Checked before the first append, so a refused header leaves no partial line. The caller gets
    // no sign of the refusal except that GetHeaders is unchanged.
    if (holdsLineBreak(name) || holdsLineBreak(value))
        return *this;
    // The name "A" with the value "b" adds "A: b" and CR LF. Names are not compared with earlier
    // ones, so a repeated name gives a second line.
    headers.append(name.ToStd());
    headers.append(": ");
    headers.append(value.ToStd());
    headers.append("\r\n");
    return *this;
}

NodeSettings& NodeSettings::SetAuthorizationHeader(VEXUnicodeString const& value)
{
    // Adds a line like any other header: a second call does not replace the first value. The
    // converted text lives until the call has returned, long enough for the append.
    return AddHeader("Authorization", toStd(value));
}

NodeSettings& NodeSettings::SetAuthorizationHeader(char const* utf8)
{
    return AddHeader("Authorization", utf8);
}

NodeSettings& NodeSettings::AddWebsocketHeader(VEXUnicodeString const& name, VEXUnicodeString const& value)
{
    return AddHeader(toStd(name), toStd(value));
}

NodeSettings& NodeSettings::AddWebsocketHeader(char const* name, char const* value)
{
    return AddHeader(name, value);
}

NodeSettings& NodeSettings::SetProxyAuthenticationCallback(ProxyAuthenticationCallback const& callback)
{
    proxyAuthenticationCallback = callback;
    return *this;
}

void NodeSettings::SetCallback(ProxyAuthenticationCallback const& callback)
{
    proxyAuthenticationCallback = callback;
}

NodeSettings& NodeSettings::SetCanDisconnectFromHypervisor(bool value)
{
    canDisconnectFromHypervisor = value;
    return *this;
}

NodeSettings& NodeSettings::SetDirectConnection()
{
    directConnection = true;
    return *this;
}

NodeSettings& NodeSettings::SetLimitToFirstCASUser()
{
    // Sets the flag only; casUser keeps what it held, which is empty unless a name was given
    // earlier.
    limitToCASUser = true;
    return *this;
}

NodeSettings& NodeSettings::SetLimitToCASUser(VEXUnicodeString const& user)
{
    limitToCASUser = true;
    casUser = toStd(user);
    return *this;
}

NodeSettings& NodeSettings::SetLimitToCASUser(char const* utf8)
{
    limitToCASUser = true;
    casUser = text(utf8);
    return *this;
}

NodeSettings& NodeSettings::SetLimitToFirstTenant()
{
    // As for the CAS user, only the flag changes, and a tenant set earlier stays in place.
    limitToTenant = true;
    return *this;
}

NodeSettings& NodeSettings::SetLimitToTenant(VEXUnicodeString const& value)
{
    limitToTenant = true;
    // The same field that SetTenant writes, but without its conversion. If SetTenant is called
    // afterwards it replaces this text while the limit stays on.
    tenant = toStd(value);
    return *this;
}

NodeSettings& NodeSettings::SetLimitToTenant(char const* utf8)
{
    limitToTenant = true;
    tenant = text(utf8);
    return *this;
}

} // namespace ZOK
