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
    Split(Binary(block, length));
}

MessageReader::MessageReader(BinaryImpl* body, size_t length, size_t receptionSize) : header_(Header::empty())
{
    if (!body)
        return;
    Binary whole(body, length);
    if (!length)
        return;
    // Not shared yet: the record takes the header's binary flag and the wire size now.
    body->isBinary = Header::isBinary(Header::decode(body->data, length));
    body->receptionSize = receptionSize;
    Split(std::move(whole));
}

void MessageReader::Split(Binary&& body)
{
    uint64_t header = 0;
    valid_ = splitBody(std::move(body), header, payload_, extensions_);
    header_ = valid_ ? header : Header::empty();
}

} // namespace ZOK
