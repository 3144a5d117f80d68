// The key of a store entry: one unsigned 64-bit number shared by two kinds. Integer keys
// come from a signed 32-bit integer by sign extension; created keys are handed out by a
// store master, with its key counter in bits 0 to 55 and, in bits 56 to 63, the range
// byte: the holding process's index of the master that created the key.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace ZOK {

class Key {
public:
    static constexpr int kRangeShift = 56;
    static constexpr uint64_t kCounterMask = (uint64_t(1) << kRangeShift) - 1;
    // Range bytes run from 0 to 254: 255 is the top byte of the negative integer keys.
    static constexpr unsigned kMaxRange = 254;

    constexpr Key() = default;
    // Signed values are sign-extended, as every int overload of the store does.
    template <std::integral T>
    constexpr Key(T value)
        : value_(std::is_signed_v<T> ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value))
    {
    }

    constexpr uint64_t Get() const { return value_; }
    constexpr uint8_t GetRange() const { return static_cast<uint8_t>(value_ >> kRangeShift); }
    // A created key: top byte at most 0xFE and bits 32 to 55 not all zero. Every other
    // key is an integer key, never rewritten between processes.
    constexpr bool IsCreated() const
    {
        return GetRange() <= kMaxRange && ((value_ >> 32) & 0xFFFFFFu) != 0;
    }
    // The same counter under another range byte.
    constexpr Key WithRange(uint8_t range) const
    {
        return Key((value_ & kCounterMask) | (uint64_t(range) << kRangeShift));
    }

    constexpr bool operator<(Key other) const { return value_ < other.value_; }
    constexpr bool operator==(Key other) const { return value_ == other.value_; }
    constexpr bool operator!=(Key other) const { return value_ != other.value_; }

private:
    uint64_t value_ = 0;
};

} // namespace ZOK
