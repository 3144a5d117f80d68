/*
 * Keeps a bounded map of hypervisors under one mutex and decides, from times and failure counts,
 * which links are due for a repair and which entries go. Announced hypervisors enter through Add
 * or AddStopped; SetStatus and SetStopped record what became of them, GetLinksToRepair picks and
 * stamps the due ones, and ClearLinks erases the expired or failing ones. The mutex is not
 * recursive, so a method that holds it may call CanInsert, which does not lock, but not a public
 * method that does.
 */
#include "ZOKGrid.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <cmath>

namespace ZOK {

GridElement::GridElement(JSON::JIStream const& json)
    : identifier(json), stoppedTime(json.ReadDouble("stoppedTime")), stopped(json.ReadBoolean("stopped"))
{
}

void GridElement::Serialize(JSON::JOStream& out) const
{
    identifier.Serialize(out);
    out.Add("stoppedTime", stoppedTime);
    out.Add("stopped", stopped);
}

bool Grid::IsValidHost(std::string const& host)
{
    if (host.empty() || host.size() > 253 || host[0] == '-')
        return false;
    for (char c : host) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == ':';
        if (!plain)
            return false;
    }
    return true;
}

bool Grid::CountRepairTick(int& repairTick, int hypervisorCount)
{
    // The old value is compared, then incremented. With 25 hypervisors the bound is 2: the calls
    // that find 0, 1 and 2 return false and the one that finds 3 returns true, which is the 4th
    // tick.
    if (repairTick++ <= hypervisorCount / 10)
        return false;
    repairTick = 0;
    return true;
}

void Grid::Clear()
{
    std::lock_guard lock(mutex_);
    elements_.clear();
}

bool Grid::CanInsert(HypervisorIdentifier const& identifier) const
{
    // The caller holds the mutex, as the size is read here without locking. Callers look the
    // identifier up first, so a full grid still accepts news about a hypervisor it holds.
    return IsValidHost(identifier.GetHostname()) && identifier.GetPort() > 0 && identifier.GetPort() <= 65535 &&
           elements_.size() < kMaxElements;
}

bool Grid::Add(HypervisorIdentifier const& identifier)
{
    std::lock_guard lock(mutex_);
    if (elements_.count(identifier))
        return true;
    if (!CanInsert(identifier))
        return false;
    elements_.emplace(identifier, GridElement(identifier));
    return true;
}

size_t Grid::Add(std::vector<JSON::JIStream> const& identifiers)
{
    size_t refused = 0;
    // The lock is taken anew for each identifier, so another thread may see the list partly
    // inserted. A duplicate is not counted as refused.
    for (JSON::JIStream const& json : identifiers)
        refused += !Add(HypervisorIdentifier(json));
    return refused;
}

size_t Grid::AddStopped(std::vector<JSON::JIStream> const& list)
{
    std::lock_guard lock(mutex_);
    size_t refused = 0;
    for (JSON::JIStream const& json : list) {
        GridElement element(json);
        auto found = elements_.find(element.identifier);
        if (found == elements_.end()) {
            if (CanInsert(element.identifier))
                elements_.emplace(element.identifier, element);
            else
                ++refused;
        } else if (!found->second.stopped) {
            // An element already stopped keeps its first stop time; otherwise peers repeating the
            // announcement would keep postponing its expiry in ClearLinks. The replacement also
            // sets lastRepair and repairCount back to 0.
            found->second = element;
        }
    }
    return refused;
}

void Grid::SetStatus(HypervisorIdentifier const& identifier, int status)
{
    std::lock_guard lock(mutex_);
    auto found = elements_.find(identifier);
    if (found == elements_.end()) {
        if (CanInsert(identifier))
            elements_.emplace(identifier, GridElement(identifier, 0, false, 0, status == kFailed ? 1 : 0));
        return;
    }
    GridElement& element = found->second;
    if (status == kSucceeded)
        element.repairCount = 0;
    else if (element.repairCount < INT32_MAX)
        ++element.repairCount;
}

void Grid::SetStopped(HypervisorIdentifier const& identifier, double now)
{
    std::lock_guard lock(mutex_);
    auto found = elements_.find(identifier);
    if (found == elements_.end())
        return;
    GridElement& element = found->second;
    element.stoppedTime = now;
    element.stopped = true;
}

bool Grid::IsStopped(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    auto found = elements_.find(identifier);
    return found != elements_.end() && found->second.stopped;
}

bool Grid::Find(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    return elements_.count(identifier) != 0;
}

GridElement Grid::Get(HypervisorIdentifier const& identifier) const
{
    std::lock_guard lock(mutex_);
    auto found = elements_.find(identifier);
    return found == elements_.end() ? GridElement() : found->second;
}

std::vector<HypervisorIdentifier> Grid::GetLinksToRepair(double now)
{
    std::lock_guard lock(mutex_);
    std::vector<HypervisorIdentifier> due;
    for (auto& [identifier, element] : elements_) {
        if (element.stopped)
            continue;
        // ldexp saturates to infinity for a huge count instead of overflowing a shift.
        if (now > std::ldexp(expBackoff_, element.repairCount) + element.lastRepair) {
            due.push_back(identifier);
            // Stamped when picked, before the outcome is known, so that the next call does not
            // return the same link at once. With a back-off of 1, three failures and a last repair
            // at 100, the link is due once now exceeds 108.
            element.lastRepair = now;
        }
    }
    return due;
}

void Grid::ClearLinks(double now)
{
    std::lock_guard lock(mutex_);
    for (auto it = elements_.begin(); it != elements_.end();) {
        GridElement const& element = it->second;
        bool const expired = element.stopped && now - element.stoppedTime > kStoppedKeptSeconds;
        // Both limits are strict: an element stopped at 100 is still there at 160, and with a
        // maximum of 16 the 17th failure in a row drops the link.
        if (expired || element.repairCount > maxRepairCount_)
            it = elements_.erase(it);
        else
            ++it;
    }
}

void Grid::SerializeStopped(std::vector<JSON::JOStream>& out) const
{
    std::lock_guard lock(mutex_);
    for (auto const& [identifier, element] : elements_) {
        if (!element.stopped)
            continue;
        JSON::JOStream json;
        element.Serialize(json);
        out.push_back(std::move(json));
    }
}

void Grid::SetExpBackoff(double seconds)
{
    std::lock_guard lock(mutex_);
    expBackoff_ = seconds;
}

void Grid::SetMaxRepairCount(int count)
{
    std::lock_guard lock(mutex_);
    maxRepairCount_ = count;
}

double Grid::GetExpBackoff() const
{
    std::lock_guard lock(mutex_);
    return expBackoff_;
}

int Grid::GetMaxRepairCount() const
{
    std::lock_guard lock(mutex_);
    return maxRepairCount_;
}

size_t Grid::Size() const
{
    std::lock_guard lock(mutex_);
    return elements_.size();
}

} // namespace ZOK
