#include "ZOKJOStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJsonEscape.h"
#include "ZOKMessage.h"
#include "ZOKPrettyPrintVisitor.h"

#include <algorithm>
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
// differ in their first byte, so that one is tried before memcmp.
inline bool keyLess(StringView a, StringView b)
{
    unsigned long n = a.Size() < b.Size() ? a.Size() : b.Size();
    if (n) {
        unsigned char x = static_cast<unsigned char>(a.Data()[0]), y = static_cast<unsigned char>(b.Data()[0]);
        if (x != y)
            return x < y;
        int c = std::memcmp(a.Data() + 1, b.Data() + 1, n - 1);
        if (c)
            return c < 0;
    }
    return a.Size() < b.Size();
}

struct Member {
    StringView key;
    StringView value;
};

// A sorted list of members with room for a command's worth inside the object.
class MemberList {
public:
    static constexpr unsigned long kInline = 8;

    MemberList() = default;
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
    void PushBack(Member m) { Insert(end(), m); }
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

    Member inline_[kInline];
    Member* data_ = inline_;
    unsigned long size_ = 0;
    unsigned long capacity_ = kInline;
};

} // namespace

// Keys and value texts live in an arena: a first block inside the object, then
// blocks that copies share. Only the tail of the block this object writes to is
// ever written, and only by this object, so bytes a copy can see never change.
struct JOStream::Impl {
    static constexpr unsigned long kInlineBytes = 320;
    static constexpr unsigned long kFirstBlock = 512;
    static constexpr unsigned long kLargestBlock = 65536;

    MemberList members; // sorted, each key once, unless unsorted
    bool unsorted = false;
    char* room = inlineBytes;
    unsigned long roomLeft = kInlineBytes;
    unsigned long nextBlock = kFirstBlock;
    unsigned long long sizeEstimate = 2;
    bool inInline = true;        // room lies in inlineBytes
    unsigned long inlineUsed = 0; // bytes of inlineBytes in use once room has left it
    std::vector<ZOK::Binary> blocks;
    char inlineBytes[kInlineBytes];

    Impl() = default;
    Impl(Impl const& other)
        : unsorted(other.unsorted), sizeEstimate(other.sizeEstimate), blocks(other.blocks)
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
            rebase(m.value);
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

    void Insert(StringView key, StringView value)
    {
        sizeEstimate += key.Size() + value.Size() + (sizeEstimate == 2 ? 3 : 4);
        if (members.empty() || unsorted || keyLess(members.back().key, key)) {
            members.PushBack({key, value});
            return;
        }
        Member* it = std::lower_bound(members.begin(), members.end(), key,
                                      [](Member const& m, StringView k) { return keyLess(m.key, k); });
        if (it != members.end() && it->key == key)
            it->value = value; // in place
        else if (members.size() < 64)
            members.Insert(it, {key, value});
        else {
            // Many members out of order: one sort later beats shifting on every insert.
            members.PushBack({key, value});
            unsorted = true;
        }
    }

    // Sorted by key, keeping the last value of a repeated key; returns the new count.
    static unsigned long Normalize(Member* first, Member* last)
    {
        std::stable_sort(first, last, [](Member const& a, Member const& b) { return keyLess(a.key, b.key); });
        Member* out = first;
        for (Member* it = first; it != last; ++it)
            if (it + 1 == last || !(it[1].key == it->key))
                *out++ = *it;
        return static_cast<unsigned long>(out - first);
    }

    void Normalize()
    {
        if (unsorted) {
            members.Truncate(Normalize(members.begin(), members.end()));
            unsorted = false;
        }
    }

    template <class F>
    void ForEach(F&& f) const
    {
        if (!unsorted) {
            for (Member const& m : members)
                f(m);
            return;
        }
        std::vector<Member> sorted(members.begin(), members.end());
        sorted.resize(Normalize(sorted.data(), sorted.data() + sorted.size()));
        for (Member const& m : sorted)
            f(m);
    }
};

struct JOStream::Access {
    static Impl const* Of(JOStream const& o) { return o.impl_; }
};

namespace {

using Impl = JOStream::Impl;

// One member's bytes, key then value text, appended at the tail of the arena;
// what is written so far moves to a larger block when the room runs out.
class MemberText {
public:
    MemberText(Impl& impl, unsigned long hint) : impl_(impl)
    {
        if (impl_.roomLeft < hint)
            impl_.NewBlock(nullptr, 0, hint);
        begin_ = impl_.room;
    }

