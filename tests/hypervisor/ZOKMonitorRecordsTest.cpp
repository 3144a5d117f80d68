// The monitoring node's binary records against golden bytes, one case per record type,
// what the monitoring node emits of what nodes send it, the recorder's file, and the error
// positions of the monitors behind a link.
#include "ZOKBinaryWriter.h"
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKContext.h"
#include "ZOKDisconnectedNode.h"
#include "ZOKFiles.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorErrors.h"
#include "ZOKIPC.h"
#include "ZOKJOStream.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKMonitorNode.h"
#include "ZOKOutput.h"
#include "ZOKOutputs.h"
#include "ZOKRecorder.h"
#include "ZOKTestEngine.h"
#include "ZOKTestFakeIPC.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Little-endian fields, as the records hold them.
struct Bytes {
    // The methods append here and return the object, so a record is written as one chain in field
    // order and ends with ".s".
    std::string s;
    Bytes& U8(int v)
    {
        s += char(v);
        return *this;
    }
    Bytes& I32(int32_t v)
    {
        // The shifts work on the unsigned value, so the result depends neither on the host's byte
        // order nor on how it shifts negative numbers: -5 gives FB FF FF FF.
        for (int i = 0; i < 4; ++i)
            s += char((uint32_t(v) >> (8 * i)) & 0xFF);
        return *this;
    }
    // A length and then the characters, with no terminating zero: "calc" gives 04 00 00 00 and
    // four letters.
    Bytes& Str(std::string const& t)
    {
        I32(int32_t(t.size()));
        s += t;
        return *this;
    }
    // No length is written: for payloads, which run to the end of the record, and for parts that
    // are already encoded, such as a reference.
    Bytes& Raw(std::string const& t)
    {
        s += t;
        return *this;
    }
};

// Hypervisor h is "hv<h>:1"; this one "self:1"; node n of pool "pool<n>" unless its
// record is gone (n 99). Node 7 keeps the details of the web client 9 it served.
struct References : MonitorReferences {
    void Serialize(uint64_t client, BinaryWriter& w, DisconnectedNode const* node) const override
    {
        int const n = ClientId::GetId(client);
        // A hypervisor's reference ends after its number. It has no pool name, unlike the two
        // forms below.
        if (n == ClientId::kHypervisor) {
            w.WriteString("self:1");
            w.WriteInt32(n);
            return;
        }
        // Details kept of a client that has gone take precedence over what its identifier would
        // give, so client 9 of hypervisor 0 is written as "w:2", 9, "web" and not as "hv0:1", 9,
        // "pool9".
        if (node) {
            w.WriteString(node->GetHypervisorIdentifier());
            w.WriteInt32(n);
            w.WriteString(node->GetPoolName());
            return;
        }
        w.WriteString("hv" + std::to_string(ClientId::GetHypervisorId(client)) + ":1");
        w.WriteInt32(n);
        w.WriteString(n == 99 ? std::string("A node") : "pool" + std::to_string(n));
    }
    void GetDisconnectedNodeInfos(uint64_t client, uint64_t id, DisconnectedNode& out) const override
    {
        // Both the serving node and the client must match. Any other pair gets a default
        // DisconnectedNode, which stands for "no details": the cases then expect the plain
        // reference.
        out = client == ClientId::From(0, 7) && id == ClientId::From(0, 9)
                  ? DisconnectedNode("web", nullptr, "w:2", 0, 0, 0, false, false)
                  : DisconnectedNode();
    }
    void PublishError(std::string const& message, bool) override { published.push_back(message); }
    std::vector<std::string> published;
};

// Joins the parts of the Binary and copies them by pointer and size. Records are full of zero
// bytes, so reading them as a C string would cut them short.
std::string bytesOf(Binary const& binary)
{
    BinarySlice const joined(binary);
    return std::string(joined.GetData(), joined.GetSize());
}

// The bytes References::Serialize writes for a client with a record, to be kept in step with it.
// ref(0, 7) is "hv0:1", 7, "pool7": 9 + 4 + 9 = 22 bytes.
Bytes ref(int hypervisor, int n) { return Bytes().Str("hv" + std::to_string(hypervisor) + ":1").I32(n).Str("pool" + std::to_string(n)); }

} // namespace

