/*
 * Checks how provisioning settings are read from JSON text and how pools are added and removed
 * once settings are loaded. Load tests are tables of cases: a case is loaded into fresh settings
 * through a helper that collects reported errors and replaces the physical memory reading. The
 * result, the exact messages in order and the validity are then compared, and an optional check
 * looks at the resulting fields. The run-time test works on one settings object in sequence, so
 * later steps depend on pools left by earlier ones. The raw copy is parsed again to prove that
 * converted old layouts and run-time pools are recorded in the sectioned form.
 */
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestSettingsLoad.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>

using namespace ZOK;
using test::SettingsLoad;

namespace {

// A fixed memory size makes percentages predictable on whatever machine runs the tests: 16 GiB is
// 16384 MB, so 50 percent is 8192 MB and 25 percent is 4096 MB.
constexpr uint64_t k16GiB = 16ull << 30;
// Common start of the warnings given when a percentage can't be turned into megabytes. The rows
// append the limit that is dropped; the load itself still succeeds.
std::string const kMemoryUnread = "The hypervisor can't read the physical memory of this host: ";

using Check = std::function<void(HypervisorSettingsImpl&)>;

// One table row. "loads" is expected both from the load call and from IsValid afterwards.
// "messages" must match the whole list in order, and can be filled although "loads" is true,
// because unknown keys and unread memory are reported without failing the load. "check" may be
// empty; it also runs after a refused load, so a row can look at what was kept.
struct Case {
    char const* name;
    std::string file; // a whole file
    bool loads;
    std::vector<std::string> messages;
    Check check;
    // Last and with a default, so that rows can leave it out.
    bool memoryProbeFails = false;
};

// A version-2 file with this provisioning section.
std::string v2(std::string const& section, std::string const& more = "")
{
    // "more" lands in front of the section, so it must bring its own trailing comma, as in
    // "processServices": {}, while "section" is only the inside of the braces.
    return R"({"hypervisorSettingsVersion": 2, )" + more + R"("processProvisioning": {)" + section + "}}";
}

// A minimal launcher entry: it sets no limits, so defaults apply and boxing stays off. Used twice
// in one list it gives the duplicate p1.
std::string const kPool = R"({"names": ["p1"], "launcher": {"executable": "run <ZOK_POOL>"}})";

// Loads the file into fresh settings with a memory probe of 16 GiB, or a failing one.
struct Loader {
    // The member initialisers have already created the settings when this body runs. The probe is
    // installed here because percentages are turned into megabytes during the load.
    explicit Loader(bool probeFails)
    {
        errors = std::make_shared<std::vector<std::string>>();
        // The callback holds its own shared pointer instead of "this", so the list lives for as
        // long as the callback does.
        auto list = errors;
        // The message arrives as a view, so its text is copied to outlast the call.
        context.RegisterErrors([list](StringView const&, StringView const& m) { list->push_back(m.ToString()); });
        settings->physicalMemoryProbe = [probeFails] {
            return probeFails ? std::nullopt : std::optional<uint64_t>(k16GiB);
        };
    }
    // The settings come from new and are given back through Release. This body runs before the
    // members are destroyed, so the context and the error list still exist at that point.
    ~Loader() { settings->Release(); }

    // Expectations inside are non-fatal because gtest's fatal ones need a function returning void.
    // Text that doesn't parse marks the test as failed, and the load is still tried.
    bool Load(std::string const& text)
    {
        JSON::JIStream json;
        EXPECT_TRUE(json.Parse(StringView(text))) << text;
        return settings->LoadFromStream(json, &context);
    }
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        // Drops the prefix of a report: search for the first "): ", then cut after the next ". ".
        // For example "E (f): Load. Unknown key: colour" gives "Unknown key: colour". Later
        // periods stay in the message. A report must carry both marks for the cut to land in the
        // right place.
        for (std::string const& e : *errors)
            out.push_back(e.substr(e.find(". ", e.find("): ")) + 2));
        return out;
    }

    NoHypervisorContextImpl context;
    std::shared_ptr<std::vector<std::string>> errors;
    HypervisorSettingsImpl* settings = new HypervisorSettingsImpl();
};

