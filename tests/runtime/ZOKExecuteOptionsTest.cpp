/*
 * Checks how ExecuteOptions turns its policy flags, redirect, environment and status pointer into
 * one Execute call on a hypervisor. A recording subclass takes the place of a real hypervisor, so
 * no program is launched: it keeps the arguments it gets, and the tests compare them with what the
 * options were built from. Getters cover what that call does not carry, such as the pid pointer.
 */
#include "ZOKExecuteOptions.h"

#include "ZOKHypervisorImpl.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ZOK;

namespace {

struct RecordingHypervisor : HypervisorImpl {
    Result Execute(std::string const& command, int flags, std::string const& redirect,
                   std::map<std::string, std::string> const& environment, int* status) override
    {
        seenCommand = command;
        seenFlags = flags;
        seenRedirect = redirect;
        seenEnvironment = environment;
        // The address itself is kept, so a test can tell that the caller's own variable was passed
        // through; null means no status was asked for.
        seenStatus = status;
        if (status)
            *status = 0;
        return S_OK;
    }
    std::string seenCommand;
    // No test expects -1, so a call that never arrived cannot pass for one with flags 0.
    int seenFlags = -1;
    std::string seenRedirect;
    std::map<std::string, std::string> seenEnvironment;
    int* seenStatus = nullptr;
};

VEXUnicodeString u(char const* text)
{
    return {text, static_cast<unsigned long>(std::strlen(text))};
}

} // namespace

TEST(ExecuteOptions, PolicyAloneLaunchesDetachedAndReportsNothing)
{
    ExecuteOptions const options(kExecuteShowWindow);
    RecordingHypervisor hypervisor;
    EXPECT_EQ(options.Execute(hypervisor, "prog"), S_OK);
    EXPECT_EQ(hypervisor.seenCommand, "prog");
    EXPECT_EQ(hypervisor.seenFlags, 0x1);
    EXPECT_EQ(hypervisor.seenRedirect, "");
    EXPECT_TRUE(hypervisor.seenEnvironment.empty());
    EXPECT_EQ(hypervisor.seenStatus, nullptr);
    EXPECT_EQ(options.GetPidOut(), nullptr);
}

TEST(ExecuteOptions, WaitingFormAddsTheWaitFlag)
{
    ExecuteOptions const options(kExecuteShowWindow);
    RecordingHypervisor hypervisor;
    EXPECT_EQ(options.ExecuteAndWait(hypervisor, "prog"), S_OK);
    // The policy's 0x1 joined with the wait bit 0x8 gives 0x9.
    EXPECT_EQ(hypervisor.seenFlags, 0x9);
    EXPECT_EQ(options.Flags(true), 0x9);
    EXPECT_EQ(ExecuteOptions().Flags(true), 0x8);
}

TEST(ExecuteOptions, ConstructorsSetTheirFields)
{
    int status = -1;
    std::atomic<int> pid{0};
    ExecuteOptions const withPid(status, pid);
    EXPECT_EQ(withPid.GetStatusOut(), &status);
    EXPECT_EQ(withPid.GetPidOut(), &pid);
    EXPECT_EQ(withPid.GetPolicy(), kExecuteDefault);

    ExecuteOptions const redirected(u("/tmp/out.log"));
    EXPECT_EQ(redirected.GetRedirect(), "/tmp/out.log");
    EXPECT_EQ(redirected.GetStatusOut(), nullptr);

    ExecuteOptions::UnicodeEnvironment environment{{u("B"), u("2")}, {u("A"), u("1")}};
    ExecuteOptions const full(u("log"), status, environment, kExecuteWait);
    RecordingHypervisor hypervisor;
    EXPECT_EQ(full.Execute(hypervisor, "prog"), S_OK);
    // A policy that already holds the wait bit yields 0x8 through plain Execute too.
    EXPECT_EQ(hypervisor.seenFlags, 0x8);
    EXPECT_EQ(hypervisor.seenRedirect, "log");
    // The pairs went in as B, A; the map sorts them, so their order does not matter.
    EXPECT_EQ(hypervisor.seenEnvironment, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(hypervisor.seenStatus, &status);
    // It started at -1, so 0 proves that the recorder wrote through the pointer.
    EXPECT_EQ(status, 0);
}
