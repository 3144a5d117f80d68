// Environment variables, host and user identity, the host's own addresses.
#pragma once

#include "VEXUnicodeString.h"

#include <string>
#include <vector>

namespace ZOK {

VEXUnicodeString getEnv(char const* name);
// Unset and empty look the same; use isEnvSet to tell them apart.
std::string getEnvAsString(char const* name);
bool isEnvSet(char const* name);

// Replaces every %NAME% by the variable's value (empty when unset). A value that
// refers to itself would grow without end, so the work stops after
// maxEnvReplacements replacements or before the text would pass maxEnvTextSize
// bytes; the rest is left as it is.
inline constexpr unsigned maxEnvReplacements = 1000;
inline constexpr unsigned long maxEnvTextSize = 1ul << 20;
void replaceAllEnvironmentVariables(std::string& text);

std::string getHostname(bool canonical);
std::string getSysname();
// Login name of the real user; empty when the user database has no entry.
std::string getUsername();
unsigned getPid();
long getTid();
long getCPUid();

// IPv4 addresses without "127.0.0.1"; the IPv6 list when there is none;
// {"ADDRESS_ERROR"} when the interfaces cannot be listed.
std::vector<std::string> listPrivateIP(bool all);
// IPv6 addresses without "::1"; {"ADDRESS_ERROR"} when there is none.
std::vector<std::string> listPrivateIPv6(bool all);
std::string getPrivateIP();
// Local address of a bound socket; empty when unknown or not IP.
std::string getIP(int socket);

// Shell wildcard match, letters compared without regard to case.
bool match(char const* pattern, char const* text);
// text + " failed with error " + error + ": " + the system's text; error 0 means errno.
std::string getLastErrorMessage(char const* text, int error);

} // namespace ZOK
