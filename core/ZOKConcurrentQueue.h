// Queue of untyped pointers for many producers and one consumer. A blocking queue's Pop
// sleeps until an item or the stop arrives; after Stop, queued items are still handed out
// (without waiting) and new ones are refused. The queue never owns what its items point to.
#pragma once

#include <cstddef>

namespace ZOK::details {

class ConcurrentQueue {
public:
    explicit ConcurrentQueue(bool blocking);
    ~ConcurrentQueue();
    ConcurrentQueue(ConcurrentQueue const&) = delete;
    ConcurrentQueue& operator=(ConcurrentQueue const&) = delete;

    // False once the queue is stopped: the item was not queued and stays the caller's.
    bool Push(void* item);
    bool PushFront(void* item);
    // n items appended in order, under one lock and one signal; false as Push, none queued.
    bool PushMany(void* const* items, std::size_t n);
    // Consumer only. item gets the front item or null; false once the queue is stopped
    // (item, when not null, is still the consumer's to treat or free). beforeBlocking,
    // when given, runs just before the consumer would sleep for want of an item.
    bool Pop(void*& item, void (*beforeBlocking)(void*) = nullptr, void* context = nullptr);
    // False if it was stopped already; otherwise wakes the consumer once.
    bool Stop();
    bool Empty() const;
    std::size_t Size() const;

private:
    struct Impl;
    Impl* impl_;
};

} // namespace ZOK::details
