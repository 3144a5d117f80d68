/*
 * Checks how a connection's identity is built, compared, exported, read back and stripped.
 * ConnectionInfos is exercised first, from a host, from four texts, from on-behalf JSON and from a
 * CAS XML answer. Credentials and ChannelInfos then wrap it, and their tests compare the inner
 * pointers to prove that each copy has its own object and that a move leaves null behind. The
 * tenant is derived from the host throughout, so host changes show up in tenant and equality
 * checks.
 */
#include "ZOKConnectionInfos.h"

#include "ZOKChannelInfos.h"
#include "ZOKCredentials.h"
#include "ZOKGranting.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestSelf.h"

#include <gtest/gtest.h>

#include <utility>

using namespace ZOK;

namespace {

// A parse failure is recorded with the offending text but does not stop the test, because a fatal
// assertion cannot be used in a function that returns a value. The caller then goes on with
// whatever the stream holds.
JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str())) << text;
    return json;
}

// Used as the value of a "credentials" key, so each user of it adds the enclosing braces. Key
// order matters: the round-trip test compares whole texts, not parsed values.
std::string const kAnswer = R"({"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:attributes":)"
                            R"({"cas:userId":"u-42","cas:user_uuid":"uuid-1"},"cas:user":"alice"}}})";

} // namespace

TEST(ConnectionInfos, TenantIdOfAHost)
{
    // The tenant is the host up to its first dash, with ASCII letters in upper case:
    // "acme42-node-7" gives "ACME42". No dash means the whole host, and a leading dash gives an
    // empty tenant. The two bytes of the accented letter must pass through unchanged, so
    // upper-casing may not touch bytes above 127.
    struct Row {
        char const* host;
        char const* tenant;
    } rows[] = {
        {"acme42-node-7", "ACME42"},
        {"acme42", "ACME42"},
        {"", ""},
        {"-lead", ""},
        {"MiXeD\xC3\xA9x-y", "MIXED\xC3\xA9X"},
    };
    for (Row const& r : rows) {
        EXPECT_EQ(ConnectionInfos::TenantId(std::string(r.host)), r.tenant) << r.host;
        ConnectionInfos infos(nullptr, std::string(r.host));
        EXPECT_EQ(infos.TenantId(), r.tenant);
        EXPECT_EQ(infos.Host(), r.host);
        // Sixty seconds is the limit until a Granting supplies another.
        EXPECT_EQ(infos.TimeoutInSeconds(), 60.0);
    }
}

TEST(ConnectionInfos, EqualityIsUserAndTenant)
{
    // Against a, b changes host, service URL and UUID but keeps user "alice" and tenant "ACME", so
    // it is equal. Then c changes only the tenant and d only the user, and either one is enough to
    // break equality.
    ConnectionInfos a("acme-1", "alice", "https://service/a", "uuid-1");
    ConnectionInfos b("acme-2", "alice", "https://service/b", "uuid-2");
    ConnectionInfos c("other-1", "alice", "https://service/a", "uuid-1");
    ConnectionInfos d("acme-1", "bob", "https://service/a", "uuid-1");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
}

TEST(ConnectionInfos, BuiltFromFourTexts)
{
    ConnectionInfos infos("acme-1", "alice", "https://service", "uuid-1");
    EXPECT_EQ(infos.CASUser(), "alice");
    EXPECT_EQ(infos.CASUserUUID(), "uuid-1");
    // None of the four texts carries a user id, so it stays empty instead of borrowing the UUID.
    EXPECT_EQ(infos.CASUserId(), "");
    EXPECT_EQ(infos.ServiceURL(), "https://service");
    EXPECT_EQ(infos.TenantId(), "ACME");
    EXPECT_EQ(infos.GetContext(), nullptr);
    // This constructor also builds a CAS answer from its texts, nested like a real one, so code
    // reading the stream finds the same user as code calling the getters.
    JSON::JIStream success =
        infos.CASStream().ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess");
    EXPECT_EQ(success.ReadStringView("cas:user").ToString(), "alice");
    EXPECT_EQ(success.ReadObject("cas:attributes").ReadStringView("cas:user_uuid").ToString(), "uuid-1");
}

