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
#include "ZOKTestStoreRequests.h"
#include "ZOKTestWait.h"
#include "ZOKStore.h"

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

// Given to MasterSeam as its second argument to get a master with a shared memory pool. The heap
// variant passes 0 there instead.
constexpr int kPoolPort = 4741;

constexpr auto& str = test::lengthPrefixed;
constexpr auto& op = test::opcodeByte;
constexpr auto& selfContained = test::selfContained;
// Stands for the absence of a value in both directions: sent in a put it deletes the key, and in
// an answer it marks a key that was deleted or never written.
constexpr auto& noValue = test::noValue;
constexpr auto& headerOf = test::headerBytes;
constexpr auto& put = test::putRequest;
constexpr auto& get = test::getRequest;
constexpr auto& commit = test::commitRequest;
constexpr auto& release = test::releaseRequest;
constexpr auto& contents = test::storeContents;
constexpr auto& historyOf = test::historyStream;

// The opcode is the whole message. The slot number is chosen by the master and comes back in the
// reply.
std::string slaveConnect() { return op(StoreOpcode::SlaveConnect); }

class StoreMasterTest : public test::StoreLeakTest {};

// Part of the master's edge list: who is refused, which opcodes have no handler, slots.
TEST_F(StoreMasterTest, DispatchRefusesWebSocketsAndUnknownOpcodesAndNumbersSlots)
{
    MasterSeam seam(1);
    std::shared_ptr<ChannelRecord> ws;
    // The three flags after the record say, in order, that the peer is local, that the message
    // came as a request, and that it came over a websocket. With the first two favourable, the
    // refusal can only come from the third.
    EXPECT_EQ(seam.Send(0, binaryOf(slaveConnect()), ws, true, true, true), 1);
    EXPECT_EQ(ws->rejected, "websocket connections are not allowed anymore.");
    EXPECT_TRUE(ws->answers.empty());
    // The refusal must come before a slot is handed out, otherwise the first real slave below
    // would not get slot 0.
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 0);

    // Seven gaps inside the served range, then all byte values from 46 to 255, make 217 opcodes
    // without a handler. An opcode that gains a handler has to leave this list.
    std::vector<int> unserved = {6, 10, 26, 27, 30, 40, 45};
    for (int b = 46; b < 256; ++b)
        unserved.push_back(b);
    for (int b : unserved) {
        std::shared_ptr<ChannelRecord> record;
        // Forty zero bytes follow the opcode, so the message is not merely a bare opcode. Each
        // send gets its own record, which keeps an answer to one opcode from being taken for an
        // answer to another.
        EXPECT_EQ(seam.Send(0, binaryOf(std::string(1, char(b)) + std::string(40, '\0')), record), 1) << b;
        EXPECT_TRUE(record->answers.empty()) << b;
    }
    std::shared_ptr<ChannelRecord> empty;
    // A message without even an opcode is ignored and gives 0, whereas opcode 0 with nothing
    // behind it is refused with 1 like the unknown ones.
    EXPECT_EQ(seam.Send(0, Binary(), empty), 0);
    std::shared_ptr<ChannelRecord> zero;
    EXPECT_EQ(seam.Send(0, binaryOf(std::string(1, '\0')), zero), 1);

    // Slot numbers keep rising and a released one is not handed out again: 0 and 1 are given, 0 is
    // released, which leaves one slave connected, and the next slave gets 2. A late message that
    // still names slot 0 therefore cannot reach the slot of a newer slave.
    EXPECT_EQ(seam.ConnectSlave(0), 0u);
    EXPECT_EQ(seam.ConnectSlave(0), 1u);
    std::shared_ptr<ChannelRecord> gone;
    EXPECT_EQ(seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, 0)), gone), 1);
    EXPECT_TRUE(gone->answers.empty());
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 1);
    EXPECT_EQ(seam.ConnectSlave(0), 2u);
}

