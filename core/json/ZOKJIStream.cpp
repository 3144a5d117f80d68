#include "ZOKJIStream.h"

#include "ZOKBinary.h"
#include "ZOKJParser.h"
#include "ZOKJVisitor.h"
#include "ZOKJsonEscape.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace JSON {

namespace details {

// Room inside the object for the map nodes of an ordinary command; further nodes use the heap.
class NodeSlots {
public:
    static constexpr std::size_t Count = 8;
    static constexpr std::size_t Size = 64;

    NodeSlots() = default;
    NodeSlots(NodeSlots const&) = delete;
    NodeSlots& operator=(NodeSlots const&) = delete;

    void* Take(std::size_t bytes)
    {
        if (bytes <= Size && free_) {
            unsigned i = unsigned(std::countr_zero(free_));
            free_ &= free_ - 1;
            return storage_ + i * Size;
        }
        return ::operator new(bytes);
    }
    void Give(void* p, std::size_t bytes)
    {
        auto* b = static_cast<unsigned char*>(p);
        if (b >= storage_ && b < storage_ + sizeof storage_)
            free_ |= 1u << ((b - storage_) / Size);
        else
            ::operator delete(p, bytes);
    }

private:
    alignas(std::max_align_t) unsigned char storage_[Count * Size];
    uint32_t free_ = (1u << Count) - 1;
};

template <class T>
struct SlotAllocator {
    using value_type = T;
    explicit SlotAllocator(NodeSlots* s) : slots(s) {}
    template <class U>
    SlotAllocator(SlotAllocator<U> const& other) : slots(other.slots)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(slots->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { slots->Give(p, n * sizeof(T)); }
    friend bool operator==(SlotAllocator const& a, SlotAllocator const& b) { return a.slots == b.slots; }
    NodeSlots* slots;
};

} // namespace details

struct JIStream::Impl {
    using Members = std::map<ZOK::StringView, ZOK::StringView, std::less<ZOK::StringView>,
                             details::SlotAllocator<std::pair<ZOK::StringView const, ZOK::StringView>>>;

    Impl() = default;
    Impl(Impl const& other) : members(other.members, Members::allocator_type(&slots)), buffers(other.buffers) {}
    Impl& operator=(Impl const&) = delete;

    details::NodeSlots slots; // before members: built first, released last
    Members members{Members::allocator_type(&slots)};
    std::vector<std::shared_ptr<char>> buffers;

