// Load categories of the placement strategies "cloud", "on-premise" and "custom": a
// hypervisor's processor load, memory use and GPU-memory use (in percent), and whether it
// has nodes, put it in a category, whose rank orders the candidates for a new node (the
// lower the better); the last category is the overloaded one. The settings own one.
#pragma once

#include "ZOKAutoScalingCriterion.h"

#include <cstdint>
#include <vector>

namespace ZOK {

class HypervisorCategory {
public:
    // The thresholds that replace the last entry of each list when unbounded (the test
    // harness), so that its hosts are never overloaded.
    static constexpr double kUnboundedCpu = 9;
    static constexpr double kUnboundedRam = 99;
    static constexpr double kUnboundedGpu = 99;

    // The default thresholds, and the cloud order (2, 1, 0, 3, 4) for Cloud, the plain
    // order (0, 1, 2, 3, 4) for any other strategy.
    void Set(CriterionStrategy strategy, bool unbounded);
    // Custom categories, taken as given (unbounded changes the last entry of the lists
    // that are not empty).
    void Set(std::vector<double> cpuThresholds, std::vector<double> ramThresholds, std::vector<double> gpuThresholds,
             std::vector<int32_t> categoryOrder, bool unbounded);

    // The number of ranked categories, which is also the overloaded category.
    unsigned Max() const { return static_cast<unsigned>(categoryOrder_.size()); }
    // 0 for a hypervisor without nodes under the first thresholds; else the first i from
    // 1 whose measures are all under the thresholds at i - 1; else Max().
    unsigned Value(double cpu, double ramPercent, double gpuPercent, bool hasNodes) const;
    // The category's rank: categoryOrder[i], Max() for the overloaded category.
    int32_t Order(double cpu, double ramPercent, double gpuPercent, bool hasNodes) const;
    bool IsOverloaded(double cpu, double ramPercent, double gpuPercent) const;
    // The load figure in [0, 1]: the larger of the processor's and the memory's, each
    // interpolated between the thresholds that surround it.
    double Load(double cpu, double ramPercent) const;

    std::vector<double> const& GetCpuThresholds() const { return cpuThresholds_; }
    std::vector<double> const& GetRamThresholds() const { return ramThresholds_; }
    std::vector<double> const& GetGpuThresholds() const { return gpuThresholds_; }
    std::vector<int32_t> const& GetCategoryOrder() const { return categoryOrder_; }

private:
    // Every measure under its threshold at position k (a list without one counts as under).
    bool Below(size_t k, double cpu, double ramPercent, double gpuPercent) const;

    std::vector<double> cpuThresholds_;
    std::vector<double> ramThresholds_;
    std::vector<double> gpuThresholds_;
    std::vector<int32_t> categoryOrder_;
};

} // namespace ZOK
