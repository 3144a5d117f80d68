/*
 * Checks the TLS layer against the openssl command-line tools, in both roles, and against itself
 * over a connected pair. The first load or initialization settles the TLS state for the whole
 * process, so tests that need a fresh or broken setup run as child roles, take their file names
 * from the environment and print key=value results. The other tests share this process and call
 * ServeAsLocalhost first. The fixture generates the certificates once for the suite and hands the
 * same files to both kinds of test.
 */
#include "ZOKTls.h"

#include "ZOKSocket.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestChild.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace ZOK;
using ZOK::test::connectPair;
using ZOK::test::Process;
using ZOK::test::receiveAll;
using ZOK::test::TestCertificates;
using ZOK::test::TestListener;

namespace {

// Turns an unset variable into an empty string, as building a std::string from a null pointer is
// not allowed. Where null and empty must be told apart, argument is used instead.
std::string env(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

// A variable that is unset stands for a null argument.
char const* argument(char const* name)
{
    return std::getenv(name);
}

// The step of 7 repeats after 256 bytes and i / 509 shifts it slowly: byte 1 is 7, byte 509 is
// (3563 + 1) & 0xFF = 236. Misplaced blocks therefore show up in a comparison.
std::string pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
    return data;
}

// "openssl s_server" on a free 127.0.0.1 port, reversing each line it is sent; its port or -1.
int startServer(Process& server, std::string const& cert, std::string const& key)
{
    // With port 0 openssl picks a free port itself, so its output has to be read to learn which
    // one.
    if (!server.Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-rev"}))
        return -1;
    std::string const marker = "ACCEPT 127.0.0.1:";
    // The output can arrive in pieces, so the line break after the marker is awaited too.
    // Otherwise the port 43127 could be read as 43 when the rest is still on its way.
    bool const listening = server.WaitFor([&](std::string const& output) {
        auto const at = output.find(marker);
        return at != std::string::npos && output.find('\n', at) != std::string::npos;
    });
    return listening ? std::atoi(server.Output().c_str() + server.Output().find(marker) + marker.size()) : -1;
}

// "openssl s_client" to port, trusting ca and checking that the server is localhost.
bool startClient(Process& client, int port, std::string const& ca)
{
    // Without -verify_return_error s_client carries on after a failed check, and a bad certificate
    // would go unnoticed. With -quiet it prints no session details and gives no special meaning to
    // input letters such as Q.
    return client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", ca,
                         "-verify_return_error", "-verify_hostname", "localhost", "-servername", "localhost",
                         "-quiet"});
}

// Accepts one "openssl s_client" on our own listener and exchanges a line each way.
bool serveOpensslClient(std::string const& ca, std::string* log = nullptr)
{
    TestListener listener;
    Process client;
    if (listener.Fd() < 0 || !startClient(client, listener.Port(), ca))
        return false;
    int const fd = listener.Accept();
    if (fd < 0)
        return false;
    // A null result leaves the descriptor with the caller, so it is closed here. After that point
    // the Socket holds both the descriptor and the TLS object.
    TlsObject* tls = sslAccept(fd);
    if (!tls) {
        close(fd);
        return false;
    }
    Socket server(fd, tls);
    std::string const hello = "hello from s_client\n";
    // The chain stops at the first step that fails. The client's line is read before ours is sent,
    // and 24 is the length of our line with its line break but without the closing zero.
    bool ok = client.Write(hello) && receiveAll(server, hello.size()) == hello &&
              server.FullSend("hello from our listener\n", 24) && client.WaitForOutput("hello from our listener\n");
    // Filled whether or not the exchange worked, so a failing test can show what s_client said.
    // The early returns above leave it as it was.
    if (log)
        *log = client.Output();
    return ok;
}

// Our client to a running s_server: one line there and its reversal back.
bool exchangeWithServer(Socket& socket)
{
    // The server reverses the text but leaves the line break at the end, so nine bytes go out and
    // nine come back. Getting the reversal shows that both directions were decrypted properly.
    std::string const line = "Brannock\n";
    return socket.FullSend(line.data(), line.size()) && receiveAll(socket, line.size()) == "kconnarB\n";
}

void print(char const* key, bool value)
{
    std::printf("%s=%d\n", key, value ? 1 : 0);
}

// Each role starts from a process whose TLS layer has not run yet.

ZOK::test::ChildRole const noSsl("tls-no-ssl", [] {
    // Has to run before the first sslInit: the last line of this role shows that libraries can no
    // longer be chosen afterwards.
    details::sslUseLibraries("crypto", "brannock-no-such-ssl");
    print("init", sslInit());
    // Asked twice to show that the failure is remembered and later calls do not report success.
    print("initAgain", sslInit());
    print("load", sslLoad(argument("TLS_CERT"), argument("TLS_KEY")));
    int pair[2];
    // Two real, connected descriptors, so the null results below cannot be blamed on a bad one.
    // Both calls must also return at once, as no peer is running a handshake.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    print("accept", sslAccept(pair[0]) != nullptr);
    print("connect", sslConnect(pair[1], "localhost") != nullptr);
    print("setupAfter", details::sslUseLibraries("crypto", "ssl"));
    return 0;
});

