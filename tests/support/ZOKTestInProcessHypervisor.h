// A hypervisor object in the test's own process, over an engine that nobody runs: the
// test hands it messages and timers itself. The settings are made under the harness pid
// the test names ("MKZNT_PID" unset otherwise) and configured before the hypervisor is
// built; every error published meanwhile and after is kept.
#pragma once

#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKOutputs.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZOK::test {

class InProcessHypervisor {
public:
    using Configure = std::function<void(HypervisorSettingsImpl& settings, ContextImpl& context)>;

    explicit InProcessHypervisor(Configure const& configure = nullptr, std::string const& harness = std::string());
    ~InProcessHypervisor();
    InProcessHypervisor(InProcessHypervisor const&) = delete;
    InProcessHypervisor& operator=(InProcessHypervisor const&) = delete;

    std::vector<std::string> Published();
    bool Saw(std::string const& text);
    bool SawPrefix(std::string const& prefix);

    ContextImpl context{"127.0.0.1:4100"};
    HypervisorSettingsImpl* settings;
    ConnectorComposite connectors;
    Outputs outputs{false};
    Engine* engine;
    std::unique_ptr<Hypervisor> hypervisor;

private:
    std::mutex mutex_;
    std::vector<std::string> published_;
};

} // namespace ZOK::test
