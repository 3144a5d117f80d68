// Non-owning view of bytes: no terminator assumed, compared byte by byte (unsigned).
#pragma once

#include "VEXUnicodeString.h"

#include <cstring>
#include <string>
#include <string_view>

namespace ZOK {

// A pointer and a length, passed by value; the bytes must outlive the view. Whichever constructor
// runs, a null pointer comes with length 0, and the members rely on that to keep null out of
// memcmp.
class StringView {
public:
    StringView() = default;
    StringView(char const* text) : data_(text), size_(text ? std::strlen(text) : 0) {}
    StringView(char const* data, unsigned long size) : data_(data), size_(data ? size : 0) {}
    StringView(std::string const& s) : data_(s.data()), size_(s.size()) {}
    StringView(std::string_view s) : data_(s.data()), size_(s.data() ? s.size() : 0) {}

    unsigned long Size() const { return size_; }
    char const* Data() const { return data_; }

    std::string ToString() const { return size_ ? std::string(data_, size_) : std::string(); }
    std::string_view ToStd() const { return size_ ? std::string_view(data_, size_) : std::string_view(); }
    VEXUnicodeString ToUnicode() const { return size_ ? VEXUnicodeString::BuildFromUTF8(data_, size_) : VEXUnicodeString(); }

    // pos must not exceed Size().
    StringView Sub(unsigned long pos, unsigned long count) const
    {
        if (!data_)
            return {};
        // Unsigned, so a pos beyond the size would wrap to a huge rest. Comparing count with rest,
        // not pos + count with the size, cannot overflow: size 10, pos 7, count 5 gives 3 bytes.
        unsigned long rest = size_ - pos;
        return {data_ + pos, count < rest ? count : rest};
    }
    void RemovePrefix(unsigned long n)
    {
        // Clamped: removing 9 from 5 bytes leaves an empty view just past the last byte.
        if (n > size_)
            n = size_;
        if (data_)
            data_ += n;
        size_ -= n;
    }
    void RemoveSuffix(unsigned long n) { size_ = n > size_ ? 0 : size_ - n; }

    bool StartsWith(StringView other) const
    {
        // An empty prefix matches even a null view, before memcmp could see a null pointer.
        if (other.size_ == 0)
            return true;
        return other.size_ <= size_ && std::memcmp(data_, other.data_, other.size_) == 0;
    }
    bool EndsWith(StringView other) const
    {
        if (other.size_ == 0)
            return true;
        // The length test comes first, or the start offset would fall before the data. For
        // "abcdef" and "ef" the comparison starts at offset 4.
        return other.size_ <= size_ && std::memcmp(data_ + size_ - other.size_, other.data_, other.size_) == 0;
    }

    // Three-way byte comparison of unsigned bytes; a proper prefix sorts first.
    static int Compare(StringView a, StringView b)
    {
        unsigned long n = a.size_ < b.size_ ? a.size_ : b.size_;
        int c = n ? std::memcmp(a.data_, b.data_, n) : 0;
        if (c)
            return c;
        // The common bytes are equal here, so length decides.
        return a.size_ == b.size_ ? 0 : (a.size_ < b.size_ ? -1 : 1);
    }

private:
    char const* data_ = nullptr;
    unsigned long size_ = 0;
};

inline bool operator==(StringView a, StringView b)
{
    // Equal sizes are settled first, so memcmp stays within both; a null view equals any empty
    // one.
    return a.Size() == b.Size() &&
           (a.Data() == b.Data() || a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}
inline bool operator!=(StringView a, StringView b) { return !(a == b); }
inline bool operator<(StringView a, StringView b) { return StringView::Compare(a, b) < 0; }

} // namespace ZOK
