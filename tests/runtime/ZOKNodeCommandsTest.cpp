// The node's command dispatcher: bad input, who may send which command, the hypervisor's
// "listen?" and "connect!", delayed callbacks and executions, waiting calls refused on
// the compute thread, and peers authenticated against a CAS server.
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemory.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestChild.h"
#include "ZOKTestEngine.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"
#include "ZOKUrlInfos.h"
#include "ZOKClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// The two senders differ in their ClientId alone: the reserved id kHypervisor marks the
// hypervisor's link, the ordinary number 7 a peer. They are functions so that a table row can hold
// them as pointers next to Client::Internal.
Client hypervisorLink() { return Client(ClientId::From(0, ClientId::kHypervisor), nullptr); }
Client peer() { return Client(ClientId::From(0, 7), nullptr); }

// ---- bad input and senders, interpreted on the test's thread

struct SenderCase {
    char const* name;
    // Called once per row, so each case gets a fresh Client.
    Client (*sender)();
    // The type given to OnText, which counts as much as the sender. "clientClosed" on the
    // hypervisor's link stops the node with kMessageControl, but is refused as invalid with type
    // 0.
    int type;
    std::string text;
    // 1 is expected only for text that isn't JSON. A command that is unknown or refused still
    // returns S_OK, so a caller learns of the refusal from the published error and not from the
    // result.
    Result result;
    char const* published;   // part of what is published; null: nothing
    bool stopsTheNode;
};

// Runs each row through OnText on a node that has a context but was never launched. Nothing
// happens on another thread, so the result, the errors and the stopped state can be read right
// after the call, without waiting.
TEST(NodeCommands, BadInputAndTheSenderTable)
{
    // Several rows are meant to be read together. "stop" is refused from a peer's control input
    // but obeyed from Client::Internal and from the hypervisor. The timer commands, "closeId" and
    // "clientRejected" are refused even from the hypervisor. A new command needs a row for each
    // kind of sender whose answer differs.
    SenderCase const cases[] = {
        {"not JSON", hypervisorLink, 0, "not json at all", 1, "received an invalid message: not json at all", false},
        {"unknown", hypervisorLink, 0, R"({"_":"bogus"})", S_OK, R"(received an unknown message: {"_":"bogus"})",
         false},
        {"stop from a peer's control input", peer, kMessageControl, R"({"_":"stop"})", S_OK,
         R"(received an invalid message: {"_":"stop"})", false},
        {"setId from a peer", peer, kMessageControl, R"({"_":"setId","id":3,"uuid":"x"})", S_OK,
         "received an invalid message: ", false},
        {"setId from the process itself", Client::Internal, 0, R"({"_":"setId","id":3,"uuid":"x"})", S_OK,
         "received an invalid message: ", false},
        {"timer from the hypervisor", hypervisorLink, 0, R"({"_":"callback","cbId":1})", S_OK,
         "received an invalid message: ", false},
        {"selectTimeout from the hypervisor", hypervisorLink, 0, R"({"_":"selectTimeout","uniqueId":1})", S_OK,
         "received an invalid message: ", false},
        {"closeId from the hypervisor", hypervisorLink, 0, R"({"_":"closeId","pool":"x"})", S_OK,
         "received an invalid message: ", false},
        {"load! without a user node", hypervisorLink, 0, R"({"_":"load!"})", S_OK, "received an unknown message: ",
         false},
        {"connect! from a peer", peer, kMessageControl,
         R"({"_":"connect!","pool":"p","type":2,"port":1,"hypervisorId":0,"id":4,"name":{"hypervisorId":0,"id":1}})",
         S_OK, "received an invalid message: ", false},
        {"id! from a peer", peer, kMessageControl, R"({"_":"id!","pool":"p","uniqueId":1,"hypervisorId":0,"id":4})",
         S_OK, "received an invalid message: ", false},
        {"listen? from a peer", peer, kMessageControl, R"({"_":"listen?","type":7})", S_OK,
         "received an invalid message: ", false},
        {"close from a peer", peer, kMessageControl, R"({"_":"close"})", S_OK, "received an invalid message: ", false},
        {"clientRemoved from a peer", peer, kMessageControl, R"({"_":"clientRemoved","hypervisorId":0,"id":7})",
         S_OK, "received an invalid message: ", false},
        {"a timer from a peer", peer, kMessageControl, R"({"_":"callback","cbId":1})", S_OK,
         "received an invalid message: ", false},
        {"clientRejected from the hypervisor", hypervisorLink, 0, R"({"_":"clientRejected","hypervisorId":0,"id":7})",
         S_OK, "received an invalid message: ", false},
        {"stop the engine posts itself", Client::Internal, 0, R"({"_":"stop"})", S_OK, nullptr, true},
        {"stop from the hypervisor", hypervisorLink, 0, R"({"_":"stop"})", S_OK, nullptr, true},
        {"the hypervisor link's end", hypervisorLink, kMessageControl, R"({"_":"clientClosed"})", S_OK, nullptr,
         true},
        {"clientClosed the hypervisor sends", hypervisorLink, 0, R"({"_":"clientClosed"})", S_OK,
         "received an invalid message: ", false},
    };
    for (SenderCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Context, error log and node are rebuilt for each row, because a row may stop its node
        // and because an error left from an earlier row would satisfy or spoil the checks below.
        NoHypervisorContextImpl context;
        ErrorLog errors(context);
        NodeImpl impl("commands");
        impl.SetContext(context);
        Channel channel;
        Result rc = impl.OnText(c.type, c.sender(), StringView(c.text), channel);
        EXPECT_EQ(c.result, rc);
        if (c.published) {
            // The pool name is part of the expected prefix, so the name given to NodeImpl above
            // and this text must change together. The match is on a part of the message, which
            // lets most rows leave out the echoed command.
            EXPECT_TRUE(errors.Contains(std::string("A node from pool 'commands' ") + c.published))
                << (errors.Texts().empty() ? "" : errors.Texts().front());
        } else {
            // Null is a claim of its own: an accepted command must publish no error at all.
            EXPECT_TRUE(errors.Texts().empty());
        }
        // Checked for refused rows too, so that a "stop" which is reported as invalid and yet
        // obeyed would fail here.
        EXPECT_EQ(c.stopsTheNode, impl.IsStopped());
    }
}

