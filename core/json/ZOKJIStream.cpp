#include "ZOKJIStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJOStream.h"
#include "ZOKJKeyOrder.h"
#include "ZOKJParser.h"
#include "ZOKJVisitor.h"
#include "ZOKJsonEscape.h"
#include "ZOKThreadLocal.h"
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
        uint32_t child; // 1 + the document's object that the value is, or 0
        uint32_t array; // 1 + the document's array that the value is, or 0

        // A repeated key keeps its first place and takes the last value.
        void Take(Member const& later)
        {
            value = later.value;
            child = later.child;
            array = later.array;
        }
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
    [[gnu::always_inline]] static bool Same(uint64_t prefix, ZOK::StringView key, Member const& m)
    {
        std::size_t const n = key.Size();
        if (prefix != m.prefix || n != m.key.Size())
            return false;
        if (n <= 8)
            return true;
        // Most keys end within sixteen bytes: their last eight, which cover the rest, without a
        // call.
        if (n <= 16) {
            uint64_t a, b;
            std::memcpy(&a, key.Data() + n - 8, 8);
            std::memcpy(&b, m.key.Data() + n - 8, 8);
            return a == b;
        }
        return std::memcmp(key.Data() + 8, m.key.Data() + 8, n - 8) == 0;
    }
    static bool Same(Member const& a, Member const& b) { return Same(a.prefix, a.key, b); }

    // One object of a document: its members, each key once, either in key order (searched) or
    // in the order of the text, then with a table of their places by hash of the key unless
    // they are few (scanned).
    struct Object {
        uint32_t first = 0; // in the document's members
        uint32_t count = 0;
        uint32_t indexAt = 0; // in the document's index
        uint32_t indexSize = 0; // 0: no table
        bool sorted = true;
    };

    // What one parse made: the text, and the members of every object reached through object
    // members, never changed after the parse. The objects read from it share it, so that a
    // nested object is not parsed again.
    struct Document {
        std::shared_ptr<char> text; // null when the caller keeps the text
        std::vector<std::unique_ptr<char[]>> blocks; // the keys and strings that hold escapes, decoded
        char const* base = nullptr; // the text as parsed, which elements count from
        std::vector<Member> members;
        std::vector<Object> objects;
        std::vector<JParser::Element> elements; // of the arrays of few elements, which reads
        std::vector<JParser::TreeArray> arrays; // take as they are, without a second scan
        std::vector<uint32_t> index; // open-addressed tables of member places + 1
    };

    static constexpr std::size_t kScanUpTo = 16;
    static constexpr std::size_t kSortedIndexFrom = 64;
    static constexpr std::size_t kProbes = 32;

    std::shared_ptr<Document const> document;
    Member const* members = nullptr;
    std::size_t count = 0;
    uint32_t const* index = nullptr;
    std::size_t indexSize = 0;
    bool sorted = true;
    // After a Delete, the members are this object's own.
    bool owned = false;
    std::vector<Member> own;
    // Blocks of the array reads' unescaped elements.
    std::vector<std::shared_ptr<char>> buffers;

    // Where a read in order lands next, so that such reads cost one comparison each. Only a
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

    Impl() = default;
    Impl(Impl const& other)
        : document(other.document), members(other.members), count(other.count), index(other.index),
          indexSize(other.indexSize), sorted(other.sorted), owned(other.owned), own(other.own), buffers(other.buffers)
    {
        if (owned)
            members = own.data();
    }
    Impl& operator=(Impl const&) = delete;

    void Attach(std::shared_ptr<Document const> from, Object const& o)
    {
        document = std::move(from);
        members = document->members.data() + o.first;
        count = o.count;
        index = o.indexSize ? document->index.data() + o.indexAt : nullptr;
        indexSize = o.indexSize;
        sorted = o.sorted;
    }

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

    Member const* Find(ZOK::StringView key) const
    {
        uint64_t const prefix = keyPrefix(key.Data(), key.Size());
        std::size_t const next = cursor.next.load(std::memory_order_relaxed);
        if (next < count && Same(prefix, key, members[next])) {
            cursor.next.store(next + 1, std::memory_order_relaxed);
            return &members[next];
        }
        Member const* m = Search(prefix, key);
        if (m)
            cursor.next.store(static_cast<std::size_t>(m - members) + 1, std::memory_order_relaxed);
        return m;
    }

    Member const* Search(uint64_t prefix, ZOK::StringView key) const
    {
        if (indexSize) {
            std::size_t const mask = indexSize - 1;
            std::size_t slot = HashOf(key) & mask;
            for (std::size_t probes = 0; probes < kProbes && index[slot]; ++probes, slot = (slot + 1) & mask) {
                Member const& m = members[index[slot] - 1];
                if (Same(prefix, key, m))
                    return &m;
            }
            return nullptr;
        }
        if (count <= kScanUpTo || !sorted) {
            for (std::size_t i = 0; i < count; ++i) {
                if (Same(prefix, key, members[i]))
                    return &members[i];
            }
            return nullptr;
        }
        Member const wanted{prefix, key, {}, 0, 0};
        Member const* it = std::partition_point(members, members + count, [&](Member const& m) { return Less(m, wanted); });
        return it != members + count && Same(prefix, key, *it) ? it : nullptr;
    }

    // The members in key order, for the walks.
    std::vector<Member> InKeyOrder() const
    {
        std::vector<Member> ordered(members, members + count);
        if (!sorted)
            sortMembers(ordered.data(), ordered.size());
        return ordered;
    }

    // Sorts members whose keys differ.
    static void sortMembers(Member* m, std::size_t n)
    {
        if (n <= kScanUpTo) {
            // Few members: an insertion sort, without the buffers of the others.
            for (std::size_t i = 1; i < n; ++i) {
                Member const x = m[i];
                std::size_t j = i;
                for (; j > 0 && Less(x, m[j - 1]); --j)
                    m[j] = m[j - 1];
                m[j] = x;
            }
        } else if (!sortByKey(m, m + n, [](Member const& x) {
                       return std::pair<char const*, unsigned long>(x.key.Data(), x.key.Size());
                   })) {
            std::stable_sort(m, m + n, [](Member const& a, Member const& b) { return Less(a, b); });
        }
    }

    void Clear()
    {
        document.reset();
        members = nullptr;
        count = 0;
        index = nullptr;
        indexSize = 0;
        sorted = true;
        owned = false;
        own.clear();
        cursor.next.store(0, std::memory_order_relaxed);
        buffers.clear();
    }

    void Erase(Member const* m)
    {
        if (!owned) {
            own.assign(members, members + count);
            owned = true;
        }
        own.erase(own.begin() + (m - members));
        // The table holds places: without it, many members are searched, so put them in order.
        if (!sorted && own.size() > kScanUpTo) {
            sortMembers(own.data(), own.size());
            sorted = true;
        }
        members = own.data();
        count = own.size();
        index = nullptr;
        indexSize = 0;
        cursor.next.store(0, std::memory_order_relaxed);
    }

    // Element texts of an array value after unescaping, strings with their quotes; empty when
    // the value is not an array.
    std::vector<ZOK::StringView> ReadArrayNoCheck(ZOK::StringView value);
    // The object of a member's value; error is set when it is not an object.
    JIStream Nested(Member const& m, bool& error) const;
    // The object of a value of this object's text (an array's element).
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

