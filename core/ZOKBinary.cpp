/*
 * Holds byte buffers behind reference-counted records and provides slicing, comparison and Base64
 * over them. A Binary has two forms. Contiguous, data_ and size_ view bytes that the BinaryImpl in
 * owner_ keeps alive; sliced, data_ is null, size_ is not zero and owner_ is a vector of
 * contiguous Binaries. The pair data_ and size_ tells what owner_ points to, so the three must
 * change together. Records travel between threads: they come from a per-thread free list and go
 * back to the list of whichever thread frees them, with a locked store evening out the surplus.
 */
#include "ZOKBinary.h"

#include "ZOKThreadLocal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ZOK {

char* allocateArrayChar(uint64_t n)
{
    // A block larger than this could not have all its pointer differences represented, so such a
    // size fails like exhausted memory: with null, not an exception.
    if (n > static_cast<uint64_t>(PTRDIFF_MAX))
        return nullptr;
    return new (std::nothrow) char[n];
}

void deallocateArrayChar(char const* p) { delete[] p; }

// For bytes nobody has to free: they must outlive every Binary that views them.
void noDeallocate(char const*) {}

// ---- BinaryImpl

namespace {

// Every message's payload has a record, made on the sending thread and freed on the
// receiving one: freed one by one, each would cross back through the allocator's shared
// lists under its lock. Each thread keeps the records it frees and hands the surplus to
// a shared store in runs, from which an allocating thread takes a run at a time. Records
// made with their bytes do the same, one store per size class.
struct FreeRecord {
    // The link lies in the first bytes of the freed block itself, so a BinaryImpl must be
    // destroyed before its block joins a list.
    FreeRecord* next;
};

constexpr size_t kRecordRun = 64;
// Runs of large blocks hold about this many bytes (one block at the least).
constexpr size_t kRunBytes = size_t(128) << 10;
// Runs a store keeps at most; beyond, they go back to the allocator. The classes with
// bytes keep fewer, at most about kStoredBytes each.
constexpr size_t kStoredRuns = 256;
constexpr size_t kStoredBytes = size_t(4) << 20;

// Class 0 is the plain record; class k of 1 to kFirstLarge - 1 a block of 32 << k bytes
// (64 B to 2 KiB) holding a record and its bytes, and from kFirstLarge on one that holds
// a record and 32 << k bytes (4 KiB to 128 KiB: payloads are often powers of two). Large
// payloads freed to the allocator one by one come back as fresh pages: it gives the top
// of its heap back to the system and every page is faulted in again. Larger payloads
// get their block from the allocator.
constexpr size_t kFirstLarge = 7;
// The largest class is 12, for 32 << 12 = 131072 bytes beside the record.
constexpr size_t kClasses = 13;
// Shares the kind_ byte with the class numbers, so it must stay outside 0 to kClasses - 1.
constexpr uint8_t kUnpooled = 0xff;
// The bytes of a record made with them start here, aligned as new[] aligns.
constexpr size_t kBytesOffset = (sizeof(BinaryImpl) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

// Sizes must rise with k, because classFor takes the first class that fits. Class 6 is 2048 bytes
// with the record included, class 7 is 4096 plus kBytesOffset, so a payload of exactly 4096 bytes
// fills class 7 instead of spilling into class 8.
constexpr size_t classBytes(size_t k)
{
    return k == 0 ? sizeof(BinaryImpl) : k < kFirstLarge ? size_t(32) << k : (size_t(32) << k) + kBytesOffset;
}
// The records a thread keeps for reuse and hands on at a time.
constexpr size_t runOf(size_t k)
{
    return k < kFirstLarge ? kRecordRun : std::clamp(kRunBytes / classBytes(k), size_t(1), kRecordRun);
}

// total counts the record as well as the bytes: 64 gives class 1, 65 gives class 2. Class 0 is
// never chosen, as it has no room for bytes.
uint8_t classFor(size_t total)
{
    for (size_t k = 1; k < kClasses; ++k)
        if (total <= classBytes(k))
            return uint8_t(k);
    return kUnpooled;
}

void freeRun(FreeRecord* run)
{
    while (run) {
        // The link is inside the block about to be deleted, so it has to be read first.
        FreeRecord* next = run->next;
        ::operator delete(run);
        run = next;
    }
}

class RecordStore {
public:
    FreeRecord* Take()
    {
        std::lock_guard lock(mutex_);
        if (runs_.empty())
            return nullptr;
        // The run given last is taken first, which also makes the removal from the vector cheap.
        FreeRecord* run = runs_.back();
        runs_.pop_back();
        return run;
    }
    void Give(FreeRecord* run, size_t most)
    {
        {
            std::lock_guard lock(mutex_);
            if (runs_.size() < most) {
                runs_.push_back(run);
                return;
            }
        }
        // Reached only when the store is full. The lock is already given back here, so other
        // threads do not wait while up to 64 blocks are deleted.
        freeRun(run);
    }

private:
    std::mutex mutex_;
    std::vector<FreeRecord*> runs_;
};

// Never destroyed: threads may free records while the process ends.
RecordStore& recordStore(size_t k)
{
    static RecordStore* stores = new RecordStore[kClasses];
    return stores[k];
}

// Class 6 has runs of 64 blocks of 2048 bytes, 128 KiB each, so 4 MiB allows 32 runs. Class 1
// would come to 1024 runs and is cut to 256.
size_t storedRuns(size_t k)
{
    return k == 0 ? kStoredRuns : std::clamp(kStoredBytes / (runOf(k) * classBytes(k)), size_t(4), kStoredRuns);
}

// Plain members, so that the thread-local needs no guard: free serves allocations, spill
// fills up to a run for the store.
struct ClassCache {
    FreeRecord* free = nullptr;
    size_t freeCount = 0;
    FreeRecord* spill = nullptr;
    size_t spillCount = 0;
};

// Free deletes what the thread still holds, partial runs included, and resets each cache, so that
// calling it again finds empty lists.
struct RecordClasses {
    ClassCache classes[kClasses];
    void Free()
    {
        for (ClassCache& c : classes) {
            freeRun(c.free);
            freeRun(c.spill);
            c = ClassCache();
        }
    }
};
using RecordCache = ThreadCache<RecordClasses>;

thread_local RecordCache recordCache;

// Under the address sanitizer every record goes through the allocator, so that a use
// after its release is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooledRecords = false;
#else
// Switching between the two ways is possible because every block, pooled or not, was first
// obtained from ::operator new and can therefore end in ::operator delete.
constexpr bool kPooledRecords = true;
#endif

// A block of class k; null only when memory is exhausted and throwing is not asked for.
void* takeRecord(size_t k, bool throwing)
{
    size_t const bytes = classBytes(k);
    auto fromAllocator = [&] { return throwing ? ::operator new(bytes) : ::operator new(bytes, std::nothrow); };
    RecordCache& cache = threadLocal(recordCache);
    // Once gone is set, the lists must not be touched any more; allocations and releases then
    // bypass them.
    if (!kPooledRecords || cache.gone)
        return fromAllocator();
    ClassCache& c = cache.classes[k];
    if (!c.free) {
        // The thread's own partial run is used up before the store's lock is taken. The counts are
        // swapped along with the lists, leaving spill empty with a count of 0. No registration is
        // needed here: a filled spill means giveRecord has done it.
        if (c.spill) {
            std::swap(c.free, c.spill);
            std::swap(c.freeCount, c.spillCount);
        } else if (FreeRecord* run = recordStore(k).Take()) {
            // The cache has to be registered before it holds its first record. A thread served by
            // the allocator alone holds none and stays unregistered.
            if (!cache.registered)
                registerThreadCache(cache);
            c.free = run;
            // The count is set without walking the list: giveRecord hands over a run only when it
            // holds exactly runOf(k) records, and that rule must hold for every run in the store.
            c.freeCount = runOf(k);
        } else {
            return fromAllocator();
        }
    }
    FreeRecord* record = c.free;
    c.free = record->next;
    --c.freeCount;
    return record;
}

// The block must be of class k and its object already destroyed. With runs of 64, the first 64
// records freed go to free and the next 64 to spill; the last of those completes a run, which goes
// to the store. A thread thus keeps at most 64 + 63 records of a class. For class 12, where a run
// is one block, the second block freed goes straight to the store.
void giveRecord(void* p, size_t k)
{
    RecordCache& cache = threadLocal(recordCache);
    if (!kPooledRecords || cache.gone) {
        ::operator delete(p);
        return;
    }
    if (!cache.registered)
        registerThreadCache(cache);
    ClassCache& c = cache.classes[k];
    auto* record = static_cast<FreeRecord*>(p);
    size_t const run = runOf(k);
    // Filling free first keeps recently freed blocks, whose memory is likely still in the
    // processor's cache, next in line for allocation.
    if (c.freeCount < run) {
        record->next = c.free;
        c.free = record;
        ++c.freeCount;
        return;
    }
    record->next = c.spill;
    c.spill = record;
    if (++c.spillCount == run) {
        FreeRecord* full = c.spill;
        c.spill = nullptr;
        c.spillCount = 0;
        recordStore(k).Give(full, storedRuns(k));
    }
}

} // namespace

void* BinaryImpl::operator new(size_t size)
{
    // Class 0 blocks have exactly the size of a BinaryImpl, so a request for any other size cannot
    // be served from the pool.
    if (size != sizeof(BinaryImpl))
        return ::operator new(size);
    return takeRecord(0, true);
}

// As a destroying delete it runs before the destructor, which is what lets it still read kind_.
// The value is copied first because the record's members are gone once the destructor has run, and
// the block's way back depends on it.
void BinaryImpl::operator delete(BinaryImpl* p, std::destroying_delete_t)
{
    uint8_t const kind = p->kind_;
    p->~BinaryImpl();
    if (kind == kUnpooled)
        ::operator delete(p);
    else
        giveRecord(p, kind);
}

// The non-destroying form that a new-expression needs to pair with operator new should a
// constructor throw.
void BinaryImpl::operator delete(void* p) { giveRecord(p, kPlain); }

// One block holds the record and, from kBytesOffset on, its n bytes, which are left uninitialized.
// The deallocator is null because the bytes go away with the block. Returns null when n is too
// large or memory is exhausted; otherwise the caller owns the single reference.
BinaryImpl* BinaryImpl::WithBytes(uint64_t n, bool isBinary)
{
    // Checked by subtraction, so that adding kBytesOffset below cannot overflow.
    if (n > uint64_t(PTRDIFF_MAX) - kBytesOffset)
        return nullptr;
    size_t const total = kBytesOffset + size_t(n);
    uint8_t const kind = classFor(total);
    void* block = kind == kUnpooled ? ::operator new(total, std::nothrow) : takeRecord(kind, false);
    if (!block)
        return nullptr;
    auto* impl = ::new (block) BinaryImpl(static_cast<char*>(block) + kBytesOffset, 0, nullptr, isBinary);
    // The constructor knows nothing of the class. Without this the block would go back as if it
    // held no bytes, into the wrong list.
    impl->kind_ = kind;
    return impl;
}

// Reverses OwnBytes by stepping back over the record. body must be the very first byte of a block
// from WithBytes; a pointer further in, or one from new[], would give a record that does not
// exist.
BinaryImpl* BinaryImpl::OfBody(char const* body)
{
    return body ? reinterpret_cast<BinaryImpl*>(const_cast<char*>(body) - kBytesOffset) : nullptr;
}

// The caller holds the record's one reference through the bare pointer and gives it up with
// freeBody. A size of 0 yields null, as does failure, and freeBody accepts null.
char* allocateBody(uint64_t n)
{
    BinaryImpl* impl = n ? BinaryImpl::WithBytes(n, true) : nullptr;
    return impl ? impl->OwnBytes() : nullptr;
}

void freeBody(char const* body)
{
    if (BinaryImpl* impl = BinaryImpl::OfBody(body))
        impl->Release();
}

// Null means that the bytes lie elsewhere, which isShallowCopiable uses as a test.
char* BinaryImpl::OwnBytes() const
{
    if (kind_ == kPlain)
        return nullptr;
    return const_cast<char*>(reinterpret_cast<char const*>(this)) + kBytesOffset;
}

BinaryImpl::BinaryImpl(char const* data_, uint64_t receptionSize_, Deallocator deallocator_, bool isBinary_) noexcept
    : refCount(1), isBinary(isBinary_), deallocator(deallocator_), data(data_), receptionSize(receptionSize_)
{
}

BinaryImpl::~BinaryImpl()
{
    if (deallocator)
        deallocator(data);
}

// ---- Binary: construction

Binary::Binary(char const* data, uint64_t size, Deallocator deallocator)
{
    // Nothing is taken over in this case: the deallocator is neither kept nor called, and the
    // block remains the caller's.
    if (!data || !size)
        return;
    owner_ = new BinaryImpl(data, 0, deallocator, true);
    data_ = data;
    size_ = size;
}

// *bytes is where the caller writes the content. It is null exactly when the returned Binary is
// empty, be it for size 0 or for want of memory.
Binary Binary::Make(uint64_t size, char** bytes, bool isBinary)
{
    *bytes = nullptr;
    BinaryImpl* impl = size ? BinaryImpl::WithBytes(size, isBinary) : nullptr;
    if (!impl)
        return Binary();
    *bytes = impl->OwnBytes();
    return Binary(impl, size);
}

Binary::Binary(BinaryImpl* impl, uint64_t size) noexcept
{
    if (!impl)
        return;
    // Takes over the caller's reference; the count is not raised.
    owner_ = impl;
    data_ = impl->data;
    size_ = size;
    if (!data_)
        size_ = 0; // no block: nothing to view (and never mistaken for the sliced form)
}

// Joins parts without copying bytes and keeps two rules that other code relies on: a sliced Binary
// has at least two slices, and each slice is contiguous and not empty. One level of flattening is
// enough, since the inner vectors already obey them.
Binary::Binary(std::vector<Binary>&& parts)
{
    uint64_t total = 0;
    uint64_t nbSlices = 0;
    bool anyEmpty = false;
    for (Binary const& part : parts) {
        total += part.size_;
        uint64_t n = getNbSlices(part);
        nbSlices += n;
        anyEmpty |= n == 0;
    }
    if (nbSlices == 0)
        return;
    // A single slice stays contiguous, so that its bytes remain reachable through data_.
    if (nbSlices == 1) {
        for (Binary& part : parts)
            if (part.size_) {
                MoveFrom(part);
                return;
            }
        return;
    }
    std::vector<Binary>* slices;
    // The vector is reused only if each part is exactly one slice. Equal counts alone do not prove
    // that: a part of two slices beside an empty one gives 2 slices for 2 parts, and still needs
    // flattening.
    if (nbSlices == parts.size() && !anyEmpty) {
        slices = new std::vector<Binary>(std::move(parts));
    } else {
        slices = new std::vector<Binary>();
        slices->reserve(nbSlices);
        for (Binary& part : parts) {
            if (std::vector<Binary>* inner = part.Slices()) {
                for (Binary& s : *inner)
                    slices->push_back(std::move(s));
            } else if (part.size_) {
                slices->push_back(std::move(part));
            }
        }
    }
    data_ = nullptr;
    size_ = total;
    owner_ = slices;
}

Binary createSlicedBinary(std::vector<Binary>&& parts) { return Binary(std::move(parts)); }

Binary::Binary(BinarySlice const& slice) : Binary(slice.binary_) {}
Binary::Binary(BinarySlice&& slice) noexcept : Binary(std::move(slice.binary_)) {}
Binary& Binary::operator=(BinarySlice const& slice) { return *this = slice.binary_; }
Binary& Binary::operator=(BinarySlice&& slice) noexcept { return *this = std::move(slice.binary_); }

Binary& Binary::operator=(Binary const& other)
{
    if (this != &other) {
        // other may live inside our own slice vector.
        Binary copy(other);
        Release();
        MoveFrom(copy);
    }
    return *this;
}

// ReleaseSlices deletes the vector without counting users, so each sliced handle needs a vector of
// its own.
void Binary::CopySlices(Binary const& other) { owner_ = new std::vector<Binary>(*other.Slices()); }

void Binary::ReleaseSlices() noexcept { delete Slices(); }

// Neighbouring items on the same record are released with one call: records A, A, B, A give counts
// of 2, 1 and 1. Sorting items by record therefore saves the most.
void Binary::ReleaseMany(Binary* const* items, size_t n) noexcept
{
    BinaryImpl* run = nullptr;
    int32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        Binary& item = *items[i];
        BinaryImpl* impl = item.Impl();
        if (!impl) {
            item.Release();
            continue;
        }
        if (impl != run) {
            if (run)
                run->ReleaseHeld(count);
            run = impl;
            count = 0;
        }
        ++count;
        // The handle is cleared by hand because its reference now belongs to count. The record
        // stays alive until ReleaseHeld, so comparing against run remains valid.
        item.data_ = nullptr;
        item.size_ = 0;
        item.owner_ = nullptr;
    }
    if (run)
        run->ReleaseHeld(count);
}

