/*
 * Looks up command-line arguments, signs a user on to a CAS server over HTTP, and writes files
 * through raw descriptors. LoginCas fetches a login ticket as JSON and then posts the credentials
 * with it; a ticket cookie set by the reply lands in the process-wide store, where
 * QMYSysIsKeyfortAuthenticated looks for it. GetTransientCASTGC uses the same kind of client to
 * obtain a token and build a login URL around it. Arguments can be found once QMYZarvoSetArg has
 * run, and a descriptor goes from QMYSysFOpen through QMYSysFWrite to QMYSysFClose.
 */
#include "VEXZarvo.h"

#include "VEXHttpClient.h"
#include "VEXSysCookies.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

int g_argc = 0;
char** g_argv = nullptr;

constexpr int kTimeoutMs = 60000;
// Bounds the recursion of Value, so deeply nested input fails instead of exhausting the stack.
constexpr int kMaxDepth = 512;

// A small reader of one JSON text: the string member name of its top-level object.
class JsonReader {
public:
    // Keeps pointers into text rather than a copy, so text must outlive the reader.
    explicit JsonReader(std::string const& text) : p_(text.data()), end_(text.data() + text.size()) {}

    // False when the text is not one JSON object; out empty when name is missing or no string.
    bool StringMember(std::string const& name, std::string& out)
    {
        out.clear();
        Blank();
        if (!Take('{'))
            return false;
        Blank();
        if (Take('}'))
            return End();
        while (true) {
            std::string key;
            Blank();
            if (!String(&key))
                return false;
            Blank();
            if (!Take(':'))
                return false;
            Blank();
            if (p_ < end_ && *p_ == '"' && key == name) {
                if (!String(&out))
                    return false;
            } else if (!Value(1)) {
                return false;
            }
            Blank();
            // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is
            // refused.
            if (Take(','))
                continue;
            return Take('}') && End();
        }
    }

private:
    bool End()
    {
        Blank();
        return p_ == end_;
    }
    void Blank()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n'))
            ++p_;
    }
    bool Take(char c)
    {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    static int Hex(char c)
    {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    }
    // Four hex digits reach at most 0xFFFF, so three bytes are enough. 0xE9 becomes C3 A9, and
    // 0x20AC becomes E2 82 AC.
    void Utf8(unsigned code, std::string* out)
    {
        if (!out)
            return;
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // Reads one quoted string and steps past its closing quote. With a null out the text is
    // checked and skipped but not stored.
    bool String(std::string* out)
    {
        if (!Take('"'))
            return false;
        while (p_ < end_) {
            char const c = *p_++;
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (p_ >= end_)
                return false;
            char const e = *p_++;
            switch (e) {
            case '"': case '\\': case '/': if (out) *out += e; break;
            case 'b': if (out) *out += '\b'; break;
            case 'f': if (out) *out += '\f'; break;
            case 'n': if (out) *out += '\n'; break;
            case 'r': if (out) *out += '\r'; break;
            case 't': if (out) *out += '\t'; break;
            case 'u': {
                if (end_ - p_ < 4)
                    return false;
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    int const h = Hex(*p_++);
                    if (h < 0)
                        return false;
                    // The digits 00e9 build up as 0, 0, 14 and 233.
                    code = code << 4 | static_cast<unsigned>(h);
                }
                Utf8(code, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Checks and steps over one value without storing it. Members of the top-level object start at
    // depth 1, and each array or object inside adds one.
    bool Value(int depth)
    {
        if (depth > kMaxDepth || p_ >= end_)
            return false;
        char const c = *p_;
        if (c == '"')
            return String(nullptr);
        if (c == '{' || c == '[') {
            char const close = c == '{' ? '}' : ']';
            ++p_;
            Blank();
            if (Take(close))
                return true;
            while (true) {
                Blank();
                // c still holds the opening bracket, so an object is told from an array here and
                // needs a key and colon before each value.
                if (c == '{') {
                    if (!String(nullptr))
                        return false;
                    Blank();
                    if (!Take(':'))
                        return false;
                    Blank();
                }
                if (!Value(depth + 1))
                    return false;
                Blank();
                if (Take(','))
                    continue;
                return Take(close);
            }
        }
        // Only the literal's own letters are consumed; in "trueX" the X is left for the caller,
        // which expects a comma or a closing bracket and fails.
        for (char const* literal : {"true", "false", "null"}) {
            size_t const n = std::strlen(literal);
            if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, literal, n) == 0) {
                p_ += n;
                return true;
            }
        }
        // The order of the number's characters isn't checked, as the value is dropped. An empty
        // run means that no value starts here, which is a failure.
        char const* const start = p_;
        while (p_ < end_ && (std::strchr("+-.eE", *p_) || (*p_ >= '0' && *p_ <= '9')))
            ++p_;
        return p_ != start;
    }

    char const* p_;
    char const* const end_;
};

// The least length of 8 keeps the prefix and suffix from sharing characters: "TGT-cas" would
// otherwise pass both comparisons on one dash. It also keeps size() - 4 from wrapping below zero.
bool isTicketGranting(std::string const& value)
{
    return value.size() >= 8 && value.compare(0, 4, "TGT-") == 0 && value.compare(value.size() - 4, 4, "-cas") == 0;
}

} // namespace

// Stores the caller's array, not a copy, so it must stay valid for later QMYZarvoGetArg calls. A
// null argv sets the count to 0, which keeps the lookup from reading it.
void QMYZarvoSetArg(int argc, char** argv)
{
    g_argc = argv ? argc : 0;
    g_argv = argv;
}

// For the name "x", "-x=5" yields "5" and "-x=" yields an empty value with *present set, while a
// bare "-x" doesn't match. The first match wins. A missing argument also returns 0 and leaves
// value as it was, so *present must be checked.
int QMYZarvoGetArg(char const* name, int* present, VEXUnicodeString& value)
{
    if (!name || !present)
        return -1;
    *present = 0;
    std::string const prefix = std::string("-") + name + "=";
    for (int i = 1; i < g_argc; ++i) {
        char const* arg = g_argv[i];
        if (arg && std::strncmp(arg, prefix.c_str(), prefix.size()) == 0) {
            *present = 1;
            value = VEXUnicodeString(arg + prefix.size());
            return 0;
        }
    }
    return 0;
}

// Looks only at the local cookie and its shape, without asking the server, so a ticket the server
// has since ended still counts.
bool QMYSysIsKeyfortAuthenticated(VEXUnicodeString const& casUrl, void*)
{
    char* text = nullptr;
    int const rc = VEXSysGetCookie(casUrl, VEXUnicodeString("CASTGC"), &text, 0);
    std::unique_ptr<char[]> owned(text);
    if (rc != 0 || !text)
        return false;
    std::string cookie(text);
    if (cookie.compare(0, 7, "CASTGC=") != 0)
        return false;
    // The count is the semicolon's position less the 7 characters of "CASTGC=": in
    // "CASTGC=TGT-1-cas;" it stands at 16, leaving 9.
    cookie = cookie.substr(7, cookie.find(';') == std::string::npos ? std::string::npos : cookie.find(';') - 7);
    return isTicketGranting(cookie);
}

struct WebLogonPanel::Impl {
    VEXHttpClient http{nullptr, 1, 1};

    Impl()
    {
        // With the three limits equal, one request may take up to 60000 + 60000 ms, as the client
        // adds the connect limit to the larger of the other two.
        int const ms = kTimeoutMs;
        for (int option : {VEXHttpClient::kOptionConnectTimeout, VEXHttpClient::kOptionSendTimeout,
                           VEXHttpClient::kOptionReceiveTimeout})
            http.SetOption(option, &ms, sizeof ms);
    }

    // GET url; the string member of its JSON body, empty when none.
    std::string Token(std::string const& url, char const* member)
    {
        char* body = nullptr;
        int length = 0;
        int const rc = http.Get(url.c_str(), body, length, VEXHttpClient::kFlagNoAutoRedirect);
        // The client hands over the body whatever the result, so it is owned before rc is looked
        // at.
        std::unique_ptr<char[]> owned(body);
        std::string value;
        if (rc == 0 && body)
            JsonReader(std::string(body, static_cast<size_t>(length))).StringMember(member, value);
        return value;
    }
};

WebLogonPanel::WebLogonPanel(bool, void*) : impl_(new Impl) {}

WebLogonPanel::~WebLogonPanel()
{
    delete impl_;
}

// A 0 means that the server answered the POST, not that it accepted the password, because the
// client reports success for any HTTP status. Whether a ticket was granted shows in
// QMYSysIsKeyfortAuthenticated.
int WebLogonPanel::LoginCas(char const* casUrl, char const* user, char const* password, void*)
{
    if (!casUrl || !user || !password || !VEXHttpClient::CarriesCredentialsSafely(casUrl))
        return -1;
    std::string const base = casUrl;
    std::string const loginTicket = impl_->Token(base + "/login?action=get_auth_params", "lt");
    if (loginTicket.empty())
        return -1;
    // Encoding keeps the values from breaking the query: a password "a&b" goes out as "a%26b" and
    // stays one parameter.
    std::string const url = base + "/login?lt=" + VEXHttpClient::EncodeQueryValue(loginTicket) +
                            "&username=" + VEXHttpClient::EncodeQueryValue(user) +
                            "&password=" + VEXHttpClient::EncodeQueryValue(password);
    char* reply = nullptr;
    int length = 0;
    int const rc = impl_->http.Post(url.c_str(), "", 0, VEXHttpClient::kEncodingForm, reply, length,
                                    VEXHttpClient::kFlagNoAutoRedirect);
    delete[] reply;
    return rc == 0 ? 0 : -1;
}

// url is cleared before the inputs are read, so it must not be the same object as service or
// casUrl. It stays empty on failure.
int WebLogonPanel::GetTransientCASTGC(VEXUnicodeString const& service, VEXUnicodeString& url,
                                      VEXUnicodeString const& casUrl, int)
{
    url = VEXUnicodeString();
    std::string const base = casUrl.ConvertToNarrow();
    if (!VEXHttpClient::CarriesCredentialsSafely(base))
        return -1;
    std::string request = base + "/api/authenticated/cas/transient";
    if (!service.IsEmpty())
        request += "?service=" + VEXHttpClient::EncodeQueryValue(service.ConvertToNarrow());
    std::string const token = impl_->Token(request, "access_token");
    if (token.empty())
        return -1;
    std::string const text = base + "/api/login/cas/transient?tgt=" + VEXHttpClient::EncodeQueryValue(token);
    url = VEXUnicodeString(text.data(), text.size());
    return 0;
}

int QMYSysFOpen(char const* path, char const* mode, QMYSysFileDescriptor* descriptor, int)
{
    if (!path || !mode || !descriptor)
        return -1;
    std::string const m = mode;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode 0600 below applies
    // only to a newly created file.
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (m == "w" || m == "w+")
        flags |= O_TRUNC | (m == "w" ? O_WRONLY : O_RDWR);
    else if (m == "a" || m == "a+")
        flags |= O_APPEND | (m == "a" ? O_WRONLY : O_RDWR);
    else
        return -1;
    int fd;
    do {
        fd = open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    descriptor->fd = fd;
    return 0;
}

int QMYSysFWrite(QMYSysFileDescriptor descriptor, void const* bytes, unsigned long count, unsigned long* written)
{
    if (written)
        *written = 0;
    if (descriptor.fd < 0 || (!bytes && count))
        return -1;
    auto const* p = static_cast<char const*>(bytes);
    unsigned long done = 0;
    // write may take fewer bytes than asked, so the rest is offered again. A result of 0 ends the
    // loop, which could otherwise spin without progress, and *written then tells how much went
    // out.
    while (done < count) {
        ssize_t const n = write(descriptor.fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<unsigned long>(n);
    }
    if (written)
        *written = done;
    return done == count ? 0 : -1;
}

int QMYSysFClose(QMYSysFileDescriptor descriptor)
{
    if (descriptor.fd < 0)
        return -1;
    // The data is flushed while the descriptor is still open, and close runs even if that fails,
    // so the descriptor isn't leaked. Either failure gives -1.
    int const synced = fsync(descriptor.fd);
    int const closed = close(descriptor.fd);
    return synced == 0 && closed == 0 ? 0 : -1;
}
