#include "ZOKJOStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJsonEscape.h"
#include "ZOKMessage.h"
#include "ZOKPrettyPrintVisitor.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace JSON {

using ZOK::StringView;

namespace {

// Byte order of keys (unsigned, shorter first on a common prefix); most keys
// differ in their first eight bytes, or their first one, tried before memcmp.
[[gnu::always_inline]] inline bool keyLess(StringView a, StringView b)
{
    unsigned long n = a.Size() < b.Size() ? a.Size() : b.Size();
    if (n >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a.Data(), 8);
        std::memcpy(&y, b.Data(), 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return __builtin_bswap64(x) < __builtin_bswap64(y);
            else
                return x < y;
        }
    } else if (n) {
        unsigned char x = static_cast<unsigned char>(a.Data()[0]), y = static_cast<unsigned char>(b.Data()[0]);
        if (x != y)
            return x < y;
    }
    int c = n ? std::memcmp(a.Data(), b.Data(), n) : 0;
    return c ? c < 0 : a.Size() < b.Size();
}

// Index of the first byte that needs an escape (a control byte, a quote or a
// backslash), or n; eight bytes at a time.
inline unsigned long cleanPrefix(char const* p, unsigned long n)
{
    unsigned long i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        for (; n - i >= 8; i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
            if (hit)
                return i + (std::countr_zero(hit) >> 3);
        }
    }
    while (i < n && !details::escapeClass[static_cast<unsigned char>(p[i])])
        ++i;
    return i;
}

// Copies n bytes and tells whether none of them needs an escape; short texts
// move as two overlapping words, which are checked on the way. When it returns
// false, what it wrote is to be written again.
[[gnu::always_inline]] inline bool copyClean(char* to, char const* from, unsigned long n)
{
    if constexpr (std::endian::native == std::endian::little) {
        auto dirty64 = [](uint64_t w) {
            constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
        };
        auto dirty32 = [](uint32_t w) {
            constexpr uint32_t ones = 0x01010101u, highs = 0x80808080u;
            uint32_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
            return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
        };
        if (n >= 8) {
            uint64_t w, dirty = 0;
            for (unsigned long i = 0; i + 8 <= n; i += 8) {
                std::memcpy(&w, from + i, 8);
                std::memcpy(to + i, &w, 8);
                dirty |= dirty64(w);
            }
            std::memcpy(&w, from + n - 8, 8);
            std::memcpy(to + n - 8, &w, 8);
            return !(dirty | dirty64(w));
        }
        if (n >= 4) {
            uint32_t x, y;
            std::memcpy(&x, from, 4);
            std::memcpy(&y, from + n - 4, 4);
            std::memcpy(to, &x, 4);
            std::memcpy(to + n - 4, &y, 4);
            return !(dirty32(x) | dirty32(y));
        }
    }
    bool clean = true;
    for (unsigned long i = 0; i < n; ++i) {
        to[i] = from[i];
        clean &= !details::escapeClass[static_cast<unsigned char>(from[i])];
    }
    return clean;
}

// Most keys and values are short: fixed-size moves instead of a call to memcpy.
[[gnu::always_inline]] inline void copyBytes(char* to, char const* from, unsigned long n)
{
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (unsigned long i = 0; i < n; ++i)
            to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

// One member: its key, unescaped, for the order; and its text, "key":value,
// escaped once and ready to be copied out.
struct Member {
    StringView key;
    StringView text;
};

// The members in key order, with room for a command's worth inside the object.
class MemberList {
public:
    static constexpr unsigned long kInline = 12;

    MemberList() {}
    MemberList(MemberList const&) = delete;
    MemberList& operator=(MemberList const&) = delete;
    ~MemberList()
    {
        if (data_ != inline_)
            delete[] data_;
    }

    void Assign(MemberList const& other)
    {
        Reserve(other.size_);
        std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(Member));
        size_ = other.size_;
    }

    Member* begin() { return data_; }
    Member* end() { return data_ + size_; }
    Member const* begin() const { return data_; }
    Member const* end() const { return data_ + size_; }
    unsigned long size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Member& back() { return data_[size_ - 1]; }

    void Insert(Member* at, Member m)
    {
        unsigned long index = static_cast<unsigned long>(at - data_);
        if (size_ == capacity_)
            Reserve(capacity_ * 2);
        std::memmove(static_cast<void*>(data_ + index + 1), data_ + index, (size_ - index) * sizeof(Member));
        data_[index] = m;
        ++size_;
    }
    void PushBack(Member m)
    {
        if (size_ == capacity_)
            Reserve(capacity_ * 2);
        data_[size_++] = m;
    }
    void Erase(Member* at)
    {
        std::memmove(static_cast<void*>(at), at + 1, static_cast<unsigned long>(end() - at - 1) * sizeof(Member));
        --size_;
    }
    void Truncate(unsigned long n) { size_ = n; }

private:
    void Reserve(unsigned long n)
    {
        if (n <= capacity_)
            return;
        Member* fresh = new Member[n];
        std::memcpy(static_cast<void*>(fresh), data_, size_ * sizeof(Member));
        if (data_ != inline_)
            delete[] data_;
        data_ = fresh;
        capacity_ = n;
    }

    union {
        Member inline_[kInline]; // left uninitialised until used
    };
    Member* data_ = inline_;
    unsigned long size_ = 0;
    unsigned long capacity_ = kInline;
};

} // namespace

