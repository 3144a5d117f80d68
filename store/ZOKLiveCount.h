// How many objects of one kind are alive, for tests that look for leaks. Counting is a
// shared atomic step per object, so it starts only once a test asks for it; each object
// remembers whether it was counted in, so that one made before counting began is never
// counted out.
#pragma once

#include <atomic>
#include <cstdint>

namespace ZOK {

class LiveCount {
public:
    // From now on, for the rest of the process.
    static void StartCounting() { counting_.store(true, std::memory_order_relaxed); }

    // Whether the new object was counted in.
    bool Enter()
    {
        if (!counting_.load(std::memory_order_relaxed))
            return false;
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void Leave(bool counted)
    {
        if (counted)
            count_.fetch_sub(1, std::memory_order_relaxed);
    }
    int64_t Get() const { return count_.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<bool> counting_{false};
    std::atomic<int64_t> count_{0};
};

} // namespace ZOK
