#include "ZOKHypervisorErrors.h"

#include "ZOKClock.h"
#include "ZOKJOStream.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace ZOK {

void HypervisorErrors::Add(std::string text)
{
    ++count_;
    unsigned sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    errors_.push_back({std::move(text), sec, usec, count_});
    while (errors_.size() > kMaxErrors)
        errors_.pop_front();
}

void HypervisorErrors::Serialize(JSON::JOStream& out, uint64_t& last) const
{
    std::vector<JSON::JOStream> list;
    for (Error const& error : errors_) {
        if (error.number <= last)
            continue;
        JSON::JOStream entry;
        entry.Add("message", StringView(error.message));
        entry.Add("sec", error.sec);
        entry.Add("usec", error.usec);
        list.push_back(std::move(entry));
    }
    out.Add("errors", list);
    out.Add("newErrors", static_cast<int>(count_ - std::min(last, count_)));
    last = count_;
}

void HypervisorErrors::Clear()
{
    errors_.clear();
    count_ = 0;
}

namespace {

// Key names (lower case) whose values never reach a published text.
constexpr std::array<char const*, 7> kSecretWords{"password", "secret", "ticket", "token",
                                                  "cookie", "credentials", "passwd"};

bool isSecretKey(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (key == "key")
        return true;
    for (char const* word : kSecretWords)
        if (key.find(word) != std::string::npos)
            return true;
    return false;
}

// End of the JSON string whose opening quote is at begin: the index after its closing
// quote, or the text's size when it is not closed.
size_t stringEnd(std::string const& text, size_t begin)
{
    for (size_t i = begin + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// End of the value that starts at begin: a string, or a nested object or array
// (brackets counted outside strings), or a bare word up to the next ',', '}' or ']'.
size_t valueEnd(std::string const& text, size_t begin)
{
    if (begin >= text.size())
        return begin;
    if (text[begin] == '"')
        return stringEnd(text, begin);
    if (text[begin] == '{' || text[begin] == '[') {
        int depth = 0;
        for (size_t i = begin; i < text.size(); ++i) {
            char c = text[i];
            if (c == '"') {
                i = stringEnd(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return text.size();
    }
    size_t i = begin;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    return i;
}

} // namespace

std::string quoteReceived(StringView const& view)
{
    std::string const text = view.ToString();
    std::string out;
    out.reserve(std::min(text.size(), kMaxQuoted) + 8);
    // Masked before the cut, so that a secret cut in two never shows its first half.
    for (size_t i = 0; i < text.size() && out.size() <= kMaxQuoted;) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t const end = stringEnd(text, i);
        out.append(text, i, end - i);
        size_t j = end;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j >= text.size() || text[j] != ':' || end - i < 2 || !isSecretKey(text.substr(i + 1, end - i - 2))) {
            i = end;
            continue;
        }
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        out += ":\"**\"";
        i = valueEnd(text, j);
    }
    if (out.size() > kMaxQuoted) {
        out.resize(kMaxQuoted);
        out += "...";
    }
    return out;
}

} // namespace ZOK
