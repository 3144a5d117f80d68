/*
 * Turns tracepoint arguments into a binary payload and such a payload back into text, both
 * generated from one macro list so that the two sides share one field order. The list is expanded
 * into writers, into a field table and reader per tracepoint, and into one catalogue. From the
 * catalogue two maps are built at load time, "provider:event" to reader and reader to catalogue
 * entry, and the lookups only read them. The text itself comes from appendFields, which walks a
 * field table and takes the values from the reader in that order.
 */
#include "ZOKTracepoints.h"

#include "ZOKLogText.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cstring>
#include <type_traits>

namespace ZOK::Tracepoints {

namespace {

bool putText(BinaryWriter& writer, char const* text)
{
    return writer.WriteString(StringView(text)) == S_OK;
}

// Little-endian in place (the writer's own assumption).
template <class T>
bool putScalar(BinaryWriter& writer, T value)
{
    return writer.WriteBytes(reinterpret_cast<char const*>(&value), sizeof(T)) == S_OK;
}

using logtext::TextBuffer;

// As "{}" prints them, without reading the format at every number.
template <class T>
bool printNumber(BinaryReader& reader, TextBuffer& out, Result (BinaryReader::*read)(T&))
{
    T value{};
    if ((reader.*read)(value) != S_OK)
        return false;
    if constexpr (std::is_integral_v<T>) {
        logtext::appendInt(out, value);
    } else {
        // An F32 stays a float here, so fmt prints the shortest digits that identify it: 0.1f
        // gives 0.1, while widened to double it would give 0.10000000149011612.
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), value);
    }
    return true;
}

} // namespace

// Nothing read here names a field: the table alone says what comes next, so a wrong kind would
// misread all that follows. With the labels ", a = " and ", b = ", an I32 of 5 and a Str of x come
// out as a = 5, b = "x".
bool appendFields(BinaryReader& reader, std::span<Field const> fields, TextBuffer& out)
{
    bool first = true;
    for (Field const& field : fields) {
        // A hidden field leaves first as it is, so the next visible one still loses its leading
        // comma and blank. substr(2) needs a label of at least two characters.
        if (field.kind != FieldKind::Hidden64) {
            logtext::appendText(out, first ? field.label.substr(2) : field.label);
            first = false;
        }
        bool ok = true;
        switch (field.kind) {
        case FieldKind::Str:
        case FieldKind::Bare: {
            StringView text;
            ok = reader.ReadStringView(text) == S_OK;
            if (!ok)
                break;
            if (field.kind == FieldKind::Bare) {
                logtext::appendControlsEscaped(out, text);
            } else {
                out.push_back('"');
                logtext::appendJsonEscaped(out, text);
                out.push_back('"');
            }
            break;
        }
        case FieldKind::I32: ok = printNumber(reader, out, &BinaryReader::ReadInt32); break;
        case FieldKind::U32: ok = printNumber(reader, out, &BinaryReader::ReadUint32); break;
        case FieldKind::U64: ok = printNumber(reader, out, &BinaryReader::ReadUint64); break;
        case FieldKind::F64: ok = printNumber(reader, out, &BinaryReader::ReadDouble); break;
        case FieldKind::F32: ok = printNumber(reader, out, &BinaryReader::ReadFloat); break;
        // Prints nothing, but the value must still be consumed, or the next field would be read
        // from its bytes.
        case FieldKind::Hidden64: {
            uint64_t skipped = 0;
            ok = reader.ReadUint64(skipped) == S_OK;
            break;
        }
        case FieldKind::Const: break; // its label holds it
        }
        if (!ok)
            return false;
    }
    return true;
}

// Drops the partial text that appendFields leaves behind on failure. A table that prints nothing
// gives an empty string too, so an empty result alone does not prove an error.
std::string renderFields(BinaryReader& reader, std::span<Field const> fields)
{
    TextBuffer out;
    if (!appendFields(reader, fields, out))
        return std::string();
    return fmt::to_string(out);
}

