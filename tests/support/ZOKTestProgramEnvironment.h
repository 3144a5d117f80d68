// The environment of the ZOKHypervisor programs a test starts. Header only, for test
// programs: ZOKEVENTS_DIR is theirs, not the support library's.
#pragma once

#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace ZOK::test {

// What the programs a test starts find in their environment while the object lives: no
// inherited hypervisor port, harness as "MKZNT_PID" (none when empty), their trace events
// on their output through the events library, and their own folder first on PATH, for
// the programs they start in turn.
class ProgramEnvironment {
public:
    explicit ProgramEnvironment(std::optional<std::string> const& harness)
        : port_("ZOK_HYPERVISOR_PORT", std::nullopt), harness_("MKZNT_PID", harness), log_("ZOKLOG", "COUT"),
          events_("LD_LIBRARY_PATH", ZOKEVENTS_DIR),
          path_("PATH", hypervisorProgramDir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"))
    {
    }

private:
    ScopedEnv port_;
    ScopedEnv harness_;
    ScopedEnv log_;
    ScopedEnv events_;
    ScopedEnv path_;
};

} // namespace ZOK::test
