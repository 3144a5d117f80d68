#include "ZOKJIStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJOStream.h"
#include "ZOKJKeyOrder.h"
#include "ZOKJParser.h"
#include "ZOKJVisitor.h"
#include "ZOKJsonEscape.h"
#include "ZOKXMLParser.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace JSON {

struct JIStream::Impl {
    struct Member {
        uint64_t prefix; // keyPrefix of the key
        ZOK::StringView key;
        ZOK::StringView value;
    };

    // The order of ZOK::StringView, mostly settled by the prefixes.
    [[gnu::always_inline]] static bool Less(uint64_t prefix, ZOK::StringView key, Member const& m)
    {
        if (prefix != m.prefix)
            return prefix < m.prefix;
        if (key.Size() > 8 && m.key.Size() > 8)
            return compareKeysFrom(key.Data(), key.Size(), m.key.Data(), m.key.Size(), 8) < 0;
        return key.Size() < m.key.Size();
    }
    [[gnu::always_inline]] static bool Less(Member const& a, Member const& b) { return Less(a.prefix, a.key, b); }
    static bool Same(uint64_t prefix, ZOK::StringView key, Member const& m)
    {
        return prefix == m.prefix && key.Size() == m.key.Size() &&
               (key.Size() <= 8 || std::memcmp(key.Data() + 8, m.key.Data() + 8, key.Size() - 8) == 0);
    }

    // The ordered map from key to value text, kept as a vector sorted by key, each key once:
    // lookups search contiguous memory and a parse of sorted keys only appends.
    std::vector<Member> members;
    // The text of the last successful parse, when the object owns it.
    std::shared_ptr<char> text;
    // Blocks of unescaped keys and strings, and of the array reads.
    std::vector<std::shared_ptr<char>> buffers;
    // For many members, an open-addressed table of member positions + 1 by hash of the key, every
    // key within kProbes slots of its own; empty when there are few members or the keys crowd.
    std::vector<uint32_t> index;
    static constexpr std::size_t kIndexFrom = 64;
    static constexpr std::size_t kProbes = 32;

    static uint64_t HashOf(ZOK::StringView key)
    {
        uint64_t h = key.Size() * 0x9E3779B97F4A7C15ull;
        std::size_t i = 0;
        for (; i + 8 <= key.Size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, key.Data() + i, 8);
            h = (h ^ w) * 0xC2B2AE3D27D4EB4Full;
            h ^= h >> 29;
        }
        if (i < key.Size())
            h = (h ^ keyPrefix(key.Data() + i, key.Size() - i)) * 0xC2B2AE3D27D4EB4Full;
        // The slot takes the low bits, and a product's low bits see only the low bits of what
        // was multiplied (the tail's bytes lie high): mix every bit into every other.
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    void BuildIndex()
    {
        index.clear();
        if (members.size() < kIndexFrom || members.size() > (std::size_t(1) << 30))
            return;
        std::size_t size = 1;
        while (size < 2 * members.size())
            size <<= 1;
        index.assign(size, 0);
        for (std::size_t m = 0; m < members.size(); ++m) {
            std::size_t slot = HashOf(members[m].key) & (size - 1);
            std::size_t probes = 0;
            for (; index[slot]; slot = (slot + 1) & (size - 1)) {
                if (++probes == kProbes) {
                    index.clear();
                    return;
                }
            }
            index[slot] = static_cast<uint32_t>(m + 1);
        }
    }

    // Where a read in key order lands next, so that such reads cost one comparison each. Only a
    // hint, checked before use: concurrent readers of one object may move it without harm, and
    // a copy starts over.
    struct Cursor {
        std::atomic<std::size_t> next{0};
        Cursor() = default;
        Cursor(Cursor const&) {}
        Cursor& operator=(Cursor const&)
        {
            next.store(0, std::memory_order_relaxed);
            return *this;
        }
    };
    mutable Cursor cursor;

    Member const* Find(ZOK::StringView key) const
    {
        uint64_t const prefix = keyPrefix(key.Data(), key.Size());
        std::size_t const next = cursor.next.load(std::memory_order_relaxed);
        if (next < members.size() && Same(prefix, key, members[next])) {
            cursor.next.store(next + 1, std::memory_order_relaxed);
            return &members[next];
        }
        Member const* m = Search(prefix, key);
        if (m)
            cursor.next.store(static_cast<std::size_t>(m - members.data()) + 1, std::memory_order_relaxed);
        return m;
    }

