#include "ZOKLoggerNodeSettings.h"

#include "ZOKJIStream.h"
#include "ZOKJVisitor.h"
#include "ZOKNodeSettings.h"

namespace ZOK {

namespace {

// Every member an array of strings; any other kind stops the walk.
class EventsVisitor : public JSON::JVisitor {
public:
    explicit EventsVisitor(LogEvents& events) : JVisitor(false), events_(events) {}
    using JVisitor::Visit;
    bool Visit(StringView const& key, std::vector<StringView> const& values) override
    {
        // A path already named keeps its first list.
        auto const [entry, added] = events_.try_emplace(key.ToString());
        if (added)
            for (StringView const& v : values)
                entry->second.push_back(v.ToString());
        return true;
    }

private:
    LogEvents& events_;
};

} // namespace

bool LoggerNodeSettings::FromJSON(JSON::JIStream const& json, LoggerNodeSettings& settings, std::string* error)
{
    if (json.Exist("shmSeed")) {
        settings.sharedMemory = true;
        settings.shmSeed = json.ReadUint32("shmSeed");
    }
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
    if (json.Exist("logLevel"))
        settings.level = ParseLogLevelIgnoringCase(json.ReadStringView("logLevel"));
    if (json.Exist("events")) {
        EventsVisitor visitor(settings.events);
        // The failing key may point into the object: it must outlive the message.
        JSON::JIStream const events = json.ReadObject("events");
        StringView failed;
        if (!events.Apply(visitor, &failed)) {
            if (error)
                *error = "Failed to parse events, error on key \"" + failed.ToString() + "\"";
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
    if (sharedMemory) {
        node.AddConnectionType(ConnectionType::SharedMemory);
        node.SetShmSeed(shmSeed);
    }
    if (socket) {
        node.AddConnectionType(ConnectionType::Socket);
        node.SetSocketRange(socketRange.c_str());
    }
    if (webSocket) {
        node.AddConnectionType(ConnectionType::WebSocket);
        node.SetWebSocketRange(webSocketRange.c_str());
    }
    if (onlyLocal)
        node.SetOnlyLocal();
    return node;
}

int LoggerNodeSettings::GetConnnectionType() const
{
    if (inProcess)
        return 0;
    if (sharedMemory)
        return 1;
    if (socket)
        return 2;
    if (webSocket)
        return 3;
    return 4;
}

} // namespace ZOK
