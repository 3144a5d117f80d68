// A node's start: what it announces in "createNode", what it holds back until "setId",
// every way its start can fail, and a start without hypervisor. Against the scripted
// test hypervisor, plus one check of the first bytes of the handshake from a raw socket.
#include "ZOKConnector.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKOutgoing.h"
#include "ZOKOutputs.h"
#include "ZOKSharedMemory.h"
#include "ZOKSocket.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"
#include "ZOKTls.h"
#include "ZOKUrlInfos.h"
#include "ZOKClock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <memory>
#include <optional>
#include <string>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Waits for the registration of one client. Clients are numbered from 1 in the order they connect
// to this hypervisor, and callers assert on the optional before reading it.
std::optional<HypervisorMessage> createNodeOf(TestHypervisor& hypervisor, int client)
{
    return hypervisor.WaitForMessage(
        [client](HypervisorMessage const& m) { return m.clientId == client && m.name == "createNode"; });
}

TEST(NodeStart, CreateNodeHoldsWhatTheNodeAnnounces)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context(hypervisor.Url());
    NodeSettings settings;
    settings.SetIdentifier("ident-1").SetTenant("ignored").SetConnectionType(ConnectionType::SharedMemory);
    // Port 0 asks the system for any free port, so the test can't collide with a port already in
    // use.
    settings.AddConnectionType(ConnectionType::Socket).SetSocketRange("0");
    // Writing the field directly bypasses SetTenant, which would have stored "ACME" itself. The
    // raw text thus reaches the node, and the normalised form seen below must come from the node's
    // own handling.
    settings.tenant = "acme-east";
    RecordingNode node("announcer", settings);
    ASSERT_EQ(S_OK, node.Launch(context));
    auto created = createNodeOf(hypervisor, 1);
    ASSERT_TRUE(created);
    JSON::JIStream json = created->Json();
    // HandshakeBytesOnTheWire expects the same number, so the two checks change together.
    EXPECT_EQ(427250623, json.ReadInteger("revision"));
    EXPECT_EQ("announcer", json.ReadStringView("pool").ToStd());
    EXPECT_EQ("ident-1", json.ReadStringView("identifier").ToStd());
    EXPECT_EQ("ACME", json.ReadStringView("tenant").ToStd());
    EXPECT_EQ("ACME", node.GetImpl()->GetSettings().tenant) << "kept in its normalised form";
    EXPECT_EQ(getUsername(), json.ReadStringView("user").ToStd());
    // The process id tells the hypervisor who connected; it is compared with this process because
    // the node runs inside the test.
    EXPECT_EQ(static_cast<int>(getpid()), json.ReadInteger("pid")) << "socket mode";
    // Values that were not set are left out of the message altogether, not sent as zero or false.
    EXPECT_FALSE(json.Exist("index"));
    EXPECT_FALSE(json.Exist("containerized"));
    // Both listeners open; "listen" is the first one's object alone.
    JSON::JIStream listen = json.ReadObject("listen");
    EXPECT_EQ(1, listen.ReadInteger("type"));
    EXPECT_EQ("listen!", listen.ReadStringView("_").ToStd());
    EXPECT_FALSE(node.GetImpl()->GetUrl(kConnectionShm).empty());
    EXPECT_FALSE(node.GetImpl()->GetUrl(kConnectionSocket).empty());
    // The connect callback runs after the hypervisor's answer arrives, independently of Launch
    // returning, so the count is waited for.
    EXPECT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
}

TEST(NodeStart, IndexFromTheEnvironment)
{
    struct Case {
        char const* value;
        std::optional<int> index;
    };
    // The value reads as pool name, colon, index, and counts only if the name is this node's pool,
    // "indexed". With "indexed:7x" the pool matches but the number is not clean, which gives index
    // 0, not no index. In "a:indexed:3" the name does not match.
    Case const cases[] = {
        {"indexed:7", 7},   {"indexed:7x", 0},   {"other:7", std::nullopt},
        {"indexed", std::nullopt}, {"a:indexed:3", std::nullopt}, {"", std::nullopt},
    };
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context(hypervisor.Url());
    // Each case launches a new node against the same hypervisor, so the client number rises by one
    // per case.
    int client = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        // Declared before the node, so the variable is set while the node is built and launched,
        // and restored only after the node is destroyed.
        ScopedEnv env("ZOK_NODE_INDEX", std::string(c.value));
        RecordingNode node("indexed");
        ASSERT_EQ(S_OK, node.Launch(context));
        auto created = createNodeOf(hypervisor, ++client);
        ASSERT_TRUE(created);
        JSON::JIStream json = created->Json();
        EXPECT_EQ(c.index.has_value(), json.Exist("index"));
        if (c.index) {
            EXPECT_EQ(*c.index, json.ReadInteger("index"));
        }
        // Having an index at all marks the node as launched for its pool, even when the index is
        // 0.
        EXPECT_EQ(c.index.has_value(), node.GetImpl()->IsLaunchedForPool());
    }
}

