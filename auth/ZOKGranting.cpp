/*
 * Holds one peer's authentication settings in const members set at construction, and builds a new
 * platform string on each call; the header's std::string accessors return references without
 * converting.
 */
#include "ZOKGranting.h"

#include "ZOKMessage.h"

namespace ZOK {

Granting::Granting(std::string const& forWho, std::string const& keyfortUrl, std::string const& registryUrl,
                   double timeoutInSeconds, bool onPremiseMode)
    : forWho_(forWho), keyfortUrl_(keyfortUrl), registryUrl_(registryUrl), timeoutInSeconds_(timeoutInSeconds),
      onPremiseMode_(onPremiseMode)
{
}

VEXUnicodeString Granting::ForWho() const { return toString(forWho_); }
VEXUnicodeString Granting::KeyfortURL() const { return toString(keyfortUrl_); }
VEXUnicodeString Granting::RegistryURL() const { return toString(registryUrl_); }

} // namespace ZOK
