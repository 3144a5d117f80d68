// Received messages waiting for the compute thread, and their queue.
#pragma once

#include "ZOKAdaptiveMutex.h"
#include "ZOKBinary.h"
#include "ZOKClient.h"
#include "ZOKConcurrentQueue.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ZOK {

struct Extensions;

namespace details {
// This thread's open input batches (ZOKInputs.cpp).
struct ThreadBatches;
} // namespace details

class alignas(64) Input {
public:
    Input(Client const& sender, unsigned long long header, Binary payload,
          std::shared_ptr<Extensions> extensions, bool invalid = false)
        : client(sender), header(header), payload(std::move(payload)), extensions(std::move(extensions)), invalid(invalid)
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

    // False when the queue is closed: the input is not kept. staged: inside an open
    // InputBatch of this thread the input waits for the batch (and counts as kept), and
    // firstInBatch, when given, tells what FirstInBatch would have told before it.
    // Payload and extensions move into the input.
    bool Push(Client const& sender, unsigned long long header, Binary&& payload,
              std::shared_ptr<Extensions>&& extensions, bool staged = false, bool* firstInBatch = nullptr);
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

    // Inputs are made on the threads that receive and freed on the one that
    // interprets: spent ones are kept for reuse instead of crossing threads through
    // the allocator each time. Make gives a new input; Recycle takes a spent one (on
    // the consumer's thread, as pops are) and frees it when enough are kept. Spent
    // inputs let go of their clients and payloads in runs, at the latest before the
    // consumer sleeps, once its pops have ended, or when it calls ReleaseSpent (a
    // pumping step that leaves nothing queued).
    Input* Make(Client const& sender, unsigned long long header, Binary&& payload,
                std::shared_ptr<Extensions>&& extensions, bool invalid = false);
    void Recycle(Input* input);
    void ReleaseSpent();
    // True outside a batch, and for the first call of this thread's open batch for
    // this queue.
    bool FirstInBatch();

private:
    friend class InputBatch;
    // Enough for the inputs of two full credits of one-way traffic (64 KiB of records).
    static constexpr size_t kSpareInputs = 1024;
    static constexpr size_t kSpentRun = 32;

    // The same, with this thread's batches looked up once by the caller.
    Input* Make(details::ThreadBatches& batches, Client const& sender, unsigned long long header, Binary&& payload,
                std::shared_ptr<Extensions>&& extensions, bool invalid = false);
    bool Push(details::ThreadBatches& batches, Input* input);
    bool Stage(details::ThreadBatches& batches, Input* input, bool* firstInBatch);
    // Spent inputs back into the store (freed beyond its size); spares is left empty.
    void KeepSpares(std::vector<Input*>& spares);

    details::ConcurrentQueue queue_;
    AdaptiveMutex spareMutex_;
    std::vector<Input*> spare_;
    // The consumer's own.
    std::vector<Input*> spent_;
};

// Inputs that one thread receives in one go reach their queues together when the go
// ends (or every kInputBatch of them): one lock and one wake-up of the compute thread
// for many. The I/O thread opens one around its reads and its in-process sends; an
// inner one joins the outermost. A thread's direct push to a queue comes after what it
// staged, for any queue.
class InputBatch {
public:
    InputBatch();
    ~InputBatch();
    InputBatch(InputBatch const&) = delete;
    InputBatch& operator=(InputBatch const&) = delete;

    static constexpr size_t kInputBatch = 64;
    // What this thread staged goes now, but for except's.
    static void FlushAll(Inputs const* except);

private:
    friend class Inputs;
    static void FlushAll(details::ThreadBatches& batches, Inputs const* except);
    static void HandOver(Inputs& to, std::vector<Input*>& items, std::vector<Input*>& refused);
};

} // namespace ZOK
