/*
 * Checks the transport of a client reached through another client's link. Its output goes out on
 * the link, while closing or deleting it must leave the link as it was. A RecordingIPC stands
 * under the link and keeps the bytes, which are compared with reference frames; its budget cuts
 * writes short to produce half-sent frames.
 */
#include "ZOKDistantIPC.h"

#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Overrides nothing but Send, so every other call in the test reaches the defaults of IPC.
struct SendOnly : IPC {
    bool Send(Output&) override { return true; }
};

} // namespace

TEST(IPC, DefaultsOfATransportThatOnlySends)
{
    SendOnly ipc;
    EXPECT_EQ(ipc.GetSocketHandle(), -1);
    EXPECT_EQ(ipc.GetIP(), "");
    EXPECT_EQ(ipc.LastPong(), 0);
    EXPECT_FALSE(ipc.IsLocal());
    EXPECT_FALSE(ipc.IsWebSocket());
    ipc.SetIP("10.0.0.1");
    EXPECT_EQ(ipc.GetIP(), "");
    // These calls return nothing to compare; they only have to be harmless on a transport that
    // does not implement them.
    ipc.Ping();
    ipc.Register(-1);
    ipc.Close();
}

TEST(DistantIPC, RelaysThroughTheLinkAndResumes)
{
    // Declared before the link so that it is destroyed after it: the transport's destructor still
    // writes to the record.
    RecordingIPC::Record record;
    Client link(ClientId::From(2, ClientId::kHypervisor), new RecordingIPC(record));
    DistantIPC relay(link);
    EXPECT_FALSE(relay.IsLocal());
    EXPECT_EQ(relay.GetSocketHandle(), -1);

    uint64_t header = toHeader(true, 12, kMessageRequest);
    Binary payload = bytes(pattern(300, 1));
    Output output(header, payload, nullptr);
    record.budget = [](size_t) { return size_t(10); };
    // False means that the output is unfinished. The same Output must be passed again, since it
    // knows that 10 bytes are out; the second call then adds the rest without repeating them.
    EXPECT_FALSE(relay.Send(output));
    EXPECT_EQ(record.Bytes().size(), 10u);
    record.budget = nullptr;
    EXPECT_TRUE(relay.Send(output));
    // The header goes out untouched, as the distant node's own message.
    EXPECT_EQ(record.Bytes(), referenceFrame(header, payload, nullptr));
}

TEST(DistantIPC, ClosingOrDroppingTheRelayedClientLeavesTheLinkOpen)
{
    RecordingIPC::Record record;
    Client link(ClientId::From(2, ClientId::kHypervisor), new RecordingIPC(record));
    {
        Client distant(ClientId::From(7, 4), new DistantIPC(link));
        distant.Close();
        EXPECT_TRUE(distant.IsClosed());
        EXPECT_FALSE(distant.IsLocal());
    }
    EXPECT_FALSE(link.IsClosed());
    EXPECT_EQ(record.closes, 0);
    // Had the relay owned the link's transport, its destructor would have set this flag.
    EXPECT_FALSE(record.destroyed);
    Output output(toHeader(true), bytes("still there"), nullptr);
    EXPECT_TRUE(link.Send(output));
    EXPECT_EQ(record.Bytes(), referenceFrame(toHeader(true), bytes("still there"), nullptr));
}

// A relayed node removed while its frame is half way out on the link: the frame is
// finished, so that the link's next frame starts at a frame boundary; one not begun is
// dropped.
TEST(DistantIPC, ARelayedClientClosedMidFrameFinishesItsFrameOnTheLink)
{
    RecordingIPC::Record record;
    Client link(ClientId::From(2, ClientId::kHypervisor), new RecordingIPC(record));
    Client distant(ClientId::From(2, 4), new DistantIPC(link));
    uint64_t const header = toHeader(true, 12, kMessageRequest);
    Binary const payload = bytes(pattern(300, 1));
    Output begun(header, payload, nullptr), notBegun(header, bytes("dropped"), nullptr);
    record.budget = [](size_t) { return size_t(10); };
    // Ten bytes of the frame are now on the link, and the peer will read whatever follows as the
    // rest of it.
    EXPECT_FALSE(distant.Send(begun));
    distant.Close();
    record.budget = nullptr;
    EXPECT_TRUE(distant.Send(begun));
    // True although nothing is written: the output counts as done, so its sender does not try it
    // again.
    EXPECT_TRUE(distant.Send(notBegun));
    Output next(toHeader(true), bytes("next"), nullptr);
    EXPECT_TRUE(link.Send(next));
    std::string expected = referenceFrame(header, payload, nullptr);
    expected += referenceFrame(toHeader(true), bytes("next"), nullptr);
    // One whole frame and then the next; the text "dropped" appears nowhere between them.
    EXPECT_EQ(record.Bytes(), expected);
}
