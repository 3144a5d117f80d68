// Elastic scalability and the external scaler inside one hypervisor object: the
// companion's pools and command lines, who may join them, the operators' answers without
// a companion, and the PATCH requests the scaler receives (a real loopback HTTP server)
// or the harness script that stands in for it.
#include "ZOKHypervisor.h"

#include "ZOKClient.h"
#include "ZOKContext.h"
#include "ZOKHttpClient.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKIPC.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKPoolResource.h"
#include "ZOKProcess.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestInProcessHypervisor.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

struct PeerIPC : IPC {
    explicit PeerIPC(bool local) : local(local) {}
    bool Send(Output&) override { return true; }
    bool IsLocal() const override { return local; }
    bool IsWebSocket() const override { return false; }
    bool local;
};

// A hypervisor object over settings loaded from a file (path as given), under the
// harness pid when one is given.
// Made before the hypervisor, whose settings' load sets it.
struct LoadResult {
    bool loaded = false;
};

struct Fixture : LoadResult, InProcessHypervisor {
    Fixture(std::string const& path, std::string const& text, std::string const& harness = std::string())
        : InProcessHypervisor(
              [&](HypervisorSettingsImpl& s, ContextImpl& context) {
                  std::ofstream(path) << text;
                  loaded = s.LoadFromFile(path, &context);
              },
              harness)
    {
    }
    Result Send(bool local, std::string const& text)
    {
        Client sender(ClientId::From(0, 0), new PeerIPC(local));
        Channel none;
        return hypervisor->OnText(0, sender, StringView(text), none);
    }
};

// group: the settings' "group" key and value; deployment: the keys of "deploymentInfos".
std::string settingsText(std::string const& group, std::string const& deployment, std::string const& sections)
{
    return R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true},)" + group +
           R"(,"deploymentInfos":{)" + deployment + "}," + sections + "}";
}

std::string const kPlain = R"("elasticScalability":{"version":2,"pool":"P","function":"F","functionVersion":7,)"
                           R"("VEXInstallPath":"I"})";
std::string const kFrom0 = R"("elasticScalabilityFrom0":{"version":3,"groups":[{"group":"g1","pools":["a"]}]})";

} // namespace

