// The launcher of a pool: the command line that starts one node process, where its
// output goes, the variables it gets, its launch policy and its memory limits. Settings
// declare it, the elastic-scalability set-up builds one; before each launch the pool
// resource fills a copy's placeholders for the node to start and hands it to the
// hypervisor's Execute.
//
// Values substituted for placeholders (pool, identifier, CAS user, tenant, the
// requester's command-line text) are data: in the command line each stays literal inside
// the argument its placeholder stands in, whatever the template's quoting there, and no
// later placeholder or %NAME% is looked for inside it; in the output file name a value
// cannot name another folder ("/" becomes "_", as do the dots of a value made only of
// dots).
#pragma once

#include "ZOKExecuteOptions.h"
#include "ZOKResult.h"
#include "ZOKStringView.h"
#include "VEXUnicodeString.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class Boxing;
class HypervisorInterpreter;

class ExecuteAutoScalingOptions {
public:
    using Environment = std::map<std::string, std::string>;

    ExecuteAutoScalingOptions() = default;
    // The elastic-scalability launcher.
    ExecuteAutoScalingOptions(std::string executable, ExecutePolicy policy);
    // Exported; texts are kept as UTF-8.
    ExecuteAutoScalingOptions(VEXUnicodeString const& executable, VEXUnicodeString const& redirectOutput,
                              ExecuteOptions::UnicodeEnvironment const& environment, ExecutePolicy policy);
    static ExecuteAutoScalingOptions Create(VEXUnicodeString const& executable, VEXUnicodeString const& redirectOutput);

    // "launcher": {"executable", "policy" ("showWindow" for policy 1 only),
    // "redirectOutput" and "environment" when not empty}. The memory limits are not written.
    void Serialize(JSON::JOStream& out) const;

    // Resets the options and reads them from a version-2 "launcher" object
    // (executableKey "executable") or a version-0/1 pool entry ("launcherExecutable",
    // where the pool's other keys may stand beside). What was read is kept even when
    // error is set; error is left as it was when everything is valid. Limits in percent
    // are of the host's physical memory.
    void UnSerialize(JSON::JIStream const& in, StringView executableKey, std::string& error);
    // The same with the host's memory given: nullopt when it cannot be read, which leaves
    // a limit in percent unapplied (0); the caller reports that.
    void UnSerialize(JSON::JIStream const& in, StringView executableKey, std::string& error,
                     std::optional<uint64_t> physicalMemoryInMiB);
    // Total physical memory in whole MiB; nullopt when the host cannot be asked.
    static std::optional<uint64_t> PhysicalMemoryInMiB();

    // Fills "<ZOK_OPTIONS>", "<ZOK_POOL>", "<ZOK_IDENTIFIER>", "<ZOK_CASUSER>",
    // "<ZOK_TENANT_ID>", "<ZOK_CMD_LINE>" (command line only), "<ZOK_DATE>" (output file
    // only) and %NAME% in place. The command-line text's blank-separated words become
    // arguments of their own.
    void ApplyModifiers(std::string const& pool, std::string const& identifier, bool limitedToFirstCASUser,
                        bool limitedToFirstTenant, std::string const& casUser, std::string const& tenantId,
                        std::string const& cmdLine);

    // Keeps a value already present.
    void AddEnvironmentVariable(std::string const& name, std::string const& value);

    // Through the hypervisor's Execute: the process identifier into pid, the box when
    // given; its result unchanged.
    Result Execute(HypervisorInterpreter& interpreter, int& pid, Boxing* box) const;

    std::string const& GetExecutable() const { return executable_; }
    std::string const& GetRedirectOutput() const { return redirectOutput_; }
    Environment const& GetEnvironment() const { return environment_; }
    ExecutePolicy GetPolicy() const { return policy_; }
    uint64_t GetSoftMemoryLimitInMB() const { return softMemoryLimitInMB_; }
    uint64_t GetHardMemoryLimitInMB() const { return hardMemoryLimitInMB_; }

private:
    std::string executable_;
    std::string redirectOutput_;
    Environment environment_;
    ExecutePolicy policy_ = kExecuteDefault;
    uint64_t softMemoryLimitInMB_ = 0;
    uint64_t hardMemoryLimitInMB_ = 0;
};

} // namespace ZOK
