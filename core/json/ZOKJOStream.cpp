#include "ZOKJOStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJKeyOrder.h"
#include "ZOKJsonEscape.h"
#include "ZOKMessage.h"
#include "ZOKPrettyPrintVisitor.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JSON {

using ZOK::StringView;

namespace {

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
#if defined(__SSE2__)
    if (n >= 16) {
        __m128i const quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
        __m128i bad = _mm_setzero_si128();
        auto move = [&](unsigned long i) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(from + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
            __m128i low = _mm_cmpeq_epi8(_mm_subs_epu8(v, control), _mm_setzero_si128()); // v <= 0x1F
            bad = _mm_or_si128(bad, _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        };
        for (unsigned long i = 0; i + 16 <= n; i += 16)
            move(i);
        if (n % 16)
            move(n - 16);
        return _mm_movemask_epi8(bad) == 0;
    }
    if (n >= 8) {
        long long x, y;
        std::memcpy(&x, from, 8);
        std::memcpy(&y, from + n - 8, 8);
        std::memcpy(to, &x, 8);
        std::memcpy(to + n - 8, &y, 8);
        __m128i v = _mm_set_epi64x(y, x);
        __m128i low = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
        __m128i hit = _mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        return _mm_movemask_epi8(hit) == 0;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        auto dirty64 = [](uint64_t w) {
            constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
            uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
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
            return !dirty64(x | uint64_t(y) << 32);
        }
    }
    bool clean = true;
    for (unsigned long i = 0; i < n; ++i) {
        to[i] = from[i];
        clean &= !details::escapeClass[static_cast<unsigned char>(from[i])];
    }
    return clean;
}

// Copies n bytes, W <= n <= 2W, as two overlapping W-byte moves (both read first).
template <unsigned long W>
[[gnu::always_inline]] inline void copyOverlapping(char* to, char const* from, unsigned long n)
{
    char a[W], b[W];
    std::memcpy(a, from, W);
    std::memcpy(b, from + n - W, W);
    std::memcpy(to, a, W);
    std::memcpy(to + n - W, b, W);
}

// Most keys and member texts are short: fixed-size moves instead of a call to memcpy.
[[gnu::always_inline]] inline void copyBytes(char* to, char const* from, unsigned long n)
{
    if (n >= 16 && n <= 32) {
        copyOverlapping<16>(to, from, n);
    } else if (n >= 8 && n < 16) {
        copyOverlapping<8>(to, from, n);
    } else if (n >= 4 && n < 8) {
        copyOverlapping<4>(to, from, n);
    } else if (n < 4) {
        for (unsigned long i = 0; i < n; ++i)
            to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

} // namespace

// One member: where its text "key":value lies in the block, escaped once and
// ready to be copied out, and its key, unescaped, for the order.
struct JOStream::Member {
    uint64_t prefix; // keyPrefix of the key
    uint64_t at;     // offset of the text in the block
    uint64_t length; // of the text
    uint64_t key;    // key length << 1; | 1 when the key (it has escapes) is kept just before the text
};

static_assert(sizeof(JOStream::Member) == 32 && alignof(JOStream::Member) <= 8);

struct JOStream::Impl {
    using Member = JOStream::Member;
    static constexpr unsigned long kInsertLimit = 32; // members up to which an early key is put in place
    static constexpr unsigned long kGrowthLimit = 1ul << 24;

    static char const* Block(JOStream const& o) { return o.block_; }

    // Blocks keep the count of their holders in the word before them; the
    // inline buffer's stays 1.
    static constexpr unsigned long kHeader = sizeof(unsigned long);
    using Count = std::atomic_ref<unsigned long>;

    static_assert(offsetof(JOStream, inline_) == offsetof(JOStream, inlineHolders_) + kHeader);

    static Count Holders(char* block) { return Count(*reinterpret_cast<unsigned long*>(block - kHeader)); }

    static char* NewBlock(unsigned long size)
    {
        char* raw = new char[kHeader + size];
        *reinterpret_cast<unsigned long*>(raw) = 1;
        return raw + kHeader;
    }

    static void Free(char* block) { delete[] (block - kHeader); }

    static void Release(char* block)
    {
        Count holders = Holders(block);
        // Alone: no one else can take a share, so no write is needed.
        if (holders.load(std::memory_order_acquire) == 1 || holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Free(block);
    }

    // Called before anything writes into o's block.
    [[gnu::always_inline]] static void Own(JOStream& o)
    {
        if (Holders(o.block_).load(std::memory_order_acquire) != 1) [[unlikely]]
            Unshare(o);
    }

    [[gnu::noinline]] static void Unshare(JOStream& o)
    {
        char* shared = o.block_;
        CopyBlock(o, shared, o.capacity_);
        Release(shared);
    }

    // o's text and members, of the block source of size capacity, into a block of o's own.
    static void CopyBlock(JOStream& o, char const* source, unsigned long capacity)
    {
        unsigned long members = o.count_ * sizeof(Member);
        unsigned long used = o.textEnd_ + members;
        unsigned long size = kInlineBytes;
        char* block = o.inline_;
        if (used > kInlineBytes) {
            size = (used + used / 4 + 64 + 7) & ~7ul;
            block = NewBlock(size);
        }
        std::memcpy(block, source, o.textEnd_);
        std::memcpy(block + size - members, source + capacity - members, members);
        o.block_ = block;
        o.capacity_ = size;
    }

    static char* TextEnd(JOStream& o) { return o.block_ + o.textEnd_; }
    // Members in key order are at Top()[-1], Top()[-2], ...
    static Member* Top(JOStream const& o) { return reinterpret_cast<Member*>(o.block_ + o.capacity_); }
    static Member& At(JOStream const& o, unsigned long i) { return Top(o)[-1 - static_cast<long>(i)]; }

    static unsigned long KeyLength(Member const& m) { return static_cast<unsigned long>(m.key >> 1); }
    static char const* KeyData(char const* block, Member const& m)
    {
        return (m.key & 1) ? block + m.at - KeyLength(m) : block + m.at + 1;
    }
    static unsigned long long Footprint(Member const& m) { return m.length + ((m.key & 1) ? KeyLength(m) : 0); }

    // Three-way byte order of two keys of the same block.
    [[gnu::always_inline]] static int Compare(char const* block, Member const& a, Member const& b)
    {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix ? -1 : 1;
        unsigned long la = KeyLength(a), lb = KeyLength(b);
        if (la > 8 && lb > 8) {
            // Keys sharing a longer stem, such as "node-": their next bytes, then the rest.
            unsigned long n = std::min(la, lb);
            char const* ka = KeyData(block, a);
            char const* kb = KeyData(block, b);
            uint64_t x = keyPrefix(ka + 8, std::min(n - 8, 8ul)), y = keyPrefix(kb + 8, std::min(n - 8, 8ul));
            if (x != y)
                return x < y ? -1 : 1;
            if (n > 16)
                return CompareRest(ka, la, kb, lb, 16);
        }
        return la < lb ? -1 : (la > lb ? 1 : 0);
    }

    // Keys longer than eight bytes whose first from bytes are equal.
    [[gnu::noinline]] static int CompareRest(char const* a, unsigned long la, char const* b, unsigned long lb,
                                             unsigned long from = 8)
    {
        return compareKeysFrom(a, la, b, lb, from);
    }
    [[gnu::always_inline]] static bool Less(char const* block, Member const& a, Member const& b)
    {
        return Compare(block, a, b) < 0;
    }

    // Bytes left for the text of one more member.
    static unsigned long Room(JOStream const& o)
    {
        unsigned long used = o.textEnd_ + (o.count_ + 1) * sizeof(Member);
        return o.capacity_ > used ? o.capacity_ - used : 0;
    }

    // A larger block, keeping the text so far (pending bytes of a member being
    // written included) and the members, with room for want more text bytes.
    [[gnu::noinline]] static void Grow(JOStream& o, unsigned long pending, unsigned long want)
    {
        unsigned long need = o.textEnd_ + pending + want + (o.count_ + 1) * sizeof(Member);
        unsigned long size = o.capacity_ + std::min(o.capacity_, kGrowthLimit);
        if (size < need)
            size = need + need / 4;
        size = (size + 7) & ~7ul;
        char* fresh = NewBlock(size);
        Move(o, fresh, size, o.textEnd_ + pending);
    }

    // Takes text bytes [0, text) and the members over into block.
    static void Move(JOStream& o, char* block, unsigned long size, unsigned long text)
    {
        std::memcpy(block, o.block_, text);
        unsigned long members = o.count_ * sizeof(Member);
        std::memcpy(block + size - members, o.block_ + o.capacity_ - members, members);
        if (o.block_ != o.inline_)
            Release(o.block_);
        o.block_ = block;
        o.capacity_ = size;
    }

    static void Append(JOStream& o, Member const& m)
    {
        At(o, o.count_) = m;
        ++o.count_;
        o.textTotal_ += m.length;
    }

    static void Replace(JOStream& o, Member& old, Member const& m)
    {
        o.wasted_ += Footprint(old);
        o.textTotal_ += m.length;
        o.textTotal_ -= old.length;
        old = m;
    }

    // A member whose text now ends the block's text: in order (the common case),
    // in place or, in large unordered objects, appended and sorted later.
    [[gnu::always_inline]] static void Place(JOStream& o, Member const& m)
    {
        if (!o.unsorted_) {
            if (o.count_ == 0) [[unlikely]] {
                Append(o, m);
                return;
            }
            Member& last = At(o, o.count_ - 1);
            if (m.prefix > last.prefix) [[likely]] {
                Append(o, m);
                return;
            }
            PlaceEarly(o, m);
            return;
        }
        // Sorting the later members in with the earlier ones every time their count passes
        // eight times that of the earlier keeps repeated keys from piling up without end and
        // each member's share of the sorting small.
        Append(o, m);
        if (o.count_ > 8 * o.sortedCount_ + 64) [[unlikely]]
            Normalize(o);
    }

    // The member whose used bytes (its key first when kept apart) end the text.
    [[gnu::always_inline]] static void Finish(JOStream& o, Member m, unsigned long used)
    {
        unsigned long apart = (m.key & 1) ? KeyLength(m) : 0;
        m.at = o.textEnd_ + apart;
        m.length = used - apart;
        o.textEnd_ += used;
        Place(o, m);
        MaybeReclaim(o);
    }

    [[gnu::noinline]] static void PlaceEarly(JOStream& o, Member const& m)
    {
        int c = Compare(o.block_, m, At(o, o.count_ - 1));
        if (c > 0) {
            Append(o, m);
        } else if (c == 0) {
            Replace(o, At(o, o.count_ - 1), m);
        } else if (o.count_ <= kInsertLimit) {
            // A few members: the place from the end, then the later ones move up.
            unsigned long at = o.count_ - 1;
            while (at > 0 && (c = Compare(o.block_, m, At(o, at - 1))) < 0)
                --at;
            if (at > 0 && c == 0) {
                Replace(o, At(o, at - 1), m);
                return;
            }
            for (unsigned long i = o.count_; i > at; --i)
                At(o, i) = At(o, i - 1);
            At(o, at) = m;
            ++o.count_;
            o.textTotal_ += m.length;
        } else {
            o.unsorted_ = true;
            o.sortedCount_ = o.count_;
            Append(o, m);
        }
    }

    // Members in key order, first to last, viewed over the block's reversed array.
    using Forward = std::reverse_iterator<Member*>;

    // The places of o's members in key order, each key once, in the view Top(o)[-1 - place]:
    // of a repeated key the last stands, as later members replace earlier ones. Fills place
    // (room for every member) and gives the count kept, the text bytes of those kept and the
    // bytes that the dropped ones held. False when memory ran out.
    static bool KeyOrder(JOStream const& o, uint32_t* place, unsigned long& count, unsigned long long& total,
                         unsigned long long& dropped)
    {
        Member const* first = Top(o) - 1;
        char const* block = o.block_;
        unsigned long const n = o.count_;
        unsigned long kept = 0;
        unsigned long long bytes = o.textTotal_, gone = 0;
        if (!keyOrder<true>(
                n,
                [&](std::size_t i) {
                    Member const& m = first[-static_cast<long>(i)];
                    return std::pair<char const*, unsigned long>(KeyData(block, m), KeyLength(m));
                },
                [&](uint32_t at, bool repeat) {
                    if (repeat) {
                        Member const& earlier = first[-static_cast<long>(place[kept - 1])];
                        bytes -= earlier.length;
                        gone += Footprint(earlier);
                        place[kept - 1] = at;
                    } else {
                        place[kept++] = at;
                    }
                }))
            return false;
        count = kept;
        total = bytes;
        dropped = gone;
        return true;
    }

    // When memory for KeyOrder runs out: sorts members [first, last), of which those before
    // middle are in order already, stably and keeps the last of each key; returns the count
    // kept and adds what the dropped ones held to dropped.
    template <class It>
    static unsigned long SortUnique(char const* block, It first, It middle, It last, unsigned long long& dropped)
    {
        auto less = [block](Member const& a, Member const& b) { return Less(block, a, b); };
        std::stable_sort(middle, last, less);
        std::inplace_merge(first, middle, last, less); // stable: earlier first
        It out = first;
        for (It it = first; it != last; ++it) {
            if (it + 1 == last || Compare(block, it[1], *it) != 0)
                *out++ = *it;
            else
                dropped += Footprint(*it);
        }
        return static_cast<unsigned long>(out - first);
    }

    [[gnu::noinline]] static void Normalize(JOStream& o)
    {
        if (!o.unsorted_)
            return;
        Member* top = Top(o);
        unsigned long const n = o.count_;
        unsigned long count = 0;
        unsigned long long total = 0, dropped = 0;
        std::unique_ptr<uint32_t[]> place(new (std::nothrow) uint32_t[n]);
        std::unique_ptr<Member[]> kept(place ? new (std::nothrow) Member[n] : nullptr);
        if (kept && KeyOrder(o, place.get(), count, total, dropped)) {
            for (unsigned long i = 0; i < count; ++i)
                kept[i] = top[-1 - static_cast<long>(place[i])];
            std::copy(kept.get(), kept.get() + count, Forward(top));
            o.count_ = count;
            o.textTotal_ = total;
            o.wasted_ += dropped;
        } else {
            o.count_ = SortUnique(o.block_, Forward(top), Forward(top - o.sortedCount_), Forward(top - n), o.wasted_);
            o.textTotal_ = 0;
            for (unsigned long i = 0; i < o.count_; ++i)
                o.textTotal_ += At(o, i).length;
        }
        o.unsorted_ = false;
        o.sortedCount_ = 0;
        MaybeReclaim(o);
    }

    // Once replaced and deleted members hold more than the live ones, the live
    // ones move to a fresh block (or back inside the object) and the old one goes.
    [[gnu::always_inline]] static void MaybeReclaim(JOStream& o)
    {
        if (o.wasted_ > 4096 && o.wasted_ > o.textTotal_) [[unlikely]]
            Reclaim(o);
    }

    [[gnu::noinline]] static void Reclaim(JOStream& o)
    {
        Normalize(o);
        unsigned long long live = 0;
        for (unsigned long i = 0; i < o.count_; ++i)
            live += Footprint(At(o, i));
        unsigned long members = o.count_ * sizeof(Member);
        unsigned long size = static_cast<unsigned long>(live + live / 2) + members + 64;
        size = (size + 7) & ~7ul;
        char* block = o.inline_;
        if (live + members > kInlineBytes || o.block_ == o.inline_)
            block = NewBlock(size);
        else
            size = kInlineBytes;
        Member* to = reinterpret_cast<Member*>(block + size);
        unsigned long at = 0;
        for (unsigned long i = 0; i < o.count_; ++i) {
            Member m = At(o, i);
            unsigned long apart = (m.key & 1) ? KeyLength(m) : 0;
            std::memcpy(block + at, o.block_ + m.at - apart, m.length + apart);
            m.at = at + apart;
            at += m.length + apart;
            to[-1 - static_cast<long>(i)] = m;
        }
        if (o.block_ != o.inline_)
            Release(o.block_);
        o.block_ = block;
        o.capacity_ = size;
        o.textEnd_ = at;
        o.wasted_ = 0;
    }

    // KeyOrder into a list of its own; null when memory ran out.
    [[gnu::noinline]] static std::unique_ptr<uint32_t[]> Places(JOStream const& o, unsigned long& count,
                                                                unsigned long long& total)
    {
        std::unique_ptr<uint32_t[]> place(new (std::nothrow) uint32_t[o.count_]);
        unsigned long long dropped = 0;
        if (place && !KeyOrder(o, place.get(), count, total, dropped))
            place.reset();
        return place;
    }

    // The members in key order, each key once, over the block's reversed array: first[-i],
    // or first[-place[i]] when the object keeps them unsorted.
    struct Walk {
        Member const* first;
        uint32_t const* place;

        template <class F>
        [[gnu::always_inline]] void ForEach(unsigned long count, F&& f) const
        {
            if (!place) {
                for (unsigned long i = 0; i < count; ++i)
                    f(first[-static_cast<long>(i)]);
            } else {
                for (unsigned long i = 0; i < count; ++i)
                    f(first[-static_cast<long>(place[i])]);
            }
        }
    };

    // Calls f(walk, count, length of the compact text). An unsorted object is walked through
    // the places of its members in key order, the last of each key kept (later members
    // replace earlier ones), without moving the members. When the places cannot be had, f
    // is not called and the result is f's empty value (null, false, 0): the producers report
    // that memory ran out rather than throw.
    template <class F>
    static auto Sorted(JOStream const& o, F&& f)
    {
        Member const* first = Top(o) - 1;
        if (!o.unsorted_)
            return f(Walk{first, nullptr}, o.count_, Length(o.count_, o.textTotal_));
        using Result = decltype(f(Walk{}, 0ul, 0ull));
        unsigned long count = 0;
        unsigned long long total = 0;
        std::unique_ptr<uint32_t[]> place = Places(o, count, total);
        if (!place) {
            if constexpr (std::is_void_v<Result>)
                return;
            else
                return Result{};
        }
        return f(Walk{first, place.get()}, count, Length(count, total));
    }

    static unsigned long long Length(unsigned long count, unsigned long long texts)
    {
        return 2 + texts + (count ? count - 1 : 0);
    }

    // The compact text into to, which has room for all of it; returns its end.
    static char* Write(char const* block, Walk const& walk, unsigned long count, char* to)
    {
        *to++ = '{';
        walk.ForEach(count, [&](Member const& m) {
            copyBytes(to, block + m.at, m.length);
            to += m.length;
            *to++ = ',';
        });
        if (count)
            --to;
        *to++ = '}';
        return to;
    }

    // Everything but the block itself.
    static void CopyCounts(JOStream& o, JOStream const& other)
    {
        o.textEnd_ = other.textEnd_;
        o.count_ = other.count_;
        o.sortedCount_ = other.sortedCount_;
        o.textTotal_ = other.textTotal_;
        o.wasted_ = other.wasted_;
        o.unsorted_ = other.unsorted_;
    }

    static void Assign(JOStream& o, JOStream const& other)
    {
        CopyCounts(o, other);
        if (other.block_ == other.inline_) {
            CopyBlock(o, other.block_, other.capacity_);
            return;
        }
        // Const readers never sort a block in place, so a shared one stays as it is.
        Holders(other.block_).fetch_add(1, std::memory_order_relaxed);
        o.block_ = other.block_;
        o.capacity_ = other.capacity_;
    }

    // Leaves o empty, inside itself; its block is the caller's.
    static void Reset(JOStream& o)
    {
        o.block_ = o.inline_;
        o.capacity_ = kInlineBytes;
        o.textEnd_ = 0;
        o.count_ = 0;
        o.sortedCount_ = 0;
        o.textTotal_ = 0;
        o.wasted_ = 0;
        o.unsorted_ = false;
    }

    static void Take(JOStream& o, JOStream& other)
    {
        if (other.block_ == other.inline_) {
            Assign(o, other);
        } else {
            o.block_ = other.block_;
            o.capacity_ = other.capacity_;
            CopyCounts(o, other);
        }
        Reset(other);
    }

    static void Delete(JOStream& o, StringView key)
    {
        if (o.unsorted_) {
            Own(o);
            Normalize(o);
        }
        uint64_t prefix = keyPrefix(key.Data(), key.Size());
        auto less = [&](Member const& m) {
            if (m.prefix != prefix)
                return m.prefix < prefix;
            unsigned long lm = KeyLength(m), lk = key.Size();
            if (lm > 8 && lk > 8)
                return CompareRest(KeyData(o.block_, m), lm, key.Data(), lk) < 0;
            return lm < lk;
        };
        unsigned long lo = 0, hi = o.count_;
        while (lo < hi) {
            unsigned long mid = (lo + hi) / 2;
            if (less(At(o, mid)))
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == o.count_)
            return;
        Member const& found = At(o, lo);
        if (KeyLength(found) != key.Size() ||
            (key.Size() && std::memcmp(KeyData(o.block_, found), key.Data(), key.Size()) != 0))
            return;
        Own(o); // a shared block is left as it is
        Member const& m = At(o, lo);
        o.textTotal_ -= m.length;
        o.wasted_ += Footprint(m);
        Member* top = Top(o);
        std::memmove(static_cast<void*>(top - o.count_ + 1), top - o.count_, (o.count_ - 1 - lo) * sizeof(Member));
        --o.count_;
        MaybeReclaim(o);
    }
};

namespace {

using Impl = JOStream::Impl;
using Member = JOStream::Member;

// Writes the compact text into out, after begin(exact length) has made room;
// false when it could not.
template <class Out, class Begin>
bool writeCompact(JOStream const& o, Out& out, Begin&& begin)
{
    return Impl::Sorted(o, [&](Impl::Walk const& walk, unsigned long count, unsigned long long length) {
        if (!begin(length))
            return false;
        out.Put('{');
        bool first = true;
        walk.ForEach(count, [&](Member const& m) {
            if (!first)
                out.Put(',');
            first = false;
            out(Impl::Block(o) + m.at, m.length);
        });
        out.Put('}');
        return true;
    });
}

// One member's bytes appended at the end of the block's text, which is the
// object's own (see Impl::Own); the block grows when the room runs out. Texts are escaped on the way in.
class MemberText {
public:
    [[gnu::always_inline]] MemberText(JOStream& o, unsigned long hint) : o_(o)
    {
        room_ = Impl::Room(o_);
        if (room_ < hint) [[unlikely]]
            Grow(hint);
        begin_ = Impl::TextEnd(o_);
    }

    [[gnu::always_inline]] char* Reserve(unsigned long n)
    {
        if (n > room_ - used_) [[unlikely]]
            Grow(n);
        return begin_ + used_;
    }
    void Commit(unsigned long n) { used_ += n; }
    [[gnu::always_inline]] void operator()(char const* p, unsigned long n)
    {
        copyBytes(Reserve(n), p, n);
        used_ += n;
    }
    [[gnu::always_inline]] void Put(char c) { *Reserve(1) = c, ++used_; }

    // Contents of a JSON string, escaped.
    [[gnu::always_inline]] void Text(char const* p, unsigned long n)
    {
        if (!n)
            return;
        if (copyClean(Reserve(n), p, n)) [[likely]] {
            used_ += n;
            return;
        }
        Escaped(p, n);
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
        member_.prefix = keyPrefix(key.Data(), n);
        member_.key = n << 1;
        char* o = Reserve(n + 3);
        o[0] = '"';
        if (copyClean(o + 1, key.Data(), n)) [[likely]] {
            o[n + 1] = '"';
            o[n + 2] = ':';
            used_ += n + 3;
            return;
        }
        EscapedKey(key);
    }

    [[gnu::always_inline]] void Finish() { Impl::Finish(o_, member_, used_); }

private:
    [[gnu::noinline]] void Grow(unsigned long n)
    {
        Impl::Grow(o_, used_, n);
        begin_ = Impl::TextEnd(o_);
        room_ = Impl::Room(o_);
    }

    // The clean bytes before the first escape are in place already; each later run between
    // escapes is found eight bytes at a time and copied whole.
    [[gnu::noinline]] void Escaped(char const* p, unsigned long n)
    {
        unsigned long i = cleanPrefix(p, n);
        used_ += i;
        while (i < n) {
            char const c = p[i];
            if (c == '"' || c == '\\') {
                char* o = Reserve(2);
                o[0] = '\\';
                o[1] = c;
                used_ += 2;
            } else {
                details::escapeRuns(p + i, 1, false, *this);
            }
            ++i;
            unsigned long clean = cleanPrefix(p + i, n - i);
            (*this)(p + i, clean);
            i += clean;
        }
    }

    [[gnu::noinline]] void EscapedKey(StringView key)
    {
        unsigned long n = key.Size();
        member_.key |= 1;
        (*this)(key.Data(), n);
        Put('"');
        Text(key.Data(), n);
        Put('"');
        Put(':');
    }

    JOStream& o_;
    char* begin_ = nullptr;
    unsigned long used_ = 0;
    unsigned long room_ = 0;
    Member member_;
};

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

// ---- value texts

template <class Out>
[[gnu::always_inline]] inline void putNumber(Out& out, bool v)
{
    if (v)
        out("true", 4);
    else
        out("false", 5);
}

template <class Out, class T>
    requires std::is_integral_v<T>
[[gnu::always_inline]] inline void putNumber(Out& out, T v)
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
[[gnu::always_inline]] inline void putString(Out& out, char const* p, unsigned long n)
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
    char const* block = Impl::Block(v);
    Impl::Sorted(v, [&](Impl::Walk const& walk, unsigned long count, unsigned long long length) {
        char* at = out.Reserve(static_cast<unsigned long>(length));
        Impl::Write(block, walk, count, at);
        out.Commit(static_cast<unsigned long>(length));
    });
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
unsigned long hintOf(RawText const& v) { return v.text.Size(); }
template <class T>
unsigned long hintOf(std::vector<T> const& v)
{
    return 2 + v.size() * 8;
}

template <class Value>
void addMember(JOStream& o, StringView key, Value const& value)
{
    Impl::Own(o);
    MemberText t(o, key.Size() + 3 + hintOf(value));
    t.Key(key);
    putValue(t, value);
    t.Finish();
}

template <class Value>
void addMember(JOStream& o, VEXUnicodeString const& key, Value const& value)
{
    std::string utf8 = ZOK::toStd(key);
    addMember(o, StringView(utf8), value);
}

// Compact text into one block of new[] memory of its exact size (with a NUL
// after it when asked); null when memory ran out.
char* compactBlock(JOStream const& o, bool terminate, unsigned long& length)
{
    length = 0;
    return Impl::Sorted(o, [&](Impl::Walk const& walk, unsigned long count, unsigned long long n) -> char* {
        char* block = ZOK::allocateArrayChar(n + (terminate ? 1 : 0));
        if (!block)
            return nullptr;
        char* end = Impl::Write(Impl::Block(o), walk, count, block);
        if (terminate)
            *end = '\0';
        length = static_cast<unsigned long>(n);
        return block;
    });
}

} // namespace

// ---- lifetime

JOStream::JOStream(JIStream const& source) : JOStream() { source.Fill(*this); }

JOStream::JOStream(JOStream const& other) : JOStream() { Impl::Assign(*this, other); }

JOStream::JOStream(JOStream&& other) noexcept : JOStream() { Impl::Take(*this, other); }

JOStream& JOStream::operator=(JOStream const& other)
{
    if (this != &other) {
        JOStream copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void JOStream::Release(char* block) noexcept { Impl::Release(block); }

JOStream& JOStream::operator=(JOStream&& other) noexcept
{
    if (this != &other) {
        if (block_ != inline_)
            Impl::Release(block_);
        Impl::Reset(*this);
        Impl::Take(*this, other);
    }
    return *this;
}

// ---- adding members

#define ZOK_JOSTREAM_ADD(T)                                                                                  \
    void JOStream::Add(char const* key, T value) { addMember(*this, StringView(key), value); }           \
    void JOStream::Add(VEXUnicodeString const& key, T value) { addMember(*this, key, value); }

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

// An object added to itself is read from a copy: its block may move while the member is written.
void JOStream::Add(char const* key, JOStream const& value)
{
    if (&value == this) {
        JOStream copy(value);
        addMember(*this, StringView(key), copy);
        return;
    }
    addMember(*this, StringView(key), value);
}

void JOStream::Add(VEXUnicodeString const& key, JOStream const& value)
{
    if (&value == this) {
        JOStream copy(value);
        addMember(*this, key, copy);
        return;
    }
    addMember(*this, key, value);
}

void JOStream::Add(char const* key, ZOK::StringView const& value) { addMember(*this, StringView(key), value); }

void JOStream::AddNullValue(char const* key) { addMember(*this, StringView(key), NullValue{}); }
void JOStream::AddNullValue(VEXUnicodeString const& key) { addMember(*this, key, NullValue{}); }

void JOStream::AddRawString(VEXUnicodeString const& key, VEXUnicodeString const& value)
{
    std::string utf8 = ZOK::toStd(value);
    addMember(*this, key, RawText{StringView(utf8)});
}

void JOStream::AddRawObject(ZOK::StringView const& key, ZOK::StringView const& value)
{
    addMember(*this, key, RawText{value});
}

void JOStream::Delete(char const* key) { Impl::Delete(*this, StringView(key)); }

void JOStream::Delete(VEXUnicodeString const& key)
{
    std::string utf8 = ZOK::toStd(key);
    Impl::Delete(*this, StringView(utf8));
}

bool JOStream::Empty() const { return count_ == 0; }

unsigned long JOStream::GetPropertiesCount() const
{
    unsigned long n = Impl::Sorted(*this, [](Impl::Walk const&, unsigned long count, unsigned long long) { return count; });
    // Out of memory for the sort: the members counted with their repeats.
    return n ? n : count_;
}

// ---- producing text

bool JOStream::Fill(ZOK::BinaryWriter& writer) const
{
    details::WriterSink out{writer};
    return writeCompact(*this, out, [&](unsigned long long n) { return writer.Grow(n); }) && out.ok;
}

std::string JOStream::ToString() const
{
    return Impl::Sorted(*this, [&](Impl::Walk const& walk, unsigned long count, unsigned long long n) {
        std::string text(static_cast<std::size_t>(n), '\0');
        Impl::Write(block_, walk, count, text.data());
        return text;
    });
}

VEXUnicodeString JOStream::Stringify() const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(*this, false, length));
    return block ? VEXUnicodeString(block.get(), length) : VEXUnicodeString();
}

ZOK::Message JOStream::ToMessage() const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(*this, false, length));
    if (!block)
        return ZOK::Message(ZOK::StringView()); // an empty text rather than a cut one
    ZOK::Binary text(new ZOK::BinaryImpl(block.get(), 0, ZOK::deallocateArrayChar, false), length);
    block.release();
    return ZOK::Message(text);
}

char* JOStream::ToBuffer(unsigned long& length) const { return compactBlock(*this, true, length); }

bool JOStream::WriteFile(char const* path) const
{
    unsigned long length = 0;
    std::unique_ptr<char[]> block(compactBlock(*this, false, length));
    return block && ZOK::writeFileSafely(path, StringView(block.get(), length));
}

bool JOStream::WriteFile(VEXUnicodeString const& path) const { return WriteFile(path.ConvertToNarrow().c_str()); }

namespace {

// Pretty text; false when memory ran out on the way.
bool prettyInto(JOStream const& o, ZOK::BinaryWriter& writer, bool newline)
{
    unsigned long length = 0;
    std::unique_ptr<char[]> compact(compactBlock(o, true, length));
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
    if (!prettyInto(*this, writer, newline))
        return VEXUnicodeString();
    return writer.CreateString();
}

std::string JOStream::PrettyStringifyToStd(bool newline) const
{
    ZOK::BinaryWriter writer;
    if (!prettyInto(*this, writer, newline))
        return std::string();
    return writer.CreateStdString();
}

bool JOStream::WritePrettyFile(char const* path) const
{
    ZOK::BinaryWriter writer;
    if (!prettyInto(*this, writer, false))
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