// The same "stop" text that the table sends as kMessageControl goes out here with type 0. As a
// plain message it reaches the node's onText and is not read as a command.
TEST(NodeCommands, APeerMessageGoesToTheApplicationUnlessTheHypervisorClosedTheNode)
{
    NoHypervisorContextImpl context;
    RecordingNode node("peers");
    node.GetImpl()->SetContext(context);
    node.onText = [](StringView const&, Channel&) { return S_OK; };
    Channel channel;
    // A peer's plain message, even one that looks like a command, is the application's.
    EXPECT_EQ(S_OK, node.GetImpl()->OnText(0, peer(), StringView(R"({"_":"stop"})"), channel));
    EXPECT_EQ(1u, node.Texts().size());
    EXPECT_FALSE(node.IsStopped());
    // The hypervisor's "close" calls the disconnect handler once and changes what later peer
    // messages meet: the text count stays at 1 after "late" is sent.
    node.GetImpl()->OnText(0, hypervisorLink(), StringView(R"({"_":"close"})"), channel);
    EXPECT_EQ(1, node.hypervisorDisconnects.load());
    node.GetImpl()->OnText(0, peer(), StringView("late"), channel);
    EXPECT_EQ(1u, node.Texts().size()) << "dropped once closed";
}

// A node without hypervisor queues nothing for one, whatever its commands would tell it.
TEST(NodeCommands, WithoutHypervisorNothingIsQueuedForOne)
{
    NoHypervisorContextImpl context;
    ErrorLog errors(context);
    NodeImpl impl("alone");
    impl.SetContext(context);
    Channel channel;
    // A connection by URL that cannot be made, and the refusal a channel posts.
    impl.OnText(0, Client::Internal(),
                StringView(R"({"_":"connect!","pool":"p","type":2,"port":0,"hypervisorId":0,"id":4,)"
                           R"("name":{"hypervisorId":0,"id":1}})"),
                channel);
    impl.OnText(0, Client::Internal(), StringView(R"({"_":"clientRejected","hypervisorId":0,"id":4})"), channel);
    // A usage declaration and an error are both things a hypervisor would be told. Here the error
    // must still reach the context's handlers, while the engine's output queue stays empty.
    impl.DeclareUsage("licence", true);
    impl.PublishError("reported");
    EXPECT_TRUE(errors.Contains("reported"));
    EXPECT_EQ(0u, impl.GetEngine().GetOutputs().Size());
    // The queue is measured again after Stop, since stopping is one more moment at which a message
    // for the hypervisor could be queued.
    EXPECT_EQ(S_OK, impl.Stop());
    EXPECT_EQ(0u, impl.GetEngine().GetOutputs().Size());
}

