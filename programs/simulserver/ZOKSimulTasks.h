// The simulated work of the processes that a simulation server hears of: the tasks that
// simulated nodes declare, per process, and the load a hypervisor asks for, which takes
// over its children's tasks and lets every task progress on the simulation clock.
//
// Thread safety: none; the server's compute thread alone uses it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

struct SimulTask {
    double cpuUse = 0;      // share of one processor
    int64_t ramUseInMB = 0; // MiB
    double remainingMs = 0; // processor time left at full speed
    double lastUpdate = 0;  // when remainingMs was last brought up to date (seconds)
};

class SimulTasks {
public:
    // A task record ("cpuUse", "ramUseInMB", "duration" in ms, "pid"), declared at now.
    void Add(JSON::JIStream const& record, double now);
    // The answer to a "getSimulLoad?" asked at now: "getSimulLoad!" with the load of its
    // "pid" before the tasks that ended are removed.
    void Answer(JSON::JIStream const& question, double now, JSON::JOStream& answer);
    // The tasks of pid, in their order; empty when none.
    std::vector<SimulTask> const& TasksOf(int32_t pid) const;

private:
    std::map<int32_t, std::vector<SimulTask>> tasks_;
};

} // namespace ZOK
