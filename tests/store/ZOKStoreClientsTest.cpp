// Clients of a store under a real ZOKHypervisor, which makes the master of the name when
// the first client's node registers: clients of this process and of other processes share
// values through it, a killed client leaves what it wrote and answered behind, and the
// hypervisor's table of masters reads keys for "storeGet".
#include "ZOKBatchImpl.h"
#include "ZOKBinaryWriter.h"
#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKStoreHypervisor.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreSlaveNode.h"
#include "ZOKStringView.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestFork.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::unique_ptr<Store> openStore(ContextImpl& context, std::string const& name,
                                 StoreSettings const& settings = StoreSettings::UseReplication())
{
    return std::make_unique<Store>(createStoreImpl(context, VEXUnicodeString(name.c_str()), settings));
}

class StoreClients : public StoreClientTest {
protected:
    static void SetUpTestSuite() { StartSuite(5000); }
    static void TearDownTestSuite() { StopSuite(); }
    // The hypervisor's status, as a local tool reads it.
    static std::string Status()
    {
        HypervisorTool tool(hypervisor->Port());
        return tool.Connected() ? tool.Ask(R"({"_":"graph"})") : std::string();
    }
};

} // namespace

// The first client's node makes the hypervisor create the master, once; a second client
// of another process reads what the first wrote and writes back, and the status lists
// the store.
TEST_F(StoreClients, TwoProcessesShareAStoreThroughTheirHypervisorsMaster)
{
    std::unique_ptr<Store> first = openStore(*context, "shared");
    ASSERT_NE(nullptr, getImpl(*first));
    Timestamp stamp;
    ASSERT_EQ(S_OK, first->Put(Key(1), binaryOf("from the first"), stamp));
    EXPECT_TRUE(getImpl(stamp)->GetValue().IsValid());
    Key const named = first->CreateKey("counter");
    ASSERT_NE(0u, named.Get());
    ASSERT_EQ(S_OK, first->Put(named, binaryOf("0")));

    std::string const url = Url();
    ForkedChild second([url, named] {
        ContextImpl child(url);
        std::unique_ptr<Store> store = openStore(child, "shared");
        if (!getImpl(*store))
            return 2;
        if (valueOf(*store, Key(1)) != "from the first" || valueOf(*store, named) != "0")
            return 3;
        BatchImpl batch(*store);
        batch.Put(2, binaryOf("from the second"));
        batch.Put(named.Get(), binaryOf("1"));
        Timestamp committed;
        if (getImpl(*store)->Commit(batch, &committed) != S_OK)
            return 4;
        return 0;
    });
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(0, second.Wait(30000));
    EXPECT_EQ("from the second", valueOf(*first, Key(2)));
    EXPECT_EQ("1", valueOf(*first, named));

    JSON::JIStream status;
    ASSERT_TRUE(status.Parse(StringView(Status())));
    EXPECT_NE(status.ReadRawObject("stores").ToString().find("\"shared\""), std::string::npos) << Status();
}

// A client killed outright in the middle of its writes: every write the master answered
// stays, and a new client connects to the same master.
TEST_F(StoreClients, AKilledClientLeavesItsAnsweredWritesBehind)
{
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    std::string const url = Url();
    ForkedChild writer([url, &pipeFds] {
        close(pipeFds[0]);
        ContextImpl child(url);
        std::unique_ptr<Store> store = openStore(child, "killed");
        if (!getImpl(*store))
            return 2;
        for (uint32_t i = 1;; ++i) {
            Timestamp stamp;
            if (store->Put(Key(int(i % 50)), binaryOf(std::to_string(i)), stamp) != S_OK)
                return 3;
            // The answered write, told to the parent.
            if (write(pipeFds[1], &i, sizeof i) != sizeof i)
                return 4;
        }
    });
    ASSERT_TRUE(writer.Started());
    close(pipeFds[1]);
    uint32_t last = 0;
    uint32_t told = 0;
    while (last < 200 && read(pipeFds[0], &told, sizeof told) == sizeof told)
        last = told;
    kill(writer.Pid(), SIGKILL);
    while (read(pipeFds[0], &told, sizeof told) == sizeof told)
        last = told;
    close(pipeFds[0]);
    writer.Wait(10000);
    ASSERT_GE(last, 200u);

    std::unique_ptr<Store> reader = openStore(*context, "killed");
    ASSERT_NE(nullptr, getImpl(*reader));
    // The last answered write of each key (a later one may have reached the master unanswered).
    for (uint32_t i = last; i > last - 50; --i) {
        std::string const value = valueOf(*reader, Key(int(i % 50)));
        ASSERT_EQ(value.rfind("rc:", 0), std::string::npos) << value;
        EXPECT_GE(std::stoul(value), i) << i;
    }
}

