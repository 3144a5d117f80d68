/*
 * Exercises the settings objects directly through setters, accessors and fields: defaults, the
 * test-harness mode, the raw JSON copy, port counting, listen information, authentication and
 * shared handles. Many tests hold an implementation object in a small Settings holder, change it,
 * and compare either its values or the JSON text from GetRawFile(). Some setters record into that
 * raw copy and others must leave it alone, so both sides are pinned here. MKZNT_PID changes values
 * fixed at construction, so tests that depend on it set it before creating the object.
 */
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <type_traits>

using namespace ZOK;

namespace {

// A text that does not parse is reported along with its content, and the object is returned all
// the same. ASSERT cannot be used here because it needs a function returning void.
JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str())) << text;
    return json;
}

// Compact text with white space outside strings dropped; keys of the raw copy are sorted.
std::string compact(StringView text)
{
    std::string out;
    bool inString = false;
    for (unsigned long i = 0; i < text.Size(); ++i) {
        char const c = text.Data()[i];
        // White space inside a string is part of the value and must stay: {"a b" : 1} becomes {"a
        // b":1}. The cast is needed because std::isspace is undefined for negative char values.
        if (inString || !std::isspace(static_cast<unsigned char>(c)))
            out += c;
        // A quote after a backslash belongs to the string and does not end it. The test for i == 0
        // keeps the unsigned index from wrapping below zero.
        if (c == '"' && (i == 0 || text.Data()[i - 1] != '\\'))
            inString = !inString;
    }
    return out;
}

// Owns one reference for the length of a scope, so a test gives the object back even when an
// ASSERT leaves early.
struct Settings {
    // A new object already counts one reference, as the "reference count" row below shows, so no
    // AddRef() is made.
    Settings() : impl(new HypervisorSettingsImpl()) {}
    ~Settings() { impl->Release(); }
    HypervisorSettingsImpl* operator->() { return impl; }
    HypervisorSettingsImpl& operator*() { return *impl; }
    HypervisorSettingsImpl* impl;
};

} // namespace

