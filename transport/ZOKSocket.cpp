/*
 * Opens TCP connections and listeners, optionally puts TLS on a connection, and moves bytes over
 * non-blocking descriptors. Connect resolves the host, tries its addresses with bounded waits and
 * then starts TLS. When the transport would block, Send leaves in waitEvents the event to poll
 * for, and FullSend waits on it. Listeners can also be parked by port in a process-wide table,
 * which owns them until they are taken.
 */
#include "ZOKSocket.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKWaitSources.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZOK {
namespace {

// Send and Receive return their counts as int, so one call moves no more than an int can hold.
constexpr size_t kMaxTransfer = INT_MAX;
constexpr size_t kMaxPiece = 65535;
constexpr int kLookupAttempts = 10;
constexpr int kLookupRetryDelay = 5000;
// Ten passes have nine pauses between them, so the pauses alone can add 45 s to a connect.
constexpr int kConnectPasses = 10;
constexpr int kConnectRetryDelay = 5000;
constexpr int kConnectWait = 20000;
constexpr int kAbandonCheck = 100;
constexpr int kListenBacklog = 128;
constexpr int kMaxPort = 65535;

using SteadyClock = std::chrono::steady_clock;

bool setOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

// Without this flag a program started by exec would inherit the descriptor and keep the connection
// open after Close here.
void setCloseOnExec(int fd) {
  int const flags = fcntl(fd, F_GETFD);
  if (flags >= 0)
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setNonBlocking(int fd) {
  int const flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Results are ignored, since a connection still works without these options. TCP_NODELAY sends
// small writes at once instead of holding them back for an acknowledgement.
void setConnectionOptions(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setCloseOnExec(fd);
}

// poll for events until deadline, EINTR retried with the time left; true when ready.
bool pollUntil(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - SteadyClock::now());
    // A deadline already past becomes 0, which still polls once, so a ready descriptor is reported
    // even when late. A negative value would make poll wait without limit.
    int const ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    pollfd p = {fd, events, 0};
    int const r = poll(&p, 1, ms);
    // An error or hang-up counts as ready too; the read or write that follows reports it.
    if (r > 0)
      return !(p.revents & POLLNVAL);
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR)
      return false;
  }
}

// Whether the caller gave up waiting on its connect.
bool abandoned(std::atomic<bool> const* abandon) { return abandon && abandon->load(); }

// One address of a connect: true when connected; a refusal or reset arrives in pendingError.
// A caller that may abandon its connect is looked at every kAbandonCheck milliseconds.
bool connectAddress(int fd, addrinfo const* address, int& pendingError, std::atomic<bool> const* abandon) {
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
    return true;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR)
    return false;
  double const start = getCurrentTime();
  for (;;) {
    pollfd p = {fd, POLLIN | POLLPRI | POLLOUT, 0};
    // Without abandon this one poll is the whole 20 s wait. With it, each poll is a 100 ms slice
    // and the clock check below sets the limit.
    int const r = poll(&p, 1, abandon ? kAbandonCheck : kConnectWait);
    if (r > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      // Poll also wakes for a failed connect, so only SO_ERROR tells success from refusal.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return false;
      // Kept apart from errno so that connectAny can tell the peer's refusal from a local
      // shortage.
      pendingError = error;
      return error == 0;
    }
    if (r < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM)
      return false;
    if ((r == 0 && !abandon) || abandoned(abandon) || getCurrentTime() - start > kConnectWait / 1000.0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

// Passes over the address list; -1 when none connected, errno telling the last reason.
int connectAny(addrinfo const* list, std::atomic<bool> const* abandon) {
  bool retry = false;
  for (int pass = 0; pass < kConnectPasses; ++pass) {
    if (pass > 0) {
      if (!retry)
        break;
      if (!abandon)
        ZOK::sleep(kConnectRetryDelay);
      // The 5000 ms pause is cut into 50 slices so that an abandoned connect ends soon.
      for (int waited = 0; abandon && waited < kConnectRetryDelay && !abandon->load(); waited += kAbandonCheck)
        ZOK::sleep(kAbandonCheck);
      if (abandoned(abandon))
        break;
    }
    retry = false;
    for (addrinfo const* a = list; a; a = a->ai_next) {
      int const fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
      int pendingError = 0;
      if (fd >= 0 && connectAddress(fd, a, pendingError, abandon))
        return fd;
      int const error = errno;
      // Only a local shortage of buffers or ports is worth another pass, which starts again at the
      // first address. After other failures the next address is tried, and the passes end with the
      // list.
      retry = pendingError == 0 && (error == ENOBUFS || error == EADDRINUSE);
      if (fd >= 0)
        ::close(fd);
      // Restored after close, which may have overwritten errno.
      errno = pendingError ? pendingError : error;
      if (retry || abandoned(abandon))
        break;
    }
  }
  return -1;
}

int listenOn(addrinfo const* a, int& port) {
  int const fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0)
    return -1;
  sockaddr_storage bound = {};
  socklen_t size = sizeof bound;
  // An IPv6 listener takes IPv4 clients too.
  bool const ok =
      (a->ai_family != AF_INET6 || setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) &&
      setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) && bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, kListenBacklog) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  // When port 0 was asked for, the system picked the number, and only getsockname tells which. The
  // port is written on success only.
  port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// Owns the parked descriptors: takeReservedSocket hands one to its caller by erasing the entry,
