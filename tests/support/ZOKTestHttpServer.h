// A loopback HTTP server in a child process (/usr/bin/python3), for tests that
// speak HTTP. It stops when the object goes, or when the test process dies.
#pragma once

#include "ZOKTestCertificates.h"
#include "ZOKTestProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ZOK::test {

class HttpTestServer {
public:
    // With a certificate and key file (PEM) the server speaks HTTPS.
    HttpTestServer(std::string const& certFile = {}, std::string const& keyFile = {});

    // 0 when the server did not start.
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by path.
    std::string Url(std::string const& path) const;

    // The stateful CAS (see http_test_server.py): its base URL, the requests recorded so
    // far as "METHOD path" (with the two secret headers as " name=…", " secret=…" when
    // sent), emptied when clear; the next request whose path begins with path answered
    // by scriptJson's status, headers and body instead.
    std::string CasUrl() const { return Url("/kf"); }
    std::string RegistryUrl() const { return Url("/registry"); }
    std::vector<std::string> Record(bool clear = false) const;
    bool Script(std::string const& scriptJson) const;
    bool ExpireTickets() const;

private:
    Process process_;
    int port_ = 0;
    bool tls_ = false;
};

// An HTTPS test server signed by the tests' own authority, which "SSL_CERT_FILE" names for
// this process and the processes it starts until the object goes. Null when it did not start.
class SecureHttpTestServer {
public:
    SecureHttpTestServer();
    ~SecureHttpTestServer();
    SecureHttpTestServer(SecureHttpTestServer const&) = delete;
    SecureHttpTestServer& operator=(SecureHttpTestServer const&) = delete;

    HttpTestServer* Get() const { return server_.get(); }

private:
    TestCertificates certificates_;
    std::unique_ptr<HttpTestServer> server_;
};

// The base of a test suite whose tests share one SecureHttpTestServer, server_ (null when
// it did not start).
class SecureHttpTestSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static HttpTestServer* server_;

private:
    static SecureHttpTestServer* secure_;
};

} // namespace ZOK::test
