// The ZOKHypervisor program of this build as tests run it: started with its output on a
// pipe, its port read from what it prints, killed and reaped with the object.
#pragma once

#include "ZOKTestProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace ZOK::test {

extern std::string const kHypervisorProgram;
// The folder of kHypervisorProgram, for a PATH that finds it.
std::string hypervisorProgramDir();

// The port of "listening on port N" in the program's output, or -1.
int portIn(std::string const& output);
// The N of "(pid N) listening on port" in the program's output, or -1.
int pidIn(std::string const& output);
// A port nothing listens on now, below the ephemeral range.
int freePort();

class StartedHypervisor {
public:
    // Runs argv and waits until the program says where it logs.
    explicit StartedHypervisor(std::vector<std::string> const& argv);
    bool Ok() const { return ok_ && port_ > 0; }
    int Port() const { return port_; }
    // The hypervisor's own process (the program forks when it detaches).
    int Pid() const { return pid_; }
    Process& Get() { return process_; }

private:
    Process process_;
    bool ok_ = false;
    int port_ = -1;
    int pid_ = -1;
};

class TempFolder;

// The program started with local connections only on a socket port it chooses, its
// settings file written in folder, ending with this process; Ok() tells whether it runs.
std::unique_ptr<StartedHypervisor> startLocalHypervisor(TempFolder const& folder);
// Asks a running one to stop and reaps it.
void stopHypervisor(StartedHypervisor& hypervisor);

} // namespace ZOK::test
