// The engine's sending side: plain messages, requests whose answers go to a collector,
// publications, the wait for a collector's end, and the removal of a client.
#include "ZOKEngine.h"

#include "ZOKClients.h"
#include "ZOKHeader.h"
#include "ZOKInputCache.h"
#include "ZOKInputs.h"
#include "ZOKMessage.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKOutputs.h"
#include "ZOKResults.h"
#include "ZOKResultsHandlers.h"
#include "ZOKSendOptions.h"
#include "ZOKSignaler.h"
#include "ZOKSubscribers.h"

#include <chrono>

namespace ZOK {

// Queues under a header the caller has already built. Unlike SendBinary, it neither tests for a
// stopped engine or closed client nor informs the monitor.
void Engine::PushOutput(Client const& client, unsigned long long header, Binary const& payload,
                        std::shared_ptr<Extensions> extensions)
{
    outputs_.Push(client, header, payload, std::move(extensions));
}

void Engine::PushFrontOutput(Client const& client, unsigned long long header, Binary const& payload,
                             std::shared_ptr<Extensions> extensions)
{
    outputs_.PushFront(client, header, payload, std::move(extensions));
}

Result Engine::SendBinary(Client const& client, Binary const& payload, SendOptions const& options)
{
    // The explicit copy selects the rvalue overload; passing payload itself would make this
    // overload call itself without end.
    return SendBinary(client, Binary(payload), options);
}

Result Engine::SendBinary(Client const& client, Binary&& payload, SendOptions const& options)
{
    if (IsStopped() || client.IsClosed())
        return E_FAIL;
    // Stays null when the options carry no trace context, so ordinary messages allocate nothing
    // extra.
    std::shared_ptr<Extensions> extensions;
    if (!options.traceContext.IsNone())
        extensions = std::make_shared<Extensions>(options.traceContext);
    // The header and the monitor both read the payload, so they must come before the move into the
    // queue below.
    unsigned long long header = toHeader(isBinary(payload));
    // MonitorSend looks at the client itself.
    if (monitor_)
        MonitorSend(client, header, payload);
    outputs_.Push(client, header, std::move(payload), std::move(extensions));
    return S_OK;
}

Result Engine::SendText(Client const& client, Message const& message, SendOptions const& options)
{
    return SendBinary(client, message.AsBinary(), options);
}

// The collector is registered first because its id is part of the request header, and an answer
// may arrive as soon as the request leaves. requestId is written only on success.
Result Engine::Send(NodeIdImpl& nodeId, Binary const& payload, Results& results, int& requestId,
                    SendOptions const& options)
{
    int id = resultsHandlers_->Add(nodeId, results);
    if (id < 0)
        return E_FAIL;
    unsigned long long header = toHeader(isBinary(payload), id, kMessageRequest);
    if (nodeId.Send(header, payload, this, options)) {
        requestId = id;
        return S_OK;
    }
    // Nothing was sent, so no answer will come for this id; the registration is taken back, or the
    // collector would go on waiting for it.
    resultsHandlers_->Decrement(id);
    return E_FAIL;
}

Result Engine::Emit(Binary const& topic, Binary const& payload, Results& results, EmitOptions const& options)
{
    if (IsStopped())
        return E_FAIL;
    return subscribers_->Emit(*this, topic, payload, results, options);
}

Result Engine::EmitBinary(Binary const& topic, Binary const& payload, EmitOptions const& options)
{
    if (IsStopped())
        return E_FAIL;
    return subscribers_->EmitBinary(*this, topic, payload, options);
}

Result Engine::EmitBinaryAndWait(NodeInterpreter& interpreter, NodeCallbacks& node, Binary const& topic,
                                 Binary const& payload, EmitOptions const& options)
{
    if (IsStopped())
        return E_FAIL;
    return subscribers_->EmitBinaryAndWait(*this, interpreter, node, topic, payload, options);
}

// Waits until the collector signals its end. A negative signaled value replaces the caller's
// result: with result 7, a value of -3 returns -3, while 0 returns 7.
Result Engine::AndWait(NodeInterpreter& interpreter, SignalerData& signaler, int result, int timeoutMs)
{
    // Inside a dispatch the answers could only come through this very thread.
    if (IsPumpingThread())
        return E_FAIL;
    if (threaded_.load()) {
        // A negative time waits without limit.
        Result rc = signaler.WaitFor(timeoutMs);
        if (rc != S_OK)
            return rc;
        return signaler.GetValue() < 0 ? signaler.GetValue() : result;
    }
    // No compute thread: the waiting thread pumps between its polls, unless another thread
    // is in a step (its steps treat the answers meanwhile; the next poll sees them).
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A short poll, so that pumping resumes quickly; E_ABORT here means only that this poll
        // ran out, and any other failure ends the wait.
        Result rc = signaler.WaitFor(1);
        if (rc == S_OK)
            return signaler.GetValue() < 0 ? signaler.GetValue() : result;
        if (rc != E_ABORT)
            return rc;
        // Tested only after a poll, so a limit of 0 still notices a collector that has already
        // finished. A long Callback step can overrun the limit, and a negative limit skips the
        // test.
        if (timeoutMs >= 0 &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutMs))
            return E_ABORT;
        Callback(interpreter);
    }
}

void Engine::ClientRemoved(Client const& client)
{
    // Closing comes first, so that SendBinary turns the client down while the steps below detach
    // it; the client list lets go of it last.
    client.Close();
    inputCache_->PushOnDisconnect(client, *inputs_);
    resultsHandlers_->ClientRemoved(client);
    subscribers_->ClientRemoved(client);
    clients_->Remove(client);
}

} // namespace ZOK
