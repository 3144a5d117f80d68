// A client's store under a real ZOKHypervisor, against a scripted master of the same
// process: a node of pool "zok.store." + name over a master engine whose values live in a
// shared-memory pool, answering each store request as told (served, never, short,
// garbled, or not at all). The client's store connects, reads through its replica and
// its master, writes, commits and creates keys, and every failure of its master is its
// own failure, within the request limit.
#include "ZOKBatchImpl.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStore.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"
#include "ZOKStoreSlaveNode.h"
#include "ZOKStringView.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestProcess.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

using Clock = std::chrono::steady_clock;
using Lock = StoreImpl::ScopedLock;

constexpr int kLimitMs = 400;

// Random: bytes of a random length after the opcode's reply marker. Late: served 400 ms on.
enum class Answer { Serve, Never, Short, Garbled, Nothing, Random, Late };

class ScriptedMaster : public Node {
public:
    ScriptedMaster(ContextImpl& context, std::string const& name)
        : Node(*new NodeImpl(std::string(StoreNode::masterPrefixName) + name)),
          pool_(SharedMemoryPool::Create(context, 0x100000, 0x40000)), engine_(true, pool_)
    {
    }
    ~ScriptedMaster() override
    {
        Finish();
        for (StorePointer* value : kept_)
            value->Release();
        if (pool_)
            pool_->Release();
    }
    Result Launch(ContextImpl& context) { return GetImpl()->ExecuteAsync(context, GetImpl(), nullptr); }
    void Finish()
    {
        for (std::thread& thread : late_)
            thread.join();
        late_.clear();
        {
            std::lock_guard hold(mutex_);
            held_.clear();
        }
        if (!finished_) {
            finished_ = true;
            Stop();
            GetImpl()->Join();
        }
    }

    void Set(StoreOpcode opcode, Answer answer)
    {
        std::lock_guard hold(mutex_);
        answers_[uint8_t(opcode)] = answer;
    }
    // Each request's opcode, with the slot of the releases.
    std::vector<std::string> Seen()
    {
        std::lock_guard hold(mutex_);
        return seen_;
    }
    bool Saw(std::string const& what)
    {
        return waitUntil([&] {
            std::vector<std::string> const seen = Seen();
            return std::find(seen.begin(), seen.end(), what) != seen.end();
        });
    }
    StoreImpl& Engine() { return *engine_; }
    void Emit(std::string const& event) { EmitBinary(Message(StoreNode::addMastersEventName), binaryOf(event), EmitOptions()); }

    Result OnBinary(Binary const& payload, Channel& channel) override
    {
        BinaryReader reader(payload);
        uint8_t opcode = 0;
        if (failed(reader.ReadUint8(opcode)))
            return S_OK;
        Answer answer = Answer::Serve;
        {
            std::lock_guard hold(mutex_);
            std::string seen = std::to_string(opcode);
            uint32_t slot = 0;
            if ((opcode == 2 || opcode == 12) && payload.GetSize() >= 8 && succeeded(reader.Seek(4)) &&
                succeeded(reader.ReadUint32(slot)))
                seen += ":" + std::to_string(slot);
            seen_.push_back(seen);
            if (auto it = answers_.find(opcode); it != answers_.end())
                answer = it->second;
            if (answer == Answer::Never)
                held_.push_back(channel);
        }
        if (answer == Answer::Short)
            channel.AnswerBinary(binaryOf(std::string(1, char(opcode == 1 || opcode == 29 ? opcode + 0 : 6))));
        else if (answer == Answer::Garbled)
            channel.AnswerBinary(binaryOf(std::string("\x06\xff\xff\xff\x7f\x01", 6)));
        else if (answer == Answer::Random)
            channel.AnswerBinary(binaryOf(Noise(char(opcode == 1 || opcode == 29 ? opcode + 0 : 6))));
        else if (answer == Answer::Serve)
            Serve(StoreOpcode(opcode), payload, channel);
        else if (answer == Answer::Late)
            late_.emplace_back([this, opcode, payload, copy = Channel(channel)]() mutable {
                usleep(400000);
                Serve(StoreOpcode(opcode), payload, copy);
            });
        return S_OK;
    }

    // The master's connection answer names a global data block this process cannot map.
    std::atomic<bool> unmapped{false};
    // The eldest time the master answers a declaration with, when set.
    std::optional<TimestampValue> raisedEldest;
    std::mt19937 random{46};

