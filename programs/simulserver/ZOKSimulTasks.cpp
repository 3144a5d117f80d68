#include "ZOKSimulTasks.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <algorithm>
#include <limits>

namespace ZOK {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

} // namespace

void SimulTasks::Add(JSON::JIStream const& record, double now)
{
    SimulTask task;
    task.cpuUse = record.ReadDouble("cpuUse");
    task.ramUseInMB = record.ReadInt64("ramUseInMB");
    task.remainingMs = record.ReadDouble("duration");
    task.lastUpdate = now;
    tasks_[record.ReadInt32("pid")].push_back(task);
}

void SimulTasks::Answer(JSON::JIStream const& question, double now, JSON::JOStream& answer)
{
    int32_t const pid = question.ReadInt32("pid");
    std::vector<int> children = question.ReadInt32s("pids");
    // One sort and one merge walk, whatever the number of processes named.
    std::sort(children.begin(), children.end());
    std::vector<SimulTask>& own = tasks_[pid];
    auto child = children.begin();
    for (auto it = tasks_.begin(); it != tasks_.end() && child != children.end();) {
        child = std::lower_bound(child, children.end(), it->first);
        if (child == children.end() || *child != it->first || it->first == pid) {
            ++it;
            continue;
        }
        own.insert(own.end(), it->second.begin(), it->second.end());
        it = tasks_.erase(it);
    }
    double cpu = 0;
    int64_t memory = 0;
    for (SimulTask const& task : own) {
        cpu += task.cpuUse;
        memory = saturatingAdd(memory, task.ramUseInMB);
    }
    // Beyond one processor every task slows down in proportion; a sum that is no number
    // (opposite infinities) slows nothing.
    double const speed = cpu > 1 ? cpu : 1;
    for (SimulTask& task : own) {
        task.remainingMs -= (now - task.lastUpdate) * 1000 / speed;
        task.lastUpdate = now;
    }
    std::erase_if(own, [](SimulTask const& task) { return task.remainingMs <= 0; });
    answer.Add("_", "getSimulLoad!");
    // A sum that is not finite is written as null, which reads as 0.
    answer.Add("cpuLoad", cpu);
    answer.Add("usedMemoryInMB", static_cast<long long>(memory));
    answer.Add("totalMemoryInMB", question.ReadInt64("totalMemoryInMB"));
}

std::vector<SimulTask> const& SimulTasks::TasksOf(int32_t pid) const
{
    static std::vector<SimulTask> const none;
    auto it = tasks_.find(pid);
    return it == tasks_.end() ? none : it->second;
}

} // namespace ZOK
