// The library's HTTP client: a thin wrapper over the system library's client
// and its process-wide cookie store. One instance serves one thread.
#pragma once

#include "VEXUnicodeString.h"

#include <cstdint>
#include <string>

class VEXHttpClient;

namespace ZOK {

// Body encoding of a POST: 1 plain text, 2 JSON, anything else a form.
using HttpEncodingType = int32_t;

class HttpClient {
public:
    static constexpr int kDefaultTimeoutMs = 60000;

    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // Integer forms return the platform's result (0 success); bool forms true on 0.
    // The body is handed over whatever the result; the caller delete[]s it.
    int Get(char const* url, char*& body, unsigned long& length, int timeoutMs);
    // The response is replaced only on success.
    int Get(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs);
    bool Get(VEXUnicodeString const& url, VEXUnicodeString& response);

    int Post(VEXUnicodeString const& url, VEXUnicodeString const& body, HttpEncodingType const& encoding,
             VEXUnicodeString& response, int timeoutMs);
    int Post(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs);
    bool Post(VEXUnicodeString const& url, VEXUnicodeString& response);
    bool Post(VEXUnicodeString const& url, VEXUnicodeString const& body, HttpEncodingType const& encoding,
              VEXUnicodeString& response);

    int Delete(VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs);
    bool Delete(VEXUnicodeString const& url, VEXUnicodeString& response);

    // A PATCH with body and header lines ("Name: value\r\n" each) for this request alone.
    int Patch(std::string const& url, std::string const& body, std::string const& headers, std::string& response,
              int timeoutMs);

    // Complete lines "Name: value\r\n", sent with the next request.
    bool AddRequestHeaders(VEXUnicodeString const& headers);
    bool AddRequestHeaders(std::string const& headers);

    // Status line and header lines of the last response. The platform-string form
    // is left alone on failure; the string form takes whatever came back.
    bool GetResponseHeader(VEXUnicodeString& header);
    bool GetResponseHeader(std::string& header);

    // Process-wide cookies by URL. Empty names (and, to store, empty values) are refused.
    static bool SetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, VEXUnicodeString const& value);
    static bool SetCookie(std::string const& url, std::string const& name, std::string const& value);
    // "name=value": the platform-string form is replaced whatever the result; the
    // string form only when a text came back.
    static bool GetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, VEXUnicodeString& cookie);
    static bool GetCookie(std::string const& url, std::string const& name, std::string& cookie);

    // Empty when url may carry passwords, tickets and secrets: an "https" URL, or "http" to a
    // loopback host (127.0.0.0/8, ::1, "localhost"). Otherwise the refusal to publish, which
    // names url without its query.
    static std::string RefuseInTheClear(std::string const& url);
    // url up to its query or fragment: what may be published of it.
    static std::string WithoutQuery(std::string const& url) { return url.substr(0, url.find_first_of("?#")); }

    // Percent-encoding of all but ASCII letters, digits and "-._~".
    static std::string EncodeURI(std::string const& text);
    static VEXUnicodeString EncodeURI(VEXUnicodeString const& text);

private:
    void SetTimeouts(int timeoutMs);
    // Text form of a GET or DELETE.
    int Fetch(bool del, VEXUnicodeString const& url, VEXUnicodeString& response, int timeoutMs);

    VEXHttpClient* client_ = nullptr;
};

} // namespace ZOK
