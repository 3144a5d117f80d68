#include "ZOKSharedMemory.h"

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKEngine.h"
#include "ZOKInputs.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFork.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZOK {
namespace {

uint64_t const kHeader = toHeader(true);

struct Received : IShm::Sink {
    void OnMessage(char* body, size_t length) override
    {
        bodies.emplace_back(body ? body : "", length);
        freeBody(body);
    }
    void OnPartial() override {}
    std::vector<std::string> bodies;
};

std::atomic_ref<int32_t> stateOf(void* mailbox) { return std::atomic_ref<int32_t>(*mailboxState(mailbox)); }

Shm* transportOf(Client const& client)
{
    return client.GetImpl() ? dynamic_cast<Shm*>(client.GetImpl()->transport.load()) : nullptr;
}

// A message from one side's writer reaches the other side's reader.
::testing::AssertionResult carries(Shm& from, Shm& to, std::string const& payload)
{
    Output output(kHeader, test::bytes(payload), nullptr);
    if (!from.Send(output))
        return ::testing::AssertionFailure() << "not sent";
    Received received;
    if (to.GetReader().Read(received) || received.bodies.size() != 1)
        return ::testing::AssertionFailure() << "not received";
    if (received.bodies[0] != test::headerBytes(kHeader) + payload)
        return ::testing::AssertionFailure() << "changed on the way";
    return ::testing::AssertionSuccess();
}

TEST(ShmTest, ChannelIsTwoRingsOneEachWay)
{
    unsigned int key = 0;
    std::unique_ptr<Shm> creator(Shm::Create(key));
    ASSERT_TRUE(creator);
    EXPECT_NE(key, 0u);
    EXPECT_EQ(creator->GetMapping().GetName().substr(0, 5), "00000");
    EXPECT_EQ(creator->GetMapping().GetSize(), kShmChannelSize);
    EXPECT_TRUE(creator->IsLocal());
    std::unique_ptr<Shm> opener(Shm::Open(&key));
    ASSERT_TRUE(opener);
    // Nobody else can open it any more.
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(0, key)));
    EXPECT_EQ(std::unique_ptr<Shm>(Shm::Open(&key)), nullptr);
    EXPECT_TRUE(carries(*creator, *opener, "to the listener"));
    EXPECT_TRUE(carries(*opener, *creator, "to the connecting side"));
    char* base = static_cast<char*>(creator->GetMapping().GetBuffer());
    // Ring A (offset 0) is the listener's; ring B the creator's.
    Output output(kHeader, test::bytes("b"), nullptr);
    ASSERT_TRUE(creator->Send(output));
    EXPECT_GT(std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(base + kShmRingSize)).load(), 0);
    EXPECT_EQ(std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(base)).load(), 0);
}

namespace {

// What the loop about to wait is told by a ring that has been quiet for a while.
int quietHandle(Shm& shm)
{
    shm.GetPollHandle();
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * Shm::kQuietNs));
    return shm.GetPollHandle();
}

} // namespace

// Each side says in the reserved word that its writes wake the other's reader; a reader
// whose writer has not said so (another make, say) is polled instead of put to sleep.
TEST(ShmTest, AQuietRingSleepsOnlyWhenItsWriterWakesItsReader)
{
    unsigned int key = 0;
    std::unique_ptr<Shm> creator(Shm::Create(key));
    ASSERT_TRUE(creator);
    std::unique_ptr<Shm> opener(Shm::Open(&key));
    ASSERT_TRUE(opener);
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(static_cast<char*>(creator->GetMapping().GetBuffer()) -
                                                                sizeof(uint32_t)));
    EXPECT_EQ(word.load(), Shm::wakesReader(Shm::kRingAReader) | Shm::wakesReader(Shm::kRingBReader));
    EXPECT_GE(quietHandle(*creator), 0);
    EXPECT_GE(quietHandle(*opener), 0);
    // Ring A's writer (the opener) as one that never wakes its reader.
    word.fetch_and(~Shm::wakesReader(Shm::kRingAReader));
    EXPECT_EQ(quietHandle(*creator), IPC::kPolled);
    EXPECT_GE(quietHandle(*opener), 0);
}

