/*
 * Checks the settings a node is configured with by calling setters and reading the public fields
 * and getters back; no node is started and no connection opened. Setters return the object they
 * were called on, so calls can be chained, and text is accepted as UTF-8 or as VEXUnicodeString
 * with the same stored result. The cases pin which values are kept as given, which are rewritten
 * on the way in and which are dropped without an error. The last test checks that a copy keeps its
 * values when its source changes afterwards.
 */
#include "ZOKNodeSettings.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZOK;

namespace {

// The length is counted in bytes, so an accented letter written as "\xC3\xA9" contributes two. The
// text must be non-null and zero-terminated, because strlen reads up to the terminator.
VEXUnicodeString unicode(char const* text)
{
    return VEXUnicodeString(text, std::strlen(text));
}

} // namespace

TEST(NodeSettings, Defaults)
{
    NodeSettings s;
    // The list holds addresses, so the loop reads the object's own strings. A text field added to
    // the settings is covered here only once it is listed.
    for (std::string const* text : {&s.identifier, &s.publicAddress, &s.hostname, &s.privateIp, &s.headers,
                                    &s.proxyUrl, &s.podId, &s.casUser, &s.tenant, &s.certificate, &s.privateKey,
                                    &s.socketRange, &s.webSocketRange})
        EXPECT_TRUE(text->empty());
    EXPECT_FALSE(s.GetCallback());
    EXPECT_EQ(s.shmSeed, 0u);
    EXPECT_FALSE(s.onlyLocal || s.containerized || s.directConnection || s.limitToCASUser || s.limitToTenant);
    EXPECT_TRUE(s.canDisconnectFromHypervisor);
    for (bool selected : s.connectionTypes)
        EXPECT_FALSE(selected);
    // Addresses are compared because all these strings are empty: comparing values would pass even
    // if a getter returned the wrong field.
    EXPECT_EQ(&s.GetProxy(), &s.proxyUrl);
    EXPECT_EQ(&s.GetTenant(), &s.tenant);
    EXPECT_EQ(&s.GetHeaders(), &s.headers);
}

TEST(NodeSettings, TextSettersBothForms)
{
    using Unicode = NodeSettings& (NodeSettings::*)(VEXUnicodeString const&);
    using Utf8 = NodeSettings& (NodeSettings::*)(char const*);
    // A row ties both overloads of one setter to the field they must fill. The two aliases spell
    // out the signature, which is how the compiler knows which overload's address is meant.
    struct Case {
        Unicode unicodeSetter;
        Utf8 utf8Setter;
        std::string NodeSettings::*field;
    } const cases[] = {
        {&NodeSettings::SetIdentifier, &NodeSettings::SetIdentifier, &NodeSettings::identifier},
        {&NodeSettings::SetPublicAddress, &NodeSettings::SetPublicAddress, &NodeSettings::publicAddress},
        {&NodeSettings::SetHostname, &NodeSettings::SetHostname, &NodeSettings::hostname},
        {&NodeSettings::SetPrivateIp, &NodeSettings::SetPrivateIp, &NodeSettings::privateIp},
        {&NodeSettings::SetSocketRange, &NodeSettings::SetSocketRange, &NodeSettings::socketRange},
        {&NodeSettings::SetWebSocketRange, &NodeSettings::SetWebSocketRange, &NodeSettings::webSocketRange},
        {&NodeSettings::SetCertificate, &NodeSettings::SetCertificate, &NodeSettings::certificate},
        {&NodeSettings::SetPrivateKey, &NodeSettings::SetPrivateKey, &NodeSettings::privateKey},
        {&NodeSettings::SetProxyUrl, &NodeSettings::SetProxyUrl, &NodeSettings::proxyUrl},
        {&NodeSettings::SetPodId, &NodeSettings::SetPodId, &NodeSettings::podId},
    };
    for (Case const& c : cases) {
        NodeSettings s;
        // Comparing the address of the result with the object proves that the setter returns the
        // object itself and not a copy, which chaining depends on.
        EXPECT_EQ(&(s.*c.unicodeSetter)(unicode("h\xC3\xA9-1")), &s);
        EXPECT_EQ(s.*c.field, "h\xC3\xA9-1");
        EXPECT_EQ(&(s.*c.utf8Setter)("x:1"), &s);
        EXPECT_EQ(s.*c.field, "x:1");
        (s.*c.utf8Setter)(nullptr);
        // The field held "x:1" just before, so an empty string shows that null clears the value
        // and is not ignored.
        EXPECT_EQ(s.*c.field, "");
    }
}