// ---- Binary: access

BinarySliceIterator Binary::begin() const
{
    BinarySliceIterator it;
    if (std::vector<Binary>* slices = Slices()) {
        it.state_ = 0;
        it.position_ = slices->data();
    } else {
        it.state_ = size_ ? 1 : 2;
        // Set in begin and end alike, because operator== compares current_ as well as state_. An
        // empty Binary starts in state 2, which makes begin equal to end.
        it.current_.binary_ = *this;
    }
    return it;
}

BinarySliceIterator Binary::end() const
{
    BinarySliceIterator it;
    if (std::vector<Binary>* slices = Slices()) {
        it.state_ = 0;
        it.position_ = slices->data() + slices->size();
    } else {
        it.state_ = 2;
        it.current_.binary_ = *this;
    }
    return it;
}

Binary Binary::Extract(uint64_t offset, uint64_t length) const
{
    offset = std::min(offset, size_);
    // Compared by subtraction, as offset + length could overflow: with size 10, offset 4 and the
    // largest length, 6 bytes remain.
    if (length > size_ - offset)
        length = size_ - offset;
    std::vector<Binary>* slices = Slices();
    if (!slices) {
        Binary out(*this);
        if (length) {
            out.data_ = data_ + offset;
            out.size_ = length;
        } else {
            // Null data must go with size 0, or the handle would read as sliced. owner_ stays as
            // copied.
            out.data_ = nullptr;
            out.size_ = 0;
        }
        return out;
    }
    if (!length)
        return Binary();
    std::vector<Binary> pieces;
    uint64_t before = 0;
    auto it = slices->begin();
    for (; it != slices->end(); ++it) {
        if (offset < before + it->size_)
            break;
        before += it->size_;
    }
    uint64_t wanted = length;
    // With slices of 3, 4 and 5 bytes, offset 5 and length 6, the search stops at the second slice
    // with before = 3. Its Extract(2, 6) is cut to 2 bytes, and the third gives the 4 still
    // wanted. Only the first piece can start inside a slice.
    for (bool first = true; it != slices->end() && wanted; ++it, first = false) {
        if (first) {
            Binary piece = it->Extract(offset - before, wanted);
            wanted -= piece.size_;
            pieces.push_back(std::move(piece));
        } else if (wanted < it->size_) {
            pieces.push_back(it->Extract(0, wanted));
            wanted = 0;
        } else {
            pieces.push_back(*it);
            wanted -= it->size_;
        }
    }
    return Binary(std::move(pieces));
}

