// The logger node a hypervisor hosts when its settings enable logging: processes it
// launches log to it whatever their caller asked, and their lines reach its file; the real
// ZOKHypervisor program does the same for a local tool's "execute"; a node in hypervisor
// mode whose hypervisor hosts no logger node says so once its connection time is over.
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKLoggerLib.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestLoggingEnv.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;
namespace fs = std::filesystem;

namespace {

std::string const kHypervisor = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor/ZOKHypervisor";
constexpr char const* kRoleVariable = "BRANNOCK_TEST_CHILD_ROLE";

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::string contentOf(fs::path const& path)
{
    std::string bytes;
    readFileBytes(path.c_str(), bytes);
    return bytes;
}

// The one file the hypervisor's logger node writes in folder, empty when there is none.
std::string hypervisorLog(fs::path const& folder)
{
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("ZOKHypervisor_", 0) == 0)
            return contentOf(entry.path());
    return {};
}

// Launched by a hypervisor: logs one line, has it written to the file, and says how it was
// asked to log.
int reportLaunchedNode()
{
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::printf("ZOKLOG=%s\n", getEnvAsString("ZOKLOG").c_str());
    LoggerLib::zokError("from a launched node");
    LoggerLib::zokSyncLoggerNode();
    std::printf("pid=%u\nsynced=1\n", getPid());
    std::fflush(stdout);
    std::exit(0);
}
ChildRole const launchedNode("hypervisor-logger-launched", reportLaunchedNode);

// The standard error stream into a pipe, to be read back by the process itself.
int stderrToPipe()
{
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0)
        std::_Exit(3);
    close(fds[1]);
    return fds[0];
}

// What came on the pipe up to the line that holds part, waiting at most timeoutMs for it.
std::string readUntil(int fd, std::string const& part, int timeoutMs)
{
    std::string said;
    waitUntil(
        [&] {
            pollfd ready{fd, POLLIN, 0};
            char buffer[512];
            ssize_t n = 0;
            if (::poll(&ready, 1, 0) == 1 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                said.append(buffer, static_cast<std::size_t>(n));
            std::size_t const at = said.find(part);
            return at != std::string::npos && said.find('\n', at) != std::string::npos;
        },
        timeoutMs);
    return said;
}

// In hypervisor mode beside a hypervisor that hosts no logger node: what its standard error
// got once its connection time is over.
int reportUnservedNode()
{
    int const said = stderrToPipe();
    LoggerLib::zokError("never written");
    std::printf("accepted=1\n%s", readUntil(said, "Failed to connect", 40000).c_str());
    std::fflush(stdout);
    std::exit(0);
}
ChildRole const unservedNode("hypervisor-logger-unserved", reportUnservedNode);

// The same with threads that emit as the connection time ends: closing the logger's id
// raises events of its own while the emitters go on.
int reportBusyUnservedNode()
{
    int const said = stderrToPipe();
    LoggerLib::zokError("never written");
    auto const hurry = std::chrono::steady_clock::now() + std::chrono::milliseconds(9600);
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t)
        emitters.emplace_back([&] {
            while (!stop.load() && std::chrono::steady_clock::now() < hurry)
                ZOK::sleep(10);
            // Bounded: what is sent while connecting is held.
            for (int i = 0; i < 150000 && !stop.load(); ++i)
                LoggerLib::zokError("never written");
        });
    std::string const text = readUntil(said, "Failed to connect", 40000);
    if (text.find("Failed to connect") == std::string::npos) {
        std::printf("stuck=1\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    stop.store(true);
    for (std::thread& t : emitters)
        t.join();
    std::printf("%s", text.c_str());
    std::fflush(stdout);
    std::exit(0);
}
ChildRole const busyUnservedNode("hypervisor-logger-busy-unserved", reportBusyUnservedNode);

// An embedded hypervisor on a free port of 127.0.0.1, with the settings text given; started
// unless asked not to be.
class EmbeddedGrid {
public:
    explicit EmbeddedGrid(std::string const& settingsText, bool start = true) : context_("127.0.0.1:0")
    {
        context_.RegisterErrors([this](StringView const&, StringView const& message) {
            published_.push_back(message.ToString());
        });
        settings_ = new HypervisorSettingsImpl();
        std::string const path = folder_.Write("s.json", settingsText);
        if (!settings_->LoadFromFile(path, &context_))
            return;
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(context_, settings_);
        usable_ = hypervisor_->IsUsable();
        started_ = usable_ && start && hypervisor_->Start(port) == 0;
    }
    ~EmbeddedGrid()
    {
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        hypervisor_.reset();
        settings_->Release();
    }
    bool Started() const { return started_; }
    bool Usable() const { return usable_; }
    EmbeddedHypervisor& Hypervisor() { return *hypervisor_; }
    // Stops and deletes the hypervisor, whose logger node then writes what it holds.
    void End()
    {
        hypervisor_->Stop(StopOptions());
        hypervisor_.reset();
    }
    int port = -1;

private:
    // No published error is looked at before the hypervisor stopped.
    std::vector<std::string> published_;
    TempFolder folder_;
    ContextImpl context_;
    HypervisorSettingsImpl* settings_ = nullptr;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    bool usable_ = false;
    bool started_ = false;
};

constexpr char const* kWithoutLogger =
    R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0}})";

