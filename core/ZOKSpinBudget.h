// How long a thread about to wait for another watches for it before it blocks. Only
// while some core it may run on is idle (else the watching keeps the thread it waits
// for off the processor), and long only while its own waits end soon after they
// begin: in a busy exchange a block and its wake-up cost more than the watching, while
// a waiter with nothing coming gives up at once.
//
// Short waits that come of every side watching keep themselves going, and so do long
// ones: once the sides of an exchange block, each wait also holds the others' wake-ups
// and looks long, and none would watch again. So a waiter whose waits look long, but
// not idle-long, now and then watches for all of a wait, at moments every process on
// the machine agrees on (the start of each slot of the monotonic clock), so that the
// sides of an exchange try it together; one whose waits stay long tries less often.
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
    // The watch of a trial, and the longest average wait that takes part in trials.
    static constexpr std::chrono::microseconds kTrial{1000};
    // Trials run for the first kTrialSpan of every kTrialSlot of the monotonic clock; a
    // budget whose trials failed n times in a row takes part in one slot of 2^n.
    static constexpr std::chrono::milliseconds kTrialSlot{50};
    static constexpr std::chrono::milliseconds kTrialSpan{5};
    static constexpr int kMostSkips = 5;

    // The watching time for the next wait.
    std::chrono::nanoseconds Next() { return idleCoreLikely() ? Watch(nullptr) : std::chrono::nanoseconds(0); }
    // The same with an idle core, at a time of the monotonic clock in nanoseconds.
    std::chrono::nanoseconds NextAt(int64_t nowNs) { return Watch(&nowNs); }
    // How long a wait took until its work came. The recent ones count, not the last
    // alone: a loop whose waits are short and long by turns watches briefly.
    void Waited(std::chrono::nanoseconds waited) { Add(std::min<int64_t>(waited.count(), kCapNs)); }
    // A wait that gave up (its time ran out) counts as long.
    void GaveUp() { Add(kCapNs); }

private:
    static constexpr int64_t kLongNs = std::chrono::nanoseconds(kLong).count();
    static constexpr int64_t kTrialNs = std::chrono::nanoseconds(kTrial).count();
    static constexpr int64_t kCapNs = 10'000'000;
    static constexpr int64_t kNoTrial = -1;
    // The share of recent waits longer than a trial's watch, in 1/kWhole; trials are for
    // exchanges whose waits are nearly all longish, and a thread between sparse requests
    // (an idle wait, then the wait for an answer) has no hand-over to catch.
    static constexpr int kWhole = 1024;
    static constexpr int kMostIdle = kWhole / 8;

    std::chrono::nanoseconds Watch(int64_t const* nowNs)
    {
        int64_t const average = averageNs_.load(std::memory_order_relaxed);
        if (average <= kLongNs) {
            if (trialSlot_.load(std::memory_order_relaxed) != kNoTrial || skips_.load(std::memory_order_relaxed))
                Succeeded();
            return kLong;
        }
        // Most of its waits outlast any watch: a hand-over about to come is rare there.
        if (idleShare_.load(std::memory_order_relaxed) >= kMostIdle)
            return std::chrono::nanoseconds(0);
        return average <= kTrialNs ? TrialWatch(nowNs) : kShort;
    }
    void Add(int64_t ns)
    {
        int64_t average = averageNs_.load(std::memory_order_relaxed);
        averageNs_.store(average - average / 4 + ns / 4, std::memory_order_relaxed);
        int share = idleShare_.load(std::memory_order_relaxed);
        idleShare_.store(share - share / 8 + (ns > kTrialNs ? kWhole / 8 : 0), std::memory_order_relaxed);
    }
    std::chrono::nanoseconds TrialWatch(int64_t const* nowNs);
    void Succeeded();

    std::atomic<int64_t> averageNs_{kCapNs};
    std::atomic<int> idleShare_{kWhole};
    // The slot of the trial taken part in, until it is judged; the trials failed in a row.
    std::atomic<int64_t> trialSlot_{kNoTrial};
    std::atomic<int> skips_{0};
};

// Called by a watch between its looks, with the time. False once the watch has lost its
// processor for a while: another thread wanted it (one this watch is waiting for, often,
// which the scheduler queued behind it), or the machine's host took it.
class WatchPace {
public:
    static constexpr std::chrono::microseconds kLostAfter{50};

    explicit WatchPace(std::chrono::steady_clock::time_point start) : last_(start) {}
    bool Look(std::chrono::steady_clock::time_point now)
    {
        bool const kept = now - last_ < kLostAfter;
        last_ = now;
        return kept;
    }

private:
    std::chrono::steady_clock::time_point last_;
};

} // namespace ZOK
