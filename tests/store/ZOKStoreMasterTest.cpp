// The store master through its dispatch: the opcodes it serves and refuses, the
// SlaveConnect reply, messages it refuses without changing anything, reads older than it
// keeps, the operations of outside peers, and its store files.
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"
#include "ZOKTestFiles.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"

#include <gtest/gtest.h>

#include <functional>

namespace ZOK {
namespace {

using test::binaryOf;
using test::bytes;
using test::ChannelRecord;
using test::le32;
using test::le64;
using test::MasterSeam;
namespace Field = StoreHeaderField;

constexpr int kPoolPort = 4741;

std::string str(std::string const& s) { return le32(uint32_t(s.size())) + s; }
std::string op(StoreOpcode opcode) { return std::string(1, char(opcode)); }
std::string selfContained(std::string const& value) { return le64(value.size()) + value; }
std::string noValue() { return le64(~uint64_t(0)); }

std::string headerOf(StoreHeader const& header) { return std::string(header.Data(), header.GetSize()); }

std::string slaveConnect() { return op(StoreOpcode::SlaveConnect); }

std::string put(uint32_t slot, uint64_t key, std::string const& valueForm, bool answer)
{
    StoreHeader h(StoreOpcode::Put);
    h.SetByte(Field::kFlag1, answer ? 1 : 0);
    h.SetU32(Field::kSlot, slot);
    h.SetU64(Field::kPutKey, key);
    return headerOf(h) + valueForm;
}

std::string get(uint32_t slot, uint64_t key, TimestampValue at)
{
    StoreHeader h(StoreOpcode::Get);
    h.SetU32(Field::kSlot, slot);
    h.SetStamp(Field::kStamp, at);
    h.SetU64(Field::kGetKey, key);
    return headerOf(h);
}

std::string commit(uint32_t slot, std::vector<std::pair<uint64_t, std::string>> const& entries, bool deleteOthers,
                   bool answer)
{
    StoreHeader h(StoreOpcode::Commit);
    h.SetByte(Field::kFlag1, deleteOthers ? 1 : 0);
    h.SetByte(Field::kFlag2, answer ? 1 : 0);
    h.SetU32(Field::kSlot, slot);
    std::string out = headerOf(h) + le64(entries.size());
    for (auto const& [key, form] : entries)
        out += le64(key) + form;
    return out;
}

std::string release(StoreOpcode opcode, uint32_t slot)
{
    StoreHeader h(opcode);
    h.SetU32(Field::kSlot, slot);
    return headerOf(h);
}

// The current value of each key (deleted and absent keys left out).
std::map<uint64_t, std::string> contents(StoreImpl& store)
{
    std::map<uint64_t, std::string> out;
    StoreImpl::ScopedLock lock(store, StoreImpl::ScopedLock::kRead);
    for (auto const& [key, value] : store.GetCurrentKeyIndex())
        if (value && !value->IsDeleted())
            out[key] = std::string(value->GetData(), value->GetLength());
    return out;
}

std::string historyOf(StoreImpl& store)
{
    BinaryWriter writer;
    bool noCreatedKey = true;
    StoreImpl::ScopedLock lock(store, StoreImpl::ScopedLock::kRead);
    store.WriteHistory(writer, noCreatedKey);
    return test::written(writer);
}

class StoreMasterTest : public test::StoreLeakTest {
protected:
    // A slave slot on master i.
    uint32_t connect(MasterSeam& seam, int i)
    {
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(i, binaryOf(slaveConnect()), record), S_OK);
        EXPECT_EQ(record->answers.size(), 1u);
        uint32_t slot = 0;
        if (!record->answers.empty())
            std::memcpy(&slot, record->answers[0].data() + 1, 4);
        return slot;
    }
    // A Put with answer: the write's stamp.
    TimestampValue write(MasterSeam& seam, int i, uint32_t slot, uint64_t key, std::string const& value)
    {
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(i, binaryOf(put(slot, key, selfContained(value), true)), record), S_OK);
        if (record->answers.size() != 1 || record->answers[0].size() != 13)
            return TimestampValue();
        BinaryReader reader(binaryOf(record->answers[0].substr(1)));
        TimestampValue stamp;
        stamp.Read(reader);
        return stamp;
    }
};

