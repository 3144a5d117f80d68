/*
 * Binds a TLS library at run time into a table of function pointers, keeps one process-wide
 * context built on it, and runs handshakes, reads and writes for single connections. sslInit
 * builds the context once and sslLoad adds the server certificate once; library names and CA paths
 * have to be set before either. sslAccept and sslConnect derive a connection object from the
 * context, which serves reads and writes until sslClose frees it. A null context means TLS is
 * unavailable. Descriptors are made non-blocking, so sslWouldBlock tells an unfinished operation
 * from a failed one.
 */
#include "ZOKTls.h"

#include "ZOKFiles.h"
#include "ZOKLibServices.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

// The library's own types stay opaque: nothing here depends on its headers.
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;
struct evp_pkey_st;
struct PKCS12_st;

namespace ZOK {
namespace {

// Values of the library's public macros, repeated because its headers are not included; they have
// to match its binary interface. Setting the mode and the host name are macros over the ctrl
// functions there, so there is no symbol of their own to look up.
constexpr int kFiletypePem = 1;
constexpr int kVerifyNone = 0;
constexpr int kVerifyPeer = 1;
constexpr int kCtrlMode = 33;
constexpr long kModeEnablePartialWrite = 0x1;
constexpr long kModeAcceptMovingWriteBuffer = 0x2;
constexpr int kCtrlSetTlsextHostname = 55;
constexpr long kTlsextNametypeHostName = 0;

// Indexes State::libraries; the first column of the table below picks the library a symbol is
// looked up in.
enum Library { kCrypto, kSsl };

// One line per bound function: library, result, name, parameters.
#define ZOK_TLS_FUNCTIONS(X)                                                                       \
  X(kSsl, const ssl_method_st*, TLS_method, ())                                                    \
  X(kSsl, ssl_ctx_st*, SSL_CTX_new, (const ssl_method_st*))                                        \
  X(kSsl, void, SSL_CTX_free, (ssl_ctx_st*))                                                       \
  X(kSsl, long, SSL_CTX_ctrl, (ssl_ctx_st*, int, long, void*))                                     \
  X(kSsl, void, SSL_CTX_set_verify, (ssl_ctx_st*, int, void*))                                     \
  X(kSsl, int, SSL_CTX_load_verify_locations, (ssl_ctx_st*, const char*, const char*))             \
  X(kSsl, int, SSL_CTX_use_certificate_chain_file, (ssl_ctx_st*, const char*))                     \
  X(kSsl, int, SSL_CTX_use_PrivateKey_file, (ssl_ctx_st*, const char*, int))                       \
  X(kSsl, int, SSL_CTX_use_certificate, (ssl_ctx_st*, x509_st*))                                   \
  X(kSsl, int, SSL_CTX_use_PrivateKey, (ssl_ctx_st*, evp_pkey_st*))                                \
  X(kSsl, int, SSL_CTX_check_private_key, (const ssl_ctx_st*))                                     \
  X(kSsl, ssl_st*, SSL_new, (ssl_ctx_st*))                                                         \
  X(kSsl, void, SSL_free, (ssl_st*))                                                               \
  X(kSsl, int, SSL_set_fd, (ssl_st*, int))                                                         \
  X(kSsl, long, SSL_ctrl, (ssl_st*, int, long, void*))                                             \
  X(kSsl, int, SSL_set1_host, (ssl_st*, const char*))                                              \
  X(kSsl, void, SSL_set_verify, (ssl_st*, int, void*))                                             \
  X(kSsl, int, SSL_accept, (ssl_st*))                                                              \
  X(kSsl, int, SSL_connect, (ssl_st*))                                                             \
  X(kSsl, int, SSL_read, (ssl_st*, void*, int))                                                    \
  X(kSsl, int, SSL_pending, (const ssl_st*))                                                       \
  X(kSsl, int, SSL_write, (ssl_st*, const void*, int))                                             \
  X(kSsl, int, SSL_shutdown, (ssl_st*))                                                            \
  X(kSsl, int, SSL_get_error, (const ssl_st*, int))                                                \
  X(kCrypto, void, ERR_clear_error, ())                                                            \
  X(kCrypto, PKCS12_st*, d2i_PKCS12, (PKCS12_st**, const unsigned char**, long))                   \
  X(kCrypto, int, PKCS12_parse, (PKCS12_st*, const char*, evp_pkey_st**, x509_st**, void**))       \
  X(kCrypto, void, PKCS12_free, (PKCS12_st*))                                                      \
  X(kCrypto, void, EVP_PKEY_free, (evp_pkey_st*))                                                  \
  X(kCrypto, void, X509_free, (x509_st*))

// One null pointer per table row. bindAll expands the same table, so a new row is declared and
// bound together, and also becomes a symbol without which TLS is unavailable.
struct Api {
#define ZOK_TLS_MEMBER(lib, result, name, params) result(*name) params = nullptr;
  ZOK_TLS_FUNCTIONS(ZOK_TLS_MEMBER)
#undef ZOK_TLS_MEMBER
};

// The libraries and the table are filled under initOnce, not under setupMutex; the mutex only
// settles whether an override still comes in time.
struct State {
  std::mutex setupMutex; // guards the overrides and started
  bool started = false;
  std::string cryptoName = "crypto";
  std::string sslName = "ssl";
  // Tried in this order until the library accepts one; files and directories may be mixed.
  std::vector<std::string> caPaths = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
      "/etc/ssl/certs",
      "/etc/pki/tls/certs",
      "/system/etc/security/cacerts",
  };

