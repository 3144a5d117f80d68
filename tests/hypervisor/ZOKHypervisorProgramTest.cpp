// The ZOKHypervisor program as an operator runs it: started on the first free port of its
// range (or the one "ZOK_HYPERVISOR_PORT" names), answering "revision" over a real socket,
// detached, stopped by "ZOKHypervisor stop", failing with the reason printed, ending with
// its test harness, and serving a healthy peer while others misbehave.
#include "ZOKHypervisor.h"

#include "ZOKSocket.h"
#include "ZOKTestFrames.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// A reference copies nothing, so this short name doesn't depend on the other string being
// constructed before this one is set up.
std::string const& kProgram = kHypervisorProgram;

// The tests compare the answer as a whole string. They also use this exchange to learn that the
// hypervisor still serves and that it has come past the messages sent earlier on the same
// connection.
std::string const kRevision = R"({"_":"revision"})";
std::string const kRevisionAnswer = R"({"answer":427250623})";

using Started = StartedHypervisor;

// Both variables are cleared before a test body runs, so the caller's environment can neither
// choose the port nor tie the program to a harness. A test that wants one sets it in a local
// ScopedEnv before it starts the program, because a process gets its environment at launch.
struct HypervisorProgram : ::testing::Test {
    HypervisorProgram() : port("ZOK_HYPERVISOR_PORT", std::nullopt), harness("MKZNT_PID", std::nullopt) {}
    // network is raw JSON, the members that follow "onlyLocalConnection", with no leading comma or
    // closing brace: "socketPort":0 gives
    // {"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0}}. Each
    // call writes the same s.json, so a test that needs two different texts at once must write the
    // second under another name.
    std::string Settings(std::string const& network)
    {
        return folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)" +
                                          network + "}}");
    }
    // Returns the exit code of the stop command, not that of the hypervisor; the tests read the
    // latter with Wait. The tests below see 0 for a plain stop and 1 when a process the hypervisor
    // launched has failed.
    int Stop(int hypervisorPort, std::string* output = nullptr)
    {
        return run({kProgram, "stop", std::to_string(hypervisorPort)}, output, 40000);
    }
    // The started programs are locals of the test bodies, so they are destroyed before this
    // folder, which holds their settings and logs.
    TempFolder folder;
    ScopedEnv port;
    ScopedEnv harness;
};

} // namespace

