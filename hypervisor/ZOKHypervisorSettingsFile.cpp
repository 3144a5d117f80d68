// Reading the hypervisor settings file: the top-level keys of the three layouts and the
// sections other than provisioning. Keys arrive in byte order; the first key refused ends
// the load.
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"

#include <ctime>
#include <filesystem>
#include <span>

namespace ZOK {

namespace {

using Settings = HypervisorSettingsImpl;

// Each entry pairs a key name with a setter call. The setter is a plain function pointer, so only
// lambdas without captures fit, and this lets the tables below be constexpr.
struct StringKey {
    char const* name;
    void (*apply)(Settings&, std::string const&);
};
// JSON numbers arrive as double, so each entry decides whether to narrow with toInt32 or to keep
// the fraction, as the timeouts do.
struct NumberKey {
    char const* name;
    void (*apply)(Settings&, double);
};
struct BoolKey {
    char const* name;
    void (*apply)(Settings&, bool);
};

// Linear search by exact name, giving a pointer into the table or nullptr. The pointer stays valid
// because the tables searched are namespace-scope arrays. A plain array needs an explicit
// std::span at the call, since Key cannot be deduced from it.
template <class Key>
Key const* findKey(std::span<Key const> keys, StringView name)
{
    for (Key const& k : keys) {
        if (name == k.name)
            return &k;
    }
    return nullptr;
}

// A section whose keys are tables of setters; anything else is refused unless the
// section takes other strings or numbers as they come.
class TableVisitor : public JSON::JVisitor {
public:
    // The spans refer to the static tables and copy no entries. Initialisation is positional:
    // strings, numbers, bools, then the two flags. Bools have no flag, so a bool outside its table
    // is refused.
    struct Tables {
        std::span<StringKey const> strings;
        std::span<NumberKey const> numbers;
        std::span<BoolKey const> bools;
        bool otherStrings = false;
        bool otherNumbers = false;
    };

    TableVisitor(Settings& settings, Tables tables) : JVisitor(false), settings_(settings), tables_(tables) {}

    using JVisitor::Visit;

    // The JSON type of the value picks the overload and so the table searched. In network,
    // "socketPort": "80" is looked up among the strings, not found there and refused, although the
    // same key is listed as a number.
    bool Visit(StringView const& key, StringView const& value) override
    {
        if (StringKey const* k = findKey(tables_.strings, key)) {
            k->apply(settings_, value.ToString());
            return true;
        }
        // With otherStrings set the key is accepted and its value dropped: in deploymentInfos,
        // "vmInstanceNumber": "3" passes but no setter runs.
        return tables_.otherStrings;
    }

    bool Visit(StringView const& key, double value) override
    {
        if (NumberKey const* k = findKey(tables_.numbers, key)) {
            k->apply(settings_, value);
            return true;
        }
        return tables_.otherNumbers;
    }

