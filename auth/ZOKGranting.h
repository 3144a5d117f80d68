// A peer hypervisor's authentication settings as a node keeps them: who checks
// the credentials, where, and how long a lookup may take. Immutable.
#pragma once

#include "VEXUnicodeString.h"

#include <string>

namespace ZOK {

class Granting {
public:
    Granting(std::string const& forWho, std::string const& keyfortUrl, std::string const& registryUrl,
             double timeoutInSeconds, bool onPremiseMode);

    VEXUnicodeString ForWho() const;
    VEXUnicodeString KeyfortURL() const;
    VEXUnicodeString RegistryURL() const;
    std::string const& ForWhoStd() const { return forWho_; }
    std::string const& KeyfortURLStd() const { return keyfortUrl_; }
    std::string const& RegistryURLStd() const { return registryUrl_; }
    double TimeoutInSeconds() const { return timeoutInSeconds_; }
    bool OnPremiseMode() const { return onPremiseMode_; }

private:
    std::string const forWho_;
    std::string const keyfortUrl_;
    std::string const registryUrl_;
    double const timeoutInSeconds_;
    bool const onPremiseMode_;
};

} // namespace ZOK
