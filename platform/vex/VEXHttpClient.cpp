/*
 * An HTTP client that keeps one libcurl easy handle per object and runs blocking requests on it.
 * The constructor sets the options that stay the same, and the four request methods all go through
 * Perform, which sets the rest, runs the transfer and hands the body over in a new buffer. During
 * the transfer libcurl calls OnHeader and OnBody, which collect into the same Impl. Headers added
 * beforehand are queued for one request, while the response headers stay readable until the next
 * one starts. The object has no locking, so one request at a time may use it.
 */
#include "VEXHttpClient.h"

#include "VEXCurl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

struct VEXHttpClient::Impl {
    CURL* curl = nullptr;
    int connectMs = 0;
    int sendMs = 0;
    int receiveMs = 0;
    curl_slist* nextHeaders = nullptr; // for the next request only
    std::string rawHeaders;
    std::string body;
    // Set by OnBody, which can only tell libcurl to stop; Perform uses it to tell this case from
    // other write errors.
    bool tooLarge = false;

    // Shared by SetOption and QueryOption, so both accept the same options; null means an unknown
    // one.
    int* Option(int option)
    {
        switch (option) {
        case kOptionConnectTimeout: return &connectMs;
        case kOptionSendTimeout: return &sendMs;
        case kOptionReceiveTimeout: return &receiveMs;
        default: return nullptr;
        }
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        size_t n = size * count;
        // Lengths travel as 32-bit values.
        if (n > static_cast<size_t>(INT_MAX) - self->body.size()) {
            // The test subtracts instead of adding, so it cannot overflow: with 2147483600 bytes
            // held, a chunk of 47 is taken and one of 48 refused. Returning fewer bytes than
            // offered makes libcurl abort the transfer.
            self->tooLarge = true;
            return 0;
        }
        self->body.append(data, n);
        return n;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        size_t n = size * count;
        // Each status line starts a new response (an interim 100, a proxy's answer).
        if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
            self->rawHeaders.clear();
        // libcurl passes one complete line per call, line break included, so the text ends up as
        // the whole header block of the last response, also after redirects.
        self->rawHeaders.append(data, n);
        return n;
    }

    enum class Method { Get, Post, Delete, Patch };
    // postBody and encoding serve a POST only.
    int Perform(Method method, char const* url, char const* postBody, int postLength, int encoding, char*& out,
                int& outLength, unsigned flags);
};

namespace {

// Plain ranges instead of isalnum, so the locale cannot change which bytes are left unescaped.
bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool startsWithNoCase(std::string const& text, char const* prefix)
{
    size_t const n = std::char_traits<char>::length(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// The host of an http URL's authority, without user information, port or brackets.
std::string hostOf(std::string const& url, size_t schemeEnd)
{
    size_t const end = url.find_first_of("/?#", schemeEnd);
    std::string authority = url.substr(schemeEnd, end == std::string::npos ? std::string::npos : end - schemeEnd);
    size_t const at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        // A bracket that is never closed gives an empty host, which isLoopbackHost does not
        // accept.
        size_t const close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool isLoopbackHost(std::string const& host)
{
    if (strcasecmp(host.c_str(), "localhost") == 0)
        return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1)
        return v4[0] == 127;
    unsigned char v6[16];
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, host.c_str(), v6) == 1 && std::equal(v6, v6 + 16, kLoopback6);
}


char const* contentType(int encoding)
{
    switch (encoding) {
    case VEXHttpClient::kEncodingText: return "Content-Type: text/plain; charset=utf-8";
    case VEXHttpClient::kEncodingJson: return "Content-Type: application/json";
    default: return "Content-Type: application/x-www-form-urlencoded";
    }
}

// A header line: a name without blanks or control bytes, a colon, a value without line breaks.
bool isHeaderLine(std::string const& line)
{
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string::npos)
        return false;
    for (std::string::size_type i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool control = c < 0x20 || c == 0x7F;
        // Before the colon a blank or control byte is refused, after it any control byte but a
        // tab. A lone CR or LF in the value therefore fails too, as it could begin a header line
        // of its own.
        if (i < colon ? (control || c == ' ') : (control && c != '\t'))
            return false;
    }
    return true;
}

// Reports how the transfer went, not the HTTP status. Codes without a case keep their number above
// the base: CURLE_SEND_ERROR, 55, becomes kErrorTransportBase + 55.
int result(CURLcode rc)
{
    switch (rc) {
    case CURLE_OK: return VEXHttpClient::kOk;
    case CURLE_PEER_FAILED_VERIFICATION: return VEXHttpClient::kErrorCertificate;
    case CURLE_OPERATION_TIMEDOUT: return VEXHttpClient::kErrorTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return VEXHttpClient::kErrorConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return VEXHttpClient::kErrorUrl;
    default: return VEXHttpClient::kErrorTransportBase + static_cast<int>(rc);
    }
}

} // namespace