TEST(ShmTest, OpenRefusesWhatIsNoChannel)
{
    EXPECT_EQ(Shm::Open(nullptr), nullptr);
    unsigned int missing = drawSharedMemoryKey();
    EXPECT_EQ(Shm::Open(&missing), nullptr);
    FileMapping small;
    unsigned int key = 0;
    ASSERT_NE(small.Create(key, kShmChannelSize - 8), nullptr);
    EXPECT_EQ(Shm::Open(&key), nullptr);
    // Refused before its name was taken away.
    EXPECT_TRUE(FileMapping::Exists(small.GetName()));
}

// The listener's side of a channel under an engine's client.
class ShmEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        creator.reset(Shm::Create(key));
        ASSERT_TRUE(creator);
        opener = Shm::Open(&key);
        ASSERT_NE(opener, nullptr);
        client = Client(ClientId::From(0, 7), opener);
        t.engine->GetState().SetSleepFunction([](int) {});
    }
    // Whether the step since the last one was marked busy.
    bool StepWasBusy()
    {
        now += 10;
        return t.engine->GetState().Delay(now) == 0;
    }

    test::TestEngine t;
    unsigned int key = 0;
    std::unique_ptr<Shm> creator;
    Shm* opener = nullptr;
    Client client;
    double now = 1000;
};

TEST_F(ShmEngineTest, FrameBecomesOneInputOfItsClient)
{
    std::string payload = test::pattern(100, 9);
    Output output(kHeader, test::bytes(payload), nullptr);
    ASSERT_TRUE(creator->Send(output));
    EXPECT_FALSE(client.Listen(*t.engine, t.interpreter));
    std::unique_ptr<Input> input(t.engine->Pop(false));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->client, client);
    EXPECT_EQ(input->header, kHeader);
    EXPECT_EQ(test::flatten(input->payload), payload);
    EXPECT_EQ(std::unique_ptr<Input>(t.engine->Pop(false)), nullptr);
    EXPECT_EQ(opener->GetReader().GetAvailable(), 0);
}

// One read takes what the ring holds, in order, up to a bound; the rest waits for the
// next one.
TEST_F(ShmEngineTest, OneReadTakesTheFramesTheRingHoldsInOrderUpToABound)
{
    constexpr int kFrames = 100;
    for (int i = 0; i < kFrames; ++i) {
        Output output(kHeader, test::bytes(std::to_string(i)), nullptr);
        ASSERT_TRUE(creator->Send(output));
    }
    auto drain = [&] {
        std::vector<std::string> got;
        while (std::unique_ptr<Input> input{t.engine->Pop(false)})
            got.push_back(test::flatten(input->payload));
        return got;
    };
    EXPECT_FALSE(client.Listen(*t.engine, t.interpreter));
    std::vector<std::string> first = drain();
    ASSERT_GT(first.size(), 1u);
    ASSERT_LT(first.size(), size_t(kFrames));
    EXPECT_GT(opener->GetReader().GetAvailable(), 0);
    EXPECT_FALSE(client.Listen(*t.engine, t.interpreter));
    std::vector<std::string> second = drain();
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(first.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(first[size_t(i)], std::to_string(i));
    EXPECT_EQ(opener->GetReader().GetAvailable(), 0);
}

// A ring kept full of small frames is read as a quiet one is: the bytes bound counts
// what a step took, not what the ring held before each piece.
TEST_F(ShmEngineTest, AFullRingOfSmallFramesGivesAStepItsPieces)
{
    std::string const payload(100, 'f');
    int sent = 0;
    for (;; ++sent) {
        Output output(kHeader, test::bytes(payload), nullptr);
        if (!creator->Send(output))
            break;
    }
    ASSERT_GT(sent, 1000);
    EXPECT_FALSE(client.Listen(*t.engine, t.interpreter));
    size_t got = 0;
    while (std::unique_ptr<Input> input{t.engine->Pop(false)})
        ++got;
    EXPECT_EQ(got, 64u);
}

TEST_F(ShmEngineTest, PiecesOfALargeFrameKeepTheStepBusyWhileTheyCome)
{
    std::string payload = test::pattern(2 * kShmRingSize + 777, 10);
    Output output(kHeader, test::bytes(payload), nullptr);
    StepWasBusy();
    ASSERT_FALSE(StepWasBusy());
    int pieces = 0;
    while (!creator->Send(output)) {
        ASSERT_FALSE(client.Listen(*t.engine, t.interpreter));
        EXPECT_TRUE(StepWasBusy());
        // Nothing more in the ring, a frame half in: its bytes make no progress, so the
        // back-off applies.
        ASSERT_FALSE(client.Listen(*t.engine, t.interpreter));
        EXPECT_FALSE(StepWasBusy());
        EXPECT_EQ(std::unique_ptr<Input>(t.engine->Pop(false)), nullptr);
        ASSERT_LT(++pieces, 100);
    }
    while (opener->GetReader().GetAvailable() > 0)
        ASSERT_FALSE(client.Listen(*t.engine, t.interpreter));
    std::unique_ptr<Input> input(t.engine->Pop(false));
    ASSERT_TRUE(input);
    EXPECT_TRUE(test::flatten(input->payload) == payload);
    StepWasBusy();
    EXPECT_FALSE(client.Listen(*t.engine, t.interpreter));
    EXPECT_FALSE(StepWasBusy());
}

TEST_F(ShmEngineTest, GarbageInTheRingClosesTheClient)
{
    char* ring = static_cast<char*>(creator->GetMapping().GetBuffer()) + kShmRingSize;
    std::memcpy(ring + 4, "\x88\x00", 2);
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ring)).store(2);
    EXPECT_TRUE(client.Listen(*t.engine, t.interpreter));
}

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connector.reset(ShmConnector::Create(key));
        ASSERT_TRUE(connector);
        ASSERT_NE(mailbox.Open(key), nullptr);
    }
    // The connecting side's steps up to a posted request.
    void Post(unsigned int channelKey)
    {
        int32_t expected = ShmConnector::kFree;
        ASSERT_TRUE(stateOf(mailbox.GetBuffer()).compare_exchange_strong(expected, ShmConnector::kLocked));
        *mailboxKey(mailbox.GetBuffer()) = channelKey;
        stateOf(mailbox.GetBuffer()).exchange(ShmConnector::kPosted);
    }

    unsigned int key = 0;
    std::unique_ptr<ShmConnector> connector;
    FileMapping mailbox;
    Clients clients;
};

