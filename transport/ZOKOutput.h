// One queued outgoing message: written as one transport frame over as many
// stream writes as the stream needs, or handed to an engine of this process.
#pragma once

#include "ZOKBinary.h"
#include "ZOKHeader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace ZOK {

class Client;
class Engine;
class MonitorMessage;

// The compressor of a stream that negotiated compression (the node socket
// channel): replaces payload by the compressed body of header bytes and payload.
class Deflater {
public:
    virtual void Deflate(uint64_t header, Binary& payload) = 0;

protected:
    ~Deflater() = default;
};

class Output {
public:
    // The largest frame sent from one buffer.
    static constexpr size_t kOneBufferFrame = 8192;

    using Write = std::function<size_t(char const* data, size_t length)>;
    using OnSent = std::function<void(Binary const& payload, size_t wireSize)>;

    // Sets the extended bit exactly when extensions is not null.
    Output(uint64_t header, Binary const& payload, std::shared_ptr<Extensions> extensions);
    Output(uint64_t header, Binary&& payload, std::shared_ptr<Extensions> extensions);
    Output(Output const&) = delete;
    Output& operator=(Output const&) = delete;

    // Writes the next bytes of the frame; write returns how many it accepted
    // (0: none now). True once the whole frame has been accepted.
    bool Send(Write const& write, Deflater* deflater);
    // In-process hand-over: header, payload and extensions (moved) become an
    // input of engine from client. The payload moves too unless it is kept for
    // OnBinarySent.
    void Send(Engine& engine, Client const& client);
    void KeepPayload(bool keep) { keepPayload_ = keep; }
    // Once accepted: onSent gets the payload as the sender gave it and its size
    // on the wire (after extension block and compression).
    void OnBinarySent(Client const& client, OnSent const& onSent, MonitorMessage* monitor);

    // Some bytes of the frame were accepted but not all of them: nothing else may
    // be written to the stream until the frame is complete.
    bool IsPartlySent() const { return stage_ != 0 || sent_ != 0; }
    // Where the frame stands: it changes exactly when a stream accepted bytes of it.
    std::pair<uint64_t, uint64_t> Position() const { return {stage_, sent_}; }

    // What a queue added to its client's unsent count for this output, to give back
    // the same. 32 bits, in what would be padding.
    uint32_t GetCounted() const { return counted_; }
    void SetCounted(uint32_t bytes) { counted_ = bytes; }

    uint64_t GetHeader() const { return header_; }
    Binary const& GetPayload() const { return payload_; }
    std::shared_ptr<Extensions> const& GetExtensions() const { return extensions_; }

private:
    bool SendPayload(Write const& write);

    uint64_t header_;
    std::shared_ptr<Extensions> extensions_;
    Binary payload_;
    std::unique_ptr<Binary> savedPayload_;
    uint64_t stage_ = 0;
    uint64_t sent_ = 0;
    bool keepPayload_ = true;
    uint32_t counted_ = 0;
};

} // namespace ZOK
