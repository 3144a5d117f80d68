// Channels as dispatch hands them out: answers, the one end of a request, and
// what the peer's stream carries, written by the output queue.
#include "ZOKChannel.h"

#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKClients.h"
#include "ZOKConnectionInfos.h"
#include "ZOKCredentials.h"
#include "ZOKEngine.h"
#include "ZOKInterruption.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKOutputs.h"
#include "ZOKResults.h"
#include "ZOKResultsHandlers.h"
#include "ZOKTestEngine.h"
#include "ZOKTestTransport.h"
#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Hands every channel to the test.
struct ChannelInterpreter : NodeInterpreter {
    // Called during dispatch for text and binary messages alike. Left empty, the message is
    // accepted with S_OK and its channel is simply let go, which is how a test gets an unanswered
    // request.
    std::function<void(int type, Channel& channel)> onMessage;
    std::vector<std::string> texts;
    int closedCalls = 0;

    Result OnBinary(int type, Client const&, Binary const&, Channel& channel) override
    {
        if (onMessage)
            onMessage(type, channel);
        return S_OK;
    }
    Result OnText(int type, Client const&, StringView const& text, Channel& channel) override
    {
        // The text is recorded before the callback runs, so texts also holds messages that a
        // callback returns early from, such as the rejection notice.
        texts.push_back(text.ToString());
        if (onMessage)
            onMessage(type, channel);
        return S_OK;
    }
    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }
    void Loop(double) override {}
    void ClientClosed(Client const&) override { ++closedCalls; }
};

// One engine in callback mode with one peer whose stream is recorded; the test
// plays the I/O thread.
struct Fixture {
    // Shared, so that a test may keep it past the fixture; it outlives the engine.
    std::shared_ptr<RecordingIPC::Record> shared = std::make_shared<RecordingIPC::Record>();
    // Must stay after shared and before peer: members are built in declaration order, and the
    // peer's transport is bound to this record.
    RecordingIPC::Record& record = *shared;
    TestEngine t;
    ChannelInterpreter interpreter;
    Client peer{ClientId::From(0, 4), new RecordingIPC(record)};

    Fixture()
    {
        t.engine->Start(nullptr, "channels");
        t.engine->GetClients().Add(peer);
    }

    // A message from the peer, dispatched.
    void Receive(uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions = nullptr)
    {
        t.engine->PushInput(peer, header, payload, std::move(extensions), &interpreter);
        Pump();
    }
    void Pump()
    {
        // Loops until a call treats nothing, so messages posted by a handler while it runs are
        // dispatched too, in the same Pump.
        while (t.engine->Callback(interpreter).HasTreated()) {
        }
    }
    // What the peer's stream carries once the queue is flushed.
    std::string Stream()
    {
        // The test has no I/O thread, so nothing reaches the record until this flush. The record
        // accumulates: the result is the whole stream since the start, and expected strings must
        // grow with it.
        t.outputs.Send(-1, nullptr, nullptr);
        return record.Bytes();
    }
};

std::string frame(uint64_t header, std::string const& payload = {},
                  std::shared_ptr<Extensions> const& extensions = nullptr)
{
    return referenceFrame(header, bytes(payload), extensions);
}

// An end is a frame with the binary flag, the request's identifier and no payload.
std::string endOf(int id) { return frame(toHeader(true, id, kMessageEndOfAnswers)); }

} // namespace

TEST(Channel, UnansweredRequestGetsOneEnd)
{
    Fixture f;
    f.Receive(toHeader(false, 77, kMessageRequest), toBinary("question"));
    EXPECT_EQ(f.interpreter.texts, std::vector<std::string>{"question"});
    EXPECT_EQ(f.Stream(), endOf(77));
    // Dispatching and flushing once more adds nothing: the stream still holds the single end that
    // the release of the channel produced.
    f.Pump();
    EXPECT_EQ(f.Stream(), endOf(77));
}