// Keys and member texts live in an arena: a first block inside the object, then
// blocks that copies share. Only the tail of the block this object writes to is
// ever written, and only by this object, so bytes a copy can see never change.
struct JOStream::Impl {
    static constexpr unsigned long kInlineBytes = 320;
    static constexpr unsigned long kFirstBlock = 512;
    static constexpr unsigned long kLargestBlock = 65536;
    static constexpr unsigned long kSmallSort = 32;

    MemberList members; // sorted, each key once, unless unsorted
    bool unsorted = false;
    unsigned long long textLength = 0; // of the member texts, while sorted
    char* room = inlineBytes;
    unsigned long roomLeft = kInlineBytes;
    unsigned long nextBlock = kFirstBlock;
    unsigned long long wasted = 0;   // arena bytes of replaced and deleted members
    unsigned long sortedCount = 0;   // members when the order was last known
    bool inInline = true;         // room lies in inlineBytes
    unsigned long inlineUsed = 0; // bytes of inlineBytes in use once room has left it
    std::vector<ZOK::Binary> blocks;
    char inlineBytes[kInlineBytes];

    Impl() = default;
    Impl(Impl const& other)
        : unsorted(other.unsorted), textLength(other.textLength), wasted(other.wasted), sortedCount(other.sortedCount),
          blocks(other.blocks)
    {
        // The inline block is this object's own: take its bytes, write after them, point into them.
        unsigned long used = other.InlineUsed();
        std::memcpy(inlineBytes, other.inlineBytes, used);
        room = inlineBytes + used;
        roomLeft = kInlineBytes - used;
        members.Assign(other.members);
        auto from = reinterpret_cast<std::uintptr_t>(other.inlineBytes);
        auto rebase = [&](StringView& v) {
            auto at = reinterpret_cast<std::uintptr_t>(v.Data());
            if (at - from < kInlineBytes)
                v = StringView(inlineBytes + (at - from), v.Size());
        };
        for (Member& m : members) {
            rebase(m.key);
            rebase(m.text);
        }
    }
    Impl& operator=(Impl const&) = delete;

    unsigned long InlineUsed() const
    {
        return inInline ? static_cast<unsigned long>(room - inlineBytes) : inlineUsed;
    }

    // A fresh block holding the pending bytes of the member being written, with room for want more.
    char* NewBlock(char const* pending, unsigned long used, unsigned long want)
    {
        unsigned long size = std::max(used + want, nextBlock);
        std::unique_ptr<char[]> bytes(new char[size]);
        if (used)
            std::memcpy(bytes.get(), pending, used);
        if (inInline) {
            inlineUsed = static_cast<unsigned long>(room - inlineBytes);
            inInline = false;
        }
        blocks.emplace_back(bytes.get(), size, ZOK::deallocateArrayChar);
        room = bytes.release();
        roomLeft = size;
        if (nextBlock < kLargestBlock)
            nextBlock *= 2;
        return room;
    }

    // Members go on at the end; the order is restored when the text is made
    // (or now and then, so that a key set again and again does not pile up).
    [[gnu::always_inline]] void Insert(Member m)
    {
        if (!unsorted && !members.empty() && !keyLess(members.back().key, m.key)) {
            unsorted = true;
            sortedCount = members.size();
        }
        members.PushBack(m);
        textLength += m.text.Size();
        if (unsorted && members.size() > 2 * sortedCount + 64) [[unlikely]]
            Normalize();
    }