// The application's error handler runs with the node mutex released: another thread
// that needs the node gets it while the handler waits for that thread.
TEST(NodeCommands, AListenConflictIsPublishedOutsideTheNodeMutex)
{
    NoHypervisorContextImpl context;
    NodeSettings settings;
    // Both limits are set beforehand so that a single "listen?" with other tags conflicts twice.
    // The tenant is given as "acme" and shows up in the error as ACME.
    settings.SetLimitToCASUser("bob").SetTenant("acme");
    NodeImpl impl("tagged", settings, true);
    impl.SetContext(context);
    std::vector<std::string> texts;
    std::vector<bool> nodeReachable;
    std::vector<std::thread> others;   // joined once the handler has let the node go
    context.RegisterErrors([&](StringView const&, StringView const& message) {
        texts.push_back(message.ToString());
        // The promise is shared with the thread because the wait below can time out. The handler
        // would then return while the thread is still blocked, and the thread's own copy keeps the
        // promise alive until set_value.
        auto reached = std::make_shared<std::promise<void>>();
        std::future<void> done = reached->get_future();
        others.emplace_back([&impl, reached] {
            impl.GetUniqueName();
            reached->set_value();
        });
        // The wait is bounded so that a handler called with the mutex held records false and
        // returns, which frees the mutex. An unbounded wait, or a join here, would deadlock
        // instead of failing the test.
        nodeReachable.push_back(done.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
    });
    Channel channel;
    impl.OnText(0, hypervisorLink(), StringView(R"({"_":"listen?","type":7,"casTag":"alice","hostTag":"other"})"),
                channel);
    // The join has to come before the first ASSERT. A failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the whole process. The threads also use
    // impl, which must outlive them.
    for (std::thread& other : others)
        other.join();
    ASSERT_EQ(2u, texts.size());
    EXPECT_NE(std::string::npos, texts[0].find("Invalid castTag <alice> received, while <bob> is already set"));
    EXPECT_NE(std::string::npos, texts[1].find("Invalid hostTag <OTHER> received, while <ACME> is already set"));
    // One entry for each of the two conflicts: both calls of the handler must have found the node
    // reachable.
    EXPECT_EQ((std::vector<bool>{true, true}), nodeReachable);
}

// ---- the hypervisor's commands, over the scripted hypervisor

class Registered : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the test body be skipped, so no test runs against a
    // hypervisor that isn't listening.
    void SetUp() override { ASSERT_TRUE(hypervisor.Listening()); }

    // Launched and registered as client number client.
    void Launch(RecordingNode& node, int client = 1)
    {
        // Waits on both sides: first until the hypervisor has the client, then until the node has
        // run its connect handler. After that a test can send commands without racing the
        // registration. The client number follows the launch order, so two nodes must be launched
        // as 1 and then 2.
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    std::shared_ptr<HypervisorAnswers> Ask(int client, std::string const& text)
    {
        return askNode(hypervisor.GetEngine(), client, text);
    }
    // Errors reach the hypervisor as "publishError" messages, sent from another thread. This waits
    // for one whose "message" field contains part, and returns false if none comes.
    bool Published(int client, std::string const& part)
    {
        return !!hypervisor.WaitForMessage([&](HypervisorMessage const& m) {
            return m.clientId == client && m.name == "publishError" &&
                   m.Json().ReadStringView("message").ToString().find(part) != std::string::npos;
        });
    }
    size_t Count(int client, std::string const& name)
    {
        // A snapshot of what has arrived so far. Callers that expect a message still on its way
        // wrap this in waitUntil.
        size_t n = 0;
        for (HypervisorMessage const& m : hypervisor.MessagesFrom(client))
            n += m.name == name;
        return n;
    }

    // Must stay declared before context: the context is built from this hypervisor's URL, and
    // members are destroyed in reverse order, so the context goes first.
    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
};

TEST_F(Registered, ListenOfAnUnknownTypeAnswersEmptyAndStops)
{
    RecordingNode node("listener");
    Launch(node);
    auto answers = Ask(1, R"({"_":"listen?","type":7})");
    ASSERT_TRUE(answers);
    // The node stops before its channel would end the answers.
    ASSERT_TRUE(waitUntil([&] { return !answers->Texts().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"{}"}), answers->Texts());
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }));
}