    bool Visit(StringView const& key, bool value) override
    {
        if (BoolKey const* k = findKey(tables_.bools, key)) {
            k->apply(settings_, value);
            return true;
        }
        return false;
    }

protected:
    Settings& settings_;

private:
    Tables tables_;
};

// "network", and the old layout's flat keys of the same meaning.
constexpr StringKey kNetworkStrings[] = {
    {"privateIP", [](Settings& s, std::string const& v) { s.SetPrivateIP(v); }},
    {"publicAddress", [](Settings& s, std::string const& v) { s.SetPublicAddress(v); }},
    {"socketRange", [](Settings& s, std::string const& v) { s.SetSocketRange(v); }},
    {"webSocketRange", [](Settings& s, std::string const& v) { s.SetWebSocketRange(v); }},
    {"reverseProxyMapper", [](Settings& s, std::string const& v) { s.SetReverseProxyMapper(v); }},
    {"reverseProxyUnmapper", [](Settings& s, std::string const& v) { s.SetReverseProxyUnmapper(v); }},
    {"certificate", [](Settings& s, std::string const& v) { s.SetCertificate(v); }},
    {"privateKey", [](Settings& s, std::string const& v) { s.SetPrivateKey(v); }},
};
// toInt32 drops the fraction and saturates, so 8080.9 gives port 8080 and 1e12 gives INT32_MAX.
constexpr NumberKey kNetworkNumbers[] = {
    {"socketPort", [](Settings& s, double v) { s.SetSocketPort(toInt32(v)); }},
    {"webSocketPort", [](Settings& s, double v) { s.SetWebSocketPort(toInt32(v)); }},
    {"pingTimeoutInSeconds", [](Settings& s, double v) { s.SetPingTimeoutInSeconds(v); }},
    {"reverseProxyTimeoutInSeconds", [](Settings& s, double v) { s.SetReverseProxyTimeoutInSeconds(v); }},
};
// false is accepted and changes nothing.
constexpr BoolKey kNetworkBools[] = {
    {"onlyLocalConnection", [](Settings& s, bool v) { if (v) s.SetOnlyLocalConnection(); }},
    {"sslForSocket", [](Settings& s, bool v) { if (v) s.SetSSLForSocket(); }},
};

// Two spellings may lead to the same setter. When both are given, the later in byte order sets the
// range: socketRange replaces privateRange, and webSocketRange replaces publicRange.
constexpr StringKey kOldStrings[] = {
    {"publicRange", [](Settings& s, std::string const& v) { s.SetWebSocketRange(v); }},
    {"webSocketRange", [](Settings& s, std::string const& v) { s.SetWebSocketRange(v); }},
    {"privateIP", [](Settings& s, std::string const& v) { s.SetPrivateIP(v); }},
    {"privateRange", [](Settings& s, std::string const& v) { s.SetSocketRange(v); }},
    {"socketRange", [](Settings& s, std::string const& v) { s.SetSocketRange(v); }},
    {"publicAddress", [](Settings& s, std::string const& v) { s.SetPublicAddress(v); }},
};
constexpr NumberKey kOldNumbers[] = {
    {"socketPort", [](Settings& s, double v) { s.SetSocketPort(toInt32(v)); }},
    {"webSocketPort", [](Settings& s, double v) { s.SetWebSocketPort(toInt32(v)); }},
};
// The old name of onlyLocalConnection; here too false is accepted without effect.
constexpr BoolKey kOldBools[] = {
    {"onlyLocalhost", [](Settings& s, bool v) { if (v) s.SetOnlyLocalConnection(); }},
};
// Accepted at the top level whatever the version. In a version-2 file certificate and privateKey
// may also stand inside network, and byte order decides: certificate sorts before network, so the
// section's value wins, while privateKey sorts after it, so the top-level value wins.
constexpr StringKey kAnyLayoutStrings[] = {
    {"certificate", [](Settings& s, std::string const& v) { s.SetCertificate(v); }},
    {"privateKey", [](Settings& s, std::string const& v) { s.SetPrivateKey(v); }},
    {"group", [](Settings& s, std::string const& v) { s.SetGroup(v); }},
};

constexpr StringKey kDeploymentStrings[] = {
    {"vmInstanceID", [](Settings& s, std::string const& v) { s.SetVmInstanceId(v); }},
    {"vmWebSocketURL", [](Settings& s, std::string const& v) { s.SetVmWebSocketURL(v); }},
    {"vmPrivateIp", [](Settings& s, std::string const& v) { s.SetVmPrivateIp(v); }},
    {"podDefVersion", [](Settings& s, std::string const& v) { s.SetPodDefVersion(v); }},
};
constexpr NumberKey kDeploymentNumbers[] = {
    {"vmInstanceNumber", [](Settings& s, double v) { s.SetVmInstanceNumber(toInt32(v)); }},
    {"vmInitialCount", [](Settings& s, double v) { s.SetVmInitialCount(toInt32(v)); }},
};

// The section gets no string table, so a limit written as "10" is refused, not converted.
constexpr NumberKey kGridLimits[] = {
    {"maxNodesByTenant", [](Settings& s, double v) { s.SetMaxNodesByTenant(toInt32(v)); }},
    {"maxNodesByTenantByUser", [](Settings& s, double v) { s.SetMaxNodesByTenantByUser(toInt32(v)); }},
};

// Only the section's presence counts.
constexpr StringKey kProcessServices[] = {
    {"WynScaler", [](Settings&, std::string const&) {}},
    {"WynProxy", [](Settings&, std::string const&) {}},
};

constexpr NumberKey kSimulation[] = {
    {"totalMemoryInMB", [](Settings& s, double v) { s.SetSimulTotalMemoryInMB(toInt32(v)); }},
    {"serviceControllerPort", [](Settings& s, double v) { s.SetSimulServiceControllerPort(toInt32(v)); }},
    {"simulMode", [](Settings& s, double v) { s.SetSimulMode(toInt32(v)); }},
};

// The false passed to three of the setters selects elasticScalability rather than
// elasticScalabilityFrom0. The other three take no such flag because their setters write to
// elasticScalability only.
constexpr StringKey kElasticStrings[] = {
    {"pool", [](Settings& s, std::string const& v) { s.SetElasticScalabilityPool(v); }},
    {"function", [](Settings& s, std::string const& v) { s.SetElasticScalabilityFunction(v); }},
    {"VEXInstallPath", [](Settings& s, std::string const& v) { s.SetElasticScalabilityVEXInstallPath(v); }},
    {"ClassPath", [](Settings& s, std::string const& v) { s.SetElasticScalabilityClassPath(v, false); }},
    {"KVTproperties", [](Settings& s, std::string const& v) { s.SetElasticScalabilityKVTproperties(v, false); }},
    {"logbackConf", [](Settings& s, std::string const& v) { s.SetElasticScalabilityLogbackConf(v, false); }},
};
constexpr NumberKey kElasticNumbers[] = {
    {"version", [](Settings& s, double v) { s.SetElasticScalabilityVersion(toInt32(v), false); }},
    {"maxNumberOfScaleOutInParallel",
     [](Settings& s, double v) { s.SetElasticScalabilityMaxNumberOfScaleOutInParallel(toInt32(v), false); }},
    {"functionVersion", [](Settings& s, double v) { s.SetElasticScalabilityFunctionVersion(toInt32(v)); }},
    {"updateInSeconds", [](Settings& s, double v) { s.SetElasticScalabilityUpdateInSeconds(v, false); }},
};
// The same setters, now with true. Keys not listed for this section, such as pool or
// functionVersion, are refused here although elasticScalability takes them.
constexpr StringKey kFrom0Strings[] = {
    {"ClassPath", [](Settings& s, std::string const& v) { s.SetElasticScalabilityClassPath(v, true); }},
    {"KVTproperties", [](Settings& s, std::string const& v) { s.SetElasticScalabilityKVTproperties(v, true); }},
    {"logbackConf", [](Settings& s, std::string const& v) { s.SetElasticScalabilityLogbackConf(v, true); }},
};
constexpr NumberKey kFrom0Numbers[] = {
    {"version", [](Settings& s, double v) { s.SetElasticScalabilityVersion(toInt32(v), true); }},
    {"maxNumberOfScaleOutInParallel",
     [](Settings& s, double v) { s.SetElasticScalabilityMaxNumberOfScaleOutInParallel(toInt32(v), true); }},
    {"updateInSeconds", [](Settings& s, double v) { s.SetElasticScalabilityUpdateInSeconds(v, true); }},
};

// Logger attaches this whole list to the one log file it names.
constexpr char const* kLoggerProviders[] = {"runmesh_zok",   "runmesh_pxn",   "runmesh_pxn_queuing",
                                            "runmesh_elasc", "runmesh_users", "runmesh_pxn_graph"};

// "logger": every key is accepted; only the strings "level" and "directory" count.
class LoggerVisitor : public JSON::JVisitor {
public:
    // The strict visitors pass false to the base. The true is what lets values of other types
    // through, as only strings are overridden below.
    LoggerVisitor() : JVisitor(true) {}
    using JVisitor::Visit;
    bool Visit(StringView const& key, StringView const& value) override
    {
        if (key == "level")
            level = value.ToString();
        else if (key == "directory")
            directory = value.ToString();
        return true;
    }
    // Stays empty when the key is absent; logLevelFromName is then given an empty name.
    std::string level;
    // When empty, loggerFilePath falls back to the temporary folder.
    std::string directory;
};

// The error_code overload reports a missing folder without throwing, so a failure ends in /tmp and
// not in an exception during the load.
std::string temporaryFolder()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}

// "ZOKHypervisor_" + local date and time + "_" + pid + ".log" inside the folder.
std::string loggerFilePath(std::string folder)
{
    if (folder.empty())
        folder = temporaryFolder();
    std::tm const local = ZOK::localtime(static_cast<long>(std::time(nullptr)));
    // The format gives 19 characters for a four-digit year, which fit in 32 bytes with the
    // terminator.
    char date[32] = {};
    std::strftime(date, sizeof date, "%Y.%m.%d-%H.%M.%S", &local);
    // The time has a resolution of one second, so the pid keeps apart the files of processes
    // started in the same second.
    std::string name = std::string("ZOKHypervisor_") + date + "_" + std::to_string(getPid()) + ".log";
    return (std::filesystem::path(folder) / name).string();
}

// "rollingUpgrade" of "elasticScalabilityFrom0".
class RollingUpgradeVisitor : public JSON::JVisitor {
public:
    explicit RollingUpgradeVisitor(Settings& settings) : JVisitor(false), settings_(settings) {}
    using JVisitor::Visit;
    // Only a number under vmToProcessInParallel is taken, and 2.7 becomes 2. For any other key the
    // false makes visitSection publish its name.
    bool Visit(StringView const& key, double value) override
    {
        if (key != "vmToProcessInParallel")
            return false;
        settings_.SetRollingUpgradeVmToProcessInParallel(toInt32(value));
        return true;
    }

private:
    Settings& settings_;
};

// Publishes "Unknown key: " + the refused key of a section, invalidating; false then.
bool visitSection(Settings& settings, ContextImpl* context, JSON::JIStream const& section, JSON::JVisitor& visitor)
{
    StringView rejected;
    if (section.Apply(visitor, &rejected))
        return true;
    // This also sets invalidated_, by which LoadFromStream knows that an error has been published
    // and adds no message of its own.
    settings.PublishErrorAndInvalidate("Unknown key: " + rejected.ToString(), context);
    return false;
}

// One visitor for both elastic sections: from0 picks the tables and opens the two keys that only
// elasticScalabilityFrom0 has, rollingUpgrade and groups. Strings and numbers go straight to the
// setters, while groups are collected in the public members for TopLevelVisitor::Elastic to hand
// over once the whole section has been accepted.
class ElasticVisitor : public TableVisitor {
public:
    ElasticVisitor(Settings& settings, ContextImpl* context, bool from0)
        : TableVisitor(settings, from0 ? Tables{kFrom0Strings, kFrom0Numbers, {}}
                                       : Tables{kElasticStrings, kElasticNumbers, {}}),
          context_(context), from0_(from0)
    {
    }

