// Parsed form of one JSON object: each top-level key once with the raw text of its value, as
// views into text blocks that the object shares; walks go in key order. Every typed read
// converts again. The members of nested objects are kept by the parse that read them, so that
// reading a nested object does not parse it again.
#pragma once

#include "ZOKStringView.h"
#include "VEXUnicodeString.h"

#include <vector>

namespace ZOK {
class Binary;
} // namespace ZOK

namespace JSON {

class JOStream;
class JVisitor;

class JIStream {
public:
    struct Impl;

    JIStream();
    JIStream(JIStream const& other);
    JIStream(JIStream&& other) noexcept;
    // Parses the writer's compact text, repeated keys allowed, and keeps its block.
    explicit JIStream(JOStream const& source);
    JIStream& operator=(JIStream const& other);
    JIStream& operator=(JIStream&& other) noexcept;
    ~JIStream();

    // Filling: each empties the object first, and leaves it empty when the text does not parse.
    // allowDuplicates false makes a repeated key fail the parse; otherwise the last value wins.
    bool Parse(VEXUnicodeString const& text, bool allowDuplicates = true);
    bool Parse(ZOK::StringView const& text, bool allowDuplicates = true);
    bool Parse(char const* text, bool allowDuplicates = true);
    // The caller's bytes are used in place and must outlive the object and its copies.
    bool ParseView(ZOK::StringView const& text, bool allowDuplicates = true);
    // The whole file. A file that cannot be read returns false and leaves the object as it was.
    bool ParseFile(char const* path, bool allowDuplicates = true);
    // The JSON form of a small XML document (elements and text only), repeated keys allowed.
    // A document that does not convert returns false and leaves the object as it was.
    bool ParseXML(ZOK::StringView const& xml);
    bool ParseXML(VEXUnicodeString const& xml);
    // An array of objects; an empty list for anything else.
    static std::vector<JIStream> ParseJSONArray(ZOK::StringView const& text);

    bool Empty() const;
    unsigned long long GetPropertiesCount() const;

    // Keys are UTF-8, as a view or NUL-terminated (a null pointer is the empty key); the view of
    // a literal is made where it is written, its length known as the code compiles. A missing
    // key never fails.
    bool Exist(ZOK::StringView key) const;
    bool Exist(VEXUnicodeString const& key) const;
    void Delete(ZOK::StringView key);
    void Delete(VEXUnicodeString const& key);
    bool IsNullValue(ZOK::StringView key) const;
    bool IsNullValue(VEXUnicodeString const& key) const;
    // The stored value text: a string keeps its quotes, with its escapes decoded.
    ZOK::StringView ReadRawObject(ZOK::StringView key) const;
    ZOK::StringView ReadRawObject(VEXUnicodeString const& key) const;
    VEXUnicodeString ReadRawString(ZOK::StringView key) const;
    VEXUnicodeString ReadRawString(VEXUnicodeString const& key) const;

    bool ReadBoolean(ZOK::StringView key) const;
    bool ReadBoolean(VEXUnicodeString const& key) const;
    int ReadInteger(ZOK::StringView key) const;
    int ReadInteger(VEXUnicodeString const& key) const;
    int ReadInt32(ZOK::StringView key) const;
    int ReadInt32(VEXUnicodeString const& key) const;
    unsigned int ReadUnsigned(ZOK::StringView key) const;
    unsigned int ReadUnsigned(VEXUnicodeString const& key) const;
    unsigned int ReadUint32(ZOK::StringView key) const;
    unsigned int ReadUint32(VEXUnicodeString const& key) const;
    signed char ReadInt8(ZOK::StringView key) const;
    signed char ReadInt8(VEXUnicodeString const& key) const;
    unsigned char ReadUint8(ZOK::StringView key) const;
    unsigned char ReadUint8(VEXUnicodeString const& key) const;
    short ReadInt16(ZOK::StringView key) const;
    short ReadInt16(VEXUnicodeString const& key) const;
    unsigned short ReadUint16(ZOK::StringView key) const;
    unsigned short ReadUint16(VEXUnicodeString const& key) const;
    long long ReadInt64(ZOK::StringView key) const;
    long long ReadInt64(VEXUnicodeString const& key) const;
    unsigned long long ReadUint64(ZOK::StringView key) const;
    unsigned long long ReadUint64(VEXUnicodeString const& key) const;
    float ReadFloat(ZOK::StringView key) const;
    float ReadFloat(VEXUnicodeString const& key) const;
    double ReadDouble(ZOK::StringView key) const;
    double ReadDouble(VEXUnicodeString const& key) const;
    VEXUnicodeString ReadString(ZOK::StringView key) const;
    VEXUnicodeString ReadString(VEXUnicodeString const& key) const;
    // Valid while this object (or a copy) lives and is not parsed again.
    ZOK::StringView ReadStringView(ZOK::StringView key) const;
    ZOK::StringView ReadStringView(VEXUnicodeString const& key) const;
    // A nested object; it shares the text this object owns (or copies the caller's bytes).
    JIStream ReadObject(ZOK::StringView key) const;
    JIStream ReadObject(VEXUnicodeString const& key) const;
    // Base64 decoding of the string's contents.
    ZOK::Binary ReadBinary(ZOK::StringView key) const;
    ZOK::Binary ReadBinary(VEXUnicodeString const& key) const;