TEST(NodeSettings, FlagsAndNumbers)
{
    NodeSettings s;
    s.SetOnlyLocal().SetContainerized().SetDirectConnection().SetShmSeed(77).SetCanDisconnectFromHypervisor(false);
    EXPECT_TRUE(s.onlyLocal && s.containerized && s.directConnection);
    EXPECT_EQ(s.shmSeed, 77u);
    EXPECT_FALSE(s.canDisconnectFromHypervisor);
    // The default is true, so the flag is first turned off and then back on to see both values
    // take effect.
    s.SetCanDisconnectFromHypervisor(true);
    EXPECT_TRUE(s.canDisconnectFromHypervisor);
}

TEST(NodeSettings, PortIsARangeOfOne)
{
    NodeSettings a, b;
    // A port is stored as decimal text in the range field: 4000 becomes "4000", the same as giving
    // that range directly, and -1 becomes "-1".
    a.SetSocketPort(4000).SetWebSocketPort(-1);
    b.SetSocketRange("4000");
    EXPECT_EQ(a.socketRange, b.socketRange);
    EXPECT_EQ(a.webSocketRange, "-1");
}

TEST(NodeSettings, ConnectionTypes)
{
    // Writes one digit per slot in array order, so "0010" means that the third slot alone is on.
    auto selected = [](NodeSettings const& s) {
        std::string out;
        for (bool on : s.connectionTypes)
            out += on ? '1' : '0';
        return out;
    };
    NodeSettings s;
    s.AddConnectionType(ConnectionType::InProcess).SetConnectionType(ConnectionType::Socket);
    // Setting a type clears the earlier selection first, so the InProcess added just before is
    // gone.
    EXPECT_EQ(selected(s), "0010");
    s.AddConnectionType(ConnectionType::WebSocket);
    EXPECT_EQ(selected(s), "0011");
    // None stands for no slot: adding it changes nothing, while setting it leaves the selection
    // empty.
    s.AddConnectionType(ConnectionType::None);
    EXPECT_EQ(selected(s), "0011");
    s.SetConnectionType(ConnectionType::None);
    EXPECT_EQ(selected(s), "0000");
}

TEST(NodeSettings, Headers)
{
    NodeSettings s;
    s.SetAuthorizationHeader("x").AddWebsocketHeader("A", "b").AddWebsocketHeader(unicode("A"), unicode("b"));
    // Each call appends a complete line ending in "\r\n". A repeated name is neither merged nor
    // replaced, hence "A: b" twice.
    EXPECT_EQ(s.GetHeaders(), "Authorization: x\r\nA: b\r\nA: b\r\n");
}

TEST(NodeSettings, HeadersWithLineBreaksRefused)
{
    NodeSettings s;
    s.AddWebsocketHeader("X-Ok", "1");
    // A line break inside a name or value would end the header early and turn the rest into a
    // header of its own, so the whole call is dropped. The chain covers "\r\n", a lone "\n" and a
    // lone "\r", in names and values; the header added before stays.
    s.SetAuthorizationHeader("x\r\nHost: evil")
        .SetAuthorizationHeader(unicode("x\nHost: evil"))
        .AddWebsocketHeader("X-A\r\nHost", "evil")
        .AddWebsocketHeader("X-B", "1\r")
        .AddWebsocketHeader(unicode("X-C"), unicode("\n"));
    EXPECT_EQ(s.GetHeaders(), "X-Ok: 1\r\n");
}