TEST(NodeStart, OutputsToTheHypervisorWaitForSetId)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    // Turns off the automatic "setId", so the test decides when the node gets its identifier.
    hypervisor.SetSetIdAnswer(nullptr);
    ContextImpl context(hypervisor.Url());
    RecordingNode node("held");
    NodeImpl& impl = *node.GetImpl();
    // Queued before the start: the registration still overtakes them.
    impl.SendToHypervisor(Message(R"({"_":"usage!","usage":"first"})"));
    ASSERT_EQ(S_OK, node.Launch(context));
    impl.SendToHypervisor(Message(R"({"_":"usage!","usage":"second"})"));
    ASSERT_TRUE(createNodeOf(hypervisor, 1));
    // Nothing signals that a message was held back, so the test allows time for a wrongly sent one
    // to arrive before looking.
    ZOK::sleep(100);
    // Reduces the traffic to one list that can be compared in order: a "usage!" message is shown
    // by its text, others by name, and "clientClosed" is skipped.
    auto names = [&] {
        std::vector<std::string> got;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(1))
            if (m.name != "clientClosed")
                got.push_back(m.name == "usage!" ? m.Json().ReadStringView("usage").ToString() : m.name);
        return got;
    };
    EXPECT_EQ((std::vector<std::string>{"createNode"}), names());
    EXPECT_EQ(0, node.hypervisorConnects.load());
    // A "setId" without a usable identifier is reported; the node goes on waiting.
    ErrorLog errors(context);
    // The identifiers are missing, a string, negative and too large. The last, 4294967301, is 2^32
    // + 5: cut to 32 bits it would become 5 and pass for a valid one.
    for (char const* bad : {R"({"_":"setId","uuid":"u"})", R"({"_":"setId","uuid":"u","id":"3"})",
                            R"({"_":"setId","uuid":"u","id":-4})", R"({"_":"setId","uuid":"u","id":4294967301})"}) {
        // The count is taken before sending, so the wait below ends on an error caused by this
        // message and not by an earlier one.
        size_t const before = errors.Texts().size();
        hypervisor.Send(1, 0, bad);
        ASSERT_TRUE(waitUntil([&] { return errors.Texts().size() > before; })) << bad;
        EXPECT_NE(std::string::npos, errors.Texts().back().find("received a setId without a usable identifier"));
    }
    EXPECT_EQ((std::vector<std::string>{"createNode"}), names());
    // The identifier stays at -1 until a usable "setId" arrives.
    EXPECT_EQ(-1, impl.GetNodeId());
    ASSERT_TRUE(hypervisor.SendSetId(1));
    // Waits until something has followed the two held messages; only the order of the first
    // entries is then compared, which shows that the queue is released first in, first out.
    EXPECT_TRUE(waitUntil([&] { return names().size() >= 4; }));
    auto got = names();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ("first", got[1]);
    EXPECT_EQ("second", got[2]);
    EXPECT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    EXPECT_EQ(1, impl.GetNodeId());
    // A second "setId" renames the node without calling the callback again.
    JSON::JOStream again = hypervisor.SetIdFor(1);
    again.Add("id", 5);
    hypervisor.Send(1, 0, again.ToString());
    EXPECT_TRUE(waitUntil([&] { return impl.GetNodeId() == 5; }));
    // Leaves time for a second callback to show up, since its absence can't be waited for.
    ZOK::sleep(50);
    EXPECT_EQ(1, node.hypervisorConnects.load());
}

