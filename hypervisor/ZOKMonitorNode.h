// The hypervisor's monitoring node, as far as a hypervisor with no monitor reads it:
// the monitors subscribed to its message stream and the events reported to it. It is
// idle (no node runs, nothing is sent) until monitoring streams are built.
//
// Thread safety: its own mutex; the compute thread and the launching threads report.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace ZOK {

class MonitorNode {
public:
    MonitorNode() = default;
    MonitorNode(MonitorNode const&) = delete;
    MonitorNode& operator=(MonitorNode const&) = delete;

    // An event with its result code, for the monitors' stream.
    void Monitor(std::string const& text, int code);
    // True when this subscription was the first.
    bool Start(uint64_t monitor);
    // Whether monitors remain.
    bool Stop(uint64_t monitor);
    void Remove(uint64_t monitor);
    bool HasMonitors() const;

private:
    mutable std::mutex mutex_;
    std::set<uint64_t> monitors_;
};

} // namespace ZOK