    std::string Noise(char marker)
    {
        std::lock_guard hold(mutex_);
        std::string noise(1 + random() % 40, marker);
        for (size_t i = 1; i < noise.size(); ++i)
            noise[i] = char(random());
        return noise;
    }

private:
    void Serve(StoreOpcode opcode, Binary const& payload, Channel& channel)
    {
        BinaryReader reader(payload);
        BinaryWriter writer;
        StoreImpl& store = *engine_;
        auto header = [&] {
            StoreHeader h(opcode);
            StoreHeader::Read(reader, h);
            return h;
        };
        switch (opcode) {
        case StoreOpcode::SlaveConnect: {
            Lock lock(store, Lock::kRead);
            writer.WriteUint8(1);
            writer.WriteUint32(nextSlot_++);
            writer.WriteUint32(pool_->GetSeed());
            StorePointer::write(writer, unmapped ? nullptr : store.MasterGetGlobalTimestampPtr());
            writer.WriteUint32(0);
            store.WriteKeyRangeIndex(writer);
            break;
        }
        case StoreOpcode::Get: {
            StoreHeader h = header();
            Lock lock(store, Lock::kRead);
            StorePointer* value = nullptr;
            bool flag = false;
            Result rc = store.GetPtr(h.GetU64(StoreHeaderField::kGetKey), value, h.GetStamp(StoreHeaderField::kStamp), flag);
            bool const shared = h.GetByte(StoreHeaderField::kFlag1);
            StoreReply::WriteGet(writer, rc, !shared, value);
            if (rc == S_OK && shared) {
                value->AddRef();
                kept_.push_back(value);
            }
            break;
        }
        case StoreOpcode::Put: {
            StoreHeader h = header();
            bool const shared = h.GetByte(StoreHeaderField::kFlag2);
            StorePointer* value = nullptr;
            if (failed(shared ? StorePointer::read(reader, value, &store) : StorePointer::fullRead(reader, value, &store)))
                return;
            if (!value)
                value = StorePointer::DeletedValue(&store);
            Lock lock(store, Lock::kWrite);
            TimestampValue stamp;
            store.MasterPutPtr(h.GetU64(StoreHeaderField::kPutKey), *value, stamp);
            value->Release();
            if (!h.GetByte(StoreHeaderField::kFlag1))
                return;
            StoreReply::WriteStamp(writer, stamp);
            break;
        }
        case StoreOpcode::Commit: {
            StoreHeader h = header();
            KeyIndex index;
            bool const shared = h.GetByte(StoreHeaderField::kFlag3);
            Result rc = shared ? StoreNode::readKeyIndex(reader, index, &store)
                               : StoreNode::fullReadKeyIndex(reader, index, &store);
            TimestampValue stamp;
            if (succeeded(rc)) {
                Lock lock(store, Lock::kWrite);
                store.MasterCommitKeyIndex(index, h.GetByte(StoreHeaderField::kFlag1), stamp);
            }
            releaseKeyIndex(index);
            if (failed(rc) || !h.GetByte(StoreHeaderField::kFlag2))
                return;
            StoreReply::WriteStamp(writer, stamp);
            break;
        }
        case StoreOpcode::CreateKeys: {
            uint8_t marker = 0;
            uint64_t count = 0;
            StringView name;
            reader.ReadUint8(marker);
            reader.ReadUint64(count);
            bool const named = reader.Remains() && succeeded(reader.ReadStringView(name));
            std::string const text = named ? name.ToString() : std::string();
            std::vector<Key> keys = store.CreateKeys(count, named ? text.c_str() : nullptr);
            writer.WriteUint8(30);
            writer.WriteUint64(keys.empty() ? 0 : keys.back().Get());
            break;
        }
        case StoreOpcode::SetEldestTimestamp: {
            StoreHeader h = header();
            StoreReply::WriteStamp(writer, raisedEldest ? *raisedEldest : h.GetStamp(StoreHeaderField::kStamp));
            break;
        }
        case StoreOpcode::UpdateGlobalData: {
            Lock lock(store, Lock::kRead);
            StorePointer const& global = *store.MasterGetGlobalTimestampPtr();
            writer.WriteUint8(42);
            global.GetTimeBegin().Write(writer);
            global.GetTimeEnd().Write(writer);
            break;
        }
        case StoreOpcode::GetOldestTimestamp: {
            Lock lock(store, Lock::kWrite);
            StoreReply::WriteStamp(writer, store.GetEldestLocalTimestampValue());
            break;
        }
        case StoreOpcode::Save:
        case StoreOpcode::Load: {
            StringView path;
            uint8_t marker = 0;
            Result rc = E_FAIL;
            if (succeeded(reader.ReadUint8(marker)) && succeeded(reader.ReadStringView(path)))
                rc = opcode == StoreOpcode::Save ? store.SaveInternal(path.ToString()) : store.LoadInternal(path.ToString());
            writer.WriteUint8(6);
            writer.WriteInt32(rc);
            break;
        }
        default:
            return;
        }
        channel.AnswerBinary(writer.CreateBinary(true));
    }

