/*
 * Checks a JSON object writer by filling JOStream objects, turning them into text and comparing
 * that text with literals or with a std::map model that sorts the same keys. Replaced global array
 * operators count live bytes and can refuse memory. Tests of sharing and leaks compare gArrayBytes
 * before and after a step, and tests of failed output set gNothrowBudget around the calls under
 * test and put it back to -1 before checking results. The table in cases() feeds one test that
 * sends every entry through the compact output forms, while the other tests build their writers
 * themselves. Some tests change the process or thread locale and restore it at their end.
 */
#include "ZOKJOStream.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJsonEscape.h"
#include "ZOKMessage.h"
#include "ZOKTestSelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale.h>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

// Array allocations (byte buffers and blocks) are counted, and a test can make
// the non-throwing form (the one byte buffers use) run out after a number of
// successes; negative means never.
static int gNothrowBudget = -1;
// Bytes requested by array allocations still alive, without the 16-byte headers. It is atomic
// because some tests allocate on two threads; the budget above is a plain int, so change it only
// while a single thread runs.
static std::atomic<long long> gArrayBytes{0};

// Puts a 16-byte header in front of each array and keeps the requested size there, so that delete
// can subtract the same amount. For new char[100] it takes 116 bytes from malloc, adds 100 to the
// counter and returns the block start plus 16.
[[gnu::noinline]] void* operator new[](std::size_t n)
{
    void* p = std::malloc(n + 16);
    if (!p)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    // Only the caller's n is counted, which is also the number stored in the header; counting n +
    // 16 here would leave 16 bytes behind after each delete.
    gArrayBytes += static_cast<long long>(n);
    return static_cast<char*>(p) + 16;
}

