/*
 * Feeds the text of single settings sections to a SettingsLoad and checks three things: whether
 * the load succeeds, which messages it leaves, and what the resulting settings hold. The tests are
 * mostly tables: runTable wraps a row's section in a version-2 file, loads it, compares the result
 * and the messages, then runs the row's own check if it has one. Rows share no state, so they can
 * be added or reordered freely. A rejected row may carry a check too, which pins down what a
 * failed load leaves behind.
 */
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKEnvironment.h"
#include "ZOKTestSettingsLoad.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ZOK;
using test::SettingsLoad;

namespace {

using Check = std::function<void(HypervisorSettingsImpl const&)>;

// One row of a table. A row that needs no look at the settings gives {} for the check, which makes
// an empty std::function that runTable skips.
struct SectionCase {
    char const* name;
    // Bare JSON members without outer braces, because runTable puts them after a comma and closes
    // the object itself.
    char const* sections; // inside a version-2 file
    bool loads;
    // Compared as a whole vector, so the number, order and exact wording of the messages all
    // count. A row that loads lists none.
    std::vector<std::string> messages;
    Check check;
};

// Runs the rows in order. Mismatches are EXPECT failures, so one bad row does not hide the ones
// after it.
void runTable(std::vector<SectionCase> const& cases)
{
    for (SectionCase const& c : cases) {
        // Built inside the loop so that no row sees messages or settings left by the row before.
        SettingsLoad load;
        // The row "ssl false" becomes {"hypervisorSettingsVersion": 2, "network": {"sslForSocket":
        // false}}.
        std::string const text = std::string(R"({"hypervisorSettingsVersion": 2, )") + c.sections + "}";
        EXPECT_EQ(load.Load(text), c.loads) << c.name;
        EXPECT_EQ(load.Messages(), c.messages) << c.name;
        // The settings must agree with the result of the load: a rejected section leaves them
        // invalid.
        EXPECT_EQ(load.Settings().IsValid(), c.loads) << c.name;
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.check) {
            // The EXPECT lines inside the checks do not name their row, so the trace adds the name
            // to their failure output.
            SCOPED_TRACE(c.name);
            c.check(load.Settings());
        }
    }
}

} // namespace

