/*
 * Builds a byte sequence by copying into a growing buffer and, where sharing is cheaper, by
 * linking whole payloads in as slices. Until slices_ exists, buffer_ is owned directly and holds
 * all the output. From the first growth or attached payload on, slices_->current owns the buffer,
 * finished pieces sit in slices_->slices, and the bytes from start to position_ are still open
 * until CloseSlice adds them. The Create methods hand the result over and leave the writer empty.
 * Big-endian integer helpers follow at the end.
 */
#include "ZOKBinaryWriter.h"

#include "VEXUnicodeString.h"

#include <algorithm>

namespace ZOK {

namespace {

// The contiguous pieces of b, in order.
template <class F>
void forEachSlice(Binary const& b, F f)
{
    if (std::vector<Binary> const* slices = getSlices(b)) {
        for (Binary const& s : *slices)
            f(s);
    } else if (b.GetSize()) {
        f(b);
    }
}

// A private contiguous copy; the empty Binary when memory is exhausted.
Binary privateCopy(Binary const& b)
{
    char* copy = allocateArrayChar(b.GetSize());
    if (!copy)
        return Binary();
    uint64_t at = 0;
    forEachSlice(b, [&](Binary const& s) {
        std::memcpy(copy + at, s.GetData(), s.GetSize());
        at += s.GetSize();
    });
    return Binary(copy, at, deallocateArrayChar);
}

} // namespace

BinaryWriter::BinaryWriter(uint64_t capacity)
{
    // capacity_ stays 0 when the allocation fails, so it never claims room that is not there.
    if (capacity && (buffer_ = allocateArrayChar(capacity)))
        capacity_ = capacity;
}

BinaryWriter::~BinaryWriter() { Reset(); }

void BinaryWriter::Reset()
{
    // With a slice state the buffer is held by counted references, so freeing buffer_ directly as
    // well would release it twice.
    if (slices_)
        delete slices_; // the current buffer goes with its last slice
    else
        deallocateArrayChar(buffer_);
    slices_ = nullptr;
    buffer_ = nullptr;
    capacity_ = 0;
    position_ = 0;
}

// Starts a fresh buffer instead of moving the old bytes: what was written becomes a slice and
// position_ returns to 0. With a capacity of 100, 80 bytes written and n = 30, the new size is
// max(110, 150) = 150. The allocation comes before any change of state, so a failure leaves the
// writer as it was.
bool BinaryWriter::GrowBuffer(uint64_t n)
{
    if (n > UINT64_MAX - position_)
        return false;
    uint64_t size = std::max(position_ + n, capacity_ + capacity_ / 2);
    char* fresh = allocateArrayChar(size);
    if (!fresh)
        return false;
    if (!slices_) {
        slices_ = new SliceState;
        slices_->slices.reserve(2);
        // A Binary of size 0 would not take the block over, so an unused buffer has to be freed
        // here.
        if (position_)
            slices_->slices.emplace_back(buffer_, position_, deallocateArrayChar);
        else
            deallocateArrayChar(buffer_);
    } else {
        // Must run before current is replaced, because the open bytes are extracted from it.
        CloseSlice();
    }
    // Releases the old buffer unless a slice still holds it.
    slices_->current = Binary(fresh, size, deallocateArrayChar);
    slices_->start = 0;
    buffer_ = fresh;
    capacity_ = size;
    position_ = 0;
    return true;
}

void BinaryWriter::MakeSliceState(uint64_t room)
{
    if (slices_) {
        slices_->slices.reserve(room);
        return;
    }
    slices_ = new SliceState;
    slices_->slices.reserve(room);
    // Ownership of the buffer passes to current. With start at 0, bytes already written count as
    // open, and writing goes on behind them in the same block.
    if (buffer_)
        slices_->current = Binary(buffer_, capacity_, deallocateArrayChar);
    slices_->start = 0;
}

void BinaryWriter::CloseSlice()
{
    // Avoids empty slices, and covers a writer that has no buffer yet. The caller must have made
    // the slice state.
    if (position_ == slices_->start)
        return;
    slices_->slices.push_back(
        asSlice_Extract(slices_->current, buffer_ + slices_->start, position_ - slices_->start));
    slices_->start = position_;
}

void BinaryWriter::ReserveSlices(uint64_t n)
{
    if (n > 1)
        MakeSliceState(n);
}

Result BinaryWriter::Attach(Binary const& payload)
{
    MakeSliceState(2);
    // The open bytes have to become a slice before the payload is added, or the output would be
    // out of order. After 10 bytes, a payload and 5 more bytes, the slices are [0, 10), the
    // payload and [10, 15), the outer two sharing one buffer.
    CloseSlice();
    if (payload.GetSize())
        slices_->slices.push_back(payload);
    return S_OK;
}

Result BinaryWriter::WriteBuffer(Binary const& payload, BinaryCopyMode mode)
{
    uint64_t size = payload.GetSize();
    if (mode == BinaryCopyMode::Copy || (mode == BinaryCopyMode::CopySmall && size < kCopySmallLimit)) {
        if (!size)
            return S_FALSE;
        // Room for the whole payload is made at once, so a sliced one lands in a single contiguous
        // run.
        if (!Grow(size))
            return E_OUTOFMEMORY;
        forEachSlice(payload, [this](Binary const& s) {
            std::memcpy(buffer_ + position_, s.GetData(), s.GetSize());
            position_ += s.GetSize();
        });
        return S_OK;
    }
    // Any mode other than Copy and CopySmall shares the payload as it is, so borrowed bytes must
    // then outlive the output.
    if (mode != BinaryCopyMode::CopySmall)
        return Attach(payload);

    // Share what is owned by new[] blocks; copy borrowed or foreign-owned bytes,
    // which may not live as long as the output.
    std::vector<Binary> const* slices = getSlices(payload);
    if (!slices) {
        if (isShallowCopiable(payload))
            return Attach(payload);
        Binary copy = privateCopy(payload);
        return copy.GetSize() ? Attach(copy) : E_OUTOFMEMORY;
    }
    if (std::all_of(slices->begin(), slices->end(), isShallowCopiable))
        return Attach(payload);
    // Only the slices that cannot be shared are copied. Nothing is attached until all copies have
    // succeeded, so running out of memory leaves the output unchanged.
    std::vector<Binary> parts;
    parts.reserve(slices->size());
    for (Binary const& s : *slices) {
        if (isShallowCopiable(s)) {
            parts.push_back(s);
            continue;
        }
        Binary copy = privateCopy(s);
        if (!copy.GetSize())
            return E_OUTOFMEMORY;
        parts.push_back(std::move(copy));
    }
    return Attach(Binary(std::move(parts)));
}

// Writes the layout ReadStringBytes expects, a 4-byte length and then the body. The first
// conversion only measures, the second writes behind the gap left for the length, which is filled
// in last because only then is the final count known. For n = 3, 7 bytes are reserved, and
// position_ moves by 7 if all 3 are written. A text that fails to convert is stored with length 0.
Result BinaryWriter::WriteStringImpl(VEXUnicodeString const& text)
{
    unsigned long n = 0;
    if (text.ConvertToUTF8(nullptr, &n) != 0)
        n = 0;
    // The length field has 32 bits.
    if (n > UINT32_MAX)
        return E_INVALIDARG;
    if (!Grow(uint64_t(n) + 4))
        return E_OUTOFMEMORY;
    unsigned long written = n;
    if (n && text.ConvertToUTF8(buffer_ + position_ + 4, &written) != 0)
        written = 0;
    uint32_t length = static_cast<uint32_t>(std::min(written, n));
    std::memcpy(buffer_ + position_, &length, 4);
    position_ += uint64_t(length) + 4;
    return S_OK;
}

namespace {

template <class T>
Result writeStrings(BinaryWriter& writer, std::vector<T> const& texts)
{
    // No count is written, so whoever reads the strings back must know it. After a failure the
    // earlier strings stay in the output.
    for (T const& text : texts)
        if (Result rc = writer.WriteString(text); failed(rc))
            return rc;
    return S_OK;
}

} // namespace

Result BinaryWriter::WriteStrings(std::vector<std::string> const& texts) { return writeStrings(*this, texts); }
Result BinaryWriter::WriteStrings(std::vector<VEXUnicodeString> const& texts) { return writeStrings(*this, texts); }

Binary BinaryWriter::FromString(VEXUnicodeString const& text)
{
    unsigned long n = 0;
    if (text.ConvertToUTF8(nullptr, &n) != 0)
        n = 0;
    // Measuring first lets the buffer be sized for exactly the length field and the body.
    BinaryWriter writer(uint64_t(n) + 4);
    if (failed(writer.WriteStringImpl(text)))
        return Binary();
    return writer.CreateBinary(false);
}

uint64_t BinaryWriter::GetSize() const
{
    if (!slices_)
        return position_;
    // Only open bytes are counted from the buffer, as closed ones are already among the slices:
    // with start 10, position_ 15 and slices of 10 and 20 bytes, the total is 5 + 30 = 35.
    uint64_t total = position_ - slices_->start;
    for (Binary const& s : slices_->slices)
        total += s.GetSize();
    return total;
}

Binary BinaryWriter::TakeAll()
{
    Binary all;
    if (slices_) {
        CloseSlice();
        all = Binary(std::move(slices_->slices));
    } else if (position_) {
        all = Binary(buffer_, position_, deallocateArrayChar);
        // The block now belongs to the Binary; clearing the pointer keeps Reset from freeing it.
        buffer_ = nullptr;
    }
    Reset();
    return all;
}

Binary BinaryWriter::CreateBinary(bool unslice)
{
    // Noted before TakeAll, whose Reset clears slices_. An unsliced result is already contiguous
    // and needs no clone.
    bool sliced = slices_ != nullptr;
    Binary all = TakeAll();
    if (!unslice || !sliced || !all.GetSize())
        return all;
    return Binary(unslicedClone(all), all.GetSize(), deallocateArrayChar);
}

char* BinaryWriter::CreateBinary(uint64_t& length)
{
    if (slices_) {
        Binary all = TakeAll();
        length = all.GetSize();
        return unslicedClone(all);
    }
    // The buffer itself is handed out without a copy, so the block may be larger than length. The
    // caller frees it with delete[].
    char* block = buffer_;
    length = position_;
    buffer_ = nullptr;
    Reset();
    return block;
}

Message BinaryWriter::CreateMessage()
{
    char* block;
    uint64_t length;
    block = CreateBinary(length);
    // The record is built by hand because its last argument, false, marks the payload as text.
    return Message(Binary(new BinaryImpl(block, 0, deallocateArrayChar, false), length));
}

VEXUnicodeString BinaryWriter::CreateString() { return toString(TakeAll()); }

std::string BinaryWriter::CreateStdString()
{
    Binary all = TakeAll();
    std::string out;
    out.reserve(all.GetSize());
    // Slices are appended one by one, which saves joining them in a temporary block first.
    forEachSlice(all, [&out](Binary const& s) { out.append(s.GetData(), s.GetSize()); });
    return out;
}

// ---- big-endian helpers

void write16(void* p, uint64_t value)
{
    auto* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(value >> 8);
    b[1] = static_cast<unsigned char>(value);
}

void write64(void* p, uint64_t value)
{
    auto* b = static_cast<unsigned char*>(p);
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

uint64_t read16(void const* p)
{
    auto const* b = static_cast<unsigned char const*>(p);
    return (uint64_t(b[0]) << 8) | b[1];
}

uint64_t read64(void const* p)
{
    auto const* b = static_cast<unsigned char const*>(p);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

} // namespace ZOK