    // Arena bytes a member holds: its text, and its key when kept apart (it had escapes).
    static unsigned long long Footprint(Member const& m)
    {
        return m.text.Size() + (m.key.Data() == m.text.Data() + 1 ? 0 : m.key.Size());
    }

    // Sorts members that were appended after the first sortedEnd ones (which are
    // in order, each key once) into them, keeping the last value of a repeated
    // key; returns the count and adds what dropped members held to dropped.
    static unsigned long Normalize(Member* first, Member* last, unsigned long sortedEnd,
                                   unsigned long long* dropped = nullptr)
    {
        auto less = [](Member const& a, Member const& b) { return keyLess(a.key, b.key); };
        Member* middle = first + sortedEnd;
        std::stable_sort(middle, last, less);
        std::vector<Member> merged(static_cast<unsigned long>(last - first));
        std::merge(first, middle, middle, last, merged.begin(), less); // stable: earlier first
        Member* out = first;
        for (auto it = merged.begin(); it != merged.end(); ++it) {
            if (it + 1 == merged.end() || !(it[1].key == it->key))
                *out++ = *it;
            else if (dropped)
                *dropped += Footprint(*it);
        }
        return static_cast<unsigned long>(out - first);
    }

    void Normalize()
    {
        if (!unsorted)
            return;
        members.Truncate(Normalize(members.begin(), members.end(), sortedCount, &wasted));
        unsorted = false;
        textLength = 0;
        for (Member const& m : members)
            textLength += m.text.Size();
        MaybeReclaim();
    }

    // Once replaced and deleted members hold more than the live ones, the live
    // ones move to one fresh block and the old blocks are let go.
    void MaybeReclaim()
    {
        if (wasted > 4096 && wasted > textLength) [[unlikely]]
            Reclaim();
    }

    [[gnu::noinline]] void Reclaim()
    {
        unsigned long long live = 0;
        for (Member const& m : members)
            live += Footprint(m);
        unsigned long size = static_cast<unsigned long>(std::max<unsigned long long>(live + live / 2, kFirstBlock));
        std::unique_ptr<char[]> bytes(new char[size]);
        char* at = bytes.get();
        for (Member& m : members) {
            if (m.key.Data() == m.text.Data() + 1) {
                std::memcpy(at, m.text.Data(), m.text.Size());
                m = {StringView(at + 1, m.key.Size()), StringView(at, m.text.Size())};
                at += m.text.Size();
            } else {
                std::memcpy(at, m.key.Data(), m.key.Size());
                m.key = StringView(at, m.key.Size());
                at += m.key.Size();
                std::memcpy(at, m.text.Data(), m.text.Size());
                m.text = StringView(at, m.text.Size());
                at += m.text.Size();
            }
        }
        std::vector<ZOK::Binary> fresh;
        fresh.emplace_back(bytes.get(), size, ZOK::deallocateArrayChar);
        blocks.swap(fresh);
        room = bytes.release() + live;
        roomLeft = static_cast<unsigned long>(size - live);
        inInline = false;
        inlineUsed = 0;
        wasted = 0;
    }

    // Calls f(members, count, length of the compact text), the members in order.
    template <class F>
    auto Sorted(F&& f) const
    {
        if (!unsorted)
            return f(members.begin(), members.size(), Length(members.size(), textLength));
        auto finish = [&](Member* first, unsigned long count) {
            unsigned long long total = 0;
            for (unsigned long i = 0; i < count; ++i)
                total += first[i].text.Size();
            return f(static_cast<Member const*>(first), count, Length(count, total));
        };
        unsigned long n = members.size();
        if (n <= kSmallSort) {
            // A command's worth: insertion sort (stable) on the stack, then the last of each key.
            Member sorted[kSmallSort];
            std::memcpy(static_cast<void*>(sorted), members.begin(), n * sizeof(Member));
            for (unsigned long i = 1; i < n; ++i) {
                Member x = sorted[i];
                unsigned long j = i;
                for (; j > 0 && keyLess(x.key, sorted[j - 1].key); --j)
                    sorted[j] = sorted[j - 1];
                sorted[j] = x;
            }
            unsigned long count = 0;
            for (unsigned long i = 0; i < n; ++i)
                if (i + 1 == n || !(sorted[i + 1].key == sorted[i].key))
                    sorted[count++] = sorted[i];
            return finish(sorted, count);
        }
        std::vector<Member> sorted(members.begin(), members.end());
        return finish(sorted.data(), Normalize(sorted.data(), sorted.data() + n, sortedCount));
    }

