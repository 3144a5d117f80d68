// Selections across a grid of hypervisors embedded in the benchmark, linked on loopback.
//
// Rows:
// - Select to a connected handle for an existing node, the node behind the requester's own
//   hypervisor ("local") or behind a linked one ("distant"): p50 and p99 over the
//   iterations, and the round-trip time of one request on the channel once connected. The
//   first iteration brokers the channel; the later ones are answered on it.
// - Creations per second on three linked hypervisors when 30 selections arrive at once,
//   naming no identifier ("named" 0) or each its own ("named" 1), which puts every
//   creation to the vote of the three. The node processes are this program again, in its
//   worker role, told their identifier by the launcher's options.
// No peer library does this work, so there is no side-by-side row.
#include "ZOKBenchSupport.h"
#include "ZOKChannel.h"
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
#include "ZOKNodeSettings.h"
#include "ZOKSendOptions.h"
#include "ZOKStopOptions.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

constexpr char const* kRoleVariable = "ZOK_BENCH_GRID_ROLE";
constexpr int kWaitMs = 60000;
constexpr int kBurst = 30;

class Echo : public Node {
public:
    explicit Echo(NodeSettings const& settings = NodeSettings()) : Node("bench.calc", settings) {}
    Result OnText(StringView const& text, Channel& channel) override { return channel.AnswerText(Message(text)); }
};

class Requester : public Node {
public:
    Requester() : Node("bench.requester") {}
    Result OnText(StringView const&, Channel&) override { return S_OK; }
};

// The node process a hypervisor launches ("-id" names the identifier it was created for):
// serves until SIGTERM or its hypervisor stops it.
int runWorker(int argc, char** argv)
{
    NodeSettings settings;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-id")
            settings.identifier = argv[i + 1];
    return bench::serveLaunchedNode([&] { return std::make_unique<Echo>(settings); });
}

// A hypervisor of this process on a free loopback port with the given pools.
class Member {
public:
    explicit Member(std::string const& pools) : host_("127.0.0.1:-1")
    {
        settings_ = new HypervisorSettingsImpl();
        std::string const text =
            R"({"hypervisorSettingsVersion": 2, "network": {"privateIP": "127.0.0.1", "socketPort": 0},)"
            R"( "processProvisioning": {"strategy": "linearDistribution", "pools": [)" +
            pools + "]}}";
        JSON::JIStream file;
        if (!file.Parse(StringView(text)) || !settings_->LoadFromStream(file, &host_))
            return;
        settings_->loopPeriodInSeconds = 0.2;
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        started_ = hypervisor_->IsUsable() && hypervisor_->Start(port) == 0;
    }
    ~Member()
    {
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        for (int pid : host_.GetPids())
            kill(pid, SIGTERM);
        bench::pollUntil(
            [&] {
                for (int pid : host_.GetPids())
                    if (kill(pid, 0) == 0)
                        return false;
                return true;
            },
            30000, 10000);
        host_.Stop(true);
        hypervisor_.reset();
        settings_->Release();
    }
    bool Started() const { return started_; }
    bool Link(Member const& other) { return hypervisor_->Link("127.0.0.1", other.port) == S_OK; }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port); }

    int port = -1;

private:
    ContextImpl host_;
    HypervisorSettingsImpl* settings_ = nullptr;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    bool started_ = false;
};

// A node of this process registered with a member; ended with the object.
template <class N>
class Registered {
public:
    explicit Registered(Member const& member) : context_(member.Url())
    {
        NodeImpl& impl = *node.GetImpl();
        ready_ = !failed(impl.ExecuteAsync(context_, &impl, nullptr)) &&
                 bench::pollUntil([&] { return impl.GetNodeId() >= 0; }, kWaitMs, 100);
    }
    ~Registered()
    {
        node.Stop();
        node.GetImpl()->Join();
    }
    bool Ready() const { return ready_; }

    N node;

private:
    ContextImpl context_;
    bool ready_ = false;
};

