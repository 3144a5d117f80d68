// The node registry of a real hypervisor on a free loopback port: nodes of the runtime
// register, select a peer of a pool and exchange a request and its answer over each kind
// of channel the brokering picks, leave and are announced to their peers; requests made
// before any node of their pool waits, served oldest first; the queue limit and every
// refusal reason; duplicate identifiers and second declarations refused; each request's
// select trace and the registry's own log events; the hypervisor's stop told to its nodes.
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHeader.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSelectTracer.h"
#include "ZOKSendOptions.h"
#include "ZOKStopOptions.h"
#include "ZOKTestGraph.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLogEntries.h"
#include "ZOKTestNode.h"
#include "ZOKTestRawNode.h"
#include "ZOKTestWait.h"
#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// How selections ended, across all requesters: "<uniqueId> resolved <local id>" or
// "<uniqueId> <reason>", in order; and how many were told they wait.
struct SelectLog {
    std::mutex mutex;
    std::vector<std::string> events;
    int traced = 0;
    int pending = 0;

    void Push(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    int Traced()
    {
        std::lock_guard lock(mutex);
        return traced;
    }
    int Pending()
    {
        std::lock_guard lock(mutex);
        return pending;
    }
};

class LoggedTrace : public SelectTracer {
public:
    LoggedTrace(std::shared_ptr<SelectLog> log, int uniqueId) : log_(std::move(log)), uniqueId_(uniqueId) {}
    void SelectPending() override
    {
        std::lock_guard lock(log_->mutex);
        ++log_->pending;
    }
    void SelectResolved(std::string const&, int localId) override
    {
        log_->Push(std::to_string(uniqueId_) + " resolved " + std::to_string(localId));
    }
    void SelectUnresolved(char const* reason) override { log_->Push(std::to_string(uniqueId_) + " " + reason); }

private:
    std::shared_ptr<SelectLog> log_;
    int uniqueId_;
};

// A hypervisor embedded in the test, listening on the first free port of its socket
// range (and on a web socket when asked), its node listeners given ranges of their own;
// its selections traced into log, or by its own select traces when asked.
class NodesGrid {
public:
    explicit NodesGrid(std::function<void(ContextOptions&)> const& configure = nullptr, bool webSocket = false,
                  std::function<void(HypervisorSettingsImpl&)> const& tune = nullptr, bool ownTraces = false)
        : host_("127.0.0.1:-1")
    {
        host_.RegisterErrors([this](StringView const&, StringView const& message) {
            std::lock_guard lock(mutex_);
            published_.push_back(message.ToString());
        });
        auto* options = new ContextOptions;
        if (configure)
            configure(*options);
        host_.SetOptions(options);
        settings_ = new HypervisorSettingsImpl();
        settings_->socketRange = "43000-43999";
        settings_->webSocketRange = "44000-44999";
        if (tune)
            tune(*settings_);
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        if (!hypervisor_->IsUsable())
            return;
        log = std::make_shared<SelectLog>();
        if (!ownTraces)
            hypervisor_->GetInterpreter()->SetSelectTraceFactory(
                [log = log](GraphNode const&, std::string const&, Criterion const& criterion) {
                    {
                        std::lock_guard lock(log->mutex);
                        ++log->traced;
                    }
                    return std::make_shared<LoggedTrace>(log, Constraint::UniqueId(criterion));
                });
        if (webSocket && failed(hypervisor_->ListenOnWebSocket(webPort)))
            return;
        started_ = hypervisor_->Start(port) == 0;
    }
    ~NodesGrid()
    {
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        hypervisor_.reset();
        settings_->Release();
    }

    bool Started() const { return started_; }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port); }
    std::string WebUrl() const { return "ws://127.0.0.1:" + std::to_string(webPort); }
    bool Saw(std::string const& text)
    {
        std::lock_guard lock(mutex_);
        return std::find(published_.begin(), published_.end(), text) != published_.end();
    }
    bool SawPrefix(std::string const& prefix)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(published_.begin(), published_.end(),
                           [&](std::string const& text) { return text.rfind(prefix, 0) == 0; });
    }
    // The local tool's status answer.
    std::string Graph()
    {
        HypervisorTool tool(port);
        return tool.Ask(R"({"_":"graph"})");
    }
    // The status's node entries, each as "<pool>:<id>".
    std::vector<std::string> Nodes()
    {
        JSON::JIStream graph;
        std::vector<std::string> names;
        if (!graph.Parse(StringView(Graph())))
            return names;
        for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
            names.push_back(node.ReadStringView("pool").ToString() + ":" + std::to_string(node.ReadInteger("id")));
        return names;
    }

    int port = -1;
    int webPort = -1;
    std::shared_ptr<SelectLog> log;

private:
    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<std::string> published_;
};

SendOptions waitFor(int ms) { return SendOptions(ms, Interruption::none, TraceContext::none); }