// The span list of the parse in progress on this thread, kept to spare allocations per parse.
// Out of line: each use of a thread-local's address costs a call, and inlined this one would
// be taken again at every use. Null once the lists are gone at the thread's end, for a parse
// in the destructor of a thread-local made before them.
thread_local bool treeScratchGone = false;
struct TreeScratch {
    JParser::Tree tree;
    ~TreeScratch() { treeScratchGone = true; }
};
[[gnu::noinline]] JParser::Tree* treeScratch()
{
    if (treeScratchGone) [[unlikely]]
        return nullptr;
    thread_local TreeScratch scratch;
    return &scratch.tree;
}

using Member = JIStream::Impl::Member;
using Object = JIStream::Impl::Object;
using Document = JIStream::Impl::Document;

enum class Indexed { Done, Refused, Crowded };

// A table of an object's members by hash of the key, every key within kProbes slots of its own;
// a repeated key keeps its first place and takes the last value. Crowded: keys that share a
// slot too often, and no table.
Indexed indexObject(Document& doc, Object& o, bool allowDuplicates)
{
    Member* const m = doc.members.data() + o.first;
    std::size_t const n = o.count;
    if (n > (std::size_t(1) << 30))
        return Indexed::Crowded;
    std::size_t size = 1;
    while (size < 2 * n)
        size <<= 1;
    std::size_t const mask = size - 1;
    std::size_t const at = doc.index.size();
    doc.index.resize(at + size, 0);
    uint32_t* const table = doc.index.data() + at;
    std::vector<char> dropped;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t slot = JIStream::Impl::HashOf(m[i].key) & mask;
        for (std::size_t probes = 0; table[slot] && !JIStream::Impl::Same(m[i], m[table[slot] - 1]);
             slot = (slot + 1) & mask) {
            if (++probes == JIStream::Impl::kProbes) {
                doc.index.resize(at);
                return Indexed::Crowded;
            }
        }
        if (!table[slot]) {
            table[slot] = static_cast<uint32_t>(i + 1);
            continue;
        }
        if (!allowDuplicates)
            return Indexed::Refused;
        m[table[slot] - 1].Take(m[i]);
        if (dropped.empty())
            dropped.assign(n, 0);
        dropped[i] = 1;
    }
    if (!dropped.empty()) {
        // Rare: the repeats go, and the places move.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!dropped[i])
                m[kept++] = m[i];
        }
        o.count = static_cast<uint32_t>(kept);
        std::fill(table, table + size, 0);
        for (std::size_t i = 0; i < kept; ++i) {
            std::size_t slot = JIStream::Impl::HashOf(m[i].key) & mask;
            while (table[slot])
                slot = (slot + 1) & mask;
            table[slot] = static_cast<uint32_t>(i + 1);
        }
    }
    o.indexAt = static_cast<uint32_t>(at);
    o.indexSize = static_cast<uint32_t>(size);
    return Indexed::Done;
}

