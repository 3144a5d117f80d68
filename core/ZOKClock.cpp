/*
 * Reads the system clock and derives from it a second clock that runs faster by an integer factor.
 * initSimulation takes the factor from the environment; while it is 0, getCurrentTime gives real
 * time. The scaled clock counts from a start fixed by its first reading, which later readings
 * share. Sleeping, time-out conversion, seeds and a small random generator complete the set.
 */
#include "ZOKClock.h"

#include "ZOKEnvironment.h"

#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <time.h>

namespace ZOK {

namespace {

std::atomic<int32_t> accelTime{0};
std::atomic<double> startTime{0.0};
std::once_flag simulationOnce;

// The start is put one second before the first reading, so scaled time begins near factor rather
// than at 0. With factor 10 the first reading gives about 10 s, and one taken 2 s later about 30
// s. A start of 0.0 means not yet fixed.
void splitScaled(int32_t factor, unsigned& seconds, unsigned& microseconds)
{
    if (startTime.load() == 0.0)
        startTime.exchange(static_cast<double>(getCurrentTimeInUs()) / 1e6 - 1.0);
    int64_t const now = getCurrentTimeInUs();
    double const elapsed = static_cast<double>(now / 1000000) + static_cast<double>(now % 1000000) / 1e6 -
                           startTime.load();
    double x = static_cast<double>(factor) * elapsed;
    // The conversions below are undefined outside the target's range.
    if (!(x > 0.0))
        x = 0.0;
    else if (x > 1.8e19)
        x = 1.8e19;
    // Goes through 64 bits because converting a double beyond the range of unsigned is undefined,
    // while narrowing an integer wraps modulo 2^32.
    double const whole = std::trunc(x);
    seconds = static_cast<unsigned>(static_cast<uint64_t>(whole));
    microseconds = static_cast<unsigned>((x - whole) * 1e6);
    if (microseconds > 999999)
        microseconds = 999999;
}

double joined(unsigned seconds, unsigned microseconds)
{
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
}

} // namespace

int64_t sleepMicroseconds(int ms)
{
    // Widened first: INT_MAX milliseconds are about 2.1e12 microseconds, far beyond 32 bits.
    return ms < 0 ? 0 : static_cast<int64_t>(ms) * 1000;
}

int sleep(int ms)
{
    if (ms < 0)
        return 0;
    int64_t const us = sleepMicroseconds(ms);
    // 1500 ms become 1 s and 500,000,000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    timespec wanted{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    timespec rest{};
    // A signal ends nanosleep early and leaves the unslept time in rest. Sleeping on with that
    // remainder keeps the total near what was asked; other errors give -1.
    while (nanosleep(&wanted, &rest) != 0) {
        if (errno != EINTR)
            return -1;
        wanted = rest;
    }
    return 0;
}

int32_t speedFactor() { return accelTime.load(std::memory_order_relaxed); }

int sleepAccel(int ms)
{
    int32_t const factor = accelTime.load(std::memory_order_relaxed);
    // Integer division truncates: at factor 10, 25 ms become 2 and 5 ms become 0.
    return sleep(factor != 0 ? ms / factor : ms);
}

int32_t parseSpeedFactor(std::string const& value)
{
    if (value.empty())
        return 0;
    char const* begin = value.c_str();
    char* end = nullptr;
    long const parsed = std::strtol(begin, &end, 10);
    // Refuses text without digits and text with anything after them, so "10x" means real time.
    if (end == begin || *end != '\0')
        return 0;
    // Keeps the low 32 bits; with a 64-bit long, 4294967297 becomes 1.
    auto const factor = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(parsed)));
    // A clock running backwards has no meaning: keep real time.
    return factor < 0 ? 0 : factor;
}

void initSimulation()
{
    // Changes to the variable after the first call have no effect.
    std::call_once(simulationOnce, [] {
        std::string const value = getEnvAsString("ZOK_SIMULATION");
        if (value.empty())
            return;
        accelTime.exchange(parseSpeedFactor(value));
    });
}

int64_t getCurrentTimeInUs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

double getCurrentTime()
{
    int32_t const factor = accelTime.load(std::memory_order_relaxed);
    if (factor == 0)
        return static_cast<double>(getCurrentTimeInUs()) / 1e6;
    unsigned s = 0, u = 0;
    splitScaled(factor, s, u);
    return joined(s, u);
}

void getCurrentTime(unsigned& seconds, unsigned& microseconds)
{
    int32_t const factor = accelTime.load(std::memory_order_relaxed);
    if (factor == 0) {
        int64_t const now = getCurrentTimeInUs();
        seconds = static_cast<unsigned>(now / 1000000);
        microseconds = static_cast<unsigned>(now % 1000000);
        return;
    }
    splitScaled(factor, seconds, microseconds);
}

double getCurrentTimeSimul()
{
    // Without a factor the product is 0, yet the call still fixes the start from which a factor
    // set later counts.
    unsigned s = 0, u = 0;
    getCurrentTimeSimul(s, u);
    return joined(s, u);
}

void getCurrentTimeSimul(unsigned& seconds, unsigned& microseconds)
{
    splitScaled(accelTime.load(std::memory_order_relaxed), seconds, microseconds);
}

std::tm localtime(long t)
{
    std::tm result{};
    time_t const value = static_cast<time_t>(t);
    // localtime_r fills the caller's own structure, so threads do not share a result as with
    // std::localtime.
    if (!localtime_r(&value, &result))
        result = std::tm{};
    return result;
}

uint32_t generateSeed(void const* p)
{
    auto const address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    uint32_t seed = 0;
    // Tries again on the two excluded values; the moving microseconds change the outcome.
    do {
        unsigned seconds = 0, microseconds = 0;
        getCurrentTime(seconds, microseconds);
        seed = address ^ getPid() ^ microseconds;
    } while (seed == 0 || seed == 0xFFFFFFFFu);
    return seed;
}

int safeRand(unsigned& state)
{
    // Three steps of a linear congruential generator supply 11, 10 and 10 bits, 31 in all, so the
    // result is never negative. They are taken from bit 16 up because the low bits of such a
    // generator repeat after short periods. The unsigned arithmetic wraps by design.
    uint32_t const s1 = static_cast<uint32_t>(state) * 1103515245u + 12345u;
    uint32_t const s2 = s1 * 1103515245u + 12345u;
    uint32_t const s3 = s2 * 1103515245u + 12345u;
    state = s3;
    return static_cast<int>(((s1 >> 16) & 0x7FFu) << 20 | ((s2 >> 16) & 0x3FFu) << 10 | ((s3 >> 16) & 0x3FFu));
}

int wholeMilliseconds(double seconds)
{
    double const ms = seconds * 1000;
    // Written as a negation so that NaN, which fails every comparison, also returns 0.
    if (!(ms > 0))
        return 0;
    // The limit is tested before the cast, which is undefined for values an int cannot hold.
    // 1.2345 s gives 1234.
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace ZOK
