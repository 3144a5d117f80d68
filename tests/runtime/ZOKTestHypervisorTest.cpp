// The scripted hypervisor that node tests stand on, checked from raw sockets: the bytes of
// its handshake against frames written from the layout, its numbering of clients, its
// "setId" modes, and the commands it sends to the client a test picks.
#include "ZOKTestHypervisor.h"

#include "ZOKClient.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKMessage.h"
#include "ZOKSocket.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFrames.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// In WebSocket framing 0x89 is a final ping frame and 0x8A a final pong, which has to bring back
// the payload of the ping. The 0x04 is the payload length with the mask bit clear.
std::string const kProbe = octets({0x89, 0x04, 'p', 'i', 'n', 'g'});
std::string const kPong = octets({0x8A, 0x04, 'p', 'i', 'n', 'g'});

// An unmasked, uncompressed frame of one text message whose one-byte header is type:
// 0x82, the body length in 7 bits or 126 and 16 bits big-endian, then the body.
std::string textFrame(int type, std::string const& text)
{
    // The type goes in as a one-character string so that type 0 becomes a real zero byte. That
    // byte belongs to the body and counts in the length written below.
    std::string const body = std::string(1, char(type)) + text;
    std::string frame(1, char(0x82));
    // 126 in the length byte announces the 16-bit form, so 125 is the longest body that fits the
    // short one. A body of 301 bytes gives 126, 0x01, 0x2D. Bodies have to stay below 65536 bytes,
    // since two length bytes are written at most.
    if (body.size() < 126) {
        frame += char(body.size());
    } else {
        frame += char(126);
        frame += char(body.size() >> 8);
        frame += char(body.size() & 0xFF);
    }
    return frame + body;
}

std::string const kCreateNode =
    R"({"_":"createNode","identifier":"","pid":4242,"pool":"raw","revision":427250623,"user":"tester"})";

// A node's end of the link, spoken byte by byte.
class RawNode {
public:
    explicit RawNode(int port) : connected_(socket_.Connect("127.0.0.1", port, false)) {}

    bool Connected() const { return connected_; }
    bool Write(std::string const& bytes) { return socket_.FullSend(bytes.data(), bytes.size()); }
    // The result may be shorter than length when the bytes do not arrive in time, so callers
    // compare the whole string or check its size.
    std::string Read(size_t length, int timeoutMs = 10000) { return receiveAll(socket_, length, timeoutMs); }
    // One whole frame (header and body) as the bytes came.
    std::string ReadFrame(int timeoutMs = 10000)
    {
        // The first two bytes decide how much more to read. A frame cut short is returned as far
        // as it came, so a comparison with an expected frame fails and shows the partial bytes.
        std::string head = Read(2, timeoutMs);
        if (head.size() < 2)
            return head;
        // char may be signed, and a length byte of 0x80 or more would then turn into a huge size_t
        // without the cast.
        size_t length = static_cast<unsigned char>(head[1]);
        if (length == 126) {
            std::string const more = Read(2, timeoutMs);
            head += more;
            if (more.size() < 2)
                return head;
            // The shift binds tighter than the bitwise or, so the bytes 0x01 and 0x2D give 256 +
            // 45 = 301.
            length = size_t(static_cast<unsigned char>(more[0])) << 8 | static_cast<unsigned char>(more[1]);
        }
        return head + Read(length, timeoutMs);
    }
    // The probe answered, then "createNode" sent.
    bool Register(std::string const& createNode = kCreateNode)
    {
        // The steps stop at the first that fails, and "createNode" is written only once the exact
        // pong has been read. The "setId" answer is not read here: it is the next frame that the
        // caller's ReadFrame returns.
        return Write(kProbe) && Read(kPong.size()) == kPong && Write(textFrame(0, createNode));
    }
    // True once the peer has closed the connection.
    bool WaitForClose()
    {
        // A negative result from Receive is taken as the close. Polling reads one byte at a time,
        // so data still waiting on the connection is consumed and dropped on the way.
        return waitUntil([&] {
            char byte;
            return socket_.Receive(&byte, 1) < 0;
        });
    }
    void Close() { socket_.Close(); }

private:
    // Declared before connected_, because members are initialised in declaration order and the
    // constructor computes connected_ by calling Connect on this socket.
    Socket socket_;
    bool connected_;
};

