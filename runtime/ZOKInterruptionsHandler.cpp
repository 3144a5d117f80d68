#include "ZOKInterruptionsHandler.h"

#include "ZOKChannelImpl.h"

namespace ZOK {

void InterruptionsHandler::Interrupt(int requestId, unsigned long long clientId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.try_emplace(Key(requestId, clientId), nullptr).first;
    if (it->second)
        it->second->Interrupt(ChannelImpl::kInterruptedByRequester);
}

void InterruptionsHandler::InterruptIfNeeded(ChannelImpl& channel, int requestId, unsigned long long clientId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(Key(requestId, clientId), &channel);
    if (!inserted)
        channel.Interrupt(ChannelImpl::kInterruptedByRequester);
}

void InterruptionsHandler::Remove(int requestId, unsigned long long clientId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(Key(requestId, clientId));
}

void InterruptionsHandler::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

size_t InterruptionsHandler::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace ZOK
