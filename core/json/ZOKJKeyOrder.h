// The byte order of keys, as the reader and the writer keep them: a key's first eight bytes
// as one number settle most comparisons without reading the key again.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace JSON {

inline uint64_t bigEndian64(uint64_t w)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap64(w);
    else
        return w;
}

inline uint32_t bigEndian32(uint32_t w)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(w);
    else
        return w;
}

// The first eight bytes of a key as a number whose order is the keys' byte
// order (zero padded); most keys differ there.
[[gnu::always_inline]] inline uint64_t keyPrefix(char const* p, unsigned long n)
{
    if (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return bigEndian64(w);
    }
    if (n >= 4) {
        uint32_t hi, lo;
        std::memcpy(&hi, p, 4);
        std::memcpy(&lo, p + n - 4, 4);
        return (uint64_t(bigEndian32(hi)) << 32) | (uint64_t(bigEndian32(lo)) << (64 - 8 * n));
    }
    uint64_t v = 0;
    for (unsigned long i = 0; i < n; ++i)
        v |= uint64_t(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
    return v;
}

// Three-way byte order of two keys whose first from bytes are equal, eight bytes at a time.
inline int compareKeysFrom(char const* a, unsigned long la, char const* b, unsigned long lb, unsigned long from)
{
    unsigned long const n = la < lb ? la : lb;
    unsigned long i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t x = keyPrefix(a + i, 8), y = keyPrefix(b + i, 8);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (i < n) {
        uint64_t x = keyPrefix(a + i, n - i), y = keyPrefix(b + i, n - i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

} // namespace JSON
