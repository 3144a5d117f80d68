/*
 * Fixes how client identifiers are packed and how the client handles that carry them behave. An
 * identifier holds a signed id in its low 32 bits and, above it, a 24-bit hypervisor number topped
 * by 8 generation bits. Handles share a counted record, so a change made through one shows in its
 * copies, and the tests follow that record through naming, closing, rejecting, sending and
 * granting. Many clients have no transport; where one matters, a recording transport writes its
 * calls into a record owned by the test, which must outlive the client.
 */
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnectionInfos.h"
#include "ZOKCredentials.h"
#include "ZOKDistantIPC.h"
#include "ZOKGranting.h"
#include "ZOKIPC.h"
#include "ZOKOutput.h"
#include "ZOKOutputs.h"
#include "ZOKBinaryWriter.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

using namespace ZOK;
using ZOK::test::flatten;

TEST(ClientId, WordsOfAnIdentifier)
{
    // The id -2 becomes 0xFFFFFFFE in the low word. It must not be sign-extended on the way, or
    // its high bits would overwrite the 3 above it.
    unsigned long long id = ClientId::From(3, -2);
    EXPECT_EQ(id >> 32, 3u);
    EXPECT_EQ(id & 0xFFFFFFFFu, 0xFFFFFFFEu);
    EXPECT_EQ(ClientId::GetId(id), -2);
    EXPECT_EQ(ClientId::GetHypervisorId(id), 3);
    // Bit 24 of the high word is the lowest generation bit, so reading the hypervisor number masks
    // it off and gives 5.
    EXPECT_EQ(ClientId::GetHypervisorId(ClientId::From(5 + (1 << 24), 0)), 5);
}

TEST(ClientId, ReservedIdentifiers)
{
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(7, ClientId::kHypervisor)));
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(0, ClientId::kInternal)));
    EXPECT_FALSE(ClientId::IsReserved(ClientId::From(7, 0)));
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(7, ClientId::kInvalid)));
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(7, -4)));
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(7, INT32_MIN)));
    EXPECT_FALSE(ClientId::IsReserved(ClientId::From(7, INT32_MAX)));
}

namespace {

std::string jsonOf(unsigned long long id)
{
    JSON::JOStream json;
    ClientId::Serialize(json, id);
    return json.ToString();
}

JSON::JIStream parse(char const* text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text));
    return json;
}

} // namespace

TEST(ClientId, JsonAndBinaryForms)
{
    EXPECT_EQ(jsonOf(ClientId::From(3, -2)), "{\"hypervisorId\":3,\"id\":-2}");
    EXPECT_EQ(jsonOf(ClientId::From(5 + (1 << 24), 7)), "{\"hypervisorId\":5,\"id\":7}");

    BinaryWriter writer;
    ASSERT_EQ(ClientId::Serialize(writer, ClientId::From(3 + (9 << 24), -2)), S_OK);
    std::string written = flatten(writer.CreateBinary(true));
    // Two little-endian words, the hypervisor number first: 3 + (9 << 24) is written as 3, without
    // its generation, then -2 as FE FF FF FF. The length 8 is given because the literal holds zero
    // bytes.
    EXPECT_EQ(written, std::string("\x03\x00\x00\x00\xFE\xFF\xFF\xFF", 8));

    EXPECT_EQ(ClientId::From(parse("{\"hypervisorId\":3,\"id\":-2}")), ClientId::From(3, -2));
    EXPECT_TRUE(ClientId::Exist(parse("{\"hypervisorId\":3,\"id\":-2}")));
    // Both keys are needed for an identifier to exist; one alone is not enough.
    EXPECT_FALSE(ClientId::Exist(parse("{\"id\":-2}")));
    EXPECT_FALSE(ClientId::Exist(parse("{\"hypervisorId\":3}")));

    // The client's whole high word (generation included), the low word from JSON.
    Client link(ClientId::From(4 + (2 << 24), ClientId::kHypervisor), nullptr);
    EXPECT_EQ(ClientId::From(parse("{\"hypervisorId\":99,\"id\":12}"), link), ClientId::From(4 + (2 << 24), 12));
}