// byte 1, slot, pool seed, the global data block, the master table, the key-range table.
TEST_F(StoreMasterTest, SlaveConnectReplyCarriesTheClockAndTheTables)
{
    // The reply has two shapes, depending on whether the master's store lives in a pool, so the
    // same comparison runs once for each.
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pool" : "heap");
        MasterSeam seam(1, pooled ? kPoolPort : 0);
        std::shared_ptr<ChannelRecord> record;
        ASSERT_EQ(seam.Send(0, binaryOf(slaveConnect()), record), S_OK);
        ASSERT_EQ(record->answers.size(), 1u);
        std::string const& reply = record->answers[0];
        // The expected bytes of the clock's block are produced from the store's own pointer, since
        // they depend on the running store. With a pool they are the 16-byte form of write,
        // starting with kHeaderSize; on the heap they are the 8 bytes of fullWrite.
        StorePointer* global = seam.Store(0).MasterGetGlobalTimestampPtr();
        BinaryWriter value;
        ASSERT_EQ(pooled ? StorePointer::write(value, global) : StorePointer::fullWrite(value, global), S_OK);
        std::string globalForm = test::written(value);
        EXPECT_EQ(globalForm.size(), pooled ? 16u : 8u);
        if (pooled) {
            EXPECT_EQ(globalForm.substr(0, 8), le64(StorePointer::kHeaderSize));
        }
        // Port first, then host: 4 + 12 = 16 bytes. The same identifier appears in both tables,
        // because a master without peers lists only itself.
        std::string identifier = le32(7001) + str("10.0.0.1");
        // After the opcode come slot 0, the pool's seed (0 on the heap) and the clock's block. The
        // master table follows as a count of 1, index 0 and the identifier, then the key-range
        // table as a count of 1, the identifier and two zero bytes. That makes 63 bytes on the
        // heap and 71 with a pool. Comparing the whole reply also catches a field added at the
        // end.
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
    // One master serves all the cases in turn, with only slot 0 assigned, which is why 7 and 9
    // stand for unassigned slots. It holds a value so that a wrongly accepted message has
    // something to disturb.
    MasterSeam seam(1);
    uint32_t slot = seam.ConnectSlave(0);
    seam.Write(0, slot, 5, "five");
    std::string before = historyOf(seam.Store(0));

    // Each message has a single defect, and the rest of it is well formed, so the name of the case
    // tells which check refused it. The counts test bounds: the commit keeps its first 8 bytes and
    // then claims 2^30 entries with none behind them, and 1048577 keys is one more than 2^20. The
    // cut value declares 10 bytes and carries 3.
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
    // The state is compared after each message rather than once at the end, so a change is
    // reported under the case that made it.
    for (auto const& [name, payload] : cases) {
        SCOPED_TRACE(name);
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record), 1);
        EXPECT_TRUE(record->answers.empty());
        EXPECT_EQ(historyOf(seam.Store(0)), before);
        // Slot 0 must survive the releases that were cut short or named another slot, and the
        // refused master messages must not have registered a peer.
        EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 1);
        EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 0);
    }
    // A slot released twice counts once.
    std::shared_ptr<ChannelRecord> first;
    std::shared_ptr<ChannelRecord> second;
    seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, slot)), first);
    seam.Send(0, binaryOf(release(StoreOpcode::ReleaseSlot, slot)), second);
    EXPECT_EQ(seam.Master(0).GetConnectedSlaves(), 0);
    // A released slot is no longer assigned: what names it is refused whole.
    for (auto const& [name, payload] : std::vector<std::pair<char const*, std::string>>{
             {"get of a released slot", get(slot, 5, TimestampValue())},
             {"put of a released slot", put(slot, 5, selfContained("x"), true)},
             {"commit of a released slot", commit(slot, {{5, selfContained("y")}}, false, true)},
         }) {
        // Slot 0 was valid a moment ago and these messages are otherwise well formed, so it is the
        // release that makes them fail. The history is compared again because a put or commit
        // could change it before the slot is looked at.
        SCOPED_TRACE(name);
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record), 1);
        EXPECT_TRUE(record->answers.empty());
        EXPECT_EQ(historyOf(seam.Store(0)), before);
    }
}

