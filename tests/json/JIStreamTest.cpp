/*
 * Exercises a JSON object reader by parsing short texts and reading members back by key, by type
 * or through a visitor. The tests share helpers that convert strings, parse with a check, record a
 * visitor's calls and generate numbered members. Most expected values are literals, but the lookup
 * tests build a std::map beside the text and compare members and order with it. The later tests
 * cover objects of different sizes, nested objects that outlive their parents, concurrent readers
 * and parsing while a thread ends. Each test builds its own objects, and only the file test
 * touches the disk.
 */
#include "ZOKBinary.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"
#include "ZOKTestSelf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using JSON::JIStream;

// Going through std::string keeps the length, so a text with a NUL inside converts whole:
// u("a\0b"s) has three characters, where a plain char pointer would end after the first.
VEXUnicodeString u(std::string const& s) { return ZOK::StringView(s).ToUnicode(); }
std::string s(ZOK::StringView v) { return v.ToString(); }

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. After a
// failed parse the caller therefore goes on with an empty reader, and its own checks fail as well.
// Callers often pass temporaries, which works because Parse copies the text.
JIStream parsed(std::string const& text)
{
    JIStream o;
    EXPECT_TRUE(o.Parse(ZOK::StringView(text))) << text;
    return o;
}

TEST(JIStream, RepeatedKeys)
{
    JIStream o;
    // The second argument says whether a repeated key is accepted. With true the last value wins
    // and the key counts once, so two written members give a count of 1.
    EXPECT_TRUE(o.Parse("{\"a\":1,\"a\":2}", true));
    EXPECT_EQ(o.GetPropertiesCount(), 1u);
    EXPECT_EQ(o.ReadInteger("a"), 2);
    EXPECT_FALSE(o.Parse("{\"a\":1,\"a\":2}", false));
    EXPECT_TRUE(o.Empty());
    // Leaving the argument out behaves like true. The repeats are not adjacent here, so finding
    // them takes more than comparing neighbours in the text: five written members collapse to a, b
    // and c.
    EXPECT_TRUE(o.Parse("{\"b\":1,\"a\":2,\"b\":3,\"c\":4,\"a\":5}"));
    EXPECT_EQ(o.GetPropertiesCount(), 3u);
    EXPECT_EQ(o.ReadInteger("a"), 5);
    EXPECT_EQ(o.ReadInteger("b"), 3);
    EXPECT_EQ(o.ReadInteger("c"), 4);
    EXPECT_FALSE(o.Parse("{\"b\":1,\"a\":2,\"b\":3}", false));
    // An escaped spelling of the same key is the same key.
    EXPECT_FALSE(o.Parse("{\"a\":1,\"\\u0061\":2}", false));
}

TEST(JIStream, FailedParseEmptiesAndSuccessReplaces)
{
    JIStream o = parsed("{\"x\":1,\"y\":2}");
    EXPECT_TRUE(o.Parse("{\"z\":3}"));
    EXPECT_FALSE(o.Exist("x"));
    EXPECT_EQ(o.ReadInteger("z"), 3);
    // A failed parse does not keep the earlier members: z is gone afterwards. The file and XML
    // tests below show failures that do leave the old content in place.
    EXPECT_FALSE(o.Parse("{"));
    EXPECT_TRUE(o.Empty());
    EXPECT_EQ(o.GetPropertiesCount(), 0u);
    // The cast picks the char pointer overload, since a bare nullptr could match several. Null and
    // an empty Unicode string are ordinary parse failures, reported by the return value.
    EXPECT_FALSE(o.Parse(static_cast<char const*>(nullptr)));
    EXPECT_FALSE(o.Parse(VEXUnicodeString()));
    EXPECT_TRUE(o.Parse(u("{\"v\":\"\xC3\xA9\"}")));
    EXPECT_EQ(o.ReadString("v"), u("\xC3\xA9"));
}

namespace {

// The keys of the number members, in the order a visit sees them.
std::vector<std::string> numberKeys(JIStream const& o)
{
    // Only the overload for numbers is overridden, so members of other kinds leave no key here.
    // Building the base with true lets its default answers continue the walk past them.
    struct Keys : JSON::JVisitor {
        Keys() : JVisitor(true) {}
        bool Visit(ZOK::StringView const& key, double) override
        {
            keys.push_back(key.ToString());
            return true;
        }
        std::vector<std::string> keys;
    } keys;
    EXPECT_TRUE(o.Apply(keys));
    return keys.keys;
}

} // namespace

TEST(JIStream, EscapedKeysAreStoredDecoded)
{
    JIStream o = parsed("{\"b\":1,\"a\\nb\":2,\"a\":3}");
    // The key is looked up by its decoded form, with a real newline. The spelling with a backslash
    // and an n, as the text wrote it, is a different key and must not be found.
    EXPECT_TRUE(o.Exist("a\nb"));
    EXPECT_TRUE(o.Exist(u("a\nb")));
    EXPECT_FALSE(o.Exist("a\\nb"));
    EXPECT_EQ(o.ReadInteger("a\nb"), 2);

    // Members are visited in byte order of the decoded keys, not in the order written: "a" comes
    // before "a\nb" because a prefix sorts ahead of anything longer.
    EXPECT_EQ(numberKeys(o), (std::vector<std::string>{"a", "a\nb", "b"}));

    // A key NUL inside is reachable through the Unicode form.
    JIStream n = parsed("{\"a\\u0000b\":7}");
    EXPECT_EQ(n.ReadInteger(u("a\0b"s)), 7);
    // A char pointer key ends at its first NUL, so this asks for plain "a", which does not exist,
    // and a missing integer reads as 0.
    EXPECT_EQ(n.ReadInteger("a"), 0);

    JIStream empty = parsed("{\"\":5}");
    // A null key pointer stands for the empty key, so it finds the member whose name is "".
    EXPECT_EQ(empty.ReadInteger(static_cast<char const*>(nullptr)), 5);
    EXPECT_EQ(empty.ReadInteger(""), 5);
}

