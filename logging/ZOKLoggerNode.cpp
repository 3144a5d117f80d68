/*
 * Hands each binary message to the log writer and flushes that writer on a text message or on a
 * timer step, the constructor queuing the first step and FlushCallback the next one until the node
 * stops.
 */
#include "ZOKLoggerNode.h"

#include "ZOKNodeImpl.h"

namespace ZOK {

LoggerNode::LoggerNode(LoggerNodeSettings const& settings)
    : LoggerNode(settings.ToNodeSettings(), static_cast<LogLevel>(settings.level), settings.flushFrequency, settings.bufferSize,
                 settings.events)
{
}

LoggerNode::LoggerNode(NodeSettings const& settings, LogLevel level, double flushFrequency, int bufferSize,
                       LogEvents const& events)
    : Node(*new NodeImpl("zok.local.logger", settings, true)), writer_(level, bufferSize, events),
      flushFrequency_(flushFrequency)
{
    if (HasFlushSteps())
        GetImpl()->PushDelayedCallback([this] { FlushCallback(); }, flushFrequency_);
}

LoggerNode::~LoggerNode() = default;

Result LoggerNode::OnBinary(Binary const& payload, Channel&)
{
    return writer_.Treat(payload);
}

Result LoggerNode::OnText(StringView const&, Channel&)
{
    writer_.FlushAll();
    return S_OK;
}

void LoggerNode::FlushCallback()
{
    writer_.FlushAll();
    // Once this test fails nothing queues another step and the periodic flushing ends; the flush
    // above has run by then.
    if (!IsStopped() && HasFlushSteps())
        GetImpl()->PushDelayedCallback([this] { FlushCallback(); }, flushFrequency_);
}

} // namespace ZOK
