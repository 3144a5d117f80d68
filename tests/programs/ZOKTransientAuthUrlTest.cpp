// TransientAuthUrl against the test CAS over HTTPS: its help text, the URL it prints or
// writes (mode 0600), its statuses, the password gone from its command line while it
// works, and bad servers and inputs. Runs are real processes, since a successful login
// stays in the process's cookie store; the body is also called in-process.
#include "ZOKTransientAuthUrl.h"

#include "VEXSysCookies.h"
#include "ZOKCASSession.h"
#include "ZOKFiles.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestCertificates.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHttpServer.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kTool = TRANSIENT_AUTH_URL;
std::string const kHelp =
    "Parameters:\n"
    "[-output=valid path ended by the file name] if no output transient URL is printed on stdout (caution about "
    "the expiration of the transient, 60s by default)\n"
    "[-asarg=1] Ask to print URL starting with its arg name\n"
    "-CasUrl=url of keyfort root directory\n"
    "-User=username\n"
    "-Password=password\n";

class TransientAuthUrl : public SecureHttpTestSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_);
        server_->Record(true);
    }

    // The tool as a process: its status, its standard output in output.
    static int Run(std::vector<std::string> args, std::string& output)
    {
        args.insert(args.begin(), kTool);
        return run(args, &output, 70000);
    }
    static std::string Cas() { return "-CasUrl=" + server_->CasUrl(); }
    static std::string TransientPrefix() { return server_->CasUrl() + "/api/login/cas/transient?tgt=TT-"; }

};


// The body in this process, its standard output into a temporary file.
int callInProcess(std::vector<std::string> args, std::string& output)
{
    args.insert(args.begin(), "TransientAuthUrl");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    int const rc = ZOK::transientAuthUrl(static_cast<int>(args.size()), argv.data(), out);
    std::rewind(out);
    output.clear();
    for (int c; (c = std::fgetc(out)) != EOF;)
        output += static_cast<char>(c);
    std::fclose(out);
    return rc;
}

} // namespace

TEST_F(TransientAuthUrl, AMissingRequiredOptionPrintsTheHelp)
{
    std::vector<std::vector<std::string>> const cases = {
        {},
        {Cas(), "-User=alice"},
        {Cas(), "-Password=alice-pw"},
        {"-User=alice", "-Password=alice-pw"},
        {"-CasUrl", "-User=alice", "-Password=alice-pw"},
        {"-casurl=" + server_->CasUrl(), "-User=alice", "-Password=alice-pw"},
    };
    for (auto const& args : cases) {
        std::string output;
        EXPECT_EQ(callInProcess(args, output), 0) << args.size();
        EXPECT_EQ(output, kHelp);
    }
    EXPECT_TRUE(server_->Record().empty());
}

TEST_F(TransientAuthUrl, TheUrlPrintedOrWrittenLogsASessionIn)
{
    std::string output;
    ASSERT_EQ(Run({Cas(), "-User=alice", "-Password=alice-pw"}, output), 0);
    EXPECT_EQ(output.rfind(TransientPrefix(), 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), std::string::npos);

    // The printed URL's token logs a session in.
    std::string const token = output.substr(output.find("tgt=") + 4);
    CASSession session(toString(server_->CasUrl()), toString(token));
    std::string ticket;
    EXPECT_EQ(session.LoginByTransient(std::string(), ticket), S_OK);
    EXPECT_TRUE(session.HasTGC());

    ASSERT_EQ(Run({Cas(), "-User=alice", "-Password=alice-pw", "-asarg=0"}, output), 0);
    EXPECT_EQ(output.rfind("-xqtx_transient_auth_url=" + TransientPrefix(), 0), 0u) << output;

    // Into a file, created 0600 whatever the umask, and nothing on standard output.
    TempFolder folder;
    std::string const path = folder / "url.txt";
    mode_t const old = umask(0);
    int const rc = Run({"-output=" + path, Cas(), "-User=bob", "-Password=b&b=%pw #", "-asarg=1"}, output);
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(output, "");
    std::string written;
    ASSERT_TRUE(readFileBytes(path.c_str(), written));
    EXPECT_EQ(written.rfind("-xqtx_transient_auth_url=" + TransientPrefix(), 0), 0u) << written;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(run({"/bin/sh", "-c", "ls -A '" + folder.Path() + "'"}, &output), 0);
    EXPECT_EQ(output, "url.txt\n");
}

