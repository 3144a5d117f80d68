#include "ZOKDemoSupport.h"

#include "ZOKClock.h"
#include "ZOKNodeImpl.h"

#include <csignal>
#include <cstdio>
#include <ctime>

namespace demo {

bool start(ZOK::Context& context, ZOK::Node& node)
{
    if (!ZOK::Context::HasHypervisor()) {
        std::fprintf(stderr, "ZOK_HYPERVISOR_PORT names no hypervisor\n");
        return false;
    }
    ZOK::NodeImpl& impl = *node.GetImpl();
    if (ZOK::failed(impl.ExecuteAsync(*ZOK::getImpl(context), &impl, nullptr))) {
        std::fprintf(stderr, "the node of pool %s could not join the hypervisor at %s\n", impl.GetPoolName().c_str(),
                     ZOK::getImpl(context)->GetHypervisorUrl().c_str());
        return false;
    }
    return true;
}

bool waitForRegistration(ZOK::Node& node, int timeoutMs)
{
    for (int waited = 0; node.GetImpl()->GetNodeId() < 0; waited += 10) {
        if (waited >= timeoutMs || node.IsStopped())
            return false;
        ZOK::sleep(10);
    }
    return true;
}

void finish(ZOK::Node& node)
{
    node.Stop();
    node.GetImpl()->Join();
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
