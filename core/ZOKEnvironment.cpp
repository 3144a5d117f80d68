/*
 * Wraps the platform's calls for environment variables, host, user, process and thread identity,
 * network addresses, wildcard matching and error texts. Text lookups report failure as an empty
 * string, whereas the address lists return the single entry "ADDRESS_ERROR", so they are never
 * empty. listPrivateIP falls back from IPv4 to IPv6, and getPrivateIP takes the first entry of its
 * result. On Linux the thread id is cached per thread and dropped through a counter that a fork
 * advances.
 */
#include "ZOKEnvironment.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace ZOK {

// A null name, an unset variable and an empty one all give the empty string; isEnvSet tells the
// last from the others.
VEXUnicodeString getEnv(char const* name)
{
    char const* value = name ? std::getenv(name) : nullptr;
    return value ? VEXUnicodeString(value, std::strlen(value)) : VEXUnicodeString();
}

std::string getEnvAsString(char const* name)
{
    char const* value = name ? std::getenv(name) : nullptr;
    return value ? std::string(value) : std::string();
}

bool isEnvSet(char const* name)
{
    return name && std::getenv(name) != nullptr;
}

// Replaces each %NAME% in place, an unset name by nothing: with A set to x, "a%A%b" becomes "axb".
// Values may hold references themselves, so one that contains its own name would expand forever
// without the limit on replacements. Reaching a limit ends the work and leaves the text as
// replaced so far.
void replaceAllEnvironmentVariables(std::string& text)
{
    unsigned replaced = 0;
    std::string::size_type scan = 0;
    for (;;) {
        auto const p = text.find('%', scan);
        // A % in last position cannot open a reference.
        if (p == std::string::npos || p + 1 >= text.size())
            return;
        auto const q = text.find('%', p + 1);
        if (q == std::string::npos)
            return;
        // "%%" encloses no name and stays as it is. Its second % may still open a reference: with
        // A set to x, "%%A%" becomes "%x".
        if (q > p + 1) {
            if (replaced == maxEnvReplacements)
                return;
            std::string const value = getEnvAsString(text.substr(p + 1, q - p - 1).c_str());
            auto const refSize = q - p + 1;
            auto const newSize = text.size() - refSize + value.size();
            // Only growth beyond the limit is refused; a text already too long may still shrink or
            // keep its size.
            if (newSize > maxEnvTextSize && newSize > text.size())
                return;
            text.replace(p, refSize, value);
            ++replaced;
        }
        // Resuming one past the opening % scans inserted values too.
        scan = p + 1;
    }
}

std::string getHostname(bool canonical)
{
    char name[1024];
    if (gethostname(name, sizeof name) != 0)
        return {};
    // gethostname need not terminate a name it had to cut.
    name[sizeof name - 1] = '\0';
    if (canonical) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* info = nullptr;
        // When the lookup fails, the plain host name is returned below instead.
        if (getaddrinfo(name, nullptr, &hints, &info) == 0 && info) {
            std::string result = info->ai_canonname ? info->ai_canonname : name;
            freeaddrinfo(info);
            return result;
        }
    }
    return name;
}

std::string getSysname()
{
    utsname u{};
    if (uname(&u) != 0)
        return {};
    return u.sysname;
}

std::string getUsername()
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null. The
    // strings of an entry lie in buffer, so the name is copied out before returning.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

unsigned getPid()
{
    return static_cast<unsigned>(getpid());
}

#if defined(__linux__)
namespace {

// Bumped in the child of a fork, whose one thread has a new id.
std::atomic<unsigned> forkGeneration{0};
void forked() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

} // namespace
#endif

long getTid()
{
#if defined(__linux__)
    // A system call each time would be most of what a trace event costs its thread: the id
    // is kept per thread, and asked again after a fork.
    static bool const watched = (pthread_atfork(nullptr, nullptr, forked), true);
    (void)watched;
    // Differs from the counter's initial 0, so a thread's first call asks the system for its id.
    thread_local unsigned generation = ~0u;
    thread_local long tid = 0;
    unsigned const now = forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<long>(syscall(SYS_gettid));
        generation = now;
    }
    return tid;
#elif defined(__APPLE__)
    uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<long>(id);
#else
    return static_cast<long>(getpid());
#endif
}

// The number is the calling thread's id, not that of a processor.
long getCPUid()
{
    return getTid();
}

namespace {

// One walk of the interface list for one family; false when it cannot be listed.
bool listAddresses(int family, bool all, std::vector<std::string>& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    char const* loopback = family == AF_INET ? "127.0.0.1" : "::1";
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // Interfaces without an address are listed with a null ifa_addr, so the pointer is tested
        // before the family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != family)
            continue;
        // Sized for IPv6, the longer of the two text forms, so either family fits.
        char text[INET6_ADDRSTRLEN] = {};
        void const* addr = family == AF_INET
            ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const*>(it->ifa_addr)->sin_addr)
            : static_cast<void const*>(&reinterpret_cast<sockaddr_in6 const*>(it->ifa_addr)->sin6_addr);
        if (!inet_ntop(family, addr, text, sizeof text))
            continue;
        if (std::strcmp(text, loopback) == 0)
            continue;
        out.emplace_back(text);
        // Leaves the loop rather than the function, so that the list is still freed below.
        if (!all)
            break;
    }
    freeifaddrs(list);
    return true;
}

} // namespace

std::vector<std::string> listPrivateIPv6(bool all)
{
    std::vector<std::string> result;
    // Finding no address counts as an error here, since no further family is left to try.
    if (!listAddresses(AF_INET6, all, result) || result.empty())
        return {"ADDRESS_ERROR"};
    return result;
}

std::vector<std::string> listPrivateIP(bool all)
{
    std::vector<std::string> result;
    if (!listAddresses(AF_INET, all, result))
        return {"ADDRESS_ERROR"};
    // IPv6 is tried only when the interfaces could be listed but had no IPv4 address other than
    // loopback.
    if (result.empty())
        return listPrivateIPv6(all);
    return result;
}

std::string getPrivateIP()
{
    // front() needs a non-empty list, which both outcomes of listPrivateIP provide.
    return listPrivateIP(false).front();
}

std::string getIP(int socket)
{
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text))
            return text;
    } else if (addr.ss_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text))
            return text;
    }
    return {};
}

bool match(char const* pattern, char const* text)
{
    if (!pattern || !text)
        return false;
    // Case is ignored, and without FNM_PATHNAME a * also spans slashes: "ab*" matches "ABc/d".
    return fnmatch(pattern, text, FNM_CASEFOLD) == 0;
}

namespace {

// strerror_r comes in a GNU form (returns the text) and a POSIX one (fills the buffer).
[[maybe_unused]] char const* errorText(char const* result, char const*) { return result; }
// The return type of strerror_r selects the overload at compile time, which leaves the other one
// unused.
[[maybe_unused]] char const* errorText(int result, char const* buffer) { return result == 0 ? buffer : "Unknown error"; }

} // namespace

std::string getLastErrorMessage(char const* text, int error)
{
    // errno is read before the strings are built, because their allocations may change it. An
    // error of 0 therefore means the calling thread's last error.
    if (error == 0)
        error = errno;
    char buffer[256] = {};
    std::string result = text ? text : "";
    result += " failed with error ";
    result += std::to_string(error);
    result += ": ";
    // The GNU form may return a fixed text and leave buffer untouched, so the result is taken
    // through errorText and not from buffer directly.
    result += errorText(strerror_r(error, buffer, sizeof buffer), buffer);
    return result;
}

} // namespace ZOK