    void operator()(char const* p, unsigned long n)
    {
        std::memcpy(Reserve(n), p, n);
        used_ += n;
    }
    void Put(char c) { *Reserve(1) = c, ++used_; }
    void Put(StringView s)
    {
        if (s.Size())
            (*this)(s.Data(), s.Size());
    }
    void Escaped(StringView s, bool valueMode) { details::escapeRuns(s.Data(), s.Size(), valueMode, *this); }
    // Room for n bytes written in place; Commit tells how many were.
    char* Reserve(unsigned long n)
    {
        if (n > impl_.roomLeft - used_)
            begin_ = impl_.NewBlock(begin_, used_, n + used_);
        return begin_ + used_;
    }
    void Commit(unsigned long n) { used_ += n; }

    void EndKey() { keyLength_ = used_; }
    void Finish()
    {
        impl_.room += used_;
        impl_.roomLeft -= used_;
        impl_.Insert(StringView(begin_, keyLength_), StringView(begin_ + keyLength_, used_ - keyLength_));
    }

    bool ok = true; // running out of memory throws here

private:
    Impl& impl_;
    char* begin_ = nullptr;
    unsigned long used_ = 0;
    unsigned long keyLength_ = 0;
};

// Compact text into one growing block of new[] memory (ToBuffer, ToMessage,
// files) or a standard string. Stops, and says so, when memory runs out.
struct ArrayStorage {
    char* data = nullptr;
    unsigned long capacity = 0;
    bool Resize(unsigned long used, unsigned long n)
    {
        char* fresh = ZOK::allocateArrayChar(n);
        if (!fresh)
            return false;
        if (used)
            std::memcpy(fresh, data, used);
        ZOK::deallocateArrayChar(data);
        data = fresh;
        capacity = n;
        return true;
    }
    ~ArrayStorage() { ZOK::deallocateArrayChar(data); }
};

struct StringStorage {
    std::string text;
    char* data = nullptr;
    unsigned long capacity = 0;
    bool Resize(unsigned long, unsigned long n)
    {
        text.resize(n);
        data = text.data();
        capacity = n;
        return true;
    }
};

template <class Storage>
class TextOut {
public:
    explicit TextOut(unsigned long long capacity) { ok = store.Resize(0, capacity); }

    bool Ensure(unsigned long n)
    {
        if (n <= store.capacity - used)
            return true;
        if (ok && n <= ~0UL / 2 - used && store.Resize(used, std::max(used + n, store.capacity * 2)))
            return true;
        ok = false;
        return false;
    }
    void Put(char c)
    {
        if (Ensure(1))
            store.data[used++] = c;
    }
    void operator()(char const* p, unsigned long n)
    {
        if (n && Ensure(n)) {
            std::memcpy(store.data + used, p, n);
            used += n;
        }
    }
    // Escaping: bytes that need none are copied as they are met; from the first
    // one that does, the rest goes through the escaping routine.
    void Escaped(StringView s, bool valueMode)
    {
        char const* p = s.Data();
        unsigned long n = s.Size();
        unsigned long k = 0;
        if (valueMode) {
            if (n < 2 || p[0] != '"') {
                (*this)(p, n);
                return;
            }
            k = 1;
        }
        if (!Ensure(n))
            return;
        char* o = store.data + used;
        for (unsigned long i = 0; i < k; ++i)
            *o++ = p[i];
        unsigned long i = k, end = n - k;
        for (; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (details::escapeClass[c])
                break;
            *o++ = static_cast<char>(c);
        }
        used = static_cast<unsigned long>(o - store.data);
        if (i < end)
            details::escapeRuns(p + i, end - i, false, *this);
        (*this)(p + end, k);
    }

    Storage store;
    unsigned long used = 0;
    bool ok = true;
};

// The compact text into a binary writer; remembers whether every byte found room.
struct WriterSink {
    ZOK::BinaryWriter& writer;
    bool ok = true;
    void operator()(char const* p, unsigned long n)
    {
        if (ok && ZOK::failed(writer.WriteBytes(p, n)))
            ok = false;
    }
    void Put(char c)
    {
        if (ok && ZOK::failed(writer.WriteChar(c)))
            ok = false;
    }
    void Escaped(StringView s, bool valueMode) { details::escapeRuns(s.Data(), s.Size(), valueMode, *this); }
};

template <class Sink>
bool writeCompact(Impl const* impl, Sink& sink)
{
    sink.Put('{');
    if (impl) {
        bool first = true;
        impl->ForEach([&](Member const& m) {
            if (!first)
                sink.Put(',');
            first = false;
            sink.Put('"');
            sink.Escaped(m.key, false);
            sink.Put('"');
            sink.Put(':');
            sink.Escaped(m.value, true);
        });
    }
    sink.Put('}');
    return sink.ok;
}

unsigned long long estimateOf(Impl const* impl) { return impl ? impl->sizeEstimate : 2; }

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
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out(buf, static_cast<unsigned long>(r.ptr - buf));
}

