#include "ZOKEngine.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKHeader.h"
#include "ZOKMessage.h"
#include "ZOKSharedMemory.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFork.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace ZOK {
namespace {

unsigned long long const kIdA = ClientId::From(0, 30);
unsigned long long const kIdB = ClientId::From(0, 31);
// What a listener calls a peer until the peer names itself.
unsigned long long const kAccepted = ClientId::From(0, 0);

void say(test::TestEngine& from, Client const& to, std::string const& text)
{
    from.engine->PushOutput(to, toHeader(false), toBinary(text.c_str()), nullptr);
}

// The engine's interpreter received text from a client with that identifier.
bool heard(test::TestEngine& engine, std::string const& text, unsigned long long from)
{
    return test::waitUntil([&] {
        std::vector<test::Received> got = engine.interpreter.Got();
        return std::any_of(got.begin(), got.end(),
                           [&](test::Received const& r) { return r.text == text && r.senderId == from; });
    });
}

// A is the connecting engine, B the listening one; both run.
class EngineConnectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        a.Run(true);
        b.Run(true);
    }
    // Both ways over a connected pair of clients.
    void Converse(Client const& atA, unsigned long long acceptedId)
    {
        ASSERT_FALSE(atA.IsClosed());
        say(a, atA, "from a");
        ASSERT_TRUE(heard(b, "from a", acceptedId));
        Client atB = b.engine->FindClient(acceptedId);
        ASSERT_FALSE(atB.IsClosed());
        say(b, atB, "from b");
        EXPECT_TRUE(heard(a, "from b", atA.Get()));
    }

    std::unique_ptr<ShmConnector> shmListener;
    test::TestEngine a{"a"};
    test::TestEngine b{"b"};
};

TEST_F(EngineConnectTest, SharedMemoryThroughTheMailbox)
{
    unsigned int key = 0;
    shmListener.reset(ShmConnector::Create(key));
    ASSERT_TRUE(shmListener);
    b.connectors.Add(*shmListener);
    Client atA = a.engine->ShmConnect(kIdB, key);
    ASSERT_FALSE(atA.IsClosed());
    EXPECT_EQ(atA.Get(), kIdB);
    EXPECT_EQ(a.engine->FindClient(kIdB), atA);
    EXPECT_EQ(shmListener->GetState(), ShmConnector::kFree);
    Converse(atA, kAccepted);
}

TEST_F(EngineConnectTest, SharedMemoryWithoutListenerFails)
{
    Client none = a.engine->ShmConnect(kIdB, drawSharedMemoryKey());
    EXPECT_TRUE(none.IsClosed());
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(a.engine->FindClient(kIdB).IsClosed());
}

TEST_F(EngineConnectTest, InProcessToAnotherEngine)
{
    Client atA = a.engine->LocalConnect(b.engine, kIdB, kIdA);
    Converse(atA, kIdA);
    // Each channel holds the other side's client.
    atA.Close();
    b.engine->FindClient(kIdA).Close();
}

TEST_F(EngineConnectTest, InProcessToItself)
{
    Client self = a.engine->LocalConnect(a.engine, kIdA, kIdA);
    say(a, self, "to myself");
    EXPECT_TRUE(heard(a, "to myself", kIdA));
    self.Close();
}

TEST(EngineConnectProcessTest, SharedMemoryToAnotherProcess)
{
    // The listener is a forked copy of this process with an engine of its own.
    FileMapping box;
    unsigned int keyBox = 0;
    auto* published = static_cast<unsigned int*>(box.Create(keyBox, 8));
    ASSERT_NE(published, nullptr);
    test::ForkedChild listener([&] {
        FileMapping shared;
        auto* words = static_cast<unsigned int*>(shared.Open(keyBox));
        unsigned int key = 0;
        std::unique_ptr<ShmConnector> connector(ShmConnector::Create(key));
        if (!words || !connector)
            return 1;
        test::TestEngine peer("peer");
        peer.connectors.Add(*connector);
        // Echoes what it hears.
        peer.interpreter.onMessage = [&](int, std::string const& text, Channel&) {
            if (text == "ping over shm")
                say(peer, peer.engine->FindClient(kAccepted), "pong over shm");
            return S_OK;
        };
        peer.Run(true);
        std::atomic_ref<unsigned int>(words[0]).store(key);
        bool pinged = heard(peer, "ping over shm", kAccepted);
        // Stays until the parent has its answer.
        test::waitUntil([&] { return std::atomic_ref<unsigned int>(words[1]).load() == 1; });
        return pinged ? 0 : 2;
    });
    ASSERT_TRUE(listener.Started());
    // Started only now: a process forks best before it has threads.
    test::TestEngine a("a");
    a.Run(true);
    ASSERT_TRUE(test::waitUntil([&] { return std::atomic_ref<unsigned int>(published[0]).load() != 0; }));
    Client atA = a.engine->ShmConnect(kIdB, std::atomic_ref<unsigned int>(published[0]).load());
    ASSERT_FALSE(atA.IsClosed());
    say(a, atA, "ping over shm");
    EXPECT_TRUE(heard(a, "pong over shm", kIdB));
    std::atomic_ref<unsigned int>(published[1]).store(1);
    EXPECT_EQ(listener.Wait(), 0);
}

} // namespace
} // namespace ZOK
