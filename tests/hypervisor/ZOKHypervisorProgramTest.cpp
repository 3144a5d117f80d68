// The ZOKHypervisor program as an operator runs it: started on the first free port of its
// range (or the one "ZOK_HYPERVISOR_PORT" names), answering "revision" over a real socket,
// detached, stopped by "ZOKHypervisor stop", failing with the reason printed, ending with
// its test harness, and serving a healthy peer while others misbehave.
#include "ZOKHypervisor.h"

#include "ZOKSocket.h"
#include "ZOKTestFrames.h"
#include "ZOKTestFiles.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kProgram = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor/ZOKHypervisor";

std::string const kRevision = R"({"_":"revision"})";
std::string const kRevisionAnswer = R"({"answer":427250623})";

// One unmasked frame: 0x82, the length in 7, 16 or 64 bits, then the body.
std::string frame(std::string const& body)
{
    std::string out(1, char(0x82));
    if (body.size() < 126) {
        out += char(body.size());
    } else if (body.size() < 65536) {
        out += char(126);
        out += char(body.size() >> 8);
        out += char(body.size() & 0xFF);
    } else {
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((uint64_t(body.size()) >> shift) & 0xFF);
    }
    return out + body;
}

// A plain (type 0) text message.
std::string textFrame(std::string const& text) { return frame(std::string(1, '\0') + text); }

class Peer {
public:
    explicit Peer(int port) : connected_(socket_.Connect("127.0.0.1", port, false)) {}
    // A web client: the HTTP upgrade, then masked frames.
    bool Upgrade()
    {
        std::string const request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        if (!Write(request))
            return false;
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            std::string const byte = receiveAll(socket_, 1, 10000);
            if (byte.empty())
                return false;
            answer += byte;
        }
        web_ = answer.rfind("HTTP/1.1 101", 0) == 0;
        return web_;
    }
    bool Connected() const { return connected_; }
    bool Write(std::string const& bytes) { return socket_.FullSend(bytes.data(), bytes.size()); }
    // The text of the next plain message, empty when none comes in time.
    std::string ReadText(int timeoutMs = 10000)
    {
        std::string head = receiveAll(socket_, 2, timeoutMs);
        if (head.size() < 2)
            return {};
        size_t length = static_cast<unsigned char>(head[1]);
        if (length == 126) {
            std::string const more = receiveAll(socket_, 2, timeoutMs);
            if (more.size() < 2)
                return {};
            length = size_t(static_cast<unsigned char>(more[0])) << 8 | static_cast<unsigned char>(more[1]);
        }
        std::string const body = receiveAll(socket_, length, timeoutMs);
        return body.size() == length && !body.empty() ? body.substr(1) : std::string();
    }
    bool Say(std::string const& text)
    {
        return Write(web_ ? peerFrame(0x82, std::string(1, '\0') + text, "k3y!") : textFrame(text));
    }
    std::string Ask(std::string const& text) { return Say(text) ? ReadText() : std::string(); }

private:
    Socket socket_;
    bool connected_;
    bool web_ = false;
};

int portIn(std::string const& output)
{
    std::smatch m;
    static std::regex const listening("listening on port ([0-9]+)");
    return std::regex_search(output, m, listening) ? std::stoi(m[1]) : -1;
}

// A port nothing listens on now.
int freePort()
{
    TestListener listener;
    return listener.Port();
}

class Started {
public:
    Started(std::vector<std::string> argv)
    {
        ok_ = process_.Start(argv) &&
              process_.WaitFor([](std::string const& out) { return out.find("Log: ") != std::string::npos; });
        port_ = portIn(process_.Output());
    }
    bool Ok() const { return ok_ && port_ > 0; }
    int Port() const { return port_; }
    Process& Get() { return process_; }

private:
    Process process_;
    bool ok_ = false;
    int port_ = -1;
};

