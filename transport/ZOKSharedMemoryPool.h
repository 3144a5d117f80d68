// Blocks in shared memory that the processes of one host allocate, hand to each
// other by segment key and offset, and free. A small header mapping lists the
// segment keys; each segment carries its own two-level segregated-fit allocator
// whose lists are offsets, so it works wherever a process maps it.
//
// Holders: each pool object (one per process and opening) takes one count on a
// block however many of its handles name it, and lists the blocks it counts in a
// record mapping of its own, named in the pool's holders table. A process that
// dies keeps its counts; GiveBackDeadHolders drops them from its record.
#pragma once

#include "ZOKFileMapping.h"
#include "ZOKResult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class ContextImpl;

class SharedMemoryPoolStats {
public:
    void SetTotalUsedBytes(uint64_t bytes) { totalUsedBytes_ = bytes; }
    void SetSegmentsCount(uint64_t count) { segmentsCount_ = count; }
    void SetIsAllMemoryDeallocated(bool value) { allMemoryDeallocated_ = value; }
    uint64_t GetTotalUsedBytes() const { return totalUsedBytes_; }
    uint64_t GetSegmentsCount() const { return segmentsCount_; }
    bool IsAllMemoryDeallocated() const { return allMemoryDeallocated_; }

private:
    uint64_t totalUsedBytes_ = 0;
    uint64_t segmentsCount_ = 0;
    bool allMemoryDeallocated_ = false;
};

class SharedMemoryPool {
public:
    static constexpr uint32_t kMaxSegmentSize = 1073741824;
    // Header: spin lock, segment size, key of the holders table, a reserved word,
    // then the key table.
    static constexpr size_t kHeaderFixed = 16;
    static constexpr size_t kHoldersKeyOffset = 8;
    // Holders table: this many entries of (pid, record key); a holder beyond them
    // counts its blocks unrecorded.
    static constexpr size_t kMaxHolders = 1024;
    // A record starts with this many entries of (segment key, offset) and doubles.
    static constexpr size_t kFirstRecordEntries = 512;
    static constexpr uint32_t kFreeSlot = 0;
    static constexpr uint32_t kRemovedSlot = 0xFFFFFFFFu;
    // Segment: allocator control data, then the blocks.
    static constexpr uint32_t kUsedBytesOffset = 3176;
    static constexpr uint32_t kPeakOffset = 3184;
    static constexpr uint32_t kFirstBlock = 3192;
    // The smallest segment that holds the control data, one block and the end block.
    static constexpr size_t kMinSegment = 3216;
    // Default bound of one wait for the spin lock.
    static constexpr int kDefaultLockTimeoutMs = 10000;

    // A new pool whose header (headerSize bytes) has a fresh unguessable key; null
    // when the header cannot be created or cannot hold the table's first slot.
    static SharedMemoryPool* Create(ContextImpl const& context, size_t segmentSize, size_t headerSize);
    static SharedMemoryPool* Create(int port, size_t segmentSize, size_t headerSize);
    // This process's object on the pool whose header has key seed.
    static SharedMemoryPool* Open(ContextImpl const& context, unsigned int seed);
    static SharedMemoryPool* Open(int port, unsigned int seed);

    SharedMemoryPool(SharedMemoryPool const&) = delete;
    SharedMemoryPool& operator=(SharedMemoryPool const&) = delete;

    void AddRef() { refCount_.fetch_add(1); }
    // The release that reaches 0 destroys the object and unmaps what it mapped.
    void Release();

    unsigned int GetSeed() const { return seed_; }
    size_t GetMaxBlockSize() const { return maxBlockSize_; }
    size_t GetSegmentSize() const { return segmentSize_; }
    ContextImpl const* GetContext() const { return context_; }
    int GetPort() const { return port_; }
    // Slots of the key table.
    size_t GetSlotCount() const;

    // A block of size bytes (key must be 0 on entry): the first listed segment
    // that can hold it, else a new segment. Null when none can.
    void* Allocate(unsigned int& key, unsigned int& offset, size_t size);
    // The same walk without the lock and without adding a segment: only where no
    // other user can act.
    void* AllocateInExistingSegment(unsigned int& key, unsigned int& offset, size_t size);
    // With the lock held: a segment in the first free or removed slot.
    FileMapping* AddNewSegment(unsigned int& key, size_t size);
    // This process's mapping of that segment, mapped first when needed.
    FileMapping* FindSegment(unsigned int key);
    // A new block of size bytes that this object holds, its shared count 1; null
    // when none can be had.
    char* HoldNew(unsigned int& key, unsigned int& offset, size_t size);
    // One more reference of this object on the block at that data offset: its
    // shared count grows only for the first. Null for an offset that names no
    // allocated block, or one whose count has reached 0.
    char* Hold(unsigned int key, unsigned int offset);
    // One reference less; the last of this object drops its shared count, and
    // the last over every holder frees the block.
    // REQUIRES: the block is held by this object (Hold or HoldNew).
    void Drop(unsigned int key, unsigned int offset);
    // Drops every count that the holders whose processes have ended listed,
    // freeing what no one else holds, and takes them out of the table. Returns
    // how many holders were given back.
    size_t GiveBackDeadHolders();
    // Frees the block; a segment left without used bytes leaves the table.
    void Deallocate(unsigned int key, unsigned int offset);
    // Unmaps this process's segments that hold nothing.
    void Clean();
    void GetStats(SharedMemoryPoolStats& stats);
    bool Check(bool takeLock);
    bool Check(void const* segment);

