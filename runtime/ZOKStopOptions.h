// How a hypervisor is to stop; travels as "stopOptions" beside "delayedTimeout".
#pragma once

namespace ZOK {

// Packs independent stop choices into one flag word, each tested by its own bit, and keeps a
// number of seconds beside it. The setters return the object, so calls can be chained, and setting
// a timeout leaves the flags alone.
class StopOptions {
public:
    static constexpr unsigned kOnlyIfNoNodes = 0x1;
    static constexpr unsigned kWaitProcesses = 0x4;
    static constexpr unsigned kDelayed = 0x10;

    explicit StopOptions(unsigned flags = 0) : flags_(flags) {}

    // Replaces the whole word, so flags are combined first: 0x1 | 0x10 gives 0x11.
    StopOptions& SetFlags(unsigned flags)
    {
        flags_ = flags;
        return *this;
    }
    unsigned GetFlags() const { return flags_; }
    StopOptions& SetTimeout(unsigned seconds)
    {
        timeout_ = seconds;
        return *this;
    }
    unsigned Timeout() const { return timeout_; }

    bool OnlyIfNoNodes() const { return flags_ & kOnlyIfNoNodes; }
    bool WaitProcesses() const { return flags_ & kWaitProcesses; }
    bool Delayed() const { return flags_ & kDelayed; }

private:
    unsigned flags_;
    unsigned timeout_ = 0;
};

} // namespace ZOK
