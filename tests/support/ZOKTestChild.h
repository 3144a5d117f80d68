// Runs a part of a test program in a fresh process of its own, for behaviour
// fixed once per process (a variable read once, a limit, a signal disposition).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ZOK::test {

// Registers, at static initialisation, a body that runs instead of the tests
// when this program is started by runChild for that role. What the body
// prints on stdout goes back to the parent; its return value is the exit code.
struct ChildRole {
    ChildRole(char const* role, int (*body)());
};

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string output; // its stdout

    // The "key=value" lines of the output.
    std::map<std::string, std::string> Values() const;
};

// The command line that starts this program in that role, for a test that starts it
// itself (under another program, in a namespace): "env", the role's variable and the path.
std::vector<std::string> childCommand(char const* role);

// Starts this program again in the given role, with the environment changed
// as given (a value of nullopt unsets the variable), and waits at most
// timeoutMs for it; a child still running then is killed.
ChildResult runChild(char const* role,
                     std::vector<std::pair<std::string, std::optional<std::string>>> const& env = {},
                     int timeoutMs = 30000);

} // namespace ZOK::test
