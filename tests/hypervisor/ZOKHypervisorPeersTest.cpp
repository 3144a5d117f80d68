// A ZOKHypervisor process holds against what its peers send over real sockets and web
// sockets: a launched record is claimed only by its own process with its own identifier,
// and when it goes its requesters are answered; a pool whose launches keep failing is
// launched no more; usage, selections and internal pools are their owners' alone; a
// monitor's status hides launchers' secrets and the system's own nodes and shows the web
// clients of nodes.
#include "ZOKJIStream.h"
#include "ZOKTestFiles.h"
#include "ZOKTestFrames.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"
#include "ZOKTestRawNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// A launched worker: after an optional delay it declares itself with the "index" its
// hypervisor gave it, its own pid and the identifier of its command line ("-" for none),
// then stays until its connection closes (20 s at most).
char const kWorker[] = R"(import json, os, socket, struct, sys, time
port, identifier, delay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
time.sleep(delay)
pool, index = os.environ["ZOK_NODE_INDEX"].rsplit(":", 1)
message = {"_": "createNode", "pool": pool, "index": int(index), "pid": os.getpid(), "revision": 427250623}
if identifier != "-":
    message["identifier"] = identifier
body = b"\0" + json.dumps(message).encode()
head = b"\x82" + (bytes([len(body)]) if len(body) < 126 else b"\x7e" + struct.pack(">H", len(body)))
with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
    s.sendall(head + body)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
)";

// The operator's reverse-proxy mapper: given the hypervisor's port, what to do ("report"
// or "silent") and the file to write its other arguments to, then the four arguments of a
// node's mapping; it reports "transmit" with a public URL that holds blanks and quotes,
// or never reports.
char const kMapper[] = R"(import json, socket, sys, time
port, mode, record = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(record, "w") as out:
    json.dump(sys.argv[4:], out)
if mode == "silent":
    time.sleep(30)
    sys.exit(0)
message = {"_": "transmit", "url": "wss://proxy.example/a b 'c' $HOME", "port": int(sys.argv[5]), "rc": 0,
           "privateIP": sys.argv[7]}
body = b"\0" + json.dumps(message).encode()
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    s.sendall(b"\x82" + bytes([len(body)]) + body)
    time.sleep(0.5)
)";

// A mapper that only counts its runs, one line each in the file it is given, and stays.
char const kCountingMapper[] = R"(import sys, time
with open(sys.argv[1], "a") as out:
    out.write("run\n")
time.sleep(20)
)";

// The unmapper: writes its arguments after the file's name to that file.
char const kUnmapper[] = R"(import json, sys
with open(sys.argv[1], "w") as out:
    json.dump(sys.argv[2:], out)
)";

std::string const kRevision = R"({"_":"revision"})";
std::string const kRevisionAnswer = R"({"answer":427250623})";

// How many times text occurs in output.
size_t occurrences(std::string const& output, std::string const& text)
{
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
        ++count;
    return count;
}

// The "id!" that ends a selection, as a requester hears it.
bool endsSelection(std::string const& text, int uniqueId)
{
    std::string const id = R"("uniqueId":)" + std::to_string(uniqueId);
    return text.find(R"("_":"id!")") != std::string::npos && text.find(R"("status":2)") != std::string::npos &&
           (text.find(id + ",") != std::string::npos || text.find(id + "}") != std::string::npos);
}

// The pools of a status answer's node entries, in order.
std::vector<std::string> poolsOf(std::string const& status)
{
    std::vector<std::string> pools;
    JSON::JIStream graph;
    if (graph.Parse(StringView(status)))
        for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
            pools.push_back(node.ReadStringView("pool").ToString());
    return pools;
}

