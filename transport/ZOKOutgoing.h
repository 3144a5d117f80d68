// The connections an engine opens itself: a framed socket proven by the ping probe,
// and a web socket, directly or through HTTP proxies ("CONNECT" tunnels), ending with
// the client side of the upgrade. Both block their caller and report nothing: null
// is the whole answer, and the caller words the failure.
#pragma once

#include "ZOKStringView.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace ZOK {

class NodeSettings;
class Socket;

// A ping frame with the body "ping", and the pong that must come back alone.
inline constexpr unsigned char kPingProbe[6] = {0x89, 0x04, 'p', 'i', 'n', 'g'};
inline constexpr unsigned char kPingAnswer[6] = {0x8A, 0x04, 'p', 'i', 'n', 'g'};

// A peer's answer is gathered in at most this many bytes, over at most this many reads
// that find nothing, each followed by a wait of up to kEmptyReadWait milliseconds.
inline constexpr size_t kMaxReply = 8191;
inline constexpr int kMaxEmptyReads = 1000;
inline constexpr int kEmptyReadWait = 10;

// Connects (with TLS when asked, verifying host) and sends the probe; the socket when
// exactly the pong came back, else null. Once *abandon is set the waits for the
// connection and for the pong end (within 100 ms): null.
Socket* doConnect(std::string const& host, int port, bool tls, std::atomic<bool> const* abandon = nullptr);

// Connects to a "ws://", "wss://", "http://" or "https://" URL, through the proxies of
// settings.GetProxy() in their order, and upgrades the connection. The socket, or null
// when no route gives one or the upgrade is not accepted (status 101 with the accept
// value of the key sent). Bytes the server sends after its answer stay in the socket.
Socket* doWebConnect(std::string const& url, NodeSettings const& settings);

// Scheme (ws, wss, http, https; none: no TLS), host, ":" port (its leading digits; 0
// when none; without a port 443 with TLS, 80 without) and path ("/" when none).
// A URL holding a control byte or a space is refused: false, host empty, port 0.
bool splitUrl(std::string const& url, std::string& host, int& port, std::string& path, bool& tls);

// Either text starts with "wss://" or "https://".
bool needSSL(std::string const& first, std::string const& second);

// Base64 of length bytes, 4 characters for every 3 bytes or part of 3, into out
// (no terminating NUL).
void encode64(const unsigned char* data, size_t length, char* out);

// The entry that stands for no proxy.
inline constexpr char kDirect[] = "DIRECT";

// The routes of a proxy auto-configuration result ("PROXY a:1; HTTPS b:2; DIRECT"):
// HTTP proxies as written, "https://" before those reached over TLS, kDirect for the
// target itself; SOCKS proxies are dropped. No route at all gives kDirect alone.
std::vector<std::string> proxyEntries(std::string const& proxyList);

// The text with the secret of every "user:password@" (or "token@") in front of a host
// replaced by "**", for error texts and logs that name a proxy or a URL.
std::string maskUrlCredentials(std::string const& text);

} // namespace ZOK
