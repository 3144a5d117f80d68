// Seeded pseudo-random generator objects, and the system's random source for whatever
// must not be guessed (keys, seeds of names a peer must not predict).
#pragma once

#include <cstddef>
#include <random>

namespace ZOK {

// Fills size bytes from "/dev/urandom"; false when it cannot be opened or read whole.
bool readSystemRandom(void* buffer, std::size_t size);

// Not synchronised: each user owns one. Copies carry the whole state and so draw the
// same sequence. Draw with std::uniform_int_distribution over gen.
class Random {
public:
    // Seeded with 32 bits from "/dev/urandom", else with generateSeed of this object.
    Random();
    explicit Random(unsigned int seed) : gen(seed) {}

    std::mt19937 gen;
};

} // namespace ZOK
