#include "ZOKProcess.h"

#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace ZOK {

namespace {

// Codes of the child's second report besides the error number of a failed execve.
constexpr int kRedirectFailed = 45;
constexpr int kIllegalCharacter = 22;

// Used by execvp when PATH is not set.
constexpr char const* kDefaultPath = "/bin:/usr/bin";

// Serialises the fork handshakes (and the expansions) of every Process.
std::mutex& launchMutex()
{
    static std::mutex mutex;
    return mutex;
}

int exitCodeOf(int status)
{
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 0;
}

// The exit code, or -1 with errno set when the child cannot be waited for (it was
// reaped elsewhere, as when ended children are ignored).
int waitForEnd(pid_t pid)
{
    int status = 0;
    pid_t done;
    do
        done = waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    return done == pid ? exitCodeOf(status) : -1;
}

// 1 with a value, 0 at end of file, -1 on a read error or a cut value.
int readReport(int fd, int& value)
{
    char bytes[sizeof(int)];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t const n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return got == 0 ? 0 : -1;
        got += static_cast<size_t>(n);
    }
    std::memcpy(&value, bytes, sizeof value);
    return 1;
}

// The last report of a vfork child that has gone on: written already when it failed,
// none when it exec'd, whose close of the pipe comes later and need not be waited for.
int readFinalReport(int fd, int& value)
{
    int const flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return readReport(fd, value);
    // A pipe takes a report whole: an empty one reads as nothing, not as a cut value.
    int const report = readReport(fd, value);
    return report < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : report;
}

