// One stored value: a reference-counted block holding a 40-byte header (deleted flag,
// begin and end stamps of the interval in which the value is current) and the value's
// bytes. The block lives in the store node's shared-memory pool, where the master and the
// slaves of one host read the same bytes, or on the heap.
//
// Header (little-endian, at the block's data address): @0 deleted flag (1 byte); @8 begin
// time (u64), @16 begin extended time (u32), @20 a sequence counter; @24 end time (u64),
// @32 end extended time (u32); @40 the value's bytes. Bytes 1 to 7 and 36 to 39 are not
// written.
//
// Thread safety: the count is atomic and binaries from ToBinary may go on any thread. The
// header is written by one thread at a time (under the owning store's write lock, in the
// process that owns the store); other processes read it while it is written, so every
// field is an atomic access and the stamp pairs are read through the sequence counter.
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"
#include "ZOKTimestampValue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class SharedMemPtr;
class StoreImpl;

class StorePointer {
public:
    static constexpr size_t kHeaderSize = 40;
    static constexpr size_t kDeletedOffset = 0;
    static constexpr size_t kBeginOffset = 8;
    static constexpr size_t kSequenceOffset = 20;
    static constexpr size_t kEndOffset = 24;
    static constexpr uint64_t kNoValue = ~uint64_t(0); // the -1 of the wire forms

    // A new block of length + 40 bytes in the store's pool, else on the heap; data copied
    // when both length and data are given; begin and end invalid. HasData is false when no
    // block could be had (the header is not touched then).
    StorePointer(size_t length, void const* data, bool deleted, StoreImpl const* store);
    // Adopts a block that another process wrote: length = block size - 40.
    // REQUIRES: the block holds at least the header.
    explicit StorePointer(std::unique_ptr<SharedMemPtr> adopted);
    ~StorePointer();
    StorePointer(StorePointer const&) = delete;
    StorePointer& operator=(StorePointer const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The release that reaches 0 frees the block and this.
    void Release()
    {
        if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

    bool HasData() const { return header_ != nullptr; }
    uint64_t GetLength() const { return length_; }
    char* GetHeader() const { return header_; }
    char* GetData() const { return header_ ? header_ + kHeaderSize : nullptr; }
    SharedMemPtr const* GetSharedMemPtr() const { return shared_.get(); }

    void SetInvalid();
    void SetDeleted(bool deleted);
    bool IsDeleted() const;
    void SetTimeBegin(TimestampValue const& value);
    void SetTimeEnd(TimestampValue const& value);
    TimestampValue GetTimeBegin() const;
    TimestampValue GetTimeEnd() const;

    // The global clock's block: end + 1, then begin = end, in one update.
    void IncreaseGlobal();
    // Moves the global block to time (master 0): begin = end = time.
    void SetGlobal(uint64_t time);

    // A Binary over the value's bytes, no copy; it holds one reference on this. The empty
    // Binary (no reference taken) for an empty value.
    void ToBinary(Binary& out);

    // New objects, count 1; null only when the object itself cannot be allocated.
    static StorePointer* DeletedValue(StoreImpl const* store);
    // Length 0, not deleted, begin = end = (1, master 0).
    static StorePointer* GlobalData(StoreImpl const* store);
    static StorePointer* CreateFromBinary(Binary const& binary, StoreImpl const* store);
    // A copy in store's memory: a deletion marker for one, else the source's bytes; the
    // copy's stamps are invalid.
    static StorePointer* Copy(StorePointer const& source, StoreImpl const* store);

    // Both live in shared memory, in the same block.
    bool HasTheSameFileMapping(StorePointer const& other) const;

    // The shared-memory reference: u64 block size, u32 segment, u32 offset (0xFFFFFFFF for
    // a private mapping); the u64 -1 for null or a value on the heap. E_OUTOFMEMORY when the
    // writer cannot grow for the -1, E_FAIL for a field of a reference.
    static Result write(BinaryWriter& writer, StorePointer const* pointer);
    // ptr is null on -1 and on failure; a new adopting object for a reference that opens
    // in the store's pool. E_FAIL for a reference that does not name a whole block there.
    static Result read(BinaryReader& reader, StorePointer*& ptr, StoreImpl const* store);

    // Self-contained: the u64 -1 for null or a deletion marker, else u64 length and the
    // bytes. E_OUTOFMEMORY when the writer cannot grow for the marker or the bytes, E_FAIL
    // for the length.
    static Result fullWrite(BinaryWriter& writer, StorePointer const* pointer);
    // E_FAIL for short or corrupt input (a length beyond the input is refused before any
    // block is allocated). E_OUTOFMEMORY when the block cannot be had: ptr is still handed
    // out and the caller releases it.
    static Result fullRead(BinaryReader& reader, StorePointer*& ptr, StoreImpl const* store);

    // Objects alive in this process, counted once LiveCount::StartCounting was called.
    static int64_t GetLiveCount();

private:
    void WriteStamp(size_t offset, TimestampValue const& value);
    TimestampValue ReadStamp(size_t offset) const;
    void BeginUpdate();
    void EndUpdate();

    std::atomic<int32_t> refCount_{1};
    std::unique_ptr<SharedMemPtr> shared_;
    char* heap_ = nullptr;
    char* header_ = nullptr; // shared_'s data or heap_, null without a block
    uint64_t length_ = 0;
    bool counted_ = false;
};

// A map from key to value, ordered as unsigned numbers; it holds one reference on every
// non-null value in it. The functions take no lock.
using KeyIndex = std::map<uint64_t, StorePointer*>;

void addRefKeyIndex(KeyIndex& index);
// One reference less on every value; the entries stay for the caller to clear.
void releaseKeyIndex(KeyIndex& index);
// Inserts key -> ptr when the key is absent (the caller's reference moves into the map);
// when present, the present entry and false, nothing changed.
std::pair<KeyIndex::iterator, bool> insertKeyIndex(KeyIndex& index, uint64_t key, StorePointer* ptr);
// Inserts, or replaces a present key's value after releasing it.
KeyIndex::iterator insertOrUpdateKeyIndex(KeyIndex& index, uint64_t key, StorePointer* ptr);

} // namespace ZOK