// The tests compare frames byte by byte, so the order of the keys and the absence of spaces matter
// here as much as the values.
std::string setIdText(TestHypervisor const& hypervisor, int id)
{
    return R"({"_":"setId","id":)" + std::to_string(id) + R"(,"uuid":")" + hypervisor.Uuid() + R"("})";
}

} // namespace

// ---- The handshake on the wire

TEST(TestHypervisor, AnswersTheProbeThenCreateNodeWithSetId)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    EXPECT_EQ(hypervisor.Url(), "127.0.0.1:" + std::to_string(hypervisor.Port()));
    EXPECT_EQ(hypervisor.Uuid().size(), 25u);

    RawNode node(hypervisor.Port());
    ASSERT_TRUE(node.Connected());
    ASSERT_TRUE(node.Write(kProbe));
    EXPECT_EQ(node.Read(kPong.size()), kPong);
    ASSERT_TRUE(node.Write(textFrame(0, kCreateNode)));

    // With a one-digit id and a uuid of 25 characters the text has 55 bytes. The length byte is
    // therefore 56 (0x38) and the whole frame 58 bytes, well inside the short form.
    std::string const setId = setIdText(hypervisor, 1);
    // 0x82, the length of header byte and text, header byte 0 (text, type 0), the text.
    std::string const expected = octets({0x82, int(1 + setId.size()), 0x00}) + setId;
    EXPECT_EQ(node.Read(expected.size()), expected);

    // Next waits for the message and hands over what the hypervisor recorded: the type taken from
    // the header byte, and the text without that byte.
    std::optional<HypervisorMessage> got = hypervisor.Next(1, "createNode");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, kMessagePlain);
    EXPECT_FALSE(got->binary);
    EXPECT_FALSE(got->invalid);
    EXPECT_EQ(got->text, kCreateNode);
    EXPECT_EQ(got->Json().ReadStringView("pool").ToString(), "raw");
    EXPECT_EQ(hypervisor.Clients(), std::vector<int>{1});
    EXPECT_TRUE(hypervisor.IsConnected(1));
}

TEST(TestHypervisor, NumbersClientsInTheOrderTheyConnect)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    RawNode first(hypervisor.Port());
    // Waiting here makes the numbering certain. Were both sockets opened at once, nothing would
    // fix which of them the hypervisor counts as client 1.
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    RawNode second(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(2));
    EXPECT_EQ(hypervisor.Clients(), (std::vector<int>{1, 2}));

    // The second registers first: the numbers stay those of the connections.
    ASSERT_TRUE(second.Register());
    EXPECT_EQ(second.ReadFrame(), textFrame(0, setIdText(hypervisor, 2)));
    ASSERT_TRUE(first.Register());
    EXPECT_EQ(first.ReadFrame(), textFrame(0, setIdText(hypervisor, 1)));
    EXPECT_TRUE(hypervisor.Next(2, "createNode"));
    EXPECT_TRUE(hypervisor.Next(1, "createNode"));
}

// A long "createNode" takes the 16-bit length both ways.
TEST(TestHypervisor, LongFramesBothWays)
{
    TestHypervisor hypervisor;
    std::string const pool(300, 'p');
    // The answer has to be installed before the node registers, since it is asked for when
    // "createNode" arrives. It takes "pool" from that message and sends it back as "echo", which
    // makes the reply as long as the request.
    hypervisor.SetSetIdAnswer([&](int id, JSON::JIStream const& createNode) -> std::optional<std::string> {
        JSON::JOStream answer = hypervisor.SetIdFor(id);
        answer.Add("echo", createNode.ReadStringView("pool"));
        return answer.ToString();
    });
    RawNode node(hypervisor.Port());
    std::string const createNode = R"({"_":"createNode","pool":")" + pool + R"("})";
    ASSERT_TRUE(node.Register(createNode));
    // "echo" was added last yet stands before "id" and "uuid": the text comes out in key order. It
    // has 365 bytes here, so with the type byte the length is 366 and the frame starts 0x82, 126,
    // 0x01, 0x6E.
    std::string const answer = R"({"_":"setId","echo":")" + pool + R"(","id":1,"uuid":")" + hypervisor.Uuid() + R"("})";
    std::string const frame = node.ReadFrame();
    EXPECT_EQ(frame.substr(0, 4), octets({0x82, 126, int((answer.size() + 1) >> 8), int((answer.size() + 1) & 0xFF)}));
    EXPECT_EQ(frame, textFrame(0, answer));
    std::optional<HypervisorMessage> got = hypervisor.Next(1, "createNode");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, createNode);
}