    using TableVisitor::Visit;

    // The nested object gets its own visitor. If one of its keys is refused, the inner
    // visitSection publishes that key, and the false returned ends the outer section as well.
    bool Visit(StringView const& key, JSON::JIStream const& value) override
    {
        if (!from0_ || key != "rollingUpgrade")
            return false;
        RollingUpgradeVisitor visitor(settings_);
        return visitSection(settings_, context_, value, visitor);
    }

    // Each entry names a group and lists its pools. The checks run in file order and stop at the
    // first failure, so the collected members may then be partly filled; Elastic does not use them
    // in that case.
    bool Visit(StringView const& key, std::vector<JSON::JIStream> const& values) override
    {
        if (!from0_ || key != "groups")
            return false;
        // Tells a section with groups from one without, so that Elastic leaves the current groups
        // alone when the key is absent.
        hasGroups = true;
        for (JSON::JIStream const& entry : values) {
            // A value of another type comes back empty, so {"group": 5} fails with the same
            // message as an empty name.
            std::string const name = stringOnly(entry, "group");
            if (name.empty())
                return Fail("The key group must be set and not empty");
            groups.push_back(name);
            for (StringView const& pool : entry.ReadStringViews("pools")) {
                if (!pool.Size())
                    return Fail("elasticScalabilityFrom0 empty pool inside groups");
                // emplace does not replace an existing pool, and its false reveals the repeat.
                // With pools ["p","q"] in group a and ["q"] in group b, q is refused at b. A pool
                // listed twice in one group fails too.
                if (!groupFromPool.emplace(pool.ToString(), name).second)
                    return Fail("elasticScalabilityFrom0 duplicated pool inside groups: " + pool.ToString());
            }
        }
        return true;
    }

