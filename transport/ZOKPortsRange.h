// The ports a listener tries in turn, from a settings list such as "5000-5002,6000".
// An entry of port 0 asks the operating system for any port.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace ZOK {

class PortsRange {
public:
    // Sleeps the given milliseconds; tests pass their own to see the pauses.
    using Sleeper = std::function<void(int)>;

    explicit PortsRange(std::string const& list);
    PortsRange(std::string const& list, Sleeper sleeper);

    // Next port to try: 0 for an any-port attempt, -1 once the list is used up.
    int GetPort();
    // True when nothing remains, when an any-port entry remains or a remaining range holds port.
    bool WithinRange(int port) const;
    // How many more ports GetPort yields, any-port entries included, without walking
    // (and so without the walk's pauses).
    long long Count() const;

    // Pause before every any-port entry after the first port of the walk.
    static constexpr int kAnyPortPauseMs = 500;

private:
    std::deque<std::pair<int, int>> ranges_;
    int current_ = -1;
    Sleeper sleeper_;
};

} // namespace ZOK
