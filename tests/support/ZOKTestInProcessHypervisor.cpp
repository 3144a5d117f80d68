/*
 * Builds a hypervisor inside the test process from settings and an engine created here, and tears
 * it down in reverse dependence. The error handler is registered first, so messages from
 * configuring and building are kept too. Queries work on a copy taken under the mutex.
 */
#include "ZOKTestInProcessHypervisor.h"

#include "ZOKStringView.h"

#include <algorithm>
#include <cstdlib>

namespace ZOK::test {

InProcessHypervisor::InProcessHypervisor(Configure const& configure, std::string const& harness)
{
    context.RegisterErrors([this](StringView const&, StringView const& message) {
        std::lock_guard lock(mutex_);
        published_.push_back(message.ToString());
    });
    // The settings read the harness pid once, when they are made.
    if (harness.empty())
        unsetenv("MKZNT_PID");
    else
        setenv("MKZNT_PID", harness.c_str(), 1);
    settings = new HypervisorSettingsImpl();
    // The variable is process-wide, so it is removed before later code or children can inherit it.
    unsetenv("MKZNT_PID");
    if (configure)
        configure(*settings, context);
    engine = new Engine(connectors, outputs, false, std::string());
    hypervisor = std::make_unique<Hypervisor>(context, *settings, *engine, connectors);
}

InProcessHypervisor::~InProcessHypervisor()
{
    // The hypervisor was built on the settings and the engine, so it goes before either is
    // released.
    hypervisor.reset();
    settings->Release();
    engine->Close(nullptr);
    engine->Release();
}

std::vector<std::string> InProcessHypervisor::Published()
{
    std::lock_guard lock(mutex_);
    return published_;
}

bool InProcessHypervisor::Saw(std::string const& text)
{
    auto const all = Published();
    return std::find(all.begin(), all.end(), text) != all.end();
}

bool InProcessHypervisor::SawPrefix(std::string const& prefix)
{
    auto const all = Published();
    // The match must start at position 0; an empty prefix matches once anything was published.
    return std::any_of(all.begin(), all.end(), [&](std::string const& text) { return text.rfind(prefix, 0) == 0; });
}

} // namespace ZOK::test
