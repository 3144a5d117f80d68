// Provisioned pools in the settings: the "processProvisioning" section, the old layout's
// "autoScalingPools", and the pools added and removed at run time.
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"

#include <algorithm>
#include <set>

namespace ZOK {

namespace {

// The keys an autoscaling entry may carry, by JSON type.
class PoolEntryVisitor : public JSON::JVisitor {
public:
    PoolEntryVisitor() : JVisitor(false) {}
    using JVisitor::Visit;

    // The overload that receives a value stands for its JSON type, so a key passes only with the
    // type it is listed under: a numeric "usage" lands in the double overload, which doesn't list
    // it and returns false.
    bool Visit(StringView const& key, StringView const&) override { return among(key, {"distant", "poolName"}); }
    bool Visit(StringView const& key, bool) override
    {
        return among(key, {"limitConnectionToFirstCASUser", "limitConnectionToFirstTenant", "ignoreOverload",
                           "forceKill", "usage", "noWebSocket", "noProcessCreationForWebSocket"});
    }
    // "criterion" and "execute" are read by ReadOldAutoScalingPools, "launcher" by
    // AddProvisioning. Entries of both layouts end in AddAutoScaling, so one visitor has to know
    // the keys of both.
    bool Visit(StringView const& key, JSON::JIStream const&) override
    {
        return among(key, {"launcher", "strategy", "criterion", "execute"});
    }
    bool Visit(StringView const& key, double) override
    {
        return among(key, {"estimatedMemoryInMB", "estimatedGPUMemoryInMB", "hardMemoryLimitInMBForPool",
                           "hardMemoryLimitInPercentForPool", "reducedTimeoutInSeconds", "timeoutInSeconds",
                           "maxNumConnectionsPerNode", "maxNumberOfNodesForThisHypervisor",
                           "minNumberOfNodesForThisHypervisor", "minNumberOfAvailableNodesForThisHypervisor"});
    }
    bool Visit(StringView const& key, std::vector<StringView> const&) override { return key == "names"; }

private:
    static bool among(StringView key, std::initializer_list<char const*> names)
    {
        return std::any_of(names.begin(), names.end(), [&](char const* n) { return key == n; });
    }
};

// The seven flags of a pool entry, in the pool resource's order.
struct PoolFlags {
    // Can't stand alone: AddAutoScaling turns limitConnectionToFirstTenant on with it, or refuses
    // an entry that sets the two against each other.
    bool limitConnectionToFirstCASUser = false;
    bool limitConnectionToFirstTenant = false;
    bool ignoreOverload = false;
    bool forceKill = false;
    bool usage = false;
    bool noWebSocket = false;
    bool noProcessCreationForWebSocket = false;
};

// Ties a JSON key to its member through a member pointer, so that one loop can read the flags and
// another can record them.
struct FlagKey {
    char const* name;
    bool PoolFlags::*flag;
};
// A new flag needs more than a row here: the bool overload of PoolEntryVisitor must list its key,
// or entries using it are reported as having an unknown key, and the PoolResource construction in
// AddAutoScaling must pass it on.
constexpr FlagKey kFlags[] = {
    {"limitConnectionToFirstCASUser", &PoolFlags::limitConnectionToFirstCASUser},
    {"limitConnectionToFirstTenant", &PoolFlags::limitConnectionToFirstTenant},
    {"ignoreOverload", &PoolFlags::ignoreOverload},
    {"forceKill", &PoolFlags::forceKill},
    {"usage", &PoolFlags::usage},
    {"noWebSocket", &PoolFlags::noWebSocket},
    {"noProcessCreationForWebSocket", &PoolFlags::noProcessCreationForWebSocket},
};

std::vector<std::string> strings(std::vector<StringView> const& views)
{
    std::vector<std::string> result;
    result.reserve(views.size());
    for (StringView const& v : views)
        result.push_back(v.ToString());
    return result;
}

// Tells whether an unreadable physical memory matters to a launcher. Only the presence of the keys
// counts, so a percentage of 0 answers true as well.
bool hasPercentLimit(JSON::JIStream const& launcher)
{
    return launcher.Exist("softMemoryLimitInPercent") || launcher.Exist("hardMemoryLimitInPercent");
}

} // namespace

// Turns a share of the physical memory into MiB. The result has three meanings: 0 is no limit, a
// positive number is the limit, and nullopt says that the memory could not be read, which callers
// report before they fall back to 0.
std::optional<uint64_t> HypervisorSettingsImpl::LimitFromPercent(double percent) const
{
    // Answered before the probe is asked, so that settings without a percentage raise no error on
    // a host whose memory can't be read.
    if (percent == 0)
        return 0;
    std::optional<uint64_t> total = physicalMemoryProbe ? physicalMemoryProbe() : std::nullopt;
    if (!total)
        return std::nullopt;
    // The shift turns bytes into whole MiB, and the added 1 keeps a tiny share from becoming 0,
    // which would mean no limit. With 16 GiB and 50 percent, 8589934592 bytes give 8192, then
    // 8193.
    return (static_cast<uint64_t>(static_cast<double>(*total) * percent / 100) >> 20) + 1;
}

// Goes through PublishError and not PublishErrorAndInvalidate, because the pool is still added,
// just without its limit.
void HypervisorSettingsImpl::PublishUnreadMemory(std::string const& pool, ContextImpl* context) const
{
    PublishError("The hypervisor can't read the physical memory of this host: the memory limit of pool '" + pool +
                     "' is not applied",
                 context);
}

// Reads the section in a fixed order: memory limit, CPU shares, strategy with its categories, then
// the pools. The first error in the section's own keys ends the reading with false, and the values
// set before it stay set, since only AddProvisioning at run time keeps a copy to go back to.
bool HypervisorSettingsImpl::ReadProvisioningSection(JSON::JIStream const& section, ContextImpl* context)
{
    auto fail = [&](std::string const& message) {
        PublishErrorAndInvalidate(message, context);
        return false;
    };
    bool const hasMB = section.Exist("hardMemoryLimitInMBForProvisioning");
    if (hasMB && section.Exist("hardMemoryLimitInPercentForProvisioning"))
        return fail("The keys hardMemoryLimitInMBForProvisioning and hardMemoryLimitInPercentForProvisioning are "
                    "mutually exclusive");
    double const percent = section.ReadDouble("hardMemoryLimitInPercentForProvisioning");
    // Written as a negated range test so that NaN, which fails each comparison, is refused too.
    if (!(percent >= 0 && percent <= 100))
        return fail("The key hardMemoryLimitInPercentForProvisioning must be in the range [0, 100]");
    std::optional<uint64_t> limit = LimitFromPercent(percent);
    if (!limit) {
        PublishError("The hypervisor can't read the physical memory of this host: the memory limit of the "
                     "provisioned processes is not applied",
                     context);
        limit = 0;
    }
    // Replaces the value worked out from the percentage. The two keys can't both be present here,
    // so no percentage given by the user is lost.
    if (hasMB)
        limit = section.ReadUint64("hardMemoryLimitInMBForProvisioning");
    SetHardMemoryLimitInMBForProvisioning(*limit);

    if (section.Exist("cpuLimits")) {
        std::vector<double> const shares = section.ReadDoubles("cpuLimits");
        double sum = 0;
        for (double share : shares)
            sum += share;
        // The sum is compared exactly: 50, 30 and 20 pass, while 50, 30 and 19.5 are refused.
        // Testing the size here also makes the indexes 0 and 1 used below valid.
        if (shares.size() != 3 || sum != 100)
            return fail("cpuLimits must have 3 values and the sum must be 100");
        for (double share : shares) {
            if (!(share >= 5 && share <= 95))
                return fail("cpuLimits value must be between 5 and 95");
        }
        // Fractions are dropped by the cast, so 33.5 is stored as 33. The third share is checked
        // with the others but not stored, as it is what the first two leave of 100.
        SetCpuLimitForProvisioning(static_cast<uint64_t>(shares[0]));
        SetCpuLimitForInternalsZOK(static_cast<uint64_t>(shares[1]));
    }

    std::string error;
    // Read into a local first, so that the strategy in force changes only once the categories have
    // been checked as well.
    AutoScalingStrategy const read = AutoScalingStrategy::UnSerializeV2(section, error);
    if (!error.empty())
        return fail(error);

    if (read.strategy == CriterionStrategy::Custom) {
        std::vector<double> const cpu = section.ReadDoubles("cpuLoads");
        std::vector<double> const ram = section.ReadDoubles("ramPercents");
        std::vector<double> const gpu = section.ReadDoubles("gpuPercents");
        std::vector<int> const order = section.ReadInt32s("categoryOrder");
        size_t n = 0;
        // Takes the common size n from the first metric that has values and holds the others to
        // it; an empty metric is left out of the comparison. With two cpuLoads, two ramPercents
        // and no gpuPercents, n is 2 and categoryOrder needs three values.
        for (auto const* metric : {&cpu, &ram, &gpu}) {
            if (metric->empty())
                continue;
            if (!n)
                n = metric->size();
            else if (metric->size() != n)
                return fail("Metrics (cpuLoads, ramPercents and gpuPercents) must have the same size");
        }
        if (!n)
            return fail("Metrics (cpuLoads, ramPercents and gpuPercents) can't all be empty");
        if (order.size() != n + 1)
            return fail("Category order must have 1 more element than metrics");
        std::set<int> const distinct(order.begin(), order.end());
        // n + 1 distinct integers whose smallest is 0 and largest is n can only be a permutation
        // of 0 to n. For n = 2, the order 0, 2, 1 passes, while 0, 1, 3 fails on its largest value
        // and 0, 1, 1 on the count. Both iterators are valid because n is at least 1 here.
        if (distinct.size() != order.size() || *distinct.begin() != 0 || *distinct.rbegin() != static_cast<int>(n))
            return fail("Category order must have unique values from 0 to " + std::to_string(n));
        SetCategory(cpu, ram, gpu, order);
    } else {
        for (char const* key : {"cpuLoads", "ramPercents", "categoryOrder"}) {
            if (section.Exist(key))
                return fail(std::string("The key ") + key + " must only be used in custom strategy");
        }
    }
    // Has to come before AddProvisioning, which reads the criterion of each autoscaling entry
    // against the strategy member. For a custom strategy SetStrategy leaves alone the category set
    // just above.
    SetStrategy(read);
    return AddProvisioning(section, context, false, false);
}

// Adds the entries of "pools" one by one, as distant URLs or as autoscaling pools. A negative
// version marks refused settings. Loading keeps that mark, so after an error the later entries are
// still checked and their errors published, but no further autoscaling pool is added. At run time
// the mark is taken back after an autoscaling entry, so that the next one gets its chance.
bool HypervisorSettingsImpl::AddProvisioning(JSON::JIStream const& section, ContextImpl* context, bool runTime,
                                             bool linked)
{
    int32_t const versionAtStart = version;
    // A refused request at run time leaves the running settings as they were.
    struct Saved {
        // A member that the loop below or AddAutoScaling comes to change must be copied here too,
        // or a refused request would leave part of its changes behind. The strategy is only read
        // meanwhile and needs no copy.
        std::map<std::string, PoolResource> pools;
        std::map<std::string, std::string> distant;
        Usage usage;
        int32_t boxingFlags;
        std::string rawFile;
        std::string filePath;
    };
    std::optional<Saved> saved;
    if (runTime)
        saved = Saved{autoScalingPools, distantPools, usage, boxingFlags, rawFile_, filePath};

    // Probed once for the whole request, so the launchers in it are measured against the same
    // total. The shift by 20 turns bytes into MiB: 8589934592 becomes 8192.
    std::optional<uint64_t> const memory = physicalMemoryProbe ? physicalMemoryProbe() : std::nullopt;
    std::optional<uint64_t> const memoryInMiB = memory ? std::optional<uint64_t>(*memory >> 20) : std::nullopt;
    std::string message;
    for (JSON::JIStream const& entry : section.ReadObjects("pools")) {
        std::vector<std::string> const names = strings(entry.ReadStringViews("names"));
        if (names.empty())
            PublishErrorAndInvalidate("The key names must be set and not empty", context);
        // A pool that exists can't be replaced by an entry of the same name, not even at run time:
        // RemoveProvisioning has to take it out first. The test comes before the distant branch,
        // so a distant entry can't take the name of an autoscaling pool either.
        for (std::string const& name : names) {
            if (autoScalingPools.count(name))
                PublishErrorAndInvalidate("Duplicated provisioning pool: " + name, context);
        }

        if (entry.Exist("distant")) {
            std::string const url = entry.ReadStringView("distant").ToString();
            // An empty URL drops the entry without an error, and the entry doesn't become an
            // autoscaling pool instead.
            if (url.empty())
                continue;
            if (linked) {
                PublishErrorAndInvalidate(
                    "Add Distant Provisioning is unauthorized when the Hypervisor is linked to other Hypervisors",
                    context);
            } else if (entry.Exist("launcher")) {
                PublishErrorAndInvalidate("The keys distant and launcher are mutually exclusive, fix the pool: " +
                                              (names.empty() ? std::string() : names.front()),
                                          context);
            } else {
                for (std::string const& name : names) {
                    // Can only happen while loading: at run time runTime is passed as overwrite,
                    // and the new URL takes the place of the old one.
                    if (!SetDistantURL(name, url, runTime))
                        PublishErrorAndInvalidate("Duplicated distant pool: " + name, context);
                }
            }
            continue;
        }

        std::string error;
        AutoScalingCriterion const criterion = AutoScalingCriterion::UnSerializeV2(strategy, entry, error);
        if (!error.empty())
            PublishErrorAndInvalidate(error, context);
        ExecuteAutoScalingOptions options;
        if (!processServices) {
            JSON::JIStream const launcher = entry.ReadObject("launcher");
            // Cleared so that an error of the criterion, published above, is not published a
            // second time as one of the launcher.
            error.clear();
            options.UnSerialize(launcher, "executable", error, memoryInMiB);
            if (!error.empty())
                PublishErrorAndInvalidate(error, context);
            else if (!memoryInMiB && hasPercentLimit(launcher)) {
                for (std::string const& name : names)
                    PublishUnreadMemory(name, context);
            }
        } else if (entry.Exist("launcher")) {
            PublishErrorAndInvalidate("The keys processServices and launcher are mutually exclusive", context);
        }
        // Presence decides and not the value, so an explicit 0 stays 0 instead of turning into the
        // default.
        int const max = entry.Exist("maxNumberOfNodesForThisHypervisor")
                            ? entry.ReadInt32("maxNumberOfNodesForThisHypervisor")
                            : kDefaultMaxNumberOfNodes;
        int const min = entry.ReadInt32("minNumberOfNodesForThisHypervisor");
        // Equal numbers are accepted, which gives a pool of fixed size.
        if (max < min)
            PublishErrorAndInvalidate(
                "The maxNumberOfNodesForThisHypervisor must be higher than the minNumberOfNodesForThisHypervisor",
                context);
        // With processServices one node is kept available unless the entry says otherwise. A
        // maximum of 0 then fails the next test, as 0 < 1, unless the entry also sets this key to
        // 0.
        int const minAvailable = entry.Exist("minNumberOfAvailableNodesForThisHypervisor")
                                     ? entry.ReadInt32("minNumberOfAvailableNodesForThisHypervisor")
                                     : (processServices ? 1 : 0);
        if (max < minAvailable)
            PublishErrorAndInvalidate("The maxNumberOfNodesForThisHypervisor must be higher than the "
                                      "minNumberOfAvailableNodesForThisHypervisor",
                                      context);
        if (version >= 0 && (!authentication || authentication->Check(message)))
            AddAutoScaling(names, options, criterion, min, max, minAvailable, entry, context);
        // Errors of an autoscaling entry at run time skip the entry, not the request.
        if (runTime)
            version = versionAtStart;
    }
    bool const accepted = version >= 0 && (!authentication || authentication->Check(message));
    // Puts the copies back and, with them, the version, so that a refused request doesn't leave
    // the running settings marked as refused.
    if (!accepted && saved) {
        autoScalingPools = std::move(saved->pools);
        distantPools = std::move(saved->distant);
        usage = std::move(saved->usage);
        boxingFlags = saved->boxingFlags;
        rawFile_ = std::move(saved->rawFile);
        filePath = std::move(saved->filePath);
        version = versionAtStart;
    }
    return accepted;
}

// Last step for both layouts. It checks and reads the remaining keys, works out the memory limit,
// records the pool in the raw settings text if there is one, then creates one PoolResource per
// name. The callers have already checked criterion, launcher and node counts; nothing here
// compares min with max.
void HypervisorSettingsImpl::AddAutoScaling(std::vector<std::string> const& names,
                                            ExecuteAutoScalingOptions const& options,
                                            AutoScalingCriterion const& criterion, int min, int max, int minAvailable,
                                            JSON::JIStream const& entry, ContextImpl* context)
{
    PoolEntryVisitor keys;
    StringView unknown;
    // An unknown key is only reported, and the entry is still added.
    if (!entry.Apply(keys, &unknown))
        PublishError("Unknown key: " + unknown.ToString(), context);

    int32_t const estimatedMemory = entry.ReadInt32("estimatedMemoryInMB");
    int32_t const estimatedGPUMemory = entry.ReadInt32("estimatedGPUMemoryInMB");
    PoolFlags flags;
    for (FlagKey const& f : kFlags)
        flags.*f.flag = entry.ReadBoolean(f.name);
    if (flags.limitConnectionToFirstCASUser && !flags.limitConnectionToFirstTenant) {
        // The flag is false here, so if the key is present it was written as false and contradicts
        // the other one. If it is absent, it is simply switched on.
        if (entry.Exist("limitConnectionToFirstTenant"))
            PublishErrorAndInvalidate(
                "The key limitConnectionToFirstTenant must be true when limitConnectionToFirstCASUser is true",
                context);
        flags.limitConnectionToFirstTenant = true;
    }

    bool const hasMB = entry.Exist("hardMemoryLimitInMBForPool");
    if (hasMB && entry.Exist("hardMemoryLimitInPercentForPool"))
        PublishErrorAndInvalidate(
            "The keys hardMemoryLimitInMBForPool and hardMemoryLimitInPercentForPool are mutually exclusive", context);
    double const percent = entry.ReadDouble("hardMemoryLimitInPercentForPool");
    // Starts at 0 and not empty, so that a percentage out of range gives its own error without the
    // one about unreadable memory.
    std::optional<uint64_t> poolLimit = 0;
    if (!(percent >= 0 && percent <= 100))
        PublishErrorAndInvalidate("The key hardMemoryLimitInPercentForPool must be in the range [0, 100]", context);
    else
        poolLimit = LimitFromPercent(percent);
    if (!poolLimit) {
        for (std::string const& name : names)
            PublishUnreadMemory(name, context);
        poolLimit = 0;
    }
    if (hasMB)
        poolLimit = entry.ReadUint64("hardMemoryLimitInMBForPool");
    // One limited pool is enough to set the flag for the whole hypervisor, and RemoveProvisioning
    // doesn't clear it.
    if (*poolLimit)
        boxingFlags |= kBoxingMemory;

    if (!rawFile_.empty()) {
        JSON::JIStream raw;
        raw.Parse(StringView(rawFile_));
        JSON::JIStream const rawSection = raw.ReadObject("processProvisioning");
        JSON::JOStream section(rawSection);
        JSON::JOStream recorded;
        criterion.SerializeV2(section, recorded);
        recorded.Add("names", names);
        // Records the limit in MiB even when the entry gave a percentage: 50 percent of 16 GiB is
        // written as 8193.
        if (*poolLimit)
            recorded.Add("hardMemoryLimitInMBForPool", static_cast<unsigned long long>(*poolLimit));
        if (estimatedMemory)
            recorded.Add("estimatedMemoryInMB", estimatedMemory);
        if (estimatedGPUMemory)
            recorded.Add("estimatedGPUMemoryInMB", estimatedGPUMemory);
        if (min)
            recorded.Add("minNumberOfNodesForThisHypervisor", min);
        if (max != kDefaultMaxNumberOfNodes)
            recorded.Add("maxNumberOfNodesForThisHypervisor", max);
        // The default compared with here must stay the one AddProvisioning applies when the key is
        // absent, or the recorded pool would be read back with another number. The same goes for
        // the maximum above.
        if (minAvailable != (processServices ? 1 : 0))
            recorded.Add("minNumberOfAvailableNodesForThisHypervisor", minAvailable);
        for (FlagKey const& f : kFlags) {
            if (flags.*f.flag)
                recorded.Add(f.name, true);
        }
        if (!processServices)
            options.Serialize(recorded);
        // The list is rebuilt whole, with the pools already in the text first and the new one
        // last. An entry with several names stays a single record.
        std::vector<JSON::JOStream> pools;
        for (JSON::JIStream const& pool : rawSection.ReadObjects("pools"))
            pools.emplace_back(pool);
        pools.push_back(std::move(recorded));
        section.Add("pools", pools);
        AddSettingsToFile("processProvisioning", section);
    }

    for (std::string const& name : names) {
        // emplace leaves an existing pool of that name untouched. The constructor takes long runs
        // of neighbouring ints and bools, so two swapped arguments would still compile.
        autoScalingPools.emplace(
            name, PoolResource(options, criterion, estimatedMemory, estimatedGPUMemory, min, max,
                               flags.limitConnectionToFirstCASUser, flags.limitConnectionToFirstTenant,
                               flags.ignoreOverload, flags.forceKill, flags.usage, false, flags.noWebSocket,
                               flags.noProcessCreationForWebSocket, *poolLimit, minAvailable));
        if (flags.usage)
            usage.AddPool(name);
    }
    if (options.GetHardMemoryLimitInMB())
        boxingFlags |= kBoxingMemory;
}

// Reads the old layout, where each entry carries a criterion object of its own instead of relying
// on the section's strategy. The first error ends the reading, and pools added before it stay. The
// entries give no minimum, so both minimums are passed as 0.
bool HypervisorSettingsImpl::ReadOldAutoScalingPools(std::vector<JSON::JIStream> const& entries, int versionRead,
                                                     ContextImpl* context)
{
    std::optional<uint64_t> const memory = physicalMemoryProbe ? physicalMemoryProbe() : std::nullopt;
    std::optional<uint64_t> const memoryInMiB = memory ? std::optional<uint64_t>(*memory >> 20) : std::nullopt;
    for (JSON::JIStream const& entry : entries) {
        std::string error;
        AutoScalingCriterion const criterion = AutoScalingCriterion::UnSerialize(entry.ReadObject("criterion"), error);
        if (!error.empty()) {
            PublishErrorAndInvalidate(error, context);
            return false;
        }
        int const max = entry.Exist("maxNumberOfNodesForThisHypervisor")
                            ? entry.ReadInt32("maxNumberOfNodesForThisHypervisor")
                            : kDefaultMaxNumberOfNodes;
        // At version 0 the launcher's keys lie directly in the entry; in later ones they are in
        // its "execute" object.
        JSON::JIStream const launcher = versionRead != 0 ? entry.ReadObject("execute") : entry;
        ExecuteAutoScalingOptions options;
        options.UnSerialize(launcher, "launcherExecutable", error, memoryInMiB);
        if (!error.empty()) {
            PublishErrorAndInvalidate(error, context);
            return false;
        }
        std::vector<std::string> names = strings(entry.ReadStringViews("poolName"));
        // poolName may be a list or a single string; the string is tried when the list comes out
        // empty. With neither, names stays empty and no pool is created.
        if (names.empty() && !stringOnly(entry, "poolName").empty())
            names.push_back(stringOnly(entry, "poolName"));
        if (!memoryInMiB && hasPercentLimit(launcher)) {
            for (std::string const& name : names)
                PublishUnreadMemory(name, context);
        }
        AddAutoScaling(names, options, criterion, 0, max, 0, entry, context);
    }
    return version >= 0;
}

// False means that the name was taken and overwriting wasn't allowed; the first URL is then kept.
bool HypervisorSettingsImpl::SetDistantURL(std::string const& pool, std::string const& url, bool overwrite)
{
    auto [it, added] = distantPools.emplace(pool, url);
    if (added)
        return true;
    if (!overwrite)
        return false;
    it->second = url;
    return true;
}

bool HypervisorSettingsImpl::RemoveProvisioning(std::string const& pool, ContextImpl* context)
{
    // The second erase runs only if the first found nothing, so one call removes the name from one
    // of the two maps, the distant one first.
    if (distantPools.erase(pool) || autoScalingPools.erase(pool))
        return true;
    PublishError("Unknown provisioning pool: " + pool, context);
    return false;
}

// Hands out a copy made with new, which the caller must delete; changing it has no effect on the
// settings. An unknown pool gives null.
PoolResource* HypervisorSettingsImpl::GetPoolResource(std::string const& pool) const
{
    auto it = autoScalingPools.find(pool);
    return it == autoScalingPools.end() ? nullptr : new PoolResource(it->second);
}

void HypervisorSettingsImpl::SetStrategy(AutoScalingStrategy const& value)
{
    // Only these two strategies bring categories of their own. For a custom one they come from
    // SetCategory, and for the others the category stays as it was.
    if (value.strategy == CriterionStrategy::Cloud || value.strategy == CriterionStrategy::OnPremise)
        category.Set(value.strategy, InZnt());
    strategy = value;
}

// Checks nothing itself: it relies on ReadProvisioningSection for metrics of equal size and an
// order that is a permutation.
void HypervisorSettingsImpl::SetCategory(std::vector<double> const& cpuLoads, std::vector<double> const& ramPercents,
                                         std::vector<double> const& gpuPercents, std::vector<int> const& order)
{
    category.Set(cpuLoads, ramPercents, gpuPercents, std::vector<int32_t>(order.begin(), order.end()), InZnt());
}

} // namespace ZOK