TEST(NodeSettings, TenantNormalisedOnlyBySetTenant)
{
    struct Case {
        char const* text;
        // SetTenant keeps what precedes the first '-' and upper-cases ASCII letters:
        // "a\xC3\xA9z9-q-r" gives "A\xC3\xA9Z9", with the two bytes of the accented letter
        // untouched, and "-x" gives an empty tenant.
        char const* tenant;
    } const cases[] = {{"abc-def", "ABC"}, {"abc", "ABC"}, {"", ""}, {"-x", ""}, {"a\xC3\xA9z9-q-r", "A\xC3\xA9Z9"}};
    for (Case const& c : cases) {
        NodeSettings s;
        s.SetTenant(c.text);
        EXPECT_EQ(s.GetTenant(), c.tenant) << c.text;
        EXPECT_FALSE(s.limitToTenant);
        s.SetTenant(unicode(c.text));
        EXPECT_EQ(s.GetTenant(), c.tenant) << c.text;

        NodeSettings limited;
        limited.SetLimitToTenant(c.text);
        // The limiting setter stores the text exactly as given, so "abc-def" stays whole.
        EXPECT_EQ(limited.GetTenant(), c.text);
        EXPECT_TRUE(limited.limitToTenant);
    }
    NodeSettings first;
    // Limiting to the first tenant raises the flag and leaves the stored tenant "T" alone.
    first.SetTenant("t-1").SetLimitToFirstTenant();
    EXPECT_EQ(first.GetTenant(), "T");
    EXPECT_TRUE(first.limitToTenant);
}

TEST(NodeSettings, CasUser)
{
    NodeSettings s;
    // Limiting to the first user sets the flag without a name; naming a user afterwards fills the
    // field.
    s.SetLimitToFirstCASUser();
    EXPECT_TRUE(s.limitToCASUser);
    EXPECT_EQ(s.casUser, "");
    s.SetLimitToCASUser(unicode("Jane"));
    EXPECT_EQ(s.casUser, "Jane");
    s.SetLimitToCASUser("joe");
    EXPECT_EQ(s.casUser, "joe");
}

TEST(NodeSettings, CopiesAreWhole)
{
    int calls = 0;
    NodeSettings original;
    original.SetIdentifier("n1").SetProxyUrl("PROXY p:1").AddWebsocketHeader("A", "b").SetShmSeed(5);
    original.AddConnectionType(ConnectionType::SharedMemory).SetLimitToTenant("abc-d");
    // The lambda captures the counter by reference, so copies of the callback count into the same
    // variable.
    original.SetProxyAuthenticationCallback([&calls](StringView const& scheme) {
        ++calls;
        return "answer to " + scheme.ToString();
    });
    NodeSettings copy(original);
    // These changes come after the copy was made; if the two objects shared any of this state, the
    // expectations below would see the new values.
    original.SetIdentifier("n2").AddWebsocketHeader("C", "d").SetConnectionType(ConnectionType::Socket);
    original.SetCallback(nullptr);

    EXPECT_EQ(copy.identifier, "n1");
    EXPECT_EQ(copy.GetProxy(), "PROXY p:1");
    EXPECT_EQ(copy.GetHeaders(), "A: b\r\n");
    EXPECT_EQ(copy.shmSeed, 5u);
    // Slot 1 is SharedMemory, chosen before the copy; slot 2 is Socket, chosen on the original
    // after it.
    EXPECT_TRUE(copy.connectionTypes[1]);
    EXPECT_FALSE(copy.connectionTypes[2]);
    EXPECT_EQ(copy.GetTenant(), "abc-d");
    EXPECT_TRUE(copy.limitToTenant);
    ASSERT_TRUE(copy.GetCallback());
    EXPECT_FALSE(original.GetCallback());
    EXPECT_EQ(copy.GetCallback()("Basic"), "answer to Basic");
    EXPECT_EQ(calls, 1);

    NodeSettings assigned;
    assigned = copy;
    EXPECT_EQ(assigned.identifier, "n1");
    EXPECT_EQ(assigned.GetCallback()("x"), "answer to x");
}