TEST(ElasticScalability, CompanionPoolsAndTheirCommandLines)
{
    TempFolder folder;
    struct Case {
        char const* name;
        std::string group;
        std::string deployment;
        std::string sections;
        std::string pool;
        std::string head; // the command line up to the settings path
    };
    Case const cases[] = {
        {"by connection: the group's machine 0", R"("group":"G")", R"("vmInstanceNumber":0)", kPlain,
         "wyn_elasticscalabilityG", "WynElasticScalability G_VM0 -1 2 P F 7 I "},
        {"by identifier when no machine number is set", R"("group":"G")", "", kPlain, "wyn_elasticscalabilityG",
         "WynElasticScalability <ZOK_IDENTIFIER> -1 2 P F 7 I "},
        {"from zero", R"("group":"G")", R"("vmInstanceNumber":0)", kFrom0, "wyn_elasticscalability_from0",
         "WynElasticScalability <ZOK_IDENTIFIER> -1 3 -startFrom0 "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = folder / "s.json";
        Fixture f(path, settingsText(c.group, c.deployment, c.sections));
        ASSERT_TRUE(f.loaded);
        auto const& pools = f.hypervisor->GetPoolResources();
        ASSERT_EQ(pools.count(c.pool), 1u);
        PoolResource const& pool = pools.at(c.pool);
        EXPECT_EQ(pool.GetOptions().GetExecutable(), c.head + path);
        EXPECT_EQ(pool.GetMaxNumberOfNodes(), 1);
        EXPECT_EQ(pool.GetMinNumberOfNodes(), 0);
        EXPECT_TRUE(pool.IsPrivate());
        EXPECT_TRUE(pool.NoWebSocket());
        EXPECT_TRUE(pool.HasIgnoreOverload());
    }
}

// An operator's path with a blank and "$HOME", and a group with a blank, reach the
// program as one word each.
TEST(ElasticScalability, OperatorsValuesStayOneWordEach)
{
    TempFolder folder;
    std::string const path = folder / "my $HOME settings.json";
    Fixture f(path, settingsText(R"("group":"a b")", R"("vmInstanceNumber":0)",
                                 R"("elasticScalability":{"version":2,"pool":"P Q","function":"$F"})"));
    ASSERT_TRUE(f.loaded);
    PoolResource const& pool = f.hypervisor->GetPoolResources().at("wyn_elasticscalabilitya b");
    std::vector<std::string> words;
    ASSERT_TRUE(expandCommandLine(pool.GetOptions().GetExecutable(), words)) << pool.GetOptions().GetExecutable();
    EXPECT_EQ(words, (std::vector<std::string>{"WynElasticScalability", "a b_VM0", "-1", "2", "P Q", "$F", "0", "",
                                               path}));
}

// The companion's messages enter the hypervisor as its own: only a peer of this host
// may join its pool, as for the "zok.local" pools.
TEST(ElasticScalability, OnlyALocalPeerJoinsTheCompanionsPool)
{
    TempFolder folder;
    Fixture f(folder / "s.json", settingsText(R"("group":"G")", R"("vmInstanceNumber":0)", kPlain));
    std::string const create = R"({"_":"createNode","pool":"wyn_elasticscalabilityG","revision":427250623})";
    f.Send(false, create);
    EXPECT_TRUE(f.SawPrefix("The hypervisor rejects the message: createNode"));
    EXPECT_EQ(f.hypervisor->GetNodes().size(), 0u);
    f.Send(true, create);
    EXPECT_EQ(f.hypervisor->GetNodes().size(), 1u);
}

namespace {

struct ScalerRequest {
    std::map<std::string, std::string> headers;
    std::string body;
};

std::vector<ScalerRequest> scalerRequests(HttpTestServer const& server)
{
    HttpClient client;
    VEXUnicodeString answer;
    std::vector<ScalerRequest> requests;
    std::string const url = server.Url("/scale");
    if (!client.Get(VEXUnicodeString(url.data(), url.size()), answer))
        return requests;
    // A JSON array of objects: parsed element by element through a wrapping object.
    JSON::JIStream json;
    if (!json.Parse(("{\"r\":" + answer.ConvertToNarrow() + "}").c_str()))
        return requests;
    for (JSON::JIStream const& entry : json.ReadObjects("r")) {
        ScalerRequest request;
        request.body = entry.ReadStringView("body").ToString();
        JSON::JIStream const headers = entry.ReadObject("headers");
        for (char const* name : {"Content-Type", "Accept"})
            request.headers[name] = headers.ReadStringView(name).ToString();
        requests.push_back(std::move(request));
    }
    return requests;
}

std::string const kProcessServices = R"("processServices":{})";

// The scaler's route, and the environment that names it.
struct Scaler {
    HttpTestServer server;
    ScopedEnv host{"SC_SCALER_HOST", std::string("127.0.0.1")};
    ScopedEnv port{"SC_SCALER_PORT", std::to_string(server.Port())};
};

// A hypervisor under process services whose one pool "p1" is the scaler's to provide.
struct CloudPool {
    Scaler scaler;
    TempFolder folder;
    Fixture f{folder / "s.json",
              settingsText(R"("group":"G")", "",
                           kProcessServices + R"(,"processProvisioning":{"strategy":"cloud","pools":[{"names":["p1"]}]})")};
};

} // namespace

TEST(ExternalScaler, RequestsFollowTheWantedCountInTheActionsDirection)
{
    Scaler scaler;
    HttpTestServer const& server = scaler.server;
    ASSERT_GT(server.Port(), 0);
    TempFolder folder;
    Fixture f(folder / "s.json", settingsText(R"("group":"G")", "", kProcessServices));
    ASSERT_TRUE(f.loaded);
    Hypervisor& h = *f.hypervisor;
    h.CallScaler(-1, "scaleout", "p", "refused", "");      // no count, no request
    h.CallScaler(0, "scalein", "p", "not below 0", "pod0"); // count 1
    h.CallScaler(3, "scaleout", "p", "LaunchNodes (x)", ""); // count 2: Number 3
    h.CallScaler(3, "scaleout", "p", "same", "");            // count 3
    h.CallScaler(2, "scaleout", "p", "fewer", "");           // count 4
    h.CallScaler(2, "scalein", "p", "clientremoved (y)", "pod-7"); // count 5: Number 2
    h.CallScaler(1, "other", "p", "unknown action", "");      // count 6
    EXPECT_EQ(h.GetScalerCallCount(), 6u);
    std::vector<ScalerRequest> requests;
    ASSERT_TRUE(waitUntil([&] { return (requests = scalerRequests(server)).size() >= 2; }));
    ASSERT_EQ(requests.size(), 2u);

    struct Expected {
        char const* action;
        int number;
        char const* reason;
        char const* podId; // null: no "PodId"
        unsigned count;
    };
    Expected const expected[] = {{"scaleout", 3, "LaunchNodes (x)", nullptr, 2},
                                 {"scalein", 2, "clientremoved (y)", "pod-7", 5}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].action);
        EXPECT_EQ(requests[i].headers["Content-Type"], "application/json");
        EXPECT_EQ(requests[i].headers["Accept"], "application/json");
        JSON::JIStream body;
        ASSERT_TRUE(body.Parse(requests[i].body.c_str())) << requests[i].body;
        EXPECT_EQ(body.ReadStringView("Action").ToString(), expected[i].action);
        EXPECT_EQ(body.ReadInteger("Number"), expected[i].number);
        EXPECT_EQ(body.ReadStringView("Pool").ToString(), "p");
        EXPECT_EQ(body.ReadStringView("Reason").ToString(), expected[i].reason);
        EXPECT_EQ(body.Exist("PodId"), expected[i].podId != nullptr);
        if (expected[i].podId) {
            EXPECT_EQ(body.ReadStringView("PodId").ToString(), expected[i].podId);
        }
        EXPECT_EQ(body.ReadUnsigned("Count"), expected[i].count);
        EXPECT_TRUE(std::regex_search(requests[i].body, std::regex(R"("Timestamp":\d+\.\d{6}[,}])")))
            << requests[i].body;
    }
}