// A time older than the eldest the master keeps has no state to read.
TEST_F(StoreMasterTest, AGetOlderThanTheMasterKeepsFails)
{
    // The connected slot matters here: what a slave may still read holds back the trimming of
    // history, so the slot has to report before the first write can go.
    MasterSeam seam(1);
    uint32_t slot = seam.ConnectSlave(0);
    TimestampValue first = seam.Write(0, slot, 5, "one");
    seam.Write(0, slot, 5, "two");
    // The slot holds nothing any more: the history at the first write may go.
    std::shared_ptr<ChannelRecord> eldest;
    // No field of the header is set. Only the slot number follows it, and the master takes the
    // message as coming from a slave that needs no older state.
    StoreHeader h(StoreOpcode::SetEldestTimestamp);
    seam.Send(0, binaryOf(headerOf(h) + le32(slot)), eldest);
    // Read after the slot's report, so it is the time at which "two" is current and still
    // readable.
    TimestampValue now = seam.Store(0).GetGlobalTimestampValue();

    // Three outcomes a reader must tell apart: E_FAIL when the state of that time is gone, S_OK
    // with the value, and S_FALSE when the time is fine but the key has no value.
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
        // The key hangs on the text of the case's name: renaming "never written key" would
        // silently read key 5 instead of 6.
        uint64_t key = std::string(c.name) == "never written key" ? 6 : 5;
        EXPECT_EQ(seam.Send(0, binaryOf(get(slot, key, c.at)), record), c.code == E_FAIL ? S_OK : S_OK);
        // A read that fails is still answered, unlike the refused messages above, so the slave is
        // not left waiting. The failure travels inside the answer, as the four bytes after the
        // leading byte 6, and is followed by no value.
        ASSERT_EQ(record->answers.size(), 1u);
        EXPECT_EQ(record->answers[0], std::string(1, '\x06') + le32(uint32_t(c.code)) + std::string(1, '\x01') + c.value);
    }
}

// The count takes 8 bytes and each key 8 more, so {5, 7} gives 24 bytes. An empty list is just a
// zero count, and a snapshot request takes that to mean every key.
std::string keyList(std::vector<uint64_t> const& keys)
{
    std::string out = le64(keys.size());
    for (uint64_t key : keys)
        out += le64(key);
    return out;
}

