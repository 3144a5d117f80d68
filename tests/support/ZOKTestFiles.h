// Scoped test fixtures: a temporary folder and a changed environment variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ZOK::test {

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::string const& Path() const { return path_; }
    // Path() + "/" + relative.
    std::string operator/(std::string const& relative) const { return path_ + "/" + relative; }
    // Writes a file (folders created as needed) and returns its path.
    std::string Write(std::string const& relative, std::string const& content) const;

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) a variable and restores it. For variables read
// on every use only; one read once per process needs runChild.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> const& value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The whole content of a file (one of /proc too); empty when it can't be read.
std::string readAll(std::string const& path);
// text's lines, without their line ends.
std::vector<std::string> linesOf(std::string const& text);

} // namespace ZOK::test
