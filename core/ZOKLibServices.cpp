#include "ZOKLibServices.h"

#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKPaths.h"

#include <dlfcn.h>

namespace ZOK {

namespace {

#if defined(__APPLE__)
constexpr char const* librarySuffix = ".dylib";
#else
constexpr char const* librarySuffix = ".so";
#endif

struct VersionedName {
    char const* name;
    char const* files[3];
};

// Run-time names of the libraries the system loads, newest first.
constexpr VersionedName versionedNames[] = {
#if !defined(__APPLE__)
    {"ssl", {"libssl.so.3", "libssl.so.1.1", nullptr}},
    {"crypto", {"libcrypto.so.3", "libcrypto.so.1.1", nullptr}},
    {"z", {"libz.so.1", nullptr, nullptr}},
#else
    {"", {nullptr, nullptr, nullptr}},
#endif
};

} // namespace

std::vector<std::string> LibServices::FileNames(std::string const& name)
{
    std::vector<std::string> names{"lib" + name + librarySuffix};
    for (auto const& entry : versionedNames)
        if (!name.empty() && name == entry.name)
            for (char const* file : entry.files)
                if (file)
                    names.emplace_back(file);
    return names;
}

void* LibServices::Load(std::string const& name, std::string* path)
{
    if (name.empty())
        return dlopen(nullptr, RTLD_LAZY | RTLD_LOCAL);

    std::vector<std::string> const names = FileNames(name);
    for (StringView folder : Paths(getEnvAsString("PATH"))) {
        // A relative folder would make the library depend on the current directory.
        if (folder.Data()[0] != '/')
            continue;
        for (auto const& file : names) {
            std::string const candidate = folder.ToString() + "/" + file;
            if (fileExist(candidate.c_str())) {
                if (path)
                    *path = candidate;
                return dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
            }
        }
    }

    for (auto const& file : names) {
        if (void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
            if (path)
                *path = file;
            // The failed attempts before this one are no error of the caller's.
            dlerror();
            return handle;
        }
    }
    // Keep the error of the main name, the one a reader expects.
    std::string const first = names.front();
    if (path)
        *path = first;
    return dlopen(first.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

int LibServices::Close(void* handle)
{
    return handle ? dlclose(handle) : -1;
}

void* LibServices::GetSymbol(void* handle, char const* symbol)
{
    if (!handle || !symbol)
        return nullptr;
    return dlsym(handle, symbol);
}

std::string LibServices::GetLastError()
{
    char const* text = dlerror();
    return text ? text : "";
}

} // namespace ZOK