    static unsigned long long Length(unsigned long count, unsigned long long texts)
    {
        return 2 + texts + (count ? count - 1 : 0);
    }
};

struct JOStream::Access {
    static Impl const* Of(JOStream const& o) { return o.impl_; }
    static Impl& Mutable(JOStream& o)
    {
        if (!o.impl_) [[unlikely]]
            o.impl_ = new Impl;
        return *o.impl_;
    }
};

namespace {

using Impl = JOStream::Impl;

// Writes the compact text into out, after begin(exact length) has made room;
// false when it could not.
template <class Out, class Begin>
bool writeCompact(Impl const* impl, Out& out, Begin&& begin)
{
    if (!impl || impl->members.empty()) {
        if (!begin(2ULL))
            return false;
        out("{}", 2);
        return true;
    }
    return impl->Sorted([&](Member const* ms, unsigned long count, unsigned long long length) {
        if (!begin(length))
            return false;
        out.Put('{');
        for (unsigned long i = 0; i < count; ++i) {
            if (i)
                out.Put(',');
            out(ms[i].text.Data(), ms[i].text.Size());
        }
        out.Put('}');
        return true;
    });
}

template <class Out>
void writeCompact(Impl const* impl, Out& out)
{
    writeCompact(impl, out, [](unsigned long long) { return true; });
}

unsigned long long lengthOf(Impl const* impl)
{
    if (!impl || impl->members.empty())
        return 2;
    return impl->Sorted([](Member const*, unsigned long, unsigned long long length) { return length; });
}

// Output into memory that has room for all of it.
struct PlainOut {
    char* at = nullptr;
    void operator()(char const* p, unsigned long n)
    {
        copyBytes(at, p, n);
        at += n;
    }
    void Put(char c) { *at++ = c; }
};

// One member's bytes appended at the tail of the arena; what is written so far
// moves to a larger block when the room runs out. Texts are escaped on the way in.
class MemberText {
public:
    [[gnu::always_inline]] MemberText(Impl& impl, unsigned long hint) : impl_(impl)
    {
        if (impl_.roomLeft < hint)
            impl_.NewBlock(nullptr, 0, hint);
        begin_ = impl_.room;
    }

    char* Reserve(unsigned long n)
    {
        if (n > impl_.roomLeft - used_) [[unlikely]]
            Move(n);
        return begin_ + used_;
    }
    void Commit(unsigned long n) { used_ += n; }
    void operator()(char const* p, unsigned long n)
    {
        copyBytes(Reserve(n), p, n);
        used_ += n;
    }
    void Put(char c) { *Reserve(1) = c, ++used_; }

    // Contents of a JSON string, escaped.
    [[gnu::always_inline]] void Text(char const* p, unsigned long n)
    {
        if (!n)
            return;
        if (copyClean(Reserve(n), p, n)) [[likely]] {
            used_ += n;
            return;
        }
        unsigned long clean = cleanPrefix(p, n);
        used_ += clean;
        details::escapeRuns(p + clean, n - clean, false, *this);
    }
    // A raw JSON value: only a string is escaped, between its first and last byte.
    void RawValue(StringView v)
    {
        char const* p = v.Data();
        unsigned long n = v.Size();
        if (n < 2 || p[0] != '"') {
            (*this)(p, n);
            return;
        }
        Put('"');
        Text(p + 1, n - 2);
        Put(p[n - 1]);
    }

    // "key": ; a key that needs escapes is also kept as it is, for the order.
    [[gnu::always_inline]] void Key(StringView key)
    {
        unsigned long n = key.Size();
        keyLength_ = n;
        char* o = Reserve(n + 3);
        o[0] = '"';
        if (copyClean(o + 1, key.Data(), n)) [[likely]] {
            o[n + 1] = '"';
            o[n + 2] = ':';
            used_ += n + 3;
            keyOffset_ = 1;
            textOffset_ = 0;
            return;
        }
        (*this)(key.Data(), n);
        keyOffset_ = 0;
        textOffset_ = n;
        Put('"');
        Text(key.Data(), n);
        Put('"');
        Put(':');
    }

