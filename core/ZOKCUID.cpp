/*
 * Builds a 25-character identifier from a leading 'c' and base-36 fields of fixed width: 8 digits
 * of milliseconds, 4 of a counter, 4 of a host and process fingerprint, 8 random. Threads share
 * the atomic counter and the fingerprint, which is computed once; each thread has its own random
 * state, seeded on first use.
 */
#include "ZOKCUID.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKRandom.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace ZOK {

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr uint64_t k36pow4 = 36ull * 36 * 36 * 36;
constexpr uint64_t k36pow8 = k36pow4 * k36pow4;

// width base-36 digits of value mod 36^width, most significant first.
void writeBase36(char* out, uint64_t value, int width)
{
    // Filled from the right because the remainder yields the lowest digit first. Short values get
    // leading zeros, which keeps text order equal to numeric order: 37 in width 4 becomes "0011".
    for (int i = width - 1; i >= 0; --i) {
        out[i] = kDigits[value % 36];
        value /= 36;
    }
}

// Any well-mixing 64-bit hash does: nobody outside this process recomputes it.
uint64_t hashBytes(std::string const& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    // The closing shifts and multiplications spread every input bit over the word, as
    // computeFingerprint keeps the low 32 bits alone.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

std::atomic<uint32_t> counter{0};
std::once_flag fingerprintOnce;
char fingerprint[4];

void computeFingerprint()
{
    uint32_t f = getPid() + static_cast<uint32_t>(hashBytes(getHostname(false)));
    writeBase36(fingerprint, f, 4);
}

struct ThreadState {
    unsigned long long s[2];
    bool seeded;
};
thread_local ThreadState threadState;

void seed(ThreadState& st)
{
    uint32_t seed32;
    if (!readSystemRandom(&seed32, sizeof seed32))
        seed32 = generateSeed(&st);
    // The generator expands the 32-bit seed into the 128 bits of state.
    std::mt19937_64 mt(seed32);
    st.s[0] = mt();
    st.s[1] = mt();
    if (st.s[0] == 0 && st.s[1] == 0)
        st.s[1] = 1; // the all-zero state would stay zero forever
    st.seeded = true;
}

constexpr unsigned long long rotl(unsigned long long x, int k) { return (x << k) | (x >> (64 - k)); }

} // namespace

unsigned long long xoroshiro128plus_rand(unsigned long long* s)
{
    unsigned long long const s0 = s[0];
    unsigned long long s1 = s[1];
    unsigned long long const result = s0 + s1;
    s1 ^= s0;
    s[0] = rotl(s0, 55) ^ s1 ^ (s1 << 14);
    s[1] = rotl(s1, 36);
    return result;
}

void generateCUID(char* buffer)
{
    std::call_once(fingerprintOnce, computeFingerprint);
    buffer[0] = 'c';

    unsigned seconds = 0, microseconds = 0;
    getCurrentTime(seconds, microseconds);
    // Widened before multiplying, since seconds * 1000 overflows 32 bits. Eight digits hold 36^8
    // milliseconds, about 89 years, before the field wraps.
    writeBase36(buffer + 1, (uint64_t(seconds) * 1000 + microseconds / 1000) % k36pow8, 8);

    uint32_t c = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // Relaxed order is enough: the atomic add alone gives each caller its own number. The field
    // repeats after 36^4 = 1,679,616 identifiers.
    writeBase36(buffer + 9, c % k36pow4, 4);

    for (int i = 0; i < 4; ++i)
        buffer[13 + i] = fingerprint[i];

    ThreadState& st = threadState;
    if (!st.seeded)
        seed(st);
    writeBase36(buffer + 17, xoroshiro128plus_rand(st.s) % k36pow8, 8);
    buffer[kCUIDLength] = '\0';
}

} // namespace ZOK
