/*
 * Computes SHA-1 in one call: sha1 feeds the whole 64-byte blocks to compress straight from the
 * input, then one or two padded blocks from a local buffer. The five words of h carry the state
 * from block to block, so the order of blocks matters.
 */
#include "ZOKSha1.h"

#include <cstdint>
#include <cstring>

namespace ZOK {

namespace {

// n must stay within 1 to 31, as a shift by 32 is undefined.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t h[5], unsigned char const* block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = uint32_t(block[4 * t]) << 24 | uint32_t(block[4 * t + 1]) << 16 | uint32_t(block[4 * t + 2]) << 8 |
               uint32_t(block[4 * t + 3]);
    for (int t = 16; t < 80; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding to the old state, not replacing it, chains this block to those before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

} // namespace

void sha1(unsigned char const* data, unsigned int size, unsigned char* digest)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    unsigned int full = size / 64 * 64;
    for (unsigned int i = 0; i < full; i += 64)
        compress(h, data + i);

    // The tail, the 0x80 marker and the 64-bit bit count fill one or two more blocks.
    unsigned char last[128] = {};
    unsigned int rest = size - full;
    // data may be null when size is 0, and memcpy must not get a null pointer.
    if (rest)
        std::memcpy(last, data + full, rest);
    last[rest] = 0x80;
    // The marker and the length need 9 bytes, so a rest of 56 or more spills over. For size 60 the
    // length, 480 bits, ends at last[127] = 0xE0 with last[126] = 0x01.
    unsigned int blocks = rest < 56 ? 1 : 2;
    uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i)
        last[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (unsigned int b = 0; b < blocks; ++b)
        compress(h, last + 64 * b);

    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<unsigned char>(h[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(h[i]);
    }
}

} // namespace ZOK