TEST_F(TransientAuthUrl, StatusesAsTheTableSays)
{
    TempFolder folder;
    RefusingPort refusing;
    struct Case {
        char const* name;
        std::string script; // the next answer of the CAS, when set
        std::vector<std::string> args;
        int status;
    };
    std::vector<Case> const cases = {
        {"wrong credentials", "", {Cas(), "-User=alice", "-Password=wrong"}, 2},
        {"unknown user", "", {Cas(), "-User=nobody", "-Password=alice-pw"}, 2},
        {"a transient answer that is not JSON", R"({"path":"/kf/api/authenticated/cas/transient","body":"not json"})",
         {Cas(), "-User=alice", "-Password=alice-pw"}, 3},
        {"an empty transient answer", R"({"path":"/kf/api/authenticated/cas/transient","body":""})",
         {Cas(), "-User=alice", "-Password=alice-pw"}, 3},
        {"a transient answer without access_token", R"({"path":"/kf/api/authenticated/cas/transient","body":"{}"})",
         {Cas(), "-User=alice", "-Password=alice-pw"}, 3},
        {"an output that cannot be opened", "",
         {Cas(), "-User=alice", "-Password=alice-pw", "-output=" + folder.Path() + "/no/such/dir/url.txt"}, 4},
        {"a CAS that refuses the connection", "",
         {"-CasUrl=https://127.0.0.1:" + std::to_string(refusing.Port()) + "/kf", "-User=alice",
          "-Password=alice-pw"},
         2},
        {"a CAS that closes mid-answer",
         R"({"path":"/kf/login","raw":"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"lt\":"})",
         {Cas(), "-User=alice", "-Password=alice-pw"}, 2},
        {"a CAS that answers garbage", R"({"path":"/kf/login","raw":"garbage\r\n\r\n"})",
         {Cas(), "-User=alice", "-Password=alice-pw"}, 2},
        {"a CAS URL in the clear to another host", "",
         {"-CasUrl=http://cas.example.org/kf", "-User=alice", "-Password=alice-pw"}, 2},
    };
    for (Case const& c : cases) {
        if (!c.script.empty()) {
            ASSERT_TRUE(server_->Script(c.script)) << c.name;
        }
        std::string output;
        EXPECT_EQ(Run(c.args, output), c.status) << c.name;
        EXPECT_EQ(output, "") << c.name;
    }
}

TEST_F(TransientAuthUrl, BadInputsMakeNoRequestOrAreEncoded)
{
    // A CAS URL with spaces or control characters: no request at all.
    for (std::string const& url : {server_->CasUrl() + "/a b", server_->CasUrl() + "\x01", server_->CasUrl() + "\n"}) {
        std::string output;
        EXPECT_EQ(Run({"-CasUrl=" + url, "-User=alice", "-Password=alice-pw"}, output), 2) << url;
    }
    EXPECT_TRUE(server_->Record(true).empty());

    // Values that would add parameters are encoded.
    std::string output;
    EXPECT_EQ(Run({Cas(), "-User=a&b=c", "-Password=p%&x=\x01\x7f"}, output), 2);
    std::vector<std::string> const requests = server_->Record(true);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("&username=a%26b%3Dc&password=p%25%26x%3D%01%7F"), std::string::npos) << requests[1];
    EXPECT_EQ(requests[1].find("&x="), std::string::npos);
}

TEST_F(TransientAuthUrl, AlreadyAuthenticatedAtStartDoesNothing)
{
    std::string const cas = server_->CasUrl();
    ASSERT_EQ(VEXSysSetCookie(toString(cas + "/"), toString(std::string("CASTGC=TGT-77-cas")), 0), 0);
    std::string output;
    EXPECT_EQ(callInProcess({"-CasUrl=" + cas, "-User=alice", "-Password=alice-pw"}, output), 1);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(server_->Record().empty());
}

// While the tool waits on a slow CAS, the process list no longer shows the password;
// nothing it writes holds the password or the cookie.
TEST_F(TransientAuthUrl, ThePasswordLeavesTheCommandLine)
{
    ASSERT_TRUE(server_->Script(R"({"path":"/kf/login","delayMs":3000,"body":"{\"lt\":\"LT-1\"}"})"));
    test::Process tool;
    ASSERT_TRUE(tool.Start({kTool, Cas(), "-User=alice", "-Password=alice-pw"}));
    ASSERT_TRUE(waitUntil([&] { return !server_->Record().empty(); }));
    std::string cmdline;
    ASSERT_TRUE(readFileBytes(("/proc/" + std::to_string(tool.Pid()) + "/cmdline").c_str(), cmdline));
    EXPECT_EQ(cmdline.find("alice-pw"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("-Password="), std::string::npos);
    std::string ps;
    run({"/bin/ps", "-o", "args=", "-p", std::to_string(tool.Pid())}, &ps);
    EXPECT_EQ(ps.find("alice-pw"), std::string::npos) << ps;
    tool.CloseInput();
    EXPECT_EQ(tool.Wait(20000), 2); // the scripted login ticket is no ticket of the server
    EXPECT_EQ(tool.Output().find("alice-pw"), std::string::npos);
    EXPECT_EQ(tool.Output().find("TGT-"), std::string::npos);
}