// ---- How "createNode" is answered

TEST(TestHypervisor, SetIdCanBeWithheldDelayedOrReplaced)
{
    struct Case {
        char const* what;
        std::function<void(TestHypervisor&)> configure;
        // The first frame the node reads; "close" when no answer came before it.
        std::function<std::string(TestHypervisor&)> expected;
        // The least time in milliseconds from registering to the first frame. Zero also tells the
        // loop to send a "close", which gives the node something to read when no answer comes.
        int minimumMs;
    };
    Case const cases[] = {
        {"withheld", [](TestHypervisor& h) { h.SetSetIdAnswer(nullptr); },
         [](TestHypervisor&) { return textFrame(0, R"({"_":"close"})"); }, 0},
        {"nothing for this node",
         [](TestHypervisor& h) {
             // An empty optional leaves this one "createNode" unanswered, while the nullptr of the
             // case above removes the answering function as a whole. The node sees the same in
             // both cases.
             h.SetSetIdAnswer([](int, JSON::JIStream const&) { return std::optional<std::string>(); });
         },
         [](TestHypervisor&) { return textFrame(0, R"({"_":"close"})"); }, 0},
        {"delayed", [](TestHypervisor& h) { h.SetSetIdDelay(300); },
         [](TestHypervisor& h) { return textFrame(0, setIdText(h, 1)); }, 300},
        {"malformed",
         [](TestHypervisor& h) {
             // The returned text travels as it is, without its closing brace, so a test can give a
             // node a "setId" that does not parse.
             h.SetSetIdAnswer([](int, JSON::JIStream const&) { return std::optional<std::string>("{\"_\":\"setId\""); });
         },
         [](TestHypervisor&) { return textFrame(0, "{\"_\":\"setId\""); }, 0},
        {"with more keys",
         [](TestHypervisor& h) {
             h.SetSetIdAnswer([&h](int id, JSON::JIStream const&) -> std::optional<std::string> {
                 JSON::JOStream answer = h.SetIdFor(id);
                 answer.Add("usage", true);
                 answer.Add("monitor", true);
                 return answer.ToString();
             });
         },
         [](TestHypervisor& h) {
             return textFrame(0, R"({"_":"setId","id":1,"monitor":true,"usage":true,"uuid":")" + h.Uuid() + R"("})");
         },
         0},
    };
    // Each case has its own hypervisor, so its node is client 1 again and no setting carries over
    // from the case before.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TestHypervisor hypervisor;
        c.configure(hypervisor);
        RawNode node(hypervisor.Port());
        // Taken before registering, so that the measured time contains the whole delay, which
        // cannot begin before "createNode" has arrived.
        auto const start = std::chrono::steady_clock::now();
        ASSERT_TRUE(node.Register());
        ASSERT_TRUE(hypervisor.Next(1, "createNode"));
        // Outputs to one client keep their order: a "close" sent now comes after any answer
        // already on its way.
        if (c.minimumMs == 0) {
            // Left out of the delayed case, where a "close" sent now could be read ahead of the
            // answer held back for 300 ms.
            ASSERT_TRUE(hypervisor.SendClose(1));
        }
        EXPECT_EQ(node.ReadFrame(), c.expected(hypervisor));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.minimumMs));
    }
}