    bool hasGroups = false;
    std::vector<std::string> groups;
    // Pool name to group name. A pool belongs to one group at most, while a group may have several
    // pools.
    ElasticScalabilitySettings::GroupFromPool groupFromPool;

private:
    // Returns false so that a check can publish and refuse in one statement; that false ends the
    // visit of the section.
    bool Fail(std::string const& message)
    {
        settings_.PublishErrorAndInvalidate(message, context_);
        return false;
    }

    ContextImpl* context_;
    bool from0_;
};

// "hypervisorSettingsVersion" chose the layout; later changes of version do not.
class TopLevelVisitor : public JSON::JVisitor {
public:
    // Version 1 and anything below selects the old layout, 2 and above the sectioned one. The
    // number read is passed in because an error published during the load sets the settings' own
    // version to -1.
    TopLevelVisitor(Settings& settings, ContextImpl* context, int versionRead)
        : JVisitor(false), settings_(settings), context_(context), old_(versionRead <= 1), versionRead_(versionRead)
    {
    }

    using JVisitor::Visit;

    // The old names are tried first, and only in the old layout, then the names shared by both. A
    // top-level "socketRange" in a version-2 file is therefore refused here, and LoadFromStream
    // words the message.
    bool Visit(StringView const& key, StringView const& value) override
    {
        StringKey const* k = old_ ? findKey(std::span<StringKey const>(kOldStrings), key) : nullptr;
        if (!k)
            k = findKey(std::span<StringKey const>(kAnyLayoutStrings), key);
        if (!k)
            return false;
        k->apply(settings_, value.ToString());
        return true;
    }

