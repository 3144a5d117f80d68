/*
 * Lets one thread sleep until another reports its work done, through a semaphore and a value.
 * Answers go straight to the node, and the collector's destruction is what wakes the waiter.
 */
#include "ZOKSignaler.h"

#include "ZOKNodeCallbacks.h"

#include <utility>

namespace ZOK {

Result SignalerData::Signal(int value)
{
    // Stored first: whoever the signal wakes reads this value.
    value_.exchange(value);
    return semaphore_.Signal();
}

Result SignalerData::Wait() { return semaphore_.Wait(); }

Result SignalerData::WaitFor(int milliseconds)
{
    return milliseconds < 0 ? semaphore_.Wait() : semaphore_.TimedWait(milliseconds);
}

Signaler::Signaler(NodeCallbacks& node, ResultsImpl* impl, std::shared_ptr<SignalerData>& data)
    : Results(impl), node_(node), data_(std::move(data))
{
}

Signaler::~Signaler()
{
    // A request lost through OnLost makes the value E_FAIL, so the woken thread can tell this from
    // completion.
    if (data_)
        data_->Signal(lost_.load() ? E_FAIL : 0);
    data_.reset();
}

Result Signaler::OnBinary(Binary const& payload, Channel& channel) { return node_.OnBinary(payload, channel); }

Result Signaler::OnText(StringView const& text, Channel& channel) { return node_.OnText(text, channel); }

} // namespace ZOK
