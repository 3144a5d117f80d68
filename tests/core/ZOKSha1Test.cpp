/*
 * Checks ZOK::sha1 by comparing the lowercase hex of its output with known digests. Both tests go
 * through digestOf, which hashes a whole byte vector in one call and passes the raw digest to hex.
 * The first test feeds it text messages, the second a generated byte pattern at chosen lengths.
 */
#include "ZOKSha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(unsigned char const* d)
{
    std::string s;
    // Two digits and the null that snprintf adds.
    char b[3];
    for (unsigned i = 0; i < ZOK::kSha1Size; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string digestOf(std::vector<unsigned char> const& bytes)
{
    unsigned char d[ZOK::kSha1Size];
    // An empty message is passed as a null pointer with size 0.
    ZOK::sha1(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned>(bytes.size()), d);
    return hex(d);
}

std::vector<unsigned char> bytesOf(std::string const& s) { return {s.begin(), s.end()}; }

TEST(Sha1, StandardVectors)
{
    struct Case {
        std::string message;
        char const* digest;
    } const cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11", "b37a4f2cc0624f1690f64606cf385945b2bec4ea"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(digestOf(bytesOf(c.message)), c.digest) << c.message.size() << " bytes";
}

// Lengths around the block and padding boundaries.
TEST(Sha1, PaddingBoundaries)
{
    // SHA-1 padding adds at least 9 bytes: 55 + 9 = 64 fills one block, 56 needs a second, and 120
    // needs a third.
    struct Case {
        unsigned size;
        char const* digest;
    } const cases[] = {
        {55, "ddf57317ef34bfee3b6df83d359098930eb278bc"},  {56, "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {63, "c55856749bef509bdfe6bfebfc7bf4e793e82132"},  {64, "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {65, "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},  {119, "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {120, "82134b02fb3f702491be9bed581eeab59334acb2"}, {128, "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    };
    for (auto const& c : cases) {
        std::vector<unsigned char> bytes(c.size);
        // The cast wraps the pattern: i = 36 gives 255, i = 37 gives 262, stored as 6.
        for (unsigned i = 0; i < c.size; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        EXPECT_EQ(digestOf(bytes), c.digest) << c.size;
    }
}

} // namespace