// ---- What a test sends, and to whom

TEST(TestHypervisor, SendsCommandsToTheClientsItIsTold)
{
    TestHypervisor hypervisor;
    RawNode one(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    RawNode two(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(2));
    ASSERT_TRUE(one.Register());
    ASSERT_TRUE(two.Register());
    // The two "setId" frames have to be read off first, or the ReadFrame calls below would return
    // them in place of the commands under test.
    ASSERT_EQ(one.ReadFrame(), textFrame(0, setIdText(hypervisor, 1)));
    ASSERT_EQ(two.ReadFrame(), textFrame(0, setIdText(hypervisor, 2)));

    // Node 1 selects in pool "p".
    std::string const idRequest = R"({"_":"id?","policy":0,"pool":"p","timeout":-1,"uniqueId":7})";
    ASSERT_TRUE(one.Write(textFrame(0, idRequest)));
    std::optional<HypervisorMessage> request = hypervisor.Next(1, "id?");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, idRequest);

    // Keys given here are merged into the command: "range" ends up between "_" and "type" in the
    // one object that client 2 reads.
    JSON::JOStream listenKeys;
    listenKeys.Add("range", "7000-7010");
    ASSERT_TRUE(hypervisor.SendListen(2, 2, listenKeys));
    EXPECT_EQ(two.ReadFrame(), textFrame(0, R"({"_":"listen?","range":"7000-7010","type":2})"));

    // The answer may come before the peer is connected, or after.
    ASSERT_TRUE(hypervisor.SendId(1, request->Json(), ClientId::From(0, 2)));
    // The peer's ids become the top-level "hypervisorId" and "id", and the receiver's own go under
    // "name". The ip, "ssl" and type 2 in the frame below are not set here, so they are the
    // defaults of ConnectOrder.
    ConnectOrder order;
    order.pool = "p";
    order.peer = ClientId::From(0, 2);
    order.me = ClientId::From(0, 1);
    order.port = 7003;
    ASSERT_TRUE(hypervisor.SendConnect(1, order));
    EXPECT_EQ(one.ReadFrame(),
              textFrame(0, R"({"_":"id!","hypervisorId":0,"id":2,"policy":0,"pool":"p","timeout":-1,"uniqueId":7})"));
    EXPECT_EQ(one.ReadFrame(), textFrame(0, R"({"_":"connect!","hypervisorId":0,"id":2,"ip":"127.0.0.1",)"
                                            R"("name":{"hypervisorId":0,"id":1},"pool":"p","port":7003,)"
                                            R"("ssl":false,"type":2})"));

    // The keys of the request are echoed and "status" is added. Called without a status, it sends
    // 2.
    ASSERT_TRUE(hypervisor.SendIdStatus(1, request->Json()));
    EXPECT_EQ(one.ReadFrame(),
              textFrame(0, R"({"_":"id!","policy":0,"pool":"p","status":2,"timeout":-1,"uniqueId":7})"));
    // These overloads need no received request: pool and criterion supply the keys. The unique id
    // is computed through Constraint rather than written out, so the expected text follows however
    // that id is derived.
    Criterion const named = Criterion::Identifier("n").WithTimeout(4);
    std::string const uniqueId = std::to_string(Constraint::UniqueId(named));
    ASSERT_TRUE(hypervisor.SendId(1, "p", named, ClientId::From(3, 2)));
    EXPECT_EQ(one.ReadFrame(), textFrame(0, R"({"_":"id!","hypervisorId":3,"id":2,"name":"n","policy":5,"pool":"p",)"
                                            R"("timeout":4,"uniqueId":)" + uniqueId + "}"));
    ASSERT_TRUE(hypervisor.SendIdStatus(1, "p", named, 2));
    EXPECT_EQ(one.ReadFrame(), textFrame(0, R"({"_":"id!","name":"n","policy":5,"pool":"p","status":2,"timeout":4,)"
                                            R"("uniqueId":)" + uniqueId + "}"));
    ASSERT_TRUE(hypervisor.SendClientRemoved(1, ClientId::From(0, 2)));
    EXPECT_EQ(one.ReadFrame(), textFrame(0, R"({"_":"clientRemoved","hypervisorId":0,"id":2})"));

    // Stops: header bytes 0x0B and 0x0C carry the types.
    ASSERT_TRUE(hypervisor.SendStop(2, 16, 30));
    std::string const stop = two.ReadFrame();
    EXPECT_EQ(stop, textFrame(kMessageStop, R"({"delayedTimeout":30,"stopOptions":16})"));
    // The frame is 41 bytes: two of header, the type byte and 38 of text. The length byte is
    // therefore 39. The JSON has no "_" key, as the type byte alone says what the message is.
    EXPECT_EQ(stop.substr(0, 3), octets({0x82, int(stop.size() - 2), 0x0B}));
    std::string const stopping = R"({"_":"callOnHypervisorStopping","delayedTimeout":5})";
    ASSERT_TRUE(hypervisor.SendHypervisorStopping(2, stopping));
    EXPECT_EQ(two.ReadFrame(), octets({0x82, int(1 + stopping.size()), 0x0C}) + stopping);
    ASSERT_TRUE(hypervisor.SendClose(2));
    EXPECT_EQ(two.ReadFrame(), textFrame(0, R"({"_":"close"})"));

    // Nobody else heard anything, and nobody is named 3.
    EXPECT_FALSE(hypervisor.Send(3, 0, "{}"));
    EXPECT_FALSE(hypervisor.Send(0, 0, "{}"));
    // Reading for 100 ms shows that the stop and close commands for client 2 left nothing behind
    // on the connection of client 1.
    EXPECT_EQ(one.Read(1, 100), "");
}