// The range names a port that is already taken and then a free one, so reporting the second proves
// that the program moved on past the first.
TEST_F(HypervisorProgram, ListensOnTheFirstFreePortOfItsRangeAnswersRevisionAndStops)
{
    // Keeps its port taken until the test ends; it must exist before the program starts.
    TestListener busy;
    int const free = freePort();
    std::string const range = std::to_string(busy.Port()) + "," + std::to_string(free);
    // The settings member becomes "socketRange":"<busy>,<free>"; the order matters, as with the
    // free port first the busy one would never be tried.
    Started hypervisor({kProgram, "start", Settings(R"("socketRange":")" + range + "\"")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_EQ(hypervisor.Port(), free);
    EXPECT_NE(hypervisor.Get().Output().find("Log: standard output"), std::string::npos);

    HypervisorTool tool(hypervisor.Port());
    ASSERT_TRUE(tool.Connected());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(tool.Ask(R"({"_":"nbHypervisors"})"), R"({"_":"nbHypervisors!","answer":1})");
    // The range is looked for as it was written, which shows that the answer carries the settings
    // given and not only the port that was chosen.
    EXPECT_NE(tool.Ask(R"({"_":"settings?"})").find(range), std::string::npos);
    std::string const graph = tool.Ask(R"({"_":"graph"})");
    EXPECT_NE(graph.find(R"("revision":427250623)"), std::string::npos) << graph;
    EXPECT_NE(graph.find(R"("port":)" + std::to_string(free)), std::string::npos) << graph;
    // With "answer" set, a launch that fails is told to the requester as plain text, not as JSON.
    EXPECT_EQ(tool.Ask(R"({"_":"execute","executable":"/no/such/program","answer":true})"),
              "ERROR: Executable not found '/no/such/program'");

    std::string output;
    EXPECT_EQ(Stop(hypervisor.Port(), &output), 0) << output;
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
    // Comes after the wait: once the process has ended, nothing of it can still be listening on
    // the port.
    EXPECT_FALSE(HypervisorTool(hypervisor.Port()).Connected());
}

TEST_F(HypervisorProgram, TheEnvironmentsPortWins)
{
    // The settings leave the port open with 0, so the port reported can only be expected to match
    // if the variable was read. The variable is set before the launch, as a later change would not
    // reach the process.
    int const wanted = freePort();
    ScopedEnv named("ZOK_HYPERVISOR_PORT", std::to_string(wanted));
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_EQ(hypervisor.Port(), wanted);
    EXPECT_EQ(Stop(wanted), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

// The command itself has to end with 0 within 20 s while the hypervisor goes on serving in another
// process. The test therefore holds no process object for it and finds it by the port printed.
TEST_F(HypervisorProgram, DetachReturnsOnceItListens)
{
    std::string const log = folder / "hypervisor.log";
    std::string output;
    ASSERT_EQ(run({kProgram, "start", Settings(R"("socketPort":0)"), "-detach", "-o", log}, &output, 20000), 0)
        << output;
    int const port = portIn(output);
    ASSERT_GT(port, 0) << output;
    EXPECT_NE(output.find("Log: " + log), std::string::npos);
    HypervisorTool tool(port);
    ASSERT_TRUE(tool.Connected());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(Stop(port), 0);
    // The detached process can't be waited for from here, so its end is seen from outside: its
    // port refuses connections, and then its log holds "stopped".
    EXPECT_TRUE(waitUntil([&] { return !HypervisorTool(port).Connected(); }));
    EXPECT_TRUE(waitUntil([&] {
        std::string text;
        return run({"/bin/cat", log}, &text) == 0 && text.find("stopped") != std::string::npos;
    }));
}

// Each case must end by itself with a code other than 0 and print its reason. The detached case
// matters most: the failure has to reach the command the operator typed, although the listening is
// done for a detached process.
TEST_F(HypervisorProgram, SaysWhyItCannotStart)
{
    // Holds the port for all the cases; it must outlive the loop below.
    TestListener busy;
    struct Case {
        char const* name;
        std::vector<std::string> argv;
        std::string reason;
    };
    std::string const missing = folder / "missing.json";
    std::string const busyPort = std::to_string(busy.Port());
    // The whole table is built before the first program runs, so the Settings calls in it all
    // write s.json beforehand. That works because they write the same text; the authentication
    // case differs and so has a file of its own.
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
        // The sub-process is not on this PATH: it never joins.
        {"authentication sub-process missing",
         {kProgram, "start",
          folder.Write("auth.json", R"({"hypervisorSettingsVersion":2,"network":{"socketPort":0},)"
                                    R"("authentication":{"keyfortURL":"https://cas.example","useSubProcess":true,)"
                                    R"("timeoutInSeconds":1}})")},
         "The authentication sub-process did not join the hypervisor in time"},
    };
    for (Case const& c : cases) {
        std::string output;
        EXPECT_NE(run(c.argv, &output, 20000), 0) << c.name;
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.name << ": " << output;
    }
}

// Asked for, the usage is the program's output and it succeeds; after a wrong command line
// it goes to standard error alone and the program fails with 2.
TEST_F(HypervisorProgram, PrintsItsUsageWhereItWasAskedFor)
{
    struct Case {
        char const* arguments;
        // The shell redirection that picks the one stream to capture. In "2>&1 >/dev/null" the
        // order counts: standard error is first joined to the captured output, then standard
        // output alone is dropped. Written the other way round, both would be dropped.
        char const* keep;
        int code;
    };
    Case const cases[] = {
        {"--help", "2>/dev/null", 0},
        {"-h", "2>/dev/null", 0},
        {"", "2>&1 >/dev/null", 2},
        {"--help extra", "2>&1 >/dev/null", 2},
        {"nonsense", "2>&1 >/dev/null", 2},
        {"stop", "2>&1 >/dev/null", 2},
    };
    for (Case const& c : cases) {
        std::string output;
        // The program is quoted, as its path may hold blanks; the arguments are not, so that the
        // shell splits "--help extra" into two words and turns the empty string into no argument
        // at all.
        std::string const line = "'" + kProgram + "' " + c.arguments + " " + c.keep;
        EXPECT_EQ(run({"/bin/sh", "-c", line}, &output, 20000), c.code) << line;
        // rfind from position 0 matches only at the very start, so a line printed ahead of the
        // usage fails the case.
        EXPECT_EQ(output.rfind("usage: ZOKHypervisor start <settings.json>", 0), 0u) << line << ": " << output;
        EXPECT_NE(output.find("ZOKHypervisor --help | -h\n"), std::string::npos) << line << ": " << output;
    }
}

// No stop is sent here: the exit code 0 has to come from the program noticing by itself that the
// watched process is gone.
TEST_F(HypervisorProgram, EndsWithItsTestHarness)
{
    // Stands for the harness; its 60 s are longer than the test needs, so it ends only by the kill
    // below.
    Process harnessProcess;
    ASSERT_TRUE(harnessProcess.Start({"/bin/sleep", "60"}));
    ScopedEnv watched("MKZNT_PID", std::to_string(harnessProcess.Pid()));
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    HypervisorTool tool(hypervisor.Port());
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    harnessProcess.Kill();
    // The next tick (every 0.5 s with a harness) sees it gone and ends the process.
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

// Each bad peer keeps its own connection open until the end of the test, so the healthy one is
// served beside all of them, not after them.
TEST_F(HypervisorProgram, MisbehavingPeersDoNotStopItServingOthers)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    int const port = hypervisor.Port();
    HypervisorTool healthy(port);
    ASSERT_EQ(healthy.Ask(kRevision), kRevisionAnswer);

    HypervisorTool silent(port);
    HypervisorTool garbage(port);
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 3 bytes, the 7 of "garbage" and 3 more make 13.
    garbage.Write(std::string("\x17\xff\x00garbage\x01\x02\x03", 13));
    HypervisorTool huge(port);
    // A frame header alone: 0x82 is a final binary frame, 0x7f says that an 8-byte length follows,
    // and that length is 2^63 - 1. No payload is ever sent.
    huge.Write(std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10));
    HypervisorTool nested(port);
    // A well-formed frame around 200000 open brackets. A parser that goes one call deeper for each
    // bracket could run out of stack on it.
    nested.Write(textFrame(std::string(200000, '[')));
    HypervisorTool notJson(port);
    // The closing brace is missing, so this can't be parsed. The hypervisor prints the message it
    // could not read, and the checks at the end want the password in it masked.
    notJson.Write(textFrame(R"({"_":"revision","password":"hunter2")"));
    HypervisorTool flood(port);
    std::string burst;
    for (int i = 0; i < 2000; ++i)
        burst += textFrame(kRevision);
    // Five bursts of 2000 requests make 10000, and their answers are never read, so they pile up
    // on that connection. The healthy peer must get its own answer after each burst.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(flood.Write(burst));
        EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer) << "round " << round;
    }
    EXPECT_TRUE(silent.Connected());
    EXPECT_NE(healthy.Ask(R"({"_":"load?"})").find("\"cpuLoad\":"), std::string::npos);
    EXPECT_EQ(Stop(port), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
    // Read once the process has ended, so the absence of the password is checked against the
    // complete output.
    std::string const& out = hypervisor.Get().Output();
    EXPECT_NE(out.find("The hypervisor received an invalid message: "), std::string::npos) << out;
    EXPECT_NE(out.find(R"("password":"**")"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
}

// The same hypervisor is spoken to on both its ports: the local tool shows that it still serves
// whenever the web client has been refused something.
TEST_F(HypervisorProgram, WebClientsAreServedCappedAndKeptFromOperatorCommands)
{
    int const webPort = freePort();
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0,"webSocketPort":)" + std::to_string(webPort)),
                        "-listenOnWebSocket"});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    EXPECT_NE(hypervisor.Get().Output().find("listening on websocket port " + std::to_string(webPort)),
              std::string::npos);
    HypervisorTool healthy(hypervisor.Port());
    HypervisorTool web(webPort);
    // The web port speaks the WebSocket protocol, so its handshake comes before the first message.
    ASSERT_TRUE(web.Upgrade());
    EXPECT_EQ(web.Ask(kRevision), kRevisionAnswer);
    // A web client may not stop the hypervisor.
    ASSERT_TRUE(web.Say(R"({"_":"stop"})"));
    EXPECT_TRUE(hypervisor.Get().WaitForOutput("The hypervisor rejects the message: stop"));
    EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer);
    // Asked on the same connection: a refused command costs the web client that command, not its
    // connection.
    EXPECT_EQ(web.Ask(kRevision), kRevisionAnswer);

    HypervisorTool big(webPort);
    ASSERT_TRUE(big.Upgrade());
    // Blanks before a JSON value are allowed, so this would be a valid request but for its size,
    // which is the limit plus the 16 characters of the request.
    ASSERT_TRUE(big.Say(std::string(Hypervisor::kMaxWebSocketText, ' ') + kRevision));
    EXPECT_TRUE(hypervisor.Get().WaitForOutput("The hypervisor received an oversized message from websocket"));
    EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer);

    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

