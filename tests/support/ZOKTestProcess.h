// External programs that tests talk to (a TLS server or client, a proxy): started with their
// input and output on pipes, every wait bounded, killed and reaped at the end.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ZOK {
class ContextImpl;
} // namespace ZOK

namespace ZOK::test {

class Process {
public:
    Process() = default;
    ~Process();
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    // Starts argv[0] (looked up along PATH); standard error goes with standard output.
    bool Start(std::vector<std::string> const& argv);
    // Writes to the program's input; false once it is gone.
    bool Write(std::string const& text);
    void CloseInput();
    // Reads its output until it holds text; false when it does not within timeoutMs.
    bool WaitForOutput(std::string const& text, int timeoutMs = 10000);
    // Reads its output until done(output) holds; false when it does not within timeoutMs.
    bool WaitFor(std::function<bool(std::string const&)> const& done, int timeoutMs = 10000);
    // Everything read so far.
    std::string const& Output() const { return output; }
    // Waits at most timeoutMs for the program to end by itself; its exit code, or -1.
    int Wait(int timeoutMs = 10000);
    // Kills and reaps the program (also done by the destructor).
    void Kill();
    int Pid() const { return pid; }

private:
    bool ReadSome(int timeoutMs);

    int pid = -1;
    int input = -1;
    int outputFd = -1;
    std::string output;
};

// The shared-memory objects (their names under /dev/shm) that process pid maps now. A
// process killed outright never gives back its count on them, so nobody unlinks them: the
// test that killed it removes them by these names.
std::vector<std::string> sharedMemoryOf(int pid);

// Runs a program to its end (at most timeoutMs); its exit code, -1 when it failed or was killed.
int run(std::vector<std::string> const& argv, std::string* output = nullptr, int timeoutMs = 30000);

// Asks every process host launched to end as a user would (SIGTERM), then waits at most
// timeoutMs for all of them to be gone; true when they are. What stays is the host's to kill.
bool endLaunched(ContextImpl const& host, int timeoutMs = 10000);

// The processes whose current folder is folder (as its real path), and their command lines
// with their arguments joined by blanks: how a test finds the detached processes it had
// started there.
std::map<int, std::string> processesIn(std::string const& folder);

} // namespace ZOK::test