// Undoes the layout of operator new[] above: it steps back over the header to read the size and to
// find the address malloc returned. Every other array delete form has to end up here, since
// freeing the caller's pointer directly would hand free an address inside the block.
[[gnu::noinline]] void operator delete[](void* p) noexcept
{
    if (!p)
        return;
    char* block = static_cast<char*>(p) - 16;
    gArrayBytes -= static_cast<long long>(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

// The size argument is ignored because the header already holds the size that was counted.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

// The budget is the number of successes left. At 1 the next call succeeds and lowers it to 0, and
// the one after returns null; at -1 nothing is limited. The throwing form does not look at the
// budget, so code that uses it keeps working during a simulated shortage.
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept
{
    if (gNothrowBudget == 0)
        return nullptr;
    if (gNothrowBudget > 0)
        --gNothrowBudget;
    // This operator is noexcept, so a bad_alloc leaving it would end the program; it becomes the
    // null result that callers of this form test for.
    try {
        return operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

void operator delete[](void* p, std::nothrow_t const&) noexcept { operator delete[](p); }

namespace {

using JSON::JOStream;

// The length is passed explicitly so that zero bytes inside the buffer are compared too, instead
// of ending the string.
std::string bytes(char const* s, unsigned long n) { return std::string(s, n); }

std::string named(char const* prefix, unsigned long long n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// Takes UTF-8 bytes with their length, so no terminating zero is relied on.
VEXUnicodeString vex(std::string const& s) { return VEXUnicodeString(s.data(), s.size()); }

// Copies the text into a new char[] buffer and hands it to the Binary along with an array
// deallocator that fits that allocation. Empty input gives up the zero-length array at once and
// yields a default Binary, so the "no data" case is tested in that form.
ZOK::Binary binaryOf(std::string const& s)
{
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    if (s.empty()) {
        delete[] p;
        return ZOK::Binary();
    }
    return ZOK::Binary(p, s.size(), ZOK::deallocateArrayChar);
}

// One row of the table: build fills a fresh writer, expected is its exact compact text, and name
// is printed when a check fails.
struct Case {
    char const* name;
    std::function<void(JOStream&)> build;
    std::string expected;
};

// Built on the first call and then handed out by reference. Expected texts that mix raw literals
// with \x escapes are split into adjacent pieces, since a raw literal would keep the escape as
// plain characters.
std::vector<Case> const& cases()
{
    static std::vector<Case> const all = {
        {"empty", [](JOStream&) {}, "{}"},
        {"keys in byte order", [](JOStream& o) { o.Add("b", 1); o.Add("a", 2); }, R"({"a":2,"b":1})"},
        {"repeated key keeps one member, second value",
         [](JOStream& o) { o.Add("a", 1); o.Add("b", true); o.Add("a", "x"); }, R"({"a":"x","b":true})"},
        {"upper case first, prefix first",
         [](JOStream& o) { o.Add("ab", 1); o.Add("a", 2); o.Add("A", 3); }, R"({"A":3,"a":2,"ab":1})"},
        {"bytes compare unsigned",
         [](JOStream& o) { o.Add("\xC3\xA9", 1); o.Add("\x7F", 2); }, "{\"\x7F\":2,\"\xC3\xA9\":1}"},
        {"doubles", [](JOStream& o) {
             // Doubles carry up to 17 significant digits without trailing zeros, so 0.1 shows its
             // binary error and 1.0 becomes 1. Negative zero keeps its sign.
             o.Add("a", 0.1); o.Add("b", 1.0); o.Add("c", -0.0); o.Add("d", 1e300); o.Add("e", 2.5e-8);
             // An exponent of 17 no longer fits 17 digits, so the first value switches to the e+17
             // form. The float is widened to double before printing, which is why 0.3f shows
             // digits that 0.3 would not.
             o.Add("f", 123456789012345678.0); o.Add("g", 0.3f);
         },
         R"({"a":0.10000000000000001,"b":1,"c":-0,"d":1.0000000000000001e+300,"e":2.4999999999999999e-08,)"
         R"("f":1.2345678901234568e+17,"g":0.30000001192092896})"},
        {"not finite is null", [](JOStream& o) {
             // JSON has no notation for NaN or infinity. The member stays with the value null, so
             // readers still find the key.
             o.Add("n", std::nan("")); o.Add("p", HUGE_VAL); o.Add("m", -HUGE_VAL);
             o.Add("f", std::numeric_limits<float>::infinity());
         },
         R"({"f":null,"m":null,"n":null,"p":null})"},
        {"integers", [](JOStream& o) {
             // Character types are numbers here: the value 65 is written as 65 and 'a' further
             // down as 97, not as one-letter strings.
             o.Add("uc", static_cast<unsigned char>(65)); o.Add("sc", static_cast<signed char>(-128));
             o.Add("us", static_cast<unsigned short>(65535)); o.Add("ss", static_cast<short>(-5));
             o.Add("i", std::numeric_limits<int>::min()); o.Add("u", 4294967295u);
             o.Add("l", -7L); o.Add("ul", 7UL);
             // The smallest signed value has no positive counterpart in its own type, so making
             // digits by plain negation would overflow; the int minimum above tests the same edge.
             o.Add("ll", std::numeric_limits<long long>::min());
             o.Add("ull", std::numeric_limits<unsigned long long>::max());
             o.Add("z", 0); o.Add("c", 'a');
         },
         R"({"c":97,"i":-2147483648,"l":-7,"ll":-9223372036854775808,"sc":-128,"ss":-5,"u":4294967295,)"
         R"("uc":65,"ul":7,"ull":18446744073709551615,"us":65535,"z":0})"},
        {"booleans and null", [](JOStream& o) { o.Add("t", true); o.Add("f", false); o.AddNullValue("n"); },
         R"({"f":false,"n":null,"t":true})"},
        {"strings escaped on output", [](JOStream& o) {
             o.Add("s", "q\"b\\t\t/\x01\x1F\x7F\xC3\xA9");
             o.Add("k\"\n", "v");
         },
         R"({"k\"\n":"v","s":"q\"b\\t\t/\u0001\u001F)" "\x7F\xC3\xA9\"}"},
        {"null pointers are empty", [](JOStream& o) { o.Add(static_cast<char const*>(nullptr), static_cast<char const*>(nullptr)); },
         R"({"":""})"},
        {"views and Unicode strings", [](JOStream& o) {
             std::string withNul("a\0b", 3);
             o.Add("v", ZOK::StringView(withNul));
             o.Add(vex("k\xC3\xA9"), vex("\xE2\x82\xAC\""));
             o.AddNullValue(vex("n2"));
         },
         "{\"k\xC3\xA9\":\"\xE2\x82\xAC\\\"\",\"n2\":null,\"v\":\"a\\u0000b\"}"},
        {"nested writer escaped once", [](JOStream& o) {
             // The inner writer goes in as finished JSON. Escaping its text a second time would
             // double the backslashes before the quotes around hi.
             JOStream inner;
             inner.Add("q", "say \"hi\"");
             inner.Add("e", JOStream());
             o.Add("in", inner);
         },
         R"({"in":{"e":{},"q":"say \"hi\""}})"},
        {"binary as base64", [](JOStream& o) {
             // Five bytes give eight base64 characters with one padding sign. The two-byte value
             // below contains a zero byte, which must be encoded and not taken as an end.
             o.Add("b", binaryOf("hello"));
             o.Add("e", ZOK::Binary());
             o.Add(vex("z"), binaryOf(std::string("\xFF\x00", 2)));
         },
         R"({"b":"aGVsbG8=","e":"","z":"/wA="})"},
        {"arrays", [](JOStream& o) {
             // An empty vector gives [], while two empty strings still count as two elements and
             // give ["",""].
             o.Add("e", std::vector<int>{});
             o.Add("s", std::vector<std::string>{"", ""});
             o.Add("b", std::vector<bool>{true, false});
             // NaN turns into null in place, so the elements after it keep their positions.
             o.Add("d", std::vector<double>{0.5, std::nan(""), -0.0});
             o.Add("f", std::vector<float>{1.5f});
             o.Add("i8", std::vector<signed char>{-1, 2});
             o.Add("u8", std::vector<unsigned char>{255});
             o.Add("i16", std::vector<short>{-300});
             o.Add("u16", std::vector<unsigned short>{300});
             o.Add("u", std::vector<unsigned int>{4000000000u});
             o.Add("l", std::vector<long>{-1});
             o.Add("ul", std::vector<unsigned long>{1});
             o.Add("ll", std::vector<long long>{-2});
             o.Add("ull", std::vector<unsigned long long>{3});
         },
         R"({"b":[true,false],"d":[0.5,null,-0],"e":[],"f":[1.5],"i16":[-300],"i8":[-1,2],"l":[-1],"ll":[-2],)"
         R"("s":["",""],"u":[4000000000],"u16":[300],"u8":[255],"ul":[1],"ull":[3]})"},
        {"arrays of texts escaped once", [](JOStream& o) {
             o.Add("s", std::vector<std::string>{"a\"b", "\\"});
             o.Add("v", std::vector<ZOK::StringView>{"\n"});
             o.Add("u", std::vector<VEXUnicodeString>{vex("\xC3\xA9\t")});
             // Each Binary is encoded separately, and an empty one still takes its place as an
             // empty string.
             o.Add(vex("x"), std::vector<ZOK::Binary>{binaryOf("ab"), ZOK::Binary()});
             JOStream a, b;
             a.Add("k", "\"");
             o.Add("o", std::vector<JOStream>{a, b});
         },
         R"({"o":[{"k":"\""},{}],"s":["a\"b","\\"],"u":[")" "\xC3\xA9" R"(\t"],"v":["\n"],"x":["YWI=",""]})"},
        {"raw values", [](JOStream& o) {
             o.AddRawObject("n", "12");
             // Raw text that starts and ends with a quote is taken as a string whose inside is not
             // yet escaped, so the middle quote gains a backslash on output. The object in the
             // next call is copied exactly, including the spaces around its colon and its existing
             // escape.
             o.AddRawObject("s", "\"a\"b\"");
             o.AddRawObject("o", R"({"x" : "\""})");
             o.AddRawString(vex("r"), vex("[1, 2]"));
         },
         R"({"n":12,"o":{"x" : "\""},"r":[1, 2],"s":"a\"b"})"},
        {"delete", [](JOStream& o) {
             // Deleting a name that is not there changes nothing, whether the name comes as a C
             // string or as a Unicode string.
             o.Add("a", 1); o.Add("b", 2); o.Delete("zz"); o.Delete("a"); o.Delete(vex("nothing"));
         },
         R"({"b":2})"},
    };
    return all;
}

