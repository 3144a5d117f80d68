// ZOKHypervisor processes forming a grid on loopback in test-harness timing (a loop every
// 0.5 s): "-linkWith", a third member linked with the whole grid by a repair run, a
// killed member dropped and linked again once it is back on its address, a stopped one
// never repaired, and the link tool's own answers and exit status.
#include "ZOKJIStream.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLinkPeer.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kFolder = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor";
std::string const kProgram = kFolder + "/ZOKHypervisor";

int portIn(std::string const& output)
{
    std::smatch m;
    static std::regex const listening("listening on port ([0-9]+)");
    return std::regex_search(output, m, listening) ? std::stoi(m[1]) : -1;
}

std::string ask(int port, std::string const& text)
{
    HypervisorTool tool(port);
    return tool.Ask(text);
}

int nbHypervisors(int port)
{
    JSON::JIStream answer;
    return answer.Parse(StringView(ask(port, R"({"_":"nbHypervisors"})"))) ? answer.ReadInteger("answer") : -1;
}

std::vector<std::string> nodePools(int port)
{
    JSON::JIStream graph;
    std::vector<std::string> pools;
    if (graph.Parse(StringView(ask(port, R"({"_":"graph"})"))))
        for (JSON::JIStream const& node : graph.ReadObjects("nodes"))
            pools.push_back(node.ReadStringView("pool").ToString());
    return pools;
}

// Hypervisor processes of one test: the repair runs they start find the program along
// PATH; they end with the test (its pid is their harness).
class GridProcesses : public ::testing::Test {
protected:
    GridProcesses()
        : path_("PATH", kFolder + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")),
          harness_("MKZNT_PID", std::to_string(getpid())), port_("ZOK_HYPERVISOR_PORT", std::nullopt)
    {
    }
    // A member on that port (0: one the system picks), linked with the given ports.
    std::unique_ptr<Process> Start(int port, std::vector<int> const& linkWith = {})
    {
        std::string const settings = folder_.Write(
            "s" + std::to_string(count_++) + ".json",
            R"({"hypervisorSettingsVersion":2,"network":{"privateIP":"127.0.0.1","socketRange":")" +
                std::to_string(port) + R"("}})");
        std::vector<std::string> argv{kProgram, "start", settings};
        if (!linkWith.empty()) {
            argv.push_back("-linkWith");
            for (int other : linkWith)
                argv.push_back("127.0.0.1:" + std::to_string(other));
        }
        auto process = std::make_unique<Process>();
        if (!process->Start(argv) || !process->WaitForOutput("Log: "))
            return nullptr;
        return process;
    }

    // B, then A linked with it by "-linkWith".
    struct Pair {
        std::unique_ptr<Process> b, a;
        int pb = -1, pa = -1;
    };
    Pair LinkedPair()
    {
        Pair pair;
        pair.b = Start(0);
        pair.pb = pair.b ? portIn(pair.b->Output()) : -1;
        pair.a = pair.b ? Start(0, {pair.pb}) : nullptr;
        pair.pa = pair.a ? portIn(pair.a->Output()) : -1;
        if (pair.a && !pair.a->WaitForOutput("SUCCEEDED"))
            pair.a.reset();
        return pair;
    }

    TempFolder folder_;

private:
    ScopedEnv path_;
    ScopedEnv harness_;
    ScopedEnv port_;
    int count_ = 0;
};

} // namespace

TEST_F(GridProcesses, AThirdMemberIsLinkedWithTheWholeGridByARepairRun)
{
    auto b = Start(0);
    ASSERT_TRUE(b);
    int const pb = portIn(b->Output());
    auto a = Start(0, {pb});
    ASSERT_TRUE(a);
    int const pa = portIn(a->Output());
    EXPECT_TRUE(a->WaitForOutput("link with 127.0.0.1:" + std::to_string(pb) + " SUCCEEDED")) << a->Output();
    EXPECT_EQ(nbHypervisors(pb), 2);
    auto c = Start(0, {pa});
    ASSERT_TRUE(c);
    int const pc = portIn(c->Output());
    // Ten loop periods: C learns B from A's known links and repairs its link with it.
    EXPECT_TRUE(waitUntil([&] { return nbHypervisors(pc) == 3 && nbHypervisors(pb) == 3; }, 5000))
        << nbHypervisors(pc) << " " << nbHypervisors(pb);
}

