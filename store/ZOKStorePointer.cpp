/*
 * Keeps a store value's bytes behind a small header with its times, a deletion mark and a sequence
 * counter, in a shared pool block or, without a pool, on the heap. The header lies in the block
 * itself, so whoever adopts the same block sees the same times. Time changes are bracketed by
 * BeginUpdate and EndUpdate, and ReadStamp retries when it meets one. One pair of codecs passes a
 * reference to the block, the other the bytes themselves.
 */
#include "ZOKStorePointer.h"

#include <thread>

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKLiveCount.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreImpl.h"

#include <cstring>
#include <new>

namespace ZOK {

namespace {

LiveCount liveValues;

// Readers retry while a writer is inside an update; one that stopped inside (its process
// died) is given up on after this many looks, and the fields are taken as they are.
constexpr int kSequenceTries = 1 << 20;
// Past this many tries the writer is more likely off its core than slow: yield to it.
constexpr int kSequenceSpins = 1 << 10;

template <class T>
std::atomic_ref<T> field(char* header, size_t offset)
{
    return std::atomic_ref<T>(*reinterpret_cast<T*>(header + offset));
}

void releaseOwner(char const* owner) { reinterpret_cast<StorePointer*>(const_cast<char*>(owner))->Release(); }

} // namespace

StorePointer::StorePointer(size_t length, void const* data, bool deleted, StoreImpl const* store)
    : length_(length), counted_(liveValues.Enter())
{
    // The sum below, or the block's prefix on top of it, would wrap around. The value is left
    // without data, which callers must test before using the header.
    if (length > SIZE_MAX - kHeaderSize - SharedMemPtr::kPrefix)
        return;
    size_t size = length + kHeaderSize;
    if (SharedMemoryPool* pool = store ? store->GetSharedMemoryPool() : nullptr) {
        shared_ = std::make_unique<SharedMemPtr>(pool, size);
        header_ = static_cast<char*>(shared_->GetData());
    } else {
        heap_ = allocateArrayChar(size);
        header_ = heap_;
    }
    if (!header_)
        return;
    if (length && data)
        std::memcpy(header_ + kHeaderSize, data, length);
    // Has to come before SetInvalid, whose update adds one twice: from 0 the counter goes to 1 and
    // then to 2. From an odd leftover a finished update would look unfinished.
    field<uint32_t>(header_, kSequenceOffset).store(0, std::memory_order_relaxed);
    SetInvalid();
    SetDeleted(deleted);
}

// The block already holds a header, so nothing is initialised. It must be at least kHeaderSize
// long, or length_ would wrap; read checks that first.
StorePointer::StorePointer(std::unique_ptr<SharedMemPtr> adopted)
    : shared_(std::move(adopted)), counted_(liveValues.Enter())
{
    header_ = shared_ ? static_cast<char*>(shared_->GetData()) : nullptr;
    if (header_)
        length_ = shared_->GetSize() - kHeaderSize;
}

StorePointer::~StorePointer()
{
    shared_.reset();
    if (heap_)
        deallocateArrayChar(heap_);
    liveValues.Leave(counted_);
}

int64_t StorePointer::GetLiveCount() { return liveValues.Get(); }

// Makes the counter odd, which marks an update in progress. The load and the store are separate
// steps, so writers of one value must not overlap: a lost increment would leave the parity wrong.
void StorePointer::BeginUpdate()
{
    auto sequence = field<uint32_t>(header_, kSequenceOffset);
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void StorePointer::EndUpdate()
{
    auto sequence = field<uint32_t>(header_, kSequenceOffset);
    // Even again; the release order makes the new fields visible to a reader that sees this count.
    sequence.store(sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The field stores release and the reader's loads acquire: a reader that sees a new field
// then sees the odd sequence the update began with (no fences, which ThreadSanitizer
// cannot follow).
void StorePointer::WriteStamp(size_t offset, TimestampValue const& value)
{
    field<uint64_t>(header_, offset).store(value.Time(), std::memory_order_release);
    field<uint32_t>(header_, offset + 8).store(value.GetExtendedTime(), std::memory_order_release);
}

TimestampValue StorePointer::ReadStamp(size_t offset) const
{
    auto sequence = field<uint32_t>(header_, kSequenceOffset);
    uint64_t time = 0;
    uint32_t extended = 0;
    for (int i = 0; i < kSequenceTries; ++i) {
        if (i >= kSequenceSpins)
            std::this_thread::yield();
        uint32_t before = sequence.load(std::memory_order_acquire);
        time = field<uint64_t>(header_, offset).load(std::memory_order_acquire);
        extended = field<uint32_t>(header_, offset + 8).load(std::memory_order_acquire);
        // Accepted only if the count was even and has not moved: a reader that saw 4 and now finds
        // 5 may hold parts of two stamps, and looks again.
        if (!(before & 1) && sequence.load(std::memory_order_relaxed) == before)
            break;
    }
    return TimestampValue::FromParts(time, extended);
}

void StorePointer::SetInvalid()
{
    BeginUpdate();
    WriteStamp(kBeginOffset, TimestampValue());
    WriteStamp(kEndOffset, TimestampValue());
    EndUpdate();
}

void StorePointer::SetDeleted(bool deleted)
{
    // A single byte cannot be read half written, so the mark does without the sequence.
    field<uint8_t>(header_, kDeletedOffset).store(deleted ? 1 : 0, std::memory_order_release);
}

bool StorePointer::IsDeleted() const { return field<uint8_t>(header_, kDeletedOffset).load(std::memory_order_acquire) != 0; }

void StorePointer::SetTimeBegin(TimestampValue const& value)
{
    BeginUpdate();
    WriteStamp(kBeginOffset, value);
    EndUpdate();
}

void StorePointer::SetTimeEnd(TimestampValue const& value)
{
    BeginUpdate();
    WriteStamp(kEndOffset, value);
    EndUpdate();
}

TimestampValue StorePointer::GetTimeBegin() const { return ReadStamp(kBeginOffset); }
TimestampValue StorePointer::GetTimeEnd() const { return ReadStamp(kEndOffset); }

// An end time of 7 makes both stamps 8, with an extended part of 0.
void StorePointer::IncreaseGlobal() { SetGlobal(GetTimeEnd().Time() + 1); }

void StorePointer::SetGlobal(uint64_t time)
{
    BeginUpdate();
    WriteStamp(kEndOffset, TimestampValue(time, 0));
    WriteStamp(kBeginOffset, TimestampValue(time, 0));
    EndUpdate();
}

void StorePointer::ToBinary(Binary& out)
{
    // The view needs a reference of its own, which releaseOwner drops. An empty view is treated as
    // having no owner, so the reference is given back at once.
    AddRef();
    out = makeOwnedView(GetData(), length_, &releaseOwner, this);
    if (!out.GetSize())
        Release();
}

StorePointer* StorePointer::DeletedValue(StoreImpl const* store) { return new (std::nothrow) StorePointer(0, nullptr, true, store); }

StorePointer* StorePointer::GlobalData(StoreImpl const* store)
{
    auto* global = new (std::nothrow) StorePointer(0, nullptr, false, store);
    if (global && global->HasData())
        global->SetGlobal(1);
    return global;
}

StorePointer* StorePointer::CreateFromBinary(Binary const& binary, StoreImpl const* store)
{
    BinarySlice slice(binary);
    return new (std::nothrow) StorePointer(slice.GetSize(), slice.GetData(), false, store);
}

// The times are not carried over: the copy starts with the reset stamps the constructor writes.
StorePointer* StorePointer::Copy(StorePointer const& source, StoreImpl const* store)
{
    if (source.HasData() && source.IsDeleted())
        return DeletedValue(store);
    return new (std::nothrow) StorePointer(source.length_, source.GetData(), false, store);
}

bool StorePointer::HasTheSameFileMapping(StorePointer const& other) const
{
    return shared_ && other.shared_ && *shared_ == *other.shared_;
}

Result StorePointer::write(BinaryWriter& writer, StorePointer const* pointer)
{
    // Only a pool block can be passed by reference, so a heap value goes out as kNoValue, just
    // like null.
    if (!pointer || !pointer->shared_)
        return succeeded(writer.WriteUint64(kNoValue)) ? S_OK : E_OUTOFMEMORY;
    return failed(SharedMemPtr::write(writer, pointer->shared_.get())) ? E_FAIL : S_OK;
}

Result StorePointer::read(BinaryReader& reader, StorePointer*& ptr, StoreImpl const* store)
{
    ptr = nullptr;
    std::unique_ptr<SharedMemPtr> block;
    Result rc = SharedMemPtr::read(store ? store->GetSharedMemoryPool() : nullptr, reader, block);
    if (failed(rc))
        return rc;
    if (!block)
        return S_OK;
    if (block->GetSize() < kHeaderSize)
        return E_FAIL;
    ptr = new (std::nothrow) StorePointer(std::move(block));
    if (!ptr)
        return E_OUTOFMEMORY;
    return S_OK;
}

Result StorePointer::fullWrite(BinaryWriter& writer, StorePointer const* pointer)
{
    // Null, dataless and deleted values share one mark, which fullRead turns into a deleted value,
    // not into null. A live empty value writes length 0 and so stays distinct.
    if (!pointer || !pointer->HasData() || pointer->IsDeleted())
        return succeeded(writer.WriteUint64(kNoValue)) ? S_OK : E_OUTOFMEMORY;
    if (failed(writer.WriteUint64(pointer->length_)))
        return E_FAIL;
    return failed(writer.WriteBytes(pointer->GetData(), pointer->length_)) ? E_OUTOFMEMORY : S_OK;
}

Result StorePointer::fullRead(BinaryReader& reader, StorePointer*& ptr, StoreImpl const* store)
{
    ptr = nullptr;
    int64_t length = 0;
    if (failed(reader.ReadInt64(length)))
        return E_FAIL;
    char const* bytes = nullptr;
    if (length == -1) {
        ptr = DeletedValue(store);
    } else if (length < 0 || uint64_t(length) > reader.GetSize() - reader.Tell()) {
        // Refused before any allocation, as with a length of 100 when 40 bytes are left.
        return E_FAIL;
    } else {
        if (length && failed(reader.ReadBuffer(uint64_t(length), bytes)))
            return E_FAIL;
        ptr = new (std::nothrow) StorePointer(size_t(length), bytes, false, store);
    }
    // With E_OUTOFMEMORY ptr can still point to a value without data, which is then the caller's
    // to release.
    return ptr && ptr->HasData() ? S_OK : E_OUTOFMEMORY;
}

void addRefKeyIndex(KeyIndex& index)
{
    for (auto& [key, value] : index)
        if (value)
            value->AddRef();
}

// The pointers stay in the index, so it must be dropped or overwritten afterwards.
void releaseKeyIndex(KeyIndex& index)
{
    for (auto& [key, value] : index)
        if (value)
            value->Release();
}

// Takes no reference. When the key exists its value stays and the bool is false, so ptr remains
// the caller's to release.
std::pair<KeyIndex::iterator, bool> insertKeyIndex(KeyIndex& index, uint64_t key, StorePointer* ptr)
{
    return index.try_emplace(key, ptr);
}

// Takes over the caller's reference to ptr and gives up that of the value it replaces. This also
// holds for the same pointer: a count of 2, one each, ends at 1.
KeyIndex::iterator insertOrUpdateKeyIndex(KeyIndex& index, uint64_t key, StorePointer* ptr)
{
    auto [it, inserted] = index.try_emplace(key, ptr);
    if (!inserted) {
        if (it->second)
            it->second->Release();
        it->second = ptr;
    }
    return it;
}

} // namespace ZOK
