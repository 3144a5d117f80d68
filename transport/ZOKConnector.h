// Listeners on a TCP port whose connections become node sockets or, through the
// HTTP upgrade, web sockets; optionally over TLS.
#pragma once

#include "ZOKConnectorComposite.h"

#include "ZOKTls.h"

#include <chrono>
#include <string>
#include <vector>

struct sockaddr;

namespace ZOK {

class SocketConnector : public ClientConnector {
public:
    SocketConnector(int fd, int port, bool webSocket, bool tls);
    ~SocketConnector() override;
    SocketConnector(SocketConnector const&) = delete;
    SocketConnector& operator=(SocketConnector const&) = delete;

    // The socket reserved for port when there is a usable one, else a new listener
    // (port 0: any free port, written back); null when no socket could be had.
    static SocketConnector* Create(int& port, bool tls, bool loopbackOnly);
    // The process's reserved listening sockets.
    static bool Reserve(int& port, bool loopbackOnly);

    // At most one pending connection becomes a client; now is not used. A TLS
    // connection becomes one once its handshake has succeeded (in a later call when
    // the peer is not that quick); one that fails or takes too long is dropped.
    void Accept(Clients& clients, double now) override;
    // Handshakes under way are polled.
    int GetPollHandle() const override { return handshakes_.empty() ? fd_ : kPolled; }
    // Waits up to milliseconds for a connection; its descriptor, or -1.
    int Accept(int milliseconds);

    // How long an accepted peer may take over its TLS handshake (10 s unless set).
    void SetHandshakeTime(std::chrono::milliseconds time) { handshakeTime_ = time; }

    int GetPort() const { return port_; }
    int GetFd() const { return fd_; }
    bool IsTls() const { return tls_; }

protected:
    // The listening descriptor for port, reserved or new; -1 when none.
    static int Open(int& port, bool loopbackOnly);

private:
    struct Handshake {
        int fd;
        TlsObject* tls;
        bool local;
        std::chrono::steady_clock::time_point deadline;
    };

    void AddClient(Clients& clients, int fd, TlsObject* tls, bool local);
    void GoOnHandshakes(Clients& clients);

    std::vector<Handshake> handshakes_;
    std::chrono::milliseconds handshakeTime_{10000};
    int fd_;
    int port_;
    bool webSocket_;
    bool tls_;
};

class WebSocketConnector : public SocketConnector {
public:
    WebSocketConnector(int fd, int port, bool tls);

    static WebSocketConnector* Create(int& port, bool tls, bool loopbackOnly);

    // The public URL of this listener (for example behind a reverse proxy).
    void SetWebSocketInfos(std::string const& url, bool noSelfConnect);
    std::string const& GetUrl() const { return url_; }
    bool IsNoSelfConnect() const { return noSelfConnect_; }

private:
    std::string url_;
    bool noSelfConnect_ = false;
};

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopbackAddress(sockaddr const* address);
// The peer is on this machine: a loopback address, or the socket's own address
// (own may be null when it is unknown).
bool isLocalPeer(sockaddr const* peer, sockaddr const* own);

} // namespace ZOK
