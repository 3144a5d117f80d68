/*
 * Copies text into Binaries marked as text and turns Binaries back into VEXUnicodeString. Message
 * leans on this in both directions: its text constructors call toBinary, and AsString calls
 * toString on the payload. A VEXUnicodeString is converted in two passes, a first ConvertToUTF8
 * with a null buffer to learn the length and a second to fill a block of that size.
 */
#include "ZOKMessage.h"

#include <cstring>

namespace ZOK {

namespace {

// A text Binary owning buffer (new[], may be null) of which size bytes count.
Binary textBinary(char* buffer, uint64_t size)
{
    if (!size) {
        delete[] buffer;
        buffer = nullptr;
    }
    return Binary(new BinaryImpl(buffer, 0, deallocateArrayChar, false), size);
}

} // namespace

Binary toBinary(char const* data, unsigned long length)
{
    if (!data || !length)
        return textBinary(nullptr, 0);
    char* copy = nullptr;
    Binary text = Binary::Make(length, &copy, false);
    if (copy)
        std::memcpy(copy, data, length);
    return text;
}

Binary toBinary(char const* text) { return toBinary(text, text ? std::strlen(text) : 0); }

Binary toBinary(VEXUnicodeString const& text)
{
    unsigned long length = 0;
    if (text.ConvertToUTF8(nullptr, &length) != 0 || !length)
        return textBinary(nullptr, 0);
    char* buffer = new char[length];
    // A failed second pass counts as no text: length 0 makes textBinary free the buffer and return
    // the empty text Binary.
    if (text.ConvertToUTF8(buffer, &length) != 0)
        length = 0;
    return textBinary(buffer, length);
}

std::string toStd(VEXUnicodeString const& text)
{
    unsigned long length = 0;
    if (text.ConvertToUTF8(nullptr, &length) != 0 || !length)
        return std::string();
    std::string out(length, '\0');
    if (text.ConvertToUTF8(out.data(), &length) != 0)
        length = 0;
    out.resize(length);
    return out;
}

VEXUnicodeString toString(Binary const& utf8)
{
    if (!utf8.GetSize())
        return VEXUnicodeString();
    // A null GetData with a non-zero size means there is no single block to read from, so the
    // bytes are joined into a temporary array that is freed after the conversion.
    if (utf8.GetData())
        return VEXUnicodeString::BuildFromUTF8(utf8.GetData(), utf8.GetSize());
    char* joined = unslicedClone(utf8);
    VEXUnicodeString out = VEXUnicodeString::BuildFromUTF8(joined, utf8.GetSize());
    delete[] joined;
    return out;
}

VEXUnicodeString toString(std::string const& utf8)
{
    if (utf8.empty())
        return VEXUnicodeString();
    return VEXUnicodeString::BuildFromUTF8(utf8.data(), utf8.size());
}

Message::Message(VEXUnicodeString const& text) : payload_(toBinary(text)) {}
Message::Message(char const* text) : payload_(toBinary(text)) {}
Message::Message(StringView const& text) : payload_(toBinary(text.Data(), text.Size())) {}
Message::Message(std::string const& text) : payload_(toBinary(text.data(), text.size())) {}

VEXUnicodeString Message::AsString() const { return toString(payload_); }

} // namespace ZOK
