/*
 * Starts this same program again as a child process and collects its output and how it ended.
 * runChild passes the role in an environment variable; in the child, the ChildRole object built
 * for that role finds it during static initialisation, runs its body and exits before main. The
 * child's stdout comes back through a pipe, and one deadline covers both reading it and waiting
 * for the end.
 */
#include "ZOKTestChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ZOK::test {

namespace {

constexpr char const* roleVariable = "BRANNOCK_TEST_CHILD_ROLE";

long long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// This program's own path; empty when it can't be read.
std::string selfPath()
{
    // readlink adds no terminating null, so the string's length comes from its result.
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::vector<std::string> childCommand(char const* role)
{
    return {"env", std::string(roleVariable) + "=" + role, selfPath()};
}

ChildRole::ChildRole(char const* role, int (*body)())
{
    // Without the variable, or with another role in it, the constructor just returns and the
    // program goes on as usual.
    char const* wanted = std::getenv(roleVariable);
    if (!wanted || std::strcmp(wanted, role) != 0)
        return;
    int const rc = body();
    // _exit does not flush stdio buffers, so without these calls output the body printed to a pipe
    // could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
}

// Splits each line at its first '=', so "a=b=c" gives the key "a" with the value "b=c". Lines
// without '=' are skipped, a repeated key keeps its last value, and a last line without a line end
// still counts.
std::map<std::string, std::string> ChildResult::Values() const
{
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string const line = output.substr(start, end - start);
        auto const eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

ChildResult runChild(char const* role,
                     std::vector<std::pair<std::string, std::optional<std::string>>> const& env, int timeoutMs)
{
    ChildResult result;

    std::vector<std::string> entries;
    // Requires '=' right after the name, so that overriding "PATH" does not also drop
    // "PATHEXT=...". Names given nullopt are dropped here too and not added again below, which
    // unsets them.
    auto overridden = [&](char const* entry) {
        if (std::strncmp(entry, roleVariable, std::strlen(roleVariable)) == 0 &&
            entry[std::strlen(roleVariable)] == '=')
            return true;
        for (auto const& [name, value] : env)
            if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
                return true;
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!overridden(*e))
            entries.emplace_back(*e);
    entries.push_back(std::string(roleVariable) + "=" + role);
    for (auto const& [name, value] : env)
        if (value)
            entries.push_back(name + "=" + *value);
    // envp points into the strings of entries, so entries must not change from here until the
    // spawn.
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string self = selfPath();
    if (self.empty())
        return result;
    char* argv[] = {self.data(), nullptr};

    // Close-on-exec keeps both pipe ends out of the child; the copy made on its stdout does not
    // carry that flag and stays open.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int const rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or read would never report the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    result.started = true;

    long long const deadline = nowMs() + timeoutMs;
    bool eof = false;
    while (!eof) {
        long long const left = deadline - nowMs();
        if (left <= 0)
            break;
        pollfd p{out[0], POLLIN, 0};
        int const ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        ssize_t const got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            eof = true;
        else
            result.output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);

    int status = 0;
    // A child can close its stdout and go on running, so its end is polled every 10 ms until the
    // same deadline. If reading already used up the time, a child still running is killed on the
    // first pass.
    for (;;) {
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return result;
        if (nowMs() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        struct timespec pause{0, 10 * 1000000};
        nanosleep(&pause, nullptr);
    }
    // Also reached after the kill above, so a timed-out child normally shows SIGKILL in signal and
    // keeps exitCode at -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

} // namespace ZOK::test