// and those left are closed when the table is destroyed.
struct ReservedSockets {
  std::mutex mutex;
  std::map<int, std::pair<int, bool>> entries; // port -> (descriptor, loopbackOnly)
  ~ReservedSockets() {
    for (auto const& entry : entries)
      ::close(entry.second.first);
  }
};

ReservedSockets& reservedSockets() {
  static ReservedSockets table;
  return table;
}

} // namespace

Socket::Socket() = default;

// Takes over both arguments, which Close later releases. The descriptor may come in blocking mode,
// while Send and Receive rely on calls that return at once.
Socket::Socket(int fd, TlsObject* tls) : fd(fd), tls(tls) {
  if (fd >= 0) {
    setConnectionOptions(fd);
    setNonBlocking(fd);
  }
}

Socket::~Socket() { Close(); }

// The old connection is closed first, and the members are set only once TCP and any TLS have
// succeeded, so a failure leaves the object closed.
bool Socket::Connect(std::string const& host, int port, bool useTls, std::atomic<bool> const* abandon) {
  Close();
  if (port <= 0 || port > kMaxPort)
    return false;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = getAddrInfo(host.c_str(), port, hints);
  if (!list)
    return false;
  int const connected = connectAny(list, abandon);
  freeaddrinfo(list);
  if (connected < 0)
    return false;
  setConnectionOptions(connected);
  TlsObject* connectedTls = nullptr;
  if (useTls) {
    connectedTls = sslConnect(connected, host.c_str());
    if (!connectedTls) {
      ::close(connected);
      return false;
    }
  }
  fd = connected;
  tls = connectedTls;
  return true;
}

// Starts TLS on a connection already open; a second call keeps the existing session. On failure fd
// stays set, for Close to release.
bool Socket::SSLConnect(std::string const& host) {
  if (!tls)
    tls = sslConnect(fd, host.c_str());
  return tls != nullptr;
}

// Returns the bytes accepted, possibly 0, or -1 on an error, even if earlier pieces went out. For
// example, 100000 bytes go as 65535 and 34465; if the second would block, the result is 65535.
int Socket::Send(const char* data, size_t length) {
  size_t const n = std::min(length, kMaxTransfer);
  if (n == 0)
    return 0;
  waitEvents = 0;
  size_t written = 0;
  int result = 0;
  while (written < n) {
    int const piece = static_cast<int>(std::min(n - written, kMaxPiece));
    result = sslWrite(fd, tls, data + written, piece);
    if (result <= 0)
      break;
    written += static_cast<size_t>(result);
  }
  if (written == n)
    return static_cast<int>(n);
  if (tls) {
    int const code = sslGetError(tls, result);
    if (code != kSslWantRead && code != kSslWantWrite)
      return -1;
    // TLS may have to read from the peer before it can go on writing, so the event to wait for can
    // be POLLIN.
    waitEvents = code == kSslWantRead ? POLLIN : POLLOUT;
  } else {
    if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
    waitEvents = POLLOUT;
  }
  return static_cast<int>(written);
}

