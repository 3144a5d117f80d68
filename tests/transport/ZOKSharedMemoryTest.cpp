#include "ZOKSharedMemory.h"

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKTestFork.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ZOK {
namespace {

uint64_t const kHeader = toHeader(true);

struct Received : IShm::Sink {
    void OnMessage(char* body, size_t length) override
    {
        bodies.emplace_back(body ? body : "", length);
        deallocateArrayChar(body);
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
        FileMapping box;
        void* words = box.Open(mailboxKeyValue);
        if (!words)
            return 1;
        int32_t expected = ShmConnector::kFree;
        if (!stateOf(words).compare_exchange_strong(expected, ShmConnector::kLocked))
            return 2;
        *mailboxKey(words) = 0;
        std::unique_ptr<Shm> channel(Shm::Create(*mailboxKey(words)));
        if (!channel)
            return 3;
        stateOf(words).exchange(ShmConnector::kPosted);
        if (!test::waitUntil([&] { return stateOf(words).load() != ShmConnector::kPosted; }))
            return 4;
        if (stateOf(words).load() != ShmConnector::kFree)
            return 5;
        Output output(kHeader, test::bytes("from the child"), nullptr);
        if (!channel->Send(output))
            return 6;
        Received received;
        if (!test::waitUntil([&] {
                if (channel->GetReader().Read(received))
                    return true;
                return !received.bodies.empty();
            }))
            return 7;
        return received.bodies.size() == 1 && received.bodies[0] == test::headerBytes(kHeader) + "from the parent"
                   ? 0
                   : 8;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(test::waitUntil([&] {
        connector->Accept(clients, 0);
        return !clients.Find(ClientId::From(0, 0)).IsClosed();
    }));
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

} // namespace
} // namespace ZOK
// TEMPORARY until the engine lands
#include "ZOKEngine.h"
void ZOK::Engine::PushInput(Client const&, char const* data, size_t, size_t, NodeInterpreter*) { deallocateArrayChar(data); }
