// The tracepoints' payload writers and text readers, all made from the one list in
// ZOKTracepointList.h, and the reader registry through which the logger node turns a
// received record into text. Writers are the emitters' (ZOKLoggerLib.h); readers and the
// registry serve the logger node and may be called from any thread.
#pragma once

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKLogText.h"
#include "ZOKTracepointList.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ZOK::Tracepoints {

// The payload text of one record; empty when any field cannot be read.
using ReadString = std::string (*)(BinaryReader&);

// Payload writers: true when every field found room in the writer (a record that cannot
// be written whole is dropped by the logger, never sent with a field missing).
#define ZOK_TP_DECLARE(stem, provider, event, level, emitter, fields)                                            \
    bool stem##_WriteBinary(BinaryWriter& writer ZOK_TP_EACH(PARAM, fields));                                  \
    std::string stem##_ReadString(BinaryReader& reader);
#define ZOK_TP_DECLARE_READER(stem, provider, event, fields) std::string stem##_ReadString(BinaryReader& reader);
ZOK_TRACEPOINT_LIST(ZOK_TP_DECLARE, ZOK_TP_DECLARE_READER)
#undef ZOK_TP_DECLARE
#undef ZOK_TP_DECLARE_READER

// Keys compared byte for byte; looked up by view, so a lookup allocates nothing.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
using ReaderMap = std::unordered_map<std::string, ReadString, KeyHash, std::equal_to<>>;

// "provider:event" to its reader, all 94 tracepoints; filled at load time, never changed.
extern ReaderMap const readStringMap_;

// The payload text of a record whose header is read, reader standing at the payload;
// empty for a key not in the registry (reader untouched) or a payload cut short.
std::string GetStringFromBinaryEvent(std::string const& provider, std::string const& event, BinaryReader& reader);
// The registry's reader of a key, null for a key not in it: for a caller that keeps it for
// the records that repeat the key.
ReadString FindReader(StringView provider, StringView event);

// The catalogue as data, for the registry and for whoever checks or measures it.
enum class FieldKind : uint8_t { Str, Bare, I32, U32, U64, Hidden64, F64, F32, Const };
struct Field {
    FieldKind kind;
    char const* name;
    int constant; // Const only
    // ", name = ", what precedes the value after another field; with the value for Const
    std::string_view label;
};
struct Tracepoint {
    char const* provider;
    char const* event;
    char const* stem;
    char const* emitter; // null for a reader-only tracepoint
    int level;           // 0 for a reader-only tracepoint
    std::span<Field const> fields;
    ReadString reader;
};
std::span<Tracepoint const> catalogue();

// Reads and prints fields in order; the text readers are this over their own fields.
std::string renderFields(BinaryReader& reader, std::span<Field const> fields);
// The same text at the end of out; false (out holding part of it) when a field cannot be read.
bool appendFields(BinaryReader& reader, std::span<Field const> fields, logtext::TextBuffer& out);
// The catalogue entry of the registry's reader of a key, null for a key not in the registry:
// the logger node's line takes the reader's text in place.
Tracepoint const* FindTracepoint(StringView provider, StringView event);

} // namespace ZOK::Tracepoints
