// The authentication gate of a ZOKHypervisor process against the test CAS, directly and
// through its sub-process: web-socket clients register and wait for their ticket's
// validation, what they send meanwhile is treated once granted, and every kind of failure
// closes them while a healthy node keeps being served; the service secret; only the
// hypervisor's own child serves the validations.
#include "ZOKCASSession.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKGranting.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProgramEnvironment.h"
#include "ZOKTestProcess.h"
#include "ZOKTestRawNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kService = "https://app.example/web";
std::string const kRevision = R"({"_":"revision"})";
std::string const kRevisionAnswer = R"({"answer":427250623})";
std::string const kCreate = R"({"_":"createNode","pool":"web","revision":427250623})";
std::string const kIdOfCalc = R"({"_":"id?","pool":"calc","uniqueId":7,"policy":0,"timeout":-1})";

size_t count(std::string const& text, std::string const& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A running child of parent whose command line holds word, or -1.
int childRunning(int parent, std::string const& word)
{
    std::string tasks;
    if (run({"/bin/sh", "-c", "cat /proc/" + std::to_string(parent) + "/task/*/children"}, &tasks, 5000) != 0)
        return -1;
    for (size_t at = 0; at < tasks.size();) {
        size_t const end = tasks.find(' ', at);
        std::string const pid = tasks.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? tasks.size() : end + 1;
        std::string line;
        if (!pid.empty() && run({"/bin/cat", "/proc/" + pid + "/cmdline"}, &line, 5000) == 0 &&
            line.find(word) != std::string::npos)
            return std::atoi(pid.c_str());
    }
    return -1;
}

std::string validate(std::string const& ticket)
{
    return R"({"_":"proxyValidate","serviceURL":")" + kService + R"(","serviceTicket":")" + ticket + R"("})";
}

// The hypervisor program with an authentication section against the test CAS, listening
// on a web socket, and a healthy node of pool "calc" on its socket.
class Gate : public ::testing::TestWithParam<bool> {
public:
    Gate() : environment_(std::nullopt) {}

    bool SubProcess() const { return GetParam(); }

    // registry: the CAS server is looked up in the test registry instead of named;
    // sections: more top-level settings.
    void Start(double timeoutSeconds = 5, bool registry = false, std::string const& sections = "")
    {
        ASSERT_GT(cas_.Port(), 0);
        webPort_ = freePort();
        std::string const settings = folder_.Write(
            "gate.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0,)"
                         R"("webSocketPort":)" +
                             std::to_string(webPort_) + R"(},"authentication":{")" + (registry ? "registryURL" : "keyfortURL") +
                             R"(":")" + (registry ? cas_.RegistryUrl() : cas_.CasUrl()) +
                             R"(","timeoutInSeconds":)" + std::to_string(timeoutSeconds) +
                             R"(,"useSubProcess":)" + (SubProcess() ? "true" : "false") + "}" + sections + "}");
        hypervisor_ = std::make_unique<StartedHypervisor>(
            std::vector<std::string>{kHypervisorProgram, "start", settings, "-listenOnWebSocket"});
        ASSERT_TRUE(hypervisor_->Ok()) << hypervisor_->Get().Output();
        calc_ = std::make_unique<RawNode>(hypervisor_->Port(), "calc");
        ASSERT_NE(calc_->setId.find("\"setId\""), std::string::npos) << calc_->setId;
        healthy_ = std::make_unique<HypervisorTool>(hypervisor_->Port());
        ASSERT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    }

    void TearDown() override
    {
        if (!hypervisor_ || !hypervisor_->Ok())
            return;
        std::string output;
        EXPECT_EQ(run({kHypervisorProgram, "stop", std::to_string(hypervisor_->Port())}, &output, 40000), exitStatus_)
            << output;
        EXPECT_EQ(hypervisor_->Get().Wait(20000), exitStatus_);
    }

    // A web client registered through the gate; its "setId" in setId.
    std::unique_ptr<HypervisorTool> WebNode(std::string* setId = nullptr)
    {
        auto web = std::make_unique<HypervisorTool>(webPort_);
        EXPECT_TRUE(web->Upgrade());
        std::string const answer = web->Ask(kCreate);
        if (setId)
            *setId = answer;
        return web;
    }

    std::string Ticket()
    {
        CASSession alice(ZOK::toString(cas_.CasUrl()), ZOK::toString(std::string("alice")),
                         ZOK::toString(std::string("alice-pw")));
        std::string ticket;
        EXPECT_EQ(alice.LoginByPassword(kService, ticket), S_OK);
        return ticket;
    }

    bool Logged(std::string const& text, int timeoutMs = 10000)
    {
        return hypervisor_->Get().WaitForOutput(text, timeoutMs);
    }

    // Whether the calc node is asked to listen within the wait: a selection was served.
    bool CalcAsked(int timeoutMs)
    {
        std::string const text = calc_->tool.ReadText(timeoutMs);
        return text.find("listen?") != std::string::npos;
    }

    // Trace events on the hypervisor's output, through the events library.
    ProgramEnvironment environment_;
    TempFolder folder_;
    HttpTestServer cas_;
    int webPort_ = -1;
    int exitStatus_ = 0;
    std::unique_ptr<StartedHypervisor> hypervisor_;
    std::unique_ptr<RawNode> calc_;
    std::unique_ptr<HypervisorTool> healthy_;
};

} // namespace

