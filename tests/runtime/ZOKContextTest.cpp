/*
 * Checks the context handle and its implementation: how hypervisor addresses are read and stored,
 * how errors are formatted and published, what a launched process inherits, and how tickets are
 * validated over HTTP. What depends on the process environment runs in a child process: a role
 * registered under a name prints key=value lines, and the test starts that role with the variables
 * it needs and compares the values. The other tests work in this process, with hooks for the
 * clock, load and HTTP client, or a local HTTP server.
 */
#include "ZOKContext.h"

#include "ZOKConnectionInfos.h"
#include "ZOKProbes.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestSockets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

using namespace ZOK;

namespace {

VEXUnicodeString u(std::string const& text)
{
    return {text.data(), static_cast<unsigned long>(text.size())};
}

// A file that cannot be opened reads as an empty string, so a launch that wrote nothing shows up
// as a failed comparison.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs in the child and asks in three ways: the static call of the handle class, a default-built
// context, and the static call of the implementation. The test expects them to agree.
int reportHypervisorFromEnvironment()
{
    int port = 0;
    bool const has = Context::HasHypervisor(port);
    Context const context;
    std::printf("url=%s\nhas=%d\nport=%d\ncontextPort=%d\nsocket=%d\nstaticHas=%d\n",
                getImpl(context)->GetHypervisorUrl().c_str(), has ? 1 : 0, port,
                getImpl(context)->GetHypervisorPort(), getImpl(context)->UseSocket() ? 1 : 0,
                ContextImpl::HasHypervisor() ? 1 : 0);
    return 0;
}

// The name ties this role to the runChild call in the test: change both together.
test::ChildRole const hypervisorFromEnvironment("context-hypervisor-from-environment",
                                                reportHypervisorFromEnvironment);

// 2024-03-05 13:45:07 UTC.
constexpr unsigned kFixedSeconds = 1709646307;

// Runs in the child with a fixed clock, so the header text can be compared whole. The microseconds
// become part of each key, as in header451, which keeps the lines apart.
int reportErrorLines()
{
    ContextImpl context("127.0.0.1:1");
    std::string header, message;
    context.RegisterErrors([&](StringView const& h, StringView const& m) {
        header = h.ToString();
        message = m.ToString();
    });
    for (unsigned micros : {451u, 5u, 999999u}) {
        // micros is captured by value because the time source outlives the loop pass: the error
        // published with a source after the loop is still stamped 999999.
        context.SetTimeSource([micros](unsigned& s, unsigned& us) {
            s = kFixedSeconds;
            us = micros;
        });
        context.PublishError("boom");
        std::printf("header%u=%s\nmessage%u=%s\n", micros, header.c_str(), micros, message.c_str());
    }
    context.PublishError("other", "Source");
    std::printf("sourced=%s\n", header.c_str());

    // The single-string handler gets header and message joined.
    Context handle;
    std::string line;
    // Counted to show that the joined form calls the handler once per error, not once for the
    // header and once for the message.
    int calls = 0;
    handle.RegisterErrors([&](VEXUnicodeString const& text) {
        line = text.ConvertToNarrow();
        ++calls;
    });
    getImpl(handle)->SetTimeSource([](unsigned& s, unsigned& us) {
        s = kFixedSeconds;
        us = 7;
    });
    getImpl(handle)->PublishError("joined");
    std::printf("line=%s\ncalls=%d\npid=%d\n", line.c_str(), calls, static_cast<int>(getpid()));
    return 0;
}

test::ChildRole const errorLines("context-error-lines", reportErrorLines);

} // namespace

