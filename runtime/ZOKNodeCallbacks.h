// The callbacks through which the runtime hands messages and events to an application
// node; a node derives from this and overrides what it needs.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKResult.h"

namespace ZOK {

class Binary;
class Channel;
class ChannelId;
class ChannelInfos;
class StringView;
class StoppingInfos;

class NodeCallbacks {
public:
    NodeCallbacks() = default;
    virtual ~NodeCallbacks();

    // E_NOTIMPL. The code only ends the message's monitoring record; nothing is sent.
    virtual Result OnBinary(Binary const& payload, Channel& channel);
    // Converts the UTF-8 text and calls the VEXUnicodeString form.
    virtual Result OnText(StringView const& text, Channel& channel);
    // E_NOTIMPL.
    virtual Result OnText(VEXUnicodeString const& text, Channel& channel);
    virtual void OnHypervisorConnect();
    virtual void OnHypervisorDisconnect();
    // E_NOTIMPL here; a node stops at once unless it overrides this.
    virtual Result OnHypervisorStopping(StoppingInfos const& infos);
    // E_NOTIMPL: the peer is accepted.
    virtual Result OnNodeConnect(ChannelId const& id, ChannelInfos const& infos);
    virtual void OnNodeDisconnect(ChannelId const& id);
    virtual void OnNodeStopping(ChannelId const& id, StoppingInfos const& infos);
    // True: every subscription is accepted.
    virtual bool OnSubscribe(StringView const& topic);
};

} // namespace ZOK