bool contains(std::vector<std::string> const& list, std::string const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct RoadCase {
    char const* name;
    char const* channel; // as the status names it
    bool shm;            // the hypervisor allows no in-process channel
    bool socket;         // it forces sockets
    bool webSocket;      // the requester joins through the hypervisor's web socket
};

void PrintTo(RoadCase const& c, std::ostream* os) { *os << c.name; }

class RegistryRoad : public ::testing::TestWithParam<RoadCase> {};

// A requester that answers nothing, registered with the hypervisor and holding the pool named.
void launchRequester(RecordingNode& requester, ContextImpl& nodes, char const* poolName, NodePool& pool)
{
    requester.onText = [](StringView const&, Channel&) { return S_OK; };
    ASSERT_EQ(S_OK, requester.Launch(nodes));
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() == 1; }));
    ASSERT_EQ(S_OK, requester.Connect(poolName, pool));
}

} // namespace

TEST_P(RegistryRoad, TwoNodesRegisterSelectExchangeAndLeave)
{
    RoadCase const c = GetParam();
    NodesGrid grid([&](ContextOptions& options) {
        options.allowLocalConnection = !c.shm;
        options.forceSocketConnection = c.socket;
    },
              c.webSocket);
    ASSERT_TRUE(grid.Started());
    ContextImpl nodes(grid.Url());
    std::unique_ptr<ContextImpl> webNodes;
    if (c.webSocket)
        webNodes = std::make_unique<ContextImpl>(grid.WebUrl(), ContextImpl::TicketCallback());
    RecordingNode server("servers");
    RecordingNode requester("requesters");
    requester.onText = [](StringView const&, Channel&) { return S_OK; };
    ASSERT_EQ(S_OK, server.Launch(nodes));
    ASSERT_TRUE(waitUntil([&] { return server.hypervisorConnects.load() == 1; }));
    ASSERT_EQ(S_OK, requester.Launch(webNodes ? *webNodes : nodes));
    ASSERT_TRUE(waitUntil([&] { return requester.hypervisorConnects.load() == 1; }));
    // Nothing else took a number: 1 and 2, in the order they came.
    std::vector<std::string> registered = grid.Nodes();
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, (std::vector<std::string>{"requesters:2", "servers:1"}));

    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_EQ(S_OK, requester.SendTextAndWait(id, Message("hello"), waitFor(5000)));
    EXPECT_TRUE(contains(requester.Texts(), "echo:hello"));
    EXPECT_TRUE(waitUntil([&] { return server.nodeConnects.load() == 1; }));

    // The status shows both nodes and the channel between them.
    std::string const graph = grid.Graph();
    EXPECT_NE(graph.find(std::string(R"("type":")") + c.channel + "\""), std::string::npos) << graph;

    // The requester leaves: the registry forgets it and the server is told.
    requester.Finish();
    EXPECT_TRUE(waitUntil([&] { return server.nodeDisconnects.load() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return grid.Nodes() == std::vector<std::string>{"servers:1"}; })) << grid.Graph();
    server.Finish();
    EXPECT_TRUE(waitUntil([&] { return grid.Nodes().empty(); })) << grid.Graph();
    EXPECT_FALSE(grid.Graph().empty()) << "still serving";
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RegistryRoad,
                         ::testing::Values(RoadCase{"InProcess", "shared buffer", false, false, false},
                                           RoadCase{"SharedMemory", "shared memory", true, false, false},
                                           RoadCase{"Socket", "socket", false, true, false},
                                           RoadCase{"WebSocket", "web socket", false, false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(NodeRegistry, ASelectionIsBrokeredWithListenConnectAndId)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    // Two processes of this host: shared memory, the selected node listening.
    RawNode server(grid.port, "servers", "", 5001);
    RawNode asker(grid.port, "askers", "", 5002);
    ASSERT_TRUE(asker.Ask("servers", 9));
    JSON::JIStream listen;
    ASSERT_TRUE(listen.Parse(StringView(server.tool.ReadText())));
    EXPECT_EQ(listen.ReadStringView("_").ToString(), "listen?");
    EXPECT_EQ(listen.ReadInteger("type"), 1);
    JSON::JIStream id;
    ASSERT_TRUE(id.Parse(StringView(asker.tool.ReadText())));
    EXPECT_EQ(id.ReadStringView("_").ToString(), "id!");
    EXPECT_EQ(id.ReadStringView("pool").ToString(), "servers");
    EXPECT_EQ(id.ReadInteger("id"), server.id);
    EXPECT_EQ(id.ReadInteger("uniqueId"), 9);
    ASSERT_TRUE(server.tool.Say(R"({"_":"listen!","type":1,"shm":777})"));
    JSON::JIStream connect;
    ASSERT_TRUE(connect.Parse(StringView(asker.tool.ReadText())));
    EXPECT_EQ(connect.ReadStringView("_").ToString(), "connect!");
    EXPECT_EQ(connect.ReadInteger("type"), 1);
    EXPECT_EQ(connect.ReadUnsigned("shm"), 777u);
    EXPECT_EQ(connect.ReadInteger("id"), server.id);
    EXPECT_EQ(connect.ReadStringView("pool").ToString(), "servers");
    // The connection made, the asker leaves: the server hears it.
    JSON::JOStream made;
    made.Add("_", "id!");
    made.Add("hypervisorId", 0);
    made.Add("id", server.id);
    ASSERT_TRUE(asker.tool.Say(made.ToString()));
    ASSERT_TRUE(asker.tool.Say(R"({"_":"clientRemoved"})"));
    std::string removed;
    ASSERT_TRUE(server.Hears("clientRemoved", removed));
    EXPECT_NE(removed.find(R"("id":)" + std::to_string(asker.id)), std::string::npos) << removed;
}

TEST(NodeRegistry, ThePeersOfANodeThatLeavesAreTold)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    ContextImpl nodes(grid.Url());
    RecordingNode server("servers");
    RecordingNode requester("requesters");
    requester.onText = [](StringView const&, Channel&) { return S_OK; };
    ASSERT_EQ(S_OK, server.Launch(nodes));
    ASSERT_EQ(S_OK, requester.Launch(nodes));
    ASSERT_TRUE(waitUntil([&] { return grid.Nodes().size() == 2; }));
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    server.Finish();
    // "clientRemoved" closes the requester's handle on the server.
    EXPECT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdClosed; }));
    EXPECT_TRUE(waitUntil([&] { return grid.Nodes().size() == 1; })) << grid.Graph();
    // A new server is selected afresh.
    RecordingNode again("servers");
    ASSERT_EQ(S_OK, again.Launch(nodes));
    NodeId next;
    ASSERT_EQ(S_OK, pool.Select(next, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return next.GetStatus() == kNodeIdConnected; }));
    EXPECT_EQ(S_OK, requester.SendTextAndWait(next, Message("again"), waitFor(5000)));
    EXPECT_TRUE(contains(requester.Texts(), "echo:again"));
}