    // Arrays. Number and boolean elements of another kind read 0 or false; for strings, views
    // and objects one element of another kind empties the result.
    std::vector<bool> ReadBooleans(ZOK::StringView key) const;
    std::vector<bool> ReadBooleans(VEXUnicodeString const& key) const;
    std::vector<signed char> ReadInt8s(ZOK::StringView key) const;
    std::vector<signed char> ReadInt8s(VEXUnicodeString const& key) const;
    std::vector<unsigned char> ReadUint8s(ZOK::StringView key) const;
    std::vector<unsigned char> ReadUint8s(VEXUnicodeString const& key) const;
    std::vector<short> ReadInt16s(ZOK::StringView key) const;
    std::vector<short> ReadInt16s(VEXUnicodeString const& key) const;
    std::vector<unsigned short> ReadUint16s(ZOK::StringView key) const;
    std::vector<unsigned short> ReadUint16s(VEXUnicodeString const& key) const;
    std::vector<int> ReadInt32s(ZOK::StringView key) const;
    std::vector<int> ReadInt32s(VEXUnicodeString const& key) const;
    std::vector<int> ReadIntegers(ZOK::StringView key) const;
    std::vector<int> ReadIntegers(VEXUnicodeString const& key) const;
    std::vector<unsigned int> ReadUint32s(ZOK::StringView key) const;
    std::vector<unsigned int> ReadUint32s(VEXUnicodeString const& key) const;
    std::vector<long long> ReadInt64s(ZOK::StringView key) const;
    std::vector<long long> ReadInt64s(VEXUnicodeString const& key) const;
    std::vector<unsigned long long> ReadUint64s(ZOK::StringView key) const;
    std::vector<unsigned long long> ReadUint64s(VEXUnicodeString const& key) const;
    std::vector<float> ReadFloats(ZOK::StringView key) const;
    std::vector<float> ReadFloats(VEXUnicodeString const& key) const;
    std::vector<double> ReadDoubles(ZOK::StringView key) const;
    std::vector<double> ReadDoubles(VEXUnicodeString const& key) const;
    std::vector<VEXUnicodeString> ReadStrings(ZOK::StringView key) const;
    std::vector<VEXUnicodeString> ReadStrings(VEXUnicodeString const& key) const;
    std::vector<ZOK::StringView> ReadStringViews(ZOK::StringView key) const;
    std::vector<ZOK::StringView> ReadStringViews(VEXUnicodeString const& key) const;
    std::vector<JIStream> ReadObjects(ZOK::StringView key) const;
    std::vector<JIStream> ReadObjects(VEXUnicodeString const& key) const;
    std::vector<ZOK::Binary> ReadBinaries(ZOK::StringView key) const;
    std::vector<ZOK::Binary> ReadBinaries(VEXUnicodeString const& key) const;

    // Every member, in key order, as a raw member of the writer.
    void Fill(JOStream& out) const;

    // Walks the members in key order, typed by the first byte of each value; a false result of
    // the visitor stops the walk (except for "$schema") and names the member in *stoppedAt.
    // Otherwise the result is the visitor's EndOfFile().
    bool Apply(JVisitor& visitor, ZOK::StringView* stoppedAt = nullptr) const;
    // The same with raw value texts (strings keep their quotes).
    bool ApplyRaw(JVisitor& visitor, ZOK::StringView* stoppedAt = nullptr) const;

private:
    Impl& GetImpl();

    // Null while the object is empty and has never been filled.
    Impl* impl_ = nullptr;
};

} // namespace JSON
