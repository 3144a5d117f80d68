/*
 * Checks how a TraceContext holds, shares, compares and serializes a trace identifier and a
 * verbose flag. The helpers form a loop: withId builds a context, written turns it into bytes,
 * read turns bytes back into a context, and block builds the expected bytes by hand. Write and
 * Read are thus each tested against literal blocks before the round trip joins them. Throughout,
 * the none context, which has no implementation object, is kept apart from a default one whose
 * identifier is all zeros.
 */
#include "ZOKTraceContext.h"

#include "ZOKBinary.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ZOK::TraceContext;

namespace {

char const kId[] = "cl0abcdefghijklmnopqrstuv"; // 25 characters

// Copies at most 26 bytes over a zeroed identifier, so a shorter text is padded with nulls; the 25
// characters of kId leave the last byte null.
TraceContext withId(char const* text, bool verbose = false)
{
    TraceContext context;
    ZOK::TraceId id = {};
    std::memcpy(id, text, std::strlen(text) < 26 ? std::strlen(text) : 26);
    context.SetZOKCurrentTraceId(id);
    context.SetVerboseMode(verbose);
    return context;
}

std::string written(TraceContext const& context)
{
    ZOK::BinaryWriter writer(context.GetEstimatedBinarySize());
    EXPECT_EQ(context.Write(writer), ZOK::S_OK);
    return writer.CreateStdString();
}

// The serialized form: a four-byte length in the machine's byte order, then the text. "[1]"
// becomes the number 3 followed by three characters.
std::string block(std::string const& text)
{
    uint32_t n = uint32_t(text.size());
    return std::string(reinterpret_cast<char const*>(&n), 4) + text;
}

TraceContext read(std::string const& bytes)
{
    // Empty input still allocates one byte, which is freed by hand below; otherwise the buffer
    // goes to Binary along with its deallocator.
    char* p = ZOK::allocateArrayChar(bytes.size() ? bytes.size() : 1);
    std::memcpy(p, bytes.data(), bytes.size());
    ZOK::Binary source(p, bytes.size(), ZOK::deallocateArrayChar);
    if (bytes.empty())
        ZOK::deallocateArrayChar(p);
    ZOK::BinaryReader reader(source);
    return TraceContext::Read(reader);
}

// Takes all 26 bytes, nulls included, so that comparisons also check the padding.
std::string idOf(TraceContext const& context) { return std::string(context.GetZOKCurrentTraceId(), 26); }

} // namespace

TEST(TraceContext, NoneAndDefault)
{
    TraceContext none = TraceContext::none;
    TraceContext fresh;
    EXPECT_TRUE(none.IsNone());
    EXPECT_FALSE(fresh.IsNone());
    EXPECT_EQ(ZOK::getImpl(none), nullptr);
    EXPECT_NE(ZOK::getImpl(fresh), nullptr);
    EXPECT_EQ(idOf(none), std::string(26, '\0'));
    EXPECT_EQ(idOf(fresh), std::string(26, '\0'));
    EXPECT_NE(none, fresh);
    EXPECT_EQ(none, TraceContext(nullptr));
    // Two separate default contexts are equal, so equality goes by content and not by the address
    // of the implementation.
    EXPECT_EQ(fresh, TraceContext());
    EXPECT_FALSE(fresh.GetVerboseMode());

    // Setters do nothing on none.
    none.SetVerboseMode(true);
    none.SetZOKCurrentTraceId(withId(kId).GetZOKCurrentTraceId());
    EXPECT_FALSE(none.GetVerboseMode());
    EXPECT_TRUE(none.IsNone());
}

TEST(TraceContext, CopiesShareMovesEmpty)
{
    TraceContext a;
    TraceContext b = a;
    b.SetVerboseMode(true);
    b.SetZOKCurrentTraceId(withId(kId).GetZOKCurrentTraceId());
    EXPECT_TRUE(a.GetVerboseMode());
    // Drops the null 26th byte, which would make the string differ from kId.
    EXPECT_EQ(idOf(a).substr(0, 25), kId);
    EXPECT_EQ(ZOK::getImpl(a), ZOK::getImpl(b));

    TraceContext c = std::move(b);
    EXPECT_TRUE(b.IsNone());
    EXPECT_EQ(ZOK::getImpl(c), ZOK::getImpl(a));
    // Has an implementation of its own, which the move assignment replaces with the one a still
    // shares.
    TraceContext d;
    d = std::move(c);
    EXPECT_TRUE(c.IsNone());
    EXPECT_EQ(d, a);
}

TEST(TraceContext, EqualityIgnoresVerbose)
{
    EXPECT_EQ(withId(kId, true), withId(kId, false));
    // Only the 25th character differs, so the comparison must reach the end of the text.
    EXPECT_NE(withId(kId), withId("cl0abcdefghijklmnopqrstuw"));
    ZOK::TraceContextImpl x(withId(kId).GetZOKCurrentTraceId(), true);
    ZOK::TraceContextImpl y(withId(kId).GetZOKCurrentTraceId(), false);
    EXPECT_TRUE(x == y);
    EXPECT_FALSE(x != y);
    EXPECT_TRUE(x.GetVerboseMode());
}

