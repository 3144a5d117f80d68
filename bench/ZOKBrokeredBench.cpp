// Two node processes joined by a hypervisor, as a program of nodes runs: the hypervisor
// and a requester node in this process, a worker node in a peer process (this program
// again, started with --peer). The requester selects the worker's pool, the hypervisor
// brokers the channel its rules pick (shared memory between processes of one host, a
// socket for a containerized worker), and the rows measure:
//   - request/answer round trips of 16 B and 1 KiB, beside libzmq REQ/REP over ipc
//     (against shared memory) and over tcp (against the socket), rows alternated;
//   - the time from Select to a connected handle, for a requester node that has just
//     registered (its registration not counted);
//   - the registration of 200 nodes that connect at once.
//
// Both libraries do the same work on a round trip: a new payload per message, every
// byte read by its receiver, each side waiting on its own blocking call. Each row also
// reports the CPU time of both processes per message (getrusage, the peer's through its
// socket pair).
#include "ZOKBenchSupport.h"

#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodeSettings.h"
#include "ZOKStopOptions.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr int kRegistered = 200;
constexpr int kSelections = 200;
constexpr int kWaitMs = 20000;

using Clock = std::chrono::steady_clock;

// Every row's worker has a pool of its own, so that a row never selects the worker of an
// earlier row while the hypervisor is still removing it.
std::string nextPool()
{
    static int rows = 0;
    return "bench.calc." + std::to_string(++rows);
}

template <class Done>
bool waitFor(Done const& done)
{
    return pollUntil(done, kWaitMs, 200);
}

bool registered(Node& node) { return node.GetImpl()->GetNodeId() >= 0; }

// The hypervisor of every row, embedded in this process on a free loopback port.
class Hypervisor {
public:
    Hypervisor() : host_("127.0.0.1:-1"), settings_(new HypervisorSettingsImpl())
    {
        settings_->socketRange = "45000-45999";
        settings_->webSocketRange = "46000-46999";
        settings_->SetOnlyLocalConnection();
        embedded_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        if (!embedded_->IsUsable() || embedded_->Start(port_) != 0)
            port_ = -1;
    }
    ~Hypervisor()
    {
        embedded_->Stop(StopOptions());
        embedded_.reset();
        settings_->Release();
    }
    int Port() const { return port_; }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> embedded_;
    int port_ = -1;
};

Hypervisor& hypervisor()
{
    static Hypervisor instance;
    return instance;
}

// Answers each request with a new payload of its size, having read every byte.
class Worker : public Node {
public:
    Worker(std::string const& pool, NodeSettings const& settings) : Node(pool.c_str(), settings) {}
    Result OnBinary(Binary const& payload, Channel& channel) override
    {
        sum_ += checksum(payload.GetData(), size_t(payload.GetSize()));
        return channel.AnswerBinary(freshBinary(size_t(payload.GetSize()), ++answers_));
    }

private:
    uint64_t sum_ = 0;
    uint64_t answers_ = 0;
};

// Reads every answer; keeps the texts the hypervisor answers.
class Requester : public Node {
public:
    explicit Requester(char const* pool = "bench.front") : Node(pool) {}
    Result OnBinary(Binary const& payload, Channel&) override
    {
        sum.store(sum.load(std::memory_order_relaxed) + checksum(payload.GetData(), size_t(payload.GetSize())),
                  std::memory_order_relaxed);
        return S_OK;
    }
    Result OnText(StringView const& text, Channel&) override
    {
        std::lock_guard lock(mutex);
        texts.push_back(text.ToString());
        return S_OK;
    }
    std::atomic<uint64_t> sum{0};
    std::mutex mutex;
    std::vector<std::string> texts;
};

// Starts a node of this process in context; false when it did not register in time.
bool launch(ContextImpl& context, Node& node)
{
    NodeImpl& impl = *node.GetImpl();
    return succeeded(impl.ExecuteAsync(context, &impl, nullptr)) && waitFor([&] { return registered(node); });
}

void finish(Node& node)
{
    node.Stop();
    node.GetImpl()->Join();
}

