/*
 * Hands out reference-counted blocks of shared memory from segments whose keys are listed in a
 * common header mapping. Inside a segment, free blocks sit in lists by size class, two levels of
 * bitmaps find a fitting list, and freed neighbours merge. Where both locks are needed, heldMutex_
 * comes before the header's spin lock, which one thread cannot take twice. A pool object also
 * notes the blocks it holds in a record that a shared table names, so that an ended process's
 * counts can be given back. SharedMemPtr turns a block, or a mapping of its own for large data,
 * into a handle that travels in messages.
 */
#include "ZOKSharedMemoryPool.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKContext.h"
#include "ZOKProbes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace ZOK {

namespace {

// Segment control data.
constexpr uint32_t kFirstLevel = 0;
constexpr uint32_t kSecondLevel = 4;
// The 24 second-level words fill bytes 4 to 99, so the table of list heads starts at 100. It takes
// 24 x 32 x 4 = 3072 bytes.
constexpr uint32_t kHeads = 100;
constexpr uint32_t kRows = 24;
constexpr uint32_t kColumns = 32;
constexpr uint32_t kControlEnd = SharedMemoryPool::kFirstBlock;
// Size word flags.
constexpr uint32_t kFree = 1;
constexpr uint32_t kPrevFree = 2;
// Data sizes are multiples of 8, so the low bits of the size word are free for flags. A word of
// 1010 is a block of 1008 bytes in use (bit 0 clear) whose predecessor is free (bit 1 set).
constexpr uint32_t kFlags = kFree | kPrevFree;
// Block header: previous physical block, size word; free blocks then hold their
// list links where the data would be.
constexpr uint32_t kBlockHeader = 8;

int highestBit(uint32_t x) { return 31 - std::countl_zero(x); }
int lowestBit(uint32_t x) { return std::countr_zero(x); }

// Row and column of a data size, rounded down.
void classOf(uint32_t n, uint32_t& f, uint32_t& s)
{
    // Row 0 has columns 4 bytes apart. Sizes are multiples of 8, so only even columns fill, and
    // each holds blocks of exactly one size: 40 goes to column 10.
    if (n < 128) {
        f = 0;
        s = n / 4;
        return;
    }
    // From 128 on, a row covers one power of two, cut into 32 equal columns. For n = 1000 the
    // highest bit is 9, so the row is 3, and 1000 >> 4 = 62 gives column 30, which holds sizes 992
    // to 1007.
    int h = highestBit(n);
    f = uint32_t(h - 6);
    s = (n >> (h - 5)) - 32;
}

// A view of one mapped segment. Links and neighbours are 32-bit offsets from the base, because
// each process may map the segment at another address. Offset 0 means no block, as control data
// lies there. Nothing here checks an offset, so callers must pass good ones.
class Segment {
public:
    explicit Segment(void* base) : base_(static_cast<char*>(base)) {}

    uint32_t& Word(uint32_t offset) const { return *reinterpret_cast<uint32_t*>(base_ + offset); }
    uint64_t& Long(uint32_t offset) const { return *reinterpret_cast<uint64_t*>(base_ + offset); }

    uint32_t& FirstLevel() const { return Word(kFirstLevel); }
    uint32_t& SecondLevel(uint32_t f) const { return Word(kSecondLevel + 4 * f); }
    // A row of heads takes 32 x 4 = 128 bytes: row 1, column 2 is at 100 + 128 + 8 = 236.
    uint32_t& Head(uint32_t f, uint32_t s) const { return Word(kHeads + 128 * f + 4 * s); }
    uint64_t& Used() const { return Long(SharedMemoryPool::kUsedBytesOffset); }
    uint64_t& Peak() const { return Long(SharedMemoryPool::kPeakOffset); }

    uint32_t& PrevBlock(uint32_t b) const { return Word(b); }
    uint32_t& SizeWord(uint32_t b) const { return Word(b + 4); }
    uint32_t Size(uint32_t b) const { return SizeWord(b) & ~kFlags; }
    uint32_t& PrevLink(uint32_t b) const { return Word(b + 8); }
    uint32_t& NextLink(uint32_t b) const { return Word(b + 12); }
    // The physical neighbour above. The last real block is followed by a header of size 0, so this
    // offset can be read for every real block.
    uint32_t Next(uint32_t b) const { return b + kBlockHeader + Size(b); }

    // Puts the block at the front of the list of its size. The size word must be final by then,
    // since the list is derived from it. The free flag is left to the caller.
    void Insert(uint32_t b) const
    {
        uint32_t f, s;
        classOf(Size(b), f, s);
        uint32_t head = Head(f, s);
        PrevLink(b) = 0;
        NextLink(b) = head;
        if (head)
            PrevLink(head) = b;
        Head(f, s) = b;
        SecondLevel(f) |= 1u << s;
        FirstLevel() |= 1u << f;
    }

