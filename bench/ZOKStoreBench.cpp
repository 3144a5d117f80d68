// The local store beside LMDB, rows alternated: reads at a held snapshot or Timestamp while
// one writer commits at the same pace on both sides (LMDB: mdb_get in one read transaction
// kept open per reader), and batch commits of 1, 100 and 10,000 keys (LMDB: one write
// transaction each, in a tmpfs folder with MDB_NOSYNC, as the store keeps its values in
// memory until Save). Every write takes a new value; every read reads every byte; CPU is
// the whole process's.
#include "ZOKBatchImpl.h"
#include "ZOKBenchSupport.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"

#include <benchmark/benchmark.h>

#ifdef ZOK_BENCH_LMDB
#include <lmdb.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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
    Lmdb()
    {
        char folder[] = "/dev/shm/zokstorebench-XXXXXX";
        folder_ = mkdtemp(folder) ? folder : "";
        mdb_env_create(&env_);
        mdb_env_set_mapsize(env_, size_t(4) << 30);
        mdb_env_set_maxreaders(env_, 64);
        mdb_env_open(env_, folder_.c_str(), MDB_NOSYNC | MDB_NOTLS, 0600);
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env_, nullptr, 0, &txn);
        mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi_);
        mdb_txn_commit(txn);
    }
    ~Lmdb()
    {
        mdb_env_close(env_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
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

    std::string folder_;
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
