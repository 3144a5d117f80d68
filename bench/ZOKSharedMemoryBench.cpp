// Two processes, beside libzmq over ipc when it is installed: an engine in each, joined
// by a shared-memory channel, for one-way bursts and request/answer round trips of
// 64 B, 4 KiB and 1 MiB payloads, sparse round trips (one every 2 ms) and the cost of
// two connected peers that exchange nothing. Rows of the two libraries alternate.
//
// The channel has no wake-up of its own: each side waits the way its engine's I/O loop
// waits for every transport. The peer process is this program again, started with
// --peer; it reports its CPU time over a socket pair, so that every row counts both
// processes.
#include "ZOKBenchSupport.h"
#include "ZOKSharedMemory.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace bench;

namespace {

constexpr int kSparseSize = 64;
long burstOf(size_t size) { return size >= (1 << 20) ? 16 : 10000; }
unsigned long long const kIdB = ClientId::From(0, 2);

// ---- Brannock

int brannockPeer(int fd, int answerSize)
{
    unsigned int key = 0;
    std::unique_ptr<ShmConnector> listener(ShmConnector::Create(key));
    if (!listener)
        return 1;
    Endpoint b("bench.b");
    b.peer.answerSize = answerSize;
    b.connectors.Add(*listener);
    if (!writeExact(fd, &key, sizeof key))
        return 1;
    serveUsage(fd);
    return 0;
}

// Engine a here, engine b in the peer process.
struct ShmLink {
    explicit ShmLink(int answerSize) : peer({"brannock", std::to_string(answerSize)})
    {
        unsigned int key = 0;
        if (peer.Ready(&key, sizeof key))
            toB = a.engine->ShmConnect(kIdB, key);
    }
    bool Ok() const { return toB.IsValid() && !toB.IsClosed(); }

    PeerProcess peer;
    Endpoint a{"bench.a"};
    Client toB;
};

void brannockOneWayRow(benchmark::State& state)
{
    ShmLink link(0);
    if (!link.Ok())
        return state.SkipWithError("no shared-memory channel");
    brannockOneWay(state, link.a, link.toB, burstOf(size_t(state.range(0))));
}

void brannockRoundTripRow(benchmark::State& state)
{
    ShmLink link(-1);
    if (!link.Ok())
        return state.SkipWithError("no shared-memory channel");
    brannockRoundTrip(state, link.a, link.toB);
}

void brannockSparseRow(benchmark::State& state)
{
    ShmLink link(-1);
    if (!link.Ok())
        return state.SkipWithError("no shared-memory channel");
    brannockSparse(state, link.a, link.toB, kSparseSize);
}

void brannockIdleRow(benchmark::State& state)
{
    ShmLink link(-1);
    if (!link.Ok())
        return state.SkipWithError("no shared-memory channel");
    idle(state);
}

#ifdef BRANNOCK_BENCH_ZMQ

// ---- libzmq

struct IpcLink : ZmqPeerLink {
    explicit IpcLink(bool echo) : ZmqPeerLink(echo, "ipc:///tmp/zok-bench-" + std::to_string(getpid()) + ".ipc") {}
};

void zmqOneWayRow(benchmark::State& state)
{
    IpcLink link(false);
    if (!link.ok)
        return state.SkipWithError("no ipc endpoint");
    zmqOneWay(state, link.socket, burstOf(size_t(state.range(0))));
}

void zmqRoundTripRow(benchmark::State& state)
{
    IpcLink link(true);
    if (!link.ok)
        return state.SkipWithError("no ipc endpoint");
    zmqRoundTrip(state, link.socket);
}

void zmqSparseRow(benchmark::State& state)
{
    IpcLink link(true);
    if (!link.ok)
        return state.SkipWithError("no ipc endpoint");
    zmqSparse(state, link.socket, kSparseSize);
}

void zmqIdleRow(benchmark::State& state)
{
    IpcLink link(true);
    uint64_t sum = 0;
    if (!link.ok || !zmqTrip(link.socket, 1, 0, sum))
        return state.SkipWithError("no ipc endpoint");
    idle(state);
}

#endif

using Row = void (*)(benchmark::State&);

void add(char const* name, Row row, int size)
{
    if (!row)
        return;
    auto* b = benchmark::RegisterBenchmark(name, row);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (size)
        b->Arg(size);
    else
        b->Iterations(1);
}

int peerMain(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    int const fd = std::atoi(argv[2]);
    std::string const kind = argv[3];
    if (kind == "brannock" && argc > 4)
        return brannockPeer(fd, std::atoi(argv[4]));
#ifdef BRANNOCK_BENCH_ZMQ
    if ((kind == "echo" || kind == "sink") && argc > 4)
        return zmqPeer(fd, kind == "echo", argv[4]);
#endif
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0)
        return peerMain(argc, argv);
#ifdef BRANNOCK_BENCH_ZMQ
    Row const zmqRows[] = {zmqOneWayRow, zmqRoundTripRow, zmqSparseRow, zmqIdleRow};
#else
    Row const zmqRows[] = {nullptr, nullptr, nullptr, nullptr};
#endif
    for (int size : {64, 4096, 1 << 20}) {
        add("Brannock/OneWay", brannockOneWayRow, size);
        add("libzmq/OneWay", zmqRows[0], size);
    }
    for (int size : {64, 4096, 1 << 20}) {
        add("Brannock/RoundTrip", brannockRoundTripRow, size);
        add("libzmq/RoundTrip", zmqRows[1], size);
    }
    add("Brannock/Sparse64", brannockSparseRow, 0);
    add("libzmq/Sparse64", zmqRows[2], 0);
    add("Brannock/Idle", brannockIdleRow, 0);
    add("libzmq/Idle", zmqRows[3], 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