TEST(Context, HypervisorAddressFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        std::string url;
        bool has;
        int port;
    } const cases[] = {
        {std::nullopt, "127.0.0.1:-1", false, -1},
        {"", "127.0.0.1:-1", false, -1},
        {"4567", "127.0.0.1:4567", true, 4567},
        {"http://hv.example:8080", "http://hv.example:8080", true, 8080},
        {"https://hv.example:8443/path", "https://hv.example:8443/path", true, 8443},
        {"https://hv.example", "https://hv.example", true, 443},
        {"httpx://hv.example:81", "127.0.0.1:httpx://hv.example:81", true, 0},
    };
    for (auto const& c : cases) {
        // A new process for each case, started with the variable already in place; nullopt leaves
        // it unset.
        test::ChildResult const child =
            test::runChild("context-hypervisor-from-environment", {{"ZOK_HYPERVISOR_PORT", c.value}});
        ASSERT_EQ(child.exitCode, 0);
        auto values = child.Values();
        std::string const label = c.value.value_or("<unset>");
        EXPECT_EQ(values["url"], c.url) << label;
        EXPECT_EQ(values["has"], c.has ? "1" : "0") << label;
        EXPECT_EQ(values["staticHas"], c.has ? "1" : "0") << label;
        EXPECT_EQ(values["port"], std::to_string(c.port)) << label;
        EXPECT_EQ(values["contextPort"], std::to_string(c.port)) << label;
        EXPECT_EQ(values["socket"], "1") << label;
    }
}

TEST(Context, AddressForms)
{
    EXPECT_EQ(getImpl(Context(4567))->GetHypervisorUrl(), "127.0.0.1:4567");
    EXPECT_EQ(getImpl(Context(u("hv"), 9000, kSecured))->GetHypervisorUrl(), "https://hv:9000");
    EXPECT_EQ(getImpl(Context(u("hv"), 9000, kUnsecured))->GetHypervisorUrl(), "hv:9000");

    struct Case {
        char const* url;
        bool secured;
        char const* stored;
    } const webCases[] = {
        {"myhost:9000", false, "ws://myhost:9000"},
        {"myhost:9000", true, "wss://myhost:9000"},
        {"ws://myhost:9000", true, "ws://myhost:9000"},
        {"wss://myhost:9000", false, "wss://myhost:9000"},
    };
    for (auto const& c : webCases) {
        Context const context(u(c.url), c.secured);
        EXPECT_EQ(getImpl(context)->GetHypervisorUrl(), c.stored);
        EXPECT_FALSE(getImpl(context)->UseSocket());
    }

    // Given to the implementation, an empty web-socket URL stays empty.
    EXPECT_EQ(ContextImpl("", ContextImpl::TicketCallback()).GetHypervisorUrl(), "");

    ContextImpl context("127.0.0.1:1");
    // Without security the host given is dropped and the loopback address used; only the port is
    // taken over. The secured call below keeps its host.
    context.SetHypervisor("ignored", 7000, false);
    EXPECT_EQ(context.GetHypervisorUrl(), "127.0.0.1:7000");
    EXPECT_EQ(context.GetHypervisorPort(), 7000);
    context.SetHypervisor("hv", 7443, true);
    EXPECT_EQ(context.GetHypervisorUrl(), "https://hv:7443");
    EXPECT_EQ(context.GetHypervisorPort(), 7443);
}

TEST(Context, HandlesShareOneImplementation)
{
    Context first(4567);
    Context copy = first;
    EXPECT_EQ(getImpl(copy), getImpl(first));
    Context moved = std::move(copy);
    EXPECT_EQ(getImpl(moved), getImpl(first));
    // Reading the moved-from handle is intended: a move hands the implementation over and leaves
    // null behind.
    EXPECT_EQ(getImpl(copy), nullptr);
    EXPECT_FALSE(first.NoHypervisor());
    Context none(std::make_shared<NoHypervisorContextImpl>());
    EXPECT_TRUE(none.NoHypervisor());
}

