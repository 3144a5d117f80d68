/*
 * Matches interrupts to requests by connection number and request identifier, in whichever order
 * the two arrive. An interrupt reaches the channel in running_ or waits in early_ until
 * InterruptIfNeeded collects it; mutex_ covers both steps, so neither falls between. early_ and
 * arrivals_ mirror each other and must change together. Channels are held as raw pointers, so
 * Remove has to run before one is destroyed.
 */
#include "ZOKInterruptionsHandler.h"

#include "ZOKChannelImpl.h"
#include "ZOKClient.h"

namespace ZOK {

uint64_t InterruptionsHandler::SenderOf(Client const& sender, bool assign)
{
    ClientImpl* impl = sender.GetImpl();
    if (!impl)
        return 0;
    // Numbering starts at 1, which leaves 0 free to mean no sender; callers hold mutex_.
    if (!impl->interruptionsSender && assign)
        impl->interruptionsSender = ++lastSender_;
    return impl->interruptionsSender;
}

bool InterruptionsHandler::TakeEarly(Key const& key)
{
    auto it = early_.find(key);
    if (it == early_.end())
        return false;
    arrivals_.erase(it->second);
    early_.erase(it);
    return true;
}

void InterruptionsHandler::Interrupt(int requestId, Client const& sender)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key const key(SenderOf(sender, true), requestId);
    if (!key.first)
        return;
    if (auto it = running_.find(key); it != running_.end()) {
        it->second->Interrupt(ChannelImpl::kInterruptedByRequester);
        return;
    }
    // With lastArrival_ at 7, a new key is stored with 8 in both maps; a repeated one keeps its
    // first place and uses up no number.
    if (!early_.try_emplace(key, lastArrival_ + 1).second)
        return;
    arrivals_.emplace(++lastArrival_, key);
    if (early_.size() > kMaxEarly) {
        early_.erase(arrivals_.begin()->second);
        arrivals_.erase(arrivals_.begin());
    }
}

void InterruptionsHandler::InterruptIfNeeded(ChannelImpl& channel, int requestId, Client const& sender)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Key const key(SenderOf(sender, true), requestId);
    if (!key.first)
        return;
    running_.try_emplace(key, &channel);
    if (TakeEarly(key))
        channel.Interrupt(ChannelImpl::kInterruptedByRequester);
}

void InterruptionsHandler::Remove(int requestId, Client const& sender)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (uint64_t const from = SenderOf(sender, false))
        running_.erase(Key(from, requestId));
}

void InterruptionsHandler::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_.clear();
    early_.clear();
    arrivals_.clear();
}

size_t InterruptionsHandler::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.size() + early_.size();
}

} // namespace ZOK