// The peer process: a worker of pool, registered with the hypervisor on port; it says
// "r" once registered, then serves its usage until the row closes the pair.
int workerPeer(int fd, int port, std::string const& pool, bool socket)
{
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    NodeSettings settings;
    if (socket)
        settings.SetContainerized();
    Worker worker(pool, settings);
    if (!launch(context, worker))
        return 1;
    if (writeExact(fd, "r", 1))
        serveUsage(fd);
    finish(worker);
    return 0;
}

// A worker process of a pool of its own, and the channel kind its rows ask for.
struct WorkerProcess {
    explicit WorkerProcess(bool socket)
        : pool(nextPool()),
          peer({"worker", std::to_string(hypervisor().Port()), pool, socket ? "socket" : "shm"})
    {
        char ready = 0;
        ok = hypervisor().Port() > 0 && peer.Ready(&ready, 1) && ready == 'r';
    }
    std::string pool;
    PeerProcess peer;
    bool ok = false;
};

// The kind of the requester's channels as the hypervisor's graph names them.
bool graphShows(Requester& requester, char const* kind)
{
    NodeImpl& impl = *requester.GetImpl();
    NodeId const hypervisorId(impl.GetEngine(), impl.GetHypervisor());
    if (failed(requester.SendTextAndWaitWithTimeout(hypervisorId, Message(R"({"_":"graph"})"), kWaitMs)))
        return false;
    std::lock_guard lock(requester.mutex);
    return !requester.texts.empty() &&
           requester.texts.back().find(std::string(R"("type":")") + kind + "\"") != std::string::npos;
}

char const* kindName(bool socket) { return socket ? "socket" : "shared memory"; }

// A requester of this process joined to a worker process by the hypervisor.
struct Brokered {
    explicit Brokered(bool socket) : worker(socket), context(hypervisor().Url())
    {
        if (!worker.ok || !launch(context, requester) || failed(requester.Connect(worker.pool.c_str(), pool)) ||
            failed(pool.Select(id, Criterion())))
            return;
        // The channel must be of the kind the row is named after.
        ok = waitFor([&] { return id.GetStatus() == kNodeIdConnected; }) && graphShows(requester, kindName(socket));
    }
    ~Brokered() { finish(requester); }

    WorkerProcess worker;
    ContextImpl context;
    Requester requester;
    NodePool pool;
    NodeId id;
    bool ok = false;
};

void brannockRoundTripRow(benchmark::State& state, bool socket)
{
    Brokered brokered(socket);
    if (!brokered.ok)
        return state.SkipWithError("no brokered channel");
    size_t const size = size_t(state.range(0));
    SendOptions const wait(-1, Interruption::none, TraceContext::none);
    uint64_t seq = 0;
    Meter meter;
    for (auto _ : state) {
        if (brokered.requester.SendBinaryAndWait(brokered.id, freshBinary(size, ++seq), wait) != S_OK) {
            state.SkipWithError("request failed");
            return;
        }
    }
    meter.Report(state, int64_t(seq));
    state.SetBytesProcessed(int64_t(seq * size * 2));
}

// Select to connected, for a requester that has just registered: the hypervisor answers
// "id!" and brokers the channel (the worker listens already after the first).
void selectRow(benchmark::State& state, bool socket)
{
    WorkerProcess worker(socket);
    if (!worker.ok)
        return state.SkipWithError("no worker");
    ContextImpl context(hypervisor().Url());
    std::vector<double> times;
    for (auto _ : state) {
        Requester requester;
        NodePool pool;
        NodeId id;
        if (!launch(context, requester) || failed(requester.Connect(worker.pool.c_str(), pool)))
            return state.SkipWithError("no requester");
        std::mutex mutex;
        std::condition_variable changed;
        Clock::time_point connected{};
        id.OnStatusChange([&](NodeId const& which, StringView const&) {
            if (which.GetStatus() != kNodeIdConnected)
                return;
            std::lock_guard lock(mutex);
            connected = Clock::now();
            changed.notify_all();
        });
        auto const start = Clock::now();
        if (failed(pool.Select(id, Criterion())))
            return state.SkipWithError("select failed");
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return connected != Clock::time_point{}; }))
            return state.SkipWithError("never connected");
        double const seconds = std::chrono::duration<double>(connected - start).count();
        lock.unlock();
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1e6);
        id.UnregisterOnStatusChange();
        finish(requester);
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
}

