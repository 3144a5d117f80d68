// The rolling upgrade of the deployment groups: the hypervisor whose from-zero
// elastic-scalability client is connected freezes the machines of an older version, asks
// the program for new ones and removes the old ones once they have come up, a few at a
// time, one step per period; every other hypervisor only follows whether one runs.
//
// Thread safety: the interpreter's compute thread alone (its commands and delayed events);
// the view takes its own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class HypervisorSettingsImpl;
class HypervisorsInfo;

// The direction of a step.
enum class ElasticScale : int { kScaleIn = 1, kScaleOut = 2 };

class RollingUpgrade {
public:
    // What an upgrade reaches. The hypervisor implements it with its from-zero client,
    // its view's links and its delayed events.
    class Outputs {
    public:
        virtual ~Outputs() = default;
        virtual bool IsProgramConnected() const = 0;
        virtual void SendToProgram(JSON::JOStream const& message) = 0;
        // message, its "distantId" set for each, to every linked hypervisor.
        virtual void SendToLinked(JSON::JOStream& message) = 0;
        virtual void SendToGroup(JSON::JOStream& message, std::string const& group) = 0;
        // The interpreter's own event, due at that time of the clock.
        virtual void Schedule(JSON::JOStream const& event, double due) = 0;
    };

    static constexpr int32_t kPeriodSeconds = 600;
    static constexpr int32_t kGraceSeconds = 1800;
    // A version that no upgrade takes: longer than this, or with a control byte.
    static constexpr size_t kMaxVersionSize = 256;

    using Clock = double (*)();

    // Binds what the upgrade works with (each outlives it); under the test harness period
    // and grace are 1 s.
    void Init(Outputs* outputs, HypervisorsInfo* view, HypervisorSettingsImpl* settings);

    // An operator's or another hypervisor's start: "newPodDefVersion". Ignored while one
    // runs; without old machines here only the version is kept; with them nothing of an
    // earlier upgrade's steps is kept. False, and nothing done, for a version that is not
    // IsValidVersion.
    bool Start(JSON::JIStream const& json);
    // A "rollingUpgradeScale" event: "scale" (the direction) and "nVMs" (counts per group).
    void Scale(JSON::JIStream const& json);
    // One step; true when complete, false while old machines are on their way out.
    // direction and counts may be changed in place.
    bool Scale(int& direction, std::vector<int>& counts);
    // The old machines to process per non-empty group, at most the parallel limit in all;
    // total their sum. Empty without groups or without a connected program.
    std::vector<int> CountVMs(int& total) const;

    void FreezeOldVMs();
    // Keeps of the machines asked to leave those still in the view.
    void UpdateVMsToScalein();
    // Sets running and tells every linked hypervisor.
    void UpdateRollingUpgradeStatus(bool isRunning);

    void SetIsRunning(bool isRunning) { running = isRunning; }
    bool IsRunning() const { return running; }
    std::string const& GetNewPodDefVersion() const { return newPodDefVersion; }
    void AppendVMsToScalein(std::vector<std::string> const& ids);
    bool SomethingToScalein() const { return !vmsToScalein.empty(); }

    // A version an upgrade may roll out: not empty, at most kMaxVersionSize bytes, no
    // control byte.
    static bool IsValidVersion(std::string const& version);

    // Only tests.
    void SetClockForTesting(Clock clock) { now = clock; }
    double GetGraceEndTime() const { return graceEndTime; }

private:
    // The parallel limit; 0 for a limit below 1.
    int Parallel() const;
    std::vector<std::string> Groups() const;
    bool CanScale() const;
    void ScheduleStep(int direction, std::vector<int> const& counts);
    double Now() const;

    int32_t periodInSeconds = kPeriodSeconds;
    int32_t graceInSeconds = kGraceSeconds;
    std::string newPodDefVersion;
    std::vector<std::string> vmsToScalein;
    bool scaleInSent = false;
    bool running = false;
    double graceEndTime = 0;
    Outputs* outputs = nullptr;
    HypervisorsInfo* view = nullptr;
    HypervisorSettingsImpl* settings = nullptr;
    Clock now = nullptr; // the system clock when null
};

} // namespace ZOK