TEST_F(MailboxTest, PostedChannelBecomesAClient)
{
    EXPECT_EQ(mailbox.GetSize(), kShmMailboxSize);
    EXPECT_EQ(connector->GetKey(), key);
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
    connector->Accept(clients, 0);
    EXPECT_TRUE(clients.Find(ClientId::From(0, 0)).IsClosed());

    unsigned int channelKey = 0;
    std::unique_ptr<Shm> mine(Shm::Create(channelKey));
    ASSERT_TRUE(mine);
    Post(channelKey);
    connector->Accept(clients, 0);
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
    Client accepted = clients.Find(ClientId::From(0, 0));
    ASSERT_FALSE(accepted.IsClosed());
    Shm* theirs = transportOf(accepted);
    ASSERT_NE(theirs, nullptr);
    EXPECT_TRUE(carries(*mine, *theirs, "hello"));
    EXPECT_TRUE(carries(*theirs, *mine, "welcome"));
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(0, channelKey)));
}

TEST_F(MailboxTest, ChannelThatCannotBeOpenedIsRefused)
{
    Post(drawSharedMemoryKey());
    connector->Accept(clients, 0);
    EXPECT_EQ(connector->GetState(), ShmConnector::kRefused);
    EXPECT_TRUE(clients.Find(ClientId::From(0, 0)).IsClosed());
    // A refusal stays until the connecting side takes it back.
    connector->Accept(clients, 0);
    EXPECT_EQ(connector->GetState(), ShmConnector::kRefused);

    stateOf(mailbox.GetBuffer()).store(ShmConnector::kFree);
    FileMapping wrongSize;
    unsigned int wrongKey = 0;
    ASSERT_NE(wrongSize.Create(wrongKey, 4096), nullptr);
    Post(wrongKey);
    connector->Accept(clients, 0);
    EXPECT_EQ(connector->GetState(), ShmConnector::kRefused);
}

TEST_F(MailboxTest, LockedMailboxIsLeftAlone)
{
    stateOf(mailbox.GetBuffer()).store(ShmConnector::kLocked);
    connector->Accept(clients, 0);
    EXPECT_EQ(connector->GetState(), ShmConnector::kLocked);
}

TEST_F(MailboxTest, ConnectorGoingAwayRemovesTheMailbox)
{
    std::string name = FileMapping::MakeName(0, key);
    EXPECT_TRUE(FileMapping::Exists(name));
    connector.reset();
    EXPECT_FALSE(FileMapping::Exists(name));
    FileMapping late;
    EXPECT_EQ(late.Open(key), nullptr);
    // Its key can be taken again.
    unsigned int again = key;
    std::unique_ptr<ShmConnector> successor(ShmConnector::Create(again));
    ASSERT_TRUE(successor);
    EXPECT_EQ(again, key);
    unsigned int clash = key;
    EXPECT_EQ(std::unique_ptr<ShmConnector>(ShmConnector::Create(clash)), nullptr);
}