// The text "%.17g" gives in the "C" locale: to_chars with a precision is defined
// as that conversion and reads no locale, so no thread's locale is involved.
template <class Out>
void putNumber(Out& out, double v)
{
    if (!std::isfinite(v)) {
        out("null", 4);
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out(buf, static_cast<unsigned long>(r.ptr - buf));
}

template <class Out>
void putNumber(Out& out, float v)
{
    putNumber(out, static_cast<double>(v));
}

// UTF-8 of a Unicode string straight into the output.
template <class Out>
void putUtf8(Out& out, VEXUnicodeString const& s)
{
    unsigned long n = 0;
    if (s.ConvertToUTF8(nullptr, &n) != 0 || n == 0)
        return;
    char* at = out.Reserve(n);
    unsigned long written = n;
    if (s.ConvertToUTF8(at, &written) != 0)
        written = 0;
    out.Commit(std::min(written, n));
}

// Member string values stay unescaped until output.
template <class Out>
void putString(Out& out, StringView s)
{
    out.Put('"');
    out.Put(s);
    out.Put('"');
}

// Array elements are escaped as they are added.
template <class Out>
void putEscapedString(Out& out, char const* p, unsigned long n)
{
    out.Put('"');
    details::escapeRuns(p, n, false, out);
    out.Put('"');
}

template <class Out>
void putBase64(Out& out, ZOK::Binary const& v)
{
    out.Put('"');
    out.Put(StringView(v.ToBase64()));
    out.Put('"');
}

template <class Out, class T>
void putElement(Out& out, T const& v)
{
    putNumber(out, v);
}
template <class Out>
void putElement(Out& out, std::string const& v)
{
    putEscapedString(out, v.data(), v.size());
}
template <class Out>
void putElement(Out& out, StringView const& v)
{
    putEscapedString(out, v.Data(), v.Size());
}
template <class Out>
void putElement(Out& out, VEXUnicodeString const& v)
{
    std::string utf8 = ZOK::toStd(v);
    putEscapedString(out, utf8.data(), utf8.size());
}
template <class Out>
void putElement(Out& out, ZOK::Binary const& v)
{
    putBase64(out, v);
}
template <class Out>
void putElement(Out& out, JOStream const& v)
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
        putElement(out, static_cast<T const&>(v));
    }
    out.Put(']');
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
    putString(out, StringView(v));
}
template <class Out>
void putValue(Out& out, StringView const& v)
{
    putString(out, v);
}
template <class Out>
void putValue(Out& out, VEXUnicodeString const& v)
{
    out.Put('"');
    putUtf8(out, v);
    out.Put('"');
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

// Room a value is likely to need, so that most members are written in one place.
template <class T>
unsigned long hintOf(T const&)
{
    return 24;
}
unsigned long hintOf(StringView const& v) { return v.Size() + 2; }
unsigned long hintOf(char const* v) { return (v ? std::strlen(v) : 0) + 2; }
unsigned long hintOf(VEXUnicodeString const& v) { return v.GetLength() + 2; }
unsigned long hintOf(ZOK::Binary const& v) { return (v.GetSize() + 2) / 3 * 4 + 2; }
unsigned long hintOf(JOStream const& v) { return estimateOf(JOStream::Access::Of(v)); }
template <class T>
unsigned long hintOf(std::vector<T> const& v)
{
    return 2 + v.size() * 8;
}

void putKey(MemberText& t, StringView key) { t.Put(key); }
void putKey(MemberText& t, VEXUnicodeString const& key) { putUtf8(t, key); }
unsigned long keyHint(StringView key) { return key.Size(); }
unsigned long keyHint(VEXUnicodeString const& key) { return key.GetLength(); }

template <class Key, class Value>
void addMember(Impl& impl, Key const& key, Value const& value)
{
    MemberText t(impl, keyHint(key) + hintOf(value));
    putKey(t, key);
    t.EndKey();
    putValue(t, value);
    t.Finish();
}

struct RawText {
    StringView text;
};
template <class Out>
void putValue(Out& out, RawText const& v)
{
    out.Put(v.text);
}
unsigned long hintOf(RawText const& v) { return v.text.Size(); }

struct RawUnicode {
    VEXUnicodeString const& text;
};
template <class Out>
void putValue(Out& out, RawUnicode const& v)
{
    putUtf8(out, v.text);
}
unsigned long hintOf(RawUnicode const& v) { return v.text.GetLength(); }

struct NullValue {};
template <class Out>
void putValue(Out& out, NullValue)
{
    out("null", 4);
}

// The compact text in new[] memory, with a NUL after it when asked; null when memory ran out.
char* compactBlock(Impl const* impl, bool terminate, unsigned long& length)
{
    TextOut<ArrayStorage> out(estimateOf(impl) + (terminate ? 1 : 0));
    writeCompact(impl, out);
    if (terminate)
        out.Put('\0');
    length = 0;
    if (!out.ok)
        return nullptr;
    length = out.used - (terminate ? 1 : 0);
    char* block = out.store.data;
    out.store.data = nullptr;
    return block;
}

} // namespace