TEST(Context, ErrorLinesCarryTimePidAndSource)
{
    // The header shows local time, so the child's zone is set to UTC to match kFixedSeconds on a
    // machine in any zone.
    test::ChildResult const child = test::runChild("context-error-lines", {{"TZ", "UTC"}});
    ASSERT_EQ(child.exitCode, 0);
    auto values = child.Values();
    // The header carries the pid of the process that publishes, which is the child, so the
    // expected text is built from the pid it printed.
    std::string const pid = values["pid"];
    ASSERT_FALSE(pid.empty());
    std::string const tail = " [Gridloom] [pid: " + pid + "] ERROR: ";
    EXPECT_EQ(values["header451"], "2024-03-05 13:45:07.451" + tail);
    // Microseconds are written as a plain number without leading zeros: 5 gives .5 and 451 gives
    // .451.
    EXPECT_EQ(values["header5"], "2024-03-05 13:45:07.5" + tail);
    EXPECT_EQ(values["header999999"], "2024-03-05 13:45:07.999999" + tail);
    EXPECT_EQ(values["message451"], "boom");
    EXPECT_EQ(values["sourced"], "2024-03-05 13:45:07.999999 [Source] [pid: " + pid + "] ERROR: ");
    EXPECT_EQ(values["line"], "2024-03-05 13:45:07.7" + tail + "joined");
    EXPECT_EQ(values["calls"], "1");
}

TEST(Context, PublishingWithoutHandlerDoesNothing)
{
    ContextImpl context("127.0.0.1:1");
    context.PublishError("nobody listens");
    bool called = false;
    context.RegisterErrors([&](StringView const&, StringView const&) { called = true; });
    // Registering an empty function takes the earlier handler away, so the next error reaches
    // nobody.
    context.RegisterErrors({});
    context.PublishError("still nobody");
    EXPECT_FALSE(called);
}

TEST(Context, LaunchGivesTheHypervisorToTheChild)
{
    test::TempFolder folder;
    struct Case {
        char const* url;
        std::map<std::string, std::string> environment;
        char const* seen;
    } const cases[] = {
        {"127.0.0.1:4567", {}, "4567"},
        {"127.0.0.1:-1", {}, "-1"},
        {"ws://hv:9000", {}, "9000"},
        {"https://hv:8443", {}, "https://hv:8443"},
        {"wss://hv:8443/x", {}, "wss://hv:8443/x"},
        {"127.0.0.1:4567", {{"ZOK_HYPERVISOR_PORT", "caller"}}, "caller"},
    };
    for (auto const& c : cases) {
        ContextImpl context(c.url);
        std::string const out = folder / "out";
        // Every case writes to the same file; removing it first keeps the output of one case from
        // passing for that of the next.
        std::remove(out.c_str());
        // The shell prints the variable with no newline, so the file can be compared exactly.
        // kLaunchWait matters here, as the status and the file are read right after the call.
        LaunchResult const result = context.Launch("sh -c 'printf %s \"$ZOK_HYPERVISOR_PORT\"'", out, c.environment,
                                                   kLaunchWait, nullptr, nullptr, nullptr);
        EXPECT_EQ(result.GetStatus(), 0) << c.url;
        EXPECT_EQ(readFile(out), c.seen) << c.url;
    }
}

TEST(Context, NodeRegistry)
{
    ContextImpl context("127.0.0.1:1");
    // Made-up addresses that serve only as identities: this works only as long as the registry
    // compares node pointers and never follows them.
    auto* a = reinterpret_cast<NodeImpl*>(0x10);
    auto* b = reinterpret_cast<NodeImpl*>(0x20);
    auto* c = reinterpret_cast<NodeImpl*>(0x30);
    int ownerOne = 0, ownerTwo = 0;
    context.AddNode(a, &ownerOne);
    context.AddNode(b, &ownerTwo);
    context.AddNode(c, &ownerOne);
    // GetNode takes the node it returns out of the registry. An owner with two nodes gets them in
    // the order they were added, a then c, and null after that.
    EXPECT_EQ(context.GetNode(&ownerOne), a);
    EXPECT_EQ(context.GetNode(&ownerOne), c);
    EXPECT_EQ(context.GetNode(&ownerOne), nullptr);
    context.RemoveNode(b);
    EXPECT_EQ(context.GetNode(&ownerTwo), nullptr);
}