TEST(TestHypervisor, ConnectOrdersCarryTheKeysOfTheirType)
{
    TestHypervisor hypervisor;
    RawNode node(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    struct Case {
        int type;
        char const* expected;
    };
    Case const cases[] = {
        {0, R"({"_":"connect!","hypervisorId":0,"id":5,"name":{"hypervisorId":0,"id":1},"pool":"q","type":0})"},
        {1, R"({"_":"connect!","hypervisorId":0,"id":5,"name":{"hypervisorId":0,"id":1},"pool":"q","shm":99,)"
            R"("type":1})"},
        {3, R"({"_":"connect!","hypervisorId":0,"id":5,"name":{"hypervisorId":0,"id":1},)"
            R"("onBehalf":{"user":"u"},"pool":"q","type":3,"url":"ws://127.0.0.1:-1"})"},
    };
    // shm and url are filled in for each type, so the expected texts also show which of them are
    // left out: "shm" appears with type 1 only and "url" with type 3 only. The extra keys are
    // added for type 3.
    for (Case const& c : cases) {
        ConnectOrder order;
        order.pool = "q";
        order.type = c.type;
        order.peer = ClientId::From(0, 5);
        order.me = ClientId::From(0, 1);
        order.shm = 99;
        order.url = "ws://127.0.0.1:-1";
        if (c.type == 3) {
            JSON::JOStream onBehalf;
            onBehalf.Add("user", "u");
            order.extra.Add("onBehalf", onBehalf);
        }
        ASSERT_TRUE(hypervisor.SendConnect(1, order));
        EXPECT_EQ(node.ReadFrame(), textFrame(0, c.expected)) << c.type;
    }
}

// ---- Recording

TEST(TestHypervisor, NextTakesEachMessageOnceAndLeavesTheOthers)
{
    TestHypervisor hypervisor;
    RawNode node(hypervisor.Port());
    ASSERT_TRUE(node.Register());
    ASSERT_TRUE(node.Write(textFrame(0, R"({"_":"id?","pool":"a","uniqueId":1})")));
    ASSERT_TRUE(node.Write(textFrame(0, R"({"_":"publishError","message":"m"})")));
    ASSERT_TRUE(node.Write(textFrame(0, R"({"_":"id?","pool":"b","uniqueId":2})")));
    ASSERT_TRUE(node.Write(textFrame(0, "not json")));

    // Two messages share the name "id?", and the calls return them in order of arrival, passing
    // over the "publishError" between them without taking it.
    std::optional<HypervisorMessage> a = hypervisor.Next(1, "id?");
    std::optional<HypervisorMessage> b = hypervisor.Next(1, "id?");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Json().ReadInt32("uniqueId"), 1);
    EXPECT_EQ(b->Json().ReadInt32("uniqueId"), 2);
    EXPECT_FALSE(hypervisor.Next(1, "id?", 50));
    // This has to come before the next line takes the "publishError" of client 1. Afterwards there
    // would be none left that a wrong client number could match.
    EXPECT_FALSE(hypervisor.Next(2, "publishError", 50));
    EXPECT_TRUE(hypervisor.Next(1, "publishError"));
    // A text that is not JSON is recorded with an empty name, so it is looked up by its text
    // through a predicate.
    std::optional<HypervisorMessage> raw =
        hypervisor.WaitForMessage([](HypervisorMessage const& m) { return m.text == "not json"; });
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->name, "");
    EXPECT_TRUE(raw->Json().Empty());
    // Taken or not, every message stays recorded, in order.
    std::vector<HypervisorMessage> const all = hypervisor.MessagesFrom(1);
    // Five are the "createNode" sent by Register and the four frames written above, which puts
    // "publishError" at index 2.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].name, "createNode");
    EXPECT_EQ(all[2].name, "publishError");
}

