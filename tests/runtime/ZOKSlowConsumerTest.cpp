// A peer that never reads is closed as a slow consumer and reported, while another
// peer of the same engine keeps exchanging; real loopback sockets, the engine
// stepped by the test so that the queued bytes can be checked between steps.
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnector.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKFrameDecoder.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKOutputs.h"
#include "ZOKSendOptions.h"
#include "ZOKSocket.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFrames.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

std::mutex errorsMutex;
std::vector<std::string> errors;

void recordError(char const* message)
{
    std::lock_guard lock(errorsMutex);
    errors.push_back(message);
}

std::vector<std::string> reported()
{
    std::lock_guard lock(errorsMutex);
    return errors;
}

// The process-wide bounds and the error entry, restored after the test.
struct Settings {
    Settings(uint64_t maxMessage, uint64_t maxUnsent)
    {
        setMaxMessageSize(maxMessage);
        setMaxUnsent(maxUnsent);
        Log::eventEntries().zokError = recordError;
    }
    ~Settings()
    {
        Log::eventEntries().zokError = nullptr;
        setMaxMessageSize(0);
        setMaxUnsent(0);
        std::lock_guard lock(errorsMutex);
        errors.clear();
    }
};

// One I/O step, then every input it queued.
void pump(test::TestEngine& node)
{
    node.engine->Step(node.interpreter, nullptr);
    while (node.engine->Callback(node.interpreter).HasTreated()) {
    }
}

// Connects peer and names its client id once the engine has accepted it.
Client accept(test::TestEngine& node, int port, Socket& peer, int id)
{
    if (!peer.Connect("127.0.0.1", port, false))
        return Client();
    Client found;
    test::waitUntil(
        [&] {
            pump(node);
            found = node.engine->GetClients().Find(ClientId::From(0, 0));
            return found.IsValid();
        },
        5000);
    if (found.IsValid())
        found.Set(ClientId::From(0, id));
    return found;
}

// A peer that reads and answers.
struct HealthyPeer {
    Socket socket;
    FrameDecoder decoder;
    test::FrameRecorder received;

    // Reads until count messages have arrived in all; bounded.
    bool ReceiveUntil(size_t count, test::TestEngine& node)
    {
        return test::waitUntil(
            [&] {
                char buffer[8192];
                int n = socket.Receive(buffer, sizeof buffer);
                if (n > 0)
                    decoder.Feed(buffer, size_t(n), received);
                else
                    pump(node);
                return received.messages.size() >= count;
            },
            5000);
    }
};

std::vector<std::string> messagesFrom(test::RecordingInterpreter const& interpreter, Client const& sender)
{
    std::vector<std::string> texts;
    for (test::Received const& r : interpreter.Got())
        if (r.sender == sender && r.type != kMessageControl)
            texts.push_back(r.text);
    return texts;
}

int closedNotices(test::RecordingInterpreter const& interpreter, Client const& sender)
{
    int n = 0;
    for (test::Received const& r : interpreter.Got())
        if (r.sender == sender && r.type == kMessageControl && r.text == R"({"_":"clientClosed"})")
            ++n;
    return n;
}

} // namespace

TEST(SlowConsumer, APeerThatNeverReadsIsClosedAndReportedWhileAnotherKeepsExchanging)
{
    uint64_t const bound = 65536;
    Settings settings(16384, bound);
    int port = 0;
    std::unique_ptr<SocketConnector> listener(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(listener);
    test::TestEngine node;
    // The test steps the engine itself: a step must not sleep waiting for work.
    node.engine->GetState().SetSleepFunction([](int) {});
    node.connectors.Add(*listener);

    Socket slowPeer;
    Client slow = accept(node, port, slowPeer, 1);
    HealthyPeer healthy;
    Client fast = accept(node, port, healthy.socket, 2);
    ASSERT_TRUE(slow.IsValid() && fast.IsValid());
    // Small kernel buffers: the stalled stream shows early.
    int const small = 4096;
    setsockopt(slow.GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(slowPeer.GetFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string const chunk = test::longPattern(8000);
    int const perRound = 4;
    uint64_t const roundBytes = perRound * (chunk.size() + 8);
    std::vector<std::string> replies;
    int round = 0;
    auto exchange = [&] {
        ++round;
        std::string const text = "to the healthy peer " + std::to_string(round);
        ASSERT_EQ(node.engine->SendBinary(fast, toBinary(text.c_str()), SendOptions()), S_OK);
        std::string const reply = "reply " + std::to_string(round);
        std::string const frame = test::peerFrame(0x82, "\x80" + reply);
        ASSERT_TRUE(healthy.socket.FullSend(frame.data(), frame.size()));
        replies.push_back(reply);
        pump(node);
        ASSERT_TRUE(healthy.ReceiveUntil(size_t(round), node));
        std::string const& last = healthy.received.messages.back().body;
        EXPECT_EQ(last.substr(last.size() - text.size()), text);
    };

    // Far more than the bound and the socket's own gathering would hold, were the
    // slow peer never closed.
    for (int i = 0; i < 2000 && !slow.IsClosed(); ++i) {
        for (int k = 0; k < perRound; ++k)
            ASSERT_EQ(node.engine->SendBinary(slow, toBinary(chunk.data(), (unsigned long)chunk.size()), SendOptions()), S_OK);
        exchange();
        ASSERT_LE(slow.Unsent(), bound + 2 * roundBytes);
    }
    ASSERT_TRUE(slow.IsClosed());
    EXPECT_EQ(node.engine->SendBinary(slow, toBinary(chunk.data(), (unsigned long)chunk.size()), SendOptions()), E_FAIL);
    EXPECT_EQ(closedNotices(node.interpreter, slow), 1);
    std::vector<std::string> const errorLines = reported();
    ASSERT_EQ(errorLines.size(), 1u);
    EXPECT_NE(errorLines[0].find("Client 0:1 closed as a slow consumer"), std::string::npos) << errorLines[0];
    EXPECT_NE(errorLines[0].find("65536"), std::string::npos) << errorLines[0];
    // Its backlog is dropped with it.
    EXPECT_TRUE(test::waitUntil([&] {
        pump(node);
        return slow.Unsent() == 0;
    }));

    // The healthy peer never noticed.
    for (int i = 0; i < 20; ++i)
        exchange();
    EXPECT_FALSE(fast.IsClosed());
    EXPECT_EQ(closedNotices(node.interpreter, fast), 0);
    EXPECT_TRUE(test::waitUntil([&] {
        pump(node);
        return messagesFrom(node.interpreter, fast).size() == replies.size();
    }));
    EXPECT_EQ(messagesFrom(node.interpreter, fast), replies);

    // The slow peer finds its connection ended once it reads what the kernel kept.
    EXPECT_TRUE(test::waitUntil([&] {
        char buffer[65536];
        int n = slowPeer.Receive(buffer, sizeof buffer);
        if (n == 0)
            waitForData(slowPeer.GetFd(), 10);
        return n < 0;
    }));
}
