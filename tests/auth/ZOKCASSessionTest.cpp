/*
 * Runs CASSession against local test servers and checks three things: the requests it sends, what
 * it takes from the answers, and what it leaves in the log. The fixture shares one HTTPS and one
 * plain HTTP server among its tests, and reading the HTTPS server's record also empties it, so a
 * test must clear the record before the flow it wants to observe. Where a special answer is
 * needed, the test scripts it for a path before the session asks. The header tests need no server,
 * as they call the static ExtractField directly.
 */
#include "ZOKCASSession.h"

#include "ZOKClock.h"

#include "ZOKHttpClient.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestLogEntries.h"

#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

using namespace ZOK;

namespace {

// The test CAS over HTTPS with the tests' own authority, and one over plain loopback HTTP.
class CASSessionTest : public ::testing::Test {
protected:
    // Runs once for all tests of the fixture, so the servers, like the process's cookie store,
    // carry state from one test to the next.
    static void SetUpTestSuite()
    {
        https_ = new test::SecureHttpTestServer();
        // Borrowed from https_, which is why the teardown deletes https_ and plain_ but not this
        // pointer.
        secure_ = https_->Get();
        plain_ = new test::HttpTestServer();
    }
    static void TearDownTestSuite()
    {
        delete https_;
        delete plain_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // servers without checking them again.
        ASSERT_TRUE(secure_);
        ASSERT_NE(plain_->Port(), 0);
        // Throws away the requests that earlier tests left in the record.
        secure_->Record(true);
    }

    // The record since the last call, serial numbers as "N".
    static std::vector<std::string> Requests()
    {
        // The tables cannot know the numbers the server hands out, so tgt=TT-12 is compared as
        // tgt=TT-N. The pattern is static because compiling a regex on each call would be
        // wasteful.
        static std::regex const serial("(LT|TGT|ST|TT)-[0-9]+");
        std::vector<std::string> out;
        for (std::string const& line : secure_->Record(true))
            out.push_back(std::regex_replace(line, serial, "$1-N"));
        return out;
    }
    static VEXUnicodeString Cas() { return toString(secure_->CasUrl()); }
    static std::string Url() { return secure_->CasUrl(); }

    static test::SecureHttpTestServer* https_;
    static test::HttpTestServer* secure_;
    static test::HttpTestServer* plain_;
};

test::SecureHttpTestServer* CASSessionTest::https_ = nullptr;
test::HttpTestServer* CASSessionTest::secure_ = nullptr;
test::HttpTestServer* CASSessionTest::plain_ = nullptr;

// Only adds the quotes and escapes nothing, so the text must not contain quotes itself.
std::string quoted(std::string const& text)
{
    return "\"" + text + "\"";
}

VEXUnicodeString u(std::string const& text)
{
    return toString(text);
}

// A transient token of alice's, from a login of her own.
std::string aliceToken(std::string const& casUrl)
{
    // No login is called explicitly: the session holds a name and a password and has to log in by
    // itself to obtain the ticket. An empty result means that this failed.
    CASSession alice(toString(casUrl), u("alice"), u("alice-pw"));
    std::string token;
    return alice.GetTransientTicket(std::string(), token) == S_OK ? token : std::string();
}

} // namespace