ZOK::test::ChildRole const load("tls-load", [] {
    details::sslUseCAPaths({env("TLS_CA")});
    print("first", sslLoad(argument("LOAD_CERT"), argument("LOAD_KEY")));
    // Made with different files on purpose: its result has to repeat the first one, and the files
    // have to be left out of use.
    print("second", sslLoad(argument("LOAD2_CERT"), argument("LOAD2_KEY")));
    print("init", sslInit());
    if (!env("SERVE").empty()) {
        print("served", serveOpensslClient(env("TLS_CA")));
    }
    return 0;
});

ZOK::test::ChildRole const noCA("tls-no-ca", [] {
    // Neither path exists, so there is no authority to trust, yet initialization itself has to
    // succeed.
    details::sslUseCAPaths({"/nonexistent/brannock/ca.pem", "/nonexistent/brannock/certs"});
    print("init", sslInit());
    Socket socket;
    // The refusal comes with the handshake: within Connect or at the first exchange.
    print("verified", socket.Connect("localhost", std::atoi(env("TLS_PORT").c_str()), true) &&
                          exchangeWithServer(socket));
    return 0;
});

ZOK::test::ChildRole const brokenPipe("tls-sigpipe", [] {
    // As in a program just started, whatever the test program that started this one ignored.
    signal(SIGPIPE, SIG_DFL);
    struct sigaction after{};
    details::sslUseCAPaths({env("TLS_CA")});
    bool const loaded = sslLoad(argument("TLS_CERT"), argument("TLS_KEY"));
    // Read right after sslLoad and before any connection is made, which ties the change to the
    // loading.
    sigaction(SIGPIPE, nullptr, &after);
    print("ignoredAfter", after.sa_handler == SIG_IGN);
    print("loaded", loaded);
    auto pair = connectPair(true, "localhost");
    if (!pair.client || !pair.server)
        return 2;
    std::string echo;
    // The first exchange may still have handshake steps to finish, and these need both ends to be
    // active. With a single thread, each side could wait for the other.
    std::thread server([&] { echo = receiveAll(*pair.server, 5); });
    bool const sent = pair.client->FullSend("hello", 5);
    server.join();
    print("handshake", sent && echo == "hello");
    // The peer goes without a word; the writes that follow meet a reset connection.
    close(pair.server->GetFd());
    // Sending is repeated because the first writes can still be accepted before the reset arrives.
    std::string const data = pattern(16384);
    print("sendFailed", test::waitUntil([&] { return pair.client->Send(data.data(), data.size()) < 0; }));
    // Reached only if no SIGPIPE ended the process; otherwise this line is missing and the parent
    // sees the signal.
    print("alive", true);
    return 0;
});

// Owns the certificates shared by the suite. If generating them fails, the pointer goes back to
// null and the message is kept, because the failure has to be reported test by test from SetUp.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certificates = std::make_unique<TestCertificates>();
        std::string error;
        if (!certificates->Generate(&error)) {
            generationError = error;
            certificates.reset();
        }
    }
    static void TearDownTestSuite() { certificates.reset(); }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use
        // certificates without checking it.
        if (!certificates)
            GTEST_FAIL() << "certificates: " << generationError;
    }

    // This process as a TLS server for the test authority's localhost, trusting that authority.
    static bool ServeAsLocalhost()
    {
        // Called by many tests in one process. Later calls change nothing and give the first
        // result again, which fits because the files stay the same for the whole suite.
        details::sslUseCAPaths({certificates->caCert});
        return sslLoad(certificates->serverCert.c_str(), certificates->serverKey.c_str());
    }

    static std::unique_ptr<TestCertificates> certificates;
    static std::string generationError;
};

std::unique_ptr<TestCertificates> Tls::certificates;
std::string Tls::generationError;

} // namespace

TEST_F(Tls, OurListenerAcceptsAnOpensslClientThatVerifiesIt)
{
    ASSERT_TRUE(ServeAsLocalhost());
    std::string log;
    EXPECT_TRUE(serveOpensslClient(certificates->caCert, &log)) << log;
}

