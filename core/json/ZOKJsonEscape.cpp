#include "ZOKJsonEscape.h"

#include "ZOKBinary.h"
#include "ZOKBinaryWriter.h"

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
    if (ok && ZOK::failed(writer.WriteBytes(p, n)))
        ok = false;
}

bool Escape(ZOK::StringView const& text, ZOK::BinaryWriter& out, bool valueMode)
{
    details::WriterSink sink{out};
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
    unsigned long n = 0;
    details::unescapeBytes(text.Data(), text.Size(), [&](char c) { out[n++] = c; });
    length = n;
}

void Unescape(ZOK::StringView const& text, VEXUnicodeString& out)
{
    out.Resize(text.Size());
    unsigned long n = 0;
    details::unescapeBytes(text.Data(), text.Size(),
                           [&](char c) { out.SetAt(n++, static_cast<unsigned char>(c)); });
    out.Resize(n);
}

} // namespace JSON