TEST(NodeRegistry, AClosedConnectionLeavesTheRegistry)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    {
        RawNode raw(grid.port, "raws");
        ASSERT_EQ(raw.id, 1) << raw.setId;
        EXPECT_EQ(grid.Nodes(), std::vector<std::string>{"raws:1"});
    }
    // No "clientRemoved": the engine's "clientClosed" alone takes it out.
    EXPECT_TRUE(waitUntil([&] { return grid.Nodes().empty(); }));
    // The numbers only grow.
    RawNode next(grid.port, "raws");
    EXPECT_EQ(next.id, 2) << next.setId;
}

TEST(NodeRegistry, SetIdAnswersWithTheIdentifierGivenAndTheHypervisorsUuid)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode raw(grid.port, "raws");
    JSON::JIStream answer;
    ASSERT_TRUE(answer.Parse(StringView(raw.setId))) << raw.setId;
    EXPECT_EQ(answer.ReadStringView("_").ToString(), "setId");
    EXPECT_EQ(answer.ReadInteger("hypervisorId"), 0);
    EXPECT_EQ(answer.ReadInteger("id"), 1);
    EXPECT_FALSE(answer.ReadStringView("uuid").ToString().empty());
    EXPECT_FALSE(answer.ReadBoolean("usage"));
    EXPECT_FALSE(answer.ReadBoolean("monitor"));
}

TEST(NodeRegistry, DuplicateIdentifiersAndSecondDeclarationsAreRefused)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode first(grid.port, "p", "x");
    ASSERT_EQ(first.id, 1);
    RawNode second(grid.port, "p", "x");
    EXPECT_EQ(second.setId, "") << "refused and closed";
    EXPECT_TRUE(waitUntil([&] { return grid.Saw("A node with this identifier already exists in the pool 'p': x"); }));
    // Empty identifiers never conflict, and another pool may use the same one.
    RawNode anonymous(grid.port, "p");
    RawNode elsewhere(grid.port, "q", "x");
    EXPECT_EQ(anonymous.id, 2);
    EXPECT_EQ(elsewhere.id, 3);
    // A second "createNode" from a registered client: refused, reported, not renumbered.
    JSON::JOStream again;
    again.Add("_", "createNode");
    again.Add("pool", "other");
    ASSERT_TRUE(first.tool.Say(again.ToString()));
    EXPECT_TRUE(waitUntil([&] { return grid.Saw("The hypervisor rejects the message: createNode"); }));
    std::vector<std::string> registered = grid.Nodes();
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, (std::vector<std::string>{"p:1", "p:2", "q:3"}));
    // An empty pool is no node.
    RawNode noPool(grid.port, "");
    EXPECT_EQ(noPool.setId, "");
    // An identifier is free again once its node has left.
    {
        RawNode held(grid.port, "r", "y");
        ASSERT_GT(held.id, 0) << held.setId;
    }
    ASSERT_TRUE(waitUntil([&] {
        std::vector<std::string> const now = grid.Nodes();
        return std::none_of(now.begin(), now.end(), [](std::string const& n) { return n.rfind("r:", 0) == 0; });
    }));
    RawNode successor(grid.port, "r", "y");
    EXPECT_GT(successor.id, 0) << successor.setId;
}

TEST(NodeRegistry, APeerCannotRenameItselfAtTheHypervisor)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    auto first = std::make_unique<RawNode>(grid.port, "p");
    RawNode second(grid.port, "p");
    ASSERT_EQ(second.id, 2);
    // The number the next node gets: held by no one yet.
    ASSERT_TRUE(first->tool.Write(frame(std::string(1, char(kMessagePeerCommand)) +
                                        R"({"_":"setPool","pool":"p","hypervisorId":0,"id":3})")));
    EXPECT_TRUE(waitUntil([&] { return grid.SawPrefix("The hypervisor received an invalid message: "); }));
    RawNode third(grid.port, "p");
    EXPECT_EQ(third.id, 3);
    std::vector<std::string> registered = grid.Nodes();
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, (std::vector<std::string>{"p:1", "p:2", "p:3"}));
    // Its record is still found under its own number when it goes.
    first.reset();
    EXPECT_TRUE(waitUntil([&] {
        std::vector<std::string> left = grid.Nodes();
        std::sort(left.begin(), left.end());
        return left == std::vector<std::string>{"p:2", "p:3"};
    }));
}