TEST(MonitorRecords, EachTypeMatchesItsGoldenBytes)
{
    struct Case {
        char const* name;
        char const* record;
        // Given to Build for each type, and expected back only where the record carries a payload.
        std::string bytes; // the message bytes given with it
        std::string expected;
    };
    // The node that sent the record. It comes first in a "send" and in the texts, but second in a
    // "receive", after the client the message came from.
    uint64_t const node = ClientId::From(0, 7);
    std::string const payload = "PAYLOAD";
    // The optional tails are what these rows pin down. The event id is there for header types 4
    // and 7 but not for 0, even if the JSON has one. The payload ends each "send", but a "receive"
    // only when its uniqueId is negative: 12 gives no bytes, -12 gives them. An absent isBinary is
    // written as 0. The hresult -2147467259 is 0x80004005 read as a signed number.
    Case const cases[] = {
        {"send, event id of header type 4", R"({"type":0,"hypervisorId":1,"id":3,"pool":"calc","sec":10,"usec":20,)"
                                          R"("headerType":4,"isBinary":true,"eventId":6,"uniqueId":-5})",
         payload,
         Bytes().U8(0).Raw(ref(0, 7).s).I32(-5).Str("calc").I32(10).I32(20).U8(4).U8(1).I32(6).Raw(payload).s},
        {"send, no event id for header type 0", R"({"type":0,"hypervisorId":1,"id":3,"pool":"calc","sec":10,)"
                                               R"("usec":20,"headerType":0,"isBinary":false,"eventId":6,"uniqueId":5})",
         payload, Bytes().U8(0).Raw(ref(0, 7).s).I32(5).Str("calc").I32(10).I32(20).U8(0).U8(0).Raw(payload).s},
        {"receive with a non-negative uniqueId: no bytes",
         R"({"type":1,"hypervisorId":1,"id":3,"receptionSize":70,"sec":1,"usec":2,"headerType":7,)"
         R"("isBinary":false,"eventId":8,"uniqueId":12})",
         payload,
         Bytes().U8(1).Raw(ref(1, 3).s).I32(12).Raw(ref(0, 7).s).I32(1).I32(2).I32(70).U8(7).U8(0).I32(8).s},
        {"receive with a negative uniqueId ends with the bytes",
         R"({"type":1,"hypervisorId":1,"id":3,"receptionSize":70,"sec":1,"usec":2,"headerType":0,)"
         R"("isBinary":true,"uniqueId":-12})",
         payload,
         Bytes().U8(1).Raw(ref(1, 3).s).I32(-12).Raw(ref(0, 7).s).I32(1).I32(2).I32(70).U8(0).U8(1).Raw(payload).s},
        {"receive from a web client the node served: its details",
         R"({"type":1,"hypervisorId":0,"id":9,"receptionSize":3,"sec":1,"usec":2,"headerType":0,"uniqueId":1})", "",
         Bytes().U8(1).Str("w:2").I32(9).Str("web").I32(1).Raw(ref(0, 7).s).I32(1).I32(2).I32(3).U8(0).U8(0).s},
        {"begin", R"({"type":2,"hypervisorId":2,"id":4,"sec":3,"usec":4,"uniqueId":9})", "",
         Bytes().U8(2).Raw(ref(2, 4).s).I32(9).I32(3).I32(4).s},
        {"end with its result", R"({"type":3,"hypervisorId":2,"id":4,"sec":3,"usec":4,"hresult":-2147467259,)"
                                R"("uniqueId":9})",
         "", Bytes().U8(3).Raw(ref(2, 4).s).I32(9).I32(3).I32(4).I32(int32_t(0x80004005)).s},
        {"a client without a node is \"A node\"", R"({"type":2,"hypervisorId":0,"id":99,"sec":3,"usec":4})", "",
         Bytes().U8(2).Str("hv0:1").I32(99).Str("A node").I32(3).I32(4).s},
        {"text of a node", R"({"type":4,"sec":5,"usec":6,"hresult":1,"message":"hello"})", "",
         Bytes().U8(4).Raw(ref(0, 7).s).I32(5).I32(6).I32(1).Str("hello").s},
        {"compressed size: the identifier twice, no time",
         R"({"compressedSize":300,"type":5,"uniqueId":42})", "",
         Bytes().U8(5).Raw(ref(0, 7).s).I32(42).I32(42).I32(300).s},
        {"a later type: as a text without its message", R"({"type":9,"sec":5,"usec":6,"message":"x"})", "",
         Bytes().U8(9).Raw(ref(0, 7).s).I32(5).I32(6).s},
    };
    References references;
    for (Case const& c : cases) {
        JSON::JIStream record;
        ASSERT_TRUE(record.Parse(c.record)) << c.name;
        EXPECT_EQ(bytesOf(MonitorRecords::Build(references, record, node, Message(c.bytes).AsBinary())), c.expected)
            << c.name;
        // The golden bytes are read back too, so a layout changed in Build alone, or in Describe
        // alone, fails here.
        std::string line;
        EXPECT_TRUE(MonitorRecords::Describe(c.expected, line)) << c.name << ": " << line;
    }
    JSON::JIStream untyped;
    ASSERT_TRUE(untyped.Parse(R"({"sec":1})"));
    EXPECT_EQ(MonitorRecords::Build(references, untyped, node, Binary()).GetSize(), 0u) << "no type, no record";
}