TEST(JIStream, ManyMembersInAnyOrder)
{
    std::vector<int> order;
    // 7919 and 300 share no factor, so this yields each number from 0 to 299 exactly once in
    // scattered order: 0, 119, 238, 57 and so on. The count of 300 below depends on there being no
    // repeats.
    for (int i = 0; i < 300; ++i)
        order.push_back((i * 7919) % 300);
    std::string text = "{";
    for (int i : order)
        text += (text.size() > 1 ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    text += "}";
    JIStream o = parsed(text);
    EXPECT_EQ(o.GetPropertiesCount(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(o.ReadInteger(("k" + std::to_string(i)).c_str()), i);
    // The absent keys probe both ends and a shared prefix: "k300" is not among the members, "k"
    // begins all of them, and "" sorts before all of them.
    EXPECT_FALSE(o.Exist("k300"));
    EXPECT_FALSE(o.Exist("k"));
    EXPECT_FALSE(o.Exist(""));
    o.Delete("k150");
    EXPECT_FALSE(o.Exist("k150"));
    EXPECT_EQ(o.ReadInteger("k151"), 151);

    std::vector<std::string> keys = numberKeys(o);
    EXPECT_EQ(keys.size(), 299u);
    // The order is by bytes, not by number, so "k10" comes before "k2".
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(JIStream, Strings)
{
    // The value of r holds a real newline byte, not an escape, and the parser takes it as it
    // stands. The value of e mixes a Unicode escape with an escaped slash, which decodes to a
    // plain slash.
    JIStream o = parsed("{\"s\":\"x\\\"y\",\"e\":\"\\u20ac\\/\",\"r\":\"a\nb\"}");
    EXPECT_EQ(o.ReadString("s"), u("x\"y"));
    // The raw forms keep the surrounding quotes but hold the decoded text, so the inner quote
    // appears without its backslash. Such a text is no longer valid JSON and has to be escaped
    // again before it is written out.
    EXPECT_EQ(o.ReadRawString("s"), u("\"x\"y\""));
    EXPECT_EQ(s(o.ReadRawObject("s")), "\"x\"y\"");
    EXPECT_EQ(s(o.ReadStringView("e")), "\xE2\x82\xAC/");
    EXPECT_EQ(s(o.ReadStringView("r")), "a\nb");
    EXPECT_EQ(o.ReadString(u("s")), u("x\"y"));
}

TEST(JIStream, MistypedScalars)
{
    JIStream o = parsed("{\"n\":\"5\",\"f\":5.9,\"i\":123,\"b\":\"true\",\"t\":true,\"a\":null,"
                        "\"o\":{\"k\":1},\"l\":[1],\"u\":65535,\"v\":65536,\"m\":-1}");
    EXPECT_EQ(o.ReadInteger("n"), 0);
    // Reading a fraction as an integer drops the part after the point, so 5.9 gives 5. The quoted
    // "5" above is not converted at all and gives 0.
    EXPECT_EQ(o.ReadInteger("f"), 5);
    EXPECT_EQ(o.ReadDouble("n"), 0);
    EXPECT_EQ(o.ReadDouble("f"), 5.9);
    EXPECT_EQ(o.ReadFloat("f"), 5.9f);
    // A string read of a number does not give its digits: the result is the raw text without its
    // first and last character, as if they were quotes, so 123 becomes "2".
    EXPECT_EQ(o.ReadString("i"), u("2"));
    EXPECT_FALSE(o.ReadBoolean("b"));
    EXPECT_TRUE(o.ReadBoolean("t"));
    EXPECT_FALSE(o.ReadBoolean("missing"));
    EXPECT_TRUE(o.IsNullValue("a"));
    // A missing key is not a null value, while Exist is true for a member that holds null. The two
    // calls together tell absent from null.
    EXPECT_FALSE(o.IsNullValue("missing"));
    EXPECT_FALSE(o.IsNullValue("t"));
    EXPECT_TRUE(o.Exist("a"));
    EXPECT_EQ(o.ReadInteger("o"), 0);
    EXPECT_EQ(o.ReadInteger("l"), 0);
    EXPECT_EQ(o.ReadInteger("t"), 0);
    EXPECT_EQ(o.ReadUint16("u"), 65535);
    EXPECT_EQ(o.ReadUint16("v"), 0);
    // A value outside the range of the asked type reads as 0 instead of wrapping; wrapping -1
    // would have given 65535. For 65536 both rules give 0, so this line is the one that tells them
    // apart.
    EXPECT_EQ(o.ReadUint16("m"), 0);
    EXPECT_EQ(o.ReadInt16("m"), -1);
    EXPECT_EQ(o.ReadUnsigned("m"), 0u);
    EXPECT_EQ(o.ReadUint32("u"), 65535u);
    EXPECT_EQ(o.ReadInt32("m"), -1);
    EXPECT_EQ(o.ReadInt8("m"), -1);
    EXPECT_EQ(o.ReadUint8("v"), 0);
    EXPECT_EQ(o.ReadInt64("v"), 65536);
    EXPECT_EQ(o.ReadUint64("v"), 65536u);
    EXPECT_TRUE(o.ReadObject("n").Empty());
    EXPECT_EQ(o.ReadObject("o").ReadInteger("k"), 1);
    EXPECT_EQ(o.ReadStringView("missing").Size(), 0u);
    EXPECT_EQ(o.ReadRawObject("missing").Size(), 0u);
    EXPECT_TRUE(o.ReadString("missing").IsEmpty());
    EXPECT_TRUE(o.ReadObject("missing").Empty());
}

TEST(JIStream, MistypedArrayElements)
{
    JIStream o = parsed("{\"s\":[\"a\",1],\"i\":[1,\"a\",3],\"b\":[true,1],\"o\":[{},{\"a\":1}],"
                        "\"p\":[{},1],\"n\":5,\"e\":[\"x\\ty\",\"\"],\"w\":[ 1.5 , -2 ],"
                        "\"u\":[-1,255,256]}");
    // Lists of strings are all or nothing: one element of another kind empties the whole result,
    // where the numeric lists below keep their length.
    EXPECT_TRUE(o.ReadStrings("s").empty());
    EXPECT_TRUE(o.ReadStringViews("s").empty());
    // A numeric list keeps a slot for each element, so positions still match the text; the string
    // in the middle becomes 0. Boolean lists do the same with false.
    EXPECT_EQ(o.ReadInt32s("i"), (std::vector<int>{1, 0, 3}));
    EXPECT_EQ(o.ReadIntegers("i"), (std::vector<int>{1, 0, 3}));
    EXPECT_EQ(o.ReadBooleans("b"), (std::vector<bool>{true, false}));
    std::vector<JIStream> objects = o.ReadObjects("o");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_TRUE(objects[0].Empty());
    EXPECT_EQ(objects[1].ReadInteger("a"), 1);
    // Object lists follow the strings: a single element that is not an object empties the result,
    // even though the first one is valid.
    EXPECT_TRUE(o.ReadObjects("p").empty());
    EXPECT_TRUE(o.ReadDoubles("missing").empty());
    EXPECT_TRUE(o.ReadDoubles("n").empty());
    EXPECT_EQ(o.ReadStrings("e"), (std::vector<VEXUnicodeString>{u("x\ty"), u("")}));
    std::vector<ZOK::StringView> views = o.ReadStringViews(u("e"));
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(s(views[0]), "x\ty");
    EXPECT_EQ(o.ReadDoubles("w"), (std::vector<double>{1.5, -2}));
    EXPECT_EQ(o.ReadFloats("w"), (std::vector<float>{1.5f, -2.f}));
    EXPECT_EQ(o.ReadUint8s("u"), (std::vector<unsigned char>{0, 255, 0}));
    // Elements follow the range rule of the scalars. 255 does not fit a signed byte and gives 0,
    // where wrapping would have given -1.
    EXPECT_EQ(o.ReadInt8s("u"), (std::vector<signed char>{-1, 0, 0}));
    EXPECT_EQ(o.ReadInt16s("u"), (std::vector<short>{-1, 255, 256}));
    EXPECT_EQ(o.ReadUint16s("u"), (std::vector<unsigned short>{0, 255, 256}));
    EXPECT_EQ(o.ReadUint32s("u"), (std::vector<unsigned int>{0, 255, 256}));
    EXPECT_EQ(o.ReadInt64s("u"), (std::vector<long long>{-1, 255, 256}));
    EXPECT_EQ(o.ReadUint64s("u"), (std::vector<unsigned long long>{0, 255, 256}));
}

TEST(JIStream, Base64Blobs)
{
    JIStream o = parsed("{\"b\":\"aGVsbG8=\",\"e\":\"\",\"l\":[\"aGk=\",\"AA==\"],\"x\":[\"aGk=\",1],\"n\":5}");
    ZOK::Binary b = o.ReadBinary("b");
    EXPECT_TRUE(b.IsEqual("hello", 5));
    EXPECT_EQ(o.ReadBinary("e").GetSize(), 0u);
    EXPECT_EQ(o.ReadBinary("missing").GetSize(), 0u);
    std::vector<ZOK::Binary> l = o.ReadBinaries(u("l"));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_TRUE(l[0].IsEqual("hi", 2));
    // The length is passed because the decoded blob is a single zero byte, which a C string would
    // show as empty.
    EXPECT_TRUE(l[1].IsEqual("\0", 1));
    // One element that is not a string empties the whole list, as it does for string lists.
    EXPECT_TRUE(o.ReadBinaries("x").empty());
    EXPECT_TRUE(o.ReadBinaries("n").empty());
    EXPECT_TRUE(o.ReadBinaries("missing").empty());
}

TEST(JIStream, ParseFile)
{
    // The process id in the name keeps test processes that run side by side from writing over each
    // other's file.
    std::string path = testing::TempDir() + "jistream_" + std::to_string(getpid()) + ".json";
    {
        // The inner block closes the stream, which flushes the text to disk before ParseFile opens
        // it. The same holds for the two rewrites below.
        std::ofstream f(path, std::ios::binary);
        f << "{\"a\":\"x\\ty\",\"n\":4}\n";
    }
    JIStream o = parsed("{\"keep\":1}");
    // A file that cannot be opened leaves the reader as it was, so "keep" survives. A file that
    // opens but does not parse, such as the empty one below, empties the reader.
    EXPECT_FALSE(o.ParseFile((path + ".missing").c_str()));
    EXPECT_EQ(o.ReadInteger("keep"), 1);
    EXPECT_TRUE(o.ParseFile(path.c_str()));
    EXPECT_FALSE(o.Exist("keep"));
    EXPECT_EQ(o.ReadString("a"), u("x\ty"));
    EXPECT_EQ(o.ReadInteger("n"), 4);
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
    }
    EXPECT_FALSE(o.ParseFile(path.c_str()));
    EXPECT_TRUE(o.Empty());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        // The newline after the object in the first file was accepted, but other text after the
        // closing brace fails the parse.
        f << "{\"a\":1} trailing";
    }
    EXPECT_FALSE(o.ParseFile(path.c_str()));
    EXPECT_TRUE(o.Empty());
    std::remove(path.c_str());
}

TEST(JIStream, FromAndIntoWriter)
{
    JSON::JOStream w;
    w.Add("b", "x\"y");
    w.Add("a", 1);
    // The writer's members arrive as if parsed: the quote inside the value was escaped on the way
    // out and is decoded again here.
    JIStream r(w);
    EXPECT_EQ(r.ReadString("b"), u("x\"y"));
    EXPECT_EQ(r.ReadInteger("a"), 1);
    EXPECT_TRUE(JIStream(JSON::JOStream()).Empty());

    // Raw members go back escaped exactly once.
    std::string canonical = "{\"a\":\"x\\\"y\\n\",\"k\\tey\":[\"\\u0001\",2],\"n\":-1.5,\"o\":{\"q\":\"\\\\\"}}";
    // The keys are already in byte order and the text has no spare blanks, so the output can be
    // compared with the input character by character. Since values are held decoded, Fill has to
    // escape them again, including the ones inside the array and the nested object.
    JIStream in = parsed(canonical);
    JSON::JOStream out;
    in.Fill(out);
    EXPECT_EQ(out.ToString(), canonical);
    // Filling from an empty reader adds nothing and removes nothing, so the writer keeps its four
    // members.
    JIStream().Fill(out);
    EXPECT_EQ(out.GetPropertiesCount(), 4u);
}

TEST(JIStream, ParseXML)
{
    JIStream o = parsed("{\"keep\":1}");
    // Text that is not well formed XML fails before the content is touched, so "keep" is still
    // there. The empty document further down gets past the conversion and then fails as JSON,
    // which does empty the reader.
    EXPECT_FALSE(o.ParseXML(ZOK::StringView("<r><x>1</x></y>")));
    EXPECT_EQ(o.ReadInteger("keep"), 1);
    // Child elements become members of their parent, so the two x elements are a repeated key and
    // the last one wins. The quotes in its text are content and have to survive the trip through
    // JSON.
    EXPECT_TRUE(o.ParseXML(ZOK::StringView("<?xml version=\"1.0\"?><r><x>1</x><x>\"2\"</x><y/></r>")));
    EXPECT_FALSE(o.Exist("keep"));
    JIStream r = o.ReadObject("r");
    EXPECT_EQ(r.ReadString("x"), u("\"2\""));
    EXPECT_TRUE(r.Exist("y"));
    // Blanks around the text of an element are dropped in the conversion.
    EXPECT_TRUE(o.ParseXML(u("<a>  w\xC3\xA9  </a>")));
    EXPECT_EQ(o.ReadString("a"), u("w\xC3\xA9"));
    // An empty document converts to a bare string, which is no object.
    EXPECT_FALSE(o.ParseXML(ZOK::StringView("")));
    EXPECT_TRUE(o.Empty());
}

TEST(JIStream, ParseJSONArray)
{
    std::vector<JIStream> two = JIStream::ParseJSONArray(ZOK::StringView("[{\"a\":1},{}]"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].ReadInteger("a"), 1);
    EXPECT_TRUE(two[1].Empty());
    // The result is all or nothing, so a valid first element does not survive a bad second one. A
    // caller cannot tell a valid empty array from a failed parse, as both return an empty vector.
    for (std::string none : {"[]", "[{},2]", "{}", "", "[{\"a\":1,}]", "[{}] x"})
        EXPECT_TRUE(JIStream::ParseJSONArray(ZOK::StringView(none)).empty()) << none;
}

TEST(JIStream, ViewsIntoCallerTextOrOwnBlocks)
{
    std::string text = "{\"plain\":\"abc\",\"esc\":\"a\\tc\"}";
    JIStream o;
    // ParseView keeps referring to the caller's characters, so text has to outlive the reader and
    // stay unchanged. The pointer checks prove that a string without escapes is not copied.
    ASSERT_TRUE(o.ParseView(ZOK::StringView(text)));
    ZOK::StringView plain = o.ReadStringView("plain");
    EXPECT_GE(plain.Data(), text.data());
    EXPECT_LT(plain.Data(), text.data() + text.size());
    ZOK::StringView esc = o.ReadStringView("esc");
    EXPECT_EQ(s(esc), "a\tc");
    // A string with an escape cannot be a slice of the source, because the two characters of the
    // escape become one byte. Its decoded form therefore lies outside the caller's text.
    EXPECT_TRUE(esc.Data() < text.data() || esc.Data() >= text.data() + text.size());

    // A copied parse owns its text.
    JIStream copied;
    {
        // The source string is destroyed at the end of this block, before the read below, so the
        // value can only come from the reader's own copy.
        std::string transient = text;
        ASSERT_TRUE(copied.Parse(ZOK::StringView(transient)));
    }
    EXPECT_EQ(s(copied.ReadStringView("plain")), "abc");
}

TEST(JIStream, CopiesShareBlocksButNotContent)
{
    JIStream a = parsed("{\"k\":\"v\\n\",\"n\":1}");
    JIStream b(a);
    // The delete goes through one of two copies and must not show in the other, whichever storage
    // they have in common.
    a.Delete("k");
    EXPECT_FALSE(a.Exist("k"));
    EXPECT_EQ(b.ReadString("k"), u("v\n"));
    JIStream c;
    c = b;
    // Replacing b drops one holder of the text. The value read through c contains a decoded
    // escape, so the decoded storage has to stay alive along with the source.
    b = JIStream();
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(s(c.ReadStringView("k")), "v\n");
    ZOK::test::assignToItself(c);
    EXPECT_EQ(c.GetPropertiesCount(), 2u);
    JIStream moved(std::move(c));
    EXPECT_EQ(moved.ReadInteger("n"), 1);
    EXPECT_TRUE(c.Empty()); // NOLINT: a moved-from reader is empty
    // A moved-from reader stays usable: deleting from it does nothing, and it can be parsed into
    // again.
    c.Delete("n");
    EXPECT_TRUE(c.Parse("{\"z\":1}"));
    moved.Delete(u("n"));
    moved.Delete("missing");
    EXPECT_EQ(moved.GetPropertiesCount(), 1u);

    // A nested object read owns its own text.
    JIStream inner;
    {
        JIStream outer = parsed("{\"o\":{\"s\":\"deep\"}}");
        // The outer reader is destroyed right after this assignment, so the nested one has to keep
        // its text alive by itself.
        inner = outer.ReadObject("o");
    }
    EXPECT_EQ(inner.ReadString("s"), u("deep"));
}

// Records what a walk calls, in order.
struct Recorder : JSON::JVisitor {
    explicit Recorder(bool result) : JVisitor(result), result(result) {}
    ~Recorder() override {}
    bool Note(ZOK::StringView const& key, std::string what)
    {
        calls.push_back(key.ToString() + "=" + what);
        return result;
    }
    bool VisitNullValue(ZOK::StringView const& k) override { return Note(k, "null"); }
    bool Visit(ZOK::StringView const& k, ZOK::StringView const& v) override { return Note(k, "s:" + v.ToString()); }
    bool Visit(ZOK::StringView const& k, bool v) override { return Note(k, v ? "b:1" : "b:0"); }
    bool Visit(ZOK::StringView const& k, JIStream const& v) override
    {
        return Note(k, "o:" + std::to_string(v.GetPropertiesCount()));
    }
    bool Visit(ZOK::StringView const& k, double v) override
    {
        char buf[64];
        // Seventeen significant digits are enough to tell any two doubles apart, so a rounded
        // value shows up as it is.
        std::snprintf(buf, sizeof buf, "d:%.17g", v);
        return Note(k, buf);
    }
    bool Visit(ZOK::StringView const& k, std::vector<ZOK::StringView> const& v) override
    {
        std::string all = "ls:";
        for (auto const& e : v)
            all += e.ToString() + "|";
        return Note(k, all);
    }
    bool Visit(ZOK::StringView const& k, std::vector<bool> const& v) override
    {
        return Note(k, "lb:" + std::to_string(v.size()));
    }
    bool Visit(ZOK::StringView const& k, std::vector<JIStream> const& v) override
    {
        return Note(k, "lo:" + std::to_string(v.size()));
    }
    bool Visit(ZOK::StringView const& k, std::vector<double> const& v) override
    {
        return Note(k, "ld:" + std::to_string(v.size()));
    }
    bool EndOfFile() override
    {
        calls.push_back("EOF");
        return endResult;
    }
    bool result;
    bool endResult = true;
    std::vector<std::string> calls;
};

TEST(JIStreamWalks, ApplyTypesEachMember)
{
    JIStream o = parsed("{\"s\":\"q\\\"\",\"n\":9007199254740993,\"t\":true,\"f\":false,\"z\":null,"
                        "\"o\":{\"a\":1},\"ls\":[\"x\",\"y\"],\"lx\":[\"x\",1],\"ld\":[ 1,2],\"le\":[],"
                        "\"lb\":[true],\"lo\":[{},{}],\"la\":[[1]],\"lz\":[null]}");
    Recorder r(true);
    EXPECT_TRUE(o.Apply(r));
    // The mixed array lx is reported as an empty string list, and the empty array le as a list of
    // numbers. The arrays la and lz, holding an array and a null, leave no call. The integer n is
    // 2^53 + 1, which a double cannot hold, so it arrives as 9007199254740992.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"f=b:0", "lb=lb:1", "ld=ld:2", "le=ld:0", "lo=lo:2",
                                                  "ls=ls:x|y|", "lx=ls:", "n=d:9007199254740992", "o=o:1",
                                                  "s=s:q\"", "t=b:1", "z=null", "EOF"}));
}