TEST(Client, DefaultIsClosedAndInvalid)
{
    Client client;
    EXPECT_TRUE(client.IsClosed());
    EXPECT_FALSE(client.IsRejected());
    EXPECT_FALSE(client.IsValid());
    EXPECT_EQ(client.Get(), ClientId::From(0, -1));
    EXPECT_TRUE(client.IsLocal());
    EXPECT_FALSE(client.IsWebSocket());
    EXPECT_EQ(client.GetSocketHandle(), -1);
    EXPECT_EQ(client.GetIP(), "");
    EXPECT_EQ(client.LastPong(), 0);
    // There is no result to check: on a client with nothing behind it these calls just have to
    // return.
    client.Ping();
    client.SetIP("1.2.3.4");
}

// Counts taken and given back in runs balance, and the record goes with the last.
TEST(Client, CountsInRuns)
{
    Client x(ClientId::From(0, 5), nullptr);
    Client y(ClientId::From(0, 6), nullptr);
    ClientImpl* impl = getImpl(x);
    // Takes three counts at once, and each Adopt below then takes over one of them without adding
    // its own. With x itself that makes 4, and the copy pushed last makes 5.
    Client::AddRefs(impl, 3);
    std::vector<Client> handles(3);
    for (Client& h : handles)
        h.Adopt(impl);
    handles.push_back(y);
    handles.push_back(x);
    EXPECT_EQ(impl->refCount.load(), 5);
    std::vector<Client*> items;
    // The pointers are taken after the last push_back, since growing the vector would move the
    // handles.
    for (Client& h : handles)
        items.push_back(&h);
    // The records come in the order x, x, x, y, x, so those of x form two runs. Four counts go
    // back to x, from 5 to 1, and one to y.
    Client::ReleaseMany(items.data(), items.size());
    EXPECT_EQ(impl->refCount.load(), 1);
    EXPECT_EQ(getImpl(y)->refCount.load(), 1);
    // The release also empties the handles; otherwise the vector's destructor would give the same
    // counts back again.
    for (Client const& h : handles)
        EXPECT_EQ(getImpl(h), nullptr);
}

TEST(Client, KindsByLowWord)
{
    struct Row {
        int id;
        bool hypervisor, valid, user, internal;
    } rows[] = {
        {-1, false, false, false, false},
        {-2, true, true, false, false},
        {-3, false, true, false, true},
        {0, false, true, true, false},
        {17, false, true, true, false},
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.id);
        Client c(ClientId::From(2, r.id), nullptr);
        // Having no transport is not the same as being closed: closing is a state of its own.
        EXPECT_FALSE(c.IsClosed());
        EXPECT_EQ(c.IsHypervisor(), r.hypervisor);
        EXPECT_EQ(c.IsValid(), r.valid);
        EXPECT_EQ(c.IsUser(), r.user);
        EXPECT_EQ(c.IsInternal(), r.internal);
    }
    Client internal = Client::Internal();
    EXPECT_TRUE(internal.IsInternal());
    EXPECT_FALSE(internal.IsClosed());
    // Each call makes a new record, so two internal clients differ although both are internal.
    EXPECT_NE(internal, Client::Internal());
}

TEST(Client, HandlesCompareByRecord)
{
    Client a(ClientId::From(1, 5), nullptr);
    Client copy = a;
    a.Set(ClientId::From(1, 6));
    EXPECT_EQ(copy, a);
    EXPECT_EQ(copy.Get(), ClientId::From(1, 6));
    EXPECT_TRUE(copy.IsEqual(ClientId::From(1, 6)));
    Client same(ClientId::From(1, 6), nullptr);
    EXPECT_NE(same, a);
    // Distinct records have some order, but the test does not fix which way, as it does not follow
    // from the identifiers.
    EXPECT_TRUE(same < a || a < same);
    EXPECT_FALSE(a < copy || copy < a);

    Client moved = std::move(copy);
    EXPECT_EQ(moved, a);
    // A moved-from handle answers as a closed, invalid client.
    EXPECT_TRUE(copy.IsClosed()); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(copy.IsValid());
    copy = a;
    EXPECT_EQ(copy, a);
}