// A "listen?" that comes before "setId" is answered (held until the registration) and the
// node goes on; only the in-process kind, whose address is the number "setId" gives, fails
// and stops the node.
TEST(NodeCommandsEarly, AListenBeforeTheRegistrationStopsTheNodeOnlyForTheInProcessKind)
{
    struct Case {
        int type;
        char const* answer; // part of the answer
        bool stops;
    } const cases[] = {
        {0, "{}", true},
        {1, R"("type":1)", false},
        {2, R"("type":2)", false},
        {3, R"("type":3)", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        TestHypervisor hypervisor;
        ASSERT_TRUE(hypervisor.Listening());
        // Holds back the "setId" answer so that the "listen?" sent below reaches the node while it
        // is still unregistered.
        hypervisor.SetSetIdDelay(300);
        ContextImpl context{hypervisor.Url()};
        RecordingNode node("early");
        ASSERT_EQ(S_OK, node.Launch(context));
        // "createNode" shows that client 1 exists on the hypervisor's side. Launch of the fixture
        // can't be used here, as it waits for the registration that this test must come before.
        ASSERT_TRUE(hypervisor.Next(1, "createNode"));
        // The type goes last so that the text can be completed by appending the number and the
        // closing brace: for 2 it ends in "type":2}.
        auto answers = askNode(hypervisor.GetEngine(), 1,
                               R"({"_":"listen?","range":"0","onlyLocal":true,"type":)" + std::to_string(c.type) + "}");
        ASSERT_TRUE(answers);
        ASSERT_TRUE(waitUntil([&] { return !answers->Texts().empty(); }));
        EXPECT_NE(std::string::npos, answers->Texts()[0].find(c.answer)) << answers->Texts()[0];
        if (c.stops) {
            EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }));
        } else {
            // Waiting for the connect handler first proves that the delayed registration went
            // through after the early answer. Only then does it mean something that the node
            // hasn't stopped.
            EXPECT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
            EXPECT_FALSE(node.IsStopped());
        }
    }
}

TEST_F(Registered, ListenTwiceAnswersOnce)
{
    RecordingNode node("listener");
    Launch(node);
    auto first = Ask(1, R"({"_":"listen?","type":2,"range":"0","onlyLocal":true})");
    ASSERT_TRUE(first);
    // Waits for the end of the answers and not for the first one, so that the count of exactly one
    // is taken from the complete list.
    ASSERT_TRUE(waitUntil([&] { return first->ended.load(); }));
    ASSERT_EQ(1u, first->Texts().size());
    JSON::JIStream answer;
    ASSERT_TRUE(answer.Parse(first->Texts()[0].c_str()));
    EXPECT_EQ("listen!", commandName(answer).ToStd());
    EXPECT_EQ(2, answer.ReadInteger("type"));
    EXPECT_GT(answer.ReadInteger("port"), 0);
    EXPECT_FALSE(node.GetImpl()->GetUrl(kConnectionSocket).empty());
    auto second = Ask(1, R"({"_":"listen?","type":2,"range":"0"})");
    ASSERT_TRUE(second);
    // No text will come this time, so the channel's end is the only sign that the command was
    // handled.
    ASSERT_TRUE(waitUntil([&] { return second->ended.load(); }));
    EXPECT_TRUE(second->Texts().empty()) << "already listening: no answer";
    EXPECT_FALSE(node.IsStopped());
}

TEST_F(Registered, ListenWithAConflictingCasTagStillListens)
{
    NodeSettings settings;
    settings.SetLimitToCASUser("bob");
    RecordingNode node("tagged", settings);
    Launch(node);
    // Only the castTag conflicts, because the settings name a user but no tenant. The free tenant
    // takes the host tag: "acme-x" is stored as ACME, in capitals and without the part from the
    // hyphen on.
    auto answers = Ask(1, R"({"_":"listen?","type":2,"range":"0","casTag":"alice","hostTag":"acme-x"})");
    ASSERT_TRUE(answers);
    EXPECT_TRUE(Published(1, "Invalid castTag <alice> received, while <bob> is already set"));
    ASSERT_TRUE(waitUntil([&] { return answers->ended.load(); }));
    EXPECT_EQ(1u, answers->Texts().size());
    EXPECT_EQ("ACME", node.GetImpl()->GetSettings().tenant) << "the host tag, normalised";
    EXPECT_TRUE(node.GetImpl()->GetSettings().limitToCASUser);
}

