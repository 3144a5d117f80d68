/*
 * Reads a logger's settings from JSON and turns them into the node settings that describe its
 * connections. The path overload of FromJSON parses the file and hands the stream to the other
 * overload, which writes straight into the caller's struct and runs the "events" member through a
 * visitor. ToNodeSettings later translates the connection flags.
 */
#include "ZOKLoggerNodeSettings.h"

#include "ZOKJIStream.h"
#include "ZOKJVisitor.h"
#include "ZOKLogProvider.h"
#include "ZOKNodeSettings.h"

#include <cctype>

namespace ZOK {

uint8_t logLevelFromName(std::string const& name)
{
    return static_cast<uint8_t>(ParseLogLevel(name));
}

namespace {

// Each member of "events" must be an array of strings; the first path given wins.
class EventsVisitor : public JSON::JVisitor {
public:
    explicit EventsVisitor(LoggerNodeSettings::Events& events) : JVisitor(false), events_(events) {}

    using JVisitor::Visit;

    bool Visit(StringView const& key, std::vector<StringView> const& values) override
    {
        std::vector<std::string> providers;
        providers.reserve(values.size());
        for (StringView const& v : values)
            providers.push_back(v.ToString());
        // emplace leaves an existing entry alone, so a path the caller had put in events before
        // the read keeps its providers too.
        events_.emplace(key.ToString(), std::move(providers));
        return true;
    }

    // An empty array arrives as an array of numbers.
    bool Visit(StringView const& key, std::vector<double> const& values) override
    {
        // [] stores the path with no providers, while [1] is refused.
        if (!values.empty())
            return false;
        events_.emplace(key.ToString(), std::vector<std::string>());
        return true;
    }

private:
    LoggerNodeSettings::Events& events_;
};

} // namespace

bool LoggerNodeSettings::FromJSON(JSON::JIStream const& json, LoggerNodeSettings& settings, std::string* error)
{
    if (json.Exist("shmSeed")) {
        settings.sharedMemory = true;
        settings.shmSeed = json.ReadUint32("shmSeed");
    }
    // Settled on every read, unlike sharedMemory, which keeps its value when its key is absent.
    // socketRange wins over socketPort, and that over port; a socketPort of 9000 gives the range
    // "9000".
    settings.socket = true;
    if (json.Exist("socketRange"))
        settings.socketRange = json.ReadStringView("socketRange").ToString();
    else if (json.Exist("socketPort"))
        settings.socketRange = std::to_string(json.ReadInt32("socketPort"));
    else if (json.Exist("port"))
        settings.socketRange = std::to_string(json.ReadInt32("port"));
    else
        settings.socket = false;
    settings.onlyLocal = true;
    if (json.Exist("bufferSize"))
        settings.bufferSize = json.ReadInt32("bufferSize");
    if (json.Exist("flushFrequency"))
        settings.flushFrequency = json.ReadDouble("flushFrequency");
    if (json.Exist("logLevel")) {
        std::string name = json.ReadStringView("logLevel").ToString();
        // logLevelFromName matches upper case exactly, so "warning" must become "WARNING" here or
        // it would count as info. The inner cast keeps a negative char from toupper, where it
        // would be undefined behaviour.
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        settings.level = logLevelFromName(name);
    }
    if (json.Exist("events")) {
        EventsVisitor visitor(settings.events);
        StringView rejected;
        JSON::JIStream events = json.ReadObject("events");
        if (!events.Apply(visitor, &rejected)) {
            if (error)
                *error = "Failed to parse events, error on key \"" + rejected.ToString() + "\"";
            return false;
        }
    }
    return true;
}

bool LoggerNodeSettings::FromJSON(std::string const& path, LoggerNodeSettings& settings, std::string* error)
{
    JSON::JIStream json;
    if (!json.ParseFile(path.c_str())) {
        if (error)
            *error = "Could not parse JSON file";
        return false;
    }
    return FromJSON(json, settings, error);
}

NodeSettings LoggerNodeSettings::ToNodeSettings() const
{
    NodeSettings node;
    if (inProcess)
        node.AddConnectionType(ConnectionType::InProcess);
    if (sharedMemory)
        node.AddConnectionType(ConnectionType::SharedMemory).SetShmSeed(shmSeed);
    if (socket)
        node.AddConnectionType(ConnectionType::Socket).SetSocketRange(socketRange.c_str());
    // FromJSON sets neither this flag nor inProcess, so both come from whoever filled the struct.
    if (webSocket)
        node.AddConnectionType(ConnectionType::WebSocket).SetWebSocketRange(webSocketRange.c_str());
    if (onlyLocal)
        node.SetOnlyLocal();
    return node;
}

int LoggerNodeSettings::GetConnnectionType() const
{
    // The index is the returned number, so the order here matters: with socket and webSocket set
    // and the first two clear, the result is 2.
    bool const kinds[] = {inProcess, sharedMemory, socket, webSocket};
    for (int i = 0; i < 4; ++i) {
        if (kinds[i])
            return i;
    }
    return static_cast<int>(ConnectionType::None);
}

} // namespace ZOK