    void Remove(uint32_t b) const
    {
        // The list is found again from the size, so a block has to be removed before its size word
        // changes; otherwise the wrong head and bitmap bits would be touched.
        uint32_t f, s;
        classOf(Size(b), f, s);
        uint32_t prev = PrevLink(b);
        uint32_t next = NextLink(b);
        if (prev)
            NextLink(prev) = next;
        else
            Head(f, s) = next;
        if (next)
            PrevLink(next) = prev;
        // A bitmap bit stays set exactly as long as its list, or its row, has a block. Allocate
        // relies on this to pick a list without walking any.
        if (!Head(f, s)) {
            SecondLevel(f) &= ~(1u << s);
            if (!SecondLevel(f))
                FirstLevel() &= ~(1u << f);
        }
        PrevLink(b) = 0;
        NextLink(b) = 0;
    }

private:
    char* base_;
};

// The system call that probes the holder and the look at the clock come once in this many failed
// attempts, so a wait can overrun its timeout by up to that many turns.
constexpr int kHolderProbeEvery = 1024;

} // namespace

// The header's spin lock: the word holds the pid of its holder, so that a waiter
// can tell a holder that has gone from a slow one.
class SharedMemoryPool::Lock {
public:
    // Taking the lock can fail, so callers must ask Held() before they touch shared data. The
    // destructor releases only a lock that was really taken.
    explicit Lock(SharedMemoryPool& pool) : pool_(pool), result_(pool.TakeLock()) {}
    ~Lock()
    {
        if (succeeded(result_))
            pool_.ReleaseLock();
    }
    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;
    bool Held() const { return succeeded(result_); }

private:
    SharedMemoryPool& pool_;
    Result result_;
};

// Swaps this process's pid into the header's first word when that word is 0. The lock is not
// recursive: a second take by the same thread finds its own pid there and waits until the timeout
// ends it with E_ABORT.
Result SharedMemoryPool::TakeLock()
{
    std::atomic_ref<int32_t> word(*reinterpret_cast<int32_t*>(headerBuffer_));
    int32_t const self = static_cast<int32_t>(getpid());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockTimeoutMs_);
    for (int attempt = 1;; ++attempt) {
        int32_t expected = 0;
        // On failure the exchange leaves the current holder's pid in expected, which the probe
        // below uses.
        if (word.compare_exchange_strong(expected, self)) {
            lockError_.store(S_OK);
            return S_OK;
        }
        // Signal 0 sends nothing and only asks whether the process exists. Values of 1 and below
        // are not asked about, since kill gives 0 and negative numbers a meaning for groups of
        // processes. A gone holder ends the wait with E_HANDLE; its lock is not taken over.
        if (attempt % kHolderProbeEvery == 0) {
            // A holder that is no process any more never releases the lock.
            if (expected > 1 && expected != self && kill(expected, 0) < 0 && errno == ESRCH) {
                lockError_.store(E_HANDLE);
                return E_HANDLE;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                lockError_.store(E_ABORT);
                return E_ABORT;
            }
        }
        std::this_thread::yield();
    }
}

void SharedMemoryPool::ReleaseLock()
{
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(headerBuffer_)).exchange(0);
}

int SharedMemoryPool::GetLockHolder() const
{
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(headerBuffer_)).load();
}

namespace {

// Turns a failed Init into a null result and gives up the reference of the half-made pool.
SharedMemoryPool* released(SharedMemoryPool* pool, bool ready)
{
    if (ready)
        return pool;
    pool->Release();
    return nullptr;
}

} // namespace

SharedMemoryPool* SharedMemoryPool::Create(ContextImpl const& context, size_t segmentSize, size_t headerSize)
{
    auto* pool = new SharedMemoryPool();
    return released(pool, pool->Init(&context, context.GetHypervisorPort(), 0, true, segmentSize, headerSize));
}

SharedMemoryPool* SharedMemoryPool::Create(int port, size_t segmentSize, size_t headerSize)
{
    auto* pool = new SharedMemoryPool();
    return released(pool, pool->Init(nullptr, port, 0, true, segmentSize, headerSize));
}

SharedMemoryPool* SharedMemoryPool::Open(ContextImpl const& context, unsigned int seed)
{
    auto* pool = new SharedMemoryPool();
    return released(pool, pool->Init(&context, context.GetHypervisorPort(), seed, false, 0, 0));
}

SharedMemoryPool* SharedMemoryPool::Open(int port, unsigned int seed)
{
    auto* pool = new SharedMemoryPool();
    return released(pool, pool->Init(nullptr, port, seed, false, 0, 0));
}

// A creator makes the header and the holders table and records the segment size and the table's
// key in the header; an opener reads both back. Segments are not touched here: they are made or
// mapped at their first use.
bool SharedMemoryPool::Init(ContextImpl const* context, int port, unsigned int seed, bool create,
                            size_t segmentSize, size_t headerSize)
{
    context_ = context;
    port_ = port;
    if (create) {
        // The header must have room for at least one slot, which also keeps the subtraction in
        // GetSlotCount from going below zero.
        if (headerSize < kHeaderFixed + sizeof(uint32_t))
            return false;
        seed_ = FileMapping::kAnyKey;
        headerBuffer_ = static_cast<char*>(header_.Create(port, seed_, headerSize));
        if (!headerBuffer_)
            return false;
        uint32_t recorded = uint32_t(std::min<size_t>(segmentSize, kMaxSegmentSize));
        std::memcpy(headerBuffer_ + 4, &recorded, sizeof recorded);
        // Without its table the pool still works; a dead holder's counts then stay.
        unsigned int holdersKey = FileMapping::kAnyKey;
        if (!holders_.Create(port, holdersKey, kMaxHolders * sizeof(uint64_t)))
            holdersKey = 0;
        std::memcpy(headerBuffer_ + kHoldersKeyOffset, &holdersKey, sizeof holdersKey);
        // The creator keeps 4 bytes below the recorded size.
        segmentSize_ = recorded >= 4 ? recorded - 4 : 0;
    } else {
        seed_ = seed;
        headerBuffer_ = static_cast<char*>(header_.Open(port, seed));
        if (!headerBuffer_ || header_.GetSize() < kHeaderFixed + sizeof(uint32_t))
            return false;
        uint32_t recorded;
        std::memcpy(&recorded, headerBuffer_ + 4, sizeof recorded);
        // The recorded size comes from shared memory, so it is checked before block sizes are
        // derived from it.
        if (recorded > kMaxSegmentSize)
            return false;
        segmentSize_ = recorded;
        unsigned int holdersKey = 0;
        std::memcpy(&holdersKey, headerBuffer_ + kHoldersKeyOffset, sizeof holdersKey);
        // A table too small for kMaxHolders entries is closed again, because the loops over it use
        // that fixed count. The pool then goes on without one.
        if (holdersKey && holders_.Open(port, holdersKey) && holders_.GetSize() < kMaxHolders * sizeof(uint64_t))
            holders_.Close();
    }
    ComputeMaxBlockSize();
    return true;
}

