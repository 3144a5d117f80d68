/*
 * Drives the socket layer over real loopback connections and checks both its return values and the
 * state the kernel reports for the descriptors. Many cases take a connected client and server from
 * connectPair, then send, receive or close on one side and watch the other. Others open or reserve
 * listening ports and connect to them. The case that needs its own view of /etc/hosts runs in a
 * child role, which prints key=value lines that the parent test reads back. Payloads are computed
 * from the byte position, so a received stream can be compared whole without being stored
 * beforehand.
 */
#include "ZOKSocket.h"

#include "ZOKTestChild.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace ZOK;
using ZOK::test::connectPair;
using ZOK::test::receiveAll;
using ZOK::test::TestListener;

namespace {

// Gives -1 when getsockopt fails, because value then keeps what it was set to here.
int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    getsockopt(fd, level, option, &value, &size);
    return value;
}

// Multiplying by 131 repeats after 256 bytes, so i / 251 adds one more step at each 251 bytes to
// keep blocks at such distances apart. Byte 1 is 131, byte 2 is 262 & 0xFF = 6, and byte 251 is
// (32881 + 1) & 0xFF = 114. A piece that is lost, repeated or out of place then shows up in the
// comparison.
std::string pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return data;
}

bool resolvesToV6ThenV4(char const* host)
{
    addrinfo hints{};
    // Without a socket type getaddrinfo lists an address once per type, and the second entry could
    // be the IPv6 address again.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, "1", &hints, &list) != 0)
        return false;
    // The tests run from left to right, so an empty list or a list of one entry gives false before
    // ai_next is followed.
    bool const ok = list && list->ai_family == AF_INET6 && list->ai_next &&
                    list->ai_next->ai_family == AF_INET;
    freeaddrinfo(list);
    return ok;
}

} // namespace

TEST(Socket, BothSidesOfALoopbackConnectionAreNonBlockingWithoutDelayAndKeptAlive)
{
    auto pair = connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the server end
    // has to be looked at on its own.
    for (Socket* s : {pair.client.get(), pair.server.get()}) {
        int const fd = s->GetFd();
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_NE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(s->GetTLS(), nullptr);
        EXPECT_EQ(s->GetIP(), "127.0.0.1");
    }
}

