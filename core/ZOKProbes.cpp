/*
 * Measures processor, memory, disk and process state from Linux's /proc files and from system
 * calls. The /proc probes read a file into a string; the system-wide ones pass it to a parser in
 * details that works on text alone and touches no file. Cpu holds the counters of its previous
 * sample and turns the growth since then into a percentage, so usage needs repeated calls on one
 * object. The process functions test a pid with signal 0, which checks that it exists without
 * delivering anything.
 */
#include "ZOKProbes.h"

#include "ZOKFiles.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string_view>

namespace ZOK {

namespace {

// An empty file counts as a failure, so callers handle it like one that could not be read.
bool readProc(char const* path, std::string& text)
{
    text.clear();
    return readFileBytes(path, text) && !text.empty();
}

// Unsigned decimal at the start of s after blanks; advances s.
bool takeNumber(std::string_view& s, uint64_t& value)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    size_t const first = i;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        ++i;
    }
    // Without a digit both s and value stay untouched; they are written only once a number was
    // found.
    if (i == first)
        return false;
    value = v;
    s.remove_prefix(i);
    return true;
}

} // namespace

namespace details {

bool parseSystemTimes(StringView procStat, uint64_t& idle, uint64_t& total)
{
    std::string_view s = procStat.ToStd();
    // The machine-wide line is "cpu" followed by blanks; "cpu0" and on are per processor.
    if (s.size() < 4 || s.substr(0, 3) != "cpu" || (s[3] != ' ' && s[3] != '\t'))
        return false;
    s.remove_prefix(3);
    uint64_t user = 0, nice = 0, system = 0, idleTicks = 0;
    // Each call goes on where the last one stopped, so the order must follow the line: user, nice,
    // system, idle. "cpu 100 5 45 850 20" gives idle 850 and total 1000; fields after the fourth
    // are not counted.
    if (!takeNumber(s, user) || !takeNumber(s, nice) || !takeNumber(s, system) || !takeNumber(s, idleTicks))
        return false;
    idle = idleTicks;
    total = user + system + idleTicks + nice;
    return true;
}

bool parseMemInfo(StringView memInfo, uint64_t& free, uint64_t& total)
{
    free = 0;
    total = 0;
    bool haveTotal = false, haveFree = false;
    std::string_view s = memInfo.ToStd();
    while (!s.empty()) {
        auto const eol = s.find('\n');
        std::string_view line = s.substr(0, eol);
        // A last line without a newline is consumed whole, which ends the loop.
        s.remove_prefix(eol == std::string_view::npos ? s.size() : eol + 1);
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view const key = line.substr(0, colon);
        // The flag's address also tells which output to fill below. Once a flag is set, later
        // lines with the same key are skipped, so the first usable one wins.
        bool* have = key == "MemTotal" ? &haveTotal : key == "MemFree" ? &haveFree : nullptr;
        if (!have || *have)
            continue;
        line.remove_prefix(colon + 1);
        uint64_t value = 0;
        if (!takeNumber(line, value))
            continue;
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        // "MemFree: 2048 kB" gives 2097152; a number without the unit is taken as bytes.
        uint64_t const unit = line.substr(0, 2) == "kB" ? 1024 : 1;
        (have == &haveTotal ? total : free) = value * unit;
        *have = true;
    }
    return haveTotal && haveFree;
}

double memoryLoadInPercent(uint64_t free, uint64_t total)
{
    // Leaving here when free reaches total also keeps the unsigned subtraction below from
    // wrapping. With 2000 free of 8000 the result is 75.
    if (total == 0 || free >= total)
        return 0;
    return static_cast<double>(total - free) * 100.0 / static_cast<double>(total);
}

double loadPerCore(bool readable, double load, unsigned cores)
{
    if (cores == 0)
        cores = 1;
    // The -1 is divided too: on 4 cores it becomes -0.25, so failure shows in the sign, not in the
    // exact value. A load of 6 on 4 cores gives 1.5.
    return (readable ? load : -1.0) / cores;
}

} // namespace details

void getSystemTimes(uint64_t& idle, uint64_t& total)
{
    idle = 0;
    total = 0;
    std::string text;
    if (readProc("/proc/stat", text) && !details::parseSystemTimes(text, idle, total)) {
        idle = 0;
        total = 0;
    }
}

Cpu::Cpu()
{
    // Takes the baseline, so the first GetValue covers the time since construction.
    getSystemTimes(lastIdle_, lastTotal_);
}

double Cpu::GetValue()
{
    uint64_t idle = 0, total = 0;
    getSystemTimes(idle, total);
    return Update(idle, total);
}

double Cpu::Update(uint64_t idle, uint64_t total)
{
    // Signed, so that a total below the last one, such as the 0 of a failed read, turns negative
    // and stops at the next check with the baseline kept.
    auto const dTotal = static_cast<int64_t>(total - lastTotal_);
    if (dTotal < 10)
        return lastUsage_;
    auto const dIdle = static_cast<int64_t>(idle - lastIdle_);
    lastIdle_ = idle;
    lastTotal_ = total;
    // From idle 850 and total 1000 to idle 1000 and total 1200, 50 of 200 ticks were busy: 25
    // percent. Idle growing by more than the total makes this negative, which is reported as 0.
    int64_t const busy = dTotal - dIdle;
    lastUsage_ = busy < 0 ? 0.0 : static_cast<double>(busy) * 100.0 / static_cast<double>(dTotal);
    return lastUsage_;
}

