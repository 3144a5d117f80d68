// A hypervisor of this process on a loopback port, with the given provisioned pools and
// its loop ticking every 0.2 s; whatever it launched ends with it.
#pragma once

#include "ZOKContext.h"
#include "ZOKResult.h"
#include "ZOKTestNode.h"

#include <memory>
#include <string>
#include <vector>

namespace ZOK {
class EmbeddedHypervisor;
class HypervisorSettingsImpl;
} // namespace ZOK

namespace ZOK::test {

class TestEmbeddedHypervisor {
public:
    struct Options {
        // The items of the "pools" array.
        std::string pools;
        // The "network" members but the port.
        std::string network = R"("onlyLocalConnection": true)";
        // 0 for a free one.
        int socketPort = 0;
        // Test-harness timing, whose stop does not wait for silent links.
        bool harness = false;
        // Further sections of the settings, each with its key ("gridLimits": {...}).
        std::string sections = {};
    };

    explicit TestEmbeddedHypervisor(Options const& options);
    ~TestEmbeddedHypervisor();
    TestEmbeddedHypervisor(TestEmbeddedHypervisor const&) = delete;
    TestEmbeddedHypervisor& operator=(TestEmbeddedHypervisor const&) = delete;

    bool Started() const { return started_; }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Ask(std::string const& text) const;
    Result Link(TestEmbeddedHypervisor const& other);
    // Records of that pool in this hypervisor's graph, its own and distant ones; registered:
    // only those whose process declared itself.
    int NodesOf(std::string const& name, bool registered = false) const;
    // The launched processes the hypervisor still supervises.
    size_t Processes() const;
    std::vector<int> LaunchedPids() const;
    bool Published(std::string const& part) const { return errors.WaitFor(part, 20000); }

    int port = -1;

private:
    ContextImpl host_;

public:
    ErrorLog errors;

private:
    HypervisorSettingsImpl* settings_ = nullptr;
    std::unique_ptr<EmbeddedHypervisor> hypervisor_;
    bool started_ = false;
};

} // namespace ZOK::test
