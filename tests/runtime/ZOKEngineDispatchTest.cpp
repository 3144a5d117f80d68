// What the receiving side does with each message before and after the input queue.
#include "ZOKEngine.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKInputCache.h"
#include "ZOKInputs.h"
#include "ZOKInterruptionsHandler.h"
#include "ZOKMessage.h"
#include "ZOKResults.h"
#include "ZOKResultsHandlers.h"
#include "ZOKSubscribers.h"
#include "ZOKTestEngine.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

using namespace ZOK;
using ZOK::test::TestEngine;

namespace {

unsigned long long const kPeerId = ClientId::From(0, 4);
// The low part -2 marks the hypervisor link. A peer that claims it through setPool is refused, as
// the table below shows.
unsigned long long const kLinkId = ClientId::From(0, -2);

enum class From { Hypervisor, Peer, Internal };

// The hypervisor and peer clients have no transport and are built anew on each call. A test that
// needs the same sender twice must keep the returned client.
Client sender(From from)
{
    switch (from) {
    case From::Hypervisor:
        return Client(kLinkId, nullptr);
    case From::Peer:
        return Client(kPeerId, nullptr);
    default:
        return Client::Internal();
    }
}

char const* name(From from)
{
    return from == From::Hypervisor ? "hypervisor" : from == From::Peer ? "peer" : "internal";
}

// Everything queued, taken out of the engine.
std::vector<Input*> drain(Engine& engine)
{
    // Pop(false) gives null once the queue is empty, which ends the loop. The caller owns the
    // inputs and passes them to release.
    std::vector<Input*> inputs;
    while (Input* in = engine.Pop(false))
        inputs.push_back(in);
    return inputs;
}

void release(std::vector<Input*>& inputs)
{
    for (Input* in : inputs)
        delete in;
    inputs.clear();
}

// A Binary without data has a null pointer, which must not reach the std::string constructor.
std::string text(Binary const& b) { return b.GetData() ? std::string(b.GetData(), b.GetSize()) : std::string(); }

} // namespace

// ---- Pre-dispatch, by message type and sender

struct PreDispatchCase {
    char const* what;
    From from;
    // The type put into the incoming header; queuedAs may differ from it, since pre-dispatch turns
    // some peer commands into control inputs.
    int type;
    char const* payload;
    int queuedAs;       // -1: nothing queued
    bool invalid;       // queued only to be reported
    // The identifier the sender must have afterwards; 0 leaves it unchecked.
    unsigned long long senderAfter;
};

class PreDispatch : public ::testing::TestWithParam<PreDispatchCase> {};

TEST_P(PreDispatch, ActsOnTheTypeAsItsSenderMay)
{
    PreDispatchCase const& c = GetParam();
    TestEngine t;
    Client from = sender(c.from);
    // Nothing runs this engine, so the queue keeps exactly what pre-dispatch put there until drain
    // takes it out.
    t.engine->PushInput(from, toHeader(false, c.type), toBinary(c.payload), nullptr, &t.interpreter);
    std::vector<Input*> queued = drain(*t.engine);
    if (c.queuedAs < 0) {
        EXPECT_TRUE(queued.empty());
    } else {
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(Header::type(queued[0]->header), c.queuedAs);
        EXPECT_EQ(queued[0]->invalid, c.invalid);
        EXPECT_EQ(queued[0]->client, from);
        EXPECT_EQ(text(queued[0]->payload), c.payload);
    }
    EXPECT_EQ(t.engine->InvalidMessagesCount(), c.invalid ? 1u : 0u);
    if (c.senderAfter) {
        // An accepted setPool renames the client itself, so the new identifier shows through the
        // test's own handle.
        EXPECT_EQ(from.Get(), c.senderAfter);
    }
    // No row may stop the engine, not even a stop message: from a peer or from internal it is just
    // queued as invalid.
    EXPECT_FALSE(t.engine->IsHypervisorStopping());
    EXPECT_FALSE(t.engine->IsStopped());
    release(queued);
}

