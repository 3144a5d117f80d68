// The library's own log calls reach the embedded logger's file, in processes whose "ZOKLOG"
// is "EMBEDDED": a node against the scripted hypervisor (a subscription it sends, an unknown
// command reported, a selection closed by its time-out) and a hypervisor run in the same
// process (a process started and ended); and a real hypervisor with the node processes it
// starts, each process writing its own file: the hypervisor's life, its nodes' creation and
// destruction, their processes' starts and ends, a select trace under the requester's
// context, a resolved close and an error; the nodes' subscription, close request, own
// process and error.
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKEnvironment.h"
#include "ZOKHeader.h"
#include "ZOKLog.h"
#include "ZOKNodeId.h"
#include "ZOKNode.h"
#include "ZOKNodePool.h"
#include "ZOKProcess.h"
#include "ZOKSendOptions.h"
#include "ZOKStopOptions.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestLoggingEnv.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"
#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;
namespace fs = std::filesystem;

namespace {

// Embedded logging into the folder given, with nothing of this process's logging, hypervisor
// or harness variables reaching the child.
test::Env embeddedLogging(std::string const& home)
{
    return loggingEnv({{"ZOKLOG", "EMBEDDED"},
                       {"ZOKLOG_HOME", home},
                       {"ZOK_HYPERVISOR_SETTINGS", std::nullopt},
                       {"MKZNT_PID", std::nullopt}});
}

std::string logText(fs::path const& folder)
{
    std::string text;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        std::ifstream in(entry.path());
        std::ostringstream out;
        out << in.rdbuf();
        text += out.str();
    }
    return text;
}

// Synced, then read, until the text holds part.
bool logged(std::string const& part)
{
    fs::path const home = getEnvAsString("ZOKLOG_HOME");
    return waitUntil(
        [&] {
            Log::SyncLogger();
            return logText(home).find(part) != std::string::npos;
        },
        10000);
}

int runLibraryCalls()
{
    {
        TestHypervisor hypervisor;
        ContextImpl context{hypervisor.Url()};
        RecordingNode node("requesters");
        node.onText = [](StringView const&, Channel&) { return S_OK; };
        if (node.Launch(context) != S_OK || !hypervisor.WaitForClient(1))
            return 2;
        hypervisor.Send(1, kMessageSubscribe, "news");
        if (!logged("runmesh_zok:subscribe"))
            return 3;
        hypervisor.SendCommand(1, "noSuchCommand");
        if (!logged("received an unknown message"))
            return 9;
        NodePool pool;
        NodeId id;
        if (node.Connect("servers", pool) != S_OK || pool.Select(id, Criterion::Timeout(1)) != S_OK)
            return 4;
        if (!hypervisor.Next(1, "closeId", 5000) || !logged("closeid_request_v1"))
            return 5;
        node.Finish();
    }
    {
        ContextImpl context("127.0.0.1:0");
        EmbeddedHypervisor hypervisor(context, nullptr);
        int port = -1, status = -1;
        if (hypervisor.Start(port) != 0 || hypervisor.Execute("/bin/sh -c 'exit 3'", 8, "", {}, &status) != S_OK)
            return 6;
        if (!logged("RC: 3"))
            return 7;
        hypervisor.Stop(StopOptions());
    }
    return 0;
}
ChildRole const libraryCalls("logging-end-to-end", runLibraryCalls);

