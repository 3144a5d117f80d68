// Which clients an I/O step reads: a socket only once it has bytes or its end, every
// other transport at each step.
#include "ZOKClients.h"

#include "ZOKNodeSocket.h"
#include "ZOKSocket.h"
#include "ZOKTestEngine.h"
#include "ZOKTestSockets.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace ZOK;
using ZOK::test::RecordingIPC;

namespace {

// A connected pair whose first end has the descriptor number wanted (-1: any).
std::pair<int, int> pairAt(int wanted) { return test::socketPairAt(wanted, SOCK_NONBLOCK); }

// A transport read only when its descriptor is ready, as a socket with nothing held
// is: each Listen takes what is there, and finds the peer gone at its end.
class SocketLike : public RecordingIPC {
public:
    SocketLike(Record& record, int fd) : RecordingIPC(record), record_(record), fd_(fd) {}
    ~SocketLike() override { ::close(fd_); }
    int GetListenHandle() const override { return fd_; }
    int GetPollHandle() const override { return fd_; }
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override
    {
        char buffer[64];
        ssize_t n = 0;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        }
        if (n == 0)
            record_.gone.store(true);
        return RecordingIPC::Listen(engine, self, interpreter);
    }

private:
    Record& record_;
    int fd_;
};

// With idle sockets beside the ones a test looks at: a step with only a few sockets
// reads them all.
struct Steps {
    Steps()
    {
        t.engine->GetState().SetSleepFunction([](int) {});
        for (int i = 0; i < 4; ++i) {
            auto [fd, peer] = pairAt(-1);
            peers.push_back(peer);
            t.engine->GetClients().Add(new SocketLike(NewRecord(), fd));
        }
        Listen();
    }
    // The transports go before the records they write to.
    ~Steps()
    {
        t.engine->GetClients().Close();
        for (int peer : peers)
            ::close(peer);
    }
    RecordingIPC::Record& NewRecord() { return records.emplace_back(); }
    // One step's reading of the clients.
    void Listen() { t.engine->GetClients().Listen(*t.engine, t.interpreter); }
    int ListensOver(RecordingIPC::Record& record, int steps)
    {
        int const before = record.listens;
        for (int i = 0; i < steps; ++i)
            Listen();
        return record.listens - before;
    }
    std::deque<RecordingIPC::Record> records;
    std::vector<int> peers;
    test::TestEngine t;
};

} // namespace

TEST(ClientsListen, ATransportWithoutADescriptorIsReadEveryStep)
{
    Steps s;
    RecordingIPC::Record& polled = s.NewRecord();
    RecordingIPC::Record& local = s.NewRecord();
    Client a = s.t.engine->GetClients().Add(new RecordingIPC(polled));
    Client b = s.t.engine->GetClients().Add(new RecordingIPC(local, true));
    EXPECT_EQ(s.ListensOver(polled, 5), 5);
    EXPECT_EQ(local.listens, 5);
}

TEST(ClientsListen, AQuietSocketIsReadOnceBytesOrItsEndCome)
{
    Steps s;
    auto [fd, peer] = pairAt(-1);
    ASSERT_GE(fd, 0);
    RecordingIPC::Record& record = s.NewRecord();
    RecordingIPC::Record& polled = s.NewRecord();
    Client client = s.t.engine->GetClients().Add(new SocketLike(record, fd));
    Client other = s.t.engine->GetClients().Add(new RecordingIPC(polled));
    EXPECT_EQ(s.ListensOver(record, 1), 1); // not watched before: read as it is added
    EXPECT_EQ(s.ListensOver(record, 4), 0);
    char byte = 'x';
    ASSERT_EQ(::write(peer, &byte, 1), 1);
    EXPECT_EQ(s.ListensOver(record, 1), 1);
    EXPECT_EQ(s.ListensOver(record, 4), 0);
    ::close(peer);
    EXPECT_EQ(s.ListensOver(record, 1), 1);
    EXPECT_TRUE(client.IsClosed());
    EXPECT_EQ(s.ListensOver(record, 3), 0); // gone: never read again
    EXPECT_EQ(polled.listens, 14);
}

// A client closes and the next one gets its descriptor number between two steps: the
// new socket is read, whatever the step knew of the number.
TEST(ClientsListen, ASocketOnAClosedClientsNumberIsRead)
{
    Steps s;
    for (bool bytesFirst : {true, false}) {
        auto [fd, peer] = pairAt(-1);
        ASSERT_GE(fd, 0);
        RecordingIPC::Record& old = s.NewRecord();
        Client closing = s.t.engine->GetClients().Add(new SocketLike(old, fd));
        EXPECT_EQ(s.ListensOver(old, 3), 1);
        closing.Close();
        s.t.engine->GetClients().Remove(closing);
        closing = Client(); // the transport goes, its descriptor with it
        ::close(peer);

        auto [reused, reusedPeer] = pairAt(fd);
        ASSERT_EQ(reused, fd);
        char byte = 'x';
        if (bytesFirst) {
            ASSERT_EQ(::write(reusedPeer, &byte, 1), 1);
        }
        RecordingIPC::Record& record = s.NewRecord();
        Client client = s.t.engine->GetClients().Add(new SocketLike(record, reused));
        EXPECT_EQ(s.ListensOver(record, 3), 1) << bytesFirst;
        ASSERT_EQ(::write(reusedPeer, &byte, 1), 1);
        EXPECT_EQ(s.ListensOver(record, 3), 1) << bytesFirst;
        client.Close();
        s.t.engine->GetClients().Remove(client);
        ::close(reusedPeer);
    }
}

// What a socket holds or was asked to do makes the next step read it.
TEST(ClientsListen, ASocketIsListenedToWhileItHoldsSomethingToDo)
{
    auto [fd, peer] = pairAt(-1);
    ASSERT_GE(fd, 0);
    NodeSocket socket(std::make_unique<Socket>(fd, nullptr));
    EXPECT_EQ(socket.GetListenHandle(), fd);
    socket.Ping();
    EXPECT_EQ(socket.GetListenHandle(), IPC::kPolled);
    bool busy = false;
    NodeSocket::Deliver drop = [](char* body, size_t, size_t) { freeBody(body); };
    EXPECT_FALSE(socket.Read(drop, busy)); // the probe goes out
    EXPECT_EQ(socket.GetListenHandle(), fd);
    socket.GetSocket().Close();
    EXPECT_EQ(socket.GetListenHandle(), IPC::kPolled);
    ::close(peer);
}

// A look at the set costs as much as a read: an engine with a socket or two (a node's
// link to its hypervisor) reads them at every step, as before.
TEST(ClientsListen, AFewSocketsAreReadEveryStep)
{
    test::TestEngine t;
    t.engine->GetState().SetSleepFunction([](int) {});
    auto [fd, peer] = pairAt(-1);
    ASSERT_GE(fd, 0);
    RecordingIPC::Record record;
    Client client = t.engine->GetClients().Add(new SocketLike(record, fd));
    for (int i = 0; i < 5; ++i)
        t.engine->GetClients().Listen(*t.engine, t.interpreter);
    EXPECT_EQ(record.listens, 5);
    t.engine->GetClients().Close();
    ::close(peer);
}
