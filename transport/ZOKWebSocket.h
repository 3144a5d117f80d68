// The transport of a web socket connection: on the accepting side an HTTP/1.1
// upgrade request is gathered and answered first (with per-message compression
// when offered), then the connection carries frames like a node socket.
#pragma once

#include "ZOKIPC.h"
#include "ZOKNodeSocket.h"

#include <memory>
#include <string>

namespace ZOK {

class WebSocket : public IPC {
public:
    // The most request head gathered before the blank line.
    static constexpr size_t kMaxRequest = 8191;

    // Takes the socket over. Accepting side: not upgraded yet; the connecting side
    // has made the upgrade already.
    explicit WebSocket(std::unique_ptr<Socket> socket, bool upgraded = false);

    bool Send(Output& output) override;
    bool IsWebSocket() const override { return true; }
    void Drop() override { frames_.Drop(); }
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override;
    // Only while no address is known: a forwarded host is never replaced.
    void SetIP(std::string const& ip) override;
    std::string GetIP() const override { return ip_; }
    void Ping() override { frames_.Ping(); }
    double LastPong() const override { return frames_.LastPong(); }
    int GetPollHandle() const override { return frames_.GetPollHandle(); }
    int GetWriteHandle() const override { return frames_.GetWriteHandle(); }
    void WatchIn(std::shared_ptr<DescriptorSet> const& set) override { frames_.WatchIn(set); }
    bool MayBeWatched() const override { return true; }

    // Listen without an engine (see NodeSocket::Read).
    bool Read(NodeSocket::Deliver const& deliver, bool& busy);
    // Answers a gathered request head; true when the answer was sent. The client's
    // address is taken from "X-Forwarded-Host" only when the connection comes from a
    // loopback address (a reverse proxy on this host), as the second form is told.
    bool Handshake(std::string const& request);
    bool Handshake(std::string const& request, bool fromLoopback);
    bool IsUpgraded() const { return upgraded_; }
    NodeSocket& Frames() { return frames_; }

private:
    NodeSocket frames_;
    std::string ip_;
    std::string pending_;
    bool upgraded_;
};

// The extension answer line for a Sec-WebSocket-Extensions offer ("" when no
// compression is agreed), and the parameters agreed.
struct WebSocketDeflate {
    std::string answer;
    int clientBits = 0;
    int serverBits = 0;
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
};
WebSocketDeflate readDeflateOffer(std::string const& offer);

// The Sec-WebSocket-Accept value for a key.
std::string webSocketAccept(std::string const& key);

// The value of the first header line named name (compared without regard to case,
// followed by ": "), taken whole to the end of its line; empty when there is none.
// The request line is not a header line.
std::string findRequestHeader(std::string const& head, char const* name);

} // namespace ZOK
