// The embeddable hypervisor in a host's process: an object that could not open its
// listener (or load its settings, or its TLS files) says why and answers E_FAIL to every
// operation; a usable one starts once, reports its port, stops on request with the options
// it was given, and launches through its interpreter.
#include "ZOKEmbeddedHypervisor.h"

#include "ZOKFileMapping.h"
#include "ZOKFrame.h"
#include "ZOKJOStream.h"

#include "ZOKContext.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKSocket.h"
#include "ZOKTestFiles.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"
#include "ZOKTls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Records the error messages a context publishes, so that a test can look one up by its exact
// text. The callback captures this, so a Host has to stay where it was built; the mutex member
// already makes it impossible to copy or move.
struct Host {
    explicit Host(std::string url = "127.0.0.1:0") : context(std::move(url))
    {
        context.RegisterErrors([this](StringView const&, StringView const& message) {
            std::lock_guard lock(mutex);
            errors.push_back(message.ToString());
        });
    }
    // Compares whole texts, not parts of them, under the mutex the error callback takes to append.
    bool Saw(std::string const& text)
    {
        std::lock_guard lock(mutex);
        for (std::string const& e : errors)
            if (e == text)
                return true;
        return false;
    }
    ContextImpl context;
    std::mutex mutex;
    std::vector<std::string> errors;
};

} // namespace

TEST(EmbeddedHypervisor, UnusableObjectsSayWhyAndAnswerEFail)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    TempFolder folder;
    // Keeps its port occupied until the end of the test, which is what makes the "port taken" case
    // fail to listen.
    TestListener busy;
    std::string const busyPort = std::to_string(busy.Port());
    struct Case {
        char const* name;
        std::function<HypervisorSettingsImpl*()> settings; // null: from the environment
        // Value of ZOK_HYPERVISOR_SETTINGS during the case. It matters for the cases with null
        // settings, as these are read from the environment.
        std::optional<std::string> settingsFile;
        std::string published;
    };
    // One file serves as both certificate and private key. Its text is not PEM, so it is refused
    // wherever the TLS library itself loads.
    std::string const cert = folder.Write("cert.pem", "not a certificate");
    // The expected message depends on the machine: without the ssl/crypto libraries the start
    // fails before the certificate is looked at.
    std::string const tlsText = sslInit() ? "The hypervisor can't start because the certificate or privatekey is invalid"
                                          : "The hypervisor can't start because ssl/crypto librairies can't be loaded";
    Case const cases[] = {
        {"settings file missing", nullptr, folder / "missing.json",
         "The hypervisor can't start because the settings are invalid"},
        {"settings file not JSON", nullptr, folder.Write("bad.json", "{nope"),
         "The hypervisor can't start because the settings are invalid"},
        {"port taken",
         [&] {
             auto* s = new HypervisorSettingsImpl();
             s->SetSocketPort(busy.Port());
             return s;
         },
         std::nullopt, "The hypervisor can't listen on these socket ports: [" + busyPort + "]"},
        {"certificate rejected",
         [&] {
             auto* s = new HypervisorSettingsImpl();
             s->SetCertificate(cert);
             s->SetPrivateKey(cert);
             return s;
         },
         std::nullopt, tlsText},
    };
    for (Case const& c : cases) {
        // Has to be in place before the hypervisor is constructed, since the constructor is
        // already expected to have published the error.
        ScopedEnv file("ZOK_HYPERVISOR_SETTINGS", c.settingsFile);
        // A context without hypervisor: the settings' port or range decides.
        Host host("127.0.0.1:-1");
        HypervisorSettingsImpl* settings = c.settings ? c.settings() : nullptr;
        {
            // The inner block destroys the hypervisor before its settings are released and before
            // the context it refers to goes away.
            EmbeddedHypervisor hypervisor(host.context, settings);
            EXPECT_TRUE(host.Saw(c.published)) << c.name;
            EXPECT_FALSE(hypervisor.IsUsable()) << c.name;
            // An arbitrary value that a failing Start must leave untouched.
            int port = 1234;
            EXPECT_EQ(hypervisor.Start(port), E_FAIL) << c.name;
            EXPECT_EQ(port, 1234) << c.name;
            EXPECT_EQ(hypervisor.Declare(port), E_FAIL) << c.name;
            EXPECT_EQ(hypervisor.Run(), E_FAIL) << c.name;
            EXPECT_EQ(hypervisor.Execute("/bin/true", 0, "", {}, nullptr), E_FAIL) << c.name;
            EXPECT_EQ(hypervisor.ListenOnWebSocket(port), E_FAIL) << c.name;
            EXPECT_EQ(hypervisor.Link("127.0.0.1", 1), E_FAIL) << c.name;
            hypervisor.DeclareCmdLine("ignored");
            // Stop is the exception among these calls: with nothing running it still answers S_OK.
            EXPECT_EQ(hypervisor.Stop(StopOptions()), S_OK) << c.name;
        }
        // The test releases the settings it created itself. The two file cases passed null and
        // have nothing to release.
        if (settings)
            settings->Release();
    }
}

