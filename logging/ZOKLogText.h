// Escaping of the texts that go into log lines, shared by the text readers and the logger
// node's line writer. A log line stays one line: no text may carry a raw line end.
#pragma once

#include "ZOKJsonEscape.h"
#include "ZOKStringView.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace ZOK::logtext {

// A line or a payload text: on the stack up to 500 bytes.
using TextBuffer = fmt::basic_memory_buffer<char, 500>;

// A short text at the end: one copy, without the general append's loop.
template <class Buffer>
inline void appendText(Buffer& out, std::string_view text)
{
    std::size_t const at = out.size();
    out.resize(at + text.size());
    if (!text.empty())
        std::memcpy(out.data() + at, text.data(), text.size());
}

// An integer in decimal, as "{}" prints it, without reading a format.
template <class Buffer, class Int>
inline void appendInt(Buffer& out, Int value)
{
    fmt::format_int const text(value);
    appendText(out, std::string_view(text.data(), text.size()));
}

// Bytes below 0x20 and 0x7F become "\u00xx"; everything else, quotes included, stays.
template <class Buffer>
void appendControlsEscaped(Buffer& out, StringView text)
{
    char const* p = text.Data();
    unsigned long const n = text.Size();
    unsigned long run = 0;
    for (unsigned long i = 0; i < n; ++i) {
        unsigned char const c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c != 0x7F)
            continue;
        out.append(p + run, p + i);
        char const esc[6] = {'\\', 'u', '0', '0', JSON::details::lowerHexDigits[c >> 4],
                             JSON::details::lowerHexDigits[c & 0xF]};
        out.append(esc, esc + 6);
        run = i + 1;
    }
    out.append(p + run, p + n);
}

// The text as JSON::Escape gives it (hex digits in lower case).
template <class Buffer>
void appendJsonEscaped(Buffer& out, StringView text)
{
    JSON::details::escapeRuns(
        text.Data(), text.Size(), false, [&](char const* d, unsigned long k) { out.append(d, d + k); },
        JSON::details::lowerHexDigits);
}

} // namespace ZOK::logtext
