// The library's client of a CAS server: logs a user in (service secret, password,
// transient token, or the ticket-granting cookie the process already holds), obtains
// service and transient tickets, collects the ticket-granting cookies "CASTGC" and
// "CASTGC_<tenant>", and logs out. Exported for user programs; RequestCASSessionBySecret
// makes one with the hypervisor's service secret.
//
// Every request takes at most 60 s and goes only to an "https" CAS URL, or "http" on a
// loopback address; another URL fails before any request, the refusal published as an
// error trace event. Every login emits its request and response trace events, with "**"
// as key (the user name for a password login) and the CAS URL without its query. One thread at a time; sessions of a
// process share its cookie store. Passwords, tokens and the secret are never logged.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKHttpClient.h"
#include "ZOKResult.h"

#include <string>
#include <utility>

namespace ZOK {

class CASSession {
public:
    static constexpr int kTimeoutMs = 60000;
    // What each request may take from now on (kTimeoutMs unless set).
    void SetTimeoutMs(int timeoutMs) { timeoutMs_ = timeoutMs; }

    explicit CASSession(VEXUnicodeString const& casUrl);
    CASSession(VEXUnicodeString const& casUrl, VEXUnicodeString const& user, VEXUnicodeString const& password);
    CASSession(VEXUnicodeString const& casUrl, VEXUnicodeString const& transientToken);
    // Logs in by secret at once; the caller tests HasTGC.
    CASSession(std::string const& casUrl, std::string const& serviceName, std::string const& serviceSecret,
               std::string const& identifier, std::string const& tenant);
    CASSession(CASSession const&) = delete;
    CASSession& operator=(CASSession const&) = delete;

    // The access token obtained goes to the transient token, then a transient login
    // without service takes the cookies. The secret is not kept.
    Result LoginBySecret(std::string const& serviceName, std::string const& serviceSecret);
    // An empty service asks for no ticket: S_OK then means a ticket-granting cookie came.
    Result LoginByPassword(std::string const& service, std::string& ticket);
    Result LoginByTransient(std::string const& service, std::string& ticket);
    Result LoginWithCookie(std::string const& service, std::string& ticket);
    // Password login when user and password are set, else transient when a token is.
    Result Login(std::string const& service, std::string& ticket);
    // Cookie login when a CASTGC value is held, else Login.
    Result GetServiceTicket(std::string const& service, std::string& ticket);
    Result GetServiceTicket(VEXUnicodeString const& service, VEXUnicodeString& ticket);
    // Logs in first when no CASTGC value is held.
    Result GetTransientTicket(std::string const& service, std::string& ticket);
    Result GetTransientTicket(VEXUnicodeString const& service, VEXUnicodeString& ticket);
    Result GetLoginTicket(std::string& loginTicket);
    Result GetLoginTicket(VEXUnicodeString& loginTicket);
    // GET url and read its JSON body's string member into out. rc: the request's result;
    // httpCode: the status, set only when a body came back.
    Result GetToken(std::string const& url, char const* member, std::string& out, int& rc, int& httpCode);
    // Reads the ticket and the cookies of the last password or transient login's answer.
    Result GetCookieAndServiceTicket(std::string const& service, std::string& ticket);
    // The value the cookie store holds for that name at the CAS URL.
    std::string GetStaticCASTGC(std::string const& name);
    // Status of the last response; 0 without a status line, -1 without a response.
    int ExtractHttpCode();
    // Sets the tenant only when none is set and tenant is not empty.
    bool AddTenant(std::string const& tenant);
    bool HasTGC() const { return !castgc_.second.empty(); }
    bool HasTGC(VEXUnicodeString& value) const;
    bool HasTGCWithTenant() const { return !tenantCookie_.second.empty(); }
    bool HasTGCWithTenant(VEXUnicodeString& value) const;
    // Ends the server's login; the session keeps its cookies.
    Result Logout();

    std::string const& CASURL() const { return casUrl_; }
    std::pair<std::string, std::string> const& CASTGC() const { return castgc_; }
    std::pair<std::string, std::string> const& TenantCookie() const { return tenantCookie_; }

    // Header field extraction over a raw response header (see the .cpp). Exposed for
    // tests of hostile headers.
    static std::pair<std::string, std::string> ExtractField(std::string const& header, std::string const& field,
                                                            std::string const& key, std::string const& terminator,
                                                            std::string const& exclusion);

private:
    // False, with the refusal published, when the CAS URL may not carry credentials.
    bool MayRequest() const;
    // A request whose body is dropped; -1 without a request.
    int Request(bool post, std::string const& url);
    // Reads a ticket-granting cookie of the last answer into cookie; a malformed or empty
    // value of a line that was there is taken from the cookie store, no line keeps none.
    void TakeCookie(std::string const& header, std::string const& name, std::string const& exclusion,
                    bool checkForm, std::pair<std::string, std::string>& cookie);

    HttpClient http_;
    int timeoutMs_ = kTimeoutMs;
    std::string casUrl_;
    std::string user_;
    std::string password_;
    std::string transientToken_;
    std::string tenant_;
    std::pair<std::string, std::string> castgc_;
    std::pair<std::string, std::string> tenantCookie_;
};

} // namespace ZOK
