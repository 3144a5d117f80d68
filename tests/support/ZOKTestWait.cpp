/*
 * Polls a condition about every millisecond; it is tested before the clock, so even a timeout of
 * zero gives it one try.
 */
#include "ZOKTestWait.h"

#include <chrono>
#include <thread>

namespace ZOK::test {

bool waitUntil(std::function<bool()> const& condition, int timeoutMs)
{
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace ZOK::test