// Runs in the child: nothing here may allocate or take a lock.
void writeReport(int fd, int value)
{
    char bytes[sizeof(int)];
    std::memcpy(bytes, &value, sizeof bytes);
    size_t sent = 0;
    while (sent < sizeof bytes) {
        ssize_t const n = write(fd, bytes + sent, sizeof bytes - sent);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// "${name=word}" and "${name:=word}" would set the variable in this process,
// where the expansion runs.
bool assignsVariable(std::string const& command)
{
    for (size_t at = command.find("${"); at != std::string::npos; at = command.find("${", at + 2)) {
        size_t i = at + 2;
        while (i < command.size() && (std::isalnum(static_cast<unsigned char>(command[i])) || command[i] == '_'))
            ++i;
        if (i < command.size() && command[i] == ':')
            ++i;
        if (i < command.size() && command[i] == '=')
            return true;
    }
    return false;
}

bool expandLocked(std::string const& command, std::vector<std::string>& words)
{
    words.clear();
    if (command.find('\0') != std::string::npos || assignsVariable(command))
        return false;
    wordexp_t expansion{};
    int const rc = wordexp(command.c_str(), &expansion, WRDE_NOCMD);
    if (rc == 0) {
        for (size_t i = 0; i < expansion.we_wordc; ++i)
            words.emplace_back(expansion.we_wordv[i]);
    }
    if (rc == 0 || rc == WRDE_NOSPACE)
        wordfree(&expansion);
    return rc == 0 && !words.empty();
}

// Everything the child needs, built before the fork.
struct ChildPlan {
    std::vector<std::string> words;
    std::vector<char*> argv;
    std::vector<std::string> candidates;
    std::vector<char*> shellArgv;
    std::vector<std::string> environment;
    std::vector<char*> envp;
    std::string redirect;
    bool detached = false;
    // Set by a child that shares this memory (vfork): when its parent runs again, the
    // child has exec'd past failing or exited after its last report.
    volatile bool sharedChildRan = false;
};

void buildEnvironment(ChildPlan& plan, std::map<std::string, std::string> const& overrides)
{
    for (char** entry = environ; entry && *entry; ++entry) {
        char const* eq = std::strchr(*entry, '=');
        std::string const name = eq ? std::string(*entry, eq - *entry) : std::string(*entry);
        if (!overrides.count(name))
            plan.environment.emplace_back(*entry);
    }
    for (auto const& [name, value] : overrides)
        plan.environment.push_back(name + "=" + value);
}

std::string pathOf(std::vector<std::string> const& environment)
{
    for (auto const& entry : environment)
        if (entry.compare(0, 5, "PATH=") == 0)
            return entry.substr(5);
    return kDefaultPath;
}

// The files execvp would try, in its order.
void buildCandidates(ChildPlan& plan)
{
    std::string const& file = plan.words.front();
    if (file.empty())
        return;
    if (file.find('/') != std::string::npos) {
        plan.candidates.push_back(file);
        return;
    }
    std::string const path = pathOf(plan.environment);
    size_t start = 0;
    while (true) {
        size_t const end = path.find(':', start);
        std::string const folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        plan.candidates.push_back(folder.empty() ? file : folder + "/" + file);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

void finishPlan(ChildPlan& plan)
{
    for (auto& word : plan.words)
        plan.argv.push_back(word.data());
    plan.argv.push_back(nullptr);
    // For a file without a header line: "/bin/sh" <file> <arguments>, the file set in the child.
    plan.shellArgv.push_back(const_cast<char*>("/bin/sh"));
    plan.shellArgv.push_back(nullptr);
    for (size_t i = 1; i < plan.words.size(); ++i)
        plan.shellArgv.push_back(plan.words[i].data());
    plan.shellArgv.push_back(nullptr);
    for (auto& entry : plan.environment)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
}

// The error number of the failed execution, as execvp reports it.
int execute(ChildPlan& plan)
{
    int result = ENOENT;
    bool denied = false;
    for (auto& candidate : plan.candidates) {
        execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
        int const error = errno;
        switch (error) {
        case ENOEXEC:
            plan.shellArgv[1] = candidate.data();
            execve(plan.shellArgv[0], plan.shellArgv.data(), plan.envp.data());
            return errno;
        case EACCES:
            denied = true;
            [[fallthrough]];
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            result = error;
            continue;
        default:
            return error;
        }
    }
    return denied ? EACCES : result;
}

[[noreturn]] void runChild(ChildPlan& plan, Boxing* box, int readFd, int writeFd)
{
    plan.sharedChildRan = true;
    // The program starts with the default handling of broken pipes and nothing blocked.
    // A handler of the embedding program must not run here first: this child may still
    // share the parent's memory. Handlers become defaults while everything is blocked.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (sigaction(number, nullptr, &action) != 0 || action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
            continue;
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(number, &plain, nullptr);
    }
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int boxError = 0;
    if (box)
        box->AssignProcess(static_cast<int>(getppid()), static_cast<int>(getpid()), boxError);
    writeReport(writeFd, boxError);
    close(readFd);

    if (plan.detached) {
        pid_t const program = _Fork();
        if (program < 0) {
            int const error = errno;
            writeReport(writeFd, -1);
            writeReport(writeFd, error);
            _exit(0);
        }
        if (program > 0)
            _exit(0);
        writeReport(writeFd, static_cast<int>(getpid()));
    }

    int code = 0;
    if (!plan.redirect.empty()) {
        int const fd = open(plan.redirect.c_str(), O_RDWR | O_CREAT | O_APPEND, 0666);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            code = kRedirectFailed;
        if (fd > STDERR_FILENO)
            close(fd);
    }
    if (code == 0)
        code = execute(plan);
    writeReport(writeFd, code);
    _exit(0);
}

// The child's pid (-1 on failure); the child itself runs runChild and never returns.
// A child that only execs shares the parent's memory until it does (vfork): copying the
// page tables of a large process cost far more than the exec. runChild touches nothing
// but its plan (built before) and async-signal-safe calls. A detached launch forks once
// more inside the child, which a vfork child may not do: it copies as before. Out of line,
// so that no caller's variable lives in the frame the two share.
[[gnu::noinline]] pid_t startChild(ChildPlan& plan, Boxing* box, int readFd, int writeFd)
{
    // Nothing is delivered between the vfork and the child's own reset of its handlers.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t const child = plan.detached ? fork() : vfork();
    if (child == 0)
        runChild(plan, box, readFd, writeFd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return child;
}

} // namespace

Boxing::Boxing(std::string name, std::shared_ptr<Boxing>, uint64_t, uint64_t, int) : name_(std::move(name)) {}

bool expandCommandLine(std::string const& command, std::vector<std::string>& words)
{
    std::lock_guard<std::mutex> lock(launchMutex());
    return expandLocked(command, words);
}

std::string quoteArgumentIfNeeded(std::string const& value)
{
    auto const plain = [](unsigned char c) { return std::isalnum(c) || (c && std::strchr("@+=:,./_-", c)); };
    return !value.empty() && std::all_of(value.begin(), value.end(), plain) ? value : quoteArgument(value);
}

std::string quoteArgument(std::string const& value)
{
    if (value.empty())
        return "''";
    // Runs between single quotes are quoted; each single quote is escaped on its own.
    // No empty '' is written: the expansion would split the word after it.
    std::string quoted;
    size_t start = 0;
    while (start < value.size()) {
        size_t const quote = value.find('\'', start);
        size_t const end = quote == std::string::npos ? value.size() : quote;
        if (end > start)
            quoted += "'" + value.substr(start, end - start) + "'";
        if (quote == std::string::npos)
            break;
        quoted += "\\'";
        start = quote + 1;
    }
    return quoted;
}

Process::Process()
{
    signal(SIGCHLD, SIG_DFL);
}

Process::~Process()
{
    EndSupervisor();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data* record : children_)
        WaitAndFree(record, false);
    children_.clear();
}

LaunchResult Process::Launch(std::string const& command, std::string const& redirect, Engine* engine, int flags,
                             std::map<std::string, std::string> const& environment, Boxing* box,
                             std::atomic<int>* pidOut)
{
    bool const waited = (flags & kLaunchWait) != 0;
    ChildPlan plan;
    plan.redirect = redirect;
    plan.detached = !engine && !waited;

    std::string error;
    int pid = -1;
    // The process to wait for after a failure or a detached launch: the child itself.
    pid_t child = -1;
    {
        std::lock_guard<std::mutex> lock(launchMutex());
        if (!expandLocked(command, plan.words)) {
            error = "can't execute '" + command + "' because it contains an illegal character";
        } else {
            buildEnvironment(plan, environment);
            buildCandidates(plan);
            finishPlan(plan);

            int fds[2];
            if (pipe2(fds, O_CLOEXEC) == 0) {
                child = startChild(plan, box, fds[0], fds[1]);
                close(fds[1]);
                if (child > 0) {
                    pid = child;
                    int value = 0;
                    if (readReport(fds[0], value) == 1 && value != 0)
                        error = getLastErrorMessage("", value);
                    bool ran = true;
                    if (plan.detached) {
                        int program = -1;
                        if (readReport(fds[0], program) == 1 && program > 0)
                            pid = program;
                        else
                            ran = false;
                    }
                    // The child's report was whole in the pipe before its parent ran again.
                    int const report = !plan.detached && plan.sharedChildRan ? readFinalReport(fds[0], value)
                                                                             : readReport(fds[0], value);
                    if (report != 0)
                        ran = false;
                    if (report == 1 && value == kRedirectFailed)
                        error = "can't create the redirect output filename '" + redirect + "'";
                    else if (report == 1 && value == kIllegalCharacter)
                        error = "can't execute '" + command + "' because it contains an illegal character";
                    if (!ran) {
                        waitForEnd(child);
                        pid = -1;
                    }
                }
                close(fds[0]);
            }
        }
    }

    if (pidOut)
        pidOut->store(pid);
    if (engine || waited)
        Log::ProcessStart(pid, command, redirect, flags, box ? 1 : 0);

    int status = 0;
    if (pid == -1) {
        status = kLaunchFailedStatus;
    } else if (!engine || waited) {
        status = waitForEnd(waited ? pid : child);
        if (status < 0 && waited) {
            // The end went unseen: no exit code to report, so no success either.
            error = getLastErrorMessage("waitpid", errno);
            status = kLaunchFailedStatus;
        } else if (status < 0) {
            // Only the intermediate process went unseen; the program runs.
            status = 0;
        }
        if (waited)
            Log::ProcessEnd(pid, status);
    } else {
        auto* record = new Data{engine, pid, 0, command, redirect, flags, false, {}};
        std::lock_guard<std::mutex> lock(mutex_);
        // While a Stop is under way the child is left to it: a thread started now
        // would end at once and leave no supervisor behind.
        if (!supervisor_ && !stop_) {
            try {
                supervisor_ = std::make_unique<std::thread>([this] { Callback(); });
            } catch (...) {
                // The next supervised launch tries again; the record waits meanwhile.
                supervisor_.reset();
            }
        }
        children_.insert(record);
    }
    return {error, pid, status};
}

void Process::Callback()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Every end of a round is reported in it: a pool's nodes stopped together end together.
        for (auto it = children_.begin(); it != children_.end();) {
            Data* record = *it;
            if (record->ended) {
                ++it;
                continue;
            }
            int status = 0;
            pid_t const done = waitpid(record->pid, &status, WNOHANG);
            int const waitError = done < 0 ? errno : 0;
            if (done == 0 || waitError == EINTR) {
                ++it;
                continue;
            }
            if (record->engine) {
                record->ended = true;
                if (done == record->pid) {
                    record->exitCode = exitCodeOf(status);
                } else {
                    // Reaped elsewhere: no wait will ever see this end, so it is reported now,
                    // once, as a command that did not run.
                    record->exitCode = kLaunchFailedStatus;
                    record->error = getLastErrorMessage("waitpid", waitError);
                }
                JSON::JOStream end;
                end.Add("_", "processEnd");
                end.Add("data", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)));
                record->engine->PushInput(end.ToMessage());
                ++it;
            } else {
                it = children_.erase(it);
                delete record;
            }
        }
        wake_.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds), [this] { return stop_.load(); });
    }
}