TEST(NodeStart, AnswerThatNeverComesLeavesTheNodePendingWithoutSpinning)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    hypervisor.SetSetIdAnswer(nullptr);
    ContextImpl context(hypervisor.Url());
    RecordingNode node("pending");
    // Launch succeeds once the link is up and does not wait for "setId"; the node is then started
    // but not yet connected from its callback's point of view.
    ASSERT_EQ(S_OK, node.Launch(context));
    ASSERT_TRUE(createNodeOf(hypervisor, 1));
    // std::clock measures processor time, not elapsed time. Sleeping for 500 ms costs almost
    // nothing, while a thread polling without pause would use about 0.5 s and exceed the limit of
    // 0.4.
    std::clock_t const before = std::clock();
    ZOK::sleep(500);
    std::clock_t const spent = std::clock() - before;
    EXPECT_EQ(0, node.hypervisorConnects.load());
    EXPECT_FALSE(node.IsStopped());
    // Far below a busy core (the whole test process counts); only a gross spin fails.
    EXPECT_LT(double(spent) / CLOCKS_PER_SEC, 0.4);
}

// The first bytes of the handshake, read from a raw socket: the probe, then a frame of
// one type-0 text that is the registration.
TEST(NodeStart, HandshakeBytesOnTheWire)
{
    // A bare listener takes the hypervisor's place, so the test reads and answers the bytes
    // itself.
    TestListener listener;
    ContextImpl context("127.0.0.1:" + std::to_string(listener.Port()));
    RecordingNode node("raw");
    Result rc = E_FAIL;
    // Launch needs its probe answered by the other end, which is this thread, so it runs on a
    // second one. The result is read only after the join, which also makes the access free of a
    // race.
    std::thread launch([&] { rc = node.Launch(context); });
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    Socket socket(fd, nullptr);
    std::string probe = receiveAll(socket, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(kPingProbe), 6), probe);
    ASSERT_TRUE(socket.FullSend(kPingAnswer, sizeof kPingAnswer));
    launch.join();
    ASSERT_EQ(S_OK, rc);
    std::string head = receiveAll(socket, 2);
    ASSERT_EQ(2u, head.size());
    // The head follows the WebSocket frame layout: 0x82 is a final binary frame, and the next byte
    // holds the length.
    EXPECT_EQ(0x82, static_cast<unsigned char>(head[0]));
    size_t length = static_cast<unsigned char>(head[1]);
    // A length of 126 means that the real one follows in two bytes, high byte first: 0x01 0x2C
    // would give 1 * 256 + 44 = 300.
    if (length == 126) {
        std::string more = receiveAll(socket, 2);
        ASSERT_EQ(2u, more.size());
        length = size_t(static_cast<unsigned char>(more[0])) << 8 | static_cast<unsigned char>(more[1]);
    }
    std::string body = receiveAll(socket, length);
    ASSERT_EQ(length, body.size());
    EXPECT_EQ(0, body[0]) << "a one-byte header of a plain text message";
    JSON::JIStream json;
    // The header byte is skipped, so the JSON starts at offset 1 and is one byte shorter than the
    // body.
    ASSERT_TRUE(json.Parse(StringView(body.data() + 1, body.size() - 1)));
    EXPECT_EQ("createNode", commandName(json).ToStd());
    EXPECT_EQ("raw", json.ReadStringView("pool").ToStd());
    EXPECT_EQ(427250623, json.ReadInteger("revision"));
}

// ---- start failures

struct FailureCase {
    // Shown with a failed expectation, to tell which case it came from.
    char const* name;
    std::function<std::string(std::string const& pool)> run; // the texts published, joined
    std::string expected;                                    // the pool name stands for %
};

// Launches a node that is expected to fail and returns what was logged, one text per line. The log
// is attached before the node exists, so errors from its construction are caught too.
std::string published(ContextImpl& context, NodeSettings const& settings, std::string const& pool)
{
    ErrorLog errors(context);
    RecordingNode node(pool.c_str(), settings);
    EXPECT_EQ(E_FAIL, node.Launch(context));
    std::string all;
    // Whatever precedes the message is cut off together with the marker, whose length is 7: "abc
    // ERROR: Failed" becomes "Failed". A text without the marker is kept whole.
    for (std::string const& text : errors.Texts())
        all += text.substr(text.find("ERROR: ") == std::string::npos ? 0 : text.find("ERROR: ") + 7) + "\n";
    return all;
}