// On a contiguous Binary the reference moves to the result, which spares a count up and down, and
// *this is given up. A sliced one is left as it is and goes through Extract.
Binary Binary::TakeTail(uint64_t offset) &&
{
    if (Slices())
        return Extract(offset, size_ - std::min(offset, size_));
    offset = std::min(offset, size_);
    Binary out;
    out.MoveFrom(*this);
    if (offset == out.size_) {
        out.data_ = nullptr;
        out.size_ = 0;
    } else {
        out.data_ += offset;
        out.size_ -= offset;
    }
    return out;
}

Binary Binary::ExtractAt(char const* p, uint64_t length) const
{
    if (IsSliced())
        return Binary();
    return asSlice_Extract(*this, p, length);
}

// The result shares b's record and views length bytes from p. p must lie within the bytes that
// record keeps alive; this is not checked here.
Binary asSlice_Extract(Binary const& b, char const* p, uint64_t length)
{
    if (b.IsSliced())
        return Binary();
    Binary out(b);
    out.data_ = length ? p : nullptr;
    // Together with the line above, a null p or a zero length clears both fields, so the sliced
    // form cannot arise by accident.
    out.size_ = p ? length : 0;
    return out;
}

// release is called with owner, not with data, when the record dies. The size of 1 only gets past
// the constructor's check for emptiness. If data, size or owner is null or zero the result is
// empty and release is not called.
Binary makeOwnedView(char const* data, uint64_t size, Deallocator release, void const* owner)
{
    if (!data || !size)
        return Binary();
    // The record's block is the owner, never read as bytes; the handle shows the data.
    Binary out(static_cast<char const*>(owner), 1, release);
    if (!out.owner_)
        return Binary();
    out.data_ = data;
    out.size_ = size;
    return out;
}

