#include "ZOKFrameDecoder.h"

#include "ZOKBinary.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace ZOK {

namespace {

constexpr size_t kInflateChunk = 4096;
// What a sync flush ends with; the sender strips it, the receiver puts it back.
constexpr char kFlushTail[4] = {0, 0, char(0xFF), char(0xFF)};
// The largest body of a ping, pong or close frame (RFC 6455, 5.5).
constexpr size_t kMaxControlBody = 125;

z_stream* stream(void* p) { return static_cast<z_stream*>(p); }

} // namespace

FrameDecoder::FrameDecoder() = default;

FrameDecoder::~FrameDecoder()
{
    Reset();
    if (inflater_) {
        inflateEnd(stream(inflater_));
        delete stream(inflater_);
    }
}

void FrameDecoder::DropFrame()
{
    freeBody(body_);
    body_ = nullptr;
    bodyLength_ = 0;
    received_ = 0;
    opcode_ = 0;
    final_ = false;
    masked_ = false;
}

void FrameDecoder::DropMessage()
{
    for (Piece& piece : fragments_)
        freeBody(piece.data);
    fragments_.clear();
    messageLength_ = 0;
    compressedBytes_ = 0;
    compressed_ = false;
    messageStarted_ = false;
}

void FrameDecoder::Reset()
{
    DropFrame();
    DropMessage();
    carryLength_ = 0;
    if (inflater_)
        inflateReset(stream(inflater_));
    streamAtStart_ = true;
}

int FrameDecoder::InflateInit(int windowBits)
{
    int w = windowBits >= 8 && windowBits <= 15 ? windowBits : 15;
    // zlib's raw deflate cannot use 8 bits and writes with 9 instead.
    if (w == 8)
        w = 9;
    if (inflater_) {
        inflateEnd(stream(inflater_));
        delete stream(inflater_);
        inflater_ = nullptr;
    }
    z_stream* z = new z_stream{};
    int rc = inflateInit2(z, -w);
    if (rc != Z_OK) {
        delete z;
        return rc;
    }
    inflater_ = z;
    streamAtStart_ = true;
    return rc;
}

Result FrameDecoder::Inflate(char const* data, size_t length)
{
    if (!inflater_ && InflateInit(15) != Z_OK)
        return E_FAIL;
    z_stream* z = stream(inflater_);
    uint64_t const limit = getMaxMessageSize();
    while (length) {
        // avail_in is 32 bits wide.
        uInt part = uInt(std::min<size_t>(length, 0x40000000));
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z->avail_in = part;
        data += part;
        length -= part;
        // Until the input is used up and zlib holds nothing more back.
        do {
            char* chunk = allocateBody(kInflateChunk);
            if (!chunk)
                return E_FAIL;
            z->next_out = reinterpret_cast<Bytef*>(chunk);
            z->avail_out = uInt(kInflateChunk);
            uInt const before = z->avail_in;
            int rc = inflate(z, Z_NO_FLUSH);
            if (z->avail_in != before)
                streamAtStart_ = false;
            size_t produced = kInflateChunk - z->avail_out;
            if (produced) {
                if (messageLength_ > limit || produced > limit - messageLength_) {
                    freeBody(chunk);
                    return E_FAIL;
                }
                fragments_.push_back({chunk, produced});
                messageLength_ += produced;
            } else {
                freeBody(chunk);
            }
            if (rc == Z_STREAM_END) {
                // A final block ends the sender's stream (and its window): the bytes
                // after it, in this message or the next, start a new one.
                inflateReset(z);
                streamAtStart_ = true;
            } else if (rc == Z_BUF_ERROR) {
                if (!produced)
                    break; // needs more input
            } else if (rc != Z_OK) {
                return E_FAIL;
            }
        } while (z->avail_in || !z->avail_out);
    }
    return S_OK;
}

Result FrameDecoder::StartFrame(int firstByte, size_t length, bool masked, char const* key)
{
    opcode_ = firstByte & 0x0F;
    final_ = firstByte & kFrameFin;
    masked_ = masked;
    if (masked)
        std::memcpy(maskKey_, key, 4);
    uint64_t const limit = getMaxMessageSize();
    if (length > limit)
        return E_FAIL;
    if (opcode_ >= kOpcodeClose) {
        // A control frame cut in pieces would be spliced into the data message. A
        // large one is refused too: a ping's answer waits while its peer does not read.
        if (!final_ || length > kMaxControlBody)
            return E_FAIL;
    } else {
        if (opcode_ != kOpcodeContinuation)
            compressed_ = firstByte & kFrameCompressed;
        messageStarted_ = true;
        size_t sofar = compressed_ ? compressedBytes_ : messageLength_;
        if (sofar > limit || length > limit - sofar)
            return E_FAIL;
    }
    bodyLength_ = length;
    received_ = 0;
    if (length) {
        body_ = allocateBody(length);
        if (!body_)
            return E_FAIL;
    }
    return S_OK;
}

