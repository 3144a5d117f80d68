// Received messages waiting for the compute thread, and their queue.
#pragma once

#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKConcurrentQueue.h"

#include <cstddef>
#include <memory>

namespace ZOK {

struct Extensions;

class Input {
public:
    Input(Client const& sender, unsigned long long header, Binary const& payload,
          std::shared_ptr<Extensions> extensions, bool invalid = false)
        : client(sender), header(header), payload(payload), extensions(std::move(extensions)), invalid(invalid)
    {
    }

    Client client;
    unsigned long long header;
    Binary payload;
    std::shared_ptr<Extensions> extensions;
    // Kept only to be reported: its sender may not send it.
    bool invalid;
};

// Many producers, one consumer; a pop waits while the queue is open and empty.
class Inputs {
public:
    Inputs();
    ~Inputs();
    Inputs(Inputs const&) = delete;
    Inputs& operator=(Inputs const&) = delete;

    // False when the queue is closed: the input is not kept.
    bool Push(Client const& sender, unsigned long long header, Binary const& payload,
              std::shared_ptr<Extensions> extensions);
    bool PushFront(Client const& sender, unsigned long long header, Binary const& payload,
                   std::shared_ptr<Extensions> extensions);
    // Takes the input over (freed when refused).
    bool Push(Input* input);
    bool PushFront(Input* input);
    // Blocks until an input or the end; null once closed and empty.
    Input* Pop(Input*& out);
    // Null at once when nothing is queued.
    Input* TryPop();
    size_t Size() const;
    bool Empty() const;
    // A pop blocked on the empty queue wakes and returns null.
    void Close();

private:
    details::ConcurrentQueue queue_;
};

} // namespace ZOK