TEST_F(Registered, AListenThatFailsStopsTheNode)
{
    unsigned key = 0;
    // The test's own connector occupies the key and lives until the test ends. The node is seeded
    // with the same key, so its shared memory listen (type 1) finds it taken and answers with the
    // same empty object as an unknown type.
    std::unique_ptr<ShmConnector> taken(ShmConnector::Create(key));
    ASSERT_TRUE(taken);
    NodeSettings settings;
    settings.SetShmSeed(key);
    RecordingNode node("failing", settings);
    Launch(node);
    auto answers = Ask(1, R"({"_":"listen?","type":1})");
    ASSERT_TRUE(answers);
    ASSERT_TRUE(waitUntil([&] { return !answers->Texts().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"{}"}), answers->Texts());
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }));
}

TEST_F(Registered, ConnectOrdersThatCannotBeFollowed)
{
    RecordingNode node("connecting");
    Launch(node);
    auto rejected = [&] { return Count(1, "clientRejected"); };
    // A web socket URL that names no port of the node's own.
    ConnectOrder web;
    web.pool = "peers";
    web.type = 3;
    web.peer = ClientId::From(0, 9);
    web.url = "ws://127.0.0.1:-1";
    ASSERT_TRUE(hypervisor.SendConnect(1, web));
    ASSERT_TRUE(hypervisor.WaitForMessage([](HypervisorMessage const& m) { return m.name == "clientRejected"; }));
    // Just one order has been sent at this point, so the notice can only concern peer 9.
    auto notice = hypervisor.WaitForMessage([](HypervisorMessage const& m) { return m.name == "clientRejected"; });
    EXPECT_EQ(9, notice->Json().ReadInteger("id"));
    // Type 4: the connection is gone; nothing is said.
    ConnectOrder gone = web;
    gone.type = 4;
    gone.peer = ClientId::From(0, 10);
    ASSERT_TRUE(hypervisor.SendConnect(1, gone));
    // Missing and mistyped fields: refused, and the node goes on.
    hypervisor.SendCommand(1, "connect!");
    JSON::JOStream mistyped;
    mistyped.Add("pool", 5);
    mistyped.Add("type", "two");
    mistyped.Add("id", 11);
    mistyped.Add("hypervisorId", 0);
    hypervisor.SendCommand(1, "connect!", mistyped);
    // Three refusals out of four orders: the bad web socket URL, the order without fields and the
    // mistyped one. The type 4 order adds none.
    EXPECT_TRUE(waitUntil([&] { return rejected() == 3; }));
    // The count has already reached 3, so the pause is there to let a wrong fourth refusal arrive
    // before the count is checked again.
    ZOK::sleep(50);
    EXPECT_EQ(3u, rejected());
    EXPECT_FALSE(node.IsStopped());
    // The ping shows more than IsStopped does: the node still reads and answers commands after the
    // bad orders.
    auto ping = Ask(1, R"({"_":"ping"})");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(waitUntil([&] { return ping->ended.load(); }));
    EXPECT_EQ((std::vector<std::string>{R"({"_":"pong"})"}), ping->Texts());
}

// The refusal of an order that names no peer, or names it with other than integers,
// names no client either: (0, 0) may be a real one, which the hypervisor would drop.
TEST_F(Registered, AConnectOrderWithoutAPeerIsRefusedNamingNone)
{
    RecordingNode node("connecting");
    Launch(node);
    // In turn: no id, an id given as the string "4", and no hypervisorId.
    char const* const orders[] = {
        R"({"_":"connect!","pool":"p","type":2,"port":1,"hypervisorId":0,"name":{"hypervisorId":0,"id":1}})",
        R"({"_":"connect!","pool":"p","type":2,"port":1,"id":"4","hypervisorId":0,"name":{"hypervisorId":0,"id":1}})",
        R"({"_":"connect!","pool":"p","type":2,"port":1,"id":4,"name":{"hypervisorId":0,"id":1}})",
    };
    // Sent as raw text, since these orders must lack a proper peer, which a ConnectOrder carries
    // as a ClientId.
    for (char const* order : orders)
        ASSERT_TRUE(hypervisor.Send(1, 0, order));
    ASSERT_TRUE(waitUntil([&] { return Count(1, "clientRejected") == 3; }));
    for (HypervisorMessage const& m : hypervisor.MessagesFrom(1)) {
        if (m.name != "clientRejected")
            continue;
        SCOPED_TRACE(m.text);
        // Holds for the third order as well: its id 4 is a valid integer, but without a
        // hypervisorId it isn't echoed.
        EXPECT_EQ(ClientId::kInvalid, m.Json().ReadInteger("id"));
        EXPECT_EQ(0, m.Json().ReadInteger("hypervisorId"));
    }
    EXPECT_FALSE(node.IsStopped());
}