// Any number of answers, from any thread, and one end once the last copy goes.
TEST(Channel, AnswersThenOneEndWhenTheLastCopyIsReleased)
{
    Fixture f;
    auto extensions = tracedExtensions();
    std::vector<Channel> kept;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        EXPECT_EQ(channel.AnswerText(Message("first")), S_OK);
        // Two copies are kept so that one can be dropped while the other still holds the request
        // open. The dispatcher's own channel is gone once Receive returns.
        kept.push_back(channel);
        kept.push_back(channel);
    };
    f.Receive(toHeader(false, 5, kMessageRequest), toBinary("q"), extensions);
    uint64_t answer = toHeader(false, 5, kMessageAnswer);
    EXPECT_EQ(f.Stream(), frame(answer, "first", extensions));

    // The thread works on its own copy, and kept still holds two, so the copy's release at the end
    // of the thread is not the last one and sends no end. The join comes before the stream is
    // read, so all three answers are queued by then.
    std::thread other([&] {
        Channel channel = kept[0];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(channel.AnswerBinary(bytes("more")), S_OK);
    });
    other.join();
    uint64_t binaryAnswer = toHeader(true, 5, kMessageAnswer);
    std::string expected = frame(answer, "first", extensions);
    for (int i = 0; i < 3; ++i)
        expected += frame(binaryAnswer, "more", extensions);
    EXPECT_EQ(f.Stream(), expected);

    // One copy remains, so the stream does not change; clearing the vector then releases the last
    // one, and the end of request 5 follows the four answers.
    kept.pop_back();
    EXPECT_EQ(f.Stream(), expected);
    kept.clear();
    EXPECT_EQ(f.Stream(), expected + endOf(5));
}

TEST(Channel, AnswerHeadersFollowWhatWasReceived)
{
    Fixture f;
    f.interpreter.onMessage = [](int, Channel& channel) { EXPECT_EQ(channel.AnswerText(Message("re")), S_OK); };
    // A plain message has no request to end: the answer goes back under the same plain header and
    // no end frame follows it, even though the channel has been released.
    f.Receive(toHeader(false), toBinary("plain"));
    EXPECT_EQ(f.Stream(), frame(toHeader(false), "re"));
}

// Answering an answer sends a follow-up request under the same identifier, and
// the collector then waits for one end more.
TEST(Channel, AnsweringAnAnswerSendsAFollowUpRequest)
{
    struct Collector : Results {
        explicit Collector(Engine& engine) : Results(engine) {}
        ~Collector() override = default;
    };
    Fixture f;
    ResultsHandlers& handlers = f.t.engine->GetResultsHandlers();
    NodeId target(*f.t.engine, f.peer);
    // Registers the collector as if a request had gone to the peer. The identifier returned is
    // what answers are matched by, and a negative one means failure; one target gives one expected
    // end.
    int id = handlers.Add(*getImpl(target), *new Collector(*f.t.engine));
    ASSERT_GE(id, 0);
    ASSERT_EQ(handlers.Find(id)->ExpectedEnds(), 1);
    // An answer reaches its collector, not the interpreter: a channel on its header.
    Channel channel(*new ChannelImpl(f.peer, toHeader(false, id, kMessageAnswer), *f.t.engine, handlers,
                                     f.t.engine->GetInterruptions(), nullptr));
    // The channel stands on an answer header, so its answer leaves as a request with the same
    // identifier. The peer will end both the first request and this one, hence the expected ends
    // go from 1 to 2.
    EXPECT_EQ(channel.AnswerText(Message("follow-up")), S_OK);
    EXPECT_EQ(handlers.Find(id)->ExpectedEnds(), 2);
    EXPECT_EQ(f.Stream(), frame(toHeader(false, id, kMessageRequest), "follow-up"));
    handlers.Close(); // the collector holds the engine
}

