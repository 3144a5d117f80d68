/*
 * Pins the behaviour of Binary, a handle on shared bytes that are either one contiguous block or a
 * list of slices. The tests build the same content in both forms and expect equal answers to
 * comparing, extracting, iterating and encoding, while pointer checks and counting deallocators
 * show whether storage is shared and freed exactly once. Other tests make payloads on one thread
 * and release them on another, filling each with known bytes so that a block reused too early
 * would show up as wrong content. The last group covers Base64, including text that is not well
 * formed.
 */
#include "ZOKBinary.h"
#include "ZOKMessage.h"

#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using ZOK::Binary;

namespace {

auto& bin = ZOK::test::bytes;
using ZOK::test::sliced;
auto& str = ZOK::test::flatten;

// Atomic because the last handle on a block may go away on any thread. The tests share this
// counter, so each one that uses it sets it to 0 first.
std::atomic<int> freed{0};
// Blocks given this deallocator must come from new[], to match the delete[].
void countingFree(char const* p)
{
    ++freed;
    delete[] p;
}

TEST(Binary, EmptyAndContiguousForms)
{
    Binary empty;
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetSize(), 0u);
    EXPECT_EQ(ZOK::getNbSlices(empty), 0u);
    EXPECT_TRUE(ZOK::isBinary(empty));

    char buffer[4] = {1, 2, 3, 4};
    // A length of 0 or a null pointer gives an empty Binary, whatever the other argument says.
    EXPECT_EQ(Binary(buffer, 0, ZOK::noDeallocate).GetSize(), 0u);
    EXPECT_EQ(Binary(nullptr, 4, ZOK::noDeallocate).GetSize(), 0u);

    Binary borrowed(buffer, 4, ZOK::noDeallocate);
    EXPECT_EQ(borrowed.GetData(), buffer);
    EXPECT_EQ(ZOK::getNbSlices(borrowed), 1u);
    // Borrowed bytes have no owner that a copy could keep alive, so a shallow copy is not allowed.
    // A sliced Binary answers false as well, even when its slices are owned.
    EXPECT_FALSE(ZOK::isShallowCopiable(borrowed));
    EXPECT_TRUE(ZOK::isShallowCopiable(bin("abc")));
    EXPECT_FALSE(ZOK::isShallowCopiable(sliced({"a", "b"})));
    // Null means "not sliced", so callers must test the result before using it as a list.
    EXPECT_EQ(ZOK::getSlices(borrowed), nullptr);

    // A contiguous Binary of size 0 counts no slice.
    EXPECT_EQ(ZOK::getNbSlices(borrowed.Extract(2, 0)), 0u);
}

TEST(Binary, LastReferenceFreesOnce)
{
    freed = 0;
    {
        // Five handles end up on this block, by construction, copy, assignment and move. The move
        // leaves c empty, so c gives nothing back when the scope ends.
        Binary a(new char[8], 8, countingFree);
        Binary b = a;
        Binary c;
        c = b;
        Binary d = std::move(c);
        Binary e = sliced({"x", "y"});
        e = d; // replaces a sliced value by a shared one
        EXPECT_TRUE(e.IsSameBinary(a));
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);
}

// Runs on one block give back their counts together; other forms are let go one by one.
TEST(Binary, ReleaseManyEmptiesEveryHandleAndFreesOnce)
{
    freed = 0;
    Binary a(new char[8], 8, countingFree);
    Binary b(new char[8], 8, countingFree);
    // Mixes runs of one block (a a, then b b) with single handles, an empty one and a sliced one,
    // so that each way of letting go is used in one call.
    std::vector<Binary> handles{a, a, b, a, Binary(), sliced({"x", "y"}), b, b};
    std::vector<Binary*> items;
    for (Binary& h : handles)
        items.push_back(&h);
    Binary::ReleaseMany(items.data(), items.size());
    for (Binary const& h : handles)
        EXPECT_EQ(h.GetSize(), 0u);
    // The handles a and b outside the list still hold their blocks.
    EXPECT_EQ(freed, 0);
    b = Binary();
    EXPECT_EQ(freed, 1);

    // The last handles of a block, in one run, free it once.
    std::vector<Binary> last{a, a};
    // Leaves the two handles in last as the only ones on the block, so the count must reach zero
    // within the single run.
    a = Binary();
    Binary* run[] = {&last[0], &last[1]};
    Binary::ReleaseMany(run, 2);
    EXPECT_EQ(freed, 2);
}

