// The ZOKHypervisor program of the build, started as an operator starts it: its port and
// process identifier read from what it prints, killed and reaped when the test ends.
#pragma once

#include "ZOKTestProcess.h"

#include <string>
#include <vector>

namespace ZOK::test {

// The built program, and the folder that holds it (for PATH).
std::string hypervisorProgram();
std::string hypervisorProgramFolder();

// What "ZOKHypervisor start" prints: "ZOKHypervisor (pid <pid>) listening on port <port>";
// -1 when the output does not say.
int hypervisorPortIn(std::string const& output);
int hypervisorPidIn(std::string const& output);

class StartedHypervisor {
public:
    // argv[0] is the program; waits (bounded) until it says where its log goes.
    explicit StartedHypervisor(std::vector<std::string> const& argv);
    bool Ok() const { return ok_ && port_ > 0; }
    int Port() const { return port_; }
    int Pid() const { return pid_; }
    Process& Get() { return process_; }

private:
    Process process_;
    bool ok_ = false;
    int port_ = -1;
    int pid_ = -1;
};

} // namespace ZOK::test
