// Two nodes of one process over the in-process channel: request/answer round trips with
// SendTextAndWait at 16 B and 1 KiB beside libzmq REQ/REP over inproc, and balanced
// requests over four workers beside libzmq DEALER to four REP workers, four under way.
//
// Both sides do the same work: each message carries a new payload that its receiver
// reads, each side waits on its own blocking call, and the rows alternate. Besides the
// rate, each row reports the CPU time of the whole process per message (getrusage).
#include "ZOKBenchSupport.h"
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKMessage.h"
#include "ZOKMessageBalancer.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKNodesLauncher.h"
#include "ZOKSendOptions.h"
#include "ZOKUrlInfos.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef BRANNOCK_BENCH_ZMQ
#include <zmq.h>
#endif

using namespace ZOK;

namespace {

constexpr int kWorkers = 4;

// The consumer's reading of a payload.
unsigned readAll(char const* data, size_t size)
{
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += static_cast<unsigned char>(data[i]);
    return sum;
}

std::atomic<unsigned> sink{0};

// Answers each request with a new payload of the size it received.
class Worker : public Node {
public:
    explicit Worker(NodeSettings const& settings) : Node("bench.calc", settings) {}
    Result OnText(StringView const& text, Channel& channel) override
    {
        sink.fetch_add(readAll(text.Data(), text.Size()), std::memory_order_relaxed);
        return channel.AnswerText(Message(std::string(text.Size(), 'r')));
    }
};

// Reads every answer it gets.
class Front : public Node {
public:
    Front() : Node("bench.front") {}
    Result OnText(StringView const& text, Channel&) override
    {
        sink.fetch_add(readAll(text.Data(), text.Size()), std::memory_order_relaxed);
        return S_OK;
    }
};

// A front and workers launched without hypervisor, the front connected to each worker
// by its in-process URL; the connections join the front's pool "bench.calc".
struct Nodes {
    explicit Nodes(int workers)
    {
        NodeSettings settings;
        settings.SetConnectionType(ConnectionType::InProcess);
        front = new Front;
        ok = launcher.Launch(*front);
        for (int i = 0; ok && i < workers; ++i) {
            auto* worker = new Worker(settings);
            ok = launcher.Launch(*worker);
            if (!ok)
                break;
            NodeId id;
            ok = succeeded(front->GetImpl()->ConnectNode(worker->GetImpl()->GetUrl(kConnectionCtx), id));
            for (int wait = 0; ok && id.GetStatus() != kNodeIdConnected && wait < 5000; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ok = ok && id.GetStatus() == kNodeIdConnected;
            ids.push_back(id);
        }
        ok = ok && succeeded(front->Connect("bench.calc", pool));
        for (NodeId const& id : ids) {
            Client client = getImpl(id)->GetClient();
            if (ok)
                getImpl(pool)->Add(client);
        }
    }

    Context context{std::make_shared<NoHypervisorContextImpl>()};
    NodesLauncher launcher{context};
    Front* front = nullptr;
    std::vector<NodeId> ids;
    NodePool pool;
    bool ok = false;
};

void BM_Brannock_RoundTrip(benchmark::State& state)
{
    Nodes nodes(1);
    if (!nodes.ok) {
        state.SkipWithError("nodes not connected");
        return;
    }
    size_t const size = size_t(state.range(0));
    SendOptions const options(-1, Interruption::none, TraceContext::none);
    int64_t messages = 0;
    bench::Meter const cpu;
    for (auto _ : state) {
        if (nodes.front->SendTextAndWait(nodes.ids[0], Message(std::string(size, 'p')), options) != S_OK) {
            state.SkipWithError("request failed");
            break;
        }
        ++messages;
    }
    cpu.Report(state, messages);
}

// Each iteration sends a batch and waits for all its answers.
constexpr int kBatch = 256;

void BM_Brannock_Balanced(benchmark::State& state)
{
    Nodes nodes(kWorkers);
    MessageBalancer balancer;
    if (!nodes.ok || failed(nodes.pool.CreateMessageBalancer(balancer))) {
        state.SkipWithError("nodes not connected");
        return;
    }
    size_t const size = size_t(state.range(0));
    int64_t messages = 0;
    bench::Meter const cpu;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            balancer.SendText(Message(std::string(size, 'p')), SendOptions());
        if (balancer.WaitAll() != S_OK) {
            state.SkipWithError("batch failed");
            break;
        }
        messages += kBatch;
    }
    cpu.Report(state, messages);
}

#ifdef BRANNOCK_BENCH_ZMQ

// A REP worker: reads each request and answers with a new payload of its size.
void repLoop(void* rep)
{
    for (;;) {
        zmq_msg_t request;
        zmq_msg_init(&request);
        if (zmq_msg_recv(&request, rep, 0) < 0) {
            zmq_msg_close(&request);
            break;
        }
        size_t const size = zmq_msg_size(&request);
        sink.fetch_add(readAll(static_cast<char const*>(zmq_msg_data(&request)), size), std::memory_order_relaxed);
        zmq_msg_close(&request);
        std::string answer(size, 'r');
        if (zmq_send(rep, answer.data(), answer.size(), 0) < 0)
            break;
    }
    zmq_close(rep);
}

struct ZmqWorkers {
    ZmqWorkers(int count, int frontType, char const* endpoint) : context(zmq_ctx_new())
    {
        for (int i = 0; i < count; ++i) {
            void* rep = zmq_socket(context, ZMQ_REP);
            std::string const name = std::string(endpoint) + std::to_string(i);
            zmq_bind(rep, name.c_str());
            threads.emplace_back(repLoop, rep);
        }
        front = zmq_socket(context, frontType);
        for (int i = 0; i < count; ++i)
            zmq_connect(front, (std::string(endpoint) + std::to_string(i)).c_str());
    }
    ~ZmqWorkers()
    {
        zmq_close(front);
        zmq_ctx_shutdown(context);
        for (std::thread& t : threads)
            t.join();
        zmq_ctx_term(context);
    }
    // Reads one answer (after the empty delimiter frame a DEALER sees).
    void ReadAnswer(bool dealer)
    {
        zmq_msg_t answer;
        zmq_msg_init(&answer);
        if (dealer) {
            zmq_msg_recv(&answer, front, 0);
            zmq_msg_close(&answer);
            zmq_msg_init(&answer);
        }
        zmq_msg_recv(&answer, front, 0);
        sink.fetch_add(readAll(static_cast<char const*>(zmq_msg_data(&answer)), zmq_msg_size(&answer)),
                       std::memory_order_relaxed);
        zmq_msg_close(&answer);
    }

