/*
 * Runs a Python HTTP server as a child process and steers it over HTTP from the test. The
 * constructor starts the script and reads its port, on which Url and all later requests depend.
 * Record, Script and ExpireTickets are plain requests to control paths of that server.
 * SecureHttpTestServer adds generated certificates, and SecureHttpTestSuite shares one such server
 * among the tests of a suite.
 */
#include "ZOKTestHttpServer.h"

#include "ZOKHttpClient.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"

#include <cstdlib>
#include <sstream>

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

// The path is appended straight after the port, so it must begin with a slash.
std::string HttpTestServer::Url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

} // namespace ZOK::test

namespace ZOK::test {

std::vector<std::string> HttpTestServer::Record(bool clear) const
{
    HttpClient client;
    VEXUnicodeString text;
    std::vector<std::string> out;
    // A failed request gives an empty list, the same as a server with nothing recorded.
    if (!client.Get(toString(Url(clear ? "/record?clear=1" : "/record")), text))
        return out;
    std::istringstream lines(toStd(text));
    for (std::string line; std::getline(lines, line);) {
        JSON::JIStream json;
        if (!json.Parse(StringView(line)))
            continue;
        std::string entry = json.ReadStringView("method").ToString() + " " + json.ReadStringView("path").ToString();
        // Added only when present and not empty, so an entry reads "GET /a" or "GET /a name=x".
        for (char const* header : {"name", "secret"})
            if (!json.IsNullValue(header) && json.ReadStringView(header).Size())
                entry += std::string(" ") + header + "=" + json.ReadStringView(header).ToString();
        out.push_back(entry);
    }
    return out;
}

bool HttpTestServer::Script(std::string const& scriptJson) const
{
    HttpClient client;
    VEXUnicodeString answer;
    return client.Post(toString(Url("/script")), toString(scriptJson), 2, answer);
}

bool HttpTestServer::ExpireTickets() const
{
    HttpClient client;
    VEXUnicodeString answer;
    return client.Get(toString(Url("/expire")), answer);
}

SecureHttpTestServer::SecureHttpTestServer()
{
    if (!certificates_.Generate())
        return;
    // OpenSSL looks up its default CA file in this variable. It is set for the whole process, and
    // before the server starts.
    setenv("SSL_CERT_FILE", certificates_.caCert.c_str(), 1);
    server_ = std::make_unique<HttpTestServer>(certificates_.serverCert, certificates_.serverKey);
    // Port 0 means the server did not start; server_ is then left null.
    if (server_->Port() == 0)
        server_.reset();
}

SecureHttpTestServer::~SecureHttpTestServer()
{
    server_.reset();
    unsetenv("SSL_CERT_FILE");
}

HttpTestServer* SecureHttpTestSuite::server_ = nullptr;
SecureHttpTestServer* SecureHttpTestSuite::secure_ = nullptr;

void SecureHttpTestSuite::SetUpTestSuite()
{
    secure_ = new SecureHttpTestServer();
    // Borrowed from secure_, so TearDownTestSuite deletes secure_ alone and just clears this
    // pointer.
    server_ = secure_->Get();
}

void SecureHttpTestSuite::TearDownTestSuite()
{
    delete secure_;
    secure_ = nullptr;
    server_ = nullptr;
}

} // namespace ZOK::test