Result FrameDecoder::AddFragment()
{
    if (compressed_) {
        compressedBytes_ += bodyLength_;
        Result rc = bodyLength_ ? Inflate(body_, bodyLength_) : S_OK;
        freeBody(body_);
        body_ = nullptr;
        return rc;
    }
    if (body_) {
        fragments_.push_back({body_, bodyLength_});
        messageLength_ += bodyLength_;
        body_ = nullptr;
    }
    return S_OK;
}

Result FrameDecoder::CompleteFrame(FrameSink& sink)
{
    if (masked_) {
        for (size_t i = 0; i < bodyLength_; ++i)
            body_[i] ^= char(maskKey_[i & 3]);
    }
    if (opcode_ == kOpcodePing || opcode_ == kOpcodePong) {
        if (opcode_ == kOpcodePing)
            sink.OnPing(body_, bodyLength_);
        else
            sink.OnPong();
        DropFrame();
        return S_OK;
    }
    Result rc = AddFragment();
    // The tail closes the empty block of a sync flush. A message ended by a final
    // block has none: given to the next stream, the tail would be read as the start of
    // a stored block and take the next message's first bytes as its length.
    if (rc == S_OK && final_ && compressed_ && !streamAtStart_)
        rc = Inflate(kFlushTail, sizeof kFlushTail);
    bool last = final_;
    DropFrame();
    if (rc != S_OK || !last)
        return rc;

    char* message = nullptr;
    size_t length = messageLength_;
    if (fragments_.size() == 1) {
        message = fragments_.front().data;
        fragments_.clear();
    } else if (!fragments_.empty()) {
        // A message that cannot be joined is dropped; the connection goes on.
        message = allocateBody(length);
        if (message) {
            size_t at = 0;
            for (Piece const& piece : fragments_) {
                std::memcpy(message + at, piece.data, piece.length);
                at += piece.length;
            }
        }
    }
    size_t receptionSize = compressedBytes_;
    bool joined = message || !length;
    DropMessage();
    if (joined)
        sink.OnMessage(message, length, receptionSize);
    return S_OK;
}

char* FrameDecoder::BodyWindow(size_t& room)
{
    if (!body_) {
        room = 0;
        return nullptr;
    }
    room = bodyLength_ - received_;
    return body_ + received_;
}

Result FrameDecoder::BodyReceived(size_t n, FrameSink& sink)
{
    if (!body_)
        return n ? E_FAIL : S_OK;
    received_ += std::min(n, bodyLength_ - received_);
    return received_ == bodyLength_ ? CompleteFrame(sink) : S_OK;
}

Result FrameDecoder::Feed(char const* data, size_t length, FrameSink& sink)
{
    size_t pos = 0;
    while (pos < length) {
        if (body_) {
            size_t n = std::min(bodyLength_ - received_, length - pos);
            std::memcpy(body_ + received_, data + pos, n);
            pos += n;
            Result rc = BodyReceived(n, sink);
            if (rc != S_OK)
                return rc;
            continue;
        }
        // The header: carried bytes first, then as many new ones as a header can need.
        char head[kMaxFrameHeader];
        size_t take = std::min(size_t(kMaxFrameHeader - carryLength_), length - pos);
        std::memcpy(head, carry_, size_t(carryLength_));
        std::memcpy(head + carryLength_, data + pos, take);
        int available = carryLength_ + int(take);
        int firstByte = 0;
        size_t bodyLength = 0;
        bool masked = false;
        int h = readFrame(head, firstByte, bodyLength, masked, available);
        if (h < 0)
            return E_FAIL;
        if (h == 0 || (masked && available < h + 4)) {
            std::memcpy(carry_, head, size_t(available));
            carryLength_ = available;
            pos += take;
            continue;
        }
        int used = h + (masked ? 4 : 0);
        pos += size_t(used - carryLength_);
        carryLength_ = 0;
        Result rc = StartFrame(firstByte, bodyLength, masked, head + h);
        if (rc == S_OK && !bodyLength)
            rc = CompleteFrame(sink);
        if (rc != S_OK)
            return rc;
    }
    return S_OK;
}

} // namespace ZOK
