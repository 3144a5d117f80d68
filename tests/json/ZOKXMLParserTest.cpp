/*
 * Checks the conversion of XML text to JSON, from single parser steps up to whole documents read
 * back through JIStream. Most tests go through convert, which runs one parser into one writer and
 * returns both the success flag and the text, so a failed case can show what was written. Others
 * cover the nesting limit, the parser's position between steps and the reader's own XML entry
 * point. The last test makes memory run out through gNothrowBudget, a counter shared with the
 * replaced allocation function, so it has to be put back to -1 afterwards.
 */
#include "ZOKXMLParser.h"

#include "ZOKBinaryWriter.h"
#include "ZOKJIStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <sstream>
#include <string>

// Lets a test make the non-throwing array allocation run out; negative means never.
static int gNothrowBudget = -1;

// This replaces the function for the whole test program, not just the parser. A budget of 2 lets
// two calls succeed and makes the third return null, as does each later call until the budget is
// reset.
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept
{
    if (gNothrowBudget == 0)
        return nullptr;
    if (gNothrowBudget > 0)
        --gNothrowBudget;
    // The function is noexcept, so a std::bad_alloc that escaped would end the program; it becomes
    // the null a non-throwing caller expects.
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct Converted {
    bool ok;
    std::string json;
};

Converted convert(std::string const& xml)
{
    // The braces matter: with parentheses this line would declare a function taking a
    // ZOK::StringView named xml.
    JSON::XMLParser parser{ZOK::StringView(xml)};
    ZOK::BinaryWriter writer;
    bool ok = parser.ToJson(writer);
    return {ok, writer.CreateStdString()};
}

// Wraps inner in depth elements, so nested(2, "v") is <e><e>v</e></e>. An element inside inner
// adds one more level.
std::string nested(int depth, char const* inner)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<e>";
    xml += inner;
    for (int i = 0; i < depth; ++i)
        xml += "</e>";
    return xml;
}

struct Case {
    char const* xml;
    char const* json; // null: the conversion fails
};

TEST(XMLParser, ConversionTable)
{
    // Repeated tags become repeated keys, not a list, and an element without content becomes an
    // empty string. A blank document converts to a lone empty string, so success does not imply a
    // JSON object. Text mixed with child elements is refused.
    static Case const cases[] = {
        {"<r><x>1</x><y>2</y></r>", R"({"r":{"x":"1","y":"2"}})"},
        {"<r>  word  </r>", R"({"r":"word"})"},
        {"<r>\n\t two words \r\n</r>", R"({"r":"two words"})"},
        {"<r></r>", R"({"r":""})"},
        {"<r/>", R"({"r":""})"},
        {"<r />", R"({"r":""})"},
        {"<r><x>1</x><x>2</x></r>", R"({"r":{"x":"1","x":"2"}})"},
        {"<a>1</a> <b>2</b>", R"({"a":"1","b":"2"})"},
        {"", R"("")"},
        {" \n ", R"("")"},
        {"<r>1</r>\n", R"({"r":"1"})"},
        // Comments and declarations: before the root, between siblings, after a text value.
        {"<?xml version=\"1.0\"?>\n<!-- c --><r><!--a--><x>1 <!-- b --> </x><?pi x?><y>2</y><!--z--></r><!-- end -->",
         R"({"r":{"x":"1","y":"2"}})"},
        // Attributes are skipped; self-closing is the byte before ">" alone.
        {"<r a=\"1\"><x k='v'>t</x></r>", R"({"r":{"x":"t"}})"},
        {"<r><a href=x/></r>", R"({"r":{"a":""}})"},
        {"<r><a x=\"/\"></a></r>", R"({"r":{"a":""}})"},
        {"<r><a/><b>1</b></r>", R"({"r":{"a":"","b":"1"}})"},
        // Texts and tag names are escaped once; entity references stay as they are.
        {"<r>a\"b\\c &amp; &#233;</r>", R"({"r":"a\"b\\c &amp; &#233;"})"},
        {"<r>\x01\x7F\xC3\xA9</r>", "{\"r\":\"\\u0001\x7F\xC3\xA9\"}"},
        {"<a\"b>1</a\"b>", R"({"a\"b":"1"})"},
        {"<a\\b>1</a\\b>", R"({"a\\b":"1"})"},
        {"<a\tb>v</a\tb>", R"({"a\tb":"v"})"},
        {"<a\nb/>", R"({"a\nb":""})"},
        // Refused.
        {"<>x</>", nullptr},
        {"<r><>x</></r>", nullptr},
        {"<r>text<x>1</x></r>", nullptr},
        {"<r>a<!--c-->b</r>", nullptr},
        {"<r>1</s>", nullptr},
        {"<r>1</rr>", nullptr},
        {"<r><x>1</x>", nullptr},
        {"<r><x>1</x>junk</r>", nullptr},
        {"<r>1</r>junk", nullptr},
        {"<r>1</r><", nullptr},
        {"</r>", nullptr},
        {"<r", nullptr},
        {"<r>", nullptr},
        {"<r>1", nullptr},
        {"<r>1<", nullptr},
        {"<r>1</r", nullptr},
        {"<r>1</", nullptr},
        {"text", nullptr},
        {"<!-- open", nullptr},
    };
    for (Case const& c : cases) {
        std::string xml = c.xml;
        Converted got = convert(xml);
        if (c.json) {
            EXPECT_TRUE(got.ok) << xml;
            EXPECT_EQ(got.json, c.json) << xml;
        } else {
            EXPECT_FALSE(got.ok) << xml << " gave " << got.json;
        }
    }
    // A NUL ends the document.
    Converted withNul = convert(std::string("<r>1</r>\0junk", 13));
    // The length 13 is 8 bytes of XML, the NUL and 4 bytes of junk. Without it the string would
    // end at the NUL and the junk would not be tested.
    EXPECT_TRUE(withNul.ok);
    EXPECT_EQ(withNul.json, R"({"r":"1"})");
}

