// Two store masters in processes of their own, wired by the test's process as a seam:
// each child runs one master and reaches the parent over a loopback TCP connection, on
// which the parent forwards what the two masters send each other, carries the requests of
// its clients and their answers, and, when it kills a child, delivers that master's
// on-disconnection message to the other and ends what the other awaited from it.
//
// Thread safety: one test thread drives the parent side.
#pragma once

#include "ZOKTestFork.h"
#include "ZOKTestSockets.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ZOK::test {

class MasterProcesses {
public:
    // limitMs: the store request limit in the children.
    explicit MasterProcesses(int limitMs);
    ~MasterProcesses();
    MasterProcesses(MasterProcesses const&) = delete;
    MasterProcesses& operator=(MasterProcesses const&) = delete;

    // Starts master i (0 or 1) in a new process; false when it did not say hello in time.
    bool Start(int i);
    // SIGKILL; the other master then hears of it as of a disconnection.
    void Kill(int i);
    bool Alive(int i) const { return children_[i] != nullptr; }
    // The two masters meet (both alive).
    void Link();

    // A client's request to master i: its number.
    int Request(int i, std::string const& payload);
    // Forwards traffic for at most ms (0: what is there now).
    void Pump(int ms);
    // Pumps until the request ended; false after ms.
    bool WaitEnd(int request, int ms);
    // Pumps until nothing moved for quietMs; false after ms.
    bool WaitQuiet(int quietMs, int ms);
    std::vector<std::string> const& Answers(int request) { return answers_[request]; }
    bool Ended(int request) const { return ended_.count(request) != 0; }

private:
    // Reads and handles one frame from child i; false when its connection ended.
    bool Take(int i);
    void Forward(int from, uint8_t kind, uint32_t id, std::string const& payload);
    void Lost(int i);

    int limitMs_;
    TestListener listener_;
    std::unique_ptr<ForkedChild> children_[2];
    int fds_[2] = {-1, -1};
    std::string join_[2];
    std::string leave_[2];
    bool linked_ = false;
    int nextRequest_ = 1;
    std::map<int, std::vector<std::string>> answers_;
    std::set<int> ended_;
    std::map<int, int> requestOwner_;
};

} // namespace ZOK::test