TEST(NodeRegistry, RequestsWaitForTheirPoolAndAreServedOldestFirst)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode one(grid.port, "askers");
    RawNode two(grid.port, "askers");
    RawNode three(grid.port, "askers");
    ASSERT_EQ(three.id, 3);
    // The last registered asks first: registry order is not the order of the requests.
    RawNode* order[] = {&three, &one, &two};
    int uniqueId = 100;
    for (RawNode* asker : order) {
        ASSERT_TRUE(asker->Ask("late", ++uniqueId));
        int const traced = uniqueId - 100;
        ASSERT_TRUE(waitUntil([&] { return grid.log->Traced() == traced; }));
        ZOK::sleep(5);
    }
    EXPECT_TRUE(grid.log->Events().empty()) << "pending, not refused";
    EXPECT_TRUE(waitUntil([&] { return grid.log->Pending() == 3; })) << grid.log->Pending();
    RawNode server(grid.port, "late");
    ASSERT_EQ(server.id, 4);
    ASSERT_TRUE(waitUntil([&] { return grid.log->Events().size() == 3; }));
    EXPECT_EQ(grid.log->Events(), (std::vector<std::string>{"101 resolved 4", "102 resolved 4", "103 resolved 4"}));
}

TEST(NodeRegistry, EachRefusalReason)
{
    struct Case {
        char const* pool;
        bool web; // asked by a web client
        char const* criterion;
        char const* reason;
    };
    Case const cases[] = {
        {"nobody", false, R"("timeout":-1,"noProcess":true)", "no process creation"},
        {"nobody", false, R"("timeout":-1,"noQueuing":true)", "no queueing"},
        {"nobody", false, R"("timeout":-1,"noQueuing":true,"noProcess":true)", "no process creation"},
        // May queue, but not wait at all.
        {"nobody", false, R"("timeout":0)", "grid full"},
        // A pool kept from web clients.
        {"guarded", true, R"("timeout":-1)", "no websocket"},
    };
    NodesGrid grid(nullptr, true, [](HypervisorSettingsImpl& settings) {
        PoolLimits limits;
        limits.noWebSocket = true;
        settings.autoScalingPools.emplace("guarded", poolResource(limits));
    });
    ASSERT_TRUE(grid.Started());
    RawNode asker(grid.port, "askers");
    RawNode webAsker(grid.webPort, "webAskers", "", 0, true);
    ASSERT_GT(webAsker.id, 0) << webAsker.setId;
    int uniqueId = 0;
    for (Case const& c : cases) {
        ++uniqueId;
        RawNode& from = c.web ? webAsker : asker;
        ASSERT_TRUE(from.Ask(c.pool, uniqueId, c.criterion));
        std::string const expected = std::to_string(uniqueId) + " " + c.reason;
        EXPECT_TRUE(waitUntil([&] { return contains(grid.log->Events(), expected); })) << expected;
        // The requester hears its selection ended.
        std::string const ended = from.tool.ReadText();
        EXPECT_NE(ended.find(R"("status":2)"), std::string::npos) << ended;
        EXPECT_NE(ended.find(R"("uniqueId":)" + std::to_string(uniqueId)), std::string::npos) << ended;
    }
    EXPECT_EQ(grid.log->Pending(), 0) << "a refused request never waited";
}

TEST(NodeRegistry, TheRequestAfterTheQueueLimitIsRefusedWithGridFull)
{
    int constexpr kLimit = 50000;
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode asker(grid.port, "askers");
    std::string batch;
    for (int i = 1; i <= kLimit + 1; ++i) {
        // Spread over pools: no pool has a node, each keeps its own list.
        batch += textFrame(R"({"_":"id?","pool":"nobody)" + std::to_string(i % 100) + R"(","uniqueId":)" +
                           std::to_string(i) + R"(,"policy":0,"timeout":-1})");
        if (batch.size() > (1 << 20) || i == kLimit + 1) {
            ASSERT_TRUE(asker.tool.Write(batch));
            batch.clear();
        }
    }
    ASSERT_TRUE(waitUntil([&] { return grid.log->Traced() == kLimit + 1; }, 60000));
    ASSERT_TRUE(waitUntil([&] { return !grid.log->Events().empty(); }));
    EXPECT_EQ(grid.log->Events(), std::vector<std::string>{std::to_string(kLimit + 1) + " grid full"});
    EXPECT_EQ(grid.log->Pending(), kLimit);
}