// The port has to be shown in two places: on the program's own output, where the starter reads it,
// and in the log file, which is read after the end of the process so that it is complete.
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

// The launched shell ends with 3, yet the stop command and the hypervisor both end with 1: the
// code says that something failed, not what the process returned.
TEST_F(HypervisorProgram, TheStopResultSaysWhetherALaunchedProcessFailed)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    HypervisorTool tool(hypervisor.Port());
    // Waited for (flags 8): the failure is known before the next message is read.
    ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":"/bin/sh -c 'exit 3'","flags":8,"answer":true})"));
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer);
    std::string output;
    EXPECT_EQ(Stop(hypervisor.Port(), &output), 1) << output;
    EXPECT_NE(output.find("a process it launched failed"), std::string::npos) << output;
    EXPECT_EQ(hypervisor.Get().Wait(15000), 1);
}

TEST_F(HypervisorProgram, PeersAnnouncingHugeMessagesAreClosedAtOnce)
{
    // Chosen here rather than left to the program, as the test has to know the web port in order
    // to connect to it.
    int const webPort = freePort();
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0,"webSocketPort":)" + std::to_string(webPort)),
                        "-listenOnWebSocket"});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    HypervisorTool healthy(hypervisor.Port());
    ASSERT_EQ(healthy.Ask(kRevision), kRevisionAnswer);
    // Just past the hypervisor's own limit, and 1 GiB: neither is waited for.
    for (uint64_t const announced : {Hypervisor::kMaxMessageSize + 1, uint64_t(1) << 30}) {
        HypervisorTool huge(hypervisor.Port());
        std::string head("\x82\x7f", 2);
        // Appends the length as 8 bytes, the highest first, as the frame format wants it: 1 GiB,
        // which is 0x40000000, becomes 00 00 00 00 40 00 00 00.
        for (int shift = 56; shift >= 0; shift -= 8)
            head += char((announced >> shift) & 0xFF);
        // Only 4096 bytes of the announced payload follow. A hypervisor that waited for the rest
        // would keep the connection open, and ClosedWithin would fail.
        ASSERT_TRUE(huge.Write(head + std::string(4096, ' ')));
        EXPECT_TRUE(huge.ClosedWithin(10000)) << announced;
    }
    // A web client's long text is capped whatever type it says it has ("closeId" is read
    // by the engine first).
    HypervisorTool web(webPort);
    ASSERT_TRUE(web.Upgrade());
    // The padding alone has the length of the limit, so the JSON around it is what takes the text
    // past it.
    std::string const closeId = R"({"_":"closeId","hypervisorId":0,"id":1,"pad":")" +
                                std::string(Hypervisor::kMaxWebSocketText, 'x') + "\"}";
    // The frame is put together here to choose its type: 0x82 makes it binary, and the first byte
    // of the payload is the command type, ahead of the JSON.
    ASSERT_TRUE(web.Write(peerFrame(0x82, std::string(1, char(kMessagePeerCommand)) + closeId, "k3y!")));
    EXPECT_TRUE(hypervisor.Get().WaitForOutput("The hypervisor received an oversized message from websocket"));
    EXPECT_EQ(healthy.Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

TEST_F(HypervisorProgram, ItsChildrenEndWithIt)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    std::string const pidFile = folder / "child.pid";
    HypervisorTool tool(hypervisor.Port());
    // The shell writes its own pid and then turns into sleep by exec, which keeps the pid. Without
    // exec the file would name the shell, and the sleep would be another process that the test
    // doesn't know.
    ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":"/bin/sh -c 'echo $$ > )" + pidFile +
                         R"(; exec sleep 25'","answer":true})"));
    std::string text;
    // The shell creates the file before echo writes to it, so an empty file means "not yet".
    ASSERT_TRUE(waitUntil([&] { return run({"/bin/cat", pidFile}, &text) == 0 && !text.empty(); }));
    int const child = std::stoi(text);
    ASSERT_GT(child, 0);
    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    // Killed and reaped before the program ends, well before its 25 s.
    EXPECT_EQ(hypervisor.Get().Wait(10000), 0);
    // Signal 0 sends nothing and only asks whether the pid exists. A killed child that nobody has
    // reaped still exists, so this checks the reaping too.
    EXPECT_NE(::kill(child, 0), 0);
}

