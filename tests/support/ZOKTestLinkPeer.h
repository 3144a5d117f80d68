// A hypervisor's far end scripted by a test: it accepts one connection, passes the ping
// probe that proves it, then reads what the hypervisor sends and says only what the test
// makes it say. Every wait is bounded.
#pragma once

#include "ZOKHeader.h"
#include "ZOKOutgoing.h"
#include "ZOKSocket.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ZOK::test {

// A peer that passes the connection's ping probe and then says only what the test makes it
// say, as a linked hypervisor's far end would.
class ScriptedPeer {
public:
    ScriptedPeer()
    {
        thread_ = std::thread([this] {
            int const fd = listener_.Accept(10000);
            if (fd < 0)
                return;
            accepted_ = std::make_unique<Socket>(fd, nullptr);
            std::string const probe = receiveAll(*accepted_, sizeof kPingProbe, 10000);
            if (probe.size() == sizeof kPingProbe)
                accepted_->FullSend(kPingAnswer, sizeof kPingAnswer);
            ready_ = true;
        });
    }
    ~ScriptedPeer()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::string Identity() const { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(listener_.Port()) + "}"; }
    int Port() const { return listener_.Port(); }
    // The next text the hypervisor sends it.
    std::string Read()
    {
        int opcode = 0;
        return ReadFrame(opcode);
    }
    // The next frame's body after its message header byte, and its opcode (0x2 data,
    // 0x9 ping); empty when no frame begins within timeoutMs.
    std::string ReadFrame(int& opcode, int timeoutMs = 10000)
    {
        if (!waitUntil([this] { return ready_.load(); }))
            return {};
        // The text of the next frame: its length, then the message header's byte.
        std::string head = receiveAll(*accepted_, 2, timeoutMs);
        if (head.size() < 2)
            return {};
        opcode = static_cast<unsigned char>(head[0]) & 0x0F;
        size_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        size_t const extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra) {
            std::string const more = receiveAll(*accepted_, extra);
            length = 0;
            for (char byte : more)
                length = length << 8 | static_cast<unsigned char>(byte);
        }
        std::string const body = receiveAll(*accepted_, length);
        if (opcode == 0x9)
            return body;
        return body.size() == length && !body.empty() ? body.substr(1) : std::string();
    }
    bool Say(std::string const& text)
    {
        std::string const bytes = textFrame(text);
        return ready_ && accepted_->FullSend(bytes.data(), bytes.size());
    }
    // One message, its header bytes first.
    bool Send(std::string const& body)
    {
        std::string const bytes = frame(body);
        return ready_ && accepted_->FullSend(bytes.data(), bytes.size());
    }
    // The next request the hypervisor sends: its text, and its identifier in id.
    std::string ReadRequest(int& id)
    {
        std::string const body = Read();
        if (body.size() < 3)
            return {};
        id = static_cast<unsigned char>(body[0]) << 16 | static_cast<unsigned char>(body[1]) << 8 |
             static_cast<unsigned char>(body[2]);
        return body.substr(3);
    }
    // An answer to request id, then its end of answers.
    bool Answer(int id, std::string const& text)
    {
        std::string const idBytes{char((id >> 16) & 0xFF), char((id >> 8) & 0xFF), char(id & 0xFF)};
        std::string const answer = frame(char(kMessageAnswer) + idBytes + text);
        std::string const end = frame(char(kMessageEndOfAnswers) + idBytes);
        return ready_ && accepted_->FullSend(answer.data(), answer.size()) &&
               accepted_->FullSend(end.data(), end.size());
    }
    // A request of this peer with identifier id.
    bool Ask(int id, std::string const& text)
    {
        std::string const idBytes{char((id >> 16) & 0xFF), char((id >> 8) & 0xFF), char(id & 0xFF)};
        std::string const request = frame(char(kMessageRequest) + idBytes + text);
        return ready_ && accepted_->FullSend(request.data(), request.size());
    }
    // Ends the link as a vanished hypervisor would.
    void Close() { accepted_.reset(); }

private:
    TestListener listener_;
    std::unique_ptr<Socket> accepted_;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

// The tool asks its hypervisor to link with peer, and peer gets the "doLink".
inline bool startLink(HypervisorTool& tool, ScriptedPeer& peer)
{
    return tool.Say(R"({"_":"link","linkto":)" + peer.Identity() + "}") &&
           peer.Read().find("doLink") != std::string::npos;
}

// Makes peer a linked hypervisor of the hypervisor on that port through the whole
// handshake, its distant part completed by extra and its "newHypervisor" by described
// (its VM, say); when asked, the hypervisor's answer is checked to announce its own
// nodes, or none ("distantNodes" empty).
inline bool linkScripted(int hypervisorPort, ScriptedPeer& peer, std::string const& extra,
                         std::optional<bool> ownNodes = std::nullopt, std::string const& described = std::string())
{
    HypervisorTool tool(hypervisorPort);
    if (!startLink(tool, peer))
        return false;
    std::string const me = R"("hostname":"127.0.0.1","port":)" + std::to_string(peer.Port());
    if (!peer.Say(R"({"_":"newHypervisor",)" + me + R"(,"uuid":"p","distantProvisioning":false)" + described + "}"))
        return false;
    std::string const added = peer.Read();
    EXPECT_NE(added.find("newHypervisorAdded"), std::string::npos) << added;
    if (ownNodes) {
        EXPECT_NE(added.find(*ownNodes ? R"("distantNodes":[{)" : R"("distantNodes":[])"), std::string::npos)
            << added;
    }
    return peer.Say(R"({"_":"addDistantNodesToNewHyp",)" + me + R"(,"distantNodes":[])" + extra + "}") &&
           tool.ReadText() == "SUCCEEDED";
}

} // namespace ZOK::test
