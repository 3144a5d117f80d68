// The environment of a logging test's child process: every logging variable and the
// hypervisor address unset unless the case sets them; other variables it names are added.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ZOK::test {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline Env loggingEnv(Env const& set)
{
    Env env = {{"ZOKLOG", std::nullopt}, {"ZOKLOG_LEVEL", std::nullopt}, {"ZOKLOG_URL", std::nullopt},
               {"ZOKLOG_HOME", std::nullopt}, {"ZOK_HYPERVISOR_PORT", std::nullopt}};
    for (auto const& [name, value] : set) {
        bool found = false;
        for (auto& entry : env)
            if (entry.first == name) {
                entry.second = value;
                found = true;
            }
        if (!found)
            env.emplace_back(name, value);
    }
    return env;
}

} // namespace ZOK::test