void SharedMemoryPool::ComputeMaxBlockSize()
{
    if (segmentSize_ < kMinSegment + 8) {
        maxBlockSize_ = 0;
        return;
    }
    // What one block can hold is the segment less its control data, the block's own header and the
    // header that ends the segment.
    size_t x = segmentSize_ - (kFirstBlock + 16);
    int h = highestBit(uint32_t(x));
    // Allocate rounds a request up to its class step, so the limit is rounded down to one. With x
    // = 1000 the step is 16 and the limit 992; a request of 993 would be rounded up to 1008 and
    // not fit.
    size_t step = size_t(1) << std::max(h - 5, 0);
    maxBlockSize_ = x / step * step;
}

SharedMemoryPool::~SharedMemoryPool()
{
    // Every handle held a reference on this object: nothing is held any more, and a
    // live holder's entry is touched by no other process.
    if (holderIndex_ >= 0)
        HolderEntry(size_t(holderIndex_)).store(0, std::memory_order_release);
}

void SharedMemoryPool::Release()
{
    if (refCount_.fetch_sub(1) == 1)
        delete this;
}

size_t SharedMemoryPool::GetSlotCount() const
{
    return headerBuffer_ ? (header_.GetSize() - kHeaderFixed) / sizeof(uint32_t) : 0;
}

uint32_t* SharedMemoryPool::Slots() const { return reinterpret_cast<uint32_t*>(headerBuffer_ + kHeaderFixed); }

void* SharedMemoryPool::Allocate(unsigned int& key, unsigned int& offset, size_t size)
{
    Lock lock(*this);
    if (!lock.Held())
        return nullptr;
    return AllocateLocked(key, offset, size);
}

// Needs the header lock. Tries the listed segments first and adds a new one only when none has
// room; key and offset then name the block for other processes.
void* SharedMemoryPool::AllocateLocked(unsigned int& key, unsigned int& offset, size_t size)
{
    if (void* block = AllocateInListed(key, offset, size))
        return block;
    // A new segment could not hold it either.
    if (size > maxBlockSize_)
        return nullptr;
    key = FileMapping::kAnyKey;
    FileMapping* segment = AddNewSegment(key, segmentSize_);
    if (!segment)
        return nullptr;
    void* block = Allocate(segment->GetBuffer(), size);
    if (!block) {
        // Takes the new segment out of the slots again, so that a failed request leaves no empty
        // segment listed.
        Forget(key);
        return nullptr;
    }
    offset = uint32_t(static_cast<char*>(block) - static_cast<char*>(segment->GetBuffer()));
    return block;
}

void* SharedMemoryPool::AllocateInExistingSegment(unsigned int& key, unsigned int& offset, size_t size)
{
    return AllocateInListed(key, offset, size);
}

void* SharedMemoryPool::AllocateInListed(unsigned int& key, unsigned int& offset, size_t size)
{
    uint32_t* slots = Slots();
    size_t count = GetSlotCount();
    // The slot list ends at the first free slot, while removed slots are holes to step over.
    // Segments are tried in slot order, and one that cannot be mapped is passed by.
    for (size_t i = 0; i < count && slots[i] != kFreeSlot; ++i) {
        if (slots[i] == kRemovedSlot)
            continue;
        FileMapping* segment = FindSegment(slots[i]);
        if (!segment)
            continue;
        if (void* block = Allocate(segment->GetBuffer(), size)) {
            key = slots[i];
            offset = uint32_t(static_cast<char*>(block) - static_cast<char*>(segment->GetBuffer()));
            return block;
        }
    }
    return nullptr;
}

FileMapping* SharedMemoryPool::AddNewSegment(unsigned int& key, size_t size)
{
    uint32_t* slots = Slots();
    size_t count = GetSlotCount();
    size_t slot = 0;
    // Holes left by removed segments are used again. The search comes before the mapping is made,
    // so a full list costs nothing.
    while (slot < count && slots[slot] != kFreeSlot && slots[slot] != kRemovedSlot)
        ++slot;
    if (slot == count)
        return nullptr;
    auto mapping = std::make_unique<FileMapping>();
    void* buffer = mapping->Create(port_, key, size);
    if (!buffer)
        return nullptr;
    // The control data is laid out before the key goes into a slot, so a listed key names a
    // segment that is ready for use.
    InitAllocator(buffer, size);
    slots[slot] = key;
    FileMapping* segment = mapping.get();
    segments_[key] = std::move(mapping);
    return segment;
}

