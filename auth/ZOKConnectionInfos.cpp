/*
 * Describes on whose behalf a connection acts: the user named by a CAS answer and the tenant taken
 * from the host name. The answer is kept as JSON in casStream_, whether it came as XML, was handed
 * over by another process or was built here, and FillFromJSON derives the user fields from it.
 * Update adds the server addresses and time-out of a granting. With these, KeyfortURL finds the
 * server, and RequestCASSessionBySecret opens a new session for the same user.
 */
#include "ZOKConnectionInfos.h"

#include "ZOKAuthenticationServices.h"
#include "ZOKCASSession.h"
#include "ZOKClock.h"
#include "ZOKGranting.h"
#include "ZOKJOStream.h"

#include <memory>

namespace ZOK {

namespace {

std::string readString(JSON::JIStream const& json, char const* key)
{
    return json.ReadStringView(key).ToString();
}

} // namespace

ConnectionInfos::ConnectionInfos(AuthenticationServices* context, std::string const& host)
    : host_(host), tenantId_(TenantId(host)), context_(context)
{
}

// Reads back the members that OnBehalfStream writes. The tenant is computed from host_, so host_
// has to be declared before tenantId_: members are initialised in the order of declaration.
ConnectionInfos::ConnectionInfos(AuthenticationServices* context, JSON::JIStream const& onBehalf)
    : casStream_(onBehalf.ReadObject("credentials")), host_(readString(onBehalf, "host")),
      tenantId_(TenantId(host_)), serviceUrl_(readString(onBehalf, "serviceURL")), context_(context)
{
    FillFromJSON();
}

ConnectionInfos::ConnectionInfos(std::string const& host, std::string const& casUser, std::string const& serviceUrl,
                                 std::string const& userUuid)
    : host_(host), tenantId_(TenantId(host)), serviceUrl_(serviceUrl)
{
    // Built from the inside out into the nesting of a CAS answer, so that FillFromJSON and
    // OnBehalfStream need no special case for it.
    JSON::JOStream attributes;
    attributes.Add("cas:user_uuid", StringView(userUuid));
    JSON::JOStream success;
    success.Add("cas:user", StringView(casUser));
    success.Add("cas:attributes", attributes);
    JSON::JOStream response;
    response.Add("cas:authenticationSuccess", success);
    JSON::JOStream answer;
    answer.Add("cas:serviceResponse", response);
    casStream_.Parse(answer.ToString());
    FillFromJSON();
}

ConnectionInfos::ConnectionInfos(std::string const& keyfortUrl) : keyfortUrl_(keyfortUrl) {}

// Addresses and the other user fields do not count, so two objects with neither user nor tenant
// are equal.
bool ConnectionInfos::operator==(ConnectionInfos const& other) const
{
    return casUser_ == other.casUser_ && tenantId_ == other.tenantId_;
}

std::string ConnectionInfos::TenantId(std::string const& host)
{
    // "acme-eu" gives "ACME". Without a hyphen find returns npos and the whole host is taken:
    // "localhost" gives "LOCALHOST".
    std::string tenant = host.substr(0, host.find('-'));
    for (char& c : tenant)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return tenant;
}

// Empty parts are left out, and the user fields are not written, since the receiver derives them
// again from the credentials.
JSON::JOStream ConnectionInfos::OnBehalfStream() const
{
    JSON::JOStream out;
    if (!casStream_.Empty()) {
        JSON::JOStream credentials;
        casStream_.Fill(credentials);
        out.Add("credentials", credentials);
    }
    if (!serviceUrl_.empty())
        out.Add("serviceURL", StringView(serviceUrl_));
    if (!host_.empty())
        out.Add("host", StringView(host_));
    return out;
}

bool ConnectionInfos::CASValidate(std::string const& answer, std::string const& casUrl, std::string const& serviceUrl)
{
    // Both addresses are recorded before parsing, so they stay even when the answer is unreadable.
    keyfortUrl_ = casUrl;
    serviceUrl_ = serviceUrl;
    if (!casStream_.ParseXML(StringView(answer)))
        return false;
    return FillFromJSON();
}

bool ConnectionInfos::FillFromJSON()
{
    JSON::JIStream success = casStream_.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess");
    // Only a text names a user: "cas:user" holding elements is no user.
    StringView const raw = success.ReadRawObject("cas:user");
    // The raw JSON of a text starts with a quote and has at least two characters, as in "".
    bool const isText = raw.Size() >= 2 && raw.Data()[0] == '"';
    casUser_ = isText ? readString(success, "cas:user") : std::string();
    if (success.Exist("cas:attributes")) {
        JSON::JIStream attributes = success.ReadObject("cas:attributes");
        casUserUuid_ = readString(attributes, "cas:user_uuid");
        casUserId_ = readString(attributes, "cas:userId");
    }
    // Only the user decides; the attributes are optional.
    return !casUser_.empty();
}

std::string const& ConnectionInfos::KeyfortURL()
{
    // Looked up on first need and then kept. A failed lookup leaves the member empty, so the next
    // call tries again.
    if (keyfortUrl_.empty() && !registryUrl_.empty())
        keyfortUrl_ = GetURL("keyfort");
    return keyfortUrl_;
}

std::string ConnectionInfos::GetURL(std::string const& service) const
{
    if (!context_ || registryUrl_.empty())
        return {};
    // In on-premise mode the fixed name "OnPremise" replaces the tenant taken from the host.
    return context_->RetrieveServiceURL(registryUrl_, onPremiseMode_ ? "OnPremise" : tenantId_, service,
                                        timeoutInSeconds_);
}

CASSession* ConnectionInfos::RequestCASSessionBySecret()
{
    if (!context_)
        return nullptr;
    for (int attempt = 1; attempt <= kSecretAttempts; ++attempt) {
        bool const last = attempt == kSecretAttempts;
        AuthenticationServices::Secret const secret = context_->RequestServiceSecret();
        // An answer that lacks the name or the key is retried like no answer at all.
        if (secret.answered && !secret.name.empty() && !secret.key.empty()) {
            // The constructor logs in at once, and KeyfortURL may have to ask the registry before
            // that.
            auto session = std::make_unique<CASSession>(KeyfortURL(), secret.name, secret.key, casUser_, tenantId_);
            // The last attempt's session is returned even without a cookie, so the caller still
            // has to test HasTGC. The caller owns the pointer.
            if (session->HasTGC() || last)
                return session.release();
        } else if (secret.answered && secret.empty) {
            // Without authentication settings there is no secret to wait for, so retrying is
            // pointless.
            return nullptr;
        }
        if (!last)
            sleep(kSecretRetryDelayMs);
    }
    return nullptr;
}

void ConnectionInfos::SetHostAndTenantId(std::string const& host)
{
    host_ = host;
    tenantId_ = TenantId(host);
}

void ConnectionInfos::Update(Granting const* granting)
{
    if (!granting)
        return;
    // An address already known, for instance from CASValidate, wins over the granting's; the other
    // three values are always replaced.
    if (keyfortUrl_.empty())
        keyfortUrl_ = granting->KeyfortURLStd();
    registryUrl_ = granting->RegistryURLStd();
    timeoutInSeconds_ = granting->TimeoutInSeconds();
    onPremiseMode_ = granting->OnPremiseMode();
}

void ConnectionInfos::RemoveTenant()
{
    host_.clear();
    tenantId_.clear();
}

void ConnectionInfos::RemoveKeyfortInfos()
{
    casStream_ = JSON::JIStream();
    casUser_.clear();
    casUserUuid_.clear();
    casUserId_.clear();
    keyfortUrl_.clear();
    serviceUrl_.clear();
    // Only forgotten, not deleted. From here GetURL returns an empty text and
    // RequestCASSessionBySecret null, while host, tenant and registry address remain.
    context_ = nullptr;
}

} // namespace ZOK