    Member const* Search(uint64_t prefix, ZOK::StringView key) const
    {
        if (!index.empty()) {
            std::size_t const mask = index.size() - 1;
            std::size_t slot = HashOf(key) & mask;
            for (std::size_t probes = 0; probes < kProbes && index[slot]; ++probes, slot = (slot + 1) & mask) {
                Member const& m = members[index[slot] - 1];
                if (Same(prefix, key, m))
                    return &m;
            }
            return nullptr;
        }
        // A command's few members are fastest scanned; a settings file's many are searched.
        if (members.size() <= 8) {
            for (Member const& m : members) {
                if (Same(prefix, key, m))
                    return &m;
            }
            return nullptr;
        }
        Member const wanted{prefix, key, {}};
        auto it = std::partition_point(members.begin(), members.end(), [&](Member const& m) { return Less(m, wanted); });
        return it != members.end() && Same(prefix, key, *it) ? &*it : nullptr;
    }

    // Puts members given in document order into key order; of repeated keys the last stays.
    // False when a key repeats and repeats are refused.
    bool Settle(bool allowDuplicates)
    {
        auto less = [](Member const& a, Member const& b) { return Less(a, b); };
        if (members.size() <= 16) {
            // Few members: an insertion sort, stable and without the merge's buffer.
            for (std::size_t i = 1; i < members.size(); ++i) {
                Member m = members[i];
                std::size_t j = i;
                for (; j > 0 && less(m, members[j - 1]); --j)
                    members[j] = members[j - 1];
                members[j] = m;
            }
        } else if (!sortByKey(members.begin(), members.end(), [](Member const& m) {
                       return std::pair<char const*, unsigned long>(m.key.Data(), m.key.Size());
                   })) {
            std::stable_sort(members.begin(), members.end(), less);
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (kept && Same(members[i].prefix, members[i].key, members[kept - 1])) {
                if (!allowDuplicates)
                    return false;
                members[kept - 1] = members[i];
            } else {
                members[kept++] = members[i];
            }
        }
        members.resize(kept);
        return true;
    }

    void Clear()
    {
        members.clear();
        index.clear();
        cursor.next.store(0, std::memory_order_relaxed);
        text.reset();
        buffers.clear();
    }

