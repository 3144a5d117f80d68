// Turns a small XML document into compact JSON: an element with child elements
// becomes an object, an element with text a string; attributes, namespaces,
// entities and the document type are not interpreted.
#pragma once

#include "ZOKStringView.h"

namespace ZOK {
class BinaryWriter;
}

namespace JSON {

class XMLParser {
public:
    // Objects nested deeper than this are refused.
    static constexpr int MaxDepth = 512;

    explicit XMLParser(ZOK::StringView const& text);

    char CurrentChar() const;
    void SkipSpaces();
    ZOK::StringView ExtractTag();
    ZOK::StringView ExtractValue();
    bool ParseObject(ZOK::BinaryWriter& writer);
    bool ToJson(ZOK::BinaryWriter& writer);

private:
    bool ParseObject(ZOK::BinaryWriter& writer, int depth);
    bool StartsWith(char const* marker) const;
    bool SkipPast(char const* marker);

    char const* data_;
    unsigned long size_;
    unsigned long position_ = 0;
};

} // namespace JSON
