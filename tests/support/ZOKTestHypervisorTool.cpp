/*
 * Builds unmasked binary web-socket frames in memory; a plain message gets a zero byte before its
 * text, which the frame's length counts.
 */
#include "ZOKTestHypervisorTool.h"

#include "ZOKTestFrames.h"
#include "ZOKTestSockets.h"

namespace ZOK::test {

std::string frame(std::string const& body)
{
    std::string out(1, char(0x82));
    if (body.size() < 126) {
        out += char(body.size());
    } else if (body.size() < 65536) {
        // High byte first: 300 bytes (0x012C) give 126, 1, 44.
        out += char(126);
        out += char(body.size() >> 8);
        out += char(body.size() & 0xFF);
    } else {
        out += char(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((uint64_t(body.size()) >> shift) & 0xFF);
    }
    return out + body;
}

std::string textFrame(std::string const& text) { return frame(std::string(1, '\0') + text); }

} // namespace ZOK::test
