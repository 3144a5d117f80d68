// Stand-in for the closed system library's HTTP client: GET, POST, DELETE and PATCH
// over HTTP and HTTPS with certificate checks, extra request headers, the raw
// response header, and the process-wide cookie store of VEXSysCookies.h.
#pragma once

#include <string>

class VEXHttpClient {
public:
    // SetOption: each value a 4-byte int of milliseconds, 0 or less for none. The
    // connection must open within the connect limit and the whole request end
    // within the connect limit plus the larger of the send and receive limits.
    static constexpr int kOptionConnectTimeout = 2;
    static constexpr int kOptionSendTimeout = 5;
    static constexpr int kOptionReceiveTimeout = 6;

    // Request flags.
    static constexpr unsigned kFlagNoAutoRedirect = 0x00200000;
    static constexpr unsigned kFlagKeepConnection = 0x00400000;

    // AddRequestHeaders flag the library passes; lines are sent as given.
    static constexpr unsigned kHeaderAdd = 0x40000000;

    // QueryInfo item: status line and header lines of the last response, each ended by CR LF.
    static constexpr int kInfoRawHeaders = 22;

    // POST body encodings.
    static constexpr int kEncodingText = 0;
    static constexpr int kEncodingForm = 2;
    static constexpr int kEncodingJson = 7;

    // Results other than kOk are the failures; a response of any HTTP status is kOk.
    static constexpr int kOk = 0;
    static constexpr int kErrorArgument = -1;    // a null or refused argument
    static constexpr int kErrorNoResponse = -2;  // QueryInfo before any response
    static constexpr int kErrorTooLarge = -3;    // a response past the 32-bit length
    static constexpr int kErrorCertificate = -4; // the server's certificate did not verify
    static constexpr int kErrorTimeout = -5;     // a time limit ran out
    static constexpr int kErrorConnect = -6;     // no connection to the server
    static constexpr int kErrorUrl = -7;         // not a well-formed http or https URL
    static constexpr int kErrorTransportBase = 1000; // + the transport's own code for the rest

    // agent: the User-Agent text, null for the library's own.
    VEXHttpClient(char const* agent, short major, short minor);
    ~VEXHttpClient();
    VEXHttpClient(VEXHttpClient const&) = delete;
    VEXHttpClient& operator=(VEXHttpClient const&) = delete;

    int SetOption(int option, void const* value, unsigned size);
    int QueryOption(int option, void* value, unsigned& size) const;

    // One or more complete lines "Name: value\r\n", sent with the next request only.
    // A CR or LF anywhere but at a line end, or a line without a name, is refused.
    int AddRequestHeaders(char const* text, unsigned long length, unsigned flags);

    // The body comes back as a new[] block with a NUL after it (null when empty),
    // which the caller delete[]s, whatever the result.
    int Get(char const* url, char*& body, int& length, unsigned flags);
    int Delete(char const* url, char*& body, int& length, unsigned flags);
    // body: length characters of the platform's form (UTF-8 bytes in this stand-in).
    int Post(char const* url, char const* body, int length, int encoding, char*& reply, int& replyLength,
             unsigned flags);
    // body as given: its type is one of the request headers added before.
    int Patch(char const* url, char const* body, int length, char*& reply, int& replyLength, unsigned flags);

    // A new[] text with a NUL after it, which the caller delete[]s.
    int QueryInfo(int item, char*& text, int& length) const;

    // Percent-encoding of all but ASCII letters, digits and "-._~", as "%" and two
    // upper-case hexadecimal digits: a value that adds or changes no query parameter.
    static std::string EncodeQueryValue(std::string const& text);
    // True for an "https" URL, or "http" to a loopback host (127.0.0.0/8, ::1,
    // "localhost"): the only URLs that may carry passwords, tickets and secrets.
    static bool CarriesCredentialsSafely(std::string const& url);

    struct Impl;

private:
    Impl* impl_;
};
