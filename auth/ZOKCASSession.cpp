/*
 * Speaks to a CAS server through one HTTP client per session and keeps the tickets and cookies it
 * gets back. Tokens come either from a JSON body, read by GetToken, or from the headers of a login
 * answer, read by GetCookieAndServiceTicket. A secret login obtains a transient token and
 * continues as a transient login; password and transient logins both end in the header reading.
 * The header readers look at the client's last answer, so they must run before the next request.
 * The CASTGC value held afterwards decides whether later ticket requests use the cookie or log in
 * again.
 */
#include "ZOKCASSession.h"

#include "ZOKJIStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"

#include <cstring>
#include <memory>
#include <strings.h>

namespace ZOK {

namespace {

using Log::LoginByType;

// Applied to each value as a query is built, not to the finished URL, whose own separators have to
// stay.
std::string encode(std::string const& value)
{
    return HttpClient::EncodeURI(value);
}

// The first occurrence of what in text at or after from, ignoring ASCII case.
size_t findNoCase(std::string const& text, std::string const& what, size_t from)
{
    // An empty text to find matches at once, at from.
    if (what.empty() || text.size() < what.size())
        return what.empty() ? from : std::string::npos;
    // The bound is written as a sum because subtracting the sizes, which are unsigned, would wrap
    // around for a short text. A start past the end finds nothing.
    for (size_t i = from; i + what.size() <= text.size(); ++i)
        if (strncasecmp(text.c_str() + i, what.c_str(), what.size()) == 0)
            return i;
    return std::string::npos;
}

// Eight characters is the least at which prefix and suffix do not overlap: "TGT-cas" has both by
// sharing its hyphen and is refused, while "TGT--cas" is accepted.
bool isTicketGranting(std::string const& value)
{
    return value.size() >= 8 && value.compare(0, 4, "TGT-") == 0 && value.compare(value.size() - 4, 4, "-cas") == 0;
}

// Nine digits at most keep the later atoi in range, as 999999999 fits a 32-bit int. Signs and
// spaces are refused too.
bool isDecimal(std::string const& text)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

CASSession::CASSession(VEXUnicodeString const& casUrl) : casUrl_(toStd(casUrl)) {}

// Sends nothing; the first ticket request logs in with what is stored here.
CASSession::CASSession(VEXUnicodeString const& casUrl, VEXUnicodeString const& user,
                       VEXUnicodeString const& password)
    : casUrl_(toStd(casUrl)), user_(toStd(user)), password_(toStd(password))
{
}

CASSession::CASSession(VEXUnicodeString const& casUrl, VEXUnicodeString const& transientToken)
    : casUrl_(toStd(casUrl)), transientToken_(toStd(transientToken))
{
}

// The identifier is kept as the user while the password stays empty, so a later Login skips the
// password path and uses the transient token. The tenant has to be set before the login, which
// collects the cookies according to it.
CASSession::CASSession(std::string const& casUrl, std::string const& serviceName, std::string const& serviceSecret,
                       std::string const& identifier, std::string const& tenant)
    : casUrl_(casUrl), user_(identifier), tenant_(tenant)
{
    (void)LoginBySecret(serviceName, serviceSecret);
}

bool CASSession::MayRequest() const
{
    std::string const refusal = HttpClient::RefuseInTheClear(casUrl_);
    if (refusal.empty())
        return true;
    Log::Error("The CAS session " + refusal);
    return false;
}

// Only the body is dropped: the answer's header stays in http_, where the login methods read it
// next.
int CASSession::Request(bool post, std::string const& url)
{
    if (!MayRequest())
        return -1;
    VEXUnicodeString answer;
    return post ? http_.Post(toString(url), answer, timeoutMs_) : http_.Get(toString(url), answer, timeoutMs_);
}

Result CASSession::GetToken(std::string const& url, char const* member, std::string& out, int& rc, int& httpCode)
{
    if (!MayRequest()) {
        rc = -1;
        return E_FAIL;
    }
    char* body = nullptr;
    unsigned long length = 0;
    rc = http_.Get(url.c_str(), body, length, timeoutMs_);
    // Takes over the buffer at once, so that each return below frees it.
    std::unique_ptr<char[]> owned(body);
    if (rc != 0 || !body)
        return E_FAIL;
    // The text ends at the first NUL or at length, whichever comes first, so the buffer needs no
    // terminator. The parsed view points into that buffer, hence the copy made by ToString.
    JSON::JIStream json;
    if (json.ParseView(StringView(body, strnlen(body, length))))
        out = json.ReadStringView(member).ToString();
    // Read before the result is decided, so an answer whose JSON lacks the member still reports
    // its status.
    httpCode = ExtractHttpCode();
    return out.empty() ? E_FAIL : S_OK;
}

Result CASSession::GetLoginTicket(std::string& loginTicket)
{
    int rc = -1;
    int httpCode = -1;
    return GetToken(casUrl_ + "/login?action=get_auth_params", "lt", loginTicket, rc, httpCode);
}

// The output is assigned on failure as well, then from whatever text the inner call left.
Result CASSession::GetLoginTicket(VEXUnicodeString& loginTicket)
{
    std::string text;
    Result result = GetLoginTicket(text);
    loginTicket = toString(text);
    return result;
}

// Takes two requests: a login ticket is fetched first, then posted as "lt" with the user and
// password.
Result CASSession::LoginByPassword(std::string const& service, std::string& ticket)
{
    Log::CASSessionRequest(LoginByType::Password, HttpClient::WithoutQuery(casUrl_), user_, service);
    std::string loginTicket;
    if (GetLoginTicket(loginTicket) != S_OK) {
        // Both codes are -1 because the login request itself was not sent.
        Log::CASSessionResponse(LoginByType::Password, -1, -1);
        return E_FAIL;
    }
    // From here on url holds the password, which is why the trace events are given casUrl_ and not
    // this string.
    std::string url = casUrl_ + "/login?lt=" + encode(loginTicket) + "&username=" + encode(user_) +
                      "&password=" + encode(password_);
    if (!service.empty())
        url += "&service=" + encode(service);
    int const rc = Request(true, url);
    // The ticket and cookies come from this answer's header, so no other request may be made on
    // http_ in between.
    Result result = rc == 0 ? GetCookieAndServiceTicket(service, ticket) : E_FAIL;
    Log::CASSessionResponse(LoginByType::Password, rc, ExtractHttpCode());
    return result;
}

Result CASSession::LoginByTransient(std::string const& service, std::string& ticket)
{
    std::string url = casUrl_ + "/api/login/cas/transient?tgt=" + encode(transientToken_);
    // Left out when empty: the login then serves only to collect cookies.
    if (!service.empty())
        url += "&service=" + encode(service);
    Log::CASSessionRequest(LoginByType::Transient, HttpClient::WithoutQuery(casUrl_), "**", service);
    int const rc = Request(false, url);
    Result result = rc == 0 ? GetCookieAndServiceTicket(service, ticket) : E_FAIL;
    Log::CASSessionResponse(LoginByType::Transient, rc, ExtractHttpCode());
    return result;
}

Result CASSession::LoginBySecret(std::string const& serviceName, std::string const& serviceSecret)
{
    std::string const url = casUrl_ + "/api/v2/batch/ticket?identifier=" + encode(user_);
    // The secret goes only with a request the URL allows, never left for another one.
    bool const allowed = MayRequest();
    if (allowed) {
        http_.AddRequestHeaders("QM-Service-Name: " + serviceName + "\r\n");
        http_.AddRequestHeaders("QM-Service-Secret: " + serviceSecret + "\r\n");
    }
    Log::CASSessionRequest(LoginByType::Secret, HttpClient::WithoutQuery(casUrl_), "**", serviceName + "/" + user_);
    // These stay at -1 in the response event when the URL was refused.
    int rc = -1;
    int httpCode = -1;
    Result result = E_FAIL;
    // The token is stored directly in transientToken_, where LoginByTransient reads it and a later
    // Login can find it again. That nested login emits its own pair of trace events between the
    // two of this method.
    if (allowed && GetToken(url, "access_token", transientToken_, rc, httpCode) == S_OK) {
        std::string discarded;
        result = LoginByTransient(std::string(), discarded);
    }
    Log::CASSessionResponse(LoginByType::Secret, rc, httpCode);
    return result;
}

// Sends none of the stored credentials and relies on the cookie in the process's store. The ticket
// comes from the JSON body, not from a "location:" header, and the cookies held by the session are
// not read again.
Result CASSession::LoginWithCookie(std::string const& service, std::string& ticket)
{
    Log::CASSessionRequest(LoginByType::Cookie, HttpClient::WithoutQuery(casUrl_), "**", service);
    std::string url = casUrl_ + "/login?";
    // The "&" goes after the service so that the fixed parameter can follow in both cases:
    // "/login?service=S&xrequestedwith=..." or "/login?xrequestedwith=...".
    if (!service.empty())
        url += "service=" + encode(service) + "&";
    url += "xrequestedwith=xmlhttprequest";
    int rc = -1;
    int httpCode = -1;
    Result result = GetToken(url, "access_token", ticket, rc, httpCode);
    Log::CASSessionResponse(LoginByType::Cookie, rc, httpCode);
    return result;
}

Result CASSession::Login(std::string const& service, std::string& ticket)
{
    // Both are required: a user without password, as after a secret login, moves on to the token.
    if (!user_.empty() && !password_.empty())
        return LoginByPassword(service, ticket);
    if (!transientToken_.empty())
        return LoginByTransient(service, ticket);
    // A session made from a URL alone ends here without a request.
    return E_FAIL;
}

Result CASSession::GetServiceTicket(std::string const& service, std::string& ticket)
{
    // The test looks at the value held by this session, not at the process's store, so a new
    // session logs in first even if the store already has a cookie.
    return HasTGC() ? LoginWithCookie(service, ticket) : Login(service, ticket);
}

Result CASSession::GetServiceTicket(VEXUnicodeString const& service, VEXUnicodeString& ticket)
{
    std::string text;
    Result result = GetServiceTicket(toStd(service), text);
    ticket = toString(text);
    return result;
}

Result CASSession::GetTransientTicket(std::string const& service, std::string& ticket)
{
    // A login without service returns S_OK only when a CASTGC value was obtained, so past this
    // block the session holds one.
    if (!HasTGC()) {
        std::string discarded;
        Result login = Login(std::string(), discarded);
        if (login != S_OK)
            return login;
    }
    std::string url = casUrl_ + "/api/authenticated/cas/transient";
    // The service is the only parameter here, hence "?" where the login URLs use "&".
    if (!service.empty())
        url += "?service=" + encode(service);
    int rc = -1;
    int httpCode = -1;
    return GetToken(url, "access_token", ticket, rc, httpCode);
}

Result CASSession::GetTransientTicket(VEXUnicodeString const& service, VEXUnicodeString& ticket)
{
    std::string text;
    Result result = GetTransientTicket(toStd(service), text);
    ticket = toString(text);
    return result;
}

// Walks the header line by line (ended by CR LF or the text's end). A line qualifies when
// it holds field (any case) and, from there, key (any case). The status line ("HTTP")
// gives the word after the key; another line the name and value of the segment from the
// key to terminator, which must hold "=" and whose name part must not hold exclusion.
std::pair<std::string, std::string> CASSession::ExtractField(std::string const& header, std::string const& field,
                                                             std::string const& key, std::string const& terminator,
                                                             std::string const& exclusion)
{
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find("\r\n", start);
        std::string const line = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Moved on before the tests, so that each continue below goes to the next line and the
        // loop ends.
        start = end == std::string::npos ? header.size() : end + 2;
        size_t const at = findNoCase(line, field, 0);
        if (at == std::string::npos)
            continue;
        // The search starts at the field, so a key standing before it in the line does not count.
        size_t const keyAt = findNoCase(line, key, at);
        if (keyAt == std::string::npos)
            continue;
        if (field == "HTTP") {
            // For "HTTP/1.1 200 OK" and the key " ", the key is at 8 and the next space at 12,
            // which gives the three characters "200".
            size_t const space = line.find(' ', keyAt + 1);
            return {field, line.substr(keyAt + 1, space == std::string::npos ? std::string::npos : space - keyAt - 1)};
        }
        // "Set-Cookie: CASTGC=TGT-1-cas; Path=/" with the key "CASTGC" and the terminator ";"
        // leaves the segment "CASTGC=TGT-1-cas". Without a terminator the segment runs to the end
        // of the line.
        size_t const stop = terminator.empty() ? std::string::npos : line.find(terminator, keyAt);
        std::string const segment = line.substr(keyAt, stop == std::string::npos ? std::string::npos : stop - keyAt);
        // Split at the first "=", so the value may itself contain more of them.
        size_t const equals = segment.find('=');
        if (equals == std::string::npos)
            continue;
        // Only the name part is tested. With the exclusion "T1", the line of "CASTGC_T1=..." is
        // passed over and the search goes on for the plain "CASTGC".
        if (!exclusion.empty() && segment.substr(0, equals).find(exclusion) != std::string::npos)
            continue;
        return {segment.substr(0, equals), segment.substr(equals + 1)};
    }
    // A pair of empty texts tells callers that no line qualified.
    return {};
}

std::string CASSession::GetStaticCASTGC(std::string const& name)
{
    std::string text;
    HttpClient::GetCookie(casUrl_, name, text);
    std::string const prefix = name + "=";
    // A text that does not begin with "name=" is returned whole, as the value itself; otherwise
    // the name and all from the first ";" are cut off: "CASTGC=v; x" gives "v".
    if (text.compare(0, prefix.size(), prefix) != 0)
        return text;
    size_t const semicolon = text.find(';', prefix.size());
    return text.substr(prefix.size(), semicolon == std::string::npos ? std::string::npos : semicolon - prefix.size());
}

void CASSession::TakeCookie(std::string const& header, std::string const& name, std::string const& exclusion,
                            bool checkForm, std::pair<std::string, std::string>& cookie)
{
    cookie = ExtractField(header, "set-cookie:", name, ";", exclusion);
    // Noted before the value may be cleared below, since an answer with a malformed cookie must
    // still be told from one without a cookie.
    bool const answered = !cookie.first.empty();
    if (checkForm && !isTicketGranting(cookie.second))
        cookie.second.clear();
    if (!cookie.second.empty())
        return;
    // Only a cookie this answer set: what the store holds otherwise may be another login's.
    cookie = {name, answered ? GetStaticCASTGC(name) : std::string()};
}

Result CASSession::GetCookieAndServiceTicket(std::string const& service, std::string& ticket)
{
    std::string header;
    if (!http_.GetResponseHeader(header))
        return E_FAIL;
    // Overwrites the caller's ticket, with an empty text when the answer has none.
    ticket = ExtractField(header, "location:", "ticket", "&", std::string()).second;
    // The tenant serves as the exclusion because "CASTGC_<tenant>" also contains "CASTGC" and
    // could otherwise be taken for it.
    TakeCookie(header, "CASTGC", tenant_, true, castgc_);
    // Must follow the reading of CASTGC, which HasTGC tests. With a service the ticket alone
    // decides, even if no cookie came.
    Result const result = service.empty() ? (HasTGC() ? S_OK : E_FAIL) : (ticket.empty() ? E_FAIL : S_OK);
    // The tenant's cookie is optional: its absence does not change the result, and its value is
    // not checked for the ticket form.
    if (!tenant_.empty())
        TakeCookie(header, "CASTGC_" + tenant_, std::string(), false, tenantCookie_);
    return result;
}

int CASSession::ExtractHttpCode()
{
    std::string header;
    if (!http_.GetResponseHeader(header))
        return -1;
    std::string const status = ExtractField(header, "HTTP", " ", " ", std::string()).second;
    // A status that is not a plain number counts as 0.
    return isDecimal(status) ? std::atoi(status.c_str()) : 0;
}

bool CASSession::AddTenant(std::string const& tenant)
{
    if (!tenant_.empty() || tenant.empty())
        return false;
    // Takes effect with the next login answer; cookies already held are not sorted anew.
    tenant_ = tenant;
    return true;
}

bool CASSession::HasTGC(VEXUnicodeString& value) const
{
    value = toString(castgc_.second);
    return HasTGC();
}

bool CASSession::HasTGCWithTenant(VEXUnicodeString& value) const
{
    value = toString(tenantCookie_.second);
    return HasTGCWithTenant();
}

Result CASSession::Logout()
{
    // As the cookie values stay, HasTGC remains true and the next GetServiceTicket still takes the
    // cookie path.
    return Request(false, casUrl_ + "/logout") == 0 ? S_OK : E_FAIL;
}

} // namespace ZOK
