/*
 * Drives HttpClient over real sockets and checks what was sent by reading the request text that
 * the server's echo paths return. One loopback server serves all the fixture's tests, while URL
 * encoding needs none and the certificate test starts its own. The forms with a time limit return
 * zero or an error code, and the short ones return a bool. Cookies live in a store shared by the
 * whole process, so what one test stores can be seen by those that run after it.
 */
#include "ZOKHttpClient.h"
#include "VEXHttpClient.h"
#include "ZOKMessage.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using ZOK::HttpClient;
using ZOK::toStd;
using ZOK::toString;

namespace {

// GoogleTest creates a new fixture object for each test, so the server is held in a static pointer
// that lasts from the first test to the last.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ZOK::test::HttpTestServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure in SetUp skips the test body, so no request is made to port 0 when the
    // server is down.
    void SetUp() override { ASSERT_NE(server_->Port(), 0) << "the loopback HTTP server did not start"; }

    static VEXUnicodeString Url(std::string const& path) { return toString(server_->Url(path)); }
    static std::string StdUrl(std::string const& path) { return server_->Url(path); }

    static ZOK::test::HttpTestServer* server_;
};

// The static member needs this definition outside the class; it stays null until the suite is set
// up.
ZOK::test::HttpTestServer* HttpClientTest::server_ = nullptr;

std::string refusedUrl(ZOK::test::RefusingPort const& port)
{
    return "http://127.0.0.1:" + std::to_string(port.Port()) + "/echo";
}

// Searches the converted bytes, so expected parts with accents have to be written as UTF-8.
bool contains(VEXUnicodeString const& text, std::string const& part)
{
    return toStd(text).find(part) != std::string::npos;
}

} // namespace

