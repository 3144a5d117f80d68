// The process facts of one node record: host, pod, user, process identifier and the
// protocol revision it declared. A pid of 0 names no process (a web-socket node); one
// below 0 a process that ended before it declared itself. No signal is ever sent for a
// pid read here: it only chooses channel kinds and names probes.
#pragma once

#include <string>

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class SystemInfo {
public:
    SystemInfo() = default;
    // A node of another hypervisor: "hostname", "podId", "user", "pid"; revision 0.
    explicit SystemInfo(JSON::JIStream const& declaration);
    // A local node: "hostname" or defaultHost, "podId", "user"; pid when non-zero, else
    // the declared "pid"; the declared "revision".
    SystemInfo(JSON::JIStream const& declaration, std::string const& defaultHost, int pid);

    // pid and revision as declared (0 when absent); host and user only when declared.
    void Update(JSON::JIStream const& declaration);

    // Byte by byte over the shorter name, the shorter first when those are equal.
    int CompareHostname(SystemInfo const& other) const;
    // Host or user names differ.
    bool ForceSocket(SystemInfo const& other) const;
    // One process.
    bool LocalConnect(SystemInfo const& other) const;

    std::string const& GetHostname() const { return hostname_; }
    std::string const& GetPodId() const { return podId_; }
    std::string const& GetUser() const { return user_; }
    int GetPid() const { return pid_; }
    int GetRevision() const { return revision_; }

private:
    std::string hostname_;
    std::string podId_;
    std::string user_;
    int pid_ = 0;
    int revision_ = 0;
};

} // namespace ZOK
