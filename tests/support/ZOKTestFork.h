// A part of a test run in a forked copy of the test process, next to the parent,
// for work that two processes must do at the same time (shared memory).
#pragma once

#include <functional>

#include <sys/types.h>

namespace ZOK::test {

class ForkedChild {
public:
    // body's return value is the child's exit code; the child ends with _exit,
    // running no exit handlers of the parent's copy.
    explicit ForkedChild(std::function<int()> const& body);
    ~ForkedChild();
    ForkedChild(ForkedChild const&) = delete;
    ForkedChild& operator=(ForkedChild const&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Its exit code; -1 when it was killed, ended by a signal or still ran after
    // timeoutMs (it is then killed and reaped).
    int Wait(int timeoutMs = 30000);
    // True once it has ended (reaped).
    bool Ended();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace ZOK::test