TEST(HttpClientEncode, PercentEncoding)
{
    // Letters, digits and "-._~" stay; each other byte becomes a percent sign and two upper-case
    // hex digits. Encoding goes by byte, not by character, so the two-byte accented letter gives
    // "%C3%A9". A space becomes "%20", not a plus sign.
    struct Case {
        char const* in;
        char const* out;
    };
    const Case cases[] = {
        {"a b&=/\xC3\xA9", "a%20b%26%3D%2F%C3%A9"},
        {"-._~", "-._~"},
        {"", ""},
        {"%", "%25"},
        {"AZaz09", "AZaz09"},
        {"?\x01\x7F+", "%3F%01%7F%2B"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(HttpClient::EncodeURI(std::string(c.in)), c.out) << c.in;
        EXPECT_EQ(toStd(HttpClient::EncodeURI(toString(std::string(c.in)))), c.out) << c.in;
    }
    // The length is given because a C string would end at the zero byte; the table above cannot
    // hold such a case for the same reason.
    EXPECT_EQ(HttpClient::EncodeURI(std::string("a\0b", 3)), "a%00b");
}

TEST_F(HttpClientTest, GetBufferFormHandsOverTheBody)
{
    HttpClient client;
    char* body = nullptr;
    unsigned long length = 0;
    std::string url = StdUrl("/echo/buffer");
    ASSERT_EQ(client.Get(url.c_str(), body, length, 5000), 0);
    // Get allocates the body and the caller must release it with delete[]. Taking ownership before
    // the next assertion frees it even if that assertion leaves the test.
    std::unique_ptr<char[]> owned(body);
    ASSERT_NE(body, nullptr);
    // Built from the returned length, so the check does not rely on a terminating zero.
    std::string text(body, length);
    EXPECT_EQ(text.rfind("GET /echo/buffer\n", 0), 0u) << text;

    // A failed request hands over what there is: nothing here.
    ZOK::test::RefusingPort refused;
    // A non-null start value proves that a failed Get really writes null. The length likewise
    // still holds the size of the first body until it is set to 0. The pointer is never
    // dereferenced.
    char* none = reinterpret_cast<char*>(1);
    EXPECT_EQ(client.Get(refusedUrl(refused).c_str(), none, length, 5000), VEXHttpClient::kErrorConnect);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(HttpClientTest, TextFormsAndFailuresLeaveTheResponse)
{
    HttpClient client;
    VEXUnicodeString response;
    EXPECT_TRUE(client.Get(Url("/echo/text"), response));
    EXPECT_TRUE(contains(response, "GET /echo/text\n"));

    // Any HTTP status is a response; the caller reads the status from the header.
    EXPECT_EQ(client.Get(Url("/status?code=404"), response, 5000), 0);
    EXPECT_EQ(toStd(response), "status 404");

    ZOK::test::RefusingPort refused;
    // Unlike the buffer form, which resets its outputs, the text forms leave the response alone
    // when no answer arrives. Callers must therefore look at the result, as old text may still be
    // there.
    VEXUnicodeString kept = toString(std::string("kept"));
    response = kept;
    EXPECT_NE(client.Get(toString(refusedUrl(refused)), response, 5000), 0);
    EXPECT_EQ(response, kept);
    EXPECT_NE(client.Delete(toString(refusedUrl(refused)), response, 5000), 0);
    EXPECT_EQ(response, kept);
    EXPECT_NE(client.Post(toString(refusedUrl(refused)), response, 5000), 0);
    EXPECT_EQ(response, kept);
}

TEST_F(HttpClientTest, RefusesUrlsThatAreNotPlainHttp)
{
    HttpClient client;
    VEXUnicodeString response = toString(std::string("kept"));
    std::string const port = std::to_string(server_->Port());
    // The first two URLs point to a path the running server would answer, so the error can only
    // come from the check of the URL: a space, or a line break that would smuggle in a header. The
    // explicit std::string is needed because all elements must have one type for the list to be
    // deduced.
    for (std::string url : {"http://127.0.0.1:" + port + "/echo a", "http://127.0.0.1:" + port + "/echo\r\nX: 1",
                            std::string("file:///etc/hostname"), std::string("gopher://127.0.0.1:") + port + "/"}) {
        EXPECT_EQ(client.Get(toString(url), response, 5000), VEXHttpClient::kErrorUrl) << url;
        EXPECT_EQ(toStd(response), "kept") << url;
    }
}

TEST_F(HttpClientTest, PostSendsTheBodyWithItsEncoding)
{
    struct Case {
        ZOK::HttpEncodingType type;
        char const* contentType;
    };
    // Types 0, 1 and 2 choose the content type; an unknown value such as 7 falls back to the form
    // encoding.
    const Case cases[] = {
        {0, "application/x-www-form-urlencoded"},
        {1, "text/plain; charset=utf-8"},
        {2, "application/json"},
        {7, "application/x-www-form-urlencoded"},
    };
    HttpClient client;
    // Eight bytes in UTF-8: six for "a=1&b=" and two for the accented letter. The Content-Length
    // check below would see 7 if characters were counted instead.
    VEXUnicodeString body = toString(std::string("a=1&b=\xC3\xA9"));
    for (auto const& c : cases) {
        // Declared inside the loop so that text from the previous case cannot satisfy a check.
        VEXUnicodeString response;
        ASSERT_EQ(client.Post(Url("/echo/post"), body, c.type, response, 5000), 0);
        EXPECT_TRUE(contains(response, "POST /echo/post\n")) << toStd(response);
        EXPECT_TRUE(contains(response, std::string("Content-Type: ") + c.contentType + "\n")) << c.type;
        EXPECT_TRUE(contains(response, "Content-Length: 8\n")) << toStd(response);
        // The blank line marks the end of the echoed headers, so this match proves the text
        // arrived as the body.
        EXPECT_TRUE(contains(response, "\n\na=1&b=\xC3\xA9")) << toStd(response);
    }

    // The short forms: an empty body sent as a form.
    VEXUnicodeString response;
    ASSERT_TRUE(client.Post(Url("/echo/empty"), response));
    EXPECT_TRUE(contains(response, "POST /echo/empty\n"));
    EXPECT_TRUE(contains(response, "Content-Type: application/x-www-form-urlencoded\n"));
    EXPECT_TRUE(contains(response, "Content-Length: 0\n"));
    ASSERT_EQ(client.Post(Url("/echo/empty2"), response, 5000), 0);
    EXPECT_TRUE(contains(response, "Content-Length: 0\n"));
    ASSERT_TRUE(client.Post(Url("/echo/json"), body, 2, response));
    EXPECT_TRUE(contains(response, "Content-Type: application/json\n"));
}

// Both forms are checked by the method name in the echo, since a request sent with another verb
// would also get an answer.
TEST_F(HttpClientTest, Delete)
{
    HttpClient client;
    VEXUnicodeString response;
    ASSERT_TRUE(client.Delete(Url("/echo/item/7"), response));
    EXPECT_TRUE(contains(response, "DELETE /echo/item/7\n")) << toStd(response);
    ASSERT_EQ(client.Delete(Url("/echo/item/8"), response, 5000), 0);
    EXPECT_TRUE(contains(response, "DELETE /echo/item/8\n"));
}

TEST_F(HttpClientTest, ExtraHeadersGoWithTheNextRequestOnly)
{
    HttpClient client;
    // Calls add up until the next request, and one call may carry several lines, each ended by CR
    // LF. The string and platform-string forms feed the same request.
    EXPECT_TRUE(client.AddRequestHeaders(std::string("QM-Service-Name: svc\r\n")));
    EXPECT_TRUE(client.AddRequestHeaders(toString(std::string("QM-Service-Secret: s3\r\nX-Two: 2\r\n"))));
    VEXUnicodeString response;
    ASSERT_TRUE(client.Get(Url("/echo/h"), response));
    EXPECT_TRUE(contains(response, "QM-Service-Name: svc\n")) << toStd(response);
    EXPECT_TRUE(contains(response, "QM-Service-Secret: s3\n"));
    EXPECT_TRUE(contains(response, "X-Two: 2\n"));

    // The headers are used up by one request; a secret meant for one service must not travel on to
    // the next URL.
    ASSERT_TRUE(client.Get(Url("/echo/h2"), response));
    EXPECT_FALSE(contains(response, "QM-Service-Name"));

    // A line break inside a header would add a header of the sender's choosing.
    std::string const refused[] = {"X-A: 1\nX-B: 2\r\n", "X-A: 1\rX-B: 2\r\n", "NoColon\r\n", ": empty\r\n", "",
                                   "X A: 1\r\n", std::string("X-A: a\0b\r\n", 11)};
    for (auto const& bad : refused)
        EXPECT_FALSE(client.AddRequestHeaders(bad)) << bad;
    // A refused text must be dropped whole: although "X-A: 1" would be valid alone, neither it nor
    // the line after it may be sent.
    ASSERT_TRUE(client.Post(Url("/echo/h3"), response));
    EXPECT_FALSE(contains(response, "X-A"));
    EXPECT_FALSE(contains(response, "X-B"));
}

TEST_F(HttpClientTest, ResponseHeaderOfARedirectNotFollowed)
{
    HttpClient client;
    VEXUnicodeString header = toString(std::string("before"));
    std::string stdHeader = "before";
    // With no header to give, the two forms differ: the platform string keeps its old text, while
    // the std::string is emptied.
    EXPECT_FALSE(client.GetResponseHeader(header)); // no request yet
    EXPECT_EQ(toStd(header), "before");
    EXPECT_FALSE(client.GetResponseHeader(stdHeader));
    EXPECT_EQ(stdHeader, "");

    VEXUnicodeString response;
    // The target is percent-encoded to stay one query value and decodes to
    // "/echo?ticket=ST-1-cas". The client stops at the 302, which lets the caller read the ticket
    // from the Location header.
    ASSERT_TRUE(client.Get(Url("/redirect?to=/echo%3Fticket%3DST-1-cas"), response));
    ASSERT_TRUE(client.GetResponseHeader(header));
    std::string text = toStd(header);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("HTTP/1.1 302", 0), 0u) << text;
    // The line breaks on both sides make sure a complete header line is matched, not part of a
    // longer one.
    EXPECT_NE(text.find("\r\nLocation: /echo?ticket=ST-1-cas\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nSet-Cookie: redirected=yes; Path=/\r\n"), std::string::npos) << text;
    ASSERT_TRUE(client.GetResponseHeader(stdHeader));
    EXPECT_EQ(stdHeader, text);
}

TEST_F(HttpClientTest, TimeLimits)
{
    HttpClient client;
    VEXUnicodeString response = toString(std::string("kept"));
    // The server waits 5000 ms and the limit is 200 ms, a gap wide enough that a slow machine does
    // not change the outcome. Each verb is tried, as each must pass its limit on.
    EXPECT_EQ(client.Get(Url("/delay?ms=5000"), response, 200), VEXHttpClient::kErrorTimeout);
    EXPECT_EQ(toStd(response), "kept");
    EXPECT_EQ(client.Post(Url("/delay?ms=5000"), response, 200), VEXHttpClient::kErrorTimeout);
    EXPECT_EQ(client.Delete(Url("/delay?ms=5000"), response, 200), VEXHttpClient::kErrorTimeout);
    // The short forms allow a minute.
    ASSERT_TRUE(client.Get(Url("/delay?ms=300"), response));
    EXPECT_EQ(toStd(response), "late");
}

TEST_F(HttpClientTest, CookiesAreKeptForTheWholeProcess)
{
    std::string const base = StdUrl("/");
    {
        // The inner block destroys this client before the store is read, so the cookie cannot be
        // living in the client itself.
        HttpClient first;
        VEXUnicodeString response;
        ASSERT_TRUE(first.Get(Url("/setcookie?name=CASTGC&value=TGT-1-cas"), response));
    }
    // A later client, and the static store, see what an earlier one received.
    std::string cookie;
    EXPECT_TRUE(HttpClient::GetCookie(base, "CASTGC", cookie));
    // The result is the name=value pair, not the bare value.
    EXPECT_EQ(cookie, "CASTGC=TGT-1-cas");
    VEXUnicodeString vexCookie;
    EXPECT_TRUE(HttpClient::GetCookie(toString(StdUrl("/echo")), toString(std::string("CASTGC")), vexCookie));
    EXPECT_EQ(toStd(vexCookie), "CASTGC=TGT-1-cas");

    HttpClient second;
    VEXUnicodeString response;
    ASSERT_TRUE(second.Get(Url("/echo/c"), response));
    EXPECT_TRUE(contains(response, "CASTGC=TGT-1-cas")) << toStd(response);

    // Stored by hand, then sent by the client.
    EXPECT_TRUE(HttpClient::SetCookie(base, "manual", "m-1"));
    // Stored for the root path, the cookie also applies to any path below it.
    EXPECT_TRUE(HttpClient::GetCookie(StdUrl("/any/path"), "manual", cookie));
    EXPECT_EQ(cookie, "manual=m-1");
    ASSERT_TRUE(second.Get(Url("/echo/c2"), response));
    EXPECT_TRUE(contains(response, "manual=m-1")) << toStd(response);

    // Another host keeps its own cookies.
    cookie = "unchanged";
    EXPECT_FALSE(HttpClient::GetCookie(std::string("http://localhost.invalid/"), "manual", cookie));
    EXPECT_EQ(cookie, "unchanged");
}

TEST_F(HttpClientTest, CookieRefusals)
{
    std::string const base = StdUrl("/");
    // An empty value is refused outright, and the lookup that follows confirms that nothing was
    // stored under the name.
    EXPECT_FALSE(HttpClient::SetCookie(base, "CASTGC_empty", ""));
    std::string cookie = "unchanged";
    EXPECT_FALSE(HttpClient::GetCookie(base, "CASTGC_empty", cookie));
    EXPECT_EQ(cookie, "unchanged");
    EXPECT_FALSE(HttpClient::SetCookie(base, "", "v"));
    EXPECT_FALSE(HttpClient::GetCookie(base, "", cookie));
    // Control characters such as tab and line feed are refused in a value.
    EXPECT_FALSE(HttpClient::SetCookie(base, "bad", "a\tb\nc"));
    EXPECT_FALSE(HttpClient::SetCookie(std::string("no url"), "n", "v"));

    // The platform-string form is replaced whatever the result.
    VEXUnicodeString vexCookie = toString(std::string("old"));
    EXPECT_FALSE(HttpClient::GetCookie(toString(base), toString(std::string("absent")), vexCookie));
    EXPECT_TRUE(vexCookie.IsEmpty());
}

TEST(HttpClientTls, CertificatesAreChecked)
{
    ZOK::test::TestCertificates certificates;
    std::string error;
    ASSERT_TRUE(certificates.Generate(&error)) << error;
    // The server presents a certificate the client has no reason to trust. It does listen, so the
    // error expected below comes from the certificate check and not from a failed connection.
    ZOK::test::HttpTestServer server(certificates.strangerCert, certificates.strangerKey);
    ASSERT_NE(server.Port(), 0);
    HttpClient client;
    VEXUnicodeString response;
    // A certificate that no trusted authority signed is refused.
    EXPECT_EQ(client.Get(toString(server.Url("/echo")), response, 5000), VEXHttpClient::kErrorCertificate);
    // No part of the answer may reach the caller once the certificate is refused.
    EXPECT_TRUE(response.IsEmpty());
}