// ---- Binary: comparison

bool Binary::IsSameBinary(Binary const& other) const
{
    // Tests identity, not content: equal bytes in two different blocks are not the same. This
    // first test separates contiguous handles from sliced or empty ones.
    if ((data_ == nullptr) != (other.data_ == nullptr))
        return false;
    std::vector<Binary>* a = Slices();
    std::vector<Binary>* b = other.Slices();
    if (!a && !b)
        return owner_ == other.owner_ && data_ == other.data_ && size_ == other.size_;
    if (!a || !b || a->size() != b->size())
        return false;
    for (size_t i = 0; i < a->size(); ++i)
        if (!(*a)[i].IsSameBinary((*b)[i]))
            return false;
    return true;
}

namespace {

// Slices of one side of a comparison: the vector of a sliced Binary, the Binary
// itself when contiguous, nothing when empty.
struct SliceWalk {
    explicit SliceWalk(Binary const& b)
    {
        if (std::vector<Binary> const* slices = getSlices(b)) {
            at = slices->data();
            end = at + slices->size();
        } else if (b.GetSize()) {
            // Points at the Binary itself, which must therefore outlive the walk.
            at = &b;
            end = at + 1;
        }
    }
    bool Done() const { return at == end; }
    uint64_t Rest() const { return at->GetSize() - offset; }
    char const* Here() const { return at->GetData() + offset; }
    // n must not exceed Rest(): the step to the next slice happens only when offset meets the
    // slice's end exactly.
    void Advance(uint64_t n)
    {
        offset += n;
        if (offset == at->GetSize()) {
            ++at;
            offset = 0;
        }
    }

