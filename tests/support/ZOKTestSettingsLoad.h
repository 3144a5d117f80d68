// Loads hypervisor settings texts through a real file and a context that records the
// errors published, without their date and process prefix.
#pragma once

#include "ZOKContext.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKTestFiles.h"

#include <memory>
#include <string>
#include <vector>

namespace ZOK::test {

class SettingsLoad {
public:
    SettingsLoad();

    // A fresh settings object loaded from a file holding text; the result of the load.
    bool Load(std::string const& text);

    HypervisorSettingsImpl& Settings() { return *settings_; }
    ContextImpl& Context() { return context_; }
    std::string const& Path() const { return path_; }
    // Messages published since the last Load.
    std::vector<std::string> const& Errors() const { return *errors_; }
    // The messages without "Invalid HypervisorSettings (hypervisorSettingsVersion=N): path. ".
    std::vector<std::string> Messages() const;
    // The prefix a message carries for a version and a path.
    static std::string Prefix(int version, std::string const& path);

private:
    struct Release {
        void operator()(HypervisorSettingsImpl* s) const { s->Release(); }
    };

    TempFolder folder_;
    NoHypervisorContextImpl context_;
    std::shared_ptr<std::vector<std::string>> errors_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<HypervisorSettingsImpl, Release> settings_;
    std::string path_;
    int files_ = 0;
};

} // namespace ZOK::test
