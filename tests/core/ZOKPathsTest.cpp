/*
 * These tests split a separated list into its non-empty items and look a relative file name up in
 * the folders of such a list. The search returns the full path from the first folder that has the
 * file, or an empty string.
 */
#include "ZOKPaths.h"

#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies each item into its own string, so the result stays valid after the Paths it came from is
// gone.
std::vector<std::string> items(ZOK::Paths const& paths)
{
    std::vector<std::string> out;
    for (ZOK::StringView item : paths)
        out.push_back(item.ToString());
    return out;
}

TEST(Paths, IterationSkipsEmptyItems)
{
    using List = std::vector<std::string>;
    struct Case {
        std::string list;
        char separator;
        List expected;
    } const cases[] = {
        {":/usr/lib::/opt/lib:", ':', {"/usr/lib", "/opt/lib"}},
        {"/a", ':', {"/a"}},
        {"", ':', {}},
        {":::", ':', {}},
        {"a;;b;c", ';', {"a", "b", "c"}},
        {"a:b", ';', {"a:b"}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(items(ZOK::Paths(c.list, c.separator)), c.expected) << c.list;
    // With no separator given, the list is split at ':'.
    EXPECT_EQ(items(ZOK::Paths(VEXUnicodeString("x::y", 4))), (List{"x", "y"}));

    ZOK::Paths const empty(std::string(""));
    EXPECT_FALSE(empty.begin() != empty.end());
    ZOK::Paths const two(std::string("p:q"));
    auto it = two.begin();
    ++it;
    ++it;
    EXPECT_TRUE(it == two.end());
    ++it; // past the end stays at the end
    EXPECT_TRUE(it == two.end());
}

using ZOK::test::TempFolder;

TEST(Paths, SearchFile)
{
    TempFolder a, b;
    b.Write("resources/file.txt", "x");
    std::string const list = ":" + a.Path() + "::" + b.Path() + ":";
    EXPECT_EQ(ZOK::Paths::SearchFile(list, "resources/file.txt"), b.Path() + "/resources/file.txt");
    // A backslash in the name is looked up as a slash.
    EXPECT_EQ(ZOK::Paths::SearchFile(list, "resources\\file.txt"), b.Path() + "/resources/file.txt");
    // Both folders now have the file, and the one listed first must win.
    a.Write("resources/file.txt", "x");
    EXPECT_EQ(ZOK::Paths::SearchFile(list, "resources/file.txt"), a.Path() + "/resources/file.txt");
    EXPECT_EQ(ZOK::Paths::SearchFile(list, "missing.txt"), "");
    // Folders are no files.
    EXPECT_EQ(ZOK::Paths::SearchFile(list, "resources"), "");
    EXPECT_EQ(ZOK::Paths::SearchFile("", "resources/file.txt"), "");
}

} // namespace