int VEXHttpClient::Impl::Perform(Method method, char const* url, char const* postBody, int postLength,
                                 int encoding, char*& out, int& outLength, unsigned flags)
{
    // Cleared before the argument check, so a refused call also leaves the caller with null and 0,
    // and no headers of an earlier response.
    out = nullptr;
    outLength = 0;
    rawHeaders.clear();
    body.clear();
    tooLarge = false;
    if (!curl || !url || postLength < 0 || (postLength > 0 && !postBody))
        return kErrorArgument;

    // Every option a request may change is set again for each one.
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_URL, url);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, (flags & kFlagNoAutoRedirect) ? 0L : 1L);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(connectMs, 0)));
    // libcurl's limit covers the whole transfer, connecting included, so the larger of the two
    // times is taken and the connect time added: 5000, 10000 and 30000 ms give 35000. With send
    // and receive both 0 there is no overall limit.
    long transferMs = std::max(std::max(sendMs, receiveMs), 0);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, transferMs ? transferMs + std::max(connectMs, 0) : 0L);
    // Undoes the method and verb of the previous request on this handle, so it has to come before
    // the branches below.
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);

    // The queued list now belongs to this call and is freed below whatever the outcome, so a
    // failed request uses it up too.
    curl_slist* headers = nextHeaders;
    nextHeaders = nullptr;
    if (method == Method::Post) {
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POST, 1L);
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postLength));
        // libcurl does not copy the body; the caller's buffer must last until the transfer ends.
        // An empty body needs "" because a null pointer would make libcurl ask its read callback
        // for data.
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postLength ? postBody : "");
        headers = vex::libcurl().curl_slist_append(headers, contentType(encoding));
        // An empty value removes the Expect header that libcurl may add to larger bodies, and with
        // it the wait for an interim 100 answer.
        headers = vex::libcurl().curl_slist_append(headers, "Expect:");
    } else if (method == Method::Delete) {
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else if (method == Method::Patch) {
        // The body's type comes with the caller's request headers.
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // POST makes libcurl send the body; this replaces only the verb on the request line.
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postLength));
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postLength ? postBody : "");
        headers = vex::libcurl().curl_slist_append(headers, "Expect:");
    }
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = vex::libcurl().curl_easy_perform(curl);
    // The handle keeps the bare pointer, so it is detached before the list is freed.
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    vex::libcurl().curl_slist_free_all(headers);

    // Also done after a failed transfer, so a part of the body can come with an error code. The
    // buffer belongs to the caller; its terminator is not counted in outLength, and an empty body
    // leaves out null.
    if (!body.empty()) {
        out = new char[body.size() + 1];
        std::memcpy(out, body.data(), body.size());
        out[body.size()] = '\0';
        outLength = static_cast<int>(body.size());
    }
    body.clear();
    body.shrink_to_fit();
    return tooLarge ? kErrorTooLarge : result(rc);
}

VEXHttpClient::VEXHttpClient(char const* agent, short, short) : impl_(new Impl)
{
    vex::initCurl();
    CURL* curl = impl_->curl = vex::libcurl().curl_easy_init();
    // The object still exists without a handle, and each request then returns kErrorArgument.
    if (!curl)
        return;
    vex::useProcessCookies(curl);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The first list covers the URL passed in, this one the targets of redirects.
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // As OpenSSL's default paths do: the authorities of that file instead of the bundle.
    if (char const* authorities = std::getenv("SSL_CERT_FILE"); authorities && *authorities) {
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_CAINFO, authorities);
    }
    // Keeps libcurl from using signals for timeouts, which does not work well in a process with
    // several threads.
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (agent)
        vex::libcurl().curl_easy_setopt(curl, CURLOPT_USERAGENT, agent);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_WRITEDATA, impl_);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_HEADERDATA, impl_);
}

