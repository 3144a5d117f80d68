// Certificates and keys for TLS tests, made with the openssl command in a folder of their own.
#pragma once

#include "ZOKTestFiles.h"

#include <string>

namespace ZOK::test {

struct TestCertificates {
    TempFolder folder; // removed with everything in it
    std::string dir;
    std::string caCert;       // the test authority that signs serverCert
    std::string serverCert;   // CN localhost; names localhost and 127.0.0.1
    std::string serverKey;
    std::string pkcs12;       // serverCert and serverKey, binary form, no pass phrase
    std::string otherKey;     // a key of the same type that does not match serverCert
    std::string otherTypeKey; // an Ed25519 key: another type than serverCert's
    std::string strangerCert; // self-signed for localhost, not trusted through caCert
    std::string strangerKey;

    // Makes everything in the folder; false (with the reason in error) on failure.
    bool Generate(std::string* error = nullptr);
};

} // namespace ZOK::test
