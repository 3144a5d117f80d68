#include "ZOKAuthenticationSettings.h"

#include "ZOKConnectionInfos.h"
#include "ZOKGranting.h"
#include "ZOKJIStream.h"

namespace ZOK {

bool AuthenticationSettingsImpl::Read(JSON::JIStream const& credentials, Granting const*& held)
{
    std::string keyfortUrl = credentials.ReadStringView("keyfortURL").ToString();
    std::string registryUrl = credentials.ReadStringView("registryURL").ToString();
    if (held && held->KeyfortURLStd() != keyfortUrl && held->RegistryURLStd() != registryUrl)
        return false;
    double timeout = credentials.Exist("timeoutInSeconds") ? credentials.ReadDouble("timeoutInSeconds")
                                                           : ConnectionInfos::kDefaultTimeoutInSeconds;
    auto* granting = new Granting(credentials.ReadStringView("from").ToString(), keyfortUrl, registryUrl, timeout,
                                  credentials.ReadBoolean("onPremiseMode"));
    delete held;
    held = granting;
    return true;
}

} // namespace ZOK
