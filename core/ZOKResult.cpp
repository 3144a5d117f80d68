/*
 * Turns result codes into constant names for display, by a linear search through a fixed table.
 */
#include "ZOKResult.h"

namespace ZOK {

namespace {

struct NamedCode {
    Result code;
    char const* name;
};

// A constant added to the header needs a row here; without one, rcToString gives only the generic
// text for its sign.
constexpr NamedCode kNamedCodes[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_ABORT, "E_ABORT"},
    {E_FAIL, "E_FAIL"},
    {E_PENDING, "E_PENDING"},
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
    {E_HANDLE, "E_HANDLE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_INVALIDARG, "E_INVALIDARG"},
};

} // namespace

char const* rcToString(int rc)
{
    for (auto const& named : kNamedCodes)
        if (named.code == rc)
            return named.name;
    return rc < 0 ? "FAILED(rc)" : "SUCCEEDED(rc)";
}

} // namespace ZOK
