// What an idle engine loop waits on, as its listeners and clients tell it.
#pragma once

#include <cstdint>
#include <vector>

namespace ZOK {

struct WaitSources {
    // A descriptor and who stands behind it: the same number under another owner is
    // another file (the first one closed, its number reused), which the kernel took
    // out of the set when it closed.
    struct Handle {
        int fd;
        uint64_t owner;
        bool operator==(Handle const&) const = default;
    };
    // Owners of the listeners' descriptors; the clients' own are below.
    static constexpr uint64_t kListenerOwners = uint64_t(1) << 63;

    // Descriptors that turn readable when a step has work.
    std::vector<Handle> handles;
    // Descriptors that end the wait once writable: streams with bytes to write.
    std::vector<Handle> writable;
    // Something must be polled all the same (it has no way to wake the loop).
    bool polled = false;
};

// The set a loop watches descriptors in. A transport's descriptor leaves it before the
// transport closes it: a number closed first can be another file by the time the set
// lets it go.
class DescriptorSet {
public:
    // fd is still open and about to close.
    virtual void Forget(int fd) = 0;

protected:
    ~DescriptorSet() = default;
};

} // namespace ZOK