VEXHttpClient::~VEXHttpClient()
{
    if (impl_->curl)
        vex::libcurl().curl_easy_cleanup(impl_->curl);
    vex::libcurl().curl_slist_free_all(impl_->nextHeaders);
    delete impl_;
}

// Only stores the value; the next Perform applies it and treats a negative time as 0.
int VEXHttpClient::SetOption(int option, void const* value, unsigned size)
{
    int* slot = impl_->Option(option);
    if (!slot || !value || size != sizeof(int))
        return kErrorArgument;
    std::memcpy(slot, value, sizeof(int));
    return kOk;
}

// On entry size is the room at value, on success the bytes written.
int VEXHttpClient::QueryOption(int option, void* value, unsigned& size) const
{
    int* slot = impl_->Option(option);
    if (!slot || !value || size < sizeof(int))
        return kErrorArgument;
    std::memcpy(value, slot, sizeof(int));
    size = sizeof(int);
    return kOk;
}

// All or nothing: the lines gather in a list of their own, which joins the queue only once every
// line has passed. "A: 1\r\nB: 2" queues two headers, with or without a final line break, and
// later calls add to them.
int VEXHttpClient::AddRequestHeaders(char const* text, unsigned long length, unsigned)
{
    if (!text || !length)
        return kErrorArgument;
    std::string all(text, length);
    curl_slist* lines = nullptr;
    for (std::string::size_type start = 0; start < all.size();) {
        auto end = all.find("\r\n", start);
        std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? all.size() : end + 2;
        if (line.empty())
            continue;
        // curl_slist_append copies the line and returns null on failure, leaving the list as it
        // was, so lines can still be freed.
        curl_slist* more = isHeaderLine(line) ? vex::libcurl().curl_slist_append(lines, line.c_str()) : nullptr;
        if (!more) {
            vex::libcurl().curl_slist_free_all(lines);
            return kErrorArgument;
        }
        lines = more;
    }
    if (!lines)
        return kErrorArgument;
    // Walks the links themselves, so an empty queue needs no case of its own.
    curl_slist** tail = &impl_->nextHeaders;
    while (*tail)
        tail = &(*tail)->next;
    *tail = lines;
    return kOk;
}

int VEXHttpClient::Get(char const* url, char*& body, int& length, unsigned flags)
{
    return impl_->Perform(Impl::Method::Get, url, nullptr, 0, 0, body, length, flags);
}

int VEXHttpClient::Delete(char const* url, char*& body, int& length, unsigned flags)
{
    return impl_->Perform(Impl::Method::Delete, url, nullptr, 0, 0, body, length, flags);
}

int VEXHttpClient::Post(char const* url, char const* body, int length, int encoding, char*& reply, int& replyLength,
                        unsigned flags)
{
    return impl_->Perform(Impl::Method::Post, url, body, length, encoding, reply, replyLength, flags);
}

int VEXHttpClient::Patch(char const* url, char const* body, int length, char*& reply, int& replyLength,
                         unsigned flags)
{
    return impl_->Perform(Impl::Method::Patch, url, body, length, 0, reply, replyLength, flags);
}

int VEXHttpClient::QueryInfo(int item, char*& text, int& length) const
{
    text = nullptr;
    length = 0;
    if (item != kInfoRawHeaders)
        return kErrorArgument;
    if (impl_->rawHeaders.empty())
        return kErrorNoResponse;
    auto const& raw = impl_->rawHeaders;
    // A copy the caller owns, which later requests do not touch; the extra byte is the terminator.
    text = new char[raw.size() + 1];
    std::memcpy(text, raw.c_str(), raw.size() + 1);
    length = static_cast<int>(raw.size());
    return kOk;
}

std::string VEXHttpClient::EncodeQueryValue(std::string const& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Each byte is encoded by itself, so é in UTF-8 becomes %C3%A9 and a blank %20, not a plus. It
    // must be unsigned, or bytes from 0x80 up could give a negative index into kHex.
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool VEXHttpClient::CarriesCredentialsSafely(std::string const& url)
{
    if (startsWithNoCase(url, "https://"))
        return true;
    constexpr size_t kHttp = sizeof "http://" - 1;
    return startsWithNoCase(url, "http://") && isLoopbackHost(hostOf(url, kHttp));
}
