/*
 * These helpers carry a demo program from start to end: errors are printed, the registration is
 * awaited on a condition variable, and stop signals are first blocked, then fetched.
 * blockStopSignals has to run before waitForStop, because sigtimedwait picks up signals that stay
 * pending while blocked.
 */
#include "ZOKDemoSupport.h"

#include "ZOKStringView.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace demo {

void printErrors(ZOK::Context& context)
{
    context.RegisterErrors([](ZOK::StringView const& header, ZOK::StringView const& message) {
        // The precision of %.*s takes each view's length, so no terminating null is needed.
        std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(header.Size()), header.Data(),
                     static_cast<int>(message.Size()), message.Data());
    });
}

void RegisteredNode::OnHypervisorConnect()
{
    std::lock_guard lock(mutex_);
    isRegistered_ = true;
    registered_.notify_all();
}

bool RegisteredNode::WaitForRegistration(int timeoutMs)
{
    // A steady clock keeps the deadline in place when the system time is changed.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex_);
    // In short steps: a node that stops before its registration is never registered.
    while (!isRegistered_ && !IsStopped() && std::chrono::steady_clock::now() < deadline)
        registered_.wait_for(lock, std::chrono::milliseconds(50));
    // A registration that arrives in the last step still counts, even past the deadline.
    return isRegistered_;
}

namespace {

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void blockStopSignals()
{
    sigset_t const set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStop(ZOK::Node& node)
{
    sigset_t const set = stopSignals();
    timespec const tick{0, 200 * 1000 * 1000};
    // A short tick: a node the hypervisor stopped ends the program too.
    while (!node.IsStopped())
        if (sigtimedwait(&set, nullptr, &tick) > 0)
            return;
}

} // namespace demo