TEST(TestHypervisor, DisconnectionsBothWays)
{
    TestHypervisor hypervisor;
    RawNode leaving(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    RawNode dropped(hypervisor.Port());
    ASSERT_TRUE(hypervisor.WaitForClient(2));

    leaving.Close();
    // The node sends no such message: the hypervisor records "clientClosed" under the client's
    // number when the connection ends. IsConnected is polled after it, as the two need not change
    // at the same moment.
    EXPECT_TRUE(hypervisor.Next(1, "clientClosed"));
    EXPECT_TRUE(waitUntil([&] { return !hypervisor.IsConnected(1); }));
    EXPECT_FALSE(hypervisor.Send(1, 0, "{}"));

    // Checked before Disconnect, so that the departure of client 1 is known to have left client 2
    // alone.
    EXPECT_TRUE(hypervisor.IsConnected(2));
    hypervisor.Disconnect(2);
    EXPECT_TRUE(dropped.WaitForClose());
    EXPECT_TRUE(waitUntil([&] { return !hypervisor.IsConnected(2); }));
}

// ---- With our own transport at the node's end

TEST(TestHypervisor, AnEngineRegistersThroughItsHypervisorLink)
{
    TestHypervisor hypervisor;
    TestEngine node("node");
    node.Run(true);
    Client link(ClientId::From(0, ClientId::kHypervisor), nullptr);
    ASSERT_TRUE(node.engine->HypervisorConnect(link, hypervisor.Url()));
    // The engine does the framing here, so the same "createNode" text as in the raw tests goes out
    // through PushOutput with a header of its own.
    node.engine->PushOutput(link, toHeader(false), toBinary(kCreateNode.c_str()), nullptr);
    ASSERT_TRUE(hypervisor.Next(1, "createNode"));
    std::string const setId = setIdText(hypervisor, 1);
    // The answer arrives asynchronously, so the test waits for the interpreter to have something
    // before it copies the list and looks at the first entry.
    ASSERT_TRUE(waitUntil([&] { return node.interpreter.Count() > 0; }));
    std::vector<Received> const got = node.interpreter.Got();
    EXPECT_EQ(got[0].text, setId);
    EXPECT_EQ(got[0].type, kMessagePlain);
    EXPECT_EQ(got[0].senderId, link.Get());

    // The stop arrives over the link and ends the engine's run without a call to Stop from the
    // test: JoinIo returns and the engine reports that its hypervisor is stopping.
    ASSERT_TRUE(hypervisor.SendStop(1, 0));
    EXPECT_TRUE(node.JoinIo());
    EXPECT_TRUE(node.engine->IsHypervisorStopping());
}