    Binary const* at = nullptr;
    Binary const* end = nullptr;
    uint64_t offset = 0;
};

} // namespace

bool Binary::IsEqual(Binary const& other) const
{
    if (size_ != other.size_)
        return false;
    if (!size_)
        return true;
    if (data_ && other.data_)
        return std::memcmp(data_, other.data_, size_) == 0;
    if (data_)
        return other.IsEqual(data_, size_);
    if (other.data_)
        return IsEqual(other.data_, other.size_);
    // The sizes are equal, so 0 over size_ bytes means full equality.
    return MemCmp(*this, other, size_) == 0;
}

bool Binary::IsEqual(char const* p, uint64_t length) const
{
    if (length != size_)
        return false;
    if (!length)
        return true;
    if (data_)
        return std::memcmp(data_, p, length) == 0;
    uint64_t at = 0;
    for (Binary const& s : *Slices()) {
        if (std::memcmp(s.data_, p + at, s.size_) != 0)
            return false;
        at += s.size_;
    }
    return true;
}

int Binary::MemCmp(Binary const& a, Binary const& b, uint64_t n)
{
    if (a.data_ && b.data_) {
        uint64_t m = std::min(a.size_, b.size_);
        return m ? std::memcmp(a.data_, b.data_, m) : 0;
    }
    SliceWalk wa(a), wb(b);
    uint64_t compared = 0;
    while (compared < n && !wa.Done() && !wb.Done()) {
        // Slices shared by both sides need no reading. The whole slice is counted, which may carry
        // compared past n; the loop then ends before n - compared is computed.
        if (wa.offset == 0 && wb.offset == 0 && wa.at->IsSameBinary(*wb.at)) {
            compared += wa.at->size_;
            ++wa.at;
            ++wb.at;
            continue;
        }
        // Each step goes up to the nearest slice border of either side. Slices of 3 and 5 bytes
        // against 4 and 4 are compared in steps of 3, 1 and 4.
        uint64_t m = std::min({wa.Rest(), wb.Rest(), n - compared});
        if (int c = std::memcmp(wa.Here(), wb.Here(), m))
            return c;
        compared += m;
        wa.Advance(m);
        wb.Advance(m);
    }
    return 0;
}

