// How long a thread about to wait for another watches for it before it blocks. Only
// while some core it may run on is idle (else the watching keeps the thread it waits
// for off the processor), and long only while its own waits end soon after they
// begin: in a busy exchange a block and its wake-up cost more than the watching, while
// a waiter with nothing coming gives up at once.
#pragma once

#include <atomic>
#include <chrono>
#include <algorithm>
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
        return averageNs_.load(std::memory_order_relaxed) <= kLongNs ? kLong : kShort;
    }
    // How long a wait took until its work came. The recent ones count, not the last
    // alone: a loop whose waits are short and long by turns watches briefly.
    void Waited(std::chrono::nanoseconds waited) { Add(std::min<int64_t>(waited.count(), kCapNs)); }
    // A wait that gave up (its time ran out) counts as long.
    void GaveUp() { Add(kCapNs); }

private:
    static constexpr int64_t kLongNs = std::chrono::nanoseconds(kLong).count();
    static constexpr int64_t kCapNs = 10'000'000;

    void Add(int64_t ns)
    {
        int64_t average = averageNs_.load(std::memory_order_relaxed);
        averageNs_.store(average - average / 4 + ns / 4, std::memory_order_relaxed);
    }

    std::atomic<int64_t> averageNs_{kCapNs};
};

} // namespace ZOK
