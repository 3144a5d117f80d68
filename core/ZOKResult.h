// Result codes: signed 32-bit, HRESULT style; a code succeeds when it is not negative.
#pragma once

#include <cstdint>

namespace ZOK {

using Result = int32_t;

inline constexpr Result S_OK = 0;
inline constexpr Result S_FALSE = 1;
inline constexpr Result E_NOTIMPL = static_cast<Result>(0x80004001u);
inline constexpr Result E_NOINTERFACE = static_cast<Result>(0x80004002u);
inline constexpr Result E_POINTER = static_cast<Result>(0x80004003u);
inline constexpr Result E_ABORT = static_cast<Result>(0x80004004u);
inline constexpr Result E_FAIL = static_cast<Result>(0x80004005u);
inline constexpr Result E_PENDING = static_cast<Result>(0x8000000Au);
inline constexpr Result E_UNEXPECTED = static_cast<Result>(0x8000FFFFu);
inline constexpr Result E_ACCESSDENIED = static_cast<Result>(0x80070005u);
inline constexpr Result E_HANDLE = static_cast<Result>(0x80070006u);
inline constexpr Result E_OUTOFMEMORY = static_cast<Result>(0x8007000Eu);
inline constexpr Result E_INVALIDARG = static_cast<Result>(0x80070057u);

constexpr bool succeeded(Result rc) { return rc >= 0; }
constexpr bool failed(Result rc) { return rc < 0; }

// Constant name of a code: the table's name, else "FAILED(rc)" or "SUCCEEDED(rc)".
char const* rcToString(int rc);

} // namespace ZOK