std::string withLogger(std::string const& folder)
{
    return R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0},)"
           R"("logger":{"directory":")" +
           folder + R"("}})";
}

// The launched node's line as the logger node writes it.
void expectTheLaunchedLine(std::string const& log, std::string const& pid)
{
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    std::string const program = fs::path(selfPath()).filename().string();
    EXPECT_NE(log.find("name = runmesh_zok:error_zok, "), std::string::npos) << log;
    EXPECT_NE(log.find("procname = " + program + ", vpid = " + pid + ","), std::string::npos) << log;
    EXPECT_NE(log.find("event.fields = { message = \"from a launched node\", version = 1 }\n"), std::string::npos)
        << log;
}

// A child role in hypervisor mode beside a hypervisor that hosts no logger node, and all it
// printed.
void expectUnservedChildSays(char const* role, std::string const& expected)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    EmbeddedGrid grid(kWithoutLogger);
    ASSERT_TRUE(grid.Started());
    ChildResult const child = runChild(
        role, loggingEnv({{"ZOKLOG", "HYPERVISOR"}, {"ZOK_HYPERVISOR_PORT", std::to_string(grid.port)}}), 60000);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, expected);
}

} // namespace

TEST(HypervisorLogger, ALaunchedProcessLogsToTheHypervisorsLoggerNodeWhateverItsCallerAsked)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    TempFolder logs;
    TempFolder elsewhere;
    EmbeddedGrid grid(withLogger(logs.Path()));
    ASSERT_TRUE(grid.Started());
    ASSERT_NE(grid.Hypervisor().GetInterpreter()->GetLoggerNode(), nullptr);

    std::string const output = elsewhere / "child.out";
    int status = -1;
    ASSERT_EQ(grid.Hypervisor().Execute(selfPath(), 8, output,
                                        {{kRoleVariable, "hypervisor-logger-launched"},
                                         {"ZOKLOG", "EMBEDDED"},
                                         {"ZOKLOG_HOME", elsewhere.Path()}},
                                        &status),
              S_OK);
    EXPECT_EQ(status, 0);
    std::string const said = contentOf(output);
    EXPECT_NE(said.find("ZOKLOG=hypervisor\n"), std::string::npos) << said;
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(said, pid, std::regex("pid=([0-9]+)\nsynced=1\n"))) << said;
    // Nothing on its standard error: it reached the logger node.
    EXPECT_EQ(said, "ZOKLOG=hypervisor\n" + pid.str(0));
    // The sync wrote the line before the child ended.
    expectTheLaunchedLine(hypervisorLog(logs.Path()), pid[1]);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.Path()), fs::directory_iterator()), 1)
        << "no embedded log file beside the child's output";
    grid.End();
    expectTheLaunchedLine(hypervisorLog(logs.Path()), pid[1]);
}