// Type 2 is a peer command and type 1 a control input. An accepted setPool or closeId goes in as 2
// and is queued as 1, while a 1 sent by a peer is invalid. In the first row the peer becomes
// ClientId::From(5, 7). The highest hypervisor number accepted is 16777214; 16777215 is reserved,
// 16777216 needs a 25th bit, and both leave the sender's identifier as it was. A type 2 that is
// not understood passes through unchanged and counts as valid.
PreDispatchCase const kPreDispatch[] = {
    {"setPool names the peer", From::Peer, 2, R"({"_":"setPool","hypervisorId":5,"id":7})", 1, false,
     ClientId::From(5, 7)},
    {"setPool from the link sets nothing", From::Hypervisor, 2, R"({"_":"setPool","hypervisorId":5,"id":7})", 2,
     false, kLinkId},
    {"setPool claiming the link", From::Peer, 2, R"({"_":"setPool","hypervisorId":0,"id":-2})", 2, true, kPeerId},
    {"setPool claiming internal", From::Peer, 2, R"({"_":"setPool","hypervisorId":0,"id":-3})", 2, true, kPeerId},
    {"setPool with the widest hypervisor number", From::Peer, 2, R"({"_":"setPool","hypervisorId":16777214,"id":7})",
     1, false, ClientId::From(0xFFFFFE, 7)},
    {"setPool in the range of the peers reached by URL", From::Peer, 2,
     R"({"_":"setPool","hypervisorId":16777215,"id":7})", 2, true, kPeerId},
    {"setPool with a hypervisor number past 24 bits", From::Peer, 2,
     R"({"_":"setPool","hypervisorId":16777216,"id":7})", 2, true, kPeerId},
    {"setPool with a negative hypervisor number", From::Peer, 2, R"({"_":"setPool","hypervisorId":-1,"id":7})", 2,
     true, kPeerId},
    {"setPool without hypervisorId", From::Peer, 2, R"({"_":"setPool","pool":"p","id":7})", 2, true, kPeerId},
    {"setPool without id", From::Peer, 2, R"({"_":"setPool","pool":"p","hypervisorId":0})", 2, true, kPeerId},
    {"setPool naming no one", From::Peer, 2, R"({"_":"setPool","pool":"p"})", 2, true, kPeerId},
    {"closeId", From::Peer, 2, R"({"_":"closeId","pool":"p"})", 1, false, kPeerId},
    {"another peer command", From::Peer, 2, R"({"_":"setId","id":3})", 2, false, kPeerId},
    {"a type 2 that is not JSON", From::Peer, 2, "setPool", 2, false, kPeerId},
    {"a type 2 without a name", From::Peer, 2, R"({"id":3})", 2, false, kPeerId},
    {"a name that is not a string", From::Peer, 2, R"({"_":7,"id":3})", 2, false, kPeerId},
    {"stop from a peer", From::Peer, 11, R"({"stopOptions":0})", 11, true, 0},
    {"stop from internal", From::Internal, 11, R"({"stopOptions":0})", 11, true, 0},
    {"hypervisor stopping from a peer", From::Peer, 12, R"({"_":"callOnNodeStopping","delayedTimeout":5})", 12,
     false, 0},
    {"a control input from a peer", From::Peer, 1, R"({"_":"clientClosed"})", 1, true, 0},
    {"a results join from a peer", From::Peer, 6, "12345678", 6, true, 0},
    {"an unknown type from a peer", From::Peer, 13, "x", 13, true, 0},
    {"type 31 from the link", From::Hypervisor, 31, "x", 31, true, 0},
    {"a plain message", From::Peer, 0, "hello", 0, false, 0},
    {"a request", From::Peer, 3, "question", 3, false, 0},
    {"store on disconnection", From::Peer, 8, "later", 8, false, 0},
    {"subscribe", From::Peer, 9, "topic", 9, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PreDispatch, ::testing::ValuesIn(kPreDispatch), [](auto const& info) {
    // Test names may hold only letters, digits and underscores and must be unique, so two rows
    // from one sender need descriptions that still differ after the replacement.
    std::string n = std::string(name(info.param.from)) + "_" + info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

TEST(PreDispatchStop, FromTheLinkWithAnInterpreter)
{
    // The value 16 in stopOptions asks for a delayed stop: 16 and 17 both wait, 0 stops at once
    // and ignores its timeout of 30. A delayed stop waits for at least 1, so a timeout of 0 is
    // reported as 1 while 2 and 30 stay as they are. A payload that cannot be parsed stops at
    // once.
    struct Case {
        char const* payload;
        int pending; // -1: stopped at once
    } const cases[] = {
        {R"({"stopOptions":16,"delayedTimeout":0})", 1},
        {R"({"stopOptions":16,"delayedTimeout":30})", 30},
        {R"({"stopOptions":17,"delayedTimeout":2})", 2},
        {R"({"stopOptions":0,"delayedTimeout":30})", -1},
        {"not JSON", -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.payload);
        TestEngine t;
        std::thread io([&] {
            // Stop posts "stop" off the compute thread, which this is.
            t.engine->PushInput(sender(From::Hypervisor), toHeader(false, kMessageStop), toBinary(c.payload), nullptr,
                                &t.interpreter);
        });
        // Joined before any check, so that everything the push has posted is in place.
        io.join();
        EXPECT_TRUE(t.engine->IsHypervisorStopping());
        std::vector<Input*> queued = drain(*t.engine);
        if (c.pending < 0) {
            // An immediate stop leaves one message from the engine itself in the queue, which
            // tells the interpreter about it.
            EXPECT_TRUE(t.engine->IsStopped());
            EXPECT_TRUE(t.interpreter.StopPendings().empty());
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_TRUE(queued[0]->client.IsInternal());
            EXPECT_EQ(text(queued[0]->payload), "{\"_\":\"stop\"}");
        } else {
            EXPECT_FALSE(t.engine->IsStopped());
            // A delayed stop goes to the interpreter directly, with its timeout; the engine keeps
            // running and queues nothing.
            EXPECT_EQ(t.interpreter.StopPendings(), (std::vector<unsigned>{unsigned(c.pending)}));
            EXPECT_TRUE(queued.empty());
        }
        release(queued);
    }
}

TEST(PreDispatchStop, FromTheLinkWithoutAnInterpreterIsDropped)
{
    TestEngine t;
    // A delayed stop needs an interpreter to be told, and without one even an immediate stop is
    // refused. The push returns false, and the message does not count as invalid, since the link
    // is entitled to send it.
    EXPECT_FALSE(t.engine->PushInput(sender(From::Hypervisor), toHeader(false, kMessageStop),
                                     toBinary(R"({"stopOptions":0})"), nullptr, nullptr));
    EXPECT_FALSE(t.engine->IsStopped());
    EXPECT_EQ(t.engine->Pop(false), nullptr);
    EXPECT_EQ(t.engine->InvalidMessagesCount(), 0u);
}

TEST(PreDispatchHypervisorStopping, FromTheLinkBecomesAControlInput)
{
    TestEngine t;
    t.engine->PushInput(sender(From::Hypervisor), toHeader(false, kMessageHypervisorStopping),
                        toBinary(R"({"_":"x"})"), nullptr, nullptr);
    EXPECT_TRUE(t.engine->IsHypervisorStopping());
    std::vector<Input*> queued = drain(*t.engine);
    ASSERT_EQ(queued.size(), 1u);
    // From the link the type changes to control while the payload stays the same. From a peer the
    // same type is queued unchanged, as the table above shows.
    EXPECT_EQ(Header::type(queued[0]->header), kMessageControl);
    EXPECT_FALSE(Header::isBinary(queued[0]->header));
    EXPECT_EQ(text(queued[0]->payload), R"({"_":"x"})");
    release(queued);
}

TEST(PreDispatchInterrupt, IsNeverQueued)
{
    TestEngine t;
    // The 12 is the identifier in the header, not a type. The push succeeds although the queue
    // stays empty, because the interruption is recorded in the engine's handler at once and need
    // not wait behind queued inputs.
    EXPECT_TRUE(t.engine->PushInput(sender(From::Peer), toHeader(true, 12, kMessageInterrupt), Binary(), nullptr,
                                    &t.interpreter));
    EXPECT_EQ(t.engine->Pop(false), nullptr);
    EXPECT_EQ(t.engine->GetInterruptions().Size(), 1u);
}

// ---- Frame intake

TEST(FrameIntake, BadBodiesAreDroppedWithoutATrace)
{
    // A raw frame that breaks the rules is dropped outright, whereas PreDispatch gets the same
    // types with a ready header and sees them queued as invalid. The low five bits of the first
    // byte give the type, so \x1F is 31 and \x86 is 6. Bodies with zero bytes need an explicit
    // length, or the string would end at the first zero.
    struct Case {
        char const* what;
        std::string body;
    } const cases[] = {
        {"empty", ""},
        {"a request header cut short", "\x83"},
        {"a request header of 3 bytes", std::string("\x83\x00\x00", 3)},
        {"a monitored header cut short", std::string("\x40\x00\x00\x00", 4)},
        {"type 13", "\x0D" "x"},
        {"type 31", "\x1F" "x"},
        {"a control input", std::string("\x01", 1)},
        {"a results join", "\x86" "12345678"},
        {"extension flags 2", std::string("\x20\x02" "x", 3)},
        {"extension flags 255", std::string("\x20\xFF" "x", 3)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine t;
        // The body's size is given twice: first as the length to parse, then as the size received,
        // which GoodBodiesAreQueued sets to 42 to tell them apart.
        t.engine->PushInput(sender(From::Peer), test::frameBody(c.body), c.body.size(), c.body.size(), &t.interpreter);
        EXPECT_EQ(t.engine->GetInputs().Size(), 0u);
        EXPECT_FALSE(t.engine->IsStopped());
    }
}

TEST(FrameIntake, GoodBodiesAreQueued)
{
    // The monitored answer has 9 bytes: a 4-byte header, 4 more bytes for the monitoring, then
    // "a". Its literal is split because \xFE followed directly by a would be read as one longer
    // escape. In the trace context case the two bytes that are left are too few for a context and
    // become the payload.
    struct Case {
        char const* what;
        std::string body;
        int type;
        std::string payload;
        bool extensions;
    } const cases[] = {
        {"plain text", std::string("\x00" "hello", 6), 0, "hello", false},
        {"no payload", std::string("\x00", 1), 0, "", false},
        {"a request", std::string("\x83\x00\x00\x05" "q", 5), 3, "q", false},
        {"extension flags 0", std::string("\x20\x00" "hi", 4), 0, "hi", true},
        {"extension without its flags byte", std::string("\x20", 1), 0, "", true},
        {"a trace context cut short", std::string("\x20\x01\x09\x00", 4), 0, std::string("\x09\x00", 2), true},
        {"a monitored answer", std::string("\x44\x00\x00\x07\xFF\xFF\xFF\xFE" "a", 9), 4, "a", false},
    };
    // A new[] buffer, and the block a transport reads into (allocateBody), whose record
    // the payload then shares: no copy either way.
    for (bool block : {false, true})
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (block ? ", read into a body block" : ", a new[] buffer"));
            TestEngine t;
            char const* bytes = nullptr;
            if (block) {
                char* body = allocateBody(c.body.size());
                std::memcpy(body, c.body.data(), c.body.size());
                bytes = body;
                t.engine->PushBody(sender(From::Peer), body, c.body.size(), 42, &t.interpreter);
            } else {
                char* body = test::frameBody(c.body);
                bytes = body;
                t.engine->PushInput(sender(From::Peer), body, c.body.size(), 42, &t.interpreter);
            }
            std::vector<Input*> queued = drain(*t.engine);
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(Header::type(queued[0]->header), c.type);
            // The extension bit is cleared once the frame is parsed; the extensions field takes
            // over from it.
            EXPECT_FALSE(Header::isExtended(queued[0]->header));
            EXPECT_EQ(text(queued[0]->payload), c.payload);
            EXPECT_EQ(bool(queued[0]->extensions), c.extensions);
            if (!c.payload.empty()) {
                EXPECT_EQ(getReceptionSize(queued[0]->payload), 42u);
                EXPECT_EQ(isBinary(queued[0]->payload), Header::isBinary(queued[0]->header));
                // The payload must end where the body ends, which proves that it lies in the same
                // buffer. For "hello" it starts 1 byte in and ends at 1 + 5 = 6, the size of the
                // body.
                EXPECT_EQ(queued[0]->payload.GetData() + c.payload.size(), bytes + c.body.size());
            }
            release(queued);
        }
}

TEST(FrameIntake, NothingIsQueuedOnceStopped)
{
    TestEngine t;
    // Stopped through its state before the body arrives; a well-formed plain message is then
    // discarded.
    t.engine->GetState().Stop();
    std::string body("\x00" "late", 5);
    t.engine->PushInput(sender(From::Peer), test::frameBody(body), body.size(), 0, &t.interpreter);
    EXPECT_EQ(t.engine->GetInputs().Size(), 0u);
}

// ---- Dispatch

namespace {

// Interprets on the calling thread, in queue order. Inputs that are queued while another is being
// interpreted are handled in the same call.
void dispatchAll(TestEngine& t)
{
    while (Input* in = t.engine->Pop(false)) {
        t.engine->DoInterpret(t.interpreter, *in);
        delete in;
    }
}

// Writes each answer, the join and its own destruction into a log that must outlive it, so tests
// can check their order.
class Collector : public Results {
public:
    Collector(Engine& engine, std::vector<std::string>& log) : Results(engine), log_(log) {}
    ~Collector() override { log_.push_back("deleted"); }
    Result OnText(StringView const& text, Channel&) override
    {
        log_.push_back("answer " + text.ToString());
        return S_OK;
    }
    Result Join() override
    {
        log_.push_back("join");
        return S_OK;
    }

private:
    std::vector<std::string>& log_;
};

} // namespace

TEST(Dispatch, InvalidMessagesAreOnlyReported)
{
    TestEngine t;
    Client peer = sender(From::Peer);
    t.engine->PushInput(peer, toHeader(false, kMessageStop), toBinary("{}"), nullptr, &t.interpreter);
    t.engine->PushInput(peer, toHeader(false, kMessageControl), toBinary(R"({"_":"clientClosed"})"), nullptr, nullptr);
    dispatchAll(t);
    std::vector<test::Received> got = t.interpreter.Got();
    ASSERT_EQ(got.size(), 2u);
    // The interpreter sees the original type together with the invalid mark, and the stop has no
    // effect.
    EXPECT_TRUE(got[0].invalid);
    EXPECT_EQ(got[0].type, kMessageStop);
    EXPECT_TRUE(got[1].invalid);
    EXPECT_EQ(got[1].type, kMessageControl);
    EXPECT_FALSE(t.engine->IsStopped());
}

TEST(Dispatch, AForgedResultsJoinNeverReachesTheCollector)
{
    TestEngine t;
    std::vector<std::string> log;
    auto* collector = new Collector(*t.engine, log);
    // The payload points at the collector itself, and noDeallocate keeps the Binary from freeing
    // an object that is used again below. Coming from a peer, the message is reported as invalid
    // and the collector is not called.
    t.engine->PushInput(sender(From::Peer), toHeader(true, kMessageResultsJoin),
                        Binary(reinterpret_cast<char const*>(collector), 8, noDeallocate), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(t.engine->InvalidMessagesCount(), 1u);

    // The engine's own join does reach it.
    collector->AddRef();
    // Dispatching this join also gives up the last reference: "deleted" follows "join" although
    // the test does not call Release.
    t.engine->PushResultsJoin(collector);
    dispatchAll(t);
    EXPECT_EQ(log, (std::vector<std::string>{"join", "deleted"}));
}

TEST(Dispatch, ASelfPostedBinaryIsReadAsText)
{
    TestEngine t;
    // Two characters without a terminating zero, so the text must be taken by its length. The
    // deallocator matches the new[].
    char* bytes = new char[2]{'o', 'k'};
    t.engine->PushInput(Message(Binary(bytes, 2, deallocateArrayChar)));
    dispatchAll(t);
    std::vector<test::Received> got = t.interpreter.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].binary);
    EXPECT_EQ(got[0].type, kMessagePlain);
    EXPECT_EQ(got[0].text, "ok");
    EXPECT_TRUE(got[0].sender.IsInternal());
}

TEST(Dispatch, SubscribeAndUnsubscribeNeverReachTheInterpreter)
{
    TestEngine t;
    Client peer = sender(From::Peer);
    // The same client is used for both messages, so that the second one takes back the
    // subscription made by the first.
    t.engine->PushInput(peer, toHeader(false, kMessageSubscribe), toBinary("news"), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_EQ(t.engine->GetSubscribers().Count(toBinary("news")), 1u);
    t.engine->PushInput(peer, toHeader(false, kMessageUnsubscribe), toBinary("news"), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_EQ(t.engine->GetSubscribers().Count(toBinary("news")), 0u);
    EXPECT_EQ(t.interpreter.Count(), 0u);
}

TEST(Dispatch, AnswersGoToTheirCollectorAheadOfTheQueue)
{
    TestEngine t;
    std::vector<std::string> log;
    auto* collector = new Collector(*t.engine, log);
    collector->AddRef();
    Client peer = sender(From::Peer);
    t.engine->PushInput(Message("queued first"));
    // Goes ahead of the message already queued and registers the collector as a handler. The
    // request type 3 given here comes out as an answer.
    ASSERT_TRUE(t.engine->PushFrontInput(peer, collector, toHeader(false, 3), toBinary("early")));
    EXPECT_EQ(t.engine->GetResultsHandlers().Size(), 1u);
    Input* first = t.engine->Pop(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Header::type(first->header), kMessageAnswer);
    t.engine->DoInterpret(t.interpreter, *first);
    // Read before the input is deleted; the closing message needs this identifier to find the
    // handler.
    int id = Header::id(first->header);
    delete first;
    EXPECT_EQ(log, (std::vector<std::string>{"answer early"}));
    EXPECT_EQ(t.interpreter.Count(), 0u);

    // Its end removes the handler.
    t.engine->PushInput(peer, toHeader(true, id, kMessageEndOfAnswers), Binary(), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_EQ(t.engine->GetResultsHandlers().Size(), 0u);
    EXPECT_EQ(t.interpreter.Texts(), (std::vector<std::string>{"queued first"}));
    // Drops the test's own reference, taken before the push.
    collector->Release();
}

TEST(Dispatch, InputsFromARejectedSenderAreDropped)
{
    TestEngine t;
    Client peer = sender(From::Peer);
    // Rejection keeps the plain message from the interpreter, but the subscription sent afterwards
    // is still recorded.
    peer.Reject();
    t.engine->PushInput(peer, toHeader(false), toBinary("ignored"), nullptr, nullptr);
    t.engine->PushInput(peer, toHeader(false, kMessageSubscribe), toBinary("news"), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_EQ(t.interpreter.Count(), 0u);
    EXPECT_EQ(t.engine->GetSubscribers().Count(toBinary("news")), 1u);
}

TEST(Dispatch, MessagesForDisconnectionWaitForTheSenderToGo)
{
    TestEngine t;
    Client peer = sender(From::Peer);
    t.engine->PushInput(peer, toHeader(false, kMessageStoreOnDisconnect), toBinary("A"), nullptr, nullptr);
    t.engine->PushInput(peer, toHeader(false, kMessageStoreOnDisconnect), toBinary("B"), nullptr, nullptr);
    dispatchAll(t);
    EXPECT_EQ(t.interpreter.Count(), 0u);

    peer.Close();
    // Called by hand, since no loop is running to notice the closed sender. The held messages move
    // into the input queue and come out with the last one first: A then B went in, B then A
    // arrive.
    t.engine->GetInputCache().PushOnDisconnect(peer, t.engine->GetInputs());
    dispatchAll(t);
    EXPECT_EQ(t.interpreter.Texts(), (std::vector<std::string>{"B", "A"}));
    for (test::Received const& r : t.interpreter.Got())
        EXPECT_EQ(r.type, kMessageStoreOnDisconnect);
}
