// What an identity asks of the node runtime, which auth/ lies below: a registry lookup
// and the hypervisor's service secret, each through a temporary internal node of the
// process. The process context implements it.
#pragma once

#include <string>

namespace ZOK {

class AuthenticationServices {
public:
    // The hypervisor's answer to {"_":"secret?"}.
    struct Secret {
        bool answered = false; // an answer came within the wait
        bool empty = false;    // it was {}: the hypervisor has no authentication settings
        std::string name;
        std::string key;
    };

    virtual ~AuthenticationServices() = default;

    // The registry's URL of service for tenant, through the authentication sub-process;
    // empty when there is none, the failure published.
    virtual std::string RetrieveServiceURL(std::string const& registryUrl, std::string const& tenant,
                                           std::string const& service, double timeoutSeconds) = 0;
    // One "secret?" from a node of pool "zok.local.credentials", waited for at most 10 s.
    virtual Secret RequestServiceSecret() = 0;
};

} // namespace ZOK