TEST_F(MailboxTest, AnotherProcessConnectsThroughTheMailbox)
{
    unsigned int const mailboxKeyValue = key;
    test::ForkedChild child([mailboxKeyValue] {
        std::unique_ptr<Shm> channel(shmConnect(mailboxKeyValue));
        if (!channel)
            return 1;
        Output output(kHeader, test::bytes("from the child"), nullptr);
        if (!channel->Send(output))
            return 2;
        Received received;
        if (!test::waitUntil([&] { return channel->GetReader().Read(received) || !received.bodies.empty(); }))
            return 3;
        return received.bodies.size() == 1 && received.bodies[0] == test::headerBytes(kHeader) + "from the parent"
                   ? 0
                   : 4;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return !clients.Find(ClientId::From(0, 0)).IsClosed();
    }));
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
    Shm* theirs = transportOf(clients.Find(ClientId::From(0, 0)));
    ASSERT_NE(theirs, nullptr);
    Received received;
    ASSERT_TRUE(test::waitUntil([&] { return theirs->GetReader().Read(received) || !received.bodies.empty(); }));
    ASSERT_EQ(received.bodies.size(), 1u);
    EXPECT_EQ(received.bodies[0], test::headerBytes(kHeader) + "from the child");
    Output output(kHeader, test::bytes("from the parent"), nullptr);
    EXPECT_TRUE(theirs->Send(output));
    EXPECT_EQ(child.Wait(), 0);
}

// A listener that answers every request with refusal.
class RefusingListener {
public:
    explicit RefusingListener(void* words)
        : thread_([this, words] {
              while (!stop_.load()) {
                  int32_t posted = ShmConnector::kPosted;
                  if (stateOf(words).compare_exchange_strong(posted, ShmConnector::kRefused)) {
                      channelName_ = FileMapping::MakeName(0, *mailboxKey(words));
                      refusals_.fetch_add(1);
                  }
                  std::this_thread::yield();
              }
          })
    {
    }
    ~RefusingListener()
    {
        stop_.store(true);
        thread_.join();
    }
    int Refusals() const { return refusals_.load(); }
    std::string ChannelName() const { return channelName_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> refusals_{0};
    std::string channelName_;
    std::thread thread_;
};

TEST_F(MailboxTest, RefusedConnectDestroysItsChannelAndFreesTheMailbox)
{
    std::string channelName;
    {
        RefusingListener listener(mailbox.GetBuffer());
        EXPECT_EQ(shmConnect(key, 500, 1), nullptr);
        EXPECT_EQ(listener.Refusals(), 1);
        channelName = listener.ChannelName();
    }
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
    EXPECT_FALSE(FileMapping::Exists(channelName));
}

TEST_F(MailboxTest, UnansweredConnectTakesItsRequestBack)
{
    // Nobody calls Accept: the budget ends with the request posted.
    EXPECT_EQ(shmConnect(key, 20, 1), nullptr);
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
    unsigned int channelKey = *mailboxKey(mailbox.GetBuffer());
    EXPECT_NE(channelKey, 0u);
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(0, channelKey)));
    // A late listener finds nothing to take.
    connector->Accept(clients, 0);
    EXPECT_TRUE(clients.Find(ClientId::From(0, 0)).IsClosed());
}

TEST_F(MailboxTest, MailboxLockedForTheWholeBudgetIsLeftAsItWas)
{
    stateOf(mailbox.GetBuffer()).store(ShmConnector::kLocked);
    *mailboxKey(mailbox.GetBuffer()) = 1234;
    EXPECT_EQ(shmConnect(key, 20, 1), nullptr);
    EXPECT_EQ(connector->GetState(), ShmConnector::kLocked);
    EXPECT_EQ(*mailboxKey(mailbox.GetBuffer()), 1234u);
}

TEST_F(MailboxTest, MissingMailboxFailsAtOnce)
{
    unsigned int missing = drawSharedMemoryKey();
    EXPECT_EQ(shmConnect(missing, 5999, 1000), nullptr);
}