TEST(EmbeddedHypervisor, StartsOnceStopsWithItsOptionsAndLaunches)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv file("ZOK_HYPERVISOR_SETTINGS", std::nullopt);
    Host host;
    EmbeddedHypervisor hypervisor(host.context, nullptr);
    ASSERT_TRUE(hypervisor.IsUsable());
    int port = -1;
    // Declare already gives a real port before Start, and does not use up the first start: Start
    // then answers 0. From there on both Start and Declare answer 1, meaning already started.
    EXPECT_EQ(hypervisor.Declare(port), 0);
    EXPECT_GT(port, 0);
    EXPECT_EQ(hypervisor.Start(port), 0);
    EXPECT_EQ(hypervisor.Start(port), 1);
    EXPECT_EQ(hypervisor.Declare(port), 1);
    EXPECT_EQ(port, host.context.GetHypervisorPort());

    int status = -1;
    // With flags 8 the status holds the child's exit code on return, as "exit 3" shows below. With
    // flags 0, used in the later tests, the call returns while the child still runs.
    EXPECT_EQ(hypervisor.Execute("/bin/true", 8, "", {}, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hypervisor.Execute("/no/such/program", 8, "", {}, &status), E_FAIL);
    EXPECT_EQ(hypervisor.Execute("/bin/sh -c 'exit 3'", 8, "", {}, &status), S_OK);
    EXPECT_EQ(status, 3);
    // One launch failed and one child exited with 3, yet the count is 1, so just one of the two
    // adds to it.
    EXPECT_EQ(hypervisor.GetInterpreter()->ProcessFailed(), 1);

    // Delayed options carry their time-out as "delayedTimeout", even with bit 2 set.
    EXPECT_EQ(hypervisor.Stop(StopOptions(StopOptions::kDelayed | StopOptions::kWaitProcesses).SetTimeout(7)), S_OK);
    StopOptions const& got = hypervisor.GetInterpreter()->GetStopOptions();
    EXPECT_EQ(got.GetFlags(), StopOptions::kDelayed | StopOptions::kWaitProcesses);
    EXPECT_EQ(got.Timeout(), 7u);
    // After a stop the answer is E_FAIL and no longer 1: a stopped object does not start again.
    EXPECT_EQ(hypervisor.Start(port), E_FAIL);
}

// A positive port in the context's URL wins over socketPort. With 0 or -1 there, socketPort
// decides, and without one the system picks the port.
TEST(EmbeddedHypervisor, PortChoice)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    TestListener probe;
    // The listener is destroyed when the lambda returns, which frees the port number again for the
    // cases that bind it.
    int const wanted = [] {
        TestListener l;
        return l.Port();
    }();
    struct Case {
        char const* name;
        std::string url;
        // -1 means that SetSocketPort is not called. The first case passes 1 to show that the
        // context's port makes it irrelevant.
        int socketPort;
        int expected; // 0: any port the system chose
    };
    Case const cases[] = {
        {"the context's port", "127.0.0.1:" + std::to_string(wanted), 1, wanted},
        {"context 0, no socketPort", "127.0.0.1:0", -1, 0},
        {"context 0, a socketPort", "127.0.0.1:0", wanted, wanted},
        {"no context port, a socketPort", "127.0.0.1:-1", wanted, wanted},
        // No port anywhere and no range: any port the system gives.
        {"no port anywhere", "127.0.0.1:-1", -1, 0},
    };
    for (Case const& c : cases) {
        Host host(c.url);
        auto* settings = new HypervisorSettingsImpl();
        if (c.socketPort != -1)
            settings->SetSocketPort(c.socketPort);
        {
            // Three cases listen on the same wanted port, so each hypervisor must be gone before
            // the next case builds its own.
            EmbeddedHypervisor hypervisor(host.context, settings);
            ASSERT_TRUE(hypervisor.IsUsable()) << c.name;
            int port = -1;
            EXPECT_EQ(hypervisor.Declare(port), 0);
            if (c.expected)
                EXPECT_EQ(port, c.expected) << c.name;
            else
                EXPECT_GT(port, 0) << c.name;
        }
        settings->Release();
    }
}

