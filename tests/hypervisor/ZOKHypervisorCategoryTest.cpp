/*
 * Checks how load measures and the presence of nodes are turned into a category number, a sort
 * order, an overload flag and a load fraction. The tests first pin the threshold and order lists
 * that Set() leaves behind, since the other answers derive from them, then run tables of measures
 * against categories built from those lists. The boundary rows matter most: a measure equal to a
 * threshold already counts as having reached it.
 */
#include "ZOKHypervisorCategory.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ZOK;

namespace {

HypervisorCategory defaults(CriterionStrategy strategy, bool unbounded = false)
{
    HypervisorCategory category;
    // With unbounded set, the last threshold of a list becomes 9 for cpu and 99 for ram and gpu;
    // the lower ones stay.
    category.Set(strategy, unbounded);
    return category;
}

} // namespace

TEST(HypervisorCategory, Defaults)
{
    struct Case {
        CriterionStrategy strategy;
        bool unbounded;
        std::vector<double> cpu;
        std::vector<double> percents;
        std::vector<int32_t> order;
    } const cases[] = {
        {CriterionStrategy::Cloud, false, {0.5, 1.0, 1.5, 3.0}, {20, 50, 65, 80}, {2, 1, 0, 3, 4}},
        {CriterionStrategy::OnPremise, false, {0.5, 1.0, 1.5, 3.0}, {20, 50, 65, 80}, {0, 1, 2, 3, 4}},
        {CriterionStrategy::LinearDistribution, false, {0.5, 1.0, 1.5, 3.0}, {20, 50, 65, 80}, {0, 1, 2, 3, 4}},
        // The test harness's thresholds.
        {CriterionStrategy::Cloud, true, {0.5, 1.0, 1.5, 9}, {20, 50, 65, 99}, {2, 1, 0, 3, 4}},
        {CriterionStrategy::Custom, true, {0.5, 1.0, 1.5, 9}, {20, 50, 65, 99}, {0, 1, 2, 3, 4}},
    };
    for (auto const& c : cases) {
        HypervisorCategory const category = defaults(c.strategy, c.unbounded);
        EXPECT_EQ(category.GetCpuThresholds(), c.cpu);
        EXPECT_EQ(category.GetRamThresholds(), c.percents);
        EXPECT_EQ(category.GetGpuThresholds(), c.percents);
        EXPECT_EQ(category.GetCategoryOrder(), c.order);
        // Four thresholds delimit five categories, and Max() matches the length of the order list.
        EXPECT_EQ(category.Max(), 5u);
    }
}

TEST(HypervisorCategory, CustomListsAreTakenAsGiven)
{
    HypervisorCategory category;
    category.Set({1, 2}, {}, {30}, {1, 0, 2}, true);
    EXPECT_EQ(category.GetCpuThresholds(), (std::vector<double>{1, 9}));
    // An empty list stays empty even when unbounded: there is no last threshold to replace.
    EXPECT_TRUE(category.GetRamThresholds().empty());
    EXPECT_EQ(category.GetGpuThresholds(), (std::vector<double>{99}));
    EXPECT_EQ(category.Max(), 3u);
    // Setting the same object again shows that the raised thresholds do not persist.
    category.Set({1, 2}, {}, {30}, {1, 0, 2}, false);
    EXPECT_EQ(category.GetCpuThresholds(), (std::vector<double>{1, 2}));
    EXPECT_EQ(category.GetGpuThresholds(), (std::vector<double>{30}));
}

