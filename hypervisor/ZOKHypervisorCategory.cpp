/*
 * Places a host's measures on parallel threshold lists and derives a category, a rank or a load
 * figure from their position. Set() comes first: until then the lists are empty, so Max() and
 * Load() give 0. A category below Max() needs all three measures under their thresholds at one
 * position, so the worst measure decides; Load() leaves the GPU out.
 */
#include "ZOKHypervisorCategory.h"

#include <algorithm>
#include <utility>

namespace ZOK {

namespace {

bool below(std::vector<double> const& thresholds, size_t k, double measure)
{
    // A list with no entry at k sets no limit there. The test is strict: a load of exactly 0.5 is
    // not under 0.5.
    return thresholds.size() < k + 1 || measure < thresholds[k];
}

double figure(std::vector<double> const& thresholds, double measure)
{
    if (thresholds.empty())
        return 0;
    for (size_t k = 0; k < thresholds.size(); ++k) {
        if (thresholds[k] <= measure)
            continue;
        double const previous = k == 0 ? 0 : thresholds[k - 1];
        // For thresholds 0.5, 1, 1.5, 3 and a measure of 1.25, k is 2 and the load (2 + 0.25 /
        // 0.5) / 4 = 0.625. The entry before k was skipped as not above the measure, so the
        // divisor is positive for k > 0.
        double const load = (static_cast<double>(k) + (measure - previous) / (thresholds[k] - previous)) /
                            static_cast<double>(thresholds.size());
        // Only a measure below 0 under a first threshold of 0 or less leaves [0, 1].
        return std::clamp(load, 0.0, 1.0);
    }
    return 1;
}

void unbound(std::vector<double>& thresholds, double last)
{
    if (!thresholds.empty())
        thresholds.back() = last;
}

} // namespace

void HypervisorCategory::Set(CriterionStrategy strategy, bool unbounded)
{
    std::vector<double> const percents{20, 50, 65, 80};
    Set({0.5, 1.0, 1.5, 3.0}, percents, percents,
        strategy == CriterionStrategy::Cloud ? std::vector<int32_t>{2, 1, 0, 3, 4} : std::vector<int32_t>{0, 1, 2, 3, 4},
        unbounded);
}

void HypervisorCategory::Set(std::vector<double> cpuThresholds, std::vector<double> ramThresholds,
                             std::vector<double> gpuThresholds, std::vector<int32_t> categoryOrder, bool unbounded)
{
    cpuThresholds_ = std::move(cpuThresholds);
    ramThresholds_ = std::move(ramThresholds);
    gpuThresholds_ = std::move(gpuThresholds);
    categoryOrder_ = std::move(categoryOrder);
    if (unbounded) {
        unbound(cpuThresholds_, kUnboundedCpu);
        unbound(ramThresholds_, kUnboundedRam);
        unbound(gpuThresholds_, kUnboundedGpu);
    }
}

bool HypervisorCategory::Below(size_t k, double cpu, double ramPercent, double gpuPercent) const
{
    return below(cpuThresholds_, k, cpu) && below(ramThresholds_, k, ramPercent) &&
           below(gpuThresholds_, k, gpuPercent);
}

unsigned HypervisorCategory::Value(double cpu, double ramPercent, double gpuPercent, bool hasNodes) const
{
    if (!hasNodes && Below(0, cpu, ramPercent, gpuPercent))
        return 0;
    // With the default thresholds, a load of 0.7, 30% memory and 10% GPU memory fail at position 0
    // and pass at position 1: category 2.
    for (unsigned i = 1; i < Max(); ++i)
        if (Below(i - 1, cpu, ramPercent, gpuPercent))
            return i;
    return Max();
}

int32_t HypervisorCategory::Order(double cpu, double ramPercent, double gpuPercent, bool hasNodes) const
{
    unsigned const category = Value(cpu, ramPercent, gpuPercent, hasNodes);
    // The overloaded category is one past the end of categoryOrder_, so it must not be used as an
    // index.
    return category < Max() ? categoryOrder_[category] : static_cast<int32_t>(Max());
}

bool HypervisorCategory::IsOverloaded(double cpu, double ramPercent, double gpuPercent) const
{
    for (unsigned i = 1; i < Max(); ++i)
        if (Below(i - 1, cpu, ramPercent, gpuPercent))
            return false;
    return true;
}

double HypervisorCategory::Load(double cpu, double ramPercent) const
{
    return std::max(figure(cpuThresholds_, cpu), figure(ramThresholds_, ramPercent));
}

} // namespace ZOK