// Each key of an object once, the last value kept; false when a repeat is refused. Members in
// key order (texts the system wrote) are searched; others keep the order of the text, as
// readers read them, and are scanned when few, otherwise found through a table, or put in key
// order when their keys crowd the table.
bool settleObject(Document& doc, Object& o, bool ascending, bool allowDuplicates)
{
    using Impl = JIStream::Impl;
    Member* const m = doc.members.data() + o.first;
    std::size_t const n = o.count;
    if (ascending) {
        o.sorted = true;
        if (n >= Impl::kSortedIndexFrom)
            indexObject(doc, o, true);
        return true;
    }
    o.sorted = false;
    if (n <= Impl::kScanUpTo) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t j = 0;
            while (j < kept && !Impl::Same(m[i], m[j]))
                ++j;
            if (j == kept) {
                if (kept != i)
                    m[kept] = m[i];
                ++kept;
            } else {
                if (!allowDuplicates)
                    return false;
                m[j].Take(m[i]);
            }
        }
        o.count = static_cast<uint32_t>(kept);
        return true;
    }
    switch (indexObject(doc, o, allowDuplicates)) {
    case Indexed::Done: return true;
    case Indexed::Refused: return false;
    case Indexed::Crowded: break;
    }
    // Stable: of equal keys the last in the text comes last, and stays.
    if (!sortByKey(m, m + n, [](Member const& x) { return std::pair<char const*, unsigned long>(x.key.Data(), x.key.Size()); }))
        std::stable_sort(m, m + n, [](Member const& a, Member const& b) { return Impl::Less(a, b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (kept && Impl::Same(m[i], m[kept - 1])) {
            if (!allowDuplicates)
                return false;
            m[kept - 1] = m[i];
        } else {
            m[kept++] = m[i];
        }
    }
    o.count = static_cast<uint32_t>(kept);
    o.sorted = true;
    return true;
}

// Makes the document's objects as the parse closes them.
struct Builder {
    Document& doc;
    char const* text;
    bool allowDuplicates; // of the outermost object; nested objects always allow repeats
    char* free = nullptr; // room left in the last block of decoded tokens
    std::size_t left = 0;

    ZOK::StringView Decode(JParser::Element const& e)
    {
        ZOK::StringView const span = spanOf(text, e);
        if (!e.needsUnescape) [[likely]]
            return span;
        // Decoding never lengthens a text.
        if (left < span.Size()) {
            std::size_t const size = std::max<std::size_t>(span.Size(), 4096);
            doc.blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            free = doc.blocks.back().get();
            left = size;
        }
        unsigned long size = 0;
        Unescape(span, free, size);
        ZOK::StringView const decoded(free, size);
        free += size;
        left -= size;
        return decoded;
    }

    static uint32_t Close(void* context, JParser::TreePair const* pairs, std::size_t count, bool outermost)
    {
        Builder& b = *static_cast<Builder*>(context);
        Document& doc = b.doc;
        if (doc.objects.size() >= UINT32_MAX - 1)
            return 0;
        Object o;
        o.first = static_cast<uint32_t>(doc.members.size());
        o.count = static_cast<uint32_t>(count);
        bool ascending = true;
        for (std::size_t i = 0; i < count; ++i) {
            JParser::TreePair const& p = pairs[i];
            ZOK::StringView key = b.Decode(p.pair.key);
            key = key.Sub(1, key.Size() - 2);
            Member const m{keyPrefix(key.Data(), key.Size()), key, b.Decode(p.pair.value), p.child, p.array};
            if (ascending && i && !JIStream::Impl::Less(doc.members.back(), m))
                ascending = false;
            doc.members.push_back(m);
        }
        if (!settleObject(doc, o, ascending, b.allowDuplicates || !outermost))
            return 0;
        doc.members.resize(o.first + o.count);
        doc.objects.push_back(o);
        return static_cast<uint32_t>(doc.objects.size());
    }
};

// checked: the text is a value of an earlier parse, whose nested arrays need no second check.
bool parseInto(JIStream::Impl& impl, ZOK::StringView text, Block owner, bool allowDuplicates, bool checked = false)
{
    impl.Clear();
    JParser::Tree* const kept = treeScratch();
    JParser::Tree own;
    JParser::Tree& tree = kept ? *kept : own;
    auto doc = std::make_shared<Document>();
    // Members take twenty bytes of text and more: room for as many, so that most documents
    // need no copy as they grow.
    doc->members.reserve(std::min<std::size_t>(text.Size() / 20 + 4, std::size_t(1) << 16));
    // Small documents hold a few objects: one allocation for them.
    doc->objects.reserve(4);
    Builder builder{*doc, text.Data(), allowDuplicates};
    // The thread's lists keep up to kKept bytes from parse to parse: a large text has them
    // grow once to the size its members and elements are likely to need, not by doubling.
    constexpr std::size_t kKept = std::size_t(1) << 20;
    tree.open.reserve(std::min(text.Size() / 24, kKept / sizeof(JParser::TreePair)));
    tree.elements.reserve(std::min(text.Size() / 32, kKept / sizeof(JParser::Element)));
    tree.close = &Builder::Close;
    tree.context = &builder;
    JParser parser(text);
    // Nested objects are kept only from a text the object owns: the objects read from a text
    // the caller keeps take copies of theirs.
    bool const ok = parser.ParseObjectTree(tree, owner != nullptr, checked);
    if (ok) {
        if (doc->members.capacity() > 2 * doc->members.size() + 64)
            doc->members.shrink_to_fit();
        doc->base = text.Data();
        // Few elements are copied; many are taken, and the next parse starts a list anew.
        if (tree.elements.size() > 256)
            doc->elements = std::move(tree.elements);
        else
            doc->elements.assign(tree.elements.begin(), tree.elements.end());
        doc->arrays.assign(tree.arrays.begin(), tree.arrays.end());
    }
    if (tree.open.capacity() * sizeof(JParser::TreePair) > kKept)
        std::vector<JParser::TreePair>().swap(tree.open);
    if (tree.elements.capacity() * sizeof(JParser::Element) > kKept)
        std::vector<JParser::Element>().swap(tree.elements);
    if (tree.arrays.capacity() * sizeof(JParser::TreeArray) > kKept)
        std::vector<JParser::TreeArray>().swap(tree.arrays);
    if (!ok)
        return false;
    doc->text = std::move(owner);
    Object const top = doc->objects.back();
    impl.Attach(std::move(doc), top);
    return true;
}

} // namespace

