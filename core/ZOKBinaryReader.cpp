/*
 * Decodes scalars, arrays, byte ranges and length-prefixed strings from one contiguous run of
 * bytes. The constructors settle on a contiguous source_, joining a sliced one, and the reads
 * check Left() before they touch cursor_, then move it past what they took. Byte ranges come back
 * in place or as Binaries sharing the source's owner, while arrays are copied. The string reads go
 * through ReadStringBytes, which does their bounds checks.
 */
#include "ZOKBinaryReader.h"

#include "VEXUnicodeString.h"

#include <algorithm>

namespace ZOK {

BinaryReader::BinaryReader(Binary const& source) : source_(&source), size_(source.GetSize())
{
    if (getSlices(source)) {
        ownedCopy_ = new Binary(unslicedClone(source), size_, deallocateArrayChar);
        source_ = ownedCopy_;
    }
    cursor_ = source_->GetData();
    // Without data the size must be 0 too, so that Left() is 0 and a read of one byte or more
    // fails instead of using a null cursor.
    if (!cursor_)
        size_ = 0;
}

// size_ is taken before the body moves the source away, because a moved-from Binary reports 0.
BinaryReader::BinaryReader(Binary&& source) : size_(source.GetSize())
{
    if (getSlices(source))
        ownedCopy_ = new Binary(unslicedClone(source), size_, deallocateArrayChar);
    else
        ownedCopy_ = new Binary(std::move(source));
    source_ = ownedCopy_;
    cursor_ = source_->GetData();
    if (!cursor_)
        size_ = 0;
}

BinaryReader::~BinaryReader() { delete ownedCopy_; }

Result BinaryReader::ReadBool(bool& value)
{
    uint8_t byte = 0;
    Result rc = ReadScalar(byte);
    value = byte != 0;
    return rc;
}

char const* BinaryReader::ReadBuffer(uint64_t n)
{
    if (!n || Left() < n)
        return nullptr;
    char const* p = cursor_;
    cursor_ += n;
    return p;
}

Result BinaryReader::ReadBuffer(uint64_t n, char const*& data)
{
    data = ReadBuffer(n);
    return data ? S_OK : E_FAIL;
}

Result BinaryReader::ReadBinary(uint64_t n, Binary& out)
{
    char const* p = ReadBuffer(n);
    // An n of 0 also gives an empty out and E_FAIL, since ReadBuffer returns null for it.
    out = p ? asSlice_Extract(*source_, p, n) : Binary();
    return p ? S_OK : E_FAIL;
}

Result BinaryReader::ReadBinary(uint64_t n, BinarySlice& out)
{
    Binary b;
    Result rc = ReadBinary(n, b);
    out = BinarySlice(std::move(b));
    return rc;
}

Result BinaryReader::ReadArrayBool(uint64_t count, bool const*& out)
{
    out = nullptr;
    if (!count)
        return S_OK;
    if (count > Left())
        return E_FAIL;
    // Byte by byte: any non-zero byte is true, and no bool ever holds another value.
    bool* items = new bool[count];
    for (uint64_t i = 0; i < count; ++i)
        items[i] = cursor_[i] != 0;
    cursor_ += count;
    out = items;
    return S_OK;
}

Result BinaryReader::ReadStringBytes(char const*& body, uint32_t& length, bool& lengthRead)
{
    body = nullptr;
    length = 0;
    lengthRead = false;
    if (Left() < 4)
        return E_FAIL;
    uint32_t n;
    std::memcpy(&n, cursor_, 4);
    cursor_ += 4;
    lengthRead = true;
    if (!n)
        return S_OK;
    // The length is already consumed here: for a length of 5 with 2 bytes left, the cursor stays
    // behind the length field, lengthRead is true, body is null and length 0.
    if (Left() < n)
        return E_FAIL;
    body = cursor_;
    length = n;
    cursor_ += n;
    return S_OK;
}

// With even the length missing the output stays as it was; a short body empties it.
template <class T, class Make>
Result BinaryReader::ReadStringAs(T& out, Make make)
{
    char const* body;
    uint32_t n;
    bool lengthRead;
    Result rc = ReadStringBytes(body, n, lengthRead);
    if (lengthRead)
        out = make(body, n);
    return rc;
}

Result BinaryReader::ReadString(std::string& out)
{
    return ReadStringAs(out, [](char const* body, uint32_t n) { return n ? std::string(body, n) : std::string(); });
}

Result BinaryReader::ReadString(VEXUnicodeString& out)
{
    return ReadStringAs(out, VEXUnicodeString::BuildFromUTF8);
}

Result BinaryReader::ReadStringView(StringView& out)
{
    return ReadStringAs(out, [](char const* body, uint32_t n) { return StringView(body, n); });
}

namespace {

template <class T>
Result readStrings(BinaryReader& reader, uint64_t count, std::vector<T>& out)
{
    if (!count)
        return S_OK;
    // Never reserve ahead of the bytes present: each string needs at least 4.
    uint64_t room = (reader.GetSize() - reader.Tell()) / 4;
    // With 10 bytes left and a count of 1000000, room is 2, so a wrong count cannot force a large
    // allocation.
    out.reserve(out.size() + std::min(count, room));
    for (uint64_t i = 0; i < count; ++i) {
        T item;
        if (failed(reader.ReadString(item))) {
            // This also drops strings that were in the vector before the call; the cursor is not
            // moved back.
            out.clear();
            return E_FAIL;
        }
        out.push_back(std::move(item));
    }
    return S_OK;
}

} // namespace

Result BinaryReader::ReadStrings(uint64_t count, std::vector<std::string>& out) { return readStrings(*this, count, out); }

Result BinaryReader::ReadStrings(uint64_t count, std::vector<VEXUnicodeString>& out)
{
    return readStrings(*this, count, out);
}

Result BinaryReader::Seek(uint64_t position)
{
    // The end itself is refused, although reading everything leaves Tell() there, and an empty
    // source refuses even 0.
    if (position >= size_)
        return E_FAIL;
    cursor_ = Base() + position;
    return S_OK;
}

} // namespace ZOK
