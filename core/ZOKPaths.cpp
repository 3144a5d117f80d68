/*
 * Walks a delimited list by scanning from the end of one item to the start of the next, with
 * endPosition as the position that finished iterators share, so that comparing positions ends a
 * loop.
 */
#include "ZOKPaths.h"

#include "ZOKFiles.h"
#include "ZOKMessage.h"

#include <algorithm>

namespace ZOK {

Paths::Iterator::Iterator(StringView list, uint64_t position, char separator)
    : list_(list), position_(position), separator_(separator)
{
    if (position_ != endPosition)
        Seek(position_);
}

void Paths::Iterator::Seek(uint64_t from)
{
    std::string_view const all = list_.ToStd();
    auto const start = all.find_first_not_of(separator_, from);
    if (start == std::string_view::npos) {
        position_ = endPosition;
        current_ = StringView();
        return;
    }
    auto stop = all.find(separator_, start);
    if (stop == std::string_view::npos)
        stop = all.size();
    position_ = start;
    current_ = list_.Sub(start, stop - start);
}

Paths::Iterator& Paths::Iterator::operator++()
{
    // Continues right behind the item: in ":/a::/b" the first stop is 1 with "/a", the next search
    // starts at 3 and settles on 5.
    if (position_ != endPosition)
        Seek(position_ + current_.Size());
    return *this;
}

Paths::Paths(VEXUnicodeString const& list, char separator) : list_(toStd(list)), separator_(separator) {}

Paths::Paths(std::string const& list, char separator) : list_(list), separator_(separator) {}

std::string Paths::SearchFile(std::string const& directories, std::string const& file)
{
    // The temporary Paths lives until the loop ends, so the views into its list stay valid.
    for (StringView item : Paths(directories)) {
        std::string candidate = item.ToString() + "/" + file;
        std::replace(candidate.begin(), candidate.end(), '\\', '/');
        if (fileExist(candidate.c_str()))
            return candidate;
    }
    return {};
}

} // namespace ZOK
