/*
 * Turns a comma-separated list into a queue of inclusive ranges and walks it one port at a time.
 * The constructor leaves current_ just below the first range; GetPort steps it upward and drops a
 * range from the front once it is used up. Count and WithinRange read that same queue, so their
 * answers shrink as the walk goes on.
 */
#include "ZOKPortsRange.h"

#include "ZOKClock.h"

#include <cstdlib>

namespace ZOK {

namespace {

constexpr long kHighestBound = 2147483646;

// Base 10 with leading white space; trailing text of any kind makes it 0.
long readBound(std::string const& text)
{
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    return *end ? 0 : value;
}

} // namespace

PortsRange::PortsRange(std::string const& list) : PortsRange(list, [](int ms) { ZOK::sleep(ms); }) {}

PortsRange::PortsRange(std::string const& list, Sleeper sleeper) : sleeper_(std::move(sleeper))
{
    if (list.empty()) {
        // Ten any-port tries: current_ is still -1, so the first comes without a pause and the
        // other nine each after one.
        ranges_.assign(10, {0, 0});
        return;
    }
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type comma = list.find(',', start);
        std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string::size_type dash = piece.find('-');
        std::string lowerText = piece.substr(0, dash);
        std::string upperText;
        if (dash != std::string::npos) {
            std::string::size_type next = piece.find('-', dash + 1);
            upperText = piece.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
        }
        // Empty or unreadable text reads as 0, so "5000,,6000" has an any-port entry in the
        // middle, while "5000-x" gives 5000 to 0 and is dropped.
        long lower = readBound(lowerText);
        long upper = upperText.empty() ? lower : readBound(upperText);
        // The upper bound must leave room for the walk's increment in 32 bits.
        if (lower >= 0 && lower <= kHighestBound && upper >= lower && upper <= kHighestBound) {
            if (ranges_.empty())
                current_ = static_cast<int>(lower) - 1;
            ranges_.emplace_back(static_cast<int>(lower), static_cast<int>(upper));
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

int PortsRange::GetPort()
{
    if (ranges_.empty())
        return -1;
    // The increment happens even when the test fails, leaving current_ one past the range until it
    // is reset below.
    if (current_++ < ranges_.front().second)
        return current_;
    ranges_.pop_front();
    if (ranges_.empty()) {
        current_ = -1;
        return -1;
    }
    current_ = ranges_.front().first;
    if (current_ == 0 && sleeper_)
        sleeper_(kAnyPortPauseMs);
    return current_;
}

long long PortsRange::Count() const
{
    long long count = 0;
    for (auto const& [first, last] : ranges_)
        count += static_cast<long long>(last) - first + 1;
    // The front range has already yielded the ports up to current_.
    if (!ranges_.empty())
        count -= static_cast<long long>(current_) + 1 - ranges_.front().first;
    return count;
}

bool PortsRange::WithinRange(int port) const
{
    if (ranges_.empty())
        return true;
    // The front range counts whole, ports already handed out included.
    for (auto const& [first, last] : ranges_) {
        if ((first == 0 && last == 0) || (first <= port && port <= last))
            return true;
    }
    return false;
}

} // namespace ZOK
