// Two engines of one process over the in-process channel, beside libzmq's inproc
// transport when it is installed: one-way bursts and request/answer round trips for
// 16 B, 1 KiB and 64 KiB payloads, sparse round trips (one every 2 ms) and the cost of
// two connected peers that exchange nothing. Rows of the two libraries alternate.
#include "ZOKBenchSupport.h"

#include <string>

using namespace bench;

namespace {

constexpr long kBurst = 10000;
constexpr int kSparseSize = 16;

struct Pair {
    explicit Pair(int answerSize) : toB(a.engine->LocalConnect(b.engine, ClientId::From(0, 2), ClientId::From(0, 1)))
    {
        b.peer.answerSize = answerSize;
    }
    Endpoint a{"bench.a"};
    Endpoint b{"bench.b"};
    Client toB;
};

void brannockOneWayRow(benchmark::State& state)
{
    Pair pair(0);
    brannockOneWay(state, pair.a, pair.toB, kBurst);
}

void brannockRoundTripRow(benchmark::State& state)
{
    Pair pair(-1);
    brannockRoundTrip(state, pair.a, pair.toB);
}

void brannockSparseRow(benchmark::State& state)
{
    Pair pair(-1);
    brannockSparse(state, pair.a, pair.toB, kSparseSize);
}

void brannockIdleRow(benchmark::State& state)
{
    Pair pair(-1);
    idle(state);
}

#ifdef BRANNOCK_BENCH_ZMQ

void zmqOneWayRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_PAIR, ZMQ_PAIR, "inproc://bench.ow", zmqSink);
    zmqOneWay(state, pair.A(), kBurst);
}

void zmqRoundTripRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, "inproc://bench.rr", zmqEcho);
    zmqRoundTrip(state, pair.A());
}

void zmqSparseRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, "inproc://bench.sparse", zmqEcho);
    zmqSparse(state, pair.A(), kSparseSize);
}

void zmqIdleRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, "inproc://bench.idle", zmqEcho);
    idle(state);
}

#endif

// A bare ring of as many hand-offs as a request and its answer take: libzmq's two, and
// the five of Brannock's (sender, its I/O thread, the peer's compute and I/O threads, the
// own compute thread, back to the sender).
void handOffRow(benchmark::State& state)
{
    HandOffRing ring(int(state.range(0)));
    sparse(state, [&](uint64_t) { return ring.Trip(); });
}

// The same rounds back to back: what round trips whose threads all block can reach.
void handOffRoundTripRow(benchmark::State& state)
{
    HandOffRing ring(int(state.range(0)));
    Meter meter;
    int64_t rounds = 0;
    for (auto _ : state) {
        ring.Trip();
        ++rounds;
    }
    meter.Report(state, rounds);
}

using Row = void (*)(benchmark::State&);

// Brannock's row, then libzmq's, for every payload size. ZOK_BENCH_ITERATIONS=N fixes the
// bursts and round trips of the sized rows (for callgrind's counts per message).
void pairOf(char const* pattern, Row brannock, Row zmq, std::vector<int> const& sizes)
{
    long const fixed = envOr("ZOK_BENCH_ITERATIONS", 0);
    for (int size : sizes) {
        auto* b = benchmark::RegisterBenchmark((std::string("Brannock/") + pattern).c_str(), brannock);
        if (size)
            b->Arg(size);
        b->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (!size)
            b->Iterations(1);
        else if (fixed > 0)
            b->Iterations(fixed);
#ifdef BRANNOCK_BENCH_ZMQ
        auto* z = benchmark::RegisterBenchmark((std::string("libzmq/") + pattern).c_str(), zmq);
        if (size)
            z->Arg(size);
        z->UseRealTime()->Unit(benchmark::kMicrosecond);
        if (!size)
            z->Iterations(1);
        else if (fixed > 0)
            z->Iterations(fixed);
#else
        (void)zmq;
#endif
    }
}

} // namespace

int main(int argc, char** argv)
{
#ifndef BRANNOCK_BENCH_ZMQ
    Row const zmqOneWayRow = nullptr, zmqRoundTripRow = nullptr, zmqSparseRow = nullptr, zmqIdleRow = nullptr;
#endif
    pairOf("OneWay", brannockOneWayRow, zmqOneWayRow, {16, 1024, 65536});
    pairOf("RoundTrip", brannockRoundTripRow, zmqRoundTripRow, {16, 1024, 65536});
    for (int handOffs : {2, 5})
        benchmark::RegisterBenchmark("handoffs/RoundTrip", handOffRoundTripRow)->Arg(handOffs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    pairOf("Sparse16", brannockSparseRow, zmqSparseRow, {0});
    for (int handOffs : {2, 5})
        benchmark::RegisterBenchmark("handoffs/Sparse16", handOffRow)->Arg(handOffs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
    pairOf("Idle", brannockIdleRow, zmqIdleRow, {0});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
