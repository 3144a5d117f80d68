#include "ZOKInputs.h"

namespace ZOK {

Inputs::Inputs() : queue_(true) {}

Inputs::~Inputs()
{
    queue_.Stop();
    while (Input* input = TryPop())
        delete input;
    for (Input* input : spare_)
        delete input;
}

Input* Inputs::Make(Client const& sender, unsigned long long header, Binary const& payload,
                    std::shared_ptr<Extensions> extensions, bool invalid)
{
    Input* input = nullptr;
    {
        std::lock_guard<AdaptiveMutex> lock(spareMutex_);
        if (!spare_.empty()) {
            input = spare_.back();
            spare_.pop_back();
        }
    }
    if (!input)
        return new Input(sender, header, payload, std::move(extensions), invalid);
    input->client = sender;
    input->header = header;
    input->payload = payload;
    input->extensions = std::move(extensions);
    input->invalid = invalid;
    return input;
}

void Inputs::Recycle(Input* input)
{
    if (!input)
        return;
    // What the input held goes now, outside the lock: the last handle on a client
    // may free its transport.
    Client drop(std::move(input->client)); // moved from, it holds nothing
    input->payload = Binary();
    input->extensions.reset();
    {
        std::lock_guard<AdaptiveMutex> lock(spareMutex_);
        if (spare_.size() < kSpareInputs) {
            spare_.push_back(input);
            return;
        }
    }
    delete input;
}

bool Inputs::Push(Client const& sender, unsigned long long header, Binary const& payload,
                  std::shared_ptr<Extensions> extensions)
{
    return Push(Make(sender, header, payload, std::move(extensions)));
}

bool Inputs::PushFront(Client const& sender, unsigned long long header, Binary const& payload,
                       std::shared_ptr<Extensions> extensions)
{
    return PushFront(Make(sender, header, payload, std::move(extensions)));
}

bool Inputs::Push(Input* input)
{
    if (queue_.Push(input))
        return true;
    delete input;
    return false;
}

bool Inputs::PushFront(Input* input)
{
    if (queue_.PushFront(input))
        return true;
    delete input;
    return false;
}

Input* Inputs::Pop(Input*& out)
{
    void* item = nullptr;
    queue_.Pop(item);
    out = static_cast<Input*>(item);
    return out;
}

Input* Inputs::TryPop()
{
    // One consumer: what it saw queued is still there when it pops.
    if (queue_.Empty())
        return nullptr;
    Input* input = nullptr;
    return Pop(input);
}

size_t Inputs::Size() const { return queue_.Size(); }

bool Inputs::Empty() const { return queue_.Empty(); }

void Inputs::Close() { queue_.Stop(); }

} // namespace ZOK