// Runs every table row through each compact output form on the same writer, so producing one form
// must not disturb the next.
TEST(JOStream, CompactTextTable)
{
    for (Case const& c : cases()) {
        JOStream o;
        c.build(o);
        EXPECT_EQ(o.ToString(), c.expected) << c.name;
        EXPECT_EQ(o.Stringify(), vex(c.expected)) << c.name;
        EXPECT_EQ(ZOK::toStd(o.ToMessage().AsString()), c.expected) << c.name;
        EXPECT_TRUE(o.ToMessage().IsString()) << c.name;
        // The odd starting value shows up in the comparison below if ToBuffer fails to set the
        // length.
        unsigned long length = 99;
        char* buffer = o.ToBuffer(length);
        ASSERT_NE(buffer, nullptr) << c.name;
        EXPECT_EQ(bytes(buffer, length), c.expected) << c.name;
        // A zero byte follows the text but is not part of length. The caller owns the buffer and
        // releases it with delete[].
        EXPECT_EQ(buffer[length], '\0') << c.name;
        delete[] buffer;
        ZOK::BinaryWriter w;
        EXPECT_TRUE(o.Fill(w)) << c.name;
        EXPECT_EQ(w.CreateStdString(), c.expected) << c.name;
    }
}

// Every byte that needs an escape gets one, wherever it stands, in keys, values and elements.
TEST(JOStream, EscapesAtEveryPosition)
{
    // The bytes sit on both sides of each boundary: 0x1F is the last control byte and 0x20 the
    // first plain one. 0xA2 and 0xDC are the quote 0x22 and the backslash 0x5C with the top bit
    // set, so a scan that loses that bit would escape them wrongly.
    for (unsigned char special : {0x00, 0x01, 0x08, 0x0A, 0x1F, 0x22, 0x5C, 0x20, 0x7F, 0x80, 0xA2, 0xDC, 0xFF}) {
        // Lengths up to 19 go past two 8-byte words and one 16-byte block, so a scan that works in
        // chunks also meets the byte in its leftover tail.
        for (unsigned long length = 1; length <= 19; ++length) {
            for (unsigned long at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = static_cast<char>(special);
                JOStream o;
                // The same text serves as a value, as a key and as an array element. It can never
                // equal k or v, because it consists of x and the special byte only, so there are
                // three distinct members.
                o.Add("k", ZOK::StringView(text));
                o.AddRawObject(ZOK::StringView(text), "\"\"");
                o.Add("v", std::vector<ZOK::StringView>{ZOK::StringView(text)});
                std::string e = JSON::Escape(ZOK::StringView(text));
                // The map is keyed by the unescaped text because members are ordered by their raw
                // key bytes, not by what the escaped key looks like.
                std::map<std::string, std::string> byKey = {
                    {text, "\"" + e + "\":\"\""}, {"k", "\"k\":\"" + e + "\""}, {"v", "\"v\":[\"" + e + "\"]"}};
                std::string expected = "{";
                for (auto const& [key, member] : byKey)
                    expected += (expected.size() > 1 ? "," : "") + member;
                ASSERT_EQ(o.ToString(), expected + "}")
                    << int(special) << " " << length << " " << at;
            }
        }
    }
}

