// Messages over loopback TCP between two engines of this process: one-way
// throughput and request/answer round trips, plain, over TLS and compressed, for
// small and large payloads; beside them the same exchanges with libzmq over tcp
// (PUSH/PULL and REQ/REP) when it is installed.
#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"
#include "ZOKSocket.h"
#include "ZOKStringView.h"
#include "ZOKTask.h"
#include "ZOKTls.h"
#include "ZOKWebSocket.h"

#include <benchmark/benchmark.h>

#ifdef BRANNOCK_BENCH_ZMQ
#include <zmq.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ZOK;

namespace {

constexpr int kSmall = 100;
constexpr int kLarge = 16384;
// Messages a one-way iteration sends, and how many may be on their way at once.
int batchOf(int size) { return size <= kSmall ? 20000 : 2000; }
constexpr uint64_t kWindow = 1000;

enum Mode { kPlain, kTls, kDeflate, kTlsDeflate };

// Text that compresses about as well as JSON messages do.
std::string payloadOf(size_t size)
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

Binary binaryOf(std::string const& text)
{
    char* block = allocateArrayChar(text.size());
    std::memcpy(block, text.data(), text.size());
    return Binary(block, text.size(), deallocateArrayChar);
}

// Counts what arrives; the answering side sends every message back to its sender.
class Interpreter : public NodeInterpreter {
public:
    Result OnBinary(int, Client const& sender, Binary const& payload, Channel&) override
    {
        if (answer)
            engine->PushOutput(sender, toHeader(true), payload, nullptr);
        received.fetch_add(1, std::memory_order_release);
        return S_OK;
    }
    Result OnText(int, Client const& sender, StringView const& text, Channel&) override
    {
        if (sender.IsInternal()) {
            JSON::JIStream command;
            if (command.Parse(text)) {
                std::string name(commandName(command).ToStd());
                if (name == "stop")
                    engine->Stop();
                else if (name == "close")
                    engine->Close(nullptr);
            }
        }
        return S_OK;
    }
    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }
    void Loop(double) override {}

    Engine* engine = nullptr;
    bool answer = false;
    std::atomic<uint64_t> received{0};
};

// One engine with its I/O and compute threads.
struct Side {
    ConnectorComposite connectors;
    Outputs outputs{false};
    Interpreter interpreter;
    Engine* engine;
    std::thread io;

    explicit Side(char const* name) : engine(new Engine(connectors, outputs, false, name))
    {
        interpreter.engine = engine;
        engine->Start(&interpreter, name);
        io = std::thread([this] { engine->Execute(interpreter, nullptr); });
        setThreadName(io, (std::string(name) + " I/O").c_str());
    }
    ~Side()
    {
        engine->Stop();
        io.join();
        engine->Release();
    }
};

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
    Side a{"bench.a"};
    Side b{"bench.b"};
    Client toB;
    bool ok = false;

    explicit Link(Mode mode)
    {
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

void wait(std::atomic<uint64_t> const& counter, uint64_t value)
{
    while (counter.load(std::memory_order_acquire) < value)
        std::this_thread::yield();
}

void brannockOneWay(benchmark::State& state, Mode mode)
{
    int const size = int(state.range(0));
    Link link(mode);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    Binary const payload = binaryOf(payloadOf(size_t(size)));
    int const batch = batchOf(size);
    uint64_t sent = 0;
    // The receiver's count is read again only when the last reading leaves no room: a
    // read per message would be the benchmark's own cache-line traffic.
    uint64_t seen = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            while (sent - seen >= kWindow) {
                seen = link.b.interpreter.received.load(std::memory_order_acquire);
                if (sent - seen >= kWindow)
                    std::this_thread::yield();
            }
            link.a.engine->PushOutput(link.toB, toHeader(true), payload, nullptr);
            ++sent;
        }
        wait(link.b.interpreter.received, sent);
    }
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(sent) * size);
}