TEST(HypervisorCategory, ValueAndOrder)
{
    HypervisorCategory const cloud = defaults(CriterionStrategy::Cloud);
    HypervisorCategory const onPremise = defaults(CriterionStrategy::OnPremise);
    HypervisorCategory const harness = defaults(CriterionStrategy::OnPremise, true);
    // The worst measure decides: the value is one more than the thresholds it reaches, so cpu 1.4
    // reaches 0.5 and 1.0 and gives 3. When none is reached, the value is 1 with nodes and 0
    // without. The harness column differs only where a last threshold is involved: cpu 3.0 gives 5
    // normally, but 4 while the limit is 9.
    struct Case {
        double cpu;
        double ram;
        double gpu;
        bool nodes;
        unsigned value;
        int32_t cloudOrder;
        bool overloaded;
        unsigned harnessValue;
    } const cases[] = {
        {0, 0, 0, false, 0, 2, false, 0},
        {0, 0, 0, true, 1, 1, false, 1},
        {0.1, 10, 0, false, 0, 2, false, 0},
        {0.7, 30, 0, true, 2, 0, false, 2},
        {2.0, 70, 0, true, 4, 4, false, 4},
        // A measure equal to a threshold is not below it.
        {0, 20, 0, false, 2, 0, false, 2},
        {0.5, 0, 0, true, 2, 0, false, 2},
        {0, 0, 80, true, 5, 5, true, 4},
        {1.4, 64.9, 49, true, 3, 3, false, 3},
        {3.0, 0, 0, true, 5, 5, true, 4},
        {8.9, 98, 98, true, 5, 5, true, 4},
        {9, 0, 0, true, 5, 5, true, 5},
        {0, 99, 0, false, 5, 5, true, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpu << " " << c.ram << " " << c.gpu << " " << c.nodes);
        EXPECT_EQ(cloud.Value(c.cpu, c.ram, c.gpu, c.nodes), c.value);
        EXPECT_EQ(onPremise.Value(c.cpu, c.ram, c.gpu, c.nodes), c.value);
        EXPECT_EQ(cloud.Order(c.cpu, c.ram, c.gpu, c.nodes), c.cloudOrder);
        // The natural order maps 0 to 4 onto themselves, and value 5, beyond the list, is returned
        // unchanged. That is also why the cloud order of an overloaded row is 5.
        EXPECT_EQ(onPremise.Order(c.cpu, c.ram, c.gpu, c.nodes), static_cast<int32_t>(c.value));
        EXPECT_EQ(cloud.IsOverloaded(c.cpu, c.ram, c.gpu), c.overloaded);
        EXPECT_EQ(harness.Value(c.cpu, c.ram, c.gpu, c.nodes), c.harnessValue);
    }
}

TEST(HypervisorCategory, OneCategoryAndNone)
{
    HypervisorCategory one;
    // With a single category the value stops at 1: cpu 2 reaches the threshold, yet the result is
    // 1 and not 2. Order() then finds no entry at index 1 and returns the value itself, while
    // value 0 maps to 7.
    one.Set({1}, {50}, {50}, {7}, false);
    EXPECT_EQ(one.Value(0, 0, 0, false), 0u);
    EXPECT_EQ(one.Order(0, 0, 0, false), 7);
    EXPECT_EQ(one.Value(0, 0, 0, true), 1u);
    EXPECT_EQ(one.Value(2, 0, 0, false), 1u);
    EXPECT_EQ(one.Order(0, 0, 0, true), 1);
    // The overload limit follows the number of categories, so here even zero measures count as
    // overloaded.
    EXPECT_TRUE(one.IsOverloaded(0, 0, 0));

    // A category on which Set() was never called must still answer without reading its empty
    // lists.
    HypervisorCategory const none;
    EXPECT_EQ(none.Max(), 0u);
    EXPECT_EQ(none.Value(0, 0, 0, false), 0u);
    EXPECT_EQ(none.Order(5, 5, 5, true), 0);
    EXPECT_TRUE(none.IsOverloaded(0, 0, 0));
    EXPECT_EQ(none.Load(5, 50), 0);
}

// Load is the larger of the cpu and ram fractions, not their sum. Each fraction is the thresholds
// reached plus the position inside the current interval, divided by the number of thresholds; it
// stays at 1 from the last threshold on.
TEST(HypervisorCategory, Load)
{
    HypervisorCategory const category = defaults(CriterionStrategy::Cloud);
    struct Case {
        double cpu;
        double ram;
        double load;
    } const cases[] = {
        {1.25, 0, 0.625},         // (2 + 0.5) / 4
        {0, 0, 0},
        {0.25, 10, 0.125},        // both (0 + 0.5) / 4
        {0, 35, 0.375},           // memory (1 + 0.5) / 4
        {0.5, 0, 0.25},           // exactly the first threshold: the next interval begins
        {3.0, 0, 1},
        {0, 80, 1},
        {100, 100, 1},
        {2.25, 72.5, 0.875},      // (3 + 0.5) / 4 both
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(category.Load(c.cpu, c.ram), c.load) << c.cpu << " " << c.ram;

    HypervisorCategory cpuOnly;
    // Without ram thresholds, ram 99 has no influence: cpu 1 is halfway to the only threshold, 2,
    // which gives 0.5.
    cpuOnly.Set({2}, {}, {}, {0, 1}, false);
    EXPECT_DOUBLE_EQ(cpuOnly.Load(1, 99), 0.5);
}
