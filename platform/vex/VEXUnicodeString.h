// Stand-in for the closed system library's string class. The text is kept as
// UTF-8 bytes, one character per byte, so any bytes (NUL and invalid UTF-8
// included) come back exactly as they went in.
#pragma once

#include <cstddef>
#include <string>

class VEXUnicodeString {
public:
    VEXUnicodeString() = default;
    // Build from UTF-8 bytes with an explicit length; a null pointer gives the empty string.
    VEXUnicodeString(char const* utf8, unsigned long length);
    VEXUnicodeString(VEXUnicodeString const&) = default;
    VEXUnicodeString(VEXUnicodeString&&) noexcept = default;
    VEXUnicodeString& operator=(VEXUnicodeString const&) = default;
    VEXUnicodeString& operator=(VEXUnicodeString&&) noexcept = default;
    ~VEXUnicodeString() = default;

    // From a NUL-terminated UTF-8 text; null gives the empty string.
    explicit VEXUnicodeString(char const* text) : VEXUnicodeString(text, text ? std::char_traits<char>::length(text) : 0) {}

    static VEXUnicodeString BuildFromUTF8(char const* utf8, unsigned long length) { return {utf8, length}; }

    // Two-pass export: with a null buffer *length receives the byte count; with a
    // buffer, *length is its capacity on entry and the count written on return.
    // Returns 0, or -1 when length is null.
    int ConvertToUTF8(char* buffer, unsigned long* length) const;

    // The characters as a NUL-terminated text, valid until the string changes (a NUL
    // inside ends it early).
    char const* CastToCharPtr() const { return text_.c_str(); }
    // The characters as bytes, two-pass as ConvertToUTF8 (one byte per character here).
    int ConvertToChar(char* buffer, unsigned long* length) const { return ConvertToUTF8(buffer, length); }

    // Narrow form used for file paths.
    std::string ConvertToNarrow() const { return text_; }

    unsigned long GetLength() const { return text_.size(); }
    bool IsEmpty() const { return text_.empty(); }

    VEXUnicodeString& Append(VEXUnicodeString const& other);
    VEXUnicodeString& Append(char const* utf8, unsigned long length);
    VEXUnicodeString& operator+=(VEXUnicodeString const& other) { return Append(other); }

    // New characters are NUL.
    void Resize(unsigned long length) { text_.resize(length); }
    // One character by index; an index past the end is ignored.
    void SetAt(unsigned long index, unsigned int character);
    unsigned int GetAt(unsigned long index) const;

    int Compare(VEXUnicodeString const& other) const;
    friend bool operator==(VEXUnicodeString const& a, VEXUnicodeString const& b) { return a.text_ == b.text_; }
    friend bool operator!=(VEXUnicodeString const& a, VEXUnicodeString const& b) { return a.text_ != b.text_; }
    friend bool operator<(VEXUnicodeString const& a, VEXUnicodeString const& b) { return a.Compare(b) < 0; }

private:
    std::string text_;
};
