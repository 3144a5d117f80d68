#include "ZOKMonitorNode.h"

namespace ZOK {

void MonitorNode::Monitor(std::string const&, int) {}

bool MonitorNode::Start(uint64_t monitor)
{
    std::lock_guard lock(mutex_);
    bool const first = monitors_.empty();
    monitors_.insert(monitor);
    return first;
}

bool MonitorNode::Stop(uint64_t monitor)
{
    std::lock_guard lock(mutex_);
    monitors_.erase(monitor);
    return !monitors_.empty();
}

void MonitorNode::Remove(uint64_t monitor) { Stop(monitor); }

bool MonitorNode::HasMonitors() const
{
    std::lock_guard lock(mutex_);
    return !monitors_.empty();
}

} // namespace ZOK