// Maps a segment at its first use and keeps the mapping under its key. The pointer stays good
// until Forget or Clean erases the entry.
FileMapping* SharedMemoryPool::FindSegment(unsigned int key)
{
    auto found = segments_.find(key);
    if (found != segments_.end())
        return found->second.get();
    auto mapping = std::make_unique<FileMapping>();
    // The control data must fit, and the base must be aligned to 8 bytes because the counters are
    // read as 64-bit words.
    if (!mapping->Open(port_, key) || mapping->GetSize() < kMinSegment ||
        reinterpret_cast<uintptr_t>(mapping->GetBuffer()) % 8)
        return nullptr;
    FileMapping* segment = mapping.get();
    segments_[key] = std::move(mapping);
    return segment;
}

bool SharedMemoryPool::IsListed(unsigned int key) const
{
    uint32_t const* slots = Slots();
    size_t count = GetSlotCount();
    // A key equal to the removed marker would match a hole, so such a match is answered with
    // false. The free marker cannot match, as the loop stops there.
    for (size_t i = 0; i < count && slots[i] != kFreeSlot; ++i)
        if (slots[i] == key)
            return key != kRemovedSlot;
    return false;
}

// Takes one shared reference on a block named by key and offset. Needs the header lock, so that
// the block cannot be freed between the check and the count.
char* SharedMemoryPool::OpenLocked(unsigned int key, unsigned int offset)
{
    // Only a segment of this pool: a key from a message may name any mapping.
    if (!IsListed(key))
        return nullptr;
    FileMapping* segment = FindSegment(key);
    if (!segment || !IsAllocatedBlock(segment->GetBuffer(), segment->GetSize(), offset, 0))
        return nullptr;
    char* block = static_cast<char*>(segment->GetBuffer()) + offset;
    std::atomic_ref<int32_t> count(*reinterpret_cast<int32_t*>(block));
    // Drop lowers the count without the header lock and frees the block in a second step. In
    // between, the count is 0 while the block still looks allocated; such a block must not come
    // back to life.
    if (count.fetch_add(1) <= 0) {
        // Its last holder is releasing it.
        count.fetch_sub(1);
        return nullptr;
    }
    return block;
}

namespace {

// The key fills the upper half and the offset the lower: key 2, offset 4096 gives 0x200001000.
uint64_t blockId(unsigned int key, unsigned int offset) { return uint64_t(key) << 32 | offset; }

std::atomic_ref<uint64_t> wordOf(FileMapping const& mapping, size_t index)
{
    return std::atomic_ref<uint64_t>(static_cast<uint64_t*>(mapping.GetBuffer())[index]);
}

} // namespace

char* SharedMemoryPool::HoldNew(unsigned int& key, unsigned int& offset, size_t size)
{
    std::lock_guard guard(heldMutex_);
    char* block = nullptr;
    {
        Lock lock(*this);
        if (!lock.Held())
            return nullptr;
        block = static_cast<char*>(AllocateLocked(key, offset, size));
        if (!block)
            return nullptr;
        // The first four bytes of a block are its shared count. It is set under the lock, before
        // another process can open the block and find old data there.
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(block)).store(1);
    }
    // Recorded outside the lock: a death while the record grows leaves one block behind,
    // not a lock that no one releases.
    held_[blockId(key, offset)] = Held{block, 1, Record(key, offset)};
    return block;
}

char* SharedMemoryPool::Hold(unsigned int key, unsigned int offset)
{
    std::lock_guard guard(heldMutex_);
    uint64_t const id = blockId(key, offset);
    // However often this object holds a block, the shared count goes up only once. Three holds
    // give a local count of 3 and a shared share of 1, so a known block needs no header lock.
    if (auto found = held_.find(id); found != held_.end()) {
        ++found->second.count;
        return found->second.block;
    }
    char* block = nullptr;
    {
        Lock lock(*this);
        if (!lock.Held() || !(block = OpenLocked(key, offset)))
            return nullptr;
    }
    held_[id] = Held{block, 1, Record(key, offset)};
    return block;
}

// Undoes one HoldNew or Hold. Only the last local drop gives up the shared reference, and only the
// last shared one frees the block. A block that is not held is ignored.
void SharedMemoryPool::Drop(unsigned int key, unsigned int offset)
{
    std::lock_guard guard(heldMutex_);
    auto found = held_.find(blockId(key, offset));
    if (found == held_.end() || --found->second.count > 0)
        return;
    Held const held = found->second;
    held_.erase(found);
    // Out of the record first: a death before the count drops keeps the block, never
    // gives it back twice.
    if (held.entry != kUnrecorded) {
        wordOf(*record_, held.entry).store(0, std::memory_order_release);
        freeEntries_.push_back(held.entry);
    }
    // The result is the count before the subtraction, so 1 means that no one else holds the block.
    // Deallocate takes the header lock itself, after heldMutex_, in the same order as the holds.
    if (std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(held.block)).fetch_sub(1) == 1)
        Deallocate(key, offset);
}

std::atomic_ref<uint64_t> SharedMemoryPool::HolderEntry(size_t index) const { return wordOf(holders_, index); }