TEST(Binary, ReferencesDroppedOnManyThreads)
{
    freed = 0;
    {
        // Each lambda captures its own handle by value, so the threads share the block and its
        // count but no handle. The part taken by Extract counts as one more reference.
        Binary shared(new char[16], 16, countingFree);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([shared] {
                for (int i = 0; i < 10000; ++i) {
                    Binary copy = shared;
                    Binary part = copy.Extract(1, 3);
                }
            });
        for (auto& t : threads)
            t.join();
        // The threads are joined and their handles gone, but the one in this scope remains. A lost
        // decrement would break the check after the scope, and a double one this check.
        EXPECT_EQ(freed, 0);
    }
    EXPECT_EQ(freed, 1);
}

TEST(Binary, MovedFromIsEmpty)
{
    Binary a = sliced({"ab", "cd"});
    Binary b = std::move(a);
    // The moved-from state is defined as empty, in both the sliced and the contiguous form, so
    // reading it here is allowed.
    EXPECT_EQ(a.GetSize(), 0u); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(ZOK::getNbSlices(a), 0u);
    EXPECT_EQ(str(b), "abcd");
    Binary c = bin("xyz");
    Binary d(std::move(c));
    EXPECT_EQ(c.GetData(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(str(d), "xyz");
}

TEST(Binary, SelfAssignmentKeepsContent)
{
    Binary a = sliced({"ab", "cd"});
    // Assigning through a second name keeps compilers from warning about a plain self-assignment.
    Binary& alias = a;
    a = alias;
    EXPECT_EQ(str(a), "abcd");
    a = a.Extract(1, 2);
    EXPECT_EQ(str(a), "bc");
    // Assigning one of our own slices.
    Binary s = sliced({"12", "34", "56"});
    // The right-hand side lives inside the list that s owns. The assignment has to take hold of
    // the slice before it lets go of the list, or the slice would be destroyed while being read.
    s = (*ZOK::getSlices(s))[1];
    EXPECT_EQ(str(s), "34");
}

TEST(Binary, ConcatenationFlattens)
{
    // Empty parts are dropped, and one remaining part is returned as itself, not as a list of one.
    // So the result is contiguous and shares its storage with the original.
    Binary only = bin("payload");
    std::vector<Binary> parts;
    parts.emplace_back();
    parts.push_back(only);
    parts.emplace_back();
    parts.emplace_back();
    Binary one(std::move(parts));
    EXPECT_NE(one.GetData(), nullptr);
    EXPECT_TRUE(one.IsSameBinary(only));

    Binary three = sliced({"a", "bb", "ccc"});
    ASSERT_EQ(ZOK::getNbSlices(three), 3u);
    // A sliced part is replaced by its own slices: 3 + 1 = 4 slices with 1 + 2 + 3 + 4 = 10 bytes.
    std::vector<Binary> mixed;
    mixed.push_back(three);
    mixed.push_back(bin("dddd"));
    Binary four = ZOK::createSlicedBinary(std::move(mixed));
    EXPECT_EQ(ZOK::getNbSlices(four), 4u);
    EXPECT_EQ(four.GetSize(), 10u);
    EXPECT_EQ(four.GetData(), nullptr);
    EXPECT_EQ(str(four), "abbcccdddd");
    for (auto const& s : *ZOK::getSlices(four))
        EXPECT_EQ(ZOK::getSlices(s), nullptr);

    EXPECT_EQ(Binary(std::vector<Binary>{}).GetSize(), 0u);
    EXPECT_EQ(Binary(std::vector<Binary>(3)).GetSize(), 0u);
}

TEST(Binary, ConcatenationTakesStorageOver)
{
    std::vector<Binary> parts;
    parts.push_back(bin("ab"));
    parts.push_back(bin("cd"));
    // Neither part is empty or sliced, so the list needs no change and the vector's storage can be
    // moved in. The unchanged address proves that no second list was allocated.
    Binary const* storage = parts.data();
    Binary joined(std::move(parts));
    ASSERT_NE(ZOK::getSlices(joined), nullptr);
    EXPECT_EQ(ZOK::getSlices(joined)->data(), storage);
}

TEST(Binary, ExtractEdgeCases)
{
    // The borders lie at 4 and 7: {3, 2} crosses the first one, {4, 3} is exactly the middle
    // slice, and {2, 100} is cut to the 8 bytes left. For {1, UINT64_MAX} offset + length would
    // wrap around to 0, so the length has to be limited to what is left, 10 - 1 = 9.
    Binary ten = sliced({"0123", "456", "789"});
    ASSERT_EQ(ten.GetSize(), 10u);
    struct Case {
        uint64_t offset, length;
        char const* bytes;
    } const cases[] = {
        {10, 5, ""}, {20, 0, ""}, {2, 100, "23456789"}, {0, 10, "0123456789"}, {3, 2, "34"},
        {4, 3, "456"}, {5, 0, ""}, {9, 1, "9"}, {1, UINT64_MAX, "123456789"},
    };
    for (auto const& c : cases) {
        Binary part = ten.Extract(c.offset, c.length);
        EXPECT_EQ(str(part), c.bytes) << c.offset << "+" << c.length;
        // An empty result must have no slices at all, not one of size 0.
        if (!*c.bytes) {
            EXPECT_EQ(ZOK::getNbSlices(part), 0u);
        }
        Binary flat = bin("0123456789").Extract(c.offset, c.length);
        EXPECT_EQ(str(flat), c.bytes);
    }
}

// The tail of a Binary about to go is what Extract gives, and the handle moves into it.
TEST(Binary, TakeTailIsTheRestAndMovesTheHandle)
{
    // 0 takes everything, 3 cuts inside the first slice, 4 falls on a border and 9 leaves one
    // byte; 10 and 20 leave nothing.
    for (uint64_t offset : {0, 1, 3, 4, 9, 10, 20}) {
        SCOPED_TRACE(offset);
        Binary ten = sliced({"0123", "456", "789"});
        // Must be computed first, because TakeTail gives up the content of ten.
        std::string const expected = str(ten.Extract(offset, UINT64_MAX));
        EXPECT_EQ(str(std::move(ten).TakeTail(offset)), expected);
        Binary flat = bin("0123456789");
        Binary tail = std::move(flat).TakeTail(offset);
        EXPECT_EQ(str(tail), expected);
        // The source is emptied at each offset, even where the tail is the whole content or
        // nothing.
        EXPECT_EQ(flat.GetSize(), 0u);
        EXPECT_EQ(flat.GetData(), nullptr);
    }
    // Static so that the lambda below can use it without a capture. It hides the counter declared
    // at the top of the file.
    static int freed = 0;
    freed = 0;
    char* block = new char[5]{'h', 'e', 'l', 'l', 'o'};
    Binary tail;
    {
        Binary whole(block, 5, [](char const* p) {
            ++freed;
            delete[] p;
        });
        // The tail starts 3 bytes into the block but now carries the reference to it. The
        // deallocator runs only when the tail goes, after whole has left its scope.
        tail = std::move(whole).TakeTail(3);
    }
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(str(tail), "lo");
    tail = Binary();
    EXPECT_EQ(freed, 1);
}

TEST(Binary, ExtractSharesSlices)
{
    Binary ab = sliced({"abcd", "efgh"});
    // Bytes 2 to 5 are "cd" from the end of the first slice and "ef" from the start of the second.
    Binary across = ab.Extract(2, 4);
    EXPECT_EQ(ZOK::getNbSlices(across), 2u);
    EXPECT_EQ(str(across), "cdef");

    // Offset 5 is 5 - 4 = 1 within the second slice. As the range lies inside one slice, the
    // result is a view into that slice and not a new list.
    Binary inside = ab.Extract(5, 2);
    ASSERT_EQ(ZOK::getNbSlices(inside), 1u);
    Binary const& second = (*ZOK::getSlices(ab))[1];
    EXPECT_EQ(inside.GetData(), second.GetData() + 1);
    EXPECT_TRUE(inside.IsSameBinary(ZOK::asSlice_Extract(second, second.GetData() + 1, 2)));

    // By pointer: a view in the block, nothing for a sliced source.
    Binary flat = bin("hello");
    Binary lo = flat.Extract(flat.GetData() + 3, 2);
    EXPECT_EQ(str(lo), "lo");
    // The pointer does lie in one of its slices, yet a sliced source answers with an empty Binary.
    EXPECT_EQ(ab.Extract(second.GetData(), 1).GetSize(), 0u);
}

TEST(Binary, SamenessAndEquality)
{
    // Two different questions: == compares the bytes however they are cut, while IsSameBinary asks
    // for the same storage. Two lists built separately from equal pieces are therefore equal but
    // not the same.
    Binary flat = bin("abcdef");
    Binary pieces = sliced({"ab", "cdef"});
    EXPECT_TRUE(flat == pieces);
    EXPECT_TRUE(pieces == flat);
    EXPECT_FALSE(flat.IsSameBinary(pieces));
    EXPECT_TRUE(pieces.IsSameBinary(Binary(pieces)));
    EXPECT_FALSE(pieces.IsSameBinary(sliced({"ab", "cdef"})));
    EXPECT_TRUE(pieces == sliced({"abc", "def"}));
    EXPECT_TRUE(pieces.IsEqual("abcdef", 6));
    EXPECT_FALSE(pieces.IsEqual("abcdeX", 6));
    EXPECT_FALSE(pieces.IsEqual("abcde", 5));

    EXPECT_FALSE(pieces == Binary());
    EXPECT_TRUE(pieces != Binary());
    EXPECT_FALSE(pieces.IsSameBinary(Binary()));
    EXPECT_TRUE(Binary() == Binary());
}

TEST(Binary, Order)
{
    // Bytes are compared as unsigned, so \x7f comes before \x80, and a prefix comes before the
    // longer text. Slice borders have no influence.
    struct Case {
        Binary a, b;
        bool less;
    } const cases[] = {
        {Binary(), bin("a"), true},
        {bin("a"), Binary(), false},
        {Binary(), Binary(), false},
        {bin("ab"), bin("abc"), true},
        {bin("abc"), bin("ab"), false},
        {bin("\x7f"), bin("\x80"), true},
        {bin("\x80"), bin("\x7f"), false},
        {sliced({"a", "b"}), bin("ab"), false},
        {sliced({"a", "b"}), sliced({"a", "bc"}), true},
        {sliced({"x", "\x80"}), sliced({"x", "\x7f"}), false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.a < c.b, c.less) << str(c.a) << " < " << str(c.b);
}

TEST(Binary, MemCmpSkipsSharedSlices)
{
    // A slice both sides share is not read: here its bytes cannot be read at all.
    long page = sysconf(_SC_PAGESIZE);
    // PROT_NONE makes any access to this page fault, so the test crashes if a comparison reads the
    // shared slice instead of recognising it by its address.
    void* locked = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(locked, MAP_FAILED);
    Binary common(static_cast<char const*>(locked), 6, ZOK::noDeallocate);
    std::vector<Binary> pa{common, bin("x")};
    std::vector<Binary> pb{common, bin("y")};
    Binary a(std::move(pa)), b(std::move(pb));
    // 6 shared bytes plus one, so 'x' against 'y' decides. With a limit of 6 the difference is out
    // of reach and the answer is 0.
    EXPECT_LT(Binary::MemCmp(a, b, 7), 0);
    EXPECT_EQ(Binary::MemCmp(a, b, 6), 0);
    EXPECT_GT(Binary::MemCmp(b, a, 7), 0);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(a == b);
    // The handles on the page still exist here, but noDeallocate does not touch the memory when
    // they go.
    munmap(locked, page);
}

// Only the sign of a comparison has a meaning; the size of the number may differ between MemCmp
// and std::string.
int sign(int v) { return (v > 0) - (v < 0); }

// Random slicings against a std::string model.
TEST(Binary, MatchesStringModel)
{
    std::mt19937 rng(20240611);
    auto randomText = [&](size_t maxLength) {
        std::string s(rng() % (maxLength + 1), '\0');
        // Only five different bytes, so long common prefixes are frequent; three of them lie
        // around and above the signed limit, where a signed comparison would give another order.
        for (char& c : s)
            c = static_cast<char>("ab\x7f\x80\xff"[rng() % 5]);
        return s;
    };
    auto randomSlicing = [&](std::string const& s) {
        std::vector<std::string> pieces;
        size_t at = 0;
        while (at < s.size()) {
            size_t n = 1 + rng() % 4;
            if (rng() % 5 == 0)
                pieces.emplace_back(); // empty elements are dropped
            pieces.push_back(s.substr(at, n));
            at += n;
        }
        // About one text in three is contiguous, the others are cut into pieces of up to 4 bytes,
        // so both forms meet in the comparisons.
        return rng() % 3 == 0 ? bin(s) : sliced(pieces);
    };
    for (int round = 0; round < 2000; ++round) {
        // In at least a quarter of the rounds both texts are equal but cut independently; random
        // texts alone would seldom reach the equal case.
        std::string ma = randomText(12), mb = rng() % 4 == 0 ? ma : randomText(12);
        Binary a = randomSlicing(ma), b = randomSlicing(mb);
        ASSERT_EQ(str(a), ma);
        ASSERT_EQ(a.GetSize(), ma.size());
        EXPECT_EQ(a == b, ma == mb) << ma << " / " << mb;
        EXPECT_EQ(a != b, ma != mb);
        // std::string compares chars as unsigned too, so it can serve as the model for the order.
        EXPECT_EQ(a < b, ma < mb) << ma << " / " << mb;
        EXPECT_EQ(a.IsEqual(mb.data(), mb.size()), ma == mb);
        size_t common = std::min(ma.size(), mb.size());
        EXPECT_EQ(sign(Binary::MemCmp(a, b, common)), sign(ma.compare(0, common, mb, 0, common)));

        // Both can exceed the size by up to 2, to cover ranges that begin or end past the data.
        uint64_t offset = rng() % (ma.size() + 3), length = rng() % (ma.size() + 3);
        Binary part = a.Extract(offset, length);
        // substr throws when the offset is beyond the size, whereas Extract gives an empty result.
        std::string model = offset <= ma.size() ? ma.substr(offset, length) : std::string();
        EXPECT_EQ(str(part), model);
        EXPECT_EQ(part.GetSize(), model.size());
        EXPECT_EQ(ZOK::getNbSlices(part) == 0, model.empty());

        std::vector<Binary> both{a, b};
        Binary joined(std::move(both));
        EXPECT_EQ(str(joined), ma + mb);
        // Joining neither merges slices nor adds any, and an empty side counts 0, so the numbers
        // simply add up.
        EXPECT_EQ(ZOK::getNbSlices(joined), ZOK::getNbSlices(a) + ZOK::getNbSlices(b));
        // Base64 takes three bytes at a time, and such a group may cross a slice border, so the
        // encoder has to carry bytes over from one slice to the next.
        EXPECT_EQ(joined.ToBase64(), Binary::ToBase64((ma + mb).data(), ma.size() + mb.size()));

        uint64_t bytes = 0, count = 0;
        for (auto const& s : joined) {
            EXPECT_NE(s.GetData(), nullptr);
            bytes += s.GetSize();
            ++count;
        }
        EXPECT_EQ(bytes, joined.GetSize());
        EXPECT_EQ(count, ZOK::getNbSlices(joined));
    }
}

TEST(Binary, SliceIteration)
{
    Binary pieces = sliced({"ab", "c", "def"});
    auto it = pieces.begin();
    EXPECT_EQ(pieces.end() - it, 3);
    EXPECT_EQ(str(it->GetBinary()), "ab");
    ++it;
    EXPECT_EQ(str((*it).GetBinary()), "c");
    it += 1;
    EXPECT_EQ(str(it->GetBinary()), "def");
    --it;
    EXPECT_EQ(str(it->GetBinary()), "c");

    // A contiguous Binary iterates as one slice, which is the Binary itself; code that loops over
    // slices needs no special case.
    Binary flat = bin("xyz");
    auto f = flat.begin();
    EXPECT_NE(f, flat.end());
    EXPECT_EQ(flat.end() - f, 1);
    EXPECT_EQ(f - flat.end(), -1);
    EXPECT_TRUE(f->GetBinary().IsSameBinary(flat));
    ++f;
    EXPECT_EQ(f, flat.end());
    --f;
    EXPECT_EQ(f, flat.begin());

    Binary empty;
    EXPECT_EQ(empty.begin(), empty.end());
    int n = 0;
    for (auto const& s : empty)
        n += static_cast<int>(s.GetSize()) + 1;
    EXPECT_EQ(n, 0);
}

// A BinarySlice has contiguous bytes in both cases: it shares a contiguous source, and joins a
// sliced one into a new block that it owns. Converting back to Binary keeps that block.
TEST(BinarySlice, JoinsOnlySlicedSources)
{
    Binary flat = bin("abc");
    ZOK::BinarySlice s1(flat);
    EXPECT_TRUE(s1.GetBinary().IsSameBinary(flat));
    EXPECT_EQ(s1.GetData(), flat.GetData());

    Binary pieces = sliced({"ab", "cd"});
    ZOK::BinarySlice s2(pieces);
    ASSERT_NE(s2.GetData(), nullptr);
    EXPECT_EQ(std::string(s2.GetData(), 4), "abcd");
    EXPECT_TRUE(ZOK::isShallowCopiable(s2.GetBinary()));
    Binary back = s2;
    EXPECT_EQ(back.GetData(), s2.GetData());
    EXPECT_EQ(str(s2.Extract(s2.GetData() + 1, 2)), "bc");
}

TEST(Binary, ReceptionSizeAndKind)
{
    // The 42 differs from the 3 bytes on purpose: it is the size recorded on reception, kept with
    // the block and not derived from the content. The Binary takes over the object, which is not
    // deleted here.
    auto* impl = new ZOK::BinaryImpl(new char[3]{'a', 'b', 'c'}, 42, ZOK::deallocateArrayChar, true);
    Binary received(impl, 3);
    EXPECT_EQ(ZOK::getReceptionSize(received), 42u);
    // A view of one byte still reports 42, since it refers to the same block.
    EXPECT_EQ(ZOK::getReceptionSize(received.Extract(1, 1)), 42u);
    EXPECT_EQ(ZOK::getReceptionSize(bin("abc")), 0u);
    EXPECT_EQ(ZOK::getReceptionSize(sliced({"a", "b"})), 0u);
    EXPECT_EQ(Binary(static_cast<ZOK::BinaryImpl*>(nullptr), 3).GetSize(), 0u);

    // The kind travels with the payload: bytes made from text are not "binary", even when they are
    // empty.
    EXPECT_FALSE(ZOK::isBinary(ZOK::Message(std::string()).AsBinary()));
    EXPECT_FALSE(ZOK::isBinary(ZOK::toBinary("text")));
    EXPECT_TRUE(ZOK::isBinary(sliced({"a", "b"})));
}

TEST(Binary, AllocationFunctions)
{
    char* p = ZOK::allocateArrayChar(16);
    ASSERT_NE(p, nullptr);
    ZOK::deallocateArrayChar(p);
    // An impossible size is answered with null, not with an exception, so callers have to check.
    EXPECT_EQ(ZOK::allocateArrayChar(UINT64_MAX), nullptr);
    ZOK::noDeallocate(p); // does nothing, even on a freed pointer
}

// Payloads made with their record: every size around the edges of the reused block
// sizes, and a large one, is one writable, aligned, contiguous block that shares,
// slices and compares as any other; made on one thread and let go on another, no
// block is handed out again while a handle on it lives.
TEST(Binary, PayloadsMadeWithTheirRecord)
{
    // Not null at first, so the checks prove that Make clears the pointer when it has nothing to
    // give.
    char* bytes = reinterpret_cast<char*>(1);
    EXPECT_EQ(Binary::Make(0, &bytes).GetSize(), 0u);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(Binary::Make(UINT64_MAX, &bytes).GetSize(), 0u);
    EXPECT_EQ(bytes, nullptr);

    std::vector<uint64_t> const sizes = {1, 16, 31, 32, 33, 95, 96, 97, 223, 224, 225, 479, 480, 481, 991, 992,
                                         993, 2015, 2016, 2017, 4096, 100000};
    std::vector<Binary> kept;
    for (int round = 0; round < 3; ++round) {
        std::vector<Binary> made;
        std::thread maker([&] {
            for (int i = 0; i < 200; ++i)
                for (uint64_t size : sizes) {
                    char* p = nullptr;
                    // The third argument sets the kind that isBinary reports; it alternates so
                    // that a reused block with a stale kind would be noticed.
                    Binary b = Binary::Make(size, &p, i % 2 == 0);
                    ASSERT_NE(p, nullptr);
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
                    // The letter depends on round and turn, so a block handed out twice would show
                    // another letter in a kept payload.
                    std::memset(p, 'a' + (round * 7 + i) % 26, size_t(size));
                    made.push_back(std::move(b));
                }
        });
        maker.join();
        std::thread releaser([&] {
            for (size_t i = 0; i < made.size(); ++i) {
                // Keeps every fifth payload through a full-length view. The original handle is
                // dropped just below, so the view alone must hold the block.
                if (i % 5 == 0)
                    kept.push_back(made[i].Extract(0, made[i].GetSize()));
                made[i] = Binary();
            }
        });
        releaser.join();
    }
    size_t at = 0;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 200; ++i)
            for (size_t k = 0; k < sizes.size(); ++k, ++at) {
                // Replays the order of creation. Each round makes 200 * 22 = 4400 payloads, a
                // multiple of 5, so this test picks the same ones as at % 5 == 0, and at / 5 is
                // their place in kept.
                if ((i * sizes.size() + k) % 5)
                    continue;
                Binary const& b = kept[at / 5];
                ASSERT_EQ(b.GetSize(), sizes[k]);
                EXPECT_EQ(ZOK::isBinary(b), i % 2 == 0);
                EXPECT_TRUE(ZOK::isShallowCopiable(b));
                EXPECT_EQ(ZOK::getNbSlices(b), 1u);
                EXPECT_EQ(str(b), std::string(size_t(sizes[k]), char('a' + (round * 7 + i) % 26)));
            }
    EXPECT_EQ(at / 5 + (at % 5 != 0), kept.size());
    EXPECT_TRUE(ZOK::toBinary("abc") == bin("abc"));
}

// Large payloads' blocks are kept for reuse by size class too: sizes on both sides of
// each class's edge and past the last one, about a mebibyte of each (so that every class
// hands runs of blocks across threads), made on one thread, half of each size let go on
// another, then as many made again here. Every payload alive keeps all its bytes.
TEST(Binary, LargePayloadBlocksServeOnePayloadAtATime)
{
    std::vector<uint64_t> const sizes = {2017,  4095,  4096,  4097,   8192,   8193,   16384,
                                         32768, 65535, 65536, 65537, 131072, 131073, 1 << 20};
    struct Made {
        Binary b;
        uint64_t size;
        char fill;
    };
    auto make = [&](std::vector<Made>& into, int& n) {
        // The number of blocks falls as the size grows: 519 of 2017 bytes, but only 1 of a
        // mebibyte, which is raised to 6.
        for (uint64_t size : sizes)
            for (uint64_t i = 0; i < std::max<uint64_t>(6, (uint64_t(1) << 20) / size); ++i) {
                char* p = nullptr;
                Binary b = Binary::Make(size, &p);
                ASSERT_NE(p, nullptr);
                // n runs on through both lists and all rounds, so neighbouring payloads get
                // different letters. It is passed by reference to the maker thread as well, which
                // is joined before n is used again here.
                char const fill = char('a' + n++ % 26);
                std::memset(p, fill, size_t(size));
                into.push_back({std::move(b), size, fill});
            }
    };
    int n = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<Made> made, fresh;
        std::thread maker([&] { make(made, n); });
        maker.join();
        std::thread releaser([&] {
            // Odd places only. The even ones stay alive, so the blocks made next must come from
            // elsewhere than theirs.
            for (size_t i = 1; i < made.size(); i += 2)
                made[i].b = Binary();
        });
        releaser.join();
        make(fresh, n);
        for (auto const* list : {&made, &fresh})
            for (size_t i = 0; i < list->size(); ++i) {
                auto const& [b, size, fill] = (*list)[i];
                // These were let go above and are empty now.
                if (list == &made && i % 2)
                    continue;
                ASSERT_EQ(b.GetSize(), size);
                EXPECT_EQ(str(b), std::string(size_t(size), fill)) << "size " << size;
            }
    }
}

// Payloads made on one thread and let go on another, as every message's are: their
// records come back for reuse across threads, threads that end included, and no
// payload ever shares a record with another one still alive.
TEST(Binary, PayloadsMadeAndReleasedOnDifferentThreads)
{
    constexpr int kRounds = 4;
    constexpr int kCount = 3000;
    for (int round = 0; round < kRounds; ++round) {
        // Sized before the threads start, so they only fill or clear existing elements. Each
        // thread is joined before the next one starts, so no lock is needed.
        std::vector<Binary> made(kCount);
        std::thread maker([&] {
            for (int i = 0; i < kCount; ++i)
                made[size_t(i)] = ZOK::Message(std::to_string(round * kCount + i)).AsBinary();
        });
        maker.join();
        std::vector<Binary> kept;
        std::thread releaser([&] {
            for (int i = 0; i < kCount; ++i) {
                // The copy is taken before the original handle is cleared; every third record thus
                // stays in use and must not be given out again.
                if (i % 3 == 0)
                    kept.push_back(made[size_t(i)]);
                made[size_t(i)] = Binary();
            }
        });
        releaser.join();
        // Made here from what the other threads gave back, beside the kept ones.
        std::vector<Binary> fresh;
        for (int i = 0; i < kCount; ++i)
            fresh.push_back(ZOK::Message("f" + std::to_string(i)).AsBinary());
        // kept[i] came from made[3 * i]: in round 1, kept[2] must read 3000 + 6 = "3006".
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(str(kept[i]), std::to_string(round * kCount + int(i) * 3));
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(str(fresh[size_t(i)]), "f" + std::to_string(i));
    }
}

// ---- Base64

TEST(Base64, RfcVectors)
{
    struct Case {
        char const* plain;
        char const* encoded;
    } const cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Binary::ToBase64(c.plain, std::strlen(c.plain)), c.encoded);
        EXPECT_EQ(bin(c.plain).ToBase64(), c.encoded);
        EXPECT_EQ(str(Binary::FromBase64(std::string(c.encoded))), c.plain);
    }
    // The groups of three are "foo" and "ba", which fit none of the slice borders; the result must
    // equal that of "fooba" in one piece.
    EXPECT_EQ(sliced({"fo", "ob", "a"}).ToBase64(), "Zm9vYmE=");
    EXPECT_EQ(Binary::ToBase64(nullptr, 3), "");
    // 256 bytes are 85 full groups and one byte over, so the decoded result also checks the "=="
    // ending.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string encoded = Binary::ToBase64(all.data(), all.size());
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(str(Binary::FromBase64(encoded)), all);
}

