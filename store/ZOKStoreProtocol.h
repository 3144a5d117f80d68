// The store protocol's opcodes and the fixed headers its requests begin with. Each header
// layout is one row of data: its size and the byte spans of its fields; what lies between
// the spans is padding, written as zeros and never read. A header is decoded only from a
// payload at least as long as it, so no field is read past the payload's end.
#pragma once

#include "ZOKResult.h"
#include "ZOKStorePointer.h"
#include "ZOKTimestampValue.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace ZOK {

class BinaryReader;
class BinaryWriter;

enum class StoreOpcode : uint8_t {
    DoNothing = 0,
    SlaveConnect = 1,
    ReleaseSlot = 2,
    MasterConnect = 3,
    DeclareMasters = 4,
    MasterDisconnect = 5,
    Reply = 6,
    WaitMasters = 7,
    Get = 8,
    GetFromWeb = 9,
    SnapshotFromWeb = 11,
    ReleaseValue = 12,
    ReleaseKeyIndex = 13,
    Put = 14,
    PutFromWeb = 15,
    Commit = 16,
    CommitFromWeb = 17,
    MasterPut = 18,
    MasterCommit = 19,
    Rollback = 20,
    TreatSnapshot = 21,
    SetEldestTimestamp = 22,
    SetPersistent = 23,
    Reset = 24,
    MasterReset = 25,
    LastSnapshotFromWeb = 28,
    CreateKeys = 29,
    LastCreatedKey = 30,
    KeyRangeIndexCompletion = 31,
    KeyRangeIndexCompleted = 32,
    CreateObserverFromWeb = 33,
    ReadKeysFromWeb = 34,
    CreateKeysFromWeb = 35,
    GetTimestamps = 36,
    GetOldestTimestamp = 37,
    GetLocalMasterIdentifierFromWeb = 38,
    DeleteObserverFromWeb = 39,
    ObserverNotification = 40,
    StoreNodeDisconnectFromWeb = 41,
    UpdateGlobalData = 42,
    Save = 43,
    Load = 44,
    ObserverRegistration = 45,
};

// Slots of the master's dispatch table: opcodes 0 to 45.
constexpr unsigned kStoreOpcodeCount = 46;

// The field offsets of the fixed headers (a stamp is u64 time at its offset and u32
// extended time 8 bytes on).
namespace StoreHeaderField {
constexpr size_t kFlag1 = 1; // answer wanted, shared, phase, kind, synchronise, ... per layout
constexpr size_t kFlag2 = 2;
constexpr size_t kFlag3 = 3;
constexpr size_t kSlot = 4;
constexpr size_t kStamp = 8;
constexpr size_t kPutKey = 8;         // Put
constexpr size_t kMasterPutKey = 16;  // MasterPut
constexpr size_t kGetKey = 24;        // Get
constexpr size_t kLastStamp = 24;     // GetTimestamps
} // namespace StoreHeaderField

// One fixed header, held as its image with padding zeroed.
class StoreHeader {
public:
    static constexpr size_t kMaxSize = 40;

    // The layout's size, 0 for an opcode whose requests have no fixed header.
    static size_t SizeOf(StoreOpcode opcode);

    // A zeroed header of the opcode's layout. REQUIRES: SizeOf(opcode) > 0.
    explicit StoreHeader(StoreOpcode opcode);

    StoreOpcode GetOpcode() const { return StoreOpcode(image_[0]); }
    size_t GetSize() const { return size_; }
    char const* Data() const { return image_.data(); }

    uint8_t GetByte(size_t offset) const { return uint8_t(image_[offset]); }
    void SetByte(size_t offset, uint8_t value) { image_[offset] = char(value); }
    uint32_t GetU32(size_t offset) const { return get<uint32_t>(offset); }
    void SetU32(size_t offset, uint32_t value) { set(offset, value); }
    uint64_t GetU64(size_t offset) const { return get<uint64_t>(offset); }
    void SetU64(size_t offset, uint64_t value) { set(offset, value); }
    // The 12 bytes of a stamp, as held or in split form, at offset.
    TimestampValue GetStamp(size_t offset) const
    {
        return TimestampValue::FromParts(GetU64(offset), GetU32(offset + 8));
    }
    void SetStamp(size_t offset, TimestampValue const& value)
    {
        SetU64(offset, value.Time());
        SetU32(offset + 8, value.GetExtendedTime());
    }

    // The whole header. E_OUTOFMEMORY when the writer cannot grow.
    Result Write(BinaryWriter& writer) const;
    // The header of the payload's opcode, from the reader's start, the cursor left right
    // after it. E_FAIL, nothing read, for an opcode without fixed header or a payload
    // shorter than its header.
    static Result Read(BinaryReader& reader, StoreHeader& out);

private:
    StoreHeader() = default;

    template <class T>
    T get(size_t offset) const
    {
        T value;
        std::memcpy(&value, image_.data() + offset, sizeof value);
        return value;
    }
    template <class T>
    void set(size_t offset, T value)
    {
        std::memcpy(image_.data() + offset, &value, sizeof value);
    }

    std::array<char, kMaxSize> image_{};
    size_t size_ = 0;
};

// The replies a client reads through its collector, after their marker byte 6, and the
// observer notification. Readers leave nothing to release on failure.
class StoreReply {
public:
    static constexpr uint8_t kMarker = 6;
    static constexpr uint8_t kGlobalDataMarker = 42;

    // Get: marker, i32 code, the form byte (1: self-contained, 0: shared-memory
    // reference), the value (-1 unless the code is 0).
    static Result WriteGet(BinaryWriter& writer, Result code, bool selfContained, StorePointer const* value);
    // From after the marker.
    static Result ReadGet(BinaryReader& reader, Result& code, StorePointer*& value, StoreImpl const* store);
    // Put and Commit: marker, the write's stamp in 12-byte form.
    static Result WriteStamp(BinaryWriter& writer, TimestampValue const& stamp);
    // Rollback, phase 0: marker, i32 code, the resulting stamp in 12-byte form.
    static Result WriteRollback(BinaryWriter& writer, Result code, TimestampValue const& stamp);
    static Result ReadRollback(BinaryReader& reader, Result& code, TimestampValue& stamp);
    // Observer notification: byte 40, u32 observer, u64 time, then per changed key the
    // u64 key and the value in self-contained form (-1 for a deleted or absent one).
    static Result WriteNotification(BinaryWriter& writer, uint32_t observer, uint64_t time, KeyIndex const& changed);
    // From the start; changed receives the values (null for -1).
    static Result ReadNotification(BinaryReader& reader, uint32_t& observer, uint64_t& time, KeyIndex& changed,
                                   StoreImpl const* store);
};

} // namespace ZOK