TEST(JOStream, ValueTexts)
{
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(true))), "true");
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(-3))), "-3");
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(3000000000UL))), "3000000000");
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(0.1))), "0.10000000000000001");
    // String values come back in quotes but with the inner quote still bare, the same form
    // AddRawObject accepts; escaping waits until output. The text of a whole writer, checked last,
    // is already escaped.
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary("a\"b"))), "\"a\"b\"");
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(std::string()))), "\"\"");
    JOStream o;
    o.Add("k", "\"");
    EXPECT_EQ(ZOK::toStd(ZOK::toString(JSON::valueToBinary(o))), R"({"k":"\""})");
}

TEST(JOStream, CopiesAreIndependent)
{
    JOStream a;
    a.Add("x", "one");
    JOStream b(a);
    a.Add("y", 2);
    b.Add("x", "two");
    b.Add("z", 3);
    EXPECT_EQ(a.ToString(), R"({"x":"one","y":2})");
    EXPECT_EQ(b.ToString(), R"({"x":"two","z":3})");
    JOStream c;
    c = b;
    // Assigning a writer to itself must not release its content before copying from it.
    ZOK::test::assignToItself(c);
    b.Delete("x");
    EXPECT_EQ(c.ToString(), R"({"x":"two","z":3})");
    JOStream moved(std::move(c));
    EXPECT_EQ(moved.ToString(), R"({"x":"two","z":3})");
    c = moved; // a moved-from writer takes new content
    EXPECT_EQ(c.ToString(), moved.ToString());
    // The argument is the writer being changed, so the value has to be its text before this call:
    // self holds x and y but no nested self.
    a.Add("self", a);
    EXPECT_EQ(a.ToString(), R"({"self":{"x":"one","y":2},"x":"one","y":2})");
}

// A copy keeps its text after the original is gone, whether the text sat inside the object or in shared blocks.
TEST(JOStream, CopyOutlivesTheOriginal)
{
    for (int members : {2, 40}) {
        auto original = std::make_unique<JOStream>();
        std::string expected = "{";
        for (int i = 0; i < members; ++i) {
            // Starting at 100 gives every key three digits, so counting order and byte order agree
            // and the expected text can be built in the same loop.
            std::string key = named("k", 100 + i);
            original->Add(key.c_str(), std::string(20, char('a' + i % 26)).c_str());
            expected += (i ? ",\"" : "\"") + key + "\":\"" + std::string(20, char('a' + i % 26)) + "\"";
        }
        JOStream copy(*original);
        // Changing the original just before it is destroyed must not show in the copy; k000 would
        // sort ahead of every other key.
        original->Add("k000", 1);
        original.reset();
        EXPECT_EQ(copy.ToString(), expected + "}") << members;
        copy.Add("zz", "end");
        JOStream second(copy);
        // Here the copy is changed while a copy of it is alive, and the value being replaced must
        // stay readable through the second one.
        copy.Add("zz", "changed");
        EXPECT_EQ(second.ToString(), expected + ",\"zz\":\"end\"}") << members;
        EXPECT_EQ(copy.ToString(), expected + ",\"zz\":\"changed\"}") << members;
    }
}

