// A test suite whose process trusts a freshly made test authority and serves its certificate:
// made once per suite, since the TLS layer takes its files once per process.
#pragma once

#include "ZOKTestCertificates.h"
#include "ZOKTls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ZOK::test {

class TlsTestSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certificates = std::make_unique<TestCertificates>();
        if (!certificates->Generate(&error)) {
            certificates.reset();
            return;
        }
        details::sslUseCAPaths({certificates->caCert});
        loaded = sslLoad(certificates->serverCert.c_str(), certificates->serverKey.c_str());
    }
    static void TearDownTestSuite() { certificates.reset(); }
    void SetUp() override
    {
        ASSERT_TRUE(certificates) << error;
        ASSERT_TRUE(loaded);
    }

    static inline std::unique_ptr<TestCertificates> certificates;
    static inline std::string error;
    static inline bool loaded = false;
};

} // namespace ZOK::test
