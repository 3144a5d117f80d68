// Two engines of one process over the in-process channel: request/answer round trips
// and one-way messages for 16 B, 1 KiB and 64 KiB payloads, beside the same patterns
// over libzmq's inproc transport (REQ/REP, PUSH/PULL) when it is installed.
#include "ZOKBinary.h"
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKConnectorComposite.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKNodeId.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKTask.h"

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

Binary payloadOf(size_t size)
{
    char* block = allocateArrayChar(size);
    std::memset(block, 'p', size);
    return Binary(block, size, deallocateArrayChar);
}

// Answers every request with its own payload, counts plain messages, and stops and
// closes as a node does.
class Peer : public NodeInterpreter {
public:
    explicit Peer(Engine& engine) : engine_(engine) {}

    Result OnBinary(int type, Client const&, Binary const& payload, Channel& channel) override
    {
        if (type == kMessageRequest)
            channel.AnswerBinary(payload);
        else
            received.fetch_add(1, std::memory_order_release);
        return S_OK;
    }
    Result OnText(int, Client const& sender, StringView const& text, Channel&) override
    {
        JSON::JIStream command;
        if (sender.IsInternal() && command.Parse(text)) {
            StringView name = commandName(command);
            if (name == StringView("stop"))
                engine_.Stop();
            else if (name == StringView("close"))
                engine_.Close(nullptr);
        }
        return S_OK;
    }
    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }
    void Loop(double) override {}

    std::atomic<long> received{0};

private:
    Engine& engine_;
};

class Node {
public:
    explicit Node(char const* name) : engine(new Engine(connectors, outputs, false, name)), peer(*engine)
    {
        engine->Start(&peer, name);
        io = std::thread([this] { engine->Execute(peer, nullptr); });
        setThreadName(io, (std::string(name) + " I/O").c_str());
    }
    ~Node()
    {
        engine->Stop();
        io.join();
        engine->Release();
    }

    ConnectorComposite connectors;
    Outputs outputs{false};
    Engine* engine;
    Peer peer;
    std::thread io;
};

struct Pair {
    Pair() : toB(a.engine->LocalConnect(b.engine, ClientId::From(0, 2), ClientId::From(0, 1))) {}
    Node a{"bench.a"};
    Node b{"bench.b"};
    Client toB;
};

NodeCallbacks ignoring;

void BM_Brannock_RoundTrip(benchmark::State& state)
{
    Pair pair;
    Binary payload = payloadOf(size_t(state.range(0)));
    NodeId toB(*pair.a.engine, pair.toB);
    for (auto _ : state) {
        auto data = std::make_shared<SignalerData>();
        auto shared = data;
        Result rc;
        {
            Multiplexer m(new Signaler(ignoring, new ResultsImpl(*pair.a.engine), shared));
            rc = m.SendBinary(toB, payload, SendOptions());
        }
        if (pair.a.engine->AndWait(pair.a.peer, *data, rc, -1) != S_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

// Each iteration is a burst that counts once the last message has been interpreted on
// the other side. The sender keeps at most kWindow messages under way, as libzmq's
// default high-water mark does for its side.
constexpr long kBurst = 10000;
constexpr long kWindow = 1000;

void BM_Brannock_OneWay(benchmark::State& state)
{
    Pair pair;
    Binary payload = payloadOf(size_t(state.range(0)));
    SendOptions plain;
    std::atomic<long>& received = pair.b.peer.received;
    long sent = 0;
    // The receiver's count is read again only when the last reading leaves no room: a
    // read per message would be the benchmark's own cache-line traffic.
    long seen = 0;
    for (auto _ : state) {
        for (long i = 0; i < kBurst; ++i) {
            while (sent - seen >= kWindow) {
                seen = received.load(std::memory_order_acquire);
                if (sent - seen >= kWindow)
                    std::this_thread::yield();
            }
            pair.a.engine->SendBinary(pair.toB, payload, plain);
            ++sent;
        }
        while (received.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * state.range(0));
}

BENCHMARK(BM_Brannock_RoundTrip)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Brannock_OneWay)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

#ifdef BRANNOCK_BENCH_ZMQ

void BM_Zmq_RoundTrip(benchmark::State& state)
{
    void* context = zmq_ctx_new();
    void* rep = zmq_socket(context, ZMQ_REP);
    zmq_bind(rep, "inproc://bench.rr");
    void* req = zmq_socket(context, ZMQ_REQ);
    zmq_connect(req, "inproc://bench.rr");
    std::thread echo([rep] {
        for (;;) {
            zmq_msg_t message;
            zmq_msg_init(&message);
            if (zmq_msg_recv(&message, rep, 0) < 0)
                break;
            if (zmq_msg_send(&message, rep, 0) < 0) {
                zmq_msg_close(&message);
                break;
            }
        }
        zmq_close(rep);
    });
    std::vector<char> payload(size_t(state.range(0)), 'p');
    std::vector<char> back(payload.size());
    for (auto _ : state) {
        zmq_send(req, payload.data(), payload.size(), 0);
        zmq_recv(req, back.data(), back.size(), 0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    zmq_close(req);
    zmq_ctx_shutdown(context);
    echo.join();
    zmq_ctx_term(context);
}

void BM_Zmq_OneWay(benchmark::State& state)
{
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    zmq_bind(pull, "inproc://bench.ow");
    void* push = zmq_socket(context, ZMQ_PUSH);
    zmq_connect(push, "inproc://bench.ow");
    std::atomic<long> received{0};
    std::thread sink([pull, &received] {
        zmq_msg_t message;
        zmq_msg_init(&message);
        while (zmq_msg_recv(&message, pull, 0) >= 0)
            received.fetch_add(1, std::memory_order_release);
        zmq_msg_close(&message);
        zmq_close(pull);
    });
    std::vector<char> payload(size_t(state.range(0)), 'p');
    long sent = 0;
    for (auto _ : state) {
        for (long i = 0; i < kBurst; ++i)
            zmq_send(push, payload.data(), payload.size(), 0);
        sent += kBurst;
        while (received.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(sent);
    state.SetBytesProcessed(sent * state.range(0));
    zmq_close(push);
    zmq_ctx_shutdown(context);
    sink.join();
    zmq_ctx_term(context);
}

BENCHMARK(BM_Zmq_RoundTrip)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Zmq_OneWay)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

#endif

} // namespace

BENCHMARK_MAIN();
