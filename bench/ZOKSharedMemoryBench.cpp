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

bool readExact(int fd, void* data, size_t size)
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

bool writeExact(int fd, void const* data, size_t size)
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
void serveUsage(int fd)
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

int zmqPeer(int fd, bool echo, char const* endpoint)
{
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, echo ? ZMQ_REP : ZMQ_PAIR);
    if (zmq_bind(socket, endpoint) != 0)
        return 1;
    std::thread served([socket, echo] {
        benchmark::DoNotOptimize(echo ? zmqEcho(socket) : zmqSink(socket));
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
    });
    if (writeExact(fd, "r", 1))
        serveUsage(fd);
    zmq_ctx_shutdown(context);
    served.join();
    zmq_ctx_term(context);
    return 0;
}

struct IpcLink {
    explicit IpcLink(bool echo)
        : path("/tmp/zok-bench-" + std::to_string(getpid()) + ".ipc"), peer({echo ? "echo" : "sink", "ipc://" + path})
    {
        char ready;
        if (!peer.Ready(&ready, 1))
            return;
        socket = zmq_socket(context, echo ? ZMQ_REQ : ZMQ_PAIR);
        ok = zmq_connect(socket, ("ipc://" + path).c_str()) == 0;
    }
    ~IpcLink()
    {
        if (socket) {
            int linger = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(socket);
        }
        zmq_ctx_term(context);
        std::remove(path.c_str());
    }

    std::string path;
    PeerProcess peer;
    void* context = zmq_ctx_new();
    void* socket = nullptr;
    bool ok = false;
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
