// The description of a logger node: how peers reach it, the least severe level it
// keeps, how often and in what buffer it writes, and which providers go to which log
// file. The hypervisor fills one from its "logger" section; FromJSON reads the JSON
// form, changing only the fields whose keys it finds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class NodeSettings;

// Level numbers of trace events; a smaller number is more severe.
inline constexpr uint8_t kLogLevelCritical = 2;
inline constexpr uint8_t kLogLevelError = 3;
inline constexpr uint8_t kLogLevelWarning = 4;
inline constexpr uint8_t kLogLevelInfo = 6;
inline constexpr uint8_t kLogLevelDebug = 14;

// "CRITICAL", "ERROR", "WARNING", "DEBUG" matched exactly; anything else is info.
uint8_t logLevelFromName(std::string const& name);

struct LoggerNodeSettings {
    // Log-file path to the provider names written into it.
    using Events = std::map<std::string, std::vector<std::string>>;

    // The record has no defaults of its own: whoever builds it sets every field.
    bool inProcess = false;
    bool sharedMemory = false;
    bool socket = false;
    bool webSocket = false;
    uint32_t shmSeed = 0;
    std::string socketRange;
    std::string webSocketRange;
    bool onlyLocal = false;
    uint8_t level = kLogLevelInfo;
    double flushFrequency = 0;
    int32_t bufferSize = 0;
    Events events;

    // False with error (when given) set on a bad "events" member; what was read before
    // the failure stays.
    static bool FromJSON(JSON::JIStream const& json, LoggerNodeSettings& settings, std::string* error = nullptr);
    // False with "Could not parse JSON file" when the file does not parse.
    static bool FromJSON(std::string const& path, LoggerNodeSettings& settings, std::string* error = nullptr);

    NodeSettings ToNodeSettings() const;
    // The first kind enabled, in-process to web socket; 4 when none is.
    int GetConnnectionType() const;
};

} // namespace ZOK