JIStream JIStream::Impl::Nested(Member const& m, bool& error) const
{
    if (!m.child)
        return Nested(m.value, error);
    JIStream object;
    object.GetImpl().Attach(document, document->objects[m.child - 1]);
    return object;
}

// An element's object lies in the parsed text (only strings are unescaped elsewhere), which
// the parse checked whole: it shares the text's block rather than copying it.
JIStream JIStream::Impl::Nested(ZOK::StringView value, bool& error) const
{
    if (!document || !document->text || !value.Size() || value.Data()[0] != '{')
        return JParser(value).Read<JIStream>(error);
    JIStream object;
    if (!parseInto(object.GetImpl(), value, document->text, true, true))
        error = true;
    return object;
}

// Lifetime -------------------------------------------------------------------------------------

namespace {

// Nested objects come and go by the thousand as a document is read: their Impls are kept on
// the thread that drops them, a few, for the next ones. One thread-local of the default model
// (a host may load the library with dlopen), of plain members, so that a look costs one call
// and no guard. The kept Impls go when the thread ends; later drops go to the allocator.
struct Impls {
    static constexpr unsigned kSize = 32;
    JIStream::Impl* items[kSize] = {};
    unsigned count = 0;
    void Free()
    {
        while (count)
            delete items[--count];
    }
};
using KeptImpls = ZOK::ThreadCache<Impls>;
thread_local KeptImpls keptImpls;

JIStream::Impl* takeImpl()
{
    KeptImpls& kept = keptImpls;
    if (kept.count)
        return kept.items[--kept.count];
    return new JIStream::Impl;
}

// The thread's first kept Impl. Apart, so that the common path takes the thread-local's
// address once.
[[gnu::noinline]] void keepFirst(KeptImpls& kept, JIStream::Impl* impl)
{
    ZOK::registerThreadCache(kept);
    kept.items[kept.count++] = impl;
}

void dropImpl(JIStream::Impl* impl)
{
    if (!impl)
        return;
    KeptImpls& kept = keptImpls;
    if (kept.gone || kept.count == KeptImpls::kSize) {
        delete impl;
        return;
    }
    impl->Clear();
    if (impl->own.capacity() > 64)
        std::vector<JIStream::Impl::Member>().swap(impl->own);
    if (impl->buffers.capacity() > 64)
        std::vector<std::shared_ptr<char>>().swap(impl->buffers);
    if (!kept.registered) [[unlikely]]
        keepFirst(kept, impl);
    else
        kept.items[kept.count++] = impl;
}

} // namespace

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
        dropImpl(impl_);
        impl_ = copy;
    }
    return *this;
}