// The operations of outside peers, as one table: each case on a master holding 5 = "five"
// and a deleted 6, with a second master linked to see what is replicated.
TEST_F(StoreMasterTest, OutsidePeersOperations)
{
    // The identifier case needs this variable out of the way: while it is set, the master gives
    // port 0 and an empty host, as the end of this test shows.
    test::ScopedEnv recording("ZOK_RECORD_FILE", std::nullopt);
    // A web get is answered by this byte and then the value's raw characters, with no length. A
    // deleted key and one never written both give the byte alone, so this peer cannot tell them
    // apart.
    std::string const web = "\x09";
    struct Case {
        char const* name;
        // Built only once the master's time is known, because a request such as the last snapshot
        // must carry that very time.
        std::function<std::string(uint64_t now)> payload;
        bool local;
        Result result;
        // The answers, from the master's current time before the message.
        std::function<std::vector<std::string>(uint64_t now)> answers;
        // Checked on both masters: on the first right after the message, and on the second once
        // the replication has been delivered.
        std::map<uint64_t, std::string> after;
        size_t replicated; // MasterPuts sent to the other master
    };
    // Key 6 is missing here although it was written, since a deleted key is not part of the
    // contents. The full snapshot still lists it, without a value.
    std::map<uint64_t, std::string> const initial = {{5, "five"}};
    auto none = [](uint64_t) { return std::vector<std::string>(); };
    auto fixed = [](std::string const& bytes) {
        // The text is captured by value because the returned function runs later, in the loop,
        // when the temporary string it was built from is gone.
        return [bytes](uint64_t) { return std::vector<std::string>{bytes}; };
    };
    auto payload = [](std::string const& bytes) { return [bytes](uint64_t) { return bytes; }; };
    // Refusals come in different shapes. A peer on another host gets result 1 and no answer, while
    // a snapshot request whose key list is cut gives S_OK and one empty answer. A commit is not
    // all or nothing: with 2 entries declared and the second value cut, key 8 is already stored
    // and replicated when 1 is returned. A commit declaring 3 entries but holding one is refused
    // before anything is stored.
    std::vector<Case> const cases = {
        {"get of a value", payload(op(StoreOpcode::GetFromWeb) + le64(5)), true, S_OK, fixed(web + "five"), initial, 0},
        {"get of a key never written", payload(op(StoreOpcode::GetFromWeb) + le64(9)), true, S_OK, fixed(web), initial,
         0},
        {"get of a deleted key", payload(op(StoreOpcode::GetFromWeb) + le64(6)), true, S_OK, fixed(web), initial, 0},
        {"get from another host", payload(op(StoreOpcode::GetFromWeb) + le64(5)), false, 1, none, initial, 0},
        {"full snapshot", payload(op(StoreOpcode::SnapshotFromWeb) + keyList({})), true, S_OK,
         [](uint64_t now) {
             // The byte after the opcode is 1 for a full snapshot and 0 for a partial one. The
             // master's time follows, and then the keys in ascending order, the deleted 6
             // included.
             return std::vector<std::string>{op(StoreOpcode::SnapshotFromWeb) + "\x01" + le64(now) + le64(5) +
                                             selfContained("five") + le64(6) + noValue()};
         },
         initial, 0},
        {"partial snapshot", payload(op(StoreOpcode::SnapshotFromWeb) + keyList({5, 7})), true, S_OK,
         [](uint64_t now) {
             // A key that was asked for is always listed: 7 was never written and comes back
             // without a value instead of being left out.
             return std::vector<std::string>{op(StoreOpcode::SnapshotFromWeb) + std::string(1, '\0') + le64(now) +
                                             le64(5) + selfContained("five") + le64(7) + noValue()};
         },
         initial, 0},
        {"snapshot whose key list is cut", payload(op(StoreOpcode::SnapshotFromWeb) + le64(2) + le64(5)), true, S_OK,
         fixed(""), initial, 0},
        {"last snapshot whose key list is cut", payload(op(StoreOpcode::LastSnapshotFromWeb) + le64(1) + le64(3)), true,
         S_OK, fixed(""), initial, 0},
        {"last snapshot without change", [](uint64_t now) { return op(StoreOpcode::LastSnapshotFromWeb) + le64(now) + keyList({}); },
         true, S_OK, [](uint64_t now) { return std::vector<std::string>{op(StoreOpcode::LastSnapshotFromWeb) + le64(now)}; },
         initial, 0},
        {"put", payload(op(StoreOpcode::PutFromWeb) + le64(8) + selfContained("eight")), true, S_OK, none,
         {{5, "five"}, {8, "eight"}}, 1},
        {"put of -1 deletes", payload(op(StoreOpcode::PutFromWeb) + le64(5) + noValue()), true, S_OK, none, {}, 1},
        {"put from another host", payload(op(StoreOpcode::PutFromWeb) + le64(8) + selfContained("eight")), false, 1,
         none, initial, 0},
        {"commit of nothing", payload(op(StoreOpcode::CommitFromWeb) + le32(0)), true, S_OK, none, initial, 0},
        {"commit whose second value is cut",
         payload(op(StoreOpcode::CommitFromWeb) + le32(2) + le64(8) + selfContained("eight") + le64(9) + le64(4) + "ab"),
         true, 1, none, {{5, "five"}, {8, "eight"}}, 1},
        {"commit counting more entries than it holds",
         payload(op(StoreOpcode::CommitFromWeb) + le32(3) + le64(8) + selfContained("eight")), true, 1, none, initial, 0},
        {"observer whose header is cut", payload(op(StoreOpcode::CreateObserverFromWeb) + "\x01" + le32(3)), true, S_OK,
         none, initial, 0},
        {"deletion of no observer", payload(op(StoreOpcode::DeleteObserverFromWeb) + le32(77)), true, S_OK, none,
         initial, 0},
        {"disconnection without observer", payload(op(StoreOpcode::StoreNodeDisconnectFromWeb)), true, S_OK, none,
         initial, 0},
        {"no key created", payload(op(StoreOpcode::CreateKeysFromWeb) + le64(0) + le64(0) + str("")), true, S_OK,
         fixed(op(StoreOpcode::CreateKeysFromWeb) + le64(0)), initial, 0},
        {"too many keys", payload(op(StoreOpcode::CreateKeysFromWeb) + le64(1048577) + le64(0) + str("n")), true, 1,
         none, initial, 0},
        {"identifier", payload(op(StoreOpcode::GetLocalMasterIdentifierFromWeb)), true, S_OK,
         fixed(op(StoreOpcode::GetLocalMasterIdentifierFromWeb) + le32(7001) + str("10.0.0.1")), initial, 0},
    };
    // Each case gets a fresh pair of masters, so the order of the table does not matter and a put
    // in one case cannot show up in the next.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        MasterSeam seam(2);
        uint32_t slot = seam.ConnectSlave(0);
        seam.Write(0, slot, 5, "five");
        seam.Write(0, slot, 6, "six");
        std::shared_ptr<ChannelRecord> deleted;
        seam.Send(0, binaryOf(put(slot, 6, noValue(), false)), deleted);
        // The link is made after the first writes, so the second master learns them through the
        // linking itself. All of that must be delivered before the message goes out, or the count
        // of held messages below would include it.
        seam.Link(0, 1);
        ASSERT_TRUE(seam.RunAll());
        // Taken after linking and just before the message, as the snapshot answers must carry
        // exactly this time.
        uint64_t now = seam.Store(0).GetGlobalTimestampValue().Time();
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(c.payload(now)), record, c.local), c.result);
        EXPECT_EQ(record->answers, c.answers(now));
        EXPECT_EQ(contents(seam.Store(0)), c.after);
        // Has to be read before RunAll, which delivers what is held and so empties the count.
        EXPECT_EQ(seam.Held(0, 1), c.replicated);
        ASSERT_TRUE(seam.RunAll());
        EXPECT_EQ(contents(seam.Store(1)), c.after);
    }
    // Set before this master is created and before it is asked, so the setting covers its whole
    // life. The answer keeps its usual layout, with port 0 and an empty host in place of 7001 and
    // 10.0.0.1.
    test::ScopedEnv active("ZOK_RECORD_FILE", std::string(""));
    MasterSeam seam(1);
    std::shared_ptr<ChannelRecord> record;
    seam.Send(0, binaryOf(op(StoreOpcode::GetLocalMasterIdentifierFromWeb)), record);
    EXPECT_EQ(record->answers, std::vector<std::string>{op(StoreOpcode::GetLocalMasterIdentifierFromWeb) + le32(0) + str("")});
}