    // Element texts of an array value after unescaping, strings with their quotes; empty when
    // the value is not an array.
    std::vector<ZOK::StringView> ReadArrayNoCheck(ZOK::StringView value);
};

namespace {

using Block = std::shared_ptr<char>;

// One allocation for the bytes and their count.
Block newBlock(unsigned long size)
{
    std::shared_ptr<char[]> bytes = std::make_shared_for_overwrite<char[]>(size);
    return Block(bytes, bytes.get());
}

// A text together with the block that owns it, or none when the text belongs to someone else.
struct StringHolder {
    ZOK::StringView text;
    Block owner;
};

StringHolder convert(ZOK::StringView text)
{
    if (text.Size() == 0)
        return {};
    Block b = newBlock(text.Size());
    std::memcpy(b.get(), text.Data(), text.Size());
    return {{b.get(), text.Size()}, std::move(b)};
}

StringHolder convert(VEXUnicodeString const& text)
{
    unsigned long size = 0;
    text.ConvertToUTF8(nullptr, &size);
    if (size == 0)
        return {};
    Block b = newBlock(size);
    text.ConvertToUTF8(b.get(), &size);
    return {{b.get(), size}, std::move(b)};
}

StringHolder unescape(ZOK::StringView span, bool needsUnescape)
{
    if (!needsUnescape)
        return {span, {}};
    Block b = newBlock(span.Size());
    unsigned long size = 0;
    Unescape(span, b.get(), size);
    return {{b.get(), size}, std::move(b)};
}

ZOK::StringView spanOf(char const* text, JParser::Element const& e)
{
    return {text + e.first, static_cast<unsigned long>(e.last - e.first + 1)};
}

// The UTF-8 form of a Unicode key, for one lookup.
class Utf8Key {
public:
    explicit Utf8Key(VEXUnicodeString const& key)
    {
        unsigned long size = 0;
        key.ConvertToUTF8(nullptr, &size);
        char* buffer = small_;
        if (size > sizeof small_) {
            large_.reset(new char[size]);
            buffer = large_.get();
        }
        if (size)
            key.ConvertToUTF8(buffer, &size);
        view_ = {buffer, size};
    }
    operator ZOK::StringView() const { return view_; }

private:
    char small_[128];
    std::unique_ptr<char[]> large_;
    ZOK::StringView view_;
};

// The span list of the parse in progress on this thread, kept to spare an allocation per parse.
std::vector<JParser::Pair>& pairScratch()
{
    thread_local std::vector<JParser::Pair> pairs;
    return pairs;
}

bool parseInto(JIStream::Impl& impl, ZOK::StringView text, Block owner, bool allowDuplicates)
{
    impl.members.clear();
    impl.buffers.clear();
    std::vector<JParser::Pair>& pairs = pairScratch();
    pairs.clear();
    JParser parser(text);
    bool ok = parser.ParseObject(pairs);
    for (std::size_t i = 0; ok && i < pairs.size(); ++i) {
        JParser::Pair const& p = pairs[i];
        StringHolder key = unescape(spanOf(text.Data(), p.key), p.key.needsUnescape);
        StringHolder value = unescape(spanOf(text.Data(), p.value), p.value.needsUnescape);
        if (key.owner)
            impl.buffers.push_back(std::move(key.owner));
        if (value.owner)
            impl.buffers.push_back(std::move(value.owner));
        ZOK::StringView name = key.text.Sub(1, key.text.Size() - 2);
        auto [it, inserted] = impl.members.try_emplace(name, value.text);
        if (!inserted) {
            if (!allowDuplicates)
                ok = false;
            it->second = value.text;
        }
    }
    if (pairs.capacity() > 4096)
        std::vector<JParser::Pair>().swap(pairs);
    if (!ok) {
        impl.members.clear();
        impl.buffers.clear();
        return false;
    }
    if (owner)
        impl.buffers.push_back(std::move(owner));
    return true;
}

ZOK::StringView keyOf(char const* key) { return ZOK::StringView(key); }

} // namespace

// Lifetime -------------------------------------------------------------------------------------

JIStream::JIStream() = default;

JIStream::JIStream(JIStream const& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {}

JIStream::JIStream(JIStream&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

JIStream& JIStream::operator=(JIStream const& other)
{
    if (this != &other) {
        Impl* copy = other.impl_ ? new Impl(*other.impl_) : nullptr;
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

JIStream& JIStream::operator=(JIStream&& other) noexcept
{
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

JIStream::~JIStream() { delete impl_; }

JIStream::Impl& JIStream::GetImpl()
{
    if (!impl_)
        impl_ = new Impl;
    return *impl_;
}

// Filling --------------------------------------------------------------------------------------

bool JIStream::Parse(VEXUnicodeString const& text, bool allowDuplicates)
{
    StringHolder copy = convert(text);
    return parseInto(GetImpl(), copy.text, std::move(copy.owner), allowDuplicates);
}

bool JIStream::Parse(ZOK::StringView const& text, bool allowDuplicates)
{
    StringHolder copy = convert(text);
    return parseInto(GetImpl(), copy.text, std::move(copy.owner), allowDuplicates);
}

bool JIStream::Parse(char const* text, bool allowDuplicates)
{
    return Parse(ZOK::StringView(text), allowDuplicates);
}

bool JIStream::ParseView(ZOK::StringView const& text, bool allowDuplicates)
{
    return parseInto(GetImpl(), text, {}, allowDuplicates);
}

std::vector<JIStream> JIStream::ParseJSONArray(ZOK::StringView const& text)
{
    std::vector<JParser::Element> elements;
    JParser parser(text);
    if (!parser.ParseArray(elements))
        return {};
    std::vector<JIStream> result;
    result.reserve(elements.size());
    for (JParser::Element const& e : elements) {
        JIStream object;
        if (!object.Parse(spanOf(text.Data(), e), true))
            return {};
        result.push_back(std::move(object));
    }
    return result;
}

// Reading --------------------------------------------------------------------------------------

namespace {

ZOK::StringView const* find(JIStream::Impl const* impl, ZOK::StringView key)
{
    if (!impl)
        return nullptr;
    auto it = impl->members.find(key);
    return it == impl->members.end() ? nullptr : &it->second;
}

ZOK::StringView lookup(JIStream::Impl const* impl, ZOK::StringView key)
{
    ZOK::StringView const* v = find(impl, key);
    return v ? *v : ZOK::StringView();
}

template <class T>
T readValue(ZOK::StringView text)
{
    bool error = false;
    return JParser(text).Read<T>(error);
}

// Runs the element converter over every element; a set error flag empties the result.
template <class T>
std::vector<T> readArray(JIStream::Impl* impl, ZOK::StringView value)
{
    std::vector<JParser::Element> elements;
    JParser parser(value);
    if (!parser.ParseArray(elements))
        return {};
    std::vector<T> result;
    result.reserve(elements.size());
    bool error = false;
    for (JParser::Element const& e : elements) {
        StringHolder text = unescape(spanOf(value.Data(), e), e.needsUnescape);
        if (text.owner)
            impl->buffers.push_back(std::move(text.owner));
        result.push_back(JParser(text.text).Read<T>(error));
    }
    if (error)
        return {};
    return result;
}

} // namespace

std::vector<ZOK::StringView> JIStream::Impl::ReadArrayNoCheck(ZOK::StringView value)
{
    std::vector<JParser::Element> elements;
    JParser parser(value);
    if (!parser.ParseArray(elements))
        return {};
    std::vector<ZOK::StringView> result;
    result.reserve(elements.size());
    for (JParser::Element const& e : elements) {
        StringHolder text = unescape(spanOf(value.Data(), e), e.needsUnescape);
        if (text.owner)
            buffers.push_back(std::move(text.owner));
        result.push_back(text.text);
    }
    return result;
}

bool JIStream::Empty() const { return !impl_ || impl_->members.empty(); }

unsigned long long JIStream::GetPropertiesCount() const { return impl_ ? impl_->members.size() : 0; }

// Each accessor exists with a UTF-8 key and with a Unicode key; both run the same body.
#define JIS_ACCESSOR(Result, Name, ...)                                                            \
    Result JIStream::Name(char const* k) const                                                     \
    {                                                                                              \
        ZOK::StringView key = keyOf(k);                                                            \
        __VA_ARGS__                                                                                \
    }                                                                                              \
    Result JIStream::Name(VEXUnicodeString const& k) const                                         \
    {                                                                                              \
        Utf8Key utf8(k);                                                                           \
        ZOK::StringView key = utf8;                                                                \
        __VA_ARGS__                                                                                \
    }

JIS_ACCESSOR(bool, Exist, return find(impl_, key) != nullptr;)
JIS_ACCESSOR(bool, IsNullValue, ZOK::StringView v = lookup(impl_, key); return v.Size() && v.Data()[0] == 'n';)
JIS_ACCESSOR(ZOK::StringView, ReadRawObject, return lookup(impl_, key);)
JIS_ACCESSOR(VEXUnicodeString, ReadRawString, return lookup(impl_, key).ToUnicode();)

#define JIS_SCALAR(Result, Name) JIS_ACCESSOR(Result, Name, return readValue<Result>(lookup(impl_, key));)
JIS_SCALAR(bool, ReadBoolean)
JIS_SCALAR(int, ReadInteger)
JIS_SCALAR(int, ReadInt32)
JIS_SCALAR(unsigned int, ReadUnsigned)
JIS_SCALAR(unsigned int, ReadUint32)
JIS_SCALAR(signed char, ReadInt8)
JIS_SCALAR(unsigned char, ReadUint8)
JIS_SCALAR(short, ReadInt16)
JIS_SCALAR(unsigned short, ReadUint16)
JIS_SCALAR(long long, ReadInt64)
JIS_SCALAR(unsigned long long, ReadUint64)
JIS_SCALAR(float, ReadFloat)
JIS_SCALAR(double, ReadDouble)
JIS_SCALAR(VEXUnicodeString, ReadString)
JIS_SCALAR(ZOK::StringView, ReadStringView)
JIS_SCALAR(JIStream, ReadObject)
#undef JIS_SCALAR

#define JIS_ARRAY(Element, Name)                                                                   \
    JIS_ACCESSOR(std::vector<Element>, Name, ZOK::StringView const* v = find(impl_, key);         \
                 return v ? readArray<Element>(impl_, *v) : std::vector<Element>();)
JIS_ARRAY(bool, ReadBooleans)
JIS_ARRAY(signed char, ReadInt8s)
JIS_ARRAY(unsigned char, ReadUint8s)
JIS_ARRAY(short, ReadInt16s)
JIS_ARRAY(unsigned short, ReadUint16s)
JIS_ARRAY(int, ReadInt32s)
JIS_ARRAY(int, ReadIntegers)
JIS_ARRAY(unsigned int, ReadUint32s)
JIS_ARRAY(long long, ReadInt64s)
JIS_ARRAY(unsigned long long, ReadUint64s)
JIS_ARRAY(float, ReadFloats)
JIS_ARRAY(double, ReadDoubles)
JIS_ARRAY(VEXUnicodeString, ReadStrings)
JIS_ARRAY(ZOK::StringView, ReadStringViews)
JIS_ARRAY(JIStream, ReadObjects)
#undef JIS_ARRAY

namespace {
ZOK::Binary fromBase64(ZOK::StringView text) { return ZOK::Binary::FromBase64(text.Data(), text.Size()); }
} // namespace

JIS_ACCESSOR(ZOK::Binary, ReadBinary, return fromBase64(readValue<ZOK::StringView>(lookup(impl_, key)));)
JIS_ACCESSOR(std::vector<ZOK::Binary>, ReadBinaries, ZOK::StringView const* v = find(impl_, key);
             if (!v) return {};
             std::vector<ZOK::Binary> result;
             for (ZOK::StringView const& text : readArray<ZOK::StringView>(impl_, *v))
                 result.push_back(fromBase64(text));
             return result;)
#undef JIS_ACCESSOR

void JIStream::Delete(char const* key)
{
    if (impl_)
        impl_->members.erase(keyOf(key));
}

void JIStream::Delete(VEXUnicodeString const& key)
{
    if (impl_)
        impl_->members.erase(Utf8Key(key));
}

// Walks ---------------------------------------------------------------------------------------

namespace {

// The first byte of an array's first element, or ']' for an empty array.
char firstElementByte(ZOK::StringView array)
{
    JParser p(array);
    p.AdvanceToNextToken();
    return p.CurrentChar();
}

bool isNumberStart(char c) { return c == '-' || c == '.' || (c >= '0' && c <= '9'); }

bool visitTyped(JIStream::Impl* impl, JVisitor& visitor, ZOK::StringView key, ZOK::StringView value)
{
    char c = value.Size() ? value.Data()[0] : 0;
    if (c == '"')
        return visitor.Visit(key, readValue<ZOK::StringView>(value));
    if (isNumberStart(c))
        return visitor.Visit(key, readValue<double>(value));
    if (c == 't' || c == 'f')
        return visitor.Visit(key, readValue<bool>(value));
    if (c == 'n')
        return visitor.VisitNullValue(key);
    if (c == '{')
        return visitor.Visit(key, readValue<JIStream>(value));
    if (c != '[')
        return true;
    char e = firstElementByte(value);
    if (e == '"')
        return visitor.Visit(key, readArray<ZOK::StringView>(impl, value));
    if (isNumberStart(e) || e == ']')
        return visitor.Visit(key, readArray<double>(impl, value));
    if (e == 't' || e == 'f')
        return visitor.Visit(key, readArray<bool>(impl, value));
    if (e == '{')
        return visitor.Visit(key, readArray<JIStream>(impl, value));
    // Arrays of arrays or of nulls have no operation: passed over.
    return true;
}

bool visitRaw(JIStream::Impl* impl, JVisitor& visitor, ZOK::StringView key, ZOK::StringView value)
{
    char c = value.Size() ? value.Data()[0] : 0;
    if (c == '{')
        return visitor.Visit(key, readValue<JIStream>(value));
    if (c != '[')
        return visitor.Visit(key, value);
    if (firstElementByte(value) == '{')
        return visitor.Visit(key, readArray<JIStream>(impl, value));
    return visitor.Visit(key, impl->ReadArrayNoCheck(value));
}

template <class VisitMember>
bool walk(JIStream::Impl* impl, JVisitor& visitor, ZOK::StringView* stoppedAt, VisitMember visitMember)
{
    if (impl) {
        for (auto const& [key, value] : impl->members) {
            if (!visitMember(impl, visitor, key, value) && key != ZOK::StringView("$schema")) {
                if (stoppedAt)
                    *stoppedAt = key;
                return false;
            }
        }
    }
    return visitor.EndOfFile();
}

} // namespace

bool JIStream::Apply(JVisitor& visitor, ZOK::StringView* stoppedAt) const
{
    return walk(impl_, visitor, stoppedAt, visitTyped);
}

bool JIStream::ApplyRaw(JVisitor& visitor, ZOK::StringView* stoppedAt) const
{
    return walk(impl_, visitor, stoppedAt, visitRaw);
}

} // namespace JSON