namespace {

std::string const kHeldValue(4000, 'h');

// Bytes the master's pool holds, as this client maps it.
uint64_t poolUse(Store& store)
{
    SharedMemoryPoolStats stats;
    getImpl(store)->GetSharedMemoryPool()->GetStats(stats);
    return stats.GetTotalUsedBytes();
}

// A client that takes references on the master's blocks (a read into its replica, a
// snapshot's index, a block of its own written), then dies holding them.
int holdValuesAndDie()
{
    ContextImpl child(getEnvAsString("ZOK_TEST_STORE_URL"));
    std::unique_ptr<Store> store = openStore(child, "held");
    if (!getImpl(*store) || valueOf(*store, Key(1)) != kHeldValue)
        return 2;
    Snapshot snapshot;
    if (store->CreateSnapshot(snapshot) != S_OK)
        return 3;
    if (store->Put(Key(2), binaryOf(kHeldValue)) != S_OK || valueOf(*store, Key(2)) != kHeldValue)
        return 4;
    raise(SIGKILL);
    return 5;
}
ChildRole const valueHolder("store-value-holder", holdValuesAndDie);

} // namespace

// A client killed while it holds references on the master's blocks: once its slot is
// released, overwriting what it held gives the pool back its use from before the client.
// The master releases what its slot kept (opcode 2 arrives on the disconnection), and the
// counts the client's own handles took are given back from its process's record.
TEST_F(StoreClients, AKilledClientsReferencesAreGivenBack)
{
    std::unique_ptr<Store> store = openStore(*context, "held");
    ASSERT_NE(nullptr, getImpl(*store));
    ASSERT_NE(nullptr, getImpl(*store)->GetSharedMemoryPool());
    ASSERT_EQ(S_OK, store->Put(Key(1), binaryOf(kHeldValue)));
    ASSERT_EQ(S_OK, store->Put(Key(2), binaryOf(kHeldValue)));
    ASSERT_EQ(kHeldValue, valueOf(*store, Key(1)));
    // One overwrite first, so that the master's state of a replaced value is the same
    // before and after.
    ASSERT_EQ(S_OK, store->Put(Key(1), binaryOf(kHeldValue)));
    ASSERT_EQ(S_OK, store->Put(Key(2), binaryOf(kHeldValue)));
    uint64_t const start = poolUse(*store);

    ChildResult const holder = runChild("store-value-holder", {{"ZOK_TEST_STORE_URL", Url()}});
    ASSERT_TRUE(holder.started);
    ASSERT_EQ(SIGKILL, holder.signal) << holder.exitCode;

    uint64_t last = 0;
    EXPECT_TRUE(waitUntil([&] {
        // Each round replaces both values, whatever the dead client held.
        if (store->Put(Key(1), binaryOf(kHeldValue)) != S_OK || store->Put(Key(2), binaryOf(kHeldValue)) != S_OK)
            return false;
        last = poolUse(*store);
        return last == start;
    })) << "start " << start << ", now " << last;
}

