// Receiving side of the frame format, shared by the stream transports: frame
// headers split across reads, masked bodies, fragmented and compressed messages,
// pings and pongs, and the process-wide maximum message size.
#pragma once

#include "ZOKFrame.h"
#include "ZOKResult.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZOK {

// What a decoder hands on; called from inside FrameDecoder::Feed.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // One complete message body. body (from allocateBody, freed with freeBody) passes
    // to the sink; it is null for an empty message.
    // receptionSize is the compressed length on the wire, 0 when not compressed.
    virtual void OnMessage(char* body, size_t length, size_t receptionSize) = 0;
    // An unmasked ping body, valid during the call; the transport answers with a pong.
    virtual void OnPing(char const* data, size_t length) = 0;
    virtual void OnPong() = 0;
};

class FrameDecoder {
public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(FrameDecoder const&) = delete;
    FrameDecoder& operator=(FrameDecoder const&) = delete;

    // Decodes every byte given: frames completed on the way reach sink; an
    // incomplete frame header is kept for the next call. E_FAIL is a protocol
    // error (opcode not accepted, close frame included; fragmented control
    // frame; message above getMaxMessageSize(); body that cannot be allocated;
    // undecodable compressed data): the transport closes the connection, and the
    // decoder must not be fed again.
    Result Feed(char const* data, size_t length, FrameSink& sink);

    // Room left in the body being received, so that a stream read can land there
    // without a copy; null with room 0 when no body is under way.
    char* BodyWindow(size_t& room);
    // n bytes were read into BodyWindow; completes the frame when it is full.
    Result BodyReceived(size_t n, FrameSink& sink);

    // A frame body is under way (the engine then keeps its step busy).
    bool InBody() const { return body_ != nullptr; }
    // Any partial state: carried header bytes, a body, fragments of a message.
    bool HasPartial() const { return InBody() || carryLength_ || messageStarted_; }

    // Raw inflate of compressed messages with windowBits (8-15, otherwise 15);
    // without it a decompressor of 15 bits starts with the first compressed frame.
    // Returns zlib's result. A message may end with a sync flush (the window is kept
    // for the next one) or with a final block (the next one starts a new stream).
    int InflateInit(int windowBits);

    // Drops any partial frame and message.
    void Reset();

private:
    struct Piece {
        char* data;
        size_t length;
    };

    Result StartFrame(int firstByte, size_t length, bool masked, char const* key);
    Result CompleteFrame(FrameSink& sink);
    Result AddFragment();
    Result Inflate(char const* data, size_t length);
    void DropMessage();
    void DropFrame();

    // Frame under way.
    char* body_ = nullptr;
    size_t bodyLength_ = 0;
    size_t received_ = 0;
    int opcode_ = 0;
    bool final_ = false;
    bool masked_ = false;
    unsigned char maskKey_[4] = {};
    // Header bytes of an incomplete frame header.
    char carry_[kMaxFrameHeader] = {};
    int carryLength_ = 0;

    // Message under way.
    std::vector<Piece> fragments_;
    size_t messageLength_ = 0;  // bytes in fragments_
    size_t compressedBytes_ = 0;
    bool compressed_ = false;
    bool messageStarted_ = false;

    void* inflater_ = nullptr; // z_stream
    // The inflater has read nothing of its stream yet: it was just made or reset, or
    // the sender's stream ended with a final block.
    bool streamAtStart_ = true;
};

} // namespace ZOK
