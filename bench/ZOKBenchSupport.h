// What the message benchmarks share, so that both libraries of a row do the same work:
// a payload made and filled for every message, a receiver that reads every byte, flow
// control through each library's own blocking calls, and the CPU time of the whole
// process per message.
//
// One-way rows keep at most two credit spans under way: every creditFor(size)-th message asks
// the receiver for a word back, and before the sender asks again it waits for the word
// it asked for last time (Brannock: a request and the engine's AndWait; libzmq: a credit
// message and a blocking zmq_recv). A burst is done once its last credit came back,
// that is once the receiver has read everything.
#pragma once

#include "ZOKBinary.h"
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKFutex.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKMultiplexer.h"
#include "ZOKNode.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKTask.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef BRANNOCK_BENCH_ZMQ
#include <zmq.h>
#endif

namespace bench {

using namespace ZOK;

// Messages per credit: at most 8 MiB under way.
inline long creditFor(size_t size) { return std::clamp(long((size_t(4) << 20) / (size ? size : 1)), 1L, 500L); }
// Bursts end on a credit.
inline long burstFor(long burst, long credit) { return (burst + credit - 1) / credit * credit; }

// ---- the work on the payload

// What payloads are made of when set (once, before the rows run); else one letter.
inline std::string& fillPattern()
{
    static std::string pattern;
    return pattern;
}

inline void fill(char* data, size_t size, uint64_t seq)
{
    std::string const& pattern = fillPattern();
    if (size <= pattern.size())
        std::memcpy(data, pattern.data(), size);
    else
        std::memset(data, int('a' + seq % 26), size);
    if (size)
        data[0] = char('a' + seq % 26);
}

// Every byte, eight at a time.
inline uint64_t checksum(char const* data, size_t size)
{
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum += word;
    }
    for (; i < size; ++i)
        sum += uint8_t(data[i]);
    return sum;
}

// Size 0 is the empty payload: a Binary of no bytes holds no block.
inline Binary freshBinary(size_t size, uint64_t seq)
{
    char* block = nullptr;
    Binary payload = Binary::Make(size, &block);
    if (block)
        fill(block, size, seq);
    return payload;
}

// ---- CPU time of the whole process

struct Usage {
    double cpuUs = 0;
    double switches = 0;

    static Usage Now(int who = RUSAGE_SELF)
    {
        rusage u{};
        getrusage(who, &u);
        return Of(u);
    }
    static Usage Of(rusage const& u)
    {
        Usage r;
        r.cpuUs = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        r.switches = double(u.ru_nvcsw + u.ru_nivcsw);
        return r;
    }
};

// This program's own path, for benchmarks that launch it again in another role.
inline std::string selfPath()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A node process a benchmark's hypervisor launches: SIGTERM and SIGINT are blocked before
// makeNode builds its context and node (their threads inherit the mask), then the node
// serves until one of them comes or its hypervisor stops it. 1 when it cannot start.
template <class MakeNode>
int serveLaunchedNode(MakeNode const& makeNode)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ZOK::Context context;
    auto node = makeNode();
    ZOK::NodeImpl& impl = *node->GetImpl();
    if (ZOK::failed(impl.ExecuteAsync(*ZOK::getImpl(context), &impl, nullptr)))
        return 1;
    timespec const tick{0, 100 * 1000 * 1000};
    while (!node->IsStopped())
        if (sigtimedwait(&set, nullptr, &tick) > 0)
            break;
    node->Stop();
    impl.Join();
    return 0;
}

inline double processCpuSeconds()
{
    return Usage::Now().cpuUs / 1e6;
}

// Where a row with a peer process asks for that process's usage so far.
inline std::function<Usage()>& peerUsage()
{
    static std::function<Usage()> usage;
    return usage;
}

inline Usage usageNow()
{
    Usage u = Usage::Now();
    if (peerUsage()) {
        Usage const peer = peerUsage()();
        u.cpuUs += peer.cpuUs;
        u.switches += peer.switches;
    }
    return u;
}

// Wall time and process CPU (a peer process's included) from construction on.
class Meter {
public:
    Meter() : start_(usageNow()), wall_(std::chrono::steady_clock::now()) {}
    double CpuUs() const { return usageNow().cpuUs - start_.cpuUs; }
    double Switches() const { return usageNow().switches - start_.switches; }
    double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(); }
    void Report(benchmark::State& state, int64_t messages) const
    {
        state.SetItemsProcessed(messages);
        if (messages > 0)
            state.counters["cpu_us_per_msg"] = CpuUs() / double(messages);
    }

