// The version stamp of a store write: a tick of the store's global clock and an extended
// time holding the next flag (bit 31, the instant just after the tick) and the index of
// the master whose clock issued the tick (bits 0 to 30, in the holding process's table of
// master identifiers; 0 is the store's own master).
#pragma once

#include "ZOKResult.h"

#include <cstdint>
#include <vector>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class HypervisorIdentifier;
class StoreImpl;

class TimestampValue {
public:
    static constexpr uint64_t kInvalidTime = ~uint64_t(0);
    static constexpr uint32_t kNextFlag = 0x80000000u;
    static constexpr uint32_t kIndexMask = 0x7FFFFFFFu;
    // Bytes of the 12-byte form.
    static constexpr uint64_t kWireSize = 12;

    // The invalid stamp: later than every valid one.
    constexpr TimestampValue() = default;
    // The next flag cleared, the index masked to 31 bits.
    constexpr TimestampValue(unsigned long long time, unsigned index) : time_(time), extended_(index & kIndexMask) {}
    static constexpr TimestampValue FromParts(uint64_t time, uint32_t extended)
    {
        TimestampValue v;
        v.time_ = time;
        v.extended_ = extended;
        return v;
    }

    constexpr bool IsValid() const { return time_ != kInvalidTime; }
    constexpr bool IsLocal() const { return GetIndex() == 0; }
    constexpr bool IsNext() const { return (extended_ & kNextFlag) != 0; }
    constexpr uint64_t Time() const { return time_; }
    constexpr uint32_t GetExtendedTime() const { return extended_; }
    constexpr uint32_t GetIndex() const { return extended_ & kIndexMask; }

    constexpr void Increment() { ++time_; }
    constexpr void SetNext() { extended_ |= kNextFlag; }
    constexpr void SetIndex(unsigned index) { extended_ = (extended_ & kNextFlag) | (index & kIndexMask); }

    constexpr bool IsEqual(TimestampValue const& other) const
    {
        return time_ == other.time_ && extended_ == other.extended_;
    }
    constexpr int CompareTime(TimestampValue const& other) const
    {
        return time_ < other.time_ ? -1 : (time_ > other.time_ ? 1 : 0);
    }
    // By time; at equal times and different masters, by the masters' identifiers when a
    // table is given (an index outside it orders as if none were); then by the next flag.
    int Compare(TimestampValue const& other, std::vector<HypervisorIdentifier> const* identifiers) const;

    // The history's order: the store's Compare.
    struct Comparator {
        explicit Comparator(StoreImpl const& store) : store(&store) {}
        bool operator()(TimestampValue const& a, TimestampValue const& b) const;
        StoreImpl const* store;
    };

    // 12 bytes: u64 time, u32 extended time. E_FAIL when the writer cannot grow for the
    // time, E_OUTOFMEMORY for the extended time; Read gives the reader's failure.
    Result Write(BinaryWriter& writer) const;
    Result Read(BinaryReader& reader);

    // The self-describing form, for other hypervisors and files: u64 time; u32 with the
    // next flag and, in bits 0 to 30, 1 when the master's identifier follows, else 0; the
    // identifier. E_FAIL, nothing written, for a master other than 0 that the store's table
    // does not name (store may be null: a stamp of master 0 travels without identifier).
    Result FullWrite(StoreImpl const* store, BinaryWriter& writer) const;
    // E_FAIL on short or corrupt input; E_PENDING for a master the store does not know
    // yet: the value must not be used then.
    Result FullRead(StoreImpl const* store, BinaryReader& reader);

    // The same in two steps, for records that write the 12 bytes first: out is this value
    // with bits 0 to 30 replaced by the flag, identifier filled when it is 1 (E_FAIL as
    // FullWrite); the caller writes out's 12 bytes, then out.FinishWriteForForeignSending.
    Result ValueForForeignSending(TimestampValue& out, HypervisorIdentifier& identifier, StoreImpl const* store) const;
    Result FinishWriteForForeignSending(BinaryWriter& writer, HypervisorIdentifier const& identifier) const;
    // On a value read in its 12-byte form: reads the identifier its flag announces and
    // puts the local master index in place of the flag (E_FAIL, E_PENDING as FullRead).
    Result CorrectAfterForeignSending(BinaryReader& reader, StoreImpl const* store);

private:
    // Bits 0 to 30 of the self-describing forms; the identifier at the index when 1.
    Result ForeignFlag(StoreImpl const* store, HypervisorIdentifier& identifier, uint32_t& flag) const;
    // The index of an identifier read after a flag of 1.
    Result ReadForeignIndex(StoreImpl const* store, BinaryReader& reader, uint32_t& index) const;

    uint64_t time_ = kInvalidTime;
    uint32_t extended_ = 0;
};

} // namespace ZOK
