// A stand-in for the hypervisor's Execute that records every launch and, when asked,
// runs it for real through ZOK::Process (waiting for its end), and the argument-echo
// program such launches can start: this test program again, which writes what it was
// given to its output.
#pragma once

#include "ZOKHypervisorInterpreter.h"
#include "ZOKResult.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ZOK {
class Boxing;
} // namespace ZOK

namespace ZOK::test {

// The echo program as the first word of a command line (quoted).
std::string echoProgram();

// What the echo program wrote into an output file: its arguments after the program's
// own name, and its "ZOK_NODE_INDEX" (nullopt when unset). Empty when the file holds no
// echo.
struct Echo {
    bool found = false;
    std::vector<std::string> arguments;
    std::optional<std::string> nodeIndex;
};
Echo readEcho(std::string const& path);

class LaunchRecorder : public HypervisorInterpreter {
public:
    struct Launch {
        std::string command;
        std::string redirect;
        int flags = 0;
        std::map<std::string, std::string> environment;
        Boxing* box = nullptr;
        bool pidGiven = false;
        bool statusGiven = false;
    };

    void PublishError(std::string const& message, bool) override { errors.push_back(message); }
    bool IsRepairCommand(std::string const&) const override { return false; }
    void PushDelayedEvent(JSON::JOStream const&, double) override {}

    // Records the launch; with launchForReal it runs, its end awaited, the echo program
    // recognising the environment. The result, status and pid as the hypervisor gives
    // them; without launchForReal, 0 and pid 4242.
    Result Execute(std::string const& command, std::string const& redirect, int flags,
                   std::map<std::string, std::string> const& environment, int* status, int* pid, Boxing* box) override;
    using HypervisorInterpreter::Execute;

    static constexpr int kRecordedPid = 4242;

    bool launchForReal = false;
    std::vector<Launch> launches;
    std::vector<std::string> errors;
};

} // namespace ZOK::test
