/*
 * Compares helpers for environment variables, process identity, network addresses, wildcard
 * matching and error texts with fixed tables or with what the operating system itself answers.
 * ScopedEnv objects supply the variables a test needs. Two tests fork: one to see the thread id in
 * a new process, the other to enter a network namespace without changing the test process. A
 * failed expectation inside a child would not reach the parent's results, so the child sends its
 * verdict back as an exit status or as one byte through a pipe.
 */
#include "ZOKEnvironment.h"

#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

using ZOK::test::ScopedEnv;

TEST(Environment, SubstitutionTable)
{
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv a("ZOKT_A", "x");
    ScopedEnv b("ZOKT_B", "y");
    ScopedEnv unset("ZOKT_UNSET", std::nullopt);
    ScopedEnv nested("ZOKT_NESTED", "<%ZOKT_A%>");
    // The expected texts fit a scan that goes on one character after the start of the last
    // reference. ZOKT_NESTED gives "<%ZOKT_A%>", whose inner reference lies past that point and
    // becomes "<x>". An unset variable leaves nothing behind, so the reference following it moves
    // to the very start and is passed over: "%ZOKT_UNSET%%ZOKT_B%" ends as "%ZOKT_B%". A lone
    // percent sign or an empty name stays as it is.
    struct Case {
        char const* text;
        char const* expected;
    } const cases[] = {
        {"%HOME%/x", "/home/u/x"},
        {"%ZOKT_UNSET%/x", "/x"},
        {"abc%", "abc%"},
        {"a%b", "a%b"},
        {"%", "%"},
        {"a%%b", "a%%b"},
        {"%%HOME%", "%/home/u"},
        {"%ZOKT_A%%ZOKT_B%", "xy"},
        {"%ZOKT_UNSET%%ZOKT_B%", "%ZOKT_B%"},
        {"%ZOKT_NESTED%", "<x>"},
        {"%ZOKT_A%-%ZOKT_A%", "x-x"},
        {"", ""},
    };
    for (auto const& c : cases) {
        std::string text = c.text;
        ZOK::replaceAllEnvironmentVariables(text);
        EXPECT_EQ(text, c.expected) << c.text;
    }
}

TEST(Environment, SelfReferenceStopsAfterThousandReplacements)
{
    // Each replacement inserts the reference again, one character further on.
    ScopedEnv loop("ZOKT_LOOP", "x%ZOKT_LOOP%");
    std::string text = "%ZOKT_LOOP%";
    ZOK::replaceAllEnvironmentVariables(text);
    EXPECT_EQ(ZOK::maxEnvReplacements, 1000u);
    // Each replacement adds one x, so a thousand of them leave a thousand x and the reference that
    // was not replaced.
    EXPECT_EQ(text, std::string(1000, 'x') + "%ZOKT_LOOP%");
}

TEST(Environment, SelfReferenceStopsBeforeOneMebibyte)
{
    std::string const filler(4096, 'y');
    ScopedEnv loop("ZOKT_BIG", (filler + "%ZOKT_BIG%").c_str());
    std::string text = "%ZOKT_BIG%";
    ZOK::replaceAllEnvironmentVariables(text);
    EXPECT_LE(text.size(), 1u << 20);
    // Each replacement adds 4096 bytes to the 10 of the reference. After 255 the text has 1044490
    // bytes; one more would make 1048586, past the limit of 1048576. The size limit therefore acts
    // long before the count of 1000.
    EXPECT_GT(text.size(), (1u << 20) - filler.size() - 20);
    // The reference left over is kept as it is.
    EXPECT_EQ(text.substr(text.size() - 10), "%ZOKT_BIG%");
    EXPECT_EQ(text.find_first_not_of('y'), text.size() - 10);
}