TEST(Client, PeerCannotClaimReservedIdentifiers)
{
    Client peer(ClientId::From(0, 0), nullptr);
    EXPECT_FALSE(peer.SetFromPeer(parse("{\"_\":\"setPool\",\"hypervisorId\":5,\"id\":-2}")));
    EXPECT_FALSE(peer.SetFromPeer(parse("{\"_\":\"setPool\",\"hypervisorId\":0,\"id\":-3}")));
    // Neither user, link nor internal: no peer may be such a client.
    for (std::string id : {"-1", "-4", "-2147483648"}) {
        std::string claim = R"({"_":"setPool","hypervisorId":5,"id":)" + id + "}";
        EXPECT_FALSE(peer.SetFromPeer(parse(claim.c_str()))) << id;
    }
    // A refused claim changes nothing: the hypervisor number 5, valid in itself, is not taken over
    // either.
    EXPECT_EQ(peer.Get(), ClientId::From(0, 0));
    EXPECT_TRUE(peer.SetFromPeer(parse("{\"_\":\"setPool\",\"hypervisorId\":5,\"id\":7}")));
    EXPECT_EQ(peer.Get(), ClientId::From(5, 7));
}

// The 8 bits above the hypervisor number are the node's generation count: no peer sets them.
TEST(Client, PeerHypervisorNumberMustFitItsBits)
{
    struct Case {
        // Kept as text and pasted into the JSON, so that numbers too large for an int reach the
        // parser. 4294967301 is 2^32 + 5 and would pass as 5 if cut to 32 bits; 16777215 is 2^24 -
        // 1, the largest number accepted.
        char const* hypervisorId;
        bool accepted;
        unsigned long long after;
    };
    Case const cases[] = {
        {"0", true, ClientId::From(0, 7)},
        {"16777215", true, ClientId::From(0xFFFFFF, 7)},
        {"16777216", false, ClientId::From(0, 0)},
        {"-1", false, ClientId::From(0, 0)},
        {"-16777216", false, ClientId::From(0, 0)},
        {"2147483647", false, ClientId::From(0, 0)},
        // Past 32 bits: not taken for the 0 that a 32-bit read would give.
        {"4294967296", false, ClientId::From(0, 0)},
        {"4294967301", false, ClientId::From(0, 0)},
    };
    for (Case const& c : cases) {
        // A new peer for each case, so that an identifier accepted earlier cannot hide a wrong
        // result in a later one.
        Client peer(ClientId::From(0, 0), nullptr);
        std::string claim = std::string(R"({"_":"setPool","hypervisorId":)") + c.hypervisorId + R"(,"id":7})";
        EXPECT_EQ(peer.SetFromPeer(parse(claim.c_str())), c.accepted) << c.hypervisorId;
        EXPECT_EQ(peer.Get(), c.after) << c.hypervisorId;
    }
}

TEST(Client, CloseAndRejectCloseTheTransportOnce)
{
    test::RecordingIPC::Record record;
    {
        Client c(ClientId::From(0, 1), new test::RecordingIPC(record));
        c.Close();
        c.Close();
        EXPECT_TRUE(c.IsClosed());
        EXPECT_FALSE(c.IsRejected());
        EXPECT_EQ(record.closes, 1);
        // Rejecting a closed client makes it rejected, closing its transport again.
        c.Reject();
        EXPECT_TRUE(c.IsRejected());
        EXPECT_TRUE(c.IsClosed());
        EXPECT_EQ(record.closes, 2);
        // Once the client is rejected, neither call reaches the transport again and the count
        // stays at 2.
        c.Reject();
        c.Close();
        EXPECT_EQ(record.closes, 2);
        // Closing does not delete the transport: it is destroyed with the client, at the end of
        // this block.
        EXPECT_FALSE(record.destroyed);
    }
    EXPECT_TRUE(record.destroyed);

    test::RecordingIPC::Record open;
    Client c(ClientId::From(0, 1), new test::RecordingIPC(open));
    c.Reject();
    EXPECT_TRUE(c.IsRejected());
    EXPECT_EQ(open.closes, 1);
}

TEST(Client, SendsOnlyWhileOpen)
{
    test::RecordingIPC::Record record;
    Client c(ClientId::From(0, 1), new test::RecordingIPC(record));
    Output first(toHeader(true), test::bytes("x"), nullptr);
    EXPECT_TRUE(c.Send(first));
    EXPECT_EQ(record.sends, 1);
    // The transport now takes one byte, so the frame cannot go out whole and Send returns false to
    // say that some of it remains.
    record.budget = [](size_t) { return size_t(1); };
    Output partial(toHeader(true), test::bytes("abc"), nullptr);
    EXPECT_FALSE(c.Send(partial));
    c.Close();
    Output dropped(toHeader(true), test::bytes("y"), nullptr);
    // True means that nothing is left to send, not that the output was delivered: the count stays
    // at 2 because the closed client drops it.
    EXPECT_TRUE(c.Send(dropped));
    EXPECT_EQ(record.sends, 2);
    Output none(toHeader(true), test::bytes("z"), nullptr);
    EXPECT_TRUE(Client(ClientId::From(0, 2), nullptr).Send(none));
}