TEST(JIStreamWalks, ApplyRawHandsOverStoredTexts)
{
    JIStream o = parsed("{\"a\":[[1],null],\"s\":\"q\",\"e\":\"\\n\",\"n\":-1.5,\"o\":{},\"lo\":[{}],\"le\":[ ],"
                        "\"ls\":[\"x\\ty\"]}");
    Recorder r(true);
    EXPECT_TRUE(o.ApplyRaw(r));
    // In the raw walk scalars arrive as text, strings with their quotes but decoded, and array
    // elements as one text each, so [[1],null] gives "[1]" and "null". Objects and arrays of
    // objects still arrive as readers. An empty array counts as a string list here, unlike in the
    // typed walk.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"a=ls:[1]|null|", "e=s:\"\n\"", "le=ls:", "lo=lo:1",
                                                  "ls=ls:\"x\ty\"|", "n=s:-1.5", "o=o:0", "s=s:\"q\"", "EOF"}));
}

TEST(JIStreamWalks, StopsExceptAtSchema)
{
    JIStream o = parsed("{\"$schema\":\"x\",\"a\":1,\"b\":2}");
    Recorder r(false);
    ZOK::StringView stoppedAt;
    EXPECT_FALSE(o.Apply(r, &stoppedAt));
    // The visitor refuses each call, yet the walk goes on past "$schema" and stops at the next
    // key. "$" sorts before letters, so that member comes first. A stopped walk makes no EndOfFile
    // call and reports the key it stopped at.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"$schema=s:x", "a=d:1"}));
    EXPECT_EQ(s(stoppedAt), "a");

    Recorder raw(false);
    EXPECT_FALSE(o.ApplyRaw(raw, nullptr));
    EXPECT_EQ(raw.calls.size(), 2u);

    // The default visitor built with false stops at the first member.
    struct Refuse : JSON::JVisitor {
        Refuse() : JVisitor(false) {}
        ~Refuse() override {}
    } refuse;
    JIStream one = parsed("{\"a\":1}");
    EXPECT_FALSE(one.Apply(refuse, &stoppedAt));
    EXPECT_EQ(s(stoppedAt), "a");
}

