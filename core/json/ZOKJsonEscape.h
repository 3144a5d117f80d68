// Escaping of JSON keys and string values on output, and decoding of escapes on input.
// Texts are kept unescaped in memory; these routines run only when text is produced or read.
#pragma once

#include "ZOKStringView.h"
#include "VEXUnicodeString.h"

#include <array>
#include <string>

namespace ZOK {
class Binary;
class BinaryWriter;
} // namespace ZOK

namespace JSON {

namespace details {

// 1 for the bytes that must be written as an escape.
inline constexpr std::array<unsigned char, 256> escapeClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}();

// A sink that appends to a writer and remembers whether every byte found room.
struct WriterSink {
    ZOK::BinaryWriter& writer;
    bool ok = true;
    void operator()(char const* p, unsigned long n);
    void Put(char c) { (*this)(&c, 1); }
};

inline constexpr char upperHexDigits[] = "0123456789ABCDEF";
inline constexpr char lowerHexDigits[] = "0123456789abcdef";

// Hands the escaped text to sink(char const*, unsigned long) in runs. In value mode only a
// text that begins with a double quote is escaped, and then only between its first and last byte.
// hex spells the digits of "\u" escapes (log lines write them in lower case).
template <class Sink>
void escapeRuns(char const* data, unsigned long n, bool valueMode, Sink&& sink, char const* hex = upperHexDigits)
{
    if (n == 0)
        return;
    unsigned long k = 0;
    if (valueMode) {
        if (data[0] != '"' || n < 2) {
            sink(data, n);
            return;
        }
        k = 1;
    }
    unsigned long const end = n - k;
    unsigned long run = 0;
    for (unsigned long i = k; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (!escapeClass[c])
            continue;
        if (i > run)
            sink(data + run, i - run);
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        unsigned long len = 2;
        switch (c) {
        case 0x08: esc[1] = 'b'; break;
        case 0x09: esc[1] = 't'; break;
        case 0x0A: esc[1] = 'n'; break;
        case 0x0C: esc[1] = 'f'; break;
        case 0x0D: esc[1] = 'r'; break;
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        default:
            esc[1] = 'u';
            esc[2] = '0';
            esc[3] = '0';
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 0xF];
            len = 6;
        }
        sink(esc, len);
        run = i + 1;
    }
    if (n > run)
        sink(data + run, n - run);
}

// Decodes escapes, handing each produced byte to put(char). Never produces more bytes than it
// reads; a truncated or malformed escape at the end is dropped without reading past the text.
template <class Put>
void unescapeBytes(char const* data, unsigned long n, Put&& put)
{
    unsigned long i = 0;
    while (i < n) {
        char c = data[i++];
        if (c != '\\') {
            put(c);
            continue;
        }
        if (i == n)
            break;
        char e = data[i++];
        switch (e) {
        case 'b': put('\x08'); break;
        case 'f': put('\x0C'); break;
        case 'n': put('\x0A'); break;
        case 'r': put('\x0D'); break;
        case 't': put('\x09'); break;
        case 'u': {
            unsigned int cp = 0;
            unsigned long j = 0;
            for (; j < 4 && i + j < n; ++j) {
                char h = data[i + j];
                unsigned int v;
                if (h >= '0' && h <= '9')
                    v = unsigned(h - '0');
                else if (h >= 'a' && h <= 'f')
                    v = unsigned(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F')
                    v = unsigned(h - 'A' + 10);
                else
                    break;
                cp = (cp << 4) | v;
            }
            if (j < 4) {
                // Not a full escape: keep the letter, as for any other escaped byte.
                put('u');
                break;
            }
            i += 4;
            if (cp < 0x80) {
                put(static_cast<char>(cp));
            } else if (cp < 0x800) {
                put(static_cast<char>(0xC0 | (cp >> 6)));
                put(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                put(static_cast<char>(0xE0 | (cp >> 12)));
                put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                put(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            break;
        }
        default: put(e);
        }
    }
}

} // namespace details

// Key mode: every byte examined.
std::string Escape(ZOK::StringView const& text);
void Escape(ZOK::StringView const& text, VEXUnicodeString& out);
// valueMode false is key mode. False when the writer could not grow; the text is then incomplete.
bool Escape(ZOK::StringView const& text, ZOK::BinaryWriter& out, bool valueMode);
bool Escape(ZOK::Binary const& text, ZOK::BinaryWriter& out, bool valueMode);

std::string Unescape(ZOK::StringView const& text);
// out must hold at least text.Size() bytes; length receives the count written.
void Unescape(ZOK::StringView const& text, char* out, unsigned long& length);
void Unescape(ZOK::StringView const& text, VEXUnicodeString& out);

} // namespace JSON
