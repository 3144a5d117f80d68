/*
 * Builds a set of test keys and certificates by running the openssl command several times in a
 * temporary folder, and leaves each file's path in the public members. Generate fills in the
 * paths, writes the extension file, then runs the steps in order, because later steps read what
 * earlier ones wrote. It stops at the first failure, and the members may then name files that were
 * never made.
 */
#include "ZOKTestCertificates.h"

#include "ZOKTestProcess.h"

#include <fstream>
#include <vector>

namespace ZOK::test {

namespace {

char const* const curve = "ec_paramgen_curve:prime256v1";

} // namespace

bool TestCertificates::Generate(std::string* error)
{
    dir = folder.Path();
    if (dir.empty()) {
        if (error)
            *error = "cannot create a temporary folder";
        return false;
    }
    auto path = [&](char const* name) { return folder / name; };
    caCert = path("ca.pem");
    serverCert = path("server.pem");
    serverKey = path("server.key");
    pkcs12 = path("server.p12");
    otherKey = path("other.key");
    otherTypeKey = path("ed25519.key");
    strangerCert = path("stranger.pem");
    strangerKey = path("stranger.key");
    std::string const caKey = path("ca.key");
    std::string const request = path("server.csr");
    std::string const extensions = path("server.ext");
    {
        // The inner block closes the stream, and so flushes it, before openssl reads the file.
        std::ofstream ext(extensions);
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\n";
        if (!ext) {
            if (error)
                *error = "cannot write " + extensions;
            return false;
        }
    }

    // The order matters: x509 signs the request with caCert and caKey, then pkcs12 packs the
    // signed serverCert with serverKey. The alternative names go in through -extfile when signing,
    // as the request carries none. The stranger has the same subject and names as the server, so a
    // name check alone can't tell them apart.
    std::vector<std::vector<std::string>> const steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", caKey,
         "-out", caCert, "-days", "2", "-subj", "/CN=Brannock Test Authority"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", serverKey, "-out",
         request, "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-set_serial", "2",
         "-days", "2", "-extfile", extensions, "-out", serverCert},
        {"openssl", "pkcs12", "-export", "-passout", "pass:", "-inkey", serverKey, "-in", serverCert,
         "-out", pkcs12},
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", curve, "-out", otherKey},
        {"openssl", "genpkey", "-algorithm", "ed25519", "-out", otherTypeKey},
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", strangerKey,
         "-out", strangerCert, "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost,IP:127.0.0.1"},
    };
    for (auto const& step : steps) {
        std::string output;
        // A failed step reports its first two words and its output, such as "openssl x509 failed:
        // ...".
        if (run(step, &output) != 0) {
            if (error)
                *error = step[0] + " " + step[1] + " failed: " + output;
            return false;
        }
    }
    return true;
}

} // namespace ZOK::test
