// Monitoring across hypervisors of one process linked over loopback sockets, and a
// scripted linked peer: a web monitor's "graph" gathers every status, the message stream
// subscription reaches every hypervisor's nodes, records cross a link once and what comes
// from a link goes no further, the internal node lives while a monitor does, a monitor
// that never reads is closed without holding up the others, and the recording is written
// as the hypervisor ends.
#include "ZOKFiles.h"
#include "ZOKContext.h"
#include "ZOKTestNode.h"
#include "ZOKSendOptions.h"
#include "ZOKNodePool.h"
#include "ZOKNodeId.h"
#include "ZOKMessage.h"
#include "ZOKCriterion.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKOutputs.h"
#include "ZOKJIStream.h"
#include "ZOKTestFiles.h"
#include "ZOKTestGridMember.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestProcess.h"
#include "ZOKTestRawNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// A member listening on a web socket as well.
struct WebMember : Member {
    WebMember() : WebMember(freePort()) {}
    explicit WebMember(int port)
        : Member([port](HypervisorSettingsImpl& s) { s.webSocketPort = port; }), webPort(port)
    {
        listening = Ask(R"({"_":"listenOnWebSocket","answer":true})").find("Listening") == 0;
    }
    int webPort;
    bool listening = false;
};

// A web client of a hypervisor, as monitoring tools connect.
class WebMonitor {
public:
    explicit WebMonitor(int port) : tool(port) { upgraded = tool.Upgrade(); }
    // The statuses of a "graph" (its keys after "_"), in the order they come.
    std::vector<JSON::JIStream> Graph(std::string const& keys, size_t count)
    {
        std::vector<JSON::JIStream> statuses;
        if (!tool.Say(R"({"_":"graph")" + keys + "}"))
            return statuses;
        while (statuses.size() < count) {
            JSON::JIStream status;
            std::string const text = tool.ReadText();
            if (text.empty() || !status.Parse(StringView(text)))
                break;
            statuses.push_back(status);
        }
        return statuses;
    }
    // Reads until a message whose bytes hold what, within the wait.
    bool Hears(std::string const& what, int timeoutMs = 10000)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
            if (tool.ReadBody(100).find(what) != std::string::npos)
                return true;
        return false;
    }

    // Reads until a record of that type (after the binary answer's 4 header bytes) whose
    // bytes hold what, within the wait.
    bool HearsRecord(int type, std::string const& what, int timeoutMs)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline)
            if (IsRecord(tool.ReadBody(100), type, what))
                return true;
        return false;
    }
    static bool IsRecord(std::string const& body, int type, std::string const& what)
    {
        return body.size() > 4 && (static_cast<unsigned char>(body[0]) & 0x80) && body[4] == char(type) &&
               body.find(what) != std::string::npos;
    }

    HypervisorTool tool;
    bool upgraded = false;
};

// Two nodes of the member's own context, the requester connected to the server. They join
// the hypervisor's context: the monitoring node connects to nodes of its process through it.
struct TwoNodes {
    TwoNodes() { requester.onText = [](StringView const&, Channel&) { return S_OK; }; }
    ~TwoNodes()
    {
        server.Finish();
        requester.Finish();
    }
    bool Connect(ContextImpl& context)
    {
        return server.Launch(context) == S_OK && waitUntil([&] { return server.hypervisorConnects.load() == 1; }) &&
               requester.Launch(context) == S_OK &&
               waitUntil([&] { return requester.hypervisorConnects.load() == 1; }) &&
               requester.Connect("demo.calc", calc) == S_OK && calc.Select(id, Criterion()) == S_OK &&
               waitUntil([&] { return id.GetStatus() == kNodeIdConnected; });
    }
    RecordingNode server{"demo.calc"};
    RecordingNode requester{"demo.requester"};
    NodePool calc;
    NodeId id;
};

// The process-wide bounds of messages and of a client's unsent bytes, restored after.
struct BoundsGuard {
    BoundsGuard(uint64_t message, uint64_t unsent)
    {
        setMaxMessageSize(message);
        setMaxUnsent(unsent);
    }
    ~BoundsGuard()
    {
        setMaxMessageSize(0);
        setMaxUnsent(0);
    }
};

std::vector<std::string> poolsOf(JSON::JIStream const& status)
{
    std::vector<std::string> pools;
    for (JSON::JIStream const& node : status.ReadObjects("nodes"))
        pools.push_back(node.ReadStringView("pool").ToString());
    return pools;
}

