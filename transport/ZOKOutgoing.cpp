/*
 * Opens outgoing connections: doConnect verifies the peer with a fixed probe and answer,
 * doWebConnect performs a WebSocket upgrade, directly or through a proxy. The web path splits the
 * url, tries the proxy entries in order and, for a proxy, builds a CONNECT tunnel before any TLS
 * to the target. HTTP heads are read no further than their blank line, because the bytes after it
 * belong to the protocol that follows. Until a connect has fully succeeded a unique_ptr owns the
 * socket, so a failure returns null and leaves nothing open; on success the caller owns the raw
 * pointer.
 */
#include "ZOKOutgoing.h"

#include "ZOKBinary.h"
#include "ZOKNodeSettings.h"
#include "ZOKRandom.h"
#include "ZOKSocket.h"
#include "ZOKTls.h"
#include "ZOKUrlInfos.h"
#include "ZOKWebSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include <sys/socket.h>

namespace ZOK {

namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kKeyBytes = 16;
constexpr char kEndOfHead[] = "\r\n\r\n";

struct Scheme {
    char const* prefix;
    bool tls;
};
// No prefix is the start of another, so the order does not matter to splitUrl, which stops at the
// first match.
constexpr Scheme kSchemes[] = {{"ws://", false}, {"wss://", true}, {"http://", false}, {"https://", true}};

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// ASCII only and independent of the locale, which is what header names and tokens need.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Lines of name ": " value CR LF, as the node settings build them.
bool blockHasHeader(std::string_view block, std::string_view name)
{
    // The name must be followed at once by the colon: "Host" matches "host: a" but not "Hostname:
    // a", whose fifth character is "n". The size test comes first so that the index stays inside
    // the line.
    for (size_t line = 0; line < block.size();) {
        size_t end = block.find("\r\n", line);
        std::string_view header = block.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
        if (header.size() > name.size() && header[name.size()] == ':' && sameLetters(header.substr(0, name.size()), name))
            return true;
        if (end == std::string_view::npos)
            break;
        line = end + 2;
    }
    return false;
}

// The socket step of every connect: TLS must be available when asked for.
std::unique_ptr<Socket> openSocket(std::string const& host, int port, bool tls,
                                   std::atomic<bool> const* abandon = nullptr)
{
    // Checked before connecting, so a TLS request that cannot be served opens no connection at
    // all.
    if (tls && !sslInit())
        return nullptr;
    auto socket = std::make_unique<Socket>();
    if (!socket->Connect(host, port, tls, abandon))
        return nullptr;
    return socket;
}

// Gathers what the peer sends, at most step bytes a read, until done(reply) holds.
// False on a read error, a full buffer or when the reads that found nothing are used up.
bool readReply(Socket& socket, std::string& reply, size_t step, std::function<bool(std::string const&)> const& done,
               std::atomic<bool> const* abandon = nullptr)
{
    char buffer[kMaxReply];
    // Counts all empty reads of the call and is not reset when bytes arrive, so a peer that
    // trickles its reply still runs out of budget.
    int emptyReads = 0;
    while (!done(reply)) {
        if (emptyReads >= kMaxEmptyReads || reply.size() >= kMaxReply || (abandon && abandon->load()))
            return false;
        // The size check above leaves room for at least one byte, so the read never asks for zero
        // and the reply never exceeds kMaxReply.
        int n = socket.Receive(buffer, std::min(step, kMaxReply - reply.size()));
        if (n < 0)
            return false;
        if (n == 0) {
            ++emptyReads;
            // A wait for bytes rather than a plain sleep: it ends as soon as some come.
            waitForData(socket.GetFd(), kEmptyReadWait);
            continue;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

bool endsHead(std::string const& reply)
{
    // Looking at the tail is enough because both head readers stop at the blank line and never
    // take a byte beyond it.
    return reply.size() >= 4 && reply.compare(reply.size() - 4, 4, kEndOfHead) == 0;
}

// A plain socket's bytes up to the end of the head, with the budget of readReply: each
// look ahead finds how far the head goes in what has come, and a read takes exactly that.
bool readPlainHead(Socket& socket, std::string& reply)
{
    char buffer[kMaxReply];
    int emptyReads = 0;
    while (!endsHead(reply)) {
        if (emptyReads >= kMaxEmptyReads || reply.size() >= kMaxReply)
            return false;
        // MSG_PEEK leaves the bytes in the kernel's buffer, so whatever follows the head is still
        // there for the next reader of the socket.
        ssize_t seen;
        do
            seen = ::recv(socket.GetFd(), buffer, kMaxReply - reply.size(), MSG_PEEK);
        while (seen < 0 && errno == EINTR);
        // Zero means the peer has closed its side, so the head can no longer be completed. EAGAIN
        // and EWOULDBLOCK only mean that nothing has come yet and cost one empty read.
        if (seen == 0 || (seen < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (seen < 0) {
            ++emptyReads;
            waitForData(socket.GetFd(), kEmptyReadWait);
            continue;
        }
        // The blank line may begin in what was taken before.
        size_t const before = std::min<size_t>(reply.size(), 3);
        std::string const window = reply.substr(reply.size() - before) + std::string(buffer, size_t(seen));
        size_t const end = window.find(kEndOfHead);
        // Only the part of the blank line not yet taken counts. With a reply ending in "X\r\n" and
        // "\r\nabc" seen, the window is "X\r\n\r\nabc", end is 1 and take is 1 + 4 - 3 = 2, which
        // leaves "abc" in the socket. The result is at least 1, since a reply already ending in
        // the blank line would have left the loop.
        size_t const take = end == std::string::npos ? size_t(seen) : end + 4 - before;
        // May return less than asked; the loop then looks ahead again and goes on from there.
        int const got = socket.Receive(buffer, take);
        if (got <= 0)
            return false;
        reply.append(buffer, size_t(got));
    }
    return true;
}

// What follows the blank line belongs to the stream after it: a plain socket looks ahead,
// a TLS one is read a byte at a time.
bool readHttpHead(Socket& socket, std::string& reply)
{
    // Peeking at the descriptor of a TLS connection would show encrypted records, so only a plain
    // socket can look ahead.
    if (!socket.GetTLS())
        return readPlainHead(socket, reply);
    return readReply(socket, reply, 1, endsHead);
}

// Returns 0 for anything that is not a well-formed status line, a value no caller accepts.
// "HTTP/1.1 407 Proxy" gives 4, then 40, then 407.
int statusOf(std::string_view reply)
{
    // "HTTP/1.1 " is 9 bytes: three status digits follow, then a space or the line's end.
    if (reply.size() < 13 || !startsWith(reply, "HTTP/") || (reply[12] != ' ' && reply[12] != '\r'))
        return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return 0;
        status = status * 10 + (reply[i] - '0');
    }
    return status;
}

bool holdsLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A "CONNECT" tunnel to host:port through the proxy entry; TLS to the target on top when
// asked. The authorization line asked for after a 407 is kept for this proxy only.
std::unique_ptr<Socket> openTunnel(std::string const& entry, std::string const& host, int port, bool tls,
                                   ProxyAuthenticationCallback const& callback)
{
    std::string proxyHost, proxyPath;
    int proxyPort = 0;
    bool proxyTls = false;
    if (!splitUrl(entry, proxyHost, proxyPort, proxyPath, proxyTls))
        return nullptr;
    std::string authorization;
    // The first attempt goes without credentials; the second carries the line built from a 407
    // answer. Each attempt uses a new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Socket> socket = openSocket(proxyHost, proxyPort, proxyTls);
        if (!socket)
            return nullptr;
        // authorization is either empty or one whole line with its CR LF, so the final CR LF forms
        // the blank line in both cases.
        std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n" + authorization + "\r\n";
        std::string reply;
        if (socket->FullSend(request.data(), request.size()) && readHttpHead(*socket, reply)) {
            int status = statusOf(reply);
            if (status >= 200 && status < 300) {
                // The handshake inside the tunnel is with the target, hence its host name and not
                // the proxy's.
                if (!tls || (sslInit() && socket->SSLConnect(host)))
                    return socket;
            } else if (status == 407 && callback) {
                std::string scheme = findRequestHeader(reply, "Proxy-Authenticate");
                // Keeps only the scheme name: "Basic realm=x" becomes "Basic".
                scheme = scheme.substr(0, scheme.find_first_of(" \r"));
                std::string answer = callback(StringView(scheme));
                // A line break would let the answer write request lines of its own.
                if (holdsLineBreak(answer))
                    return nullptr;
                authorization = "Proxy-Authorization: " + answer + "\r\n";
            }
        }
        socket->Close();
    }
    return nullptr;
}

bool acceptsUpgrade(std::string const& reply, std::string const& key)
{
    if (statusOf(reply) != 101)
        return false;
    // Both values are kept in named strings because the views taken below point into them.
    std::string const connectionLine = findRequestHeader(reply, "Connection");
    std::string const acceptLine = findRequestHeader(reply, "Sec-WebSocket-Accept");
    std::string_view connection = trim(connectionLine);
    bool upgrade = false;
    // Connection is a comma-separated list: "keep-alive, Upgrade" fails on its first item and
    // matches on the second once trimmed, whatever the case of the letters.
    while (!connection.empty() && !upgrade) {
        size_t comma = connection.find(',');
        upgrade = sameLetters(trim(connection.substr(0, comma)), "upgrade");
        connection = comma == std::string_view::npos ? std::string_view() : connection.substr(comma + 1);
    }
    // Compared exactly, since case matters in base64. A matching value shows that the peer
    // answered this very key and not some earlier request.
    return upgrade && trim(acceptLine) == webSocketAccept(key);
}

bool upgrade(Socket& socket, std::string const& host, int port, std::string const& path, std::string const& headers)
{
    unsigned char nonce[kKeyBytes];
    if (!readSystemRandom(nonce, sizeof nonce))
        return false;
    // Base64 writes 4 characters for every 3 bytes begun: 16 bytes give 4 * 6 = 24. encode64
    // writes without a terminator, so the string must have its full size beforehand.
    std::string key(4 * ((kKeyBytes + 2) / 3), '\0');
    encode64(nonce, sizeof nonce, key.data());
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    // A Host line among the configured headers replaces the default one, so that the request does
    // not carry two.
    if (!blockHasHeader(headers, "Host"))
        request += "Host: " + host + ":" + std::to_string(port) + "\r\n";
    // The block must be empty or end in CR LF, because the next header is appended right behind
    // it.
    request += headers;
    request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request += key;
    // Ends the key's line and the head at once.
    request += kEndOfHead;
    std::string reply;
    return socket.FullSend(request.data(), request.size()) && readHttpHead(socket, reply) &&
           acceptsUpgrade(reply, key);
}

bool isSeparator(char c)
{
    return c == ' ' || c == ';';
}

} // namespace

Socket* doConnect(std::string const& host, int port, bool tls, std::atomic<bool> const* abandon)
{
    std::unique_ptr<Socket> socket = openSocket(host, port, tls, abandon);
    if (!socket || !socket->FullSend(kPingProbe, sizeof kPingProbe))
        return nullptr;
    std::string reply;
    // Asks for more than the answer's length on purpose: surplus bytes that arrive with it make
    // the size check below fail.
    if (!readReply(
            *socket, reply, kMaxReply, [](std::string const& r) { return r.size() >= sizeof kPingAnswer; }, abandon))
        return nullptr;
    if (reply.size() != sizeof kPingAnswer || std::memcmp(reply.data(), kPingAnswer, sizeof kPingAnswer) != 0)
        return nullptr;
    return socket.release();
}

Socket* doWebConnect(std::string const& url, NodeSettings const& settings)
{
    std::string host, path;
    int port = 0;
    bool tls = false;
    if (!splitUrl(url, host, port, path, tls) || host.empty())
        return nullptr;
    std::unique_ptr<Socket> socket;
    // The first entry that yields a connection is used. An upgrade refused on it ends the call;
    // later entries are not tried.
    for (std::string const& entry : proxyEntries(settings.GetProxy())) {
        socket = entry == kDirect ? openSocket(host, port, tls)
                                  : openTunnel(entry, host, port, tls, settings.GetCallback());
        if (socket)
            break;
    }
    if (!socket || !upgrade(*socket, host, port, path, settings.GetHeaders()))
        return nullptr;
    return socket.release();
}

bool splitUrl(std::string const& url, std::string& host, int& port, std::string& path, bool& tls)
{
    // The outputs are reset before the first check, so after a false return they hold these
    // defaults and nothing from an earlier url.
    host.clear();
    port = 0;
    path = "/";
    tls = false;
    // Host and path are later placed unescaped into request lines, so this check covers the whole
    // url before it is split.
    if (holdsControlOrSpace(url))
        return false;
    std::string_view rest(url);
    for (Scheme const& scheme : kSchemes) {
        if (startsWith(rest, scheme.prefix)) {
            rest.remove_prefix(std::strlen(scheme.prefix));
            tls = scheme.tls;
            break;
        }
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        slash = rest.size();
    size_t colon = rest.find(':');
    if (colon < slash) {
        host = rest.substr(0, colon);
        // Past the largest port the value stays at kMaxPort + 1, which the connect refuses.
        for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
            port = std::min(port * 10 + (rest[i] - '0'), kMaxPort + 1);
    } else {
        host = rest.substr(0, slash);
        port = tls ? 443 : 80;
    }
    if (slash < rest.size())
        path = rest.substr(slash);
    return true;
}

// True when either url asks for TLS. The prefixes are matched in lower case only, as in splitUrl.
bool needSSL(std::string const& first, std::string const& second)
{
    auto secure = [](std::string const& s) { return startsWith(s, "wss://") || startsWith(s, "https://"); };
    return secure(first) || secure(second);
}

// out must have room for 4 characters per 3 bytes begun; no terminating zero is written.
void encode64(const unsigned char* data, size_t length, char* out)
{
    std::string text = Binary::ToBase64(reinterpret_cast<char const*>(data), length);
    std::memcpy(out, text.data(), text.size());
}

std::vector<std::string> proxyEntries(std::string const& proxyList)
{
    enum class Pending { None, Http, Https, Socks };
    struct Keyword {
        char const* name;
        Pending pending;
    };
    static constexpr Keyword kKeywords[] = {{"PROXY", Pending::Http},   {"HTTP", Pending::Http},
                                            {"HTTPS", Pending::Https},  {"SOCKS", Pending::Socks},
                                            {"SOCKS4", Pending::Socks}, {"SOCKS5", Pending::Socks}};
    std::vector<std::string> entries;
    Pending pending = Pending::None;
    std::string_view text(proxyList);
    size_t at = 0;
    while (at < text.size()) {
        if (isSeparator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        std::string_view token = text.substr(at, end - at);
        at = end;
        if (token == kDirect) {
            entries.emplace_back(kDirect);
            continue;
        }
        bool keyword = false;
        for (Keyword const& k : kKeywords) {
            if (token == k.name) {
                pending = k.pending;
                keyword = true;
                break;
            }
        }
        if (keyword)
            continue;
        // SOCKS addresses are left out, as openTunnel speaks only CONNECT. An address without a
        // keyword is taken as it stands.
        if (pending == Pending::Https)
            entries.push_back("https://" + std::string(token));
        else if (pending != Pending::Socks)
            entries.emplace_back(token);
        // A keyword applies to one address only.
        pending = Pending::None;
    }
    // The result is never empty: an empty list, or one with SOCKS addresses alone, means a direct
    // connection.
    if (entries.empty())
        entries.emplace_back(kDirect);
    return entries;
}

std::string maskUrlCredentials(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && !isSeparator(text[end]))
            ++end;
        std::string_view token(text.data() + at, end - at);
        size_t scheme = token.find("://");
        size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
        // The last "@" of the token: a secret holding "/" or "@" is masked whole.
        size_t atSign = token.rfind('@');
        // An "@" before the "://" is not part of the user information; without the second test the
        // length computed below would wrap around.
        if (atSign != std::string_view::npos && atSign >= authority) {
            std::string_view userinfo = token.substr(authority, atSign - authority);
            size_t colon = userinfo.find(':');
            out.append(token.substr(0, authority));
            // A user without a password may be a token itself.
            if (colon != std::string_view::npos)
                out.append(userinfo.substr(0, colon + 1));
            out.append("**");
            out.append(token.substr(atSign));
        } else {
            out.append(token);
        }
        while (end < text.size() && isSeparator(text[end]))
            out.push_back(text[end++]);
        at = end;
    }
    return out;
}

} // namespace ZOK
