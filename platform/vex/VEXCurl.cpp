/*
 * Opens libcurl with dlopen and fills a table of its functions, or returns a table of failing
 * stubs when the library or any one symbol is absent, so callers never meet a null entry.
 */
#include "VEXCurl.h"

#include <dlfcn.h>
#include <type_traits>

namespace vex {

namespace {

template <class R>
R failure()
{
    if constexpr (std::is_void_v<R>)
        return;
    else if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return static_cast<R>(CURLE_FAILED_INIT);
}

template <class F>
struct Stub;
template <class R, class... A>
struct Stub<R (*)(A...)> {
    static R Call(A...) { return failure<R>(); }
};
// Matches the variadic functions, such as curl_easy_setopt, whose type ends in an ellipsis.
template <class R, class... A>
struct Stub<R (*)(A..., ...)> {
    static R Call(A..., ...) { return failure<R>(); }
};

CurlApi load()
{
    CurlApi stubs{};
#define VEX_CURL_STUB(name) stubs.name = &Stub<decltype(&::name)>::Call;
    VEX_CURL_FUNCTIONS(VEX_CURL_STUB)
#undef VEX_CURL_STUB
    void* handle = nullptr;
    for (char const* file : {"libcurl.so.4", "libcurl.so"})
        if ((handle = dlopen(file, RTLD_NOW | RTLD_LOCAL)))
            break;
    if (!handle)
        return stubs;
    CurlApi api{};
    bool complete = true;
#define VEX_CURL_LOOKUP(name)                                                        \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));            \
    complete = complete && api.name;
    VEX_CURL_FUNCTIONS(VEX_CURL_LOOKUP)
#undef VEX_CURL_LOOKUP
    // Kept open for the process: the cookie share outlives every client.
    return complete ? api : stubs;
}

} // namespace

CurlApi const& libcurl()
{
    // Initialised once even when threads race to the first call; the outcome, stubs included, then
    // holds for the process.
    static CurlApi const api = load();
    return api;
}

} // namespace vex