JIStream& JIStream::operator=(JIStream&& other) noexcept
{
    if (this != &other) {
        dropImpl(impl_);
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

JIStream::~JIStream() { dropImpl(impl_); }

JIStream::Impl& JIStream::GetImpl()
{
    if (!impl_)
        impl_ = takeImpl();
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

// Inline in every accessor: the reads by key are the reader's hot path.
[[gnu::always_inline]] inline ZOK::StringView lookup(JIStream::Impl const* impl, ZOK::StringView key)
{
    ZOK::StringView const* v = find(impl, key);
    return v ? *v : ZOK::StringView();
}

JIStream objectOf(JIStream::Impl const* impl, ZOK::StringView key)
{
    JIStream::Impl::Member const* m = impl ? impl->Find(key) : nullptr;
    if (!m)
        return JIStream();
    bool error = false;
    return impl->Nested(*m, error);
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

// One element's value; error is set as the element converter sets it.
template <class T>
T readElement(JIStream::Impl* impl, ZOK::StringView text, bool escaped, bool& error)
{
    if constexpr (std::is_arithmetic_v<T>) {
        // Numbers and booleans read the element's text as it lies.
        return JParser(text).Read<T>(error);
    } else if constexpr (std::is_same_v<T, JIStream>) {
        return impl->Nested(text, error);
    } else {
        StringHolder decoded = unescape(text, escaped);
        if (decoded.owner)
            impl->buffers.push_back(std::move(decoded.owner));
        return JParser(decoded.text).Read<T>(error);
    }
}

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
            s.result.push_back(readElement<T>(s.impl, spanOf(s.text, e), e.needsUnescape, s.error));
        },
        &sink);
    if (!ok || sink.error)
        return {};
    return std::move(sink.result);
}

// A member's array: the elements its parse kept, or a scan of its text.
template <class T>
std::vector<T> readArray(JIStream::Impl* impl, JIStream::Impl::Member const& m)
{
    if (!m.array)
        return readArray<T>(impl, m.value);
    JIStream::Impl::Document const& doc = *impl->document;
    JParser::TreeArray const a = doc.arrays[m.array - 1];
    std::vector<T> result;
    result.reserve(a.count);
    bool error = false;
    for (JParser::Element const* e = doc.elements.data() + a.first, *end = e + a.count; e != end; ++e)
        result.push_back(readElement<T>(impl, spanOf(doc.base, *e), e->needsUnescape, error));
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

bool JIStream::Empty() const { return !impl_ || impl_->count == 0; }

unsigned long long JIStream::GetPropertiesCount() const { return impl_ ? impl_->count : 0; }

// Each accessor exists with a UTF-8 key and with a Unicode key; both run the same body.
#define JIS_ACCESSOR(Result, Name, ...)                                                            \
    Result JIStream::Name(ZOK::StringView key) const                                               \
    {                                                                                              \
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

JIS_ACCESSOR(JIStream, ReadObject, return objectOf(impl_, key);)

#define JIS_ARRAY(Element, Name)                                                                   \
    JIS_ACCESSOR(std::vector<Element>, Name, Impl::Member const* m = impl_ ? impl_->Find(key) : nullptr; \
                 return m ? readArray<Element>(impl_, *m) : std::vector<Element>();)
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
JIS_ACCESSOR(std::vector<ZOK::Binary>, ReadBinaries, Impl::Member const* m = impl_ ? impl_->Find(key) : nullptr;
             if (!m) return {};
             std::vector<ZOK::Binary> result;
             for (ZOK::StringView const& text : readArray<ZOK::StringView>(impl_, *m))
                 result.push_back(fromBase64(text));
             return result;)
#undef JIS_ACCESSOR

namespace {
void erase(JIStream::Impl& impl, ZOK::StringView key)
{
    if (JIStream::Impl::Member const* m = impl.Find(key))
        impl.Erase(m);
}
} // namespace

void JIStream::Delete(ZOK::StringView key)
{
    if (impl_)
        erase(*impl_, key);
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
    for (Impl::Member const& m : impl_->InKeyOrder())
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

bool visitTyped(JIStream::Impl* impl, JVisitor& visitor, JIStream::Impl::Member const& m)
{
    ZOK::StringView const key = m.key, value = m.value;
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
        return visitor.Visit(key, impl->Nested(m, error));
    }
    if (c != '[')
        return true;
    char e = firstElementByte(value);
    if (e == '"')
        return visitor.Visit(key, readArray<ZOK::StringView>(impl, m));
    if (isNumberStart(e) || e == ']')
        return visitor.Visit(key, readArray<double>(impl, m));
    if (e == 't' || e == 'f')
        return visitor.Visit(key, readArray<bool>(impl, m));
    if (e == '{')
        return visitor.Visit(key, readArray<JIStream>(impl, m));
    // Arrays of arrays or of nulls have no operation: passed over.
    return true;
}

bool visitRaw(JIStream::Impl* impl, JVisitor& visitor, JIStream::Impl::Member const& m)
{
    ZOK::StringView const key = m.key, value = m.value;
    char c = value.Size() ? value.Data()[0] : 0;
    if (c == '{') {
        bool error = false;
        return visitor.Visit(key, impl->Nested(m, error));
    }
    if (c != '[')
        return visitor.Visit(key, value);
    if (firstElementByte(value) == '{')
        return visitor.Visit(key, readArray<JIStream>(impl, m));
    return visitor.Visit(key, impl->ReadArrayNoCheck(value));
}

template <class VisitMember>
bool walk(JIStream::Impl* impl, JVisitor& visitor, ZOK::StringView* stoppedAt, VisitMember visitMember)
{
    if (impl) {
        for (JIStream::Impl::Member const& m : impl->InKeyOrder()) {
            if (!visitMember(impl, visitor, m) && m.key != ZOK::StringView("$schema")) {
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
