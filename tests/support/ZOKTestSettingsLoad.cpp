/*
 * Writes each settings text to a newly numbered file, loads it into a fresh settings object and
 * gathers the errors its context publishes.
 */
#include "ZOKTestSettingsLoad.h"

namespace ZOK::test {

SettingsLoad::SettingsLoad() : settings_(new HypervisorSettingsImpl())
{
    // The callback shares ownership of the list and does not refer to this object.
    auto errors = errors_;
    context_.RegisterErrors([errors](StringView const&, StringView const& message) {
        errors->push_back(message.ToString());
    });
}

bool SettingsLoad::Load(std::string const& text)
{
    errors_->clear();
    settings_.reset(new HypervisorSettingsImpl());
    path_ = folder_.Write("settings" + std::to_string(++files_) + ".json", text);
    return settings_->LoadFromFile(path_, &context_);
}

std::string SettingsLoad::Prefix(int version, std::string const& path)
{
    return "Invalid HypervisorSettings (hypervisorSettingsVersion=" + std::to_string(version) + "): " + path + ". ";
}

std::vector<std::string> SettingsLoad::Messages() const
{
    std::vector<std::string> result;
    for (std::string const& e : *errors_) {
        // "x): a.b. Bad" has cut 1 and dot 7, leaving "Bad"; a message without both marks is kept
        // whole.
        std::string::size_type const cut = e.find("): ");
        std::string::size_type const dot = cut == std::string::npos ? cut : e.find(". ", cut);
        result.push_back(dot == std::string::npos ? e : e.substr(dot + 2));
    }
    return result;
}

} // namespace ZOK::test