// The hypervisor's table makes a master once per name and reads its keys by name, by
// the decimal integer a name begins with, and nothing else.
TEST_F(StoreClients, TheHypervisorsMastersReadKeysByNameOrNumber)
{
    StoreHypervisor host;
    ASSERT_TRUE(host.AddStore(*context, "reads"));
    EXPECT_FALSE(host.AddStore(*context, "reads"));
    // A client without replica makes no master in the hypervisor: it takes this one.
    std::unique_ptr<Store> client = openStore(*context, "reads", StoreSettings::NoReplication(5000));
    ASSERT_NE(nullptr, getImpl(*client));
    Key const named = client->CreateKey("greeting");
    ASSERT_EQ(S_OK, client->Put(named, binaryOf("hello")));
    ASSERT_EQ(S_OK, client->Put(Key(12), binaryOf("twelve")));
    ASSERT_EQ(S_OK, client->Put(Key(-3), binaryOf("minus three")));
    ASSERT_EQ(S_OK, client->Put(Key(4), binaryOf("deleted")));
    ASSERT_EQ(S_OK, client->Delete(Key(4)));

    struct Case {
        char const* store;
        char const* key;
        char const* value; // null: false, nothing written
    };
    for (Case const& c : {Case{"reads", "greeting", "hello"}, Case{"reads", "12abc", "twelve"},
                          Case{"reads", "-3", "minus three"}, Case{"reads", "4", nullptr},
                          Case{"reads", "unknown", nullptr}, Case{"other", "12", nullptr}}) {
        BinaryWriter writer;
        bool const found = host.Get(c.store, c.key, writer);
        EXPECT_EQ(c.value != nullptr, found) << c.key;
        EXPECT_EQ(c.value ? c.value : "", bytes(writer.CreateBinary(true))) << c.key;
    }
}

// A web monitor of a real hypervisor reads its masters' keys with "storeGet": by name, by
// the decimal integer a name begins with, and a negative key; an unknown name gets no
// answer.
TEST_F(StoreClients, AWebMonitorReadsTheMastersKeys)
{
    int const webPort = freePort();
    std::string const settings =
        folder->Write("web.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,)"
                                  R"("socketPort":0,"webSocketPort":)" +
                                      std::to_string(webPort) + "}}");
    StartedHypervisor monitored({kHypervisorProgram, "start", settings, "-listenOnWebSocket"});
    ASSERT_TRUE(monitored.Ok()) << monitored.Get().Output();
    {
        ContextImpl client("127.0.0.1:" + std::to_string(monitored.Port()));
        std::unique_ptr<Store> store = openStore(client, "watched");
        ASSERT_NE(nullptr, getImpl(*store));
        Key const named = store->CreateKey("greeting");
        ASSERT_EQ(S_OK, store->Put(named, binaryOf("hello")));
        ASSERT_EQ(S_OK, store->Put(Key(12), binaryOf("twelve")));
        ASSERT_EQ(S_OK, store->Put(Key(-3), binaryOf("minus three")));

        HypervisorTool web(webPort);
        ASSERT_TRUE(web.Upgrade());
        auto ask = [&](char const* key, int timeoutMs) {
            std::string const request = std::string(R"({"_":"storeGet","store":"watched","key":")") + key + "\"}";
            return web.Say(request) ? web.ReadBody(timeoutMs) : std::string("not sent");
        };
        struct Case {
            char const* key;
            char const* value; // null: no answer
        };
        for (Case const& c : {Case{"greeting", "hello"}, Case{"12abc", "twelve"}, Case{"-3", "minus three"},
                              Case{"unknown", nullptr}}) {
            std::string const answer = ask(c.key, c.value ? 10000 : 500);
            if (c.value)
                EXPECT_TRUE(answer.size() >= std::strlen(c.value) &&
                            answer.compare(answer.size() - std::strlen(c.value), std::string::npos, c.value) == 0)
                    << c.key << ": " << answer;
            else
                EXPECT_EQ("", answer) << c.key;
        }
    }
    stopHypervisor(monitored);
}

