// The four ways to reach a node, as URLs a node publishes and as the JSON
// descriptions of its listeners sent in "listen!" and passed on to peers.
#pragma once

#include "ZOKStringView.h"

#include <cstdint>
#include <memory>
#include <string>

namespace JSON {
class JOStream;
}

namespace ZOK {

// Connection types.
enum : int {
    kConnectionCtx = 0,
    kConnectionShm = 1,
    kConnectionSocket = 2,
    kConnectionWeb = 3,
};

class UrlInfos {
public:
    virtual ~UrlInfos() = default;
    virtual int GetType() const = 0;
    virtual void Serialize(JSON::JOStream& out) const = 0;
    virtual std::string GetUrl() const = 0;

    // Null when the text is no URL of the system, or holds a control character or a space.
    static std::unique_ptr<UrlInfos> Parse(std::string const& text);
};

class CtxUrlInfos final : public UrlInfos {
public:
    explicit CtxUrlInfos(int32_t nodeNumber = 0) : nodeNumber(nodeNumber) {}
    int GetType() const override { return kConnectionCtx; }
    void Serialize(JSON::JOStream& out) const override;
    std::string GetUrl() const override;

    int32_t nodeNumber;
};

class ShmUrlInfos final : public UrlInfos {
public:
    explicit ShmUrlInfos(uint32_t key = 0) : key(key) {}
    int GetType() const override { return kConnectionShm; }
    void Serialize(JSON::JOStream& out) const override;
    std::string GetUrl() const override;

    uint32_t key;
};

class SocketUrlInfos final : public UrlInfos {
public:
    SocketUrlInfos() = default;
    SocketUrlInfos(std::string ip, int32_t port, bool ssl) : ip(std::move(ip)), port(port), ssl(ssl) {}
    int GetType() const override { return kConnectionSocket; }
    void Serialize(JSON::JOStream& out) const override;
    std::string GetUrl() const override;

    std::string ip; // empty when not given; printed as "localhost"
    int32_t port = -1;
    bool ssl = false;
};

class WebUrlInfos final : public UrlInfos {
public:
    explicit WebUrlInfos(std::string url = {}) : url(std::move(url)) {}
    int GetType() const override { return kConnectionWeb; }
    void Serialize(JSON::JOStream& out) const override;
    std::string GetUrl() const override { return url; }

    std::string url;
};

// A byte 0x00 to 0x20 or 0x7F: not in a URL that is accepted.
bool holdsControlOrSpace(StringView text);

// Host ":" port, split at the first colon; the port a decimal 0 to 65535 (text after
// its digits is ignored). ssl is cleared. False, out untouched, on anything else.
bool ParseSocketHostNPortInfos(StringView text, SocketUrlInfos& out);

// Descriptions of the listeners a node opened.
struct CtxConnectorInfos {
    int32_t nodeNumber = 0;
    void Serialize(JSON::JOStream& out) const;
    std::string GetUrl() const;
};

struct ShmConnectorInfos {
    uint32_t key = 0;
    void Serialize(JSON::JOStream& out) const;
    std::string GetUrl() const;
};

struct SocketConnectorInfos {
    int32_t port = -1;
    bool ssl = false;
    void Serialize(JSON::JOStream& out) const;
    std::string GetUrl() const;
};

struct WebConnectorInfos {
    int32_t port = -1; // -1: no web socket port of the node's own
    bool ssl = false;
    std::string url;   // public URL, empty when none
    bool noSelfConnect = false;
    void Serialize(JSON::JOStream& out) const;
    std::string GetUrl() const;
};

} // namespace ZOK
