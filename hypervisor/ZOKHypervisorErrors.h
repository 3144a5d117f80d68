// The hypervisor's error list: the last 1000 errors it published, numbered, which a
// monitor reads as the ones it has not seen yet. Received messages are quoted by
// quoteReceived (ZOKQuoteReceived.h).
//
// Thread safety: none; the owner serialises its use (the interpreter's compute thread).
#pragma once

#include "ZOKQuoteReceived.h"
#include "ZOKStringView.h"

#include <cstdint>
#include <deque>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class HypervisorErrors {
public:
    static constexpr size_t kMaxErrors = 1000;

    struct Error {
        std::string message;
        uint32_t sec;
        uint32_t usec;
        uint64_t number; // the count once it was added
    };

    // Stamped with the current time; the oldest goes beyond kMaxErrors.
    void Add(std::string text);
    // "errors": the held errors numbered above last, oldest first, as {"message", "sec",
    // "usec"}; "newErrors": how many were added since last, the dropped ones included.
    // last becomes the count.
    void Serialize(JSON::JOStream& out, uint64_t& last) const;
    bool IsEmpty() const { return errors_.empty(); }
    void Clear();

    size_t Size() const { return errors_.size(); }
    uint64_t Count() const { return count_; }
    std::deque<Error> const& Errors() const { return errors_; }

private:
    std::deque<Error> errors_;
    uint64_t count_ = 0;
};

} // namespace ZOK
