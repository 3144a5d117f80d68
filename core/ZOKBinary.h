// Shared, reference-counted byte payloads: one contiguous block or an ordered
// list of contiguous slices, copied and sliced without copying bytes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace ZOK {

class Binary;
class BinarySlice;
class BinarySliceIterator;

// Called once on the block's data pointer when its last reference goes.
using Deallocator = void (*)(char const*);

// new[] without throwing; null when memory is exhausted.
char* allocateArrayChar(uint64_t n);
// delete[] of an allocateArrayChar (or new[]) block.
void deallocateArrayChar(char const* p);
// For borrowed bytes: the Binary must not outlive them.
void noDeallocate(char const* p);
// A received frame body: the bytes of a record made with them (BinaryImpl::WithBytes), so
// that the payload needs no record of its own and small bodies are reused across threads
// as payload records are, instead of going through the allocator on the reading thread and
// back on the one that lets go of them. Null for 0 bytes or when memory is exhausted.
char* allocateBody(uint64_t n);
// Frees an allocateBody block; null frees nothing.
void freeBody(char const* body);

// Owner of one contiguous block.
class BinaryImpl {
public:
    BinaryImpl(char const* data, uint64_t receptionSize, Deallocator deallocator, bool isBinary) noexcept;
    BinaryImpl(BinaryImpl const&) = delete;
    BinaryImpl& operator=(BinaryImpl const&) = delete;

    // A payload's record is made on the thread that builds it and freed on the one that
    // lets go of it last: records move between threads in runs instead of one by one.
    static void* operator new(size_t size);
    static void operator delete(BinaryImpl* p, std::destroying_delete_t);
    // What a new-expression would give back if the constructor could throw.
    static void operator delete(void* p);

    // A record whose block of n bytes lies just behind it (data points there, no
    // deallocator): one allocation per payload instead of two, and for small payloads
    // none, as their records are reused in runs too. Null when memory is exhausted.
    static BinaryImpl* WithBytes(uint64_t n, bool isBinary);
    // The block of a record made by WithBytes; null for any other.
    char* OwnBytes() const;
    // The record of an allocateBody block; null for null.
    static BinaryImpl* OfBody(char const* body);

    static constexpr uint8_t kPlain = 0;

    void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
    // Frees the block and deletes this when the count reaches 0.
    void Release() { Release(1); }
    void Release(int32_t n)
    {
        if (refCount.fetch_sub(n, std::memory_order_acq_rel) == n)
            delete this;
    }
    // The same for the n counts of a holder that may well be the only one (a received
    // payload once read): then the record goes without an atomic step, as no other thread
    // can take a count on it.
    void ReleaseHeld(int32_t n)
    {
        if (refCount.load(std::memory_order_acquire) == n)
            delete this;
        else
            Release(n);
    }

    std::atomic<int32_t> refCount;
    bool isBinary;           // false for a text payload
private:
    // kPlain, or the size class of a record made with its bytes (ZOKBinary.cpp); in
    // what would be padding.
    uint8_t kind_ = kPlain;

public:
    Deallocator deallocator; // may be null: nothing freed
    char const* data;
    uint64_t receptionSize;  // bytes that arrived on the wire; 0 when built locally

private:
    ~BinaryImpl();
};

class Binary {
public:
    Binary() noexcept = default;
    // Takes the block over through a new BinaryImpl; a null data or a size of 0
    // gives the empty Binary and leaves the block with the caller.
    Binary(char const* data, uint64_t size, Deallocator deallocator);
    // Takes over one reference the caller holds on impl; null gives the empty Binary.
    Binary(BinaryImpl* impl, uint64_t size) noexcept;
    // A new payload of size bytes for the caller to write at *bytes, record and bytes in
    // one block (BinaryImpl::WithBytes). The empty Binary, *bytes null, for a size of 0
    // or when memory is exhausted.
    static Binary Make(uint64_t size, char** bytes, bool isBinary = true);
    // Concatenation; slices of sliced elements are flattened, empty ones dropped.
    explicit Binary(std::vector<Binary>&& parts);
    Binary(BinarySlice const& slice);
    Binary(BinarySlice&& slice) noexcept;
    Binary& operator=(BinarySlice const& slice);
    Binary& operator=(BinarySlice&& slice) noexcept;

    // Handles are copied and moved on every message's path: the contiguous forms stay
    // inline, the sliced one goes out of line.
    Binary(Binary const& other) { CopyFrom(other); }
    Binary(Binary&& other) noexcept { MoveFrom(other); }
    Binary& operator=(Binary const& other);
    Binary& operator=(Binary&& other) noexcept
    {
        if (this != &other) {
            Binary taken(std::move(other));
            Release();
            MoveFrom(taken);
        }
        return *this;
    }
    ~Binary() { Release(); }

    // Null for the sliced and the empty form.
    char const* GetData() const { return data_; }
    uint64_t GetSize() const { return size_; }

    BinarySliceIterator begin() const;
    BinarySliceIterator end() const;

    // Clamped to the bytes present; never copies bytes.
    Binary Extract(uint64_t offset, uint64_t length) const;
    // Extract(offset, the rest) of a Binary about to go: its handle moves into the result,
    // so the count is not touched (a sliced one is extracted as usual).
    Binary TakeTail(uint64_t offset) &&;
    // p must lie inside the contiguous block; the empty Binary for a sliced one.
    // (A template so that Extract(0, n) means an offset, not a null pointer.)
    template <class P>
        requires std::same_as<P, char const*> || std::same_as<P, char*>
    Binary Extract(P p, uint64_t length) const
    {
        return ExtractAt(p, length);
    }