TEST(EmbeddedHypervisor, AStopThatWaitsForProcessesEndsWithTheLastOne)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    Host host;
    EmbeddedHypervisor hypervisor(host.context, nullptr);
    int port = -1;
    ASSERT_EQ(hypervisor.Start(port), 0);
    // Flags 0 return without waiting, and the half second leaves time to see the child in
    // HasProcess before Stop is called.
    ASSERT_EQ(hypervisor.Execute("/bin/sleep 0.5", 0, "", {}, nullptr), S_OK);
    ASSERT_TRUE(host.context.HasProcess());
    EXPECT_EQ(hypervisor.Stop(StopOptions(StopOptions::kWaitProcesses)), S_OK);
    // Stop returned once the run ended, which only the child's end allows here.
    EXPECT_FALSE(host.context.HasProcess());
    EXPECT_TRUE(hypervisor.GetInterpreter()->IsStopping());
}

// Plays a separate tool that sends a "stop" frame over a socket and names a mapping for the
// result. The result is written when the mapping has the size kStopResultSize; one of 16 bytes
// must stay untouched.
TEST(EmbeddedHypervisor, AStopResultGoesOnlyIntoAStopResultMapping)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    for (size_t size : {Hypervisor::kStopResultSize, size_t(16)}) {
        Host host;
        EmbeddedHypervisor hypervisor(host.context, nullptr);
        int port = -1;
        ASSERT_EQ(hypervisor.Start(port), 0);
        FileMapping result;
        unsigned key = FileMapping::kAnyKey;
        // Created before the frame is sent, so that the mapping exists when the hypervisor handles
        // the stop.
        ASSERT_NE(result.Create(port, key, size), nullptr);
        // Atomic, because the test polls these words while the hypervisor may be writing them.
        auto* words = static_cast<std::atomic<int32_t>*>(result.GetBuffer());
        JSON::JOStream stop;
        stop.Add("_", "stop");
        stop.Add("seed", key);
        // A zero byte precedes the JSON. It is built with a count, as a string made from the
        // literal "\0" would be empty.
        std::string const body = std::string(1, '\0') + stop.ToString();
        char head[kMaxFrameHeader];
        int const n = makeFrame(head, body.size(), false);
        Socket tool;
        ASSERT_TRUE(tool.Connect("127.0.0.1", port, false));
        // makeFrame returned the header's real length n, so just these bytes of head go before the
        // body.
        std::string const frame = std::string(head, size_t(n)) + body;
        ASSERT_TRUE(tool.FullSend(frame.data(), frame.size()));
        if (size == Hypervisor::kStopResultSize) {
            // Word 0 turning 1 tells that the result is there, so word 1, the result itself, is
            // read after it.
            EXPECT_TRUE(waitUntil([&] { return words[0].load() == 1; }));
            EXPECT_EQ(words[1].load(), 0);
        } else {
            // No word will change here, so the test waits for Start to turn from 1 to E_FAIL,
            // which shows that the stop was taken. Stop is then called before the words are
            // checked, to let the run end first.
            EXPECT_TRUE(waitUntil([&] { return hypervisor.Start(port) == E_FAIL; }));
            hypervisor.Stop(StopOptions());
            EXPECT_EQ(words[0].load(), 0);
            EXPECT_EQ(words[1].load(), 0);
        }
    }
}

TEST(EmbeddedHypervisor, ASupervisedChildThatFailsCountsOnceItEnds)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    Host host;
    EmbeddedHypervisor hypervisor(host.context, nullptr);
    int port = -1;
    ASSERT_EQ(hypervisor.Start(port), 0);
    // Only started: its status is 0 until its end comes back as "processEnd".
    int status = -1;
    // The 0.2 seconds keep the child alive while the next two checks see status 0 and no failure
    // yet.
    ASSERT_EQ(hypervisor.Execute("/bin/sh -c 'sleep 0.2; exit 3'", 0, "", {}, &status), S_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hypervisor.GetInterpreter()->ProcessFailed(), 0);
    // The failure is counted after Execute has returned, so it has to be polled for.
    EXPECT_TRUE(waitUntil([&] { return hypervisor.GetInterpreter()->ProcessFailed() == 1; }));
    hypervisor.Stop(StopOptions());
}
