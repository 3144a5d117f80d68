// A loopback HTTP server in a child process (/usr/bin/python3), for tests that
// speak HTTP. It stops when the object goes, or when the test process dies.
#pragma once

#include "ZOKTestProcess.h"

#include <string>

namespace ZOK::test {

class HttpTestServer {
public:
    // With a certificate and key file (PEM) the server speaks HTTPS.
    HttpTestServer(std::string const& certFile = {}, std::string const& keyFile = {});

    // 0 when the server did not start.
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by path.
    std::string Url(std::string const& path) const;

private:
    Process process_;
    int port_ = 0;
    bool tls_ = false;
};

} // namespace ZOK::test