// Every request of every flow, as the server saw it, with the flow's trace events.
TEST_F(CASSessionTest, EveryFlowSendsItsRequestsAndEventsAsTheTableSays)
{
    // Holds characters with a meaning in a query. Unencoded, its "&b" would start a parameter of
    // its own; encoded it is "%26b" and stays part of the service value.
    std::string const kService = "https://app.example/x?a=1&b";
    std::string const kEncodedService = "https%3A%2F%2Fapp.example%2Fx%3Fa%3D1%26b";
    std::string const url = quoted(Url());
    // A session logged in before the case, for the flows that need one.
    std::unique_ptr<CASSession> logged;
    auto login = [&] {
        // Replaces the session of the previous case, so each case starts from a fresh login. The
        // result is not examined here, as a failed login shows in the flow that follows.
        logged = std::make_unique<CASSession>(Cas(), u("alice"), u("alice-pw"));
        std::string ticket;
        logged->LoginByPassword(std::string(), ticket);
    };
    struct Case {
        char const* name;
        // Runs before the log and the request record are started afresh, so what it causes does
        // not count in the comparison.
        std::function<void()> setup;
        std::function<Result()> flow;
        Result result;
        std::vector<std::string> requests;
        std::vector<std::string> events;
    };
    // Captured by reference: the setup of the transient case fills it just before the flow reads
    // it. It has to be declared before the table and outlive it.
    std::string token;
    std::vector<Case> const cases = {
        {"password login, no service",
         nullptr,
         [&] {
             CASSession s(Cas(), u("alice"), u("alice-pw"));
             std::string ticket;
             Result r = s.LoginByPassword(std::string(), ticket);
             // Folds the checks on cookie and ticket into the single Result; E_UNEXPECTED then
             // fails the comparison with the S_OK of the table.
             return r == S_OK && s.HasTGC() && ticket.empty() ? r : E_UNEXPECTED;
         },
         S_OK,
         {"GET /kf/login?action=get_auth_params", "POST /kf/login?lt=LT-N&username=alice&password=alice-pw"},
         {"zokCASSessionRequestByPasswordEvent(" + url + ", \"alice\", \"\")",
          "zokCASSessionResponseByPasswordEvent(0, 302)"}},
        {"password login with a service, values encoded",
         nullptr,
         [&] {
             CASSession s(Cas(), u("bob"), u("b&b=%pw #"));
             std::string ticket;
             Result r = s.LoginByPassword(kService, ticket);
             // rfind with position 0 can match only at the start, so this tests for the prefix
             // "ST-".
             return r == S_OK && ticket.rfind("ST-", 0) == 0 ? r : E_UNEXPECTED;
         },
         S_OK,
         {"GET /kf/login?action=get_auth_params",
          "POST /kf/login?lt=LT-N&username=bob&password=b%26b%3D%25pw%20%23&service=" + kEncodedService},
         {"zokCASSessionRequestByPasswordEvent(" + url + ", \"bob\", " + quoted(kService) + ")",
          "zokCASSessionResponseByPasswordEvent(0, 302)"}},
        {"cookie login for a ticket",
         login,
         [&] {
             std::string ticket;
             // The cookie identifies the user, so the request carries neither name nor password,
             // and the event shows "**" where a password login shows the name.
             return logged->GetServiceTicket(kService, ticket);
         },
         S_OK,
         {"GET /kf/login?service=" + kEncodedService + "&xrequestedwith=xmlhttprequest"},
         {"zokCASSessionRequestByCookieEvent(" + url + ", \"**\", " + quoted(kService) + ")",
          "zokCASSessionResponseByCookieEvent(0, 200)"}},
        {"transient ticket of a logged-in session",
         login,
         [&] {
             std::string ticket;
             // This request logs no CASSession event, hence the empty event list of the case.
             return logged->GetTransientTicket("svc", ticket);
         },
         S_OK,
         {"GET /kf/api/authenticated/cas/transient?service=svc"},
         {}},
        {"transient login with a service",
         [&] { token = aliceToken(Url()); },
         [&] {
             CASSession s(Cas(), u(token));
             std::string ticket;
             Result r = s.LoginByTransient("svc", ticket);
             return r == S_OK && s.HasTGC() && !ticket.empty() ? r : E_UNEXPECTED;
         },
         S_OK,
         {"GET /kf/api/login/cas/transient?tgt=TT-N&service=svc"},
         {"zokCASSessionRequestByTransientEvent(" + url + ", \"**\", \"svc\")",
          "zokCASSessionResponseByTransientEvent(0, 302)"}},
        {"secret login: both headers, then a transient login; four events in order",
         nullptr,
         [&] {
             // The constructor itself performs the login, so HasTGC is the sign of success. The
             // transient login runs inside the secret login, which puts its two events between the
             // secret's request and response events.
             CASSession s(Url(), "brannock-service", "s3cr3t-value", "svc-user", std::string());
             return s.HasTGC() ? S_OK : E_FAIL;
         },
         S_OK,
         {"GET /kf/api/v2/batch/ticket?identifier=svc-user name=brannock-service secret=s3cr3t-value",
          "GET /kf/api/login/cas/transient?tgt=TT-N"},
         {"zokCASSessionRequestBySecretEvent(" + url + ", \"**\", \"brannock-service/svc-user\")",
          "zokCASSessionRequestByTransientEvent(" + url + ", \"**\", \"\")",
          "zokCASSessionResponseByTransientEvent(0, 302)", "zokCASSessionResponseBySecretEvent(0, 200)"}},
        {"secret login with a wrong secret: no transient login",
         nullptr,
         [&] {
             // The server answers 401, so the record must end after one request.
             CASSession s(Url(), "brannock-service", "wrong", "svc-user", std::string());
             return s.HasTGC() ? S_OK : E_FAIL;
         },
         E_FAIL,
         {"GET /kf/api/v2/batch/ticket?identifier=svc-user name=brannock-service secret=wrong"},
         {"zokCASSessionRequestBySecretEvent(" + url + ", \"**\", \"brannock-service/svc-user\")",
          "zokCASSessionResponseBySecretEvent(0, 401)"}},
        {"logout", nullptr, [&] { return CASSession(Cas()).Logout(); }, S_OK, {"GET /kf/logout"}, {}},
    };
    for (Case const& c : cases) {
        if (c.setup)
            c.setup();
        // Both records start after the setup: the log is created here, and the call to Requests
        // below is made only to empty the server's record.
        test::RecordedLog log;
        Requests();
        Result const result = c.flow();
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(Requests(), c.requests) << c.name;
        std::vector<std::string> events;
        // The log can also hold entries of other components; only those naming CASSession are
        // compared, in their order.
        for (std::string const& e : log.Take())
            if (e.find("CASSession") != std::string::npos)
                events.push_back(e);
        EXPECT_EQ(events, c.events) << c.name;
    }
}

