/*
 * Checks how connection addresses are parsed from text, printed back and written as JSON, and how
 * listeners describe themselves in the same forms. Tables pair an input or a record with the exact
 * strings expected, including the limits of each number type. The last loop joins the two halves:
 * what a listener prints is parsed again and must print the same.
 */
#include "ZOKUrlInfos.h"

#include "ZOKJOStream.h"

#include <gtest/gtest.h>

#include <string>

using ZOK::UrlInfos;

namespace {

std::string json(UrlInfos const& url)
{
    JSON::JOStream out;
    url.Serialize(out);
    return out.ToString();
}

// Takes the records passed by their own type, since an exact match wins over the conversion to
// UrlInfos. It also serves the connector records.
template <typename T>
std::string json(T const& infos)
{
    JSON::JOStream out;
    infos.Serialize(out);
    return out.ToString();
}

} // namespace

// Every accepted form: its type, what it prints back and its JSON form.
TEST(UrlInfos, ParsesAndPrintsEveryForm)
{
    struct Case {
        char const* text;
        int type;
        char const* printed;
        char const* json;
    };
    // Reading a number stops at the first character that is not a digit, so "12x" gives 12,
    // "0080x" gives 80 and "a:1:2" gives port 1. An empty host stays empty in the JSON but is
    // printed as localhost. The JSON of a zok+ctx address leaves out its number, and ssl appears
    // there only when it is true.
    const Case cases[] = {
        {"zok+ctx://7", 0, "zok+ctx://7", R"({"type":0})"},
        {"zok+ctx://-3", 0, "zok+ctx://-3", R"({"type":0})"},
        {"zok+ctx://2147483647", 0, "zok+ctx://2147483647", R"({"type":0})"},
        {"zok+ctx://-2147483648", 0, "zok+ctx://-2147483648", R"({"type":0})"},
        {"zok+ctx://12x", 0, "zok+ctx://12", R"({"type":0})"},
        {"zok+shm://4294967295", 1, "zok+shm://4294967295", R"({"shm":4294967295,"type":1})"},
        {"zok+shm://12abc", 1, "zok+shm://12", R"({"shm":12,"type":1})"},
        {"zok+shm://0", 1, "zok+shm://0", R"({"shm":0,"type":1})"},
        {"zok+ssl://host:443", 2, "zok+ssl://host:443", R"({"ip":"host","port":443,"ssl":true,"type":2})"},
        {"zok+ssl://:443", 2, "zok+ssl://localhost:443", R"({"ip":"","port":443,"ssl":true,"type":2})"},
        {"ws://a", 3, "ws://a", R"({"type":3,"url":"ws://a"})"},
        {"wss://a/b?c", 3, "wss://a/b?c", R"({"type":3,"url":"wss://a/b?c"})"},
        {"ws://", 3, "ws://", R"({"type":3,"url":"ws://"})"},
        {"example:80", 2, "example:80", R"({"ip":"example","port":80,"type":2})"},
        {":80", 2, "localhost:80", R"({"ip":"","port":80,"type":2})"},
        {"host:0080x", 2, "host:80", R"({"ip":"host","port":80,"type":2})"},
        {"host:65535", 2, "host:65535", R"({"ip":"host","port":65535,"type":2})"},
        {"host:0", 2, "host:0", R"({"ip":"host","port":0,"type":2})"},
        {"a:1:2", 2, "a:1", R"({"ip":"a","port":1,"type":2})"}, // split at the first colon
        {"\xC3\xA9t\xC3\xA9:5", 2, "\xC3\xA9t\xC3\xA9:5", "{\"ip\":\"\xC3\xA9t\xC3\xA9\",\"port\":5,\"type\":2}"},
    };
    for (auto const& c : cases) {
        auto url = UrlInfos::Parse(c.text);
        ASSERT_NE(url, nullptr) << c.text;
        EXPECT_EQ(url->GetType(), c.type) << c.text;
        EXPECT_EQ(url->GetUrl(), c.printed) << c.text;
        EXPECT_EQ(json(*url), c.json) << c.text;
    }
}

TEST(UrlInfos, RefusesWhatIsNoUrl)
{
    char const* const refused[] = {
        "", "zok+", "zok+ctx://", "zok+ctx://x", "zok+ctx://+1", "zok+ctx://2147483648", "zok+shm://",
        "zok+shm://-1", "zok+shm://4294967296", "zok+tcp://host:1", "zok+ssl://host", "zok+ssl://host:",
        "zok+ssl:/", "zok+ct", "ws:/", "Ws://a", "WSS://a", "host", "host:", "host:65536", "host:x1", "host:-1", "::1:80",
        // Control characters and spaces anywhere.
        "host :80", "host:80 ", " host:80", "ws://a b", "ws://a\r\nX: 1", "zok+ctx://7\n", "zok+shm://1\t",
        "zok+ssl://h\x01:1", "host:80\x7F",
    };
    for (char const* text : refused)
        EXPECT_EQ(UrlInfos::Parse(text), nullptr) << "'" << text << "'";
    // The length of 9 keeps the zero byte and the x after it in the string. Built without a
    // length, it would end at "host:80" and be accepted.
    EXPECT_EQ(UrlInfos::Parse(std::string("host:80\0x", 9)), nullptr);
}

TEST(UrlInfos, HostAndPort)
{
    // Filled with values that differ from the defaults, so the checks after the two failed calls
    // can tell that out was left untouched.
    ZOK::SocketUrlInfos out("kept", 1, true);
    EXPECT_FALSE(ZOK::ParseSocketHostNPortInfos("nocolon", out));
    EXPECT_FALSE(ZOK::ParseSocketHostNPortInfos("a b:1", out));
    EXPECT_EQ(out.ip, "kept");
    EXPECT_EQ(out.port, 1);
    EXPECT_TRUE(out.ssl);
    ASSERT_TRUE(ZOK::ParseSocketHostNPortInfos("10.0.0.1:5000", out));
    EXPECT_EQ(out.ip, "10.0.0.1");
    EXPECT_EQ(out.port, 5000);
    // Success replaces the whole record: the plain host:port form turns ssl off although it was on
    // before.
    EXPECT_FALSE(out.ssl);
}

TEST(UrlInfos, RecordsPrintAndSerialize)
{
    ZOK::SocketUrlInfos socket;
    EXPECT_EQ(socket.port, -1);
    // The port that was not set is printed as it stands, and the empty host becomes localhost.
    EXPECT_EQ(socket.GetUrl(), "localhost:-1");
    EXPECT_EQ(ZOK::CtxUrlInfos(-5).GetUrl(), "zok+ctx://-5");
    EXPECT_EQ(ZOK::WebUrlInfos().GetUrl(), "");
    EXPECT_EQ(json(ZOK::WebUrlInfos()), R"({"type":3})");
    EXPECT_EQ(json(ZOK::SocketUrlInfos("h", 9, false)), R"({"ip":"h","port":9,"type":2})");
}

TEST(ConnectorInfos, PrintAndSerialize)
{
    struct Case {
        std::string json;
        std::string url;
        char const* wantJson;
        char const* wantUrl;
    };
    // Sets the fields by name, so the table below can build each web record in one expression,
    // once for its JSON and once for its address.
    auto web = [](int port, bool ssl, std::string url, bool noSelf) {
        ZOK::WebConnectorInfos w;
        w.port = port;
        w.ssl = ssl;
        w.url = std::move(url);
        w.noSelfConnect = noSelf;
        return w;
    };
    ZOK::CtxConnectorInfos ctx{42};
    // Above 2147483647, so the number would come out negative if it passed through a signed 32-bit
    // type.
    ZOK::ShmConnectorInfos shm{3000000000u};
    ZOK::SocketConnectorInfos plain{5000, false}, tls{5001, true};
    // A web record with port -1 leaves both port and ssl out of its JSON, yet ssl still chooses
    // between ws and wss in the address. A url that is set replaces the one built from the port.
    // noSelfConnect is written only when true, while a socket connector writes ssl even when it is
    // false.
    const Case cases[] = {
        {json(ctx), ctx.GetUrl(), R"({"type":0})", "zok+ctx://42"},
        {json(shm), shm.GetUrl(), R"({"shm":3000000000,"type":1})", "zok+shm://3000000000"},
        {json(plain), plain.GetUrl(), R"({"port":5000,"ssl":false,"type":2})", "localhost:5000"},
        {json(tls), tls.GetUrl(), R"({"port":5001,"ssl":true,"type":2})", "zok+ssl://localhost:5001"},
        {json(web(-1, false, "", false)), web(-1, false, "", false).GetUrl(), R"({"type":3})", "ws://localhost:-1"},
        {json(web(-1, true, "", true)), web(-1, true, "", true).GetUrl(), R"({"noSelfConnect":true,"type":3})",
         "wss://localhost:-1"},
        {json(web(8080, false, "", false)), web(8080, false, "", false).GetUrl(),
         R"({"port":8080,"ssl":false,"type":3})", "ws://localhost:8080"},
        {json(web(8443, true, "wss://pub/x", true)), web(8443, true, "wss://pub/x", true).GetUrl(),
         R"({"noSelfConnect":true,"port":8443,"ssl":true,"type":3,"url":"wss://pub/x"})", "wss://pub/x"},
        {json(web(-1, false, "ws://pub", false)), web(-1, false, "ws://pub", false).GetUrl(),
         R"({"type":3,"url":"ws://pub"})", "ws://pub"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.json, c.wantJson);
        EXPECT_EQ(c.url, c.wantUrl);
    }

    // What a listener prints, a peer parses back to the same place.
    for (std::string url : {ctx.GetUrl(), shm.GetUrl(), plain.GetUrl(), tls.GetUrl(), web(8080, true, "", 0).GetUrl()}) {
        auto parsed = UrlInfos::Parse(url);
        ASSERT_NE(parsed, nullptr) << url;
        EXPECT_EQ(parsed->GetUrl(), url);
    }
}
