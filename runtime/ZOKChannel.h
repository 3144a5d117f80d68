// The handle through which the receiver of a message answers it, rejects its
// sender, follows its interruption and learns who sent it. It may be kept and
// used later, from any thread; a request ends when its last copy goes.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKResult.h"

namespace ZOK {

class Binary;
class ChannelId;
class ChannelImpl;
class ChannelInfos;
class Credentials;
class Interruption;
class Message;
class NodeId;
class Results;
class TraceContext;

class Channel {
public:
    // Carries no message: answers and rejections give E_FAIL.
    Channel() = default;
    // Takes over the implementation's initial reference.
    explicit Channel(ChannelImpl& impl) : impl_(&impl) {}
    Channel(Channel const& other);
    Channel& operator=(Channel const& other);
    ~Channel();

    Result AnswerBinary(Binary const& payload) const;
    Result AnswerText(Message const& text) const;
    // Delivers payload to results ahead of every queued input.
    Result PushFrontInput(Results* results, Binary const& payload) const;
    Result Reject() const;
    Result Reject(VEXUnicodeString const& reason) const;
    Result GetCredentials(Credentials& credentials) const;
    bool IsInterrupted() const;
    // 0 none, 1 by the requester, 2 the hypervisor is stopping.
    int GetInterruptedReason() const;
    // For a sub-request: interrupted whenever this channel is.
    Interruption GetChainedInterrupt() const;
    ChannelId GetId() const;
    ChannelInfos GetInfos() const;
    NodeId ToNodeId() const;
    // 1 while the sender is open, else 2.
    int GetStatus() const;
    bool IsWebSocket() const;
    TraceContext const& GetTraceContext() const;

    bool operator<(Channel const& other) const;
    bool operator==(Channel const& other) const;
    bool operator!=(Channel const& other) const { return !(*this == other); }

    ChannelImpl* GetImpl() const { return impl_; }

private:
    ChannelImpl* impl_ = nullptr;
};

inline ChannelImpl* getImpl(Channel const& channel) { return channel.GetImpl(); }

} // namespace ZOK