    // Element texts of an array value after unescaping, strings with their quotes; empty when
    // the value is not an array.
    std::vector<ZOK::StringView> ReadArrayNoCheck(ZOK::StringView value);
    // The object of a value of this object's text; error is set when it is not an object.
    JIStream Nested(ZOK::StringView value, bool& error) const;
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

inline StringHolder unescape(ZOK::StringView span, bool needsUnescape)
{
    if (!needsUnescape) [[likely]]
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

// checked: the text is a value of an earlier parse, whose nested values need no second check.
bool parseInto(JIStream::Impl& impl, ZOK::StringView text, Block owner, bool allowDuplicates, bool checked = false)
{
    impl.Clear();
    std::vector<JParser::Pair>& pairs = pairScratch();
    pairs.clear();
    JParser parser(text);
    bool ok = checked ? parser.ParseCheckedObject(pairs) : parser.ParseObject(pairs);
    if (ok) {
        impl.members.reserve(pairs.size());
        bool sorted = true;
        for (JParser::Pair const& p : pairs) {
            StringHolder key = unescape(spanOf(text.Data(), p.key), p.key.needsUnescape);
            StringHolder value = unescape(spanOf(text.Data(), p.value), p.value.needsUnescape);
            if (key.owner)
                impl.buffers.push_back(std::move(key.owner));
            if (value.owner)
                impl.buffers.push_back(std::move(value.owner));
            ZOK::StringView name = key.text.Sub(1, key.text.Size() - 2);
            JIStream::Impl::Member const m{keyPrefix(name.Data(), name.Size()), name, value.text};
            // Texts written by the system hold their keys in order.
            if (sorted && !impl.members.empty() && !JIStream::Impl::Less(impl.members.back(), m))
                sorted = false;
            impl.members.push_back(m);
        }
        if (!sorted)
            ok = impl.Settle(allowDuplicates);
        if (ok)
            impl.BuildIndex();
    }
    if (pairs.capacity() > 4096)
        std::vector<JParser::Pair>().swap(pairs);
    if (!ok) {
        impl.Clear();
        return false;
    }
    impl.text = std::move(owner);
    return true;
}

ZOK::StringView keyOf(char const* key) { return ZOK::StringView(key); }

} // namespace

// An object value lies in the parsed text (only strings are unescaped elsewhere), which the
// parse checked whole: the nested object shares the text's block rather than copying it, and
// its members are found without a second check.
JIStream JIStream::Impl::Nested(ZOK::StringView value, bool& error) const
{
    if (!text || !value.Size() || value.Data()[0] != '{')
        return JParser(value).Read<JIStream>(error);
    JIStream object;
    if (!parseInto(object.GetImpl(), value, text, true, true))
        error = true;
    return object;
}

// Lifetime -------------------------------------------------------------------------------------

JIStream::JIStream() = default;

JIStream::JIStream(JIStream const& other) : impl_(other.impl_ ? new Impl(*other.impl_) : nullptr) {}

JIStream::JIStream(JIStream&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

JIStream::JIStream(JOStream const& source)
{
    unsigned long length = 0;
    char* text = source.ToBuffer(length);
    if (!text)
        return;
    Block owner(text, std::default_delete<char[]>());
    parseInto(GetImpl(), {text, length}, std::move(owner), true);
}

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

bool JIStream::ParseFile(char const* path, bool allowDuplicates)
{
    char* data = nullptr;
    unsigned long length = 0;
    if (!ZOK::readFile(path, data, length))
        return false;
    // Should the owner's allocation fail, the shared pointer frees the block before the throw.
    Block owner(data, std::default_delete<char[]>());
    return parseInto(GetImpl(), {data, length}, std::move(owner), allowDuplicates);
}

bool JIStream::ParseXML(ZOK::StringView const& xml)
{
    ZOK::BinaryWriter writer(0);
    if (!XMLParser(xml).ToJson(writer))
        return false;
    uint64_t length = 0;
    char* text = writer.CreateBinary(length);
    Block owner(text, std::default_delete<char[]>());
    return parseInto(GetImpl(), {text, static_cast<unsigned long>(length)}, std::move(owner), true);
}

bool JIStream::ParseXML(VEXUnicodeString const& xml)
{
    StringHolder utf8 = convert(xml);
    return ParseXML(utf8.text);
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
    JIStream::Impl::Member const* m = impl->Find(key);
    return m ? &m->value : nullptr;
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

// Room for every element of a short array at once (an element and its comma take two bytes or
// more), so that a few elements cost one allocation; longer ones grow as they are read.
std::size_t smallArrayGuess(ZOK::StringView array) { return std::min<std::size_t>(array.Size() / 2, 16); }

// Runs the element converter over every element; a set error flag empties the result.
template <class T>
std::vector<T> readArray(JIStream::Impl* impl, ZOK::StringView value)
{
    if constexpr (std::is_same_v<T, double>) {
        std::vector<double> numbers;
        numbers.reserve(smallArrayGuess(value));
        if (!JParser(value).ParseDoubles(numbers))
            return {};
        return numbers;
    }
    // Each element is converted as the scan finds it, with no list of elements in between.
    struct Sink {
        JIStream::Impl* impl;
        char const* text;
        std::vector<T> result;
        bool error;
    } sink{impl, value.Data(), {}, false};
    sink.result.reserve(smallArrayGuess(value));
    JParser parser(value);
    bool const ok = parser.ParseArray(
        [](void* context, JParser::Element const& e) {
            Sink& s = *static_cast<Sink*>(context);
            if constexpr (std::is_arithmetic_v<T>) {
                // Numbers and booleans read the element's text as it lies.
                s.result.push_back(JParser(spanOf(s.text, e)).Read<T>(s.error));
            } else if constexpr (std::is_same_v<T, JIStream>) {
                s.result.push_back(s.impl->Nested(spanOf(s.text, e), s.error));
            } else {
                StringHolder text = unescape(spanOf(s.text, e), e.needsUnescape);
                if (text.owner)
                    s.impl->buffers.push_back(std::move(text.owner));
                s.result.push_back(JParser(text.text).Read<T>(s.error));
            }
        },
        &sink);
    if (!ok || sink.error)
        return {};
    return std::move(sink.result);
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
#undef JIS_SCALAR

JIS_ACCESSOR(JIStream, ReadObject, ZOK::StringView v = lookup(impl_, key);
             if (!impl_) return readValue<JIStream>(v);
             bool error = false;
             return impl_->Nested(v, error);)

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

namespace {
void erase(JIStream::Impl& impl, ZOK::StringView key)
{
    if (JIStream::Impl::Member const* m = impl.Find(key)) {
        impl.members.erase(impl.members.begin() + (m - impl.members.data()));
        impl.BuildIndex();
    }
}
} // namespace

void JIStream::Delete(char const* key)
{
    if (impl_)
        erase(*impl_, keyOf(key));
}

void JIStream::Delete(VEXUnicodeString const& key)
{
    if (impl_)
        erase(*impl_, Utf8Key(key));
}

void JIStream::Fill(JOStream& out) const
{
    if (!impl_)
        return;
    for (Impl::Member const& m : impl_->members)
        out.AddRawObject(m.key, m.value);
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
    if (c == '{') {
        bool error = false;
        return visitor.Visit(key, impl->Nested(value, error));
    }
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
    if (c == '{') {
        bool error = false;
        return visitor.Visit(key, impl->Nested(value, error));
    }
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
        for (JIStream::Impl::Member const& m : impl->members) {
            if (!visitMember(impl, visitor, m.key, m.value) && m.key != ZOK::StringView("$schema")) {
                if (stoppedAt)
                    *stoppedAt = m.key;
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