TEST(LoggingEndToEnd, TheLibrarysOwnCallsReachTheEmbeddedLoggersFile)
{
    TempFolder home;
    ChildResult const child = runChild("logging-end-to-end", embeddedLogging(home.Path()), 60000);
    std::string const text = logText(home.Path());
    ASSERT_EQ(child.exitCode, 0) << child.output << text;
    for (char const* part : {"runmesh_zok:subscribe", "pool = \"requesters\"", "runmesh_zok:closeid_request_v1",
                             "pool = \"servers\"", "runmesh_zok:process_start_v2", "runmesh_zok:process_end",
                             "message = \"RC: 3\"", "runmesh_zok:error_zok", "received an unknown message"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// ---- Through the registry: a hypervisor and the node processes it starts

// The context of the requester's selection and subscription: the hypervisor's select trace
// and the server's subscription event carry it as their parent.
char const kContextId[] = "e2eloggingcontext00000001";

std::string selfPath()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string hypervisorUrl() { return "127.0.0.1:" + getEnvAsString("ZOK_HYPERVISOR_PORT"); }

// Runs its own process and fails to run another, then serves until its requester leaves;
// its exit code 3 shows in the hypervisor's process end.
int runServer()
{
    int rc = 0;
    {
        ContextImpl context(hypervisorUrl());
        RecordingNode server("servers");
        if (server.Launch(context) != S_OK || !waitUntil([&] { return server.hypervisorConnects.load() == 1; }))
            return 2;
        if (server.ExecuteAndWait("/bin/sh -c 'exit 4'") != S_OK || server.Execute("zok-no-such-program") == S_OK)
            rc = 4;
        if (!waitUntil([&] { return server.nodeConnects.load() == 1; }, 30000) ||
            !waitUntil([&] { return server.nodeDisconnects.load() == 1; }, 30000))
            rc = 5;
        server.Finish();
    }
    Log::SyncLogger();
    return rc == 0 ? 3 : rc;
}
ChildRole const registryServer("logging-registry-server", runServer);

// Selects a server under its context before any exists, subscribes and unsubscribes,
// exchanges a text, closes its selection and leaves.
int runRequester()
{
    int rc = 0;
    {
        ContextImpl context(hypervisorUrl());
        RecordingNode requester("requesters");
        requester.onText = [](StringView const&, Channel&) { return S_OK; };
        if (requester.Launch(context) != S_OK ||
            !waitUntil([&] { return requester.hypervisorConnects.load() == 1; }))
            return 2;
        TraceId id = {};
        std::copy(std::begin(kContextId), std::end(kContextId), id);
        TraceContext const traced(std::make_shared<TraceContextImpl>(id, false));
        NodePool pool;
        NodeId server;
        if (requester.Connect("servers", pool) != S_OK ||
            pool.Select(server, SelectOptions(Criterion(), ChannelInfos::none, traced)) != S_OK ||
            !waitUntil([&] { return server.GetStatus() == kNodeIdConnected; }, 30000))
            return 3;
        if (requester.Subscribe(server, Message("news"), traced) != S_OK ||
            requester.Unsubscribe(server, Message("news"), traced) != S_OK ||
            requester.SendTextAndWait(server, Message("hello"), SendOptions(10000, Interruption::none,
                                                                             TraceContext::none)) != S_OK)
            rc = 4;
        if (server.Close() != S_OK)
            rc = 5;
        requester.Finish();
    }
    Log::SyncLogger();
    return rc;
}
ChildRole const registryRequester("logging-registry-requester", runRequester);

// Some line holds the event and every part.
bool hasLine(std::string const& text, std::string const& event, std::vector<std::string> const& parts)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(event) == std::string::npos)
            continue;
        bool all = true;
        for (std::string const& part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

// Synced, then read, until a line holds the event and every part.
bool loggedLine(std::string const& event, std::vector<std::string> const& parts)
{
    fs::path const home = getEnvAsString("ZOKLOG_HOME");
    return waitUntil(
        [&] {
            Log::SyncLogger();
            return hasLine(logText(home), event, parts);
        },
        10000);
}

// The hypervisor: starts the requester, then, once it waits for a server, the server; waits
// for both ends, fails to start a program, stops; prints the three process ids.
int runRegistry()
{
    int requesterPid = -1, serverPid = -1;
    {
        ContextImpl context("127.0.0.1:0");
        EmbeddedHypervisor hypervisor(context, nullptr);
        int port = -1;
        if (hypervisor.Start(port) != 0)
            return 2;
        std::string const self = quoteArgument(selfPath());
        auto role = [&](char const* name) {
            return std::map<std::string, std::string>{{"BRANNOCK_TEST_CHILD_ROLE", name},
                                                      {"ZOK_HYPERVISOR_PORT", std::to_string(port)}};
        };
        int status = -1;
        if (hypervisor.Execute(self, 0, "", role("logging-registry-requester"), &status, &requesterPid) != S_OK)
            return 3;
        if (!logged("runmesh_zok:trace_info_select_pending_v1"))
            return 4;
        if (hypervisor.Execute(self, 0, "", role("logging-registry-server"), &status, &serverPid) != S_OK)
            return 5;
        // Both gone from the registry and both processes ended.
        for (char const* pool : {"requesters", "servers"})
            if (!loggedLine("runmesh_zok:node_destruction", {std::string("message = \"") + pool + "\""}))
                return 6;
        if (!logged("message = \"RC: 0\"") || !logged("message = \"RC: 3\""))
            return 6;
        if (hypervisor.Execute("zok-no-such-program", 0, "", {}, &status) == S_OK)
            return 7;
        hypervisor.Stop(StopOptions());
    }
    Log::SyncLogger();
    std::printf("hypervisor=%d\nrequester=%d\nserver=%d\n", static_cast<int>(getpid()), requesterPid, serverPid);
    return 0;
}
ChildRole const registry("logging-registry", runRegistry);

// The text of the one log file of that process.
std::string processLog(fs::path const& folder, std::string const& pid)
{
    std::string const suffix = "_" + pid + ".log";
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) {
        std::string const name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::ifstream in(entry.path());
            std::ostringstream out;
            out << in.rdbuf();
            return out.str();
        }
    }
    return std::string();
}

TEST(LoggingEndToEnd, ThroughTheRegistryEachProcessWritesItsOwnCalls)
{
    TempFolder home;
    ChildResult const child = runChild("logging-registry", embeddedLogging(home.Path()), 90000);
    ASSERT_EQ(child.exitCode, 0) << child.output << logText(home.Path());
    std::map<std::string, std::string> const pids = child.Values();
    std::string const context = std::string("\"") + kContextId + "\"";
    struct Case {
        char const* process;
        char const* event;
        std::vector<std::string> parts;
    };
    std::string const requesterPid = "pid_child = " + pids.at("requester");
    std::string const serverPid = "pid_child = " + pids.at("server");
    Case const cases[] = {
        {"hypervisor", "runmesh_zok:hypervisor_creation_v2", {"build_rev = 427250623"}},
        {"hypervisor", "runmesh_zok:process_start_v2", {requesterPid}},
        {"hypervisor", "runmesh_zok:process_start_v2", {serverPid}},
        {"hypervisor", "runmesh_zok:node_creation", {"message = \"requesters\"", "index = 1"}},
        {"hypervisor", "runmesh_zok:node_creation", {"message = \"servers\"", "index = 2"}},
        {"hypervisor", "runmesh_zok:trace_start_select_request_v1", {"parent_traceid = " + context,
                                                                      "poolname = \"servers\""}},
        {"hypervisor", "runmesh_zok:trace_info_select_pending_v1", {"poolname = \"servers\""}},
        {"hypervisor", "runmesh_zok:trace_info_select_resolved_v1", {"poolname = \"servers\"", "index = 2"}},
        {"hypervisor", "runmesh_zok:trace_end_select_request_v1", {"rc = 0"}},
        {"hypervisor", "runmesh_zok:closeid_resolved_v1", {"pool = \"servers\"", "is_closed = 1"}},
        {"hypervisor", "runmesh_zok:node_destruction", {"message = \"requesters\"", "index = 1"}},
        {"hypervisor", "runmesh_zok:node_destruction", {"message = \"servers\"", "index = 2"}},
        {"hypervisor", "runmesh_zok:process_end", {"message = \"RC: 0\"", requesterPid}},
        {"hypervisor", "runmesh_zok:process_end", {"message = \"RC: 3\"", serverPid}},
        {"hypervisor", "runmesh_zok:error_zok", {"The hypervisor can't execute 'zok-no-such-program' It was"}},
        {"hypervisor", "runmesh_zok:hypervisor_destruction", {}},
        {"requester", "runmesh_zok:closeid_request_v1", {"pool = \"servers\""}},
        {"server", "runmesh_zok:subscribe", {"parent_traceid = " + context, "pool = \"servers\""}},
        {"server", "runmesh_zok:unsubscribe", {"parent_traceid = " + context, "pool = \"servers\""}},
        {"server", "runmesh_zok:process_start_v2", {"executable = \"/bin/sh -c 'exit 4'\""}},
        {"server", "runmesh_zok:process_end", {"message = \"RC: 4\""}},
        {"server", "runmesh_zok:error_zok", {"A node from pool 'servers' can't execute 'zok-no-such-program'"}},
    };
    for (Case const& c : cases) {
        std::string const text = processLog(home.Path(), pids.at(c.process));
        EXPECT_TRUE(hasLine(text, c.event, c.parts)) << c.process << " " << c.event << "\n" << text;
    }
    // Each process logs only its own calls.
    EXPECT_FALSE(hasLine(processLog(home.Path(), pids.at("requester")), "runmesh_zok:subscribe", {}));
    EXPECT_FALSE(hasLine(processLog(home.Path(), pids.at("server")), "runmesh_zok:node_creation", {}));
}

} // namespace