    // The sectioned layout has no top-level bool, so there each one is refused.
    bool Visit(StringView const& key, bool value) override
    {
        BoolKey const* k = old_ ? findKey(std::span<BoolKey const>(kOldBools), key) : nullptr;
        if (!k)
            return false;
        k->apply(settings_, value);
        return true;
    }

    bool Visit(StringView const& key, double value) override
    {
        // LoadFromStream has read the version already, so the key only has to be accepted. Written
        // as a string it would reach the string overload and be refused.
        if (key == "hypervisorSettingsVersion")
            return true;
        NumberKey const* k = old_ ? findKey(std::span<NumberKey const>(kOldNumbers), key) : nullptr;
        if (!k)
            return false;
        k->apply(settings_, value);
        return true;
    }

    // authentication and logger are tested before the split by layout, so both layouts accept
    // them. The old branch returns in every case, which keeps the section names below out of reach
    // for an old file.
    bool Visit(StringView const& key, JSON::JIStream const& value) override
    {
        if (key == "authentication")
            return Authentication(value);
        if (key == "logger")
            return Logger(value);
        if (old_) {
            if (key != "reverseProxyURIs")
                return false;
            // publicRange sorts before this key and webSocketRange after it. Within one file the
            // range built from the URIs thus replaces the first and is replaced by the second.
            settings_.SetReverseProxyURIs(value);
            return true;
        }
        if (key == "network")
            return Table(value, {kNetworkStrings, kNetworkNumbers, kNetworkBools});
        // The two trues are otherStrings and otherNumbers: unlisted strings and numbers are passed
        // over, while bools are still refused.
        if (key == "deploymentInfos")
            return Table(value, {kDeploymentStrings, kDeploymentNumbers, {}, true, true});
        if (key == "gridLimits")
            return Table(value, {{}, kGridLimits, {}});
        // The setters of this table do nothing, as LoadFromStream notes the section's presence
        // before the visit. The table serves to refuse other service names.
        if (key == "processServices")
            return Table(value, {kProcessServices, {}, {}});
        if (key == "simulation")
            return Table(value, {{}, kSimulation, {}});
        if (key == "elasticScalability" || key == "elasticScalabilityFrom0")
            return Elastic(value, key == "elasticScalabilityFrom0");
        if (key == "processProvisioning")
            return settings_.ReadProvisioningSection(value, context_);
        return false;
    }

    // The patterns are added in file order, in either layout.
    bool Visit(StringView const& key, std::vector<StringView> const& values) override
    {
        if (key != "usage")
            return false;
        for (StringView const& pattern : values)
            settings_.AddUsagePool(pattern.ToString());
        return true;
    }

    // An empty array arrives as an array of numbers.
    bool Visit(StringView const& key, std::vector<double> const& values) override
    {
        return key == "usage" && values.empty();
    }