TEST(ConnectionInfos, OnBehalfRoundTrip)
{
    ConnectionInfos hostOnly(nullptr, std::string("acme-3"));
    // Parts that are empty get no key at all: there is no "credentials" or "serviceURL" here.
    EXPECT_EQ(hostOnly.OnBehalfStream().ToString(), R"({"host":"acme-3"})");
    ConnectionInfos back(nullptr, parse(hostOnly.OnBehalfStream().ToString()));
    EXPECT_EQ(back.Host(), "acme-3");
    EXPECT_EQ(back.TenantId(), "ACME");
    EXPECT_EQ(back.CASUser(), "");

    // The keys stand in the order in which OnBehalfStream writes them, since the last check of
    // this test compares the text exactly.
    std::string full = R"({"credentials":)" + kAnswer + R"(,"host":"acme-9","serviceURL":"https://s"})";
    ConnectionInfos user(nullptr, parse(full));
    EXPECT_EQ(user.CASUser(), "alice");
    EXPECT_EQ(user.CASUserUUID(), "uuid-1");
    EXPECT_EQ(user.CASUserId(), "u-42");
    EXPECT_EQ(user.ServiceURL(), "https://s");
    EXPECT_EQ(user.TenantId(), "ACME");
    // The Keyfort and registry URLs are not read from this text; they stay empty until an Update
    // with a Granting.
    EXPECT_EQ(user.KeyfortURL(), "");
    EXPECT_EQ(user.RegistryURL(), "");
    EXPECT_EQ(user.OnBehalfStream().ToString(), full);
}

TEST(ConnectionInfos, FillFromJSONNeedsAUser)
{
    // Construction accepts a failure answer without complaint, so the result of FillFromJSON is
    // what tells whether a user was found.
    ConnectionInfos failure(nullptr, parse(R"({"credentials":{"cas:serviceResponse":{"cas:authenticationFailure":"x"}}})"));
    EXPECT_FALSE(failure.FillFromJSON());
    EXPECT_EQ(failure.CASUser(), "");
    ConnectionInfos success(nullptr, parse(R"({"credentials":)" + kAnswer + "}"));
    EXPECT_TRUE(success.FillFromJSON());
}

// CAS answers that name no user fail, whatever else they hold.
TEST(ConnectionInfos, CASValidateOfBadAnswers)
{
    std::string const open = "<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">";
    std::string const close = "</cas:serviceResponse>";
    auto success = [&](std::string const& inside) {
        return open + "<cas:authenticationSuccess>" + inside + "</cas:authenticationSuccess>" + close;
    };
    // With the two enclosing elements, 513 nested ones reach a depth of 515, beyond the limit of
    // 512, even though a good cas:user comes before them.
    std::string deep;
    for (int i = 0; i < 513; ++i)
        deep += "<a>";
    struct Case {
        char const* name;
        std::string answer;
        bool valid;
    };
    // The truncated case keeps 80 characters. The root tag takes 60, so the cut falls inside the
    // opening authenticationSuccess tag, before any user.
    Case const cases[] = {
        {"a user", success("<cas:user>alice</cas:user>"), true},
        {"not XML", "{\"cas:user\":\"alice\"}", false},
        {"empty", "", false},
        {"truncated", success("<cas:user>alice</cas:user>").substr(0, 80), false},
        {"nested past 512", open + "<cas:authenticationSuccess><cas:user>alice</cas:user>" + deep, false},
        {"a failure", open + "<cas:authenticationFailure code=\"X\">no</cas:authenticationFailure>" + close, false},
        {"cas:user empty", success("<cas:user></cas:user>"), false},
        {"cas:user self-closed", success("<cas:user/>"), false},
        {"cas:user holding elements", success("<cas:user><cas:name>alice</cas:name></cas:user>"), false},
        {"no cas:user", success("<cas:attributes><cas:userId>1</cas:userId></cas:attributes>"), false},
    };
    for (Case const& c : cases) {
        // A new object for each case, so a user set by an earlier answer cannot hide a failure.
        ConnectionInfos infos(nullptr, std::string("h"));
        EXPECT_EQ(infos.CASValidate(c.answer, "https://cas", "svc"), c.valid) << c.name;
        // The user must be set exactly when validation succeeds; a refused answer may not leave a
        // partial identity.
        EXPECT_EQ(infos.CASUser().empty(), !c.valid) << c.name;
    }
}