TEST(JIStreamWalks, EmptyObjectCallsOnlyEndOfFile)
{
    for (bool end : {true, false}) {
        Recorder r(false);
        r.endResult = end;
        // With no members the answer of EndOfFile is the answer of the walk, whatever the visitor
        // would have returned for a member. A default-built reader behaves like a parsed "{}".
        EXPECT_EQ(parsed("{}").Apply(r), end);
        EXPECT_EQ(r.calls, (std::vector<std::string>{"EOF"}));
        Recorder never(false);
        never.endResult = end;
        EXPECT_EQ(JIStream().ApplyRaw(never), end);
    }
}

// Unicode-keyed overrides see every member through the defaults.
TEST(JIStreamWalks, UnicodeVisitorThroughDefaults)
{
    struct Wide : JSON::JVisitor {
        Wide() : JVisitor(true) {}
        ~Wide() override {}
        bool Visit(VEXUnicodeString const& k, std::vector<VEXUnicodeString> const& v) override
        {
            key = k;
            values = v;
            return true;
        }
        VEXUnicodeString key;
        std::vector<VEXUnicodeString> values;
    } w;
    EXPECT_TRUE(parsed("{\"k\\u00e9\":[\"a\",\"\\u00e9\"]}").Apply(w));
    EXPECT_EQ(w.key, u("k\xC3\xA9"));
    EXPECT_EQ(w.values, (std::vector<VEXUnicodeString>{u("a"), u("\xC3\xA9")}));
}

