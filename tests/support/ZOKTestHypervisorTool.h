// A local tool or web client of a hypervisor over a real socket: plain text messages
// framed as the hypervisor reads them (masked after a web-socket upgrade), answers read
// back with a bounded wait.
#pragma once

#include "ZOKHeader.h"
#include "ZOKSocket.h"
#include "ZOKTestFrames.h"
#include "ZOKTestSockets.h"

#include <chrono>
#include <cstdint>

#include <string>
#include <thread>

namespace ZOK::test {

// One unmasked frame: 0x82, the length in 7, 16 or 64 bits, then the body.
std::string frame(std::string const& body);
// A plain (type 0) text message.
std::string textFrame(std::string const& text);

class HypervisorTool {
public:
    explicit HypervisorTool(int port) : connected_(socket_.Connect("127.0.0.1", port, false)) {}
    // A web client: the HTTP upgrade, then masked frames.
    bool Upgrade()
    {
        std::string const request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        if (!Write(request))
            return false;
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            std::string const byte = receiveAll(socket_, 1, 10000);
            if (byte.empty())
                return false;
            answer += byte;
        }
        web_ = answer.rfind("HTTP/1.1 101", 0) == 0;
        return web_;
    }
    bool Connected() const { return connected_; }
    bool Write(std::string const& bytes) { return socket_.FullSend(bytes.data(), bytes.size()); }
    // The text of the next plain message, empty when none comes in time.
    std::string ReadText(int timeoutMs = 10000)
    {
        std::string const body = ReadBody(timeoutMs);
        return body.empty() ? body : body.substr(1);
    }
    // The next message whole: its header bytes, then its payload.
    std::string ReadBody(int timeoutMs = 10000)
    {
        std::string head = receiveAll(socket_, 2, timeoutMs);
        if (head.size() < 2)
            return {};
        size_t length = static_cast<unsigned char>(head[1]);
        if (length == 126) {
            std::string const more = receiveAll(socket_, 2, timeoutMs);
            if (more.size() < 2)
                return {};
            length = size_t(static_cast<unsigned char>(more[0])) << 8 | static_cast<unsigned char>(more[1]);
        } else if (length == 127) {
            std::string const more = receiveAll(socket_, 8, timeoutMs);
            if (more.size() < 8)
                return {};
            length = 0;
            for (char byte : more)
                length = length << 8 | static_cast<unsigned char>(byte);
            // A status answer is far below this; anything larger is a broken frame.
            if (length > (size_t(1) << 26))
                return {};
        }
        std::string const body = receiveAll(socket_, length, timeoutMs);
        if (body.size() != length || body.empty())
            return {};
        lastType_ = Header::type(uint64_t(static_cast<unsigned char>(body[0])) << 56);
        return body;
    }
    // Whether the hypervisor closed the connection within the wait; what it still sends
    // meanwhile is dropped, and counted in dropped when given.
    bool ClosedWithin(int timeoutMs, size_t* dropped = nullptr)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            int const n = socket_.Receive(buffer, sizeof buffer);
            if (n < 0)
                return true;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            else if (dropped)
                *dropped += size_t(n);
        }
        return false;
    }
    // The message type of the text ReadText last gave.
    int LastType() const { return lastType_; }
    bool Say(std::string const& text)
    {
        return Write(web_ ? peerFrame(0x82, std::string(1, '\0') + text, "k3y!") : textFrame(text));
    }
    std::string Ask(std::string const& text) { return Say(text) ? ReadText() : std::string(); }

private:
    Socket socket_;
    bool connected_;
    bool web_ = false;
    int lastType_ = -1;
};

} // namespace ZOK::test
