// The one clock of the system, its simulated (accelerated) mode, and sleeping.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace ZOK {

// Blocks for ms milliseconds, never scaled; a negative duration returns at once.
int sleep(int ms);
// As sleep, with ms divided by the speed factor when one is set.
int sleepAccel(int ms);
// Microseconds a sleep of ms milliseconds lasts, in 64 bits; 0 when negative.
int64_t sleepMicroseconds(int ms);

// A time-out in seconds as whole milliseconds: truncated, 0 for anything not above 0
// (NaN included), saturated at the int limit.
int wholeMilliseconds(double seconds);

// The speed factor set, 0 in real time.
int32_t speedFactor();

// Reads "ZOK_SIMULATION" once per process.
void initSimulation();
// Speed factor of a "ZOK_SIMULATION" value: a base-10 integer with optional
// leading blanks and sign and nothing after it, truncated to 32 bits; 0 (real
// time) otherwise and for a negative factor.
int32_t parseSpeedFactor(std::string const& value);

// Seconds since the epoch, or on the scaled clock once a factor is set.
double getCurrentTime();
void getCurrentTime(unsigned& seconds, unsigned& microseconds);
// Always the scaled computation; 0.0 while no factor is set.
double getCurrentTimeSimul();
void getCurrentTimeSimul(unsigned& seconds, unsigned& microseconds);
// System clock in microseconds since the epoch, never scaled.
int64_t getCurrentTimeInUs();

// Broken-down local time; all zero when the conversion fails.
std::tm localtime(long t);

// Never 0 nor 0xFFFFFFFF; p tells apart two objects of one process.
uint32_t generateSeed(void const* p);
// Re-entrant generator, 0 to 2^31 - 1; advances state.
int safeRand(unsigned& state);

} // namespace ZOK