// Objects of many members are looked up another way than small ones: every key of every shape
// (short, sharing a long stem, differing only in the middle, escaped, repeated) must still be
// found, absent ones not, and deletions must take effect, in the keys' byte order throughout.
TEST(JIStreamLookup, ManyMembers)
{
    std::map<std::string, int> model;
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
        // The index modulo 4 picks the shape, so the four shapes alternate through the text: i = 1
        // gives "node-919", i = 2 gives the long stem around "838", and i = 3 gives "k757".
        std::string const n = std::to_string(i * 7919 % 1000);
        keys.push_back(i % 4 == 0 ? n : i % 4 == 1 ? "node-" + n : i % 4 == 2 ? "stem.stem.stem.stem." + n + ".tail.tail.tail" : "k" + n);
    }
    keys.push_back("");
    keys.push_back("k1");          // a repeat: the last value wins
    keys.push_back("tab\\tkey");  // escaped in the text
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
        std::string key = keys[i];
        if (key == "tab\\tkey")
            key = "tab\tkey";
        // The model is keyed by the decoded form, and assigning by key keeps the last value, which
        // is the rule the parser follows for repeats.
        model[key] = static_cast<int>(i);
    }
    text += "}";
    JIStream o;
    ASSERT_TRUE(o.Parse(text.c_str()));
    // The lambda compares the reader with the model as both stand when it is called, so it serves
    // before and after the deletes. ASSERT only leaves the lambda, not the test.
    auto check = [&] {
        ASSERT_EQ(o.GetPropertiesCount(), model.size());
        for (auto const& [key, value] : model)
            EXPECT_EQ(o.ReadInteger(key.c_str()), value) << key;
        for (char const* absent : {"node-", "node-1000", "stem.stem.stem.stem.1.tail.tail.tai", "k", "tab", "x"})
            EXPECT_FALSE(o.Exist(absent)) << absent;
        // Writing the reader out checks the order and the values at once, because std::map walks
        // its string keys in byte order too. The tab key is the only one that needs escaping
        // again.
        JSON::JOStream copy(o);
        std::string expected = "{";
        for (auto const& [key, value] : model)
            expected += (expected.size() > 1 ? ",\"" : "\"") + (key == "tab\tkey" ? "tab\\tkey"s : key) + "\":" + std::to_string(value);
        EXPECT_EQ(copy.ToString(), expected + "}");
    };
    check();
    // Removes every third key from both sides, the empty key at index 300 among them, so the
    // second check also covers lookups for keys that used to be there.
    for (std::size_t i = 0; i < keys.size(); i += 3) {
        std::string const key = keys[i] == "tab\\tkey" ? "tab\tkey" : keys[i];
        o.Delete(key.c_str());
        model.erase(key);
    }
    check();
    EXPECT_FALSE(o.Parse("{\"a\":1,\"b\":2,\"a\":3}", false));
}

