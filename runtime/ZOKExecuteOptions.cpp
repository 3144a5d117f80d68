/*
 * Carries launch settings from platform strings to a node or hypervisor: the constructors convert
 * text to std::string once, and each execute call passes the stored values on with the flags for
 * its waiting or non-waiting form.
 */
#include "ZOKExecuteOptions.h"

#include "ZOKHypervisorImpl.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"

namespace ZOK {

ExecuteOptions::ExecuteOptions(VEXUnicodeString const& redirect) : redirect_(toStd(redirect)) {}

// Only the address of status is kept, so the caller's variable must outlive these options and any
// launch that reports through it.
ExecuteOptions::ExecuteOptions(VEXUnicodeString const& redirect, int& status, ExecutePolicy policy)
    : redirect_(toStd(redirect)), status_(&status), policy_(policy)
{
}

ExecuteOptions::ExecuteOptions(VEXUnicodeString const& redirect, int& status, UnicodeEnvironment const& environment,
                               ExecutePolicy policy)
    : redirect_(toStd(redirect)), status_(&status), policy_(policy)
{
    for (auto const& [name, value] : environment)
        environment_.emplace(toStd(name), toStd(value));
}

Result ExecuteOptions::Execute(NodeImpl& node, std::string const& command) const
{
    return node.Execute(command, Flags(false), redirect_, environment_, status_, pid_);
}

Result ExecuteOptions::ExecuteAndWait(NodeImpl& node, std::string const& command) const
{
    // Flags(true) adds the wait bit to the policy: 0x1 becomes 0x9.
    return node.Execute(command, Flags(true), redirect_, environment_, status_, pid_);
}

Result ExecuteOptions::Execute(HypervisorImpl& hypervisor, std::string const& command) const
{
    // The hypervisor form takes no pid, so a pid_ set in the options is not passed on.
    return hypervisor.Execute(command, Flags(false), redirect_, environment_, status_);
}

Result ExecuteOptions::ExecuteAndWait(HypervisorImpl& hypervisor, std::string const& command) const
{
    return hypervisor.Execute(command, Flags(true), redirect_, environment_, status_);
}

} // namespace ZOK