    SharedMemoryPool* pool_;
    EngineHandle engine_;
    bool finished_ = false;
    uint32_t nextSlot_ = 7;
    std::mutex mutex_;
    std::map<uint8_t, Answer> answers_;
    std::vector<std::string> seen_;
    std::vector<Channel> held_;
    std::vector<StorePointer*> kept_;
    std::vector<std::thread> late_;
};

class StoreSlave : public StoreClientTest {
protected:
    static void SetUpTestSuite() { StartSuite(kLimitMs); }
    static void TearDownTestSuite() { StopSuite(); }
    void TearDown() override
    {
        store.reset();
        master.reset();
        StoreClientTest::TearDown();
    }
    // A master of that name, then a client's store on it.
    void Open(std::string const& name, StoreSettings const& settings = StoreSettings::UseReplication())
    {
        master = std::make_unique<ScriptedMaster>(*context, name);
        ASSERT_EQ(S_OK, master->Launch(*context));
        // The hypervisor makes a master of its own for a client with replica: the client
        // is opened again until it has chosen the scripted one.
        for (int tries = 0; tries < 50; ++tries) {
            size_t const connections = Connections();
            store = std::make_unique<Store>(createStoreImpl(*context, VEXUnicodeString(name.c_str()), settings));
            ASSERT_NE(nullptr, getImpl(*store));
            if (Connections() > connections)
                return;
            store.reset();
        }
        FAIL() << "the client never chose the scripted master";
    }
    size_t Connections()
    {
        std::vector<std::string> const seen = master->Seen();
        return size_t(std::count(seen.begin(), seen.end(), "1"));
    }
    static int64_t MsSince(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    std::unique_ptr<ScriptedMaster> master;
    std::unique_ptr<Store> store;
};

} // namespace

namespace {

// A client's engine and slave node, never started: its events and connection answer are
// fed by hand.
struct UnstartedSlave {
    UnstartedSlave()
    {
        store = new StoreImpl(nullptr, "events", false, StoreSettings::NoReplication(100), [&](StoreImpl& engine) {
            auto made = std::make_unique<StoreNodeSlave>(*new NodeImpl("zok.local.store.events"), engine, "events",
                                                         ReplicationMode::kDistant);
            slave = made.get();
            return made;
        });
    }
    ~UnstartedSlave()
    {
        store->Stop();
        store->Release();
    }
    // The master tables as the client holds them, declarations entered.
    std::string Tables()
    {
        slave->UnlockTask();
        BinaryWriter writer;
        writer.WriteUint32(store->GetNbMasterIdentifiers());
        store->WriteKeyRangeIndex(writer);
        return written(writer);
    }
    StoreImpl* store = nullptr;
    StoreNodeSlave* slave = nullptr;
};

// A master table of one identifier at index, then a key range table of one entry.
std::string tablesOf(uint32_t index, HypervisorIdentifier const& master, uint8_t range)
{
    BinaryWriter writer;
    writer.WriteUint32(1);
    writer.WriteUint32(index);
    master.Write(writer);
    writer.WriteUint32(1);
    StoreImpl::KeyRangeIndex(master, range).Write(writer);
    writer.WriteUint8(range);
    return written(writer);
}

} // namespace