TEST(ConnectionInfos, UpdateFromGranting)
{
    Granting granting("ZOK.Hypervisor", "https://keyfort", "https://registry", 12.5, true);
    ConnectionInfos infos(nullptr, std::string("acme"));
    // A null granting changes nothing and is allowed.
    infos.Update(nullptr);
    EXPECT_EQ(infos.KeyfortURL(), "");
    infos.Update(&granting);
    EXPECT_EQ(infos.KeyfortURL(), "https://keyfort");
    EXPECT_EQ(infos.RegistryURL(), "https://registry");
    // 12.5 has an exact binary form, so comparing doubles for equality is sound here.
    EXPECT_EQ(infos.TimeoutInSeconds(), 12.5);
    EXPECT_TRUE(infos.OnPremiseMode());

    // A Keyfort URL given at construction wins over the one in the granting, while the registry
    // URL, still empty, is filled in.
    ConnectionInfos own(std::string("https://own"));
    own.Update(&granting);
    EXPECT_EQ(own.KeyfortURL(), "https://own");
    EXPECT_EQ(own.RegistryURL(), "https://registry");

    EXPECT_EQ(toStd(granting.ForWho()), "ZOK.Hypervisor");
    EXPECT_EQ(granting.ForWhoStd(), "ZOK.Hypervisor");
    EXPECT_EQ(toStd(granting.KeyfortURL()), "https://keyfort");
    EXPECT_EQ(toStd(granting.RegistryURL()), "https://registry");
}

