// Splits one received frame body into header, extension record and payload.
#pragma once

#include "ZOKBinary.h"

#include <cstddef>
#include <memory>

namespace ZOK {

struct Extensions;

class MessageReader {
public:
    // Takes over data, a new[] block of length bytes: the payload is a view into it.
    // receptionSize is what the message took on the wire (0 when not counted).
    MessageReader(char const* data, size_t length, size_t receptionSize);
    // The same over an allocateBody block, taken over.
    MessageReader(BinaryImpl* body, size_t length, size_t receptionSize);
    MessageReader(MessageReader const&) = delete;
    MessageReader& operator=(MessageReader const&) = delete;

    // False for an extension block whose flags are 2 or more, and for a body whose
    // header does not decode (the empty header).
    bool IsValid() const { return valid_; }
    unsigned long long GetHeader() const { return header_; }
    Binary const& GetPayload() const { return payload_; }
    Binary TakePayload() { return std::move(payload_); }
    // Null when the body had no extension block.
    std::shared_ptr<Extensions> TakeExtensions() { return std::move(extensions_); }

private:
    void Split(Binary&& body);

    unsigned long long header_;
    std::shared_ptr<Extensions> extensions_;
    Binary payload_;
    bool valid_ = false;
};

} // namespace ZOK