void brannockRoundTrip(benchmark::State& state, Mode mode)
{
    int const size = int(state.range(0));
    Link link(mode);
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    link.b.interpreter.answer = true;
    Binary const payload = binaryOf(payloadOf(size_t(size)));
    uint64_t trips = 0;
    for (auto _ : state) {
        link.a.engine->PushOutput(link.toB, toHeader(true), payload, nullptr);
        wait(link.a.interpreter.received, ++trips);
    }
    state.SetItemsProcessed(int64_t(trips));
}

#ifdef BRANNOCK_BENCH_ZMQ

struct ZmqPair {
    void* context = zmq_ctx_new();
    void* a = nullptr;
    void* b = nullptr;

    ZmqPair(int typeA, int typeB)
    {
        b = zmq_socket(context, typeB);
        a = zmq_socket(context, typeA);
        zmq_bind(b, "tcp://127.0.0.1:*");
        char endpoint[256];
        size_t length = sizeof endpoint;
        zmq_getsockopt(b, ZMQ_LAST_ENDPOINT, endpoint, &length);
        zmq_connect(a, endpoint);
    }
    ~ZmqPair()
    {
        int linger = 0;
        zmq_setsockopt(a, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(b, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(a);
        zmq_close(b);
        zmq_ctx_term(context);
    }
};

void zmqOneWay(benchmark::State& state)
{
    int const size = int(state.range(0));
    ZmqPair pair(ZMQ_PUSH, ZMQ_PULL);
    std::string const payload = payloadOf(size_t(size));
    int const batch = batchOf(size);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread puller([&] {
        int timeout = 100;
        zmq_setsockopt(pair.b, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<char> buffer(size_t(size) + 1);
        while (!stop.load()) {
            if (zmq_recv(pair.b, buffer.data(), buffer.size(), 0) >= 0)
                received.fetch_add(1, std::memory_order_release);
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            zmq_send(pair.a, payload.data(), payload.size(), 0);
        sent += uint64_t(batch);
        wait(received, sent);
    }
    stop = true;
    puller.join();
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(sent) * size);
}

void zmqRoundTrip(benchmark::State& state)
{
    int const size = int(state.range(0));
    ZmqPair pair(ZMQ_REQ, ZMQ_REP);
    std::string const payload = payloadOf(size_t(size));
    std::atomic<bool> stop{false};
    std::thread replier([&] {
        int timeout = 100;
        zmq_setsockopt(pair.b, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<char> buffer(size_t(size) + 1);
        while (!stop.load()) {
            int n = zmq_recv(pair.b, buffer.data(), buffer.size(), 0);
            if (n >= 0)
                zmq_send(pair.b, buffer.data(), size_t(n), 0);
        }
    });
    std::vector<char> buffer(size_t(size) + 1);
    uint64_t trips = 0;
    for (auto _ : state) {
        zmq_send(pair.a, payload.data(), payload.size(), 0);
        zmq_recv(pair.a, buffer.data(), buffer.size(), 0);
        ++trips;
    }
    stop = true;
    replier.join();
    state.SetItemsProcessed(int64_t(trips));
}

#endif

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK_CAPTURE(brannockOneWay, plain, kPlain)->Apply(sizes);
#ifdef BRANNOCK_BENCH_ZMQ
BENCHMARK(zmqOneWay)->Apply(sizes);
#endif
BENCHMARK_CAPTURE(brannockOneWay, tls, kTls)->Apply(sizes);
BENCHMARK_CAPTURE(brannockOneWay, deflate, kDeflate)->Apply(sizes);
BENCHMARK_CAPTURE(brannockOneWay, tls_deflate, kTlsDeflate)->Apply(sizes);

BENCHMARK_CAPTURE(brannockRoundTrip, plain, kPlain)->Apply(sizes);
#ifdef BRANNOCK_BENCH_ZMQ
BENCHMARK(zmqRoundTrip)->Apply(sizes);
#endif
BENCHMARK_CAPTURE(brannockRoundTrip, tls, kTls)->Apply(sizes);
BENCHMARK_CAPTURE(brannockRoundTrip, deflate, kDeflate)->Apply(sizes);
BENCHMARK_CAPTURE(brannockRoundTrip, tls_deflate, kTlsDeflate)->Apply(sizes);

BENCHMARK_MAIN();
