/*
 * Writes one message as a frame that may need many calls, or gives it to an engine in the same
 * process. The first stream call builds the extension block and compresses, and later calls resume
 * from stage_ and sent_. Stage 0 is the start of the frame, or all of it when it is small; later
 * stages are the payload, one stage per slice. OnBinarySent comes last, since it reports the final
 * payload size.
 */
#include "ZOKOutput.h"

#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKMonitorMessage.h"

#include <algorithm>
#include <cstring>

namespace ZOK {

namespace {

// A stream never accepts more than it was offered.
size_t accepted(Output::Write const& write, char const* data, size_t length)
{
    // The cap keeps sent_ within the length, so the unsigned subtractions in the callers cannot
    // wrap.
    return std::min(write(data, length), length);
}

} // namespace

// header_ is declared before extensions_, so the pointer is tested before it is moved away.
Output::Output(uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions)
    : header_(extensions ? Header::setExtended(header) : Header::clearExtended(header)),
      extensions_(std::move(extensions)), payload_(payload)
{
}

Output::Output(uint64_t header, Binary&& payload, std::shared_ptr<Extensions> extensions)
    : header_(extensions ? Header::setExtended(header) : Header::clearExtended(header)),
      extensions_(std::move(extensions)), payload_(std::move(payload))
{
}

bool Output::Send(Write const& write, Deflater* deflater)
{
    // A saved payload marks the preparation as done, so a resumed call does not compress twice. It
    // is read before the extension step, which also sets savedPayload_.
    bool firstCompressed = deflater && !savedPayload_;
    if (firstCompressed || extensions_)
        savedPayload_ = std::make_unique<Binary>(payload_);
    if (extensions_) {
        Binary extended;
        if (succeeded(extensions_->Build(payload_, extended)))
            payload_ = std::move(extended);
        else // no memory for the block: the message goes without its trace context
            header_ = Header::clearExtended(header_);
        extensions_.reset();
    }
    if (firstCompressed)
        deflater->Deflate(header_, payload_);
    // With a deflater the header bytes are already inside the compressed body.
    size_t headerBytes = deflater ? 0 : size_t(Header::size(header_));
    uint64_t bodyLength = headerBytes + payload_.GetSize();
    size_t frameHeader = size_t(frameSize(bodyLength));

    if (stage_ == 0) {
        char buffer[kOneBufferFrame];
        makeFrame(buffer, bodyLength, deflater != nullptr);
        char encoded[8];
        Header::encode(header_, encoded);
        std::memcpy(buffer + frameHeader, encoded, headerBytes);
        size_t piece = frameHeader + headerBytes;
        uint64_t frameLength = frameHeader + bodyLength;
        if (frameLength <= kOneBufferFrame && payload_.GetSize()) {
            char* out = buffer + piece;
            // A contiguous payload is copied from its block: walking it as slices would
            // copy its handle, and so write its count, a line the sender wrote last.
            if (char const* data = payload_.GetData()) {
                std::memcpy(out, data, size_t(payload_.GetSize()));
            } else {
                for (BinarySlice const& slice : payload_) {
                    std::memcpy(out, slice.GetData(), slice.GetSize());
                    out += slice.GetSize();
                }
            }
            // The buffer is rebuilt on each call: if 120 bytes of a 300-byte frame were taken, the
            // next call offers the 180 from offset 120.
            sent_ += accepted(write, buffer + sent_, frameLength - sent_);
            return sent_ == frameLength;
        }
        sent_ += accepted(write, buffer + sent_, piece - sent_);
        if (sent_ < piece)
            return false;
        // From here sent_ counts payload bytes only. An empty payload also takes this path and
        // completes at once.
        stage_ = 1;
        sent_ = 0;
    }
    return SendPayload(write);
}

bool Output::SendPayload(Write const& write)
{
    uint64_t size = payload_.GetSize();
    if (!size)
        return true;
    if (char const* data = payload_.GetData()) {
        sent_ += accepted(write, data + sent_, size - sent_);
        return sent_ == size;
    }
    std::vector<Binary> const& slices = *getSlices(payload_);
    // Stage 2 with sent_ 500 means 500 bytes into the second slice. A short write returns before
    // the step, keeping that position.
    for (; stage_ - 1 < slices.size(); ++stage_, sent_ = 0) {
        Binary const& slice = slices[stage_ - 1];
        sent_ += accepted(write, slice.GetData() + sent_, slice.GetSize() - sent_);
        if (sent_ < slice.GetSize())
            return false;
    }
    return true;
}

void Output::Send(Engine& engine, Client const& client)
{
    // Moved, the payload's count is never touched by the handing thread.
    if (keepPayload_)
        engine.PushInput(client, header_, Binary(payload_), std::move(extensions_), nullptr);
    else
        engine.PushInput(client, header_, std::move(payload_), std::move(extensions_), nullptr);
}

void Output::OnBinarySent(Client const& client, OnSent const& onSent, MonitorMessage* monitor)
{
    // savedPayload_ exists only if the payload was extended or compressed for a stream.
    if (monitor && savedPayload_ && Header::isMonitoring(header_) && client.IsUser())
        monitor->MonitorCompressedSize(payload_.GetSize(), static_cast<int32_t>(uint32_t(Header::uniqueId(header_))));
    if (onSent)
        onSent(savedPayload_ ? *savedPayload_ : payload_, payload_.GetSize());
}

} // namespace ZOK