TEST(ExternalScaler, AScalerOutOfReachIsPublishedAndTheComputeThreadGoesOn)
{
    TestListener silent; // accepts, never answers
    struct Case {
        char const* name;
        std::optional<std::string> host;
        std::optional<std::string> port;
        std::string reason;
    };
    Case const cases[] = {
        {"unset", std::nullopt, std::nullopt, "SC_SCALER_HOST and SC_SCALER_PORT must be set"},
        {"blanks", std::string("127.0.0.1 x"), std::string("80"), "the host holds blanks or control characters"},
        {"CR LF", std::string("127.0.0.1\r\nX: y"), std::string("80"), "the host holds blanks or control characters"},
        {"bad port", std::string("127.0.0.1"), std::string("99999"), "the port is not a number from 1 to 65535"},
        {"nothing listens", std::string("127.0.0.1"), std::to_string(TestListener().Port()), "no connection"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv host("SC_SCALER_HOST", c.host);
        ScopedEnv port("SC_SCALER_PORT", c.port);
        TempFolder folder;
        Fixture f(folder / "s.json", settingsText(R"("group":"G")", "", kProcessServices));
        f.hypervisor->CallScaler(1, "scaleout", "p", "r", "");
        std::string const head = "The hypervisor can't reach the external scaler at ";
        // Off the compute thread the error is published through the context at once.
        ASSERT_TRUE(waitUntil([&] { return f.SawPrefix(head); })) << c.name;
        for (std::string const& text : f.Published())
            if (text.rfind(head, 0) == 0) {
                EXPECT_NE(text.find(": " + c.reason), std::string::npos) << text;
                EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
            }
    }
    // A scaler that never answers holds the worker, not the caller.
    ScopedEnv host("SC_SCALER_HOST", std::string("127.0.0.1"));
    ScopedEnv port("SC_SCALER_PORT", std::to_string(silent.Port()));
    TempFolder folder;
    Fixture f(folder / "s.json", settingsText(R"("group":"G")", "", kProcessServices));
    auto const start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 3; ++i)
        f.hypervisor->CallScaler(i, "scaleout", "p", "r", "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Under the test harness a scale-out runs the harness script once per missing replica,
// each with its own pod; a scale-in sends nothing but lowers the count.
TEST(ExternalScaler, TheHarnessScriptStandsInForTheScaler)
{
    TempFolder folder;
    std::string const record = folder / "pods";
    folder.Write("launchMinAvailNodes.sh", "echo \"$1\" >> '" + record + "'\n");
    ScopedEnv script("PRW_ZNT_IN", folder.Path());
    ScopedEnv host("SC_SCALER_HOST", std::nullopt);
    Fixture f(folder / "s.json", settingsText(R"("group":"G")", "", kProcessServices), std::to_string(getpid()));
    ASSERT_TRUE(f.loaded);
    f.hypervisor->CallScaler(1, "scaleout", "p", "r", "");
    f.hypervisor->CallScaler(3, "scaleout", "p", "r", "");
    f.hypervisor->CallScaler(0, "scalein", "p", "r", "pod");
    std::vector<std::string> pods;
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(record);
        pods.clear();
        for (std::string line; std::getline(in, line);)
            pods.push_back(line);
        return pods.size() >= 3;
    }));
    EXPECT_EQ(pods.size(), 3u);
    for (std::string const& pod : pods)
        EXPECT_TRUE(std::regex_match(pod, std::regex("podId[0-9]+"))) << pod;
    EXPECT_EQ(std::set<std::string>(pods.begin(), pods.end()).size(), 3u);
    // Nothing was published: no scaler was asked.
    EXPECT_FALSE(f.SawPrefix("The hypervisor can't reach the external scaler"));
}

