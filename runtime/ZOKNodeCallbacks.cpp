/*
 * Gives each callback a harmless default, so that a node overrides only what it needs; E_NOTIMPL
 * tells the runtime that nothing was handled.
 */
#include "ZOKNodeCallbacks.h"

#include "ZOKStringView.h"

namespace ZOK {

NodeCallbacks::~NodeCallbacks() = default;

Result NodeCallbacks::OnBinary(Binary const&, Channel&) { return E_NOTIMPL; }

// A node that overrides this form gets the UTF-8 text without conversion; one that overrides
// neither ends in E_NOTIMPL.
Result NodeCallbacks::OnText(StringView const& text, Channel& channel) { return OnText(text.ToUnicode(), channel); }

Result NodeCallbacks::OnText(VEXUnicodeString const&, Channel&) { return E_NOTIMPL; }

void NodeCallbacks::OnHypervisorConnect() {}

void NodeCallbacks::OnHypervisorDisconnect() {}

Result NodeCallbacks::OnHypervisorStopping(StoppingInfos const&) { return E_NOTIMPL; }

Result NodeCallbacks::OnNodeConnect(ChannelId const&, ChannelInfos const&) { return E_NOTIMPL; }

void NodeCallbacks::OnNodeDisconnect(ChannelId const&) {}

void NodeCallbacks::OnNodeStopping(ChannelId const&, StoppingInfos const&) {}

bool NodeCallbacks::OnSubscribe(StringView const&) { return true; }

} // namespace ZOK