// Out of scope: any result will do, as long as nothing is read past the text.
TEST(XMLParser, UnsupportedFormsStayInsideTheText)
{
    for (char const* xml : {"<r><![CDATA[x<y]]></r>", "<!DOCTYPE r><r>1</r>", "<r>a<b>c</b>d</r>", "<r>&#x3C;</r>",
                            "<r><!-- unterminated", "<?xml", "<r>1</r><!--"}) {
        std::string copy(xml); // exactly sized heap block, so a read past it is seen
        convert(copy);
    }
}

TEST(XMLParser, StepOperations)
{
    std::string xml = "  <!-- c --> <?d?>\t<tag a=\"1\">value  \n<!--x--></tag>";
    JSON::XMLParser p{ZOK::StringView(xml)};
    p.SkipSpaces();
    EXPECT_EQ(p.CurrentChar(), '<');
    // Offset 20 is 2 spaces, a 10-byte comment, a space, a 5-byte declaration, a tab and the
    // opening bracket, so q starts on the t of tag. The calls below must keep their order, as each
    // one continues where the previous one stopped.
    JSON::XMLParser q(ZOK::StringView(xml.data() + 20, xml.size() - 20));
    EXPECT_EQ(q.ExtractTag(), ZOK::StringView("tag"));
    EXPECT_EQ(q.ExtractValue(), ZOK::StringView("value"));
    // Reading the value has also passed the trailing blanks, the comment and the opening bracket
    // of the end tag.
    EXPECT_EQ(q.CurrentChar(), '/');
    JSON::XMLParser empty{ZOK::StringView()};
    EXPECT_EQ(empty.CurrentChar(), '\0');
}

TEST(XMLParser, NestingBeyond512IsRefused)
{
    Converted deepest = convert(nested(512, "v"));
    // An assertion that stops the test, since parsing the output means nothing if the conversion
    // failed.
    ASSERT_TRUE(deepest.ok);
    JSON::JIStream doc;
    EXPECT_TRUE(doc.Parse(ZOK::StringView(deepest.json)));
    // A self-closing element counts as a level: 511 + 1 = 512 is accepted here, while 512 + 1 =
    // 513 is refused below.
    EXPECT_TRUE(convert(nested(511, "<e/>")).ok);
    EXPECT_FALSE(convert(nested(512, "<e></e>")).ok);
    EXPECT_TRUE(convert(nested(512, "")).ok);
    EXPECT_FALSE(convert(nested(513, "v")).ok);
    EXPECT_FALSE(convert(nested(512, "<e/>")).ok);
    EXPECT_FALSE(convert(nested(100000, "v")).ok);
    // Opening tags alone, so the refusal at great depth is also checked for input that never
    // closes an element.
    std::string opened;
    for (int i = 0; i < 100000; ++i)
        opened += "<e>";
    EXPECT_FALSE(convert(opened).ok);
}

