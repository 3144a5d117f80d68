// How long a thread about to wait for another watches for it before it blocks. Only
// while some core it may run on is idle (else the watching keeps the thread it waits
// for off the processor), and long only while its own waits end soon after they
// begin: in a busy exchange a block and its wake-up cost more than the watching, while
// a waiter with nothing coming gives up at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ZOK {

// Looked up again at most every few milliseconds; cheap to call at every wait.
bool idleCoreLikely();

class SpinBudget {
public:
    static constexpr std::chrono::microseconds kLong{200};
    static constexpr std::chrono::microseconds kShort{5};

    // The watching time for the next wait.
    std::chrono::nanoseconds Next() const
    {
        if (!idleCoreLikely())
            return std::chrono::nanoseconds(0);
        return lastWaitNs_.load(std::memory_order_relaxed) <= kLongNs ? kLong : kShort;
    }
    // How long the wait took until its work came; a wait that gave up counts as long.
    void Waited(std::chrono::nanoseconds waited)
    {
        lastWaitNs_.store(waited.count(), std::memory_order_relaxed);
    }
    void GaveUp() { lastWaitNs_.store(INT64_MAX, std::memory_order_relaxed); }

private:
    static constexpr int64_t kLongNs = std::chrono::nanoseconds(kLong).count();
    std::atomic<int64_t> lastWaitNs_{INT64_MAX};
};

} // namespace ZOK