#define ZOK_TP_WRITER(stem, provider, event, level, emitter, fields)                                             \
    bool stem##_WriteBinary(BinaryWriter& writer ZOK_TP_EACH(PARAM, fields))                                   \
    {                                                                                                          \
        return true ZOK_TP_EACH(PUT, fields);                                                                  \
    }
#define ZOK_TP_NO_WRITER(stem, provider, event, fields)
ZOK_TRACEPOINT_LIST(ZOK_TP_WRITER, ZOK_TP_NO_WRITER)
#undef ZOK_TP_WRITER
#undef ZOK_TP_NO_WRITER

#define ZOK_TP_READER(stem, provider, event, fields)                                                             \
    namespace {                                                                                                \
    constexpr Field stem##_fields[] = {ZOK_TP_EACH(FIELD, fields)};                                            \
    }                                                                                                          \
    std::string stem##_ReadString(BinaryReader& reader) { return renderFields(reader, stem##_fields); }
#define ZOK_TP_READER_OF(stem, provider, event, level, emitter, fields) ZOK_TP_READER(stem, provider, event, fields)
ZOK_TRACEPOINT_LIST(ZOK_TP_READER_OF, ZOK_TP_READER)
#undef ZOK_TP_READER_OF
#undef ZOK_TP_READER

namespace {

#define ZOK_TP_ENTRY(stem, provider, event, level, emitter, fields)                                              \
    {provider, event, #stem, #emitter, level, stem##_fields, stem##_ReadString},
#define ZOK_TP_READER_ENTRY(stem, provider, event, fields)                                                       \
    {provider, event, #stem, nullptr, 0, stem##_fields, stem##_ReadString},
// Constant-initialised, so it is ready before the maps below are filled from it.
constexpr Tracepoint kCatalogue[] = {ZOK_TRACEPOINT_LIST(ZOK_TP_ENTRY, ZOK_TP_READER_ENTRY)};
#undef ZOK_TP_ENTRY
#undef ZOK_TP_READER_ENTRY

ReaderMap buildRegistry()
{
    ReaderMap map;
    map.reserve(std::size(kCatalogue));
    // emplace keeps the first of two equal keys: a repeated provider:event would leave the later
    // reader out of the map.
    for (Tracepoint const& t : kCatalogue)
        map.emplace(std::string(t.provider) + ":" + t.event, t.reader);
    return map;
}

// Each entry has a reader of its own. Built with the registry, at load time: a logger that
// ends with the process still reads it.
std::unordered_map<ReadString, Tracepoint const*> const tracepointOfReader = [] {
    std::unordered_map<ReadString, Tracepoint const*> map;
    for (Tracepoint const& t : kCatalogue)
        map.emplace(t.reader, &t);
    return map;
}();

} // namespace

ReaderMap const readStringMap_ = buildRegistry();

std::span<Tracepoint const> catalogue()
{
    return kCatalogue;
}

ReadString FindReader(StringView provider, StringView event)
{
    // Keys are short: built on the stack, looked up by view.
    char key[256];
    std::size_t const n = provider.Size() + 1 + event.Size();
    // No terminator is stored, so a key of exactly 256 characters still fits; a longer one counts
    // as unknown.
    if (n > sizeof key)
        return nullptr;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (provider.Size())
        std::memcpy(key, provider.Data(), provider.Size());
    key[provider.Size()] = ':';
    if (event.Size())
        std::memcpy(key + provider.Size() + 1, event.Data(), event.Size());
    auto const found = readStringMap_.find(std::string_view(key, n));
    return found == readStringMap_.end() ? nullptr : found->second;
}

// Two lookups, key to reader and then reader to entry: the reader's address serves as the entry's
// identity.
Tracepoint const* FindTracepoint(StringView provider, StringView event)
{
    ReadString const read = FindReader(provider, event);
    if (!read)
        return nullptr;
    auto const found = tracepointOfReader.find(read);
    return found == tracepointOfReader.end() ? nullptr : found->second;
}

std::string GetStringFromBinaryEvent(std::string const& provider, std::string const& event, BinaryReader& reader)
{
    ReadString const read = FindReader(StringView(provider), StringView(event));
    return read ? read(reader) : std::string();
}

} // namespace ZOK::Tracepoints