TEST(NodeStart, EveryStartFailureText)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    // Holds its port for the whole test, so a range made of that one port has nothing free to
    // offer.
    TestListener busy(false);
    std::string const busyPort = std::to_string(busy.Port());
    unsigned takenKey = 0;
    // Must stay alive while the cases run: it occupies the key that the last case gives its node
    // as seed.
    std::unique_ptr<ShmConnector> taken(ShmConnector::Create(takenKey));
    ASSERT_TRUE(taken);
    FailureCase const cases[] = {
        {"no hypervisor",
         [](std::string const& pool) {
             // With an empty address and the port variable removed there is nothing to connect to,
             // which the message shows as port -1.
             ScopedEnv env("ZOK_HYPERVISOR_PORT", std::nullopt);
             ContextImpl context{std::string()};
             return published(context, NodeSettings(), pool);
         },
         "A node from pool '%' can't start. No Hypervisor was found listening on 127.0.0.1:-1\n"},
        {"no web hypervisor through a proxy",
         [](std::string const& pool) {
             ContextImpl context("ws://127.0.0.1:1", nullptr);
             NodeSettings settings;
             settings.SetProxyUrl("http://127.0.0.1:1");
             return published(context, settings, pool);
         },
         "A node from pool '%' can't start. No Hypervisor was found listening on ws://127.0.0.1:1 through proxy "
         "http://127.0.0.1:1\n"},
        {"no free socket port",
         [&](std::string const& pool) {
             // This context points at the running hypervisor, so the connection works and the
             // failure has to come from opening the listener.
             ContextImpl context(hypervisor.Url());
             NodeSettings settings;
             settings.SetSocketRange(busyPort.c_str());
             return published(context, settings, pool);
         },
         "A node from pool '%' can't start. Cannot listen on any port within the range \"" + busyPort + "\"\n"},
        {"no free web socket port",
         [&](std::string const& pool) {
             ContextImpl context(hypervisor.Url());
             NodeSettings settings;
             settings.SetWebSocketRange(busyPort.c_str());
             return published(context, settings, pool);
         },
         "A node from pool '%' can't start. Cannot listen on any websocket port within the range \"" + busyPort +
             "\"\n"},
        {"in-process before an identifier",
         [&](std::string const& pool) {
             ContextImpl context(hypervisor.Url());
             NodeSettings settings;
             // Setting the type, not adding it, makes this the sole connection requested, so no
             // other listener can cause the failure.
             settings.SetConnectionType(ConnectionType::InProcess);
             return published(context, settings, pool);
         },
         "Failed to create ctx connection\n"},
        {"shared memory seed taken",
         [&](std::string const& pool) {
             ContextImpl context(hypervisor.Url());
             NodeSettings settings;
             settings.SetConnectionType(ConnectionType::SharedMemory).SetShmSeed(takenKey);
             return published(context, settings, pool);
         },
         "Failed to create shm connection\n"},
    };
    for (FailureCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the array makes the pool name unique, "failing0", "failing1" and
        // so on, so a text from another case can't match.
        std::string const pool = std::string("failing") + std::to_string(&c - cases);
        std::string expected = c.expected;
        // Some messages don't mention the pool and have no placeholder; those are compared
        // unchanged.
        if (size_t at = expected.find('%'); at != std::string::npos)
            expected.replace(at, 1, pool);
        EXPECT_EQ(expected, c.run(pool));
    }
}

// TLS whose libraries cannot be found, in a process of its own (the TLS layer loads once).
int tlsMissingChild()
{
    // The paths must be set before anything uses TLS, because the libraries are loaded once and
    // later changes would come too late. The https address is what makes the context need them.
    details::sslUseLibraries("/nonexistent/libcrypto-missing.so", "/nonexistent/libssl-missing.so");
    ContextImpl context("https://127.0.0.1:1");
    std::string texts = published(context, NodeSettings(), "secure");
    std::printf("texts=%s", texts.c_str());
    return 0;
}
// The parent test passes this same name to runChild, so the two strings must stay identical.
ChildRole const tlsMissing("node-start-tls-missing", tlsMissingChild);

