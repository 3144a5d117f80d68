// Builder of one JSON object: compact text, keys in byte order, each key once.
// Each member is kept as its text, escaped once as it is added (raw values from
// a reader included), so that producing the text only copies. A command's worth
// of members fits inside the object itself: writing one needs no heap block.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKStringView.h"

#include <string>
#include <vector>

namespace ZOK {
class Binary;
class BinaryWriter;
class Message;
} // namespace ZOK

namespace JSON {

class JIStream;

class JOStream {
public:
    JOStream() noexcept : block_(inline_) {}
    JOStream(JIStream const& source);
    JOStream(JOStream const& other);
    JOStream(JOStream&& other) noexcept;
    JOStream& operator=(JOStream const& other);
    JOStream& operator=(JOStream&& other) noexcept;
    ~JOStream()
    {
        if (block_ != inline_)
            Release(block_);
    }

    // A null key is the empty key. Adding a present key replaces its value.
    void Add(char const* key, bool value);
    void Add(char const* key, unsigned char value);
    void Add(char const* key, signed char value);
    void Add(char const* key, unsigned short value);
    void Add(char const* key, short value);
    void Add(char const* key, int value);
    void Add(char const* key, unsigned int value);
    void Add(char const* key, long value);
    void Add(char const* key, unsigned long value);
    void Add(char const* key, long long value);
    void Add(char const* key, unsigned long long value);
    void Add(char const* key, double value);
    void Add(char const* key, float value);
    void Add(char const* key, char const* value);
    void Add(char const* key, ZOK::StringView const& value);
    void Add(char const* key, VEXUnicodeString const& value);
    void Add(char const* key, ZOK::Binary const& value);
    void Add(char const* key, JOStream const& value);
    void Add(char const* key, std::vector<bool> const& values);
    void Add(char const* key, std::vector<signed char> const& values);
    void Add(char const* key, std::vector<unsigned char> const& values);
    void Add(char const* key, std::vector<short> const& values);
    void Add(char const* key, std::vector<unsigned short> const& values);
    void Add(char const* key, std::vector<int> const& values);
    void Add(char const* key, std::vector<unsigned int> const& values);
    void Add(char const* key, std::vector<long> const& values);
    void Add(char const* key, std::vector<unsigned long> const& values);
    void Add(char const* key, std::vector<long long> const& values);
    void Add(char const* key, std::vector<unsigned long long> const& values);
    void Add(char const* key, std::vector<float> const& values);
    void Add(char const* key, std::vector<double> const& values);
    void Add(char const* key, std::vector<VEXUnicodeString> const& values);
    void Add(char const* key, std::vector<std::string> const& values);
    void Add(char const* key, std::vector<ZOK::StringView> const& values);
    void Add(char const* key, std::vector<ZOK::Binary> const& values);
    void Add(char const* key, std::vector<JOStream> const& values);

    void Add(VEXUnicodeString const& key, bool value);
    void Add(VEXUnicodeString const& key, unsigned char value);
    void Add(VEXUnicodeString const& key, signed char value);
    void Add(VEXUnicodeString const& key, unsigned short value);
    void Add(VEXUnicodeString const& key, short value);
    void Add(VEXUnicodeString const& key, int value);
    void Add(VEXUnicodeString const& key, unsigned int value);
    void Add(VEXUnicodeString const& key, long value);
    void Add(VEXUnicodeString const& key, unsigned long value);
    void Add(VEXUnicodeString const& key, long long value);
    void Add(VEXUnicodeString const& key, unsigned long long value);
    void Add(VEXUnicodeString const& key, double value);
    void Add(VEXUnicodeString const& key, float value);
    void Add(VEXUnicodeString const& key, char const* value);
    void Add(VEXUnicodeString const& key, VEXUnicodeString const& value);
    void Add(VEXUnicodeString const& key, ZOK::Binary const& value);
    void Add(VEXUnicodeString const& key, JOStream const& value);
    void Add(VEXUnicodeString const& key, std::vector<bool> const& values);
    void Add(VEXUnicodeString const& key, std::vector<signed char> const& values);
    void Add(VEXUnicodeString const& key, std::vector<unsigned char> const& values);
    void Add(VEXUnicodeString const& key, std::vector<short> const& values);
    void Add(VEXUnicodeString const& key, std::vector<unsigned short> const& values);
    void Add(VEXUnicodeString const& key, std::vector<int> const& values);
    void Add(VEXUnicodeString const& key, std::vector<unsigned int> const& values);
    void Add(VEXUnicodeString const& key, std::vector<long> const& values);
    void Add(VEXUnicodeString const& key, std::vector<unsigned long> const& values);
    void Add(VEXUnicodeString const& key, std::vector<long long> const& values);
    void Add(VEXUnicodeString const& key, std::vector<unsigned long long> const& values);
    void Add(VEXUnicodeString const& key, std::vector<float> const& values);
    void Add(VEXUnicodeString const& key, std::vector<double> const& values);
    void Add(VEXUnicodeString const& key, std::vector<VEXUnicodeString> const& values);
    void Add(VEXUnicodeString const& key, std::vector<std::string> const& values);
    void Add(VEXUnicodeString const& key, std::vector<ZOK::StringView> const& values);
    void Add(VEXUnicodeString const& key, std::vector<ZOK::Binary> const& values);
    void Add(VEXUnicodeString const& key, std::vector<JOStream> const& values);