TEST(Base64, LenientDecoding)
{
    auto decode = [](std::string const& s) { return str(Binary::FromBase64(s)); };
    // A length that is not a multiple of 4 is refused as a whole; no part of it is decoded.
    EXPECT_EQ(Binary::FromBase64(std::string("Zm9")).GetSize(), 0u);
    EXPECT_EQ(Binary::FromBase64(std::string("Zm9vY")).GetSize(), 0u);
    EXPECT_EQ(Binary::FromBase64(nullptr, 4).GetSize(), 0u);
    EXPECT_EQ(Binary::FromBase64(std::string()).GetSize(), 0u);
    // Alternative alphabets: "-" and "." for "+", "," and "_" for "/".
    EXPECT_EQ(decode("-+.A"), decode("+++A"));
    EXPECT_EQ(decode("__,A"), decode("///A"));
    EXPECT_EQ(decode("a-b_"), decode("a+b/"));
    // Four zero digits make 3 bytes, and at most two "=" at the end are taken off, so one zero
    // byte is left.
    EXPECT_EQ(decode("===="), std::string(1, '\0'));
    // Unknown characters and inner "=" decode as 0, without error.
    EXPECT_EQ(decode("A=AA"), decode("AAAA"));
    EXPECT_EQ(decode(" \n\x80\xff"), decode("AAAA"));
    EXPECT_EQ(decode("Zg=A"), std::string("f\0\0", 3)); // padding counts only at the end
    Binary b = Binary::FromBase64(std::string("Zm8="));
    EXPECT_TRUE(ZOK::isShallowCopiable(b));
    EXPECT_TRUE(ZOK::isBinary(b));
}

TEST(Base64, HostileTextStaysInBounds)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 24, '\0');
        for (char& c : s)
            c = static_cast<char>(rng() % 4 ? "=A/_-"[rng() % 5] : rng());
        // Each 4 characters give at most 3 bytes, so 20 characters decode to no more than 15; a
        // length such as 23 gives nothing.
        Binary b = Binary::FromBase64(s);
        if (s.size() % 4)
            EXPECT_EQ(b.GetSize(), 0u);
        else
            EXPECT_LE(b.GetSize(), s.size() / 4 * 3);
    }
}

} // namespace