// Part of the master's edge list: who is refused, which opcodes have no handler, slots.
TEST_F(StoreMasterTest, DispatchRefusesWebSocketsAndUnknownOpcodesAndNumbersSlots)
{
    MasterSeam seam(1);
    std::shared_ptr<ChannelRecord> ws;
    EXPECT_EQ(seam.Send(0, binaryOf(slaveConnect()), ws, true, true, true), 1);
    EXPECT_EQ(ws->rejected, "websocket connections are not allowed anymore.");
    EXPECT_TRUE(ws->answers.empty());
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 0);

    std::vector<int> unserved = {6, 10, 26, 27, 30, 40, 45};
    for (int b = 46; b < 256; ++b)
        unserved.push_back(b);
    for (int b : unserved) {
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(std::string(1, char(b)) + std::string(40, '\0')), record), 1) << b;
        EXPECT_TRUE(record->answers.empty()) << b;
    }
    std::shared_ptr<ChannelRecord> empty;
    EXPECT_EQ(seam.Send(0, Binary(), empty), 0);
    std::shared_ptr<ChannelRecord> zero;
    EXPECT_EQ(seam.Send(0, binaryOf(std::string(1, '\0')), zero), 1);

    EXPECT_EQ(connect(seam, 0), 0u);
    EXPECT_EQ(connect(seam, 0), 1u);
    std::shared_ptr<ChannelRecord> gone;
    EXPECT_EQ(seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, 0)), gone), 1);
    EXPECT_TRUE(gone->answers.empty());
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 1);
    EXPECT_EQ(connect(seam, 0), 2u);
}

// byte 1, slot, pool seed, the global data block, the master table, the key-range table.
TEST_F(StoreMasterTest, SlaveConnectReplyCarriesTheClockAndTheTables)
{
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pool" : "heap");
        MasterSeam seam(1, pooled ? kPoolPort : 0);
        std::shared_ptr<ChannelRecord> record;
        ASSERT_EQ(seam.Send(0, binaryOf(slaveConnect()), record), S_OK);
        ASSERT_EQ(record->answers.size(), 1u);
        std::string const& reply = record->answers[0];
        StorePointer* global = seam.Store(0).MasterGetGlobalTimestampPtr();
        BinaryWriter value;
        ASSERT_EQ(pooled ? StorePointer::write(value, global) : StorePointer::fullWrite(value, global), S_OK);
        std::string globalForm = test::written(value);
        EXPECT_EQ(globalForm.size(), pooled ? 16u : 8u);
        if (pooled)
            EXPECT_EQ(globalForm.substr(0, 8), le64(StorePointer::kHeaderSize));
        std::string identifier = le32(7001) + str("10.0.0.1");
        std::string expected = op(StoreOpcode::SlaveConnect) + le32(0) +
                               le32(pooled ? seam.Pool(0)->GetSeed() : 0) + globalForm + le32(1) + le32(0) +
                               identifier + le32(1) + identifier + std::string(1, '\0') + std::string(1, '\0');
        EXPECT_EQ(reply, expected);
    }
}

