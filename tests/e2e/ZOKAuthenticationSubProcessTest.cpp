// The authentication sub-process as the hypervisor runs it ("ZOKHypervisor
// authentication", launched through Execute with flags 34) against the test CAS and
// registry over HTTPS: the client node's synchronous lookups and asynchronous answers,
// its readiness and reselection when the sub-process dies mid-request, registry lookups
// of identities and the refusals they publish; and the cloud secret program's respawns.
#include "ZOKAuthenticationClientNode.h"
#include "ZOKAuthenticationSettings.h"
#include "ZOKCASSession.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKEngine.h"
#include "ZOKFiles.h"
#include "ZOKGranting.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodeSettings.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Runs an embedded hypervisor on a local port, joins nodes of this process to it, and checks what
// they obtain from the test server through a launched sub-process. A synchronous lookup hands its
// URL back to the caller, while an asynchronous one returns at once and its answer arrives later
// as JSON text on the posted_ engine, where Posted polls for it. The server's request log is the
// second witness: it shows what was really asked, or that nothing was. Tests that need the
// sub-process start it themselves after SetUp, so its absence can be tested too.
std::string const kProgramDir = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor";

// Collects the error messages a context publishes. The mutex is there because a message may arrive
// on another thread while the test is searching the list.
struct Errors {
    void Watch(ContextImpl& context)
    {
        context.RegisterErrors([this](StringView const&, StringView const& message) {
            std::lock_guard lock(mutex);
            texts.push_back(message.ToString());
        });
    }
    // Polls for a message containing part, and gives false once waitUntil gives up. The lock is
    // taken anew for each poll, so the handler can add messages in between.
    bool Saw(std::string const& part)
    {
        return waitUntil([&] {
            std::lock_guard lock(mutex);
            for (std::string const& t : texts)
                if (t.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The hypervisor of this process, the sub-process it launched, the test servers and a
// context whose nodes join that hypervisor.
class AuthenticationSubProcess : public SecureHttpTestSuite {
protected:
    // The environment must be in place before anything is launched, since child processes inherit
    // it. PATH gets the build's program folder in front, so the bare command name "ZOKHypervisor"
    // resolves to the built program; the old value, or a plain default when PATH is unset, follows
    // it.
    AuthenticationSubProcess()
        : harness_("MKZNT_PID", std::nullopt), settingsFile_("ZOK_HYPERVISOR_SETTINGS", std::nullopt),
          path_("PATH", kProgramDir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(server_);
        // Respawns come one loop period after an end.
        settings_.loopPeriodInSeconds = 0.2;
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, &settings_);
        ASSERT_TRUE(hypervisor_->IsUsable());
        // port_ is -1 until Declare supplies the port. Start and the address of nodes_ both use
        // it, so this order matters.
        ASSERT_EQ(hypervisor_->Declare(port_), 0);
        ASSERT_EQ(hypervisor_->Start(port_), 0);
        nodes_ = std::make_unique<ContextImpl>("127.0.0.1:" + std::to_string(port_));
        errors_.Watch(*nodes_);

        // Passing true empties the request log, so a test counts only its own requests.
        server_->Record(true);
    }

    void TearDown() override
    {
        // The client goes first, while the hypervisor it is registered with still runs.
        client_.reset();
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the hypervisor may
        // not exist yet.
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        hypervisor_.reset();
    }

    // As the hypervisor's "init" starts it.
    void StartSubProcess() { ASSERT_EQ(hypervisor_->GetInterpreter()->Execute("ZOKHypervisor authentication", "", 34), S_OK); }

    // The asynchronous client, on the test engine.
    void StartClient()
    {
        auto* impl = new NodeImpl("zok.local.hypervisor", NodeSettings(), true);
        client_ = std::make_unique<AuthenticationClientNode>(*impl, posted_.engine);
        ASSERT_EQ(client_->Start(*nodes_), S_OK);
    }

    // Waits for a posted JSON text whose "_" field is name, and gives nullopt on time-out. Each
    // poll scans from the start and skips texts that do not parse. The first match wins, so a
    // second answer of the same name in one test would not be seen here.
    std::optional<JSON::JIStream> Posted(std::string const& name)
    {
        std::optional<JSON::JIStream> found;
        waitUntil([&] {
            for (std::string const& text : posted_.interpreter.Texts()) {
                JSON::JIStream json;
                if (json.Parse(StringView(text)) && json.ReadStringView("_").ToString() == name) {
                    found = json;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Logs the test user in with a password to get a service ticket valid for service. A failed
    // login gives an empty string, which the caller has to check.
    static std::string Ticket(std::string const& service)
    {
        CASSession alice(toString(server_->CasUrl()), toString(std::string("alice")),
                         toString(std::string("alice-pw")));
        std::string ticket;
        return alice.LoginByPassword(service, ticket) == S_OK ? ticket : std::string();
    }

    // Members are destroyed in reverse order, so the three environment overrides are in force
    // before host_ is built and are undone only after everything below them is gone.
    ScopedEnv harness_;
    ScopedEnv settingsFile_;
    ScopedEnv path_;
    ContextImpl host_{"127.0.0.1:0"};
    HypervisorSettingsImpl settings_; // referenced by the hypervisor
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    int port_ = -1;
    std::unique_ptr<ContextImpl> nodes_;
    Errors errors_;
    TestEngine posted_{"posted"};
    std::unique_ptr<AuthenticationClientNode> client_;
};


} // namespace

TEST_F(AuthenticationSubProcess, TheClientIsReadyOnceTheSubProcessJoinsAndGetsBothAnswers)
{
    // The engine has to run before the client starts, because the client's answers are delivered
    // on it.
    posted_.Run(true);
    StartClient();
    // No sub-process yet: the selection waits.
    EXPECT_FALSE(waitUntil([&] { return client_->IsReady(); }, 500));
    StartSubProcess();
    ASSERT_TRUE(waitUntil([&] { return client_->IsReady(); }, 20000));

    // The blank in the URL makes the validation depend on correct encoding: the ticket is issued
    // for this exact text, and the answer must give it back unchanged.
    std::string const service = "https://app.example/a b";
    std::string const ticket = Ticket(service);
    ASSERT_FALSE(ticket.empty());
    // Two different numbers, so that an answer mixing them up is noticed: 3 must come back as
    // "hypervisorId" and 17 as "id".
    Client requester(ClientId::From(3, 17), nullptr);
    // True means only that the request was sent; the outcome is read from the posted answer.
    EXPECT_TRUE(nodes_->ProxyValidateWithSubProcess(*client_, server_->CasUrl(), service, ticket, requester, 5.0));
    std::optional<JSON::JIStream> validated = Posted("authenticationAnswer");
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->ReadInteger("internalReturnCode"), 0);
    EXPECT_NE(validated->ReadStringView("xml").ToString().find("<cas:user>alice</cas:user>"), std::string::npos);
    EXPECT_EQ(validated->ReadInteger("hypervisorId"), 3);
    EXPECT_EQ(validated->ReadInteger("id"), 17);
    EXPECT_EQ(validated->ReadStringView("serviceTicket").ToString(), ticket);
    EXPECT_EQ(validated->ReadStringView("serviceURL").ToString(), service);

    // Nothing to ask without a CAS URL or a ticket.
    EXPECT_FALSE(nodes_->ProxyValidateWithSubProcess(*client_, "", service, ticket, requester, 5.0));
    EXPECT_FALSE(nodes_->ProxyValidateWithSubProcess(*client_, server_->CasUrl(), service, "", requester, 5.0));

    // This object is not acted on by the lookup. It travels with the request and must come back
    // nested in the answer, so that its receiver can carry on from there.
    JSON::JIStream createNode;
    ASSERT_TRUE(createNode.Parse(StringView(std::string(R"({"_":"createNode","pool":"web"})"))));
    // An asynchronous lookup must leave the caller's string alone, since the URL comes in the
    // posted answer; the marker text would reveal a write.
    std::string url = "unchanged";
    EXPECT_TRUE(client_->RetrieveServicesURL(server_->RegistryUrl(), "ACME", "keyfort", 5.0, url, requester, "web",
                                             true, createNode));
    std::optional<JSON::JIStream> found = Posted("registryAnswer");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ReadStringView("serviceURL").ToString(), server_->CasUrl());
    EXPECT_EQ(found->ReadStringView("pool").ToString(), "web");
    EXPECT_EQ(found->ReadObject("createNode").ReadStringView("pool").ToString(), "web");
    EXPECT_EQ(found->ReadInteger("id"), 17);
    EXPECT_EQ(url, "unchanged");

    // An empty registry URL sends nothing.
    server_->Record(true);
    EXPECT_FALSE(client_->RetrieveServicesURL("", "ACME", "keyfort", 5.0, url, requester, "web", true, createNode));
    EXPECT_FALSE(client_->RetrieveServicesURL("", "ACME", "keyfort", 5.0, url, requester, "", false, createNode));
    EXPECT_TRUE(server_->Record().empty());

    // Stopped, the client selects nothing more when its peer goes.
    client_->GetImpl()->Stop();
    client_->GetImpl()->Join();
    client_.reset();
}

TEST_F(AuthenticationSubProcess, IdentitiesLookTheirServicesUpInTheRegistry)
{
    StartSubProcess();
    struct Case {
        char const* name;
        // The tenant asked for comes from the host name: the part before the dash, in capitals, so
        // "acme-vm7" gives ACME and "acme" without a dash gives ACME as well. On-premise mode
        // ignores the host, and "other-vm" asks for OnPremise.
        std::string host;
        bool onPremise;
        std::string service;
        std::string expected;
        // The request line exactly as the server logs it, with reserved characters escaped: "a&b=c
        // d" must appear as "a%26b%3Dc%20d", or the "&" and "=" would be read as query syntax.
        std::string request;
    };
    std::string const reg = server_->RegistryUrl();
    Case const cases[] = {
        {"found for the tenant", "acme-vm7", false, "keyfort", server_->CasUrl(),
         "GET /registry/services/keyfort?tenant=ACME"},
        {"on-premise mode asks for OnPremise", "other-vm", true, "keyfort", server_->CasUrl(),
         "GET /registry/services/keyfort?tenant=OnPremise"},
        {"another service", "acme", false, "elsewhere", "https://elsewhere.example/svc",
         "GET /registry/services/elsewhere?tenant=ACME"},
        {"not found", "zeta-1", false, "keyfort", "", "GET /registry/services/keyfort?tenant=ZETA"},
        {"values encoded", "acme", false, "a&b=c d", "", "GET /registry/services/a%26b%3Dc%20d?tenant=ACME"},
    };
    for (Case const& c : cases) {
        ConnectionInfos infos(nodes_.get(), c.host);
        Granting granting("ZOK.Hypervisor", "", reg, 10.0, c.onPremise);
        infos.Update(&granting);
        server_->Record(true);
        EXPECT_EQ(infos.GetURL(c.service), c.expected) << c.name;
        // Comparing the whole log with a single entry also fails on a repeated or additional
        // request.
        EXPECT_EQ(server_->Record(), std::vector<std::string>{c.request}) << c.name;
    }
    EXPECT_TRUE(errors_.Saw("unable to retrieve the service URL (keyfort) from the Dirhall (" + reg +
                            ") with the given tenant (ZETA)"));

    // KeyfortURL asks once and keeps what it found.
    ConnectionInfos infos(nodes_.get(), std::string("acme-1"));
    Granting granting("ZOK.Hypervisor", "", reg, 10.0, false);
    infos.Update(&granting);
    server_->Record(true);
    EXPECT_EQ(infos.KeyfortURL(), server_->CasUrl());
    EXPECT_EQ(infos.KeyfortURL(), server_->CasUrl());
    // Two calls but one logged request: the second URL came from what the first call kept.
    EXPECT_EQ(server_->Record(true).size(), 1u);

    // Without a registry URL, or a context, nothing is asked.
    ConnectionInfos bare(nodes_.get(), std::string("acme"));
    EXPECT_EQ(bare.KeyfortURL(), "");
    // The counterpart of the case above: this one is given a registry URL by Update but has no
    // context to send the request through.
    ConnectionInfos alone(nullptr, std::string("acme"));
    alone.Update(&granting);
    EXPECT_EQ(alone.GetURL("keyfort"), "");
    EXPECT_TRUE(server_->Record().empty());
}

TEST_F(AuthenticationSubProcess, RefusalsAndTimeOutsOfLookups)
{
    StartSubProcess();
    // A registry in the clear on another host is never asked.
    ConnectionInfos infos(nodes_.get(), std::string("acme"));
    Granting clear("ZOK.Hypervisor", "", "http://registry.example.org/r", 5.0, false);
    infos.Update(&clear);
    auto const refused = std::chrono::steady_clock::now();
    EXPECT_EQ(infos.GetURL("keyfort"), "");
    // The granting allows 5 s, so returning within 4 s shows a refusal up front and not a lookup
    // that ran into its time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::seconds(4));

    // A registry that does not answer in time: the lookup ends at its time-out.
    ASSERT_TRUE(server_->Script(R"({"path":"/registry/services/","delayMs":4000,"body":"{}"})"));
    // The lookup may take 1 s while the server holds its reply for 4 s. The reply "{}" would give
    // an empty URL too, so it is the elapsed time below that proves the time-out worked.
    Granting slow("ZOK.Hypervisor", "", server_->RegistryUrl(), 1.0, false);
    ConnectionInfos waiting(nodes_.get(), std::string("acme"));
    waiting.Update(&slow);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiting.GetURL("keyfort"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

    // Only status 200 finds a service: 201 or 204 with the same body does not.
    for (char const* status : {"201", "204"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(server_->Script(std::string(R"({"path":"/registry/services/","status":)") + status +
                                    R"(,"body":"{\"serviceURL\":\"https://cas.example\"}"})"));
        Granting registry("ZOK.Hypervisor", "", server_->RegistryUrl(), 5.0, false);
        ConnectionInfos found(nodes_.get(), std::string("acme"));
        found.Update(&registry);
        EXPECT_EQ(found.GetURL("keyfort"), "");
    }

    // A context without a hypervisor cannot start the lookup node.
    ContextImpl none("127.0.0.1:-1");
    // The failure is published on the context that made the call, so the fixture's errors_, which
    // watches nodes_, would not receive it.
    Errors lonely;
    lonely.Watch(none);
    EXPECT_EQ(none.RetrieveServiceURL(server_->RegistryUrl(), "ACME", "keyfort", 1.0), "");
    EXPECT_TRUE(lonely.Saw("unable to launch the authClientNode to contact Dirhall"));
}

TEST_F(AuthenticationSubProcess, ASubProcessKilledMidRequestIsSelectedAnew)
{
    posted_.Run(true);
    StartSubProcess();
    StartClient();
    ASSERT_TRUE(waitUntil([&] { return client_->IsReady(); }, 20000));
    // The client node lives in this process, so the one launched process is the authentication
    // sub-process, and pids[0] is the one to kill.
    std::vector<int> const pids = host_.GetPids();
    ASSERT_EQ(pids.size(), 1u);

    // A lookup in flight when the sub-process dies ends without an answer.
    ASSERT_TRUE(server_->Script(R"({"path":"/registry/services/","delayMs":3000,"body":"{}"})"));
    // The lookup blocks, so it runs on its own thread. Its 20 s time-out is longer than the 15 s
    // wait below, so an earlier end is due to the death of the sub-process.
    auto pending = std::async(std::launch::async,
                              [&] { return nodes_->RetrieveServiceURL(server_->RegistryUrl(), "ACME", "keyfort", 20.0); });
    // Once the server has logged the request, the sub-process is waiting out the 3 s delay, so the
    // kill lands in mid-request.
    ASSERT_TRUE(waitUntil([&] { return !server_->Record().empty(); }));
    kill(pids[0], SIGKILL);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(pending.get(), "");

    // Respawned, the sub-process joins again and the client, selecting anew, is served.
    ASSERT_TRUE(waitUntil([&] { return !client_->IsReady(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return client_->IsReady(); }, 30000));
    Client requester(ClientId::From(0, 5), nullptr);
    std::string url;
    JSON::JIStream none;
    EXPECT_TRUE(client_->RetrieveServicesURL(server_->RegistryUrl(), "ACME", "keyfort", 10.0, url, requester, "p",
                                             true, none));
    EXPECT_TRUE(Posted("registryAnswer"));
    EXPECT_EQ(nodes_->RetrieveServiceURL(server_->RegistryUrl(), "ACME", "keyfort", 10.0), server_->CasUrl());
}

// The cloud secret program, launched as the hypervisor launches it: respawned after each
// failure until it has failed 5 times within 60 s.
TEST_F(AuthenticationSubProcess, TheCloudSecretProgramIsRespawnedUpToTheLimit)
{
    TempFolder install;
    std::string const runs = install / "runs.txt";
    // The launcher reads its command from this file and puts secretSettings in place of
    // <settings>. As that is the path of runs.txt, each launch adds one line there, and "exit 1"
    // makes each launch count as a failure.
    install.Write("resources/ZOKMessageBusClient.txt", "/bin/sh -c 'echo run >> <settings>; exit 1'\n");
    ScopedEnv path("VEXInstallPath", install.Path());
    AuthenticationSettingsImpl settings;
    settings.secretManagementType = AuthenticationSettingsImpl::kCloudSecretManagement;
    settings.secretSettings = runs;
    settings.secretOutput = install / "out.txt";
    // The settings only build the command; running it, and respawning it after a failure, is left
    // to the hypervisor's interpreter through the flags passed on here.
    settings.AuthenticationWithCASSecret([&](std::string const& command, std::string const& output, int flags) {
        return hypervisor_->GetInterpreter()->Execute(command, output, flags);
    });
    // One line per launch, and 0 as long as the first launch has not created the file.
    auto count = [&] {
        std::string text;
        readFileBytes(runs.c_str(), text);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_TRUE(waitUntil([&] { return count() == 5; }, 10000)) << count();
    // At a loop period of 0.2 s, 1.5 s spans about seven periods, enough for a sixth launch to
    // show if the limit did not hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(), 5);
}
