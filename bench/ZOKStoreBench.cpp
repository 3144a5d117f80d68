// The local store beside LMDB, rows alternated: reads at a held snapshot or Timestamp while
// one writer commits at the same pace on both sides (LMDB: mdb_get in one read transaction
// kept open per reader), and batch commits of 1, 100 and 10,000 keys (LMDB: one write
// transaction each, in a tmpfs folder with MDB_NOSYNC, as the store keeps its values in
// memory until Save). Every write takes a new value; every read reads every byte; CPU is
// the whole process's.
//
// Then a client's store, its master in a ZOKHypervisor process of this host, beside one etcd
// member on loopback (data in tmpfs) reached through its HTTP gateway, a kept-alive
// connection per thread: commits of 1 and 100 keys with a Timestamp asked (etcd: a put, a
// transaction of 100 puts), and reads from the client's replica and from its master (etcd:
// a serializable range), from 1 and 4 threads at once; and commits confirmed by two masters
// of two linked ZOKHypervisor processes of this host, against a three-member etcd cluster.
// Every operation is timed (p50, p99), and CPU is counted per operation for this process and
// for the servers' processes.
#include "ZOKBatchImpl.h"
#include "ZOKBenchSupport.h"
#include "ZOKContext.h"
#include "ZOKEtcdGateway.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"

#include <benchmark/benchmark.h>

#ifdef ZOK_BENCH_LMDB
#include <lmdb.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace ZOK;
using namespace ::bench;

constexpr int kKeys = 10000;
constexpr long kReadsPerThread = 20000;
// The writer beside the readers writes at one pace on both sides, each write a commit of
// its own: kWritesPerTick every tick, sleeping to the next (a rate both sides keep up with,
// so that neither side's readers face more writes than the other's).
constexpr int kWritesPerTick = 50;
constexpr auto kTick = std::chrono::milliseconds(1);

int keyOf(long i) { return int((uint64_t(i) * 7919u) % kKeys); }

// The same preloaded keys for both sides.
void preload(Store& store, size_t size)
{
    BatchImpl batch(store);
    for (int k = 0; k < kKeys; ++k)
        batch.Put(uint64_t(k), freshBinary(size, uint64_t(k)));
    batch.Commit();
}

// Readers at once beside one writer that commits at kWritesPerTick a tick until they are done.
template <class Reader, class Writer>
void readRow(benchmark::State& state, Reader reader, Writer writer)
{
    int const threads = int(state.range(1));
    int64_t reads = 0;
    Meter meter;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        std::atomic<uint64_t> sum{0};
        std::thread writing([&] {
            uint64_t seq = 0;
            auto next = std::chrono::steady_clock::now();
            std::unique_lock hold(lock);
            while (!done) {
                hold.unlock();
                for (int i = 0; i < kWritesPerTick; ++i)
                    writer(seq++);
                next += kTick;
                hold.lock();
                finished.wait_until(hold, next, [&] { return done; });
            }
        });
        std::vector<std::thread> readers;
        for (int t = 0; t < threads; ++t)
            readers.emplace_back([&, t] { sum += reader(t); });
        for (auto& r : readers)
            r.join();
        {
            std::lock_guard hold(lock);
            done = true;
        }
        finished.notify_one();
        writing.join();
        benchmark::DoNotOptimize(sum.load());
        reads += threads * kReadsPerThread;
    }
    meter.Report(state, reads);
}

// The store's read rows: each reader gets every key through get(key, out), which the
// reader's own view (a snapshot, a held Timestamp) serves.
template <class View, class GetAt>
void storeReadRow(benchmark::State& state, GetAt get)
{
    size_t const size = size_t(state.range(0));
    Store store;
    preload(store, size);
    readRow(
        state,
        [&](int t) {
            View view(store);
            uint64_t sum = 0;
            for (long i = 0; i < kReadsPerThread; ++i) {
                Binary out;
                get(store, view, keyOf(i + t), out);
                sum += checksum(out.GetData(), out.GetSize());
            }
            return sum;
        },
        [&](uint64_t seq) { store.Put(keyOf(long(seq)), freshBinary(size, seq)); });
}

struct SnapshotView {
    explicit SnapshotView(Store& store) { store.CreateSnapshot(snapshot); }
    Snapshot snapshot;
};