// A channel kept past its dispatch holds a reference on its engine. A node's destructor
// may close its engine without stopping it first; the queue that would carry a late answer or
// end goes with the node either way.
TEST(Channel, AChannelKeptPastItsEngineIsHarmless)
{
    for (bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "only closed");
        // Declared outside the inner block so that the channel outlives the fixture, and with it
        // the test's handles on the engine, the peer and the output queue.
        Channel kept;
        std::shared_ptr<RecordingIPC::Record> record;
        {
            Fixture f;
            record = f.shared;
            f.interpreter.onMessage = [&](int, Channel& channel) { kept = channel; };
            f.Receive(toHeader(false, 3, kMessageRequest), toBinary("q"));
            if (stopped)
                f.t.engine->Stop();
            // The request is still unanswered and the channel still held, so no end has been
            // queued, whether or not the engine was stopped.
            EXPECT_EQ(f.Stream(), "");
        }
        EXPECT_EQ(kept.AnswerText(Message("late")), E_FAIL);
        EXPECT_EQ(kept.GetStatus(), 2);
        EXPECT_FALSE(kept.IsInterrupted());
        kept = Channel(); // the engine goes with it; no end once it has stopped
        EXPECT_EQ(record->Bytes(), "");
        EXPECT_TRUE(record->destroyed);
    }
}

// A channel that nobody keeps gives its sender back to the input at the end of its
// dispatch; a kept one keeps it, and answers it later. The sender's counts all come back.
TEST(Channel, APlainMessageKeptPastItsDispatchStillAnswersItsSender)
{
    Fixture f;
    // The peer's count before any message serves as the baseline. Comparing with it at the end
    // shows a reference leaked or given back twice, without fixing how many the engine and the
    // client list hold.
    int32_t const counts = getImpl(f.peer)->refCount.load();
    Channel kept;
    int seen = 0;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        // Keeps the channel of the second message out of three, so a kept one sits between two
        // that are released at the end of their dispatch. The third message must not disturb the
        // sender held by the second.
        if (++seen == 2)
            kept = channel;
    };
    for (int i = 0; i < 3; ++i)
        f.Receive(toHeader(false), toBinary("m"));
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(f.Stream(), "");
    // Status 1 means that the sender can still be answered; 2, seen in other tests, stands for a
    // closed sender or an empty channel.
    EXPECT_EQ(kept.GetStatus(), 1);
    EXPECT_EQ(kept.AnswerText(Message("late")), S_OK);
    EXPECT_EQ(f.Stream(), frame(toHeader(false), "late"));
    kept = Channel();
    EXPECT_EQ(getImpl(f.peer)->refCount.load(), counts);
}

TEST(Channel, StolenHeaderEndsNoRequest)
{
    Fixture f;
    f.interpreter.onMessage = [](int, Channel& channel) {
        // Stealing hands over the header and leaves 0 in the channel. With no request header left,
        // the release has nothing to end; without the steal the stream would hold the end of
        // request 8.
        EXPECT_EQ(Header::type(getImpl(channel)->StealHeader()), kMessageRequest);
        EXPECT_EQ(getImpl(channel)->GetHeader(), 0u);
    };
    f.Receive(toHeader(false, 8, kMessageRequest), toBinary("q"));
    EXPECT_EQ(f.Stream(), "");
}

TEST(Channel, NoAnswerToAClosedSender)
{
    Fixture f;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        EXPECT_EQ(channel.GetStatus(), 1);
        // Closing during the dispatch shows at once in the channel's status. The empty stream at
        // the end covers two things: the refused answer, and the end that release would otherwise
        // send for request 1.
        f.peer.Close();
        EXPECT_EQ(channel.GetStatus(), 2);
        EXPECT_EQ(channel.AnswerText(Message("x")), E_FAIL);
    };
    f.Receive(toHeader(false, 1, kMessageRequest), toBinary("q"));
    EXPECT_EQ(f.Stream(), "");
}