void runTable(std::vector<Case> const& cases)
{
    for (Case const& c : cases) {
        // A new loader per row keeps pools, flags and messages of one row out of the next. The
        // expectations here are non-fatal, so a failing row doesn't hide the rows after it.
        Loader loader(c.memoryProbeFails);
        EXPECT_EQ(loader.Load(c.file), c.loads) << c.name;
        EXPECT_EQ(loader.Messages(), c.messages) << c.name;
        EXPECT_EQ(loader.settings->IsValid(), c.loads) << c.name;
        if (c.check) {
            // The check doesn't know its row, so the trace adds the row's name to failures raised
            // inside it.
            SCOPED_TRACE(c.name);
            c.check(*loader.settings);
        }
    }
}

// Looks up a provisioned pool by name. A missing name records a failure and yields an empty
// fallback, so the caller's remaining expectations still run instead of reading past the map. The
// fallback is static because a reference to it leaves the function.
PoolResource const& pool(HypervisorSettingsImpl& s, std::string const& name)
{
    static PoolResource const none(ExecuteAutoScalingOptions(), AutoScalingCriterion(), 0, 0, 0, 0, false, false,
                                   false, false, false, false, false, false, 0, 0);
    auto it = s.autoScalingPools.find(name);
    EXPECT_NE(it, s.autoScalingPools.end()) << name;
    return it == s.autoScalingPools.end() ? none : it->second;
}

} // namespace

// The rows share a valid strategy and pool, so only the limit under test can refuse the file. [3,
// 90, 7] adds up to 100 and fails only because 3 is below 5. [50, 50] also adds up to 100 but has
// two values, and a plain number gets the same message as a wrong count. The megabyte and percent
// keys exclude each other even when both values are in range.
TEST(HypervisorSettingsProvisioning, SectionLimitsAndBoxing)
{
    std::string const pools = R"("strategy": "cloud", "pools": [)" + kPool + "]";
    runTable({
        {"cpu shares", v2(R"("cpuLimits": [50, 40, 10], )" + pools), true, {},
         [](auto& s) {
             // Of [50, 40, 10], the first share goes to provisioning and the second to the
             // internals. The flags are compared as a whole, which also proves that CPU shares
             // alone don't switch on memory boxing.
             EXPECT_EQ(s.cpuLimitForProvisioning, 50u);
             EXPECT_EQ(s.cpuLimitForInternalsZOK, 40u);
             EXPECT_EQ(s.boxingFlags, HypervisorSettingsImpl::kBoxingCpu);
         }},
        {"cpu share too small", v2(R"("cpuLimits": [3, 90, 7], )" + pools), false,
         {"cpuLimits value must be between 5 and 95"}, {}},
        {"two cpu shares", v2(R"("cpuLimits": [50, 50], )" + pools), false,
         {"cpuLimits must have 3 values and the sum must be 100"}, {}},
        {"cpu shares not an array", v2(R"("cpuLimits": 100, )" + pools), false,
         {"cpuLimits must have 3 values and the sum must be 100"}, {}},
        {"memory in percent", v2(R"("hardMemoryLimitInPercentForProvisioning": 50, )" + pools), true, {},
         [](auto& s) {
             // Half of 16384 MB is 8192, and the limit is expected to be one megabyte above that
             // share.
             EXPECT_EQ(s.hardMemoryLimitInMBForProvisioning, 8193u);
             EXPECT_EQ(s.boxingFlags, HypervisorSettingsImpl::kBoxingMemory);
         }},
        {"memory 0 percent", v2(R"("hardMemoryLimitInPercentForProvisioning": 0, )" + pools), true, {},
         [](auto& s) {
             // Zero percent means no limit: the result is 0 and not 1, so the extra megabyte isn't
             // added here and boxing stays off.
             EXPECT_EQ(s.hardMemoryLimitInMBForProvisioning, 0u);
             EXPECT_FALSE(s.UseBoxing());
         }},
        {"memory in MB", v2(R"("hardMemoryLimitInMBForProvisioning": 2048, )" + pools), true, {},
         [](auto& s) { EXPECT_EQ(s.hardMemoryLimitInMBForProvisioning, 2048u); }},
        {"memory both ways",
         v2(R"("hardMemoryLimitInMBForProvisioning": 1, "hardMemoryLimitInPercentForProvisioning": 1, )" + pools),
         false,
         {"The keys hardMemoryLimitInMBForProvisioning and hardMemoryLimitInPercentForProvisioning are mutually "
          "exclusive"},
         {}},
        {"memory above 100 percent", v2(R"("hardMemoryLimitInPercentForProvisioning": 100.5, )" + pools), false,
         {"The key hardMemoryLimitInPercentForProvisioning must be in the range [0, 100]"}, {}},
        {"memory below 0 percent", v2(R"("hardMemoryLimitInPercentForProvisioning": -1, )" + pools), false,
         {"The key hardMemoryLimitInPercentForProvisioning must be in the range [0, 100]"}, {}},
        {"memory unread", v2(R"("hardMemoryLimitInPercentForProvisioning": 50, )" + pools), true,
         {kMemoryUnread + "the memory limit of the provisioned processes is not applied"},
         [](auto& s) {
             // Without a memory size the percentage can't be applied, so the limit stays 0 and no
             // boxing flag is set, instead of the file being refused.
             EXPECT_EQ(s.hardMemoryLimitInMBForProvisioning, 0u);
             EXPECT_FALSE(s.UseBoxing());
         },
         true},
    });
}