// Under process services the loop asks the scaler for each pool's missing available
// nodes instead of launching them; the next loop, with nothing changed, asks nothing.
TEST(ExternalScaler, TheLoopAsksForThePoolsMissingAvailableNodes)
{
    CloudPool cloud;
    HttpTestServer const& server = cloud.scaler.server;
    Fixture& f = cloud.f;
    ASSERT_GT(server.Port(), 0);
    ASSERT_TRUE(f.loaded) << (f.Published().empty() ? "" : f.Published().front());
    Channel none;
    for (int i = 0; i < 2; ++i)
        f.hypervisor->OnText(0, Client::Internal(), StringView(R"({"_":"loop"})"), none);
    std::vector<ScalerRequest> requests;
    ASSERT_TRUE(waitUntil([&] { return !(requests = scalerRequests(server)).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    requests = scalerRequests(server);
    ASSERT_EQ(requests.size(), 1u);
    JSON::JIStream body;
    ASSERT_TRUE(body.Parse(requests[0].body.c_str()));
    EXPECT_EQ(body.ReadStringView("Action").ToString(), "scaleout");
    EXPECT_EQ(body.ReadInteger("Number"), 1);
    EXPECT_EQ(body.ReadStringView("Pool").ToString(), "p1");
    EXPECT_EQ(body.ReadStringView("Reason").ToString(),
              "LaunchNodes (minAvail=1, avail=0, nodes=0, pending=0, toLaunch=1)");
    EXPECT_EQ(f.hypervisor->GetScalerCallCount(), 2u);
}

// Under process services a selection that has to wait asks the scaler for the pool's
// wanted replicas instead of launching a node.
TEST(ExternalScaler, APendingSelectionAsksForTheWantedReplicas)
{
    CloudPool cloud;
    HttpTestServer const& server = cloud.scaler.server;
    Fixture& f = cloud.f;
    ASSERT_GT(server.Port(), 0);
    ASSERT_TRUE(f.loaded) << (f.Published().empty() ? "" : f.Published().front());
    Client requester(ClientId::From(0, 0), new PeerIPC(true));
    Channel none;
    f.hypervisor->OnText(0, requester, StringView(R"({"_":"createNode","pool":"asker"})"), none);
    f.hypervisor->OnText(0, requester, StringView(R"({"_":"id?","pool":"p1","uniqueId":1,"policy":0,"timeout":-1})"),
                         none);
    std::vector<ScalerRequest> requests;
    ASSERT_TRUE(waitUntil([&] { return !(requests = scalerRequests(server)).empty(); }))
        << (f.Published().empty() ? "" : f.Published().back());
    JSON::JIStream body;
    ASSERT_TRUE(body.Parse(requests[0].body.c_str()));
    EXPECT_EQ(body.ReadStringView("Action").ToString(), "scaleout");
    EXPECT_EQ(body.ReadStringView("Pool").ToString(), "p1");
    // Its one pending request and the one available node the pool misses.
    EXPECT_EQ(body.ReadInteger("Number"), 2) << requests[0].body;
    EXPECT_EQ(body.ReadStringView("Reason").ToString(),
              "selectpending (minAvail=1, avail=0, nodes=0, pending=1, toLaunch=1)");
}