// Short payloads, unassigned slots and counts beyond their bounds: E_FAIL, no reply,
// nothing changed.
TEST_F(StoreMasterTest, RefusedMessagesSendNothingAndChangeNothing)
{
    MasterSeam seam(1);
    uint32_t slot = connect(seam, 0);
    write(seam, 0, slot, 5, "five");
    std::string before = historyOf(seam.Store(0));

    std::vector<std::pair<char const*, std::string>> cases = {
        {"release cut short", release(StoreOpcode::ReleaseSlot, 0).substr(0, 5)},
        {"release of an unassigned slot", release(StoreOpcode::ReleaseSlot, 9)},
        {"value release of an unassigned slot", release(StoreOpcode::ReleaseValue, 9)},
        {"get cut short", get(slot, 5, TimestampValue()).substr(0, 31)},
        {"get of an unassigned slot", get(7, 5, TimestampValue())},
        {"put cut short", put(slot, 5, selfContained("x"), false).substr(0, 15)},
        {"put of an unassigned slot", put(7, 5, selfContained("x"), false)},
        {"put whose value is cut", put(slot, 5, le64(10) + "abc", false)},
        {"commit of an unassigned slot", commit(7, {{5, selfContained("y")}}, false, false)},
        {"commit counting more than it holds", commit(slot, {}, false, false).substr(0, 8) + le64(1u << 30)},
        {"treat snapshot cut short", std::string(1, char(StoreOpcode::TreatSnapshot)) + std::string(10, '\0')},
        {"wait cut short", std::string(1, char(StoreOpcode::WaitMasters)) + std::string(3, '\0')},
        {"eldest of an unassigned slot", [] {
             StoreHeader h(StoreOpcode::SetEldestTimestamp);
             return headerOf(h) + le32(7);
         }()},
        {"create no key", op(StoreOpcode::CreateKeys) + le64(0)},
        {"create too many keys", op(StoreOpcode::CreateKeys) + le64(1048577)},
        {"create count cut", op(StoreOpcode::CreateKeys) + le32(1)},
        {"master table counting more than it holds", op(StoreOpcode::MasterConnect) + le32(1000)},
        {"master put of an unknown master", [] {
             StoreHeader h(StoreOpcode::MasterPut);
             h.SetU64(Field::kStamp, 3);
             h.SetU64(Field::kMasterPutKey, 5);
             return headerOf(h) + le32(9) + str("10.9.9.9") + selfContained("z");
         }()},
        {"master put cut short", std::string(1, char(StoreOpcode::MasterPut)) + std::string(20, '\0')},
        {"rollback cut short", std::string(1, char(StoreOpcode::Rollback)) + std::string(20, '\0')},
        {"get from web without key", op(StoreOpcode::GetFromWeb) + std::string(7, '\0')},
    };
    for (auto const& [name, payload] : cases) {
        SCOPED_TRACE(name);
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record), 1);
        EXPECT_TRUE(record->answers.empty());
        EXPECT_EQ(historyOf(seam.Store(0)), before);
        EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 1);
        EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 0);
    }
    // A slot released twice counts once.
    std::shared_ptr<ChannelRecord> first;
    std::shared_ptr<ChannelRecord> second;
    seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, slot)), first);
    seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, slot)), second);
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 0);
}

// A time older than the eldest the master keeps has no state to read.
TEST_F(StoreMasterTest, AGetOlderThanTheMasterKeepsFails)
{
    MasterSeam seam(1);
    uint32_t slot = connect(seam, 0);
    TimestampValue first = write(seam, 0, slot, 5, "one");
    write(seam, 0, slot, 5, "two");
    // The slot holds nothing any more: the history at the first write may go.
    std::shared_ptr<ChannelRecord> eldest;
    StoreHeader h(StoreOpcode::SetEldestTimestamp);
    seam.Send(0, binaryOf(headerOf(h) + le32(slot)), eldest);
    TimestampValue now = seam.Store(0).GetGlobalTimestampValue();

    struct Case {
        char const* name;
        TimestampValue at;
        int32_t code;
        std::string value;
    } const cases[] = {
        {"older than the eldest", TimestampValue(0, 0), E_FAIL, noValue()},
        {"at the current time", now, S_OK, selfContained("two")},
        {"never written key", now, S_FALSE, noValue()},
    };
    (void)first;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ChannelRecord> record;
        uint64_t key = std::string(c.name) == "never written key" ? 6 : 5;
        EXPECT_EQ(seam.Send(0, binaryOf(get(slot, key, c.at)), record), c.code == E_FAIL ? S_OK : S_OK);
        ASSERT_EQ(record->answers.size(), 1u);
        EXPECT_EQ(record->answers[0], std::string(1, '\x06') + le32(uint32_t(c.code)) + std::string(1, '\x01') + c.value);
    }
}

} // namespace
} // namespace ZOK