namespace {

// A node that joins over its own socket and never leaves.
std::unique_ptr<HypervisorTool> joinAs(int port, std::string const& pool)
{
    // The caller owns the node: it stays joined as long as the returned object lives, and
    // resetting that closes its connection. Ask waits for the answer, so the join has been handled
    // before a test goes on to stop the hypervisor.
    auto node = std::make_unique<HypervisorTool>(port);
    node->Ask(R"({"_":"createNode","pool":")" + pool + R"(","pid":4242,"revision":427250623})");
    return node;
}

} // namespace

TEST_F(HypervisorProgram, StopFormsWaitForWhatTheyNameAndARefusalIsPrinted)
{
    // One stop per case, on a fresh hypervisor. The times bound the stop command alone: the lower
    // one shows that it did wait, the upper one that it ended for the reason named and not at a
    // later limit.
    struct Case {
        char const* name;
        std::vector<std::string> flags;
        // The pool of a node that never leaves; none when empty.
        std::string pool;
        // A child process launched before the stop.
        std::string child;
        int code;
        std::string printed;
        int atLeastMs, atMostMs;
    };
    // In the last case the child sleeps 2 s and the stop may wait for 20 s. At least 1500 ms
    // leaves room for the part of the sleep that passed before the clock was started, and at most
    // 8000 ms shows that the stop ended with the child.
    Case const cases[] = {
        {"at once", {}, "calc", "", 0, "stopped", 0, 3000},
        {"only without nodes, an internal one left", {"-onlyIfNoNodes"}, "zok.local.store.", "", 0, "stopped", 0, 3000},
        {"only without nodes, one left",
         {"-onlyIfNoNodes"},
         "calc",
         "",
         1,
         "ERROR: Hypervisor not stopped as there is still Nodes connected to it ( calc ).",
         0,
         3000},
        {"delayed, a node that never leaves", {"-delayed", "2"}, "calc", "", 0, "stopped", 1800, 8000},
        {"waiting for the processes", {"-waitProcesses", "20"}, "", "2", 0, "stopped", 1500, 8000},
    };
    for (Case const& c : cases) {
        Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
        ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
        std::unique_ptr<HypervisorTool> node;
        if (!c.pool.empty())
            node = joinAs(hypervisor.Port(), c.pool);
        HypervisorTool tool(hypervisor.Port());
        if (!c.child.empty()) {
            ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":"/bin/sleep )" + c.child + "\"}")) << c.name;
        }
        // Answered on the connection that asked for the child, so the launch has been handled
        // before the stop is sent over another one.
        EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer) << c.name;
        std::vector<std::string> argv = {kProgram, "stop", std::to_string(hypervisor.Port())};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        std::string output;
        auto const begin = std::chrono::steady_clock::now();
        EXPECT_EQ(run(argv, &output, 40000), c.code) << c.name << ": " << output;
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_NE(output.find(c.printed), std::string::npos) << c.name << ": " << output;
        EXPECT_GE(ms, c.atLeastMs) << c.name;
        EXPECT_LE(ms, c.atMostMs) << c.name;
        if (c.code != 0) {
            // Refused, it serves on, and a plain stop ends it.
            EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer) << c.name;
            EXPECT_EQ(Stop(hypervisor.Port()), 0) << c.name;
        }
        EXPECT_EQ(hypervisor.Get().Wait(15000), 0) << c.name;
    }
}