  // Separate flags, because a process that only connects needs the context but no certificate.
  // sslLoad runs sslInit inside loadOnce, so createContext must not call sslLoad in turn: that
  // would deadlock.
  std::once_flag initOnce;
  std::once_flag loadOnce;
  void* libraries[2] = {nullptr, nullptr};
  Api api;
  // Whoever takes the pointer out with exchange frees it, so installCertificate and release cannot
  // both free the same context.
  std::atomic<ssl_ctx_st*> context{nullptr};
  bool loaded = false;
};

// Never destroyed: sockets closed by other static destructors may still reach it.
State& state() {
  static State* s = new State;
  return *s;
}

void* loadLibrary(std::string const& name) { return LibServices::Load(name); }

void* findSymbol(void* library, char const* name) { return LibServices::GetSymbol(library, name); }

void closeLibrary(void* library) { LibServices::Close(library); }

// Stops at the first missing symbol with the earlier pointers already set, which is why
// createContext resets the whole table on false.
bool bindAll(State& s) {
#define ZOK_TLS_BIND(lib, result, name, params)                                                    \
  s.api.name = reinterpret_cast<result(*) params>(findSymbol(s.libraries[lib], #name));            \
  if (!s.api.name)                                                                                 \
    return false;
  ZOK_TLS_FUNCTIONS(ZOK_TLS_BIND)
#undef ZOK_TLS_BIND
  return true;
}

void closeLibraries(State& s) {
  for (void*& library : s.libraries) {
    if (library)
      closeLibrary(library);
    library = nullptr;
  }
}

// Runs at exit, registered only after bindAll succeeded. The context goes first, since the code
// that frees it lives in the libraries closed next.
void release() {
  State& s = state();
  if (ssl_ctx_st* ctx = s.context.exchange(nullptr))
    s.api.SSL_CTX_free(ctx);
  closeLibraries(s);
}


// The first path that loads wins and the rest are not read. If none does, the context still
// serves, but with no trusted roots the verification that sslConnect asks for fails.
void loadCAStore(State& s, ssl_ctx_st* ctx, std::vector<std::string> const& paths) {
  for (std::string const& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      continue;
    bool const dir = S_ISDIR(st.st_mode);
    int ok = s.api.SSL_CTX_load_verify_locations(ctx, dir ? nullptr : path.c_str(),
                                                 dir ? path.c_str() : nullptr);
    // A rejected path leaves entries in the thread's error queue, which SSL_get_error also
    // consults; left there, they could make a later would-block result look like a failure.
    s.api.ERR_clear_error();
    if (ok == 1)
      return;
  }
}

// Runs once, under initOnce. A failure is not retried: the context stays null for the life of the
// process.
void createContext(State& s) {
  std::string cryptoName, sslName;
  std::vector<std::string> caPaths;
  {
    // The copy and the started flag share one locked section, so an override either lands before
    // the copy or is refused.
    std::lock_guard lock(s.setupMutex);
    s.started = true;
    cryptoName = s.cryptoName;
    sslName = s.sslName;
    caPaths = s.caPaths;
  }
  s.libraries[kCrypto] = loadLibrary(cryptoName);
  s.libraries[kSsl] = loadLibrary(sslName);
  // Clearing the table drops pointers into libraries that have just been closed.
  if (!s.libraries[kCrypto] || !s.libraries[kSsl] || !bindAll(s)) {
    closeLibraries(s);
    s.api = Api{};
    return;
  }
  // The TLS library writes to the socket itself, without the MSG_NOSIGNAL that sslWrite passes for
  // plain sockets, so the signal has to be ignored process-wide.
  ignoreBrokenPipes();
  std::atexit(release);

  ssl_ctx_st* ctx = s.api.SSL_CTX_new(s.api.TLS_method());
  if (!ctx) {
    s.api.ERR_clear_error();
    return;
  }
  // No client certificates asked for; partial writes so that a non-blocking send can report
  // what it got through, from a buffer that may have moved since the last try.
  s.api.SSL_CTX_set_verify(ctx, kVerifyNone, nullptr);
  s.api.SSL_CTX_ctrl(ctx, kCtrlMode, kModeEnablePartialWrite | kModeAcceptMovingWriteBuffer,
                     nullptr);
  loadCAStore(s, ctx, caPaths);
  // Published last, so a thread that sees a context sees it with its modes and CA store set.
  s.context.store(ctx);
}

bool installPem(Api const& api, ssl_ctx_st* ctx, char const* certificate, char const* key) {
  return api.SSL_CTX_use_certificate_chain_file(ctx, certificate) == 1 &&
         api.SSL_CTX_use_PrivateKey_file(ctx, key, kFiletypePem) == 1 &&
         api.SSL_CTX_check_private_key(ctx) == 1;
}

// Decodes the bundle from memory and opens it without a password, so one protected by a password
// fails. Only the key and its own certificate are taken; further certificates in the bundle are
// not.
bool installPkcs12(Api const& api, ssl_ctx_st* ctx, char const* bundlePath) {
  std::string bytes;
  if (!readFileBytes(bundlePath, bytes) || bytes.empty())
    return false;
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  PKCS12_st* bundle = api.d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (!bundle)
    return false;
  evp_pkey_st* key = nullptr;
  x509_st* cert = nullptr;
  // The context takes its own references to the certificate and key, so ours are released below on
  // success and failure alike.
  bool ok = api.PKCS12_parse(bundle, nullptr, &key, &cert, nullptr) == 1 && key && cert &&
            api.SSL_CTX_use_certificate(ctx, cert) == 1 &&
            api.SSL_CTX_use_PrivateKey(ctx, key) == 1 && api.SSL_CTX_check_private_key(ctx) == 1;
  if (key)
    api.EVP_PKEY_free(key);
  if (cert)
    api.X509_free(cert);
  api.PKCS12_free(bundle);
  return ok;
}

// Any failure, a null or empty certificate included, drops the context, so sslConnect returns null
// from then on too. Connection objects made earlier hold their own reference to it.
void installCertificate(State& s, char const* certificate, char const* privateKey) {
  ssl_ctx_st* ctx = s.context.load();
  bool ok = false;
  if (ctx && certificate && *certificate) {
    ok = (privateKey && *privateKey) ? installPem(s.api, ctx, certificate, privateKey)
                                     : installPkcs12(s.api, ctx, certificate);
    s.api.ERR_clear_error();
  }
  if (!ok) {
    if (ssl_ctx_st* old = s.context.exchange(nullptr))
      s.api.SSL_CTX_free(old);
  }
  s.loaded = ok;
}

// Handshake started: done, or to be finished by the following reads and writes.
TlsObject* startHandshake(Api const& api, TlsObject* tls, int result) {
  // The would-block test has to come straight after the handshake call, before anything touches
  // the error queue. On failure only the TLS object is freed; the descriptor stays with the
  // caller.
  if (result == 1 || sslWouldBlock(tls, result))
    return tls;
  api.SSL_free(tls);
  api.ERR_clear_error();
  return nullptr;
}

TlsObject* newTlsObject(State& s, int fd) {
  ssl_ctx_st* ctx = s.context.load();
  if (!ctx || fd < 0)
    return nullptr;
  // A freshly accepted descriptor still blocks; a peer that sends nothing must not hold the
  // handshake (and the thread running it).
  int const flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return nullptr;
  TlsObject* tls = s.api.SSL_new(ctx);
  if (!tls)
    return nullptr;
  // The library does not own a descriptor set this way: SSL_free leaves it open, and sslClose
  // closes it separately.
  if (s.api.SSL_set_fd(tls, fd) != 1) {
    s.api.SSL_free(tls);
    s.api.ERR_clear_error();
    return nullptr;
  }
  s.api.ERR_clear_error();
  return tls;
}

} // namespace

// Threads arriving during the first call wait for it to finish. The answer can turn from true to
// false later, when sslLoad fails.
bool sslInit() {
  State& s = state();
  std::call_once(s.initOnce, createContext, std::ref(s));
  return s.context.load() != nullptr;
}

bool sslLoad(const char* certificate, const char* privateKey) {
  State& s = state();
  std::call_once(s.loadOnce, [&] {
    if (sslInit())
      installCertificate(s, certificate, privateKey);
  });
  // The context is tested as well because release clears it at exit while loaded stays true.
  return s.loaded && s.context.load() != nullptr;
}

// Does not initialise anything: null until sslInit or sslLoad has made a context. A non-null
// result may still be mid-handshake.
TlsObject* sslAccept(int fd) {
  State& s = state();
  TlsObject* tls = newTlsObject(s, fd);
  if (!tls)
    return nullptr;
  return startHandshake(s.api, tls, s.api.SSL_accept(tls));
}

// Repeats SSL_accept on the same object, which remembers how far it got. With no client bytes yet
// the call gives -1 with code 2 (want read), so the step returns 0. After a -1 the object is not
// freed here, unlike in startHandshake; the caller still has to pass it to sslClose.
int sslAcceptStep(TlsObject* tls) {
  if (!tls)
    return -1;
  Api const& api = state().api;
  api.ERR_clear_error();
  int const result = api.SSL_accept(tls);
  if (result == 1)
    return 1;
  if (sslWouldBlock(tls, result))
    return 0;
  api.ERR_clear_error();
  return -1;
}

TlsObject* sslConnect(int fd, const char* host) {
  if (!host || !*host)
    return nullptr;
  State& s = state();
  TlsObject* tls = newTlsObject(s, fd);
  if (!tls)
    return nullptr;
  // The name travels in the first handshake message, so it has to be set before SSL_connect.
  s.api.SSL_ctrl(tls, kCtrlSetTlsextHostname, kTlsextNametypeHostName, const_cast<char*>(host));
  if (s.api.SSL_set1_host(tls, host) != 1) {
    s.api.SSL_free(tls);
    s.api.ERR_clear_error();
    return nullptr;
  }
  // Overrides the context's setting for this object only; without it the host name set above would
  // not stop the handshake on a mismatch.
  s.api.SSL_set_verify(tls, kVerifyPeer, nullptr);
  return startHandshake(s.api, tls, s.api.SSL_connect(tls));
}

// Has to follow the operation on the same thread, before any other library call. A null tls gives
// 0, so sslWouldBlock is false for plain sockets.
int sslGetError(TlsObject* tls, int result) {
  return tls ? state().api.SSL_get_error(tls, result) : 0;
}

// Both codes count in either direction: a read may have to write first, and a write may have to
// read.
bool sslWouldBlock(TlsObject* tls, int result) {
  int const code = sslGetError(tls, result);
  return code == kSslWantRead || code == kSslWantWrite;
}

int sslRead(int fd, TlsObject* tls, char* buffer, int length) {
  if (!tls) {
    ssize_t n;
    do
      n = recv(fd, buffer, static_cast<size_t>(length), 0);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
  }
  Api const& api = state().api;
  api.ERR_clear_error();
  return api.SSL_read(tls, buffer, length);
}

int sslPending(TlsObject* tls) { return tls ? state().api.SSL_pending(tls) : 0; }

// May take less than length. With partial writes on, 40000 bytes can return 16384, one full
// record, and the caller goes on from there. After a would-block result the same bytes must be
// offered again, though the buffer may have moved.
int sslWrite(int fd, TlsObject* tls, const char* data, int length) {
  if (!tls) {
    ssize_t n;
    do
      n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
  }
  Api const& api = state().api;
  api.ERR_clear_error();
  return api.SSL_write(tls, data, length);
}

void sslClose(int fd, TlsObject* tls) {
  if (tls) {
    Api const& api = state().api;
    api.ERR_clear_error();
    // 0 means our close notice went out but the peer's has not been seen; the second call looks
    // for it once, without waiting on a non-blocking descriptor.
    if (api.SSL_shutdown(tls) == 0)
      api.SSL_shutdown(tls);
    api.SSL_free(tls);
    api.ERR_clear_error();
  }
  if (fd != -1)
    ::close(fd);
}

namespace details {

// Only stores the names; true does not mean that the libraries exist.
bool sslUseLibraries(std::string const& crypto, std::string const& ssl) {
  State& s = state();
  std::lock_guard lock(s.setupMutex);
  if (s.started)
    return false;
  s.cryptoName = crypto;
  s.sslName = ssl;
  return true;
}

bool sslUseCAPaths(std::vector<std::string> const& paths) {
  State& s = state();
  std::lock_guard lock(s.setupMutex);
  if (s.started)
    return false;
  // Replaces the default list instead of adding to it.
  s.caPaths = paths;
  return true;
}

} // namespace details
// Writing to a dead peer must fail the write, not end the process. A handler the program set
// itself is left alone.
void ignoreBrokenPipes() {
  struct sigaction current = {};
  // SA_SIGINFO marks a handler kept in the other member of the structure, where sa_handler says
  // nothing reliable. A signal already ignored is left as it is.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      !(current.sa_flags & SA_SIGINFO)) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

} // namespace ZOK