    // autoScalingPools exists only in the old layout and probes only in the sectioned one. The
    // version goes along with the old pools because old_ alone does not tell 0 from 1.
    bool Visit(StringView const& key, std::vector<JSON::JIStream> const& values) override
    {
        if (old_ && key == "autoScalingPools")
            return settings_.ReadOldAutoScalingPools(values, versionRead_, context_);
        if (!old_ && key == "probes")
            return Probes(values);
        return false;
    }

private:
    bool Table(JSON::JIStream const& section, TableVisitor::Tables tables)
    {
        TableVisitor visitor(settings_, tables);
        return visitSection(settings_, context_, section, visitor);
    }

    bool Authentication(JSON::JIStream const& section)
    {
        // Filled apart and added only once the whole section was accepted, so a refused key leaves
        // any earlier authentication in place. Whether the values fit together is checked later,
        // by LoadFromStream.
        auto authentication = std::make_shared<AuthenticationSettingsImpl>();
        StringView rejected;
        if (!authentication->Visit(section, rejected)) {
            settings_.PublishErrorAndInvalidate("Unknown key: " + rejected.ToString(), context_);
            return false;
        }
        settings_.AddAuthentication(std::move(authentication));
        return true;
    }

    bool Logger(JSON::JIStream const& section)
    {
        LoggerVisitor visitor;
        // The result is not needed, since LoggerVisitor refuses nothing.
        section.Apply(visitor);
        LoggerNodeSettings logger;
        logger.sharedMemory = true;
        logger.shmSeed = 0;
        logger.socketRange = "0";
        logger.webSocketRange = "0";
        logger.onlyLocal = true;
        logger.level = logLevelFromName(visitor.level);
        logger.flushFrequency = Settings::kLoggerFlushFrequency;
        logger.bufferSize = Settings::kLoggerBufferSize;
        // The map goes from a file path to the providers listed for it; this logger has a single
        // file with all of kLoggerProviders.
        logger.events[loggerFilePath(visitor.directory)] =
            std::vector<std::string>(std::begin(kLoggerProviders), std::end(kLoggerProviders));
        // Replaces the defaults set by the constructor and turns the logger on.
        settings_.AddLogger(logger);
        return true;
    }

    bool Elastic(JSON::JIStream const& section, bool from0)
    {
        ElasticVisitor visitor(settings_, context_, from0);
        // The setters run during this call, so keys before a refused one have already taken
        // effect. Only the groups wait for the whole section to pass.
        if (!visitSection(settings_, context_, section, visitor))
            return false;
        if (visitor.hasGroups)
            settings_.SetElasticScalabilityGroups(visitor.groups, visitor.groupFromPool);
        return true;
    }

    // Every entry is checked and every failure published.
    bool Probes(std::vector<JSON::JIStream> const& entries)
    {
        bool failed = false;
        for (JSON::JIStream const& entry : entries) {
            // All three keys are tested for each entry, so an entry with only a name publishes two
            // errors. From the second error on, the message shows version -1, since publishing the
            // first one invalidates the settings.
            for (char const* key : {"name", "function", "library"}) {
                if (stringOnly(entry, key).empty()) {
                    settings_.PublishErrorAndInvalidate(std::string("The key ") + key + " must be set and not empty",
                                                        context_);
                    failed = true;
                }
            }
        }
        settings_.HasProbes(!failed);
        return !failed;
    }

    Settings& settings_;
    ContextImpl* context_;
    bool old_;
    int versionRead_;
};

// The layout a refused top-level key belongs to: 1 old, 2 sectioned, 0 none.
int keyClass(StringView key)
{
    // These lists repeat names handled by TopLevelVisitor so that a refusal can be explained. A
    // new top-level key left out of them would be reported as unknown even when only its type or
    // its layout is wrong.
    static constexpr char const* oldKeys[] = {"publicRange",      "webSocketRange", "privateIP",   "privateRange",
                                              "socketRange",      "onlyLocalhost",  "reverseProxyURIs",
                                              "socketPort",       "webSocketPort",  "autoScalingPools",
                                              "publicAddress"};
    static constexpr char const* sectionedKeys[] = {"network",     "deploymentInfos", "processProvisioning",
                                                    "elasticScalability", "elasticScalabilityFrom0",
                                                    "probes",      "gridLimits",      "simulation"};
    for (char const* k : oldKeys) {
        if (key == k)
            return 1;
    }
    for (char const* k : sectionedKeys) {
        if (key == k)
            return 2;
    }
    return 0;
}

} // namespace