TEST(ConnectionInfos, RemovingPartsOfTheIdentity)
{
    Granting granting("pool", "https://keyfort", "https://registry", 60, false);
    ConnectionInfos infos(nullptr, parse(R"({"credentials":)" + kAnswer + R"(,"host":"acme-9","serviceURL":"https://s"})"));
    infos.Update(&granting);
    ConnectionInfos copy = infos;
    // Drops everything that came from the login, including the raw answer and the service URL.
    // Host and registry URL are kept, so the object still knows its tenant.
    copy.RemoveKeyfortInfos();
    EXPECT_TRUE(copy.CASStream().Empty());
    EXPECT_EQ(copy.CASUser(), "");
    EXPECT_EQ(copy.CASUserUUID(), "");
    EXPECT_EQ(copy.CASUserId(), "");
    EXPECT_EQ(copy.KeyfortURL(), "");
    EXPECT_EQ(copy.ServiceURL(), "");
    EXPECT_EQ(copy.Host(), "acme-9");
    EXPECT_EQ(copy.RegistryURL(), "https://registry");
    // Host and tenant go together, as one is derived from the other; setting a host later derives
    // the tenant anew.
    copy.RemoveTenant();
    EXPECT_EQ(copy.Host(), "");
    EXPECT_EQ(copy.TenantId(), "");
    copy.SetHostAndTenantId("zeta-1");
    EXPECT_EQ(copy.TenantId(), "ZETA");
    // The original is untouched.
    EXPECT_EQ(infos.CASUser(), "alice");
}

TEST(Credentials, ValueSemantics)
{
    ConnectionInfos infos(nullptr, parse(R"({"credentials":)" + kAnswer + R"(,"serviceURL":"https://s"})"));
    Credentials a(infos);
    EXPECT_EQ(toStd(a.CASUser()), "alice");
    EXPECT_EQ(toStd(a.CASUserId()), "u-42");
    EXPECT_EQ(toStd(a.ServiceURL()), "https://s");
    EXPECT_EQ(toStd(a.KeyfortURL()), "");
    EXPECT_FALSE(a.Stream().Empty());
    Credentials b = a;
    // Different pointers prove a deep copy: changing one object cannot reach the other.
    EXPECT_NE(b.GetConnectionInfos(), a.GetConnectionInfos());
    test::assignToItself(b);
    EXPECT_EQ(toStd(b.CASUser()), "alice");
    Credentials c;
    EXPECT_EQ(toStd(c.CASUser()), "");
    // The move hands over the inner object and leaves null in the source, whose getters must then
    // answer with empty text instead of dereferencing it.
    c = std::move(b);
    EXPECT_EQ(toStd(c.CASUser()), "alice");
    EXPECT_EQ(b.GetConnectionInfos(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(toStd(b.CASUser()), "");
    // Moving onto itself must not release the object it is about to keep.
    test::moveToItself(c);
    EXPECT_EQ(toStd(c.CASUser()), "alice");
    // A moved-from object can be assigned to again, which has to create its inner object afresh.
    b = a;
    EXPECT_EQ(toStd(b.CASUser()), "alice");

    Credentials fromOnBehalf(parse(a.OnBehalfStream().ToString()));
    EXPECT_EQ(toStd(fromOnBehalf.CASUser()), "alice");
    ChannelInfos channelInfos = a.GetInfos();
    EXPECT_EQ(channelInfos.StdCASUser(), "alice");
    // The channel gets its own copy, so it does not depend on the lifetime of the credentials.
    EXPECT_NE(channelInfos.GetConnectionInfos(), a.GetConnectionInfos());
}

TEST(ChannelInfos, NoneEmptyAndEquality)
{
    EXPECT_EQ(ChannelInfos::none.GetConnectionInfos(), nullptr);
    EXPECT_EQ(ChannelInfos::none.StdCASUser(), "");
    EXPECT_EQ(toStd(ChannelInfos::none.TenantId()), "");
    EXPECT_TRUE(ChannelInfos::none.CASStream().Empty());
    EXPECT_TRUE(ChannelInfos::none.OnBehalfStream().Empty());

    ChannelInfos empty;
    ASSERT_NE(empty.GetConnectionInfos(), nullptr);
    // A default-constructed object owns an empty ConnectionInfos, whereas none owns nothing.
    // Equality keeps the two apart although both report an empty user.
    EXPECT_NE(empty, ChannelInfos::none);
    // The cast gives the null a pointer type so that the overload is chosen explicitly.
    EXPECT_EQ(ChannelInfos(static_cast<ConnectionInfos*>(nullptr)), ChannelInfos::none);

    ChannelInfos alice(toString(std::string("acme-1")), toString(std::string("alice")),
                       toString(std::string("https://s")), toString(std::string("uuid")));
    ChannelInfos alice2(toString(std::string("acme-2")), toString(std::string("alice")),
                        toString(std::string("https://t")), toString(std::string("uuid2")));
    // Equality follows user and tenant here too: "acme-1" and "acme-2" both give "ACME", and the
    // differing URL and UUID do not count.
    EXPECT_EQ(alice, alice2);
    EXPECT_NE(alice, empty);
    EXPECT_EQ(alice.StdTenantId(), "ACME");
    EXPECT_EQ(toStd(alice.CASUserUUID()), "uuid");
    EXPECT_EQ(toStd(alice.ServiceURL()), "https://s");

    ChannelInfos copy = alice;
    EXPECT_NE(copy.GetConnectionInfos(), alice.GetConnectionInfos());
    test::assignToItself(copy);
    EXPECT_EQ(copy, alice);
    ChannelInfos moved = std::move(copy);
    EXPECT_EQ(copy.GetConnectionInfos(), nullptr); // NOLINT(bugprone-use-after-move)
    moved.RemoveTenant();
    EXPECT_EQ(moved.StdTenantId(), "");
    moved.RemoveKeyfortInfos();
    EXPECT_EQ(moved.StdCASUser(), "");
    // The copy was moved from and holds null, so this call must cope with having no inner object.
    copy.RemoveTenant(); // nothing to change

    ChannelInfos fromJson(parse(R"({"host":"acme-5"})"));
    EXPECT_EQ(fromJson.StdTenantId(), "ACME");
}
