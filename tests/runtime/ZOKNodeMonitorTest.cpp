// Monitoring records against the scripted hypervisor: two monitored nodes exchange
// messages while their handles on a "zok.local.monitor" node are pending, then connect
// to it; the records arrive in order, stamped as sender and receiver saw them.
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKMonitorMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

SendOptions waitFor(int ms) { return SendOptions(ms, Interruption::none, TraceContext::none); }

// One message the monitoring node received.
struct Received {
    bool binary;
    std::string text;
    JSON::JIStream Json() const
    {
        JSON::JIStream json;
        json.Parse(StringView(text));
        return json;
    }
};

// The hypervisor's monitoring node: an internal node that keeps, per sender, what arrives.
class MonitorNode : public Node {
public:
    MonitorNode() : Node(*new NodeImpl(kMonitorPoolName, NodeSettings(), true)) {}
    ~MonitorNode() override
    {
        Stop();
        GetImpl()->Join();
    }
    Result OnText(StringView const& text, Channel& channel) override { return Keep(channel, false, text.ToString()); }
    Result OnBinary(Binary const& payload, Channel& channel) override
    {
        return Keep(channel, true, std::string(payload.GetData(), payload.GetSize()));
    }
    std::vector<Received> From(unsigned long long client)
    {
        std::lock_guard lock(mutex_);
        return received_[client];
    }

private:
    Result Keep(Channel& channel, bool binary, std::string text)
    {
        std::lock_guard lock(mutex_);
        received_[channel.GetId().GetClientId() & 0xFFFFFFFFull].push_back({binary, std::move(text)});
        return S_OK;
    }

    std::mutex mutex_;
    std::map<unsigned long long, std::vector<Received>> received_;
};

class Monitoring : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(hypervisor.Listening());
        front.onText = [](StringView const&, Channel&) { return S_OK; };
        Launch(front, 1);
        Launch(server, 2);
        ASSERT_EQ(S_OK, monitor.GetImpl()->ExecuteAsync(context, monitor.GetImpl(), nullptr));
        ASSERT_TRUE(hypervisor.WaitForClient(3));
        ZOK::sleep(20);
    }
    void Launch(RecordingNode& node, int client)
    {
        ASSERT_EQ(S_OK, node.Launch(context));
        ASSERT_TRUE(hypervisor.WaitForClient(client));
        ASSERT_TRUE(waitUntil([&] { return node.hypervisorConnects.load() == 1; }));
    }
    // Connects requester to server in-process for pool, answering question.
    void Connect(int requester, int server, std::string const& pool, HypervisorMessage const& question)
    {
        ASSERT_TRUE(joinInProcess(hypervisor, requester, server, pool));
        ASSERT_TRUE(hypervisor.SendId(requester, question.Json(), ClientId::From(0, server)));
    }
    using Done = std::function<bool(std::vector<JSON::JIStream> const&)>;
    struct Sent {
        std::vector<Received> all;            // everything, payload copies included
        std::vector<JSON::JIStream> records;  // the payload copies left out
    };
    // What the node numbered client sent the monitor, once done holds for its records and
    // no send or receive record still waits for its payload copy. Records go on arriving
    // after the ones a test looks for (the interpreter's begin and end of later messages),
    // so a count of them says nothing about which came.
    Sent Records(int client, Done const& done)
    {
        Sent sent;
        waitUntil([&] {
            sent.all = monitor.From(client);
            sent.records.clear();
            for (Received const& r : sent.all)
                if (!r.binary)
                    sent.records.push_back(r.Json());
            bool copyDue = false;
            size_t record = 0;
            for (Received const& r : sent.all)
                copyDue = r.binary ? false : copyDue || sent.records[record++].ReadInteger("type") <= 1;
            return !copyDue && done(sent.records);
        });
        return sent;
    }

    TestHypervisor hypervisor;
    ContextImpl context{hypervisor.Url()};
    RecordingNode front{"front"};
    RecordingNode server{"calc"};
    MonitorNode monitor;
};

std::optional<JSON::JIStream> find(std::vector<JSON::JIStream> const& records, int type, int headerType)
{
    for (JSON::JIStream const& r : records)
        if (r.ReadInteger("type") == type && (headerType < 0 || r.ReadInteger("headerType") == headerType))
            return r;
    return std::nullopt;
}

