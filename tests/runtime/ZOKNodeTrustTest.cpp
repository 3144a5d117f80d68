// A node among strangers: it ends with its hypervisor, and every peer speaks only for
// itself (answers, selections, pools and identities stay with the peers the hypervisor
// brokered).
#include "ZOKContext.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKNodeImpl.h"
#include "ZOKOutgoing.h"
#include "ZOKSocket.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// ---- the hypervisor goes

TEST(NodeTrust, ANodeStopsWhenItsHypervisorLinkCloses)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context(hypervisor.Url());
    RecordingNode node("orphan");
    ASSERT_EQ(S_OK, node.Launch(context));
    ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    hypervisor.Disconnect(1);
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }, 2000));
}

// The link breaks inside a frame: a raw hypervisor registers the node, sends the start of
// a frame and closes.
TEST(NodeTrust, ANodeStopsWhenItsHypervisorLinkClosesMidFrame)
{
    TestListener listener;
    ContextImpl context("127.0.0.1:" + std::to_string(listener.Port()));
    RecordingNode node("orphan");
    Result rc = E_FAIL;
    std::thread launch([&] { rc = node.Launch(context); });
    int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    {
        Socket socket(fd, nullptr);
        ASSERT_EQ(6u, receiveAll(socket, 6).size());
        ASSERT_TRUE(socket.FullSend(kPingAnswer, sizeof kPingAnswer));
        launch.join();
        ASSERT_EQ(S_OK, rc);
        std::string const setId = std::string(1, '\0') + R"({"_":"setId","id":1,"uuid":"u"})";
        std::string frame = std::string(1, char(0x82)) + char(setId.size()) + setId;
        // Announces 100 bytes and brings 3.
        frame += std::string(1, char(0x82)) + char(100) + "abc";
        ASSERT_TRUE(socket.FullSend(frame.data(), frame.size()));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return node.IsStopped(); }, 2000));
}

} // namespace