struct TimestampView {
    explicit TimestampView(Store& store) { store.GetCurrentTimestamp(at); }
    Timestamp at;
};

void BM_StoreSnapshotGet(benchmark::State& state)
{
    storeReadRow<SnapshotView>(state, [](Store&, SnapshotView& v, int key, Binary& out) { v.snapshot.Get(key, out); });
}

void BM_StoreTimestampGet(benchmark::State& state)
{
    storeReadRow<TimestampView>(state, [](Store& s, TimestampView& v, int key, Binary& out) { s.Get(key, out, v.at); });
}

void BM_StoreBatchCommit(benchmark::State& state)
{
    long const keys = state.range(0);
    size_t const size = size_t(state.range(1));
    Store store;
    uint64_t seq = 0;
    int64_t written = 0;
    Meter meter;
    for (auto _ : state) {
        BatchImpl batch(store);
        for (long k = 0; k < keys; ++k)
            batch.Put(uint64_t(k), freshBinary(size, ++seq));
        batch.Commit();
        written += keys;
    }
    state.counters["cpu_us_per_key"] = meter.CpuUs() / double(written ? written : 1);
    state.SetItemsProcessed(written);
}

#ifdef ZOK_BENCH_LMDB
// An environment in a fresh tmpfs folder, removed with it.
class Lmdb {
public:
    Lmdb() : folder_("zokstorebench")
    {
        mdb_env_create(&env_);
        mdb_env_set_mapsize(env_, size_t(4) << 30);
        mdb_env_set_maxreaders(env_, 64);
        mdb_env_open(env_, folder_.Path().c_str(), MDB_NOSYNC | MDB_NOTLS, 0600);
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env_, nullptr, 0, &txn);
        mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_);
        mdb_txn_commit(txn);
    }
    ~Lmdb() { mdb_env_close(env_); }
    // One write transaction over keys [0, count) with new values.
    void Commit(long count, size_t size, uint64_t& seq)
    {
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env_, nullptr, 0, &txn);
        for (long k = 0; k < count; ++k)
            Put(txn, uint64_t(k), size, ++seq);
        mdb_txn_commit(txn);
    }
    void PutOne(uint64_t key, size_t size, uint64_t seq)
    {
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env_, nullptr, 0, &txn);
        Put(txn, key, size, seq);
        mdb_txn_commit(txn);
    }
    uint64_t ReadMany(int t, long reads)
    {
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
        uint64_t sum = 0;
        for (long i = 0; i < reads; ++i) {
            uint64_t key = uint64_t(keyOf(i + t));
            MDB_val k{sizeof(key), &key};
            MDB_val v{};
            if (mdb_get(txn, dbi_, &k, &v) == 0)
                sum += checksum(static_cast<char const*>(v.mv_data), v.mv_size);
        }
        mdb_txn_abort(txn);
        return sum;
    }

private:
    void Put(MDB_txn* txn, uint64_t key, size_t size, uint64_t seq)
    {
        // A new value per write, as the store's side makes one.
        Binary value = freshBinary(size, seq);
        MDB_val k{sizeof(key), &key};
        MDB_val v{value.GetSize(), const_cast<char*>(value.GetData())};
        mdb_put(txn, dbi_, &k, &v, 0);
    }

    TmpfsFolder folder_;
    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
};

void BM_LmdbGet(benchmark::State& state)
{
    size_t const size = size_t(state.range(0));
    Lmdb db;
    uint64_t seq = 0;
    db.Commit(kKeys, size, seq);
    readRow(
        state, [&](int t) { return db.ReadMany(t, kReadsPerThread); },
        [&](uint64_t s) { db.PutOne(uint64_t(keyOf(long(s))), size, s); });
}

void BM_LmdbBatchCommit(benchmark::State& state)
{
    long const keys = state.range(0);
    size_t const size = size_t(state.range(1));
    Lmdb db;
    uint64_t seq = 0;
    int64_t written = 0;
    Meter meter;
    for (auto _ : state) {
        db.Commit(keys, size, seq);
        written += keys;
    }
    state.counters["cpu_us_per_key"] = meter.CpuUs() / double(written ? written : 1);
    state.SetItemsProcessed(written);
}
#endif

// ---- a client's store and its master's process, against etcd

