// On-demand creation of node processes by a hypervisor embedded in the benchmark: a
// requester of this process selects nodes of a provisioned pool that has no free node
// (one connection per node), so every selection launches a node process (this program
// again, in its worker role) that registers and is connected to the requester.
//
// Rows: the time from "id?" to a connected handle, one selection at a time (p50, p99 and
// mean over the iterations, each node kept busy so that the next finds none free); and
// node processes launched and connected per second when 200 selections arrive at once,
// against the fixed goal of 657 per second. No peer library does this work, so there is
// no side-by-side row. CPU is this process's (hypervisor and requester), per node.
#include "ZOKBenchSupport.h"
#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKStopOptions.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;

namespace {

constexpr char const* kRoleVariable = "ZOK_BENCH_CREATION_ROLE";
constexpr int kBurst = 200;
constexpr double kGoalNodesPerSecond = 657;
constexpr int kWaitMs = 120000;

class Worker : public Node {
public:
    Worker() : Node("bench.calc") {}
    Result OnText(StringView const& text, Channel& channel) override
    {
        return channel.AnswerText(Message(text.ToString()));
    }
};

// The node process the hypervisor launches: registers, serves, ends on SIGTERM or when
// its hypervisor stops it.
int runWorker()
{
    return bench::serveLaunchedNode([] { return std::make_unique<Worker>(); });
}

class Requester : public Node {
public:
    Requester() : Node("bench.requester") {}
};

// A handle's state has no blocking wait: it is looked at every pollUs.
template <class Done>
bool waitFor(Done const& done, int timeoutMs, int pollUs = 50)
{
    return bench::pollUntil(done, timeoutMs, pollUs);
}

// A hypervisor provisioning "bench.calc" with this program as its launcher, and a
// requester registered with it. Workers end with the rig.
class Rig {
public:
    Rig() : host_("127.0.0.1:-1")
    {
        settings_ = new HypervisorSettingsImpl();
        std::string const text =
            R"({"hypervisorSettingsVersion": 2, "network": {"onlyLocalConnection": true, "socketPort": 0},)"
            R"( "processProvisioning": {"strategy": "linearDistribution", "pools": [)"
            R"({"names": ["bench.calc"], "maxNumConnectionsPerNode": 1, "timeoutInSeconds": 600,)"
            R"( "launcher": {"executable": ")" +
            bench::selfPath() + R"(", "environment": {")" + kRoleVariable + R"(": "worker"}}}]}})";
        JSON::JIStream file;
        if (!file.Parse(StringView(text)) || !settings_->LoadFromStream(file, &host_))
            return;
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        int port = -1;
        if (!hypervisor_->IsUsable() || hypervisor_->Start(port) != 0)
            return;
        nodes_ = std::make_unique<ContextImpl>("127.0.0.1:" + std::to_string(port));
        NodeImpl& impl = *requester_.GetImpl();
        ready_ = !failed(impl.ExecuteAsync(*nodes_, &impl, nullptr)) &&
                 waitFor([&] { return impl.GetNodeId() >= 0; }, kWaitMs) &&
                 !failed(requester_.Connect("bench.calc", pool_));
    }
    ~Rig()
    {
        ids.clear();
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        for (int pid : host_.GetPids())
            kill(pid, SIGTERM);
        waitFor(
            [&] {
                for (int pid : host_.GetPids())
                    if (kill(pid, 0) == 0)
                        return false;
                return true;
            },
            30000, 10000);
        host_.Stop(true);
        requester_.Stop();
        requester_.GetImpl()->Join();
        hypervisor_.reset();
        settings_->Release();
    }

    bool Ready() const { return ready_; }
    // One more selection; its handle stays in ids.
    NodeId& Select()
    {
        ids.emplace_back();
        pool_.Select(ids.back(), Criterion());
        return ids.back();
    }
    static bool Connected(NodeId const& id) { return id.GetStatus() == kNodeIdConnected; }

    std::vector<NodeId> ids;

private:
    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    std::unique_ptr<ContextImpl> nodes_;
    Requester requester_;
    NodePool pool_;
    bool ready_ = false;
};

void BM_SelectToConnectedWithNoNode(benchmark::State& state)
{
    Rig rig;
    if (!rig.Ready()) {
        state.SkipWithError("the hypervisor or its requester did not start");
        return;
    }
    rig.ids.reserve(static_cast<size_t>(state.max_iterations));
    std::vector<double> ms;
    double const cpu0 = bench::processCpuSeconds();
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        NodeId& id = rig.Select();
        if (!waitFor([&] { return Rig::Connected(id); }, kWaitMs)) {
            state.SkipWithError("a selection was not connected");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double const cpu = bench::processCpuSeconds() - cpu0;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["mean_ms"] = sum / double(ms.size());
    state.counters["cpu_us_per_node"] = cpu * 1e6 / double(ms.size());
}
BENCHMARK(BM_SelectToConnectedWithNoNode)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BurstOf200Selections(benchmark::State& state)
{
    double nodesPerSecond = 0;
    double cpuPerNode = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        if (!rig->Ready()) {
            state.SkipWithError("the hypervisor or its requester did not start");
            return;
        }
        rig->ids.reserve(kBurst);
        state.ResumeTiming();
        double const cpu0 = bench::processCpuSeconds();
        auto const t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i)
            rig->Select();
        bool const all = waitFor(
            [&] { return std::all_of(rig->ids.begin(), rig->ids.end(), Rig::Connected); }, kWaitMs, 500);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpuPerNode = (bench::processCpuSeconds() - cpu0) * 1e6 / kBurst;
        state.PauseTiming();
        if (!all) {
            state.SkipWithError("not every selection was connected");
            return;
        }
        nodesPerSecond = kBurst / seconds;
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["nodes_per_s"] = nodesPerSecond;
    state.counters["goal_nodes_per_s"] = kGoalNodesPerSecond;
    state.counters["goal_met"] = nodesPerSecond > kGoalNodesPerSecond ? 1 : 0;
    state.counters["cpu_us_per_node"] = cpuPerNode;
}
BENCHMARK(BM_BurstOf200Selections)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (char const* role = std::getenv(kRoleVariable); role && std::string(role) == "worker")
        return runWorker();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