// Copies of an object too large to live inside the writer share its block
// (no new block for a copy); the first change of any of them, the original
// included, takes a private block and leaves the others as they were.
TEST(JOStream, HeapCopiesShareTheirTextUntilChanged)
{
    // Sixty members of about 40 characters each come to roughly 2400 characters, which the size
    // check below confirms is over 2000.
    auto large = [](char tag) {
        JOStream o;
        for (int i = 0; i < 60; ++i)
            o.Add(named("k", 100 + i).c_str(), std::string(30, tag).c_str());
        return o;
    };
    JOStream a = large('a');
    std::string const text = a.ToString();
    ASSERT_GT(text.size(), 2000u);
    // Drops the closing brace and appends a z member; z sorts after all the k keys, so the end is
    // its right place.
    auto withZ = [&](char const* value) { return text.substr(0, text.size() - 1) + ",\"z\":\"" + value + "\"}"; };

    JOStream d = large('d');
    // The block that d owns is already in this count, which lets the assignment further down prove
    // that it was released.
    long long before = gArrayBytes;
    JOStream b(a);
    JOStream c(b); // a copy of a copy
    EXPECT_EQ(gArrayBytes, before);
    d = c; // over a writer of its own: its block goes, none comes
    EXPECT_LT(gArrayBytes, before);
    ZOK::test::assignToItself(d);
    before = gArrayBytes;

    b.Add("z", "b");
    EXPECT_GT(gArrayBytes, before);
    a.Delete("k100");
    c.Add("k101", 1); // a value replaced
    // The expected text for a starts at the k101 member, since k100 was deleted. In c, the 32
    // characters after the seven of "k101": (thirty letters and two quotes) are replaced by 1.
    // Nobody changed d, so it still shows the original.
    for (auto const& [o, expected] : std::vector<std::pair<JOStream const*, std::string>>{
             {&a, "{" + text.substr(text.find(",\"k101\"") + 1)},
             {&b, withZ("b")},
             {&c, std::string(text).replace(text.find("\"k101\":") + 7, 32, "1")},
             {&d, text}})
        EXPECT_EQ(o->ToString(), expected);

    // Added to itself while shared: the other holder keeps the old text.
    JOStream e(d);
    e.Add("z", e);
    EXPECT_EQ(e.ToString(), text.substr(0, text.size() - 1) + ",\"z\":" + text + "}");
    EXPECT_EQ(d.ToString(), text);

    // Holders let go in any order.
    for (int order = 0; order < 3; ++order) {
        // The three holders come from a copy, a copy of that copy and an assignment, so each way
        // of sharing takes a turn at being released first.
        std::vector<std::unique_ptr<JOStream>> holders;
        holders.push_back(std::make_unique<JOStream>(d));
        holders.push_back(std::make_unique<JOStream>(*holders.back()));
        holders.push_back(std::make_unique<JOStream>());
        *holders.back() = *holders.front();
        holders[static_cast<unsigned long>(order)].reset();
        for (auto const& h : holders) {
            if (h) {
                EXPECT_EQ(h->ToString(), text) << order;
            }
        }
        // The index is one past the released holder, wrapping from 2 to 0, so it never points at
        // the empty slot. A change there must not reach d, which is compared after the loop.
        holders[static_cast<unsigned long>((order + 1) % 3)]->Add("z", "x");
        EXPECT_EQ(holders[static_cast<unsigned long>((order + 1) % 3)]->ToString(), withZ("x"));
    }
    EXPECT_EQ(d.ToString(), text);
}

// An object with members out of order is sorted only in private: copies
// sharing its block are read, changed and let go on two threads at once.
TEST(JOStream, SharedCopiesAreReadOnTwoThreads)
{
    JOStream o;
    std::map<std::string, int> model;
    for (int i = 0; i < 400; ++i) {
        // 7919 leaves 119 modulo 300, which shares no factor with 300. The first 300 steps
        // therefore hit each key once in scattered order, and the last 100 replace values, leaving
        // exactly 300 members.
        std::string key = named("k", (i * 7919) % 300);
        o.Add(key.c_str(), i);
        model[key] = i;
    }
    std::string expected = "{";
    for (auto const& [k, v] : model)
        expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(v);
    expected += "}";
    // No text has been requested from o yet, so both copies start from members that arrived out of
    // order.
    JOStream first(o), second(o);
    auto work = [&expected](JOStream& copy, char const* key) {
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(copy.ToString(), expected);
            EXPECT_EQ(copy.GetPropertiesCount(), 300u);
            JOStream mine(copy);
            // One new key comes in and k0 goes out, so the count stays at 300. Both changes go to
            // a copy local to the round and must leave the shared text alone.
            mine.Add(key, round);
            mine.Delete("k0");
            EXPECT_EQ(mine.GetPropertiesCount(), 300u);
        }
    };
    std::thread other([&] { work(first, "x"); });
    work(second, "y");
    // The thread uses locals of this test by reference, so it has to finish before they go out of
    // scope and before o is compared.
    other.join();
    EXPECT_EQ(o.ToString(), expected);
}

// Values set again and again, in order or not, and members deleted, do not pile up.
TEST(JOStream, ReplacedValuesAreLetGo)
{
    std::string big(1000, 'x');
    // std::string takes its memory through the non-array operator new, so big and the temporary
    // strings do not disturb this count.
    long long before = gArrayBytes;
    {
        JOStream o;
        for (int i = 0; i < 100; ++i)
            o.Add(named("k", i).c_str(), i);
        for (int round = 0; round < 3000; ++round) {
            o.Add("k50", big.c_str());
            // Only seven such keys exist, so after the first rounds each call replaces a
            // 1000-character value.
            o.Add(named("k\"", round % 7).c_str(), big.c_str()); // keys kept apart, with escapes
            o.Add(named("z", round % 300).c_str(), round);         // out of order at times
            // Removes the name that was added 150 rounds earlier, so about 150 z members are alive
            // at a time. In the first rounds that name is not there yet and the call does nothing.
            o.Delete(named("z", (round + 150) % 300).c_str());
            // Live values need about 8000 characters plus small members. If replaced ones were
            // kept, 3000 rounds of two 1000-character values would reach about six million bytes
            // and break the limit.
            EXPECT_LT(gArrayBytes - before, 200000) << round;
        }
        JOStream expected;
        for (int i = 0; i < 100; ++i)
            expected.Add(named("k", i).c_str(), i);
        expected.Add("k50", big.c_str());
        // Seven consecutive rounds cover every remainder of 7, so this sets each of those keys
        // once.
        for (int r = 2993; r < 3000; ++r)
            expected.Add(named("k\"", r % 7).c_str(), big.c_str());
        // Replaying the last 300 rounds is enough, because each z name is used once in that span.
        // The same deletes leave z150 to z299 in both writers.
        for (int r = 2700; r < 3000; ++r) {
            expected.Add(named("z", r % 300).c_str(), r);
            expected.Delete(named("z", (r + 150) % 300).c_str());
        }
        EXPECT_EQ(o.ToString(), expected.ToString());
    }
    // With both writers gone, the count has to return to its exact starting value; any difference
    // is a block that was not released.
    EXPECT_EQ(gArrayBytes, before);
}