TEST(TraceContext, WrittenBlocks)
{
    EXPECT_EQ(written(TraceContext::none), std::string(4, '\0'));
    std::string plain = "{\"zok\":\"cl0abcdefghijklmnopqrstuv\"}";
    // 8 characters before the identifier, 25 of it and 2 after.
    EXPECT_EQ(plain.size(), 35u);
    EXPECT_EQ(written(withId(kId)), block(plain));
    EXPECT_EQ(written(withId(kId, true)), block("{\"v\":true,\"zok\":\"cl0abcdefghijklmnopqrstuv\"}"));

    // An unset identifier is written as 25 escaped nulls; the 26th byte is left out.
    std::string zeros;
    for (int i = 0; i < 25; ++i)
        zeros += "\\u0000";
    std::string unset = written(TraceContext());
    // Folded to lower case so that the case of the escapes does not matter.
    std::string lower = unset;
    for (char& ch : lower)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower, block("{\"zok\":\"" + zeros + "\"}"));

    // Quotes and control bytes in the identifier are escaped by the JSON rules.
    EXPECT_EQ(written(withId("a\"b\\c\n")), block(std::string("{\"zok\":\"a\\\"b\\\\c\\n") +
                                                   [] {
                                                       std::string s;
                                                       // The text has 6 characters once unescaped, so 19
                                                       // nulls fill it up to 25.
                                                       for (int i = 0; i < 19; ++i)
                                                           s += "\\u0000";
                                                       return s;
                                                   }() +
                                                   "\"}"));
}

TEST(TraceContext, EstimatedSize)
{
    EXPECT_EQ(TraceContext::none.GetEstimatedBinarySize(), 4u);
    // 4 bytes of length and 35 of text. The verbose flag is not counted, although it makes the
    // text 9 characters longer, so the estimate is no upper bound.
    EXPECT_EQ(withId(kId, true).GetEstimatedBinarySize(), 39u);
    EXPECT_EQ(written(withId(kId)).size(), 39u);
}

TEST(TraceContext, ReadCases)
{
    struct Case {
        char const* name;
        std::string bytes;
        // True only where the length or the text it announces is cut short. A complete block whose
        // text is unusable gives a default context instead.
        bool none;
        std::string id; // 26 bytes
        bool verbose;
    };
    std::string const zero(26, '\0');
    // Needs at most 26 characters: beyond that the unsigned subtraction would wrap.
    auto padded = [](std::string s) { return s + std::string(26 - s.size(), '\0'); };
    // A "zok" of 30 characters is cut to 25, which keeps the last byte null. The mere presence of
    // "v" turns verbose on, whatever its value. Strings with inner nulls are given an explicit
    // size, as in the block that announces 16 bytes but holds two.
    Case const cases[] = {
        {"none's block", std::string(4, '\0'), false, zero, false},
        {"plain", block("{\"zok\":\"cl0abcdefghijklmnopqrstuv\"}"), false, padded(kId), false},
        {"verbose", block("{\"v\":true,\"zok\":\"cl0abcdefghijklmnopqrstuv\"}"), false, padded(kId), true},
        {"v false still verbose", block("{\"zok\":\"abc\",\"v\":false}"), false, padded("abc"), true},
        {"30 characters", block("{\"zok\":\"123456789012345678901234567890\"}"), false,
         padded("1234567890123456789012345"), false},
        {"3 characters", block("{\"zok\":\"abc\"}"), false, padded("abc"), false},
        {"escapes decoded", block("{\"zok\":\"a\\u0041\\n\"}"), false, padded("aA\n"), false},
        {"no zok", block("{\"other\":1}"), false, zero, false},
        {"repeated key, last wins", block("{\"zok\":\"first\",\"zok\":\"second\"}"), false, padded("second"), false},
        {"not JSON", block("zok"), false, zero, false},
        {"array", block("[1]"), false, zero, false},
        {"length past the end", std::string("\x10\0\0\0{}", 6), true, zero, false},
        {"short length", std::string("\x01\0", 2), true, zero, false},
        {"nothing", std::string(), true, zero, false},
    };
    for (Case const& c : cases) {
        TraceContext context = read(c.bytes);
        EXPECT_EQ(context.IsNone(), c.none) << c.name;
        EXPECT_EQ(idOf(context), c.id) << c.name;
        EXPECT_EQ(context.GetVerboseMode(), c.verbose) << c.name;
    }
    // None does not survive a round trip: its empty block reads back as a default context.
    EXPECT_NE(read(std::string(4, '\0')), TraceContext::none);
}

TEST(TraceContext, RoundTrip)
{
    for (bool verbose : {false, true}) {
        TraceContext back = read(written(withId(kId, verbose)));
        EXPECT_EQ(back, withId(kId));
        // Checked on its own because equality ignores the flag.
        EXPECT_EQ(back.GetVerboseMode(), verbose);
    }
    // The 25 escaped nulls must decode to zero bytes again, not to their escape text.
    TraceContext unset = read(written(TraceContext()));
    EXPECT_FALSE(unset.IsNone());
    EXPECT_EQ(idOf(unset), std::string(26, '\0'));
}
