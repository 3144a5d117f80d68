// A node whose threads cannot all be started under a short supply of threads: the start
// fails instead of leaving a node that takes messages in and never treats them.
#include "ZOKContext.h"
#include "ZOKResult.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// On the test's own thread: that many threads are made, then the next one is refused.
thread_local int refuseAfter = -1;

} // namespace

// Stands in for the thread library's, which it calls for every thread it does not refuse.
extern "C" int pthread_create(pthread_t* thread, pthread_attr_t const* attr, void* (*start)(void*), void* arg) noexcept
{
    using Create = int (*)(pthread_t*, pthread_attr_t const*, void* (*)(void*), void*);
    static Create const real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuseAfter == 0) {
        refuseAfter = -1;
        return EAGAIN;
    }
    if (refuseAfter > 0)
        --refuseAfter;
    return real(thread, attr, start, arg);
}

namespace {

TEST(NodeThreads, AStartThatCannotMakeTheComputeOrTheIOThreadFails)
{
    // The engine's compute thread is the first a start asks for, the I/O thread the second.
    for (int const made : {0, 1}) {
        TestHypervisor hypervisor;
        ASSERT_TRUE(hypervisor.Listening());
        ContextImpl context{hypervisor.Url()};
        RecordingNode node{"calc"};
        refuseAfter = made;
        Result const rc = node.Launch(context);
        bool const refused = refuseAfter == -1;
        refuseAfter = -1;
        ASSERT_TRUE(refused) << "threads made before the refusal: " << made;
        EXPECT_EQ(E_FAIL, rc) << "threads made before the refusal: " << made;
    }
}

} // namespace
