/*
 * Runs a hypervisor inside the test process, with settings put together as JSON text from the
 * options. The constructor parses them, shortens the loop period and starts the hypervisor; when a
 * step fails, Started stays false and the object can still be destroyed. Queries go through
 * HypervisorTool to the port, while process counts and pids come straight from the host context.
 */
#include "ZOKTestEmbeddedHypervisor.h"

#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"

#include <optional>

#include <unistd.h>

namespace ZOK::test {

// errors is built from host_, which the class declares before it.
TestEmbeddedHypervisor::TestEmbeddedHypervisor(Options const& options) : host_("127.0.0.1:-1"), errors(host_)
{
    // Holds the variable only until the constructor returns, so it covers the loading of the
    // settings and the start.
    std::optional<ScopedEnv> harness;
    if (options.harness)
        harness.emplace("MKZNT_PID", std::to_string(getpid()));
    settings_ = new HypervisorSettingsImpl();
    JSON::JIStream file;
    // options.network must not be empty, since a comma follows it directly; empty sections add no
    // comma.
    std::string const text = R"({"hypervisorSettingsVersion": 2, "network": {)" + options.network +
                             R"(, "socketPort": )" + std::to_string(options.socketPort) +
                             R"(}, "processProvisioning": {"strategy": "linearDistribution", "pools": [)" +
                             options.pools + "]}" + (options.sections.empty() ? "" : ", " + options.sections) + "}";
    if (!file.Parse(StringView(text)) || !settings_->LoadFromStream(file, &host_))
        return;
    // Set after loading, so that the loaded settings can't replace it.
    settings_->loopPeriodInSeconds = 0.2;
    hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
    started_ = hypervisor_->IsUsable() && hypervisor_->Start(port) == 0;
}

TestEmbeddedHypervisor::~TestEmbeddedHypervisor()
{
    // Stopped first, so that no minimum launches a worker again; its stop tells the
    // workers to end. One still starting is asked as a user would, and killed only when
    // it does not end.
    if (hypervisor_)
        hypervisor_->Stop(StopOptions());
    endLaunched(host_, 20000);
    host_.Stop(true);
    hypervisor_.reset();
    settings_->Release();
}

std::string TestEmbeddedHypervisor::Ask(std::string const& text) const { return HypervisorTool(port).Ask(text); }

Result TestEmbeddedHypervisor::Link(TestEmbeddedHypervisor const& other)
{
    return hypervisor_ ? hypervisor_->Link("127.0.0.1", other.port) : E_FAIL;
}

// Returns -1 when the answer can't be parsed, which keeps a failed query apart from a pool with no
// nodes (0).
int TestEmbeddedHypervisor::NodesOf(std::string const& name, bool registered) const
{
    JSON::JIStream graph;
    if (!graph.Parse(StringView(Ask(R"({"_":"graph"})"))))
        return -1;
    int n = 0;
    for (JSON::JIStream const& node : JSON::JIStream::ParseJSONArray(graph.ReadRawObject("nodes")))
        n += node.ReadStringView("pool") == StringView(name) && (!registered || node.Exist("start"));
    return n;
}

size_t TestEmbeddedHypervisor::Processes() const { return host_.GetNumProcesses(); }

std::vector<int> TestEmbeddedHypervisor::LaunchedPids() const { return host_.GetPids(); }

} // namespace ZOK::test