// An outside peer's observer is told on its channel, and goes with its deletion.
TEST_F(StoreMasterTest, OutsidePeersObserveThroughTheirChannel)
{
    MasterSeam seam(1);
    uint32_t slot = seam.ConnectSlave(0);
    seam.Write(0, slot, 5, "five");
    uint64_t now = seam.Store(0).GetGlobalTimestampValue().Time();
    std::shared_ptr<ChannelRecord> record;
    // The period travels as the raw 8 bytes of a double. It is kept short so that the notification
    // comes soon after the write.
    double period = 0.01;
    std::string periodBytes(reinterpret_cast<char const*>(&period), 8);
    // After the opcode and one zero byte come the observer's number 3, the time it starts from,
    // the period, and a list of one key, 5. The number is chosen by the peer; notifications and
    // the deletion both refer to it.
    ASSERT_EQ(seam.Send(0, binaryOf(op(StoreOpcode::CreateObserverFromWeb) + std::string(1, '\0') + le32(3) + le64(now) +
                                     periodBytes + le64(1) + le64(5)),
                        record),
              S_OK);
    seam.Write(0, slot, 5, "cinq");
    // Written to show the filter: key 9 is not on the observer's list and must not appear in the
    // notification.
    seam.Write(0, slot, 9, "unobserved");
    // The notification need not be there when Write returns, so the test waits for it instead of
    // reading the record at once.
    ASSERT_TRUE(test::waitUntil([&] { return !record->answers.empty(); }));
    std::string const& n = record->answers[0];
    EXPECT_EQ(n.substr(0, 5), op(StoreOpcode::ObserverNotification) + le32(3));
    // Offset 13 skips the opcode, the observer's number and 8 more bytes (1 + 4 + 8), which are
    // not compared. Everything after that must be key 5 with its new value, so an entry for key 9
    // would fail the comparison.
    EXPECT_EQ(n.substr(13), le64(5) + selfContained("cinq"));
    std::shared_ptr<ChannelRecord> other;
    EXPECT_EQ(seam.Send(0, binaryOf(op(StoreOpcode::DeleteObserverFromWeb) + le32(3)), record), S_OK);
}