// Events that come before the connection's answer are ignored; after it, one whose tables
// do not read whole (cut anywhere) changes neither the masters nor the key ranges, and a
// whole one enters both.
TEST(StoreSlaveEvents, OnlyWholeEventsAfterTheConnectionChangeTheTables)
{
    UnstartedSlave client;
    HypervisorIdentifier const first("10.0.0.1", 7001);
    HypervisorIdentifier const second("10.0.0.2", 7002);
    std::string const declare = std::string(1, char(StoreOpcode::DeclareMasters)) + tablesOf(1, second, 1);
    std::string const empty = client.Tables();
    EXPECT_EQ(S_OK, client.slave->OnMasterEvent(binaryOf(declare)));
    EXPECT_EQ(empty, client.Tables());

    // Slot 3, no pool, no global data block, then the first master's tables.
    std::string const answer = le32(3) + le32(0) + le64(StorePointer::kNoValue) + tablesOf(0, first, 0);
    StorePointer* global = nullptr;
    ASSERT_EQ(S_OK, client.slave->TakeConnection(binaryOf(answer), global));
    ASSERT_NE(nullptr, global);
    global->Release();
    EXPECT_EQ(3u, client.slave->GetSlotIndex());
    std::string const connected = client.Tables();
    EXPECT_NE(empty, connected);

    for (size_t cut = 1; cut < declare.size(); ++cut) {
        EXPECT_EQ(E_FAIL, client.slave->OnMasterEvent(binaryOf(declare.substr(0, cut)))) << cut;
        ASSERT_EQ(connected, client.Tables()) << cut;
    }
    EXPECT_EQ(S_OK, client.slave->OnMasterEvent(binaryOf(declare)));
    EXPECT_EQ(2u, client.store->GetNbMasterIdentifiers());
    EXPECT_NE(connected, client.Tables());

    // A cut answer connects nothing and hands out no block (the block read before the cut
    // is let go: the sanitizer's leak check sees one that is not).
    for (size_t cut = 0; cut < answer.size(); ++cut) {
        UnstartedSlave refused;
        StorePointer* none = nullptr;
        EXPECT_EQ(E_FAIL, refused.slave->TakeConnection(binaryOf(answer.substr(0, cut)), none)) << cut;
        EXPECT_EQ(nullptr, none) << cut;
        EXPECT_EQ(S_OK, refused.slave->OnMasterEvent(binaryOf(declare)));
        EXPECT_EQ(empty, refused.Tables()) << cut;
    }
}

TEST_F(StoreSlave, NoHypervisorASystemNameOrNoMasterGiveANullStore)
{
    NoHypervisorContextImpl alone;
    EXPECT_EQ(nullptr, createStoreImpl(alone, VEXUnicodeString("x"), StoreSettings::UseReplication()));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(nullptr, createStoreImpl(*context, VEXUnicodeString("zok.x"), StoreSettings::UseReplication()));
    EXPECT_LT(MsSince(start), 100);
    start = Clock::now();
    EXPECT_EQ(nullptr, createStoreImpl(*context, VEXUnicodeString("nomaster"), StoreSettings::NoReplication(300)));
    EXPECT_LT(MsSince(start), 5000);
    Store none(nullptr);
    EXPECT_EQ(E_FAIL, none.Put(Key(1), binaryOf("v")));
}