namespace {

// The first process named name among the children of pid's threads; 0 when none.
int childNamed(int pid, std::string const& name)
{
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return 0;
    int found = 0;
    while (dirent* entry = readdir(folder)) {
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        for (int child = 0; found == 0 && children >> child;) {
            // A child may end between the listing and this read; the file then can't be read and
            // the child is passed over. A child that has not yet become the new program still
            // bears its parent's name, which is why the caller asks repeatedly.
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string command;
            if (std::getline(comm, command) && command == name)
                found = child;
        }
    }
    closedir(folder);
    return found;
}

} // namespace

// A node whose process never ends holds the stop until its deadline, on a clock 60 times as
// fast here: a delayed stop force-kills it after its 30 s, a stop that waits for the
// processes kills it after 5 s and ends with that last child.
TEST_F(HypervisorProgram, AStopsDeadlineForceKillsTheNodeProcessThatHoldsIt)
{
    // Set before the launches, so that the hypervisor and the stop command both inherit it.
    ScopedEnv fast("ZOK_SIMULATION", "60");
    struct Case {
        char const* name;
        std::vector<std::string> flags;
        // Real milliseconds, by integer division: 30000 / 60 is 500 and 5000 / 60 is 83.
        int atLeastMs;
        int code; // of the tool and the hypervisor: a process killed before the end failed
    } const cases[] = {
        {"delayed 30 s", {"-delayed", "30"}, 30000 / 60, 0},
        {"waiting 5 s for the processes", {"-waitProcesses", "5"}, 5000 / 60, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
        ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
        HypervisorTool tool(hypervisor.Port());
        ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":"/bin/sleep 100"})"));
        int child = 0;
        // The pid is needed before the node joins, since the node has to declare a process that
        // really runs and that this hypervisor launched.
        ASSERT_TRUE(waitUntil([&] { return (child = childNamed(hypervisor.Get().Pid(), "sleep")) > 0; }));
        HypervisorTool node(hypervisor.Port());
        // The connection stands in for the sleeping process: it declares that process's pid and
        // stays open, so the hypervisor sees a node that doesn't leave and has a real process to
        // kill.
        ASSERT_NE(node.Ask(R"({"_":"createNode","pool":"calc","pid":)" + std::to_string(child) + "}").find("setId"),
                  std::string::npos);
        std::vector<std::string> argv = {kProgram, "stop", std::to_string(hypervisor.Port())};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        std::string output;
        auto const begin = std::chrono::steady_clock::now();
        EXPECT_EQ(run(argv, &output, 40000), c.code) << output;
        auto const ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_NE(output.find("stopped"), std::string::npos) << output;
        EXPECT_GE(ms, c.atLeastMs);
        // The timers follow the fast clock: not the seconds of a real-time wait.
        EXPECT_LE(ms, 3000);
        EXPECT_EQ(hypervisor.Get().Wait(15000), c.code);
        // The launch named /bin/sleep and the message names /usr/bin/sleep, so this relies on a
        // system where both paths lead to the same program.
        std::string const killed = "The hypervisor force killed the process /usr/bin/sleep (pid=" +
                                   std::to_string(child) + ")";
        EXPECT_NE(hypervisor.Get().Output().find(killed), std::string::npos) << hypervisor.Get().Output();
    }
}