// Reads the whole file into rawFile_, parses it and passes the result to LoadFromStream. When it
// returns false, an error has been raised and the settings are invalid.
bool HypervisorSettingsImpl::LoadFromFile(std::string const& path, ContextImpl* context)
{
    // Set first because the error messages quote the path. The version is 2 until the file has
    // given its own, so "No such file" is reported with hypervisorSettingsVersion=2.
    filePath = path;
    version = 2;
    rawFile_.clear();
    if (!readFileBytes(path.c_str(), rawFile_)) {
        // Drops whatever a failed read may have left. The empty copy also turns recording off.
        rawFile_.clear();
        PublishErrorAndInvalidate("No such file", context);
        return false;
    }
    JSON::JIStream json;
    if (!json.Parse(StringView(rawFile_))) {
        PublishErrorAndInvalidate("Parse error", context);
        return false;
    }
    return LoadFromStream(json, context);
}

// Applies a parsed document. The version comes first, since it chooses the layout and the handling
// of the raw copy; then the keys are visited, and checks that need the complete settings come
// last. Setters that ran before a failure are not undone, so false leaves the settings partly
// filled with version at -1.
bool HypervisorSettingsImpl::LoadFromStream(JSON::JIStream const& json, ContextImpl* context)
{
    int const versionRead = json.ReadInteger("hypervisorSettingsVersion");
    version = versionRead;
    // Cleared so that an error from an earlier load does not fail this one.
    invalidated_ = false;
    // A version-2 file is its own raw copy: recording stays off (an empty copy) meanwhile.
    std::string kept;
    if (versionRead == 2) {
        // Setters record only into a non-empty copy. Left in place, the text would be parsed and
        // rewritten for each recorded key, and filePath would be cleared.
        kept.swap(rawFile_);
    } else {
        JSON::JOStream empty;
        // Any other version starts from a bare version-2 object, which the setters fill during the
        // visit. A version-1 file with privateRange thus ends as a version-2 copy with socketRange
        // inside network.
        empty.Add("hypervisorSettingsVersion", 2);
        PrettyStringify(empty);
    }
    if (json.Exist("processServices"))
        processServices = true;

    TopLevelVisitor visitor(*this, context, versionRead);
    StringView rejected;
    bool const accepted = json.Apply(visitor, &rejected);
    std::string message;
    if (accepted) {
        if (authentication && !authentication->Check(message)) {
            PublishErrorAndInvalidate(message, context);
            return false;
        }
        // An error may have been published without a key being refused; it fails the load all the
        // same.
        if (invalidated_)
            return false;
        // Puts the text of the file back unchanged. A refused load does not get here, so rawFile_
        // then stays empty and later setters record nothing.
        if (versionRead == 2)
            rawFile_.swap(kept);
        // Decided after the visit because deploymentInfos sorts before network: when vmPrivateIp
        // is read, a privateIP may still follow. The plain assignment keeps this fallback out of
        // the raw copy.
        if (privateIP.empty() && !vmPrivateIp.empty())
            privateIP = vmPrivateIp;
        return true;
    }
    // A section has published its own error already.
    if (invalidated_)
        return false;
    // A failed authentication check is reported in preference to the refused key.
    if (authentication && !authentication->Check(message)) {
        PublishErrorAndInvalidate(message, context);
        return false;
    }
    std::string const key = rejected.ToString();
    // In a version-2 file, "foo" gives 0 and is unknown; "network" holding a string gives 2, equal
    // to the version, so its type is incorrect; a top-level "socketPort" gives 1 and is invalid
    // for this version. The message must be chosen before publishing, which changes version.
    int const layout = keyClass(rejected);
    if (layout == 0)
        message = "Unknown key: " + key;
    else if (layout == version)
        message = "Incorrect key type: " + key;
    else
        message = "Invalid key for this version: " + key;
    PublishErrorAndInvalidate(message, context);
    return false;
}

} // namespace ZOK