    [[gnu::always_inline]] void Finish()
    {
        impl_.room += used_;
        impl_.roomLeft -= used_;
        impl_.Insert({StringView(begin_ + keyOffset_, keyLength_), StringView(begin_ + textOffset_, used_ - textOffset_)});
        impl_.MaybeReclaim();
    }

private:
    [[gnu::noinline]] void Move(unsigned long n) { begin_ = impl_.NewBlock(begin_, used_, n + used_); }

    Impl& impl_;
    char* begin_ = nullptr;
    unsigned long used_ = 0;
    unsigned long keyOffset_ = 0;
    unsigned long keyLength_ = 0;
    unsigned long textOffset_ = 0;
};

// ---- value texts

template <class Out>
void putNumber(Out& out, bool v)
{
    if (v)
        out("true", 4);
    else
        out("false", 5);
}

template <class Out, class T>
    requires std::is_integral_v<T>
void putNumber(Out& out, T v)
{
    char* at = out.Reserve(24);
    auto r = std::to_chars(at, at + 24, v);
    out.Commit(static_cast<unsigned long>(r.ptr - at));
}

// The text "%.17g" gives in the "C" locale: to_chars with a precision is defined
// as that conversion and reads no locale, so no thread's locale is involved.
//
// A value with f binary fraction bits (f <= 10) and fewer than 16 - f integer
// digits is exactly a decimal of at most 16 significant digits, which is also
// the shortest text that reads back as it: "%.17g" writes those digits and no
// exponent (such values lie between 1e-4 and 1e16). They are written here
// directly: the integer part, then one digit per fraction bit.
inline char* formatDouble(char* at, double v)
{
    static constexpr double kLimit[] = {1e15, 1e15, 1e14, 1e13, 1e12, 1e11, 1e10, 1e9, 1e8, 1e7, 1e6};
    uint64_t bits = std::bit_cast<uint64_t>(v);
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
    if (exponent == 0 && mantissa == 0) {
        if (bits >> 63)
            *at++ = '-';
        *at++ = '0';
        return at;
    }
    if (exponent != 0) {
        mantissa |= uint64_t(1) << 52;
        int shift = 1075 - exponent; // v = mantissa / 2^shift
        int zeros = std::countr_zero(mantissa);
        int fraction = shift - zeros;
        if (fraction <= 10 && std::fabs(v) < kLimit[fraction < 0 ? 0 : fraction]) {
            if (bits >> 63)
                *at++ = '-';
            if (fraction <= 0)
                return std::to_chars(at, at + 24, mantissa >> shift).ptr;
            uint64_t odd = mantissa >> zeros;
            uint64_t mask = (uint64_t(1) << fraction) - 1;
            at = std::to_chars(at, at + 24, odd >> fraction).ptr;
            *at++ = '.';
            for (uint64_t rest = odd & mask; rest; rest &= mask) {
                rest *= 10;
                *at++ = static_cast<char>('0' + (rest >> fraction));
            }
            return at;
        }
    }
    return std::to_chars(at, at + 32, v, std::chars_format::general, 17).ptr;
}

template <class Out>
void putNumber(Out& out, double v)
{
    if (!std::isfinite(v)) {
        out("null", 4);
        return;
    }
    char* at = out.Reserve(32);
    out.Commit(static_cast<unsigned long>(formatDouble(at, v) - at));
}

template <class Out>
void putNumber(Out& out, float v)
{
    putNumber(out, static_cast<double>(v));
}

template <class Out>
void putString(Out& out, char const* p, unsigned long n)
{
    out.Put('"');
    out.Text(p, n);
    out.Put('"');
}

template <class Out>
void putBase64(Out& out, ZOK::Binary const& v)
{
    std::string text = v.ToBase64();
    out.Put('"');
    out(text.data(), text.size());
    out.Put('"');
}

template <class Out, class T>
    requires std::is_arithmetic_v<T>
void putValue(Out& out, T v)
{
    putNumber(out, v);
}
template <class Out>
void putValue(Out& out, char const* v)
{
    putString(out, v ? v : "", v ? std::strlen(v) : 0);
}
template <class Out>
void putValue(Out& out, StringView const& v)
{
    putString(out, v.Data(), v.Size());
}
template <class Out>
void putValue(Out& out, std::string const& v)
{
    putString(out, v.data(), v.size());
}
template <class Out>
void putValue(Out& out, VEXUnicodeString const& v)
{
    std::string utf8 = ZOK::toStd(v);
    putString(out, utf8.data(), utf8.size());
}
template <class Out>
void putValue(Out& out, ZOK::Binary const& v)
{
    putBase64(out, v);
}
template <class Out>
void putValue(Out& out, JOStream const& v)
{
    writeCompact(JOStream::Access::Of(v), out);
}

template <class Out, class T>
void putValue(Out& out, std::vector<T> const& values)
{
    out.Put('[');
    bool first = true;
    for (auto const& v : values) {
        if (!first)
            out.Put(',');
        first = false;
        putValue(out, static_cast<T const&>(v));
    }
    out.Put(']');
}

struct NullValue {};
template <class Out>
void putValue(Out& out, NullValue)
{
    out("null", 4);
}

struct RawText {
    StringView text;
};
void putValue(MemberText& out, RawText const& v) { out.RawValue(v.text); }

// Room a value is likely to need, so that most members are written in one place.
template <class T>
unsigned long hintOf(T const&)
{
    return 24;
}
unsigned long hintOf(StringView const& v) { return v.Size() + 2; }
unsigned long hintOf(VEXUnicodeString const& v) { return v.GetLength() + 2; }
unsigned long hintOf(ZOK::Binary const& v) { return (v.GetSize() + 2) / 3 * 4 + 2; }
unsigned long hintOf(JOStream const& v) { return static_cast<unsigned long>(lengthOf(JOStream::Access::Of(v))); }
unsigned long hintOf(RawText const& v) { return v.text.Size(); }
template <class T>
unsigned long hintOf(std::vector<T> const& v)
{
    return 2 + v.size() * 8;
}

template <class Value>
void addMember(Impl& impl, StringView key, Value const& value)
{
    MemberText t(impl, key.Size() + 3 + hintOf(value));
    t.Key(key);
    putValue(t, value);
    t.Finish();
}

template <class Value>
void addMember(Impl& impl, VEXUnicodeString const& key, Value const& value)
{
    std::string utf8 = ZOK::toStd(key);
    addMember(impl, StringView(utf8), value);
}

// Compact text into one block of new[] memory of its exact size (with a NUL
// after it when asked); null when memory ran out.
char* compactBlock(Impl const* impl, bool terminate, unsigned long& length)
{
    length = 0;
    char* block = nullptr;
    unsigned long size = 0;
    PlainOut out;
    bool written = writeCompact(impl, out, [&](unsigned long long n) {
        size = static_cast<unsigned long>(n);
        out.at = block = ZOK::allocateArrayChar(n + (terminate ? 1 : 0));
        return block != nullptr;
    });
    if (!written)
        return nullptr;
    if (terminate)
        *out.at = '\0';
    length = size;
    return block;
}

} // namespace

