// Transport frames, laid out like web socket frames: a 2-, 4- or 10-byte header
// (big-endian length), an optional masking key, then the body. Sent frames are
// never masked nor fragmented.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZOK {

inline constexpr int kFrameFin = 0x80;
inline constexpr int kFrameCompressed = 0x40;
inline constexpr int kOpcodeContinuation = 0;
inline constexpr int kOpcodeText = 1;
inline constexpr int kOpcodeBinary = 2;
inline constexpr int kOpcodeClose = 8;
inline constexpr int kOpcodePing = 9;
inline constexpr int kOpcodePong = 10;

// Largest frame header: 10 bytes, plus a 4-byte masking key.
inline constexpr int kMaxFrameHeader = 14;

// 2 below 126, 4 below 65,536, else 10.
int frameSize(size_t bodyLength);

// Writes 0x82 (0xC2 compressed) and the shortest length form into buffer, which
// must hold 10 bytes; returns the bytes written. Control frames overwrite byte 0.
int makeFrame(char* buffer, size_t bodyLength, bool compressed);

// Parses a frame header: 2, 4 or 10 (the masking key not counted), 0 when more
// bytes are needed, -1 for an opcode that is not accepted. firstByte is byte 0
// sign-extended. The length is returned as announced: the caller limits it.
int readFrame(char const* data, int& firstByte, size_t& bodyLength, bool& masked, int available);

// True for continuation, text, binary, ping and pong.
bool validOpcode(int opcode);

// The largest message any transport accepts: an announced frame length, the
// total of a fragmented message and the inflated size of a compressed one.
// Beyond it the message is a protocol error and the connection closes.
inline constexpr uint64_t kDefaultMaxMessageSize = uint64_t(1) << 30;
uint64_t getMaxMessageSize();
// 0 restores the default.
void setMaxMessageSize(uint64_t bytes);

} // namespace ZOK