TEST(Client, TransportQueries)
{
    test::RecordingIPC::Record record;
    Client web(ClientId::From(0, 1), new test::RecordingIPC(record, false, true));
    EXPECT_FALSE(web.IsLocal());
    EXPECT_TRUE(web.IsWebSocket());
    EXPECT_TRUE(web.MustBeGranted());
    web.Grant();
    EXPECT_FALSE(web.MustBeGranted());
    web.Register(-1);
    EXPECT_EQ(record.registered, -1);

    // A link client gets its transport once it connects.
    test::RecordingIPC::Record later;
    Client link(ClientId::From(3, ClientId::kHypervisor), nullptr);
    // A client without a transport counts as local. After the swap the answer comes from the new
    // transport, built as local here.
    EXPECT_TRUE(link.IsLocal());
    link.Swap(new test::RecordingIPC(later, true));
    EXPECT_TRUE(link.IsLocal());
    Output output(toHeader(true), test::bytes("x"), nullptr);
    EXPECT_TRUE(link.Send(output));
    EXPECT_EQ(later.sends, 1);
}

TEST(Client, FromHypervisor)
{
    Client peer(ClientId::From(4, 9), nullptr);
    EXPECT_TRUE(peer.IsFromHypervisor(Client(ClientId::From(4, ClientId::kHypervisor), nullptr)));
    EXPECT_FALSE(peer.IsFromHypervisor(Client(ClientId::From(5, ClientId::kHypervisor), nullptr)));
    // The same hypervisor number is not enough: the other client must also be a link, and id 9 is
    // an ordinary one.
    EXPECT_FALSE(peer.IsFromHypervisor(Client(ClientId::From(4, 9), nullptr)));
}

TEST(Client, GrantingAndFlags)
{
    Client c(ClientId::From(0, 1), nullptr);
    EXPECT_FALSE(c.HasBeenGranted());
    EXPECT_EQ(c.GetConnectionInfos(), nullptr);
    // Stores infos with the URL but does not grant: HasBeenGranted stays false until Grant
    // replaces them.
    c.PrepareGranting("https://keyfort.example/cas");
    ASSERT_NE(c.GetConnectionInfos(), nullptr);
    EXPECT_EQ(c.GetConnectionInfos()->KeyfortURL(), "https://keyfort.example/cas");
    EXPECT_FALSE(c.HasBeenGranted());
    EXPECT_FALSE(c.NeedAuthorizedForMonitoring());
    c.Grant(new ConnectionInfos(nullptr, std::string("host-a")));
    EXPECT_TRUE(c.HasBeenGranted());
    EXPECT_EQ(c.GetConnectionInfos()->TenantId(), "HOST");
    // The need for authorization appears with this host grant and was absent before it;
    // AuthorizeMonitoring then lifts it.
    EXPECT_TRUE(c.NeedAuthorizedForMonitoring());
    c.AuthorizeMonitoring();
    EXPECT_FALSE(c.NeedAuthorizedForMonitoring());
    c.Ungrant();
    EXPECT_FALSE(c.HasBeenGranted());
    EXPECT_EQ(c.GetConnectionInfos(), nullptr);

    EXPECT_FALSE(c.NeedDisconnectCallback());
    c.SetDisconnectCallback(true);
    EXPECT_TRUE(c.NeedDisconnectCallback());
    EXPECT_FALSE(c.CanClose());
    c.SetCanClose();
    EXPECT_TRUE(c.CanClose());

    EXPECT_FALSE(c.CanUseForBalancing()) << "not brokered";
    c.SetBrokered();
    EXPECT_TRUE(c.CanUseForBalancing());
    c.SetForBalancing(1);
    EXPECT_FALSE(c.CanUseForBalancing());
    // Back to 0 so that the client is eligible again and the last refusal comes from Close alone.
    c.SetForBalancing(0);
    c.Close();
    EXPECT_FALSE(c.CanUseForBalancing());
}
