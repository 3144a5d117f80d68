/*
 * Runs a function in a forked copy of the process and lets the parent poll or wait for its exit
 * code. pid_ is positive only while a child is still to be reaped; Ended, Wait and the destructor
 * all rely on that.
 */
#include "ZOKTestFork.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ZOK::test {

namespace {

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

} // namespace

ForkedChild::ForkedChild(std::function<int()> const& body)
{
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        int rc = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
}

ForkedChild::~ForkedChild()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ForkedChild::Ended()
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = exitCode(status);
        // Once reaped, the pid may be reused by the system, so it must not be signalled or waited
        // for again.
        pid_ = -1;
        return true;
    }
    return false;
}

int ForkedChild::Wait(int timeoutMs)
{
    // Counts 2 ms for each pause, not real time, so the actual wait can exceed timeoutMs.
    for (int waited = 0; pid_ > 0; waited += 2) {
        if (Ended())
            break;
        if (waited >= timeoutMs) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = -1;
            break;
        }
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return status_;
}

} // namespace ZOK::test
