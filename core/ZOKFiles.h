// Whole-file reading and writing.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKStringView.h"

#include <string>

namespace ZOK {

class Binary;

// Status bits as the system sets them: 0x4000 is shared by directories, block
// devices and sockets, 0x8000 by regular files and sockets.
bool dirExist(char const* path);
bool fileExist(char const* path);

// The file as UTF-8 text: kept as it is when it passes a lenient UTF-8 check,
// otherwise taken whole as Latin-1 and converted. False when it cannot be read.
bool readFile(char const* path, VEXUnicodeString& text);
// As above into a new[] NUL-terminated array (null and 0 for an empty file).
bool readFile(char const* path, char*& data, unsigned long& length);
// The raw bytes; data is left untouched when the file cannot be read.
bool readFile(char const* path, Binary& data);
// The raw bytes into a string; false when the file cannot be read.
bool readFileBytes(char const* path, std::string& bytes);

// Create or truncate, or append; false when the file cannot be opened or any
// write to it fails.
bool writeFile(char const* path, VEXUnicodeString const& text);
bool writeFile(char const* path, Binary const& data);
bool appendToFile(char const* path, VEXUnicodeString const& text);
bool appendToFile(char const* path, Binary const& data);

// For files that matter (settings, store files, recordings, secrets): the data
// goes to a new file in the same folder, which is flushed, synced and renamed
// over the old one, so readers see the old or the new content and never a part.
// A secret file is created with mode 0600; otherwise a replaced file keeps its
// mode. On failure the old file is untouched, error (when given) says what
// failed, and false is returned.
enum class FileAccess { Normal, Secret };
bool writeFileSafely(char const* path, StringView data, FileAccess access = FileAccess::Normal,
                     std::string* error = nullptr);
bool writeFileSafely(char const* path, Binary const& data, FileAccess access = FileAccess::Normal,
                     std::string* error = nullptr);
bool writeFileSafely(char const* path, VEXUnicodeString const& text, FileAccess access = FileAccess::Normal,
                     std::string* error = nullptr);

} // namespace ZOK
