// Inside the stand-in: libcurl, loaded on first use, and the one share that holds the
// process's cookies.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vex {

// The libcurl functions the stand-in calls.
#define VEX_CURL_FUNCTIONS(X)                                                                    \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt)               \
    X(curl_easy_perform) X(curl_easy_getinfo) X(curl_share_init) X(curl_share_setopt)            \
    X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get)  \
    X(curl_url_set) X(curl_free)

struct CurlApi {
#define VEX_CURL_MEMBER(name) decltype(&::name) name;
    VEX_CURL_FUNCTIONS(VEX_CURL_MEMBER)
#undef VEX_CURL_MEMBER
};

// libcurl, opened by name the first time a process needs it rather than linked: its TLS and
// directory libraries would otherwise be loaded and bound by every program that starts. When
// it cannot be opened, every function fails as if out of resources (no handle, an error code).
CurlApi const& libcurl();

// Initialises libcurl once per process.
void initCurl();

// Attaches the process-wide cookie share and turns the cookie engine on.
void useProcessCookies(CURL* curl);

// Host, path and scheme of an http or https URL; false for anything else.
bool splitUrl(char const* url, std::string& scheme, std::string& host, std::string& path);

} // namespace vex