// Operations of each thread per iteration: few where each waits for another process, many
// where a replica answers within a microsecond (the threads are started every iteration).
constexpr int kRemoteOpsPerThread = 100;
constexpr int kLocalOpsPerThread = 20000;
// Each thread commits keys of its own; the read rows read keys apart from them.
constexpr uint64_t kThreadKeys = 1000;
constexpr uint64_t kReadBase = uint64_t(1) << 20;
constexpr uint64_t kReadKeys = 1000;

uint64_t readKey(int thread, uint64_t seq) { return kReadBase + (seq * 7919u + uint64_t(thread) * 131u) % kReadKeys; }

// User and system time of process pid, every thread, in microseconds (clock ticks).
double processCpuUs(int pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string const stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t const name = stat.rfind(')');
    if (name == std::string::npos)
        return 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    return (utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// `perThread` operations an iteration from each of `threads` threads at once, op(thread,
// seq) each, every one timed: p50 and p99 latency, the rate, and CPU per operation of this
// process and of the servers' (all their processes).
template <class Op>
void timedRow(benchmark::State& state, int threads, int perThread, std::vector<int> const& servers, Op const& op)
{
    auto const serverCpuUs = [&] {
        double sum = 0;
        for (int pid : servers)
            sum += processCpuUs(pid);
        return sum;
    };
    std::vector<std::vector<double>> latencies(static_cast<size_t>(threads));
    for (std::vector<double>& mine : latencies)
        mine.reserve(size_t(perThread) * 4);
    std::vector<uint64_t> seqs(size_t(threads), 0);
    std::atomic<bool> failure{false};
    int64_t ops = 0;
    Meter const client;
    double const serverStart = serverCpuUs();
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                for (int i = 0; i < perThread && !failure.load(std::memory_order_relaxed); ++i) {
                    auto const start = std::chrono::steady_clock::now();
                    if (!op(t, ++seqs[size_t(t)])) {
                        failure = true;
                        return;
                    }
                    latencies[size_t(t)].push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
                }
            });
        for (std::thread& r : running)
            r.join();
        if (failure) {
            state.SkipWithError("a request failed");
            return;
        }
        ops += int64_t(threads) * perThread;
    }
    double const clientUs = client.CpuUs();
    double const serverUs = serverCpuUs() - serverStart;
    std::vector<double> all;
    for (std::vector<double> const& mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    if (all.empty())
        return;
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(ops);
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    state.counters["cpu_us_client"] = clientUs / double(ops);
    state.counters["cpu_us_server"] = serverUs / double(ops);
}

// One commit of `keys` new values of the thread's keys, a Timestamp asked (into stamp, when
// given).
bool storeCommit(Store& store, uint64_t first, long keys, size_t size, uint64_t seq, Timestamp* stamp = nullptr)
{
    BatchImpl batch(store);
    for (long k = 0; k < keys; ++k)
        if (batch.Put(first + uint64_t(k), freshBinary(size, seq + uint64_t(k))) != S_OK)
            return false;
    Timestamp own;
    return batch.Commit(stamp ? *stamp : own) == S_OK;
}

// The master's side: a ZOKHypervisor process that ends with this one, and a client's store
// with a replica and one without (whose every read goes to the master). The hypervisor
// creates the master when the first client's node registers.
class StoreSide {
public:
    StoreSide() : hypervisor_(ZOK::test::startLocalHypervisor(folder_))
    {
        if (!hypervisor_->Ok())
            return;
        context_ = std::make_unique<ContextImpl>("127.0.0.1:" + std::to_string(hypervisor_->Port()));
        replica_ = std::make_unique<Store>(createStoreImpl(*context_, VEXUnicodeString("bench"), StoreSettings::UseReplication()));
        if (getImpl(*replica_))
            distant_ = std::make_unique<Store>(createStoreImpl(*context_, VEXUnicodeString("bench"), StoreSettings::NoReplication(5000)));
    }
    ~StoreSide()
    {
        distant_.reset();
        replica_.reset();
        context_.reset();
        ZOK::test::stopHypervisor(*hypervisor_);
    }
    bool Ok() const { return distant_ && getImpl(*distant_); }
    char const* Why() const { return "no store master: the hypervisor or its master did not start"; }
    std::vector<int> Pids() const { return {hypervisor_->Pid()}; }
    bool Commit(uint64_t first, long keys, size_t size, uint64_t seq)
    {
        return storeCommit(*replica_, first, keys, size, seq);
    }
    Store& Replica() { return *replica_; }
    Store& Distant() { return *distant_; }

private:
    ZOK::test::TempFolder folder_;
    std::unique_ptr<ZOK::test::StartedHypervisor> hypervisor_;
    std::unique_ptr<ContextImpl> context_;
    std::unique_ptr<Store> replica_;
    std::unique_ptr<Store> distant_;
};

