// TLS over stream sockets, from the "crypto" and "ssl" libraries loaded at run time.
#pragma once

#include <string>
#include <vector>

struct ssl_st;

namespace ZOK {

// The library's per-connection state; opaque here, freed by sslClose.
using TlsObject = ::ssl_st;

// Library error codes for an operation that must be repeated later.
inline constexpr int kSslWantRead = 2;
inline constexpr int kSslWantWrite = 3;

// Loads the libraries and creates the process's one context, once; true while the context exists.
bool sslInit();
// Installs certificate and key, once; privateKey null or empty: certificate names a PKCS#12 file.
// Every later call returns the first call's outcome. A failure makes TLS unavailable for good.
bool sslLoad(const char* certificate, const char* privateKey);

// Server side of a new connection; null when TLS is unavailable or the handshake cannot start.
TlsObject* sslAccept(int fd);
// Goes on with the server handshake that sslAccept started: 1 once it is complete, 0 while
// it waits for the peer, -1 when it failed.
int sslAcceptStep(TlsObject* tls);
// Client side of a connected socket, verifying the peer's certificate for host.
// Without a host name there is nothing to verify, so the result is null.
TlsObject* sslConnect(int fd, const char* host);

// The library's error code for result of the last operation on tls.
int sslGetError(TlsObject* tls, int result);
bool sslWouldBlock(TlsObject* tls, int result);

// Without tls: plain recv/send (send never raises SIGPIPE).
int sslRead(int fd, TlsObject* tls, char* buffer, int length);
int sslWrite(int fd, TlsObject* tls, const char* data, int length);
// Bytes read and decrypted that no sslRead has taken yet.
int sslPending(TlsObject* tls);
// Shuts tls down and frees it (when given), then closes fd (when not -1).
void sslClose(int fd, TlsObject* tls);

namespace details {
// Set-up that must come before the first sslInit (tests, embedding); false once it has run.
bool sslUseLibraries(std::string const& crypto, std::string const& ssl);
bool sslUseCAPaths(std::vector<std::string> const& paths);
} // namespace details

// Writing to a dead peer fails the write instead of ending the process; a SIGPIPE handler
// the program set itself is left alone.
void ignoreBrokenPipes();

} // namespace ZOK