// Files: a master's own file, with its table, loads into another master; a local store's
// file is refused and changes nothing; only local peers name files; a Load that came as
// a request is answered.
TEST_F(StoreMasterTest, MasterFilesAndWhoMayNameThem)
{
    test::TempFolder folder;
    std::string const path = folder / "master.stdp";
    MasterSeam saving(1);
    uint32_t slot = saving.ConnectSlave(0);
    saving.Write(0, slot, 5, "five");
    saving.Write(0, slot, 6, "six");
    std::shared_ptr<ChannelRecord> saved;
    ASSERT_EQ(saving.Send(0, binaryOf(op(StoreOpcode::Save) + str(path)), saved), S_OK);
    // The status form of an answer: byte 6 and a 4-byte code, here 0 for success. Load is answered
    // in the same way.
    ASSERT_EQ(saved->answers, std::vector<std::string>{"\x06" + le32(0)});
    std::string const file = test::readAll(path);
    // The file opens with the 4-byte magic and a 2-byte version. The master table comes next, as a
    // count, an index, the port and the host, so the history starts at byte 6 + 24 = 30.
    EXPECT_EQ(file.substr(0, 6), le32(StoreImpl::kFileMagic) + "\x01" + std::string(1, '\0'));
    EXPECT_EQ(file.substr(6, 4 + 4 + 4 + 12), le32(1) + le32(0) + le32(7001) + str("10.0.0.1"));

    MasterSeam loading(1);
    std::shared_ptr<ChannelRecord> refused;
    // The file exists and is good; only the flag for a local peer is false. The store must stay
    // empty, so the refusal has to come before anything is loaded.
    EXPECT_EQ(loading.Send(0, binaryOf(op(StoreOpcode::Load) + str(path)), refused, false), 1);
    EXPECT_TRUE(contents(loading.Store(0)).empty());
    std::shared_ptr<ChannelRecord> far;
    std::string const elsewhere = folder / "far.stdp";
    EXPECT_EQ(loading.Send(0, binaryOf(op(StoreOpcode::Save) + str(elsewhere)), far, false), 1);
    EXPECT_TRUE(far->answers.empty());
    // The refused save must leave no content at the path it named, not just return an error.
    EXPECT_FALSE(test::readAll(elsewhere).size());

    std::shared_ptr<ChannelRecord> loaded;
    EXPECT_EQ(loading.Send(0, binaryOf(op(StoreOpcode::Load) + str(path)), loaded, true, true), S_OK);
    EXPECT_EQ(loaded->answers, std::vector<std::string>{"\x06" + le32(0)});
    EXPECT_EQ(contents(loading.Store(0)), (std::map<uint64_t, std::string>{{5, "five"}, {6, "six"}}));
    std::shared_ptr<ChannelRecord> plain;
    // The same file is loaded again over the keys it already brought in, and this succeeds.
    // Without the request flag nobody is waiting for a reply, so none is sent.
    EXPECT_EQ(loading.Send(0, binaryOf(op(StoreOpcode::Load) + str(path)), plain, true, false), S_OK);
    EXPECT_TRUE(plain->answers.empty());

    Store local;
    ASSERT_EQ(local.Put(Key(1), binaryOf("one")), S_OK);
    std::string const localPath = folder / "local.stdp";
    ASSERT_EQ(local.Save(toString(localPath)), S_OK);
    // The master already holds keys 5 and 6 by now, so an unchanged history shows that the refused
    // file neither added to them nor cleared them.
    std::string before = historyOf(loading.Store(0));
    EXPECT_EQ(loading.Master(0).Load(localPath), E_FAIL);
    EXPECT_EQ(historyOf(loading.Store(0)), before);
    EXPECT_EQ(loading.Master(0).Load(folder / "missing.stdp"), E_FAIL);
}

