/*
 * Wraps one platform HTTP client and adds three things: time-outs, text conversion and the freeing
 * of buffers. Each request sets its time-outs, passes the same flags, takes ownership of the
 * returned buffer and hands back the platform's result code, which the bool forms reduce to
 * success on 0. The platform-string GET and DELETE forms meet in Fetch, and the short POST forms
 * in the full one. Headers are added on the client before the request they belong to, and response
 * headers are read from it afterwards. The cookie functions are static and use the process-wide
 * store instead.
 */
#include "ZOKHttpClient.h"

#include "VEXHttpClient.h"
#include "VEXSysCookies.h"
#include "ZOKMessage.h"

#include <memory>

namespace ZOK {

namespace {

// Every request here uses these flags. Redirects are not followed, so a 3xx answer comes back to
// the caller, who decides whether to go to the new address.
constexpr unsigned kRequestFlags = VEXHttpClient::kFlagNoAutoRedirect | VEXHttpClient::kFlagKeepConnection;

// Any value other than 1 and 2 means a form, including the 0 that the POST overloads without a
// body pass.
int platformEncoding(HttpEncodingType type)
{
    switch (type) {
    case 1: return VEXHttpClient::kEncodingText;
    case 2: return VEXHttpClient::kEncodingJson;
    default: return VEXHttpClient::kEncodingForm;
    }
}

// What the platform hands over, freed with array delete.
using PlatformText = std::unique_ptr<char[]>;

// A zero or negative length gives an empty string; converted to unsigned long, a negative one
// would become a huge count.
VEXUnicodeString fromBuffer(char const* data, int length)
{
    return length > 0 ? VEXUnicodeString(data, static_cast<unsigned long>(length)) : VEXUnicodeString();
}

} // namespace

// The request methods do not call this themselves: a caller about to send credentials asks first
// and goes on only when the answer is empty.
std::string HttpClient::RefuseInTheClear(std::string const& url)
{
    if (VEXHttpClient::CarriesCredentialsSafely(url))
        return {};
    // The query is cut from the message because it may hold the very ticket or secret being
    // protected: "/login?ticket=ST-1" is reported as "/login".
    return "refuses to send credentials in the clear to " + WithoutQuery(url) +
           ": only https, or http to this host, is allowed";
}

HttpClient::HttpClient() : client_(new VEXHttpClient(nullptr, 1, 1)) {}

HttpClient::~HttpClient()
{
    delete client_;
}

void HttpClient::SetTimeouts(int timeoutMs)
{
    // Connecting, sending and receiving each get the full timeoutMs rather than a share of it, so
    // a call may last longer than timeoutMs in all.
    for (int option : {VEXHttpClient::kOptionConnectTimeout, VEXHttpClient::kOptionSendTimeout,
                       VEXHttpClient::kOptionReceiveTimeout})
        client_->SetOption(option, &timeoutMs, sizeof timeoutMs);
}

int HttpClient::Get(char const* url, char*& body, unsigned long& length, int timeoutMs)
{
    SetTimeouts(timeoutMs);
    int size = 0;
    int rc = client_->Get(url, body, size, kRequestFlags);
    length = static_cast<unsigned long>(static_cast<long>(size));
    return rc;
}

int HttpClient::Fetch(bool del, VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs)
{
    SetTimeouts(timeoutMs);
    // A named copy, because the client gets only a pointer to its characters, which must stay
    // valid during the call.
    std::string target = toStd(url);
    char* body = nullptr;
    int size = 0;
    int rc = del ? client_->Delete(target.c_str(), body, size, kRequestFlags)
                 : client_->Get(target.c_str(), body, size, kRequestFlags);
    // Ownership is taken before the result is examined, so a body that comes with an error is
    // freed too.
    PlatformText owned(body);
    if (rc == 0)
        response = fromBuffer(body, size);
    return rc;
}

int HttpClient::Get(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs)
{
    return Fetch(false, url, response, timeoutMs);
}

bool HttpClient::Get(VEXUnicodeString const& url, VEXUnicodeString& response)
{
    return Get(url, response, kDefaultTimeoutMs) == 0;
}

int HttpClient::Post(VEXUnicodeString const& url, VEXUnicodeString const& body, HttpEncodingType const& encoding,
                     VEXUnicodeString& response, int timeoutMs)
{
    SetTimeouts(timeoutMs);
    std::string target = toStd(url);
    std::string characters = toStd(body);
    char* reply = nullptr;
    int size = 0;
    int rc = client_->Post(target.c_str(), characters.data(), static_cast<int>(characters.size()),
                           platformEncoding(encoding), reply, size, kRequestFlags);
    PlatformText owned(reply);
    if (rc == 0)
        response = fromBuffer(reply, size);
    return rc;
}

// Unlike the GET, POST and DELETE text forms, this replaces response even when the request fails,
// so the caller must look at the result before using it.
int HttpClient::Patch(std::string const& url, std::string const& body, std::string const& headers,
                      std::string& response, int timeoutMs)
{
    // The headers go in before anything is sent; if they are refused, no request is made and
    // response keeps its old value.
    if (!headers.empty() && !AddRequestHeaders(headers))
        return VEXHttpClient::kErrorArgument;
    SetTimeouts(timeoutMs);
    char* reply = nullptr;
    int size = 0;
    int rc = client_->Patch(url.c_str(), body.data(), static_cast<int>(body.size()), reply, size, kRequestFlags);
    PlatformText owned(reply);
    response.assign(reply ? reply : "", size > 0 ? static_cast<size_t>(size) : 0);
    return rc;
}

int HttpClient::Post(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs)
{
    // An empty body sent as a form, since 0 falls into the default case of platformEncoding.
    return Post(url, VEXUnicodeString(), 0, response, timeoutMs);
}

bool HttpClient::Post(VEXUnicodeString const& url, VEXUnicodeString& response)
{
    return Post(url, VEXUnicodeString(), 0, response, kDefaultTimeoutMs) == 0;
}

bool HttpClient::Post(VEXUnicodeString const& url, VEXUnicodeString const& body, HttpEncodingType const& encoding,
                      VEXUnicodeString& response)
{
    return Post(url, body, encoding, response, kDefaultTimeoutMs) == 0;
}

int HttpClient::Delete(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs)
{
    return Fetch(true, url, response, timeoutMs);
}

bool HttpClient::Delete(VEXUnicodeString const& url, VEXUnicodeString& response)
{
    return Delete(url, response, kDefaultTimeoutMs) == 0;
}

bool HttpClient::AddRequestHeaders(VEXUnicodeString const& headers)
{
    return AddRequestHeaders(toStd(headers));
}

bool HttpClient::AddRequestHeaders(std::string const& headers)
{
    return client_->AddRequestHeaders(headers.data(), headers.size(), VEXHttpClient::kHeaderAdd) == 0;
}

bool HttpClient::GetResponseHeader(VEXUnicodeString& header)
{
    char* text = nullptr;
    int size = 0;
    int rc = client_->QueryInfo(VEXHttpClient::kInfoRawHeaders, text, size);
    PlatformText owned(text);
    // The caller's text is left alone on failure, while the buffer is still freed by its owner.
    if (rc != 0)
        return false;
    header = fromBuffer(text, size);
    return true;
}

bool HttpClient::GetResponseHeader(std::string& header)
{
    char* text = nullptr;
    int size = 0;
    int rc = client_->QueryInfo(VEXHttpClient::kInfoRawHeaders, text, size);
    PlatformText owned(text);
    header.assign(text && size > 0 ? text : "", size > 0 ? static_cast<size_t>(size) : 0);
    return rc == 0;
}

bool HttpClient::SetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, VEXUnicodeString const& value)
{
    if (name.IsEmpty() || value.IsEmpty())
        return false;
    VEXUnicodeString cookie = name;
    // Builds "name=value", so "lang" and "en" become "lang=en". Nothing is encoded here; a value
    // with special characters must arrive already encoded.
    cookie.Append("=", 1).Append(value);
    return VEXSysSetCookie(url, cookie, 0) == 0;
}

