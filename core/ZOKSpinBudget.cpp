#include "ZOKSpinBudget.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace ZOK {

namespace {

constexpr long long kRefreshNs = 5'000'000;

long long monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return int(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

// The threads runnable right now on the whole machine (the caller among them), from the
// fourth field of /proc/loadavg ("running/total"); -1 when it cannot be read.
int runnableThreads()
{
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    double a, b, c;
    int running = -1, total = 0;
    if (std::sscanf(text, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5)
        return -1;
    return running;
}

std::atomic<long long> nextLook{0};
std::atomic<bool> idle{false};

} // namespace

bool idleCoreLikely()
{
    long long now = monotonicNs();
    long long next = nextLook.load(std::memory_order_relaxed);
    // One caller looks; the others take the last answer.
    if (now >= next && nextLook.compare_exchange_strong(next, now + kRefreshNs, std::memory_order_relaxed)) {
        int cores = usableCores();
        int running = runnableThreads();
        idle.store(cores > 1 && running >= 0 && running < cores, std::memory_order_relaxed);
    }
    return idle.load(std::memory_order_relaxed);
}

std::chrono::nanoseconds SpinBudget::TrialWatch(int64_t const* nowNs)
{
    // The fine clock: slots must start at one moment in every process.
    timespec ts{};
    if (!nowNs)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t const now = nowNs ? *nowNs : ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
    int64_t const slotNs = std::chrono::nanoseconds(kTrialSlot).count();
    int64_t const slot = now / slotNs;
    bool const open = now % slotNs < std::chrono::nanoseconds(kTrialSpan).count();
    int64_t const tried = trialSlot_.load(std::memory_order_relaxed);
    int skips = skips_.load(std::memory_order_relaxed);
    // Its waits still look long after a trial: watching did not make them short.
    if (tried != kNoTrial && (tried != slot || !open)) {
        skips = std::min(skips + 1, kMostSkips);
        skips_.store(skips, std::memory_order_relaxed);
        trialSlot_.store(kNoTrial, std::memory_order_relaxed);
    }
    if (!open || slot % (int64_t(1) << skips) != 0)
        return kShort;
    trialSlot_.store(slot, std::memory_order_relaxed);
    return kTrial;
}

void SpinBudget::Succeeded()
{
    trialSlot_.store(kNoTrial, std::memory_order_relaxed);
    skips_.store(0, std::memory_order_relaxed);
}

} // namespace ZOK
