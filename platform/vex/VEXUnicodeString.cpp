/*
 * Implements the string's longer members as plain byte operations on one std::string, without
 * checking or converting any encoding.
 */
#include "VEXUnicodeString.h"

#include <cstring>

VEXUnicodeString::VEXUnicodeString(char const* utf8, unsigned long length)
{
    if (utf8 && length)
        text_.assign(utf8, length);
}

int VEXUnicodeString::ConvertToUTF8(char* buffer, unsigned long* length) const
{
    if (!length)
        return -1;
    if (!buffer) {
        *length = text_.size();
        return 0;
    }
    // A buffer that is too small gets the first bytes that fit and the call still returns 0; no
    // NUL is added.
    unsigned long n = *length < text_.size() ? *length : text_.size();
    if (n)
        std::memcpy(buffer, text_.data(), n);
    *length = n;
    return 0;
}

VEXUnicodeString& VEXUnicodeString::Append(VEXUnicodeString const& other)
{
    text_.append(other.text_);
    return *this;
}

VEXUnicodeString& VEXUnicodeString::Append(char const* utf8, unsigned long length)
{
    if (utf8 && length)
        text_.append(utf8, length);
    return *this;
}

void VEXUnicodeString::SetAt(unsigned long index, unsigned int character)
{
    if (index < text_.size())
        text_[index] = static_cast<char>(character);
}

unsigned int VEXUnicodeString::GetAt(unsigned long index) const
{
    // Without the unsigned cast, a byte such as 0xC3 could come back as a huge number instead of
    // 195.
    return index < text_.size() ? static_cast<unsigned char>(text_[index]) : 0u;
}

int VEXUnicodeString::Compare(VEXUnicodeString const& other) const
{
    // Byte order on unsigned bytes, a proper prefix first.
    size_t n = text_.size() < other.text_.size() ? text_.size() : other.text_.size();
    int c = n ? std::memcmp(text_.data(), other.text_.data(), n) : 0;
    if (c)
        return c < 0 ? -1 : 1;
    // "ab" and "abc" agree over two bytes, so the length decides and "ab" comes first.
    if (text_.size() == other.text_.size())
        return 0;
    return text_.size() < other.text_.size() ? -1 : 1;
}