std::string fixture(char const* name)
{
    // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string,
    // which converts successfully, so a missing fixture shows up in the comparison of the JSON and
    // not in the success flag.
    std::ifstream in(std::string(BRANNOCK_SOURCE_DIR) + "/tests/json/data/" + name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(XMLParser, ValidationAnswerReadsAsJson)
{
    Converted got = convert(fixture("cas-validation-success.xml"));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.json,
              R"({"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:user":"jdoe","cas:attributes":{)"
              R"("cas:tenant":"acme","cas:displayName":"Jane &amp; \"JD\" Doe","cas:memberOf":"operators",)"
              R"("cas:memberOf":"developers","cas:isFromNewLogin":"true"},)"
              R"("cas:proxyGrantingTicket":"PGTIOU-7-sd2ZtkuPnWbX3fFq","cas:proxies":""}}})");
    JSON::JIStream doc;
    ASSERT_TRUE(doc.Parse(ZOK::StringView(got.json)));
    JSON::JIStream success = doc.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess");
    EXPECT_EQ(success.ReadStringView("cas:user"), ZOK::StringView("jdoe"));
    EXPECT_EQ(success.ReadStringView("cas:proxyGrantingTicket"), ZOK::StringView("PGTIOU-7-sd2ZtkuPnWbX3fFq"));
    JSON::JIStream attributes = success.ReadObject("cas:attributes");
    EXPECT_EQ(attributes.ReadStringView("cas:memberOf"), ZOK::StringView("developers")); // the last one wins
    // Reading undoes the backslashes that the conversion put before the quotes, but the entity
    // reference stays, as neither step decodes it.
    EXPECT_EQ(attributes.ReadStringView("cas:displayName"), ZOK::StringView("Jane &amp; \"JD\" Doe"));

    Converted failure = convert(fixture("cas-validation-failure.xml"));
    ASSERT_TRUE(failure.ok);
    EXPECT_EQ(failure.json,
              R"({"cas:serviceResponse":{"cas:authenticationFailure":"Ticket ST-1856339-aA5Yuvrxzpv8Tau1cYQ7 not recognized"}})");
}

// The reader takes XML answers through the converter.
TEST(XMLParser, ReaderParsesXml)
{
    JSON::JIStream doc;
    // The fixture's string is gone after this statement, so the reads that follow must not depend
    // on it.
    ASSERT_TRUE(doc.ParseXML(ZOK::StringView(fixture("cas-validation-success.xml"))));
    EXPECT_EQ(doc.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess").ReadString("cas:user"),
              VEXUnicodeString("jdoe", 4));
    // The empty text converts, but to a string and not an object, so ParseXML still refuses it. It
    // comes last because the object's content is not checked after it, while the earlier documents
    // must leave the content in place.
    for (std::string const& bad : {std::string("<r>1</s>"), nested(513, "v"), nested(100000, "v"), std::string("")}) {
        EXPECT_FALSE(doc.ParseXML(ZOK::StringView(bad)));
        if (!bad.empty()) { // a document that does not convert leaves the object as it was
            EXPECT_TRUE(doc.Exist("cas:serviceResponse"));
        }
    }
}

TEST(XMLParser, OutputThatCannotGrowFails)
{
    std::string xml = fixture("cas-validation-success.xml");
    // Each budget must be smaller than the number of allocations the whole conversion needs; a
    // larger starting size or a shorter fixture could let a case succeed.
    for (int budget : {0, 1, 2}) {
        JSON::XMLParser parser{ZOK::StringView(xml)};
        ZOK::BinaryWriter writer(16);
        // Set only after the writer exists, so that its construction does not use up the budget.
        gNothrowBudget = budget;
        bool ok = parser.ToJson(writer);
        // Reset before the check, so that later allocations in the program are not refused.
        gNothrowBudget = -1;
        EXPECT_FALSE(ok) << budget;
    }
}

} // namespace
