/*
 * Replaces machines of an older version by alternating scale-out and scale-in steps, driven by
 * delayed events that carry the direction and the counts. Start freezes the old machines, sends
 * the first scale-out and schedules a scale-in; each event then enters the JSON form of Scale,
 * which runs one step and schedules the next. vmsToScalein and scaleInSent link the steps: a
 * scale-in waits until the machines named before have left the view, then becomes the next
 * scale-out. The chain ends once no old machine has been counted for the grace period. Init comes
 * first, since without outputs nothing is sent or scheduled.
 */
#include "ZOKRollingUpgrade.h"

#include "ZOKClock.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <algorithm>
#include <numeric>

namespace ZOK {

void RollingUpgrade::Init(Outputs* outputsIn, HypervisorsInfo* viewIn, HypervisorSettingsImpl* settingsIn)
{
    outputs = outputsIn;
    view = viewIn;
    settings = settingsIn;
    if (settings && settings->InZnt()) {
        periodInSeconds = 1;
        graceInSeconds = 1;
    }
}

bool RollingUpgrade::IsValidVersion(std::string const& version)
{
    if (version.empty() || version.size() > kMaxVersionSize)
        return false;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be refused.
    return std::none_of(version.begin(), version.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

int RollingUpgrade::Parallel() const { return settings ? std::max(0, settings->GetRollingUpgradeVmToProcessInParallel()) : 0; }

// Counts are matched to groups by position, so CountVMs and Scale both take this filtered list.
std::vector<std::string> RollingUpgrade::Groups() const
{
    std::vector<std::string> groups;
    if (settings)
        for (std::string& group : settings->GetElasticScalabilityGroups())
            if (!group.empty())
                groups.push_back(std::move(group));
    return groups;
}

bool RollingUpgrade::CanScale() const { return settings && view && outputs && outputs->IsProgramConnected(); }

// On the early return total is left untouched, so callers set it to 0 first.
std::vector<int> RollingUpgrade::CountVMs(int& total) const
{
    std::vector<int> counts;
    std::vector<std::string> const groups = Groups();
    if (groups.empty() || !CanScale())
        return counts;
    int const parallel = Parallel();
    total = 0;
    std::vector<unsigned> ports;
    for (std::string const& group : groups) {
        int const n = static_cast<int>(view->GetVMsForRollingUpgrade(group, newPodDefVersion, ports, false).size());
        // Earlier groups use up the limit first: with a limit of 5 and groups of 3 and 4 old
        // machines the counts are 3 and 2, total 5.
        counts.push_back(std::min(n, parallel - total));
        total = std::min(total + n, parallel);
    }
    return counts;
}

bool RollingUpgrade::Start(JSON::JIStream const& json)
{
    // A second start is accepted, but its version is dropped: the steps under way keep comparing
    // with the first.
    if (running)
        return true;
    std::string const version = json.ReadStringView("newPodDefVersion").ToString();
    if (!IsValidVersion(version))
        return false;
    newPodDefVersion = version;
    int total = 0;
    std::vector<int> counts = CountVMs(total);
    // The version stays set although running does not change.
    if (total == 0)
        return true;
    // A new first phase. The last upgrade may have ended on the step that asked for a
    // scale-in, which would turn this one's first scale-in into a second scale-out, or
    // with machines asked to leave by a program that went away: this one asks again.
    scaleInSent = false;
    vmsToScalein.clear();
    UpdateRollingUpgradeStatus(true);
    FreezeOldVMs();
    int direction = static_cast<int>(ElasticScale::kScaleOut);
    Scale(direction, counts);
    // The counts travel in the event; the scale-in itself takes its machines afresh from the view.
    ScheduleStep(static_cast<int>(ElasticScale::kScaleIn), counts);
    return true;
}

// With a limit of 2 and three old machines: scale-out 2, then a scale-in naming two. Once both
// have left, the following scale-in event turns into scale-out 1, and a last scale-in names the
// third.
bool RollingUpgrade::Scale(int& direction, std::vector<int>& counts)
{
    if (direction == static_cast<int>(ElasticScale::kScaleIn)) {
        UpdateVMsToScalein();
        // Direction stays scale-in, so the next event looks again.
        if (!vmsToScalein.empty())
            return false;
        if (scaleInSent) {
            // This phase's machines have left: the next new ones are asked for.
            scaleInSent = false;
            direction = static_cast<int>(ElasticScale::kScaleOut);
            int total = 0;
            counts = CountVMs(total);
        }
    }
    bool const scaleOut = direction == static_cast<int>(ElasticScale::kScaleOut);
    // The sum is taken in long long because the counts may come from an event and could overflow
    // an int.
    if (scaleOut && std::accumulate(counts.begin(), counts.end(), 0LL) == 0)
        return true;
    std::vector<std::string> const groups = Groups();
    int const parallel = Parallel();
    if (!CanScale() || groups.empty() || parallel == 0)
        return true;
    bool const withPorts = settings->InZnt();
    int processed = 0;
    bool complete = true;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<unsigned> ports;
        std::vector<std::string> old = view->GetVMsForRollingUpgrade(groups[g], newPodDefVersion, ports, withPorts);
        // processed is below the limit here, as the loop breaks on reaching it, so the new size
        // cannot be negative. With a limit of 5 and 3 processed, a group of 4 is cut to 2.
        if (static_cast<int>(old.size()) + processed >= parallel) {
            // The ports are cut with their machines.
            old.resize(static_cast<size_t>(parallel - processed));
            if (ports.size() > old.size())
                ports.resize(old.size());
        }
        JSON::JOStream message;
        message.Add("_", "rollingUpgrade");
        message.Add("group", StringView(groups[g]));
        if (!scaleOut) {
            AppendVMsToScalein(old);
            scaleInSent = true;
            message.Add("scalein", old);
            if (withPorts)
                message.Add("ports", ports);
            outputs->SendToProgram(message);
            // An incomplete step keeps the direction, so the next event waits for these machines
            // instead of asking for new ones.
            complete = false;
        } else if (g < counts.size() && counts[g] > 0) {
            // The size check covers a group list that has grown since the counts were made.
            message.Add("scaleout", counts[g]);
            outputs->SendToProgram(message);
        }
        processed += static_cast<int>(old.size());
        if (processed >= parallel)
            break;
    }
    return complete;
}

void RollingUpgrade::Scale(JSON::JIStream const& json)
{
    int direction = json.ReadInteger("scale");
    std::vector<int> counts = json.ReadIntegers("nVMs");
    // A complete step flips the direction. Scale may have turned a scale-in into a scale-out
    // itself, in which case the flip leads back to scale-in.
    if (Scale(direction, counts))
        direction = direction == static_cast<int>(ElasticScale::kScaleIn) ? static_cast<int>(ElasticScale::kScaleOut)
                                                                         : static_cast<int>(ElasticScale::kScaleIn);
    int total = 0;
    counts = CountVMs(total);
    double const time = Now();
    // Old machines seen again push a running grace period back. The total is also 0 while the
    // program is disconnected, so the grace period also bridges a short disconnection.
    if (total != 0 && graceEndTime != 0) {
        graceEndTime = time + graceInSeconds;
    } else if (total == 0 && graceEndTime == 0) {
        graceEndTime = time + graceInSeconds;
    } else if (total == 0 && time > graceEndTime && graceEndTime > 0) {
        UpdateRollingUpgradeStatus(false);
        graceEndTime = 0;
        return;
    }
    ScheduleStep(direction, counts);
}

double RollingUpgrade::Now() const { return now ? now() : getCurrentTime(); }

void RollingUpgrade::ScheduleStep(int direction, std::vector<int> const& counts)
{
    if (!outputs)
        return;
    JSON::JOStream event;
    event.Add("_", "rollingUpgradeScale");
    event.Add("scale", direction);
    event.Add("nVMs", counts);
    outputs->Schedule(event, Now() + periodInSeconds);
}

void RollingUpgrade::FreezeOldVMs()
{
    if (!view || !outputs)
        return;
    for (std::string const& group : Groups()) {
        // Built anew per group, since SendToGroup takes the message by non-const reference and may
        // change it.
        JSON::JOStream freeze;
        freeze.Add("_", "freeze");
        freeze.Add("status", true);
        freeze.Add("newVersion", StringView(newPodDefVersion));
        outputs->SendToGroup(freeze, group);
    }
}

void RollingUpgrade::UpdateVMsToScalein()
{
    if (!view)
        return;
    // Port 0 in the view's answer counts as gone.
    std::erase_if(vmsToScalein,
                  [&](std::string const& id) { return view->FindByInstanceId(id).identifier.GetPort() == 0; });
}

void RollingUpgrade::UpdateRollingUpgradeStatus(bool isRunning)
{
    // Set before the check, so the flag holds even when there is nobody to tell.
    running = isRunning;
    if (!view || !outputs)
        return;
    JSON::JOStream status;
    status.Add("_", "rollingUpgradeStatus");
    status.Add("running", isRunning);
    outputs->SendToLinked(status);
}

void RollingUpgrade::AppendVMsToScalein(std::vector<std::string> const& ids)
{
    vmsToScalein.insert(vmsToScalein.end(), ids.begin(), ids.end());
}

} // namespace ZOK
