// Inside the stand-in: the one libcurl share that holds the process's cookies.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vex {

// Initialises libcurl once per process.
void initCurl();

// Attaches the process-wide cookie share and turns the cookie engine on.
void useProcessCookies(CURL* curl);

// Host, path and scheme of an http or https URL; false for anything else.
bool splitUrl(char const* url, std::string& scheme, std::string& host, std::string& path);

} // namespace vex
