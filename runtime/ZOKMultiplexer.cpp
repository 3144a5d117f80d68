/*
 * Passes sends and publications to the implementation of a reference-counted collector, together
 * with the collector itself, so that the answers find their way back to it. The text forms convert
 * to binary and end in SendBinary or EmitBinary, and without a collector both fail with E_FAIL.
 * Each copy of the object takes its own reference on the collector, held in an atomic pointer.
 */
#include "ZOKMultiplexer.h"

#include "ZOKInterruption.h"
#include "ZOKMessage.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"

namespace ZOK {

Multiplexer::Multiplexer(Results* results) : results_(results)
{
    if (results)
        results->AddRef();
}

Multiplexer::Multiplexer(Multiplexer const& other) : results_(other.Get())
{
    if (Results* results = results_.load())
        results->AddRef();
}

Multiplexer& Multiplexer::operator=(Multiplexer const& other)
{
    // The new reference is taken before the old one is released, so that assigning an object to
    // itself cannot drop the count to zero in between.
    Results* results = other.Get();
    if (results)
        results->AddRef();
    if (Results* old = results_.exchange(results))
        old->Release();
    return *this;
}

Multiplexer::~Multiplexer()
{
    if (Results* results = results_.exchange(nullptr))
        results->Release();
}

Result Multiplexer::SendBinary(NodeId const& id, Binary const& payload, SendOptions const& options)
{
    if (options.timeout >= 0)
        return E_INVALIDARG;
    InterruptionImpl* interruption = getImpl(options.interruption);
    if (interruption && interruption->IsUsed())
        return E_FAIL;
    Results* results = Get();
    if (!results)
        return E_FAIL;
    int requestId = -1;
    Result rc = getImpl(*results)->SendBinary(id, payload, *results, requestId, options);
    if (failed(rc) || !interruption)
        return rc;
    // Reached only after a successful send: a failed one returns above and leaves the interruption
    // without a request to cancel.
    interruption->MessageSent(id, requestId);
    return S_OK;
}

Result Multiplexer::SendText(NodeId const& id, Message const& message, SendOptions const& options)
{
    // Tested before the conversion to binary, which a refused timeout thus spares.
    if (options.timeout >= 0)
        return E_INVALIDARG;
    return SendBinary(id, message.AsBinary(), options);
}

Result Multiplexer::SendBinaryWithInterrupt(NodeId const& id, Binary const& payload, Interruption& interruption)
{
    return SendBinary(id, payload, SendOptions(-1, interruption, TraceContext::none));
}

Result Multiplexer::SendTextWithInterrupt(NodeId const& id, Message const& message, Interruption& interruption)
{
    return SendText(id, message, SendOptions(-1, interruption, TraceContext::none));
}

Result Multiplexer::EmitBinary(Message const& topic, Binary const& payload, EmitOptions const& options)
{
    Results* results = Get();
    if (!results)
        return E_FAIL;
    return getImpl(*results)->EmitBinary(topic.AsBinary(), payload, *results, options);
}

Result Multiplexer::EmitText(Message const& topic, Message const& payload, EmitOptions const& options)
{
    return EmitBinary(topic, payload.AsBinary(), options);
}

} // namespace ZOK
