/*
 * Connects the shared escaping and decoding loops to each kind of output: strings, a writer or the
 * caller's buffer. Escaping can lengthen a text and decoding cannot, so the decoders size their
 * output by the input while the escapers let theirs grow.
 */
#include "ZOKJsonEscape.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"

#include <cstring>

namespace JSON {

std::string Escape(ZOK::StringView const& text)
{
    std::string out;
    out.reserve(text.Size());
    details::escapeRuns(text.Data(), text.Size(), false,
                        [&](char const* p, unsigned long n) { out.append(p, n); });
    return out;
}

void Escape(ZOK::StringView const& text, VEXUnicodeString& out)
{
    details::escapeRuns(text.Data(), text.Size(), false,
                        [&](char const* p, unsigned long n) { out.Append(VEXUnicodeString(p, n)); });
}

void details::WriterSink::operator()(char const* p, unsigned long n)
{
    // Once a write fails, later runs are dropped, so no run follows a gap.
    if (ok && ZOK::failed(writer.WriteBytes(p, n)))
        ok = false;
}

bool Escape(ZOK::StringView const& text, ZOK::BinaryWriter& out, bool valueMode)
{
    details::WriterSink sink{out};
    // sink is passed as an lvalue, so the loop works on this very object and the ok read below is
    // the one it changed.
    details::escapeRuns(text.Data(), text.Size(), valueMode, sink);
    return sink.ok;
}

bool Escape(ZOK::Binary const& text, ZOK::BinaryWriter& out, bool valueMode)
{
    ZOK::BinarySlice whole(text);
    return Escape(ZOK::StringView(whole.GetData(), whole.GetSize()), out, valueMode);
}

std::string Unescape(ZOK::StringView const& text)
{
    std::string out;
    out.reserve(text.Size());
    details::unescapeBytes(text.Data(), text.Size(), [&](char c) { out.push_back(c); });
    return out;
}

void Unescape(ZOK::StringView const& text, char* out, unsigned long& length)
{
    // Runs without a backslash are copied whole; each complete escape goes through the one
    // decoder alone, and from an incomplete one on the decoder takes the rest.
    char const* const data = text.Data();
    unsigned long const n = text.Size();
    unsigned long i = 0, written = 0;
    auto put = [out, &written](char c) { out[written++] = c; };
    // Setting bit 0x20 folds upper case into lower: 'F' (0x46) becomes 'f' (0x66).
    auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    while (i < n) {
        void const* const slash = std::memchr(data + i, '\\', n - i);
        unsigned long const run = slash ? static_cast<unsigned long>(static_cast<char const*>(slash) - (data + i)) : n - i;
        if (run) {
            std::memcpy(out + written, data + i, run);
            written += run;
            i += run;
        }
        if (i == n)
            break;
        unsigned long escape = 0;
        if (i + 1 < n && data[i + 1] != 'u')
            escape = 2;
        else if (i + 6 <= n && hex(data[i + 2]) && hex(data[i + 3]) && hex(data[i + 4]) && hex(data[i + 5]))
            escape = 6;
        if (!escape) {
            details::unescapeBytes(data + i, n - i, put);
            break;
        }
        details::unescapeBytes(data + i, escape, put);
        i += escape;
    }
    length = written;
}

void Unescape(ZOK::StringView const& text, VEXUnicodeString& out)
{
    // Sized for the longest possible result before SetAt fills it by index, then cut to the n
    // bytes produced.
    out.Resize(text.Size());
    unsigned long n = 0;
    details::unescapeBytes(text.Data(), text.Size(),
                           [&](char c) { out.SetAt(n++, static_cast<unsigned char>(c)); });
    out.Resize(n);
}

} // namespace JSON
