// A hypervisor of the test's own process for grid tests: embedded on a port the system
// picks, linked by "link" requests of local tools, its published errors kept; and a node
// declared by hand over its own socket.
#pragma once

#include "ZOKContext.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKStopOptions.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestWait.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ZOK::test {

inline std::string const kCommandLine = "ZOKHypervisor start grid.json";

// A hypervisor embedded in the test on a port the system picks, its identity
// 127.0.0.1:port, in test-harness timing (a loop every 0.5 s), its published errors kept.
class Member {
public:
    explicit Member(std::function<void(HypervisorSettingsImpl&)> const& tune = nullptr, bool harness = true)
        : harness_("MKZNT_PID", harness ? std::optional<std::string>(std::to_string(getpid())) : std::nullopt),
          host_("127.0.0.1:-1")
    {
        host_.RegisterErrors([this](StringView const&, StringView const& message) {
            std::lock_guard lock(mutex_);
            published_.push_back(message.ToString());
        });
        settings_ = new HypervisorSettingsImpl();
        settings_->privateIP = "127.0.0.1";
        settings_->socketRange = "0";
        if (tune)
            tune(*settings_);
        hypervisor_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        if (!hypervisor_->IsUsable())
            return;
        hypervisor_->DeclareCmdLine(kCommandLine);
        hypervisor_->Start(port);
    }
    ~Member()
    {
        End();
        host_.Stop(true);
        settings_->Release();
    }
    // Stops and deletes the hypervisor; what it published stays readable.
    void End()
    {
        if (hypervisor_)
            hypervisor_->Stop(StopOptions());
        hypervisor_.reset();
    }
    bool Started() const { return port > 0; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Identity() const { return R"({"hostname":"127.0.0.1","port":)" + std::to_string(port) + "}"; }
    // One question from a new local tool.
    std::string Ask(std::string const& text)
    {
        HypervisorTool tool(port);
        return tool.Ask(text);
    }
    std::string LinkWith(std::string const& linkto)
    {
        return Ask(R"({"_":"link","links":[)" + linkto + R"(],"linkto":)" + linkto + R"(,"myself":)" + Identity() +
                   "}");
    }
    std::string LinkWith(Member& other) { return LinkWith(other.Identity()); }
    int NbHypervisors()
    {
        JSON::JIStream answer;
        return answer.Parse(StringView(Ask(R"({"_":"nbHypervisors"})"))) ? answer.ReadInteger("answer") : -1;
    }
    // The pools of the nodes of the local graph, in its order.
    std::vector<std::string> NodePools()
    {
        JSON::JIStream graph;
        std::vector<std::string> pools;
        if (graph.Parse(StringView(Ask(R"({"_":"graph"})"))))
            for (JSON::JIStream const& node : graph.ReadObjects("nodes"))
                pools.push_back(node.ReadStringView("pool").ToString());
        return pools;
    }
    bool Saw(std::string const& text)
    {
        std::lock_guard lock(mutex_);
        return std::any_of(published_.begin(), published_.end(),
                           [&](std::string const& one) { return one.find(text) != std::string::npos; });
    }
    std::vector<std::string> Published()
    {
        std::lock_guard lock(mutex_);
        return published_;
    }
    bool WaitSaw(std::string const& text)
    {
        return waitUntil([&] { return Saw(text); });
    }
    void Stop() { hypervisor_->Stop(StopOptions()); }
    EmbeddedHypervisor& Get() { return *hypervisor_; }
    // The hypervisor's own context, which nodes of this process may join as well.
    ContextImpl& Host() { return host_; }

    int port = -1;

private:
    ScopedEnv harness_;
    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    std::mutex mutex_;
    std::vector<std::string> published_;
};

// A node declared by hand over its own socket; it stays while the connection does.
class HandNode {
public:
    HandNode(int port, std::string const& pool, std::string const& identifier) : tool_(port)
    {
        answer_ = tool_.Ask(R"({"_":"createNode","pool":")" + pool + R"(","identifier":")" + identifier + "\"}");
    }
    bool Registered() const { return answer_.find("setId") != std::string::npos; }
    std::string const& SetId() const { return answer_; }
    HypervisorTool& Tool() { return tool_; }

private:
    HypervisorTool tool_;
    std::string answer_;
};


} // namespace ZOK::test
