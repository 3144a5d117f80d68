#include "ZOKTestHypervisorProgram.h"

#include <regex>

namespace ZOK::test {

namespace {

int numberIn(std::string const& output, std::regex const& pattern)
{
    std::smatch m;
    return std::regex_search(output, m, pattern) ? std::stoi(m[1]) : -1;
}

} // namespace

std::string hypervisorProgramFolder() { return BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor"; }

std::string hypervisorProgram() { return hypervisorProgramFolder() + "/ZOKHypervisor"; }

int hypervisorPortIn(std::string const& output)
{
    static std::regex const listening("listening on port ([0-9]+)");
    return numberIn(output, listening);
}

int hypervisorPidIn(std::string const& output)
{
    static std::regex const pid(R"(\(pid ([0-9]+)\) listening on port)");
    return numberIn(output, pid);
}

StartedHypervisor::StartedHypervisor(std::vector<std::string> const& argv)
{
    ok_ = process_.Start(argv) &&
          process_.WaitFor([](std::string const& out) { return out.find("Log: ") != std::string::npos; });
    port_ = hypervisorPortIn(process_.Output());
    pid_ = hypervisorPidIn(process_.Output());
}

} // namespace ZOK::test
