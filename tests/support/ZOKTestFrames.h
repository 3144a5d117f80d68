// Frames as a peer sends them, and a sink that records what a decoder hands on.
#pragma once

#include "ZOKFrameDecoder.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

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