// Two linked ZOKHypervisor processes of this host, each with a master of "bench" (the second
// made by a client of the second hypervisor, which connects it to the first). A client of the
// first without a replica commits, then reads the first key at the commit's stamp: its master
// holds that read until every master has confirmed the commit.
class TwoMasters {
public:
    static constexpr int kJoinLimitMs = 20000;

    TwoMasters()
    {
        using ZOK::test::StartedHypervisor;
        // Both end with this process, even when it does not get to stop them.
        ZOK::test::ScopedEnv harness("MKZNT_PID", std::to_string(getpid()));
        std::string const settings = folder_.Write(
            "linked.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0,)"
                           R"("privateIP":"127.0.0.1"}})");
        std::string const& program = ZOK::test::kHypervisorProgram;
        first_ = std::make_unique<StartedHypervisor>(std::vector<std::string>{program, "start", settings});
        if (!first_->Ok())
            return;
        second_ = std::make_unique<StartedHypervisor>(std::vector<std::string>{
            program, "start", settings, "-linkWith", "127.0.0.1:" + std::to_string(first_->Port())});
        if (!second_->Ok() || !Linked())
            return;
        for (StartedHypervisor const* hypervisor : {first_.get(), second_.get()}) {
            contexts_.push_back(std::make_unique<ContextImpl>("127.0.0.1:" + std::to_string(hypervisor->Port())));
            replicas_.push_back(std::make_unique<Store>(
                createStoreImpl(*contexts_.back(), VEXUnicodeString("bench"), StoreSettings::UseReplication())));
            if (!getImpl(*replicas_.back()))
                return;
        }
        writer_ = std::make_unique<Store>(
            createStoreImpl(*contexts_[0], VEXUnicodeString("bench"), StoreSettings::NoReplication(5000)));
        ok_ = getImpl(*writer_) && Joined();
    }
    ~TwoMasters()
    {
        writer_.reset();
        replicas_.clear();
        contexts_.clear();
        for (auto* hypervisor : {second_.get(), first_.get()})
            if (hypervisor)
                ZOK::test::stopHypervisor(*hypervisor);
    }

    bool Ok() const { return ok_; }
    char const* Why() const { return "no two masters: the hypervisors did not link or their masters did not join"; }
    std::vector<int> Pids() const { return {first_->Pid(), second_->Pid()}; }
    bool Commit(uint64_t first, long keys, size_t size, uint64_t seq)
    {
        Timestamp stamp;
        Binary out;
        return storeCommit(*writer_, first, keys, size, seq, &stamp) && writer_->Get(Key(first), out, stamp) == S_OK &&
               size_t(out.GetSize()) == size;
    }

private:
    template <class Done>
    static bool within(Done const& done)
    {
        return pollUntil(done, kJoinLimitMs, 20000);
    }
    bool Linked() const
    {
        return within([&] {
            for (auto const* hypervisor : {first_.get(), second_.get()}) {
                ZOK::test::HypervisorTool tool(hypervisor->Port());
                if (!tool.Connected() || tool.Ask(R"({"_":"nbHypervisors"})").find(R"("answer":2)") == std::string::npos)
                    return false;
            }
            return true;
        });
    }
    // The second master has joined once a write through it reaches the first.
    bool Joined()
    {
        Key const probe(kReadBase - 1);
        Binary const mark = freshBinary(8, 1);
        if (replicas_[1]->Put(probe, mark) != S_OK)
            return false;
        return within([&] {
            Binary out;
            return writer_->Get(probe, out) == S_OK && out == mark;
        });
    }