// The master table and the key-range table, as one text to compare.
std::string tablesOf(StoreImpl& store)
{
    BinaryWriter writer;
    // Identifiers are written in index order, so two masters swapping places in the table counts
    // as a change just as a new one does.
    for (unsigned i = 0; i < store.GetNbMasterIdentifiers(); ++i) {
        HypervisorIdentifier identifier;
        // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand
        // in a function that returns a string.
        EXPECT_EQ(store.GetMasterIdentifier(i, identifier), S_OK);
        EXPECT_EQ(identifier.Write(writer), S_OK);
    }
    EXPECT_EQ(store.WriteKeyRangeIndex(writer), S_OK);
    Binary const written = writer.CreateBinary(true);
    // The size is passed explicitly because the bytes contain zeros, at which a plain C string
    // would end.
    return std::string(static_cast<char const*>(written.GetData()), written.GetSize());
}

// A file whose table is whole but whose history is cut or garbled is refused and leaves
// the tables as they were, though the table names a master this one does not know.
TEST_F(StoreMasterTest, FileWithBadHistoryLeavesTheTablesAsTheyWere)
{
    test::TempFolder folder;
    std::string const path = folder / "master.stdp";
    MasterSeam saving(1);
    uint32_t slot = saving.ConnectSlave(0);
    saving.Write(0, slot, 5, "five");
    std::shared_ptr<ChannelRecord> saved;
    ASSERT_EQ(saving.Send(0, binaryOf(op(StoreOpcode::Save) + str(path)), saved), S_OK);
    std::string file = test::readAll(path);
    // The writer's port, after magic, version, count and index: an unknown master.
    ASSERT_EQ(file.substr(14, 4), le32(7001));
    // The new port has the same width, so no offset moves and the file stays well formed. Loading
    // it would add a master to the table, which makes a table changed too early visible.
    file.replace(14, 4, le32(7999));
    size_t const tableEnd = 6 + 4 + 4 + 4 + 12;

    struct Case {
        char const* name;
        std::string content;
    };
    // The damage sits at different depths: nothing after byte 30, the last 3 bytes missing, 5
    // bytes too many after a whole history, and all bytes from 70 on overwritten. The last case
    // needs a file of at least 70 bytes, as the unsigned subtraction would wrap otherwise.
    std::vector<Case> const cases = {
        {"no history", file.substr(0, tableEnd)},
        {"cut history", file.substr(0, file.size() - 3)},
        {"stray bytes", file + std::string(5, '\x7f')},
        {"garbled record", file.substr(0, tableEnd + 40) + std::string(file.size() - tableEnd - 40, '\xff')},
    };
    MasterSeam loading(1);
    // The loading master has a key of its own, so a refused load that wiped its state would be
    // noticed as well as one that added to it.
    uint32_t own = loading.ConnectSlave(0);
    loading.Write(0, own, 6, "six");
    std::string const tables = tablesOf(loading.Store(0));
    std::string const history = historyOf(loading.Store(0));
    // All the files go to the same master, so whatever one of them left behind would also make the
    // later comparisons fail.
    for (Case const& c : cases) {
        std::string const bad = folder.Write(std::string(c.name) + ".stdp", c.content);
        EXPECT_EQ(loading.Master(0).Load(bad), E_FAIL) << c.name;
        EXPECT_EQ(tablesOf(loading.Store(0)), tables) << c.name;
        EXPECT_EQ(historyOf(loading.Store(0)), history) << c.name;
    }
    // The same table with its history whole goes in.
    EXPECT_EQ(loading.Master(0).Load(folder.Write("whole.stdp", file)), S_OK);
    // The counterpart of the refusals: with its history whole, the changed port is accepted and
    // the table grows. The damaged files were therefore refused for their history and not for the
    // unknown master.
    EXPECT_NE(tablesOf(loading.Store(0)), tables);
    // Loading merges: 5 comes from the file, and the master's own 6 is still there.
    EXPECT_EQ(contents(loading.Store(0)), (std::map<uint64_t, std::string>{{5, "five"}, {6, "six"}}));
}

