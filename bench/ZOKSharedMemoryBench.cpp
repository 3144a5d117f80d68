// Two processes over one shared-memory channel, against libzmq over ipc when it is
// there: one-way messages per second (a batch, then one synchronising round trip)
// and request/answer round trips, for 64 B, 4 KiB and 1 MiB payloads.
#include "ZOKBinary.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKSharedMemory.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#ifdef BRANNOCK_BENCH_ZMQ
#include <zmq.h>
#endif

namespace {

using namespace ZOK;

uint64_t const kHeader = toHeader(true);
size_t const kHeaderBytes = size_t(Header::size(kHeader));

// Control messages by payload size: 0 asks for an empty answer, 1 ends the peer.
constexpr size_t kSync = 0;
constexpr size_t kQuit = 1;

int batchFor(size_t size) { return size >= (1 << 20) ? 16 : 256; }

Binary payloadOf(size_t size)
{
    char* data = allocateArrayChar(size ? size : 1);
    std::memset(data, 0x5A, size);
    return Binary(data, size, deallocateArrayChar);
}

pid_t forkPeer(int (*body)(void*), void* argument)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body(argument));
    return pid;
}

void reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
}

// Shared memory.

struct LastMessage : IShm::Sink {
    void OnMessage(char* body, size_t length) override
    {
        deallocateArrayChar(body);
        payload = length - kHeaderBytes;
        ++count;
    }
    void OnPartial() override {}
    size_t payload = 0;
    uint64_t count = 0;
};

void shmSend(Shm& shm, Binary const& payload)
{
    Output output(kHeader, payload, nullptr);
    while (!shm.Send(output)) {
    }
}

// The size of the next message's payload.
size_t shmReceive(Shm& shm, LastMessage& sink)
{
    uint64_t before = sink.count;
    while (sink.count == before)
        if (shm.GetReader().Read(sink))
            std::abort();
    return sink.payload;
}

struct ShmPeerArgs {
    unsigned int key;
    bool echo;
};

int shmPeer(void* argument)
{
    auto* args = static_cast<ShmPeerArgs*>(argument);
    Shm* shm = Shm::Open(&args->key);
    if (!shm)
        return 1;
    LastMessage sink;
    Binary empty;
    std::map<size_t, Binary> answers;
    for (;;) {
        size_t size = shmReceive(*shm, sink);
        if (size == kQuit)
            break;
        if (size == kSync) {
            shmSend(*shm, empty);
        } else if (args->echo) {
            auto found = answers.find(size);
            if (found == answers.end())
                found = answers.emplace(size, payloadOf(size)).first;
            shmSend(*shm, found->second);
        }
    }
    delete shm;
    return 0;
}

