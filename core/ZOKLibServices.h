// Loading shared libraries by short name.
#pragma once

#include <string>
#include <vector>

namespace ZOK {

class LibServices {
public:
    // An empty name gives the running program. Otherwise the file names of
    // FileNames(name) are looked for in each absolute PATH folder in turn;
    // when none holds one, they are loaded by bare name through the system's
    // own search, the first that loads winning. path (when given) receives the
    // path or bare name tried. Local symbols, lazy binding; null on failure.
    static void* Load(std::string const& name, std::string* path = nullptr);
    static int Close(void* handle);
    static void* GetSymbol(void* handle, char const* symbol);
    // Text of the last dynamic-loading error of this thread; empty when none.
    static std::string GetLastError();

    // "lib" + name + the platform's suffix, then the versioned names under
    // which a system may ship the library without its development link
    // (libssl.so.3 where libssl.so is missing).
    static std::vector<std::string> FileNames(std::string const& name);
};

} // namespace ZOK
