/*
 * These tests pin down how StringView handles null, empty and NUL-carrying text, how it orders,
 * and how Message and the conversion functions carry text and binary payloads. Text goes in
 * through several constructors and comes back through AsBinary and AsString, so size and bytes are
 * checked on both ways out. The kind, text or binary, travels with the Binary itself, which is why
 * Message can take it over from its argument. Each test builds its own values, so their order does
 * not matter.
 */
#include "ZOKMessage.h"
#include "ZOKStringView.h"

#include "ZOKTestTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using ZOK::Binary;
using ZOK::Message;
using ZOK::StringView;

namespace {

auto& bin = ZOK::test::bytes;

// ---- StringView

TEST(StringView, NullAndEmpty)
{
    // A null pointer overrides the stated length: the size is 0, not 5, so later calls have no
    // bytes to read.
    EXPECT_EQ(StringView(nullptr, 5).Size(), 0u);
    EXPECT_EQ(StringView(static_cast<char const*>(nullptr)).Size(), 0u);
    StringView empty;
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_TRUE(empty.StartsWith(empty));
    EXPECT_TRUE(empty.EndsWith(empty));
    StringView null(nullptr, 3);
    EXPECT_TRUE(null.StartsWith(StringView("")));
    EXPECT_FALSE(null.StartsWith(StringView("a")));
    EXPECT_FALSE(null.EndsWith(StringView("a")));
    EXPECT_EQ(null.Sub(0, 10).Size(), 0u);
    EXPECT_TRUE(empty == StringView(""));
    EXPECT_EQ(empty.ToString(), "");
    EXPECT_TRUE(empty.ToUnicode().IsEmpty());
}

TEST(StringView, Shape)
{
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // NUL and hold 5 bytes instead of 11.
    std::string text("hello\0world", 11);
    StringView v(text);
    EXPECT_EQ(v.Size(), 11u);
    EXPECT_EQ(v.Data(), text.data());
    EXPECT_EQ(v.ToString(), text);
    EXPECT_EQ(v.ToStd(), std::string_view(text));
    EXPECT_EQ(ZOK::toStd(v.ToUnicode()), text); // NUL bytes convert whole
    // Sub cuts the count down to what is left: from offset 6 of 11, only 5 of the 100 bytes asked
    // for exist. An offset equal to the size gives an empty view.
    EXPECT_EQ(v.Sub(6, 100).ToString(), "world");
    EXPECT_EQ(v.Sub(11, 1).Size(), 0u);
    EXPECT_EQ(v.Sub(1, 3).ToString(), "ell");
    EXPECT_TRUE(v.StartsWith(StringView("hel")));
    EXPECT_FALSE(v.StartsWith(StringView("help")));
    EXPECT_TRUE(v.EndsWith(StringView("world")));
    // At 12 bytes this suffix is one longer than the view, so the answer must be false without
    // looking in front of the text.
    EXPECT_FALSE(v.EndsWith(StringView("hello\0world!", 12)));

    StringView abc("abc");
    StringView cut = abc;
    cut.RemovePrefix(10);
    EXPECT_EQ(cut.Size(), 0u);
    // Removing 10 of 3 bytes stops at the end of the text: the pointer moves by 3, not by 10.
    EXPECT_EQ(cut.Data(), abc.Data() + 3);
    cut = abc;
    cut.RemovePrefix(1);
    EXPECT_EQ(cut.ToString(), "bc");
    cut = abc;
    cut.RemoveSuffix(10);
    EXPECT_EQ(cut.Size(), 0u);
    cut = abc;
    cut.RemoveSuffix(1);
    EXPECT_EQ(cut.ToString(), "ab");
}

TEST(StringView, OrderMatchesBinary)
{
    // The keys cover the cases where orders tend to differ. Bytes from 0x80 up must sort after
    // 0x7f, which a comparison of signed chars would reverse, and "a" must sort before the two
    // bytes "a\0", where only the length decides.
    std::vector<std::string> keys{"", "a", "ab", "abc", "abd", "b", "\x7f", "\x80", "\xff", std::string("a\0", 2)};
    for (auto const& a : keys)
        for (auto const& b : keys) {
            StringView va(a), vb(b);
            EXPECT_EQ(va < vb, a < b) << a << " / " << b;
            EXPECT_EQ(va == vb, a == b);
            EXPECT_EQ(va != vb, a != b);
            Binary ba = a.empty() ? Binary() : bin(a), bb = b.empty() ? Binary() : bin(b);
            EXPECT_EQ(va < vb, ba < bb);
        }
    EXPECT_TRUE(StringView("ab") < StringView("abc"));
    EXPECT_TRUE(StringView("abc") < StringView("abd"));
    EXPECT_TRUE(StringView("\x7f") < StringView("\x80"));
    EXPECT_FALSE(StringView("abc") < StringView("abc"));
}

// ---- Message

TEST(Message, TextFromEveryStringKind)
{
    // The embedded NUL shows any constructor that measures its text with strlen: the payload would
    // have 1 byte instead of 3.
    std::string const withNul("a\0b", 3);
    struct Case {
        Message message;
        std::string bytes;
    } const cases[] = {
        {Message("text"), "text"},
        {Message(static_cast<char const*>(nullptr)), ""},
        {Message(""), ""},
        {Message(std::string()), ""},
        {Message(withNul), withNul},
        {Message(StringView(withNul)), withNul},
        {Message(StringView()), ""},
        {Message(VEXUnicodeString(withNul.data(), 3)), withNul},
        {Message(VEXUnicodeString()), ""},
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(c.message.IsString()) << c.bytes;
        EXPECT_FALSE(c.message.IsBinary());
        Binary payload = c.message.AsBinary();
        // A wrong size ends the test here, before the expected length is used to compare bytes.
        ASSERT_EQ(payload.GetSize(), c.bytes.size());
        EXPECT_TRUE(payload.IsEqual(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(ZOK::toStd(c.message.AsString()), c.bytes);
        EXPECT_EQ(ZOK::getReceptionSize(payload), 0u);
    }
}

TEST(Message, CopiesTheBytes)
{
    std::string text = "before";
    Message m(text);
    // Changing the source after construction shows whether the message still refers to it.
    text[0] = 'X';
    EXPECT_EQ(ZOK::toStd(m.AsString()), "before");
    EXPECT_NE(m.AsBinary().GetData(), text.data());
}

TEST(Message, BinaryKeepsItsKind)
{
    Binary payload = bin("\x01\x02");
    Message m(payload);
    EXPECT_TRUE(m.IsBinary());
    EXPECT_TRUE(m.AsBinary().IsSameBinary(payload));
    Message copy = m;
    EXPECT_TRUE(copy.AsBinary().IsSameBinary(payload));

    // The kind comes from the Binary: toBinary marks its result as text, while a default Binary,
    // like a default Message, counts as binary.
    Message text(ZOK::toBinary("t"));
    EXPECT_TRUE(text.IsString());
    EXPECT_TRUE(Message().IsBinary());
    EXPECT_TRUE(Message(Binary()).IsBinary());
}

TEST(Conversions, ToBinary)
{
    Binary b = ZOK::toBinary("abc", 2);
    EXPECT_FALSE(ZOK::isBinary(b));
    EXPECT_EQ(std::string(b.GetData(), b.GetSize()), "ab");
    // A length of 0 still gives a text Binary, unlike a default-constructed one, so an empty text
    // stays a text.
    Binary none = ZOK::toBinary("abc", 0);
    EXPECT_FALSE(ZOK::isBinary(none));
    EXPECT_EQ(none.GetSize(), 0u);
    EXPECT_FALSE(ZOK::isBinary(ZOK::toBinary(static_cast<char const*>(nullptr))));
    EXPECT_FALSE(ZOK::isBinary(ZOK::toBinary("")));
    // The length counts bytes, not characters: this single character takes two bytes in UTF-8.
    Binary u = ZOK::toBinary(VEXUnicodeString("\xc3\xa9", 2));
    EXPECT_FALSE(ZOK::isBinary(u));
    EXPECT_TRUE(u.IsEqual("\xc3\xa9", 2));
}

TEST(Conversions, RoundTripsAndSlices)
{
    // A NUL, a two-byte character and a lone 0xff, which is not valid UTF-8, must all come back
    // unchanged, so the conversion may neither cut nor replace bytes.
    std::string bytes("x\0\xc3\xa9\xff", 5);
    EXPECT_EQ(ZOK::toStd(ZOK::toString(bytes)), bytes);
    EXPECT_TRUE(ZOK::toString(std::string()).IsEmpty());
    EXPECT_TRUE(ZOK::toString(Binary()).IsEmpty());
    EXPECT_EQ(ZOK::toStd(VEXUnicodeString()), "");

    std::vector<Binary> parts{bin("con"), bin("cat"), bin("enated")};
    Binary pieces(std::move(parts));
    // The three slices stay separate inside the Binary, so the conversions below have to join 3 +
    // 3 + 6 bytes instead of reading the first slice alone.
    ASSERT_EQ(ZOK::getNbSlices(pieces), 3u);
    EXPECT_EQ(ZOK::toStd(ZOK::toString(pieces)), "concatenated");
    EXPECT_EQ(ZOK::toStd(Message(pieces).AsString()), "concatenated");
}

} // namespace