    void AddNullValue(char const* key);
    void AddNullValue(VEXUnicodeString const& key);
    // Stored as given: the value must be complete JSON text.
    void AddRawString(VEXUnicodeString const& key, VEXUnicodeString const& value);
    void AddRawObject(ZOK::StringView const& key, ZOK::StringView const& value);

    void Delete(char const* key);
    void Delete(VEXUnicodeString const& key);

    bool Empty() const;
    unsigned long GetPropertiesCount() const;

    // Compact text into the writer; false when the writer could not grow.
    bool Fill(ZOK::BinaryWriter& writer) const;

    std::string ToString() const;
    VEXUnicodeString Stringify() const;
    ZOK::Message ToMessage() const;
    // New[] block with a NUL after the text; null when memory ran out.
    char* ToBuffer(unsigned long& length) const;
    VEXUnicodeString PrettyStringify(bool newline = false) const;
    std::string PrettyStringifyToStd(bool newline = false) const;

    // Replace the file through a synced temporary one; false on any failure.
    bool WriteFile(char const* path) const;
    bool WriteFile(VEXUnicodeString const& path) const;
    bool WritePrettyFile(char const* path) const;
    bool WritePrettyFile(VEXUnicodeString const& path) const;

    struct Impl;
    struct Member;

private:
    static constexpr unsigned long kInlineBytes = 960;

    // Drops one holder of a heap block; the last one frees it.
    static void Release(char* block) noexcept;

    // One block holds the member texts, growing up from its start, and the
    // members in key order, growing down from its end. A heap block is shared
    // by copies, counted just before its start, and never written while shared:
    // the first change takes a private copy. The inline buffer is never shared.
    char* block_;
    unsigned long capacity_ = kInlineBytes;
    unsigned long textEnd_ = 0;             // text bytes in use
    unsigned long count_ = 0;               // members, with repeated keys while unsorted
    unsigned long sortedCount_ = 0;         // leading members in order, each key once, while unsorted
    unsigned long long textTotal_ = 0;      // text bytes of the members
    unsigned long long wasted_ = 0;         // text bytes of replaced and deleted members
    bool unsorted_ = false;
    // Where a heap block keeps its count of holders, so one test serves both.
    unsigned long inlineHolders_ = 1;
    alignas(8) char inline_[kInlineBytes]; // left uninitialised until used
};

// Value text of one value; string forms are quoted, contents left unescaped.
ZOK::Binary valueToBinary(bool value);
ZOK::Binary valueToBinary(unsigned int value);
ZOK::Binary valueToBinary(int value);
ZOK::Binary valueToBinary(unsigned long value);
ZOK::Binary valueToBinary(long value);
ZOK::Binary valueToBinary(unsigned long long value);
ZOK::Binary valueToBinary(long long value);
ZOK::Binary valueToBinary(double value);
ZOK::Binary valueToBinary(char const* value);
ZOK::Binary valueToBinary(ZOK::StringView const& value);
ZOK::Binary valueToBinary(VEXUnicodeString const& value);
ZOK::Binary valueToBinary(std::string const& value);
ZOK::Binary valueToBinary(JOStream const& value);

} // namespace JSON