    ZOK::test::TempFolder folder_;
    std::unique_ptr<ZOK::test::StartedHypervisor> first_;
    std::unique_ptr<ZOK::test::StartedHypervisor> second_;
    std::vector<std::unique_ptr<ContextImpl>> contexts_;
    std::vector<std::unique_ptr<Store>> replicas_;
    std::unique_ptr<Store> writer_;
    bool ok_ = false;
};

// Each side is started by the first row that needs it and stopped when the rows are done.
template <class Side>
std::unique_ptr<Side>& held()
{
    static std::unique_ptr<Side> side;
    return side;
}

// The row's side; null, and the row skipped with the reason, when it does not run.
template <class Side>
Side* started(benchmark::State& state)
{
    std::unique_ptr<Side>& side = held<Side>();
    if (!side)
        side = std::make_unique<Side>();
    if (side->Ok())
        return side.get();
    state.SkipWithError(side->Why());
    return nullptr;
}

// A kept-alive connection for each thread of a row; empty when one did not connect.
std::vector<std::unique_ptr<EtcdGateway>> gateways(EtcdCluster const& cluster, int threads)
{
    std::vector<std::unique_ptr<EtcdGateway>> made;
    for (int t = 0; t < threads; ++t) {
        made.push_back(std::make_unique<EtcdGateway>(cluster.Port()));
        if (!made.back()->Connected())
            return {};
    }
    return made;
}

// A commit row's arguments: keys a commit, the size of each value, threads at once.
struct CommitShape {
    explicit CommitShape(benchmark::State const& state)
        : keys(state.range(0)), size(size_t(state.range(1))), threads(int(state.range(2)))
    {
    }
    long keys;
    size_t size;
    int threads;
};

template <class Side>
void storeCommitRow(benchmark::State& state)
{
    CommitShape const shape(state);
    if (Side* side = started<Side>(state))
        timedRow(state, shape.threads, kRemoteOpsPerThread, side->Pids(), [&](int t, uint64_t seq) {
            return side->Commit(uint64_t(t) * kThreadKeys, shape.keys, shape.size, seq);
        });
}

template <class Cluster>
void etcdCommitRow(benchmark::State& state)
{
    CommitShape const shape(state);
    long const keys = shape.keys;
    size_t const size = shape.size;
    Cluster* cluster = started<Cluster>(state);
    if (!cluster)
        return;
    std::vector<std::unique_ptr<EtcdGateway>> links = gateways(*cluster, shape.threads);
    if (links.empty()) {
        state.SkipWithError("no connection to etcd");
        return;
    }
    timedRow(state, shape.threads, kRemoteOpsPerThread, cluster->Pids(), [&](int t, uint64_t seq) {
        EtcdGateway& link = *links[size_t(t)];
        uint64_t const first = uint64_t(t) * kThreadKeys;
        if (keys == 1) {
            Binary const value = freshBinary(size, seq);
            return link.Put(first, value.GetData(), size_t(value.GetSize()));
        }
        return link.Txn(first, keys, [&](uint64_t k) { return freshBinary(size, seq + k); });
    });
}

// The read rows' keys with values of the row's size, on the store's side through the
// client that then reads them from its replica.
bool preloadReads(Store& store, size_t size)
{
    for (uint64_t k = 0; k < kReadKeys; k += 100)
        if (!storeCommit(store, kReadBase + k, 100, size, k))
            return false;
    return true;
}

template <class Pick>
void storeGetRow(benchmark::State& state, int perThread, Pick pick)
{
    size_t const size = size_t(state.range(0));
    int const threads = int(state.range(1));
    StoreSide* side = started<StoreSide>(state);
    if (!side)
        return;
    if (!preloadReads(side->Replica(), size)) {
        state.SkipWithError("the preload failed");
        return;
    }
    Store& store = pick(*side);
    std::atomic<uint64_t> sum{0};
    timedRow(state, threads, perThread, side->Pids(), [&](int t, uint64_t seq) {
        Binary out;
        if (store.Get(Key(readKey(t, seq)), out) != S_OK || size_t(out.GetSize()) != size)
            return false;
        sum.fetch_add(checksum(out.GetData(), size), std::memory_order_relaxed);
        return true;
    });
    benchmark::DoNotOptimize(sum.load());
}

void BM_StoreReplicaGet(benchmark::State& state)
{
    storeGetRow(state, kLocalOpsPerThread, [](StoreSide& side) -> Store& { return side.Replica(); });
}

