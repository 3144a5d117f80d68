// One elastic-scalability configuration of the hypervisor settings: "elasticScalability"
// names a pool and a function of the companion program; "elasticScalabilityFrom0" scales
// groups of pools up from zero nodes and carries the rolling-upgrade parallelism. Set at
// load, read by the launch of the companion program and its client nodes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class ElasticScalabilitySettings {
public:
    using GroupFromPool = std::map<std::string, std::string>;

    static constexpr double kDefaultUpdateInSeconds = 30;
    static constexpr int32_t kDefaultParallel = 5;

    void SetVersion(int32_t value) { version_ = value; }
    int32_t GetVersion() const { return version_; }
    void SetFunctionVersion(int32_t value) { functionVersion_ = value; }
    int32_t GetFunctionVersion() const { return functionVersion_; }
    void SetMaxNumberOfScaleOutInParallel(int32_t value) { maxNumberOfScaleOutInParallel_ = value; }
    int32_t GetMaxNumberOfScaleOutInParallel() const { return maxNumberOfScaleOutInParallel_; }
    void SetRollingUpgradeVmToProcessInParallel(int32_t value) { rollingUpgradeVmToProcessInParallel_ = value; }
    int32_t GetRollingUpgradeVmToProcessInParallel() const { return rollingUpgradeVmToProcessInParallel_; }
    // Periods below one second are ignored; returns the argument.
    double SetUpdateInSeconds(double value);
    double GetUpdateInSeconds() const { return updateInSeconds_; }

    void SetPool(std::string value) { pool_ = std::move(value); }
    void SetFunction(std::string value) { function_ = std::move(value); }
    void SetVEXInstallPath(std::string value) { installPath_ = std::move(value); }
    void SetClassPath(std::string value) { classPath_ = std::move(value); }
    void SetKVTproperties(std::string value) { properties_ = std::move(value); }
    void SetLogbackConf(std::string value) { logbackConf_ = std::move(value); }
    std::string const& GetPool() const { return pool_; }
    std::string const& GetFunction() const { return function_; }
    std::string const& GetVEXInstallPath() const { return installPath_; }
    std::string const& GetClassPath() const { return classPath_; }
    std::string const& GetKVTproperties() const { return properties_; }
    std::string const& GetLogbackConf() const { return logbackConf_; }

    void SetGroups(std::vector<std::string> groups) { groups_ = std::move(groups); }
    std::vector<std::string> GetGroups() const { return groups_; }
    // Replaces the whole map.
    void SetGroupFromPool(GroupFromPool map) { groupFromPool_ = std::move(map); }
    // Empty for a pool in no group.
    std::string GetGroupFromPool(std::string const& pool) const;

    bool Use() const { return !pool_.empty(); }
    bool UseFrom0() const { return !groupFromPool_.empty(); }

    // The companion program's arguments: the version and "-startFrom0" with groups,
    // else version, pool, function, function version and install path.
    std::vector<std::string> Arguments() const;
    // The same joined by single spaces.
    std::string ToString() const;
    // "groups": one {"group", "pools"} per group that has pools, groups and pools in
    // byte order: the layout the settings reader accepts.
    void WriteGroupFromPool(JSON::JOStream& out) const;

private:
    std::vector<std::string> groups_;
    GroupFromPool groupFromPool_;
    std::string pool_;
    std::string function_;
    std::string installPath_;
    std::string classPath_;
    std::string properties_;
    std::string logbackConf_;
    int32_t version_ = 0;
    int32_t functionVersion_ = 0;
    double updateInSeconds_ = kDefaultUpdateInSeconds;
    int32_t maxNumberOfScaleOutInParallel_ = kDefaultParallel;
    int32_t rollingUpgradeVmToProcessInParallel_ = kDefaultParallel;
};

} // namespace ZOK
