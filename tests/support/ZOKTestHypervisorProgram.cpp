#include "ZOKTestHypervisorProgram.h"

#include "ZOKTestFiles.h"
#include "ZOKTestSockets.h"

#include <mutex>
#include <regex>
#include <set>
#include <unistd.h>

namespace ZOK::test {

std::string const kHypervisorProgram = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor/ZOKHypervisor";

std::string hypervisorProgramDir() { return kHypervisorProgram.substr(0, kHypervisorProgram.rfind('/')); }

int portIn(std::string const& output)
{
    std::smatch m;
    static std::regex const listening("listening on port ([0-9]+)");
    return std::regex_search(output, m, listening) ? std::stoi(m[1]) : -1;
}

int pidIn(std::string const& output)
{
    std::smatch m;
    static std::regex const pid(R"(\(pid ([0-9]+)\) listening on port)");
    return std::regex_search(output, m, pid) ? std::stoi(m[1]) : -1;
}

int freePort()
{
    // Drawn below the ephemeral range: a port the kernel handed out for port 0 can be handed
    // to another test's listener before the caller listens on it. Never the same twice here.
    static std::mutex lock;
    static std::set<int> given;
    std::lock_guard<std::mutex> guard(lock);
    for (int tries = 0; tries < 200; ++tries) {
        int const port = freeBase(1) + 1;
        if (port > 0 && given.insert(port).second)
            return port;
    }
    return -1;
}

StartedHypervisor::StartedHypervisor(std::vector<std::string> const& argv)
{
    ok_ = process_.Start(argv) &&
          process_.WaitFor([](std::string const& out) { return out.find("Log: ") != std::string::npos; });
    port_ = portIn(process_.Output());
    pid_ = pidIn(process_.Output());
}

std::unique_ptr<StartedHypervisor> startLocalHypervisor(TempFolder const& folder)
{
    // It ends with this process, even when the test does not get to stop it.
    ScopedEnv harness("MKZNT_PID", std::to_string(getpid()));
    std::string const settings = folder.Write(
        "local.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":0}})");
    return std::make_unique<StartedHypervisor>(std::vector<std::string>{kHypervisorProgram, "start", settings});
}

void stopHypervisor(StartedHypervisor& hypervisor)
{
    if (!hypervisor.Ok())
        return;
    run({kHypervisorProgram, "stop", std::to_string(hypervisor.Port())}, nullptr, 40000);
    hypervisor.Get().Wait(15000);
}

} // namespace ZOK::test
