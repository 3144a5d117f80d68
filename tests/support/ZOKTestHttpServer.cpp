#include "ZOKTestHttpServer.h"

#include <cstdlib>

namespace ZOK::test {

HttpTestServer::HttpTestServer(std::string const& certFile, std::string const& keyFile) : tls_(!certFile.empty())
{
    std::vector<std::string> argv{"/usr/bin/python3", std::string(BRANNOCK_SOURCE_DIR) + "/tests/support/http_test_server.py"};
    if (tls_) {
        argv.push_back(certFile);
        argv.push_back(keyFile);
    }
    // The server's first line is its port.
    if (process_.Start(argv) && process_.WaitForOutput("\n", 15000))
        port_ = std::atoi(process_.Output().c_str());
}

std::string HttpTestServer::Url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

} // namespace ZOK::test
