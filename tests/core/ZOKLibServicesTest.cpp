/*
 * Loads shared libraries by short name and checks which file was picked, that symbols resolve, and
 * what error text remains. A short name such as z turns into one or more file names, which are
 * tried in the absolute folders of PATH before the system's own search is asked. Load also writes
 * the path or bare name it used to its second argument, and that is how the tests tell the two
 * searches apart. Temporary folders with links or copies stand in for differently equipped
 * machines, and a child process with its own mounts covers the case where the system folder itself
 * must look different.
 */
#include "ZOKLibServices.h"

#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ZOK::test::ScopedEnv;
using ZOK::test::TempFolder;

// The folder of a library that the system resolves by name.
std::string systemLibraryFolder(char const* file)
{
    for (char const* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib",
                               "/lib/x86_64-linux-gnu", "/lib"})
        if (fs::exists(std::string(folder) + "/" + file))
            return folder;
    // Empty means the library is in none of these folders, and the tests then skip themselves.
    return {};
}

TEST(LibServices, LoadsZlibByShortName)
{
    std::string path;
    void* handle = ZOK::LibServices::Load("z", &path);
    ASSERT_NE(handle, nullptr) << ZOK::LibServices::GetLastError();
    // A bare name means the system's search found the library; a name with a folder means it was
    // found along PATH.
    EXPECT_TRUE(path == "libz.so" || path == "libz.so.1" || path.find("/libz.so") != std::string::npos) << path;
    using Version = char const* (*)();
    auto version = reinterpret_cast<Version>(ZOK::LibServices::GetSymbol(handle, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version()[0], '1');
    EXPECT_EQ(ZOK::LibServices::GetSymbol(handle, "noSuchSymbolAnywhere"), nullptr);
    EXPECT_NE(ZOK::LibServices::GetLastError(), "");
    EXPECT_EQ(ZOK::LibServices::GetLastError(), "") << "read once, then cleared";
    EXPECT_EQ(ZOK::LibServices::Close(handle), 0);
}

TEST(LibServices, FindsTheTlsLibraries)
{
    for (char const* name : {"ssl", "crypto"}) {
        std::string path;
        void* handle = ZOK::LibServices::Load(name, &path);
        ASSERT_NE(handle, nullptr) << name << ": " << ZOK::LibServices::GetLastError();
        // Loading may first fail on the unversioned name and succeed on the next one; the message
        // of the failed try must not outlive the success.
        EXPECT_EQ(ZOK::LibServices::GetLastError(), "") << "no stale error after a fallback";
        ZOK::LibServices::Close(handle);
    }
    auto const names = ZOK::LibServices::FileNames("ssl");
    ASSERT_GE(names.size(), 2u);
    // The unversioned name comes first, so a development link is preferred where one exists. A
    // library with no known versions gets that one name only.
    EXPECT_EQ(names[0], "libssl.so");
    EXPECT_EQ(names[1], "libssl.so.3");
    EXPECT_EQ(ZOK::LibServices::FileNames("crypto")[1], "libcrypto.so.3");
    EXPECT_EQ(ZOK::LibServices::FileNames("ZOKEvents"), std::vector<std::string>{"libZOKEvents.so"});
}

// A folder holding only the versioned name stands for a machine without the
// development links.
TEST(LibServices, VersionedNameAlongPath)
{
    std::string const system = systemLibraryFolder("libcrypto.so.3");
    if (system.empty())
        GTEST_SKIP() << "no libcrypto.so.3";
    TempFolder folder;
    fs::create_symlink(system + "/libcrypto.so.3", folder.Path() + "/libcrypto.so.3");
    ScopedEnv scoped("PATH", folder.Path());
    std::string path;
    void* handle = ZOK::LibServices::Load("crypto", &path);
    ASSERT_NE(handle, nullptr) << ZOK::LibServices::GetLastError();
    // The system may well have an unversioned libcrypto.so of its own. Getting this path shows
    // that every file name is tried along PATH before the system's search.
    EXPECT_EQ(path, folder.Path() + "/libcrypto.so.3");
    // This function exists from OpenSSL 3 on, so finding it confirms the major version as well.
    EXPECT_NE(ZOK::LibServices::GetSymbol(handle, "OPENSSL_version_major"), nullptr);
    ZOK::LibServices::Close(handle);
}

// In a private mount namespace the system's library folder is replaced by one
// holding only the two versioned files, as on a system without the
// development links. A fresh process: these libraries stay loaded once loaded.
int bareSystemChild()
{
    char const* bare = std::getenv("ZOKT_BARE");
    char const* system = std::getenv("ZOKT_SYSTEM");
    // The order matters: the process first gets its own mount namespace, then marks all mounts
    // private, and only then covers the library folder. Without the middle step the last mount
    // could spread to the rest of the system.
    if (!bare || !system || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(bare, system, nullptr, MS_BIND, nullptr) != 0) {
        // Ends normally with a marker, so the parent can tell missing permission from a crash.
        std::printf("skip=1\n");
        return 0;
    }
    for (char const* name : {"ssl", "crypto"}) {
        std::string path;
        void* handle = ZOK::LibServices::Load(name, &path);
        std::printf("%s=%s %s\n", name, handle ? "loaded" : "failed", path.c_str());
    }
    return 0;
}
ZOK::test::ChildRole const bareSystemRole("lib-bare-system", bareSystemChild);

TEST(LibServices, FallsBackToVersionedNames)
{
    std::string const system = systemLibraryFolder("libssl.so.3");
    // Both libraries must share one folder, because the child covers only one.
    if (system.empty() || systemLibraryFolder("libcrypto.so.3") != system)
        GTEST_SKIP() << "no OpenSSL 3 libraries";
    TempFolder bare;
    // These are copies because a link into the system folder would lead back to the covered path
    // once the child has mounted this folder over it.
    for (char const* file : {"libssl.so.3", "libcrypto.so.3"})
        fs::copy_file(system + "/" + file, bare / file);
    // The empty PATH leaves only the system's search, so the names reported back are bare.
    auto const child = ZOK::test::runChild(
        "lib-bare-system", {{"ZOKT_BARE", bare.Path()}, {"ZOKT_SYSTEM", system}, {"PATH", ""}});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    if (values.count("skip"))
        GTEST_SKIP() << "no permission for a mount namespace";
    EXPECT_EQ(values["ssl"], "loaded libssl.so.3");
    EXPECT_EQ(values["crypto"], "loaded libcrypto.so.3");
}

TEST(LibServices, PathSearch)
{
    std::string const system = systemLibraryFolder("libz.so.1");
    if (system.empty())
        GTEST_SKIP() << "no libz.so.1";
    TempFolder folder;
    fs::create_symlink(system + "/libz.so.1", folder.Path() + "/libz.so");

    {
        // The extra colons make empty entries, which must be passed over without ending the search
        // before the real folder.
        ScopedEnv scoped("PATH", "::" + folder.Path() + ":");
        std::string path;
        void* handle = ZOK::LibServices::Load("z", &path);
        EXPECT_EQ(path, folder.Path() + "/libz.so");
        ASSERT_NE(handle, nullptr);
        ZOK::LibServices::Close(handle);
    }

    // The same folder named relatively is skipped: the system's search applies.
    std::string const cwd = fs::current_path();
    fs::current_path(folder.Path());
    {
        // None of these entries is absolute, although "." is the folder that holds the link. A
        // bare name in the result shows they were not used.
        ScopedEnv scoped("PATH", ".:..:" + fs::path(folder.Path()).filename().string());
        std::string path;
        void* handle = ZOK::LibServices::Load("z", &path);
        EXPECT_TRUE(path == "libz.so" || path == "libz.so.1") << path;
        if (handle)
            ZOK::LibServices::Close(handle);
    }
    fs::current_path(cwd);

    {
        ScopedEnv scoped("PATH", "");
        std::string path = "kept?";
        EXPECT_EQ(ZOK::LibServices::Load("noSuchLibraryAnywhere", &path), nullptr);
        // A failed load still replaces the path, here with the only name it had to try, and the
        // error text mentions that name.
        EXPECT_EQ(path, "libnoSuchLibraryAnywhere.so");
        EXPECT_NE(ZOK::LibServices::GetLastError().find("libnoSuchLibraryAnywhere.so"), std::string::npos);
    }
}

TEST(LibServices, EmptyNameIsTheProgram)
{
    std::string path = "untouched";
    // An empty name gives a handle on the running program. Looking up a symbol through it also
    // covers the libraries loaded with the program, which is how malloc is found. No file is
    // searched for, so the path stays as it was.
    void* self = ZOK::LibServices::Load("", &path);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(path, "untouched");
    EXPECT_NE(ZOK::LibServices::GetSymbol(self, "malloc"), nullptr);
    ZOK::LibServices::Close(self);
    EXPECT_EQ(ZOK::LibServices::GetLastError(), "");
}

} // namespace