// A connecting side on a thread of its own, with one pause of a minute as its whole
// budget: only a wake-up lets it see the answer within the tests' bounded waits.
class Connecting {
public:
    explicit Connecting(unsigned int key) : thread_([this, key] {
        channel_.reset(shmConnect(key, 1, 60000));
        done_.store(true);
    })
    {
    }
    ~Connecting() { thread_.join(); }
    bool Done() const { return done_.load(); }
    Shm* Channel() const { return channel_.get(); }

private:
    std::atomic<bool> done_{false};
    std::unique_ptr<Shm> channel_;
    std::thread thread_;
};

TEST_F(MailboxTest, ListenerAnswerWakesTheConnectingSide)
{
    Connecting connecting(key);
    ASSERT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return !clients.Find(ClientId::From(0, 0)).IsClosed();
    }));
    EXPECT_TRUE(test::waitUntil([&] { return connecting.Done(); }));
    EXPECT_EQ(connector->GetState(), ShmConnector::kFree);
}

TEST_F(MailboxTest, FreedMailboxWakesASideWaitingForTheLock)
{
    stateOf(mailbox.GetBuffer()).store(ShmConnector::kLocked);
    Connecting connecting(key);
    // The holder of the lock gives it back as a connecting side does, with a wake-up.
    stateOf(mailbox.GetBuffer()).store(ShmConnector::kFree);
    syscall(SYS_futex, mailboxState(mailbox.GetBuffer()), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    ASSERT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return !clients.Find(ClientId::From(0, 0)).IsClosed();
    }));
    EXPECT_TRUE(test::waitUntil([&] { return connecting.Done(); }));
}

// The listener answers, and before the connecting side looks the next one has locked
// and posted, or has been refused: the first still has its channel, and the second's
// request is left alone.
TEST_F(MailboxTest, AnswerOvertakenByTheNextRequestStillCounts)
{
    for (int32_t next : {ShmConnector::kPosted, ShmConnector::kRefused}) {
        SCOPED_TRACE(next);
        unsigned int const successor = 0xC0FFEE;
        std::atomic<bool> stop{false};
        std::thread listener([&] {
            void* words = mailbox.GetBuffer();
            while (!stop.load()) {
                int32_t posted = ShmConnector::kPosted;
                if (*mailboxKey(words) != successor &&
                    stateOf(words).compare_exchange_strong(posted, ShmConnector::kFree)) {
                    // The channel is taken (its name goes, as the listener's open does).
                    unsigned int channelKey = *mailboxKey(words);
                    FileMapping taken;
                    if (taken.Open(channelKey))
                        taken.Unlink();
                    *mailboxKey(words) = successor;
                    stateOf(words).store(next);
                    syscall(SYS_futex, mailboxState(words), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                    return;
                }
                std::this_thread::yield();
            }
        });
        std::unique_ptr<Shm> channel(shmConnect(key, 500, 10));
        stop.store(true);
        listener.join();
        EXPECT_NE(channel, nullptr);
        EXPECT_EQ(connector->GetState(), next);
        EXPECT_EQ(*mailboxKey(mailbox.GetBuffer()), successor);
        stateOf(mailbox.GetBuffer()).store(ShmConnector::kFree);
    }
}

// Taking a request back at the end of the budget races the listener's answer and the
// next side's request: only the state and key that the request left both still there
// are freed.
TEST_F(MailboxTest, TakingBackFreesOnlyTheRequestStillPosted)
{
    unsigned int const mine = 0xABCDEF;
    struct Case {
        int32_t state;
        unsigned int key;
        bool taken;
    };
    Case const cases[] = {
        {ShmConnector::kPosted, mine, true},
        {ShmConnector::kPosted, 0xC0FFEE, false}, // the next side's request
        {ShmConnector::kLocked, 0, false},        // the next side, writing its key
        {ShmConnector::kFree, mine, false},       // answered
        {ShmConnector::kRefused, mine, false},
    };
    void* words = mailbox.GetBuffer();
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " " << c.key);
        stateOf(words).store(c.state);
        *mailboxKey(words) = c.key;
        EXPECT_EQ(mailboxSettle(words, mine, ShmConnector::kFree), c.taken);
        EXPECT_EQ(stateOf(words).load(), c.taken ? ShmConnector::kFree : c.state);
        EXPECT_EQ(*mailboxKey(words), c.key);
    }
    stateOf(words).store(ShmConnector::kFree);
}

} // namespace
} // namespace ZOK