void BM_StoreMasterGet(benchmark::State& state)
{
    storeGetRow(state, kRemoteOpsPerThread, [](StoreSide& side) -> Store& { return side.Distant(); });
}

void BM_EtcdRange(benchmark::State& state)
{
    size_t const size = size_t(state.range(0));
    int const threads = int(state.range(1));
    EtcdMember* member = started<EtcdMember>(state);
    if (!member)
        return;
    std::vector<std::unique_ptr<EtcdGateway>> links = gateways(*member, threads);
    bool loaded = !links.empty();
    for (uint64_t k = 0; loaded && k < kReadKeys; k += 100)
        loaded = links[0]->Txn(kReadBase + k, 100, [&](uint64_t key) { return freshBinary(size, key - kReadBase); });
    if (!loaded) {
        state.SkipWithError("the preload failed");
        return;
    }
    std::atomic<uint64_t> sum{0};
    timedRow(state, threads, kRemoteOpsPerThread, member->Pids(), [&](int t, uint64_t seq) {
        Binary out;
        if (!links[size_t(t)]->Range(readKey(t, seq), out) || size_t(out.GetSize()) != size)
            return false;
        sum.fetch_add(checksum(out.GetData(), size), std::memory_order_relaxed);
        return true;
    });
    benchmark::DoNotOptimize(sum.load());
}

// Rows alternated: the store's, then LMDB's, size by size.
void registerRows()
{
    for (long size : {16L, 4096L})
        for (long threads : {1L, 8L}) {
            benchmark::RegisterBenchmark("StoreSnapshotGet", BM_StoreSnapshotGet)->Args({size, threads})->UseRealTime();
            benchmark::RegisterBenchmark("StoreTimestampGet", BM_StoreTimestampGet)->Args({size, threads})->UseRealTime();
#ifdef ZOK_BENCH_LMDB
            benchmark::RegisterBenchmark("LmdbGet", BM_LmdbGet)->Args({size, threads})->UseRealTime();
#endif
        }
    for (long size : {16L, 4096L})
        for (long keys : {1L, 100L, 10000L}) {
            benchmark::RegisterBenchmark("StoreBatchCommit", BM_StoreBatchCommit)->Args({keys, size})->UseRealTime();
#ifdef ZOK_BENCH_LMDB
            benchmark::RegisterBenchmark("LmdbBatchCommit", BM_LmdbBatchCommit)->Args({keys, size})->UseRealTime();
#endif
        }
    // The client's store, then etcd.
    for (long size : {16L, 1024L})
        for (long keys : {1L, 100L})
            for (long threads : {1L, 4L}) {
                benchmark::RegisterBenchmark("StoreClientCommit", storeCommitRow<StoreSide>)
                    ->Args({keys, size, threads})
                    ->UseRealTime();
                benchmark::RegisterBenchmark("EtcdCommit", etcdCommitRow<EtcdMember>)
                    ->Args({keys, size, threads})
                    ->UseRealTime();
            }
    // Commits confirmed by two masters, then by a three-member etcd cluster.
    for (long size : {16L, 1024L})
        for (long keys : {1L, 100L}) {
            benchmark::RegisterBenchmark("StoreTwoMastersCommit", storeCommitRow<TwoMasters>)
                ->Args({keys, size, 1})
                ->UseRealTime();
            benchmark::RegisterBenchmark("EtcdThreeCommit", etcdCommitRow<EtcdThree>)
                ->Args({keys, size, 1})
                ->UseRealTime();
        }
    for (long size : {16L, 1024L})
        for (long threads : {1L, 4L}) {
            benchmark::RegisterBenchmark("StoreReplicaGet", BM_StoreReplicaGet)->Args({size, threads})->UseRealTime();
            benchmark::RegisterBenchmark("StoreMasterGet", BM_StoreMasterGet)->Args({size, threads})->UseRealTime();
            benchmark::RegisterBenchmark("EtcdRange", BM_EtcdRange)->Args({size, threads})->UseRealTime();
        }
}

} // namespace

int main(int argc, char** argv)
{
    registerRows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    held<StoreSide>().reset();
    held<TwoMasters>().reset();
    held<EtcdMember>().reset();
    held<EtcdThree>().reset();
    benchmark::Shutdown();
    return 0;
}