// Notes a held block in this object's shared record and returns its index, taking a given-back
// index before a new one. Without a record the block is usable all the same, but its count is not
// given back if the process dies.
uint32_t SharedMemoryPool::Record(unsigned int key, unsigned int offset)
{
    if (!record_ && !RegisterHolder())
        return kUnrecorded;
    uint32_t entry;
    if (!freeEntries_.empty()) {
        entry = freeEntries_.back();
        freeEntries_.pop_back();
    } else {
        if (recordUsed_ == record_->GetSize() / sizeof(uint64_t) && !GrowRecord())
            return kUnrecorded;
        entry = recordUsed_++;
    }
    wordOf(*record_, entry).store(blockId(key, offset), std::memory_order_release);
    return entry;
}

bool SharedMemoryPool::RegisterHolder()
{
    // One attempt per object: a full table is not walked again at each block.
    if (holderIndex_ != -1 || !holders_.IsMapped())
        return false;
    // -1 means not tried yet, -2 tried without success, and 0 or more is the index in the table.
    // It is set before the attempt, so each failure below is final.
    holderIndex_ = -2;
    auto record = std::make_unique<FileMapping>();
    unsigned int recordKey = FileMapping::kAnyKey;
    if (!record->Create(port_, recordKey, kFirstRecordEntries * sizeof(uint64_t)))
        return false;
    // The record's key goes in the upper half and the pid in the lower: key 0xAB and pid 1234 give
    // 0x000000AB000004D2. Both are stored in one step, so a reader never sees one without the
    // other.
    uint64_t const entry = uint64_t(recordKey) << 32 | uint32_t(getpid());
    for (size_t i = 0; i < kMaxHolders; ++i) {
        uint64_t expected = 0;
        if (HolderEntry(i).compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
            holderIndex_ = int(i);
            record_ = std::move(record);
            return true;
        }
    }
    return false;
}

bool SharedMemoryPool::GrowRecord()
{
    size_t const entries = record_->GetSize() / sizeof(uint64_t);
    auto grown = std::make_unique<FileMapping>();
    unsigned int recordKey = FileMapping::kAnyKey;
    // Entry indexes are 32 bits wide, so doubling stops before they could overflow. After a
    // failure the old record stays in use.
    if (entries > UINT32_MAX / 2 || !grown->Create(port_, recordKey, 2 * entries * sizeof(uint64_t)))
        return false;
    // The copy keeps every entry in its place, since the indexes in held_ and freeEntries_ must
    // stay good.
    std::memcpy(grown->GetBuffer(), record_->GetBuffer(), entries * sizeof(uint64_t));
    // The table names the whole copy before the old record goes.
    HolderEntry(size_t(holderIndex_)).store(uint64_t(recordKey) << 32 | uint32_t(getpid()), std::memory_order_release);
    record_ = std::move(grown);
    return true;
}

// Lowers the counts that ended processes left behind. The result is the number of dead holders
// dealt with, not of blocks.
size_t SharedMemoryPool::GiveBackDeadHolders()
{
    if (!holders_.IsMapped())
        return 0;
    Lock lock(*this);
    if (!lock.Held())
        return 0;
    size_t given = 0;
    for (size_t i = 0; i < kMaxHolders; ++i) {
        uint64_t entry = HolderEntry(i).load(std::memory_order_acquire);
        if (!entry || !hasProcessEnded(int(uint32_t(entry))))
            continue;
        GiveBack(uint32_t(entry >> 32));
        // The place is freed only after its record was worked through, and only if it still holds
        // the same entry.
        HolderEntry(i).compare_exchange_strong(entry, 0, std::memory_order_acq_rel);
        ++given;
    }
    return given;
}

void SharedMemoryPool::GiveBack(unsigned int recordKey)
{
    FileMapping record;
    if (!record.Open(port_, recordKey))
        return;
    // The record is a dead process's word: each entry is checked as a message would be.
    size_t const entries = record.GetSize() / sizeof(uint64_t);
    for (size_t i = 0; i < entries; ++i) {
        uint64_t const id = wordOf(record, i).load(std::memory_order_acquire);
        unsigned int const key = unsigned(id >> 32);
        unsigned int const offset = unsigned(id);
        if (!id || !IsListed(key))
            continue;
        FileMapping* segment = FindSegment(key);
        if (!segment || !IsAllocatedBlock(segment->GetBuffer(), segment->GetSize(), offset, 0))
            continue;
        std::atomic_ref<int32_t> count(*reinterpret_cast<int32_t*>(static_cast<char*>(segment->GetBuffer()) + offset));
        int32_t seen = count.load();
        // Lowers the count by one but never below 0. After the loop, seen is the count before the
        // step: 3 means two holders remain, 1 means this was the last, 0 that nothing was taken
        // off.
        while (seen > 0 && !count.compare_exchange_weak(seen, seen - 1)) {
        }
        if (seen != 1)
            continue;
        // The form that takes a buffer is used because the header lock is already held here; the
        // one that takes a key would wait for it in vain.
        Deallocate(segment->GetBuffer(), offset, false);
        if (GetUsedBytes(segment->GetBuffer()) == 0)
            Forget(key);
    }
    // Removes the record's name, as the process that owned it can no longer do so.
    record.Unlink();
}