// A delayed stop looks for its nodes every 10 s: a node that leaves 13 s after the stop
// lets the hypervisor stop at the look of 20 s, neither as the node leaves nor at the
// deadline. On a clock 4 times as fast here, counted from the stop's freeze.
TEST_F(HypervisorProgram, ADelayedStopLooksForItsNodesEveryTenSeconds)
{
    // The test's waits are divided by this: 13 s become 3250 ms, the look of 20 s comes at 5000
    // ms, and the deadline of 300 s would come at 75000 ms, far beyond the 15000 ms the stop is
    // given.
    constexpr int kSpeed = 4;
    ScopedEnv fast("ZOK_SIMULATION", std::to_string(kSpeed));
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    auto node = joinAs(hypervisor.Port(), "calc");
    // Run beside the test, not through run(), which would return only when the stop has ended; the
    // node must leave while the stop is still waiting.
    Process stop;
    ASSERT_TRUE(stop.Start({kProgram, "stop", std::to_string(hypervisor.Port()), "-delayed", "300"}));
    HypervisorTool tool(hypervisor.Port());
    std::string const isFrozen = R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})";
    // The freeze marks the start of the delayed stop, so the time is counted from here and not
    // from the launch of the command, whose own start takes a while.
    ASSERT_TRUE(waitUntil([&] { return tool.Ask(isFrozen) == "OK"; }));
    auto const frozen = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(13000 / kSpeed));
    EXPECT_EQ(tool.Ask(kRevision), kRevisionAnswer) << "the look of 10 s found the node";
    node.reset();
    EXPECT_EQ(stop.Wait(15000), 0) << stop.Output();
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen).count();
    // The freeze was seen a little after it came.
    EXPECT_GE(ms, 20000 / kSpeed - 100);
    EXPECT_LT(ms, 30000 / kSpeed);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

