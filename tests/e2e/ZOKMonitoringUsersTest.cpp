// Monitoring users across a grid of ZOKHypervisor processes behind the test CAS: a web
// monitor that passed the gate of one hypervisor is refused while no hypervisor of the
// grid lists its user, and admitted once a linked hypervisor lists it, its
// "addMonitoringUsers" having reached the other in its next "infos".
#include "ZOKCASSession.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProgramEnvironment.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kService = "https://app.example/web";
std::string const kRefusal = "Unauthorized monitoring access by 'alice'";

// Two hypervisors with an authentication section against the test CAS, in test-harness
// timing (a loop, and so an "infos", every 0.5 s): A on a web socket, B linked with A.
class MonitoringUsers : public ::testing::Test {
protected:
    MonitoringUsers() : environment_(std::to_string(getpid())) {}

    std::unique_ptr<StartedHypervisor> Start(std::string const& name, std::string const& network,
                                             std::vector<std::string> const& extra)
    {
        std::string const settings = folder_.Write(
            name + ".json", R"({"hypervisorSettingsVersion":2,"network":{"privateIP":"127.0.0.1",)"
                            R"("onlyLocalConnection":true,"socketPort":0)" +
                                network + R"(},"authentication":{"keyfortURL":")" + cas_.CasUrl() +
                                R"(","timeoutInSeconds":5,"useSubProcess":false}})");
        std::vector<std::string> argv{kHypervisorProgram, "start", settings};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<StartedHypervisor>(argv);
    }

    // A web monitor of A granted as alice, which asks for "graph".
    std::unique_ptr<HypervisorTool> Monitor()
    {
        auto monitor = std::make_unique<HypervisorTool>(webPort_);
        EXPECT_TRUE(monitor->Upgrade());
        // The first answer names the gate's credentials.
        EXPECT_NE(monitor->Ask(R"({"_":"graph"})").find("waitingCredentials"), std::string::npos);
        CASSession alice(ZOK::toString(cas_.CasUrl()), ZOK::toString(std::string("alice")),
                         ZOK::toString(std::string("alice-pw")));
        std::string ticket;
        EXPECT_EQ(alice.LoginByPassword(kService, ticket), S_OK);
        EXPECT_TRUE(monitor->Say(R"({"_":"proxyValidate","serviceURL":")" + kService + R"(","serviceTicket":")" +
                                 ticket + R"("})"));
        EXPECT_TRUE(monitor->Say(R"({"_":"graph"})"));
        return monitor;
    }

    ProgramEnvironment environment_;
    TempFolder folder_;
    HttpTestServer cas_;
    int webPort_ = freePort();
};

} // namespace

TEST_F(MonitoringUsers, AUserListedOnlyByALinkedHypervisorMonitorsAndAnUnlistedOneIsRefused)
{
    ASSERT_GT(cas_.Port(), 0);
    auto a = Start("a", R"(,"webSocketPort":)" + std::to_string(webPort_), {"-listenOnWebSocket"});
    ASSERT_TRUE(a->Ok()) << a->Get().Output();
    auto b = Start("b", "", {"-linkWith", "127.0.0.1:" + std::to_string(a->Port())});
    ASSERT_TRUE(b->Ok()) << b->Get().Output();
    ASSERT_TRUE(b->Get().WaitForOutput("SUCCEEDED", 15000)) << b->Get().Output();

    {
        auto refused = Monitor();
        EXPECT_TRUE(a->Get().WaitForOutput(kRefusal)) << a->Get().Output();
        EXPECT_TRUE(refused->ClosedWithin(10000)) << a->Get().Output();
    }

    HypervisorTool tool(b->Port());
    ASSERT_TRUE(tool.Say(R"({"_":"addMonitoringUsers","users":["ali*"]})"));
    // Refused until B's next "infos" has reached A.
    std::unique_ptr<HypervisorTool> admitted;
    std::string text;
    ASSERT_TRUE(waitUntil(
        [&] {
            admitted = Monitor();
            text = admitted->ReadText(3000);
            return !text.empty();
        },
        20000));
    JSON::JIStream status;
    ASSERT_TRUE(status.Parse(StringView(text))) << text;
    EXPECT_EQ(status.ReadInteger("port"), b->Port()) << text;
    text = admitted->ReadText();
    ASSERT_TRUE(status.Parse(StringView(text))) << text;
    EXPECT_EQ(status.ReadInteger("id"), 0) << text;
    EXPECT_EQ(status.ReadInteger("port"), a->Port()) << text;
    EXPECT_FALSE(admitted->ClosedWithin(300));
}
