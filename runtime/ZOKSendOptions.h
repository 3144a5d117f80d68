// Plain option records passed with sends, publications and stop notices.
#pragma once

#include "ZOKInterruption.h"
#include "ZOKTraceContext.h"

#include <cstdint>

namespace ZOK {

class SendOptions {
public:
    SendOptions() = default;
    SendOptions(int32_t timeoutMs, Interruption const& interrupt, TraceContext const& context)
        : timeout(timeoutMs), interruption(interrupt), traceContext(context)
    {
    }

    // Milliseconds; -1 for none. Sends that do not wait require -1.
    int32_t timeout = -1;
    Interruption interruption = Interruption::none;
    TraceContext traceContext = TraceContext::none;
};

class EmitOptions {
public:
    EmitOptions() = default;
    explicit EmitOptions(TraceContext const& context) : traceContext(context) {}

    TraceContext traceContext = TraceContext::none;
};

class StoppingInfos {
public:
    StoppingInfos() = default;
    explicit StoppingInfos(uint32_t delay) : delayedTimeout(delay) {}

    // The delay the stopping party announced.
    uint32_t delayedTimeout = 0;
};

} // namespace ZOK