TEST(Socket, ReceiveGivesZeroWhileNothingIsPendingAndMinusOneOnceThePeerClosed)
{
    auto pair = connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[64];
    // Zero means "nothing yet" here, whereas recv() uses zero for the end of the stream. Closing
    // therefore needs its own value, -1, which the end of this test checks.
    EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer), 0);
    EXPECT_EQ(pair.server->Receive(buffer, 0), 0);

    ASSERT_TRUE(pair.client->FullSend("ping", 4));
    EXPECT_EQ(receiveAll(*pair.server, 4), "ping");

    pair.client->Close();
    EXPECT_EQ(pair.client->GetFd(), -1);
    // The close takes a moment to arrive, so zeros are polled away. The lambda keeps the last
    // result, which tells a closed peer (-1) from stray data (a positive count).
    int result = 0;
    EXPECT_TRUE(test::waitUntil([&] { return (result = pair.server->Receive(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(result, -1);
}

TEST(Socket, ConnectFailsOnAPortWithoutListenerAndOnPortsOutOfRange)
{
    int port = 0;
    // Port 0 asks for a free port, and the number chosen is written back into port.
    int const fd = openListeningSocket(port, true);
    ASSERT_GE(fd, 0);
    close(fd); // the port is now known to be free

    Socket socket;
    // Cleared first, so that the ECONNREFUSED below must come from this Connect and not from an
    // earlier call.
    errno = 0;
    EXPECT_FALSE(socket.Connect("127.0.0.1", port, false));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(socket.GetFd(), -1);
    // Cut down to 16 bits, 65536 would become port 0 and -1 would become 65535, so the range has
    // to be checked before the conversion.
    for (int bad : {0, -1, 65536})
        EXPECT_FALSE(socket.Connect("127.0.0.1", bad, false)) << bad;
}

// In a mount namespace of its own, localhost is made to resolve to ::1 and then 127.0.0.1,
// while only 127.0.0.1 listens.
ZOK::test::ChildRole const v6ThenV4("socket-v6-then-v4", [] {
    // Making the mounts private, recursively, keeps the bind mount below from spreading back to
    // the namespace this process came from. Both calls need privileges; where they are refused the
    // role prints a skip line and exits with 0, so the test is skipped and does not fail.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skip=namespace\n");
        return 0;
    }
    // An array and not a pointer to a literal, since mkstemp writes the final name over the X
    // characters.
    char hosts[] = "/tmp/brannock-hosts-XXXXXX";
    int const file = mkstemp(hosts);
    if (file < 0)
        return 1;
    std::string const lines = "::1 localhost\n127.0.0.1 localhost\n";
    bool const written = write(file, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    close(file);
    bool const mounted = written && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // Comes after the mount, which needs the path. A bind mount holds on to the file itself, so
    // the name can go while /etc/hosts still shows its content, and it goes as well when mounting
    // failed.
    unlink(hosts);
    if (!mounted) {
        std::printf("skip=mount\n");
        return 0;
    }
    // Reported separately, so that a resolver that sorts the addresses differently is not mistaken
    // for a failure of Connect.
    std::printf("order=%d\n", resolvesToV6ThenV4("localhost") ? 1 : 0);
    TestListener listener;
    Socket socket;
    std::printf("connected=%d\n", socket.Connect("localhost", listener.Port(), false) ? 1 : 0);
    std::printf("accepted=%d\n", listener.Accept() >= 0 ? 1 : 0);
    return 0;
});

TEST(Socket, ConnectMovesOnToTheNextAddressWhenTheFirstRefuses)
{
    auto const child = test::runChild("socket-v6-then-v4");
    ASSERT_TRUE(child.started);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    if (values.count("skip"))
        GTEST_SKIP() << "no private mount namespace here: " << values["skip"];
    EXPECT_EQ(values["order"], "1");
    EXPECT_EQ(values["connected"], "1");
    EXPECT_EQ(values["accepted"], "1");
}

TEST(Socket, SendIntoAFullBufferReportsAShortCountNotAnError)
{
    auto pair = connectPair(false, "127.0.0.1", 16384);
    ASSERT_TRUE(pair.client && pair.server);
    Socket& client = *pair.client;
    Socket& server = *pair.server;

    // Two million bytes are meant to be far more than both ends buffer while nobody reads, so Send
    // has to stop part of the way.
    std::string const data = pattern(2000000);
    int const sent = client.Send(data.data(), data.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    // Nothing more fits until the peer reads.
    EXPECT_EQ(client.Send(data.data() + sent, data.size() - sent), 0);
    // The count must be truthful: exactly the first sent bytes arrive, so a caller can go on from
    // data + sent.
    EXPECT_EQ(receiveAll(server, static_cast<size_t>(sent)), data.substr(0, static_cast<size_t>(sent)));
}

TEST(Socket, FullSendOfNothingIsDoneWithoutTouchingTheSocket)
{
    Socket closed; // no descriptor: any system call would fail
    EXPECT_TRUE(closed.FullSend(nullptr, 0));
    EXPECT_TRUE(closed.FullSend("x", 0));
    // The counterpart of the two calls above: with one byte to send, the missing descriptor does
    // matter.
    EXPECT_FALSE(closed.FullSend("x", 1));
}

TEST(Socket, FullSendWaitsForASlowReaderThroughASmallBuffer)
{
    auto pair = connectPair(false, "127.0.0.1", 8192);
    ASSERT_TRUE(pair.client && pair.server);
    Socket& client = *pair.client;
    Socket& server = *pair.server;

    // 4194321 bytes: the odd 17 at the end make the last piece a partial one.
    std::string const data = pattern(4 * 1024 * 1024 + 17);
    std::string received;
    // FullSend holds this thread until the data has gone out, so the reading has to happen on
    // another one.
    std::thread reader([&] {
        // Signals for the sender's thread only: its waits must ride over them.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // ITIMER_REAL signals the process, not one thread. With SIGALRM blocked here, the kernel
        // hands it to the sender.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        received = receiveAll(server, data.size(), 60000);
    });

    // Interrupt the sender's waits over and over (no SA_RESTART), so EINTR must be retried.
    struct sigaction onAlarm{}, old{};
    // The handler does nothing but has to exist: an ignored signal would not interrupt a wait, and
    // the default action would end the process.
    onAlarm.sa_handler = [](int) {};
    sigemptyset(&onAlarm.sa_mask);
    sigaction(SIGALRM, &onAlarm, &old);
    // The first pair is the interval and the second the time to the first signal, each as seconds
    // and microseconds: one signal every 2 ms. The zeros in stop disarm the timer.
    itimerval every{{0, 2000}, {0, 2000}}, stop{};
    setitimer(ITIMER_REAL, &every, nullptr);
    bool const sent = client.FullSend(data.data(), data.size());
    // The timer stops before the old handler returns; otherwise a late SIGALRM could meet the
    // default action and kill the test program.
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    reader.join();
    EXPECT_TRUE(sent);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
    // data. The reader has been joined by now, so received can be read without a lock.
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(Socket, FullSendGivesUpOnAPeerThatStopsReading)
{
    auto pair = connectPair(false, "127.0.0.1", 16384);
    ASSERT_TRUE(pair.client && pair.server);
    Socket& client = *pair.client;
    // pair.server is never read

    client.SetFullSendTimeout(200);
    // 8 MiB cannot fit into the buffers of a connection nobody reads, so the send stalls and the
    // timeout set above has to end it.
    std::string const data = pattern(8 * 1024 * 1024);
    errno = 0;
    EXPECT_FALSE(client.FullSend(data.data(), data.size()));
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(Socket, WritingToAClosedPeerFailsWithoutEndingTheProcess)
{
    auto pair = connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    // SIGPIPE keeps its default disposition here: raising it would end this test program.
    pair.server->Close();
    std::string const data = pattern(65536);
    // The first Send may still succeed, since the kernel learns of the closed peer from the reset
    // that comes back. Sending is repeated until that has happened.
    bool failed = test::waitUntil([&] { return pair.client->Send(data.data(), data.size()) < 0; });
    EXPECT_TRUE(failed);
    EXPECT_FALSE(pair.client->FullSend(data.data(), data.size()));
}

TEST(Socket, WaitForDataTellsWhenSomethingCanBeRead)
{
    auto pair = connectPair();
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_FALSE(waitForData(pair.server->GetFd(), 0));
    EXPECT_FALSE(waitForData(pair.server->GetFd(), 20));
    // A descriptor that is not open counts as having no data.
    EXPECT_FALSE(waitForData(-1, 0));
    ASSERT_TRUE(pair.client->FullSend("x", 1));
    EXPECT_TRUE(waitForData(pair.server->GetFd(), 10000));
}

TEST(Socket, AListenerOnEveryAddressTakesIPv4AndIPv6ClientsAndStaysBlocking)
{
    int port = 0;
    int const fd = openListeningSocket(port, false);
    ASSERT_GE(fd, 0);
    EXPECT_GT(port, 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);

    // Large enough for either address family, as the family is not known until getsockname has
    // filled it in.
    sockaddr_storage own{};
    socklen_t size = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size), 0);
    std::vector<std::string> hosts = {"127.0.0.1"};
    // Where the listener is an IPv6 socket it has to serve both families through one descriptor.
    // On a machine without IPv6 the family is AF_INET and ::1 is left out.
    if (own.ss_family == AF_INET6)
        hosts.push_back("::1");
    for (auto const& host : hosts) {
        Socket client;
        EXPECT_TRUE(client.Connect(host, port, false)) << host;
        // The kernel completes the connection in the backlog, so Connect succeeds before accept is
        // called. As the listener is blocking, accept is reached only once a client is waiting and
        // cannot hang the test.
        ASSERT_TRUE(waitForData(fd, 10000)) << host;
        int const accepted = accept(fd, nullptr, nullptr);
        EXPECT_GE(accepted, 0) << host;
        close(accepted);
    }
    close(fd);
}

TEST(Socket, ALoopbackListenerIsBoundTo127001AndABusyPortCannotBeOpened)
{
    TestListener listener;
    ASSERT_GE(listener.Fd(), 0);
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ASSERT_EQ(getsockname(listener.Fd(), reinterpret_cast<sockaddr*>(&own), &size), 0);
    EXPECT_EQ(own.sin_family, AF_INET);
    EXPECT_EQ(ntohl(own.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(own.sin_port), listener.Port());

    // Passed by reference, hence a variable of its own. SO_REUSEADDR does not let a second socket
    // share a port that is being listened on.
    int busy = listener.Port();
    EXPECT_EQ(openListeningSocket(busy, true), -1);
    // Above 65535; cut to 16 bits it would turn into the valid port 4464.
    int bad = 70000;
    EXPECT_EQ(openListeningSocket(bad, true), -1);
}

TEST(Socket, ReservedSocketsAreHandedOutOnceAndOnlyToAMatchingConnector)
{
    int port = 0;
    ASSERT_TRUE(reserveListeningSocket(port, false));
    ASSERT_GT(port, 0);
    // A reservation blocks the port for both kinds of request, for every address and for loopback
    // alone.
    int again = port;
    EXPECT_FALSE(reserveListeningSocket(again, false));
    EXPECT_FALSE(reserveListeningSocket(again, true));

    // Starts at a value that looks like a descriptor, to show that a refused take overwrites it
    // with -1.
    int fd = 42;
    // Reserved for every address: not for a loopback-only connector, and it stays reserved.
    EXPECT_FALSE(takeReservedSocket(port, true, fd));
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(takeReservedSocket(port, false, fd));
    // Kept aside because the refused take below sets fd to -1, while the socket still has to be
    // closed later.
    int const listening = fd;
    EXPECT_GE(listening, 0);
    EXPECT_EQ(intOption(listening, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_FALSE(takeReservedSocket(port, false, fd));
    EXPECT_EQ(fd, -1);

    int loopback = 0;
    ASSERT_TRUE(reserveListeningSocket(loopback, true));
    int taken = -1;
    EXPECT_TRUE(takeReservedSocket(loopback, true, taken));
    EXPECT_GE(taken, 0);
    close(taken);

    int unknown = -1;
    EXPECT_FALSE(takeReservedSocket(1, false, unknown));
    EXPECT_EQ(unknown, -1);

    // Once handed out, the port may be reserved again after its socket is gone.
    close(listening);
    int reuse = port;
    EXPECT_TRUE(reserveListeningSocket(reuse, false));
    EXPECT_EQ(reuse, port);
    int last = -1;
    // Taking the socket again ends the reservation, so nothing stays reserved for tests that run
    // later in this process.
    EXPECT_TRUE(takeReservedSocket(port, false, last));
    close(last);
}

TEST(Socket, AddressLookupGivesTheListWithThePortAsService)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = getAddrInfo("127.0.0.1", 4321, hints);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 4321);
    freeaddrinfo(list);
    // Allows numeric addresses alone, so the text is refused at once without a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(getAddrInfo("not an address", 1, hints), nullptr);
}