TEST_F(Tls, OurClientConnectsToAnOpensslServerByNameAndByAddress)
{
    ASSERT_TRUE(ServeAsLocalhost());
    Process server;
    int const port = startServer(server, certificates->serverCert, certificates->serverKey);
    ASSERT_GT(port, 0) << server.Output();
    // The certificate has to pass the check for the name as well as for the bare address.
    for (char const* host : {"localhost", "127.0.0.1"}) {
        Socket socket;
        ASSERT_TRUE(socket.Connect(host, port, true)) << host;
        EXPECT_NE(socket.GetTLS(), nullptr);
        EXPECT_TRUE(exchangeWithServer(socket)) << host << "\n" << server.Output();
    }
}

TEST_F(Tls, AServerWhoseNameDoesNotMatchIsRefused)
{
    ASSERT_TRUE(ServeAsLocalhost());
    Process server;
    int const port = startServer(server, certificates->serverCert, certificates->serverKey);
    ASSERT_GT(port, 0) << server.Output();
    // As after a proxy tunnel: plain connection first, then TLS for the name asked for.
    Socket socket;
    // The certificate is one that the preceding test accepts for localhost, so a refusal here
    // comes from the name alone.
    ASSERT_TRUE(socket.Connect("127.0.0.1", port, false));
    EXPECT_EQ(socket.GetTLS(), nullptr);
    // The refusal comes with the handshake: at once or at the first exchange.
    EXPECT_FALSE(socket.SSLConnect("not-localhost.invalid") && exchangeWithServer(socket));
}

TEST_F(Tls, AServerWithAnUntrustedCertificateIsRefused)
{
    ASSERT_TRUE(ServeAsLocalhost());
    Process server;
    // The host asked for is the one that succeeds with serverCert, so the certificate is what
    // makes the difference.
    int const port = startServer(server, certificates->strangerCert, certificates->strangerKey);
    ASSERT_GT(port, 0) << server.Output();
    Socket socket;
    EXPECT_FALSE(socket.Connect("localhost", port, true) && exchangeWithServer(socket));
}

TEST_F(Tls, AClientWithoutAHostNameToVerifyGetsNoConnection)
{
    ASSERT_TRUE(ServeAsLocalhost());
    Process server;
    int const port = startServer(server, certificates->serverCert, certificates->serverKey);
    ASSERT_GT(port, 0) << server.Output();
    Socket socket;
    // A working connection comes first, so the null results below are due to the missing name and
    // not to the descriptor.
    ASSERT_TRUE(socket.Connect("127.0.0.1", port, false));
    // Null and empty are both refused: without a name there is nothing to verify, and an
    // unverified connection must not be handed out.
    EXPECT_EQ(sslConnect(socket.GetFd(), nullptr), nullptr);
    EXPECT_EQ(sslConnect(socket.GetFd(), ""), nullptr);
    EXPECT_FALSE(socket.SSLConnect(""));
    // A refused SSLConnect leaves no TLS object behind on the socket.
    EXPECT_EQ(socket.GetTLS(), nullptr);
    Socket direct;
    EXPECT_FALSE(direct.Connect("", port, true));
}

