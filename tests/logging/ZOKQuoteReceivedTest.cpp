// What a published text quotes of a received one: secrets masked, 1024 bytes at most,
// one line.
#include "ZOKQuoteReceived.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZOK;

namespace {

TEST(QuoteReceived, ControlBytesAreEscapedAfterTheCut)
{
    struct Case {
        std::string text;
        std::string quoted;
    } const cases[] = {
        {"a\nb\rc\x7f" "d", "a\\u000ab\\u000dc\\u007fd"},
        {std::string("nul\0here", 8), "nul\\u0000here"},
        {"{\"password\":\"x\ny\"}", "{\"password\":\"**\"}"},
        {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
        // 1024 bytes are quoted; their escapes may make the quote longer.
        {std::string(1030, '\n'), [] {
             std::string all;
             for (int i = 0; i < 1024; ++i)
                 all += "\\u000a";
             return all + "...";
         }()},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.quoted, quoteReceived(StringView(c.text.data(), c.text.size()))) << c.text;
}

} // namespace
