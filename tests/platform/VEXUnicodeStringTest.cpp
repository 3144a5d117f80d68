/*
 * Checks a string class by reading its bytes back out: a helper exports the whole content in two
 * calls, a size query and then a copy, and the tests compare the result with what they put in.
 */
#include "VEXUnicodeString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string exportUtf8(VEXUnicodeString const& s)
{
    // With no buffer the call only stores the needed size in n; the second call reads the capacity
    // from written and leaves there the number of bytes copied.
    unsigned long n = 0;
    EXPECT_EQ(s.ConvertToUTF8(nullptr, &n), 0);
    std::string out(n, '\0');
    unsigned long written = n;
    EXPECT_EQ(s.ConvertToUTF8(out.data(), &written), 0);
    out.resize(written);
    return out;
}

TEST(VEXUnicodeString, AnyBytesRoundTripUnchanged)
{
    std::vector<std::string> samples = {"", "abc", std::string("a\0b", 3), "\xff\xfe\x80", "\xc3\xa9t\xc3\xa9",
                                        std::string(1, '\0')};
    for (auto const& s : samples) {
        VEXUnicodeString u(s.data(), s.size());
        EXPECT_EQ(u.GetLength(), s.size());
        EXPECT_EQ(exportUtf8(u), s);
        EXPECT_EQ(u.ConvertToNarrow(), s);
    }
}

TEST(VEXUnicodeString, ExportIntoShortBufferIsCut)
{
    VEXUnicodeString u("hello", 5);
    char buf[3];
    unsigned long n = sizeof buf;
    EXPECT_EQ(u.ConvertToUTF8(buf, &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, n), "hel");
    EXPECT_EQ(u.ConvertToUTF8(buf, nullptr), -1);
}

TEST(VEXUnicodeString, EditingAndOrder)
{
    VEXUnicodeString u(nullptr, 4);
    EXPECT_TRUE(u.IsEmpty());
    u.Append("ab", 2).Append(VEXUnicodeString("cd", 2));
    EXPECT_EQ(exportUtf8(u), "abcd");
    u.Resize(6);
    u.SetAt(4, 'x');
    u.SetAt(5, 0xE9);
    // Index 99 lies past the 6 units: the write is dropped and the later read gives 0.
    u.SetAt(99, 'y');
    EXPECT_EQ(exportUtf8(u), "abcdx\xe9");
    EXPECT_EQ(u.GetAt(5), 0xE9u);
    EXPECT_EQ(u.GetAt(99), 0u);
    VEXUnicodeString copy = u;
    EXPECT_EQ(copy, u);
    copy.Resize(2);
    EXPECT_NE(copy, u);
    EXPECT_TRUE(copy < u);
    // Units order as unsigned: as signed chars, 0x80 would be -128 and come first.
    EXPECT_TRUE(VEXUnicodeString("\x7f", 1) < VEXUnicodeString("\x80", 1));
    EXPECT_EQ(VEXUnicodeString("ab", 2).Compare(VEXUnicodeString("ab", 2)), 0);
    EXPECT_EQ(VEXUnicodeString::BuildFromUTF8("a\0b", 3), VEXUnicodeString("a\0b", 3));
}

} // namespace
