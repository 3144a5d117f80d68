#include "ZOKQuoteReceived.h"

#include "ZOKLogText.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace ZOK {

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

// Where a JSON string held, escaped, inside another string ends: at its closing \" (the
// place of the backslash); npos when it does not. An escaped backslash pair, and the held
// string's own escaped quote, end nothing.
size_t heldStringEnd(std::string const& text, size_t from)
{
    bool escaped = false; // a backslash of the held string waits for its character
    for (size_t k = from; k + 1 < text.size();) {
        if (text[k] != '\\') {
            escaped = false;
            ++k;
            continue;
        }
        char const c = text[k + 1];
        if (c == '"' && !escaped)
            return k;
        escaped = c == '\\' && !escaped;
        k += 2;
    }
    return std::string::npos;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Outside JSON key pairs: a name that names a secret, its closing quote (escaped inside a
// string, where a JSON text may sit) and ':' or '=' (a query string, a form, a header),
// then its value: masked as "**". Appends text from i to out up to the next place to
// look at and returns that place.
size_t maskNamed(std::string const& text, size_t i, std::string& out)
{
    if (!isNameChar(text[i]) || (i > 0 && isNameChar(text[i - 1]))) {
        out += text[i];
        return i + 1;
    }
    size_t end = i;
    while (end < text.size() && isNameChar(text[end]))
        ++end;
    out.append(text, i, end - i);
    if (!isSecretKey(text.substr(i, end - i)))
        return end;
    size_t j = end;
    if (text.compare(j, 2, "\\\"") == 0)
        j += 2;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
        ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '='))
        return end;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t'))
        ++j;
    out.append(text, end, j - end);
    if (text.compare(j, 2, "\\\"") == 0) {
        size_t const close = heldStringEnd(text, j + 2);
        out += "\\\"**\\\"";
        return close == std::string::npos ? text.size() : close + 2;
    }
    if (j < text.size() && (text[j] == '{' || text[j] == '[')) {
        out += "**";
        return valueEnd(text, j);
    }
    size_t value = j;
    while (value < text.size() && !std::strchr(",}]&; \t\r\n\"\\", text[value]))
        ++value;
    if (value != j)
        out += "**";
    return value;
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
            i = maskNamed(text, i, out);
            continue;
        }
        size_t const end = stringEnd(text, i);
        size_t j = end;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j >= text.size() || text[j] != ':' || end - i < 2 || !isSecretKey(text.substr(i + 1, end - i - 2))) {
            // A key or a value: what it holds may name a secret of its own. Past the cut
            // nothing shows, whatever masking shortened before it.
            size_t const bodyEnd = end - i >= 2 && text[end - 1] == '"' ? end - 1 : end;
            std::string const body = text.substr(i + 1, std::min(bodyEnd - i - 1, kMaxQuoted + 1));
            out += '"';
            for (size_t k = 0; k < body.size() && out.size() <= kMaxQuoted;)
                k = maskNamed(body, k, out);
            out.append(text, bodyEnd, end - bodyEnd);
            i = end;
            continue;
        }
        out.append(text, i, end - i);
        ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        out += ":\"**\"";
        i = valueEnd(text, j);
    }
    bool const cut = out.size() > kMaxQuoted;
    if (cut)
        out.resize(kMaxQuoted);
    logtext::TextBuffer escaped;
    logtext::appendControlsEscaped(escaped, StringView(out.data(), out.size()));
    std::string quoted(escaped.data(), escaped.size());
    if (cut)
        quoted += "...";
    return quoted;
}


std::string maskEnvironments(StringView const& view)
{
    std::string const text = view.ToString();
    std::string out;
    out.reserve(text.size());
    auto skipSpace = [&](size_t j) {
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        return j;
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        size_t const end = stringEnd(text, i);
        out.append(text, i, end - i);
        size_t const colon = skipSpace(end);
        if (text.compare(i, end - i, "\"environment\"") != 0 || colon >= text.size() || text[colon] != ':') {
            i = end;
            continue;
        }
        size_t const open = skipSpace(colon + 1);
        if (open >= text.size() || text[open] != '{') {
            i = end;
            continue;
        }
        // Inside the object: each key kept, each value replaced.
        out.append(text, end, open + 1 - end);
        size_t j = open + 1;
        while (j < text.size()) {
            size_t const key = skipSpace(j);
            out.append(text, j, key - j);
            if (key >= text.size() || text[key] != '"') {
                j = key;
                break;
            }
            size_t const keyEnd = stringEnd(text, key);
            size_t const sep = skipSpace(keyEnd);
            if (sep >= text.size() || text[sep] != ':') {
                j = keyEnd;
                out.append(text, key, keyEnd - key);
                break;
            }
            size_t const value = skipSpace(sep + 1);
            out.append(text, key, value - key);
            out += "\"**\"";
            // A bare word's end takes the blanks after it: they are the text's, kept.
            size_t after = valueEnd(text, value);
            while (after > value && std::isspace(static_cast<unsigned char>(text[after - 1])))
                --after;
            j = skipSpace(after);
            out.append(text, after, j - after);
            if (j < text.size() && text[j] == ',') {
                out += ',';
                ++j;
                continue;
            }
            break;
        }
        i = j;
    }
    return out;
}

} // namespace ZOK
