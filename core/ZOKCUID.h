// Collision-resistant identifiers of traces and spans: 25 characters, made without
// coordination between hosts, processes and threads, sorting by creation time across
// milliseconds.
#pragma once

namespace ZOK {

inline constexpr unsigned kCUIDLength = 25;

// Writes an identifier and its NUL into buffer, which must hold kCUIDLength + 1 bytes.
// Thread-safe; takes no lock and, after a thread's first call, makes no system call but
// the clock's.
void generateCUID(char* buffer);

// One xoroshiro128+ step on the two-word state: returns s0 + s1 and advances the state.
unsigned long long xoroshiro128plus_rand(unsigned long long* state);

} // namespace ZOK