// ---- lifetime

JOStream::JOStream() = default;

JOStream::JOStream(JIStream const& source) { source.Fill(*this); }

JOStream::JOStream(JOStream const& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {}

JOStream::JOStream(JOStream&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

JOStream& JOStream::operator=(JOStream const& other)
{
    if (this != &other) {
        Impl* copy = other.impl_ ? new Impl(*other.impl_) : nullptr;
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

JOStream& JOStream::operator=(JOStream&& other) noexcept
{
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

JOStream::~JOStream() { delete impl_; }

// ---- adding members

#define ZOK_JOSTREAM_ADD(T)                                                                                  \
    void JOStream::Add(char const* key, T value) { addMember(Access::Mutable(*this), StringView(key), value); }           \
    void JOStream::Add(VEXUnicodeString const& key, T value) { addMember(Access::Mutable(*this), key, value); }

ZOK_JOSTREAM_ADD(bool)
ZOK_JOSTREAM_ADD(unsigned char)
ZOK_JOSTREAM_ADD(signed char)
ZOK_JOSTREAM_ADD(unsigned short)
ZOK_JOSTREAM_ADD(short)
ZOK_JOSTREAM_ADD(int)
ZOK_JOSTREAM_ADD(unsigned int)
ZOK_JOSTREAM_ADD(long)
ZOK_JOSTREAM_ADD(unsigned long)
ZOK_JOSTREAM_ADD(long long)
ZOK_JOSTREAM_ADD(unsigned long long)
ZOK_JOSTREAM_ADD(double)
ZOK_JOSTREAM_ADD(float)
ZOK_JOSTREAM_ADD(char const*)
ZOK_JOSTREAM_ADD(VEXUnicodeString const&)
ZOK_JOSTREAM_ADD(ZOK::Binary const&)
ZOK_JOSTREAM_ADD(JOStream const&)
ZOK_JOSTREAM_ADD(std::vector<bool> const&)
ZOK_JOSTREAM_ADD(std::vector<signed char> const&)
ZOK_JOSTREAM_ADD(std::vector<unsigned char> const&)
ZOK_JOSTREAM_ADD(std::vector<short> const&)
ZOK_JOSTREAM_ADD(std::vector<unsigned short> const&)
ZOK_JOSTREAM_ADD(std::vector<int> const&)
ZOK_JOSTREAM_ADD(std::vector<unsigned int> const&)
ZOK_JOSTREAM_ADD(std::vector<long> const&)
ZOK_JOSTREAM_ADD(std::vector<unsigned long> const&)
ZOK_JOSTREAM_ADD(std::vector<long long> const&)
ZOK_JOSTREAM_ADD(std::vector<unsigned long long> const&)
ZOK_JOSTREAM_ADD(std::vector<float> const&)
ZOK_JOSTREAM_ADD(std::vector<double> const&)
ZOK_JOSTREAM_ADD(std::vector<VEXUnicodeString> const&)
ZOK_JOSTREAM_ADD(std::vector<std::string> const&)
ZOK_JOSTREAM_ADD(std::vector<ZOK::StringView> const&)
ZOK_JOSTREAM_ADD(std::vector<ZOK::Binary> const&)
ZOK_JOSTREAM_ADD(std::vector<JOStream> const&)

#undef ZOK_JOSTREAM_ADD

void JOStream::Add(char const* key, ZOK::StringView const& value) { addMember(Access::Mutable(*this), StringView(key), value); }

void JOStream::AddNullValue(char const* key) { addMember(Access::Mutable(*this), StringView(key), NullValue{}); }
void JOStream::AddNullValue(VEXUnicodeString const& key) { addMember(Access::Mutable(*this), key, NullValue{}); }

void JOStream::AddRawString(VEXUnicodeString const& key, VEXUnicodeString const& value)
{
    std::string utf8 = ZOK::toStd(value);
    addMember(Access::Mutable(*this), key, RawText{StringView(utf8)});
}

void JOStream::AddRawObject(ZOK::StringView const& key, ZOK::StringView const& value)
{
    addMember(Access::Mutable(*this), key, RawText{value});
}

namespace {

void deleteKey(Impl* impl, StringView key)
{
    if (!impl)
        return;
    impl->Normalize();
    auto& ms = impl->members;
    Member* it = std::lower_bound(ms.begin(), ms.end(), key,
                                  [](Member const& m, StringView k) { return keyLess(m.key, k); });
    if (it != ms.end() && it->key == key) {
        impl->textLength -= it->text.Size();
        impl->wasted += Impl::Footprint(*it);
        ms.Erase(it);
        impl->MaybeReclaim();
    }
}

} // namespace

void JOStream::Delete(char const* key) { deleteKey(impl_, StringView(key)); }

void JOStream::Delete(VEXUnicodeString const& key)
{
    std::string utf8 = ZOK::toStd(key);
    deleteKey(impl_, StringView(utf8));
}

bool JOStream::Empty() const { return !impl_ || impl_->members.empty(); }

unsigned long JOStream::GetPropertiesCount() const
{
    if (!impl_)
        return 0;
    return impl_->Sorted([](Member const*, unsigned long count, unsigned long long) { return count; });
}

// ---- producing text

bool JOStream::Fill(ZOK::BinaryWriter& writer) const
{
    struct Out {
        ZOK::BinaryWriter& writer;
        bool ok = true;
        void operator()(char const* p, unsigned long n)
        {
            if (ok && ZOK::failed(writer.WriteBytes(p, n)))
                ok = false;
        }
        void Put(char c) { (*this)(&c, 1); }
    } out{writer};
    return writeCompact(impl_, out, [&](unsigned long long n) { return writer.Grow(n); }) && out.ok;
}

std::string JOStream::ToString() const
{
    std::string text;
    PlainOut out;
    writeCompact(impl_, out, [&](unsigned long long n) {
        text.resize(n);
        out.at = text.data();
        return true;
    });
    return text;
}

VEXUnicodeString JOStream::Stringify() const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(impl_, false, length));
    return block ? VEXUnicodeString(block.get(), length) : VEXUnicodeString();
}

ZOK::Message JOStream::ToMessage() const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(impl_, false, length));
    if (!block)
        return ZOK::Message(ZOK::StringView()); // an empty text rather than a cut one
    ZOK::Binary text(new ZOK::BinaryImpl(block.get(), 0, ZOK::deallocateArrayChar, false), length);
    block.release();
    return ZOK::Message(text);
}

char* JOStream::ToBuffer(unsigned long& length) const { return compactBlock(impl_, true, length); }

bool JOStream::WriteFile(char const* path) const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(impl_, false, length));
    return block && ZOK::writeFileSafely(path, StringView(block.get(), length));
}

