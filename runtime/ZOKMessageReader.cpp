#include "ZOKMessageReader.h"

#include "ZOKHeader.h"

#include <cstdint>

namespace ZOK {

MessageReader::MessageReader(char const* data, size_t length, size_t receptionSize) : header_(Header::empty())
{
    if (!data)
        return;
    if (!length) {
        deallocateArrayChar(data);
        return;
    }
    // The whole buffer is one block; its binary flag is the header's.
    uint64_t header = Header::decode(data, length);
    auto* block = new BinaryImpl(data, receptionSize, deallocateArrayChar, Header::isBinary(header));
    Binary body(block, length);
    valid_ = splitBody(body, header, payload_, extensions_);
    header_ = valid_ ? header : Header::empty();
}

} // namespace ZOK
