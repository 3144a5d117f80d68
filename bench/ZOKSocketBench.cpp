// Messages over loopback TCP between two engines of this process, beside libzmq over
// tcp when it is installed: one-way bursts and request/answer round trips, plain, over
// TLS and compressed, for small and large payloads; sparse round trips (one every 2 ms)
// and the cost of two connected peers that exchange nothing. Rows of the two libraries
// alternate.
#include "ZOKBenchSupport.h"
#include "ZOKClients.h"
#include "ZOKConnector.h"
#include "ZOKSocket.h"
#include "ZOKStringView.h"
#include "ZOKTls.h"
#include "ZOKWebSocket.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

using namespace bench;

namespace {

constexpr int kSmall = 100;
constexpr int kLarge = 16384;
// Messages a one-way iteration sends.
long batchOf(int size) { return size <= kSmall ? 20000 : 2000; }

enum Mode { kPlain, kTls, kDeflate, kTlsDeflate };

// Text that compresses about as well as JSON messages do: what every payload is made of.
std::string textOf(size_t size)
{
    static char const* const words[] = {"{\"_\":\"update\",", "\"id\":", "\"pool\":\"bench\",", "\"value\":",
                                        "\"list\":[", "],", "true,", "false,", "\"name\":\"sample\",", "}"};
    std::string text;
    unsigned seed = 12345;
    while (text.size() < size) {
        seed = seed * 1103515245 + 12345;
        text += words[(seed >> 16) % 10];
        text += std::to_string((seed >> 8) % 1000);
    }
    text.resize(size);
    return text;
}

// A certificate for localhost that this process trusts, made once.
bool tlsReady()
{
    static bool const ready = [] {
        char folder[] = "/tmp/zoksocketbenchXXXXXX";
        if (!mkdtemp(folder))
            return false;
        std::string const dir = folder;
        std::string const command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                                    dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
        bool ok = std::system(command.c_str()) == 0;
        if (ok) {
            details::sslUseCAPaths({dir + "/cert.pem"});
            ok = sslLoad((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
        }
        std::system(("rm -rf " + dir).c_str());
        return ok;
    }();
    return ready;
}

// The connecting side's upgrade, asking for compression.
bool upgrade(Socket& socket)
{
    std::string const request = "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
    if (!socket.FullSend(request.data(), request.size()))
        return false;
    std::string answer;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char c;
        int n = socket.Receive(&c, 1);
        if (n < 0)
            return false;
        if (n == 0)
            waitForData(socket.GetFd(), 10);
        else
            answer += c;
    }
    return answer.find(" 101 ") != std::string::npos && answer.find("permessage-deflate") != std::string::npos;
}

// Engine a connected to engine b's listener; a's client for b.
struct Link {
    std::unique_ptr<SocketConnector> listener; // outlives the engine that polls it
    Endpoint a{"bench.a"};
    Endpoint b{"bench.b"};
    Client toB;
    bool ok = false;

    explicit Link(Mode mode, int answerSize)
    {
        b.peer.answerSize = answerSize;
        bool const tls = mode == kTls || mode == kTlsDeflate;
        bool const deflate = mode == kDeflate || mode == kTlsDeflate;
        if (tls && !tlsReady())
            return;
        int port = 0;
        if (deflate)
            listener.reset(WebSocketConnector::Create(port, tls, true));
        else
            listener.reset(SocketConnector::Create(port, tls, true));
        if (!listener)
            return;
        b.connectors.Add(*listener);
        auto socket = std::make_unique<Socket>();
        if (!socket->Connect(tls ? "localhost" : "127.0.0.1", port, tls))
            return;
        IPC* transport = nullptr;
        if (deflate) {
            if (!upgrade(*socket))
                return;
            auto ws = std::make_unique<WebSocket>(std::move(socket), true);
            ws->Frames().DeflateInit(15, false);
            transport = ws.release();
        } else {
            transport = new NodeSocket(std::move(socket));
        }
        toB = a.engine->GetClients().Add(transport);
        ok = true;
    }
};

void oneWayRow(benchmark::State& state, Mode mode)
{
    Link link(mode, 0);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    brannockOneWay(state, link.a, link.toB, batchOf(int(state.range(0))));
}

void roundTripRow(benchmark::State& state, Mode mode)
{
    Link link(mode, -1);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    brannockRoundTrip(state, link.a, link.toB);
}

void sparseRow(benchmark::State& state)
{
    Link link(kPlain, -1);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    brannockSparse(state, link.a, link.toB, kSmall);
}

void idleRow(benchmark::State& state)
{
    Link link(kPlain, -1);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    idle(state);
}

#ifdef BRANNOCK_BENCH_ZMQ

char const* const kTcp = "tcp://127.0.0.1:*";

void zmqOneWayRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_PAIR, ZMQ_PAIR, kTcp, zmqSink);
    zmqOneWay(state, pair.A(), batchOf(int(state.range(0))));
}

void zmqRoundTripRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, kTcp, zmqEcho);
    zmqRoundTrip(state, pair.A());
}

void zmqSparseRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, kTcp, zmqEcho);
    zmqSparse(state, pair.A(), kSmall);
}

// Each socket with an I/O thread of its own, as each of Brannock's engines has.
void zmqSparseContextEachRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, kTcp, zmqEcho, true);
    zmqSparse(state, pair.A(), kSmall);
}

void zmqIdleRow(benchmark::State& state)
{
    ZmqServed pair(ZMQ_REQ, ZMQ_REP, kTcp, zmqEcho);
    // The connection is made in the background: the first trip waits for it.
    uint64_t sum = 0;
    if (!zmqTrip(pair.A(), 1, 0, sum)) {
        state.SkipWithError("no connection");
        return;
    }
    idle(state);
}

#endif

template <class Row>
void add(std::string const& name, Row row, int size)
{
    auto* b = benchmark::RegisterBenchmark(name.c_str(), row);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (size)
        b->Arg(size);
    else
        b->Iterations(1);
}

// Brannock's plain row, libzmq's, then Brannock's TLS and compressed rows, for every size.
void pattern(char const* name, void (*row)(benchmark::State&, Mode), void (*zmq)(benchmark::State&))
{
    for (int size : {kSmall, kLarge}) {
        std::string const n = name;
        add("Brannock/" + n + "/plain", [row](benchmark::State& s) { row(s, kPlain); }, size);
#ifdef BRANNOCK_BENCH_ZMQ
        add("libzmq/" + n, zmq, size);
#else
        (void)zmq;
#endif
        add("Brannock/" + n + "/tls", [row](benchmark::State& s) { row(s, kTls); }, size);
        add("Brannock/" + n + "/deflate", [row](benchmark::State& s) { row(s, kDeflate); }, size);
        add("Brannock/" + n + "/tls_deflate", [row](benchmark::State& s) { row(s, kTlsDeflate); }, size);
    }
}

} // namespace

int main(int argc, char** argv)
{
#ifndef BRANNOCK_BENCH_ZMQ
    void (*const zmqOneWayRow)(benchmark::State&) = nullptr;
    void (*const zmqRoundTripRow)(benchmark::State&) = nullptr;
#endif
    pattern("OneWay", oneWayRow, zmqOneWayRow);
    pattern("RoundTrip", roundTripRow, zmqRoundTripRow);
    add("Brannock/Sparse100", sparseRow, 0);
#ifdef BRANNOCK_BENCH_ZMQ
    add("libzmq/Sparse100", zmqSparseRow, 0);
    add("libzmq/Sparse100/contexts", zmqSparseContextEachRow, 0);
#endif
    add("Brannock/Idle", idleRow, 0);
#ifdef BRANNOCK_BENCH_ZMQ
    add("libzmq/Idle", zmqIdleRow, 0);
#endif
    fillPattern() = textOf(kLarge);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