bool JOStream::WriteFile(VEXUnicodeString const& path) const { return WriteFile(path.ConvertToNarrow().c_str()); }

namespace {

// Pretty text; false when memory ran out on the way.
bool prettyInto(Impl const* impl, ZOK::BinaryWriter& writer, bool newline)
{
    unsigned long length = 0;
    std::unique_ptr<char[]> compact(compactBlock(impl, true, length));
    if (!compact)
        return false;
    JIStream parsed;
    parsed.ParseView(StringView(compact.get(), length));
    bool failed = false;
    {
        PrettyPrintVisitor visitor(writer, 0, failed);
        parsed.ApplyRaw(visitor, nullptr);
    } // closes the object
    if (newline && !failed)
        failed = ZOK::failed(writer.WriteChar('\n'));
    return !failed;
}

} // namespace

VEXUnicodeString JOStream::PrettyStringify(bool newline) const
{
    ZOK::BinaryWriter writer;
    if (!prettyInto(impl_, writer, newline))
        return VEXUnicodeString();
    return writer.CreateString();
}

std::string JOStream::PrettyStringifyToStd(bool newline) const
{
    ZOK::BinaryWriter writer;
    if (!prettyInto(impl_, writer, newline))
        return std::string();
    return writer.CreateStdString();
}