// Values of the wrong type are reported as "Unknown key", the same message that a key with an
// unknown name gets. So "socketPort": "1" fails even though the text is a number.
TEST(HypervisorSettingsSections, Network)
{
    runTable({
        {"all keys",
         R"("network": {"privateIP": "10.0.0.1", "publicAddress": "pub", "socketRange": "1-2", "webSocketRange": "9000-9004",)"
         R"( "certificate": "c", "privateKey": "k", "sslForSocket": true, "socketPort": 40.9, "webSocketPort": -5,)"
         R"( "pingTimeoutInSeconds": 0, "reverseProxyTimeoutInSeconds": 30.5, "reverseProxyMapper": "m", "reverseProxyUnmapper": "u"})",
         true, {},
         [](auto const& s) {
             EXPECT_EQ(s.privateIP, "10.0.0.1");
             EXPECT_EQ(s.publicAddress, "pub");
             EXPECT_EQ(s.socketRange, "1-2");
             EXPECT_EQ(s.webSocketRange, "9000-9004");
             // Both ends of the range count: 9000 to 9004 is five ports.
             EXPECT_EQ(s.webSocketPortCount, 5);
             EXPECT_EQ(s.certificate, "c");
             EXPECT_EQ(s.privateKey, "k");
             EXPECT_TRUE(s.sslForSocket);
             // The fraction is cut off, not rounded: 40.9 gives 40.
             EXPECT_EQ(s.socketPort, 40);
             // A negative port is stored as given; the load does not refuse it.
             EXPECT_EQ(s.webSocketPort, -5);
             // Zero is a value like any other here and is not taken to mean "use the default".
             EXPECT_EQ(s.pingTimeoutInSeconds, 0);
             EXPECT_EQ(s.reverseProxyTimeoutInSeconds, 30.5);
             EXPECT_EQ(s.GetReverseProxyMapper(), "m");
             EXPECT_EQ(s.GetReverseProxyUnmapper(), "u");
         }},
        {"ssl false", R"("network": {"sslForSocket": false})", true, {},
         [](auto const& s) { EXPECT_FALSE(s.sslForSocket); }},
        {"ssl as a string", R"("network": {"sslForSocket": "true"})", false, {"Unknown key: sslForSocket"}, {}},
        // Keys apply in byte order: a "publicAddress" comes after and stands.
        {"only local", R"("network": {"publicAddress": "pub", "onlyLocalConnection": true})", true, {},
         [](auto const& s) {
             EXPECT_TRUE(s.onlyLocalConnection);
             EXPECT_EQ(s.publicAddress, "pub");
             // No "privateIP" key follows to replace it, so the loopback address set by
             // "onlyLocalConnection" remains.
             EXPECT_EQ(s.privateIP, "127.0.0.1");
         }},
        {"only local false", R"("network": {"onlyLocalConnection": false})", true, {},
         [](auto const& s) { EXPECT_FALSE(s.onlyLocalConnection); }},
        {"reverse-proxy URIs", R"("network": {"reverseProxyURIs": {"a": 1}})", false,
         {"Unknown key: reverseProxyURIs"}, {}},
        {"old key", R"("network": {"privateRange": "1"})", false, {"Unknown key: privateRange"}, {}},
        {"port as a string", R"("network": {"socketPort": "1"})", false, {"Unknown key: socketPort"}, {}},
        {"huge port", R"("network": {"socketPort": 1e300, "webSocketPort": -1e300})", true, {},
         [](auto const& s) {
             // A number beyond the int32_t range is clamped to the nearest limit. A plain cast of
             // 1e300 to an integer would be undefined behaviour.
             EXPECT_EQ(s.socketPort, INT32_MAX);
             EXPECT_EQ(s.webSocketPort, INT32_MIN);
         }},
    });
}

// Sections differ in what they tolerate. "deploymentInfos" passes over unknown keys holding a
// string or a number but rejects one holding a boolean, while "gridLimits" and "simulation" reject
// an unknown number and "processServices" an unknown string. A "processServices" section that
// fails on an unknown key still leaves UseProcessServices() true.
TEST(HypervisorSettingsSections, DeploymentLimitsServicesSimulation)
{
    runTable({
        {"deployment", R"("deploymentInfos": {"vmInstanceID": "i-1", "vmWebSocketURL": "wss://vm", "podDefVersion": "3",)"
                       R"( "vmInitialCount": 4, "other": "ignored", "vmInstanceNumber": 3.9, "count": 7})",
         true, {},
         [](auto const& s) {
             // The key ends in "ID". Key names are case-sensitive, so the "vmInstanceId" spelling
             // in a later row passes as an unknown string and leaves this field empty.
             EXPECT_EQ(s.vmInstanceId, "i-1");
             EXPECT_EQ(s.vmWebSocketURL, "wss://vm");
             EXPECT_EQ(s.GetPodDefVersion(), "3");
             EXPECT_EQ(s.vmInitialCount, 4);
             // Cut from 3.9, as with the ports.
             EXPECT_EQ(s.vmInstanceNumber, 3);
         }},
        {"deployment key of another type", R"("deploymentInfos": {"other": true})", false, {"Unknown key: other"}, {}},
        {"instance id spelled otherwise", R"("deploymentInfos": {"vmInstanceId": "x"})", true, {},
         [](auto const& s) { EXPECT_EQ(s.vmInstanceId, ""); }},
        {"grid limits", R"("gridLimits": {"maxNodesByTenant": 3, "maxNodesByTenantByUser": 2})", true, {},
         [](auto const& s) {
             EXPECT_EQ(s.maxNodesByTenant, 3);
             EXPECT_EQ(s.maxNodesByTenantByUser, 2);
         }},
        {"grid limits unknown", R"("gridLimits": {"maxNodes": 3})", false, {"Unknown key: maxNodes"}, {}},
        {"process services", R"("processServices": {"WynScaler": "s", "WynProxy": "p"})", true, {},
         [](auto const& s) { EXPECT_TRUE(s.UseProcessServices()); }},
        {"process services unknown", R"("processServices": {"WynOther": "s"})", false, {"Unknown key: WynOther"},
         [](auto const& s) { EXPECT_TRUE(s.UseProcessServices()); }},
        {"process services as a number", R"("processServices": {"WynScaler": 1})", false, {"Unknown key: WynScaler"},
         {}},
        {"simulation", R"("simulation": {"simulMode": 1, "totalMemoryInMB": 4096, "serviceControllerPort": 7})", true,
         {},
         [](auto const& s) {
             EXPECT_EQ(s.GetSimulMode(), 1);
             EXPECT_EQ(s.GetSimulTotalMemoryInMB(), 4096);
             EXPECT_EQ(s.GetSimulServiceControllerPort(), 7);
         }},
        {"simulation unknown", R"("simulation": {"speed": 1})", false, {"Unknown key: speed"}, {}},
    });
    // Simulation is not recorded when a file is converted.
    SettingsLoad load;
    // Loaded directly because runTable fixes the version at 2 and this file says 3. ASSERT ends
    // the test on a failed load, whose raw copy would prove nothing.
    ASSERT_TRUE(load.Load(R"({"hypervisorSettingsVersion": 3, "simulation": {"simulMode": 1}})"));
    EXPECT_EQ(load.Settings().GetSimulMode(), 1);
    // "simul" is part of both the section name and the "simulMode" key, so one search covers the
    // two.
    EXPECT_EQ(load.Settings().GetRawFile().ToString().find("simul"), std::string::npos);
}

