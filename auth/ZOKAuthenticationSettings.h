// The authentication settings a hypervisor gives its nodes in "setId", kept as a
// Granting: which CAS server validates peers, the registry to look it up, and how long
// a validation may take.
#pragma once

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class Granting;

class AuthenticationSettingsImpl {
public:
    // Reads "from", "keyfortURL", "registryURL", "timeoutInSeconds" (60 when absent) and
    // "onPremiseMode". With no granting held, or one of the same Keyfort or registry URL,
    // held is replaced by a new granting of these values (the old one deleted) and the
    // result is true; otherwise held stays and the result is false. The caller owns held.
    static bool Read(JSON::JIStream const& credentials, Granting const*& held);
};

} // namespace ZOK