void runShm(benchmark::State& state, bool roundTrip)
{
    size_t size = size_t(state.range(0));
    ShmPeerArgs args{0, roundTrip};
    Shm* shm = Shm::Create(args.key);
    if (!shm) {
        state.SkipWithError("no shared-memory channel");
        return;
    }
    pid_t peer = forkPeer(shmPeer, &args);
    Binary payload = payloadOf(size);
    Binary empty;
    Binary quit = payloadOf(kQuit);
    LastMessage sink;
    int batch = roundTrip ? 1 : batchFor(size);
    for (auto _ : state) {
        if (roundTrip) {
            shmSend(*shm, payload);
            shmReceive(*shm, sink);
        } else {
            for (int i = 0; i < batch; ++i)
                shmSend(*shm, payload);
            shmSend(*shm, empty);
            shmReceive(*shm, sink);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(size));
    shmSend(*shm, quit);
    reap(peer);
    delete shm;
}

void BM_ShmOneWay(benchmark::State& state) { runShm(state, false); }
void BM_ShmRoundTrip(benchmark::State& state) { runShm(state, true); }

#ifdef BRANNOCK_BENCH_ZMQ

std::string zmqEndpoint() { return "ipc:///tmp/zok-bench-" + std::to_string(getpid()) + ".ipc"; }

size_t zmqReceive(void* socket, zmq_msg_t& message)
{
    if (zmq_msg_recv(&message, socket, 0) < 0)
        std::abort();
    return zmq_msg_size(&message);
}

struct ZmqPeerArgs {
    std::string endpoint;
    bool echo;
};

int zmqPeer(void* argument)
{
    auto* args = static_cast<ZmqPeerArgs*>(argument);
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PAIR);
    if (zmq_connect(socket, args->endpoint.c_str()) != 0)
        return 1;
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (;;) {
        size_t size = zmqReceive(socket, message);
        if (size == kQuit)
            break;
        if (size == kSync)
            zmq_send(socket, "", 0, 0);
        else if (args->echo)
            zmq_msg_send(&message, socket, 0);
    }
    zmq_msg_close(&message);
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

void runZmq(benchmark::State& state, bool roundTrip)
{
    size_t size = size_t(state.range(0));
    ZmqPeerArgs args{zmqEndpoint(), roundTrip};
    pid_t peer = forkPeer(zmqPeer, &args);
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PAIR);
    if (zmq_bind(socket, args.endpoint.c_str()) != 0) {
        state.SkipWithError("no ipc endpoint");
        kill(peer, SIGKILL);
        reap(peer);
        return;
    }
    std::string payload(size, 'Z');
    zmq_msg_t message;
    zmq_msg_init(&message);
    int batch = roundTrip ? 1 : batchFor(size);
    for (auto _ : state) {
        if (roundTrip) {
            zmq_send(socket, payload.data(), size, 0);
            zmqReceive(socket, message);
        } else {
            for (int i = 0; i < batch; ++i)
                zmq_send(socket, payload.data(), size, 0);
            zmq_send(socket, "", 0, 0);
            zmqReceive(socket, message);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * batch);
    state.SetBytesProcessed(int64_t(state.iterations()) * batch * int64_t(size));
    zmq_send(socket, "q", kQuit, 0);
    reap(peer);
    zmq_msg_close(&message);
    zmq_close(socket);
    zmq_ctx_term(context);
    std::remove(args.endpoint.substr(6).c_str());
}

void BM_ZmqOneWay(benchmark::State& state) { runZmq(state, false); }
void BM_ZmqRoundTrip(benchmark::State& state) { runZmq(state, true); }

#endif

#define SIZES Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime()

BENCHMARK(BM_ShmOneWay)->SIZES;
#ifdef BRANNOCK_BENCH_ZMQ
BENCHMARK(BM_ZmqOneWay)->SIZES;
#endif
BENCHMARK(BM_ShmRoundTrip)->SIZES;
#ifdef BRANNOCK_BENCH_ZMQ
BENCHMARK(BM_ZmqRoundTrip)->SIZES;
#endif

// Prints, after the usual table, how the channel compares with libzmq.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            auto rate = run.counters.find("items_per_second");
            results_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                              rate == run.counters.end() ? 0.0 : double(rate->second)};
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (char const* size : {"64", "4096", "1048576"}) {
            auto ratio = [&](char const* shm, char const* zmq, bool rate) {
                auto a = results_.find(std::string(shm) + "/" + size + "/real_time");
                auto b = results_.find(std::string(zmq) + "/" + size + "/real_time");
                if (a == results_.end() || b == results_.end())
                    return 0.0;
                return rate ? a->second.second / b->second.second : a->second.first / b->second.first;
            };
            double throughput = ratio("BM_ShmOneWay", "BM_ZmqOneWay", true);
            double roundTrip = ratio("BM_ShmRoundTrip", "BM_ZmqRoundTrip", false);
            if (throughput > 0 || roundTrip > 0)
                std::printf("payload %7s B: one-way messages/s %.2fx libzmq, round trip %.2fx of libzmq's time\n",
                            size, throughput, roundTrip);
        }
    }

private:
    std::map<std::string, std::pair<double, double>> results_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