TEST(Channel, EmptyChannel)
{
    Channel empty;
    EXPECT_EQ(empty.AnswerBinary(bytes("x")), E_FAIL);
    EXPECT_EQ(empty.AnswerText(Message("x")), E_FAIL);
    EXPECT_EQ(empty.PushFrontInput(nullptr, bytes("x")), E_FAIL);
    EXPECT_EQ(empty.Reject(), E_FAIL);
    EXPECT_EQ(empty.Reject(toString(std::string("why"))), E_FAIL);
    Credentials credentials;
    EXPECT_EQ(empty.GetCredentials(credentials), E_FAIL);
    EXPECT_FALSE(empty.IsInterrupted());
    EXPECT_EQ(empty.GetInterruptedReason(), 0);
    EXPECT_EQ(empty.GetStatus(), 2);
    EXPECT_EQ(empty.GetTraceContext(), TraceContext::none);
    EXPECT_TRUE(empty.GetTraceContext().IsNone());
    EXPECT_EQ(empty.GetId(), ChannelId());
    EXPECT_FALSE(empty.IsWebSocket());
    // Even an empty channel gives connection infos that are not null, so callers can read them
    // without a check.
    EXPECT_NE(empty.GetInfos().GetConnectionInfos(), nullptr);
    EXPECT_EQ(empty.ToNodeId().GetStatus(), 2);
    // An empty channel has nothing to chain to, yet it gives a working interruption of its own
    // rather than the shared none value, and interrupting it succeeds.
    Interruption own = empty.GetChainedInterrupt();
    EXPECT_NE(own, Interruption::none);
    EXPECT_EQ(own.Interrupt(), S_OK);
}

TEST(Channel, RejectPostsOneNoticeAndRejectsTheSender)
{
    Fixture f;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        // The notice of the rejection comes back through this same callback as a second text.
        // Without this return, the Reject expected to succeed would run again on a sender already
        // rejected and fail the test.
        if (f.peer.IsRejected())
            return;
        EXPECT_EQ(channel.Reject(toString(std::string("not welcome"))), S_OK);
        // A repeated Reject fails and posts nothing more, which is why two texts are expected
        // below: the hello and one notice.
        EXPECT_EQ(channel.Reject(), E_FAIL);
    };
    f.Receive(toHeader(false), toBinary("hello"));
    EXPECT_TRUE(f.peer.IsRejected());
    EXPECT_EQ(f.record.closes, 1);
    ASSERT_EQ(f.interpreter.texts.size(), 2u);
    JSON::JIStream notice;
    ASSERT_TRUE(notice.Parse(f.interpreter.texts[1].c_str()));
    EXPECT_EQ(notice.ReadStringView("_").ToString(), "clientRejected");
    EXPECT_EQ(notice.ReadStringView("reason").ToString(), "not welcome");
    EXPECT_EQ(ClientId::From(notice), ClientId::From(0, 4));
}

TEST(Channel, CredentialsNeedAKeyfortURL)
{
    Fixture f;
    Credentials credentials;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        // Three states are tried in turn on one channel: no grant, a grant without a keyfort URL,
        // and a grant with one. The channel reads the sender's infos at the time of the call, so a
        // Grant made after the dispatch began counts.
        EXPECT_EQ(channel.GetCredentials(credentials), E_FAIL);
        EXPECT_EQ(channel.GetInfos().StdCASUser(), "");
        f.peer.Grant(new ConnectionInfos("acme-1", "alice", "https://service", "uuid"));
        EXPECT_EQ(channel.GetCredentials(credentials), E_FAIL);
        f.peer.Grant(new ConnectionInfos(std::string("https://keyfort")));
        EXPECT_EQ(channel.GetCredentials(credentials), S_OK);
        EXPECT_EQ(channel.GetInfos().StdKeyfortURL(), "https://keyfort");
    };
    f.Receive(toHeader(false), toBinary("hello"));
    EXPECT_EQ(toStd(credentials.KeyfortURL()), "https://keyfort");
}

TEST(Channel, TraceContextComesFromTheMessage)
{
    Fixture f;
    auto extensions = tracedExtensions();
    f.interpreter.onMessage = [&](int, Channel& channel) {
        EXPECT_EQ(channel.GetTraceContext(), extensions->traceContext);
        EXPECT_FALSE(channel.GetTraceContext().IsNone());
    };
    f.Receive(toHeader(false), toBinary("hello"), extensions);
}