// Writes enter the replica and the master; reads the replica lacks come from the master
// and stay; keys and commits take the master's numbering and stamps.
TEST_F(StoreSlave, OperationsReachTheMasterAndTheReplicaServesReads)
{
    ASSERT_NO_FATAL_FAILURE(Open("ops"));
    EXPECT_TRUE(master->Saw("1"));
    // The first Timestamp of a slave without history declares its time.
    Timestamp current;
    EXPECT_EQ(S_OK, store->GetCurrentTimestamp(current));
    EXPECT_TRUE(master->Saw("22"));
    Timestamp stamp;
    ASSERT_EQ(S_OK, store->Put(Key(5), binaryOf("five"), stamp));
    ASSERT_NE(nullptr, getImpl(stamp));
    EXPECT_TRUE(getImpl(stamp)->GetValue().IsValid());
    EXPECT_EQ("five", valueOf(*store, Key(5)));
    Binary atMaster;
    EXPECT_EQ(S_OK, master->Engine().Get(Key(5), atMaster, nullptr));
    EXPECT_EQ("five", bytes(atMaster));
    Binary const six = binaryOf("six");
    EXPECT_EQ(S_OK, master->Engine().Put(Key(6), &six, nullptr));
    EXPECT_EQ("six", valueOf(*store, Key(6)));
    EXPECT_TRUE(master->Saw("12:7"));
    EXPECT_EQ(S_OK, store->Delete(Key(5)));
    EXPECT_EQ("rc:" + std::to_string(S_FALSE), valueOf(*store, Key(5)));

    Key named = store->CreateKey("named");
    EXPECT_NE(0u, named.Get());
    std::vector<Key> keys = store->CreateKeys(3);
    ASSERT_EQ(3u, keys.size());
    EXPECT_EQ(named.Get() + 1, keys[0].Get());
    EXPECT_EQ(named.Get() + 3, keys[2].Get());

    BatchImpl batch(*store);
    ASSERT_EQ(S_OK, batch.Put(7, binaryOf("seven")));
    ASSERT_EQ(S_OK, batch.Put(8, binaryOf("eight")));
    Timestamp committed;
    ASSERT_EQ(S_OK, getImpl(*store)->Commit(batch, &committed));
    EXPECT_TRUE(getImpl(committed)->GetValue().IsValid());
    EXPECT_EQ("eight", valueOf(*store, Key(8)));
    EXPECT_EQ(S_OK, master->Engine().Get(Key(7), atMaster, nullptr));
    EXPECT_EQ("seven", bytes(atMaster));

    Timestamp oldest;
    EXPECT_EQ(S_OK, store->GetOldestTimestamp(oldest));

    // The master's own outcome of the files.
    std::string const file = folder->Path() + "/ops.store";
    EXPECT_EQ(S_OK, store->Save(VEXUnicodeString(file.c_str())));
    EXPECT_EQ(master->Engine().LoadInternal(file), store->Load(VEXUnicodeString(file.c_str())));
    EXPECT_EQ(E_FAIL, store->Load(VEXUnicodeString((file + ".missing").c_str())));
    ASSERT_EQ(S_OK, store->Put(named, binaryOf("created")));
    EXPECT_EQ(E_FAIL, store->Save(VEXUnicodeString(file.c_str())));
}

struct Failure {
    char const* name;
    StoreOpcode opcode;
    Answer answer;
};

class StoreSlaveFailures : public StoreSlave, public ::testing::WithParamInterface<Failure> {};

// A master that answers short, garbled, never or not at all: each call ends within the
// request limit with a failure, and the replica keeps what it held.
TEST_P(StoreSlaveFailures, EveryCallFailsWithinTheLimit)
{
    Failure const f = GetParam();
    ASSERT_NO_FATAL_FAILURE(Open(std::string("fail") + f.name));
    ASSERT_EQ(S_OK, store->Put(Key(1), binaryOf("kept")));
    Binary const remote = binaryOf("remote");
    ASSERT_EQ(S_OK, master->Engine().Put(Key(2), &remote, nullptr));
    master->Set(f.opcode, f.answer);
    Clock::time_point const start = Clock::now();
    switch (f.opcode) {
    case StoreOpcode::Put: {
        Timestamp stamp;
        EXPECT_EQ(E_FAIL, store->Put(Key(1), binaryOf("refused"), stamp));
        EXPECT_FALSE(getImpl(stamp) && getImpl(stamp)->GetValue().IsValid());
        EXPECT_EQ("kept", valueOf(*store, Key(1)));
        break;
    }
    case StoreOpcode::Commit: {
        BatchImpl batch(*store);
        batch.Put(1, binaryOf("refused"));
        batch.Put(3, binaryOf("new"));
        Timestamp stamp;
        EXPECT_EQ(E_FAIL, getImpl(*store)->Commit(batch, &stamp));
        EXPECT_EQ("kept", valueOf(*store, Key(1)));
        break;
    }
    case StoreOpcode::Get: {
        Binary read;
        EXPECT_EQ(E_FAIL, store->Get(Key(2), read));
        break;
    }
    case StoreOpcode::CreateKeys: {
        std::vector<Key> keys = store->CreateKeys(2);
        ASSERT_EQ(2u, keys.size());
        EXPECT_EQ(0u, keys[0].Get());
        EXPECT_EQ(0u, store->CreateKey().Get());
        break;
    }
    case StoreOpcode::GetOldestTimestamp: {
        Timestamp oldest;
        EXPECT_EQ(E_FAIL, store->GetOldestTimestamp(oldest));
        break;
    }
    case StoreOpcode::SetEldestTimestamp: {
        Timestamp current;
        EXPECT_EQ(E_FAIL, store->GetCurrentTimestamp(current));
        break;
    }
    default:
        FAIL();
    }
    EXPECT_LT(MsSince(start), 3 * kLimitMs + 1000);
    master->Set(f.opcode, Answer::Serve);
    EXPECT_EQ(S_OK, store->Put(Key(1), binaryOf("after")));
    EXPECT_EQ("after", valueOf(*store, Key(1)));
}