private:
    Usage start_;
    std::chrono::steady_clock::time_point wall_;
};

inline long envOr(char const* name, long fallback)
{
    char const* value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}
// Short test runs set these lower.
inline long sparseTrips() { return envOr("ZOK_BENCH_SPARSE_TRIPS", 2000); }
inline long idleSeconds() { return envOr("ZOK_BENCH_IDLE_SECONDS", 10); }
constexpr auto kSparsePeriod = std::chrono::milliseconds(2);

// p50, p99 and CPU per request of paced round trips; trip() does one and returns false on failure.
template <class Trip>
void sparse(benchmark::State& state, Trip trip)
{
    long const trips = sparseTrips();
    std::vector<double> latencies;
    latencies.reserve(size_t(trips));
    for (auto _ : state) {
        Meter meter;
        auto next = std::chrono::steady_clock::now();
        for (long i = 0; i < trips; ++i) {
            next += kSparsePeriod;
            std::this_thread::sleep_until(next);
            auto const start = std::chrono::steady_clock::now();
            if (!trip(uint64_t(i))) {
                state.SkipWithError("round trip failed");
                return;
            }
            latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        state.counters["cpu_us_per_req"] = meter.CpuUs() / double(trips);
        state.counters["req_per_s"] = double(trips) / meter.Seconds();
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

// The floor that a number of hand-offs sets for sparse round trips: a baton passed round a
// ring of threads (the caller's among them), each blocked on a futex word of its own until
// its turn, with nothing else done. Two is a request and its answer between two threads;
// a message between engines passes more.
class HandOffRing {
public:
    explicit HandOffRing(int handOffs) : words_(size_t(std::max(handOffs, 1)))
    {
        for (size_t i = 1; i < words_.size(); ++i)
            threads_.emplace_back([this, i] {
                while (Take(i))
                    Give(i + 1 == words_.size() ? 0 : i + 1);
            });
    }
    ~HandOffRing()
    {
        stop_.store(true);
        for (size_t i = 1; i < words_.size(); ++i)
            Give(i);
        for (std::thread& t : threads_)
            t.join();
    }
    bool Trip()
    {
        Give(words_.size() > 1 ? 1 : 0);
        return Take(0);
    }

private:
    struct alignas(64) Word {
        std::atomic<int> turn{0};
    };
    void Give(size_t i)
    {
        words_[i].turn.store(1, std::memory_order_release);
        futexWake(&words_[i].turn, 1);
    }
    bool Take(size_t i)
    {
        while (!words_[i].turn.exchange(0, std::memory_order_acquire))
            futexWait(&words_[i].turn, 0);
        return !stop_.load();
    }

    std::vector<Word> words_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The process's cost while connected peers exchange nothing.
inline void idle(benchmark::State& state)
{
    for (auto _ : state) {
        Meter const meter;
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds()));
        state.counters["cpu_pct"] = meter.CpuUs() / (meter.Seconds() * 1e4);
        state.counters["csw_per_s"] = meter.Switches() / meter.Seconds();
    }
}

// A state that offers no blocking wait, looked at every pollUs until done() or timeoutMs
// have passed; false on the timeout.
template <class Done>
bool pollUntil(Done const& done, int timeoutMs, int pollUs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    return true;
}

// ---- a peer process

inline bool readExact(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size) {
        ssize_t n = read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

inline bool writeExact(int fd, void const* data, size_t size)
{
    auto const* p = static_cast<char const*>(data);
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The peer's side of the socket pair: its usage on every request, until the pair closes.
inline void serveUsage(int fd)
{
    char ask;
    while (readExact(fd, &ask, 1)) {
        Usage const u = Usage::Now();
        if (!writeExact(fd, &u, sizeof u))
            break;
    }
}

// This program again as the peer process, for the life of one row.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> const& args)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        // The child's end without close-on-exec, and its command line, made before the
        // fork: the child only calls exec.
        int const childEnd = dup(fds[1]);
        close(fds[1]);
        std::vector<std::string> all{"/proc/self/exe", "--peer", std::to_string(childEnd)};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(childEnd);
        fd_ = fds[0];
        peerUsage() = [this] {
            Usage u;
            char const ask = 'u';
            if (!writeExact(fd_, &ask, 1) || !readExact(fd_, &u, sizeof u))
                return Usage();
            return u;
        };
    }
    ~PeerProcess()
    {
        peerUsage() = nullptr;
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0) {
            }
        }
    }
    // What the peer writes once it is ready.
    bool Ready(void* data, size_t size) { return fd_ >= 0 && pid_ > 0 && readExact(fd_, data, size); }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// ---- Brannock

// Reads every request and plain message; answers requests with a fresh payload of the
// request's size (answerSize < 0) or of answerSize bytes; stops and closes as a node does.
class Peer : public NodeInterpreter {
public:
    explicit Peer(Engine& engine) : engine_(engine) {}

    Result OnBinary(int type, Client const&, Binary const& payload, Channel& channel) override
    {
        sum_.store(sum_.load(std::memory_order_relaxed) + checksum(payload.GetData(), size_t(payload.GetSize())),
                   std::memory_order_relaxed);
        if (type == kMessageRequest) {
            int const size = answerSize.load(std::memory_order_relaxed);
            channel.AnswerBinary(freshBinary(size < 0 ? size_t(payload.GetSize()) : size_t(size), ++answers_));
        }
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

    std::atomic<int> answerSize{0};

private:
    Engine& engine_;
    std::atomic<uint64_t> sum_{0};
    uint64_t answers_ = 0;
};

// The requester's side of the answers: every byte read.
class AnswerReader : public NodeCallbacks {
public:
    Result OnBinary(Binary const& payload, Channel&) override
    {
        sum.store(sum.load(std::memory_order_relaxed) + checksum(payload.GetData(), size_t(payload.GetSize())),
                  std::memory_order_relaxed);
        return S_OK;
    }
    std::atomic<uint64_t> sum{0};
};

// One engine with its I/O and compute threads.
class Endpoint {
public:
    explicit Endpoint(char const* name) : engine(new Engine(connectors, outputs, false, name)), peer(*engine)
    {
        engine->Start(&peer, name);
        io = std::thread([this] { engine->Execute(peer, nullptr); });
        setThreadName(io, (std::string(name) + " I/O").c_str());
    }
    ~Endpoint()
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

// A request whose answers the caller waits for with the engine's own blocking wait.
class Request {
public:
    Request(Endpoint& from, NodeId const& to, Binary const& payload, AnswerReader& reader)
        : from_(from), data_(std::make_shared<SignalerData>())
    {
        auto shared = data_;
        Multiplexer m(new Signaler(reader, new ResultsImpl(*from.engine), shared));
        rc_ = m.SendBinary(to, payload, SendOptions());
    }
    bool Wait() { return from_.engine->AndWait(from_.peer, *data_, rc_, -1) == S_OK; }

private:
    Endpoint& from_;
    std::shared_ptr<SignalerData> data_;
    Result rc_ = E_FAIL;
};

// Bursts of `burst` messages from `from` to client `to`, as the header says.
inline void brannockOneWay(benchmark::State& state, Endpoint& from, Client const& to, long burst)
{
    size_t const size = size_t(state.range(0));
    long const credit = creditFor(size);
    burst = burstFor(burst, credit);
    NodeId const id(*from.engine, to);
    AnswerReader reader;
    SendOptions const plain;
    uint64_t seq = 0;
    Meter meter;
    for (auto _ : state) {
        std::unique_ptr<Request> pending;
        for (long i = 1; i <= burst; ++i) {
            Binary payload = freshBinary(size, ++seq);
            if (i % credit) {
                if (from.engine->SendBinary(to, std::move(payload), plain) != S_OK) {
                    state.SkipWithError("send failed");
                    return;
                }
                continue;
            }
            auto next = std::make_unique<Request>(from, id, payload, reader);
            if (pending && !pending->Wait()) {
                state.SkipWithError("request failed");
                return;
            }
            pending = std::move(next);
        }
        if (pending && !pending->Wait()) {
            state.SkipWithError("request failed");
            return;
        }
    }
    meter.Report(state, int64_t(seq));
    state.SetBytesProcessed(int64_t(seq * size));
}

inline bool brannockTrip(Endpoint& from, NodeId const& to, size_t size, uint64_t seq, AnswerReader& reader)
{
    Request request(from, to, freshBinary(size, seq), reader);
    return request.Wait();
}

inline void brannockRoundTrip(benchmark::State& state, Endpoint& from, Client const& to)
{
    size_t const size = size_t(state.range(0));
    NodeId const id(*from.engine, to);
    AnswerReader reader;
    uint64_t seq = 0;
    Meter meter;
    for (auto _ : state) {
        if (!brannockTrip(from, id, size, ++seq, reader)) {
            state.SkipWithError("request failed");
            return;
        }
    }
    meter.Report(state, int64_t(seq));
    state.SetBytesProcessed(int64_t(seq * size * 2));
}

inline void brannockSparse(benchmark::State& state, Endpoint& from, Client const& to, size_t size)
{
    NodeId const id(*from.engine, to);
    AnswerReader reader;
    sparse(state, [&](uint64_t seq) { return brannockTrip(from, id, size, seq, reader); });
}

#ifdef BRANNOCK_BENCH_ZMQ

// ---- libzmq: the same work, through zmq_msg_t

inline bool zmqSendFresh(void* socket, size_t size, uint64_t seq)
{
    zmq_msg_t message;
    zmq_msg_init_size(&message, size);
    fill(static_cast<char*>(zmq_msg_data(&message)), size, seq);
    if (zmq_msg_send(&message, socket, 0) < 0) {
        zmq_msg_close(&message);
        return false;
    }
    return true;
}

// The next message, every byte read; -1 once the socket is closed or the context ends.
inline long zmqReceiveRead(void* socket, uint64_t& sum)
{
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, socket, 0) < 0) {
        zmq_msg_close(&message);
        return -1;
    }
    size_t const size = zmq_msg_size(&message);
    sum += checksum(static_cast<char const*>(zmq_msg_data(&message)), size);
    zmq_msg_close(&message);
    return long(size);
}

// The receiving loop of a PAIR socket for one-way rows: reads everything and sends an
// empty credit message after every creditFor(size)-th message. Ends when the context ends.
inline uint64_t zmqSink(void* socket)
{
    uint64_t sum = 0;
    for (long count = 1;; ++count) {
        long const size = zmqReceiveRead(socket, sum);
        if (size < 0)
            break;
        if (count % creditFor(size_t(size)) == 0 && !zmqSendFresh(socket, 0, 0))
            break;
    }
    return sum;
}

// The answering loop of a REP socket: reads every request, answers with a fresh payload
// of its size.
inline uint64_t zmqEcho(void* socket)
{
    uint64_t sum = 0;
    for (uint64_t seq = 1;; ++seq) {
        long const size = zmqReceiveRead(socket, sum);
        if (size < 0 || !zmqSendFresh(socket, size_t(size), seq))
            break;
    }
    return sum;
}

inline void zmqOneWay(benchmark::State& state, void* socket, long burst)
{
    size_t const size = size_t(state.range(0));
    long const credit = creditFor(size);
    burst = burstFor(burst, credit);
    uint64_t seq = 0;
    uint64_t sum = 0;
    Meter meter;
    for (auto _ : state) {
        bool owed = false;
        for (long i = 1; i <= burst; ++i) {
            if (!zmqSendFresh(socket, size, ++seq)) {
                state.SkipWithError("send failed");
                return;
            }
            if (i % credit)
                continue;
            if (owed && zmqReceiveRead(socket, sum) < 0) {
                state.SkipWithError("no credit");
                return;
            }
            owed = true;
        }
        if (owed && zmqReceiveRead(socket, sum) < 0) {
            state.SkipWithError("no credit");
            return;
        }
    }
    benchmark::DoNotOptimize(sum);
    meter.Report(state, int64_t(seq));
    state.SetBytesProcessed(int64_t(seq * size));
}

inline bool zmqTrip(void* req, size_t size, uint64_t seq, uint64_t& sum)
{
    return zmqSendFresh(req, size, seq) && zmqReceiveRead(req, sum) >= 0;
}

inline void zmqRoundTrip(benchmark::State& state, void* req)
{
    size_t const size = size_t(state.range(0));
    uint64_t seq = 0;
    uint64_t sum = 0;
    Meter meter;
    for (auto _ : state) {
        if (!zmqTrip(req, size, ++seq, sum)) {
            state.SkipWithError("round trip failed");
            return;
        }
    }
    benchmark::DoNotOptimize(sum);
    meter.Report(state, int64_t(seq));
    state.SetBytesProcessed(int64_t(seq * size * 2));
}

inline void zmqSparse(benchmark::State& state, void* req, size_t size)
{
    uint64_t sum = 0;
    sparse(state, [&](uint64_t seq) { return zmqTrip(req, size, seq, sum); });
    benchmark::DoNotOptimize(sum);
}

// A context and two connected sockets; b binds, a connects. Endpoints ending in '*'
// take the address the bind chose.
// contextEach gives a a context of its own, and so an I/O thread of its own, as two
// processes have (in one context, one I/O thread serves both sockets).
struct ZmqPair {
    void* context = zmq_ctx_new();
    void* contextA = nullptr;
    void* a = nullptr;
    void* b = nullptr;

    ZmqPair(int typeA, int typeB, std::string const& endpoint, bool contextEach = false)
        : contextA(contextEach ? zmq_ctx_new() : context)
    {
        b = zmq_socket(context, typeB);
        a = zmq_socket(contextA, typeA);
        zmq_bind(b, endpoint.c_str());
        char bound[256];
        size_t length = sizeof bound;
        zmq_getsockopt(b, ZMQ_LAST_ENDPOINT, bound, &length);
        zmq_connect(a, bound);
    }
    // b's socket belongs to a thread of its own: it closes it once the context ends.
    void Close()
    {
        int linger = 0;
        zmq_setsockopt(a, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(a);
        if (contextA != context)
            zmq_ctx_term(contextA);
        zmq_ctx_shutdown(context);
    }
};

// A pair whose b side runs body(b) on a thread until the context ends.
class ZmqServed {
public:
    template <class Body>
    ZmqServed(int typeA, int typeB, std::string const& endpoint, Body body, bool contextEach = false)
        : pair_(typeA, typeB, endpoint, contextEach)
    {
        thread_ = std::thread([this, body] {
            benchmark::DoNotOptimize(body(pair_.b));
            int linger = 0;
            zmq_setsockopt(pair_.b, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(pair_.b);
        });
    }
    ~ZmqServed()
    {
        pair_.Close();
        thread_.join();
        zmq_ctx_term(pair_.context);
    }
    void* A() const { return pair_.a; }

private:
    ZmqPair pair_;
    std::thread thread_;
};

// The peer process's side of a two-process libzmq row: binds endpoint (a REP socket that
// echoes, or a PAIR sink), reports the address it bound (ZMQ_LAST_ENDPOINT, kEndpointSize
// bytes), then its usage until the row ends.
constexpr size_t kEndpointSize = 256;

inline int zmqPeer(int fd, bool echo, char const* endpoint)
{
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, echo ? ZMQ_REP : ZMQ_PAIR);
    char bound[kEndpointSize] = {};
    size_t length = sizeof bound - 1;
    if (zmq_bind(socket, endpoint) != 0 || zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &length) != 0)
        return 1;
    std::thread served([socket, echo] {
        benchmark::DoNotOptimize(echo ? zmqEcho(socket) : zmqSink(socket));
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
    });
    if (writeExact(fd, bound, sizeof bound))
        serveUsage(fd);
    zmq_ctx_shutdown(context);
    served.join();
    zmq_ctx_term(context);
    return 0;
}

// This process's side: a REQ (or PAIR) socket connected to the peer process's, for the
// life of one row. The peer is this program run as `--peer <fd> echo|sink <endpoint>`.
struct ZmqPeerLink {
    ZmqPeerLink(bool echo, std::string endpoint)
        : endpoint_(std::move(endpoint)), peer({echo ? "echo" : "sink", endpoint_})
    {
        char bound[kEndpointSize];
        if (!peer.Ready(bound, sizeof bound))
            return;
        bound[kEndpointSize - 1] = 0;
        socket = zmq_socket(context, echo ? ZMQ_REQ : ZMQ_PAIR);
        ok = zmq_connect(socket, bound) == 0;
    }
    ~ZmqPeerLink()
    {
        if (socket) {
            int linger = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(socket);
        }
        zmq_ctx_term(context);
        if (endpoint_.rfind("ipc://", 0) == 0)
            std::remove(endpoint_.c_str() + 6);
    }

private:
    std::string endpoint_;

public:
    PeerProcess peer;
    void* context = zmq_ctx_new();
    void* socket = nullptr;
    bool ok = false;
};

#endif

} // namespace bench
