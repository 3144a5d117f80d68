// A memory estimate in one 64-bit value: RAM in MB in the low 32 bits, GPU memory in MB in
// the high 32 bits; 0 in a half means no estimate for it.
#pragma once

#include <cstdint>

namespace ZOK {

using EstimatedMemory = uint64_t;

inline constexpr EstimatedMemory makeEstimatedMemory(uint32_t ramMB, uint32_t gpuMB)
{
    return (static_cast<uint64_t>(gpuMB) << 32) | ramMB;
}
inline constexpr uint32_t ramOf(EstimatedMemory memory) { return static_cast<uint32_t>(memory); }
inline constexpr uint32_t gpuOf(EstimatedMemory memory) { return static_cast<uint32_t>(memory >> 32); }

} // namespace ZOK
