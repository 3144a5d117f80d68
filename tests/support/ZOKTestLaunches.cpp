/*
 * Records launches and can run them for real, with this same test binary started again as a child
 * that echoes what it received. The recorder's Execute notes the request, then either returns
 * fixed results or starts the process with the echo role in its environment. The child writes its
 * node index and arguments as NUL-ended fields, which readEcho splits again from the output file.
 */
#include "ZOKTestLaunches.h"

#include "ZOKProcess.h"
#include "ZOKTestChild.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ZOK::test {

namespace {

constexpr char const* kEchoRole = "argv-echo";

// Output: "1" and the value of ZOK_NODE_INDEX, or "0", then every argument after the
// program's name, each ended by a NUL byte.
ChildRole const echoRole(kEchoRole, [] {
    char const* index = std::getenv("ZOK_NODE_INDEX");
    // The leading digit tells a variable set to nothing ("1") from one that is unset ("0").
    if (index)
        std::printf("1%s", index);
    else
        std::printf("0");
    std::fputc('\0', stdout);
    FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
    if (!cmdline)
        return 1;
    bool inName = true;
    for (int c = std::fgetc(cmdline); c != EOF; c = std::fgetc(cmdline)) {
        // The flag is tested before it changes, so the NUL that ends the program's name is dropped
        // too: "prog", "a", "b" gives "a" and "b", each with its NUL.
        if (!inName)
            std::fputc(c, stdout);
        if (c == '\0')
            inName = false;
    }
    std::fclose(cmdline);
    return 0;
});

std::string selfPath()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating NUL, so the length it returns bounds the string.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::string echoProgram()
{
    return quoteArgument(selfPath());
}

Echo readEcho(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string const text = bytes.str();
    Echo echo;
    size_t const first = text.find('\0');
    if (text.empty() || first == std::string::npos || (text[0] != '0' && text[0] != '1'))
        return echo;
    echo.found = true;
    // "13" before the first NUL gives index "3"; a lone "1" gives an empty string, not nullopt.
    if (text[0] == '1')
        echo.nodeIndex = text.substr(1, first - 1);
    size_t start = first + 1;
    // An empty argument is kept as an empty string, while a tail without its closing NUL is
    // ignored.
    for (size_t end = text.find('\0', start); end != std::string::npos; end = text.find('\0', start)) {
        echo.arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return echo;
}

Result LaunchRecorder::Execute(std::string const& command, std::string const& redirect, int flags,
                                     std::map<std::string, std::string> const& environment, int* status, int* pid,
                                     Boxing* box)
{
    // Recorded before anything runs, so a launch that fails is listed as well, with the caller's
    // own flags and environment.
    launches.push_back({command, redirect, flags, environment, box, pid != nullptr, status != nullptr});
    if (!launchForReal) {
        if (status)
            *status = 0;
        if (pid)
            *pid = kRecordedPid;
        return S_OK;
    }
    std::map<std::string, std::string> childEnvironment = environment;
    // Added to a copy, so the recorded environment doesn't show the role.
    childEnvironment["BRANNOCK_TEST_CHILD_ROLE"] = kEchoRole;
    Process process;
    std::atomic<int> launched{-1};
    LaunchResult const result =
        process.Launch(command, redirect, nullptr, flags | kLaunchWait, childEnvironment, box, &launched);
    if (status)
        *status = result.GetStatus();
    if (pid)
        *pid = result.GetPid();
    if (!result.GetError().empty()) {
        errors.push_back("The hypervisor " + result.GetError());
        return E_FAIL;
    }
    if (result.GetStatus() == kLaunchFailedStatus) {
        errors.push_back("The hypervisor can't execute '" + command + "'");
        return E_FAIL;
    }
    // Another nonzero exit status still counts as a successful launch; the caller learns of it
    // through status.
    return S_OK;
}

} // namespace ZOK::test