// Unknown keys and values of the wrong type pass without a message. Level names match by exact
// case, so "debug" falls back to the info level just as the number 3 does.
TEST(HypervisorSettingsSections, LoggerIsNeverRejected)
{
    runTable({
        {"debug", R"("logger": {"level": "DEBUG", "directory": "/var/log/zok", "other": [true]})", true, {},
         [](auto const& s) {
             // The section's presence is what turns the logger on; there is no separate switch in
             // the text.
             EXPECT_TRUE(s.IsLoggerEnabled());
             LoggerNodeSettings const& l = s.GetLoggerSettings();
             EXPECT_EQ(l.level, kLogLevelDebug);
             EXPECT_EQ(l.GetConnnectionType(), 1);
             EXPECT_FALSE(l.socket || l.webSocket || l.inProcess);
             EXPECT_EQ(l.shmSeed, 0u);
             EXPECT_EQ(l.socketRange, "0");
             EXPECT_TRUE(l.onlyLocal);
             EXPECT_EQ(l.flushFrequency, 5.0);
             EXPECT_EQ(l.bufferSize, 16000);
             // ASSERT, because the next line dereferences begin(), which is not allowed on an
             // empty map.
             ASSERT_EQ(l.events.size(), 1u);
             std::string const& path = l.events.begin()->first;
             // The time stamp differs from run to run, so the path is checked by its two ends and
             // its length. The stamp adds 14 digits and 5 separators, 19 characters.
             std::string const prefix = "/var/log/zok/ZOKHypervisor_";
             // The load runs in this process, so the test can work out the process id in the file
             // name itself.
             std::string const suffix = "_" + std::to_string(getPid()) + ".log";
             EXPECT_EQ(path.substr(0, prefix.size()), prefix);
             EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
             // "%Y.%m.%d-%H.%M.%S" between them.
             EXPECT_EQ(path.size(), prefix.size() + 19 + suffix.size());
             // The map goes from a log file's path to the names logged into it, and their order is
             // compared too.
             EXPECT_EQ(l.events.begin()->second,
                       (std::vector<std::string>{"runmesh_zok", "runmesh_pxn", "runmesh_pxn_queuing", "runmesh_elasc",
                                                 "runmesh_users", "runmesh_pxn_graph"}));
         }},
        {"lower case", R"("logger": {"level": "debug"})", true, {},
         [](auto const& s) { EXPECT_EQ(s.GetLoggerSettings().level, kLogLevelInfo); }},
        {"critical", R"("logger": {"level": "CRITICAL"})", true, {},
         [](auto const& s) { EXPECT_EQ(s.GetLoggerSettings().level, kLogLevelCritical); }},
        {"level of another type", R"("logger": {"level": 3, "directory": null})", true, {},
         [](auto const& s) {
             EXPECT_EQ(s.GetLoggerSettings().level, kLogLevelInfo);
             // A null directory does not cancel the log file; one entry is still set up.
             EXPECT_EQ(s.GetLoggerSettings().events.size(), 1u);
         }},
    });
}

