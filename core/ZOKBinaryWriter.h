// Positional little-endian encoding into growing buffers. Filled buffers and
// large payloads join the output as slices instead of being copied.
#pragma once

#include "ZOKBinary.h"
#include "ZOKMessage.h"
#include "ZOKResult.h"
#include "ZOKStringView.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class VEXUnicodeString;

namespace ZOK {

class Key;
class NodeId;
class Store;
class Timestamp;

static_assert(std::endian::native == std::endian::little, "the binary formats are written in place as little-endian");

// How WriteBuffer adds a payload; any value but Copy and CopySmall attaches.
enum class BinaryCopyMode : int32_t {
    Copy = 0,      // copy the bytes
    Attach = 1,    // share the payload as a slice
    CopySmall = 2, // copy below 1 MiB, share what may be shared above
};

class BinaryWriter {
public:
    // Payloads of this size and more are shared in CopySmall mode.
    static constexpr uint64_t kCopySmallLimit = 0x100000;

    // A buffer of capacity bytes (none for 0, or when it cannot be allocated).
    explicit BinaryWriter(uint64_t capacity = 0);
    ~BinaryWriter();
    BinaryWriter(BinaryWriter const&) = delete;
    BinaryWriter& operator=(BinaryWriter const&) = delete;

    // Room for n more bytes in the current buffer; false when memory is exhausted
    // (the writer then keeps everything written so far).
    bool Grow(uint64_t n) { return n <= capacity_ - position_ || GrowBuffer(n); }

    // E_OUTOFMEMORY when the buffer cannot grow; nothing is written then.
    Result WriteBool(bool value) { return WriteScalar<uint8_t>(value ? 1 : 0); }
    Result WriteInt8(int8_t value) { return WriteScalar(value); }
    Result WriteUint8(uint8_t value) { return WriteScalar(value); }
    Result WriteChar(char value) { return WriteScalar(value); }
    Result WriteInt16(int16_t value) { return WriteScalar(value); }
    Result WriteUint16(uint16_t value) { return WriteScalar(value); }
    Result WriteInt32(int32_t value) { return WriteScalar(value); }
    Result WriteUint32(uint32_t value) { return WriteScalar(value); }
    Result WriteInt64(int64_t value) { return WriteScalar(value); }
    Result WriteUint64(uint64_t value) { return WriteScalar(value); }
    Result WriteFloat(float value) { return WriteScalar(value); }
    Result WriteDouble(double value) { return WriteScalar(value); }

    // One length-prefixed string; E_INVALIDARG for a text that a 32-bit length
    // cannot describe.
    // Raw bytes, no length: the output of text producers (JSON, escaping).
    Result WriteBytes(char const* data, uint64_t n)
    {
        if (!n)
            return S_OK;
        if (!Grow(n))
            return E_OUTOFMEMORY;
        std::memcpy(buffer_ + position_, data, n);
        position_ += n;
        return S_OK;
    }

    Result WriteString(std::string const& text) { return WriteString(StringView(text)); }
    // A connected node identifier (defined with node identifiers); E_FAIL otherwise.
    Result WriteNodeId(NodeId const& id);
    // A Timestamp for another process (E_FAIL for one of no store), or a key set of the
    // store (E_FAIL without engine); defined with the store.
    Result WriteTimestamp(Timestamp const& timestamp);
    Result WriteKeys(std::vector<Key> const& keys, Store const& store);
    Result WriteString(StringView text)
    {
        uint64_t n = text.Size();
        if (n > UINT32_MAX)
            return E_INVALIDARG;
        if (!Grow(n + 4))
            return E_OUTOFMEMORY;
        uint32_t length = static_cast<uint32_t>(n);
        std::memcpy(buffer_ + position_, &length, 4);
        if (n)
            std::memcpy(buffer_ + position_ + 4, text.Data(), n);
        position_ += n + 4;
        return S_OK;
    }
    Result WriteString(char const* text) { return WriteString(StringView(text)); }
    Result WriteString(VEXUnicodeString const& text) { return WriteStringImpl(text); }
    Result WriteStringImpl(VEXUnicodeString const& text);
    // The strings one after another, no count.
    Result WriteStrings(std::vector<std::string> const& texts);
    Result WriteStrings(std::vector<VEXUnicodeString> const& texts);

    // The length-prefixed form of text alone; the empty Binary when memory is exhausted.
    static Binary FromString(VEXUnicodeString const& text);

    // A blob, no length. Copy of an empty payload writes nothing and returns S_FALSE.
    Result WriteBuffer(Binary const& payload, BinaryCopyMode mode);

    // Prepares the sliced output with room for n slices; n <= 1 does nothing.
    void ReserveSlices(uint64_t n);

    // Hand-over: each leaves the writer empty, without buffer.
    // unslice gives one contiguous copy; otherwise the slices are handed over as they are.
    Binary CreateBinary(bool unslice);
    // A new[] block the caller delete[]s (possibly null when nothing was written).
    char* CreateBinary(uint64_t& length);
    // A text message over the bytes.
    Message CreateMessage();
    VEXUnicodeString CreateString();
    std::string CreateStdString();

    // Bytes written so far (all buffers and attached payloads).
    uint64_t GetSize() const;

private:
    struct SliceState {
        std::vector<Binary> slices;
        Binary current; // owns the current buffer
        uint64_t start = 0;
    };

    template <class T>
    Result WriteScalar(T value)
    {
        if (!Grow(sizeof(T)))
            return E_OUTOFMEMORY;
        std::memcpy(buffer_ + position_, &value, sizeof(T));
        position_ += sizeof(T);
        return S_OK;
    }

    bool GrowBuffer(uint64_t n);
    void MakeSliceState(uint64_t room);
    // The bytes not yet handed out become a slice.
    void CloseSlice();
    Result Attach(Binary const& payload);
    // All bytes as one piece (sliced or not); the writer is reset.
    Binary TakeAll();
    void Reset();

    char* buffer_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t position_ = 0;
    SliceState* slices_ = nullptr;
};

// Big-endian helpers of the frame format; no bounds checks.
void write16(void* p, uint64_t value);
void write64(void* p, uint64_t value);
uint64_t read16(void const* p);
uint64_t read64(void const* p);

} // namespace ZOK
