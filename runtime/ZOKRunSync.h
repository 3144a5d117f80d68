// The test harness's export file: with "PRW_ZNT_TMP" and "ZOKRUN_DETACH_SEED" set, every
// listener a node opens appends "export NAME=URL" to <folder>/zokrun<seed>.sh, so that a
// harness script can reach the node. Both values are read once per process.
#pragma once

#include <string>

namespace ZOK {

class RunSync {
public:
    RunSync() = delete;

    // Appends one line, the value quoted for the shell; nothing when either variable is
    // unset or empty. Failures to write are ignored. Any thread.
    static void ExportForZNT(std::string const& name, std::string const& value);
    static std::string const& GetEnvDetachSeed();
    static std::string const& GetPrwZntTmp();
};

} // namespace ZOK