struct HypervisorPeers : ::testing::Test {
    HypervisorPeers() : env("ZOK_HYPERVISOR_PORT", std::nullopt), harness("MKZNT_PID", std::nullopt) {}
    ~HypervisorPeers() override
    {
        if (hypervisor && hypervisor->Ok()) {
            run({kHypervisorProgram, "stop", std::to_string(port)}, nullptr, 40000);
            hypervisor->Get().Wait(15000);
        }
    }
    // Starts the program on ports chosen now, with pools (the entries of "pools") and more
    // top-level sections.
    void Start(std::string const& pools, std::string const& sections = "", std::string const& network = "")
    {
        port = freePort();
        webPort = freePort();
        std::string text = R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":)" +
                           std::to_string(port) + R"(,"webSocketPort":)" + std::to_string(webPort) + network + "}";
        if (!pools.empty())
            text += R"(,"processProvisioning":{"strategy":"linearDistribution","pools":[)" + pools + "]}";
        text += sections + "}";
        Launch(text);
    }
    // Starts the program with this settings text, its ports chosen already.
    void Launch(std::string text)
    {
        for (size_t at = text.find(kPortMark); at != std::string::npos; at = text.find(kPortMark))
            text.replace(at, std::strlen(kPortMark), std::to_string(port));
        hypervisor = std::make_unique<StartedHypervisor>(std::vector<std::string>{
            kHypervisorProgram, "start", folder.Write("settings.json", text), "-listenOnWebSocket"});
        ASSERT_TRUE(hypervisor->Ok()) << hypervisor->Get().Output();
        ASSERT_EQ(hypervisor->Port(), port);
    }
    // Stands for the hypervisor's port, chosen as it starts.
    static constexpr char const* kPortMark = "@PORT@";
    // The launcher of the worker above, as a settings text holds it.
    std::string Worker(std::string const& identifier, double delay = 0)
    {
        std::string const script = folder.Write("worker.py", kWorker);
        return R"({"executable":"/usr/bin/python3 )" + script + " " + kPortMark + " " + identifier + " " +
               std::to_string(delay) + R"("})";
    }
    bool Said(std::string const& text) { return hypervisor->Get().WaitForOutput(text); }
    // How often the output holds text once it holds it at least expected times (or the
    // wait ended).
    size_t Count(std::string const& text, size_t expected)
    {
        hypervisor->Get().WaitFor([&](std::string const& out) { return occurrences(out, text) >= expected; });
        return occurrences(Output(), text);
    }
    std::string Output() { return hypervisor->Get().Output(); }
    bool Alive()
    {
        HypervisorTool tool(port);
        return tool.Ask(kRevision) == kRevisionAnswer;
    }
    // What the hypervisor's own tool and a monitor see.
    std::string ToolGraph() { return HypervisorTool(port).Ask(R"({"_":"graph"})"); }
    std::string MonitorGraph(std::string const& extra = "")
    {
        HypervisorTool web(webPort);
        return web.Upgrade() ? web.Ask(R"({"_":"graph")" + extra + "}") : std::string();
    }

    TempFolder folder;
    ScopedEnv env;
    ScopedEnv harness;
    std::unique_ptr<StartedHypervisor> hypervisor;
    int port = -1;
    int webPort = -1;
};

} // namespace

