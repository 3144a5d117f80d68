// SHA-1 digest (FIPS 180-4).
#pragma once

namespace ZOK {

inline constexpr unsigned kSha1Size = 20;

// Digest of size bytes into digest[20], each state word most significant byte first.
// data may be null when size is 0.
void sha1(unsigned char const* data, unsigned int size, unsigned char* digest);

} // namespace ZOK