bool lists(JSON::JIStream const& status, std::string const& pool)
{
    std::vector<std::string> const pools = poolsOf(status);
    return std::find(pools.begin(), pools.end(), pool) != pools.end();
}

// Whether m runs its monitoring node, as a monitor of its own sees.
bool Running(WebMember& m)
{
    WebMonitor look(m.webPort);
    std::vector<JSON::JIStream> const statuses = look.Graph(R"(,"debug":true)", 2);
    return !statuses.empty() && lists(statuses.back(), "zok.local.monitor");
}

// How many of the frames the peer reads within the wait hold what.
int countFrames(ScriptedPeer& peer, std::string const& what, int milliseconds)
{
    int n = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        int opcode = 0;
        int const left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        std::string const body = peer.ReadFrame(opcode, std::max(1, left));
        if (body.empty())
            break;
        n += body.find(what) != std::string::npos;
    }
    return n;
}

// Answers the next "graph" the hypervisor forwards to the peer.
bool answerForwardedGraph(ScriptedPeer& peer)
{
    for (int tries = 0; tries < 50; ++tries) {
        int id = -1;
        std::string const text = peer.ReadRequest(id);
        if (text.find(R"("_":"graph")") != std::string::npos)
            return peer.Answer(id, R"({"id":1,"hostname":"peer"})");
    }
    return false;
}

// A web member linked with a scripted peer, and a web monitor of it.
struct LinkedToPeer {
    LinkedToPeer() { linked = a.Started() && a.listening && linkScripted(a.port, peer, ""); }
    WebMember a;
    ScriptedPeer peer;
    bool linked = false;
    WebMonitor monitor{a.webPort};
};

} // namespace

// The linked hypervisor's status comes first, with the index this one knows it by, then
// this one's own with "id" 0; only the selected one details its process.
TEST(GridMonitoring, AGraphGathersTheLinkedStatusesFirstAndItsOwnLast)
{
    Member b;
    WebMember a;
    ASSERT_TRUE(a.Started() && b.Started() && a.listening);
    ASSERT_EQ(a.LinkWith(b), "SUCCEEDED");
    HandNode internal(a.port, "zok.local.test", "");
    ASSERT_TRUE(internal.Registered());
    WebMonitor monitor(a.webPort);
    ASSERT_TRUE(monitor.upgraded);
    std::vector<JSON::JIStream> statuses = monitor.Graph(R"(,"selectedId":")" + b.Address() + "\"", 2);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].ReadInteger("id"), 1);
    EXPECT_EQ(statuses[0].ReadInteger("port"), b.port);
    for (char const* key : {"pid", "process", "os", "user", "cores", "settingsFilePath"}) {
        EXPECT_TRUE(statuses[0].Exist(key)) << key;
        EXPECT_FALSE(statuses[1].Exist(key)) << key;
    }
    EXPECT_EQ(statuses[1].ReadInteger("id"), 0);
    EXPECT_EQ(statuses[1].ReadInteger("port"), a.port);
    EXPECT_FALSE(lists(statuses[1], "zok.local.test"));
    EXPECT_TRUE(lists(monitor.Graph(R"(,"debug":true)", 2).back(), "zok.local.test"));

    // A web client naming a monitor of another hypervisor is a monitor of its own.
    WebMonitor stranger(a.webPort);
    statuses = stranger.Graph(R"(,"distantId":1,"id":3,"hostname":"127.0.0.1","port":)" + std::to_string(b.port), 2);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].ReadInteger("id"), 1);
    EXPECT_EQ(statuses[1].ReadInteger("id"), 0);
    ASSERT_TRUE(stranger.tool.Say(R"({"_":"stopMonitoring","distantId":1,"id":3,"hostname":"127.0.0.1","port":)" +
                                  std::to_string(b.port) + "}"));
    EXPECT_EQ(monitor.Graph("", 2).size(), 2u) << "the hypervisors still answer";
}

// "messages" reaches every hypervisor's nodes; B's own events come to A's monitor through
// the link; the internal nodes stop once the monitor has gone, on every hypervisor.
TEST(GridMonitoring, TheStreamReachesEveryHypervisorAndEndsWithItsMonitor)
{
    WebMember b, a;
    ASSERT_TRUE(a.Started() && b.Started() && a.listening && b.listening);
    ASSERT_EQ(a.LinkWith(b), "SUCCEEDED");
    RawNode onA(a.port, "calc"), onB(b.port, "calc");
    ASSERT_GT(onA.id, 0);
    ASSERT_GT(onB.id, 0);
    auto monitor = std::make_unique<WebMonitor>(a.webPort);
    ASSERT_EQ(monitor->Graph(R"(,"messages":true)", 2).size(), 2u);
    std::string heard;
    EXPECT_TRUE(onA.Hears(R"("_":"monitorMessages")", heard));
    heard.clear();
    EXPECT_TRUE(onB.Hears(R"("_":"monitorMessages")", heard));

    HandNode echo(b.port, "echo", "");
    ASSERT_TRUE(echo.Registered());
    EXPECT_TRUE(monitor->Hears("Node creation: echo"));

    EXPECT_TRUE(Running(a));
    EXPECT_TRUE(Running(b));
    monitor.reset();
    EXPECT_TRUE(waitUntil([&] { return !Running(a) && !Running(b); }));
}