// In a custom strategy, n thresholds need an order of n + 1 categories, holding each number from 0
// to n once. Two thresholds therefore need 0, 1 and 2 in some order: [0, 1, 1] has the right
// length but repeats 1, and [0, 1] is one short. With one threshold, [1, 2] has the right length
// but lacks 0.
TEST(HypervisorSettingsProvisioning, StrategiesAndCategories)
{
    std::string const pools = R"(, "pools": [)" + kPool + "]";
    // Outside the custom strategy, cpuLoads, ramPercents and categoryOrder are refused under
    // "cloud", while gpuPercents loads without a message. A missing strategy takes the same path
    // as an unknown name, which leaves the name blank in the message.
    runTable({
        {"custom",
         v2(R"("strategy": "custom", "cpuLoads": [0.5, 1.5], "ramPercents": [], "gpuPercents": [20, 50], "categoryOrder": [2, 0, 1])" +
            pools),
         true, {},
         [](auto& s) {
             // The empty ramPercents counts as unset, so it doesn't clash in size with the
             // two-element lists beside it. The order comes back as written, not sorted.
             EXPECT_EQ(s.strategy.strategy, CriterionStrategy::Custom);
             EXPECT_EQ(s.category.GetCpuThresholds(), (std::vector<double>{0.5, 1.5}));
             EXPECT_TRUE(s.category.GetRamThresholds().empty());
             EXPECT_EQ(s.category.GetCategoryOrder(), (std::vector<int32_t>{2, 0, 1}));
         }},
        {"custom order repeated", v2(R"("strategy": "custom", "cpuLoads": [0.5, 1.5], "categoryOrder": [0, 1, 1])" + pools),
         false, {"Category order must have unique values from 0 to 2"}, {}},
        {"custom order without 0", v2(R"("strategy": "custom", "cpuLoads": [0.5], "categoryOrder": [1, 2])" + pools),
         false, {"Category order must have unique values from 0 to 1"}, {}},
        {"custom order too short", v2(R"("strategy": "custom", "cpuLoads": [0.5, 1.5], "categoryOrder": [0, 1])" + pools),
         false, {"Category order must have 1 more element than metrics"}, {}},
        {"custom metrics differ",
         v2(R"("strategy": "custom", "cpuLoads": [0.5], "gpuPercents": [1, 2], "categoryOrder": [0, 1])" + pools), false,
         {"Metrics (cpuLoads, ramPercents and gpuPercents) must have the same size"}, {}},
        {"custom without metrics", v2(R"("strategy": "custom", "categoryOrder": [0])" + pools), false,
         {"Metrics (cpuLoads, ramPercents and gpuPercents) can't all be empty"}, {}},
        {"cloud with loads", v2(R"("strategy": "cloud", "cpuLoads": [1])" + pools), false,
         {"The key cpuLoads must only be used in custom strategy"}, {}},
        {"cloud with memory", v2(R"("strategy": "cloud", "ramPercents": [1])" + pools), false,
         {"The key ramPercents must only be used in custom strategy"}, {}},
        {"cloud with an order", v2(R"("strategy": "cloud", "categoryOrder": [0])" + pools), false,
         {"The key categoryOrder must only be used in custom strategy"}, {}},
        {"cloud with gpu thresholds", v2(R"("strategy": "cloud", "gpuPercents": [1])" + pools), true, {}, {}},
        {"on-premise", v2(R"("strategy": "on-premise")" + pools), true, {},
         [](auto& s) {
             // The file gives no order here; the strategy brings its own, with five categories.
             EXPECT_EQ(s.strategy.strategy, CriterionStrategy::OnPremise);
             EXPECT_EQ(s.category.GetCategoryOrder(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
         }},
        {"no strategy", v2(R"("pools": [])"), false,
         {"Unknown strategy: \nValid values are: linearDistribution, linearDistributionByMemory, "
          "maximizeDistribution, cloud, on-premise or custom"},
         {}},
    });
}

TEST(HypervisorSettingsProvisioning, PoolEntries)
{
    // Wraps pool entries in a section with a valid strategy. "more" ends up beside the section,
    // not inside it, which is how other top-level sections are added.
    auto section = [](std::string const& entries, std::string const& more = "") {
        return v2(R"("strategy": "cloud", "pools": [)" + entries + "]", more);
    };
    // The two rows with a maximum of 1 each set just one minimum to 2; the other keeps its default
    // of 0, so a single rule fails. A name used twice fails the load, yet the first pool or the
    // first distant address stays in the settings. An authentication error leaves the pools out
    // altogether.
    runTable({
        {"resource",
         section(R"({"names": ["p1", "p2"], "launcher": {"executable": "run", "hardMemoryLimitInMB": 64},)"
                 R"( "timeoutInSeconds": 30, "maxNumConnectionsPerNode": 3, "minNumberOfNodesForThisHypervisor": 1,)"
                 R"( "maxNumberOfNodesForThisHypervisor": 4, "minNumberOfAvailableNodesForThisHypervisor": 2,)"
                 R"( "estimatedMemoryInMB": 100, "estimatedGPUMemoryInMB": 200, "hardMemoryLimitInMBForPool": 300,)"
                 R"( "ignoreOverload": true, "forceKill": true, "noWebSocket": true, "noProcessCreationForWebSocket": true,)"
                 R"( "usage": true})"),
         true, {},
         [](auto& s) {
             // One entry creates a pool for each of its names with the same values. The fields are
             // read from p2, the second name, so values given only to the first would be noticed.
             EXPECT_TRUE(s.HasAutoScalingFor("p1"));
             EXPECT_TRUE(s.HasAutoScalingFor("p2"));
             PoolResource const& p = pool(s, "p2");
             EXPECT_EQ(p.GetOptions().GetExecutable(), "run");
             EXPECT_EQ(p.GetHardMemoryLimitInMB(), 64u);
             EXPECT_EQ(p.GetTimeoutInSeconds(), 30);
             EXPECT_EQ(p.GetMaxNumConnectionsPerNode(), 3);
             EXPECT_EQ(p.GetStrategy().strategy, CriterionStrategy::Cloud);
             EXPECT_EQ(p.GetMinNumberOfNodes(), 1);
             EXPECT_EQ(p.GetMaxNumberOfNodes(), 4);
             EXPECT_EQ(p.GetMinNumberOfAvailableNodes(), 2);
             EXPECT_EQ(p.GetEstimatedMemoryInMB(), 100);
             EXPECT_EQ(p.GetEstimatedGPUMemoryInMB(), 200);
             EXPECT_EQ(p.GetHardMemoryLimitInMBForPool(), 300u);
             EXPECT_TRUE(p.HasIgnoreOverload() && p.HasForceKill() && p.HasUsage() && p.NoWebSocket() &&
                         p.NoProcessCreationForWebSocket());
             EXPECT_FALSE(p.IsLimitedToFirstCASUser() || p.IsLimitedToFirstTenant() || p.IsPrivate());
             EXPECT_EQ(p.GetNumberOfNodes(), 0);
             EXPECT_TRUE(s.HasUsageFor("p1"));
             // The entry has a launcher limit of 64 and a pool limit of 300; together they set the
             // memory flag and leave the CPU flag off.
             EXPECT_EQ(s.boxingFlags, HypervisorSettingsImpl::kBoxingMemory);
             // The caller owns the returned resource, so a unique_ptr deletes it. An unknown name
             // gives a null pointer instead of an error.
             std::unique_ptr<PoolResource> copy(s.GetPoolResource("p1"));
             // Fatal, so the check ends here rather than dereferencing a null pointer below. It
             // leaves only this lambda, not the table.
             ASSERT_TRUE(copy);
             EXPECT_EQ(copy->GetMaxNumberOfNodes(), 4);
             EXPECT_EQ(s.GetPoolResource("p9"), nullptr);
         }},
        {"defaults", section(kPool), true, {},
         [](auto& s) {
             // Values used when the keys are absent. The default number of available nodes is 0
             // for a launcher pool, but 1 when the file has a processServices section, as a later
             // row shows.
             PoolResource const& p = pool(s, "p1");
             EXPECT_EQ(p.GetMinNumberOfNodes(), 0);
             EXPECT_EQ(p.GetMaxNumberOfNodes(), 1000);
             EXPECT_EQ(p.GetMinNumberOfAvailableNodes(), 0);
             EXPECT_FALSE(s.UseBoxing());
             EXPECT_FALSE(s.HasUsageFor("p1"));
         }},
        {"names missing", section(R"({"launcher": {"executable": "run"}})"), false,
         {"The key names must be set and not empty"}, {}},
        {"pool twice", section(kPool + ", " + kPool), false, {"Duplicated provisioning pool: p1"},
         [](auto& s) { EXPECT_EQ(s.autoScalingPools.size(), 1u); }},
        {"launcher missing", section(R"({"names": ["p1"]})"), false, {"The key executable must be set"}, {}},
        {"maximum below minimum",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "maxNumberOfNodesForThisHypervisor": 1, "minNumberOfNodesForThisHypervisor": 2})"),
         false, {"The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfNodesForThisHypervisor"}, {}},
        {"maximum below available",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "maxNumberOfNodesForThisHypervisor": 1, "minNumberOfAvailableNodesForThisHypervisor": 2})"),
         false,
         {"The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfAvailableNodesForThisHypervisor"},
         {}},
        {"CAS user limit forces the tenant limit",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "limitConnectionToFirstCASUser": true})"), true, {},
         [](auto& s) {
             // The entry sets only the CAS user limit, which switches on the tenant limit too.
             // Writing that limit as false contradicts this, and the next row expects a refusal.
             EXPECT_TRUE(pool(s, "p1").IsLimitedToFirstCASUser());
             EXPECT_TRUE(pool(s, "p1").IsLimitedToFirstTenant());
         }},
        {"CAS user limit against a tenant limit",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "limitConnectionToFirstCASUser": true, "limitConnectionToFirstTenant": false})"),
         false, {"The key limitConnectionToFirstTenant must be true when limitConnectionToFirstCASUser is true"}, {}},
        {"unknown key in an entry",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "colour": "blue", "zeta": 1})"), true,
         {"Unknown key: colour"}, [](auto& s) { EXPECT_TRUE(s.HasAutoScalingFor("p1")); }},
        {"pool memory in percent",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "hardMemoryLimitInPercentForPool": 25})"), true,
         {}, [](auto& s) {
             // A quarter of 16384 MB is 4096, plus one megabyte. The pool limit alone is enough to
             // switch on memory boxing.
             EXPECT_EQ(pool(s, "p1").GetHardMemoryLimitInMBForPool(), 4097u);
             EXPECT_EQ(s.boxingFlags, HypervisorSettingsImpl::kBoxingMemory);
         }},
        {"pool memory both ways",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "hardMemoryLimitInPercentForPool": 25, "hardMemoryLimitInMBForPool": 5})"),
         false, {"The keys hardMemoryLimitInMBForPool and hardMemoryLimitInPercentForPool are mutually exclusive"}, {}},
        {"pool memory out of range",
         section(R"({"names": ["p1"], "launcher": {"executable": "r"}, "hardMemoryLimitInPercentForPool": 101})"), false,
         {"The key hardMemoryLimitInPercentForPool must be in the range [0, 100]"}, {}},
        {"pool memory unread",
         section(R"({"names": ["p1", "p2"], "launcher": {"executable": "r"}, "hardMemoryLimitInPercentForPool": 25})"),
         true,
         {kMemoryUnread + "the memory limit of pool 'p1' is not applied",
          kMemoryUnread + "the memory limit of pool 'p2' is not applied"},
         [](auto& s) {
             // The entry has two names, so the dropped limit is reported once for each pool.
             EXPECT_EQ(pool(s, "p1").GetHardMemoryLimitInMBForPool(), 0u);
             EXPECT_FALSE(s.UseBoxing());
         },
         true},
        {"launcher memory unread",
         section(R"({"names": ["p1"], "launcher": {"executable": "r", "hardMemoryLimitInPercent": 10}})"), true,
         {kMemoryUnread + "the memory limit of pool 'p1' is not applied"},
         [](auto& s) {
             // A launcher percentage ends in the same warning text as a pool percentage, so the
             // message doesn't tell which of the two limits was dropped.
             EXPECT_EQ(pool(s, "p1").GetHardMemoryLimitInMB(), 0u);
             EXPECT_FALSE(s.UseBoxing());
         },
         true},
        {"distant", section(R"({"names": ["d1", "d2"], "distant": "ws://far:1"})"), true, {},
         [](auto& s) {
             // Distant entries need no launcher. Their names go to a separate map with the shared
             // address, and don't count as autoscaling pools.
             EXPECT_TRUE(s.HasDistantProvisioning());
             EXPECT_EQ(s.distantPools.at("d2"), "ws://far:1");
             EXPECT_FALSE(s.HasAutoScalingFor("d1"));
         }},
        {"distant empty", section(R"({"names": ["d1"], "distant": ""})"), true, {},
         [](auto& s) { EXPECT_FALSE(s.HasDistantProvisioning()); }},
        {"distant with a launcher", section(R"({"names": ["d1"], "distant": "ws://x", "launcher": {"executable": "r"}})"),
         false, {"The keys distant and launcher are mutually exclusive, fix the pool: d1"}, {}},
        {"distant twice", section(R"({"names": ["d1"], "distant": "ws://x"}, {"names": ["d1"], "distant": "ws://y"})"),
         false, {"Duplicated distant pool: d1"}, [](auto& s) { EXPECT_EQ(s.distantPools.at("d1"), "ws://x"); }},
        {"process services default availability", section(R"({"names": ["p1"]})", R"("processServices": {}, )"), true,
         {}, [](auto& s) { EXPECT_EQ(pool(s, "p1").GetMinNumberOfAvailableNodes(), 1); }},
        {"process services with a launcher", section(kPool, R"("processServices": {}, )"), false,
         {"The keys processServices and launcher are mutually exclusive"}, {}},
        {"after a failing authentication section",
         section(kPool, R"("authentication": {"keyfortURL": "k", "onPremiseMode": true}, )"), false,
         {"onPremiseMode cannot be set to true if registryURL is not set (dependency)."},
         [](auto& s) { EXPECT_FALSE(s.HasAutoScalingFor("p1")); }},
    });
}