// A failed login takes no cookie that another login left in the process.
TEST_F(CASSessionTest, AWrongPasswordAfterAnotherUsersLoginGetsNothingInThatUsersName)
{
    // Her login puts a valid cookie into the process's store, which is the cookie that the second
    // session must not pick up.
    CASSession alice(Cas(), u("alice"), u("alice-pw"));
    std::string ticket;
    ASSERT_EQ(alice.LoginByPassword(std::string(), ticket), S_OK);
    ASSERT_TRUE(alice.HasTGC());

    CASSession bob(Cas(), u("bob"), u("wrong"));
    EXPECT_EQ(bob.LoginByPassword(std::string(), ticket), E_FAIL);
    EXPECT_FALSE(bob.HasTGC());
    EXPECT_FALSE(bob.HasTGCWithTenant());
    // Cleared so that text found in it afterwards can only come from the call that follows.
    ticket.clear();
    EXPECT_EQ(bob.GetServiceTicket("svc", ticket), E_FAIL);
    EXPECT_EQ(ticket, "");
    EXPECT_EQ(bob.GetTransientTicket("svc", ticket), E_FAIL);
    // The xrequestedwith parameter marks a login by cookie, as the table of flows shows, so its
    // absence proves that the second session never tried one.
    for (std::string const& line : Requests())
        EXPECT_EQ(line.find("xrequestedwith"), std::string::npos) << line;
}