struct HypervisorProgram : ::testing::Test {
    HypervisorProgram() : port("ZOK_HYPERVISOR_PORT", std::nullopt), harness("MKZNT_PID", std::nullopt) {}
    std::string Settings(std::string const& network)
    {
        return folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)" +
                                          network + "}}");
    }
    int Stop(int hypervisorPort, std::string* output = nullptr)
    {
        return run({kProgram, "stop", std::to_string(hypervisorPort)}, output, 40000);
    }
    TempFolder folder;
    ScopedEnv port;
    ScopedEnv harness;
};

} // namespace

TEST_F(HypervisorProgram, ListensOnTheFirstFreePortOfItsRangeAnswersRevisionAndStops)
{
    TestListener busy;
    int const free = freePort();
    std::string const range = std::to_string(busy.Port()) + "," + std::to_string(free);
    Started hypervisor({kProgram, "start", Settings(R"("socketRange":")" + range + "\"")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_EQ(hypervisor.Port(), free);
    EXPECT_NE(hypervisor.Get().Output().find("Log: standard output"), std::string::npos);

    Peer tool(hypervisor.Port());
    ASSERT_TRUE(tool.Connected());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(tool.Ask(R"({"_":"nbHypervisors"})"), R"({"_":"nbHypervisors!","answer":1})");
    EXPECT_NE(tool.Ask(R"({"_":"settings?"})").find(range), std::string::npos);
    std::string const graph = tool.Ask(R"({"_":"graph"})");
    EXPECT_NE(graph.find(R"("revision":427250623)"), std::string::npos) << graph;
    EXPECT_NE(graph.find(R"("port":)" + std::to_string(free)), std::string::npos) << graph;
    EXPECT_EQ(tool.Ask(R"({"_":"execute","executable":"/no/such/program","answer":true})"),
              "ERROR: Executable not found '/no/such/program'");

    std::string output;
    EXPECT_EQ(Stop(hypervisor.Port(), &output), 0) << output;
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
    EXPECT_FALSE(Peer(hypervisor.Port()).Connected());
}

TEST_F(HypervisorProgram, TheEnvironmentsPortWins)
{
    int const wanted = freePort();
    ScopedEnv named("ZOK_HYPERVISOR_PORT", std::to_string(wanted));
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_EQ(hypervisor.Port(), wanted);
    EXPECT_EQ(Stop(wanted), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

TEST_F(HypervisorProgram, DetachReturnsOnceItListens)
{
    std::string const log = folder / "hypervisor.log";
    std::string output;
    ASSERT_EQ(run({kProgram, "start", Settings(R"("socketPort":0)"), "-detach", "-o", log}, &output, 20000), 0)
        << output;
    int const port = portIn(output);
    ASSERT_GT(port, 0) << output;
    EXPECT_NE(output.find("Log: " + log), std::string::npos);
    Peer tool(port);
    ASSERT_TRUE(tool.Connected());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(Stop(port), 0);
    EXPECT_TRUE(waitUntil([&] { return !Peer(port).Connected(); }));
    EXPECT_TRUE(waitUntil([&] {
        std::string text;
        return run({"/bin/cat", log}, &text) == 0 && text.find("stopped") != std::string::npos;
    }));
}

TEST_F(HypervisorProgram, SaysWhyItCannotStart)
{
    TestListener busy;
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        std::string reason;
    };
    std::string const missing = folder / "missing.json";
    std::string const busyPort = std::to_string(busy.Port());
    Case const cases[] = {
        {"missing settings", {kProgram, "start", missing}, "The hypervisor can't start because the settings are invalid"},
        {"port taken",
         {kProgram, "start", Settings(R"("socketPort":)" + busyPort)},
         "The hypervisor can't listen on these socket ports: [" + busyPort + "]"},
        {"detached, port taken",
         {kProgram, "start", Settings(R"("socketPort":)" + busyPort), "-detach"},
         "The hypervisor can't listen on these socket ports: [" + busyPort + "]"},
        {"no command", {kProgram}, "usage:"},
        {"stop without port", {kProgram, "stop"}, "usage:"},
        {"stop of nobody", {kProgram, "stop", std::to_string(freePort())}, "no hypervisor listening on port"},
    };
    for (Case const& c : cases) {
        std::string output;
        EXPECT_NE(run(c.argv, &output, 20000), 0) << c.name;
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.name << ": " << output;
    }
}

TEST_F(HypervisorProgram, EndsWithItsTestHarness)
{
    Process harnessProcess;
    ASSERT_TRUE(harnessProcess.Start({"/bin/sleep", "60"}));
    ScopedEnv watched("MKZNT_PID", std::to_string(harnessProcess.Pid()));
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    Peer tool(hypervisor.Port());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    harnessProcess.Kill();
    // The next tick (every 0.5 s with a harness) sees it gone and ends the process.
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

TEST_F(HypervisorProgram, MisbehavingPeersDoNotStopItServingOthers)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    int const port = hypervisor.Port();
    Peer healthy(port);
    ASSERT_EQ(healthy.Ask(kRevision), kRevisionAnswer);

    Peer silent(port);
    Peer garbage(port);
    garbage.Write(std::string("\x17\xff\x00garbage\x01\x02\x03", 13));
    Peer huge(port);
    huge.Write(std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10));
    Peer nested(port);
    nested.Write(textFrame(std::string(200000, '[')));
    Peer notJson(port);
    notJson.Write(textFrame(R"({"_":"revision","password":"hunter2")"));
    Peer flood(port);
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += textFrame(kRevision);
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(flood.Write(burst));
        EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer) << "round " << round;
    }
    EXPECT_TRUE(silent.Connected());
    EXPECT_NE(healthy.Ask(R"({"_":"load?"})").find("\"cpuLoad\":"), std::string::npos);
    EXPECT_EQ(Stop(port), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
    std::string const& out = hypervisor.Get().Output();
    EXPECT_NE(out.find("The hypervisor received an invalid message: "), std::string::npos) << out;
    EXPECT_NE(out.find(R"("password":"**")"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

TEST_F(HypervisorProgram, WebClientsAreServedCappedAndKeptFromOperatorCommands)
{
    int const webPort = freePort();
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0,"webSocketPort":)" + std::to_string(webPort)),
                        "-listenOnWebSocket"});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_NE(hypervisor.Get().Output().find("listening on websocket port " + std::to_string(webPort)),
              std::string::npos);
    Peer healthy(hypervisor.Port());
    Peer web(webPort);
    ASSERT_TRUE(web.Upgrade());
    EXPECT_EQ(web.Ask(kRevision), kRevisionAnswer);
    // A web client may not stop the hypervisor.
    ASSERT_TRUE(web.Say(R"({"_":"stop"})"));
    EXPECT_TRUE(hypervisor.Get().WaitForOutput("The hypervisor rejects the message: stop"));
    EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(web.Ask(kRevision), kRevisionAnswer);

    Peer big(webPort);
    ASSERT_TRUE(big.Upgrade());
    ASSERT_TRUE(big.Say(std::string(Hypervisor::kMaxWebSocketText, ' ') + kRevision));
    EXPECT_TRUE(hypervisor.Get().WaitForOutput("The hypervisor received an oversized message from websocket"));
    EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer);

    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

TEST_F(HypervisorProgram, ALogFileInTheForegroundStillShowsThePort)
{
    std::string const log = folder / "foreground.log";
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)"), "-o", log});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_NE(hypervisor.Get().Output().find("Log: " + log), std::string::npos);
    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
    std::string text;
    ASSERT_EQ(run({"/bin/cat", log}, &text), 0);
    EXPECT_NE(text.find("listening on port " + std::to_string(hypervisor.Port())), std::string::npos) << text;
}

TEST_F(HypervisorProgram, TheStopResultSaysWhetherALaunchedProcessFailed)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    Peer tool(hypervisor.Port());
    // Waited for (flags 8): the failure is known before the next message is read.
    ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":"/bin/sh -c 'exit 3'","flags":8,"answer":true})"));
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    std::string output;
    EXPECT_EQ(Stop(hypervisor.Port(), &output), 1) << output;
    EXPECT_NE(output.find("a process it launched failed"), std::string::npos) << output;
    EXPECT_EQ(hypervisor.Get().Wait(15000), 1);
}