// Many keys in random order, with repeats: the text matches a sorted map with the last value of each key.
TEST(JOStream, ManyMembersOutOfOrder)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    JOStream o;
    std::map<std::string, int> model;
    for (int i = 0; i < 5000; ++i) {
        std::string key = named("k", rng() % 3000);
        o.Add(key.c_str(), i);
        model[key] = i;
    }
    // Taken before any text is made and before the delete below, so the copy has to order the
    // members itself and must still show the deleted one.
    JOStream copy(o);
    std::string expected = "{";
    for (auto const& [k, v] : model)
        expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(v);
    expected += "}";
    EXPECT_EQ(o.ToString(), expected);
    EXPECT_EQ(o.GetPropertiesCount(), model.size());
    o.Delete(model.begin()->first.c_str());
    EXPECT_EQ(o.GetPropertiesCount(), model.size() - 1);
    EXPECT_EQ(copy.ToString(), expected);
}

// Keys sharing long stems, holding bytes that need escapes or compare as
// unsigned, added in random order with repeats and deletes, come out as a
// sorted map with the last value of each key, at every object size (the largest
// sorted by radix).
TEST(JOStream, KeyOrderMatchesAModel)
{
    std::mt19937 rng(3);
    // Listed as single characters so that no terminator is added and sizeof is exactly the number
    // of choices. The zero byte and 0xFF stand at the two ends of unsigned order.
    char const alphabet[] = {'a', 'b', '\0', '\xFF', '"', '0'};
    for (int members : {1, 3, 10, 33, 80, 400, 2000}) {
        JOStream o;
        std::map<std::string, std::string> model;
        // Repeated keys do not enlarge the model, so reaching the wanted size takes extra tries.
        // Three times the size is the limit, and the count is compared with the model, not with
        // members.
        for (int i = 0; i < members * 3; ++i) {
            // The stem has 15 characters, so 15 and 16 both take all of it. A length of 0 followed
            // by no extra characters gives the empty key, which is valid.
            std::string key = std::string("node-stem-long-").substr(0, rng() % 17);
            for (unsigned long n = rng() % 4; n > 0; --n)
                key += alphabet[rng() % sizeof alphabet];
            std::string value = std::to_string(i);
            // About one try in seven deletes a key, present or not, from the writer and the model
            // alike.
            if (rng() % 7 == 0) {
                o.Delete(vex(key));
                model.erase(key);
                continue;
            }
            o.AddRawObject(ZOK::StringView(key.data(), key.size()), ZOK::StringView(value));
            model[key] = value;
            if (model.size() >= static_cast<unsigned long>(members))
                break;
        }
        std::string expected = "{";
        for (auto const& [k, v] : model)
            expected += (expected.size() > 1 ? ",\"" : "\"") + JSON::Escape(ZOK::StringView(k.data(), k.size())) + "\":" + v;
        expected += "}";
        EXPECT_EQ(o.ToString(), expected) << members;
        EXPECT_EQ(o.GetPropertiesCount(), model.size()) << members;
    }
}

// Objects small enough to live inside the writer and large ones on the heap,
// copied and moved into writers of either kind, keep their own texts.
TEST(JOStream, CopiesAndMovesAcrossSizes)
{
    // Returns a filled writer with the text it should give. Value lengths cycle through 0, 10, 20,
    // 30 and 40, and numbering from 1000 keeps four digits, so byte order follows the numbers for
    // up to 300 members.
    auto build = [](int members, char tag) {
        JOStream o;
        std::string expected = "{";
        for (int i = members - 1; i >= 0; --i) // backwards: every key is put before the others
            o.Add(named("k", 1000 + i).c_str(), std::string(i % 5 * 10, tag).c_str());
        for (int i = 0; i < members; ++i)
            expected += (i ? ",\"" : "\"") + named("k", 1000 + i) + "\":\"" + std::string(i % 5 * 10, tag) + "\"";
        return std::make_pair(std::move(o), expected + "}");
    };
    for (int small : {0, 1, 8})
        for (int large : {30, 300}) {
            // Covers every pairing of source and target size, since an assignment may have to
            // replace content of the other kind.
            for (auto [from, to] : {std::make_pair(small, large), std::make_pair(large, small), std::make_pair(large, large),
                                    std::make_pair(small, small)}) {
                auto [a, textA] = build(from, 'a');
                auto [b, textB] = build(to, 'b');
                JOStream copy(a);
                b = a;
                EXPECT_EQ(b.ToString(), textA) << from << " " << to;
                // Changes the source after it was both copied and assigned; neither result may
                // follow.
                a.Add("zz", 1);
                EXPECT_EQ(copy.ToString(), textA);
                EXPECT_EQ(b.ToString(), textA);
                JOStream moved(std::move(copy));
                EXPECT_EQ(moved.ToString(), textA);
                EXPECT_EQ(copy.ToString(), "{}"); // a moved-from writer is empty and usable
                copy.Add("x", 2);
                EXPECT_EQ(copy.ToString(), R"({"x":2})");
                auto [c, textC] = build(to, 'c');
                c = std::move(moved);
                EXPECT_EQ(c.ToString(), textA);
                // The target has been moved from and now receives content again by move.
                moved = std::move(c);
                EXPECT_EQ(moved.ToString(), textA);
                // With a source of 0 members k1000 is not there and gets added, giving a count of
                // 1; otherwise it is replaced and the count stays at from.
                moved.Add("k1000", true); // replaced in a moved writer
                EXPECT_EQ(moved.GetPropertiesCount(), static_cast<unsigned long>(from ? from : 1));
            }
        }
    // An object added to itself, large enough that its block moves on the way.
    auto [self, text] = build(40, 's');
    self.Add("self", self);
    EXPECT_EQ(self.ToString(), text.substr(0, text.size() - 1) + ",\"self\":" + text + "}");
}

