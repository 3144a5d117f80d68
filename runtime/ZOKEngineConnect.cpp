// The connections an engine opens: to its hypervisor by socket or web socket, to
// peers by socket, web socket, shared memory or in-process channel, and the probe
// of a reverse proxy in front of a node.
#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKCNumericLocale.h"
#include "ZOKClock.h"
#include "ZOKNodeSettings.h"
#include "ZOKNodeSocket.h"
#include "ZOKOutgoing.h"
#include "ZOKSharedMemory.h"
#include "ZOKSocket.h"
#include "ZOKWebSocket.h"

#include <cstdio>
#include <memory>

namespace ZOK {

namespace {

// Passes a failed connect's null straight through, so callers have one pointer to test; a non-null
// socket is handed over by unique_ptr.
IPC* nodeSocket(Socket* socket) { return socket ? new NodeSocket(std::unique_ptr<Socket>(socket)) : nullptr; }

// The connecting side has made the upgrade already.
IPC* webSocket(Socket* socket) { return socket ? new WebSocket(std::unique_ptr<Socket>(socket), true) : nullptr; }

} // namespace

bool Engine::HypervisorConnect(Client& link, std::string const& url)
{
    std::string host;
    std::string path;
    int port = 0;
    bool tls = false;
    if (!splitUrl(url, host, port, path, tls))
        return false;
    // The path from splitUrl goes unused here: a plain socket needs only host, port and the TLS
    // choice.
    IPC* transport = nodeSocket(doConnect(host, port, tls));
    if (!transport)
        return false;
    // The caller's own link receives the transport, and it is registered only afterwards, so the
    // client list gets a link that is already connected.
    link.Swap(transport);
    GetClients().Add(link);
    return true;
}

bool Engine::HypervisorWebConnect(Client& link, std::string const& url, NodeSettings const& settings)
{
    IPC* transport = webSocket(doWebConnect(url, settings));
    if (!transport)
        return false;
    // Done before Swap, while the local pointer still surely names the new transport.
    transport->SetIP(settings.GetTenant());
    link.Swap(transport);
    GetClients().Add(link);
    return true;
}

// The abandon flag goes down to doConnect and is not read here. On failure the caller gets a
// default-constructed Client and nothing is registered.
Client Engine::Connect(unsigned long long clientId, std::string const& host, int port, bool secure,
                       std::atomic<bool> const* abandon)
{
    IPC* transport = nodeSocket(doConnect(host, port, secure, abandon));
    if (!transport)
        return Client();
    Client client(clientId, transport);
    GetClients().Add(client);
    return client;
}

Client Engine::WebConnect(unsigned long long clientId, std::string const& url, NodeSettings const& settings)
{
    IPC* transport = webSocket(doWebConnect(url, settings));
    if (!transport)
        return Client();
    Client client(clientId, transport);
    GetClients().Add(client);
    return client;
}

Client Engine::ShmConnect(unsigned long long clientId, unsigned int mailboxKey)
{
    Shm* channel = shmConnect(mailboxKey);
    if (!channel)
        return Client();
    Client client(clientId, channel);
    GetClients().Add(client);
    return client;
}

bool Engine::SelfConnect(std::string const& url, std::string& report)
{
    static constexpr unsigned char kClose[2] = {0x88, 0x00};
    double start = getCurrentTime();
    NodeSettings settings;
    bool connected = false;
    int delay = 100;
    // Up to 25 attempts with 24 sleeps between them, all on the calling thread; the first success
    // ends the loop.
    for (int attempt = 0; attempt <= 24 && !connected; ++attempt) {
        if (attempt > 0) {
            sleep(delay);
            // The cast drops the fraction, so the waits run 100, 110, 121, 133, 146 and so on.
            delay = int(delay * 1.1);
        }
        if (Socket* socket = doWebConnect(url, settings)) {
            // The completed upgrade is all the probe needs, so it sends an empty close frame on
            // the raw socket and creates neither transport nor Client.
            socket->FullSend(kClose, sizeof kClose);
            delete socket;
            connected = true;
        }
    }
    char elapsed[64];
    // The decimal separator of %f follows the current numeric locale, so this object has to be
    // alive before snprintf runs.
    JSON::CNumericLocale numbers;
    // Covers the sleeps as well as the attempts; a difference of 0.25 prints as 250.000000.
    std::snprintf(elapsed, sizeof elapsed, "%f", (getCurrentTime() - start) * 1000.0);
    report = std::string("ReverseProxy ping ") + (connected ? "succeeded" : "failed") + " to the URL " + url + " in " +
             elapsed + " milliseconds";
    return connected;
}

} // namespace ZOK