// The Part's cases of reading a login's answer, each on one scripted answer.
TEST_F(CASSessionTest, ALoginReadsItsOwnAnswersTicketAndCookies)
{
    // An earlier login leaves "CASTGC" in the process's cookie store.
    CASSession earlier(Cas(), u("alice"), u("alice-pw"));
    std::string ignored;
    ASSERT_EQ(earlier.LoginByPassword(std::string(), ignored), S_OK);
    struct Case {
        char const* name;
        char const* tenant;
        char const* service;
        char const* headers; // JSON array of [name, value]
        Result result;
        char const* ticket;
        // The name stays "CASTGC" even when no cookie was taken; only the value is empty then.
        std::pair<std::string, std::string> castgc;
        // Compared only in cases that set a tenant.
        std::pair<std::string, std::string> tenantCookie;
    };
    Case const cases[] = {
        {"no service, a well-formed CASTGC", "", "", R"([["Set-Cookie","CASTGC=TGT-9-cas; Path=/"]])", S_OK, "",
         {"CASTGC", "TGT-9-cas"}, {}},
        {"a CASTGC without TGT- asks the store, which took this answer's", "", "",
         R"([["Set-Cookie","CASTGC=bogus; Path=/"]])", S_OK, "", {"CASTGC", "bogus"}, {}},
        {"no cookie line: none kept, whatever the store holds", "", "", "[]", E_FAIL, "", {"CASTGC", ""}, {}},
        {"tenant cookie first, then CASTGC", "ACME", "",
         R"([["Set-Cookie","CASTGC_ACME=TGT-2-cas; Path=/"],["Set-Cookie","CASTGC=TGT-1-cas; Path=/"]])", S_OK, "",
         {"CASTGC", "TGT-1-cas"}, {"CASTGC_ACME", "TGT-2-cas"}},
        {"no tenant: the plain CASTGC is read", "", "", R"([["Set-Cookie","CASTGC=TGT-3-cas; Path=/"]])", S_OK,
         "", {"CASTGC", "TGT-3-cas"}, {}},
        {"the ticket alone, names in any case", "", "svc",
         R"([["LOCATION","https://svc/?Ticket=ST-5-cas&a=b"],["set-COOKIE","CASTGC=TGT-4-cas; Path=/"]])", S_OK,
         "ST-5-cas", {"CASTGC", "TGT-4-cas"}, {}},
        {"a service but no ticket: failure, the cookie still taken", "", "svc",
         R"([["Set-Cookie","CASTGC=TGT-6-cas; Path=/"]])", E_FAIL, "", {"CASTGC", "TGT-6-cas"}, {}},
        {"a cookie line without =", "", "", R"([["Set-Cookie","CASTGC"]])", E_FAIL, "", {"CASTGC", ""}, {}},
    };
    for (Case const& c : cases) {
        // The script is joined as text, so the headers of a case must be a complete JSON array in
        // themselves.
        ASSERT_TRUE(secure_->Script(std::string(R"({"path":"/kf/api/login/cas/transient","status":302,"headers":)") +
                                    c.headers + "}"));
        CASSession s(Cas(), u("TT-0"));
        // Also called with the empty name, which AddTenant refuses, so those cases run without a
        // tenant.
        s.AddTenant(c.tenant);
        std::string ticket;
        EXPECT_EQ(s.LoginByTransient(c.service, ticket), c.result) << c.name;
        EXPECT_EQ(ticket, c.ticket) << c.name;
        EXPECT_EQ(s.CASTGC(), c.castgc) << c.name;
        if (*c.tenant) {
            EXPECT_EQ(s.TenantCookie(), c.tenantCookie) << c.name;
        }
        // The status is kept when the login fails too: the cases that expect E_FAIL still give
        // 302.
        EXPECT_EQ(s.ExtractHttpCode(), 302) << c.name;
    }
}

TEST_F(CASSessionTest, SmallOperationsOfTheSession)
{
    CASSession s(Cas());
    // A session takes one tenant: the first name is accepted, and a second one is refused, as is
    // an empty name.
    EXPECT_TRUE(s.AddTenant("ACME"));
    EXPECT_FALSE(s.AddTenant("OTHER"));
    EXPECT_FALSE(CASSession(Cas()).AddTenant(""));
    // No answer has been received yet, which is reported as -1.
    EXPECT_EQ(s.ExtractHttpCode(), -1);
    // No cookie, no user, no token: no request at all.
    std::string ticket;
    EXPECT_EQ(s.GetServiceTicket("svc", ticket), E_FAIL);
    EXPECT_EQ(s.GetTransientTicket("svc", ticket), E_FAIL);
    EXPECT_TRUE(Requests().empty());
    // The cookie store's "name=value; attributes" gives the value alone.
    ASSERT_TRUE(HttpClient::SetCookie(Url() + "/", "CASTGC_ZED", "TGT-7-cas"));
    EXPECT_EQ(s.GetStaticCASTGC("CASTGC_ZED"), "TGT-7-cas");
}