// The process locale writes a decimal comma; the texts must not change, and the
// calling thread's own locale is left as it was.
TEST(JOStream, NumbersIgnoreTheLocale)
{
    char const* previous = std::setlocale(LC_ALL, nullptr);
    // The pointer from setlocale may be overwritten by the next call, so the name is copied before
    // the locale changes.
    std::string saved = previous ? previous : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "deps/setup/locales.sh makes de_DE.UTF-8";
    // Proves that the decimal comma is in force; without it the checks below would pass without
    // testing anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");

    // Run three times: on this thread under the process locale, on a new thread, and again with a
    // locale set for this thread alone.
    auto check = [] {
        JOStream o;
        o.Add("a", 0.1);
        o.Add("b", -0.0);
        o.Add("c", std::nan(""));
        o.Add("d", 1.5e-7);
        o.Add("e", std::vector<double>{2.25, HUGE_VAL});
        EXPECT_EQ(o.ToString(), R"({"a":0.10000000000000001,"b":-0,"c":null,"d":1.4999999999999999e-07,"e":[2.25,null]})");
    };
    check();
    std::thread other(check);
    other.join();

    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    ASSERT_NE(german, static_cast<locale_t>(0));
    locale_t before = uselocale(german);
    check();
    // A zero argument only asks for the current locale, so this shows that the writer left the
    // thread's choice in place.
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), german);
    // The locale must be out of use before freelocale, because freeing one that is still installed
    // is undefined.
    uselocale(before);
    freelocale(german);
    std::setlocale(LC_ALL, saved.c_str());
}

// The writer's numbers are exactly what "%.17g" gives in the "C" locale.
TEST(JOStream, DoublesMatchPrintfInTheCLocale)
{
    // Puts the reference snprintf on this thread in the C locale, so the expected text has a point
    // whatever the process locale is.
    locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    locale_t before = uselocale(c);
    std::mt19937_64 rng(42);
    for (int i = 0; i < 60000; ++i) {
        // Random bit patterns reach every exponent, including subnormals, NaN and infinities; the
        // ones that are not finite are skipped below.
        uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Whole numbers below a million divided by a power of two up to 2^39, which a double holds
        // exactly.
        if (i % 3 == 0)
            v = std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 40));
        if (i % 3 == 1) // short binary fractions around every power of ten: exact decimals, or nearly
            v = std::ldexp(std::ldexp(std::pow(10.0, static_cast<double>(rng() % 18)), static_cast<int>(rng() % 13)) *
                               (0.5 + static_cast<double>(rng() % 1000) / 1000),
                           -static_cast<int>(rng() % 13));
        // Half of the group above is rounded to quarters and given a random sign: 3.3 becomes 13 /
        // 4, that is 3.25.
        if (i % 6 == 1)
            v = std::round(v * 4) / 4 * ((rng() & 1) ? -1 : 1);
        if (!std::isfinite(v))
            continue;
        // The longest such text has 24 characters: a sign, 17 digits, a point and an exponent like
        // e-308.
        char expected[40];
        std::snprintf(expected, sizeof expected, "%.17g", v);
        std::string text = ZOK::toStd(ZOK::toString(JSON::valueToBinary(v)));
        ASSERT_EQ(text, expected) << i;
    }
    uselocale(before);
    freelocale(c);
}

// The process id in the name keeps test runs at the same time from writing to each other's files.
std::string tempPath(char const* name)
{
    return (std::filesystem::temp_directory_path() / (std::string("zokjostream-") + std::to_string(getpid()) + "-" + name))
        .string();
}