// A key is told from a member's by its first eight bytes, its length and then the rest (up to
// sixteen bytes in one word): a key that differs in any one byte is another key, whether the
// object scans its few members, searches them in key order or finds them through a table. Keys
// are views, here ending before their text does.
TEST(JIStreamLookup, KeysDifferingInOneByte)
{
    std::string const letters = "abcdefghijklmnopqrstuvwxyz";
    auto member = [](std::string const& key, int value) { return "\"" + key + "\":" + std::to_string(value); };
    std::string ascending = "{", descending = "{";
    // Each member's key is a prefix of the next longer one, from "a" to the first 24 letters, with
    // its length as value. The second text lists them longest first, so neither order of arrival
    // can be what makes a lookup succeed.
    for (std::size_t length = 1; length <= 24; ++length) {
        ascending += (length > 1 ? "," : "") + member(letters.substr(0, length), int(length));
        descending += (length > 1 ? "," : "") + member(letters.substr(0, 25 - length), int(25 - length));
    }
    std::vector<JIStream> const many = {parsed(ascending + "}"), parsed(descending + "}")};
    for (std::size_t length = 1; length <= 24; ++length) {
        std::string const key = letters.substr(0, length);
        // A few members: the key and one that differs from it in its last byte.
        std::string other = key;
        other.back() = '#';
        JIStream const few = parsed("{" + member(other, -1) + "," + member(key, int(length)) + "}");
        for (JIStream const* o : {&many[0], &many[1], &few}) {
            // This view points into the full alphabet and has no NUL at its end, so a lookup that
            // read past the given length would see the next letter.
            EXPECT_EQ(o->ReadInteger(ZOK::StringView(letters.data(), length)), int(length)) << length;
            for (std::size_t at = 0; at < length; ++at) {
                std::string changed = key;
                changed[at] = '#';
                // "#" occurs in no prefix, so a changed key is normally absent and reads 0. The
                // exception is the small object when the last byte was changed: with length 3,
                // "ab#" is the other member there and reads -1, while "#bc" and "a#c" are missing.
                int const expected = o == &few && at + 1 == length ? -1 : 0;
                EXPECT_EQ(o->Exist(changed), expected != 0) << changed;
                EXPECT_EQ(o->ReadInteger(changed), expected) << changed;
            }
        }
        EXPECT_FALSE(few.Exist(letters.substr(0, length + 1)));
    }
}

// Many members are sorted by their first sixteen bytes, their length and their place: keys that
// share those bytes, hold zero bytes (written \u0000), end in zeros or repeat must come out in
// byte order, shorter first, each once with its last value, as a std::map orders them.
TEST(JIStreamLookup, ManyMembersSortLikeAMap)
{
    // The zero bytes in the stems are written as six-character escapes, while the random endings
    // below add real zero bytes. Both end up as the same byte in the decoded key.
    char const* const stems[] = {"", "a", "node-", "0123456789abcdef", "0123456789abcdef0", "0123456789abcdeg",
                                 "\\u0000", "x\\u0000\\u0000", "stem.stem.stem.stem."};
    std::mt19937 rng(107);
    for (int round = 0; round < 20; ++round) {
        std::map<std::string, int> model;
        std::string text = "{";
        // Up to three extra characters of four kinds give 85 endings for each of the nine stems,
        // so there are at most 765 different keys. The fourth round of each four has 600 to 3599
        // members, so the bigger of those must repeat keys.
        int const count = round % 4 == 3 ? 600 + int(rng() % 3000) : 17 + int(rng() % 600);
        for (int i = 0; i < count; ++i) {
            std::string key = stems[rng() % (sizeof stems / sizeof *stems)];
            for (int extra = int(rng() % 4); extra > 0; --extra)
                key += rng() % 3 ? char('0' + rng() % 3) : '\0';
            // One spelling goes into the JSON text and one into the model. Every real zero byte is
            // written as an escape, which also lets the finished text be passed as a C string
            // without being cut short.
            std::string written, decoded;
            for (char c : key) {
                written += c ? std::string(1, c) : "\\u0000"s;
                decoded += c;
            }
            // Turns the escapes that came with the stem into the byte they stand for, so the model
            // holds what the parser stores: the stem with x and two escapes becomes three bytes.
            for (std::size_t at = decoded.find("\\u0000"); at != std::string::npos; at = decoded.find("\\u0000"))
                decoded.replace(at, 6, 1, '\0');
            text += (i ? ",\"" : "\"") + written + "\":" + std::to_string(i);
            model[decoded] = i;
        }
        text += "}";
        JIStream o;
        ASSERT_TRUE(o.Parse(text.c_str()));
        Recorder r(true);
        EXPECT_TRUE(o.ApplyRaw(r));
        std::vector<std::string> expected;
        for (auto const& [key, value] : model)
            expected.push_back(key + "=s:" + std::to_string(value));
        expected.push_back("EOF");
        EXPECT_EQ(r.calls, expected);
        for (auto const& [key, value] : model) {
            // A key with a zero byte inside cannot be passed as a C string. Those keys are covered
            // by the recorded walk above.
            if (key.find('\0') == std::string::npos) {
                EXPECT_EQ(o.ReadInteger(key.c_str()), value) << key;
            }
        }
        // A strict parse succeeds only when no key was drawn twice, that is when the model has as
        // many entries as members were written.
        EXPECT_EQ(o.Parse(text.c_str(), false), model.size() == std::size_t(count));
    }
}

} // namespace

namespace {

// Keys "k000".."k<n-1>" with value i, in key order.
std::string numbered(int n)
{
    std::string text = "{";
    for (int i = 0; i < n; ++i) {
        // Three digits with leading zeros make byte order and number order agree ("k002" before
        // "k010"). That holds for up to 1000 members; the callers use at most 300.
        char key[32];
        std::snprintf(key, sizeof key, "%s\"k%03d\":%d", i ? "," : "", i, i);
        text += key;
    }
    return text + "}";
}

} // namespace