// Header lines read by the field extraction: never past their end, whatever they hold.
TEST(CASSessionHeaders, FieldExtractionOfHostileHeaders)
{
    std::string const huge(1 << 20, 'x');
    struct Case {
        char const* name;
        std::string header;
        // Selects the line and is matched without regard to case: "set-cookie:" finds
        // "Set-Cookie:".
        char const* field;
        // Matches the beginning of a name, and the name returned is the full one: "CASTGC" finds
        // "CASTGC_ACME" when nothing excludes it.
        char const* key;
        // Ends the value; without one, the value runs to the end of the line, which only CR LF
        // together or the end of the header marks.
        char const* terminator;
        // Skips a name that contains this text, so "ACME" passes over CASTGC_ACME and the plain
        // CASTGC on the next line is found.
        char const* exclusion;
        // Both strings are empty when nothing was found. For a status line the value lies between
        // the first two spaces: "HTTP/1.1 302 Found" gives 302.
        std::pair<std::string, std::string> expected;
    };
    Case const cases[] = {
        {"status line", "HTTP/1.1 302 Found\r\n", "HTTP", " ", " ", "", {"HTTP", "302"}},
        {"status line without reason, no CR LF", "HTTP/1.1 200", "HTTP", " ", " ", "", {"HTTP", "200"}},
        {"status line cut after the space", "HTTP/1.1 ", "HTTP", " ", " ", "", {"HTTP", ""}},
        {"last line without CR LF", "A: b\r\nSet-Cookie: CASTGC=TGT-1-cas", "set-cookie:", "CASTGC", ";", "",
         {"CASTGC", "TGT-1-cas"}},
        {"no =", "Set-Cookie: CASTGC\r\n", "set-cookie:", "CASTGC", ";", "", {}},
        {"key at the line's end", "Set-Cookie: CASTGC", "set-cookie:", "CASTGC", ";", "", {}},
        {"field only", "set-cookie:", "set-cookie:", "CASTGC", ";", "", {}},
        {"key before the field does not count", "CASTGC=1 Set-Cookie: x\r\n", "set-cookie:", "CASTGC", ";", "", {}},
        {"exclusion skips the tenant's", "Set-Cookie: CASTGC_ACME=a\r\nSet-Cookie: CASTGC=b\r\n", "set-cookie:",
         "CASTGC", ";", "ACME", {"CASTGC", "b"}},
        {"an empty exclusion excludes nothing", "Set-Cookie: CASTGC_ACME=a\r\n", "set-cookie:", "CASTGC", ";", "",
         {"CASTGC_ACME", "a"}},
        {"a huge line", "Set-Cookie: CASTGC=" + huge, "set-cookie:", "CASTGC", ";", "", {"CASTGC", huge}},
        {"lone CR and LF stay in the line", "Set-Cookie: CASTGC=a\rb\nc; x", "set-cookie:", "CASTGC", ";", "",
         {"CASTGC", "a\rb\nc"}},
        {"empty header", "", "set-cookie:", "CASTGC", ";", "", {}},
        {"CR LF alone", "\r\n\r\n", "location:", "ticket", "&", "", {}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(CASSession::ExtractField(c.header, c.field, c.key, c.terminator, c.exclusion), c.expected)
            << c.name;
}

// Token bodies that are not what a token request reads make no login.
TEST_F(CASSessionTest, BadTokenBodiesFailAndTheLoginStops)
{
    // All are sent with status 200, so only the reading of the body can stop the login: no JSON, a
    // missing, mistyped or empty lt, an array, and an object cut short.
    char const* const bodies[] = {"not json", "", "{}", R"({"lt":5})", R"({"lt":""})", "[\"lt\"]", "{\"lt\":"};
    for (char const* body : bodies) {
        // Built with JOStream so that the quotes inside the body are escaped; joined as plain text
        // they would break the script.
        JSON::JOStream script;
        script.Add("path", "/kf/login");
        script.Add("status", 200);
        script.Add("body", body);
        ASSERT_TRUE(secure_->Script(script.ToString()));
        CASSession s(Cas(), u("alice"), u("alice-pw"));
        std::string ticket;
        EXPECT_EQ(s.LoginByPassword(std::string(), ticket), E_FAIL) << body;
        // The single GET shows that the POST carrying the password was never sent.
        EXPECT_EQ(Requests(), std::vector<std::string>{"GET /kf/login?action=get_auth_params"}) << body;
    }
    // The same for the secret login: the status is 200 but the body is of no use, and the count of
    // one request shows that the transient login did not start.
    ASSERT_TRUE(secure_->Script(R"({"path":"/kf/api/v2/batch/ticket","status":200,"body":"{\"token\":\"x\"}"})"));
    CASSession secret(Url(), "brannock-service", "s3cr3t-value", "svc-user", std::string());
    EXPECT_FALSE(secret.HasTGC());
    EXPECT_EQ(Requests().size(), 1u);
}

// Values that would add or change a parameter are percent-encoded.
TEST_F(CASSessionTest, QueryValuesAreEncodedAndAddNoParameter)
{
    // Encoding works byte by byte, so the two UTF-8 bytes of an accented letter become %C3%A9. The
    // last row tries to add a second password parameter; with & as %26 and = as %3D it remains one
    // value.
    struct Case {
        // A std::string and not a char pointer, because one row contains a NUL byte and needs its
        // length of 3 given explicitly.
        std::string user;
        char const* encoded;
    };
    Case const cases[] = {
        {"x&y=z%#", "x%26y%3Dz%25%23"},        {" \r\n", "%20%0D%0A"},
        {std::string("a\0b", 3), "a%00b"},     {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
        {"&password=stolen", "%26password%3Dstolen"},
    };
    for (Case const& c : cases) {
        // The same text serves as user and password, so one request checks the encoding of both
        // parameters.
        CASSession s(Cas(), u(c.user), u(c.user));
        std::string ticket;
        EXPECT_EQ(s.LoginByPassword(std::string(), ticket), E_FAIL);
        std::vector<std::string> const requests = Requests();
        // Fatal, because the next check reads the second element.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1],
                  std::string("POST /kf/login?lt=LT-N&username=") + c.encoded + "&password=" + c.encoded);
    }
}

// Credentials go only to https, or to http on this host.
// A CAS server that does not answer: the login ends at the session's time-out (60 s
// unless set) and fails.
TEST_F(CASSessionTest, ALoginEndsAtTheTimeOut)
{
    // The server waits 5000 ms and the session is allowed 500. The limit of 3000 lies between
    // them: a slow machine still passes, but a session that waits for the answer does not.
    ASSERT_TRUE(secure_->Script(R"({"path":"/kf/login","delayMs":5000,"body":"{}"})"));
    CASSession alice(Cas(), toString(std::string("alice")), toString(std::string("alice-pw")));
    alice.SetTimeoutMs(500);
    std::string ticket;
    // A steady clock is used because a change of the system time during the wait must not affect
    // the measurement.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_NE(alice.LoginByPassword("https://app.example", ticket), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_TRUE(ticket.empty());
}

TEST_F(CASSessionTest, PlainHttpToAnotherHostFailsBeforeAnyRequest)
{
    struct Case {
        std::string url;
        bool allowed;
    };
    std::string const port = std::to_string(plain_->Port());
    Case const cases[] = {
        {"http://cas.example.org/kf?x=secret", false},
        {"http://127.0.0.1@cas.example.org/kf", false},
        {"HTTP://10.0.0.1:" + port + "/kf", false},
        {"ftp://127.0.0.1/kf", false},
        {"http://127.0.0.1:" + port + "/kf", true},
        {"http://localhost:" + port + "/kf", true},
        {"http://127.9.9.9:" + port + "/kf", true},
        {"http://[::1]:1/kf", true},
        {"https://cas.example.org/kf", true},
    };
    // The function returns the reason for a refusal, so an empty string means that the URL is
    // allowed.
    for (Case const& c : cases)
        EXPECT_EQ(HttpClient::RefuseInTheClear(c.url).empty(), c.allowed) << c.url;

    test::RecordedLog log;
    // The URL has a query on purpose: the error text expected below shows the address without
    // "?x=secret".
    CASSession far(u("http://cas.example.org/kf?x=secret"), u("alice"), u("alice-pw"));
    std::string ticket;
    EXPECT_EQ(far.LoginByPassword(std::string(), ticket), E_FAIL);
    // This constructor logs in by itself, so the missing cookie is how the refusal shows.
    CASSession secret("http://cas.example.org/kf", "brannock-service", "s3cr3t-value", "svc-user", "");
    EXPECT_FALSE(secret.HasTGC());
    std::vector<std::string> const events = log.Take();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "zokError(\"The CAS session refuses to send credentials in the clear to "
                        "http://cas.example.org/kf: only https, or http to this host, is allowed\")"),
              events.end());
    for (std::string const& e : events)
        EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;

    // Loopback http and https both log in.
    for (std::string const& cas : {plain_->CasUrl(), Url(), "http://localhost:" + port + "/kf"}) {
        CASSession s(u(cas), u("alice"), u("alice-pw"));
        EXPECT_EQ(s.LoginByPassword(std::string(), ticket), S_OK) << cas;
    }
}

// Random header texts made of the pieces the extraction looks for: it never reads past
// a line's end (ASan watches) and what it gives lies inside the header.
TEST(CASSessionHeaders, FuzzedHeadersAreReadWithinTheirBytes)
{
    char const* const pieces[] = {"Set-Cookie:", "set-cookie: ", "CASTGC", "CASTGC_", "ACME", "=", ";", "\r\n", "\r",
                                  "\n", "HTTP", "HTTP/1.1 ", " ", "302", "location:", "ticket", "&", "TGT-", "-cas"};
    // A fixed start value gives the same 3000 headers on each run, so a failure can be reproduced.
    unsigned state = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string header;
        // Gives 0 to 23 pieces; with 0 the header is empty, which is a case worth having too.
        int const count = safeRand(state) % 24;
        // A fifth of the pieces are single bytes of any value, NUL included.
        for (int i = 0; i < count; ++i) {
            if (safeRand(state) % 5 == 0)
                header += static_cast<char>(safeRand(state) % 256);
            else
                header += pieces[safeRand(state) % (sizeof pieces / sizeof *pieces)];
        }
        std::unique_ptr<char[]> exact(new char[header.size() + 1]);
        std::copy(header.begin(), header.end(), exact.get());
        // The length is passed explicitly, since a NUL among the random bytes would otherwise cut
        // the text short.
        std::string const copy(exact.get(), header.size());
        // The four combinations cover a cookie with and without a tenant to exclude, the ticket in
        // a redirect, and the status code.
        for (auto const& [field, key, terminator, exclusion] :
             {std::tuple<char const*, char const*, char const*, char const*>{"set-cookie:", "CASTGC", ";", "ACME"},
              {"set-cookie:", "CASTGC", ";", ""}, {"location:", "ticket", "&", ""}, {"HTTP", " ", " ", ""}}) {
            auto const [name, value] = CASSession::ExtractField(copy, field, key, terminator, exclusion);
            // Name and value come from separate stretches of the header, so together they cannot
            // be longer than it. When nothing is found, the sum is 0 and the check holds as well.
            EXPECT_LE(name.size() + value.size(), copy.size());
        }
    }
}