// A launched worker that declares the identifier its record was launched for takes the
// record and serves the request; one that declares another is refused, and the record goes
// the way every record goes: its requester is answered and the balancer linked to it
// forgets it (the status and the balancer's leaving read it no more).
TEST_F(HypervisorPeers, ALaunchedWorkerTakesItsRecordOnlyWithItsIdentifier)
{
    struct Case {
        char const* declared;
        bool served;
    };
    for (Case const c : {Case{"x", true}, Case{"y", false}}) {
        SCOPED_TRACE(c.declared);
        Start(R"({"names":["calc"],"launcher":)" + Worker(c.declared, 1) + "}");
        RawNode requester(port, "askers");
        ASSERT_EQ(requester.id, 1);
        ASSERT_TRUE(requester.Ask("calc", 7, R"("timeout":-1,"name":"x")"));
        auto balancer = std::make_unique<RawNode>(port, "balancers");
        ASSERT_TRUE(balancer->tool.Say(R"({"_":"connect?","balancer":true,"pool":"calc"})"));
        std::string heard;
        ASSERT_TRUE(requester.Hears(R"("_":"id!")", heard)) << Output();
        if (c.served) {
            EXPECT_EQ(heard.find(R"("status")"), std::string::npos) << heard;
            EXPECT_NE(ToolGraph().find(R"("pool":"calc")"), std::string::npos);
        } else {
            EXPECT_TRUE(endsSelection(heard, 7)) << heard;
            EXPECT_TRUE(Said("Identifier mismatch: expected 'x' got 'y'"));
            EXPECT_EQ(ToolGraph().find(R"("pool":"calc")"), std::string::npos);
        }
        EXPECT_NE(MonitorGraph().find(R"("pool":"balancers")"), std::string::npos);
        balancer.reset();
        EXPECT_TRUE(waitUntil([&] { return ToolGraph().find("balancers") == std::string::npos; }));
        EXPECT_TRUE(Alive()) << Output();
        EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(port)}, nullptr, 40000), 0);
        EXPECT_EQ(hypervisor->Get().Wait(15000), 0) << Output();
        hypervisor.reset();
    }
}

// A record that its launched process left without declaring itself holds nobody: ended
// in failure, at once; ended well (it may have handed over to another process), once the
// pool's time-out has passed.
TEST_F(HypervisorPeers, ARecordWhoseProcessEndedUndeclaredAnswersItsRequesters)
{
    struct Case {
        char const* launcher;
        int stopResult; // 1: a launched process failed
    };
    for (Case const c : {Case{"/bin/false", 1}, Case{"/bin/true", 0}}) {
        char const* launcher = c.launcher;
        SCOPED_TRACE(launcher);
        Start(std::string(R"({"names":["calc"],"timeoutInSeconds":1,"launcher":{"executable":")") + launcher + "\"}}");
        RawNode requester(port, "askers");
        ASSERT_TRUE(requester.Ask("calc", 3));
        std::string heard;
        ASSERT_TRUE(requester.Hears(R"("_":"id!")", heard)) << Output();
        EXPECT_TRUE(endsSelection(heard, 3)) << heard;
        EXPECT_TRUE(waitUntil([&] { return ToolGraph().find(R"("pool":"calc")") == std::string::npos; }));
        EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(port)}, nullptr, 40000), c.stopResult);
        hypervisor->Get().Wait(15000);
        hypervisor.reset();
    }
}