// Freezing prints the hypervisor's answer and a line end; "-off" prints nothing. The "Error" asked
// for after it is how the check says "not frozen", not a failure of the request.
TEST_F(HypervisorProgram, TheFreezeFormPrintsTheAnswer)
{
    Started hypervisor({kProgram, "start", Settings(R"("socketPort":0)")});
    ASSERT_TRUE(hypervisor.Ok()) << hypervisor.Get().Output();
    std::string const port = std::to_string(hypervisor.Port());
    HypervisorTool tool(hypervisor.Port());
    std::string const frozen = R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})";
    std::string output;
    EXPECT_EQ(run({kProgram, "freeze", port, "-vmInstanceId", "vm-3"}, &output), 0) << output;
    EXPECT_EQ(output, "OK\n");
    EXPECT_EQ(tool.Ask(frozen), "OK");
    EXPECT_EQ(run({kProgram, "freeze", port, "-off"}, &output), 0) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(tool.Ask(frozen), "Error");
    // An option without its value, and below it a delay that is no number: both commands must
    // fail, and the hypervisor must still be there for the plain stop that follows.
    EXPECT_NE(run({kProgram, "freeze", port, "-vmInstanceId"}, &output), 0);
    EXPECT_NE(run({kProgram, "stop", port, "-delayed", "soon"}, &output), 0);
    EXPECT_EQ(Stop(hypervisor.Port()), 0);
    EXPECT_EQ(hypervisor.Get().Wait(15000), 0);
}

// Default timing: a stop tells each link "hypStop" and ends once they have answered, or
// 10 s after when one stays silent.
TEST_F(HypervisorProgram, AStopEndsWhenTheLinksHaveAnsweredOrAtTenSeconds)
{
    // Port 0 lets both hypervisors share one settings file and still listen on different ports.
    // The second is started first, as the other needs its port for "-linkWith".
    std::string const settings = Settings(R"("socketPort":0,"privateIP":"127.0.0.1")");
    Started b({kProgram, "start", settings});
    ASSERT_TRUE(b.Ok()) << b.Get().Output();
    Started a({kProgram, "start", settings, "-linkWith", "127.0.0.1:" + std::to_string(b.Port())});
    ASSERT_TRUE(a.Ok()) << a.Get().Output();
    ASSERT_TRUE(a.Get().WaitForOutput("SUCCEEDED")) << a.Get().Output();
    auto begin = std::chrono::steady_clock::now();
    // Captures begin by reference, so setting begin anew below restarts the measure for the second
    // stop.
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    };
    EXPECT_EQ(Stop(a.Port()), 0);
    EXPECT_LT(elapsedMs(), 5000);
    EXPECT_EQ(a.Get().Wait(15000), 0);
    HypervisorTool tool(b.Port());
    // The hypervisor left over counts itself alone, so the one that stopped has been taken off its
    // links.
    EXPECT_EQ(tool.Ask(R"({"_":"nbHypervisors"})"), R"({"_":"nbHypervisors!","answer":1})");

    // Links as a hypervisor would and then answers nothing, so the second stop has to run into its
    // time limit; 9000 ms leaves a little room below the 10 s.
    ScriptedPeer silent;
    ASSERT_TRUE(linkScripted(b.Port(), silent, ""));
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Stop(b.Port()), 0);
    EXPECT_GE(elapsedMs(), 9000);
    EXPECT_LT(elapsedMs(), 20000);
    std::string said, text;
    // What was sent during the stop is read only now. The loop ends at "hypStop" or at the first
    // empty read, so a message that never came fails the check below instead of looping for ever.
    while (said.find("hypStop") == std::string::npos && !(text = silent.Read()).empty())
        said += text;
    EXPECT_NE(said.find(R"("_":"hypStop")"), std::string::npos) << said;
    EXPECT_EQ(b.Get().Wait(15000), 0);
}
