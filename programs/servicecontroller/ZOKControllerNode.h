// The temporary node of the controller's client forms: it keeps the last text the
// controller answered, for the main thread to read once its wait has ended.
#pragma once

#include "ZOKNode.h"

#include <mutex>
#include <string>

namespace ZOK {

class ControllerNode : public Node {
public:
    // A non-empty caller text is the held text until an answer replaces it.
    explicit ControllerNode(NodeImpl& impl, std::string const& caller = std::string());

    // Compute thread: every answer replaces the held text.
    Result OnText(StringView const& text, Channel& channel) override;
    using Node::OnText;

    std::string Text() const;

private:
    mutable std::mutex mutex_;
    std::string text_;
};

} // namespace ZOK