TEST(Channel, HypervisorStoppingInterruptsEveryChannelAndItsChain)
{
    Fixture f;
    std::vector<Channel> kept;
    std::vector<Interruption> chained;
    f.interpreter.onMessage = [&](int, Channel& channel) {
        kept.push_back(channel);
        // Taken before the stop, so the test can tell a chained interruption that follows its
        // channel from one that is born interrupted.
        chained.push_back(channel.GetChainedInterrupt());
        EXPECT_FALSE(channel.IsInterrupted());
    };
    f.Receive(toHeader(false, 1, kMessageRequest), toBinary("a"));
    f.Receive(toHeader(false, 2, kMessageRequest), toBinary("b"));
    ASSERT_EQ(kept.size(), 2u);
    // The first one guards a sub-request that has gone out.
    EXPECT_EQ(getImpl(chained[0])->MessageSent(NodeId(), 11), S_OK);
    // Pushed directly, with no Pump after it: the stopping flag and the interruptions are expected
    // as soon as PushInput returns, without waiting for a dispatch. The sender is a client with
    // the hypervisor identifier and no transport.
    f.t.engine->PushInput(Client(ClientId::From(0, ClientId::kHypervisor), nullptr),
                          toHeader(false, 0, kMessageHypervisorStopping), toBinary("{}"), nullptr, &f.interpreter);
    ASSERT_TRUE(f.t.engine->IsHypervisorStopping());
    for (Channel& channel : kept) {
        EXPECT_TRUE(channel.IsInterrupted());
        EXPECT_EQ(channel.GetInterruptedReason(), ChannelImpl::kHypervisorStopping);
    }
    // Checked for the first interruption, the one on which MessageSent was called, since that call
    // is what ties it to its channel.
    EXPECT_TRUE(chained[0].IsInterrupted());
    kept.clear();
    chained.clear();
}

TEST(Channel, ChainingToAnInterruptedChannelInterruptsAtOnce)
{
    Fixture f;
    // The channel below takes over this object. The raw pointer is kept to call Interrupt on it,
    // and is valid while the channel lives.
    ChannelImpl* impl = new ChannelImpl(f.peer, toHeader(false, 6, kMessageRequest), *f.t.engine,
                                        f.t.engine->GetResultsHandlers(), f.t.engine->GetInterruptions(), nullptr);
    Channel channel(*impl);
    Interruption before = channel.GetChainedInterrupt();
    EXPECT_EQ(getImpl(before)->MessageSent(NodeId(), 1), S_OK); // chains it
    impl->Interrupt(ChannelImpl::kInterruptedByRequester);
    EXPECT_TRUE(before.IsInterrupted());
    EXPECT_TRUE(channel.IsInterrupted());
    EXPECT_EQ(channel.GetInterruptedReason(), 1);
    // Taken from a channel already interrupted, it still starts out uninterrupted. The link is
    // made by MessageSent, which then finds the channel interrupted and passes that on at once, so
    // a sub-request sent too late is interrupted as well.
    Interruption after = channel.GetChainedInterrupt();
    EXPECT_FALSE(after.IsInterrupted());
    getImpl(after)->MessageSent(NodeId(), 2);
    EXPECT_TRUE(after.IsInterrupted());
}

