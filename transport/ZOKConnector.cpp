/*
 * Turns connections on a listening port into clients. An accept pass first moves on the TLS
 * handshakes under way and then takes at most one new connection: a plain one goes to AddClient at
 * once, a TLS one waits in handshakes_ until its handshake is done. AddClient wraps the descriptor
 * in a node socket or a web socket. Until then the connector owns the descriptor and the TLS
 * object, and closes them on failure, timeout or its own destruction.
 */
#include "ZOKConnector.h"

#include "ZOKClients.h"
#include "ZOKNodeSocket.h"
#include "ZOKSocket.h"
#include "ZOKTls.h"
#include "ZOKWebSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace ZOK {

namespace {

// How long an accepted TLS connection may take to finish its handshake.


// SIGIO blocked for the life of the object.
class BlockSigio {
public:
    BlockSigio()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGIO);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    // Puts back the whole saved mask instead of unblocking SIGIO, so a caller that had it blocked
    // already keeps it so.
    ~BlockSigio() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    BlockSigio(BlockSigio const&) = delete;
    BlockSigio& operator=(BlockSigio const&) = delete;

private:
    sigset_t old_;
};

// Compares the addresses only and leaves out the ports, which belong to the two different ends.
bool sameAddress(sockaddr const* a, sockaddr const* b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<sockaddr_in const*>(a)->sin_addr,
                           &reinterpret_cast<sockaddr_in const*>(b)->sin_addr, sizeof(in_addr)) == 0;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<sockaddr_in6 const*>(a)->sin6_addr,
                           &reinterpret_cast<sockaddr_in6 const*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

} // namespace

bool isLoopbackAddress(sockaddr const* address)
{
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        // The address is in network byte order, so the first byte in memory is the leading number
        // on every platform.
        auto const* bytes = reinterpret_cast<unsigned char const*>(&reinterpret_cast<sockaddr_in const*>(address)->sin_addr);
        return bytes[0] == 127;
    }
    if (address->sa_family == AF_INET6) {
        in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>(address)->sin6_addr;
        // A mapped IPv4 address sits in bytes 12 to 15, so byte 12 holds the 127.
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

bool isLocalPeer(sockaddr const* peer, sockaddr const* own)
{
    if (!peer || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6))
        return false;
    return isLoopbackAddress(peer) || (own && sameAddress(peer, own));
}

SocketConnector::SocketConnector(int fd, int port, bool webSocket, bool tls)
    : fd_(fd), port_(port), webSocket_(webSocket), tls_(tls)
{
}

SocketConnector::~SocketConnector()
{
    for (Handshake const& h : handshakes_)
        sslClose(h.fd, h.tls);
    if (fd_ != -1)
        ::close(fd_);
}

int SocketConnector::Open(int& port, bool loopbackOnly)
{
    int fd = -1;
    if (takeReservedSocket(port, loopbackOnly, fd))
        return fd;
    return openListeningSocket(port, loopbackOnly);
}

SocketConnector* SocketConnector::Create(int& port, bool tls, bool loopbackOnly)
{
    int fd = Open(port, loopbackOnly);
    return fd < 0 ? nullptr : new SocketConnector(fd, port, false, tls);
}

bool SocketConnector::Reserve(int& port, bool loopbackOnly) { return reserveListeningSocket(port, loopbackOnly); }

int SocketConnector::Accept(int milliseconds)
{
    if (!waitForData(fd_, milliseconds))
        return -1;
    ignoreBrokenPipes();
    BlockSigio sigio;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void SocketConnector::AddClient(Clients& clients, int fd, TlsObject* tls, bool local)
{
    auto socket = std::make_unique<Socket>(fd, tls);
    IPC* transport = nullptr;
    if (webSocket_)
        transport = new WebSocket(std::move(socket));
    else
        transport = new NodeSocket(std::move(socket), local);
    clients.Add(transport);
}

void SocketConnector::Accept(Clients& clients, double /*now*/)
{
    // This comes before the check for a new connection, whose early return would otherwise leave
    // the handshakes standing while nobody connects.
    if (!handshakes_.empty())
        GoOnHandshakes(clients);
    if (!waitForData(fd_, 0))
        return;
    ignoreBrokenPipes();
    BlockSigio sigio;
    sockaddr_storage peer = {};
    socklen_t peerSize = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    sockaddr_storage own = {};
    socklen_t ownSize = sizeof own;
    // When the socket's own address cannot be had, only a loopback peer counts as local.
    bool const knowOwn = getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0;
    bool const local = isLocalPeer(reinterpret_cast<sockaddr const*>(&peer),
                                   knowOwn ? reinterpret_cast<sockaddr const*>(&own) : nullptr);
    if (!tls_) {
        AddClient(clients, fd, nullptr, local);
        return;
    }
    TlsObject* tls = sslAccept(fd);
    if (!tls) {
        ::close(fd);
        return;
    }
    // The peer becomes a client once its handshake has succeeded.
    handshakes_.push_back({fd, tls, local, std::chrono::steady_clock::now() + handshakeTime_});
    // The first step is tried at once, so a quick peer becomes a client within this call.
    GoOnHandshakes(clients);
}

void SocketConnector::GoOnHandshakes(Clients& clients)
{
    auto const now = std::chrono::steady_clock::now();
    // i moves on only past an entry that stays; after an erase the next one has moved to i. With
    // three entries, erasing index 1 puts the last one there.
    for (size_t i = 0; i < handshakes_.size();) {
        // A copy, because the entry is erased before its fields are used.
        Handshake h = handshakes_[i];
        int step = sslAcceptStep(h.tls);
        // Step 0 means still under way, 1 done, and other values failure. The deadline matters
        // only for 0, so a handshake that completes late is still accepted.
        if (step == 0 && now < h.deadline) {
            ++i;
            continue;
        }
        handshakes_.erase(handshakes_.begin() + long(i));
        if (step == 1)
            AddClient(clients, h.fd, h.tls, h.local);
        else
            sslClose(h.fd, h.tls);
    }
}

WebSocketConnector::WebSocketConnector(int fd, int port, bool tls) : SocketConnector(fd, port, true, tls) {}

WebSocketConnector* WebSocketConnector::Create(int& port, bool tls, bool loopbackOnly)
{
    int fd = Open(port, loopbackOnly);
    return fd < 0 ? nullptr : new WebSocketConnector(fd, port, tls);
}

void WebSocketConnector::SetWebSocketInfos(std::string const& url, bool noSelfConnect)
{
    url_ = url;
    noSelfConnect_ = noSelfConnect;
}

} // namespace ZOK