// ---- lifetime

JOStream::JOStream() = default;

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

JOStream::Impl& JOStream::Mutable()
{
    if (!impl_)
        impl_ = new Impl;
    return *impl_;
}

// ---- adding members

#define ZOK_JOSTREAM_ADD(T)                                                                                  \
    void JOStream::Add(char const* key, T value) { addMember(Mutable(), StringView(key), value); }           \
    void JOStream::Add(VEXUnicodeString const& key, T value) { addMember(Mutable(), key, value); }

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

void JOStream::Add(char const* key, ZOK::StringView const& value) { addMember(Mutable(), StringView(key), value); }

void JOStream::AddNullValue(char const* key) { addMember(Mutable(), StringView(key), NullValue{}); }
void JOStream::AddNullValue(VEXUnicodeString const& key) { addMember(Mutable(), key, NullValue{}); }

void JOStream::AddRawString(VEXUnicodeString const& key, VEXUnicodeString const& value)
{
    addMember(Mutable(), key, RawUnicode{value});
}

void JOStream::AddRawObject(ZOK::StringView const& key, ZOK::StringView const& value)
{
    addMember(Mutable(), key, RawText{value});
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
    if (it != ms.end() && it->key == key)
        ms.Erase(it);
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
    unsigned long n = 0;
    if (impl_)
        impl_->ForEach([&](Member const&) { ++n; });
    return n;
}

// ---- producing text

bool JOStream::Fill(ZOK::BinaryWriter& writer) const
{
    if (!writer.Grow(estimateOf(impl_)))
        return false;
    WriterSink sink{writer};
    return writeCompact(impl_, sink);
}

std::string JOStream::ToString() const
{
    TextOut<StringStorage> out(estimateOf(impl_));
    writeCompact(impl_, out);
    out.store.text.resize(out.used);
    return std::move(out.store.text);
}

VEXUnicodeString JOStream::Stringify() const
{
    std::string text = ToString();
    return VEXUnicodeString(text.data(), text.size());
}

ZOK::Message JOStream::ToMessage() const
{
    unsigned long length = 0;
    char* block = compactBlock(impl_, false, length);
    if (!block)
        return ZOK::Message(ZOK::StringView()); // an empty text rather than a cut one
    std::unique_ptr<char[]> owned(block);
    ZOK::Binary text(new ZOK::BinaryImpl(block, 0, ZOK::deallocateArrayChar, false), length);
    owned.release();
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

// ---- value texts on their own

namespace {

// Collects one value text into a Binary of exactly its size.
struct ValueText {
    std::string text;
    bool ok = true;
    void operator()(char const* p, unsigned long n) { text.append(p, n); }
    void Put(char c) { text.push_back(c); }
    void Put(StringView s) { text.append(s.Data() ? s.Data() : "", s.Size()); }
    void Escaped(StringView s, bool valueMode) { details::escapeRuns(s.Data(), s.Size(), valueMode, *this); }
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
ZOK::Binary valueToBinary(std::string const& value) { return valueText(StringView(value)); }
ZOK::Binary valueToBinary(JOStream const& value) { return valueText(value); }

} // namespace JSON