bool Socket::FullSend(const void* data, size_t length) {
  auto const* p = static_cast<const char*>(data);
  // The limit runs from the last progress, not from the start: a slow peer that keeps reading may
  // take longer in total than fullSendTimeout.
  auto lastProgress = SteadyClock::now();
  while (length > 0) {
    int const sent = Send(p, length);
    if (sent < 0)
      return false;
    p += sent;
    length -= static_cast<size_t>(sent);
    if (length == 0)
      break;
    if (sent > 0)
      lastProgress = SteadyClock::now();
    // A peer that stops reading may hold us only so long.
    if (!pollUntil(fd, waitEvents, lastProgress + std::chrono::milliseconds(fullSendTimeout)))
      return false;
  }
  return true;
}

// 0 means nothing has arrived yet, or that length was 0; -1 covers both an error and the peer's
// end of the stream.
int Socket::Receive(char* buffer, size_t length) {
  size_t const n = std::min(length, kMaxTransfer);
  if (n == 0)
    return 0;
  int const result = sslRead(fd, tls, buffer, static_cast<int>(n));
  if (result > 0)
    return result;
  if (tls)
    return sslWouldBlock(tls, result) ? 0 : -1;
  if (result == 0)
    return -1;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

void Socket::Close() {
  // Must come before the close: the system may give the same number to a new descriptor at once,
  // and forgetting it then would hit the wrong one.
  if (fd != -1 && watchedIn)
    watchedIn->Forget(fd);
  if (fd != -1 || tls)
    sslClose(fd, tls);
  fd = -1;
  tls = nullptr;
  waitEvents = 0;
}

std::string Socket::GetIP() { return getIP(fd); }

void initWinsock() {}

// The caller frees the list with freeaddrinfo. Only temporary failures and lack of memory are
// retried; an unknown name returns null at once.
addrinfo* getAddrInfo(const char* host, int port, addrinfo& hints) {
  std::string const service = std::to_string(port);
  addrinfo* list = nullptr;
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    int const rc = getaddrinfo(host, service.c_str(), &hints, &list);
    if (rc == 0)
      return list;
    list = nullptr;
    if (rc != EAI_AGAIN && rc != EAI_MEMORY)
      break;
    ZOK::sleep(kLookupRetryDelay);
  }
  return nullptr;
}

// A negative time counts as 0, a single look, not as an endless wait.
bool waitForData(int fd, int milliseconds) {
  if (fd < 0)
    return false;
  auto const deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  return pollUntil(fd, POLLIN | POLLPRI, deadline);
}

int openListeningSocket(int& port, bool loopbackOnly) {
  if (port < 0 || port > kMaxPort)
    return -1;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // The loopback address is an IPv4 literal, so the list then has no IPv6 entry and the second
  // round below binds it.
  addrinfo* list = getAddrInfo(loopbackOnly ? "127.0.0.1" : nullptr, port, hints);
  if (!list)
    return -1;
  int fd = -1;
  int bound = 0;
  // IPv6 goes first because its listener serves IPv4 clients as well; IPv4 is the fallback where
  // no IPv6 address could be bound.
  for (int family : {AF_INET6, AF_INET}) {
    for (addrinfo const* a = list; a && fd < 0; a = a->ai_next)
      if (a->ai_family == family)
        fd = listenOn(a, bound);
    if (fd >= 0)
      break;
  }
  freeaddrinfo(list);
  if (fd >= 0)
    port = bound;
  return fd;
}

bool reserveListeningSocket(int& port, bool loopbackOnly) {
  ReservedSockets& table = reservedSockets();
  std::lock_guard lock(table.mutex);
  // Entries are keyed by the port really bound, so a request for port 0 never matches one and can
  // be repeated for several reservations.
  if (table.entries.count(port))
    return false;
  int bound = port;
  int const fd = openListeningSocket(bound, loopbackOnly);
  if (fd < 0)
    return false;
  table.entries[bound] = {fd, loopbackOnly};
  port = bound;
  return true;
}

bool takeReservedSocket(int port, bool loopbackOnly, int& fd) {
  ReservedSockets& table = reservedSockets();
  std::lock_guard lock(table.mutex);
  fd = -1;
  auto const entry = table.entries.find(port);
  if (entry == table.entries.end())
    return false;
  // A listener open to all interfaces is refused to a caller that wants loopback only, and it
  // stays in the table.
  if (loopbackOnly && !entry->second.second)
    return false;
  // From here the caller owns the descriptor and must close it.
  fd = entry->second.first;
  table.entries.erase(entry);
  return true;
}

} // namespace ZOK