TEST(MonitorRecords, TheHypervisorsOwnTextUsesLocalNumberMinusTwo)
{
    References references;
    // The arguments 7 and 8 are seconds and microseconds. The reference is only "self:1" and -2,
    // so the time follows directly.
    EXPECT_EQ(bytesOf(MonitorRecords::HypervisorText(references, 7, 8, int32_t(0x80004005), "Node creation: a")),
              Bytes().U8(4).Str("self:1").I32(-2).I32(7).I32(8).I32(int32_t(0x80004005)).Str("Node creation: a").s);
}

TEST(MonitorRecords, TheToolsLinesSayWhatARecordHoldsOrWhyItIsNone)
{
    References references;
    std::string line;
    ASSERT_TRUE(MonitorRecords::Describe(bytesOf(MonitorRecords::HypervisorText(references, 7, 8, 0, "hello")), line));
    // Microseconds are padded to six digits: 7 and 8 read 7.000008, not 7.8.
    EXPECT_EQ(line, "text of self:1/-2 at 7.000008 hresult=0: hello");
    ASSERT_TRUE(MonitorRecords::Describe(Bytes().U8(5).Raw(ref(0, 7).s).I32(42).I32(42).I32(300).s, line));
    // The record holds the identifier 42 twice, the line shows it once.
    EXPECT_EQ(line, "compressedSize of hv0:1/7 pool7 uniqueId=42 size=300");
    ASSERT_TRUE(MonitorRecords::Describe(
        Bytes().U8(0).Raw(ref(0, 7).s).I32(-5).Str("calc").I32(10).I32(20).U8(4).U8(1).I32(6).Raw("PAYLOAD").s, line));
    // No payload length is stored: "7 bytes" is what is left after the event id.
    EXPECT_EQ(line, "send from hv0:1/7 pool7 uniqueId=-5 to pool 'calc' at 10.000020 headerType=4 binary eventId=6 7 bytes");
    // A record is bad when it ends too early or when bytes are left over. The cut reference
    // announces 100 characters and has 2. The message length -1 is not accepted as a length, so
    // its own four bytes are the ones left over. The begin is complete after 1, 2, 3, which leaves
    // 4 and 5, eight bytes. JSON gives type 123 because its first byte, "{", is taken as the type.
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    } const cases[] = {
        {"nothing", "", "empty record"},
        {"a cut reference", Bytes().U8(2).I32(100).Raw("ab").s, "truncated record of type 2"},
        {"a string longer than the record", Bytes().U8(4).Str("h").I32(-2).I32(1).I32(2).I32(0).I32(-1).s,
         "record of type 4 with 4 bytes too many"},
        {"bytes left after a begin", Bytes().U8(2).Raw(ref(0, 1).s).I32(1).I32(2).I32(3).I32(4).I32(5).s,
         "record of type 2 with 8 bytes too many"},
        {"JSON where a record goes", R"({"type":0})", "truncated record of type 123"},
    };
    for (Case const& c : cases) {
        EXPECT_FALSE(MonitorRecords::Describe(c.bytes, line)) << c.name;
        // Looking from position 0 only makes this a test of the beginning, so the message may go
        // on after the expected words.
        EXPECT_EQ(line.rfind(c.error, 0), 0u) << c.name << ": " << line;
    }
}