// Frees a block whose count has reached 0. Listing and block are checked anew under the lock, and
// a segment left without used bytes is dropped at once.
void SharedMemoryPool::Deallocate(unsigned int key, unsigned int offset)
{
    Lock lock(*this);
    if (!lock.Held() || !IsListed(key))
        return;
    FileMapping* segment = FindSegment(key);
    if (!segment || !IsAllocatedBlock(segment->GetBuffer(), segment->GetSize(), offset, 0))
        return;
    Deallocate(segment->GetBuffer(), offset, false);
    if (GetUsedBytes(segment->GetBuffer()) == 0)
        Forget(key);
}

// Needs the header lock. Destroys this object's mapping, so pointers from FindSegment for this key
// are dead afterwards.
void SharedMemoryPool::Forget(unsigned int key)
{
    segments_.erase(key);
    uint32_t* slots = Slots();
    size_t count = GetSlotCount();
    for (size_t i = 0; i < count && slots[i] != kFreeSlot; ++i)
        if (slots[i] == key)
            slots[i] = kRemovedSlot;
}

// Drops this object's mappings of segments with no block in use, to which no held block can point.
// The slots stay as they are, and FindSegment maps a segment again when it is needed.
void SharedMemoryPool::Clean()
{
    Lock lock(*this);
    if (!lock.Held())
        return;
    for (auto it = segments_.begin(); it != segments_.end();) {
        if (GetUsedBytes(it->second->GetBuffer()) == 0)
            it = segments_.erase(it);
        else
            ++it;
    }
}

// Without the lock, stats is left untouched.
void SharedMemoryPool::GetStats(SharedMemoryPoolStats& stats)
{
    Lock lock(*this);
    if (!lock.Held())
        return;
    uint64_t used = 0;
    bool allFree = true;
    uint32_t* slots = Slots();
    size_t count = GetSlotCount();
    for (size_t i = 0; i < count && slots[i] != kFreeSlot; ++i) {
        if (slots[i] == kRemovedSlot)
            continue;
        if (FileMapping* segment = FindSegment(slots[i])) {
            uint64_t bytes = GetUsedBytes(segment->GetBuffer());
            used += bytes;
            allFree = allFree && bytes == 0;
        }
    }
    stats.SetTotalUsedBytes(used);
    stats.SetIsAllMemoryDeallocated(allFree);
    // Counts the segments this object has mapped, including those the loop above just opened,
    // whereas the bytes come from the listed segments.
    stats.SetSegmentsCount(segments_.size());
}

bool SharedMemoryPool::Check(bool takeLock)
{
    // A caller that already holds the header lock passes false, as a second take would only time
    // out.
    std::unique_ptr<Lock> lock;
    if (takeLock) {
        lock = std::make_unique<Lock>(*this);
        if (!lock->Held())
            return false;
    }
    uint32_t* slots = Slots();
    size_t count = GetSlotCount();
    for (size_t i = 0; i < count && slots[i] != kFreeSlot; ++i) {
        if (slots[i] == kRemovedSlot)
            continue;
        FileMapping* segment = FindSegment(slots[i]);
        if (!segment || !Check(segment->GetBuffer()))
            return false;
    }
    return true;
}

// A quick look at the counters and at the head of each of the 768 lists. The lists are not
// followed further.
bool SharedMemoryPool::Check(void const* buffer)
{
    if (!buffer)
        return false;
    Segment segment(const_cast<void*>(buffer));
    uint64_t limit = segmentSize_;
    if (segment.Peak() > limit || segment.Used() > segment.Peak())
        return false;
    // Offset 0 passes too, since it stands for an empty list or a missing link.
    auto inside = [&](uint32_t offset) { return offset % 8 == 0 && offset < limit; };
    for (uint32_t f = 0; f < kRows; ++f) {
        for (uint32_t s = 0; s < kColumns; ++s) {
            uint32_t head = segment.Head(f, s);
            if (!inside(head) || (head && head < kPeakOffset))
                return false;
            if (!head || head + 16 > limit)
                continue;
            if (segment.SizeWord(head) & kFree) {
                if (!inside(segment.PrevLink(head)) || !inside(segment.NextLink(head)))
                    return false;
            } else if (segment.PrevLink(head) || segment.NextLink(head)) {
                return false;
            }
        }
    }
    return true;
}

uint64_t SharedMemoryPool::GetUsedBytes(void const* segment)
{
    return segment ? Segment(const_cast<void*>(segment)).Used() : 0;
}

uint64_t SharedMemoryPool::GetPeakBytes(void const* segment)
{
    return segment ? Segment(const_cast<void*>(segment)).Peak() : 0;
}

// The null test is needed here because GetUsedBytes answers 0 for null, which would read as all
// free.
bool SharedMemoryPool::AllMemoryDeallocated(void const* segment) { return segment && GetUsedBytes(segment) == 0; }

void SharedMemoryPool::InitAllocator(void* buffer, size_t length)
{
    // Below kMinSegment the first block's size would wrap around.
    if (!buffer || reinterpret_cast<uintptr_t>(buffer) % 4 || length < kMinSegment)
        return;
    length = std::min<size_t>(length, kMaxSegmentSize);
    std::memset(buffer, 0, kControlEnd);
    Segment segment(buffer);
    // The length is cut down to a multiple of 8, which keeps every block size one as well.
    uint32_t area = uint32_t(length & ~size_t(7)) - uint32_t(kMinSegment);
    segment.PrevBlock(kFirstBlock) = 0;
    segment.SizeWord(kFirstBlock) = area;
    uint32_t end = kFirstBlock + kBlockHeader + area;
    // The end header has size 0 and is never marked free, so merging stops there. It must be in
    // place before Deallocate, which reads the block that follows.
    segment.SizeWord(end) = kPrevFree;
    segment.PrevBlock(end) = kFirstBlock;
    // Puts the whole area into the free lists as if it were being freed. The initial flag keeps
    // the used counter, still 0, from going below zero.
    Deallocate(buffer, kFirstBlock + kBlockHeader, true);
    segment.Used() = 0;
    segment.Peak() = 0;
}

