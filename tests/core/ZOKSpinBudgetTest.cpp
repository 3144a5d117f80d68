#include "ZOKSpinBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using ZOK::SpinBudget;
using ZOK::WatchPace;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kSlot = std::chrono::nanoseconds(SpinBudget::kTrialSlot).count();
constexpr int64_t kSpan = std::chrono::nanoseconds(SpinBudget::kTrialSpan).count();

// A budget whose recent waits took about `each`.
void waitsOf(SpinBudget& budget, std::chrono::nanoseconds each)
{
    for (int i = 0; i < 64; ++i)
        budget.Waited(each);
}

// The slot number n of the clock, some way into its span or past it.
int64_t inSpan(int64_t n) { return n * kSlot + kSpan / 2; }
int64_t pastSpan(int64_t n) { return n * kSlot + kSpan + 1; }

TEST(SpinBudget, WatchesByHowLongItsWaitsTake)
{
    SpinBudget fresh;
    EXPECT_EQ(fresh.NextAt(inSpan(64)), 0ns) << "nothing known yet: as after idle waits";

    SpinBudget busy;
    waitsOf(busy, 20us);
    EXPECT_EQ(busy.NextAt(pastSpan(64)), SpinBudget::kLong);

    SpinBudget idle;
    waitsOf(idle, 5ms);
    EXPECT_EQ(idle.NextAt(inSpan(64)), 0ns) << "waits this long are not watched, nor tried";
    SpinBudget gaveUp;
    waitsOf(gaveUp, 20us);
    for (int i = 0; i < 8; ++i)
        gaveUp.GaveUp();
    EXPECT_EQ(gaveUp.NextAt(inSpan(64)), 0ns);

    // Sparse requests: an idle wait, then the wait for an answer that comes from threads
    // that were idle too. Their mean looks longish, but no watching would catch anything.
    SpinBudget sparse;
    for (int i = 0; i < 32; ++i) {
        sparse.Waited(2ms);
        EXPECT_EQ(sparse.NextAt(inSpan(64)), 0ns);
        sparse.Waited(150us);
        EXPECT_EQ(sparse.NextAt(inSpan(64)), 0ns);
    }
    // A blocked exchange whose thread now and then waits long (the host took its core)
    // still tries.
    SpinBudget blocked;
    for (int i = 0; i < 64; ++i)
        blocked.Waited(i % 16 ? 300us : 2ms);
    blocked.Waited(300us);
    EXPECT_EQ(blocked.NextAt(inSpan(64)), SpinBudget::kTrial);
    EXPECT_EQ(blocked.NextAt(pastSpan(64)), SpinBudget::kShort) << "between trials, a short watch";
}

// A waiter that blocked at once after idle waits is never stuck there: once its waits are
// short or longish again it watches as it would have from the start, within as many
// waits as the idle share takes to fall below its bound (an eighth less at each).
TEST(SpinBudget, AWaiterBlockingAtOnceWatchesAgainOnceItsWaitsShorten)
{
    struct Case {
        std::chrono::nanoseconds before;
        std::chrono::nanoseconds each;
        std::chrono::nanoseconds watch;
    };
    for (Case const& c : {Case{5ms, 20us, SpinBudget::kLong}, Case{5ms, 150us, SpinBudget::kLong},
                          Case{5ms, 300us, SpinBudget::kTrial}, Case{5ms, 900us, SpinBudget::kTrial},
                          Case{10s, 20us, SpinBudget::kLong}, Case{0ns, 20us, SpinBudget::kLong}}) {
        SpinBudget budget;
        if (c.before.count())
            waitsOf(budget, c.before);
        ASSERT_EQ(budget.NextAt(inSpan(64)), 0ns) << c.before.count();
        int waits = 0;
        while (waits < 64 && budget.NextAt(inSpan(64)) != c.watch) {
            budget.Waited(c.each);
            ++waits;
        }
        EXPECT_LE(waits, 16) << c.each.count();
        for (int i = 0; i < 64; ++i)
            budget.Waited(c.each);
        EXPECT_EQ(budget.NextAt(inSpan(64)), c.watch) << c.each.count();
    }
}

// Waits that look long because every side blocks are tried with a whole watch, in the
// span that opens each slot of the clock (one moment in every process), and tried less
// often while they stay long.
TEST(SpinBudget, LongishWaitsTryWatchingAtTheStartOfSlots)
{
    SpinBudget budget;
    waitsOf(budget, 400us);
    EXPECT_EQ(budget.NextAt(pastSpan(64)), SpinBudget::kShort);
    EXPECT_EQ(budget.NextAt(inSpan(65)), SpinBudget::kTrial);
    EXPECT_EQ(budget.NextAt(inSpan(65) + 1000), SpinBudget::kTrial) << "every wait of the span";

    // Still long after the span: one failure, so only every second slot.
    EXPECT_EQ(budget.NextAt(pastSpan(65)), SpinBudget::kShort);
    EXPECT_EQ(budget.NextAt(inSpan(67)), SpinBudget::kShort);
    EXPECT_EQ(budget.NextAt(inSpan(68)), SpinBudget::kTrial);
    // Two failures: every fourth. The slots taken are those of every budget that failed as
    // often or less, so that the sides of an exchange still try together.
    EXPECT_EQ(budget.NextAt(inSpan(70)), SpinBudget::kShort);
    EXPECT_EQ(budget.NextAt(inSpan(72)), SpinBudget::kTrial);

    // The failures count up to a bound: a trial every 2^kMostSkips slots at the least.
    int64_t slot = 72;
    for (int i = 0; i < 10; ++i) {
        int64_t next = slot + 1;
        while (budget.NextAt(inSpan(next)) != SpinBudget::kTrial)
            ++next;
        EXPECT_LE(next - slot, int64_t(1) << SpinBudget::kMostSkips);
        slot = next;
    }
    EXPECT_EQ(slot % (int64_t(1) << SpinBudget::kMostSkips), 0);

    // A trial that made the waits short: the budget watches long, and tries at once again
    // once its waits look long once more.
    waitsOf(budget, 10us);
    EXPECT_EQ(budget.NextAt(inSpan(slot)), SpinBudget::kLong);
    waitsOf(budget, 400us);
    EXPECT_EQ(budget.NextAt(inSpan(slot + 1)), SpinBudget::kTrial);
}

TEST(WatchPace, AWatchThatLostItsProcessorEnds)
{
    auto const start = std::chrono::steady_clock::now();
    WatchPace pace(start);
    auto now = start;
    for (int i = 0; i < 100; ++i) {
        now += WatchPace::kLostAfter / 2;
        EXPECT_TRUE(pace.Look(now));
    }
    EXPECT_FALSE(pace.Look(now + WatchPace::kLostAfter));
}

} // namespace