// A node that monitors has an identifier of its own, and no stored "stopMonitoring": its
// monitoring ends with it all the same, on every hypervisor.
TEST(GridMonitoring, ANodesMonitoringEndsWithTheNode)
{
    WebMember b, a;
    ASSERT_TRUE(a.Started() && b.Started() && a.listening && b.listening);
    ASSERT_EQ(a.LinkWith(b), "SUCCEEDED");
    auto node = std::make_unique<RawNode>(a.webPort, "calc", "", 0, true);
    ASSERT_GT(node->id, 0) << node->setId;
    ASSERT_TRUE(node->tool.Say(R"({"_":"graph","messages":true})"));
    EXPECT_TRUE(waitUntil([&] { return Running(a) && Running(b); }));
    node.reset();
    EXPECT_TRUE(waitUntil([&] { return !Running(a) && !Running(b); }));
}

// A link carries one copy of each record whatever the monitors behind it; a record that
// came from a link reaches the local monitors and goes no further; the monitors a link can
// place here are bounded.
TEST(GridMonitoring, ALinkCarriesOneCopyAndWhatComesFromItStaysHere)
{
    LinkedToPeer f;
    ASSERT_TRUE(f.linked);
    WebMember& a = f.a;
    ScriptedPeer& peer = f.peer;
    WebMonitor& local = f.monitor;
    ASSERT_TRUE(local.tool.Say(R"({"_":"graph","messages":true})"));
    ASSERT_TRUE(answerForwardedGraph(peer));
    ASSERT_FALSE(local.tool.ReadText().empty());
    ASSERT_FALSE(local.tool.ReadText().empty());
    std::string const behind = R"(,"hostname":"127.0.0.1","port":)" + std::to_string(peer.Port()) + "}";
    for (int monitor = 5; monitor < 8; ++monitor)
        ASSERT_TRUE(peer.Ask(100 + monitor, R"({"_":"graph","distantId":1,"messages":true,"id":)" +
                                                std::to_string(monitor) + behind));

    HandNode calc(a.port, "calc", "");
    ASSERT_TRUE(calc.Registered());
    EXPECT_TRUE(local.Hears("Node creation: calc"));
    EXPECT_EQ(countFrames(peer, "Node creation: calc", 1500), 1);

    // A record from the link: to the local monitor, not back.
    ASSERT_TRUE(peer.Send(std::string(1, char(toHeader(true) >> 56)) + "\x04REMOTE-RECORD"));
    EXPECT_TRUE(local.Hears("REMOTE-RECORD"));
    EXPECT_EQ(countFrames(peer, "REMOTE-RECORD", 500), 0);
    // Nor from a web client, which is no link.
    ASSERT_TRUE(local.tool.Write(peerFrame(0x82, std::string(1, char(toHeader(true) >> 56)) + "\x04WEB-RECORD", "k3y!")));
    EXPECT_FALSE(local.Hears("WEB-RECORD", 500));

    // Monitors behind links are bounded; the stream goes on for those kept.
    for (int monitor = 8; monitor < 2008; ++monitor) {
        ASSERT_TRUE(peer.Ask(monitor, R"({"_":"graph","distantId":1,"messages":true,"id":)" +
                                          std::to_string(monitor) + behind));
        if (monitor % 100 == 0)
            countFrames(peer, "", 50);
    }
    EXPECT_TRUE(a.WaitSaw("The hypervisor keeps no more monitors behind its links: at most 1024"));
    HandNode more(a.port, "more", "");
    ASSERT_TRUE(more.Registered());
    EXPECT_TRUE(local.Hears("Node creation: more"));
}