    bool IsSameBinary(Binary const& other) const;
    bool IsEqual(Binary const& other) const;
    bool IsEqual(char const* p, uint64_t length) const;
    bool operator==(Binary const& other) const { return IsSameBinary(other) || IsEqual(other); }
    bool operator!=(Binary const& other) const { return !(*this == other); }
    // Unsigned byte order, a proper prefix first.
    bool operator<(Binary const& other) const;

    // memcmp-like sign over unsigned bytes. Two contiguous Binaries compare over
    // the shorter size; otherwise at most n bytes are compared.
    static int MemCmp(Binary const& a, Binary const& b, uint64_t n);

    std::string ToBase64() const;
    static std::string ToBase64(char const* p, uint64_t length);
    // Lenient: a text whose length is not a multiple of 4 gives the empty Binary,
    // unknown characters decode as 0.
    static Binary FromBase64(std::string const& text);
    static Binary FromBase64(char const* text, uint64_t length);

    // Empties n handles. Consecutive ones on one block give back their counts in one
    // step, so that a block shared by many messages is touched once per run.
    static void ReleaseMany(Binary* const* items, size_t n) noexcept;

private:
    bool IsSliced() const { return !data_ && size_; }
    BinaryImpl* Impl() const { return IsSliced() ? nullptr : static_cast<BinaryImpl*>(owner_); }
    std::vector<Binary>* Slices() const { return IsSliced() ? static_cast<std::vector<Binary>*>(owner_) : nullptr; }
    void Release() noexcept
    {
        if (owner_) {
            if (IsSliced())
                ReleaseSlices();
            else
                static_cast<BinaryImpl*>(owner_)->Release();
        }
        data_ = nullptr;
        size_ = 0;
        owner_ = nullptr;
    }
    void ReleaseSlices() noexcept;
    Binary ExtractAt(char const* p, uint64_t length) const;
    void CopyFrom(Binary const& other)
    {
        if (other.IsSliced()) {
            CopySlices(other);
        } else {
            owner_ = other.owner_;
            if (owner_)
                static_cast<BinaryImpl*>(owner_)->AddRef();
        }
        data_ = other.data_;
        size_ = other.size_;
    }
    void CopySlices(Binary const& other);
    // The source is left empty, so a moved-from Binary is still safe to use.
    void MoveFrom(Binary& other) noexcept
    {
        data_ = other.data_;
        size_ = other.size_;
        owner_ = other.owner_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.owner_ = nullptr;
    }

    char const* data_ = nullptr;
    uint64_t size_ = 0;
    void* owner_ = nullptr; // BinaryImpl* when contiguous or empty, std::vector<Binary>* when sliced

    friend Binary asSlice_Extract(Binary const& b, char const* p, uint64_t length);
    friend Binary makeOwnedView(char const* data, uint64_t size, Deallocator release, void const* owner);
    friend bool isBinary(Binary const& b);
    friend uint64_t getReceptionSize(Binary const& b);
    friend bool isShallowCopiable(Binary const& b);
    friend std::vector<Binary> const* getSlices(Binary const& b);
    friend class BinarySliceIterator;
};

Binary createSlicedBinary(std::vector<Binary>&& parts);

// False only for a text payload.
bool isBinary(Binary const& b);
uint64_t getReceptionSize(Binary const& b);
// All bytes in one new[] block (the caller delete[]s it); null for an empty Binary.
char* unslicedClone(Binary const& b);
inline char const* asSlice_GetData(Binary const& b) { return b.GetData(); }
// A copy sharing b's owner over [p, p + length), which must lie inside b's block.
Binary asSlice_Extract(Binary const& b, char const* p, uint64_t length);
// A Binary over [data, data + size) of bytes that an object elsewhere owns: the last copy
// calls release(owner) instead of freeing the bytes. The empty Binary, owner untouched, for
// a size of 0 or when memory is exhausted (release is then not called).
Binary makeOwnedView(char const* data, uint64_t size, Deallocator release, void const* owner);
// True when the block is owned through deallocateArrayChar, or lies in its record.
bool isShallowCopiable(Binary const& b);
std::vector<Binary> const* getSlices(Binary const& b);
uint64_t getNbSlices(Binary const& b);

// A Binary that is contiguous (or empty); a sliced source is joined into a copy.
class BinarySlice {
public:
    BinarySlice() = default;
    BinarySlice(Binary const& b);
    BinarySlice(Binary&& b);

    char const* GetData() const { return binary_.GetData(); }
    uint64_t GetSize() const { return binary_.GetSize(); }
    Binary Extract(char const* p, uint64_t length) const { return asSlice_Extract(binary_, p, length); }
    Binary const& GetBinary() const { return binary_; }
    bool operator==(BinarySlice const& other) const { return binary_ == other.binary_; }
    bool operator!=(BinarySlice const& other) const { return !(*this == other); }

private:
    Binary binary_;
    friend class Binary;
};

// Walks the slices of a Binary: the vector of a sliced one, the Binary itself
// when contiguous, nothing when empty.
class BinarySliceIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = BinarySlice;
    using difference_type = std::ptrdiff_t;
    using pointer = BinarySlice const*;
    using reference = BinarySlice const&;

    BinarySliceIterator() = default;

    BinarySliceIterator& operator++();
    BinarySliceIterator& operator--();
    BinarySliceIterator& operator+=(difference_type n);
    difference_type operator-(BinarySliceIterator const& other) const;
    bool operator==(BinarySliceIterator const& other) const;
    bool operator!=(BinarySliceIterator const& other) const { return !(*this == other); }
    BinarySlice const& operator*() const;
    BinarySlice const* operator->() const { return &**this; }

private:
    Binary const* position_ = nullptr;
    mutable BinarySlice current_;
    int32_t state_ = 2; // 0 walking a vector, 1 on a contiguous Binary, 2 past its end

    friend class Binary;
};

} // namespace ZOK