// Checking goes on after the first failure, with messages in entry order and, inside an entry, in
// the order name, function, library. An empty or mistyped value counts as not set, and unknown
// keys are passed over. An entry that is not an object gives one message about the whole section.
TEST(HypervisorSettingsSections, ProbesCheckEveryEntry)
{
    runTable({
        {"valid", R"("probes": [{"name": "n", "function": "f", "library": "l", "other": 1}])", true, {},
         [](auto const& s) { EXPECT_TRUE(s.HasProbes()); }},
        {"two entries failing",
         R"("probes": [{"name": "n", "function": "f"}, {"function": "f", "library": "l"}])", false,
         {"The key library must be set and not empty", "The key name must be set and not empty"},
         [](auto const& s) { EXPECT_FALSE(s.HasProbes()); }},
        {"empty and mistyped", R"("probes": [{"name": "", "function": 5, "library": ["l"]}])", false,
         {"The key name must be set and not empty", "The key function must be set and not empty",
          "The key library must be set and not empty"},
         {}},
        {"probes of strings", R"("probes": ["x"])", false, {"Incorrect key type: probes"}, {}},
    });
}

// Besides single keys, the section is checked for combinations that exclude each other: both URLs
// together, or a registry with the sub-process turned off. The messages are compared whole, so the
// "unknown key" row also shows that the refused value is not echoed.
TEST(HypervisorSettingsSections, Authentication)
{
    runTable({
        {"registry", R"("authentication": {"registryURL": "https://dir", "timeoutInSeconds": 5})", true, {},
         [](auto const& s) {
             // The text never mentions "useSubProcess"; giving "registryURL" alone is enough for
             // this to be true.
             EXPECT_TRUE(s.AuthenticationWithSubProcess());
             EXPECT_TRUE(s.AuthenticationWithDirhall());
             EXPECT_EQ(s.GetRegistryURL(), "https://dir");
             EXPECT_EQ(s.GetAuthTimeoutInSeconds(), 5);
         }},
        {"registry without the sub-process", R"("authentication": {"registryURL": "r", "useSubProcess": false})",
         false, {"useSubProcess cannot be set to false if registryURL is also set (incompatibility)."}, {}},
        {"unknown key", R"("authentication": {"keyfortURL": "k", "secretKey": "s3cr3t"})", false,
         {"Unknown key: secretKey"}, {}},
        {"both URLs", R"("authentication": {"keyfortURL": "k", "registryURL": "r"})", false,
         {"keyfortURL and registryURL fields cannot be set together (it is one or the other)."}, {}},
    });
}

