/*
 * Keeps one in-memory cookie store for the process inside a libcurl share, and reads or adds
 * single cookies by URL. A request handle given to useProcessCookies joins that share, so cookies
 * set by its responses can be found here later. Both entry points split the URL first, which also
 * initialises libcurl, then open a short-lived handle on the share and exchange cookies as
 * tab-separated lines. libcurl lists the whole store, so matching cookies to a URL on reading is
 * done by this code.
 */
#include "VEXSysCookies.h"

#include "VEXCurl.h"
#include "VEXUnicodeString.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <vector>

namespace vex {

namespace {

// libcurl names the kind of data to lock by a number below CURL_LOCK_DATA_LAST, which picks the
// mutex.
struct Share {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The access mode is ignored and readers lock exclusively too; the matching unlock call isn't told
// which mode was asked for.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<Share*>(user)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user)
{
    static_cast<Share*>(user)->locks[data].unlock();
}

// Lives as long as the process: cookies outlive every client.
Share& processShare()
{
    // A function-local static is initialised once even when threads race here, so the global setup
    // runs before the share exists and isn't repeated.
    static Share* share = [] {
        vex::libcurl().curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* s = new Share;
        s->handle = vex::libcurl().curl_share_init();
        vex::libcurl().curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, lockShare);
        vex::libcurl().curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, unlockShare);
        vex::libcurl().curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
        vex::libcurl().curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return s;
    }();
    return *share;
}

std::string utf8(VEXUnicodeString const& text)
{
    unsigned long n = 0;
    text.ConvertToUTF8(nullptr, &n);
    std::string out(n, '\0');
    if (n)
        text.ConvertToUTF8(out.data(), &n);
    out.resize(n);
    return out;
}

bool holdsControl(std::string const& text)
{
    // Bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The folder of the request path, as a cookie's default path.
std::string defaultPath(std::string const& path)
{
    // "/cas/login" gives "/cas", while "/login" gives "/" because its last slash is the first
    // character.
    auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

// The prefix must end at a folder boundary: "/cas" matches "/cas" and "/cas/login" but not
// "/castle".
bool pathMatches(std::string const& requestPath, std::string const& cookiePath)
{
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
           requestPath[cookiePath.size()] == '/';
}

// With tail set, "a.example.org" matches "example.org" but "badexample.org" doesn't, as a dot must
// stand before the suffix. Without it the host must be equal, ignoring case.
bool domainMatches(std::string const& host, std::string domain, bool tail)
{
    if (!domain.empty() && domain[0] == '.')
        domain.erase(0, 1);
    if (strcasecmp(host.c_str(), domain.c_str()) == 0)
        return true;
    return tail && host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           strcasecmp(host.c_str() + host.size() - domain.size(), domain.c_str()) == 0;
}

char* newText(std::string const& text)
{
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A handle that sees the process's cookies, for reading or storing them.
struct CookieHandle {
    CookieHandle() : curl(vex::libcurl().curl_easy_init())
    {
        // The share alone gives the handle the store; it never performs.
        if (curl)
            vex::libcurl().curl_easy_setopt(curl, CURLOPT_SHARE, processShare().handle);
    }
    ~CookieHandle()
    {
        if (curl)
            vex::libcurl().curl_easy_cleanup(curl);
    }
    CURL* curl;
};

} // namespace

void initCurl()
{
    processShare();
}

void useProcessCookies(CURL* curl)
{
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_SHARE, processShare().handle);
    vex::libcurl().curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
}

bool splitUrl(char const* url, std::string& scheme, std::string& host, std::string& path)
{
    // Must come first: libcurl's global setup has to precede its other calls, and CookieHandle,
    // which both callers build after this, creates its handle before it asks for the share.
    initCurl();
    CURLU* u = vex::libcurl().curl_url();
    if (!u)
        return false;
    bool ok = vex::libcurl().curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
    auto part = [&](CURLUPart which, std::string& out) {
        char* text = nullptr;
        if (ok && vex::libcurl().curl_url_get(u, which, &text, 0) == CURLUE_OK) {
            out = text;
        } else {
            ok = false;
        }
        vex::libcurl().curl_free(text);
    };
    part(CURLUPART_SCHEME, scheme);
    part(CURLUPART_HOST, host);
    part(CURLUPART_PATH, path);
    vex::libcurl().curl_url_cleanup(u);
    return ok && (strcasecmp(scheme.c_str(), "http") == 0 || strcasecmp(scheme.c_str(), "https") == 0);
}

} // namespace vex

// Returns 0 when found, 1 when no stored cookie fits, -1 for a bad argument or a libcurl failure.
int VEXSysGetCookie(VEXUnicodeString const& url, VEXUnicodeString const& name, char** text, int)
{
    if (!text)
        return -1;
    *text = nullptr;
    std::string scheme, host, path;
    std::string wanted = vex::utf8(name);
    if (wanted.empty() || !vex::splitUrl(vex::utf8(url).c_str(), scheme, host, path))
        return -1;
    vex::CookieHandle handle;
    curl_slist* cookies = nullptr;
    if (!handle.curl || vex::libcurl().curl_easy_getinfo(handle.curl, CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return -1;
    bool https = strcasecmp(scheme.c_str(), "https") == 0;
    long long now = static_cast<long long>(std::time(nullptr));
    std::string best;
    std::string::size_type bestPath = 0;
    bool found = false;
    // Lines: domain, tail match, path, secure, expiry, name, value, tab-separated.
    for (curl_slist* c = cookies; c; c = c->next) {
        std::string line = c->data;
        // libcurl marks HttpOnly cookies with these ten characters before the domain; left in
        // place, they would make the domain comparison fail.
        if (line.rfind("#HttpOnly_", 0) == 0)
            line.erase(0, 10);
        std::vector<std::string> fields;
        // Empty fields are kept by the split, so a cookie with an empty value still has seven.
        for (std::string::size_type start = 0;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (fields.size() != 7 || fields[5] != wanted)
            continue;
        // An expiry of 0 marks a session cookie, which doesn't run out by time.
        long long expires = std::atoll(fields[4].c_str());
        if (!vex::domainMatches(host, fields[0], fields[1] == "TRUE") || !vex::pathMatches(path, fields[2]) ||
            (fields[3] == "TRUE" && !https) || (expires != 0 && expires < now))
            continue;
        // The longest path wins, so "/cas" beats "/"; between equal lengths the first one listed
        // stays.
        if (!found || fields[2].size() > bestPath) {
            best = fields[5] + "=" + fields[6];
            bestPath = fields[2].size();
            found = true;
        }
    }
    vex::libcurl().curl_slist_free_all(cookies);
    if (!found)
        return 1;
    *text = vex::newText(best);
    return 0;
}

int VEXSysSetCookie(VEXUnicodeString const& url, VEXUnicodeString const& cookie, int)
{
    std::string scheme, host, path;
    if (!vex::splitUrl(vex::utf8(url).c_str(), scheme, host, path))
        return -1;
    std::string text = vex::utf8(cookie);
    text = text.substr(0, text.find(';'));
    auto eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return -1;
    std::string name = text.substr(0, eq);
    std::string value = text.substr(eq + 1);
    // Tabs and line ends would break the store's line format.
    if (vex::holdsControl(name) || vex::holdsControl(value) || name.find(' ') != std::string::npos)
        return -1;
    // Setting "A=1; x" for host h and path /cas/login gives the fields h, FALSE, /cas, FALSE, 0,
    // A, 1: this exact host, http or https, no expiry time.
    std::string line = host + "\tFALSE\t" + vex::defaultPath(path) + "\tFALSE\t0\t" + name + "\t" + value;
    vex::CookieHandle handle;
    if (!handle.curl || vex::libcurl().curl_easy_setopt(handle.curl, CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK)
        return -1;
    return 0;
}
