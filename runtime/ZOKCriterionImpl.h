// The fields of one criterion. Plain value: whoever holds the Criterion owns it.
#pragma once

#include <string>
#include <utility>

namespace ZOK {

class CriterionImpl {
public:
    // Draws a new uniqueId; policy 0, timeout -1.
    CriterionImpl();
    // Draws a new uniqueId; timeout -1, the rest empty.
    CriterionImpl(int policy, std::string identifier);
    // Draws nothing: for a criterion read back from its JSON form.
    CriterionImpl(int uniqueId, int policy, std::string identifier, std::string cmdLine, int timeout,
                  bool noQueuing, bool noProcess, unsigned estimatedMemoryInMB, unsigned estimatedGPUMemoryInMB);
    CriterionImpl(CriterionImpl const&) = default;
    CriterionImpl& operator=(CriterionImpl const&) = default;

    // Stores 0 for any value of 0 or less.
    void WithTimeout(int seconds) { timeout = seconds > 0 ? seconds : 0; }
    void WithoutQueuing() { noQueuing = true; }
    void WithoutProcessCreation() { noProcess = true; }
    void WithCmdLine(std::string line) { cmdLine = std::move(line); }
    void WithEstimatedMemoryInMB(unsigned mb) { estimatedMemoryInMB = mb; }
    void WithEstimatedGPUMemoryInMB(unsigned mb) { estimatedGPUMemoryInMB = mb; }

    int uniqueId;
    int policy;
    std::string identifier;
    std::string cmdLine;
    int timeout; // seconds; -1: no limit
    bool noQueuing;
    bool noProcess;
    unsigned estimatedMemoryInMB;
    unsigned estimatedGPUMemoryInMB;
};

} // namespace ZOK