// Listeners whose certificate is unusable, in a process of its own (a certificate loads
// once per process): the listener's detail is logged, the start publishes its failure.
int badCertificateChild()
{
    TestHypervisor hypervisor;
    if (!hypervisor.Listening())
        return 2;
    // One run per listener type; the order here is the order of the two lines the parent test
    // compares.
    for (ConnectionType type : {ConnectionType::Socket, ConnectionType::WebSocket}) {
        ContextImpl context(hypervisor.Url());
        NodeSettings settings;
        settings.SetConnectionType(type).SetCertificate("/nonexistent/cert.pem").SetPrivateKey("/nonexistent/key.pem");
        std::printf("texts=%s", published(context, settings, "certified").c_str());
    }
    return 0;
}
ChildRole const badCertificate("node-start-bad-certificate", badCertificateChild);

TEST(NodeStart, ListenersThatFailWithAnUnusableCertificate)
{
    ChildResult child = runChild("node-start-bad-certificate");
    ASSERT_TRUE(child.started);
    EXPECT_EQ(0, child.exitCode) << child.output;
    // The child prints no newline of its own: each line ends with the one that published()
    // appends.
    EXPECT_EQ("texts=Failed to create socket connection\ntexts=Failed to create websocket connection\n", child.output);
}

TEST(NodeStart, TlsLibrariesThatCannotLoad)
{
    // Started in a fresh process, so TLS used by other tests can't have loaded the libraries
    // already.
    ChildResult child = runChild("node-start-tls-missing");
    ASSERT_TRUE(child.started);
    EXPECT_EQ(0, child.exitCode) << child.output;
    EXPECT_EQ("texts=A node from pool 'secure' can't start. ZOKSSL/ZOKCrypto librairies can't be loaded\n",
              child.output);
}

// ---- the test harness's export file, read once per process: in processes of their own

int exportChild()
{
    NoHypervisorContextImpl context;
    NodeSettings settings;
    // The first call replaces the selection and the later ones extend it; a second
    // SetConnectionType would drop shared memory.
    settings.SetConnectionType(ConnectionType::SharedMemory).AddConnectionType(ConnectionType::Socket);
    settings.AddConnectionType(ConnectionType::WebSocket).SetSocketRange("0").SetWebSocketRange("0").SetOnlyLocal();
    RecordingNode node("exported", settings);
    if (failed(node.Launch(context)))
        return 2;
    // The parent looks these lines up by the key before '=', so the names "shm", "socket" and
    // "web" are part of the contract between the two processes.
    std::printf("shm=%s\nsocket=%s\nweb=%s\n", node.GetImpl()->GetUrl(kConnectionShm).c_str(),
                node.GetImpl()->GetUrl(kConnectionSocket).c_str(), node.GetImpl()->GetUrl(kConnectionWeb).c_str());
    return 0;
}
ChildRole const exporting("node-start-export", exportChild);

TEST(NodeStart, ListenersExportTheirUrlsForTheTestHarness)
{
    TempFolder folder;
    // The folder and the seed reach the child through its environment; together they give the path
    // read below, the seed 77 becoming part of the name "zokrun77.sh".
    ChildResult child = runChild("node-start-export", {{"PRW_ZNT_TMP", folder.Path()}, {"ZOKRUN_DETACH_SEED", "77"}});
    ASSERT_TRUE(child.started);
    ASSERT_EQ(0, child.exitCode) << child.output;
    auto values = child.Values();
    VEXUnicodeString text;
    ASSERT_TRUE(readFile((folder / "zokrun77.sh").c_str(), text));
    std::string const lines = toStd(text);
    // The ports are picked at run time, so the file can't be compared with fixed text. It is
    // checked against the addresses the child reported, in the order shared memory, socket, web
    // socket.
    EXPECT_EQ("export ZOK_NODE_SHM_URL='" + values["shm"] + "'\nexport ZOK_NODE_SOCKET_URL='" + values["socket"] +
                  "'\nexport ZOK_NODE_WEB_URL='" + values["web"] + "'\n",
              lines);
    // Without a seed nothing is written.
    TempFolder other;
    // The seed is explicitly absent for this child, so a value set in the surrounding environment
    // doesn't decide the outcome.
    ChildResult unseeded = runChild("node-start-export", {{"PRW_ZNT_TMP", other.Path()}, {"ZOKRUN_DETACH_SEED", std::nullopt}});
    ASSERT_EQ(0, unseeded.exitCode) << unseeded.output;
    VEXUnicodeString none;
    EXPECT_FALSE(readFile((other / "zokrun.sh").c_str(), none));
}

