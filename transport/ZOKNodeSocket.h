// The transport of one stream connection, plain TCP or TLS: frames in both
// directions, pings answered, fragmented messages joined, compressed ones
// inflated, and optional raw-deflate compression of what is sent.
#pragma once

#include "ZOKFrameDecoder.h"
#include "ZOKIPC.h"
#include "ZOKOutput.h"
#include "ZOKSocket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace ZOK {

class NodeSocket : public IPC, public Deflater, private FrameSink {
public:
    // A complete message body: an allocateBody block passed on (null for an empty one), its
    // length and its compressed length on the wire (0 when not compressed).
    using Deliver = std::function<void(char* body, size_t length, size_t receptionSize)>;

    // Takes the socket over; local: the peer is on this machine.
    explicit NodeSocket(std::unique_ptr<Socket> socket, bool local = false);
    ~NodeSocket() override;
    NodeSocket(NodeSocket const&) = delete;
    NodeSocket& operator=(NodeSocket const&) = delete;

    // The first message of an engine step is written at once; later small ones are
    // gathered and written together (at the latest by the next Listen, or when the
    // channel is destroyed).
    bool Send(Output& output) override;
    bool IsLocal() const override { return local_; }
    void Drop() override;
    // One read step; true when the connection is finished (the socket is closed then).
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override;
    // The socket's own local address.
    std::string GetIP() const override;
    int GetSocketHandle() const override;
    // The socket, unless bytes taken for sending wait for it to drain: those are
    // written by the next Listen, so the loop polls until then.
    int GetPollHandle() const override;
    // The descriptor once nothing is held to write, no probe is asked and no TLS bytes
    // are decoded: only bytes that come need a Listen then.
    int GetListenHandle() const override;
    int GetWriteHandle() const override;
    void Register(int handle) override;
    void WatchIn(std::shared_ptr<DescriptorSet> const& set) override { socket_->WatchIn(set); }
    bool MayBeWatched() const override { return true; }
    void Ping() override { pingRequested_.store(true); }
    double LastPong() const override { return lastPong_.load(); }

    // Listen without an engine: complete messages go to deliver; busy tells that a
    // frame body is under way.
    bool Read(Deliver const& deliver, bool& busy);
    // One Listen step through read (a Read of this channel or of one built on it):
    // messages become inputs of engine from self, a body under way keeps the step busy.
    static bool ListenThrough(Engine& engine, Client const& self, NodeInterpreter& interpreter,
                              std::function<bool(Deliver const&, bool&)> const& read);
    // Decodes bytes that were read from the socket by someone else (the rest of a web
    // socket upgrade request's last read). True on a protocol error: the close frame
    // has been written and the caller ends the connection.
    bool Feed(char const* data, size_t length, Deliver const& deliver);

    // One unmasked frame with FIN and opcode, written whole (bounded wait). Only at a
    // frame boundary: false without writing while a data frame is partly sent.
    bool Send(int opcode, char const* data, size_t length);
    // What Send(Output&) hands to the output: Socket::Send, an error counting as 0.
    size_t TrySend(char const* data, size_t length);

    // This channel can compress.
    static bool HasDeflate() { return true; }
    // Every sent message is compressed from now on, with windowBits (8-15, else 15)
    // and, with noContextTakeover, no history kept between messages. zlib cannot
    // write raw deflate with 8 bits: then no compressor starts and messages go
    // uncompressed. Returns zlib's result.
    int DeflateInit(int windowBits, bool noContextTakeover);
    int InflateInit(int windowBits) { return decoder_.InflateInit(windowBits); }
    bool IsCompressing() const { return compressor_ != nullptr; }
    // Replaces payload by the compressed body of the header bytes and payload.
    void Deflate(uint64_t header, Binary& payload) override;

    // Writes what is waiting (gathered messages, control frames) unless a data frame
    // is partly written; true when nothing is left. wait: block (bounded) instead of
    // giving up on a full socket.
    bool Flush(bool wait = false);

    Socket& GetSocket() { return *socket_; }
    // Control frames waiting for the end of a data frame.
    bool HasPendingControl() const;
    // Anything taken for sending that is not written yet.
    bool HasUnsent() const { return dataPending_ || outSent_ < out_.size() || HasPendingControl(); }

private:
    // Reads of one Listen: until the socket has nothing more, at most so many.
    static constexpr int kReadsPerStep = 16;
    static constexpr size_t kReadPerStep = 1 << 20;
    // Messages up to this size are gathered; gathering stops at the limit until the
    // socket takes more.
    static constexpr size_t kGathered = 65536;
    static constexpr size_t kGatherLimit = 1 << 20;

    void OnMessage(char* body, size_t length, size_t receptionSize) override;
    void OnPing(char const* data, size_t length) override;
    void OnPong() override;

    // Moves the waiting control frames behind out_; false when there were none.
    bool TakeControl();
    // Writes out_ (bounded wait with wait); true once it is all written.
    bool WriteOut(bool wait);
    // After a protocol error: the close frame, when it can go at a frame boundary.
    void SendClose();
    // Common end of Read and Feed; true when the connection is finished.
    bool Decoded(Result rc);

    std::unique_ptr<Socket> socket_;
    FrameDecoder decoder_;
    Output::Write write_;
    Output::Write append_;
    Deliver const* deliver_ = nullptr;

    void* compressor_ = nullptr; // z_stream
    bool noContextTakeover_ = false;
    bool local_;

    // A data frame was started and not finished: nothing else may go on the stream.
    bool dataPending_ = false;
    // Whole frames taken for sending and not yet written. Once a write has been
    // tried they must be completed before anything else (a TLS write that would
    // block keeps the bytes it was given).
    std::string out_;
    size_t outSent_ = 0;
    // A message went out directly since the last Listen.
    bool sentThisStep_ = false;

    // Pongs answer pings one for one, in order; a peer that pings without reading
    // keeps at most this many waiting, the latest ones.
    static constexpr size_t kPongsWaiting = 16;
    // Answers to pings, not yet taken for sending.
    std::deque<std::string> pongs_;
    bool pingWaiting_ = false;

    std::atomic<bool> pingRequested_{false};
    std::atomic<double> lastPong_{0};
};

} // namespace ZOK
