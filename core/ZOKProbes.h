// Measurements of the machine and of processes.
#pragma once

#include "ZOKStringView.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ZOK {

// Cumulative processor ticks since boot: idle, and user + system + idle + nice;
// both 0 when the counters cannot be read.
void getSystemTimes(uint64_t& idle, uint64_t& total);

class Cpu {
public:
    Cpu();
    // A probe starting from given counters.
    Cpu(uint64_t idle, uint64_t total) : lastIdle_(idle), lastTotal_(total) {}

    // Usage in percent since the previous sample.
    double GetValue();
    // The step of GetValue for given counters: a sample fewer than 10 ticks
    // after the previous one returns the last usage and keeps the window.
    double Update(uint64_t idle, uint64_t total);
    // One-minute load average per hardware thread; -1 per thread when unreadable.
    double GetLoadAverage();
    static unsigned GetNbCores();

private:
    uint64_t lastIdle_ = 0;
    uint64_t lastTotal_ = 0;
    double lastUsage_ = 0;
};

bool getPhysicalMemory(uint64_t& free, uint64_t& total);
bool getPhysicalMemoryInMB(int& free, int& total);
// 0 when the total is 0 or cannot be read.
double getPhysicalMemoryLoadInPercent();
bool getProcessMemory(uint64_t& bytes);
bool getProcessMemoryInMB(int& mb);
// Other processes are not measured: 0 and false.
bool getProcessMemory(uint64_t& bytes, int pid);
bool getProcessMemoryInMB(int& mb, int pid);

bool getStorageSpace(uint64_t& available, uint64_t& total);
bool getStorageSpace(char const* path, uint64_t& available, uint64_t& total);
// Not measured: 0, 0 and false.
bool getComputerDiskUsage(unsigned& bytesReadPerSecond, unsigned& bytesWrittenPerSecond);

class NetworkUsage {
public:
    struct Entry {
        std::string name;
        double download = 0;
        double upload = 0;
    };
    NetworkUsage() = default;
    // Not measured: always empty.
    std::vector<Entry> GetUsage() { return {}; }

private:
    std::map<std::string, Entry> interfaces_;
};

bool isProcessAlive(int pid);
// Whether the process has ended: none of that number, or one that only waits to be
// reaped. A process of another user still runs.
bool hasProcessEnded(int pid);
bool killProcess(int pid);
// Full path of the executable when the system gives it.
bool getProcessName(int pid, std::string& name);
bool checkProcess(int pid, std::string* name, bool kill);

namespace details {

// The first "cpu" line of the kernel's processor statistics.
bool parseSystemTimes(StringView procStat, uint64_t& idle, uint64_t& total);
// "MemTotal" and "MemFree" of the kernel's memory report, in bytes.
bool parseMemInfo(StringView memInfo, uint64_t& free, uint64_t& total);
double memoryLoadInPercent(uint64_t free, uint64_t total);
double loadPerCore(bool readable, double load, unsigned cores);

} // namespace details

} // namespace ZOK
