// The byte order of keys, as the reader and the writer keep them: a key's first eight bytes
// as one number settle most comparisons without reading the key again.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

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

// The stable byte order of n keys, key(i) giving the bytes and length of the i-th: calls
// emit(place, repeat) for each key in that order, equal keys in place order, repeat telling
// (when MarkRepeats) that the key equals the one before. Found through small records of each
// key's first sixteen bytes, its length and its place, so that far less is moved and compared
// than the elements themselves. False, with nothing emitted, when memory for the records runs
// out or a count passes 31 bits.
template <bool MarkRepeats, class Key, class Emit>
[[gnu::noinline]] bool keyOrder(std::size_t n, Key key, Emit emit)
{
    constexpr std::size_t kRadixFrom = 512;
    struct Record {
        uint64_t head; // bytes 0 to 7, as keyPrefix
        uint64_t next; // bytes 8 to 15, as keyPrefix; 0 for keys of 8 bytes or fewer
        uint32_t at;
        uint32_t length;
    };
    if (n >= (std::size_t(1) << 31))
        return false;
    std::unique_ptr<Record[]> records(new (std::nothrow) Record[n]);
    if (!records)
        return false;
    uint64_t every = ~uint64_t(0), some = 0; // bits set in every head, in some head
    for (std::size_t i = 0; i < n; ++i) {
        std::pair<char const*, unsigned long> const k = key(i);
        if (k.second >= (std::size_t(1) << 32))
            return false;
        uint64_t const head = keyPrefix(k.first, k.second);
        uint64_t const next = k.second > 8 ? keyPrefix(k.first + 8, std::min<unsigned long>(k.second - 8, 8)) : 0;
        records[i] = {head, next, static_cast<uint32_t>(i), static_cast<uint32_t>(k.second)};
        every &= head;
        some |= head;
    }
    // Equal heads and nexts settle the order by length unless both keys go on past sixteen
    // bytes (a shorter key is then a prefix of the longer, zeros included); equal keys keep
    // their places.
    auto rest = [&](Record const& a, Record const& b) {
        std::pair<char const*, unsigned long> const x = key(a.at), y = key(b.at);
        return compareKeysFrom(x.first, x.second, y.first, y.second, 16);
    };
    auto afterHead = [&](Record const& a, Record const& b) {
        if (a.next != b.next)
            return a.next < b.next;
        if (a.length > 16 && b.length > 16) {
            if (int const c = rest(a, b))
                return c < 0;
        } else if (a.length != b.length) {
            return a.length < b.length;
        }
        return a.at < b.at;
    };
    Record* sorted = records.get();
    std::unique_ptr<Record[]> spare(n >= kRadixFrom ? new (std::nothrow) Record[n] : nullptr);
    if (spare) {
        // Many keys: a radix sort of the heads, a byte a pass from the last, passing over the
        // bytes that every key shares (such as "node-"); stable, so records of one head stay
        // in place order for the comparison of what follows. No comparison to mispredict.
        // The counts of the bytes that differ come from one pass over the records.
        Record* to = spare.get();
        uint64_t const differ = every ^ some;
        unsigned shifts[8];
        unsigned passes = 0;
        for (unsigned shift = 0; shift < 64; shift += 8)
            if ((differ >> shift) & 0xFF)
                shifts[passes++] = shift;
        uint32_t counts[8][256];
        std::memset(counts, 0, passes * sizeof counts[0]);
        for (std::size_t i = 0; i < n; ++i) {
            uint64_t const head = sorted[i].head;
            for (unsigned p = 0; p < passes; ++p)
                ++counts[p][(head >> shifts[p]) & 0xFF];
        }
        for (unsigned p = 0; p < passes; ++p) {
            unsigned const shift = shifts[p];
            uint32_t* count = counts[p];
            uint32_t sum = 0;
            for (unsigned d = 0; d < 256; ++d)
                sum += std::exchange(count[d], sum);
            for (std::size_t i = 0; i < n; ++i)
                to[count[(sorted[i].head >> shift) & 0xFF]++] = sorted[i];
            std::swap(sorted, to);
        }
        for (std::size_t i = 0, j; i < n; i = j) {
            for (j = i + 1; j < n && sorted[j].head == sorted[i].head; ++j) {
            }
            if (j - i > 1)
                std::sort(sorted + i, sorted + j, afterHead);
        }
    } else {
        std::sort(sorted, sorted + n, [&](Record const& a, Record const& b) {
            return a.head != b.head ? a.head < b.head : afterHead(a, b);
        });
    }
    for (std::size_t i = 0; i < n; ++i) {
        bool repeat = false;
        if constexpr (MarkRepeats) {
            if (i) {
                Record const& a = sorted[i - 1];
                Record const& b = sorted[i];
                repeat = a.head == b.head && a.next == b.next && a.length == b.length && (a.length <= 16 || rest(a, b) == 0);
            }
        }
        emit(sorted[i].at, repeat);
    }
    return true;
}

// Sorts [first, last) stably by key, key(element) giving the key's bytes and length: the order
// of keyOrder, each element moved once. False, with nothing changed, when memory runs out or a
// count passes 31 bits.
template <class It, class Key>
[[gnu::noinline]] bool sortByKey(It first, It last, Key key)
{
    using Element = typename std::iterator_traits<It>::value_type;
    std::size_t const n = static_cast<std::size_t>(last - first);
    std::unique_ptr<Element[]> moved(new (std::nothrow) Element[n]);
    Element* to = moved.get();
    if (!moved || !keyOrder<false>(
                      n, [&](std::size_t i) { return key(first[static_cast<std::ptrdiff_t>(i)]); },
                      [&](uint32_t at, bool) { *to++ = first[at]; }))
        return false;
    std::copy(moved.get(), moved.get() + n, first);
    return true;
}

} // namespace JSON
