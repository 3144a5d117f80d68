// Frames as a peer sends them, and a sink that records what a decoder hands on.
#pragma once

#include "ZOKFrameDecoder.h"

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

struct z_stream_s;

namespace ZOK::test {

std::string octets(std::initializer_list<int> list);

// The frame header of makeFrame for length, with firstByte as byte 0.
std::string frameHeader(size_t length, int firstByte = 0x82);
// A frame as a peer may send it: any first byte, masked when a 4-byte key is given.
std::string peerFrame(int firstByte, std::string const& body, std::string const& key = "");
// Raw deflate ended by a sync flush, less its 00 00 FF FF, as a compressing peer
// sends a message.
std::string deflateBody(std::string const& data, int windowBits = 15);
// Inflates one such body with a fresh raw inflater; false when it cannot.
bool inflateBody(std::string const& body, std::string& out, int windowBits = 15);

// How a compressing peer ends a message; a receiver must read all three.
enum class DeflateEnd {
    SyncFlush,  // a sync flush less its 00 00 FF FF
    Final,      // a final block (Z_FINISH), sent as it is
    FinalEmpty, // a final block, then an empty stored block less its 00 00 FF FF: one 00 stays
};
char const* toString(DeflateEnd end);

// A compressing peer with one raw deflate stream (15 bits) for its messages. After a
// final block it starts a new stream; without context takeover it starts one for every
// message.
class PeerDeflater {
public:
    explicit PeerDeflater(bool contextTakeover);
    ~PeerDeflater();
    PeerDeflater(PeerDeflater const&) = delete;
    PeerDeflater& operator=(PeerDeflater const&) = delete;

    // The compressed body of the next message; empty when zlib fails.
    std::string Body(std::string const& data, DeflateEnd end);

private:
    std::unique_ptr<z_stream_s> z_;
    bool contextTakeover_;
};

struct CompressedMessage {
    std::string data;
    std::string body; // on the wire
    DeflateEnd end;
};
// A run of messages from one peer with every ending after every other one, empty
// messages, one body longer than a socket read, and text the next message repeats (so
// that with context takeover later bodies refer back to earlier ones).
std::vector<CompressedMessage> mixedEndings(bool contextTakeover);
// Bytes that do not repeat in short cycles.
std::string longPattern(size_t length);

struct FrameRecorder : FrameSink {
    struct Message {
        std::string body;
        bool null;
        size_t receptionSize;
    };
    std::vector<Message> messages;
    std::vector<std::string> pings;
    int pongs = 0;
    // What arrived, in order: "m" message, "p" ping, "P" pong.
    std::string order;

    void OnMessage(char* body, size_t length, size_t receptionSize) override;
    void OnPing(char const* data, size_t length) override;
    void OnPong() override;
};

} // namespace ZOK::test