    // What the last wait for the spin lock ended with: S_OK, E_ABORT when the wait
    // ran out, E_HANDLE when the holder's process has gone without releasing it.
    Result GetLockError() const { return lockError_.load(); }
    void SetLockTimeout(int milliseconds) { lockTimeoutMs_ = milliseconds; }
    // The process holding the lock, 0 when free.
    int GetLockHolder() const;

    static uint64_t GetUsedBytes(void const* segment);
    static uint64_t GetPeakBytes(void const* segment);
    static bool AllMemoryDeallocated(void const* segment);

    // The allocator of one segment of length bytes.
    static void InitAllocator(void* segment, size_t length);
    static void* Allocate(void* segment, size_t size);
    static void Deallocate(void* segment, uint32_t dataOffset, bool initial);
    // Whether dataOffset names an allocated block lying wholly inside a segment of
    // length bytes, whose data holds at least dataSize bytes.
    static bool IsAllocatedBlock(void const* segment, size_t length, uint32_t dataOffset, uint64_t dataSize);
    // Data size of the block at dataOffset (no checks).
    static uint32_t BlockSize(void const* segment, uint32_t dataOffset);

private:
    class Lock;
    // One block this object holds: its data address, how many handles of this
    // object name it, and its entry in the record.
    struct Held {
        char* block = nullptr;
        int32_t count = 0;
        uint32_t entry = 0;
    };
    static constexpr uint32_t kUnrecorded = 0xFFFFFFFFu;

    SharedMemoryPool() = default;
    ~SharedMemoryPool();

    bool Init(ContextImpl const* context, int port, unsigned int seed, bool create, size_t segmentSize,
              size_t headerSize);
    void ComputeMaxBlockSize();
    uint32_t* Slots() const;
    bool IsListed(unsigned int key) const;
    void* AllocateInListed(unsigned int& key, unsigned int& offset, size_t size);
    void* AllocateLocked(unsigned int& key, unsigned int& offset, size_t size);
    char* OpenLocked(unsigned int key, unsigned int offset);
    void Forget(unsigned int key);
    // With heldMutex_ held: the record entry for that block, or kUnrecorded when there
    // is no room for it. Only this object writes its record and its table entry.
    uint32_t Record(unsigned int key, unsigned int offset);
    bool RegisterHolder();
    bool GrowRecord();
    // With the lock held: the counts of one dead holder's record.
    void GiveBack(unsigned int recordKey);
    std::atomic_ref<uint64_t> HolderEntry(size_t index) const;
    Result TakeLock();
    void ReleaseLock();

    std::atomic<int32_t> refCount_{1};
    unsigned int seed_ = 0;
    ContextImpl const* context_ = nullptr;
    int port_ = 0;
    FileMapping header_;
    char* headerBuffer_ = nullptr;
    size_t segmentSize_ = 0;
    size_t maxBlockSize_ = 0;
    std::map<unsigned int, std::unique_ptr<FileMapping>> segments_;
    std::atomic<Result> lockError_{S_OK};
    int lockTimeoutMs_ = kDefaultLockTimeoutMs;
    FileMapping holders_; // unmapped when the table could not be had

    // Guarded by heldMutex_ (taken before the lock).
    std::mutex heldMutex_;
    std::unordered_map<uint64_t, Held> held_;
    std::unique_ptr<FileMapping> record_;
    std::vector<uint32_t> freeEntries_;
    uint32_t recordUsed_ = 0;
    int holderIndex_ = -1;
};

// A reference-counted handle on one block of a pool, or on a private mapping for
// a value too large for a segment. Every handle holds one reference of its pool
// object on the block (SharedMemoryPool::Hold); the release that brings the last
// holder's count to 0 frees it.
class SharedMemPtr {
public:
    static constexpr uint32_t kPrivateOffset = 0xFFFFFFFFu;
    static constexpr uint64_t kNoPointer = 0xFFFFFFFFFFFFFFFFull;
    static constexpr size_t kPrefix = 8;

    // A new block of dataSize bytes; GetData is null when it cannot be had.
    SharedMemPtr(SharedMemoryPool* pool, size_t dataSize);
    // The existing block of key and offset (kPrivateOffset: a private mapping).
    SharedMemPtr(SharedMemoryPool* pool, unsigned int key, unsigned int offset, uint64_t dataSize);
    ~SharedMemPtr();
    SharedMemPtr(SharedMemPtr const&) = delete;
    SharedMemPtr& operator=(SharedMemPtr const&) = delete;

    void* GetData() const { return block_ ? block_ + kPrefix : nullptr; }
    uint64_t GetSize() const { return size_; }
    unsigned int GetKey() const { return key_; }
    unsigned int GetOffset() const { return offset_; }
    bool IsPrivate() const { return offset_ == kPrivateOffset; }
    // The block's count of holders (pool objects) over every process; 0 without block.
    int32_t GetReferenceCount() const;
    bool operator==(SharedMemPtr const& other) const { return key_ == other.key_ && offset_ == other.offset_; }

    // size, key, offset; or the all-ones size alone for no pointer.
    static Result write(BinaryWriter& writer, SharedMemPtr const* pointer);
    // out is null unless a block is named and could be opened.
    static Result read(SharedMemoryPool* pool, BinaryReader& reader, std::unique_ptr<SharedMemPtr>& out);

private:
    char* block_ = nullptr;
    unsigned int key_ = 0;
    unsigned int offset_ = 0;
    uint64_t size_ = 0;
    SharedMemoryPool* pool_ = nullptr;
    std::unique_ptr<FileMapping> mapping_;
};

} // namespace ZOK