TEST_F(Tls, LargeTransfersCrossBothWaysThroughSmallBuffers)
{
    ASSERT_TRUE(ServeAsLocalhost());
    auto pair = connectPair(true, "localhost");
    ASSERT_TRUE(pair.client && pair.server);
    // Send buffers this small fill up again and again during the transfer, so FullSend has to wait
    // and resume many times in the middle of the TLS stream.
    int const small = 8192;
    for (Socket* s : {pair.client.get(), pair.server.get()}) {
        setsockopt(s->GetFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    std::string const data = pattern(3 * 1024 * 1024 + 5);
    struct Direction {
        Socket* from;
        Socket* to;
    };
    for (auto const& [from, to] : {Direction{pair.client.get(), pair.server.get()},
                                   Direction{pair.server.get(), pair.client.get()}}) {
        std::string received;
        // In C++17 a lambda cannot capture a structured binding directly, so to is copied into a
        // capture of its own. The reader runs beside FullSend, which could not finish without it.
        std::thread reader([&, to = to] { received = receiveAll(*to, data.size(), 60000); });
        bool const sent = from->FullSend(data.data(), data.size());
        reader.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
    }
}

TEST_F(Tls, ReceiveTellsNothingYetFromAClosedConnection)
{
    ASSERT_TRUE(ServeAsLocalhost());
    auto pair = connectPair(true, "localhost");
    ASSERT_TRUE(pair.client && pair.server);
    char buffer[64];
    EXPECT_EQ(pair.server->Receive(buffer, sizeof buffer), 0);
    // The server reads on its own thread so that both ends can finish the handshake while the
    // client sends.
    std::thread server([&] { EXPECT_EQ(receiveAll(*pair.server, 3), "abc"); });
    EXPECT_TRUE(pair.client->FullSend("abc", 3));
    server.join();
    // Protocol messages without payload, such as the session tickets of TLS 1.3, may be waiting
    // here. They must count neither as data nor as a closed connection.
    EXPECT_EQ(pair.client->Receive(buffer, sizeof buffer), 0);

    pair.server->Close();
    int result = 0;
    // Zeros are polled away until the close has arrived, and the result that follows must be -1,
    // as on a plain socket.
    EXPECT_TRUE(test::waitUntil([&] { return (result = pair.client->Receive(buffer, sizeof buffer)) != 0; }));
    EXPECT_EQ(result, -1);
}

TEST_F(Tls, WithoutTheSslLibraryTlsIsUnavailableOnEveryCall)
{
    // The files are good ones, so the failures reported by the child come from the missing
    // library.
    auto const child = test::runChild(
        "tls-no-ssl", {{"TLS_CERT", certificates->serverCert}, {"TLS_KEY", certificates->serverKey}});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    for (char const* key : {"init", "initAgain", "load", "accept", "connect", "setupAfter"})
        EXPECT_EQ(values[key], "0") << key;
}

TEST_F(Tls, CertificateAndKeyAreInstalledOnceAndBadOnesMakeTlsUnavailable)
{
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Leaves the variable unset in the child, which passes null to sslLoad. An empty string is a
    // different case, and the table tries both as the key of a bundle.
    std::optional<std::string> const none;
    auto const& c = *certificates;
    // loads is the result expected from both sslLoad calls and from sslInit. serve asks for a real
    // handshake afterwards, to show which certificate is in use.
    struct Case {
        char const* what;
        std::optional<std::string> cert, key;
        bool loads;
        bool serve;
    };
    // Without a key the first file is read as a PKCS#12 bundle, so a PEM certificate on its own
    // has to fail although the file is valid.
    Case const cases[] = {
        {"PEM certificate and key", c.serverCert, c.serverKey, true, true},
        {"PKCS#12 bundle, no key", c.pkcs12, none, true, true},
        {"PKCS#12 bundle, empty key", c.pkcs12, std::string(), true, false},
        {"key of another certificate", c.serverCert, c.otherKey, false, false},
        {"key of another type", c.serverCert, c.otherTypeKey, false, false},
        {"missing certificate file", c.dir + "/missing.pem", c.serverKey, false, false},
        {"missing key file", c.serverCert, c.dir + "/missing.key", false, false},
        {"PEM certificate taken as a bundle", c.serverCert, none, false, false},
        {"no certificate", none, none, false, false},
    };
    for (auto const& t : cases) {
        // The second call names files that would be served (and fail the client's check) were they
        // installed.
        Env env = {{"TLS_CA", c.caCert}, {"LOAD_CERT", t.cert},          {"LOAD_KEY", t.key},
                   {"LOAD2_CERT", c.strangerCert}, {"LOAD2_KEY", c.strangerKey}, {"SERVE", t.serve ? "1" : ""}};
        // A new process for each case, since the first sslLoad would fix the outcome for those
        // that follow.
        auto const child = test::runChild("tls-load", env);
        ASSERT_EQ(child.exitCode, 0) << t.what << "\n" << child.output;
        auto values = child.Values();
        std::string const expected = t.loads ? "1" : "0";
        EXPECT_EQ(values["first"], expected) << t.what;
        // The second pair of files is valid, so a 0 here shows that a failed first load cannot be
        // repaired by a later one.
        EXPECT_EQ(values["second"], expected) << t.what;
        EXPECT_EQ(values["init"], expected) << t.what;
        if (t.serve) {
            EXPECT_EQ(values["served"], "1") << t.what;
        }
    }
}

TEST_F(Tls, WithoutAnyCAStoreTheContextStandsButVerifiedConnectionsFail)
{
    // This process does no TLS itself, so ServeAsLocalhost is not needed: openssl is the server
    // and the child is the client.
    Process server;
    int const port = startServer(server, certificates->serverCert, certificates->serverKey);
    ASSERT_GT(port, 0) << server.Output();
    auto const child = test::runChild("tls-no-ca", {{"TLS_PORT", std::to_string(port)}});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["init"], "1");
    EXPECT_EQ(values["verified"], "0");
}

TEST_F(Tls, OnceLoadedBrokenPipesNoLongerEndTheProcess)
{
    auto const child = test::runChild("tls-sigpipe", {{"TLS_CA", certificates->caCert},
                                                      {"TLS_CERT", certificates->serverCert},
                                                      {"TLS_KEY", certificates->serverKey}});
    // Checked before the exit code and without stopping the test, so the message names the signal
    // if the child was killed.
    EXPECT_EQ(child.signal, 0) << "ended by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    for (char const* key : {"ignoredAfter", "loaded", "handshake", "sendFailed", "alive"})
        EXPECT_EQ(values[key], "1") << key;
}
