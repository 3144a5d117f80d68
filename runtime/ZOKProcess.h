// Starting programs from a command line: detached, waited for, or supervised by a
// thread that tells the owning engine when they end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ZOK {

class Engine;
class HypervisorInterpreter;

// Launch flags.
inline constexpr int kLaunchShowWindow = 0x1;
inline constexpr int kLaunchRespawn = 0x2;
inline constexpr int kLaunchWait = 0x8;
inline constexpr int kLaunchElasticScalability = 0x10;
inline constexpr int kLaunchBoxed = 0x20;

// The status of a launch that did not run its command.
inline constexpr int kLaunchFailedStatus = 127;

class LaunchResult {
public:
    LaunchResult() = default;
    LaunchResult(std::string error, int pid, int status) : error_(std::move(error)), pid_(pid), status_(status) {}

    std::string const& GetError() const { return error_; }
    int GetPid() const { return pid_; }
    int GetStatus() const { return status_; }

private:
    std::string error_;
    int pid_ = -1;
    int status_ = kLaunchFailedStatus;
};

// The confinement hook: every operation succeeds and does nothing.
class Boxing {
public:
    Boxing(std::string name, std::shared_ptr<Boxing> parent, uint64_t limit1, uint64_t limit2, int value);

    void DefaultInit(uint64_t, uint64_t, uint64_t, std::string&) {}
    void Init(std::string&) {}
    int RegisterController(std::string const&, int, std::string&) { return 0; }
    int RegisterNotification(std::string&) { return 0; }
    std::string GetControllerPath(std::string const&) { return {}; }
    int AssignProcess(int, int, int&) { return 0; }
    int DoAssignProcessToCgroup(std::string const&, int, int&) { return 0; }
    void WriteValue(std::string const&, std::string const&) {}
    void Unregister() {}
    void Clean() {}
    std::string const& GetMountPoint() const { return mountPoint_; }
    std::string const& GetName() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<Boxing> parent_;
    uint64_t limit1_ = 0;
    uint64_t limit2_ = 0;
    int value_ = 0;
    std::string mountPoint_;
};

// Shell-style expansion of an operator's command line (words, quotes, variables,
// tilde, file name patterns) with command substitution refused. False when the
// line does not expand or yields no word. Variables take the values of this
// process, not of the launch's environment map.
bool expandCommandLine(std::string const& command, std::vector<std::string>& words);

// A value from a peer (identifier, user, tenant, pool, host, URL) as one literal
// word of a command line: quoted so that expansion gives it back unchanged.
std::string quoteArgument(std::string const& value);
// The same, but a word of letters, digits and "@+=:,./_-" alone stays as it is.
std::string quoteArgumentIfNeeded(std::string const& value);

class Process {
public:
    // One supervised child.
    struct Data {
        Engine* engine = nullptr;
        int pid = -1;
        int exitCode = 0;
        std::string command;
        std::string redirect;
        int flags = 0;
        bool ended = false;
        // Why the end could not be waited for (it was reaped elsewhere); the exit code
        // is then 127. Empty when the end was seen.
        std::string error;
    };

    Process();
    // Ends the supervisor thread, then waits for every child still held.
    ~Process();
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    // No engine and no kLaunchWait: detached, status 0. kLaunchWait: waits and gives
    // the exit code (the signal number when a signal ended it). An engine without
    // kLaunchWait: supervised, status 0; its end reaches the engine as
    // {"_":"processEnd","data":<record address>}. Status 127 when the command did not
    // run. pidOut receives the program's pid (-1 on failure) before any waiting.
    LaunchResult Launch(std::string const& command, std::string const& redirect, Engine* engine, int flags,
                        std::map<std::string, std::string> const& environment, Boxing* box,
                        std::atomic<int>* pidOut);

    // Collects an ended child named by a "processEnd": publishes a failure (with the
    // wait's error when its end went unseen), has it respawned or gives up after five
    // failures of one command line in 60 seconds.
    // Returns the exit code; 0 for a record that is no longer held.
    int GetProcessStatusAndPid(Data& record, int& pid, std::string& command, HypervisorInterpreter& interpreter,
                               double delay);

    // Ends the supervisor thread, kills the running children when asked, waits for
    // them and forgets every record. The object can launch again.
    void Stop(bool kill);

    bool Empty() const;
    size_t Size() const;
    std::vector<int> GetPids() const;
    // Whether pid is a running child of this object launched with that command line.
    bool Runs(int pid, std::string const& command) const;
    // SIGKILL to a child of this object that has not ended yet; false for any other pid.
    // A pid someone else reports is only ever checked against this list: an ended child
    // is already reaped, so its pid may name another process by now.
    bool Kill(int pid);

    // Tests fix the time that the failure window is measured on; getCurrentTime otherwise.
    void SetTimeSource(double (*now)()) { now_ = now; }

    static constexpr int kPollMilliseconds = 100;
    static constexpr double kFailureWindowSeconds = 60.0;
    // Respawns of one command line within the window after which the next failure gives up.
    static constexpr int kRespawnsBeforeGivingUp = 4;

private:
    void Callback();
    // Sets the stop flag, takes the thread out under the mutex and joins it.
    void EndSupervisor();
    void WaitAndFree(Data* record, bool kill);

    mutable std::mutex mutex_;
    std::set<Data*> children_;
    std::list<std::pair<std::string, double>> recentFailures_;
    std::atomic<bool> stop_{false};
    std::condition_variable wake_;
    std::unique_ptr<std::thread> supervisor_;
    double (*now_)() = nullptr;
};

} // namespace ZOK
