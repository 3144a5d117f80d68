// Non-blocking TCP connections, optionally over TLS, and the listening sockets behind connectors.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "ZOKTls.h"

struct addrinfo;

namespace ZOK {

class DescriptorSet;

class Socket {
public:
  // How long FullSend waits for the peer to take more bytes before it gives up.
  static constexpr int kDefaultFullSendTimeout = 20000;

  Socket();
  // Adopts a connected descriptor (and its TLS object): no delay, keep-alive, close-on-exec,
  // non-blocking.
  Socket(int fd, TlsObject* tls);
  ~Socket();
  Socket(Socket const&) = delete;
  Socket& operator=(Socket const&) = delete;

  // Resolves host, tries every address; with tls, starts a client TLS object verifying host.
  // Once *abandon is set the wait for the connection ends (within 100 ms): false.
  bool Connect(std::string const& host, int port, bool tls, std::atomic<bool> const* abandon = nullptr);
  // Client TLS on the connected descriptor when there is none yet (after a proxy tunnel).
  // True when the socket carries a TLS object afterwards.
  bool SSLConnect(std::string const& host);
  // Never blocks: bytes accepted (0 to length), or -1 on an error.
  int Send(const char* data, size_t length);
  // Every byte, waiting for the socket to take more; false on an error or when no byte was
  // accepted for the full-send time-out.
  bool FullSend(const void* data, size_t length);
  // Never blocks: bytes read; 0 when nothing can be read now; -1 when the peer closed or on error.
  int Receive(char* buffer, size_t length);
  void Close();
  void Register(int) {}
  // The loop's set that may watch the descriptor: Close takes it out of there first.
  void WatchIn(std::shared_ptr<DescriptorSet> set) { watchedIn = std::move(set); }
  // The socket's own local address, as numeric text.
  std::string GetIP();

  int GetFd() const { return fd; }
  TlsObject* GetTLS() const { return tls; }
  void SetFullSendTimeout(int milliseconds) { fullSendTimeout = milliseconds; }

private:
  int fd = -1;
  TlsObject* tls = nullptr;
  short waitEvents = 0; // what the last short Send needs from poll before it can go on
  int fullSendTimeout = kDefaultFullSendTimeout;
  std::shared_ptr<DescriptorSet> watchedIn;
};

// Nothing to start on POSIX systems.
void initWinsock();
// getaddrinfo with retries on temporary failures; the caller frees the list (freeaddrinfo).
addrinfo* getAddrInfo(const char* host, int port, addrinfo& hints);
// True when fd is readable (or at its end) within milliseconds; 0 tests without waiting.
bool waitForData(int fd, int milliseconds);

// A blocking listening socket on 127.0.0.1 or every local address (IPv6 first, also taking
// IPv4 clients); port 0 takes a free port; the bound port is written back. -1 on failure.
int openListeningSocket(int& port, bool loopbackOnly);
// The process's reserved listening sockets (behind SocketConnector::Reserve and Create).
// False when port is already reserved or cannot be bound; port 0 writes back the bound port.
bool reserveListeningSocket(int& port, bool loopbackOnly);
// Hands out and forgets the socket reserved for port; a socket reserved for every address is
// not handed out when loopbackOnly is asked for (it stays reserved). fd is -1 on false.
bool takeReservedSocket(int port, bool loopbackOnly, int& fd);

} // namespace ZOK