TEST(HypervisorSettingsProvisioning, OldLayoutPools)
{
    // The old layouts keep the timeout and the strategy inside each pool. Conversion splits them:
    // the strategy moves up to the section and the timeout goes into the pool entry.
    std::string const criterion = R"("criterion": {"timeoutInSeconds": 5, "strategy": {"type": "linearDistribution"}})";
    runTable({
        {"version 0",
         R"({"autoScalingPools": [{"poolName": "p0", )" + criterion +
             R"(, "launcherExecutable": "run0", "maxNumberOfNodesForThisHypervisor": 7, "usage": true}]})",
         true, {"Unknown key: launcherExecutable"},
         [](auto& s) {
             // Without a version key the file is read as version 0, where the launcher key sits
             // directly in the entry. That key is reported as unknown and still takes effect.
             PoolResource const& p = pool(s, "p0");
             EXPECT_EQ(p.GetOptions().GetExecutable(), "run0");
             EXPECT_EQ(p.GetMaxNumberOfNodes(), 7);
             EXPECT_EQ(p.GetMinNumberOfNodes(), 0);
             EXPECT_EQ(p.GetTimeoutInSeconds(), 5);
             EXPECT_TRUE(s.HasUsageFor("p0"));
         }},
        {"version 1",
         R"({"hypervisorSettingsVersion": 1, "autoScalingPools": [{"poolName": ["a", "b"], )" + criterion +
             R"(, "execute": {"launcherExecutable": "run1"}}]})",
         true, {"Unknown key: poolName"}, // the entry check knows "poolName" only as a string
         [](auto& s) {
             // The list in "poolName" gives two pools that share the nested launcher, in spite of
             // the unknown key message.
             EXPECT_EQ(pool(s, "a").GetOptions().GetExecutable(), "run1");
             EXPECT_EQ(pool(s, "b").GetMaxNumberOfNodes(), 1000);
         }},
        {"version 1 without a launcher",
         R"({"hypervisorSettingsVersion": 1, "autoScalingPools": [{"poolName": "a", )" + criterion + "}]}", false,
         {"The key launcherExecutable must be set"}, {}},
        {"bad criterion", R"({"autoScalingPools": [{"poolName": "a", "launcherExecutable": "r", "criterion": {"strategy": {"type": "x"}}}]})",
         false,
         {"Unknown strategy: x\nValid values are: linearDistribution, linearDistributionByMemory, maximizeDistribution, "
          "cloud, on-premise or custom"},
         {}},
    });
    // The converted raw copy carries the pools in their sectioned form.
    Loader loader(false);
    ASSERT_TRUE(loader.Load(R"({"hypervisorSettingsVersion": 1, "autoScalingPools": [{"poolName": "a", )" + criterion +
                            R"(, "maxNumberOfNodesForThisHypervisor": 3, "forceKill": true, "execute": {"launcherExecutable": "run1"}}]})"));
    JSON::JIStream raw;
    ASSERT_TRUE(raw.Parse(loader.settings->GetRawFile()));
    JSON::JIStream const section = raw.ReadObject("processProvisioning");
    EXPECT_EQ(section.ReadStringView("strategy").ToString(), "linearDistribution");
    std::vector<JSON::JIStream> const pools = section.ReadObjects("pools");
    ASSERT_EQ(pools.size(), 1u);
    // Whitespace is removed so that the comparison doesn't depend on indentation. No expected
    // value contains a space, so nothing of meaning is lost.
    std::string recorded;
    for (char c : JSON::JOStream(pools[0]).ToString()) {
        // The cast is needed because isspace is undefined for negative values, which a plain char
        // can hold.
        if (!std::isspace(static_cast<unsigned char>(c)))
            recorded += c;
    }
    // Only keys present in the old entry are recorded; defaults such as the minimums are not
    // written out. The single name "a" becomes a one-element list.
    EXPECT_EQ(recorded,
              R"({"forceKill":true,"launcher":{"executable":"run1"},"maxNumberOfNodesForThisHypervisor":3,"names":["a"],)"
              R"("timeoutInSeconds":5})");
    // The converted copy loads as a version-2 file to the same pool.
    Loader again(false);
    ASSERT_TRUE(again.Load(loader.settings->GetRawFile().ToString()));
    EXPECT_EQ(pool(*again.settings, "a").GetMaxNumberOfNodes(), 3);
    EXPECT_TRUE(pool(*again.settings, "a").HasForceKill());
}