TEST_F(GridProcesses, AKilledMemberIsDroppedAndLinkedAgainOnceBackOnItsAddress)
{
    Pair pair = LinkedPair();
    ASSERT_TRUE(pair.a && pair.b);
    auto& b = pair.b;
    int const pa = pair.pa, pb = pair.pb;
    HypervisorTool node(pb);
    ASSERT_NE(node.Ask(R"({"_":"createNode","pool":"calc"})").find("setId"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return nodePools(pa) == std::vector<std::string>{"calc"}; }));
    b->Kill();
    EXPECT_TRUE(waitUntil([&] { return nbHypervisors(pa) == 1; }));
    EXPECT_TRUE(nodePools(pa).empty()) << "its nodes leave with it";
    // A few repairs fail and back off meanwhile.
    sleep(1);
    auto again = Start(pb);
    ASSERT_TRUE(again) << "port " << pb;
    EXPECT_TRUE(waitUntil([&] { return nbHypervisors(pa) == 2 && nbHypervisors(pb) == 2; }, 15000));
}

TEST_F(GridProcesses, AStoppedMemberIsNeverRepaired)
{
    Pair pair = LinkedPair();
    ASSERT_TRUE(pair.a && pair.b);
    int const pa = pair.pa, pb = pair.pb;
    EXPECT_EQ(run({kProgram, "stop", std::to_string(pb)}, nullptr, 30000), 0);
    EXPECT_TRUE(waitUntil([&] { return nbHypervisors(pa) == 1; }));
    auto again = Start(pb);
    ASSERT_TRUE(again);
    // Six loop periods, three repair checks: none names the stopped member.
    sleep(3);
    EXPECT_EQ(nbHypervisors(pa), 1);
    EXPECT_EQ(nbHypervisors(pb), 1);
}

TEST_F(GridProcesses, TheLinkToolPrintsEachAnswerAndFailsUnlessAllSucceeded)
{
    auto b = Start(0);
    ASSERT_TRUE(b);
    int const pb = portIn(b->Output());
    auto a = Start(0);
    ASSERT_TRUE(a);
    int const pa = portIn(a->Output());
    std::string const self = "127.0.0.1:" + std::to_string(pa), other = "127.0.0.1:" + std::to_string(pb);
    struct Case {
        char const* what;
        std::vector<std::string> targets;
        int status;
        std::string output;
    } const cases[] = {
        {"a new link", {other}, 0, other + ": SUCCEEDED\n"},
        {"an existing one and itself", {other, self}, 0, other + ": SUCCEEDED\n" + self + ": SUCCEEDED\n"},
        {"nobody there", {"127.0.0.1:1"}, 1, "127.0.0.1:1: ERROR: Link failed to 127.0.0.1:1\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{kProgram, "-q", "link", self};
        argv.insert(argv.end(), c.targets.begin(), c.targets.end());
        argv.insert(argv.end(), {"-maxTries", "1"});
        std::string output;
        EXPECT_EQ(run(argv, &output, 30000), c.status);
        EXPECT_EQ(output, c.output);
    }
    std::string output;
    EXPECT_EQ(run({kProgram, "-q", "link", "127.0.0.1:1", other}, &output, 30000), 1);
    EXPECT_NE(output.find("no hypervisor listening at 127.0.0.1:1"), std::string::npos) << output;
}

// A link whose peer never answers ends as stale 60 s after it began (a clock 60 times as
// fast here): its requester is told "ERROR" and the abort is published.
TEST_F(GridProcesses, ALinkThatNeverEndsIsAbortedAfterSixtySeconds)
{
    ScopedEnv fast("ZOK_SIMULATION", "60");
    auto a = Start(0);
    ASSERT_TRUE(a);
    int const pa = portIn(a->Output());
    ScriptedPeer silent;
    HypervisorTool tool(pa);
    ASSERT_TRUE(tool.Say(R"({"_":"link","linkto":)" + silent.Identity() + "}"));
    EXPECT_NE(silent.Read().find("doLink"), std::string::npos);
    EXPECT_EQ(tool.ReadText(5000), "ERROR");
    EXPECT_TRUE(a->WaitForOutput(
        "Abort link. Hypervisors are connected but can't send messages to 127.0.0.1. Check the network configuration."))
        << a->Output();
    EXPECT_EQ(ask(pa, R"({"_":"restart"})").rfind(kProgram + " start ", 0), 0u) << "restart waits no more";
}

// The connection of a link opens off the compute thread: while a peer holds the ping probe
// unanswered, the hypervisor serves others, and the link fails 10 s (of a clock 60 times
// as fast here) after it began.
TEST_F(GridProcesses, AConnectionThatDoesNotOpenHoldsNeitherTheHypervisorNorTheLink)
{
    ScopedEnv fast("ZOK_SIMULATION", "60");
    auto a = Start(0);
    ASSERT_TRUE(a);
    int const pa = portIn(a->Output());
    TestListener mute; // accepted by the system, never answered
    HypervisorTool tool(pa);
    ASSERT_TRUE(tool.Say(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(mute.Port()) +
                         "}}"));
    EXPECT_EQ(ask(pa, R"({"_":"revision"})"), R"({"answer":427250623})");
    EXPECT_EQ(tool.ReadText(5000), "ERROR: Link failed to 127.0.0.1:" + std::to_string(mute.Port()));
}
