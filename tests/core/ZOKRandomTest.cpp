/*
 * These tests check that a seeded generator follows the standard Mersenne Twister and repeats
 * exactly, and that system-seeded generators and raw system random bytes differ from one use to
 * the next.
 */
#include "ZOKRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

TEST(Random, StandardMersenneTwister)
{
    ZOK::Random r(5489u);
    EXPECT_EQ(r.gen(), 3499211612u);
    ZOK::Random r10000(5489u);
    // The C++ standard fixes the 10000th output of mt19937 for seed 5489, so 9999 values are
    // skipped first.
    r10000.gen.discard(9999);
    EXPECT_EQ(r10000.gen(), 4123659995u);
}

TEST(Random, SameSeedAndCopiesGiveTheSameSequence)
{
    ZOK::Random a(42u), b(42u);
    std::uniform_int_distribution<int> dist(0, 1000);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(dist(a.gen), dist(b.gen));
    ZOK::Random c = a;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(a.gen(), c.gen());
}

TEST(Random, SystemSeededGeneratorsDiffer)
{
    ZOK::Random a, b;
    std::array<uint32_t, 4> x{}, y{};
    for (auto& v : x)
        v = a.gen();
    for (auto& v : y)
        v = b.gen();
    EXPECT_NE(x, y);
}

TEST(Random, SystemRandomFillsTheWholeBuffer)
{
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(ZOK::readSystemRandom(a.data(), a.size()));
    ASSERT_TRUE(ZOK::readSystemRandom(b.data(), b.size()));
    EXPECT_NE(a, b);
    // A short read would leave the tail zero.
    EXPECT_NE(std::count(a.end() - 64, a.end(), 0), 64);
    // Asking for no bytes succeeds even without a buffer.
    EXPECT_TRUE(ZOK::readSystemRandom(nullptr, 0));
}

} // namespace
