/*
 * Keeps one text under a mutex, so that OnText can replace it on one thread while Text copies it
 * out on another.
 */
#include "ZOKControllerNode.h"

#include "ZOKStringView.h"

namespace ZOK {

ControllerNode::ControllerNode(NodeImpl& impl, std::string const& caller) : Node(impl), text_(caller) {}

Result ControllerNode::OnText(StringView const& text, Channel&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text.ToString();
    return S_OK;
}

std::string ControllerNode::Text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

} // namespace ZOK
