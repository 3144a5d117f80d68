// Positional little-endian decoding, in place over a Binary. Short data is a
// result code, never a read past the source.
#pragma once

#include "ZOKBinary.h"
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
class Node;
class NodeId;
class Store;
class Timestamp;

static_assert(std::endian::native == std::endian::little, "the binary formats are read in place as little-endian");

class BinaryReader {
public:
    // A contiguous source is read in place and must outlive the reader unchanged;
    // a sliced one is joined into a private copy first.
    explicit BinaryReader(Binary const& source);
    // A temporary source is kept by the reader (shared, not copied unless sliced).
    explicit BinaryReader(Binary&& source);
    ~BinaryReader();
    BinaryReader(BinaryReader const&) = delete;
    BinaryReader& operator=(BinaryReader const&) = delete;

    // On short data: E_FAIL, value 0, cursor unchanged.
    Result ReadBool(bool& value);
    Result ReadInt8(int8_t& value) { return ReadScalar(value); }
    Result ReadUint8(uint8_t& value) { return ReadScalar(value); }
    Result ReadChar(char& value) { return ReadScalar(value); }
    Result ReadInt16(int16_t& value) { return ReadScalar(value); }
    Result ReadUint16(uint16_t& value) { return ReadScalar(value); }
    Result ReadInt32(int32_t& value) { return ReadScalar(value); }
    Result ReadUint32(uint32_t& value) { return ReadScalar(value); }
    Result ReadInt64(int64_t& value) { return ReadScalar(value); }
    Result ReadUint64(uint64_t& value) { return ReadScalar(value); }
    Result ReadFloat(float& value) { return ReadScalar(value); }
    Result ReadDouble(double& value) { return ReadScalar(value); }

    // The next n bytes in place; null (cursor unchanged) when n is 0 or short.
    char const* ReadBuffer(uint64_t n);
    Result ReadBuffer(uint64_t n, char const*& data);
    // A view sharing the source's owner: it outlives the reader.
    Result ReadBinary(uint64_t n, Binary& out);
    Result ReadBinary(uint64_t n, BinarySlice& out);

    // Copies count elements into a new[] array (the caller delete[]s it).
    // out is null for count 0 and on failure; a count larger than the bytes
    // present fails before anything is allocated.
    Result ReadArrayBool(uint64_t count, bool const*& out);
    Result ReadArrayInt8(uint64_t count, int8_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayUint8(uint64_t count, uint8_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayChar(uint64_t count, char const*& out) { return ReadArray(count, out); }
    Result ReadArrayInt16(uint64_t count, int16_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayUint16(uint64_t count, uint16_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayInt32(uint64_t count, int32_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayUint32(uint64_t count, uint32_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayInt64(uint64_t count, int64_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayUint64(uint64_t count, uint64_t const*& out) { return ReadArray(count, out); }
    Result ReadArrayFloat(uint64_t count, float const*& out) { return ReadArray(count, out); }
    Result ReadArrayDouble(uint64_t count, double const*& out) { return ReadArray(count, out); }

    // Length-prefixed strings. With fewer than 4 bytes left the output is left
    // alone and the cursor stays; a body that is short empties the output and
    // leaves the cursor past the length.
    Result ReadString(std::string& out);
    // A node identifier written by WriteNodeId, bound to node (defined with node identifiers).
    Result ReadNodeId(NodeId& id, Node& node);
    // A Timestamp or a key set that another process wrote, through the store's readers
    // (defined with the store); E_FAIL for a store without engine.
    Result ReadTimestamp(Timestamp& timestamp, Store const& store);
    Result ReadKeys(std::vector<Key>& keys, Store const& store);
    Result ReadString(VEXUnicodeString& out);
    Result ReadStringView(StringView& out);
    // Appends count strings; on any failure the vector is cleared.
    Result ReadStrings(uint64_t count, std::vector<std::string>& out);
    Result ReadStrings(uint64_t count, std::vector<VEXUnicodeString>& out);

    uint64_t Tell() const { return static_cast<uint64_t>(cursor_ - Base()); }
    uint64_t GetSize() const { return size_; }
    bool Remains() const { return Tell() < size_; }
    // Absolute; a position at or past the size is refused.
    Result Seek(uint64_t position);

private:
    char const* Base() const { return source_->GetData(); }
    uint64_t Left() const { return size_ - Tell(); }
    // The length field and body of one string; body is null for an empty or short one.
    Result ReadStringBytes(char const*& body, uint32_t& length, bool& lengthRead);
    template <class T, class Make>
    Result ReadStringAs(T& out, Make make);

    template <class T>
    Result ReadScalar(T& value)
    {
        if (Left() < sizeof(T)) {
            value = T();
            return E_FAIL;
        }
        std::memcpy(&value, cursor_, sizeof(T));
        cursor_ += sizeof(T);
        return S_OK;
    }

    template <class T>
    Result ReadArray(uint64_t count, T const*& out)
    {
        out = nullptr;
        if (!count)
            return S_OK;
        if (count > Left() / sizeof(T))
            return E_FAIL;
        T* items = new T[count];
        std::memcpy(items, cursor_, count * sizeof(T));
        cursor_ += count * sizeof(T);
        out = items;
        return S_OK;
    }

    Binary* ownedCopy_ = nullptr;
    Binary const* source_ = nullptr;
    char const* cursor_ = nullptr;
    uint64_t size_ = 0;
};

} // namespace ZOK
