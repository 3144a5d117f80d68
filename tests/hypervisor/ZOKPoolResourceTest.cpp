/*
 * Pins down how a pool's resource settings behave, from the values given at construction to the
 * program they start. The helpers build each PoolResource from one set of fixed numbers, so the
 * expected values in the tests are the literals written there. The first tests need no process:
 * they read limits and flags back, move the node count, and check what copies share and what they
 * keep apart. The launch tests pass Execute a recorder in the hypervisor's place, first to read
 * the filled command, output file and environment, then to start an echo program and compare the
 * arguments it received.
 */
#include "ZOKPoolResource.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKProcess.h"
#include "ZOKTestFiles.h"
#include "ZOKTestLaunches.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using namespace ZOK;
using Words = std::vector<std::string>;

namespace {

// Gives names to eight booleans that the constructor takes by position. All start false, so a test
// sets only the ones it is about.
struct Flags {
    bool limitConnectionToFirstCASUser = false;
    bool limitConnectionToFirstTenant = false;
    bool ignoreOverload = false;
    bool forceKill = false;
    bool usage = false;
    bool isPrivate = false;
    bool noWebSocket = false;
    bool noProcessCreationForWebSocket = false;
};

// The numbers come back in the tests as 70 maxRAMPercent, 3 connections per node, a timeout of 30
// seconds and a reduced one of 10.
AutoScalingCriterion const kCriterion({CriterionStrategy::MaximizeDistribution, 70}, 3, 30, 10);

// Keep the arguments in the constructor's order: eight adjacent booleans convert silently, so a
// swap would compile. The last two, 2048 and 2, are read back as the pool's hard memory limit and
// its minimum of available nodes.
PoolResource pool(ExecuteAutoScalingOptions const& launcher, Flags const& f = {}, int32_t maxNodes = 4)
{
    return PoolResource(launcher, kCriterion, 512, 256, 1, maxNodes, f.limitConnectionToFirstCASUser,
                        f.limitConnectionToFirstTenant, f.ignoreOverload, f.forceKill, f.usage, f.isPrivate,
                        f.noWebSocket, f.noProcessCreationForWebSocket, 2048, 2);
}

// Builds the options by reading JSON, as a declaration would, so placeholders in the command and
// the output file go through UnSerialize untouched. Without a redirect the property is left out,
// not written empty.
ExecuteAutoScalingOptions launcher(std::string const& executable, std::string const& redirect = "")
{
    JSON::JOStream json;
    json.Add("executable", executable.c_str());
    if (!redirect.empty())
        json.Add("redirectOutput", redirect.c_str());
    json.Add("hardMemoryLimitInMB", 64);
    json.Add("softMemoryLimitInMB", 32);
    ExecuteAutoScalingOptions options;
    std::string error;
    options.UnSerialize(JSON::JIStream(json), "executable", error);
    EXPECT_EQ(error, "");
    return options;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a text that fails to
// parse is reported and the stream is still returned.
JSON::JIStream parse(char const* text)
{
    JSON::JIStream in;
    EXPECT_TRUE(in.Parse(text)) << text;
    return in;
}

// Splits at blanks and knows nothing of quotes or escapes, which makes it an independent reference
// for how a command line is cut: -v it's gives two words, the quote kept. Blank or empty text
// gives none.
Words blankSeparated(std::string const& text)
{
    Words words;
    size_t start = 0;
    while ((start = text.find_first_not_of(" \t\n", start)) != std::string::npos) {
        size_t const end = text.find_first_of(" \t\n", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // After the last word this is npos, from which find_first_not_of finds nothing, so the
        // loop ends.
        start = end;
    }
    return words;
}

} // namespace

TEST(PoolResource, ConstructedWithItsLimitsAndFlags)
{
    Flags flags;
    // These are the third, fifth and seventh booleans of the constructor, so a flag shifted by one
    // place would show up below.
    flags.ignoreOverload = flags.usage = flags.noWebSocket = true;
    PoolResource const p = pool(launcher("prog"), flags);
    EXPECT_EQ(p.GetEstimatedMemoryInMB(), 512);
    EXPECT_EQ(p.GetEstimatedGPUMemoryInMB(), 256);
    EXPECT_EQ(p.GetMinNumberOfNodes(), 1);
    EXPECT_EQ(p.GetMaxNumberOfNodes(), 4);
    EXPECT_EQ(p.GetMinNumberOfAvailableNodes(), 2);
    EXPECT_EQ(p.GetHardMemoryLimitInMBForPool(), 2048u);
    EXPECT_EQ(p.GetNumberOfNodes(), 0);
    EXPECT_TRUE(p.CheckDispatch());
    EXPECT_FALSE(p.HasHypervisors());
    EXPECT_EQ(p.GetBoxing(), nullptr);
    EXPECT_FALSE(p.IsLimitedToFirstCASUser());
    EXPECT_FALSE(p.IsLimitedToFirstTenant());
    EXPECT_TRUE(p.HasIgnoreOverload());
    EXPECT_FALSE(p.HasForceKill());
    EXPECT_TRUE(p.HasUsage());
    EXPECT_FALSE(p.IsPrivate());
    EXPECT_TRUE(p.NoWebSocket());
    EXPECT_FALSE(p.NoProcessCreationForWebSocket());
    EXPECT_EQ(p.GetStrategy(), kCriterion.GetStrategy());
    EXPECT_EQ(p.GetMaxNumConnectionsPerNode(), 3);
    EXPECT_EQ(p.GetTimeoutInSeconds(), 30);
    EXPECT_EQ(p.GetReducedTimeoutInSeconds(), 10);
    // The 32 and 64 come from the launcher's JSON, unlike the pool's own limit of 2048.
    EXPECT_EQ(p.GetSoftMemoryLimitInMB(), 32u);
    EXPECT_EQ(p.GetHardMemoryLimitInMB(), 64u);

    // The other five flags, so that between the two pools each flag is seen both true and false.
    Flags others;
    others.limitConnectionToFirstCASUser = others.limitConnectionToFirstTenant = others.forceKill = true;
    others.isPrivate = others.noProcessCreationForWebSocket = true;
    PoolResource q = pool(launcher("prog"), others);
    EXPECT_TRUE(q.IsLimitedToFirstCASUser() && q.IsLimitedToFirstTenant() && q.HasForceKill() && q.IsPrivate() &&
                q.NoProcessCreationForWebSocket());
    EXPECT_FALSE(q.HasIgnoreOverload() || q.HasUsage() || q.NoWebSocket());
    q.SetCheckDispatch(false);
    EXPECT_FALSE(q.CheckDispatch());
}

TEST(PoolResource, NodeCount)
{
    PoolResource p = pool(launcher("prog"), {}, 2);
    // At zero the count stays at zero instead of going negative.
    p.DecrementNumberOfNodes();
    EXPECT_EQ(p.GetNumberOfNodes(), 0);
    p.IncrementNumberOfNodes();
    EXPECT_FALSE(p.HasMaxNumberOfNodes());
    p.IncrementNumberOfNodes();
    EXPECT_TRUE(p.HasMaxNumberOfNodes());
    // The maximum of 2 is only reported, not enforced: a third increment is still counted, and
    // whoever launches has to ask first.
    p.IncrementNumberOfNodes();
    EXPECT_EQ(p.GetNumberOfNodes(), 3);
    p.DecrementNumberOfNodes();
    EXPECT_EQ(p.GetNumberOfNodes(), 2);
    p.ResetNumberOfNodes();
    EXPECT_EQ(p.GetNumberOfNodes(), 0);

    // With a maximum of zero the pool is full before any node exists.
    EXPECT_TRUE(pool(launcher("prog"), {}, 0).HasMaxNumberOfNodes());
}

TEST(PoolResource, CopiesShareTheBox)
{
    PoolResource p = pool(launcher("prog"));
    auto const parent = std::make_shared<Boxing>("_users_", nullptr, 0, 0, 3);
    std::string error;
    p.UseBoxing("sim", parent, 3, error);
    EXPECT_EQ(error, "");
    ASSERT_NE(p.GetBoxing(), nullptr);
    EXPECT_EQ(p.GetBoxing()->GetName(), "sim");

    PoolResource copy = p;
    EXPECT_EQ(copy.GetBoxing(), p.GetBoxing());
    PoolResource assigned = pool(launcher("other"));
    assigned = p;
    EXPECT_EQ(assigned.GetBoxing(), p.GetBoxing());
    // The three holders are p, copy and assigned; GetBoxing itself must not add one, or the count
    // would differ.
    EXPECT_EQ(p.GetBoxing().use_count(), 3);

    // A new box replaces this copy's only.
    copy.UseBoxing("again", parent, 3, error);
    EXPECT_EQ(copy.GetBoxing()->GetName(), "again");
    EXPECT_EQ(p.GetBoxing()->GetName(), "sim");
    EXPECT_EQ(p.GetBoxing().use_count(), 2);
}

TEST(PoolResource, ProvidingHypervisors)
{
    PoolResource p = pool(launcher("prog"));
    Client const self = Client::Internal();
    Client const link(ClientId::From(1, -2), nullptr);
    Client const sameId(ClientId::From(1, -2), nullptr);
    p.AddHypervisor(self);
    p.AddHypervisor(link);
    // Added twice on purpose: the single removal below has to be enough to forget it.
    p.AddHypervisor(link);
    EXPECT_TRUE(p.HasHypervisors());
    EXPECT_TRUE(p.HasThisHypervisor(link));
    // By the client itself, not by its identifier.
    EXPECT_FALSE(p.HasThisHypervisor(sameId));
    // Taken while both clients are held, to show that a later removal from p does not reach the
    // copy.
    PoolResource const copy = p;
    p.RemoveHypervisor(link);
    EXPECT_FALSE(p.HasThisHypervisor(link));
    EXPECT_TRUE(copy.HasThisHypervisor(link));
    p.RemoveHypervisor(self);
    EXPECT_FALSE(p.HasHypervisors());
}

TEST(PoolResource, DeclarationAndCompatibility)
{
    JSON::JOStream plain;
    pool(launcher("prog")).Serialize(plain);
    // Flags that are false are left out, so a pool without any declares its criterion alone.
    EXPECT_EQ(plain.ToString(), R"({"criterion":{"maxNumConnectionsPerNode":3,"reducedTimeoutInSeconds":10,)"
                                R"("strategy":{"maxRAMPercent":70,"type":"maximizeDistribution"},"timeoutInSeconds":30}})");
    Flags all;
    all.usage = all.noWebSocket = all.noProcessCreationForWebSocket = all.isPrivate = all.forceKill = true;
    JSON::JOStream flagged;
    PoolResource const p = pool(launcher("prog"), all);
    p.Serialize(flagged);
    EXPECT_EQ(JSON::JIStream(flagged).ReadBoolean("usage"), true);
    // Five flags are set, yet the criterion and three flags make up the four properties: two of
    // the flags are not part of the declaration.
    EXPECT_EQ(JSON::JIStream(flagged).GetPropertiesCount(), 4u);
    EXPECT_TRUE(p.IsCompatible(JSON::JIStream(flagged)));

    // One entry with the answer expected from a pool without flags and from p. A timeout of 5
    // against 30 does not matter, nor does a usage of false against true; another strategy or
    // another WebSocket flag does. Given as the text "true", noWebSocket counts as not set.
    struct Case {
        char const* entry;
        bool plain;
        bool flagged;
    } const cases[] = {
        {R"({"criterion":{"strategy":{"type":"maximizeDistribution","maxRAMPercent":70},"timeoutInSeconds":5}})", true,
         false},
        {R"({"criterion":{"strategy":{"type":"maximizeDistribution","maxRAMPercent":70}},"noWebSocket":true})", false,
         false},
        {R"({"criterion":{"strategy":{"type":"maximizeDistribution","maxRAMPercent":70}},"noWebSocket":true,)"
         R"("noProcessCreationForWebSocket":true,"usage":false})",
         false, true},
        {R"({"criterion":{"strategy":{"type":"cloud"}}})", false, false},
        {R"({"criterion":{"strategy":{"type":"maximizeDistribution","maxRAMPercent":70}},"noWebSocket":"true"})", true,
         false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(pool(launcher("prog")).IsCompatible(parse(c.entry)), c.plain) << c.entry;
        EXPECT_EQ(p.IsCompatible(parse(c.entry)), c.flagged) << c.entry;
    }
}

TEST(PoolResource, ExecuteFillsACopyOfTheLauncher)
{
    test::LaunchRecorder hypervisor;
    Flags first;
    first.limitConnectionToFirstTenant = true;
    PoolResource p = pool(launcher("prog <ZOK_OPTIONS> <ZOK_CMD_LINE>", "logs/<ZOK_OPTIONS>.log"), first);
    std::string error;
    p.UseBoxing("P", nullptr, 1, error);

    int pid = 0;
    // Index 3 must show up as P:3 in the environment, while the second launch, with index 0, gets
    // no variable.
    EXPECT_EQ(p.Execute(hypervisor, "P", "one", "user", "TENANT", "-v", 3, pid), S_OK);
    EXPECT_EQ(pid, test::LaunchRecorder::kRecordedPid);
    EXPECT_EQ(p.Execute(hypervisor, "P", "two", "user", "TENANT", "", 0, pid), S_OK);
    // The count is the caller's.
    EXPECT_EQ(p.GetNumberOfNodes(), 0);
    // The pool keeps its placeholders. Were they filled in place, the second launch would still
    // carry the identifier one.
    EXPECT_EQ(p.GetOptions().GetExecutable(), "prog <ZOK_OPTIONS> <ZOK_CMD_LINE>");
    EXPECT_EQ(p.GetOptions().GetRedirectOutput(), "logs/<ZOK_OPTIONS>.log");
    EXPECT_TRUE(p.GetOptions().GetEnvironment().empty());

    ASSERT_EQ(hypervisor.launches.size(), 2u);
    auto const& one = hypervisor.launches[0];
    Words words;
    ASSERT_TRUE(expandCommandLine(one.command, words));
    EXPECT_EQ(words, (Words{"prog", "-p", "P", "-id", "one", "-lft", "-v"}));
    // In a file name the options placeholder becomes pool and identifier joined by an underscore,
    // without the option letters.
    EXPECT_EQ(one.redirect, "logs/P_one.log");
    EXPECT_EQ(one.environment, (std::map<std::string, std::string>{{"ZOK_NODE_INDEX", "P:3"}}));
    EXPECT_EQ(one.box, p.GetBoxing().get());
    EXPECT_TRUE(one.pidGiven);
    EXPECT_FALSE(one.statusGiven);
    auto const& two = hypervisor.launches[1];
    ASSERT_TRUE(expandCommandLine(two.command, words));
    // An empty command line leaves no empty word at the end.
    EXPECT_EQ(words, (Words{"prog", "-p", "P", "-id", "two", "-lft"}));
    EXPECT_EQ(two.redirect, "logs/P_two.log");
    EXPECT_TRUE(two.environment.empty());

    // The launcher's own ZOK_NODE_INDEX wins; without a box none is given.
    ExecuteAutoScalingOptions own = launcher("prog");
    own.AddEnvironmentVariable("ZOK_NODE_INDEX", "mine");
    // Index 5 would have given P:5, had the launcher not set the variable itself.
    EXPECT_EQ(pool(own).Execute(hypervisor, "P", "", "", "", "", 5, pid), S_OK);
    EXPECT_EQ(hypervisor.launches.back().environment.at("ZOK_NODE_INDEX"), "mine");
    EXPECT_EQ(hypervisor.launches.back().box, nullptr);
}

// Peer values reach a real program as the exact arguments they were.
TEST(PoolResource, LaunchedProgramSeesTheValuesLiterally)
{
    test::TempFolder folder;
    // Exists only if a shell has run one of the touch commands among the values.
    std::string const marker = folder / "touched";
    std::string const values[] = {
        "a b", "it's", "say \"hi\"", "$X", "${HOME}", "%PATH%", "*", "../up", "<ZOK_CMD_LINE>", "<ZOK_POOL>", "~root",
        "$(touch " + marker + ")", "`touch " + marker + "`", "semi;colon|pipe&", "line\nfeed", "\\", "",
    };
    test::ScopedEnv path("ZOK_LAUNCH_TEST_PATH", std::string("should not appear"));
    Flags first;
    first.limitConnectionToFirstCASUser = true;
    // The values land bare, glued to --user=, in single quotes and in double quotes; each place
    // must deliver one unchanged argument.
    PoolResource const p = pool(launcher(test::echoProgram() +
                                             " <ZOK_OPTIONS> --user=<ZOK_CASUSER> <ZOK_TENANT_ID> '<ZOK_CASUSER>' "
                                             "\"<ZOK_POOL>\" <ZOK_CMD_LINE>",
                                         folder.Path() + "/<ZOK_OPTIONS>.echo"),
                                first);
    test::LaunchRecorder hypervisor;
    hypervisor.launchForReal = true;
    for (auto const& value : values) {
        SCOPED_TRACE("[" + value + "]");
        std::string const identifier = value.empty() ? "I" : "id " + value;
        // Unlike the other values, the command line is meant to be split: for a b it adds -v, a
        // and b, while -p gets a b whole.
        std::string const cmdLine = "-v " + value;
        int pid = 0;
        ASSERT_EQ(p.Execute(hypervisor, value, identifier, value, value, cmdLine, 7, pid), S_OK);
        EXPECT_GT(pid, 0);
        std::string const redirect = hypervisor.launches.back().redirect;
        // The output file stays in the folder.
        ASSERT_EQ(redirect.rfind(folder.Path() + "/", 0), 0u) << redirect;
        // No further slash after the folder's own, so a value such as ../up can't lead elsewhere.
        EXPECT_EQ(redirect.find('/', folder.Path().size() + 1), std::string::npos) << redirect;

        test::Echo const echo = test::readEcho(redirect);
        ASSERT_TRUE(echo.found) << redirect;
        // Follows the order of the template: the options, the glued user, the tenant, then the two
        // quoted values, and last the words of the command line.
        Words expected{"-p", value, "-id", identifier, "-lfu", "--user=" + value, value, value, value};
        for (auto const& word : blankSeparated(cmdLine))
            expected.push_back(word);
        EXPECT_EQ(echo.arguments, expected);
        EXPECT_EQ(echo.nodeIndex, value + ":7");
        EXPECT_TRUE(hypervisor.errors.empty());
    }
    struct stat st;
    // Checked once all values have been launched, so it covers every one of them.
    EXPECT_NE(stat(marker.c_str(), &st), 0);

    // Index 0 sets no node index.
    int pid = 0;
    ASSERT_EQ(p.Execute(hypervisor, "P", "I", "u", "T", "", 0, pid), S_OK);
    test::Echo const echo = test::readEcho(hypervisor.launches.back().redirect);
    ASSERT_TRUE(echo.found);
    EXPECT_EQ(echo.nodeIndex, std::nullopt);
    EXPECT_EQ(echo.arguments, (Words{"-p", "P", "-id", "I", "-lfu", "--user=u", "T", "u", "P"}));
}
