// 200 web-socket clients of a ZOKHypervisor process validate their tickets at once, the
// test CAS server answering each after 100 ms, directly and through the authentication
// sub-process; meanwhile a healthy node asks "revision" in a loop.
//
// Rows: the time until every client is granted (each client's "revision", sent after its
// ticket and held until the grant, has been answered), against the goal of 5 s; and the
// healthy node's longest and median round trip meanwhile, against the goal of 100 ms.
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

constexpr int kClients = 200;
constexpr char const* kRevision = R"({"_":"revision"})";
constexpr char const* kSuccess =
    R"(<cas:serviceResponse xmlns:cas='http://www.yale.edu/tp/cas'><cas:authenticationSuccess>)"
    R"(<cas:user>alice</cas:user></cas:authenticationSuccess></cas:serviceResponse>)";

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Argument 0 validates directly, 1 through the sub-process. The hypervisor is started once,
// outside the measured loop, and all connections are set up before the clock starts.
void BM_AuthenticationBurst(benchmark::State& state)
{
    bool const subProcess = state.range(0) != 0;
    std::string const& program = kHypervisorProgram;
    // Puts the hypervisor's own folder first on the PATH, so programs beside it are found by name
    // before others. This must precede the start, since a child process takes its environment
    // then.
    std::string const path = program.substr(0, program.rfind('/')) + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    // Values inherited from the calling shell would otherwise reach the hypervisor and could
    // change the run.
    unsetenv("ZOK_HYPERVISOR_PORT");
    unsetenv("MKZNT_PID");
    HttpTestServer cas;
    TempFolder folder;
    // Chosen in advance because the settings file must name it and the clients connect to it; the
    // plain socket port is left at 0 and asked of the running hypervisor later.
    int const webPort = freePort();
    std::string const settings = folder.Write(
        "bench.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0,)"
                      R"("webSocketPort":)" + std::to_string(webPort) + R"(},"authentication":{"keyfortURL":")" +
                          cas.CasUrl() + R"(","timeoutInSeconds":30,"useSubProcess":)" +
                          (subProcess ? "true" : "false") + "}}");
    StartedHypervisor hypervisor({program, "start", settings, "-listenOnWebSocket"});
    if (!hypervisor.Ok()) {
        state.SkipWithError("the hypervisor did not start");
        return;
    }
    for (auto _ : state) {
        std::string body;
        // The XML goes inside a JSON string, where a bare double quote would end the text.
        // kSuccess as written has only single quotes, so it passes unchanged.
        for (char c : std::string(kSuccess))
            body += c == '"' ? std::string("\\\"") : std::string(1, c);
        // One answer per client, queued before any ticket is sent. Taken one after another, 200
        // answers of 100 ms would need 20 s, so the 5 s goal requires at least four validations at
        // a time.
        for (int i = 0; i < kClients; ++i)
            cas.Script(R"({"path":"/kf/proxyValidate","delayMs":100,"body":")" + body + R"("})");
        std::vector<std::unique_ptr<HypervisorTool>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<HypervisorTool>(webPort));
            clients.back()->Upgrade();
            // The unusual revision number serves as a marker: finding it in a client's later
            // answer is what counts that client as granted.
            clients.back()->Ask(R"({"_":"createNode","pool":"bench.web","revision":427250623})");
        }
        std::atomic<bool> done{false};
        // Not locked: only the healthy thread writes it, and it is read here only after the join.
        std::vector<double> trips;
        std::thread healthy([&] {
            HypervisorTool tool(hypervisor.Port());
            while (!done.load()) {
                auto const sent = Clock::now();
                if (tool.Ask(kRevision).empty())
                    break;
                trips.push_back(ms(Clock::now() - sent));
            }
        });
        auto const start = Clock::now();
        for (int i = 0; i < kClients; ++i) {
            clients[i]->Say(R"({"_":"proxyValidate","serviceURL":"https://app.example","serviceTicket":"ST-)" +
                            std::to_string(i) + R"(-cas"})");
            clients[i]->Say(kRevision);
        }
        int granted = 0;
        // Reading in order does not distort the total, because answers to later clients wait in
        // their connections meanwhile. A client without the marker adds nothing, so all_granted_ms
        // is meaningful only when granted equals kClients.
        for (auto& client : clients)
            granted += client->ReadText(30000).find("427250623") != std::string::npos;
        double const allGranted = ms(Clock::now() - start);
        done.store(true);
        healthy.join();
        std::sort(trips.begin(), trips.end());
        // The library takes seconds: 5000 ms is passed as 5.
        state.SetIterationTime(allGranted / 1000);
        state.counters["granted"] = granted;
        state.counters["all_granted_ms"] = allGranted;
        state.counters["goal_ms"] = 5000;
        // -1 marks a run in which the healthy node completed no round trip. Otherwise the sorted
        // list gives the longest at its end and the median at half its size: of 101 trips, index
        // 50.
        state.counters["healthy_max_ms"] = trips.empty() ? -1 : trips.back();
        state.counters["healthy_p50_ms"] = trips.empty() ? -1 : trips[trips.size() / 2];
        state.counters["healthy_goal_ms"] = 100;
    }
    // Stops the hypervisor while the CAS server and the settings folder still exist, as both are
    // destroyed on return.
    run({program, "stop", std::to_string(hypervisor.Port())}, nullptr, 40000);
    hypervisor.Get().Wait(20000);
}

// Manual time makes the row show the burst alone, without the scripting and connecting done in the
// same iteration.
BENCHMARK(BM_AuthenticationBurst)->ArgName("subProcess")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
