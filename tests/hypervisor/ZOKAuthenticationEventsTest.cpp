// The authentication gate's events in one process, the test in control of when the CAS
// answer comes: held messages are treated in their order, before what the client sent
// after the answer came and past their bound; a time-out queued behind a grant leaves the
// client alone; and who may act on behalf of another identity.
#include "ZOKHypervisor.h"

#include "ZOKAuthenticationSettings.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnectionInfos.h"
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKHeader.h"
#include "ZOKIPC.h"
#include "ZOKInputs.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKTestFakeIPC.h"
#include "ZOKTestInProcessHypervisor.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

char const kSuccess[] = "<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\"><cas:authenticationSuccess>"
                        "<cas:user>alice</cas:user></cas:authenticationSuccess></cas:serviceResponse>";

// What the CAS answer waits for; made before the hypervisor that uses it.
struct Latch {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// A hypervisor in callback mode with direct validation whose CAS answer waits until the
// test releases it.
struct Gate : Latch, InProcessHypervisor {
    Gate()
        : InProcessHypervisor([this](HypervisorSettingsImpl& s, ContextImpl& c) {
              auto authentication = std::make_shared<AuthenticationSettingsImpl>();
              authentication->keyfortURL = "http://127.0.0.1:9/kf";
              authentication->timeoutInSeconds = 60;
              s.AddAuthentication(std::move(authentication));
              c.SetHttpClient([wait = released](std::string, std::string& answer, int) {
                  wait.wait();
                  answer = kSuccess;
                  return 0;
              });
          })
    {
        engine->Start(nullptr, "hypervisor");
        engine->GetClients().Add(web);
    }
    ~Gate() { Release(); }

    void Release()
    {
        if (!done) {
            done = true;
            release.set_value();
        }
    }
    void Say(std::string const& text)
    {
        engine->PushInput(web, toHeader(false, kMessagePlain), toBinary(text.c_str()), nullptr, nullptr);
    }
    void Pump()
    {
        while (engine->Callback(*hypervisor).HasTreated()) {
        }
    }
    // The unknown commands published, in their order: how a treated message shows.
    std::vector<std::string> Treated()
    {
        std::vector<std::string> names;
        std::string const head = "The hypervisor received an unknown message: {\"_\":\"";
        for (std::string const& text : Published())
            if (text.rfind(head, 0) == 0)
                names.push_back(text.substr(head.size(), text.find('"', head.size()) - head.size()));
        return names;
    }

    bool done = false;
    Client web{ClientId::From(0, 0), new FakeIPC(true, true)};
};

} // namespace

TEST(AuthenticationEvents, HeldMessagesComeFirstInOrderWithinTheirBoundAndALateTimeOutLeavesTheGrantedClient)
{
    Gate gate;
    gate.Say(R"({"_":"createNode","pool":"web","revision":427250623})");
    gate.Pump();
    ASSERT_EQ(ClientId::GetId(gate.web.Get()), 1);
    gate.Say(R"({"_":"proxyValidate","serviceURL":"https://app.example","serviceTicket":"ST-1-cas"})");
    size_t const held = Hypervisor::kMaxUngrantedMessages + 1;
    for (size_t i = 0; i < held; ++i)
        gate.Say("{\"_\":\"held" + std::to_string(i) + "\"}");
    gate.Pump();
    EXPECT_TRUE(gate.Treated().empty());
    EXPECT_TRUE(gate.web.MustBeGranted());
    // The answer is queued, the client's time-out behind it, then a later message.
    gate.Release();
    ASSERT_TRUE(waitUntil([&] { return gate.engine->GetInputs().Size() == 1; }));
    gate.engine->PushInput(Message(R"({"_":"authTimeout","keyfortURL":"k","serviceURL":"s","serviceTicket":"ST-1-cas",)"
                                   R"("message":"{}","hypervisorId":0,"id":1})"));
    gate.Say(R"({"_":"later"})");
    gate.Pump();
    EXPECT_TRUE(gate.web.HasBeenGranted());
    EXPECT_FALSE(gate.web.IsRejected());
    EXPECT_FALSE(gate.SawPrefix("The hypervisor rejects and closes a Connection"));
    std::vector<std::string> expected;
    for (size_t i = 0; i < Hypervisor::kMaxUngrantedMessages; ++i)
        expected.push_back("held" + std::to_string(i));
    expected.push_back("later");
    EXPECT_EQ(gate.Treated(), expected);
    for (std::string const& text : gate.Published())
        EXPECT_EQ(text.find("ST-1-cas"), std::string::npos) << text;
}

// Only the hypervisor itself, a linked hypervisor or a local peer that is no web socket
// may name the identity a command acts for.
TEST(AuthenticationEvents, AnIdentityOnBehalfIsTakenOnlyFromTrustedSenders)
{
    struct Case {
        char const* name;
        Client client;
        bool taken;
    } const cases[] = {
        {"internal", Client::Internal(), true},
        {"linked hypervisor", Client(ClientId::From(1, ClientId::kHypervisor), new FakeIPC(false, false)), true},
        {"local node", Client(ClientId::From(0, 3), new FakeIPC(true, false)), true},
        {"node of another host", Client(ClientId::From(0, 4), new FakeIPC(false, false)), false},
        {"local web socket", Client(ClientId::From(0, 5), new FakeIPC(true, true)), false},
    };
    JSON::JIStream message;
    ASSERT_TRUE(message.Parse(StringView(R"({"_":"id?","onBehalf":{"host":"acme-1"}})")));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TmpGrantedIfOnBehalf const granted(c.client, message);
            EXPECT_EQ(c.client.GetConnectionInfos() != nullptr, c.taken);
        }
        EXPECT_EQ(c.client.GetConnectionInfos(), nullptr);
        EXPECT_FALSE(c.client.HasBeenGranted());
    }
}
