/*
 * Runs outside programs on pipes and finds or ends processes through /proc and signals. Start
 * leaves a pid and two descriptors in the Process; ReadSome moves bytes from the output pipe into
 * output, and both WaitFor and Wait draw on it, so text read by one is seen by the other. Wait and
 * Kill reap the child and reset pid and descriptors to -1, after which Start may be called again.
 */
#include "ZOKTestProcess.h"

#include "ZOKContext.h"
#include "ZOKTestFiles.h"
#include "ZOKTestWait.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

extern char** environ;

namespace ZOK::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut, so 0.9 ms
// left counts as 0.
int msLeft(Clock::time_point deadline)
{
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Resetting fd to -1 makes a second call harmless, as when Kill follows CloseInput or Wait.
void closeFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Process::~Process()
{
    Kill();
}

bool Process::Start(std::vector<std::string> const& argv)
{
    // A program that has not been reaped yet still owns pid and the pipes, so it must not be
    // overwritten.
    if (pid > 0 || argv.empty())
        return false;
    int in[2], out[2];
    // Close-on-exec keeps this process's pipe ends out of the child. Were the child to inherit
    // in[1], it would hold its own input open and never read its end. The dup2 copies made below
    // do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The program starts with the usual signal dispositions, whatever this process ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // An empty mask, since a spawned program otherwise inherits the signals blocked in the calling
    // thread.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The pointers lead into argv's own strings, which outlive the call; the array must end with a
    // null pointer.
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    // Errors come back as the result, not through errno.
    int const rc = posix_spawnp(&child, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its copies. With out[1] still open here, outputFd would never report its end.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    pid = child;
    input = in[1];
    outputFd = out[0];
    // Cleared here and not when the program ends, so Output() stays readable after Wait or Kill.
    output.clear();
    return true;
}

bool Process::Write(std::string const& text)
{
    if (input < 0)
        return false;
    // A program that has gone must not take this process with it.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // Blocked for this thread, a SIGPIPE from a closed pipe stays pending and write reports the
    // failure instead.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t const n = write(input, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!ok) {
        // Takes the pending SIGPIPE without waiting; otherwise restoring the old mask would
        // deliver it.
        timespec zero{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::CloseInput()
{
    closeFd(input);
}

// True means that it is worth calling again: bytes were added or a signal interrupted. False
// covers a timeout, an error and the end of the output; the end also closes outputFd.
bool Process::ReadSome(int timeoutMs)
{
    if (outputFd < 0)
        return false;
    pollfd p{outputFd, POLLIN, 0};
    int const ready = poll(&p, 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return false;
    char buffer[4096];
    ssize_t const n = read(outputFd, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR;
    if (n == 0) {
        closeFd(outputFd);
        return false;
    }
    output.append(buffer, static_cast<size_t>(n));
    return true;
}

bool Process::WaitForOutput(std::string const& text, int timeoutMs)
{
    return WaitFor([&](std::string const& out) { return out.find(text) != std::string::npos; }, timeoutMs);
}

bool Process::WaitFor(std::function<bool(std::string const&)> const& done, int timeoutMs)
{
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tested before the first read, because earlier calls may already have read what is awaited.
    // Nothing is removed from output, so an old match counts again.
    while (!done(output)) {
        int const left = msLeft(deadline);
        if (left == 0 || !ReadSome(left))
            return done(output);
    }
    return true;
}

int Process::Wait(int timeoutMs)
{
    if (pid <= 0)
        return -1;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Keep draining its output so that it cannot block on a full pipe.
        while (outputFd >= 0 && ReadSome(0)) {
        }
        int status = 0;
        // Without WNOHANG this would block, and the draining above and the deadline below would
        // stop working.
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Once reaped, the number may be given to another process, so Kill must not signal it.
            pid = -1;
            closeFd(input);
            // The last output may still be in the pipe. A zero timeout avoids waiting for a
            // descendant that keeps the pipe open.
            while (outputFd >= 0 && ReadSome(0)) {
            }
            closeFd(outputFd);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR)
            return -1;
        // On timeout the program keeps running and pid is kept, so the caller can wait again or
        // Kill it.
        if (msLeft(deadline) == 0)
            return -1;
        timespec pause{0, 5 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

void Process::Kill()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught, so this wait has no deadline; it repeats only when a signal
        // interrupts it.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    closeFd(input);
    closeFd(outputFd);
}

int run(std::vector<std::string> const& argv, std::string* output, int timeoutMs)
{
    Process process;
    if (!process.Start(argv))
        return -1;
    // A program that reads its input sees the end at once. One still running at the timeout is
    // killed by process's destructor.
    process.CloseInput();
    int const rc = process.Wait(timeoutMs);
    if (output)
        *output = process.Output();
    return rc;
}

std::vector<std::string> sharedMemoryOf(int pid)
{
    std::vector<std::string> names;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string const folder = "/dev/shm/";
    for (std::string line; std::getline(maps, line);) {
        size_t const at = line.find(folder);
        // An object already unlinked shows as "(deleted)": nothing to remove.
        if (at == std::string::npos || line.find(" (deleted)", at) != std::string::npos)
            continue;
        // A line ending in "/dev/shm/abc" gives "abc". An object mapped in several ranges has
        // several lines, hence the check for duplicates.
        std::string const name = line.substr(at + folder.size());
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

bool endLaunched(ContextImpl const& host, int timeoutMs)
{
    for (int pid : host.GetPids())
        kill(pid, SIGTERM);
    return waitUntil([&] {
        // Signal 0 sends nothing and only tests that the process exists; one that has ended but is
        // not reaped still counts.
        for (int pid : host.GetPids())
            if (kill(pid, 0) == 0)
                return false;
        return true;
    }, timeoutMs);
}

std::map<int, std::string> processesIn(std::string const& folder)
{
    std::map<int, std::string> found;
    char resolved[PATH_MAX];
    // The cwd links in /proc hold resolved paths, so a folder reached through a symbolic link
    // would never match as given.
    std::string const wanted = realpath(folder.c_str(), resolved) ? resolved : folder;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        int const pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string const base = std::string("/proc/") + entry->d_name;
        char cwd[PATH_MAX];
        // readlink adds no terminating null, so the text is built from n. Processes that have gone
        // or may not be inspected fail here and are skipped.
        ssize_t const n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != wanted)
            continue;
        std::string command = readAll(base + "/cmdline");
        // Each argument ends with a null byte, the last one too, so "sh", "-c" becomes "sh -c "
        // with a trailing blank.
        for (char& c : command)
            if (c == '\0')
                c = ' ';
        found[pid] = command;
    }
    closedir(proc);
    return found;
}

} // namespace ZOK::test