namespace {

// What an observer of one key saw: each notification's value of the key.
class Watcher : public SnapshotObserver {
public:
    Watcher(Key key, std::shared_ptr<std::vector<std::string>> seen, std::shared_ptr<std::mutex> mutex)
        : key_(key), seen_(std::move(seen)), mutex_(std::move(mutex))
    {
    }
    void OnSnapshotChanged(Snapshot& snapshot, std::vector<Key> const& changed) override
    {
        for (Key const& key : changed) {
            if (key.Get() != key_.Get())
                continue;
            Binary value;
            std::lock_guard hold(*mutex_);
            seen_->push_back(snapshot.Get(key_, value) == S_OK ? bytes(value) : "absent");
        }
    }

private:
    Key key_;
    std::shared_ptr<std::vector<std::string>> seen_;
    std::shared_ptr<std::mutex> mutex_;
};

constexpr int kObservedWrites = 100;

int writeObservedKey()
{
    ContextImpl child(getEnvAsString("ZOK_TEST_STORE_URL"));
    std::unique_ptr<Store> store = openStore(child, "observed");
    if (!getImpl(*store))
        return 2;
    for (int i = 1; i <= kObservedWrites; ++i) {
        if (store->Put(Key(9), binaryOf(std::to_string(i))) != S_OK)
            return 3;
        usleep(1000);
    }
    return 0;
}
ChildRole const observedWriter("store-observed-writer", writeObservedKey);

} // namespace

// One node process writes a key again and again; another observes it through a snapshot
// observer of its own store: the values it is told of only go forward, and the last one
// is the last write.
TEST_F(StoreClients, AnObserverOfAnotherProcessSeesTheChangesAndTheLastValue)
{
    std::unique_ptr<Store> observing = openStore(*context, "observed");
    ASSERT_NE(nullptr, getImpl(*observing));
    ASSERT_EQ(S_OK, observing->Put(Key(9), binaryOf("0")));
    Snapshot snapshot;
    ASSERT_EQ(S_OK, observing->CreateSnapshot(snapshot));
    Binary first;
    ASSERT_EQ(S_OK, snapshot.Get(Key(9), first));
    EXPECT_EQ("0", bytes(first));
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    ASSERT_EQ(S_OK, snapshot.CreateObserver(new Watcher(Key(9), seen, mutex), 0.005));

    // A spawned process, not a fork: the observer's thread allocates all the time, and a
    // fork can take a copy of an allocator lock that thread holds.
    ChildResult const writer = runChild("store-observed-writer", {{"ZOK_TEST_STORE_URL", Url()}});
    ASSERT_TRUE(writer.started);
    EXPECT_EQ(0, writer.exitCode);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard hold(*mutex);
        return !seen->empty() && seen->back() == std::to_string(kObservedWrites);
    })) << seen->size();
    EXPECT_EQ(S_OK, snapshot.DeleteObserver());
    std::lock_guard hold(*mutex);
    int previous = 0;
    for (std::string const& value : *seen) {
        ASSERT_NE("absent", value);
        EXPECT_GT(std::stoi(value), previous);
        previous = std::stoi(value);
    }
}

// Reads at held times, the listing of time points and a rollback all go through the
// master; after the rollback the client reads the state it went back to.
TEST_F(StoreClients, HeldTimesTimePointsAndRollbackGoThroughTheMaster)
{
    std::unique_ptr<Store> store = openStore(*context, "history");
    ASSERT_NE(nullptr, getImpl(*store));
    Timestamp first;
    Timestamp second;
    ASSERT_EQ(S_OK, store->Put(Key(1), binaryOf("a"), first));
    ASSERT_EQ(S_OK, store->Put(Key(1), binaryOf("b"), second));
    Binary then;
    ASSERT_EQ(S_OK, store->Get(Key(1), then, first));
    EXPECT_EQ("a", bytes(then));
    std::vector<Timestamp> points;
    EXPECT_EQ(S_OK, store->GetTimestamps(first, second, points));
    EXPECT_FALSE(points.empty());
    ASSERT_EQ(S_OK, store->Rollback(first));
    EXPECT_EQ("a", valueOf(*store, Key(1)));
}