TEST(Context, OptionsLoadAndMemory)
{
    ContextImpl context("127.0.0.1:1");
    EXPECT_TRUE(context.AllowLocalConnection());
    EXPECT_FALSE(context.ForceSocketConnection());

    auto* options = new ContextOptions;
    options->allowLocalConnection = false;
    options->forceSocketConnection = true;
    options->loadProvider = [](Cpu&) { return 42.5; };
    options->memoryLoadProvider = [] { return 25.0; };
    context.SetOptions(options);
    EXPECT_FALSE(context.AllowLocalConnection());
    EXPECT_TRUE(context.ForceSocketConnection());
    Cpu cpu;
    // The provider's figure is returned unchanged.
    EXPECT_EQ(context.GetLoad(cpu), 42.5);

    int freeMB = -1, totalMB = -1;
    context.GetRam(freeMB, totalMB);
    int probeFree = 0, probeTotal = 0;
    ASSERT_TRUE(getPhysicalMemoryInMB(probeFree, probeTotal));
    EXPECT_EQ(totalMB, probeTotal);
    // The provider reports the share in use, so 25.0 leaves 75 percent free: a total of 16000 MB
    // would give 12000. The total itself still comes from the physical memory probe.
    EXPECT_EQ(freeMB, static_cast<int>(probeTotal * 75.0 / 100.0));
}

TEST(Context, TicketCallback)
{
    VEXUnicodeString service, ticket;
    // Only gives the reference passed below something to refer to; the callback leaves that
    // parameter unnamed and never reads it.
    Granting const* none = nullptr;
    ContextImpl without("127.0.0.1:1");
    EXPECT_EQ(without.CallGetServiceUrlAndTicket(*reinterpret_cast<Granting const*>(&none), service, ticket), E_FAIL);

    ContextImpl with("ws://hv:1", [](Granting const&, VEXUnicodeString& s, VEXUnicodeString& t) {
        s = u("https://service");
        t = u("ST-1");
        // S_FALSE differs from both S_OK and the E_FAIL returned without a callback, so seeing it
        // again shows that the callback's own result is passed through.
        return S_FALSE;
    });
    EXPECT_EQ(with.CallGetServiceUrlAndTicket(*reinterpret_cast<Granting const*>(&none), service, ticket), S_FALSE);
    EXPECT_EQ(service.ConvertToNarrow(), "https://service");
    EXPECT_EQ(ticket.ConvertToNarrow(), "ST-1");
}