TEST_F(Monitoring, RecordsArriveInOrderWithTheStampsOfSenderAndReceiver)
{
    NodePool pool;
    ASSERT_EQ(S_OK, front.Connect("calc", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    Connect(1, 2, "calc", *question);
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    // Not monitored yet: nothing recorded, nothing stamped.
    ASSERT_EQ(S_OK, front.SendTextAndWait(id, Message("before"), waitFor(5000)));
    EXPECT_FALSE(front.GetImpl()->IsMonitorEnabled());

    ASSERT_TRUE(hypervisor.SendCommand(1, "monitorMessages"));
    ASSERT_TRUE(hypervisor.SendCommand(2, "monitorMessages"));
    auto frontAsks = hypervisor.Next(1, "id?");
    auto serverAsks = hypervisor.Next(2, "id?");
    ASSERT_TRUE(frontAsks && serverAsks);
    EXPECT_EQ(kMonitorPoolName, frontAsks->Json().ReadStringView("pool").ToStd());
    EXPECT_EQ(kPolicyOnlyMyHypervisor, frontAsks->Json().ReadInteger("policy"));
    EXPECT_TRUE(waitUntil([&] { return front.GetImpl()->IsMonitorEnabled(); })) << "active while pending";

    // Made while the monitoring node is still pending.
    ASSERT_EQ(S_OK, front.SendText(id, Message("p1"), SendOptions()));
    ASSERT_EQ(S_OK, front.SendTextAndWait(id, Message("p2"), waitFor(5000)));
    front.GetImpl()->Monitor("in words", 7);
    ZOK::sleep(20);
    EXPECT_TRUE(monitor.From(1).empty());

    Connect(1, 3, kMonitorPoolName, *frontAsks);
    Connect(2, 3, kMonitorPoolName, *serverAsks);

    // The front: send p1, send p2, the answer and the end received, its begin and end,
    // the text record. The echo of p1 may come in before p2 goes out: only the sends
    // keep the order they were made in.
    Sent const fromFront = Records(1, [](std::vector<JSON::JIStream> const& records) {
        size_t sendCount = 0;
        for (JSON::JIStream const& r : records)
            sendCount += r.ReadInteger("type") == 0;
        return sendCount >= 2 && find(records, 4, -1) && find(records, 1, kMessageAnswer);
    });
    std::vector<JSON::JIStream> const& sent = fromFront.records;
    ASSERT_GE(sent.size(), 4u);
    std::vector<JSON::JIStream> sends;
    for (JSON::JIStream const& r : sent)
        if (r.ReadInteger("type") == 0)
            sends.push_back(r);
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(0, sent[0].ReadInteger("type")) << "the first record is the send of p1";
    EXPECT_EQ(0, sends[0].ReadInteger("headerType"));
    EXPECT_EQ(1, sends[0].ReadInteger("uniqueId")) << "the first monitored send";
    EXPECT_EQ("calc", sends[0].ReadStringView("pool").ToStd());
    EXPECT_EQ(2, sends[0].ReadInteger("id"));
    EXPECT_FALSE(sends[0].ReadBoolean("isBinary"));
    EXPECT_GT(sends[0].ReadUnsigned("sec"), 0u);
    EXPECT_TRUE(sends[0].Exist("usec"));
    EXPECT_EQ(kMessageRequest, sends[1].ReadInteger("headerType"));
    EXPECT_EQ(2, sends[1].ReadInteger("uniqueId"));
    // Each send or receive record is followed by its payload copy, the next binary message.
    // Begin, end and text records are written without the monitor's lock, on other threads,
    // and may come between the two; another send or receive record never does.
    std::vector<Received> const& all = fromFront.all;
    ASSERT_GE(all.size(), 4u);
    std::vector<std::string> sentPayloads;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].binary)
            continue;
        int const type = all[i].Json().ReadInteger("type");
        if (type != 0 && type != 1)
            continue;
        size_t copy = i + 1;
        for (; copy < all.size() && !all[copy].binary; ++copy)
            EXPECT_GE(all[copy].Json().ReadInteger("type"), 2) << "record " << copy << " between record " << i
                                                               << " and its payload copy";
        ASSERT_LT(copy, all.size()) << "record " << i;
        if (type == 0)
            sentPayloads.push_back(all[copy].text);
    }
    ASSERT_GE(sentPayloads.size(), 2u);
    EXPECT_EQ("p1", sentPayloads[0]);
    EXPECT_EQ("p2", sentPayloads[1]);
    for (Received const& r : all)
        EXPECT_EQ(std::string::npos, r.text.find("before")) << "nothing from before monitoring";
    auto text = find(sent, 4, -1);
    ASSERT_TRUE(text);
    EXPECT_EQ("in words", text->ReadStringView("message").ToStd());
    EXPECT_EQ(7, text->ReadInteger("hresult"));
    auto answerIn = find(sent, 1, kMessageAnswer);
    ASSERT_TRUE(answerIn);
    // In-process, nothing came over a wire.
    EXPECT_TRUE(answerIn->Exist("receptionSize"));

    // The server keeps the front's stamps on what it received, and stamps its own sends.
    Sent const fromServer = Records(2, [](std::vector<JSON::JIStream> const& records) {
        return find(records, 1, kMessagePlain) && find(records, 1, kMessageRequest) && find(records, 2, -1) &&
               find(records, 3, -1) && find(records, 0, kMessageAnswer);
    });
    std::vector<JSON::JIStream> const& served = fromServer.records;
    auto p1In = find(served, 1, kMessagePlain);
    ASSERT_TRUE(p1In);
    EXPECT_EQ(1, p1In->ReadInteger("uniqueId")) << "the sender's stamp";
    EXPECT_EQ(0u, p1In->ReadUnsigned("receptionSize"));
    EXPECT_EQ(1, p1In->ReadInteger("id"));
    auto p2In = find(served, 1, kMessageRequest);
    ASSERT_TRUE(p2In);
    EXPECT_EQ(2, p2In->ReadInteger("uniqueId"));
    auto begin = find(served, 2, -1);
    ASSERT_TRUE(begin);
    EXPECT_EQ(1, begin->ReadInteger("uniqueId"));
    auto end = find(served, 3, -1);
    ASSERT_TRUE(end);
    EXPECT_EQ(1, end->ReadInteger("uniqueId"));
    EXPECT_TRUE(end->Exist("hresult"));
    auto answerOut = find(served, 0, kMessageAnswer);
    ASSERT_TRUE(answerOut);
    EXPECT_EQ(answerOut->ReadInteger("uniqueId"), answerIn->ReadInteger("uniqueId")) << "one stamp on both sides";
    // Commands to self and to a peer are never recorded.
    for (auto const* records : {&sent, &served})
        for (JSON::JIStream const& r : *records)
            if (r.Exist("headerType")) {
                EXPECT_NE(kMessageControl, r.ReadInteger("headerType"));
                EXPECT_NE(kMessagePeerCommand, r.ReadInteger("headerType"));
            }
}