// A MasterConnect or DeclareMasters refused part way, after its table or within it,
// leaves the master table and the key ranges as they were and opens no wait.
TEST_F(StoreMasterTest, RefusedDeclarationsLeaveTheTablesAsTheyWere)
{
    MasterSeam seam(1);
    auto entry = [](uint32_t index, unsigned port, std::string const& host) {
        return le32(index) + le32(port) + str(host);
    };
    std::string const self = entry(0, 7001, "10.0.0.1");
    std::string const peer = entry(0, 7002, "10.0.0.2");
    // A default timestamp in its full form. It fills the eldest stamp's place, so that the
    // declarations using it are read on to the sender behind it, which is what those cases are
    // about.
    std::string const invalidEldest = [&] {
        BinaryWriter writer;
        EXPECT_EQ(TimestampValue().FullWrite(&seam.Store(0), writer), S_OK);
        return test::written(writer);
    }();
    // Where the defect comes late, a good entry for port 7002 stands before it, so a master that
    // stored entries while still reading would be left with that peer. Index 300 is past the limit
    // of 254, and the cut host declares 50 characters and has 2. The last two declarations are
    // whole, but their sender is either in no table or the receiving master itself.
    std::vector<std::pair<char const*, std::string>> const cases = {
        {"connect with a range beyond 254",
         op(StoreOpcode::MasterConnect) + le32(2) + peer + entry(300, 7003, "10.0.0.3")},
        {"connect whose second entry is cut",
         op(StoreOpcode::MasterConnect) + le32(2) + peer + le32(1) + le32(7003) + le32(50) + "ab"},
        {"connect of the master itself", op(StoreOpcode::MasterConnect) + le32(2) + self + entry(1, 7004, "10.0.0.4")},
        {"declaration without its eldest stamp", op(StoreOpcode::DeclareMasters) + le32(1) + peer},
        {"declaration from an unknown sender",
         op(StoreOpcode::DeclareMasters) + le32(1) + peer + invalidEldest + le32(7009) + str("10.0.0.9")},
        {"declaration sent by the master itself",
         op(StoreOpcode::DeclareMasters) + le32(1) + peer + invalidEldest + le32(7001) + str("10.0.0.1")},
    };
    // Taken once, before the first message. One master receives all the cases, so the tables must
    // still match after the last.
    std::string const tables = tablesOf(seam.Store(0));
    for (auto const& [name, payload] : cases) {
        SCOPED_TRACE(name);
        std::shared_ptr<ChannelRecord> record;
        EXPECT_EQ(seam.Send(0, binaryOf(payload), record), 1);
        EXPECT_TRUE(record->answers.empty());
        EXPECT_EQ(tablesOf(seam.Store(0)), tables);
        // An unchanged table is not enough: the peer must not count as connected either, or the
        // master would go on to deal with one whose declaration it refused.
        EXPECT_EQ(seam.Master(0).GetConnectedMasters(), 0);
        EXPECT_FALSE(seam.Master(0).HasEarlyRequests());
    }
}

} // namespace
} // namespace ZOK