// kRegistered nodes started at once, each from a thread of its own; the time until the
// hypervisor has given each its number.
void registrationRow(benchmark::State& state)
{
    if (hypervisor().Port() <= 0)
        return state.SkipWithError("no hypervisor");
    ContextImpl context(hypervisor().Url());
    std::string const pool = nextPool();
    int64_t nodes = 0;
    double cpuUs = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Requester>> all;
        for (int i = 0; i < kRegistered; ++i)
            all.push_back(std::make_unique<Requester>(pool.c_str()));
        std::latch go(1);
        std::vector<std::thread> starters;
        for (auto& node : all)
            starters.emplace_back([&go, &context, n = node.get()] {
                go.wait();
                NodeImpl& impl = *n->GetImpl();
                impl.ExecuteAsync(context, &impl, nullptr);
            });
        Meter const meter;
        auto const start = Clock::now();
        go.count_down();
        bool const all_registered = waitFor([&] {
            return std::all_of(all.begin(), all.end(), [](auto const& node) { return registered(*node); });
        });
        double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpuUs += meter.CpuUs();
        for (std::thread& t : starters)
            t.join();
        for (auto& node : all)
            finish(*node);
        if (!all_registered)
            return state.SkipWithError("not every node registered");
        state.SetIterationTime(seconds);
        nodes += kRegistered;
    }
    state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_node"] = nodes ? cpuUs / double(nodes) : 0;
}

#ifdef BRANNOCK_BENCH_ZMQ

void zmqRoundTripRow(benchmark::State& state, bool tcp)
{
    ZmqPeerLink link(true, tcp ? std::string("tcp://127.0.0.1:*")
                               : "ipc:///tmp/zok-brokered-" + std::to_string(getpid()) + ".ipc");
    if (!link.ok)
        return state.SkipWithError("no endpoint");
    zmqRoundTrip(state, link.socket);
}

#endif

int peerMain(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int const fd = std::atoi(argv[2]);
    std::string const kind = argv[3];
    if (kind == "worker" && argc > 6)
        return workerPeer(fd, std::atoi(argv[4]), argv[5], std::strcmp(argv[6], "socket") == 0);
#ifdef BRANNOCK_BENCH_ZMQ
    if ((kind == "echo" || kind == "sink") && argc > 4)
        return zmqPeer(fd, kind == "echo", argv[4]);
#endif
    return 2;
}

// Rows time themselves (manual) or by the wall clock.
template <class Row>
benchmark::internal::Benchmark* add(std::string const& name, Row row, bool manual = false)
{
    auto* b = benchmark::RegisterBenchmark(name.c_str(), row)->Unit(benchmark::kMicrosecond);
    return manual ? b->UseManualTime() : b->UseRealTime();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0)
        return peerMain(argc, argv);
    for (bool socket : {false, true}) {
        char const* ours = socket ? "Brannock/RoundTrip/socket" : "Brannock/RoundTrip/shm";
        for (int size : {16, 1024}) {
            add(ours, [socket](benchmark::State& s) { brannockRoundTripRow(s, socket); })->Arg(size);
#ifdef BRANNOCK_BENCH_ZMQ
            add(socket ? "libzmq/RoundTrip/tcp" : "libzmq/RoundTrip/ipc",
                [socket](benchmark::State& s) { zmqRoundTripRow(s, socket); })
                ->Arg(size);
#endif
        }
    }
    for (bool socket : {false, true})
        add(socket ? "Brannock/SelectToConnected/socket" : "Brannock/SelectToConnected/shm",
            [socket](benchmark::State& s) { selectRow(s, socket); }, true)
            ->Iterations(kSelections);
    add("Brannock/Register200", registrationRow, true)->Iterations(5);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