// The command has no answer to wait for, so the test polls the identifier until it changes.
TEST_F(Registered, SetIdentifierReplacesTheIdentifier)
{
    RecordingNode node("renamed");
    Launch(node);
    hypervisor.Send(1, 0, R"({"_":"setIdentifier","identifier":"given"})");
    EXPECT_TRUE(waitUntil([&] { return node.GetImpl()->GetIdentifier() == "given"; }));
}

// ---- delayed callbacks, executions, refusals on the compute thread

TEST_F(Registered, DelayedCallbacksRunOnceOnTheComputeThread)
{
    // Two nodes in one process, to show that the callback numbers are shared and don't restart for
    // each node.
    RecordingNode first("timers");
    RecordingNode second("timers");
    Launch(first, 1);
    Launch(second, 2);
    std::atomic<int> runs{0};
    std::atomic<bool> onCompute{true};
    auto callback = [&](RecordingNode& node) {
        return [&] {
            onCompute = onCompute && node.IsComputeThread();
            runs.fetch_add(1);
        };
    };
    uint64_t a = first.GetImpl()->PushDelayedCallback(callback(first), 0.05);
    uint64_t b = second.GetImpl()->PushDelayedCallback(callback(second), 0.05);
    uint64_t cleared = first.GetImpl()->PushDelayedCallback(callback(first), 0.05);
    // Cleared straight after the push, before its delay is over, so two of the three callbacks are
    // left to run.
    first.GetImpl()->ClearDelayedCallback(cleared);
    EXPECT_GE(a, 1u);
    // If a is 5, b must be 6 and cleared 7. The value of a itself isn't fixed, because other tests
    // in the same process may have used numbers before.
    EXPECT_EQ(a + 1, b) << "one counter across the nodes of the process";
    EXPECT_EQ(b + 1, cleared);
    EXPECT_TRUE(waitUntil([&] { return runs.load() == 2; }));
    // Runs have already reached 2. The pause outlasts the delay, so a cleared callback that still
    // fired, or one that fired twice, would raise the count.
    ZOK::sleep(200);
    EXPECT_EQ(2, runs.load());
    EXPECT_TRUE(onCompute.load());
    first.GetImpl()->ClearDelayedCallback(a) ; // already ran: nothing changes
    EXPECT_EQ(2, runs.load());
}

// The first delayed callback of a process is number 1.
int firstCallbackChild()
{
    NoHypervisorContextImpl context;
    RecordingNode node("first");
    // Gives a failed launch its own exit code, so the parent can tell it from a wrong number.
    if (failed(node.Launch(context)))
        return 2;
    std::atomic<bool> ran{false};
    uint64_t id = node.GetImpl()->PushDelayedCallback([&] { ran = true; }, 0);
    bool done = waitUntil([&] { return ran.load(); });
    // The parent compares this line as a whole. A callback that never ran still exits with 0 and
    // is noticed by "ran=0" in the output.
    std::printf("id=%llu ran=%d\n", static_cast<unsigned long long>(id), done ? 1 : 0);
    return 0;
}
// Registers the function under the name that runChild is given below; the two strings must stay
// the same.
ChildRole const firstCallback("node-first-callback", firstCallbackChild);

// Needs a process of its own: the counter is shared by the process, and other tests here push
// callbacks too.
TEST(NodeTimers, TheFirstDelayedCallbackOfAProcessIsOne)
{
    ChildResult child = runChild("node-first-callback");
    ASSERT_TRUE(child.started);
    EXPECT_EQ(0, child.exitCode) << child.output;
    EXPECT_EQ("id=1 ran=1\n", child.output);
}

TEST_F(Registered, ExecuteReportsWhatCannotRun)
{
    RecordingNode node("executing");
    Launch(node);
    ErrorLog errors(context);
    int status = 0;
    // An empty program name fails like a missing one: E_FAIL as the result, and 127, the shell's
    // status for a command not found, in status.
    EXPECT_EQ(E_FAIL, node.GetImpl()->Execute("", 0, "", {}, &status));
    EXPECT_EQ(127, status);
    EXPECT_TRUE(errors.Contains("A node from pool 'executing' can't execute ''"));
    // Reset so that the second 127 can't be the one left by the first call.
    status = 0;
    EXPECT_EQ(E_FAIL, node.GetImpl()->Execute("zok-no-such-program-here", 0, "", {}, &status));
    EXPECT_EQ(127, status);
    // The message quotes the PATH that was searched. The fallback to an empty text is needed
    // because a std::string must not be built from the null that getenv returns for an unset
    // variable.
    EXPECT_TRUE(errors.WaitFor("can't execute 'zok-no-such-program-here'\nIt was not found in the $PATH: " +
                               std::string(getenv("PATH") ? getenv("PATH") : "")));
}

