/*
 * Provides loopback ports and connected sockets for tests. connectPair joins a client Socket to
 * one accepted from a temporary TestListener, and receiveAll gathers bytes from such a Socket up
 * to a deadline. isFree probes a single port, and freeBase uses it to find a run of them. The
 * listener classes own their descriptors and close them when destroyed.
 */
#include "ZOKTestSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace ZOK::test {

// Binding to port 0 lets the system choose one, which getsockname reads back. Without listen,
// connections are refused while the port stays taken. Port() is 0 if a step fails.
RefusingPort::RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0)
        close(fd_);
}

TestListener::TestListener(bool loopbackOnly)
{
    fd = openListeningSocket(port, loopbackOnly);
}

TestListener::~TestListener()
{
    if (fd >= 0)
        close(fd);
}

int TestListener::Accept(int timeoutMs)
{
    if (fd < 0 || !waitForData(fd, timeoutMs))
        return -1;
    int client;
    // A signal may interrupt accept4 although a connection is waiting, so that case is retried.
    do
        client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    while (client < 0 && errno == EINTR);
    return client;
}

SocketPair connectPair(bool tls, std::string const& host, int bufferSize)
{
    SocketPair pair;
    TestListener listener;
    if (listener.Fd() < 0)
        return pair;
    // Set on the listener before the client connects, because an accepted socket takes its receive
    // buffer size from it.
    if (bufferSize > 0)
        setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    auto client = std::make_unique<Socket>();
    if (!client->Connect(host, listener.Port(), tls))
        return pair;
    if (bufferSize > 0)
        setsockopt(client->GetFd(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    int const fd = listener.Accept();
    if (fd < 0)
        return pair;
    TlsObject* serverTls = nullptr;
    if (tls) {
        serverTls = sslAccept(fd);
        if (!serverTls) {
            // No Socket owns the descriptor yet, so it is closed by hand.
            close(fd);
            return pair;
        }
    }
    // Both ends are filled in only here, so each earlier return gives two empty pointers.
    pair.server = std::make_unique<Socket>(fd, serverTls);
    pair.client = std::move(client);
    return pair;
}

std::string receiveAll(Socket& socket, size_t length, int timeoutMs)
{
    std::string data;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (data.size() < length && std::chrono::steady_clock::now() < deadline) {
        // Asks for no more than is missing: of 100000 bytes, at most 65536 first, and 34464 after
        // a full read. A result of 0 means nothing yet and leads to a short wait; a negative one
        // ends the loop with what has been gathered.
        int const n = socket.Receive(buffer, std::min(sizeof buffer, length - data.size()));
        if (n < 0)
            break;
        if (n > 0)
            data.append(buffer, static_cast<size_t>(n));
        else
            waitForData(socket.GetFd(), 10);
    }
    return data;
}

std::pair<int, int> socketPairAt(int wanted, int flags)
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds) != 0)
        return {-1, -1};
    // With wanted 8 and the pair {7, 8}, a dup2 onto 8 would close the other end; swapping gives
    // {8, 7} without it.
    if (fds[1] == wanted) // the two ends are alike
        std::swap(fds[0], fds[1]);
    if (wanted >= 0 && fds[0] != wanted) {
        if (::dup2(fds[0], wanted) != wanted)
            return {-1, -1};
        ::close(fds[0]);
        fds[0] = wanted;
    }
    return {fds[0], fds[1]};
}

// Connecting finds a listener; binding also finds a port held by a socket that does not listen.
// The answer holds only for the moment of the call.
bool isFree(int port)
{
    Socket socket;
    if (socket.Connect("127.0.0.1", port, false))
        return false;
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

int freeBase(int count)
{
    static std::mt19937 draw(std::random_device{}());
    for (int tries = 0; tries < 200; ++tries) {
        int const base = std::uniform_int_distribution<int>(20000, 32000)(draw);
        bool all = true;
        // The base itself is not tested: base 20000 with count 3 checks 20001 to 20003. The first
        // port in use ends the round and a new base is drawn.
        for (int i = 1; i <= count && all; ++i)
            all = isFree(base + i);
        if (all)
            return base;
    }
    return -1;
}

} // namespace ZOK::test