// Orders by unsigned bytes as memcmp does, and when one is a prefix of the other the shorter comes
// first: "ab" before "abc", and an empty one before any that is not.
bool Binary::operator<(Binary const& other) const
{
    uint64_t m = std::min(size_, other.size_);
    if (!m)
        return size_ < other.size_;
    int c = MemCmp(*this, other, m);
    if (c)
        return c < 0;
    return size_ < other.size_;
}

// ---- Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes several spellings of the last two digits besides '+' and '/'. Characters outside the table
// keep the value 0 and thus decode like 'A', without an error.
struct DecodeTable {
    unsigned char value[256] = {};
    constexpr DecodeTable()
    {
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        value[unsigned('-')] = value[unsigned('.')] = 62;
        value[unsigned(',')] = value[unsigned('_')] = 63;
    }
};
constexpr DecodeTable kDecode;

} // namespace

std::string Binary::ToBase64() const
{
    if (!IsSliced())
        return ToBase64(data_, size_);
    // Groups of three bytes may straddle slices, so the bytes are joined first.
    char* joined = unslicedClone(*this);
    std::string out = ToBase64(joined, size_);
    delete[] joined;
    return out;
}

std::string Binary::ToBase64(char const* p, uint64_t length)
{
    if (!p || !length)
        return std::string();
    auto const* in = reinterpret_cast<unsigned char const*>(p);
    // Filled with '=' in advance, so the tail needs no padding code: 4 bytes give 8 characters, of
    // which the last two are never written.
    std::string out(4 * ((length + 2) / 3), '=');
    char* o = out.data();
    uint64_t i = 0;
    for (; i + 3 <= length; i += 3, o += 4) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
    }
    // The two bytes of "Ma" make v = 0x4D6100, whose digits 19, 22 and 4 give "TWE" before the '='
    // left in place.
    if (uint64_t rest = length - i) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2)
            v |= uint32_t(in[i + 1]) << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        if (rest == 2)
            o[2] = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

