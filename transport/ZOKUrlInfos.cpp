/*
 * Turns URL text into one of four address types and writes addresses and listener descriptions
 * back as URLs or JSON fields. UrlInfos::Parse rejects control bytes and spaces, then chooses the
 * type by prefix, with bare host:port as the last resort. The listener structs mostly reuse the
 * address types or the shared socketUrl, so both print alike. Serialize adds fields to an object
 * the caller has in hand, the type first.
 */
#include "ZOKUrlInfos.h"

#include "ZOKJOStream.h"

#include <charconv>

namespace ZOK {

namespace {

constexpr char kCtxPrefix[] = "zok+ctx://";
constexpr char kShmPrefix[] = "zok+shm://";
constexpr char kSslPrefix[] = "zok+ssl://";
// 10 for each prefix; the assertion lets Parse strip this length before it knows which one it has.
constexpr unsigned long kPrefixLength = sizeof(kCtxPrefix) - 1;
static_assert(sizeof(kShmPrefix) - 1 == kPrefixLength && sizeof(kSslPrefix) - 1 == kPrefixLength);

// std::from_chars rules: digits stop at the first other byte, which is ignored.
template <typename T>
bool parseLeadingNumber(StringView text, T& value)
{
    // "8080/x" gives 8080. No leading digits, or a number too large for T, fails and leaves value
    // unchanged.
    char const* begin = text.Data();
    return std::from_chars(begin, begin + text.Size(), value).ec == std::errc();
}

std::string socketUrl(std::string const& ip, int32_t port, bool ssl)
{
    std::string url = ssl ? kSslPrefix : "";
    url += ip.empty() ? "localhost" : ip;
    url += ':';
    url += std::to_string(port);
    return url;
}

void addType(JSON::JOStream& out, int type)
{
    out.Add("type", static_cast<unsigned char>(type));
}

} // namespace

// A space or control byte would let a peer smuggle a second field or line into
// whatever the URL is later written to.
bool holdsControlOrSpace(StringView text)
{
    for (unsigned long i = 0; i < text.Size(); ++i) {
        // Unsigned, because a byte from 0x80 up would be negative as a signed char and be taken
        // for a control byte.
        unsigned char c = static_cast<unsigned char>(text.Data()[i]);
        if (c <= 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

bool ParseSocketHostNPortInfos(StringView text, SocketUrlInfos& out)
{
    if (text.Size() == 0 || holdsControlOrSpace(text))
        return false;
    std::string_view t = text.ToStd();
    auto colon = t.find(':');
    if (colon == std::string_view::npos)
        return false;
    // The 16-bit type is the range check: 65536 does not fit, so parsing fails.
    uint16_t port = 0;
    if (!parseLeadingNumber(text.Sub(colon + 1, text.Size()), port))
        return false;
    // Written only after every check has passed, which keeps out untouched on failure. ":80" is
    // accepted with an empty ip.
    out.ip.assign(t.substr(0, colon));
    out.port = port;
    out.ssl = false;
    return true;
}

std::unique_ptr<UrlInfos> UrlInfos::Parse(std::string const& text)
{
    StringView s(text);
    if (holdsControlOrSpace(s))
        return nullptr;
    // Text starting with "zok+" ends in this block, so an unknown scheme such as "zok+abc:1" is
    // refused and not read as a host named "zok+abc".
    if (s.StartsWith("zok+")) {
        StringView rest = s;
        rest.RemovePrefix(kPrefixLength);
        if (s.StartsWith(kCtxPrefix)) {
            int32_t number = 0;
            if (!parseLeadingNumber(rest, number))
                return nullptr;
            return std::make_unique<CtxUrlInfos>(number);
        }
        if (s.StartsWith(kShmPrefix)) {
            uint32_t key = 0;
            if (!parseLeadingNumber(rest, key))
                return nullptr;
            return std::make_unique<ShmUrlInfos>(key);
        }
        if (s.StartsWith(kSslPrefix)) {
            auto url = std::make_unique<SocketUrlInfos>();
            if (!ParseSocketHostNPortInfos(rest, *url))
                return nullptr;
            // Has to come after the parse, which clears ssl.
            url->ssl = true;
            return url;
        }
        return nullptr;
    }
    // Tested before host:port, which would split at the scheme's colon and find no port. The rest
    // of the URL is kept as given, unchecked.
    if (s.StartsWith("ws://") || s.StartsWith("wss://"))
        return std::make_unique<WebUrlInfos>(text);
    auto url = std::make_unique<SocketUrlInfos>();
    if (!ParseSocketHostNPortInfos(s, *url))
        return nullptr;
    return url;
}

void CtxUrlInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionCtx);
}

std::string CtxUrlInfos::GetUrl() const
{
    return kCtxPrefix + std::to_string(nodeNumber);
}

void ShmUrlInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionShm);
    out.Add("shm", static_cast<unsigned int>(key));
}

std::string ShmUrlInfos::GetUrl() const
{
    return kShmPrefix + std::to_string(key);
}

void SocketUrlInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionSocket);
    out.Add("ip", StringView(ip));
    out.Add("port", static_cast<int>(port));
    // Present only when true, whereas SocketConnectorInfos writes it either way.
    if (ssl)
        out.Add("ssl", true);
}

std::string SocketUrlInfos::GetUrl() const
{
    return socketUrl(ip, port, ssl);
}

void WebUrlInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionWeb);
    if (!url.empty())
        out.Add("url", StringView(url));
}

void CtxConnectorInfos::Serialize(JSON::JOStream& out) const
{
    // Goes through the address type, so a listener and its address give the same JSON.
    CtxUrlInfos(nodeNumber).Serialize(out);
}

std::string CtxConnectorInfos::GetUrl() const
{
    return CtxUrlInfos(nodeNumber).GetUrl();
}

void ShmConnectorInfos::Serialize(JSON::JOStream& out) const
{
    ShmUrlInfos(key).Serialize(out);
}

std::string ShmConnectorInfos::GetUrl() const
{
    return ShmUrlInfos(key).GetUrl();
}

void SocketConnectorInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionSocket);
    out.Add("port", static_cast<int>(port));
    out.Add("ssl", ssl);
}

std::string SocketConnectorInfos::GetUrl() const
{
    return socketUrl({}, port, ssl);
}

void WebConnectorInfos::Serialize(JSON::JOStream& out) const
{
    addType(out, kConnectionWeb);
    // ssl describes the node's own port, so the two are written or left out together.
    if (port != -1) {
        out.Add("port", static_cast<int>(port));
        out.Add("ssl", ssl);
    }
    if (!url.empty())
        out.Add("url", StringView(url));
    if (noSelfConnect)
        out.Add("noSelfConnect", true);
}

std::string WebConnectorInfos::GetUrl() const
{
    if (!url.empty())
        return url;
    return (ssl ? "wss://localhost:" : "ws://localhost:") + std::to_string(port);
}

} // namespace ZOK