namespace {

std::string hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned char so that bytes above 0x7f do not become negative indexes: 0xc3 gives 12
    // and 3, hence c3.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace

TEST(Context, ProxyValidationEncodesTicketAndService)
{
    test::HttpTestServer server;
    ASSERT_NE(server.Port(), 0);
    ContextImpl context("127.0.0.1:1");
    // Holds characters with a meaning in a query, such as +, =, & and %, which would split or
    // alter the ticket if sent unencoded. The service below adds a # and a two-byte UTF-8 letter.
    std::string const ticket = "ST-1+2/3=4&x y?%";
    std::string const service = "https://svc.example/a?b=c&d=\xc3\xa9#f";
    int httpResult = -99;
    std::unique_ptr<ConnectionInfos> infos(
        context.ProxyValidate(server.Url("/cas"), service, ticket, "tenant-host", httpResult, 5.0));
    EXPECT_EQ(httpResult, 0);
    ASSERT_NE(infos, nullptr);
    EXPECT_EQ(infos->CASUser(), "alice");
    // What the server decoded is what was sent.
    EXPECT_EQ(infos->CASUserUUID(), hex(ticket));
    // The server answers in hex, so the comparison covers every byte whatever the answer's own
    // markup would do to it.
    EXPECT_EQ(infos->CASUserId(), hex(service));
    EXPECT_EQ(infos->KeyfortURL(), server.Url("/cas"));
    EXPECT_EQ(infos->ServiceURL(), service);
    EXPECT_EQ(infos->Host(), "tenant-host");
    EXPECT_EQ(infos->TenantId(), "TENANT");
    EXPECT_EQ(infos->GetContext(), &context);
}

TEST(Context, ProxyValidationFailures)
{
    test::HttpTestServer server;
    ASSERT_NE(server.Port(), 0);
    ContextImpl context("127.0.0.1:1");
    int httpResult = -99;

    // Nothing to validate: no request.
    int calls = 0;
    ContextImpl counting("127.0.0.1:1");
    // Counts the call and reports success, so the null results below cannot come from a failed
    // request.
    counting.SetHttpClient([&](std::string, std::string&, int) { return ++calls, 0; });
    EXPECT_EQ(counting.ProxyValidate("", "svc", "ST-1", "h", httpResult, 1.0), nullptr);
    EXPECT_EQ(counting.ProxyValidate("http://cas", "svc", "", "h", httpResult, 1.0), nullptr);
    EXPECT_EQ(calls, 0);
    // Still the starting value: with an empty address or an empty ticket the result is not written
    // at all.
    EXPECT_EQ(httpResult, -99);

    // A success answer that comes with an error status is no validation.
    EXPECT_EQ(context.ProxyValidate(server.Url("/cas-broken"), "svc", "ST-1", "h", httpResult, 5.0), nullptr);
    // Here the result carries the HTTP status, whereas a validation that succeeds leaves 0.
    EXPECT_EQ(httpResult, 500);

    // Nobody listening.
    int port = 0;
    {
        // Binding a listener yields a port number that was free; it is closed at the end of the
        // block, so the connection below finds nobody there.
        test::TestListener closed;
        port = closed.Port();
    }
    EXPECT_EQ(context.ProxyValidate("http://127.0.0.1:" + std::to_string(port) + "/cas", "svc", "ST-1", "h",
                                    httpResult, 2.0),
              nullptr);
    EXPECT_NE(httpResult, 0);

    // A hook that fails is a failed validation whatever it brings back.
    ContextImpl failing("127.0.0.1:1");
    std::string seenUrl;
    int seenTimeout = 0;
    failing.SetHttpClient([&](std::string url, std::string& answer, int timeoutMs) {
        seenUrl = url;
        seenTimeout = timeoutMs;
        // A well-formed success answer, so only the 7 returned below can make the validation fail.
        answer = "<cas:serviceResponse><cas:authenticationSuccess><cas:user>bob</cas:user>"
                 "</cas:authenticationSuccess></cas:serviceResponse>";
        return 7;
    });
    EXPECT_EQ(failing.ProxyValidate("https://cas", "a b", "T/1", "h", httpResult, 1.5), nullptr);
    EXPECT_EQ(httpResult, 7);
    // The ticket and the service are each percent-encoded: / becomes %2F and the space becomes
    // %20, not a plus sign.
    EXPECT_EQ(seenUrl, "https://cas/proxyValidate?ticket=T%2F1&service=a%20b");
    // The caller gives seconds and the hook receives milliseconds: 1.5 becomes 1500.
    EXPECT_EQ(seenTimeout, 1500);

    // A ticket never goes to another host in the clear: no request, the refusal published.
    seenUrl.clear();
    std::vector<std::string> published;
    failing.RegisterErrors([&](StringView const&, StringView const& message) { published.push_back(message.ToString()); });
    // Set to a value of its own so that finding 5 afterwards shows the refusal leaves the result
    // alone.
    httpResult = 5;
    EXPECT_EQ(failing.ProxyValidate("http://cas.example.org", "svc", "T", "h", httpResult, 1.5), nullptr);
    EXPECT_EQ(seenUrl, "");
    EXPECT_EQ(httpResult, 5);
    // The message names the address without its query, so the ticket does not end up in the
    // published error.
    EXPECT_EQ(published, std::vector<std::string>{"The proxy validation refuses to send credentials in the clear to "
                                                  "http://cas.example.org/proxyValidate: only https, or http to "
                                                  "this host, is allowed"});

    // An answer that names no user.
    EXPECT_EQ(context.CASValidate("http://cas", "svc", "h",
                                  "<cas:serviceResponse><cas:authenticationFailure code=\"INVALID_TICKET\">no"
                                  "</cas:authenticationFailure></cas:serviceResponse>"),
              nullptr);
    // CASValidate works on the answer text it is given. The same call with a user in the text
    // yields infos, which the caller owns.
    std::unique_ptr<ConnectionInfos> bob(context.CASValidate(
        "http://cas", "svc", "h",
        "<cas:serviceResponse><cas:authenticationSuccess><cas:user>bob</cas:user></cas:authenticationSuccess>"
        "</cas:serviceResponse>"));
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->CASUser(), "bob");
}