void* SharedMemoryPool::Allocate(void* buffer, size_t size)
{
    if (!buffer || size > kMaxSegmentSize)
        return nullptr;
    Segment segment(buffer);
    uint32_t n = std::max<uint32_t>(8, uint32_t((size + 7) & ~size_t(7)));
    // Rounds up to the next class step, so that any block in the class found is large enough. A
    // request of 1000 becomes 1008 and looks in row 3, column 31; without the rounding, column 30
    // could offer a block of only 992.
    if (n >= 128) {
        uint32_t mask = (1u << (highestBit(n) - 5)) - 1;
        n = (n + mask) & ~mask;
    }
    uint32_t f, s;
    classOf(n, f, s);
    if (f >= kRows)
        return nullptr;
    // Keeps the columns from s up. If the row has none, the lowest row above with a free block is
    // taken, where every block is larger. The lowest set bit then gives the smallest class that
    // fits.
    uint32_t columns = segment.SecondLevel(f) & (~0u << s);
    if (!columns) {
        uint32_t rows = f + 1 < 32 ? segment.FirstLevel() & (~0u << (f + 1)) : 0;
        if (!rows)
            return nullptr;
        f = uint32_t(lowestBit(rows));
        if (f >= kRows || !(columns = segment.SecondLevel(f)))
            return nullptr;
    }
    s = uint32_t(lowestBit(columns));
    uint32_t b = segment.Head(f, s);
    // While bitmaps and lists agree this does not happen; it keeps a damaged segment from giving
    // out too small a block.
    if (!b || segment.Size(b) < n)
        return nullptr;
    segment.Remove(b);
    uint32_t z = segment.Size(b);
    uint32_t r = z - n;
    // A rest needs 8 bytes of header and 8 for its list links, so anything below 16 stays with the
    // block. That is why the size found can exceed the size asked for.
    if (r < 16) {
        segment.SizeWord(b) &= ~kFree;
        segment.SizeWord(segment.Next(b)) &= ~kPrevFree;
    } else {
        uint32_t next = segment.Next(b);
        uint32_t rest = b + kBlockHeader + n;
        // With 4096 bytes free and 1008 needed, r is 3088 and the rest becomes a free block of
        // 3080. The block above keeps its kPrevFree flag, as its predecessor is still free, but
        // must point to the rest.
        segment.SizeWord(rest) = (r - kBlockHeader) | kFree;
        segment.PrevBlock(next) = rest;
        segment.Insert(rest);
        segment.SizeWord(b) = n | (segment.SizeWord(b) & kPrevFree);
    }
    // Headers count as used, so the counter is back at 0 exactly when each block has been freed.
    segment.Used() += segment.Size(b) + kBlockHeader;
    segment.Peak() = std::max(segment.Peak(), segment.Used());
    return static_cast<char*>(buffer) + b + kBlockHeader;
}

// Marks a block free and merges it with free neighbours on both sides, so no two free blocks lie
// next to each other. It checks nothing about the offset; callers with an offset from outside ask
// IsAllocatedBlock first.
void SharedMemoryPool::Deallocate(void* buffer, uint32_t dataOffset, bool initial)
{
    if (!buffer || dataOffset == 0)
        return;
    Segment segment(buffer);
    uint32_t b = dataOffset - kBlockHeader;
    segment.SizeWord(b) |= kFree;
    segment.PrevLink(b) = 0;
    segment.NextLink(b) = 0;
    // Taken off before merging, while the size is still the block's own.
    if (!initial)
        segment.Used() -= segment.Size(b) + kBlockHeader;
    uint32_t next = segment.Next(b);
    if (segment.SizeWord(next) & kFree) {
        // The neighbour leaves its list while its size still tells which one. The merged size also
        // gains its header: 64 and 32 give 104. Sizes are multiples of 8, so adding them leaves
        // the flags alone.
        segment.Remove(next);
        segment.SizeWord(b) += segment.Size(next) + kBlockHeader;
    }
    if (segment.SizeWord(b) & kPrevFree) {
        // PrevBlock means something only while kPrevFree is set, so the flag is asked first.
        uint32_t prev = segment.PrevBlock(b);
        segment.Remove(prev);
        segment.SizeWord(prev) += segment.Size(b) + kBlockHeader;
        b = prev;
    }
    segment.Insert(b);
    next = segment.Next(b);
    // The block above must learn of its free predecessor, or its own release would not merge with
    // it.
    segment.SizeWord(next) |= kPrevFree;
    segment.PrevBlock(next) = b;
}

