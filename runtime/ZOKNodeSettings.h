// How a node shows itself to its hypervisor and its peers, described before the node
// exists. A builder: each setter changes one field and returns the object. The node
// copies the whole object when it is built, so later changes do not reach it.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKConnectionType.h"
#include "ZOKStringView.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ZOK {

// Given the scheme named after "Proxy-Authenticate: ", returns the "Proxy-Authorization" value.
using ProxyAuthenticationCallback = std::function<std::string(StringView const&)>;

class NodeSettings {
public:
    NodeSettings() = default;
    NodeSettings(NodeSettings const&) = default;
    NodeSettings& operator=(NodeSettings const&) = default;
    ~NodeSettings() = default;

    NodeSettings& SetIdentifier(VEXUnicodeString const& text);
    NodeSettings& SetIdentifier(char const* utf8);
    NodeSettings& SetPublicAddress(VEXUnicodeString const& text);
    NodeSettings& SetPublicAddress(char const* utf8);
    NodeSettings& SetHostname(VEXUnicodeString const& text);
    NodeSettings& SetHostname(char const* utf8);
    NodeSettings& SetPrivateIp(VEXUnicodeString const& text);
    NodeSettings& SetPrivateIp(char const* utf8);
    NodeSettings& SetShmSeed(uint32_t seed);
    NodeSettings& SetSocketPort(int32_t port);
    NodeSettings& SetSocketRange(VEXUnicodeString const& text);
    NodeSettings& SetSocketRange(char const* utf8);
    NodeSettings& SetWebSocketPort(int32_t port);
    NodeSettings& SetWebSocketRange(VEXUnicodeString const& text);
    NodeSettings& SetWebSocketRange(char const* utf8);
    NodeSettings& SetOnlyLocal();
    // Only this kind; None selects no kind.
    NodeSettings& SetConnectionType(ConnectionType type);
    NodeSettings& AddConnectionType(ConnectionType type);
    NodeSettings& SetCertificate(VEXUnicodeString const& path);
    NodeSettings& SetCertificate(char const* utf8);
    NodeSettings& SetPrivateKey(VEXUnicodeString const& path);
    NodeSettings& SetPrivateKey(char const* utf8);
    NodeSettings& SetContainerized();
    // The header lines only grow. A name or value holding CR or LF would start a line
    // of its own in the upgrade request: such a header is refused (nothing is added).
    NodeSettings& SetAuthorizationHeader(VEXUnicodeString const& value);
    NodeSettings& SetAuthorizationHeader(char const* utf8);
    NodeSettings& AddWebsocketHeader(VEXUnicodeString const& name, VEXUnicodeString const& value);
    NodeSettings& AddWebsocketHeader(char const* name, char const* value);
    NodeSettings& SetProxyUrl(VEXUnicodeString const& text);
    NodeSettings& SetProxyUrl(char const* utf8);
    NodeSettings& SetProxyAuthenticationCallback(ProxyAuthenticationCallback const& callback);
    void SetCallback(ProxyAuthenticationCallback const& callback);
    NodeSettings& SetCanDisconnectFromHypervisor(bool value);
    NodeSettings& SetDirectConnection();
    NodeSettings& SetPodId(VEXUnicodeString const& text);
    NodeSettings& SetPodId(char const* utf8);
    NodeSettings& SetLimitToFirstCASUser();
    NodeSettings& SetLimitToCASUser(VEXUnicodeString const& user);
    NodeSettings& SetLimitToCASUser(char const* utf8);
    NodeSettings& SetLimitToFirstTenant();
    // The text as given; the node normalises it before it registers.
    NodeSettings& SetLimitToTenant(VEXUnicodeString const& tenant);
    NodeSettings& SetLimitToTenant(char const* utf8);
    // The tenant identifier of the text (before its first "-", a-z in capitals).
    NodeSettings& SetTenant(VEXUnicodeString const& text);
    NodeSettings& SetTenant(char const* utf8);

    std::string const& GetProxy() const { return proxyUrl; }
    std::string const& GetTenant() const { return tenant; }
    ProxyAuthenticationCallback const& GetCallback() const { return proxyAuthenticationCallback; }
    // Lines of a name, ": ", a value and CR LF, in the order added.
    std::string const& GetHeaders() const { return headers; }

    // Read and updated directly by the node implementation.
    std::string identifier;
    std::string publicAddress;
    std::string hostname;
    std::string privateIp;
    std::string headers;
    std::string proxyUrl;
    std::string podId;
    std::string casUser;
    std::string tenant;
    std::string certificate;
    std::string privateKey;
    ProxyAuthenticationCallback proxyAuthenticationCallback;
    uint32_t shmSeed = 0;
    std::string socketRange;
    std::string webSocketRange;
    bool onlyLocal = false;
    bool containerized = false;
    bool directConnection = false;
    bool canDisconnectFromHypervisor = true;
    bool limitToCASUser = false;
    bool limitToTenant = false;
    bool connectionTypes[kListenerKinds] = {};

private:
    NodeSettings& AddHeader(StringView name, StringView value);
};

} // namespace ZOK