TEST(MonitorRecords, TheRecorderKeepsTheFirstEntryOfAnIndexInIndexOrder)
{
    Recorder recorder;
    // The ASSERT inside leaves this lambda only, not the test: a record that does not parse is not
    // added, and the test goes on.
    auto add = [&](uint64_t client, char const* record, std::string const& bytes) {
        JSON::JIStream json;
        ASSERT_TRUE(json.Parse(record));
        recorder.Add(client, json, Message(bytes).AsBinary());
    };
    add(ClientId::From(0, 3), R"({"type":0,"index":5,"isBinary":true})", "five");
    add(ClientId::From(0, 4), R"({"type":1,"index":2,"isBinary":false})", "two");
    // Another client, same index 5: the index is shared by the clients, and the entry that came
    // first stays.
    add(ClientId::From(0, 4), R"({"type":0,"index":5,"isBinary":false})", "again");
    EXPECT_EQ(recorder.FindId(ClientId::From(0, 3)), 0);
    // This lookup has a side effect, as it gives the unknown client the next position. The bytes
    // expected below are not changed by it.
    EXPECT_EQ(recorder.FindId(ClientId::From(0, 8)), 2) << "a new client is appended";
    // One leading byte, then for each entry the client's position, two flag bytes, the size and
    // the bytes. Index 2 comes first although it was added second: client 4 has position 1, so it
    // reads 1, 0, 0, 3, "two". Then comes index 5 of client 3, at position 0, with "five"; "again"
    // is nowhere.
    std::string const expected =
        Bytes().U8(1).U8(1).U8(0).U8(0).I32(3).Raw("two").U8(0).U8(1).U8(1).I32(4).Raw("five").s;
    EXPECT_EQ(bytesOf(recorder.Serialize()), expected);

    TempFolder folder;
    std::string error;
    ASSERT_EQ(recorder.Write(folder / "run.zokr", error), S_OK) << error;
    std::string written;
    ASSERT_TRUE(readFileBytes((folder / "run.zokr").c_str(), written));
    EXPECT_EQ(written, expected);
    // Write does not create the missing folder: it fails and says why in error.
    EXPECT_TRUE(failed(recorder.Write(folder / "missing/run.zokr", error)));
    EXPECT_FALSE(error.empty());
}

// The monitors behind a link that goes are forgotten with it, their error positions too:
// their "stopMonitoring" can no longer come.
TEST(MonitorRecords, ALinksErrorPositionsLeaveWithTheLink)
{
    test::TestEngine engine;
    References references;
    MonitorNode monitors(*engine.engine, references);
    HypervisorErrors errors;
    errors.Add("one");
    errors.Add("two");
    // Reading moves the client's position to the end of the errors, so a second call for the same
    // client gives 0 until another error is added. The calls below count on that.
    auto newErrors = [&](uint64_t client) {
        JSON::JOStream out;
        monitors.FillErrors(errors, client, out);
        JSON::JIStream written;
        EXPECT_TRUE(written.Parse(StringView(out.ToString())));
        return written.ReadInteger("newErrors");
    };
    // The three have the same local number 5, so only the hypervisor part tells which of them are
    // behind the link to hypervisor 3.
    uint64_t const behind = ClientId::From(3, 5), other = ClientId::From(4, 5), local = ClientId::From(0, 5);
    for (uint64_t client : {behind, other, local})
        EXPECT_EQ(newErrors(client), 2);
    EXPECT_FALSE(monitors.Stop(Client(ClientId::From(3, ClientId::kHypervisor), nullptr)));
    // Two errors again means the position was dropped and the client starts from the beginning.
    // The other two keep theirs and get 0.
    EXPECT_EQ(newErrors(behind), 2) << "a position of the gone link is held still";
    EXPECT_EQ(newErrors(other), 0);
    EXPECT_EQ(newErrors(local), 0);
}

