/*
 * Keeps a bounded list of errors beside a running count that trimming leaves alone, so a reader
 * handing back the count it last saw gets the new entries and also learns of those already
 * dropped.
 */
#include "ZOKHypervisorErrors.h"

#include "ZOKClock.h"
#include "ZOKJOStream.h"

#include <algorithm>
#include <vector>

namespace ZOK {

void HypervisorErrors::Add(std::string text)
{
    ++count_;
    unsigned sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    errors_.push_back({std::move(text), sec, usec, count_});
    while (errors_.size() > kMaxErrors)
        errors_.pop_front();
}

void HypervisorErrors::Serialize(JSON::JOStream& out, uint64_t& last) const
{
    std::vector<JSON::JOStream> list;
    for (Error const& error : errors_) {
        if (error.number <= last)
            continue;
        JSON::JOStream entry;
        entry.Add("message", StringView(error.message));
        entry.Add("sec", error.sec);
        entry.Add("usec", error.usec);
        list.push_back(std::move(entry));
    }
    out.Add("errors", list);
    // After Clear the count may be below last; min then yields 0 instead of an unsigned wrap. With
    // last 7 and count 10 the result is 3.
    out.Add("newErrors", static_cast<int>(count_ - std::min(last, count_)));
    last = count_;
}

void HypervisorErrors::Clear()
{
    errors_.clear();
    count_ = 0;
}

} // namespace ZOK
