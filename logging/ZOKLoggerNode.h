// The logger node "zok.local.logger": receives event records from the logger clients of
// its processes and writes them through its LogWriter. A hypervisor hosts one when its
// settings enable logging; the embedded mode of a process builds one for itself. This and
// ZOKLoggerNodeClient.cpp are the parts of logging that stand on the node runtime.
#pragma once

#include "ZOKLogWriter.h"
#include "ZOKLoggerNodeSettings.h"
#include "ZOKNode.h"

namespace ZOK {

class LoggerNode : public Node {
public:
    explicit LoggerNode(LoggerNodeSettings const& settings);
    // Opens the files and schedules the first flush step; then launched like any node. A
    // flush frequency that is not a positive number (from a settings file) schedules no
    // steps rather than one without end: buffers then go out when full, on a text message
    // and at the end.
    LoggerNode(NodeSettings const& settings, LogLevel level, double flushFrequency, int bufferSize,
               LogEvents const& events);
    ~LoggerNode() override;

    // One record or the barrier (empty): S_OK, or E_FAIL for a record that gives no line.
    Result OnBinary(Binary const& payload, Channel& channel) override;
    // Any text: every buffer to its file.
    Result OnText(StringView const& text, Channel& channel) override;
    using Node::OnText;

    void Flush(int file) { writer_.Flush(file); }
    void FlushAll() { writer_.FlushAll(); }
    // The flush timer's step: all buffers out, then the next step unless stopped.
    void FlushCallback();
    static void LogToCerr(std::string const& level, std::string const& message) { LogWriter::LogToCerr(level, message); }

private:
    bool HasFlushSteps() const { return flushFrequency_ > 0; } // false for NaN too

    // Touched on the compute thread only, once launched.
    LogWriter writer_;
    double const flushFrequency_;
};

} // namespace ZOK