bool JOStream::WritePrettyFile(char const* path) const
{
    ZOK::BinaryWriter writer;
    if (!prettyInto(impl_, writer, false))
        return false;
    return ZOK::writeFileSafely(path, writer.CreateBinary(false));
}

bool JOStream::WritePrettyFile(VEXUnicodeString const& path) const
{
    return WritePrettyFile(path.ConvertToNarrow().c_str());
}

// ---- value texts on their own: strings unescaped

namespace {

struct ValueText {
    std::string text;
    void operator()(char const* p, unsigned long n)
    {
        if (n)
            text.append(p, n);
    }
    void Put(char c) { text.push_back(c); }
    void Text(char const* p, unsigned long n)
    {
        if (n)
            text.append(p, n);
    }
    char* Reserve(unsigned long n)
    {
        mark_ = text.size();
        text.resize(mark_ + n);
        return text.data() + mark_;
    }
    void Commit(unsigned long n) { text.resize(mark_ + n); }

    ZOK::Binary Take() const
    {
        if (text.empty())
            return ZOK::Binary();
        std::unique_ptr<char[]> bytes(new char[text.size()]);
        std::memcpy(bytes.get(), text.data(), text.size());
        ZOK::Binary b(bytes.get(), text.size(), ZOK::deallocateArrayChar);
        bytes.release();
        return b;
    }

private:
    unsigned long mark_ = 0;
};

template <class T>
ZOK::Binary valueText(T const& v)
{
    ValueText out;
    putValue(out, v);
    return out.Take();
}

} // namespace

ZOK::Binary valueToBinary(bool value) { return valueText(value); }
ZOK::Binary valueToBinary(unsigned int value) { return valueText(value); }
ZOK::Binary valueToBinary(int value) { return valueText(value); }
ZOK::Binary valueToBinary(unsigned long value) { return valueText(value); }
ZOK::Binary valueToBinary(long value) { return valueText(value); }
ZOK::Binary valueToBinary(unsigned long long value) { return valueText(value); }
ZOK::Binary valueToBinary(long long value) { return valueText(value); }
ZOK::Binary valueToBinary(double value) { return valueText(value); }
ZOK::Binary valueToBinary(char const* value) { return valueText(value); }
ZOK::Binary valueToBinary(ZOK::StringView const& value) { return valueText(value); }
ZOK::Binary valueToBinary(VEXUnicodeString const& value) { return valueText(value); }
ZOK::Binary valueToBinary(std::string const& value) { return valueText(value); }
ZOK::Binary valueToBinary(JOStream const& value) { return valueText(value); }

} // namespace JSON
