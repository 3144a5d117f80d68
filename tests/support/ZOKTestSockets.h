// Loopback listeners and connected socket pairs for transport tests.
#pragma once

#include "ZOKSocket.h"

#include <memory>
#include <string>
#include <utility>

namespace ZOK::test {

// A listening socket on a free port (openListeningSocket), closed by the destructor.
class TestListener {
public:
    explicit TestListener(bool loopbackOnly = true);
    ~TestListener();
    TestListener(TestListener const&) = delete;
    TestListener& operator=(TestListener const&) = delete;

    int Fd() const { return fd; }
    int Port() const { return port; }
    // The next connection's descriptor, or -1 when none comes within timeoutMs.
    int Accept(int timeoutMs = 10000);

private:
    int fd = -1;
    int port = 0;
};

// A loopback port that is bound but not listening: connections to it are refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;

    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct SocketPair {
    std::unique_ptr<Socket> client; // from Socket::Connect
    std::unique_ptr<Socket> server; // accepted, wrapped as a connector does
};

// A connected pair over 127.0.0.1; with tls the client verifies host (the TLS layer must be
// initialised and loaded with a certificate for it). A bufferSize above 0 shrinks the server's
// receive and the client's send buffers to it. Empty pointers on failure.
SocketPair connectPair(bool tls = false, std::string const& host = "127.0.0.1", int bufferSize = 0);

// A connected pair of local stream sockets whose first end has the descriptor number wanted
// (-1: any), with extra type flags (SOCK_NONBLOCK); {-1, -1} on failure.
std::pair<int, int> socketPairAt(int wanted, int flags = 0);

// Reads from socket until it has gathered length bytes, the peer closed or timeoutMs passed.
std::string receiveAll(Socket& socket, size_t length, int timeoutMs = 10000);

// Nothing listens on 127.0.0.1:port and a listener could bind it now.
bool isFree(int port);
// A base whose next count ports are free now (a hypervisor's socket range), below the
// ports the system hands out, drawn apart in each test process; -1 when none was found.
int freeBase(int count);

} // namespace ZOK::test
