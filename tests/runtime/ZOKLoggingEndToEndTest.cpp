// The library's own log calls reach the embedded logger's file: a node against the scripted
// hypervisor (a subscription, an unknown command reported, a selection closed by its
// time-out) and a hypervisor run in the same process (a process started and ended), in a
// process whose "ZOKLOG" is "EMBEDDED".
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKEnvironment.h"
#include "ZOKHeader.h"
#include "ZOKLog.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKStopOptions.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;
namespace fs = std::filesystem;

namespace {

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
    ChildResult const child =
        runChild("logging-end-to-end",
                 {{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}, {"ZOKLOG_URL", std::nullopt},
                  {"ZOKLOG_LEVEL", std::nullopt}, {"ZOK_HYPERVISOR_PORT", std::nullopt},
                  {"ZOK_HYPERVISOR_SETTINGS", std::nullopt}, {"MKZNT_PID", std::nullopt}},
                 60000);
    std::string const text = logText(home.Path());
    ASSERT_EQ(child.exitCode, 0) << child.output << text;
    for (char const* part : {"runmesh_zok:subscribe", "pool = \"requesters\"", "runmesh_zok:closeid_request_v1",
                             "pool = \"servers\"", "runmesh_zok:process_start_v2", "runmesh_zok:process_end",
                             "message = \"RC: 3\"", "runmesh_zok:error_zok", "received an unknown message"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

} // namespace