// Reads in key order, against it, repeated and of missing keys find the same members, with few
// members (scanned), many (searched) and more (hashed), also after a delete and in copies.
TEST(JIStream, ReadsInAnyOrder)
{
    for (int n : {1, 5, 40, 300}) {
        JIStream o = parsed(numbered(n));
        std::vector<int> order;
        for (int i = 0; i < n; ++i)
            order.push_back(i);
        std::vector<int> reversed(order.rbegin(), order.rend());
        std::vector<int> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        // The orders run one after another on the same reader, so each starts from wherever the
        // one before left off, and going in key order is tried again after the shuffle.
        for (auto const& keys : {order, reversed, shuffled, order}) {
            for (int i : keys) {
                char key[16];
                std::snprintf(key, sizeof key, "k%03d", i);
                ASSERT_EQ(o.ReadInteger(key), i) << n << " " << key;
                // Asking for the same key again must find it too, although the last read already
                // stopped there. The two absent keys that follow are a prefix and an extension of
                // real ones.
                ASSERT_EQ(o.ReadInteger(key), i) << n << " " << key;
                EXPECT_FALSE(o.Exist("k"));
                EXPECT_FALSE(o.Exist("k0000"));
            }
        }
        // Reads the neighbour of the member about to go, so that the delete happens right next to
        // the place of the last read.
        o.ReadInteger("k000");
        o.Delete("k001");
        EXPECT_FALSE(o.Exist("k001"));
        if (n > 2) {
            EXPECT_EQ(o.ReadInteger("k002"), 2);
        }
        JIStream copy = o;
        EXPECT_EQ(copy.ReadInteger("k000"), 0);
        // With a single member there was no "k001" to delete, so the count stays 1. In the larger
        // objects it is one less.
        EXPECT_EQ(copy.GetPropertiesCount(), n == 1 ? 1u : unsigned(n - 1));
        o.Delete(u("k000"));
        EXPECT_FALSE(o.Exist("k000"));
        EXPECT_EQ(copy.ReadInteger("k000"), 0);
        // A new parse forgets where the last read stopped.
        EXPECT_TRUE(o.Parse("{\"k000\":7}"));
        EXPECT_EQ(o.ReadInteger("k000"), 7);
        EXPECT_FALSE(o.Exist("k001"));
    }
}

// Threads reading one object at once, each in an order of its own, move the shared read hint
// under each other and still find every member.
TEST(JIStream, ConcurrentReadersInTheirOwnOrders)
{
    for (int n : {5, 40, 300}) {
        JIStream const o = parsed(numbered(n));
        // The threads only count misses and the test thread does the check after joining them, so
        // a failure gives one message instead of thousands.
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (unsigned seed = 0; seed < 4; ++seed) {
            // The seed is captured by value because the loop changes it while threads run. The
            // rest is captured by reference, which holds because all threads are joined before
            // those variables go out of scope. Seeds 0 and 2 read in key order, 1 and 3 in
            // shuffled orders.
            readers.emplace_back([&, seed] {
                std::vector<int> order;
                for (int i = 0; i < n; ++i)
                    order.push_back(i);
                if (seed % 2)
                    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
                for (int round = 0; round < 200; ++round) {
                    for (int i : order) {
                        char key[16];
                        std::snprintf(key, sizeof key, "k%03d", i);
                        if (o.ReadInteger(key) != i)
                            ++wrong;
                    }
                }
            });
        }
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(wrong.load(), 0) << n;
    }
}

// Nested objects: read twice, kept after their parent is parsed again or gone, with repeated
// keys at both levels, empty, and deep.
TEST(JIStream, NestedObjects)
{
    JIStream outer = parsed("{\"o\":{\"a\":1,\"a\":2,\"b\":{}},\"o\":{\"a\":3,\"c\":{\"a\":4,\"a\":5}},\"e\":{}}");
    JIStream first = outer.ReadObject("o");
    JIStream second = outer.ReadObject("o");
    EXPECT_EQ(first.ReadInteger("a"), 3);
    EXPECT_EQ(second.ReadInteger("a"), 3);
    // The later "o" replaces the earlier one as a whole and is not merged with it, so "b" from the
    // first is gone.
    EXPECT_FALSE(first.Exist("b"));
    EXPECT_EQ(first.ReadObject("c").ReadInteger("a"), 5);
    EXPECT_EQ(first.ReadObject("c").GetPropertiesCount(), 1u);
    EXPECT_TRUE(outer.ReadObject("e").Empty());
    EXPECT_TRUE(outer.ReadObject("e").ReadObject("x").Empty());
    // A child is its own: deleting in it leaves its parent and siblings as they were.
    first.Delete("a");
    EXPECT_FALSE(first.Exist("a"));
    EXPECT_EQ(second.ReadInteger("a"), 3);
    EXPECT_EQ(outer.ReadObject("o").ReadInteger("a"), 3);

    JIStream c = second.ReadObject("c");
    // Parsing the parent again must not disturb the children read from it before: second and c
    // still give the old values, while a fresh read gives 9.
    EXPECT_TRUE(outer.Parse("{\"o\":{\"a\":9}}"));
    EXPECT_EQ(outer.ReadObject("o").ReadInteger("a"), 9);
    EXPECT_EQ(second.ReadInteger("a"), 3);
    EXPECT_EQ(c.ReadInteger("a"), 5);
    outer = JIStream();
    EXPECT_EQ(second.ReadObject("c").ReadInteger("a"), 5);
    EXPECT_EQ(c.ReadInteger("a"), 5);

    // Repeats refused at the top stay refused; a nested repeat does not fail the parse.
    JIStream strict;
    // Refusing repeats applies to the top level only. A nested object still takes the last value,
    // here 2.
    EXPECT_TRUE(strict.Parse("{\"o\":{\"a\":1,\"a\":2}}", false));
    EXPECT_EQ(strict.ReadObject("o").ReadInteger("a"), 2);
    EXPECT_FALSE(strict.Parse("{\"o\":{},\"o\":{}}", false));

    // Deep nesting, each level read from the one above it.
    std::string deep;
    int const depth = 200;
    // Builds {"n":0,"d":{"n":1,"d": and so on, with an empty object in the middle, then closes all
    // 200 levels.
    for (int i = 0; i < depth; ++i)
        deep += "{\"n\":" + std::to_string(i) + ",\"d\":";
    deep += "{}";
    for (int i = 0; i < depth; ++i)
        deep += "}";
    JIStream level = parsed(deep);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(level.ReadInteger("n"), i);
        // The child is assigned over the reader it came from, so the parent's hold on the text is
        // released while the child still needs it.
        level = level.ReadObject("d");
    }
    EXPECT_TRUE(level.Empty());

    // Arrays of objects, each element its own object, read twice.
    JIStream list = parsed("{\"l\":[{\"a\":1,\"a\":2},{},{\"b\":{\"c\":3}}]}");
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<JIStream> objects = list.ReadObjects("l");
        ASSERT_EQ(objects.size(), 3u);
        EXPECT_EQ(objects[0].ReadInteger("a"), 2);
        EXPECT_TRUE(objects[1].Empty());
        EXPECT_EQ(objects[2].ReadObject("b").ReadInteger("c"), 3);
    }

    // Texts the object owns share them with the nested objects; texts the caller keeps are
    // copied: both read alike, by key and through the walks, also after the owner is gone.
    std::string const text = "{\"l\":[{\"a\":1,\"a\":2},{},{\"s\":\"x\\ty\",\"b\":{\"c\":[3]}}],"
                             "\"o\":{\"k\":{\"z\":null},\"e\":{}},\"m\":[{},1]}";
    std::vector<std::vector<std::string>> seen;
    for (bool owned : {true, false}) {
        JIStream o;
        // ParseView only refers to text, which is declared outside the loop and outlives the
        // readers in both passes.
        ASSERT_TRUE(owned ? o.Parse(ZOK::StringView(text)) : o.ParseView(ZOK::StringView(text)));
        std::vector<JIStream> objects = o.ReadObjects("l");
        ASSERT_EQ(objects.size(), 3u);
        JIStream k = o.ReadObject("o").ReadObject("k");
        EXPECT_TRUE(o.ReadObjects("m").empty());
        Recorder typed(true), raw(true);
        o.Apply(typed);
        o.ApplyRaw(raw);
        // From here on the nested readers are all that is left of the parse. The checks below
        // cover a repeated key, an escaped string, an array and a null.
        o = JIStream();
        EXPECT_EQ(objects[0].ReadInteger("a"), 2);
        EXPECT_EQ(objects[2].ReadString("s"), u("x\ty"));
        EXPECT_EQ(objects[2].ReadObject("b").ReadIntegers("c"), (std::vector<int>{3}));
        EXPECT_TRUE(k.IsNullValue("z"));
        // Joins the raw walk's calls to the typed one's, so a single comparison per pass covers
        // both walks. In each, the mixed array m arrives as an object list with no elements.
        typed.calls.insert(typed.calls.end(), raw.calls.begin(), raw.calls.end());
        seen.push_back(typed.calls);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"l=lo:3", "m=lo:0", "o=o:2", "EOF", "l=lo:3", "m=lo:0", "o=o:2", "EOF"}));
}

