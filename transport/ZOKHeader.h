// The 64-bit message header, its short big-endian wire form, and the extension
// block that may sit between the header bytes and the payload.
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"
#include "ZOKTraceContext.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZOK {

class BinaryReader;
class BinaryWriter;

// What the type bits of a header say.
enum MessageType : int {
    kMessagePlain = 0,             // user text or binary, JSON commands
    kMessageControl = 1,           // made by the receiving engine; never on a wire
    kMessagePeerCommand = 2,       // handled on the receiving I/O thread
    kMessageRequest = 3,
    kMessageAnswer = 4,
    kMessageEndOfAnswers = 5,
    kMessageResultsJoin = 6,       // inside one process only
    kMessageInterrupt = 7,
    kMessageStoreOnDisconnect = 8,
    kMessageSubscribe = 9,
    kMessageUnsubscribe = 10,
    kMessageStop = 11,
    kMessageHypervisorStopping = 12,
};

// Static functions on the header value: bit 63 binary, 62 monitored, 61 extended,
// 56-60 type, 32-55 request identifier, 0-31 monitoring identifier.
struct Header {
    static constexpr uint64_t kBinaryBit = uint64_t(1) << 63;
    static constexpr uint64_t kMonitoringBit = uint64_t(1) << 62;
    static constexpr uint64_t kExtendedBit = uint64_t(1) << 61;
    static constexpr int kLastType = kMessageHypervisorStopping;

    // Wire bytes of an unmonitored header by type; 0 = no wire form.
    static constexpr int wireSize(int type)
    {
        constexpr unsigned char sizes[kLastType + 1] = {1, 0, 1, 4, 4, 4, 0, 4, 1, 1, 1, 1, 1};
        return type >= 0 && type <= kLastType ? sizes[type] : 0;
    }

    // Type 1, every other bit clear: the header of no message.
    static constexpr uint64_t empty() { return uint64_t(1) << 56; }

    static constexpr bool isBinary(uint64_t header) { return header & kBinaryBit; }
    static constexpr bool isMonitoring(uint64_t header) { return header & kMonitoringBit; }
    static constexpr bool isExtended(uint64_t header) { return header & kExtendedBit; }
    static constexpr int type(uint64_t header) { return int((header >> 56) & 0x1F); }
    static constexpr int id(uint64_t header) { return int((header >> 32) & 0xFFFFFF); }
    // Callers take the low 32 bits as the monitoring identifier.
    static constexpr uint64_t uniqueId(uint64_t header) { return header; }

    // ORs, so it is meant for headers whose low 32 bits are still 0.
    static constexpr uint64_t addMonitor(uint64_t header, int uid)
    {
        return header | uint64_t(uint32_t(uid)) | kMonitoringBit;
    }
    static constexpr bool canMonitor(uint64_t header)
    {
        int t = type(header);
        return t != kMessageControl && t != kMessagePeerCommand;
    }
    static constexpr uint64_t setExtended(uint64_t header) { return header | kExtendedBit; }
    static constexpr uint64_t clearExtended(uint64_t header) { return header & ~kExtendedBit; }

    // 0, 1, 4 or 8: the bytes a sender transmits of encode's output.
    static constexpr int size(uint64_t header)
    {
        int s = wireSize(type(header));
        return s && isMonitoring(header) ? 8 : s;
    }

    // All 8 bytes, most significant first.
    static void encode(uint64_t header, char* out)
    {
        for (int i = 7; i >= 0; --i, header >>= 8)
            out[i] = char(header & 0xFF);
    }

    // Reads the wire form; anything unusable gives empty().
    static constexpr uint64_t decode(char const* data, size_t length)
    {
        if (!data || !length)
            return empty();
        uint64_t b0 = static_cast<unsigned char>(data[0]);
        int n = size(b0 << 56);
        if (!n || length < size_t(n))
            return empty();
        uint64_t header = 0;
        for (int i = 0; i < n; ++i)
            header = header << 8 | static_cast<unsigned char>(data[i]);
        return header << (8 * (8 - n));
    }
};

constexpr uint64_t toHeader(bool binary, int requestId, int type)
{
    return (binary ? Header::kBinaryBit : 0) | uint64_t(type & 0x1F) << 56 |
           uint64_t(uint32_t(requestId) & 0xFFFFFF) << 32;
}
constexpr uint64_t toHeader(bool binary, int type) { return toHeader(binary, 0, type); }
constexpr uint64_t toHeader(bool binary) { return toHeader(binary, 0, kMessagePlain); }

// The extension block of one message, shared between the message and what
// still refers to it (its queued output; the input and the channels answering it).
struct Extensions {
    static constexpr uint8_t kTraceContextFlag = 1;

    Extensions() = default;
    // Flags 1 for a context that is not none, else 0.
    explicit Extensions(TraceContext const& context);

    // The flags byte (0 when no byte is left) and, with bit 0, the trace context.
    // E_FAIL when flags is 2 or more: such a message is dropped whole.
    Result Read(BinaryReader& reader);
    // The block itself: flags byte, then the trace context block when bit 0 is set.
    Result Write(BinaryWriter& writer) const;
    uint64_t GetEstimatedBinarySize() const;
    // The block followed by the payload, which is attached, not copied.
    Result Build(Binary const& payload, Binary& out) const;

    uint8_t flags = 0;
    TraceContext traceContext = TraceContext::none;
};

// Splits a received (contiguous) frame body into header, extension record and payload (a view
// sharing body's owner). False when the body must be dropped: its header is the
// empty header, or its extension flags are 2 or more. The stored header has bit
// 61 cleared; extensions is null when the body had no block.
bool splitBody(Binary const& body, uint64_t& header, Binary& payload, std::shared_ptr<Extensions>& extensions);
// The same for a body about to go: its handle becomes the payload's.
bool splitBody(Binary&& body, uint64_t& header, Binary& payload, std::shared_ptr<Extensions>& extensions);

} // namespace ZOK
