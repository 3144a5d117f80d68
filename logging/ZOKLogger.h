// The process's one logger, as the emitters and the logger controls see it: Log builds an
// event record on the caller's thread and sends it to the logger node without waiting.
// The logger itself (its modes, its client, its lifetime) is private to ZOKLogger.cpp.
#pragma once

#include "ZOKBinaryWriter.h"
#include "ZOKLogProvider.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace ZOK {

class ContextImpl;

namespace logger {

// A payload writer bound to an emitter's arguments, by reference: it lives for the
// emitter's call only. True when every field found room.
class PayloadWriter {
public:
    template <class F>
    PayloadWriter(F const& f) // NOLINT: made from the emitter's lambda
        : object_(&f), call_([](void const* o, BinaryWriter& w) { return (*static_cast<F const*>(o))(w); })
    {
    }
    bool operator()(BinaryWriter& writer) const { return call_(object_, writer); }

private:
    void const* object_;
    bool (*call_)(void const*, BinaryWriter&);
};

// Creates and starts the logger when there is none. The record is dropped when the
// logger is not initialised, its link is closed or closing, or it cannot be written whole.
void Log(LogLevel level, char const* provider, char const* event, PayloadWriter const& write);

// The logger controls of ZOK::LoggerLib.
void WaitForContext();
void SetContext(std::shared_ptr<ContextImpl>&& context);
void FreeContext();
void SetUrl(char const* url);
void Flush();
void Sync();

// The embedded log file: the stem of procname, the start's local time, the pid.
std::string embeddedLogFileName(std::string const& procname, std::tm const& localStart, unsigned pid);
// The folder of the embedded file: privateLogFolder of home when set, else of the temporary
// folder, taken as shared. Empty on failure.
std::filesystem::path embeddedLogFolder(std::filesystem::path const& home);

} // namespace logger
} // namespace ZOK