// A pool minimum whose launcher fails, as it runs or as it starts, or whose process
// declares itself as another node than it was launched for, is launched five times within
// a minute, then no more, reported once.
TEST_F(HypervisorPeers, APoolWhoseLaunchesKeepFailingIsLaunchedNoMore)
{
    // Watched by this test: the loop ticks every 0.5 s, each a chance to launch again.
    ScopedEnv watched("MKZNT_PID", std::to_string(getpid()));
    struct Case {
        std::string launcher;
        char const* failure; // published once per launch
    };
    Case const cases[] = {
        {R"({"executable":"/bin/false"})", "has exited with rc=1"},
        {R"({"executable":"/no/such/launcher"})", "It was not found"},
        {Worker("y"), "Identifier mismatch: expected '' got 'y'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.launcher);
        Start(R"({"names":["calc"],"minNumberOfNodesForThisHypervisor":1,"launcher":)" + c.launcher + "}");
        std::string const given = "launches no more of them until the pool's provisioning changes";
        ASSERT_TRUE(hypervisor->Get().WaitForOutput(given, 20000)) << Output();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(Alive());
        EXPECT_EQ(Count(c.failure, 5), 5u) << Output();
        EXPECT_EQ(Count(given, 1), 1u);
        run({kHypervisorProgram, "stop", std::to_string(port)}, nullptr, 40000);
        hypervisor->Get().Wait(15000);
        hypervisor.reset();
    }
}

// Only the process the hypervisor launched claims the record it launched it for: not a web
// client, not another local process; the requester still waits for the real one.
TEST_F(HypervisorPeers, OnlyTheLaunchedProcessClaimsItsRecord)
{
    Start(R"({"names":["calc"],"launcher":{"executable":"/bin/sleep 20"}})");
    RawNode requester(port, "askers");
    ASSERT_EQ(requester.id, 1);
    ASSERT_TRUE(requester.Ask("calc", 5));
    ASSERT_TRUE(waitUntil([&] { return ToolGraph().find(R"("pool":"calc")") != std::string::npos; }));
    std::string const claim = R"({"_":"createNode","pool":"calc","index":2,"revision":427250623)";
    struct Case {
        char const* name;
        bool web;
        std::string message;
    };
    Case const cases[] = {
        {"web client", true, claim + "}"},
        {"web client with a pid", true, claim + R"(,"pid":1})"},
        {"local process with another pid", false, claim + R"(,"pid":1})"},
        {"local process without pid", false, claim + "}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        HypervisorTool claimer(c.web ? webPort : port);
        ASSERT_TRUE(!c.web || claimer.Upgrade());
        ASSERT_TRUE(claimer.Say(c.message));
        EXPECT_TRUE(claimer.ClosedWithin(10000));
    }
    EXPECT_EQ(Count("The hypervisor rejects the message: createNode", std::size(cases)), std::size(cases));
    EXPECT_NE(ToolGraph().find(R"("pool":"calc")"), std::string::npos);
    EXPECT_EQ(requester.tool.ReadText(300), "") << "still waiting";
}

// Usage is declared by nodes, bounded, and its period reset by the operator's tools only;
// a selection is ended only by its own requester.
TEST_F(HypervisorPeers, UsageAndSelectionsBelongToTheirNodes)
{
    Start("", R"(,"usage":["calc*"])");
    RawNode a(port, "askers");
    RawNode b(port, "askers");
    HypervisorTool tool(port);
    ASSERT_TRUE(tool.Say(R"({"_":"usage!","pool":"calc","usage":"fromTool","increment":1})"));
    EXPECT_TRUE(Said("The hypervisor rejects the message: usage!"));
    std::string burst;
    for (int key = 0; key < 300; ++key)
        burst += textFrame(R"({"_":"usage!","pool":"calc","usage":"k)" + std::to_string(key) + R"(","increment":1})");
    ASSERT_TRUE(a.tool.Write(burst));
    ASSERT_EQ(a.tool.Ask(kRevision), kRevisionAnswer) << "the burst is in";
    std::string const cumulative = tool.Ask(R"({"_":"usage?","mode":1})");
    EXPECT_NE(cumulative.find(R"("k0":1)"), std::string::npos) << cumulative;
    EXPECT_EQ(cumulative.find("fromTool"), std::string::npos);
    EXPECT_EQ(cumulative.find(R"("k299")"), std::string::npos);
    EXPECT_EQ(Count("The hypervisor keeps no more usage keys or pools", 1), 1u);

    // Reading the period resets it: nodes and web clients may not.
    HypervisorTool web(webPort);
    ASSERT_TRUE(web.Upgrade());
    EXPECT_NE(web.Ask(R"({"_":"usage?","mode":1})").find("cumulativeUsage"), std::string::npos);
    for (int mode : {2, 4, 8, 15}) {
        ASSERT_TRUE(web.Say(R"({"_":"usage?","mode":)" + std::to_string(mode) + "}"));
        ASSERT_TRUE(b.tool.Say(R"({"_":"usage?","mode":)" + std::to_string(mode) + "}"));
    }
    EXPECT_EQ(web.Ask(kRevision), kRevisionAnswer) << "the refused ones got nothing";
    EXPECT_EQ(b.tool.ReadText(300), "");
    EXPECT_EQ(Count("The hypervisor rejects the message: usage?", 8), 8u);
    EXPECT_NE(tool.Ask(R"({"_":"usage?","mode":2})").find(R"("k0":1)"), std::string::npos);

    // A waits for a node of a pool nobody serves; B cannot end that for it, A can.
    ASSERT_TRUE(a.Ask("calc", 9));
    ASSERT_EQ(a.tool.Ask(kRevision), kRevisionAnswer) << "queued";
    std::string const end = R"({"_":"id!","status":2,"pool":"calc","policy":0,"timeout":-1,"uniqueId":9,)"
                            R"("hypervisorId":0,"id":)" + std::to_string(a.id) + "}";
    ASSERT_TRUE(b.tool.Say(end));
    EXPECT_TRUE(Said("The hypervisor rejects the message: id!"));
    EXPECT_EQ(a.tool.ReadText(300), "") << "still waiting";
    ASSERT_TRUE(a.tool.Say(end));
    std::string heard;
    EXPECT_TRUE(a.Hears(R"("_":"id!")", heard));
    EXPECT_TRUE(endsSelection(heard, 9)) << heard;
}

// The system's own pools serve this host's peers: a web client may not ask for them, and a
// local node's queue there is bounded apart; the hypervisor keeps answering meanwhile.
TEST_F(HypervisorPeers, InternalPoolsAreSelectedByLocalPeersWithinABound)
{
    Start("");
    RawNode web(webPort, "webs", "", 0, true);
    ASSERT_GT(web.id, 0) << web.setId;
    ASSERT_TRUE(web.Ask("zok.x", 1));
    ASSERT_TRUE(web.tool.Say(R"({"_":"chooseHypervisor","pool":"zok.x","uniqueId":2,"policy":0,"timeout":-1})"));
    EXPECT_TRUE(Said("The hypervisor rejects the message: id?"));
    EXPECT_TRUE(Said("The hypervisor rejects the message: chooseHypervisor"));

    RawNode local(port, "askers");
    int const asked = 1100;
    std::string burst;
    for (int uniqueId = 1; uniqueId <= asked; ++uniqueId)
        burst += textFrame(R"({"_":"id?","pool":"zok.x","uniqueId":)" + std::to_string(uniqueId) +
                           R"(,"policy":0,"timeout":-1})");
    ASSERT_TRUE(local.tool.Write(burst));
    int refused = 0;
    bool inOrder = true;
    waitUntil([&] {
        std::string const text = local.tool.ReadText(200);
        if (endsSelection(text, 1025 + refused))
            ++refused;
        else if (!text.empty())
            inOrder = false;
        return refused == asked - 1024;
    });
    EXPECT_EQ(refused, asked - 1024);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(Alive());

    // Within the bound, a selection that may not wait is refused at once, as in any pool.
    RawNode other(port, "askers");
    int uniqueId = 2000;
    for (char const* extra : {R"("timeout":0)", R"("timeout":-1,"noQueuing":true)", R"("timeout":-1,"noProcess":true)"}) {
        SCOPED_TRACE(extra);
        ASSERT_TRUE(other.Ask("zok.x", ++uniqueId, extra));
        std::string heard;
        EXPECT_TRUE(other.Hears(R"("_":"id!")", heard));
        EXPECT_TRUE(endsSelection(heard, uniqueId)) << heard;
    }
}

// A monitor's status hides what launchers give their processes and the system's own nodes
// (unless it asks for "debug"), and shows the web clients a node served that are gone.
TEST_F(HypervisorPeers, AMonitorSeesNoSecretsNoInternalNodesAndTheWebClientsOfNodes)
{
    Start(R"({"names":["calc"],"launcher":{"executable":"/bin/true","environment":{"DB_PASSWORD":"hunter2",)"
          R"("MODE":"fast"}}})");
    RawNode internal(port, "zok.local.test");
    RawNode server(port, "srv");
    auto webClient = std::make_unique<RawNode>(webPort, "browsers", "", 0, true);
    ASSERT_GT(webClient->id, 0);
    ASSERT_TRUE(webClient->Ask("srv", 4));
    std::string heard;
    ASSERT_TRUE(webClient->Hears(R"("_":"id!")", heard));
    ASSERT_TRUE(server.tool.Say(R"({"_":"webAdded","hypervisorId":0,"id":)" + std::to_string(webClient->id) + "}"));
    webClient.reset();
    ASSERT_TRUE(waitUntil([&] { return poolsOf(ToolGraph()) == std::vector<std::string>{"srv"}; })) << ToolGraph();

    std::string const status = MonitorGraph();
    EXPECT_NE(status.find(R"(\"DB_PASSWORD\":\"**\")"), std::string::npos) << status;
    EXPECT_NE(status.find(R"(\"MODE\":\"**\")"), std::string::npos) << status;
    EXPECT_EQ(status.find("hunter2"), std::string::npos);
    // The web client the server had follows it; the system's own node is left out.
    EXPECT_EQ(poolsOf(status), (std::vector<std::string>{"srv", "browsers"})) << status;
    EXPECT_EQ(poolsOf(MonitorGraph(R"(,"debug":true)")), (std::vector<std::string>{"zok.local.test", "srv", "browsers"}));
    // The operator's own tool still reads its settings whole.
    EXPECT_NE(HypervisorTool(port).Ask(R"({"_":"settings?"})").find("hunter2"), std::string::npos);
}

// A node's web-socket port goes through the operator's mapper, each argument one word:
// the mapper's "transmit" gives the node its public URL, which the unmapper gets back,
// unchanged, when the node leaves; a mapper that never reports is killed after the
// time-out, and the node's listening refused.
TEST_F(HypervisorPeers, TheReverseProxyMapperReportsOrIsKilled)
{
    std::string const mapper = folder.Write("mapper.py", kMapper);
    std::string const unmapper = folder.Write("unmapper.py", kUnmapper);
    std::string const url = "wss://proxy.example/a b 'c' $HOME";
    for (char const* mode : {"report", "silent"}) {
        SCOPED_TRACE(mode);
        std::string const mapped = folder / (std::string(mode) + ".mapped");
        std::string const unmapped = folder / (std::string(mode) + ".unmapped");
        Start("", "",
              std::string(R"(,"reverseProxyTimeoutInSeconds":1,"reverseProxyMapper":"/usr/bin/python3 )") + mapper +
                  " " + kPortMark + " " + mode + " " + mapped + R"(","reverseProxyUnmapper":"/usr/bin/python3 )" +
                  unmapper + " " + unmapped + "\"");
        auto node = std::make_unique<RawNode>(port, "webs");
        ASSERT_GT(node->id, 0);
        ASSERT_TRUE(node->tool.Say(R"({"_":"listen!","type":3,"port":45123,"ssl":false})"));
        std::string arguments;
        ASSERT_TRUE(waitUntil([&] { return run({"/bin/cat", mapped}, &arguments) == 0 && !arguments.empty(); }));
        EXPECT_EQ(arguments, R"(["127.0.0.1:)" + std::to_string(port) + R"(", "45123", "", "127.0.0.1"])");
        if (std::string(mode) == "report") {
            EXPECT_TRUE(waitUntil([&] { return ToolGraph().find(R"("url":"wss://proxy.example/a b 'c' $HOME")") !=
                                               std::string::npos; }))
                << ToolGraph();
            node.reset();
            std::string given;
            ASSERT_TRUE(waitUntil([&] { return run({"/bin/cat", unmapped}, &given) == 0 && !given.empty(); }));
            EXPECT_EQ(given, R"(["wss://proxy.example/a b 'c' $HOME"])");
            EXPECT_EQ(Output().find("has been killed by the hypervisor"), std::string::npos);
        } else {
            EXPECT_TRUE(hypervisor->Get().WaitForOutput("The reverse proxy script "));
            EXPECT_TRUE(Said(") has been killed by the hypervisor."));
            EXPECT_EQ(ToolGraph().find(R"("url")"), std::string::npos);
            node.reset();
        }
        // The killed script counts as a failed process once its end is seen.
        EXPECT_NE(run({kHypervisorProgram, "stop", std::to_string(port)}, nullptr, 40000), -1);
        hypervisor->Get().Wait(15000);
        hypervisor.reset();
    }
}

// A node that announces its web-socket listening again and again, on one port or on
// others, while its mapping is under way starts one mapper, not one per announcement.
TEST_F(HypervisorPeers, ANodeRepeatingItsListeningStartsOneMapper)
{
    std::string const mapper = folder.Write("counting.py", kCountingMapper);
    std::string const runs = folder / "runs";
    Start("", "",
          R"(,"reverseProxyTimeoutInSeconds":60,"reverseProxyMapper":"/usr/bin/python3 )" + mapper + " " + runs + "\"");
    RawNode node(port, "webs");
    ASSERT_GT(node.id, 0);
    std::string burst;
    for (int again = 0; again < 40; ++again)
        burst += textFrame(R"({"_":"listen!","type":3,"port":)" + std::to_string(45200 + again % 2 * again) +
                           R"(,"ssl":false})");
    ASSERT_TRUE(node.tool.Write(burst));
    ASSERT_EQ(node.tool.Ask(kRevision), kRevisionAnswer) << "the burst is in";
    std::string text;
    ASSERT_TRUE(waitUntil([&] { return run({"/bin/cat", runs}, &text) == 0 && !text.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(run({"/bin/cat", runs}, &text), 0);
    EXPECT_EQ(text, "run\n");
    EXPECT_TRUE(Alive());
}

// A node's web-socket port that the settings map to a public URL is recorded with it at
// once; the URL is probed off the hypervisor's thread, which keeps serving, and a probe
// that fails is published.
TEST_F(HypervisorPeers, AConfiguredReverseProxyUrlIsProbedWhileTheHypervisorServes)
{
    port = freePort();
    webPort = freePort();
    std::string const unreachable = "ws://127.0.0.1:" + std::to_string(freePort());
    Launch(R"({"onlyLocalhost":true,"socketPort":)" + std::to_string(port) + R"(,"webSocketPort":)" +
           std::to_string(webPort) + R"(,"reverseProxyURIs":{")" + unreachable + R"(":45124}})");
    RawNode node(port, "webs");
    ASSERT_GT(node.id, 0);
    ASSERT_TRUE(node.tool.Say(R"({"_":"listen!","type":3,"port":45124,"ssl":false})"));
    EXPECT_TRUE(waitUntil([&] { return ToolGraph().find(R"("url":")" + unreachable + "\"") != std::string::npos; }))
        << ToolGraph();
    EXPECT_EQ(Output().find("ReverseProxy ping"), std::string::npos) << "still probing";
    // The same port announced again and again while its URL is probed: one probe, one
    // thread, whatever the node repeats.
    std::string burst;
    for (int again = 0; again < 200; ++again)
        burst += textFrame(R"({"_":"listen!","type":3,"port":45124,"ssl":false})");
    ASSERT_TRUE(node.tool.Write(burst));
    ASSERT_EQ(node.tool.Ask(kRevision), kRevisionAnswer) << "the burst is in";
    std::string const tasks = "/proc/" + std::to_string(hypervisor->Get().Pid()) + "/task";
    std::string threads;
    ASSERT_EQ(run({"/bin/sh", "-c", "ls " + tasks + " | wc -l"}, &threads), 0);
    EXPECT_LT(std::stoi(threads), 50) << threads;
    std::string const failed = "ReverseProxy ping failed to the URL " + unreachable + " in ";
    EXPECT_TRUE(hypervisor->Get().WaitForOutput(failed, 20000));
    EXPECT_TRUE(Alive());
    EXPECT_EQ(occurrences(Output(), failed), 1u);
}