int Process::GetProcessStatusAndPid(Data& record, int& pid, std::string& command, HypervisorInterpreter& interpreter,
                                    double delay)
{
    std::unique_ptr<Data> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto const found = children_.find(&record);
        // Only the supervisor's report collects a child; a running one stays.
        if (found == children_.end() || !(*found)->ended)
            return 0;
        held.reset(*found);
        children_.erase(found);
    }
    pid = held->pid;
    command = held->command;
    int const rc = held->exitCode;
    if (rc == 0)
        return 0;

    std::vector<std::string> words;
    std::string const name = expandCommandLine(command, words) ? words.front() : std::string();
    std::string const process = "The process " + name + " (pid=" + std::to_string(pid) + ")";
    std::string const commandLine = "\nCommand line: " + command;
    std::string const unseen = held->error.empty() ? std::string() : "\n" + held->error;
    if (!interpreter.IsRepairCommand(command))
        interpreter.PublishError(process + " has exited with rc=" + std::to_string(rc) + commandLine + unseen, true);

    int const flags = held->flags;
    if (flags & (kLaunchRespawn | kLaunchElasticScalability)) {
        double const now = now_ ? now_() : getCurrentTime();
        int count = 0;
        for (auto it = recentFailures_.begin(); it != recentFailures_.end();) {
            if (now - it->second > kFailureWindowSeconds) {
                it = recentFailures_.erase(it);
                continue;
            }
            if (it->first == command)
                ++count;
            ++it;
        }
        if (count >= kRespawnsBeforeGivingUp) {
            interpreter.PublishError(process +
                                         " exited 5 times in 60 seconds, with a code other than 0. Its automatic "
                                         "respawn is disabled to protect the machine" +
                                         commandLine,
                                     true);
            if (flags & kLaunchElasticScalability) {
                JSON::JOStream stop;
                stop.Add("_", "elasticScalability");
                stop.Add("action", "-stop");
                interpreter.PushDelayedEvent(stop, 0);
            }
        } else {
            if (flags & kLaunchRespawn) {
                JSON::JOStream again;
                again.Add("_", "execute");
                again.Add("executable", command.c_str());
                again.Add("filename", held->redirect.c_str());
                again.Add("flags", flags);
                interpreter.PushDelayedEvent(again, delay);
            }
            recentFailures_.emplace_back(command, now);
        }
    }
    return rc;
}