// The two sections accept different keys: "groups" is refused in "elasticScalability", and "pool"
// and "functionVersion" in "elasticScalabilityFrom0". A failure inside a nested value leaves two
// messages, first the precise reason and then "Unknown key" for the enclosing key.
TEST(HypervisorSettingsSections, ElasticScalability)
{
    runTable({
        {"by pool",
         R"("elasticScalability": {"pool": "P", "function": "F", "VEXInstallPath": "I", "ClassPath": "C", "KVTproperties": "K",)"
         R"( "logbackConf": "L", "version": 2, "functionVersion": 7, "updateInSeconds": 12, "maxNumberOfScaleOutInParallel": 3})",
         true, {},
         [](auto const& s) {
             EXPECT_TRUE(s.UseElasticScalability());
             // The order is version, pool, function, function version, install path.
             EXPECT_EQ(s.elasticScalability.ToString(), "2 P F 7 I");
             EXPECT_EQ(s.elasticScalability.GetClassPath(), "C");
             EXPECT_EQ(s.elasticScalability.GetKVTproperties(), "K");
             EXPECT_EQ(s.elasticScalability.GetLogbackConf(), "L");
             // 12 is taken as given. The next row's 0.5 is below one second: it loads without a
             // message but leaves the default of 30.
             EXPECT_EQ(s.GetElasticScalabilityUpdateInSeconds(), 12);
             EXPECT_EQ(s.elasticScalability.GetMaxNumberOfScaleOutInParallel(), 3);
             EXPECT_FALSE(s.UseElasticScalabilityFrom0());
         }},
        {"update below one second", R"("elasticScalability": {"updateInSeconds": 0.5})", true, {},
         [](auto const& s) { EXPECT_EQ(s.GetElasticScalabilityUpdateInSeconds(), 30); }},
        {"groups by pool", R"("elasticScalability": {"groups": []})", false, {"Unknown key: groups"}, {}},
        {"pool from zero", R"("elasticScalabilityFrom0": {"pool": "P"})", false, {"Unknown key: pool"}, {}},
        {"function version from zero", R"("elasticScalabilityFrom0": {"functionVersion": 1})", false,
         {"Unknown key: functionVersion"}, {}},
        {"groups",
         R"("elasticScalabilityFrom0": {"version": 3, "groups": [{"group": "g1", "pools": ["a", "b"]}, {"group": "g2", "pools": []}],)"
         R"( "rollingUpgrade": {"vmToProcessInParallel": 2}, "updateInSeconds": 40})",
         true, {},
         [](auto const& s) {
             // One group with pools is enough; the empty "g2" does not turn this off.
             EXPECT_TRUE(s.UseElasticScalabilityFrom0());
             EXPECT_EQ(s.GetElasticScalabilityFrom0Version(), 3);
             EXPECT_EQ(s.GetElasticScalabilityFrom0UpdateInSeconds(), 40);
             // A group without pools is still listed.
             EXPECT_EQ(s.GetElasticScalabilityGroups(), (std::vector<std::string>{"g1", "g2"}));
             EXPECT_EQ(s.GetElasticScalabilityGroupFromPool("b"), "g1");
             // A pool that belongs to no group gives an empty string, not an error.
             EXPECT_EQ(s.GetElasticScalabilityGroupFromPool("c"), "");
             EXPECT_EQ(s.GetRollingUpgradeVmToProcessInParallel(), 2);
             EXPECT_EQ(s.elasticScalabilityFrom0.ToString(), "3 -startFrom0");
         }},
        {"only empty groups", R"("elasticScalabilityFrom0": {"groups": [{"group": "g", "pools": []}]})", true, {},
         [](auto const& s) {
             // Groups without any pool load cleanly but do not switch the feature on.
             EXPECT_FALSE(s.UseElasticScalabilityFrom0());
             EXPECT_EQ(s.GetRollingUpgradeVmToProcessInParallel(), 5);
         }},
        {"duplicated pool",
         R"("elasticScalabilityFrom0": {"groups": [{"group": "g1", "pools": ["a"]}, {"group": "g2", "pools": ["a"]}]})",
         false, {"elasticScalabilityFrom0 duplicated pool inside groups: a", "Unknown key: groups"},
         [](auto const& s) { EXPECT_FALSE(s.UseElasticScalabilityFrom0()); }},
        {"empty pool", R"("elasticScalabilityFrom0": {"groups": [{"group": "g1", "pools": [""]}]})", false,
         {"elasticScalabilityFrom0 empty pool inside groups", "Unknown key: groups"}, {}},
        {"group unnamed", R"("elasticScalabilityFrom0": {"groups": [{"pools": ["a"]}]})", false,
         {"The key group must be set and not empty", "Unknown key: groups"}, {}},
        {"rolling upgrade unknown", R"("elasticScalabilityFrom0": {"rollingUpgrade": {"vm": 2}})", false,
         {"Unknown key: vm", "Unknown key: rollingUpgrade"}, {}},
    });
}