TEST(JOStream, WritesFiles)
{
    JOStream o;
    o.Add("b", std::vector<int>{1, 2});
    o.Add("a", "x\"");
    std::string path = tempPath("compact.json");
    ASSERT_TRUE(o.WriteFile(path.c_str()));
    std::string content;
    ASSERT_TRUE(ZOK::readFileBytes(path.c_str(), content));
    EXPECT_EQ(content, R"({"a":"x\"","b":[1,2]})");
    // The pretty form indents by two spaces, puts a space after each colon and gives every array
    // element its own line. It overwrites the compact file, so leftovers of the earlier content
    // would show in the comparison.
    ASSERT_TRUE(o.WritePrettyFile(vex(path)));
    ASSERT_TRUE(ZOK::readFileBytes(path.c_str(), content));
    EXPECT_EQ(content, "{\n  \"a\": \"x\\\"\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
    std::remove(path.c_str());
    // The directory does not exist, so the file cannot be opened and the failure has to come back
    // as false.
    EXPECT_FALSE(o.WriteFile("/nonexistent-dir/x.json"));
}

// Output that finds no memory is reported, never handed out cut short.
TEST(JOStream, OutputThatCannotGrowIsReported)
{
    JOStream o;
    for (int i = 0; i < 50; ++i)
        o.Add(named("key", i).c_str(), std::vector<std::string>{"\"quoted\"", "a\nb"});
    std::string path = tempPath("nogrow.json");
    std::remove(path.c_str());

    unsigned long length = 7;
    // From here each non-throwing array allocation fails. The writer was filled beforehand, so
    // only the output calls are put to the test.
    gNothrowBudget = 0;
    char* buffer = o.ToBuffer(length);
    bool written = o.WriteFile(path.c_str());
    ZOK::BinaryWriter w;
    bool filled = o.Fill(w);
    ZOK::Message message = o.ToMessage();
    // Memory is given back before the checks, so the checks themselves can allocate.
    gNothrowBudget = -1;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(written);
    EXPECT_FALSE(filled);
    EXPECT_EQ(message.AsBinary().GetSize(), 0u);
    EXPECT_FALSE(ZOK::fileExist(path.c_str()));

    // The pretty text grows its writer as it goes: memory may run out half way.
    for (int budget : {0, 1, 3}) {
        gNothrowBudget = budget;
        bool pretty = o.WritePrettyFile(path.c_str());
        // Set again because the file call above may have used up the budget.
        gNothrowBudget = budget;
        std::string text = o.PrettyStringifyToStd();
        gNothrowBudget = -1;
        EXPECT_FALSE(pretty) << budget;
        EXPECT_EQ(text, "") << budget;
        EXPECT_FALSE(ZOK::fileExist(path.c_str())) << budget;
    }
    // The same writer gives its full text once memory is back, so the failed attempts did not
    // damage its content.
    buffer = o.ToBuffer(length);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bytes(buffer, length), o.ToString());
    delete[] buffer;
    EXPECT_TRUE(o.WritePrettyFile(path.c_str()));
    std::remove(path.c_str());
}

// Members that arrived out of order are sorted into a copy when text is made: when
// that copy finds no memory the producers report it too, and nothing throws.
TEST(JOStream, UnsortedOutputThatFindsNoMemoryIsReported)
{
    JOStream o;
    for (int i = 60; i > 0; --i)
        o.Add(named("k", i).c_str(), i);
    // Replaces a member that was added earlier in the loop, so there is a repeated key to resolve
    // as well as an order to restore.
    o.Add("k7", "again");
    unsigned long length = 7;
    gNothrowBudget = 0;
    char* buffer = o.ToBuffer(length);
    ZOK::BinaryWriter w;
    bool filled = o.Fill(w);
    // Counting also runs without memory here. The earlier k7 may still be included, giving 61
    // instead of 60, so only a lower bound is checked; the exact number is checked once memory is
    // back.
    unsigned long counted = o.GetPropertiesCount();
    gNothrowBudget = -1;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(filled);
    EXPECT_GE(counted, 60u);
    EXPECT_EQ(o.GetPropertiesCount(), 60u);
    EXPECT_NE(o.ToString().find("\"k7\":\"again\""), std::string::npos);
}

// Read and written again, a document comes out canonical; a canonical one comes out unchanged.
TEST(JOStream, RoundTripThroughTheReader)
{
    char const* text = " {\"b\" : 1 ,\n \"a\":\"x\\u0041\\\"\" , \"a\" : \"y\\n\\/\\u00e9\", \"k\\\"\":null,"
                       " \"c\":{\"z\":\"q\\\"\"}, \"d\":[\"\\t\",{\"e\":1}] } ";
    JSON::JIStream in;
    ASSERT_TRUE(in.Parse(text));
    JOStream out(in);
    std::string canonical = "{\"a\":\"y\\n/\xC3\xA9\",\"b\":1,\"c\":{\"z\":\"q\\\"\"},\"d\":[\"\\t\",{\"e\":1}],\"k\\\"\":null}";
    EXPECT_EQ(out.ToString(), canonical);
    JSON::JIStream again;
    ASSERT_TRUE(again.Parse(canonical.c_str()));
    EXPECT_EQ(JOStream(again).ToString(), canonical);
}

} // namespace