INSTANTIATE_TEST_SUITE_P(
    ByAnswer, StoreSlaveFailures,
    ::testing::Values(Failure{"PutNever", StoreOpcode::Put, Answer::Never},
                      Failure{"PutNothing", StoreOpcode::Put, Answer::Nothing},
                      Failure{"PutShort", StoreOpcode::Put, Answer::Short},
                      Failure{"CommitNever", StoreOpcode::Commit, Answer::Never},
                      Failure{"CommitGarbled", StoreOpcode::Commit, Answer::Garbled},
                      Failure{"GetNever", StoreOpcode::Get, Answer::Never},
                      Failure{"GetShort", StoreOpcode::Get, Answer::Short},
                      Failure{"GetGarbled", StoreOpcode::Get, Answer::Garbled},
                      Failure{"CreateKeysNothing", StoreOpcode::CreateKeys, Answer::Nothing},
                      Failure{"CreateKeysShort", StoreOpcode::CreateKeys, Answer::Short},
                      Failure{"OldestNever", StoreOpcode::GetOldestTimestamp, Answer::Never},
                      Failure{"EldestGarbled", StoreOpcode::SetEldestTimestamp, Answer::Short}),
    [](auto const& info) { return std::string(info.param.name); });

// A master that answers nothing to a Load loads later: the client keeps S_OK. One that
// answers nothing to a Save has saved nothing the client may count on.
TEST_F(StoreSlave, LoadWithoutAnswerSucceedsSaveWithoutAnswerFails)
{
    ASSERT_NO_FATAL_FAILURE(Open("files"));
    master->Set(StoreOpcode::Load, Answer::Nothing);
    master->Set(StoreOpcode::Save, Answer::Nothing);
    EXPECT_EQ(S_OK, store->Load(VEXUnicodeString("/nonexistent/store")));
    EXPECT_EQ(E_FAIL, store->Save(VEXUnicodeString("/nonexistent/store")));
}

// The connection's answer after the client gave up: its slot is released at once.
TEST_F(StoreSlave, ALateConnectionAnswerHasItsSlotReleased)
{
    master = std::make_unique<ScriptedMaster>(*context, "late");
    ASSERT_EQ(S_OK, master->Launch(*context));
    master->Set(StoreOpcode::SlaveConnect, Answer::Late);
    // The client waits for the late answer at most the request limit from its giving up:
    // a limit well past the answer's 400 ms, so that a loaded machine's delays still fit.
    setStoreRequestLimitMs(2000);
    Clock::time_point const start = Clock::now();
    EXPECT_EQ(nullptr, createStoreImpl(*context, VEXUnicodeString("late"), StoreSettings::NoReplication(200)));
    int64_t const took = MsSince(start);
    setStoreRequestLimitMs(kLimitMs);
    // Served after the client gave up: the client, still there for it within the request
    // limit, lets go of the slot at once.
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(master->Saw("2:7"));
}

// Declarations before the connection's answer are ignored; after it they enter the table.
TEST_F(StoreSlave, DeclarationsEnterTheTableOnlyOnceConnected)
{
    ASSERT_NO_FATAL_FAILURE(Open("declare"));
    HypervisorIdentifier other("otherhost", 4242);
    BinaryWriter writer;
    writer.WriteUint8(4);
    writer.WriteUint32(1);
    writer.WriteUint32(3);
    other.Write(writer);
    writer.WriteUint32(0);
    std::string const event = bytes(writer.CreateBinary(true));
    StoreImpl& client = *getImpl(*store);
    // Emitted again until the subscription has reached the master.
    EXPECT_TRUE(waitUntil([&] {
        master->Emit(event);
        HypervisorIdentifier found;
        return succeeded(client.GetMasterIdentifier(3, found)) && found == other;
    }));
}

