// A list of folders held as one separator-delimited string.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKStringView.h"

#include <cstdint>
#include <string>

namespace ZOK {

class Paths {
public:
    // Walks the non-empty items in order: empty items (leading, trailing or
    // doubled separators) are skipped. Views point into the list.
    class Iterator {
    public:
        static constexpr uint64_t endPosition = ~uint64_t(0);

        Iterator(StringView list, uint64_t position, char separator);

        Iterator& operator++();
        StringView operator*() const { return current_; }
        bool operator==(Iterator const& other) const { return position_ == other.position_; }
        bool operator!=(Iterator const& other) const { return position_ != other.position_; }

    private:
        // Settles on the first non-empty item at or after from.
        void Seek(uint64_t from);

        StringView current_;
        StringView list_;
        uint64_t position_;
        char separator_;
    };

    explicit Paths(VEXUnicodeString const& list, char separator = ':');
    explicit Paths(std::string const& list, char separator = ':');

    Iterator begin() const { return {StringView(list_), 0, separator_}; }
    Iterator end() const { return {StringView(list_), Iterator::endPosition, separator_}; }

    // First existing item + "/" + file along a ":"-separated list, backslashes
    // turned into "/"; empty when none exists.
    static std::string SearchFile(std::string const& directories, std::string const& file);

private:
    std::string list_;
    char separator_;
};

} // namespace ZOK