double Cpu::GetLoadAverage()
{
    double load = 0;
    bool const readable = getloadavg(&load, 1) == 1;
    return details::loadPerCore(readable, load, GetNbCores());
}

unsigned Cpu::GetNbCores()
{
    long const n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure, which the cast alone would turn into a huge count.
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

bool getPhysicalMemory(uint64_t& free, uint64_t& total)
{
    free = 0;
    total = 0;
    std::string text;
    return readProc("/proc/meminfo", text) && details::parseMemInfo(text, free, total);
}

bool getPhysicalMemoryInMB(int& free, int& total)
{
    uint64_t f = 0, t = 0;
    bool const ok = getPhysicalMemory(f, t);
    // Shifting by 20 divides by 1048576 and rounds down: 3000000 bytes become 2.
    free = static_cast<int>(f >> 20);
    total = static_cast<int>(t >> 20);
    return ok;
}

double getPhysicalMemoryLoadInPercent()
{
    uint64_t free = 0, total = 0;
    getPhysicalMemory(free, total);
    return details::memoryLoadInPercent(free, total);
}

bool getProcessMemory(uint64_t& bytes)
{
    bytes = 0;
    std::string text;
    if (!readProc("/proc/self/statm", text))
        return false;
    std::string_view s = text;
    uint64_t size = 0, resident = 0;
    // Both fields count pages. The first is read only to step over it: "5000 1200" with 4096-byte
    // pages gives 1200 * 4096 = 4915200 bytes.
    if (!takeNumber(s, size) || !takeNumber(s, resident))
        return false;
    long const page = sysconf(_SC_PAGESIZE);
    bytes = resident * static_cast<uint64_t>(page > 0 ? page : 4096);
    return true;
}

bool getProcessMemoryInMB(int& mb)
{
    uint64_t bytes = 0;
    bool const ok = getProcessMemory(bytes);
    mb = static_cast<int>(bytes >> 20);
    return ok;
}

bool getProcessMemory(uint64_t& bytes, int)
{
    bytes = 0;
    return false;
}

bool getProcessMemoryInMB(int& mb, int)
{
    mb = 0;
    return false;
}

bool getStorageSpace(uint64_t& available, uint64_t& total)
{
    return getStorageSpace("/", available, total);
}

bool getStorageSpace(char const* path, uint64_t& available, uint64_t& total)
{
    struct statvfs fs{};
    // On failure both outputs keep whatever the caller had in them.
    if (!path || statvfs(path, &fs) != 0)
        return false;
    // f_bavail leaves out blocks reserved for privileged users, and both counts are in units of
    // f_frsize. The cast widens before multiplying.
    available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return true;
}

bool getComputerDiskUsage(unsigned& bytesReadPerSecond, unsigned& bytesWrittenPerSecond)
{
    bytesReadPerSecond = 0;
    bytesWrittenPerSecond = 0;
    return false;
}

bool isProcessAlive(int pid)
{
    // kill gives 0 and negative pids a meaning of their own (process groups), so they are refused
    // first. A process the caller may not signal yields false here, so this is not the inverse of
    // hasProcessEnded.
    return pid > 0 && ::kill(pid, 0) == 0;
}

bool hasProcessEnded(int pid)
{
    if (pid <= 0)
        return false;
    // Only ESRCH proves that the pid is gone; EPERM means it exists under another user. A zombie
    // still accepts signal 0, hence the look at its state below.
    if (::kill(pid, 0) < 0)
        return errno == ESRCH;
    // The state follows the name's closing parenthesis; the name may hold any byte.
    std::string text;
    std::string const path = "/proc/" + std::to_string(pid) + "/stat";
    if (!readProc(path.c_str(), text))
        return false;
    // Searching from the end skips parentheses inside the name: in "12 (a) b) Z" the last one is
    // at 8 and the state at 10.
    size_t const close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    char const state = text[close + 2];
    return state == 'Z' || state == 'X';
}

bool killProcess(int pid)
{
    return checkProcess(pid, nullptr, true);
}

bool getProcessName(int pid, std::string& name)
{
    return checkProcess(pid, &name, false);
}

bool checkProcess(int pid, std::string* name, bool kill)
{
    // Also keeps 0 and negative pids from the SIGKILL below, where they would hit whole groups of
    // processes.
    if (!isProcessAlive(pid))
        return false;
    if (name) {
        char target[4096];
        std::string const link = "/proc/" + std::to_string(pid) + "/exe";
        ssize_t const n = readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator and cuts silently, so a full buffer may hold a shortened
        // path; name then stays as it was and the result is still true.
        if (n > 0 && static_cast<size_t>(n) < sizeof target)
            name->assign(target, static_cast<size_t>(n));
    }
    if (kill)
        ::kill(pid, SIGKILL);
    return true;
}

} // namespace ZOK
