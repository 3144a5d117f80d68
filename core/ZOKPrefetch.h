// Asking ahead for the cache lines of what another thread wrote last, so that the
// misses of a message's hand-over overlap instead of coming one after the other.
#pragma once

#include <cstddef>

namespace ZOK {

// The line comes in owned, ready to be written: a plain prefetch brings it shared, and
// the write then has to ask the other core again. (A processor without the instruction
// takes it as a no-op; a prefetch never faults, whatever the address.)
inline void prefetchForWrite(void const* p)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<char const*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

// Every line of size bytes from p.
inline void prefetchForWrite(void const* p, std::size_t size)
{
    for (std::size_t offset = 0; offset < size; offset += 64)
        prefetchForWrite(static_cast<char const*>(p) + offset);
}

} // namespace ZOK