namespace {

// The hypervisor, and with it the master, killed outright at a random moment while a
// client writes and saves: the client's calls end with E_FAIL within the request limit,
// the file holds a whole save, and a hypervisor started again whose first client loads
// it has every value of the last save answered S_OK, its clock not behind that save's.
class StoreHypervisorKilled : public ::testing::TestWithParam<int> {
protected:
    static constexpr int kLimitMs = 2000;
    void SetUp() override { setStoreRequestLimitMs(kLimitMs); }
    std::unique_ptr<StartedHypervisor> Start() { return startLocalHypervisor(folder); }

    TempFolder folder;
};

} // namespace

TEST_P(StoreHypervisorKilled, SavedValuesComeBackWhole)
{
    // Each save to a file of its own: one that the kill left unanswered may still be written.
    std::string file;
    std::map<int, std::string> saved;
    uint64_t savedTime = 0;
    {
        std::unique_ptr<StartedHypervisor> first = Start();
        ASSERT_TRUE(first->Ok()) << first->Get().Output();
        ContextImpl context("127.0.0.1:" + std::to_string(first->Port()));
        std::unique_ptr<Store> store = openStore(context, "durable");
        ASSERT_NE(nullptr, getImpl(*store));
        std::vector<std::string> const objects = sharedMemoryOf(first->Pid());
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            usleep(useconds_t(20000 + GetParam() * 37000 % 250000));
            kill(first->Pid(), SIGKILL);
            killed = true;
        });
        std::map<int, std::string> written;
        int64_t slowest = 0;
        for (int i = 1;; ++i) {
            auto const start = std::chrono::steady_clock::now();
            Result rc = S_OK;
            if (i % 10) {
                written[i % 7] = std::to_string(i);
                rc = store->Put(Key(i % 7), binaryOf(written[i % 7]));
            } else {
                Timestamp current;
                rc = store->GetCurrentTimestamp(current);
                uint64_t const time = succeeded(rc) ? getImpl(current)->GetValue().Time() : 0;
                std::string const path = folder / ("durable" + std::to_string(i) + ".store");
                if (succeeded(rc) && (rc = store->Save(VEXUnicodeString(path.c_str()))) == S_OK) {
                    saved = written;
                    savedTime = time;
                    file = path;
                }
            }
            int64_t const took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start).count();
            if (killed)
                slowest = std::max(slowest, took);
            if (failed(rc)) {
                EXPECT_EQ(E_FAIL, rc);
                break;
            }
            ASSERT_LT(i, 10000000);
        }
        killer.join();
        EXPECT_LE(slowest, kLimitMs + 1000);
        store.reset();
        for (std::string const& name : objects)
            shm_unlink(name.c_str());
    }
    if (saved.empty())
        return; // killed before the first save was answered
    std::unique_ptr<StartedHypervisor> second = Start();
    ASSERT_TRUE(second->Ok()) << second->Get().Output();
    {
        ContextImpl context("127.0.0.1:" + std::to_string(second->Port()));
        std::unique_ptr<Store> store = openStore(context, "durable");
        ASSERT_NE(nullptr, getImpl(*store));
        ASSERT_EQ(S_OK, store->Load(VEXUnicodeString(file.c_str())));
        for (auto const& [key, value] : saved)
            EXPECT_EQ(value, valueOf(*store, Key(key))) << key;
        Timestamp current;
        ASSERT_EQ(S_OK, store->GetCurrentTimestamp(current));
        EXPECT_GE(getImpl(current)->GetValue().Time(), savedTime);
    }
    stopHypervisor(*second);
}

INSTANTIATE_TEST_SUITE_P(AtRandomMoments, StoreHypervisorKilled, ::testing::Range(0, 6));