TEST(Channel, IdentityAndOrder)
{
    Fixture f;
    TestEngine other;
    auto channelOn = [](Engine& engine, Client const& client) {
        return Channel(*new ChannelImpl(client, toHeader(false), engine, engine.GetResultsHandlers(),
                                        engine.GetInterruptions(), nullptr));
    };
    // Two separate ChannelImpl objects: the channels are equal because engine and sender match,
    // not because they share an object.
    Channel a = channelOn(*f.t.engine, f.peer), b = channelOn(*f.t.engine, f.peer);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.GetId(), ChannelId(*f.t.engine, ClientId::From(0, 4)));
    EXPECT_TRUE(a.GetId() == a.ToNodeId());
    // On one engine the order follows the client identifier: 1 comes before 4, so c sorts before
    // a.
    Client lower(ClientId::From(0, 1), nullptr);
    Channel c = channelOn(*f.t.engine, lower);
    EXPECT_TRUE(c < a);
    EXPECT_FALSE(a < c);
    Channel d = channelOn(*other.engine, lower);
    EXPECT_NE(a, d);
    // Across engines the test does not fix which channel comes first, just that exactly one of the
    // two comparisons holds, as a strict order requires.
    EXPECT_NE(a < d, d < a);
    EXPECT_NE(a.GetId(), ChannelId());
    EXPECT_EQ(ChannelId(), ChannelId());
}

// A peer cannot claim the hypervisor link's or the internal
// identifier in "setPool".
TEST(Client, SetPoolCannotClaimReservedIdentifiers)
{
    Fixture f;
    f.Receive(toHeader(false, 0, kMessagePeerCommand), toBinary(R"({"_":"setPool","hypervisorId":0,"id":-2})"));
    f.Receive(toHeader(false, 0, kMessagePeerCommand), toBinary(R"({"_":"setPool","hypervisorId":0,"id":-3})"));
    f.Receive(toHeader(false, 0, kMessagePeerCommand), toBinary(R"({"_":"setPool","hypervisorId":0,"id":-1})"));
    f.Receive(toHeader(false, 0, kMessagePeerCommand), toBinary(R"({"_":"setPool","hypervisorId":0,"id":-9})"));
    EXPECT_EQ(f.peer.Get(), ClientId::From(0, 4));
    EXPECT_TRUE(f.peer.IsUser());
    // An ordinary identifier sent the same way is taken, which shows that the four claims above
    // reached the command and were refused for their values.
    f.Receive(toHeader(false, 0, kMessagePeerCommand), toBinary(R"({"_":"setPool","hypervisorId":2,"id":6})"));
    EXPECT_EQ(f.peer.Get(), ClientId::From(2, 6));
}

TEST(Client, PeerGoneGivesOneNoticeAndIsNotReadAgain)
{
    Fixture f;
    // Set before the first Listen, so that call finds the peer gone and closes it. The two calls
    // after it must skip the closed client, hence one listen in the record and not three.
    f.record.gone.store(true);
    for (int i = 0; i < 3; ++i)
        f.t.engine->GetClients().Listen(*f.t.engine, f.interpreter);
    EXPECT_EQ(f.record.listens, 1);
    EXPECT_EQ(f.interpreter.closedCalls, 1);
    EXPECT_EQ(f.record.closes, 1);
    EXPECT_TRUE(f.peer.IsClosed());
    // The callback count was checked before this: ClientClosed has run inside Listen. The text
    // notice is looked for after the input has been dispatched.
    f.Pump();
    EXPECT_EQ(f.interpreter.texts, std::vector<std::string>{R"({"_":"clientClosed"})"});
}

TEST(Output, InProcessHandOverSharesThePayload)
{
    Fixture f;
    Binary payload = bytes("shared");
    Binary seen;
    struct Keeper : ChannelInterpreter {
        // A pointer, because a local class cannot use the local variables of the function around
        // it.
        Binary* seen;
        Result OnBinary(int, Client const&, Binary const& payload, Channel&) override
        {
            *seen = payload;
            return S_OK;
        }
    } keeper;
    keeper.seen = &seen;
    Output output(toHeader(true), payload, nullptr);
    output.Send(*f.t.engine, f.peer);
    while (f.t.engine->Callback(keeper).HasTreated()) {
    }
    // Tests for the same binary, not for equal bytes, so a copy made on the way would fail here.
    EXPECT_TRUE(seen.IsSameBinary(payload));
    EXPECT_EQ(getReceptionSize(seen), 0u);
}