// A fresh object: each default and each accessor's value without a section, as text.
TEST(HypervisorSettings, DefaultsAndAccessors)
{
    // Unset first, because a value from the surrounding environment would change the loop period,
    // the repair count and other defaults expected below.
    test::ScopedEnv harness("MKZNT_PID", std::nullopt);
    Settings s;
    // Brings values of different types to one text form, so that a single table can hold them.
    // Strings pass unchanged, booleans become words instead of 0 and 1, and a double such as 90.0
    // prints as "90". The branches need if constexpr, since the boolean one would not compile for
    // a string.
    auto text = [](auto const& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
            return value;
        else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
            return std::string(value ? "true" : "false");
        else {
            std::ostringstream out;
            out << value;
            return out.str();
        }
    };
    // Both calls write into one stream, so the expected "{}" shows that neither adds a key when
    // there is no authentication.
    auto granting = [](HypervisorSettingsImpl& settings) {
        JSON::JOStream out;
        settings.Granting(out);
        settings.GetSecret(out);
        return out.ToString();
    };
    // The actual values are computed while the table is built, so every accessor has run before
    // the first comparison. A row may join two values: "52" for the category order is the size 5
    // followed by the first entry 2.
    struct Row {
        char const* name;
        std::string actual;
        char const* expected;
    } const rows[] = {
        {"IsValid", text(s->IsValid()), "true"},
        {"InZnt", text(s->InZnt()), "false"},
        {"TestHarnessWatchPid", text(s->TestHarnessWatchPid()), "0"},
        {"GetNodesLoad", text(s->GetNodesLoad()), "0"},
        {"UseBoxing", text(s->UseBoxing()), "false"},
        {"raw copy", compact(s->GetRawFile()), R"({"hypervisorSettingsVersion":2})"},
        {"GetFilePath", s->GetFilePath(), ""},
        {"version", text(s->version), "2"},
        {"reference count", text(s->referenceCount.load()), "1"},
        {"vmInstanceNumber", text(s->vmInstanceNumber), "-1"},
        {"vmInitialCount", text(s->vmInitialCount), "1"},
        {"pingTimeoutInSeconds", text(s->pingTimeoutInSeconds), "90"},
        {"reverseProxyTimeoutInSeconds", text(s->reverseProxyTimeoutInSeconds), "120"},
        {"loopPeriodInSeconds", text(s->loopPeriodInSeconds), "5"},
        {"maxDelayedTimeInSeconds", text(s->maxDelayedTimeInSeconds), "25"},
        {"maxFreezeDelayInSeconds", text(s->maxFreezeDelayInSeconds), "900"},
        {"socketPort", text(s->socketPort), "-1"},
        {"webSocketPort", text(s->webSocketPort), "-1"},
        {"testHarnessPid", text(s->testHarnessPid), "-1"},
        {"webSocketPortCount", text(s->webSocketPortCount), "0"},
        {"maxQueueSize", text(s->maxQueueSize), "50000"},
        {"maxNodesByTenant", text(s->maxNodesByTenant), "0"},
        {"maxRepairCount", text(s->maxRepairCount), "16"},
        {"GetSimulMode", text(s->GetSimulMode()), "0"},
        {"GetSimulTotalMemoryInMB", text(s->GetSimulTotalMemoryInMB()), "8192"},
        {"GetSimulServiceControllerPort", text(s->GetSimulServiceControllerPort()), "-1"},
        {"UseProcessServices", text(s->UseProcessServices()), "false"},
        {"HasProbes", text(s->HasProbes()), "false"},
        {"strategy", strategyName(s->strategy.strategy), "cloud"},
        {"category order", text(s->category.GetCategoryOrder().size()) + text(s->category.GetCategoryOrder()[0]), "52"},
        {"HasDistantProvisioning", text(s->HasDistantProvisioning()), "false"},
        {"UseElasticScalability", text(s->UseElasticScalability()), "false"},
        {"UseElasticScalabilityFrom0", text(s->UseElasticScalabilityFrom0()), "false"},
        {"GetElasticScalabilityUpdateInSeconds", text(s->GetElasticScalabilityUpdateInSeconds()), "30"},
        {"GetRollingUpgradeVmToProcessInParallel", text(s->GetRollingUpgradeVmToProcessInParallel()), "5"},
        {"IsLoggerEnabled", text(s->IsLoggerEnabled()), "false"},
        {"logger kind", text(s->GetLoggerSettings().GetConnnectionType()), "4"},
        {"logger ranges", s->GetLoggerSettings().socketRange + s->GetLoggerSettings().webSocketRange, "00"},
        {"logger only local", text(s->GetLoggerSettings().onlyLocal), "true"},
        {"logger level", text(int(s->GetLoggerSettings().level)), "6"},
        {"logger flush", text(s->GetLoggerSettings().flushFrequency), "5"},
        {"logger buffer", text(s->GetLoggerSettings().bufferSize), "16000"},
        {"logger files", text(s->GetLoggerSettings().events.size()), "0"},
        {"HasReverseProxyMapper", text(s->HasReverseProxyMapper()), "false"},
        {"Authentication", text(s->Authentication()), "false"},
        {"AuthenticationWithSubProcess", text(s->AuthenticationWithSubProcess()), "false"},
        {"AuthenticationWithDirhall", text(s->AuthenticationWithDirhall()), "false"},
        {"GetKeyfortURL", s->GetKeyfortURL(), ""},
        {"GetRegistryURL", s->GetRegistryURL(), ""},
        {"GetMonitoringUsers", text(s->GetMonitoringUsers().size()), "0"},
        {"GetAuthTimeoutInSeconds", text(s->GetAuthTimeoutInSeconds()), "-1"},
        {"GetAuthOnPremiseMode", text(s->GetAuthOnPremiseMode()), "false"},
        {"CompareAuthSettings", text(s->CompareAuthSettings(parse(R"({"keyfortURL":""})"))), "false"},
        {"Granting and GetSecret", granting(*s), "{}"},
    };
    for (Row const& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
    // 7 is a marker: without authentication the call must return false and leave the caller's
    // variable untouched.
    double timeout = 7;
    EXPECT_FALSE(s->Authentication(&timeout));
    EXPECT_EQ(timeout, 7);
}

// Any non-empty value switches to the harness timings, even one that is no number. A leading space
// or sign is accepted, while trailing characters, plain words and a number too large for the type
// give process id 0.
TEST(HypervisorSettings, TestHarnessMode)
{
    struct Row {
        // std::nullopt leaves the variable unset and "" sets it to nothing; both must mean normal
        // mode.
        std::optional<std::string> value;
        bool harness; // timings of the harness
        int32_t pid;
        // True for any process id other than -1. The value "-1" therefore gives harness timings
        // but not this flag, and the CPU threshold, which follows the flag, stays at 3.
        bool inZnt;
        // Only a positive process id is watched; 0 and the negative ones give 0.
        int32_t watch;
    } const rows[] = {
        {std::nullopt, false, -1, false, 0},
        {"", false, -1, false, 0},
        {"1234", true, 1234, true, 1234},
        {"1234x", true, 0, true, 0},
        {"-1", true, -1, false, 0},
        {"0", true, 0, true, 0},
        {"-7", true, -7, true, 0},
        {"+12", true, 12, true, 0},
        {" 12", true, 12, true, 0},
        {"99999999999", true, 0, true, 0},
        {"abc", true, 0, true, 0},
    };
    for (Row const& row : rows) {
        // Must stand before the settings object, whose timings are already fixed once it is
        // constructed.
        test::ScopedEnv harness("MKZNT_PID", row.value);
        Settings s;
        std::string const name = row.value.value_or("(unset)");
        EXPECT_EQ(s->loopPeriodInSeconds, row.harness ? 0.5 : 5.0) << name;
        EXPECT_EQ(s->maxRepairCount, row.harness ? 6 : 16) << name;
        // This limit grows under the harness, from 25 to 60, whereas the loop period and the
        // repair count shrink.
        EXPECT_EQ(s->maxDelayedTimeInSeconds, row.harness ? 60 : 25) << name;
        EXPECT_EQ(s->testHarnessPid, row.pid) << name;
        EXPECT_EQ(s->InZnt(), row.inZnt) << name;
        EXPECT_EQ(s->TestHarnessWatchPid(), row.watch) << name;
        // The harness's hosts are never overloaded.
        EXPECT_EQ(s->category.GetCpuThresholds().back(), row.inZnt ? 9 : 3.0) << name;
    }
}

// Each setter of a file key lands in its sectioned place of the raw copy.
TEST(HypervisorSettings, SettersRecordIntoTheRawCopy)
{
    using Apply = std::function<void(HypervisorSettingsImpl&)>;
    // A row applies one setter and gives the member it must add. Setters that return a value have
    // it checked inside the lambda.
    struct Row {
        char const* name;
        Apply apply;
        // Written without outer braces, since the version key is joined on below. Groups and pools
        // come out sorted: the row passes "g2" before "g1" and "b" before "a", yet "g1" with
        // "a","b" is recorded first. The row with 0.5 seconds shows that a value the setter
        // ignores still reaches the raw copy.
        char const* recorded; // the raw copy after it, compact
    } const rows[] = {
        {"public address", [](auto& s) { s.SetPublicAddress("pub"); }, R"("network":{"publicAddress":"pub"})"},
        {"private IP", [](auto& s) { s.SetPrivateIP("10.0.0.1"); }, R"("network":{"privateIP":"10.0.0.1"})"},
        {"socket range", [](auto& s) { s.SetSocketRange("1-2"); }, R"("network":{"socketRange":"1-2"})"},
        {"web-socket range", [](auto& s) { s.SetWebSocketRange("3"); }, R"("network":{"webSocketRange":"3"})"},
        {"certificate", [](auto& s) { s.SetCertificate("c"); }, R"("network":{"certificate":"c"})"},
        {"private key", [](auto& s) { s.SetPrivateKey("k"); }, R"("network":{"privateKey":"k"})"},
        {"group", [](auto& s) { s.SetGroup("g"); }, R"("group":"g")"},
        {"instance", [](auto& s) { s.SetVmInstanceId("i"); }, R"("deploymentInfos":{"vmInstanceID":"i"})"},
        {"instance number", [](auto& s) { EXPECT_EQ(s.SetVmInstanceNumber(3), 3); },
         R"("deploymentInfos":{"vmInstanceNumber":3})"},
        {"initial count", [](auto& s) { EXPECT_EQ(s.SetVmInitialCount(4), 4); },
         R"("deploymentInfos":{"vmInitialCount":4})"},
        {"vm url", [](auto& s) { s.SetVmWebSocketURL("u"); }, R"("deploymentInfos":{"vmWebSocketURL":"u"})"},
        {"vm ip", [](auto& s) { s.SetVmPrivateIp("ip"); }, R"("deploymentInfos":{"vmPrivateIp":"ip"})"},
        {"pod", [](auto& s) { s.SetPodDefVersion("v"); }, R"("deploymentInfos":{"podDefVersion":"v"})"},
        {"socket port", [](auto& s) { EXPECT_EQ(s.SetSocketPort(5), 5); }, R"("network":{"socketPort":5})"},
        {"web-socket port", [](auto& s) { EXPECT_EQ(s.SetWebSocketPort(6), 6); }, R"("network":{"webSocketPort":6})"},
        {"tenant limit", [](auto& s) { EXPECT_EQ(s.SetMaxNodesByTenant(7), 7); },
         R"("gridLimits":{"maxNodesByTenant":7})"},
        {"user limit", [](auto& s) { EXPECT_EQ(s.SetMaxNodesByTenantByUser(8), 8); },
         R"("gridLimits":{"maxNodesByTenantByUser":8})"},
        {"only local", [](auto& s) { s.SetOnlyLocalConnection(); }, R"("network":{"onlyLocalConnection":true})"},
        {"ssl", [](auto& s) { s.SetSSLForSocket(); }, R"("network":{"sslForSocket":true})"},
        {"mapper", [](auto& s) { s.SetReverseProxyMapper("map %HOME%"); },
         R"("network":{"reverseProxyMapper":"map %HOME%"})"},
        {"unmapper", [](auto& s) { s.SetReverseProxyUnmapper("un"); }, R"("network":{"reverseProxyUnmapper":"un"})"},
        {"ping", [](auto& s) { EXPECT_EQ(s.SetPingTimeoutInSeconds(1.5), 1.5); },
         R"("network":{"pingTimeoutInSeconds":1.5})"},
        {"proxy time-out", [](auto& s) { EXPECT_EQ(s.SetReverseProxyTimeoutInSeconds(2), 2); },
         R"("network":{"reverseProxyTimeoutInSeconds":2})"},
        {"es version", [](auto& s) { s.SetElasticScalabilityVersion(2, false); },
         R"("elasticScalability":{"version":2})"},
        {"es from0 version", [](auto& s) { s.SetElasticScalabilityVersion(3, true); },
         R"("elasticScalabilityFrom0":{"version":3})"},
        {"es pool", [](auto& s) { s.SetElasticScalabilityPool("p"); }, R"("elasticScalability":{"pool":"p"})"},
        {"es function", [](auto& s) { s.SetElasticScalabilityFunction("f"); },
         R"("elasticScalability":{"function":"f"})"},
        {"es install", [](auto& s) { s.SetElasticScalabilityVEXInstallPath("i"); },
         R"("elasticScalability":{"VEXInstallPath":"i"})"},
        {"es class path", [](auto& s) { s.SetElasticScalabilityClassPath("c", true); },
         R"("elasticScalabilityFrom0":{"ClassPath":"c"})"},
        {"es properties", [](auto& s) { s.SetElasticScalabilityKVTproperties("k", false); },
         R"("elasticScalability":{"KVTproperties":"k"})"},
        {"es logback", [](auto& s) { s.SetElasticScalabilityLogbackConf("l", true); },
         R"("elasticScalabilityFrom0":{"logbackConf":"l"})"},
        {"es function version", [](auto& s) { s.SetElasticScalabilityFunctionVersion(7); },
         R"("elasticScalability":{"functionVersion":7})"},
        {"es update ignored yet recorded", [](auto& s) { s.SetElasticScalabilityUpdateInSeconds(0.5, false); },
         R"("elasticScalability":{"updateInSeconds":0.5})"},
        {"es parallel", [](auto& s) { s.SetElasticScalabilityMaxNumberOfScaleOutInParallel(9, true); },
         R"("elasticScalabilityFrom0":{"maxNumberOfScaleOutInParallel":9})"},
        {"es groups",
         [](auto& s) { s.SetElasticScalabilityGroups({"g2", "g1"}, {{"b", "g1"}, {"a", "g1"}, {"c", "g2"}}); },
         R"("elasticScalabilityFrom0":{"groups":[{"group":"g1","pools":["a","b"]},{"group":"g2","pools":["c"]}]})"},
        {"authentication",
         [](auto& s) {
             // Only two fields are set, yet the recorded section also holds the defaults for the
             // users, the mode and the time-out. The empty "keyfortURL" is left out.
             AuthenticationSettings auth;
             getImpl(auth)->registryURL = "https://dir";
             getImpl(auth)->useSubProcess = true;
             s.AddAuthentication(auth);
         },
         R"("authentication":{"monitoringUsers":[],"onPremiseMode":false,"registryURL":"https://dir",)"
         R"("timeoutInSeconds":60,"useSubProcess":true})"},
    };
    for (Row const& row : rows) {
        // A new object for each row, so the raw copy holds nothing but the version and this row's
        // key.
        Settings s;
        // A path is planted so that the last check can see the setter clear it.
        s->filePath = "/somewhere.json";
        row.apply(*s);
        std::string expected = row.recorded;
        // Keys come in byte order around "hypervisorSettingsVersion".
        std::string const version = R"("hypervisorSettingsVersion":2)";
        // Comparing the two texts finds their order, as both start with a quote and the key name.
        // "group" sorts before "hypervisorSettingsVersion" and goes in front; "network" sorts
        // after it and goes behind.
        expected = std::string(row.recorded) < version ? "{" + expected + "," + version + "}"
                                                       : "{" + version + "," + expected + "}";
        EXPECT_EQ(compact(s->GetRawFile()), expected) << row.name;
        EXPECT_EQ(s->GetFilePath(), "") << row.name;
    }
}

// These setters change the object's behaviour but not the JSON text. The copy taken at the start
// is compared in full at the end, so a new setter call that must not record belongs between the
// two.
TEST(HypervisorSettings, SettersThatRecordNothing)
{
    Settings s;
    std::string const raw = s->GetRawFile().ToString();
    // The setter returns its argument even when it does not take it: 0.5 is below one second, so
    // the stored 25 stays.
    EXPECT_EQ(s->SetMaxDelayedTimeInSeconds(0.5), 0.5);
    EXPECT_EQ(s->maxDelayedTimeInSeconds, 25);
    s->SetMaxDelayedTimeInSeconds(1);
    // Exactly one second is accepted.
    EXPECT_EQ(s->maxDelayedTimeInSeconds, 1);
    s->SetMaxQueueSize(3);
    s->SetSimulMode(1);
    s->SetRollingUpgradeVmToProcessInParallel(2);
    s->AddUsagePool("p*");
    // A limit of 0 sets no boxing bit, so boxing stays off until the CPU limit below.
    s->SetHardMemoryLimitInMBForProvisioning(0);
    EXPECT_FALSE(s->UseBoxing());
    s->SetCpuLimitForInternalsZOK(10);
    EXPECT_EQ(s->boxingFlags, HypervisorSettingsImpl::kBoxingCpu);
    s->SetHardMemoryLimitInMBForProvisioning(512);
    s->SetCpuLimitForInternalsZOK(0); // bits are never cleared
    EXPECT_EQ(s->boxingFlags, HypervisorSettingsImpl::kBoxingCpu | HypervisorSettingsImpl::kBoxingMemory);
    EXPECT_EQ(s->GetRollingUpgradeVmToProcessInParallel(), 2);
    // The pattern "p*" added above matches "P1", so case is ignored.
    EXPECT_TRUE(s->HasUsageFor("P1"));
    EXPECT_EQ(s->GetRawFile().ToString(), raw);
}

// The load is the number of distinct ports in use divided by the number of ports counted from the
// ranges.
TEST(HypervisorSettings, WebSocketPortsAndLoad)
{
    Settings s;
    s->SetWebSocketRange("9000-9009");
    EXPECT_EQ(s->webSocketPortCount, 10);
    s->UsePort(9000);
    s->UsePort(9001);
    // Using a port again does not count it twice: 9000 and 9001 are in use, 2 of 10, which gives
    // 0.2.
    s->UsePort(9000);
    EXPECT_DOUBLE_EQ(s->GetNodesLoad(), 0.2);
    // Freeing a port that was not in use changes nothing. After 9001 is freed only 9000 is left, 1
    // of 10.
    s->FreePort(1234);
    s->FreePort(9001);
    EXPECT_DOUBLE_EQ(s->GetNodesLoad(), 0.1);
    s->UsePort(7); // outside the range: counted all the same
    EXPECT_DOUBLE_EQ(s->GetNodesLoad(), 0.2);

    // Counts add up; an empty text stands for ten any-port entries; no pause is taken.
    Settings t;
    t->SetWebSocketRange("");
    EXPECT_EQ(t->webSocketPortCount, 10);
    // Five ports and one more are added to the ten already counted, making 16.
    t->SetWebSocketRange("1-5,8");
    EXPECT_EQ(t->webSocketPortCount, 16);
    // This range alone holds 2147483647 ports, which is INT32_MAX. Added twice to the 16 above,
    // the sum must stop at that limit instead of overflowing to a negative count.
    t->SetWebSocketRange("0-2147483646");
    t->SetWebSocketRange("0-2147483646");
    EXPECT_EQ(t->webSocketPortCount, INT32_MAX);
}

// The object maps a URI to its port. The ports are sorted and neighbours joined into ranges, so
// the web-socket range follows from the URIs and need not be set separately.
TEST(HypervisorSettings, ReverseProxyURIs)
{
    Settings s;
    // The text and the boolean are not ports and are skipped without failing the call.
    s->SetReverseProxyURIs(parse(R"({"wss://b": 8001, "wss://a": 8000, "wss://c": 8005, "x": "str", "y": true})"));
    EXPECT_EQ(s->webSocketRange, "8000-8001,8005");
    // Two ports from 8000-8001 plus 8005.
    EXPECT_EQ(s->webSocketPortCount, 3);
    // A marker for the output argument, which is written only when the port has a URI. That is why
    // the lookup of 8002 below still finds the earlier answer.
    std::string uri = "untouched";
    s->GetReverseProxyURI(8001, uri);
    EXPECT_EQ(uri, "wss://b");
    s->GetReverseProxyURI(8002, uri);
    EXPECT_EQ(uri, "wss://b");

    Settings t;
    // "d" and "e" share port 8010. It is counted once, giving 3 + 1 = 4 ports, and a lookup
    // returns the later entry, "e".
    t->SetReverseProxyURIs(parse(R"({"a": 8000, "b": 8001, "c": 8002, "d": 8010, "e": 8010})"));
    EXPECT_EQ(t->webSocketRange, "8000-8002,8010");
    EXPECT_EQ(t->webSocketPortCount, 4);
    t->GetReverseProxyURI(8010, uri);
    EXPECT_EQ(uri, "e");
    // The URIs are not recorded, and neither is the range made from them.
    EXPECT_EQ(compact(t->GetRawFile()), R"({"hypervisorSettingsVersion":2})");
}

// A socket gets the certificate and key only when SSL is on for it, while a web socket gets them
// whatever that flag says. "onlyLocal" is written only when true. Shared memory and in-process
// connections get nothing, even with both flags set.
TEST(HypervisorSettings, ListenInfo)
{
    struct Row {
        ConnectionType type;
        bool onlyLocal;
        bool ssl;
        char const* info;
    } const rows[] = {
        {ConnectionType::Socket, false, false, R"({"range":"1-2"})"},
        {ConnectionType::Socket, true, false, R"({"onlyLocal":true,"range":"1-2"})"},
        {ConnectionType::Socket, false, true, R"({"certificate":"c.pem","privateKey":"k.pem","range":"1-2"})"},
        {ConnectionType::WebSocket, false, false, R"({"certificate":"c.pem","privateKey":"k.pem","range":"9"})"},
        {ConnectionType::WebSocket, true, false,
         R"({"certificate":"c.pem","onlyLocal":true,"privateKey":"k.pem","range":"9"})"},
        {ConnectionType::SharedMemory, true, true, "{}"},
        {ConnectionType::InProcess, true, true, "{}"},
    };
    for (Row const& row : rows) {
        Settings s;
        // The fields are written directly, which keeps the setters' side effects on addresses and
        // port counts out of the test.
        s->socketRange = "1-2";
        s->webSocketRange = "9";
        s->certificate = "c.pem";
        s->privateKey = "k.pem";
        s->onlyLocalConnection = row.onlyLocal;
        s->sslForSocket = row.ssl;
        JSON::JOStream out;
        s->FillListenInfo(row.type, out);
        EXPECT_EQ(out.ToString(), row.info) << static_cast<int>(row.type) << row.onlyLocal << row.ssl;
    }
    // Empty values are left out altogether, so an object without range, certificate or key yields
    // an empty JSON object.
    Settings bare;
    JSON::JOStream out;
    bare->FillListenInfo(ConnectionType::WebSocket, out);
    EXPECT_EQ(out.ToString(), "{}");
}

TEST(HypervisorSettings, AddressesAndMappers)
{
    test::ScopedEnv env("ZOK_TEST_MAPPER_HOST", std::string("proxy.local"));
    Settings s;
    s->SetPublicAddress("pub");
    s->SetPrivateIP("10.0.0.1");
    // Called after the two address setters, it replaces what they stored with the loopback
    // address. The order matters: an address set later would stand.
    s->SetOnlyLocalConnection();
    EXPECT_EQ(s->publicAddress, "127.0.0.1");
    EXPECT_EQ(s->privateIP, "127.0.0.1");
    EXPECT_TRUE(s->onlyLocalConnection);
    EXPECT_FALSE(s->HasReverseProxyMapper());
    // Names between percent signs are environment variables. The first expands to "proxy.local"
    // and the unset second to nothing, which leaves the space and the final "x".
    s->SetReverseProxyMapper("map %ZOK_TEST_MAPPER_HOST% %UNSET_ZOK_VAR%x");
    EXPECT_TRUE(s->HasReverseProxyMapper());
    EXPECT_EQ(s->GetReverseProxyMapper(), "map proxy.local x");
    // The raw copy keeps the unexpanded text, so it does not depend on the environment of this
    // process.
    EXPECT_NE(compact(s->GetRawFile()).find("\"map %ZOK_TEST_MAPPER_HOST% %UNSET_ZOK_VAR%x\""), std::string::npos);
}

// Follows one authentication object through the settings: the accessors read from it, Granting()
// writes the part meant for a client, and the secret comes back through GetSecret() but must not
// show up in the raw copy.
TEST(HypervisorSettings, AuthenticationAccessorsAndTheSecret)
{
    Settings s;
    AuthenticationSettings auth;
    getImpl(auth)->keyfortURL = "https://cas";
    getImpl(auth)->timeoutInSeconds = 12;
    getImpl(auth)->monitoringUsers = {"ann"};
    s->AddAuthentication(auth);
    double timeout = 0;
    // With authentication present the call returns true and fills in the time-out, replacing the
    // 0.
    EXPECT_TRUE(s->Authentication(&timeout));
    EXPECT_EQ(timeout, 12);
    EXPECT_EQ(s->GetAuthTimeoutInSeconds(), 12);
    EXPECT_EQ(s->GetKeyfortURL(), "https://cas");
    EXPECT_EQ(s->GetMonitoringUsers(), std::vector<std::string>{"ann"});
    EXPECT_FALSE(s->AuthenticationWithDirhall());
    // The comparison succeeds although the JSON names neither the time-out nor the monitoring user
    // set above.
    EXPECT_TRUE(s->CompareAuthSettings(parse(R"({"keyfortURL":"https://cas"})")));
    EXPECT_TRUE(s->IsValid());
    JSON::JOStream granting;
    // The URL passed here takes the place of the stored one in the output. The monitoring users
    // are not written.
    s->Granting(granting, "https://user-cas");
    EXPECT_EQ(granting.ToString(), R"({"keyfortURL":"https://user-cas","onPremiseMode":false,"timeoutInSeconds":12})");

    s->SetSecret(parse(R"({"name":"svc","key":"TopSecret-42"})"));
    JSON::JOStream secret;
    s->GetSecret(secret);
    EXPECT_EQ(secret.ToString(), R"({"key":"TopSecret-42","name":"svc"})");
    EXPECT_EQ(s->GetRawFile().ToString().find("TopSecret"), std::string::npos);
    // Recording again after the secret arrived still leaves it out.
    s->SetGroup("g");
    s->AddAuthentication(getImpl(auth));
    EXPECT_EQ(s->GetRawFile().ToString().find("TopSecret"), std::string::npos);

    // The section's check decides validity.
    getImpl(auth)->onPremiseMode = true;
    // The flag was changed on auth after it had been added, and the settings see it. They share
    // that object instead of holding a copy, and validity is worked out when asked for.
    EXPECT_FALSE(s->IsValid());
}

TEST(HypervisorSettings, HandlesShareOneObject)
{
    HypervisorSettings a;
    {
        HypervisorSettings b(a);
        EXPECT_EQ(getImpl(a), getImpl(b));
        EXPECT_EQ(getImpl(a)->referenceCount.load(), 2);
        // This handle starts with an object of its own; the assignment makes it share the one of a
        // and b, which raises that count to 3.
        HypervisorSettings c;
        c = b;
        EXPECT_EQ(getImpl(c), getImpl(a));
        EXPECT_EQ(getImpl(a)->referenceCount.load(), 3);
    }
    // Both inner handles have given up their references at the end of the block.
    EXPECT_EQ(getImpl(a)->referenceCount.load(), 1);
    // A matched pair of calls by hand must leave the count as it was. Adding first keeps it from
    // reaching zero while a still uses the object.
    getImpl(a)->AddRef();
    getImpl(a)->Release();
    EXPECT_EQ(getImpl(a)->referenceCount.load(), 1);
}

// Uses the class on its own, without the surrounding settings. One object moves from the pool form
// to the form with groups, so the later checks also show what becomes of the earlier values.
TEST(ElasticScalabilitySettings, ValuesAndArguments)
{
    ElasticScalabilitySettings es;
    EXPECT_EQ(es.GetUpdateInSeconds(), 30);
    // As with the delayed time, the argument is returned even though it is ignored for being below
    // one second.
    EXPECT_EQ(es.SetUpdateInSeconds(0.5), 0.5);
    EXPECT_EQ(es.GetUpdateInSeconds(), 30);
    es.SetUpdateInSeconds(1);
    EXPECT_EQ(es.GetUpdateInSeconds(), 1);
    EXPECT_EQ(es.GetRollingUpgradeVmToProcessInParallel(), 5);
    EXPECT_FALSE(es.Use());
    EXPECT_FALSE(es.UseFrom0());

    es.SetVersion(2);
    es.SetPool("P");
    es.SetFunction("F");
    es.SetFunctionVersion(7);
    es.SetVEXInstallPath("I");
    EXPECT_TRUE(es.Use());
    EXPECT_EQ(es.ToString(), "2 P F 7 I");

    es.SetVersion(3);
    // The map goes from a pool to its group.
    es.SetGroupFromPool({{"a", "g"}});
    EXPECT_TRUE(es.UseFrom0());
    // The pool, function and install path set earlier no longer appear once version 3 and a group
    // are in place.
    EXPECT_EQ(es.ToString(), "3 -startFrom0");
    EXPECT_EQ(es.GetGroupFromPool("a"), "g");
    EXPECT_EQ(es.GetGroupFromPool("b"), "");
}