// Run-time provisioning: errors of an autoscaling entry skip it; a refused request leaves
// the running settings as they were, valid.
TEST(HypervisorSettingsProvisioning, RunTime)
{
    Loader loader(false);
    std::string const file = v2(R"("strategy": "cloud", "pools": [)" + kPool + "]");
    ASSERT_TRUE(loader.Load(file));
    HypervisorSettingsImpl& s = *loader.settings;
    // Kept as a string of its own, because adding pools rewrites the raw text of the settings.
    std::string const raw = s.GetRawFile().ToString();
    // A request holds just a "pools" list, with neither version nor strategy.
    auto request = [](std::string const& pools) {
        JSON::JIStream json;
        EXPECT_TRUE(json.Parse(StringView(R"({"pools": [)" + pools + "]}")));
        return json;
    };

    // Distant entries while linked: refused, nothing kept.
    loader.errors->clear();
    // The last argument says that the hypervisor is linked. The p2 entry comes first and has
    // nothing wrong with it, but the distant entry after it refuses the request as a whole, so p2
    // must not appear either.
    EXPECT_FALSE(s.AddProvisioning(
        request(R"({"names": ["p2"], "launcher": {"executable": "x"}}, {"names": ["d1"], "distant": "ws://far"})"),
        &loader.context, true, true));
    EXPECT_EQ(loader.Messages(), std::vector<std::string>{
                                     "Add Distant Provisioning is unauthorized when the Hypervisor is linked to other "
                                     "Hypervisors"});
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.version, 2);
    EXPECT_FALSE(s.HasAutoScalingFor("p2"));
    EXPECT_FALSE(s.HasDistantProvisioning());
    EXPECT_EQ(s.GetRawFile().ToString(), raw);

    // An autoscaling entry's error skips that entry only; the added pool is recorded.
    loader.errors->clear();
    // The duplicate p1 stands before p3, which proves that reading goes on after a faulty entry.
    // The call returns true although an error was published.
    EXPECT_TRUE(s.AddProvisioning(request(kPool + R"(, {"names": ["p3"], "launcher": {"executable": "y"}})"),
                                  &loader.context, true, false));
    EXPECT_EQ(loader.Messages(), std::vector<std::string>{"Duplicated provisioning pool: p1"});
    EXPECT_TRUE(s.IsValid());
    EXPECT_TRUE(s.HasAutoScalingFor("p3"));
    JSON::JIStream rewritten;
    ASSERT_TRUE(rewritten.Parse(s.GetRawFile()));
    // The stream loaded has the default raw copy: the run-time pool is its first.
    std::vector<JSON::JIStream> const recorded = rewritten.ReadObject("processProvisioning").ReadObjects("pools");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].ReadStringViews("names").at(0).ToString(), "p3");
    EXPECT_EQ(s.GetFilePath(), "");

    // Not linked: distant pools are added, and replaced at run time.
    EXPECT_TRUE(s.AddProvisioning(request(R"({"names": ["d1"], "distant": "ws://a"})"), &loader.context, true, false));
    // Unlike a name repeated within one file, which is refused and keeps the first address, a
    // repeated name in a later request takes the new address.
    EXPECT_TRUE(s.AddProvisioning(request(R"({"names": ["d1"], "distant": "ws://b"})"), &loader.context, true, false));
    EXPECT_EQ(s.distantPools.at("d1"), "ws://b");

    // Removal: distant first, then provisioned; an unknown pool is published, still valid.
    loader.errors->clear();
    EXPECT_TRUE(s.RemoveProvisioning("d1", &loader.context));
    EXPECT_TRUE(s.RemoveProvisioning("p3", &loader.context));
    // The second removal fails only because the first one really took p3 out.
    EXPECT_FALSE(s.RemoveProvisioning("p3", &loader.context));
    EXPECT_EQ(loader.Messages(), std::vector<std::string>{"Unknown provisioning pool: p3"});
    EXPECT_TRUE(s.IsValid());

    // The last argument allows replacing. With false, a new name is added, but a known one keeps
    // its address and the call returns false; with true, the address is overwritten.
    EXPECT_TRUE(s.SetDistantURL("x", "u1", false));
    EXPECT_FALSE(s.SetDistantURL("x", "u2", false));
    EXPECT_EQ(s.distantPools.at("x"), "u1");
    EXPECT_TRUE(s.SetDistantURL("x", "u3", true));
    EXPECT_EQ(s.distantPools.at("x"), "u3");
}

// Here the settings come from a file on disk, so their raw copy already holds p1 and the run-time
// pool is added behind it. After a load from a stream, as in the test above, the recorded list has
// the run-time pool alone.
TEST(HypervisorSettingsProvisioning, RunTimePoolsAppendToTheFilesOwnCopy)
{
    SettingsLoad load;
    ASSERT_TRUE(load.Load(v2(R"("strategy": "cloud", "pools": [)" + kPool + "]")));
    EXPECT_EQ(load.Settings().GetFilePath(), load.Path());
    JSON::JIStream add;
    ASSERT_TRUE(add.Parse(R"({"pools": [{"names": ["p3"], "launcher": {"executable": "y"}}]})"));
    ASSERT_TRUE(load.Settings().AddProvisioning(add, &load.Context(), true, false));
    JSON::JIStream raw;
    ASSERT_TRUE(raw.Parse(load.Settings().GetRawFile()));
    std::vector<JSON::JIStream> const pools = raw.ReadObject("processProvisioning").ReadObjects("pools");
    // Fatal, because the two entries are read by index below.
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].ReadStringViews("names").at(0).ToString(), "p1");
    EXPECT_EQ(pools[1].ReadStringViews("names").at(0).ToString(), "p3");
    // Adding a pool must leave the other keys of the section in place.
    EXPECT_EQ(raw.ReadObject("processProvisioning").ReadStringView("strategy").ToString(), "cloud");
    EXPECT_EQ(load.Settings().GetFilePath(), "");
    EXPECT_TRUE(load.Errors().empty());
}