TEST_F(Registered, WaitingInsideTheComputeThreadIsRefused)
{
    RecordingNode node("waiter");
    ErrorLog errors(context);
    std::vector<Result> inside;
    std::atomic<bool> done{false};
    node.onText = [&](StringView const&, Channel& channel) {
        NodeId self = channel.ToNodeId();
        // Runs on the compute thread, which would have to handle the very answer it waits for.
        // Each call must therefore come back at once with E_FAIL, or done is never set.
        inside = {node.SendTextAndWait(self, Message("x"), SendOptions()),
                  node.SendBinaryAndWait(self, Message("x").AsBinary(), SendOptions()),
                  node.EmitTextAndWait(Message("t"), Message("x"), EmitOptions()),
                  node.EmitBinaryAndWait(Message("t"), Message("x").AsBinary(), EmitOptions())};
        // Set after inside is filled. The test reads the vector only once it has seen done, which
        // makes that read free of a data race.
        done = true;
        return S_OK;
    };
    Launch(node);
    NodeId any;
    // These two calls come from the test's own thread, so E_INVALIDARG is about the arguments and
    // not about the compute thread.
    EXPECT_EQ(E_INVALIDARG, node.SendText(any, Message("x"), SendOptions(0, Interruption::none, TraceContext::none)));
    EXPECT_EQ(E_INVALIDARG, node.SendText(any, Message("x"), SendOptions(5, Interruption::none, TraceContext::none)));
    // "load!" makes a node with user code run its onText, and so puts the four calls on the
    // compute thread. The bare NodeImpl in the sender table answers the same command as unknown.
    hypervisor.Send(1, 0, R"({"_":"load!"})");
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ((std::vector<Result>{E_FAIL, E_FAIL, E_FAIL, E_FAIL}), inside);
    for (char const* operation : {"SendTextAndWait", "SendBinaryAndWait", "EmitTextAndWait", "EmitBinaryAndWait"})
        EXPECT_TRUE(errors.WaitFor(std::string("should not use ") + operation + " inside the Compute thread"))
            << operation;
}

// ---- authentication of web socket peers against the loopback CAS server

class Authentication : public Registered {
protected:
    // The node listens for web sockets and has the hypervisor's credentials for peers.
    void Start(RecordingNode& node, std::string const& casPath)
    {
        // Must be installed before Launch, because the node receives its credentials in the answer
        // to its registration. casPath is captured by copy, as the hypervisor keeps the lambda
        // after Start has returned.
        hypervisor.SetSetIdAnswer([this, casPath](int client, JSON::JIStream const&) {
            JSON::JOStream setId = hypervisor.SetIdFor(client);
            JSON::JOStream credentials;
            credentials.Add("from", "test");
            credentials.Add("keyfortURL", StringView(cas.Url(casPath)));
            credentials.Add("timeoutInSeconds", 5);
            setId.Add("credentials", credentials);
            return std::optional<std::string>(setId.ToString());
        });
        Launch(node);
    }
    // A peer engine that connects to url and introduces itself with ticket.
    Client Connect(std::string const& url, std::string const& ticket)
    {
        Client client = peerEngine.engine->WebConnect(ClientId::From(0, 1), url, NodeSettings());
        // A failed connection is returned as it is, without an introduction, and left to the
        // caller to check.
        if (!client.IsValid() || client.IsClosed())
            return client;
        // The ticket travels as a peer command, which is what the node expects as the first
        // message on a guarded web socket. Plain text in its place gets the connection closed.
        peerEngine.engine->PushOutput(client, toHeader(false, 0, kMessagePeerCommand),
                                      Message(proxyValidateIntroduction("http://service.example/app", ticket)).AsBinary(),
                                      nullptr);
        return client;
    }
    std::string WebUrl(RecordingNode& node)
    {
        // Asks client 1, so the node under test must be the first one launched. Failures give an
        // empty URL, since a gtest ASSERT can't be used in a function that returns a value.
        auto answers = Ask(1, R"({"_":"listen?","type":3,"range":"0","onlyLocal":true})");
        if (!answers || !waitUntil([&] { return answers->ended.load(); }) || answers->Texts().empty())
            return {};
        JSON::JIStream answer;
        answer.Parse(answers->Texts()[0].c_str());
        (void)node;
        return "ws://127.0.0.1:" + std::to_string(answer.ReadInteger("port"));
    }