// A link names only monitors that sit behind it: a "graph" of its naming a client of this
// hypervisor, or of a hypervisor unknown here, places no monitor, and no record reaches
// that client.
TEST(GridMonitoring, ALinkNamesOnlyMonitorsBehindIt)
{
    LinkedToPeer f;
    ASSERT_TRUE(f.linked);
    RawNode victim(f.a.port, "calc");
    ASSERT_GT(victim.id, 0);
    // A monitor of this hypervisor keeps the stream going.
    ASSERT_TRUE(f.monitor.tool.Say(R"({"_":"graph","messages":true})"));
    ASSERT_TRUE(answerForwardedGraph(f.peer));
    ASSERT_FALSE(f.monitor.tool.ReadText().empty());
    ASSERT_FALSE(f.monitor.tool.ReadText().empty());
    ASSERT_TRUE(f.peer.Ask(7, R"({"_":"graph","distantId":1,"messages":true,"id":)" + std::to_string(victim.id) +
                                  R"(,"hostname":"127.0.0.1","port":)" + std::to_string(f.a.port) + "}"));
    ASSERT_TRUE(f.peer.Ask(8, R"({"_":"graph","distantId":1,"messages":true,"id":3,"hostname":"nowhere","port":1})"));
    HandNode echo(f.a.port, "echo", "");
    ASSERT_TRUE(echo.Registered());
    EXPECT_TRUE(f.monitor.Hears("Node creation: echo"));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < deadline)
        heard = victim.tool.ReadBody(100).find("Node creation: echo") != std::string::npos;
    EXPECT_FALSE(heard) << "a client of this hypervisor named by a link got the stream";
}

// Nodes that met before the monitor came record their round trip once told to: the send
// names the target's pool.
TEST(GridMonitoring, ARoundTripBetweenTwoNodesReachesTheMonitor)
{
    WebMember a;
    ASSERT_TRUE(a.Started() && a.listening);
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Connect(a.Host()));
    // Told once the monitor has come, the nodes that met before record their trips too.
    WebMonitor monitor(a.webPort);
    ASSERT_EQ(monitor.Graph(R"(,"messages":true)", 1).size(), 1u);
    EXPECT_TRUE(waitUntil([&] {
        nodes.requester.SendText(nodes.id, Message("ping"), SendOptions());
        return monitor.HearsRecord(0, "demo.calc", 200);
    }));
}

// A monitor that never reads is closed as a slow consumer once its backlog passes the
// engine's bound, and its backlog goes with it; the other monitor keeps its stream and
// the nodes their round trips meanwhile.
TEST(GridMonitoring, AMonitorThatNeverReadsIsClosedAndTheOthersGoOn)
{
    // A bound below what the kernel's buffers hold would be reached at once.
    BoundsGuard const bounds(64 << 10, 2 << 20);
    WebMember a;
    ASSERT_TRUE(a.Started() && a.listening);
    TwoNodes nodes;
    ASSERT_TRUE(nodes.Connect(a.Host()));
    WebMonitor stuck(a.webPort), healthy(a.webPort);
    ASSERT_EQ(stuck.Graph(R"(,"messages":true)", 1).size(), 1u);
    ASSERT_EQ(healthy.Graph(R"(,"messages":true)", 1).size(), 1u);
    // The healthy monitor counts the requester's sends it is given.
    std::atomic<int> heard{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            heard += healthy.IsRecord(healthy.tool.ReadBody(100), 0, "demo.calc");
    });
    // Until the nodes' records reach the monitors.
    ASSERT_TRUE(waitUntil([&] {
        nodes.requester.SendText(nodes.id, Message("ping"), SendOptions());
        return heard > 0;
    }));
    std::string const padding(8 << 10, 'x');
    int const trips = 2000;
    int answered = 0;
    for (int trip = 0; trip < trips; ++trip)
        answered += succeeded(nodes.requester.SendTextAndWaitWithTimeout(nodes.id, Message(padding), 10000));
    EXPECT_EQ(answered, trips);
    EXPECT_TRUE(waitUntil([&] { return heard >= trips; }, 20000)) << heard;
    done = true;
    reader.join();
    // What it had not read went with it: far less than the stream it was sent.
    size_t unread = 0;
    EXPECT_TRUE(stuck.tool.ClosedWithin(10000, &unread));
    // Each trip sends it the padding twice, in the requester's send and the echo's.
    EXPECT_LT(unread, size_t(trips) * padding.size());
    EXPECT_TRUE(succeeded(nodes.requester.SendTextAndWaitWithTimeout(nodes.id, Message("after"), 10000)));
}

