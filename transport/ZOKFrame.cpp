/*
 * Writes and parses frame headers and holds the process-wide message size limit. The limit is not
 * applied here: readFrame reports whatever length was announced.
 */
#include "ZOKFrame.h"

#include "ZOKBinaryWriter.h"

#include <atomic>

namespace ZOK {

namespace {
std::atomic<uint64_t> maxMessageSize{kDefaultMaxMessageSize};
} // namespace

// The thresholds must match those in makeFrame, so that space reserved by this result fits the
// header written.
int frameSize(size_t bodyLength)
{
    return bodyLength < 126 ? 2 : bodyLength < 65536 ? 4 : 10;
}

int makeFrame(char* buffer, size_t bodyLength, bool compressed)
{
    buffer[0] = char(kFrameFin | kOpcodeBinary | (compressed ? kFrameCompressed : 0));
    if (bodyLength <= 125) {
        buffer[1] = char(bodyLength);
        return 2;
    }
    // A body of 300 bytes gives the length byte 126 followed by 0x01 0x2C.
    if (bodyLength <= 65535) {
        buffer[1] = char(126);
        write16(buffer + 2, bodyLength);
        return 4;
    }
    buffer[1] = char(127);
    write64(buffer + 2, bodyLength);
    return 10;
}

int readFrame(char const* data, int& firstByte, size_t& bodyLength, bool& masked, int available)
{
    if (!data || available < 2)
        return 0;
    // With the top bit set the value is negative, 0x82 becoming -126, but masking with 0x0F still
    // yields opcode 2.
    firstByte = static_cast<signed char>(data[0]);
    if (!validOpcode(firstByte & 0x0F))
        return -1;
    unsigned char b1 = static_cast<unsigned char>(data[1]);
    masked = b1 & 0x80;
    int code = b1 & 0x7F;
    if (code <= 125) {
        bodyLength = size_t(code);
        return 2;
    }
    if (code == 126) {
        if (available < 4)
            return 0;
        bodyLength = size_t(read16(data + 2));
        return 4;
    }
    // On a 0 return firstByte and masked may already be set, while bodyLength is not.
    if (available < 10)
        return 0;
    bodyLength = size_t(read64(data + 2));
    return 10;
}

bool validOpcode(int opcode)
{
    switch (opcode) {
    case kOpcodeContinuation:
    case kOpcodeText:
    case kOpcodeBinary:
    case kOpcodePing:
    case kOpcodePong:
        return true;
    default:
        return false;
    }
}

uint64_t getMaxMessageSize() { return maxMessageSize.load(std::memory_order_relaxed); }

void setMaxMessageSize(uint64_t bytes)
{
    // Relaxed order suffices, as no other data is published through this value.
    maxMessageSize.store(bytes ? bytes : kDefaultMaxMessageSize, std::memory_order_relaxed);
}

} // namespace ZOK
