#include "ZOKInProcessChannel.h"

#include "ZOKEngine.h"
#include "ZOKOutput.h"

namespace ZOK {

LocalIPC::~LocalIPC()
{
    // The client goes first: it may be the last handle keeping the peer engine's
    // channel, and so a reference, alive.
    peerClient_ = Client();
    if (peerEngine_)
        peerEngine_->Release();
}

void LocalIPC::SetFrom(Engine* engine, Client const& client)
{
    std::lock_guard lock(mutex_);
    if (engine)
        engine->AddRef();
    if (peerEngine_)
        peerEngine_->Release();
    peerEngine_ = engine;
    peerClient_ = client;
}

bool LocalIPC::Send(Output& output)
{
    std::lock_guard lock(mutex_);
    if (peerEngine_ && !peerEngine_->IsStopped() && !peerClient_.IsClosed())
        output.Send(*peerEngine_, peerClient_);
    return true;
}

bool LocalIPC::Listen(Engine&, Client const&, NodeInterpreter&)
{
    std::lock_guard lock(mutex_);
    return peerClient_.IsClosed() || !peerEngine_ || peerEngine_->IsStopped();
}

void LocalIPC::Close()
{
    std::lock_guard lock(mutex_);
    peerClient_ = Client();
    if (peerEngine_)
        peerEngine_->GetState().Wake();
}

} // namespace ZOK