// ---- without hypervisor

TEST(NodeStart, WithoutHypervisorTheCallbackRunsAtStartBeforeTheListeners)
{
    NoHypervisorContextImpl context;
    NodeSettings settings;
    settings.SetConnectionType(ConnectionType::Socket).SetSocketRange("0");
    RecordingNode node("alone", settings);
    // A starting value that is no address tells a callback that never ran from one that saw an
    // empty URL.
    std::string urlSeen = "unset";
    std::thread::id threadSeen;
    // The callback only records what it sees. It runs inside Launch on this thread, so the
    // variables need no lock and are complete when Launch returns.
    node.onHypervisorConnect = [&] {
        urlSeen = node.GetImpl()->GetUrl(kConnectionSocket);
        threadSeen = std::this_thread::get_id();
    };
    ASSERT_EQ(S_OK, node.Launch(context));
    EXPECT_EQ(1, node.hypervisorConnects.load());
    EXPECT_EQ("", urlSeen) << "before the listeners open";
    EXPECT_EQ(std::this_thread::get_id(), threadSeen) << "on the launching thread";
    EXPECT_GT(node.GetImpl()->GetNodeId(), 0) << "a criterion's unique id";
    EXPECT_FALSE(node.GetImpl()->GetUrl(kConnectionSocket).empty());
    // Without a hypervisor no one would ever drain the queue, so messages meant for it must not be
    // stored at all.
    EXPECT_EQ(0u, node.GetImpl()->GetEngine().GetOutputs().Size()) << "nothing queued for a hypervisor";
}

TEST(NodeStart, StopOfAStoppedNodeSendsNothing)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context(hypervisor.Url());
    RecordingNode node("stopping");
    ASSERT_EQ(S_OK, node.Launch(context));
    // The node has to be registered before it stops, otherwise the test would cover an interrupted
    // start.
    ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    EXPECT_EQ(S_OK, node.Stop());
    // S_FALSE is still a success code; it says that the node was already stopped and there was
    // nothing to do.
    EXPECT_EQ(S_FALSE, node.Stop());
    node.Finish();
    auto removed = [&] {
        // The comparison adds 1 for a match and 0 otherwise.
        size_t count = 0;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(1))
            count += m.name == "clientRemoved";
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return removed() >= 1; }));
    // The first notice has arrived by now; the pause gives a duplicate time to follow, so the
    // exact count of one means something.
    ZOK::sleep(50);
    EXPECT_EQ(1u, removed());
}

TEST(NodeStart, ReservedPoolNamesLeaveTheNodeStopped)
{
    NoHypervisorContextImpl context;
    for (char const* pool : {"", "zok.local.thing"}) {
        SCOPED_TRACE(pool);
        RecordingNode node(pool);
        // The name is judged when the node is built, so the node is stopped before Launch is even
        // called.
        EXPECT_TRUE(node.IsStopped());
        EXPECT_EQ(E_FAIL, node.Launch(context));
        NodePool handle;
        // Connecting to a pool applies the same rule to its name as launching a node does.
        EXPECT_EQ(E_FAIL, node.Connect(pool, handle));
    }
}

} // namespace

TEST(NodeStart, ANodeWhoseHypervisorGoesAwayStops)
{
    // Held by pointer so that it can be destroyed in the middle of the test while the context and
    // the node live on.
    auto hypervisor = std::make_unique<TestHypervisor>();
    ASSERT_TRUE(hypervisor->Listening());
    ContextImpl context(hypervisor->Url());
    ErrorLog errors(context);
    RecordingNode node("orphan");
    ASSERT_EQ(S_OK, node.Launch(context));
    // The link must be established first; losing the hypervisor earlier would be a failed start
    // and not a lost connection.
    ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    // The engine's notice of the closed link comes under the link's identity.
    hypervisor.reset();
    // Nobody calls Stop here: the node reaches this state by itself once it notices that the link
    // has closed.
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }));
    // The notice must be accepted as coming from the hypervisor's link; if its sender were not
    // recognised, it would be reported as an invalid message.
    EXPECT_FALSE(errors.Contains("invalid message"));
    node.Finish();
}