TEST(NodeRegistry, AWaitingRequestEndsWithItsTimeoutAndIsOtherwiseServedLater)
{
    NodesGrid grid(nullptr, false, [](HypervisorSettingsImpl& settings) { settings.loopPeriodInSeconds = 0.1; });
    ASSERT_TRUE(grid.Started());
    RawNode asker(grid.port, "askers");
    ASSERT_TRUE(asker.Ask("nobody", 1, R"("timeout":1)"));
    ASSERT_TRUE(asker.Ask("later", 2, R"("timeout":-1)"));
    EXPECT_TRUE(waitUntil([&] { return contains(grid.log->Events(), "1 timeout"); }));
    std::string const ended = asker.tool.ReadText();
    EXPECT_NE(ended.find(R"("status":2)"), std::string::npos) << ended;
    // The loop's ticks went by without a word about the request that still waits.
    EXPECT_FALSE(grid.SawPrefix("The hypervisor received an unknown message"));
    RawNode server(grid.port, "later");
    EXPECT_TRUE(waitUntil([&] { return contains(grid.log->Events(), "2 resolved 2"); }));
}

TEST(NodeRegistry, PoolQuestionsAreAnswered)
{
    NodesGrid grid(nullptr, false, [](HypervisorSettingsImpl& settings) {
        settings.distantPools["far"] = "wss://far.example:443";
        settings.autoScalingPools.emplace("launched", poolResource(PoolLimits()));
    });
    ASSERT_TRUE(grid.Started());
    RawNode asker(grid.port, "askers");
    struct Case {
        char const* question;
        char const* answer;
    };
    Case const cases[] = {
        {R"({"_":"isPoolDistant","pool":"far"})",
         R"({"_":"isPoolDistant!","pool":"far","answer":true,"url":"wss://far.example:443"})"},
        {R"({"_":"isPoolDistant","pool":"near"})", R"({"_":"isPoolDistant!","pool":"near","answer":false})"},
        {R"({"_":"isPoolProvisionable","pool":"near"})", R"({"_":"isPoolProvisionable!","pool":"near","answer":0})"},
        // This hypervisor provisions the pool: any policy but "not mine".
        {R"({"_":"isPoolProvisionable","pool":"launched","policy":0})",
         R"({"_":"isPoolProvisionable!","pool":"launched","answer":1})"},
        {R"({"_":"isPoolSelectable","pool":"launched","policy":1})",
         R"({"_":"isPoolProvisionable!","pool":"launched","answer":1})"},
        {R"({"_":"isPoolProvisionable","pool":"launched","policy":2})",
         R"({"_":"isPoolProvisionable!","pool":"launched","answer":0})"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(canonicalJson(asker.tool.Ask(c.question)), canonicalJson(c.answer)) << c.question;
    // From a client that is no node, the same question has no answer.
    HypervisorTool stranger(grid.port);
    ASSERT_TRUE(stranger.Say(cases[0].question));
    EXPECT_TRUE(waitUntil([&] {
        return grid.Saw(std::string("The hypervisor received a message from an unknown sender: ") + cases[0].question);
    }));
}

TEST(NodeRegistry, ARejectedPeerIsForgottenAndTheReasonPublished)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode server(grid.port, "servers", "", 5001);
    RawNode asker(grid.port, "askers", "", 5002);
    ASSERT_TRUE(asker.Ask("servers", 3));
    ASSERT_NE(asker.tool.ReadText().find(R"("_":"id!")"), std::string::npos);
    JSON::JOStream rejected;
    rejected.Add("_", "clientRejected");
    rejected.Add("hypervisorId", 0);
    rejected.Add("id", asker.id);
    rejected.Add("reason", "too many users");
    ASSERT_TRUE(server.tool.Say(rejected.ToString()));
    EXPECT_TRUE(waitUntil([&] { return grid.Saw("A node servers has rejected a node askers because of: too many users"); }));
    // The asker learns the server is gone for it; both stay registered.
    std::string removed;
    ASSERT_TRUE(asker.Hears("clientRemoved", removed));
    EXPECT_NE(removed.find(R"("id":)" + std::to_string(server.id)), std::string::npos) << removed;
    EXPECT_EQ(grid.Nodes().size(), 2u);
}

TEST(NodeRegistry, ClosingTheLastSelectionOfAPeerClosesTheConnection)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode server(grid.port, "servers", "", 5001);
    RawNode asker(grid.port, "askers", "", 5002);
    // Selected twice: the first close keeps the connection, the second ends it.
    for (int uniqueId : {5, 6}) {
        ASSERT_TRUE(asker.Ask("servers", uniqueId));
        ASSERT_NE(asker.tool.ReadText().find(R"("_":"id!")"), std::string::npos);
    }
    auto close = [&](int uniqueId) {
        JSON::JOStream command;
        command.Add("_", "closeId");
        command.Add("hypervisorId", 0);
        command.Add("id", server.id);
        command.Add("pool", "servers");
        command.Add("uniqueId", uniqueId);
        command.Add("policy", 0);
        command.Add("timeout", -1);
        return asker.tool.Say(command.ToString());
    };
    // Each close is answered: the selection of that criterion is over.
    ASSERT_TRUE(close(5));
    std::string const first = asker.tool.ReadText();
    EXPECT_NE(first.find(R"("status":2)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("uniqueId":5)"), std::string::npos) << first;
    ASSERT_TRUE(close(6));
    // Now both forget each other: the asker drops its channel and hears the server gone.
    std::vector<std::string> texts;
    while (texts.size() < 3) {
        std::string text = asker.tool.ReadText();
        if (text.empty())
            break;
        texts.push_back(std::move(text));
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find(R"("_":"connect!")"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(R"("_":"clientRemoved")"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find(R"("uniqueId":6)"), std::string::npos) << texts[2];
    std::string removed;
    ASSERT_TRUE(server.Hears("clientRemoved", removed));
    EXPECT_NE(removed.find(R"("id":)" + std::to_string(asker.id)), std::string::npos) << removed;
}

TEST(NodeRegistry, InternalPoolsAreRegisteredOnlyByLocalPeers)
{
    NodesGrid grid(nullptr, true);
    ASSERT_TRUE(grid.Started());
    // A web socket is no local peer, even from this host.
    RawNode web(grid.webPort, "zok.local.monitor", "", 0, true);
    EXPECT_EQ(web.setId, "");
    EXPECT_TRUE(waitUntil([&] { return grid.Saw("The hypervisor rejects the message: createNode"); }));
    RawNode local(grid.port, "zok.local.tool");
    EXPECT_EQ(local.id, 1) << local.setId;
}

TEST(NodeRegistry, ANodeSelectedBeforeItsPoolExistsIsConnectedOnceItRegisters)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    ContextImpl nodes(grid.Url());
    RecordingNode requester("requesters");
    NodePool pool;
    ASSERT_NO_FATAL_FAILURE(launchRequester(requester, nodes, "workers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return grid.log->Traced() == 1; }));
    EXPECT_EQ(kNodeIdPending, id.GetStatus());
    RecordingNode worker("workers");
    ASSERT_EQ(S_OK, worker.Launch(nodes));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_EQ(S_OK, requester.SendTextAndWait(id, Message("late"), waitFor(5000)));
    EXPECT_TRUE(contains(requester.Texts(), "echo:late"));
}

TEST(NodeRegistry, ANodeClosingItsSelectionIsHeardByTheHypervisor)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    ContextImpl nodes(grid.Url());
    RecordingNode server("servers");
    RecordingNode requester("requesters");
    ASSERT_EQ(S_OK, server.Launch(nodes));
    ASSERT_EQ(S_OK, requester.Launch(nodes));
    ASSERT_TRUE(waitUntil([&] { return grid.Nodes().size() == 2; }));
    NodePool pool;
    ASSERT_EQ(S_OK, requester.Connect("servers", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    // The requester's clients, as the hypervisor's graph shows them.
    auto clients = [&] {
        JSON::JIStream graph;
        if (!graph.Parse(StringView(grid.Graph())))
            return size_t(0);
        for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
            if (node.ReadStringView("pool") == StringView("requesters"))
                return JSON::JIStream::ParseJSONArray(node.ReadRawObject("clients")).size();
        return size_t(0);
    };
    ASSERT_TRUE(waitUntil([&] { return clients() == 1; })) << grid.Graph();
    ASSERT_EQ(S_OK, id.Close());
    EXPECT_TRUE(waitUntil([&] { return clients() == 0; })) << grid.Graph();
    EXPECT_FALSE(grid.SawPrefix("The hypervisor rejects the message"));
    EXPECT_FALSE(grid.SawPrefix("The hypervisor received a message from an unknown sender"));
}

// The events the log's entries received under the given entry names, in order, and the
// ones of one select trace (its id the first argument).
std::vector<test::LoggedEvent> recorded(std::vector<std::string> const& entries)
{
    std::lock_guard lock(test::loggedEventsMutex());
    std::vector<test::LoggedEvent> found;
    for (test::LoggedEvent const& event : test::loggedEvents())
        if (contains(entries, event.entry))
            found.push_back(event);
    return found;
}
std::vector<std::string> const kSelectTraceEntries = {"selectTraceStart", "selectTraceInfoPending",
                                                      "selectTraceInfoResolved", "selectTraceWarning",
                                                      "selectTraceEnd"};
std::vector<std::string> traceTexts(std::string const& id)
{
    std::vector<std::string> texts;
    for (test::LoggedEvent const& event : recorded(kSelectTraceEntries))
        if (event.args.front() == id)
            texts.push_back(event.Text());
    return texts;
}

// Without a tracer of the test's, every "id?" gets the log's own select trace: under the
// request's trace context, pending while it waits, resolved by the node that registers,
// refused with the hypervisor's reason, and ended once when its request is done.
TEST(NodeRegistry, EachIdRequestIsFollowedByTheHypervisorsOwnSelectTrace)
{
    test::RecordedLog log;
    {
        NodesGrid grid(nullptr, false, nullptr, true);
        ASSERT_TRUE(grid.Started());
        ContextImpl nodes(grid.Url());
        RecordingNode requester("requesters");
        NodePool pool;
        ASSERT_NO_FATAL_FAILURE(launchRequester(requester, nodes, "servers", pool));
        TraceId const context = "abcdefghijklmnopqrstuvwxy";
        NodeId waiting;
        ASSERT_EQ(S_OK, pool.Select(waiting, SelectOptions(Criterion(), ChannelInfos::none,
                                                           std::make_shared<TraceContextImpl>(context, false))));
        ASSERT_TRUE(waitUntil([&] { return recorded(kSelectTraceEntries).size() == 2; }))
            << recorded(kSelectTraceEntries).size();
        test::LoggedEvent const start = recorded(kSelectTraceEntries).front();
        ASSERT_EQ(start.entry, "selectTraceStart");
        std::string const id = start.args[0], unique = start.args[4];
        EXPECT_EQ(id.size(), 27u) << id; // 25 characters, quoted
        EXPECT_EQ(start.args[1], "\"abcdefghijklmnopqrstuvwxy\"") << "the request's context is the parent";
        EXPECT_EQ(start.args[2], "\"\"");
        EXPECT_EQ(start.args[3], "\"servers\"");
        EXPECT_NE(unique.find("/1/"), std::string::npos) << "the requester, node 1: " << unique;
        std::string const named = id + ", \"servers\", " + unique;
        EXPECT_EQ(traceTexts(id), (std::vector<std::string>{start.Text(), "selectTraceInfoPending(" + named + ")"}));

        RecordingNode server("servers");
        ASSERT_EQ(S_OK, server.Launch(nodes));
        ASSERT_TRUE(waitUntil([&] { return waiting.GetStatus() == kNodeIdConnected; }));
        ASSERT_TRUE(waitUntil([&] { return traceTexts(id).size() == 4; })) << traceTexts(id).size();
        // The server is node 2 of this same hypervisor, which names the requester too.
        std::string const hypervisor = unique.substr(0, unique.find("/1/")) + "\"";
        std::vector<std::string> const served = traceTexts(id);
        EXPECT_EQ(served[2], "selectTraceInfoResolved(" + named + ", " + hypervisor + ", 2)");
        EXPECT_EQ(served[3], "selectTraceEnd(" + id + ", 0)");

        // Refused at once: no context, no wait, the reason, one end.
        RawNode asker(grid.port, "askers");
        ASSERT_TRUE(asker.Ask("nobody", 7, R"("timeout":-1,"noQueuing":true)"));
        ASSERT_TRUE(waitUntil([&] { return recorded(kSelectTraceEntries).size() == 7; }));
        test::LoggedEvent const refused = recorded(kSelectTraceEntries)[4];
        std::string const refusedId = refused.args[0], refusedUnique = refused.args[4];
        EXPECT_EQ(refusedUnique, hypervisor.substr(0, hypervisor.size() - 1) + "/" + std::to_string(asker.id) + "/7\"");
        std::string const refusedNamed = refusedId + ", \"nobody\", " + refusedUnique;
        EXPECT_EQ(traceTexts(refusedId),
                  (std::vector<std::string>{"selectTraceStart(" + refusedId + ", \"\", \"\", \"nobody\", " +
                                                refusedUnique + ")",
                                            "selectTraceWarning(" + refusedNamed + ", \"no queueing\")",
                                            "selectTraceEnd(" + refusedId + ", 0)"}));
    }
    EXPECT_EQ(recorded({"selectTraceEnd"}).size(), 2u) << "exactly one end each";
}

// The registry's own events: the hypervisor's creation and destruction, each node's
// creation and destruction with its pool and number, a selection's close resolved.
TEST(NodeRegistry, TheRegistrysOwnEventsReachTheLog)
{
    test::RecordedLog log;
    std::string hypervisor;
    {
        NodesGrid grid;
        ASSERT_TRUE(grid.Started());
        std::vector<test::LoggedEvent> const created = recorded({"zokHypervisorCreation_v2"});
        ASSERT_EQ(created.size(), 1u);
        hypervisor = created[0].args[0];
        EXPECT_EQ(created[0].args[1], "427250623");
        EXPECT_NE(hypervisor.find(":" + std::to_string(grid.port) + "\""), std::string::npos) << hypervisor;
        {
            RawNode asker(grid.port, "askers");
            ASSERT_EQ(asker.id, 1);
            EXPECT_TRUE(waitUntil([&] { return contains(log.Texts(), "zokNodeCreation(\"askers\", 1)"); }));
            // A close for a pool it only waited for: resolved, closed.
            ASSERT_TRUE(asker.Ask("nobody", 5));
            ASSERT_TRUE(asker.tool.Say(R"({"_":"closeId","hypervisorId":0,"id":9,"pool":"nobody","uniqueId":5})"));
            EXPECT_TRUE(waitUntil([&] { return !recorded({"zokCloseIdResolved_v1"}).empty(); }));
            std::vector<test::LoggedEvent> const closed = recorded({"zokCloseIdResolved_v1"});
            ASSERT_EQ(closed.size(), 1u);
            EXPECT_EQ(closed[0].args[0], "\"nobody\"");
            EXPECT_EQ(closed[0].args[1].substr(closed[0].args[1].size() - 5), "/1/5\"") << closed[0].args[1];
            EXPECT_EQ(closed[0].args[2], "1");
        }
        EXPECT_TRUE(waitUntil([&] { return contains(log.Texts(), "zokNodeDestruction(\"askers\", 1)"); }));
        EXPECT_TRUE(recorded({"zokHypervisorDestruction"}).empty());
    }
    std::vector<test::LoggedEvent> const destroyed = recorded({"zokHypervisorDestruction"});
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].args[0], hypervisor);
}

namespace {

// A node that notes the delay its hypervisor's delayed stop gave, then stops as any node.
class StoppedNode : public RecordingNode {
public:
    using RecordingNode::RecordingNode;
    // Joined here: the engine may still call the override while the base part is destroyed.
    ~StoppedNode() override { Finish(); }
    Result OnHypervisorStopping(StoppingInfos const& infos) override
    {
        announced.store(infos.delayedTimeout);
        return RecordingNode::OnHypervisorStopping(infos);
    }
    std::atomic<int> announced{-1};
};

// The hypervisor re-checks a delayed stop every second in test-harness mode.
void harnessMode(HypervisorSettingsImpl& settings) { settings.testHarnessPid = static_cast<int32_t>(getpid()); }

// The same request, whatever the order of its keys.
bool sameRequest(std::string const& text, std::string const& request)
{
    JSON::JIStream a, b;
    return a.Parse(StringView(text)) && b.Parse(StringView(request)) &&
           JSON::JOStream(a).ToString() == JSON::JOStream(b).ToString();
}

} // namespace

// Every node of the hypervisor gets the stop message with the request's options: at once
// its engine stops, delayed its own callback hears the delay first. A delayed stop ends
// once the last node has gone.
TEST(HypervisorStop, ItsNodesAreToldAndStop)
{
    struct Case {
        char const* name;
        char const* request;
        char const* told; // what the node receives
        int announced; // what the node's callback heard; -1 not called
    } const cases[] = {
        {"at once", R"({"_":"stop","stopOptions":0})", R"({"_":"stop","stopOptions":0})", -1},
        {"delayed", R"({"_":"stop","stopOptions":16,"delayedTimeout":30})",
         R"({"_":"stop","stopOptions":16,"delayedTimeout":30})", 30},
        // The seed names the tool's stop-result mapping: no node learns it.
        {"with a seed", R"({"_":"stop","stopOptions":0,"seed":77})", R"({"_":"stop","stopOptions":0})", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        NodesGrid grid(nullptr, false, harnessMode);
        ASSERT_TRUE(grid.Started());
        ContextImpl nodes(grid.Url());
        StoppedNode node("servers");
        ASSERT_EQ(S_OK, node.Launch(nodes));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
        auto raw = std::make_unique<RawNode>(grid.port, "raws");
        ASSERT_EQ(raw->id, 2);
        HypervisorTool tool(grid.port);
        ASSERT_TRUE(tool.Say(c.request));
        EXPECT_TRUE(sameRequest(raw->tool.ReadText(), c.told));
        EXPECT_EQ(raw->tool.LastType(), kMessageStop);
        EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }));
        EXPECT_EQ(node.announced.load(), c.announced);
        raw.reset();
        EXPECT_TRUE(tool.ClosedWithin(20000));
    }
}

// With "only if no nodes", own nodes in use refuse the stop (each named by its pool), and
// nobody is told to stop; the system's own nodes do not count.
TEST(HypervisorStop, OwnNodesInUseRefuseAStopOnlyIfNoNodes)
{
    NodesGrid grid;
    ASSERT_TRUE(grid.Started());
    RawNode internal(grid.port, "zok.distant.store.s");
    auto first = std::make_unique<RawNode>(grid.port, "servers");
    auto second = std::make_unique<RawNode>(grid.port, "servers");
    auto asker = std::make_unique<RawNode>(grid.port, "askers");
    ASSERT_EQ(asker->id, 4);
    std::string const refusal = "Hypervisor not stopped as there is still Nodes connected to it ( servers servers askers ).";
    HypervisorTool tool(grid.port);
    EXPECT_EQ(tool.Ask(R"({"_":"stop","stopOptions":1})"), "ERROR: " + refusal);
    EXPECT_TRUE(grid.Saw(refusal));
    EXPECT_EQ(internal.tool.ReadText(200), "");
    // The status leaves the system's own node out.
    EXPECT_EQ(grid.Nodes().size(), 3u) << "still serving";
    first.reset();
    second.reset();
    asker.reset();
    ASSERT_TRUE(waitUntil([&] { return grid.Nodes().empty(); }));
    ASSERT_TRUE(tool.Say(R"({"_":"stop","stopOptions":1})"));
    EXPECT_TRUE(sameRequest(internal.tool.ReadText(), R"({"_":"stop","stopOptions":1})"));
    EXPECT_EQ(internal.tool.LastType(), kMessageStop);
    EXPECT_TRUE(tool.ClosedWithin(20000));
}

// A node that outlives a delayed stop holds the hypervisor until the stop's deadline.
TEST(HypervisorStop, ADelayedStopEndsAtItsDeadlineWhenANodeStays)
{
    NodesGrid grid(nullptr, false, harnessMode);
    ASSERT_TRUE(grid.Started());
    RawNode stays(grid.port, "stays");
    HypervisorTool tool(grid.port);
    ASSERT_TRUE(tool.Say(R"({"_":"stop","stopOptions":16,"delayedTimeout":3})"));
    EXPECT_TRUE(sameRequest(stays.tool.ReadText(), R"({"_":"stop","stopOptions":16,"delayedTimeout":3})"));
    EXPECT_EQ(stays.tool.LastType(), kMessageStop);
    EXPECT_FALSE(grid.Nodes().empty()) << "waiting for its node";
    EXPECT_TRUE(tool.ClosedWithin(20000));
}
