// A node whose granting names a registry but no Keyfort URL validates its web-socket
// peer with the CAS server the registry gives for the peer's tenant, asked through the
// real authentication sub-process ("ZOKHypervisor authentication") that the scripted
// hypervisor brokers to the node's temporary "zok.local.authClientNode"; without an
// answer it publishes why and rejects the peer.
#include "ZOKCASSession.h"
#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeSettings.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kSubProcess = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor/ZOKHypervisor";
char const* const kService = "http://service.example/app";

class RegistryCheckpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hypervisor.Listening());
        ASSERT_GT(cas.Port(), 0);
    }
    void TearDown() override
    {
        if (broker.joinable())
            broker.join();
    }

    // The node (client 1) listens for web sockets; its granting has only a registry,
    // unless a Keyfort URL is given.
    void Start(RecordingNode& node, double timeoutSeconds, std::string const& keyfortUrl = {})
    {
        hypervisor.SetSetIdAnswer([this, timeoutSeconds, keyfortUrl](int client, JSON::JIStream const&) {
            JSON::JOStream setId = hypervisor.SetIdFor(client);
            if (client == 1) {
                JSON::JOStream credentials;
                credentials.Add("from", "test");
                credentials.Add("registryURL", StringView(cas.RegistryUrl()));
                if (!keyfortUrl.empty())
                    credentials.Add("keyfortURL", StringView(keyfortUrl));
                credentials.Add("timeoutInSeconds", timeoutSeconds);
                setId.Add("credentials", credentials);
            }
            return std::optional<std::string>(setId.ToString());
        });
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(1));
    }

    // The sub-process joins as client 2, listens on a socket, and the node's lookup node
    // (client 3) is joined to it once it selects.
    void StartSubProcessAndBroker()
    {
        {
            ScopedEnv port("ZOK_HYPERVISOR_PORT", std::to_string(hypervisor.Port()));
            ASSERT_TRUE(subProcess.Start({kSubProcess, "authentication"}));
        }
        // Bounds for a loaded machine: the sub-process is a whole hypervisor program.
        ASSERT_TRUE(hypervisor.WaitForClient(2, 60000));
        // Accepted is not yet registered: "listen?" goes out behind the answer to its
        // "createNode".
        ASSERT_TRUE(hypervisor.Next(2, "createNode", 60000));
        JSON::JIStream const listen = askToListen(hypervisor, 2, 2);
        int const port = listen.ReadInteger("port");
        ASSERT_GT(port, 0);
        broker = std::thread([this, port] {
            std::optional<HypervisorMessage> question = hypervisor.Next(3, "id?", 60000);
            if (!question)
                return;
            ConnectOrder order;
            order.pool = "zok.local.authentication";
            order.type = 2;
            order.peer = ClientId::From(0, 2);
            order.me = ClientId::From(0, 3);
            order.port = port;
            hypervisor.SendConnect(3, order);
            hypervisor.SendId(3, question->Json(), ClientId::From(0, 2));
        });
    }

    // A peer that connects to the node by web socket and introduces itself with ticket.
    Client Connect(std::string const& ticket)
    {
        // Listening once: a node already listening does not answer again.
        if (webUrl.empty())
            webUrl = "ws://127.0.0.1:" + std::to_string(askToListen(hypervisor, 1, 3).ReadInteger("port"));
        std::string const url = webUrl;
        if (!peerRunning) {
            peer.Run(true);
            peerRunning = true;
        }
        Client client = peer.engine->WebConnect(ClientId::From(0, 1), url, NodeSettings());
        if (!client.IsValid() || client.IsClosed())
            return client;
        peer.engine->PushOutput(client, toHeader(false, 0, kMessagePeerCommand),
                                Message(proxyValidateIntroduction(kService, ticket, "acme-vm3")).AsBinary(), nullptr);
        return client;
    }

    bool Published(std::string const& part)
    {
        return !!hypervisor.WaitForMessage([&](HypervisorMessage const& m) {
            return m.clientId == 1 && m.name == "publishError" &&
                   m.Json().ReadStringView("message").ToString().find(part) != std::string::npos;
        });
    }

    HttpTestServer cas;
    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
    test::Process subProcess;
    std::thread broker;
    TestEngine peer{"peer"};
    bool peerRunning = false;
    std::string webUrl;
};

} // namespace

TEST_F(RegistryCheckpoint, TheRegistrysCASServerValidatesThePeer)
{
    RecordingNode node("guarded");
    Start(node, 60.0);
    StartSubProcessAndBroker();
    CASSession alice(toString(cas.CasUrl()), toString(std::string("alice")), toString(std::string("alice-pw")));
    std::string ticket;
    ASSERT_EQ(alice.LoginByPassword(kService, ticket), S_OK);
    cas.Record(true);
    Client client = Connect(ticket);
    ASSERT_TRUE(client.IsValid());
    EXPECT_TRUE(waitUntil([&] { return node.nodeConnects.load() == 1; }, 60000));
    EXPECT_EQ((std::vector<std::string>{"alice"}), node.ConnectedUsers());
    std::vector<std::string> const requests = cas.Record();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /registry/services/keyfort?tenant=ACME");
    EXPECT_EQ(requests[1].rfind("GET /kf/proxyValidate?ticket=ST-", 0), 0u) << requests[1];
    peer.engine->ClientRemoved(client);
}

TEST_F(RegistryCheckpoint, WithoutAnAnswerThePeerIsRejected)
{
    RecordingNode node("guarded");
    Start(node, 1.0);
    Client client = Connect("ST-1-cas");
    ASSERT_TRUE(client.IsValid());
    EXPECT_TRUE(Published("unable to retrieve the KeyfortURL from the Dirhall (" + cas.RegistryUrl() +
                          ") with the given tenant (ACME)"));
    EXPECT_TRUE(Published("rejects a Connection and closes it"));
    EXPECT_EQ(0, node.nodeConnects.load());
    EXPECT_TRUE(waitUntil([&] { return client.IsClosed(); }));
}

// A CAS answer whose "cas:user" is empty or holds elements names nobody: refused.
TEST_F(RegistryCheckpoint, AnAnswerNamingNoUserIsRefused)
{
    RecordingNode node("guarded");
    Start(node, 5.0, cas.CasUrl());
    for (char const* user : {"<cas:user></cas:user>", "<cas:user><cas:name>alice</cas:name></cas:user>"}) {
        JSON::JOStream script;
        script.Add("path", "/kf/proxyValidate");
        script.Add("body", StringView(std::string("<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">"
                                                  "<cas:authenticationSuccess>") +
                                      user + "</cas:authenticationSuccess></cas:serviceResponse>"));
        ASSERT_TRUE(cas.Script(script.ToString()));
        Client client = Connect("ST-1-cas");
        ASSERT_TRUE(client.IsValid()) << user;
        EXPECT_TRUE(waitUntil([&] { return client.IsClosed(); })) << user;
        EXPECT_EQ(0, node.nodeConnects.load()) << user;
    }
    EXPECT_TRUE(Published("cannot validate the following Credentials: " + cas.CasUrl() + " - " + kService + " - 0"));
}