    void* context;
    void* front = nullptr;
    std::vector<std::thread> threads;
};

void BM_Zmq_RoundTrip(benchmark::State& state)
{
    ZmqWorkers workers(1, ZMQ_REQ, "inproc://bench.rr");
    size_t const size = size_t(state.range(0));
    int64_t messages = 0;
    bench::Meter const cpu;
    for (auto _ : state) {
        std::string request(size, 'p');
        zmq_send(workers.front, request.data(), request.size(), 0);
        workers.ReadAnswer(false);
        ++messages;
    }
    cpu.Report(state, messages);
}

// DEALER spreads round robin over the four REP workers; at most one request per worker
// is under way, as with the balancer.
void BM_Zmq_Balanced(benchmark::State& state)
{
    ZmqWorkers workers(kWorkers, ZMQ_DEALER, "inproc://bench.bal");
    size_t const size = size_t(state.range(0));
    int64_t messages = 0;
    bench::Meter const cpu;
    auto send = [&] {
        std::string request(size, 'p');
        zmq_send(workers.front, "", 0, ZMQ_SNDMORE);
        zmq_send(workers.front, request.data(), request.size(), 0);
    };
    for (auto _ : state) {
        int sent = 0;
        int received = 0;
        for (; sent < kWorkers; ++sent)
            send();
        while (received < kBatch) {
            workers.ReadAnswer(true);
            ++received;
            if (sent < kBatch) {
                send();
                ++sent;
            }
        }
        messages += kBatch;
    }
    cpu.Report(state, messages);
}

#endif

// Rows alternate: each size measures the system, then its peer.
void registerRows()
{
    for (int size : {16, 1024}) {
        benchmark::RegisterBenchmark("BM_Brannock_RoundTrip", BM_Brannock_RoundTrip)->Arg(size)->UseRealTime();
#ifdef BRANNOCK_BENCH_ZMQ
        benchmark::RegisterBenchmark("BM_Zmq_RoundTrip", BM_Zmq_RoundTrip)->Arg(size)->UseRealTime();
#endif
    }
    for (int size : {16, 1024}) {
        benchmark::RegisterBenchmark("BM_Brannock_Balanced", BM_Brannock_Balanced)->Arg(size)->UseRealTime();
#ifdef BRANNOCK_BENCH_ZMQ
        benchmark::RegisterBenchmark("BM_Zmq_Balanced", BM_Zmq_Balanced)->Arg(size)->UseRealTime();
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerRows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