// A member's value is read alike whether the parse kept its parts (objects, short arrays) or
// reads its text again (long arrays, texts the caller keeps), and a repeated key takes the
// last value whatever kinds the two are, in small objects and in large ones.
TEST(JIStream, ValuesKeptByTheParseReadAsTheirText)
{
    for (int n : {0, 1, 63, 64, 65, 200}) {
        std::string numbers = "[", strings = "[";
        std::vector<int> expectedNumbers;
        std::vector<std::string> expectedStrings;
        for (int i = 0; i < n; ++i) {
            // The numbers start at -100 and rise by 7, so the first fifteen are negative. Each
            // string ends in an escaped tab, which forces decoding for every element.
            numbers += (i ? "," : "") + std::to_string(i * 7 - 100);
            strings += (i ? ",\"" : "\"") + std::to_string(i) + "\\t\"";
            expectedNumbers.push_back(i * 7 - 100);
            expectedStrings.push_back(std::to_string(i) + "\t");
        }
        std::string const text = "{\"n\":" + numbers + "],\"s\":" + strings + "],\"o\":{\"n\":" + numbers + "]}}";
        for (bool owned : {true, false}) {
            JIStream o;
            ASSERT_TRUE(owned ? o.Parse(ZOK::StringView(text)) : o.ParseView(ZOK::StringView(text)));
            // The nested object holds the same numbers under the same key, so both levels are held
            // to the same expectation.
            for (JIStream const& in : {o, o.ReadObject("o")}) {
                EXPECT_EQ(in.ReadInt32s("n"), expectedNumbers) << n;
                std::vector<double> doubles = in.ReadDoubles("n");
                EXPECT_EQ(doubles.size(), std::size_t(n));
                EXPECT_TRUE(in.ReadStrings("n").empty());
            }
            std::vector<ZOK::StringView> views = o.ReadStringViews("s");
            ASSERT_EQ(views.size(), std::size_t(n));
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(s(views[std::size_t(i)]), expectedStrings[std::size_t(i)]);
        }
    }

    // The four repeated keys stay the same and only the number of other members changes, which
    // runs the replacement in a small object and in a larger one.
    for (int filler : {0, 40}) {
        std::string text = "{";
        for (int i = 0; i < filler; ++i)
            text += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        // Each key changes what it holds: a from object to array, b from array to object, c from
        // one element to three, d from string to object. The reads below check the new value and,
        // for a and b, that the old kind is gone.
        text += "\"a\":{\"x\":1},\"b\":[1,2],\"c\":[3],\"d\":\"s\",\"a\":[4,5],\"b\":{\"y\":2},\"c\":[6,7,8],\"d\":{\"z\":3}}";
        JIStream o = parsed(text);
        EXPECT_EQ(o.GetPropertiesCount(), unsigned(filler + 4));
        EXPECT_TRUE(o.ReadObject("a").Empty()) << filler;
        EXPECT_EQ(o.ReadIntegers("a"), (std::vector<int>{4, 5}));
        EXPECT_EQ(o.ReadObject("b").ReadInteger("y"), 2);
        EXPECT_TRUE(o.ReadIntegers("b").empty());
        EXPECT_EQ(o.ReadIntegers("c"), (std::vector<int>{6, 7, 8}));
        EXPECT_EQ(o.ReadObject("d").ReadInteger("z"), 3);
        EXPECT_EQ(s(o.ReadRawObject("d")), "{\"z\":3}");
    }
}

// A thread's kept lists and objects go at its end, before the thread-locals made ahead of
// them: such a thread-local's destructor still parses and reads, and one holding an object
// drops it after the kept ones are gone (ASan sees any use of what was freed).
struct ParsesAtThreadEnd {
    static constexpr char const* kText = "{\"a\":{\"b\":1},\"c\":[1,2,3],\"d\":{\"e\":{\"f\":2}}}";
    // The body runs before the member held is destroyed, so parsing and reading happen here while
    // held still has its object.
    ~ParsesAtThreadEnd()
    {
        JIStream const o = parsed(kText);
        EXPECT_EQ(o.ReadObject("d").ReadObject("e").ReadInteger("f"), 2);
        EXPECT_EQ(o.ReadIntegers("c").size(), 3u);
    }
    JIStream held;
};

TEST(JIStreamThreads, ParsingInAThreadLocalsDestructor)
{
    std::thread([] {
        // Declared before the first parse in this thread, because thread-locals are destroyed in
        // reverse order of construction: whatever the parses below create goes first, and this
        // destructor runs after it.
        thread_local ParsesAtThreadEnd early;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(parsed(ParsesAtThreadEnd::kText).ReadObject("d").ReadObject("e").ReadInteger("f"), 2);
        // The reader this comes from is a temporary and dies at the end of the statement, so held
        // is left with a nested object that it must release by itself when the thread ends.
        early.held = parsed(ParsesAtThreadEnd::kText).ReadObject("d");
    }).join();
}