// Tells whether an offset from another process can be used as a block in use. The sums are done in
// 64 bits so that a large offset cannot wrap around.
bool SharedMemoryPool::IsAllocatedBlock(void const* buffer, size_t length, uint32_t dataOffset, uint64_t dataSize)
{
    if (!buffer || dataOffset % 8 || dataOffset < kFirstBlock + kBlockHeader)
        return false;
    // The block's header, its data and the block after it lie inside the segment.
    if (uint64_t(dataOffset) + kBlockHeader > length)
        return false;
    Segment segment(const_cast<void*>(buffer));
    uint32_t b = dataOffset - kBlockHeader;
    uint32_t word = segment.SizeWord(b);
    uint64_t size = word & ~kFlags;
    // The header that ends the segment has size 0 and is refused here.
    if (word & kFree || size < 8 || size < dataSize)
        return false;
    return uint64_t(dataOffset) + size + kBlockHeader <= length;
}

// Checks nothing: the caller must hold the block, as SharedMemPtr does.
uint32_t SharedMemoryPool::BlockSize(void const* buffer, uint32_t dataOffset)
{
    return Segment(const_cast<void*>(buffer)).Size(dataOffset - kBlockHeader);
}

// SharedMemPtr

SharedMemPtr::SharedMemPtr(SharedMemoryPool* pool, size_t dataSize) : size_(dataSize)
{
    // Keeps dataSize + kPrefix from wrapping around to a small number, which would give a block
    // far smaller than size_ says.
    if (!pool || dataSize > SIZE_MAX - kPrefix)
        return;
    size_t total = dataSize + kPrefix;
    // Data too large for any segment gets a mapping of its own, marked by kPrivateOffset in place
    // of a block offset.
    if (pool->GetMaxBlockSize() < total) {
        mapping_ = std::make_unique<FileMapping>();
        key_ = FileMapping::kAnyKey;
        block_ = static_cast<char*>(mapping_->Create(pool->GetPort(), key_, total));
        offset_ = kPrivateOffset;
        if (!block_) {
            mapping_.reset();
            return;
        }
    } else {
        block_ = pool->HoldNew(key_, offset_, total);
        if (!block_)
            return;
        // The handle keeps the pool alive, since its destructor has to give the block back there.
        pool->AddRef();
        pool_ = pool;
        return;
    }
    // Reached only with a mapping of its own; HoldNew has already set the count of a pool block.
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(block_)).store(1);
}

SharedMemPtr::SharedMemPtr(SharedMemoryPool* pool, unsigned int key, unsigned int offset, uint64_t dataSize)
    : key_(key), offset_(offset), size_(dataSize)
{
    if (!pool || dataSize > SIZE_MAX - kPrefix)
        return;
    if (offset == kPrivateOffset) {
        mapping_ = std::make_unique<FileMapping>();
        block_ = static_cast<char*>(mapping_->Open(pool->GetPort(), key));
        // The named size must lie inside what was mapped.
        if (!block_ || mapping_->GetSize() < dataSize + kPrefix) {
            block_ = nullptr;
            mapping_.reset();
        }
        return;
    }
    block_ = pool->Hold(key, offset);
    if (!block_)
        return;
    pool->AddRef();
    pool_ = pool;
    // Checked once the block is held: it cannot be freed and reused under us.
    if (SharedMemoryPool::BlockSize(block_ - offset, offset) < dataSize + kPrefix) {
        // block_ - offset above is the segment's base. After this drop block_ is null but pool_
        // stays set, so the destructor releases the pool without dropping the block a second time.
        pool_->Drop(key_, offset_);
        block_ = nullptr;
    }
}

SharedMemPtr::~SharedMemPtr()
{
    if (mapping_) {
        mapping_.reset();
        return;
    }
    if (!pool_)
        return;
    // The drop must come before Release, which may delete the pool.
    if (block_)
        pool_->Drop(key_, offset_);
    pool_->Release();
}

int32_t SharedMemPtr::GetReferenceCount() const
{
    return block_ ? std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(block_)).load() : 0;
}

// Writes size, key and offset, 16 bytes, or only the 8-byte kNoPointer mark for null. No reference
// travels along, so the sender must hold the block until the receiver has opened it.
Result SharedMemPtr::write(BinaryWriter& writer, SharedMemPtr const* pointer)
{
    if (!pointer)
        return succeeded(writer.WriteUint64(kNoPointer)) ? S_OK : E_OUTOFMEMORY;
    if (failed(writer.WriteUint64(pointer->size_)) || failed(writer.WriteUint32(pointer->key_)) ||
        failed(writer.WriteUint32(pointer->offset_)))
        return E_FAIL;
    return S_OK;
}

Result SharedMemPtr::read(SharedMemoryPool* pool, BinaryReader& reader, std::unique_ptr<SharedMemPtr>& out)
{
    out.reset();
    uint64_t size = 0;
    Result rc = reader.ReadUint64(size);
    if (failed(rc))
        return rc;
    // A null pointer was sent: the call succeeds and out stays empty, so callers must allow for
    // S_OK without a pointer.
    if (size == kNoPointer)
        return S_OK;
    uint32_t key = 0;
    uint32_t offset = 0;
    if (failed(reader.ReadUint32(key)) || failed(reader.ReadUint32(offset)) || key == 0 || !pool)
        return E_FAIL;
    auto pointer = std::make_unique<SharedMemPtr>(pool, key, offset, size);
    // A handle that could not be opened is destroyed here, which also gives back its reference on
    // the pool.
    if (!pointer->GetData())
        return E_FAIL;
    out = std::move(pointer);
    return S_OK;
}

} // namespace ZOK
