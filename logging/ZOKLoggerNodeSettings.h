// The description of a logger node: the kinds of connections it accepts, its level, flush
// period, buffer size and which providers go to which file; read from the JSON of a
// hypervisor's logger section. Plain data: whoever builds it sets every field.
#pragma once

#include "ZOKLogProvider.h"
#include "ZOKLogWriter.h"

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
}

namespace ZOK {

class NodeSettings;

struct LoggerNodeSettings {
    bool inProcess = false;
    bool sharedMemory = false; // set by "shmSeed"
    bool socket = false;       // set by "socketRange", "socketPort" or "port"
    bool webSocket = false;
    uint32_t shmSeed = 0;
    std::string socketRange;
    std::string webSocketRange;
    bool onlyLocal = false;
    LogLevel level = LogLevel::Info;
    double flushFrequency = 5.0;
    int32_t bufferSize = 16000;
    LogEvents events;

    // Changes only the fields whose keys it finds (and always socket and only local).
    // False, with error set when given, on an "events" member that is no array of
    // strings; what was read before stays.
    static bool FromJSON(JSON::JIStream const& json, LoggerNodeSettings& settings, std::string* error = nullptr);
    // "Could not parse JSON file" when the file does not parse.
    static bool FromJSON(std::string const& path, LoggerNodeSettings& settings, std::string* error = nullptr);

    // Default node settings with the kinds set here, in the order in-process, shared
    // memory, socket, web socket.
    NodeSettings ToNodeSettings() const;
    // The first kind set (0 to 3), 4 when none is.
    int GetConnnectionType() const;
};

} // namespace ZOK