    HttpTestServer cas;
    // A second engine plays the remote side. Tests call Run on it before they Connect.
    TestEngine peerEngine{"peer"};
};

TEST_F(Authentication, AnAcceptedTicketConnectsThePeerWithItsUser)
{
    ASSERT_GT(cas.Port(), 0);
    RecordingNode node("guarded");
    Start(node, "/cas");
    std::string url = WebUrl(node);
    ASSERT_FALSE(url.empty());
    peerEngine.Run(true);
    Client client = Connect(url, "ticket-1");
    ASSERT_TRUE(client.IsValid());
    EXPECT_TRUE(waitUntil([&] { return node.nodeConnects.load() == 1; }));
    // The peer never states a user, only a ticket; "alice" comes from the CAS server's answer.
    EXPECT_EQ((std::vector<std::string>{"alice"}), node.ConnectedUsers());
    EXPECT_FALSE(client.IsClosed());
    // The peer goes: in socket mode the hypervisor hears of the web socket link's end.
    peerEngine.engine->ClientRemoved(client);
    client = Client();
    auto removed = hypervisor.WaitForMessage([](HypervisorMessage const& m) { return m.name == "webRemoved"; });
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->Json().ReadBoolean("force"));
    EXPECT_EQ(42, removed->Json().ReadInteger("id"));
}

TEST_F(Authentication, AnotherUserThanTheExpectedOneIsRejected)
{
    ASSERT_GT(cas.Port(), 0);
    NodeSettings settings;
    // The server names "alice" for this ticket as well, so the ticket is valid and only the limit
    // to "bob" can cause the rejection.
    settings.SetLimitToCASUser("bob");
    RecordingNode node("guarded", settings);
    Start(node, "/cas");
    std::string url = WebUrl(node);
    ASSERT_FALSE(url.empty());
    peerEngine.Run(true);
    Client client = Connect(url, "ticket-2");
    EXPECT_TRUE(Published(1, "Unexpected user <alice> while expecting <bob>"));
    EXPECT_TRUE(Published(1, "rejects a Connection and closes it"));
    // Read after the rejection was published, when the decision about this peer has been made.
    EXPECT_EQ(0, node.nodeConnects.load());
    EXPECT_TRUE(waitUntil([&] { return client.IsClosed(); }));
}

TEST_F(Authentication, AnHttpFailureRefuses)
{
    ASSERT_GT(cas.Port(), 0);
    RecordingNode node("guarded");
    Start(node, "/cas-broken");
    std::string url = WebUrl(node);
    ASSERT_FALSE(url.empty());
    peerEngine.Run(true);
    Client client = Connect(url, "ticket-3");
    // The error carries the full service URL, so the expected text is built from the test server's
    // address.
    EXPECT_TRUE(Published(1, "cannot validate the following Credentials: " + cas.Url("/cas-broken")));
    EXPECT_TRUE(Published(1, "rejects a Connection and closes it"));
    EXPECT_EQ(0, node.nodeConnects.load());
}

TEST_F(Authentication, AnythingButTheIntroductionIsRejected)
{
    ASSERT_GT(cas.Port(), 0);
    RecordingNode node("guarded");
    Start(node, "/cas");
    std::string url = WebUrl(node);
    ASSERT_FALSE(url.empty());
    peerEngine.Run(true);
    // Named as the hypervisor's answer or the engine's notice, a peer's text is still its own.
    char const* const texts[] = {R"({"hello":1})", R"({"_":"setId","id":1,"uuid":"u"})", R"({"_":"clientClosed"})"};
    for (char const* text : texts) {
        SCOPED_TRACE(text);
        // Each text needs a new connection, because the node closes the one on which it refused
        // the previous text.
        Client client = peerEngine.engine->WebConnect(ClientId::From(0, 1), url, NodeSettings());
        ASSERT_TRUE(client.IsValid());
        peerEngine.engine->PushOutput(client, toHeader(false), Message(text).AsBinary(), nullptr);
        // The error repeats the received text, which ties each wait to its own connection and not
        // to an earlier refusal.
        EXPECT_TRUE(Published(1, std::string("doesn't receive the setPool with the proxyValidate as subMessage. "
                                             "It receives: ") + text));
        EXPECT_TRUE(waitUntil([&] { return client.IsClosed(); }));
    }
    // Neither handed to the application nor obeyed: the "clientClosed" that stops a node when it
    // comes from the hypervisor link's end leaves this one running.
    EXPECT_TRUE(node.Texts().empty());
    EXPECT_FALSE(node.IsStopped());
}

} // namespace