TEST(Environment, SetEmptyAndUnset)
{
    ScopedEnv empty("ZOKT_EMPTY", "");
    ScopedEnv unset("ZOKT_UNSET", std::nullopt);
    ScopedEnv utf("ZOKT_UTF", "\xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(ZOK::isEnvSet("ZOKT_EMPTY"));
    // An empty variable and an unset one read the same here; only isEnvSet tells them apart.
    EXPECT_EQ(ZOK::getEnvAsString("ZOKT_EMPTY"), "");
    EXPECT_FALSE(ZOK::isEnvSet("ZOKT_UNSET"));
    EXPECT_EQ(ZOK::getEnvAsString("ZOKT_UNSET"), "");
    EXPECT_TRUE(ZOK::getEnv("ZOKT_UNSET").IsEmpty());
    EXPECT_EQ(ZOK::getEnv("ZOKT_UTF"), VEXUnicodeString("\xc3\xa9t\xc3\xa9", 5));
    EXPECT_FALSE(ZOK::isEnvSet(nullptr));
    EXPECT_EQ(ZOK::getEnvAsString(nullptr), "");
}

TEST(Environment, Identity)
{
    EXPECT_EQ(ZOK::getPid(), static_cast<unsigned>(getpid()));
    // On Linux the first thread's id equals the process id, which gives a known value to compare
    // with.
    EXPECT_EQ(ZOK::getTid(), static_cast<long>(getpid())) << "main thread";
    EXPECT_EQ(ZOK::getCPUid(), ZOK::getTid());
    long other = 0;
    std::thread([&] { other = ZOK::getTid(); }).join();
    EXPECT_NE(other, ZOK::getTid());
    EXPECT_GT(other, 0);
    // Kept per thread, the id is the child's own after a fork, though the thread that forked
    // asked before.
    long const parent = ZOK::getTid();
    pid_t const child = fork();
    if (child == 0) {
        // The forked child has a single thread, so its id must equal its own process id. An id
        // remembered from before the fork would still be the parent's.
        bool const own = ZOK::getTid() == static_cast<long>(getpid()) && ZOK::getTid() != parent;
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(own ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's id";

    char host[1024] = {};
    // One byte is held back so that the zeroed array stays terminated even if the name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(ZOK::getHostname(false), host);
    EXPECT_FALSE(ZOK::getHostname(true).empty());
    EXPECT_EQ(ZOK::getSysname(), "Linux");

    passwd const* entry = getpwuid(getuid());
    EXPECT_EQ(ZOK::getUsername(), entry ? entry->pw_name : "");
}

bool isAddressText(std::string const& text)
{
    // Sized for an IPv6 address, the larger of the two forms; inet_pton returns 1 only for a
    // well-formed address.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

TEST(Environment, PrivateAddresses)
{
    auto const all = ZOK::listPrivateIP(true);
    ASSERT_FALSE(all.empty());
    for (auto const& a : all) {
        EXPECT_NE(a, "127.0.0.1");
        EXPECT_NE(a, "::1");
        // With no usable address the list holds this one marker text instead of being empty, so
        // taking its first element works either way.
        EXPECT_TRUE(a == "ADDRESS_ERROR" || isAddressText(a)) << a;
    }
    auto const first = ZOK::listPrivateIP(false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.front(), all.front());
    EXPECT_EQ(ZOK::getPrivateIP(), first.front());
    for (auto const& a : ZOK::listPrivateIPv6(true)) {
        EXPECT_NE(a, "::1");
        EXPECT_EQ(a.find('%'), std::string::npos) << "no zone suffix";
    }
}

// In a network namespace of its own a process sees only the loopback interface.
TEST(Environment, OnlyLoopbackGivesAddressError)
{
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFd[0]);
        // The byte sent to the parent: S if the namespace could not be made, Y if both lookups
        // gave the marker, N if one did not.
        char code = 'S';
        if (unshare(CLONE_NEWNET) == 0) {
            int const s = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq req{};
            std::strcpy(req.ifr_name, "lo");
            if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0) {
                // The loopback interface of a new namespace starts down. Bringing it up makes the
                // lookups meet a live loopback address that they must leave out.
                req.ifr_flags |= IFF_UP;
                ioctl(s, SIOCSIFFLAGS, &req);
            }
            code = ZOK::getPrivateIP() == "ADDRESS_ERROR" && ZOK::listPrivateIPv6(true).front() == "ADDRESS_ERROR"
                       ? 'Y'
                       : 'N';
        }
        (void)!write(pipeFd[1], &code, 1);
        _exit(0);
    }
    // The parent has to close its own write end first: if the child died without writing, the read
    // would otherwise wait forever instead of returning 0.
    close(pipeFd[1]);
    char code = 0;
    ssize_t const got = read(pipeFd[0], &code, 1);
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, 1);
    if (code == 'S')
        GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(code, 'Y');
}

TEST(Environment, SocketAddress)
{
    int const s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one and the bind cannot clash with
    // another program.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(ZOK::getIP(s), "127.0.0.1");
    close(s);

    int const s6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (s6 >= 0) {
        sockaddr_in6 addr6{};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_addr = in6addr_loopback;
        if (bind(s6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0) {
            EXPECT_EQ(ZOK::getIP(s6), "::1");
        }
        close(s6);
    }

    int const u = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(u, 0);
    // A local socket has no IP address, and an invalid descriptor gives the same empty text.
    EXPECT_EQ(ZOK::getIP(u), "");
    close(u);
    EXPECT_EQ(ZOK::getIP(-1), "");
}

TEST(Environment, Match)
{
    // Matching ignores case and must cover the whole text: "a?" does not match "abc", while "*"
    // also matches an empty text.
    struct Case {
        char const* pattern;
        char const* text;
        bool matches;
    } const cases[] = {
        {"*.LOG", "a.log", true},   {"a?", "abc", false}, {"a?c", "AbC", true},
        {"[a-c]x", "Bx", true},     {"[!a]x", "ax", false}, {"*", "", true},
        {"x", "", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ZOK::match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
    EXPECT_FALSE(ZOK::match(nullptr, "a"));
    EXPECT_FALSE(ZOK::match("a", nullptr));
}

TEST(Environment, LastErrorMessage)
{
    EXPECT_EQ(ZOK::getLastErrorMessage("open", 2), std::string("open failed with error 2: ") + std::strerror(2));
    // An error number of 0 makes the message use errno, so errno is set right before the call.
    errno = EACCES;
    EXPECT_EQ(ZOK::getLastErrorMessage("bind", 0),
              "bind failed with error " + std::to_string(EACCES) + ": " + std::strerror(EACCES));
}

} // namespace