Binary Binary::FromBase64(std::string const& text) { return FromBase64(text.data(), text.size()); }

Binary Binary::FromBase64(char const* text, uint64_t length)
{
    if (!text || !length || length % 4)
        return Binary();
    auto const* in = reinterpret_cast<unsigned char const*>(text);
    auto v = [in](uint64_t k) { return uint32_t(kDecode.value[in[k]]); };
    // Room for the unpadded case; padding leaves one or two bytes of it unused, and out counts the
    // real size.
    char* buffer = new char[length / 4 * 3];
    bool padded = text[length - 1] == '=';
    uint64_t full = padded ? length - 4 : length;
    uint64_t out = 0;
    for (uint64_t i = 0; i < full; i += 4) {
        uint32_t g = (v(i) << 18) | (v(i + 1) << 12) | (v(i + 2) << 6) | v(i + 3);
        buffer[out++] = static_cast<char>(g >> 16);
        buffer[out++] = static_cast<char>(g >> 8);
        buffer[out++] = static_cast<char>(g);
    }
    // The last group of "TWE=" has digits 19, 22 and 4: 19 << 2 | 22 >> 4 is 77, 'M', and the low
    // byte of 22 << 4 | 4 >> 2 is 97, 'a'. A '=' in third place ends the output after the first
    // byte.
    if (padded) {
        uint64_t i = length - 4;
        buffer[out++] = static_cast<char>((v(i) << 2) | (v(i + 1) >> 4));
        if (text[i + 2] != '=')
            buffer[out++] = static_cast<char>((v(i + 1) << 4) | (v(i + 2) >> 2));
    }
    // out is at least 1 here, so the Binary always takes the buffer over.
    return Binary(buffer, out, deallocateArrayChar);
}