bool HttpClient::SetCookie(std::string const& url, std::string const& name, std::string const& value)
{
    // Goes through the platform-string form, so the refusal of empty names and values holds for
    // both.
    return SetCookie(toString(url), toString(name), toString(value));
}

bool HttpClient::GetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, VEXUnicodeString& cookie)
{
    // Refused before the store is asked, so cookie keeps its previous value in this case.
    if (name.IsEmpty())
        return false;
    // Starts as null so that the owner below has nothing to free if the call supplies no text.
    char* text = nullptr;
    int rc = VEXSysGetCookie(url, name, &text, 0);
    PlatformText owned(text);
    cookie = text ? toString(std::string(text)) : VEXUnicodeString();
    return rc == 0;
}

bool HttpClient::GetCookie(std::string const& url, std::string const& name, std::string& cookie)
{
    if (name.empty())
        return false;
    char* text = nullptr;
    int rc = VEXSysGetCookie(toString(url), toString(name), &text, 0);
    PlatformText owned(text);
    if (text)
        cookie = text;
    return rc == 0;
}

// Meant for a single query value, not a whole URL, whose separators would be encoded as well: "a/b
// c" becomes "a%2Fb%20c".
std::string HttpClient::EncodeURI(std::string const& text)
{
    return VEXHttpClient::EncodeQueryValue(text);
}

// The stand-in's characters are single bytes, so the per-character rule is the byte rule.
VEXUnicodeString HttpClient::EncodeURI(VEXUnicodeString const& text)
{
    return toString(EncodeURI(toStd(text)));
}

} // namespace ZOK