// A linked hypervisor that never answers holds the monitor's answers 10 s at most: then
// this hypervisor's own status comes, and the answers end.
TEST(GridMonitoring, ASilentLinkHoldsTheAnswersTenSecondsAtMost)
{
    LinkedToPeer f;
    ASSERT_TRUE(f.linked);
    ScriptedPeer& peer = f.peer;
    WebMonitor& monitor = f.monitor;
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.tool.Say(R"({"_":"graph","errors":true})"));
    JSON::JIStream status;
    ASSERT_TRUE(status.Parse(StringView(monitor.tool.ReadText(15000))));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.ReadInteger("id"), 0);
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(14));
    // Each monitor is given only the errors it has not seen.
    EXPECT_GT(status.ReadInteger("newErrors"), -1);
    ASSERT_TRUE(monitor.tool.Say(R"({"_":"graph","errors":true})"));
    // The late answer to the first request is ignored; the second is answered.
    ASSERT_TRUE(answerForwardedGraph(peer));
    ASSERT_TRUE(answerForwardedGraph(peer));
    ASSERT_EQ(monitor.tool.ReadText(), R"({"id":1,"hostname":"peer"})");
    ASSERT_TRUE(status.Parse(StringView(monitor.tool.ReadText())));
    EXPECT_EQ(status.ReadInteger("id"), 0);
    EXPECT_EQ(status.ReadInteger("newErrors"), 0);
    EXPECT_TRUE(status.ReadObjects("errors").empty());
}

// The tool prints the grid's statuses and a line per record; a record it cannot read
// gives an error line, and the records after it still come.
TEST(GridMonitoring, TheMonitorToolPrintsTheStatusesAndTheRecords)
{
    WebMember a;
    ASSERT_TRUE(a.Started() && a.listening);
    ScriptedPeer peer;
    ASSERT_TRUE(linkScripted(a.port, peer, ""));
    test::Process tool;
    ASSERT_TRUE(tool.Start({kHypervisorProgram, "-q", "monitor", "127.0.0.1:" + std::to_string(a.webPort), "-messages",
                            "-selected", a.Address()}));
    ASSERT_TRUE(answerForwardedGraph(peer));
    ASSERT_TRUE(tool.WaitForOutput(R"(status: {"id":1,"hostname":"peer"})"));
    ASSERT_TRUE(tool.WaitForOutput(R"("port":)" + std::to_string(a.port)));
    EXPECT_NE(tool.Output().find(R"("settingsFilePath":)"), std::string::npos) << tool.Output();
    std::string const binary(1, char(toHeader(true) >> 56));
    ASSERT_TRUE(peer.Send(binary + std::string("\x02\x05\x00\x00", 4)));
    HandNode calc(a.port, "calc", "");
    ASSERT_TRUE(calc.Registered());
    EXPECT_TRUE(tool.WaitForOutput("record: text of " + a.Address() + "/-2 at "));
    EXPECT_TRUE(tool.WaitForOutput(": Node creation: calc (index:"));
    EXPECT_NE(tool.Output().find("error: truncated record of type 2"), std::string::npos) << tool.Output();
    a.End();
    EXPECT_EQ(tool.Wait(15000), 0) << tool.Output();
}

// The recording is written whole as the hypervisor ends, and a failure to write it is
// published; without ZOK_RECORD_FILE nothing is written.
TEST(GridMonitoring, TheRecordingIsWrittenAsTheHypervisorEnds)
{
    TempFolder folder;
    {
        ScopedEnv const record("ZOK_RECORD_FILE", folder / "run");
        Member m;
        ASSERT_TRUE(m.Started());
        // Recording, the internal node runs from the start: a node of this process is told
        // to monitor at once.
        HandNode node(m.port, "calc", "");
        EXPECT_NE(node.SetId().find(R"("monitor":true)"), std::string::npos) << node.SetId();
        m.End();
        std::string written;
        ASSERT_TRUE(readFileBytes((folder / "run.zokr").c_str(), written));
        EXPECT_EQ(written, std::string(1, '\x01'));
    }
    {
        ScopedEnv const record("ZOK_RECORD_FILE", folder / "missing/run");
        Member m;
        ASSERT_TRUE(m.Started());
        ASSERT_EQ(m.NbHypervisors(), 1) << "its start is over";
        m.End();
        EXPECT_TRUE(m.Saw("The hypervisor can't write its recording to '" + (folder / "missing/run.zokr") + "'"));
    }
    {
        ScopedEnv const record("ZOK_RECORD_FILE", std::nullopt);
        Member m;
        ASSERT_TRUE(m.Started());
        m.End();
        EXPECT_NE(access(".zokr", F_OK), 0);
        EXPECT_FALSE(m.Saw("recording"));
    }
}