TEST_P(Gate, AValidTicketGrantsTheClientAndWhatItSentMeanwhileIsServed)
{
    Start();
    std::string setId;
    auto web = WebNode(&setId);
    JSON::JIStream answer;
    ASSERT_TRUE(answer.Parse(StringView(setId))) << setId;
    JSON::JIStream const credentials = answer.ReadObject("credentials");
    EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials")) << setId;
    EXPECT_EQ(credentials.ReadStringView("from").ToString(), "ZOK.Hypervisor");
    EXPECT_EQ(credentials.ReadStringView("keyfortURL").ToString(), cas_.CasUrl());
    std::string const ticket = Ticket();
    ASSERT_TRUE(web->Say(validate(ticket)));
    ASSERT_TRUE(web->Say(kIdOfCalc));
    EXPECT_TRUE(Logged("Authentication requested for " + cas_.CasUrl() + " - " + kService + " from a node 'web'"))
        << hypervisor_->Get().Output();
    EXPECT_TRUE(CalcAsked(10000));
    EXPECT_FALSE(web->ClosedWithin(300));
    // Granted, a later "proxyValidate" is dropped silently.
    ASSERT_TRUE(web->Say(validate(ticket)));
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    EXPECT_EQ(hypervisor_->Get().Output().find(ticket), std::string::npos);
    EXPECT_EQ(hypervisor_->Get().Output().find("unknown sender"), std::string::npos);
}