namespace {

// A monitor's transport that keeps the payloads it is given.
struct CapturingIPC : IPC {
    bool Send(Output& output) override
    {
        // Copies the bytes, so they can be read later whatever becomes of the output.
        sent.push_back(bytesOf(output.GetPayload()));
        return true;
    }
    bool IsLocal() const override { return true; }
    std::vector<std::string> sent;
};

} // namespace

// What a node sends the monitoring node that is no record, or bytes with no record before
// them, emits nothing; a second send record before the bytes replaces the first; a type
// unknown here is emitted without a message. The monitor is given each record once.
TEST(MonitorRecords, BadNodeRecordsEmitNothingAndTheStreamGoesOn)
{
    test::TestEngine engine;
    References references;
    ContextImpl context("127.0.0.1:-1");
    // The raw pointer is kept to read what was sent. The transport is handed to Add below, and the
    // test does not delete it.
    auto* transport = new CapturingIPC;
    Client monitor = engine.engine->GetClients().Add(transport);
    monitor.Set(ClientId::From(0, 7));
    MonitorNode monitors(*engine.engine, references);
    monitors.Start(context, monitor.Get());
    Client node(ClientId::From(0, 3), new test::FakeIPC(true, false));
    Channel none;
    // What the monitor is to get goes through the engine's outputs, so these are sent before
    // looking. The swap empties the transport's list, so each step sees its own records only and a
    // record given twice would show in the count.
    auto emitted = [&] {
        engine.outputs.Send(-1, nullptr, nullptr);
        std::vector<std::string> records;
        records.swap(transport->sent);
        return records;
    };
    // Stops inside the pool name, so that a step can end it with its own marker, as in FIRST"} or
    // SECOND"}.
    std::string const send = R"({"type":0,"sec":1,"usec":2,"headerType":0,"isBinary":false,"uniqueId":5,"pool":")";
    struct Step {
        char const* name;
        std::vector<std::string> texts;
        // Null when the step sends no bytes.
        char const* bytes;
        size_t records;
        // Text to be found in the first record. For the unknown type 9 it is the type byte itself.
        char const* holds;
    } const steps[] = {
        {"bytes before their record", {}, "EARLY", 0, ""},
        {"not JSON", {"not json {"}, nullptr, 0, ""},
        {"truncated", {R"({"type":4,"mess)"}, nullptr, 0, ""},
        {"no type", {R"({"sec":1})"}, nullptr, 0, ""},
        {"two sends before the bytes", {send + "FIRST\"}", send + "SECOND\"}"}, "PAYLOAD", 1, "SECOND"},
        {"unknown type", {R"({"type":9,"sec":1,"usec":2})"}, nullptr, 1, "\x09"},
        {"text", {R"({"type":4,"sec":1,"usec":2,"message":"GOOD"})"}, nullptr, 1, "GOOD"},
    };
    // The same MonitorNode takes the steps in turn, so each one also shows that the bad input
    // before it left nothing behind. "EARLY" has to come first, when no send record can be waiting
    // for its bytes.
    for (Step const& step : steps) {
        SCOPED_TRACE(step.name);
        // Bad input is answered with S_OK too: it is dropped without an error for the node. A send
        // record waits for its bytes, which is why two texts and one payload make a single record.
        for (std::string const& text : step.texts)
            EXPECT_EQ(monitors.OnText(kMessagePlain, node, StringView(text), none), S_OK);
        if (step.bytes) {
            EXPECT_EQ(monitors.OnBinary(kMessagePlain, node, Message(step.bytes).AsBinary(), none), S_OK);
        }
        std::vector<std::string> const records = emitted();
        // An ASSERT, as records[0] is read next and must exist.
        ASSERT_EQ(records.size(), step.records);
        if (step.records) {
            EXPECT_NE(records[0].find(step.holds), std::string::npos);
            EXPECT_EQ(records[0].find("FIRST"), std::string::npos);
        }
    }
    // Done while the context, the monitor and the node are still alive, before the locals are
    // destroyed.
    monitors.Shutdown();
}