// This program in its worker role, registered with a member; ended with the object.
class Served {
public:
    explicit Served(Member const& member)
    {
        pid_ = fork();
        if (pid_ == 0) {
            setenv(kRoleVariable, "worker", 1);
            setenv("ZOK_HYPERVISOR_PORT", std::to_string(member.port).c_str(), 1);
            std::string const self = bench::selfPath();
            execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Served()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

bool connected(NodeId const& id) { return id.GetStatus() == kNodeIdConnected; }

void percentiles(benchmark::State& state, std::vector<double>& ms, char const* p50, char const* p99)
{
    std::sort(ms.begin(), ms.end());
    state.counters[p50] = ms[ms.size() / 2];
    state.counters[p99] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Requester on A; the served node on A (local) or on B, linked with A (distant).
void BM_SelectExistingNode(benchmark::State& state)
{
    bool const distant = state.range(0) != 0;
    Member a("");
    Member b("");
    if (!a.Started() || !b.Started() || !a.Link(b)) {
        state.SkipWithError("the hypervisors did not start or link");
        return;
    }
    // The served node is a process of its own, as a launched one would be.
    Served served(distant ? b : a);
    Registered<Requester> requester(a);
    NodePool pool;
    if (!served.Started() || !requester.Ready() || failed(requester.node.Connect("bench.calc", pool))) {
        state.SkipWithError("the nodes did not register");
        return;
    }
    std::vector<double> select;
    std::vector<double> rtt;
    std::vector<NodeId> kept;
    kept.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        NodeId id;
        auto const t0 = std::chrono::steady_clock::now();
        if (failed(pool.Select(id, Criterion())) || !bench::pollUntil([&] { return connected(id); }, kWaitMs, 20)) {
            state.SkipWithError("a selection was not connected");
            return;
        }
        auto const t1 = std::chrono::steady_clock::now();
        if (failed(requester.node.SendTextAndWait(id, Message("ping"),
                                                  SendOptions(kWaitMs, Interruption::none, TraceContext::none)))) {
            state.SkipWithError("the channel did not answer");
            return;
        }
        auto const t2 = std::chrono::steady_clock::now();
        select.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        rtt.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        kept.push_back(std::move(id));
    }
    percentiles(state, select, "p50_ms", "p99_ms");
    percentiles(state, rtt, "rtt_p50_us", "rtt_p99_us");
}
BENCHMARK(BM_SelectExistingNode)
    ->ArgName("distant")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Three linked hypervisors each provisioning "bench.calc"; a burst of selections from a
// requester on the first.
void BM_CreationsOnThreeHypervisors(benchmark::State& state)
{
    bool const named = state.range(0) != 0;
    std::string const pool = R"({"names": ["bench.calc"], "maxNumConnectionsPerNode": 1, "timeoutInSeconds": 600,)"
                             R"( "launcher": {"executable": ")" +
                             bench::selfPath() + R"( <ZOK_OPTIONS>", "environment": {")" + kRoleVariable +
                             R"(": "worker"}}})";
    double perSecond = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = std::vector<std::unique_ptr<Member>>();
        for (int i = 0; i < 3; ++i)
            grid.push_back(std::make_unique<Member>(pool));
        bool linked = grid[0]->Started() && grid[1]->Started() && grid[2]->Started() && grid[0]->Link(*grid[1]) &&
                      grid[0]->Link(*grid[2]) && grid[1]->Link(*grid[2]);
        auto requester = std::make_unique<Registered<Requester>>(*grid[0]);
        NodePool calc;
        if (!linked || !requester->Ready() || failed(requester->node.Connect("bench.calc", calc))) {
            state.SkipWithError("the grid did not form");
            return;
        }
        std::vector<NodeId> ids(kBurst);
        state.ResumeTiming();
        auto const t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < ids.size(); ++i)
            calc.Select(ids[i], named ? Criterion::Identifier(("n" + std::to_string(i)).c_str()) : Criterion());
        bool const all =
            bench::pollUntil([&] { return std::all_of(ids.begin(), ids.end(), connected); }, kWaitMs, 500);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (!all) {
            state.SkipWithError("not every selection was connected");
            return;
        }
        perSecond = kBurst / seconds;
        ids.clear();
        requester.reset();
        grid.clear();
        state.ResumeTiming();
    }
    state.counters["creations_per_s"] = perSecond;
}
BENCHMARK(BM_CreationsOnThreeHypervisors)
    ->ArgName("named")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (char const* role = std::getenv(kRoleVariable); role && std::string(role) == "worker")
        return runWorker(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