TEST_P(Gate, ATicketThatDoesNotValidateClosesTheClientAndItsHeldMessagesAreNeverTreated)
{
    Start();
    struct Case {
        char const* name;
        std::string (*ticket)(Gate& gate);
    } const cases[] = {
        {"forged", [](Gate&) { return std::string("ST-999999-cas"); }},
        {"reused",
         [](Gate& gate) {
             std::string const ticket = gate.Ticket();
             auto first = gate.WebNode();
             first->Say(validate(ticket));
             EXPECT_TRUE(gate.Logged("Authentication succeeded"));
             return ticket;
         }},
        {"expired",
         [](Gate& gate) {
             std::string const ticket = gate.Ticket();
             EXPECT_TRUE(gate.cas_.ExpireTickets());
             return ticket;
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const ticket = c.ticket(*this);
        auto web = WebNode();
        ASSERT_TRUE(web->Say(validate(ticket)));
        ASSERT_TRUE(web->Say(kIdOfCalc));
        EXPECT_TRUE(Logged("The hypervisor cannot validate the following Credentials: " + cas_.CasUrl() + " - " +
                           kService + " - 0 from a node 'web'"));
        EXPECT_TRUE(Logged("The hypervisor rejects and closes a Connection from a node 'web'"));
        EXPECT_TRUE(web->ClosedWithin(10000));
        EXPECT_FALSE(CalcAsked(300));
        EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    }
}

// While the CAS server takes 3 s, the healthy node's round trips go on.
TEST_P(Gate, ASlowCASServerDelaysOnlyItsOwnValidation)
{
    Start();
    auto web = WebNode();
    ASSERT_TRUE(cas_.Script(R"({"path":"/kf/proxyValidate","delayMs":3000,"status":200,"body":""})"));
    ASSERT_TRUE(web->Say(validate(Ticket())));
    auto const begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        auto const sent = std::chrono::steady_clock::now();
        ASSERT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_TRUE(Logged("The hypervisor cannot validate the following Credentials: "));
    EXPECT_TRUE(web->ClosedWithin(10000));
}

TEST_P(Gate, RefusalsCloseTheClient)
{
    Start(1);
    struct Case {
        char const* name;
        std::vector<std::string> says;
        std::string published;
    } const cases[] = {
        {"no ticket in time", {}, "The hypervisor did not receive the Credentials in time and closes the Connection"},
        {"publishError before the grant",
         {R"({"_":"publishError","message":"x"})"},
         "The hypervisor rejects and closes a Connection from a node 'web'"},
        {"an empty ticket", {validate("")}, "The hypervisor cannot validate the following Credentials: "},
        {"the hypervisor's own answer from a peer",
         {R"({"_":"authenticationAnswer","xml":"","internalReturnCode":0,"hypervisorId":0,"id":3})"},
         "The hypervisor rejects and closes a Connection from a node 'web'"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto web = WebNode();
        for (std::string const& text : c.says)
            ASSERT_TRUE(web->Say(text));
        EXPECT_TRUE(Logged(c.published));
        EXPECT_TRUE(web->ClosedWithin(10000));
        EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    }
    // One that never registered can never be granted, and has no deadline: what it sends
    // closes it.
    {
        HypervisorTool stranger(webPort_);
        ASSERT_TRUE(stranger.Upgrade());
        ASSERT_TRUE(stranger.Say(kIdOfCalc));
        EXPECT_TRUE(stranger.ClosedWithin(10000));
        EXPECT_TRUE(Logged("The hypervisor rejects and closes a Connection"));
    }
    // Text that is not JSON is published and the client kept until its deadline.
    auto web = WebNode();
    ASSERT_TRUE(web->Say("not json"));
    EXPECT_TRUE(Logged("The hypervisor received, before Authentication, an invalid message: "));
    EXPECT_FALSE(web->ClosedWithin(300));
}

// Floods before the grant, hostile tickets and a CAS server that stalls, sends a huge or
// a malformed body while 50 clients validate: each client is rejected at its time, and the
// healthy node is served throughout.
TEST_P(Gate, BadInputBeforeTheGrantHarmsNobodyElse)
{
    Start(1);
    auto flood = WebNode();
    for (int i = 0; i < 3000 && flood->Say(kIdOfCalc); i += 100)
        EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    EXPECT_TRUE(flood->ClosedWithin(10000));
    EXPECT_FALSE(CalcAsked(200));

    for (std::string const& ticket : {std::string(60000, 'T'), std::string("ST-\\u0001\\u001f\\r\\n-cas")}) {
        auto web = WebNode();
        ASSERT_TRUE(web->Say(validate(ticket)));
        EXPECT_TRUE(web->ClosedWithin(10000));
        EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    }

    std::string const huge(1 << 20, 'x');
    std::vector<std::unique_ptr<HypervisorTool>> clients;
    for (int i = 0; i < 50; ++i) {
        std::string const script =
            i % 3 == 0   ? R"({"path":"/kf/proxyValidate","delayMs":4000,"body":""})"
            : i % 3 == 1 ? R"({"path":"/kf/proxyValidate","body":")" + huge + R"("})"
                         : R"({"path":"/kf/proxyValidate","body":"<cas:serviceResponse><cas:authenticationSuccess><cas:user>"})";
        ASSERT_TRUE(cas_.Script(script));
        clients.push_back(WebNode());
        ASSERT_TRUE(clients.back()->Say(validate("ST-" + std::to_string(i) + "-cas")));
    }
    for (int i = 0; i < 20; ++i) {
        auto const sent = std::chrono::steady_clock::now();
        ASSERT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
    }
    for (auto& client : clients)
        EXPECT_TRUE(client->ClosedWithin(10000));
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
}

namespace {

// A node of the library over the hypervisor's web socket, whose program hands it the ticket.
class WebSocketNode : public Node {
public:
    WebSocketNode() : Node("webnode") {}
    void OnHypervisorConnect() override { connected.store(true); }
    std::atomic<bool> connected{false};
};

} // namespace

// A library node joins through the web socket with the ticket its program gives it: a valid
// one is granted and the node stays; a forged one closes it.
TEST_P(Gate, ALibraryWebSocketNodeIsGrantedWithTheTicketItsProgramGives)
{
    Start();
    for (bool const valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid ticket" : "forged ticket");
        std::string const ticket = valid ? Ticket() : std::string("ST-424242-cas");
        ContextImpl web("ws://127.0.0.1:" + std::to_string(webPort_),
                        [ticket](Granting const&, VEXUnicodeString& service, VEXUnicodeString& given) {
                            service = ZOK::toString(kService);
                            given = ZOK::toString(ticket);
                            return S_OK;
                        });
        WebSocketNode node;
        NodeImpl* impl = node.GetImpl();
        ASSERT_GE(impl->ExecuteAsync(web, impl, nullptr), 0);
        EXPECT_TRUE(waitUntil([&] { return node.connected.load(); }));
        if (valid) {
            EXPECT_TRUE(Logged("Authentication succeeded for " + cas_.CasUrl() + " - " + kService +
                               " from a node 'webnode'"));
        } else {
            EXPECT_TRUE(Logged("The hypervisor rejects and closes a Connection from a node 'webnode'"));
        }
        impl->Stop();
        impl->Join();
    }
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
}

// A monitoring tool's first "graph" gets an identifier and the credentials to use; its
// second, before the grant, waits through the sub-process until the tool's deadline closes
// it, and closes it at once otherwise. A client gone before its time-out causes no message at all.
TEST_P(Gate, AMonitorLearnsItsCredentialsAndAClientGoneEarlyIsForgotten)
{
    Start(1);
    HypervisorTool monitor(webPort_);
    ASSERT_TRUE(monitor.Upgrade());
    std::string const first = monitor.Ask(R"({"_":"graph"})");
    JSON::JIStream answer;
    ASSERT_TRUE(answer.Parse(StringView(first))) << first;
    JSON::JIStream const credentials = answer.ReadObject("credentials");
    EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials")) << first;
    EXPECT_EQ(credentials.ReadStringView("keyfortURL").ToString(), cas_.CasUrl()) << first;
    ASSERT_TRUE(monitor.Say(R"({"_":"graph"})"));
    EXPECT_TRUE(Logged(SubProcess() ? "The hypervisor did not receive the Credentials in time"
                                    : "The hypervisor rejects and closes a Connection"));
    EXPECT_TRUE(monitor.ClosedWithin(10000));

    // The monitor's end said on both outputs (errors and trace events) first.
    hypervisor_->Get().WaitFor([](std::string const&) { return false; }, 300);
    size_t const closed = count(hypervisor_->Get().Output(), "closes");
    {
        auto web = WebNode();
        ASSERT_TRUE(cas_.Script(R"({"path":"/kf/proxyValidate","delayMs":2500,"body":""})"));
        ASSERT_TRUE(web->Say(validate(Ticket())));
    }
    // Past the time-out and the late answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    hypervisor_->Get().WaitFor([](std::string const&) { return false; }, 200);
    EXPECT_EQ(count(hypervisor_->Get().Output(), "closes"), closed) << hypervisor_->Get().Output();
}

// A peer may not say what only the hypervisor's own workers say.
TEST_P(Gate, AuthenticationEventsFromAPeerAreRefused)
{
    Start();
    for (char const* name : {"authenticationAnswer", "authTimeout", "registryAnswer"}) {
        ASSERT_TRUE(healthy_->Say(std::string(R"({"_":")") + name + R"(","hypervisorId":0,"id":1})"));
        EXPECT_TRUE(Logged(std::string("The hypervisor rejects the message: ") + name));
    }
}

TEST_P(Gate, NodesOfTheCredentialsPoolAloneGetTheSecret)
{
    Start();
    HypervisorTool tool(hypervisor_->Port());
    EXPECT_EQ(tool.Ask(R"({"_":"graph"})").find("lastSecret"), std::string::npos);
    // The test CAS server's own service secret.
    ASSERT_TRUE(tool.Say(R"({"_":"secret!","name":"brannock-service","key":"s3cr3t-value"})"));
    EXPECT_NE(tool.Ask(R"({"_":"graph"})").find("\"lastSecret\":"), std::string::npos);
    RawNode credentials(hypervisor_->Port(), "zok.local.credentials");
    JSON::JIStream secret;
    ASSERT_TRUE(secret.Parse(StringView(credentials.tool.Ask(R"({"_":"secret?"})"))));
    EXPECT_EQ(secret.ReadStringView("name").ToString(), "brannock-service");
    EXPECT_EQ(secret.ReadStringView("key").ToString(), "s3cr3t-value");
    ASSERT_TRUE(calc_->tool.Say(R"({"_":"secret?"})"));
    EXPECT_TRUE(Logged("An unauthorized node 'calc' has requested the Secret"));

    // A node's identity logs in with it.
    ContextImpl nodes("127.0.0.1:" + std::to_string(hypervisor_->Port()));
    JSON::JIStream onBehalf;
    ASSERT_TRUE(onBehalf.Parse(StringView(std::string(
        R"({"credentials":{"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:user":"svc-user"}}},)"
        R"("host":"acme-1"})"))));
    ConnectionInfos identity(&nodes, onBehalf);
    Granting granting("ZOK.Hypervisor", cas_.CasUrl(), "", 5.0, false);
    identity.Update(&granting);
    std::unique_ptr<CASSession> session(identity.RequestCASSessionBySecret());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->HasTGC());
    EXPECT_EQ(hypervisor_->Get().Output().find("s3cr3t-value"), std::string::npos);
}

// A launched worker's record is claimed through the gate by nobody: a web client naming
// its "index" is refused before any validation or registry lookup could take the record
// and fail, so the record stays with its requester, and when its process ends the record
// goes and the requester is answered. An admission through the gate that fails counts
// no node of the pool.
TEST_P(Gate, ALaunchedRecordStaysWithItsRequesterWhenAWebClientClaimsIt)
{
    // Through the sub-process, the registry's lookup: the admission that ends later.
    Start(1, SubProcess(),
          R"(,"processProvisioning":{"strategy":"linearDistribution","pools":[)"
          R"({"names":["worker"],"launcher":{"executable":"/bin/sleep 20"}}]})");
    RawNode requester(hypervisor_->Port(), "askers");
    ASSERT_GT(requester.id, 0) << requester.setId;
    ASSERT_TRUE(requester.Ask("worker", 5));
    auto launched = [&] {
        std::string const graph = healthy_->Ask(R"({"_":"graph"})");
        JSON::JIStream parsed;
        if (parsed.Parse(StringView(graph)))
            for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(parsed.ReadRawObject("nodes")))
                if (node.ReadStringView("pool") == StringView("worker") && node.ReadBoolean("preDeclared"))
                    return static_cast<int>(node.ReadInteger("id"));
        return -1;
    };
    int index = -1;
    ASSERT_TRUE(waitUntil([&] { return (index = launched()) > 0; })) << hypervisor_->Get().Output();
    int worker = -1;
    ASSERT_TRUE(waitUntil([&] { return (worker = childRunning(hypervisor_->Pid(), "sleep")) > 0; }));
    // Even with the launched process's own pid.
    auto claimer = std::make_unique<HypervisorTool>(webPort_);
    ASSERT_TRUE(claimer->Upgrade());
    ASSERT_TRUE(claimer->Say(R"({"_":"createNode","pool":"worker","tenant":"ACME","index":)" + std::to_string(index) +
                             R"(,"pid":)" + std::to_string(worker) + R"(,"revision":427250623})"));
    EXPECT_TRUE(claimer->ClosedWithin(10000));
    EXPECT_TRUE(Logged("The hypervisor rejects the message: createNode"));
    // Past the registry's time-out: nothing of the claim is left to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(launched(), index) << "the record stays, pre-declared";
    EXPECT_EQ(requester.tool.ReadText(300), "") << "its requester still waits";
    std::string const output = hypervisor_->Get().Output();
    EXPECT_EQ(output.find("unable to retrieve the KeyfortURL"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not receive the Credentials in time"), std::string::npos) << output;

    ASSERT_EQ(kill(worker, SIGKILL), 0);
    exitStatus_ = 1; // a launched process failed
    std::string heard;
    ASSERT_TRUE(requester.Hears(R"("_":"id!")", heard)) << hypervisor_->Get().Output();
    EXPECT_NE(heard.find(R"("status":2)"), std::string::npos) << heard;
    EXPECT_TRUE(waitUntil([&] { return launched() == -1; }));

    // A worker of the pool admitted through the gate counts until it goes; one that never
    // proves itself, or whose tenant has no CAS server, leaves the count as it found it.
    std::string const nodes = R"({"_":"checkInternals","check":"CHECK_Nodes"})";
    auto admitted = std::make_unique<HypervisorTool>(webPort_);
    ASSERT_TRUE(admitted->Upgrade());
    std::string const setId =
        admitted->Ask(R"({"_":"createNode","pool":"worker","tenant":"ACME","revision":427250623})");
    EXPECT_NE(setId.find(R"("_":"setId")"), std::string::npos) << setId;
    EXPECT_EQ(healthy_->Ask(nodes), "NumberOfNodesByHypervisor not null");
    admitted.reset();
    EXPECT_TRUE(waitUntil([&] { return healthy_->Ask(nodes) == "OK"; })) << healthy_->Ask(nodes);
    auto unproved = std::make_unique<HypervisorTool>(webPort_);
    ASSERT_TRUE(unproved->Upgrade());
    ASSERT_TRUE(unproved->Say(R"({"_":"createNode","pool":"worker","tenant":"ZETA","revision":427250623})"));
    EXPECT_TRUE(unproved->ClosedWithin(10000));
    EXPECT_TRUE(waitUntil([&] { return healthy_->Ask(nodes) == "OK"; })) << healthy_->Ask(nodes);
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
}

INSTANTIATE_TEST_SUITE_P(Ways, Gate, ::testing::Values(false, true),
                         [](auto const& info) { return info.param ? "SubProcess" : "Direct"; });

// Only the sub-process this hypervisor launched serves its validations; killed, it is
// launched again and validations resume.
using GateSubProcess = Gate;

TEST_P(GateSubProcess, OnlyTheHypervisorsOwnChildServesTheValidations)
{
    Start();
    RawNode impostor(hypervisor_->Port(), "zok.local.authentication", "", static_cast<int>(getpid()));
    EXPECT_TRUE(Logged("The hypervisor rejects the message: createNode"));
    EXPECT_TRUE(impostor.tool.ClosedWithin(10000));
    auto web = WebNode();
    ASSERT_TRUE(web->Say(validate(Ticket())));
    EXPECT_TRUE(Logged("Authentication succeeded for "));
    // The child killed, its successor serves the next validations.
    int const child = childRunning(hypervisor_->Pid(), "authentication");
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // The killed child counts as a launched process that failed.
    exitStatus_ = 1;
    size_t const before = count(hypervisor_->Get().Output(), "Authentication succeeded for ");
    EXPECT_TRUE(waitUntil(
        [&] {
            auto next = WebNode();
            next->Say(validate(Ticket()));
            return hypervisor_->Get().WaitFor(
                [&](std::string const& out) { return count(out, "Authentication succeeded for ") > before; }, 1000);
        },
        30000))
        << hypervisor_->Get().Output();
}

// With a registry, the tenant's CAS server is looked up before "setId" answers.
TEST_P(GateSubProcess, ARegistryFindsTheCASServerOfTheTenantBeforeTheNodeIsAdmitted)
{
    Start(1, true);
    auto web = std::make_unique<HypervisorTool>(webPort_);
    ASSERT_TRUE(web->Upgrade());
    std::string const setId = web->Ask(R"({"_":"createNode","pool":"web","tenant":"ACME","revision":427250623})");
    JSON::JIStream answer;
    ASSERT_TRUE(answer.Parse(StringView(setId))) << setId;
    EXPECT_EQ(answer.ReadStringView("_").ToString(), "setId");
    JSON::JIStream const credentials = answer.ReadObject("credentials");
    EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials")) << setId;
    EXPECT_EQ(credentials.ReadStringView("from").ToString(), "ZOK.Hypervisor");
    EXPECT_EQ(credentials.ReadStringView("keyfortURL").ToString(), cas_.CasUrl()) << setId;
    ASSERT_TRUE(web->Say(validate(Ticket())));
    ASSERT_TRUE(web->Say(kIdOfCalc));
    EXPECT_TRUE(Logged("Authentication succeeded for " + cas_.CasUrl()));
    EXPECT_TRUE(CalcAsked(10000));

    struct Case {
        char const* name;
        std::string tenant;
        std::string script;
    } const cases[] = {
        {"no server for the tenant", "ZETA", ""},
        {"the registry too slow", "ACME", R"({"path":"/registry/services/","delayMs":3000,"body":"{}"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.script.empty()) {
            ASSERT_TRUE(cas_.Script(c.script));
        }
        auto refused = std::make_unique<HypervisorTool>(webPort_);
        ASSERT_TRUE(refused->Upgrade());
        ASSERT_TRUE(refused->Say(R"({"_":"createNode","pool":"web","tenant":")" + c.tenant +
                                 R"(","revision":427250623})"));
        EXPECT_TRUE(Logged("The hypervisor is unable to retrieve the KeyfortURL from the Dirhall (" +
                           cas_.RegistryUrl() + ") with the given tenant (" + c.tenant + ")"));
        EXPECT_TRUE(Logged("The hypervisor rejects the node 'web' due to authentication error"));
        EXPECT_TRUE(refused->ClosedWithin(10000));
        EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
    }
}

// Two web clients declaring one identifier while the registry looks their tenant up: the
// first answer makes the node, the later one is refused as a duplicate and closed.
TEST_P(GateSubProcess, AnIdentifierWaitingForTheRegistryIsDeclaredOnce)
{
    Start(5, true);
    // Both lookups late, so that both declarations wait for the registry at once.
    std::string const found =
        R"({"path":"/registry/services/","delayMs":800,"body":"{\"serviceURL\":\")" + cas_.CasUrl() + R"(\"}"})";
    ASSERT_TRUE(cas_.Script(found));
    ASSERT_TRUE(cas_.Script(found));
    std::string const create = R"({"_":"createNode","pool":"web","identifier":"twin","tenant":"ACME",)"
                               R"("revision":427250623})";
    std::vector<std::unique_ptr<HypervisorTool>> twins;
    for (int i = 0; i < 2; ++i) {
        twins.push_back(std::make_unique<HypervisorTool>(webPort_));
        ASSERT_TRUE(twins.back()->Upgrade());
        ASSERT_TRUE(twins.back()->Say(create));
    }
    int admitted = 0;
    HypervisorTool* refused = nullptr;
    for (auto& twin : twins) {
        if (twin->ReadText(4000).find(R"("_":"setId")") != std::string::npos)
            ++admitted;
        else
            refused = twin.get();
    }
    EXPECT_EQ(admitted, 1);
    // Before the admitted one's deadline for its ticket.
    std::string const graph = healthy_->Ask(R"({"_":"graph"})");
    EXPECT_EQ(count(graph, R"("identifier":"twin")"), 1u) << graph;
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->ClosedWithin(5000));
    EXPECT_TRUE(Logged("A node with this identifier already exists in the pool 'web': twin"))
        << hypervisor_->Get().Output();
    EXPECT_EQ(healthy_->Ask(kRevision), kRevisionAnswer);
}

INSTANTIATE_TEST_SUITE_P(Ways, GateSubProcess, ::testing::Values(true),
                         [](auto const&) { return "SubProcess"; });