// ---- free functions

bool isBinary(Binary const& b)
{
    BinaryImpl* impl = b.Impl();
    // Sliced and empty handles have no single record to ask and count as binary.
    return !impl || impl->isBinary;
}

uint64_t getReceptionSize(Binary const& b)
{
    BinaryImpl* impl = b.Impl();
    return impl ? impl->receptionSize : 0;
}

// The caller frees the result with delete[]. An empty Binary gives null.
char* unslicedClone(Binary const& b)
{
    uint64_t size = b.GetSize();
    if (!size)
        return nullptr;
    char* out = new char[size];
    if (b.GetData()) {
        std::memcpy(out, b.GetData(), size);
        return out;
    }
    uint64_t at = 0;
    for (Binary const& s : *getSlices(b)) {
        std::memcpy(out + at, s.GetData(), s.GetSize());
        at += s.GetSize();
    }
    return out;
}

// True only if the bytes came from new[] or lie in the record's own block. Bytes with another
// deallocator, noDeallocate included, and handles without a record give false.
bool isShallowCopiable(Binary const& b)
{
    BinaryImpl* impl = b.Impl();
    return impl && (impl->deallocator == &deallocateArrayChar || impl->OwnBytes());
}

std::vector<Binary> const* getSlices(Binary const& b) { return b.Slices(); }

uint64_t getNbSlices(Binary const& b)
{
    if (std::vector<Binary> const* slices = getSlices(b))
        return slices->size();
    return b.GetSize() ? 1 : 0;
}

// ---- BinarySlice

BinarySlice::BinarySlice(Binary const& b)
{
    // Fewer than two slices means contiguous or empty, so the record can be shared. Otherwise the
    // bytes are copied into one block, which is why a BinarySlice is always contiguous.
    if (getNbSlices(b) < 2)
        binary_ = b;
    else
        binary_ = Binary(unslicedClone(b), b.GetSize(), deallocateArrayChar);
}

BinarySlice::BinarySlice(Binary&& b)
{
    // A sliced b is copied from, not moved, and keeps its content.
    if (getNbSlices(b) < 2)
        binary_ = std::move(b);
    else
        binary_ = Binary(unslicedClone(b), b.GetSize(), deallocateArrayChar);
}

// ---- BinarySliceIterator

BinarySliceIterator& BinarySliceIterator::operator++()
{
    // States 1 and 2 stand for the only slice of a contiguous Binary and the place after it; state
    // 0 walks the vector.
    if (state_ == 0)
        ++position_;
    else
        state_ = 2;
    return *this;
}

BinarySliceIterator& BinarySliceIterator::operator--()
{
    if (state_ == 0)
        --position_;
    else
        state_ = 1;
    return *this;
}

BinarySliceIterator& BinarySliceIterator::operator+=(difference_type n)
{
    if (state_ == 0)
        position_ += n;
    else if (n == 1)
        state_ = 2;
    return *this;
}

BinarySliceIterator::difference_type BinarySliceIterator::operator-(BinarySliceIterator const& other) const
{
    // Both iterators must come from the same Binary, as the pointers are subtracted. For a
    // contiguous one, end minus begin is 1 and begin minus end is -1.
    if (state_ == 0)
        return position_ - other.position_;
    if (state_ == other.state_)
        return 0;
    return state_ == 1 ? -1 : 1;
}

bool BinarySliceIterator::operator==(BinarySliceIterator const& other) const
{
    // In state 0 current_ only holds the slice last read, so it must not take part in the
    // comparison.
    if (state_ == 0 && other.state_ == 0)
        return position_ == other.position_;
    return state_ == other.state_ && current_ == other.current_;
}

BinarySlice const& BinarySliceIterator::operator*() const
{
    // The slice is stored in the iterator, so the reference returned is overwritten when the same
    // iterator is read again after moving. Even reading a const iterator writes to it, so threads
    // must not share one.
    if (state_ == 0)
        current_ = BinarySlice(*position_);
    return current_;
}

} // namespace ZOK
