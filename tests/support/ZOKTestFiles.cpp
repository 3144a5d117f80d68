/*
 * Gives tests temporary folders and environment variables that are put back when their scope ends,
 * plus small helpers to read and split text. The destructors do the restoring, so objects that
 * change the same variable must end in the reverse order of their creation.
 */
#include "ZOKTestFiles.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ZOK::test {

TempFolder::TempFolder()
{
    // mkdtemp replaces the X's in place, so this must be a writable array. On failure path_ stays
    // empty and the destructor removes nothing.
    char name[] = "/tmp/brannock-testXXXXXX";
    if (char const* made = mkdtemp(name))
        path_ = made;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string readAll(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempFolder::Write(std::string const& relative, std::string const& content) const
{
    std::string const full = *this / relative;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ignored);
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> const& value) : name_(std::move(name))
{
    // Copied at once, since the setenv below may invalidate the pointer from getenv.
    if (char const* old = std::getenv(name_.c_str()))
        old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::vector<std::string> linesOf(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace ZOK::test