// A master whose global data block does not map here: a client without replica takes its
// values whole and asks for the master's clock at each reading of it.
TEST_F(StoreSlave, ADistantMasterSendsValuesWholeAndItsClockOnRequest)
{
    master = std::make_unique<ScriptedMaster>(*context, "distant");
    master->unmapped = true;
    ASSERT_EQ(S_OK, master->Launch(*context));
    store = std::make_unique<Store>(createStoreImpl(*context, VEXUnicodeString("distant"), StoreSettings::NoReplication(2000)));
    ASSERT_NE(nullptr, getImpl(*store));
    ASSERT_EQ(S_OK, store->Put(Key(3), binaryOf("whole")));
    auto count = [&](std::string const& what) {
        std::vector<std::string> const seen = master->Seen();
        return std::count(seen.begin(), seen.end(), what);
    };
    size_t const clocks = count("42");
    EXPECT_EQ("whole", valueOf(*store, Key(3)));
    EXPECT_EQ("whole", valueOf(*store, Key(3)));
    EXPECT_EQ(clocks + 2, size_t(count("42")));
}

// The first Timestamp of a client takes the time its master raised the declaration to,
// the eldest state the master keeps.
TEST_F(StoreSlave, ACurrentTimestampTakesTheTimeItsMasterRaisedItTo)
{
    ASSERT_NO_FATAL_FAILURE(Open("raised"));
    Binary const value = binaryOf("v");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(S_OK, master->Engine().Put(Key(1), &value, nullptr));
    TimestampValue const raised = master->Engine().GetGlobalTimestampValue();
    master->raisedEldest = raised;
    Timestamp current;
    ASSERT_EQ(S_OK, store->GetCurrentTimestamp(current));
    EXPECT_TRUE(getImpl(current)->GetValue().IsEqual(raised));
}

// A master answering random bytes, and random events: every call ends within the limit,
// and none succeeds on what it could not read.
TEST_F(StoreSlave, RandomAnswersAndEventsEndEveryCall)
{
    ASSERT_NO_FATAL_FAILURE(Open("noise"));
    for (StoreOpcode opcode : {StoreOpcode::Get, StoreOpcode::Put, StoreOpcode::Commit, StoreOpcode::CreateKeys,
                               StoreOpcode::GetOldestTimestamp, StoreOpcode::SetEldestTimestamp,
                               StoreOpcode::TreatSnapshot, StoreOpcode::GetTimestamps, StoreOpcode::Rollback,
                               StoreOpcode::Save, StoreOpcode::Load})
        master->Set(opcode, Answer::Random);
    Clock::time_point const start = Clock::now();
    for (int round = 0; round < 40; ++round) {
        std::string event = master->Noise(char(round % 3 == 0 ? 4 : round % 3 == 1 ? 32 : 24));
        master->Emit(event);
        Timestamp stamp;
        store->Put(Key(round % 5), binaryOf("x"), stamp);
        Binary read;
        store->Get(Key(100 + round), read);
        store->CreateKeys(2);
        Timestamp oldest;
        store->GetOldestTimestamp(oldest);
        Snapshot snapshot;
        store->CreateSnapshot(snapshot);
        std::vector<Timestamp> points;
        Timestamp current;
        if (succeeded(store->GetCurrentTimestamp(current))) {
            store->GetTimestamps(current, current, points);
            store->Rollback(current);
        }
        store->Save(VEXUnicodeString("/nonexistent/noise"));
    }
    EXPECT_LT(MsSince(start), 20000);
    master->Set(StoreOpcode::Put, Answer::Serve);
    master->Set(StoreOpcode::Get, Answer::Serve);
    EXPECT_EQ(S_OK, store->Put(Key(7), binaryOf("after")));
    EXPECT_EQ("after", valueOf(*store, Key(7)));
}

// A reset event that finds the client's store locked is posted again and applied once the
// lock is let go: Timestamps taken before it belong to an older generation.
TEST_F(StoreSlave, AResetEventWaitsForTheStoreLock)
{
    ASSERT_NO_FATAL_FAILURE(Open("reset"));
    StoreImpl& client = *getImpl(*store);
    std::string const reset(1, char(StoreOpcode::Reset));
    // Emitted again until the subscription has reached the master.
    uint64_t const first = client.GetGeneration();
    ASSERT_TRUE(waitUntil([&] {
        master->Emit(reset);
        return client.GetGeneration() != first;
    }));
    usleep(50000);
    uint64_t const before = client.GetGeneration();
    {
        Lock hold(client, Lock::kWrite);
        master->Emit(reset);
        usleep(100000);
        EXPECT_EQ(before, client.GetGeneration());
    }
    EXPECT_TRUE(waitUntil([&] { return client.GetGeneration() != before; }));
}