// With every flow run, no password, ticket, cookie, token or secret reached a trace event
// or a published error.
TEST_F(CASSessionTest, NoSecretReachesAnEventOrAnError)
{
    // Created before the first session, so the events of every login below are in it.
    test::RecordedLog log;
    // The second user's password is listed both raw and percent-encoded, because a logged request
    // URL would contain the encoded form.
    std::vector<std::string> secrets = {"alice-pw", "s3cr3t-value", "b&b=%pw #", "b%26b%3D%25pw%20%23"};
    auto keep = [&](std::string const& value) {
        // An empty string is found in any text, so keeping one would make each event look like a
        // leak.
        if (!value.empty())
            secrets.push_back(value);
    };
    CASSession alice(Cas(), u("alice"), u("alice-pw"));
    std::string ticket;
    alice.LoginByPassword("svc", ticket);
    // Kept right after each call, because the same variable receives the next ticket.
    keep(ticket);
    keep(alice.CASTGC().second);
    alice.GetServiceTicket("svc", ticket);
    keep(ticket);
    alice.GetTransientTicket("svc", ticket);
    keep(ticket);
    // Uses the transient ticket just obtained as the credential of a new session, so the ticket
    // also travels in a login request.
    CASSession transient(Cas(), u(ticket));
    transient.LoginByTransient("svc", ticket);
    keep(ticket);
    CASSession bob(Cas(), u("bob"), u("b&b=%pw #"));
    bob.LoginByPassword("", ticket);
    keep(bob.CASTGC().second);
    keep(bob.TenantCookie().second);
    CASSession secret(Url(), "brannock-service", "s3cr3t-value", "svc-user", "ACME");
    keep(secret.CASTGC().second);
    // The password is part of the URL here, so the refusal must not repeat the query in its error
    // text.
    CASSession far(u("http://cas.example.org/kf?password=alice-pw"), u("alice"), u("alice-pw"));
    far.LoginByPassword("svc", ticket);
    // A temporary made only for the login attempt in its constructor, which has to be refused
    // without showing the secret.
    CASSession("http://cas.example.org/kf", "brannock-service", "s3cr3t-value", "svc-user", "");
    alice.Logout();
    std::vector<std::string> const events = log.Take();
    // Without this lower limit, an empty log would pass the loops below and prove nothing.
    ASSERT_GT(events.size(), 10u);
    for (std::string const& e : events)
        for (std::string const& s : secrets)
            EXPECT_EQ(e.find(s), std::string::npos) << e << " holds " << s;
}