TEST_F(Monitoring, UnstampedReceptionsTakeComplementedIdentifiers)
{
    // The hypervisor's messages reach no monitor; a peer that is not monitored sends
    // unstamped messages, which the monitored receiver stamps from the top down.
    NodePool pool;
    ASSERT_EQ(S_OK, front.Connect("calc", pool));
    NodeId id;
    ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
    auto question = hypervisor.Next(1, "id?");
    ASSERT_TRUE(question);
    Connect(1, 2, "calc", *question);
    ASSERT_TRUE(waitUntil([&] { return id.GetStatus() == kNodeIdConnected; }));
    ASSERT_TRUE(hypervisor.SendCommand(2, "monitorMessages"));
    auto serverAsks = hypervisor.Next(2, "id?");
    ASSERT_TRUE(serverAsks);
    Connect(2, 3, kMonitorPoolName, *serverAsks);
    ASSERT_TRUE(waitUntil([&] { return server.GetImpl()->IsMonitorEnabled(); }));
    ZOK::sleep(20);
    ASSERT_EQ(S_OK, front.SendText(id, Message("a"), SendOptions()));
    ASSERT_EQ(S_OK, front.SendText(id, Message("b"), SendOptions()));
    // Only the two receptions of plain messages: begin and end records of their
    // treatment, and whatever else the receiver hears, may come between them.
    std::vector<JSON::JIStream> received;
    waitUntil([&] {
        received.clear();
        for (JSON::JIStream const& r : Records(2, [](auto const&) { return true; }).records)
            if (r.ReadInteger("type") == 1 && r.ReadInteger("headerType") == 0)
                received.push_back(r);
        return received.size() >= 2;
    });
    ASSERT_GE(received.size(), 2u);
    EXPECT_LT(received[0].ReadInteger("uniqueId"), 0);
    EXPECT_LT(received[1].ReadInteger("uniqueId"), received[0].ReadInteger("uniqueId")) << "stamped from the top down";
    EXPECT_TRUE(monitor.From(1).empty()) << "the front was never monitored";
}

} // namespace
