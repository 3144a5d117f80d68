// Where this process's trace events go and which of them its logger nodes keep, both
// decided once from the environment. The logger client, the logger node and the log
// facade read "ZOKLOG", "ZOKLOG_LEVEL", "ZOKLOG_URL" and "ZOKLOG_HOME" only through here.
#pragma once

#include "ZOKStringView.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace ZOK {

enum class LogProvider : uint8_t {
    Disabled = 0,   // "DISABLED"
    Default = 1,    // no text selects it; served by the outside events library
    Events = 2,     // "COUT" or "LTTNG": the outside events library
    Url = 3,        // "URL": a logger node at "ZOKLOG_URL"
    Embedded = 4,   // "EMBEDDED": a logger node inside the process
    Hypervisor = 5, // "HYPERVISOR": the hypervisor's logger node
};

// A smaller number is more severe; the numbers travel in event records.
enum class LogLevel : uint8_t {
    Critical = 2,
    Error = 3,
    Warning = 4,
    Info = 6,
    Debug = 14,
};

// Deduced on the first call of either (see deduceLogProvider), then the kept value.
LogProvider GetLogProvider();
// Runs the deduction first when it has not run, then replaces its result. Bindings made
// with the earlier provider stay.
void SetLogProvider(LogProvider provider);
// "ZOKLOG_LEVEL" upper-cased and parsed, on the first call.
LogLevel GetLogLevel();
// Exact and case-sensitive; any other text (the empty one too) is Info.
LogLevel ParseLogLevel(StringView text);
// The text upper-cased first (ASCII letters), then parsed: "debug" is Debug.
LogLevel ParseLogLevelIgnoringCase(StringView text);
// Copies of the kept values; empty when unset.
std::string GetLogUrl();
std::filesystem::path GetLogHome();

// The deduction over the three texts as read: zoklog is matched without regard to
// case and without trimming; anything else falls back on home, then url.
LogProvider deduceLogProvider(std::string const& zoklog, std::string const& home, std::string const& url);

// The level's name in log lines: "TRACE_INFO (6)" and the like, "TRACE_UNKNOWN (0)" for
// a number that names no level.
StringView logLevelName(int level);

} // namespace ZOK
