// A payload that is either text (UTF-8) or binary, and the conversions between
// UTF-8 strings, Binaries and VEXUnicodeString.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKBinary.h"
#include "ZOKStringView.h"

#include <string>

namespace ZOK {

class Message {
public:
    // The empty Binary: a binary message of no bytes.
    Message() = default;
    Message(Binary const& payload) : payload_(payload) {}
    Message(VEXUnicodeString const& text);
    Message(char const* text);
    Message(StringView const& text);
    Message(std::string const& text);

    Binary AsBinary() const { return payload_; }
    VEXUnicodeString AsString() const;
    bool IsBinary() const { return isBinary(payload_); }
    bool IsString() const { return !IsBinary(); }

private:
    Binary payload_;
};

// Text Binaries: a private copy of the bytes, marked as text. Zero bytes still
// give a text Binary (with an owner but no buffer).
Binary toBinary(char const* data, unsigned long length);
Binary toBinary(char const* text);
Binary toBinary(VEXUnicodeString const& text);

std::string toStd(VEXUnicodeString const& text);
VEXUnicodeString toString(Binary const& utf8);
VEXUnicodeString toString(std::string const& utf8);

} // namespace ZOK
