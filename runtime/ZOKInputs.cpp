#include "ZOKInputs.h"

namespace ZOK {

Inputs::Inputs() : queue_(true) {}

Inputs::~Inputs()
{
    queue_.Stop();
    while (Input* input = TryPop())
        delete input;
}

bool Inputs::Push(Client const& sender, unsigned long long header, Binary const& payload,
                  std::shared_ptr<Extensions> extensions)
{
    return Push(new Input(sender, header, payload, std::move(extensions)));
}

bool Inputs::PushFront(Client const& sender, unsigned long long header, Binary const& payload,
                       std::shared_ptr<Extensions> extensions)
{
    return PushFront(new Input(sender, header, payload, std::move(extensions)));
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