void Process::WaitAndFree(Data* record, bool kill)
{
    // An ended child was reaped already: its pid may belong to someone else by now.
    if (!record->ended) {
        if (kill)
            ::kill(record->pid, SIGKILL);
        waitForEnd(record->pid);
    }
    delete record;
}

void Process::EndSupervisor()
{
    std::unique_ptr<std::thread> supervisor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        supervisor = std::move(supervisor_);
    }
    wake_.notify_all();
    if (supervisor && supervisor->joinable())
        supervisor->join();
}

void Process::Stop(bool kill)
{
    EndSupervisor();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data* record : children_)
        WaitAndFree(record, kill);
    children_.clear();
    stop_ = false;
}

bool Process::Empty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.empty();
}

size_t Process::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
}

bool Process::Kill(int pid)
{
    if (pid <= 0)
        return false;
    // Under the mutex: the supervisor reaps under it too, so the pid is still this child's.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data const* record : children_)
        if (record->pid == pid && !record->ended)
            return ::kill(pid, SIGKILL) == 0;
    return false;
}

bool Process::Runs(int pid, std::string const& command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data const* record : children_)
        if (record->pid == pid && !record->ended && record->command == command)
            return pid > 0;
    return false;
}

std::vector<int> Process::GetPids() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> pids;
    for (Data const* record : children_)
        pids.push_back(record->pid);
    return pids;
}

} // namespace ZOK
