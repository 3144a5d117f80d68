/*
 * These tests check the names given to result codes and the split into success and failure.
 */
#include "ZOKResult.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(ResultCodes, NamesAndValues)
{
    // Codes without a name of their own fall back on their sign: one above E_FAIL is still
    // negative and gives "FAILED(rc)", while 2 gives "SUCCEEDED(rc)". INT_MIN and INT_MAX cover
    // both ends.
    struct Case {
        int code;
        char const* name;
    } const cases[] = {
        {0, "S_OK"},
        {1, "S_FALSE"},
        {2, "SUCCEEDED(rc)"},
        {-2147467263, "E_NOTIMPL"},
        {-2147467262, "E_NOINTERFACE"},
        {-2147467261, "E_POINTER"},
        {-2147467260, "E_ABORT"},
        {-2147467259, "E_FAIL"},
        {-2147467259 + 1, "FAILED(rc)"},
        {-2147483638, "E_PENDING"},
        {-2147483638 + 1, "FAILED(rc)"},
        {-2147418113, "E_UNEXPECTED"},
        {-2147024891, "E_ACCESSDENIED"},
        {-2147024890, "E_HANDLE"},
        {-2147024882, "E_OUTOFMEMORY"},
        {-2147024809, "E_INVALIDARG"},
        {INT_MIN, "FAILED(rc)"},
        {INT_MAX, "SUCCEEDED(rc)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(std::string(ZOK::rcToString(c.code)), c.name) << c.code;
}

TEST(ResultCodes, SuccessTest)
{
    // S_FALSE is 1, not negative, and so counts as success despite its name.
    EXPECT_TRUE(ZOK::succeeded(ZOK::S_FALSE));
    EXPECT_TRUE(ZOK::succeeded(ZOK::S_OK));
    EXPECT_FALSE(ZOK::succeeded(ZOK::E_NOTIMPL));
    EXPECT_TRUE(ZOK::failed(ZOK::E_FAIL));
}

} // namespace
