// How a command line is to be launched: where its output goes, which variables it
// gets, where its status and pid are reported, and with which policy.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKResult.h"

#include <atomic>
#include <map>
#include <string>

namespace ZOK {

class HypervisorImpl;
class NodeImpl;

// Launch flags that a program may ask for.
enum ExecutePolicy : int {
    kExecuteDefault = 0,
    kExecuteShowWindow = 0x1,
    kExecuteWait = 0x8,
};

// Order of platform strings.
struct StringComparator {
    bool operator()(VEXUnicodeString const& a, VEXUnicodeString const& b) const { return a.Compare(b) < 0; }
};

class ExecuteOptions {
public:
    using Environment = std::map<std::string, std::string>;
    using UnicodeEnvironment = std::map<VEXUnicodeString, VEXUnicodeString, StringComparator>;

    ExecuteOptions() = default;
    explicit ExecuteOptions(int& status) : status_(&status) {}
    ExecuteOptions(int& status, std::atomic<int>& pid) : status_(&status), pid_(&pid) {}
    explicit ExecuteOptions(ExecutePolicy policy) : policy_(policy) {}
    explicit ExecuteOptions(VEXUnicodeString const& redirect);
    ExecuteOptions(VEXUnicodeString const& redirect, int& status, ExecutePolicy policy);
    // Keys that give the same UTF-8 text keep the first value in the map's order.
    ExecuteOptions(VEXUnicodeString const& redirect, int& status, UnicodeEnvironment const& environment,
                   ExecutePolicy policy);

    // The node's execute (never supervised); defined with the node implementation.
    Result Execute(NodeImpl& node, std::string const& command) const;
    Result ExecuteAndWait(NodeImpl& node, std::string const& command) const;
    // The embeddable hypervisor's execute (supervised unless waited for).
    Result Execute(HypervisorImpl& hypervisor, std::string const& command) const;
    Result ExecuteAndWait(HypervisorImpl& hypervisor, std::string const& command) const;

    std::string const& GetRedirect() const { return redirect_; }
    Environment const& GetEnvironment() const { return environment_; }
    int* GetStatusOut() const { return status_; }
    std::atomic<int>* GetPidOut() const { return pid_; }
    ExecutePolicy GetPolicy() const { return policy_; }
    // The launch flags: the policy, with the wait flag for the waiting forms.
    int Flags(bool wait) const { return wait ? (policy_ | kExecuteWait) : policy_; }

private:
    std::string redirect_;
    Environment environment_;
    int* status_ = nullptr;
    std::atomic<int>* pid_ = nullptr;
    ExecutePolicy policy_ = kExecuteDefault;
};

} // namespace ZOK