TEST(HypervisorLogger, AHypervisorThatNeverRanEndsWithItsLoggerNodeNeverStarted)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    TempFolder logs;
    {
        EmbeddedGrid grid(withLogger(logs.Path()), false);
        ASSERT_TRUE(grid.Usable());
        ASSERT_FALSE(grid.Started());
        ASSERT_NE(grid.Hypervisor().GetInterpreter()->GetLoggerNode(), nullptr);
    }
    // Its file was opened and stays empty.
    EXPECT_EQ(hypervisorLog(logs.Path()), "");
}

TEST(HypervisorLogger, WithoutLoggingTheHypervisorHostsNoLoggerNodeAndLeavesZoklogAlone)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    TempFolder folder;
    EmbeddedGrid grid(kWithoutLogger);
    ASSERT_TRUE(grid.Started());
    EXPECT_EQ(grid.Hypervisor().GetInterpreter()->GetLoggerNode(), nullptr);
    std::string const output = folder / "child.out";
    int status = -1;
    ASSERT_EQ(grid.Hypervisor().Execute("/bin/sh -c 'echo \"ZOKLOG=$ZOKLOG\"'", 8, output, {{"ZOKLOG", "DISABLED"}},
                                        &status),
              S_OK);
    EXPECT_EQ(contentOf(output), "ZOKLOG=DISABLED\n");
}

TEST(HypervisorLogger, ANodeInHypervisorModeWithoutALoggerNodeSaysSoAfterTenSeconds)
{
    expectUnservedChildSays("hypervisor-logger-unserved",
                            "accepted=1\nERROR: Failed to connect to \"zok.local.logger\"\n");
}

TEST(HypervisorLogger, ANodeThatEmitsFromThreadsAsItsConnectionTimeEndsStillSaysSo)
{
    expectUnservedChildSays("hypervisor-logger-busy-unserved", "ERROR: Failed to connect to \"zok.local.logger\"\n");
}

// The program as an operator runs it: its settings' "logger" section, a local tool's
// "execute", the line in the file of the folder the section names.
TEST(HypervisorLogger, TheHypervisorProgramHostsItsLoggerNodeForWhatItLaunches)
{
    ScopedEnv harness("MKZNT_PID", std::nullopt);
    ScopedEnv port("ZOK_HYPERVISOR_PORT", std::nullopt);
    ScopedEnv zoklog("ZOKLOG", std::nullopt);
    TempFolder folder;
    TempFolder logs;
    std::string const settings = folder.Write("s.json", withLogger(logs.Path()));
    ZOK::test::Process hypervisor;
    {
        // Its launches inherit the role; the program itself has none.
        ScopedEnv role(kRoleVariable, std::string("hypervisor-logger-launched"));
        ASSERT_TRUE(hypervisor.Start({kHypervisor, "start", settings}));
    }
    ASSERT_TRUE(hypervisor.WaitForOutput("Log: ", 20000)) << hypervisor.Output();
    std::smatch m;
    std::string const said = hypervisor.Output();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("listening on (?:port |127\\.0\\.0\\.1:)([0-9]+)"))) << said;
    std::string const hypervisorPort = m[1];

    std::string const output = folder / "child.out";
    HypervisorTool tool(std::stoi(hypervisorPort));
    ASSERT_TRUE(tool.Say(R"({"_":"execute","executable":")" + selfPath() + R"(","filename":")" + output +
                         R"(","flags":0})"));
    EXPECT_TRUE(waitUntil([&] { return contentOf(output).find("synced=1\n") != std::string::npos; }, 20000))
        << contentOf(output);
    std::string const childSaid = contentOf(output);
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(childSaid, pid, std::regex("pid=([0-9]+)\n"))) << childSaid;
    EXPECT_EQ(childSaid, "ZOKLOG=hypervisor\n" + pid.str(0) + "synced=1\n");

    std::string stopped;
    EXPECT_EQ(0, run({kHypervisor, "stop", hypervisorPort}, &stopped, 40000)) << stopped;
    EXPECT_EQ(0, hypervisor.Wait(20000)) << hypervisor.Output();
    expectTheLaunchedLine(hypervisorLog(logs.Path()), pid[1]);
}
