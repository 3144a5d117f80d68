// Everything a hypervisor is configured with: addresses, port ranges and TLS files, its
// deployment identity, provisioned pools, elastic scalability, authentication and logger
// sections, simulation and a handful of timers and limits. Filled from the settings file
// (any version) or by a program through the setters, then read by the embeddable
// hypervisor and its interpreter.
//
// Beside the typed values it keeps a raw copy of the settings as JSON text in the
// version-2 layout: a clean version-2 file's own bytes, or the converted form that every
// setter of a file key records into. The service secret never enters it.
//
// Thread safety: none but the reference count. The settings are filled before the
// hypervisor's threads start and afterwards read and changed by its compute thread only.
#pragma once

#include "ZOKAuthenticationSettings.h"
#include "ZOKAutoScalingCriterion.h"
#include "ZOKConnectionType.h"
#include "ZOKElasticScalabilitySettings.h"
#include "ZOKExecuteAutoScalingOptions.h"
#include "ZOKHypervisorCategory.h"
#include "ZOKLoggerNodeSettings.h"
#include "ZOKPoolResource.h"
#include "ZOKStringView.h"
#include "ZOKUsage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class ContextImpl;
class HypervisorSettings;

class HypervisorSettingsImpl {
public:
    // Boxing bits.
    static constexpr int kBoxingMemory = 1;
    static constexpr int kBoxingCpu = 2;
    static constexpr int kLoggerBufferSize = 16000;
    static constexpr double kLoggerFlushFrequency = 5.0;
    static constexpr int kDefaultMaxNumberOfNodes = 1000;

    // Total physical memory in bytes; nullopt when the host cannot be asked. Tests
    // replace it to see a failed probe.
    using MemoryProbe = std::function<std::optional<uint64_t>()>;
    static std::optional<uint64_t> PhysicalMemory();

    // The defaults, the raw copy of {"hypervisorSettingsVersion": 2}, then the test-harness
    // mode when "MKZNT_PID" is set and not empty.
    HypervisorSettingsImpl();
    ~HypervisorSettingsImpl();
    HypervisorSettingsImpl(HypervisorSettingsImpl const&) = delete;
    HypervisorSettingsImpl& operator=(HypervisorSettingsImpl const&) = delete;

    // Holders share the object; the release that drops the last reference deletes it.
    void AddRef() { referenceCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Loading ------------------------------------------------------------------------
    // True when the settings were applied without error. Errors are published with the
    // context (may be null) and make the settings invalid for good.
    bool LoadFromFile(std::string const& path, ContextImpl* context);
    bool LoadFromStream(JSON::JIStream const& json, ContextImpl* context);
    bool IsValid() const;
    StringView GetRawFile() const { return StringView(rawFile_); }
    // The raw copy into a file, through a synced temporary file renamed over the old one;
    // false with error (when given) set on any failure, the old file untouched then.
    bool WriteRawFile(std::string const& path, std::string* error = nullptr) const;
    std::string const& GetFilePath() const { return filePath; }
    // "Invalid HypervisorSettings (hypervisorSettingsVersion=" version "): " path ". "
    // message; nothing without a context.
    void PublishError(std::string const& message, ContextImpl* context) const;
    void PublishErrorAndInvalidate(std::string const& message, ContextImpl* context);

    // Recording into the raw copy: nothing while it is empty (a version-2 load switches it
    // off that way); each recording empties filePath.
    void AddSettingsToFile(char const* section, char const* key, std::string const& value);
    void AddSettingsToFile(char const* section, char const* key, int value);
    void AddSettingsToFile(char const* section, char const* key, bool value);
    void AddSettingsToFile(char const* section, char const* key, double value);
    void AddSettingsToFile(char const* key, std::string const& value);
    // The whole section replaced by object.
    void AddSettingsToFile(char const* section, JSON::JOStream const& object);
    void PrettyStringify(JSON::JOStream const& object);

    // Setters of file keys, recorded in the raw copy -----------------------------------
    void SetPublicAddress(std::string const& value);
    void SetPrivateIP(std::string const& value);
    void SetSocketRange(std::string const& value);
    // Adds the range's ports to webSocketPortCount.
    void SetWebSocketRange(std::string const& value);
    void SetCertificate(std::string const& value);
    void SetPrivateKey(std::string const& value);
    void SetGroup(std::string const& value);
    void SetVmInstanceId(std::string const& value);
    int SetVmInstanceNumber(int value);
    int SetVmInitialCount(int value);
    void SetVmWebSocketURL(std::string const& value);
    void SetVmPrivateIp(std::string const& value);
    void SetPodDefVersion(std::string const& value);
    int SetSocketPort(int value);
    int SetWebSocketPort(int value);
    int SetMaxNodesByTenant(int value);
    int SetMaxNodesByTenantByUser(int value);
    // Also makes publicAddress and privateIP "127.0.0.1".
    void SetOnlyLocalConnection();
    void SetSSLForSocket();
    // Stored with %NAME% replaced from the environment; recorded as given.
    void SetReverseProxyMapper(std::string const& value);
    void SetReverseProxyUnmapper(std::string const& value);
    double SetPingTimeoutInSeconds(double value);
    double SetReverseProxyTimeoutInSeconds(double value);
    // Recorded in its full form (never the secret).
    void AddAuthentication(AuthenticationSettings const& settings);
    void AddAuthentication(std::shared_ptr<AuthenticationSettingsImpl> settings);

    // Elastic scalability; from0 selects "elasticScalabilityFrom0".
    void SetElasticScalabilityVersion(int value, bool from0);
    void SetElasticScalabilityPool(std::string const& value);
    void SetElasticScalabilityFunction(std::string const& value);
    void SetElasticScalabilityVEXInstallPath(std::string const& value);
    void SetElasticScalabilityClassPath(std::string const& value, bool from0);
    void SetElasticScalabilityKVTproperties(std::string const& value, bool from0);
    void SetElasticScalabilityLogbackConf(std::string const& value, bool from0);
    void SetElasticScalabilityFunctionVersion(int value);
    // Recorded even when below 1 and ignored.
    void SetElasticScalabilityUpdateInSeconds(double value, bool from0);
    void SetElasticScalabilityMaxNumberOfScaleOutInParallel(int value, bool from0);
    void SetElasticScalabilityGroups(std::vector<std::string> const& groups,
                                     ElasticScalabilitySettings::GroupFromPool const& groupFromPool);
    // Not recorded.
    void SetRollingUpgradeVmToProcessInParallel(int value);

    bool UseElasticScalability() const { return elasticScalability.Use(); }
    bool UseElasticScalabilityFrom0() const { return elasticScalabilityFrom0.UseFrom0(); }
    std::vector<std::string> GetElasticScalabilityArguments(bool from0) const
    {
        return (from0 ? elasticScalabilityFrom0 : elasticScalability).Arguments();
    }
    int GetElasticScalabilityVersion() const { return elasticScalability.GetVersion(); }
    int GetElasticScalabilityFrom0Version() const { return elasticScalabilityFrom0.GetVersion(); }
    double GetElasticScalabilityUpdateInSeconds() const { return elasticScalability.GetUpdateInSeconds(); }
    double GetElasticScalabilityFrom0UpdateInSeconds() const { return elasticScalabilityFrom0.GetUpdateInSeconds(); }
    std::vector<std::string> GetElasticScalabilityGroups() const { return elasticScalabilityFrom0.GetGroups(); }
    std::string GetElasticScalabilityGroupFromPool(std::string const& pool) const
    {
        return elasticScalabilityFrom0.GetGroupFromPool(pool);
    }
    int GetRollingUpgradeVmToProcessInParallel() const
    {
        return elasticScalabilityFrom0.GetRollingUpgradeVmToProcessInParallel();
    }

    // Provisioning -------------------------------------------------------------------
    // The "processProvisioning" section of a load; false (invalid) on its first error.
    bool ReadProvisioningSection(JSON::JIStream const& section, ContextImpl* context);
    // The old layout's "autoScalingPools"; stops at the first entry that fails.
    bool ReadOldAutoScalingPools(std::vector<JSON::JIStream> const& entries, int versionRead, ContextImpl* context);
    // Every pool entry of section; true when the settings stay valid. At run time an
    // autoscaling entry's errors skip that entry, and a refused request (false) leaves the
    // settings as they were. linked: distant entries are refused.
    bool AddProvisioning(JSON::JIStream const& section, ContextImpl* context, bool runTime, bool linked);
    // The pools' resources (the first entry for a name wins), recorded in the raw copy.
    void AddAutoScaling(std::vector<std::string> const& names, ExecuteAutoScalingOptions const& options,
                        AutoScalingCriterion const& criterion, int min, int max, int minAvailable,
                        JSON::JIStream const& entry, ContextImpl* context);
    // False when the pool is there and overwrite is not set.
    bool SetDistantURL(std::string const& pool, std::string const& url, bool overwrite);
    // Distant first, then provisioned; not recorded.
    bool RemoveProvisioning(std::string const& pool, ContextImpl* context);
    // A copy the caller owns; null for an unknown pool.
    PoolResource* GetPoolResource(std::string const& pool) const;
    bool HasAutoScalingFor(std::string const& pool) const { return autoScalingPools.count(pool) != 0; }
    bool HasDistantProvisioning() const { return !distantPools.empty(); }
    // Cloud and on-premise also set their categories.
    void SetStrategy(AutoScalingStrategy const& value);
    void SetCategory(std::vector<double> const& cpuLoads, std::vector<double> const& ramPercents,
                     std::vector<double> const& gpuPercents, std::vector<int> const& order);

    // Usage statistics.
    void AddUsagePool(std::string const& pattern) { usage.AddPool(pattern); }
    bool AddUsage(std::string const& pool, std::string const& tenant, std::string const& key, int value)
    {
        return usage.AddUsage(pool, tenant, key, value);
    }
    void AddSession(std::string const& pool, std::string const& user) { usage.AddSession(pool, user); }
    void DelSession(std::string const& pool, std::string const& user, double time)
    {
        usage.DelSession(pool, user, time);
    }
    void SerializeUsage(JSON::JOStream& out, int flags) { usage.Serialize(out, flags); }
    bool HasUsageFor(std::string const& pool) const { return usage.HasUsageFor(pool); }

    // Setters that leave the raw copy alone --------------------------------------------
    // Values below 1 are ignored; returns the argument.
    double SetMaxDelayedTimeInSeconds(double value);
    void SetMaxQueueSize(int value) { maxQueueSize = value; }
    void SetProcessServices(bool value) { processServices = value; }
    void HasProbes(bool value) { hasProbes = value; }
    void SetSimulMode(int value) { simulMode = value; }
    void SetSimulTotalMemoryInMB(int value) { simulTotalMemoryInMB = value; }
    void SetSimulServiceControllerPort(int value) { simulServiceControllerPort = value; }
    void SetHardMemoryLimitInMBForProvisioning(uint64_t value);
    void SetCpuLimitForProvisioning(uint64_t value);
    void SetCpuLimitForInternalsZOK(uint64_t value);
    void AddLogger(LoggerNodeSettings const& settings);
    // {"name", "key"}; nothing without an authentication section.
    void SetSecret(JSON::JIStream const& secret);
    // The old layout's "reverseProxyURIs" ({uri: port}): webSocketRange rebuilt from the
    // ports (not recorded), webSocketPortCount their number.
    void SetReverseProxyURIs(JSON::JIStream const& uris);
    void SetReverseProxyURI(std::string const& uri, int port);

    // Getters -------------------------------------------------------------------------
    std::string GetPodDefVersion() const { return podDefVersion; }
    std::string const& GetReverseProxyMapper() const { return reverseProxyMapper; }
    std::string const& GetReverseProxyUnmapper() const { return reverseProxyUnmapper; }
    bool HasReverseProxyMapper() const { return !reverseProxyMapper.empty(); }
    bool HasReverseProxyUnmapper() const { return !reverseProxyUnmapper.empty(); }
    // uri untouched when the port has none.
    void GetReverseProxyURI(int port, std::string& uri) const;
    // Used web-socket ports over the port count; 0 without a count.
    double GetNodesLoad() const;
    // What a "listen?" of that kind says about listeners: "onlyLocal", "range", and the
    // TLS files for web sockets, and for sockets only with sslForSocket.
    void FillListenInfo(ConnectionType type, JSON::JOStream& out) const;
    bool UseBoxing() const { return boxingFlags != 0; }
    bool InZnt() const { return testHarnessPid != -1; }
    // The harness process whose end stops the hypervisor: only a positive, well-formed
    // "MKZNT_PID"; 0 when no watch is to be armed.
    int TestHarnessWatchPid() const { return testHarnessWatchPid; }
    bool UseProcessServices() const { return processServices; }
    bool HasProbes() const { return hasProbes; }
    int GetSimulMode() const { return simulMode; }
    int GetSimulTotalMemoryInMB() const { return simulTotalMemoryInMB; }
    int GetSimulServiceControllerPort() const { return simulServiceControllerPort; }
    bool IsLoggerEnabled() const { return loggerEnabled; }
    LoggerNodeSettings const& GetLoggerSettings() const { return loggerSettings; }

    // Authentication: the empty values without a section (-1 for the time-out).
    bool Authentication(double* timeoutInSeconds = nullptr) const;
    bool AuthenticationWithSubProcess() const;
    bool AuthenticationWithDirhall() const;
    void GetSecret(JSON::JOStream& out) const;
    void Granting(JSON::JOStream& out) const;
    void Granting(JSON::JOStream& out, std::string const& keyfortURL) const;
    std::string GetKeyfortURL() const;
    std::string GetRegistryURL() const;
    std::vector<std::string> GetMonitoringUsers() const;
    double GetAuthTimeoutInSeconds() const;
    bool GetAuthOnPremiseMode() const;
    bool CompareAuthSettings(JSON::JIStream const& other) const;

    void UsePort(int port) { usedWebSocketPorts.insert(port); }
    void FreePort(int port) { usedWebSocketPorts.erase(port); }

    // Fields, read directly by the hypervisor's classes --------------------------------
    std::atomic<int32_t> referenceCount{1};
    std::string publicAddress;
    std::string privateIP;
    std::string socketRange;
    std::string webSocketRange;
    std::string certificate;
    std::string privateKey;
    std::string group;
    std::string filePath; // emptied whenever the raw copy is rewritten
    std::string vmInstanceId;
    std::string vmWebSocketURL;
    std::string vmPrivateIp;
    std::string podDefVersion;
    int32_t vmInstanceNumber = -1;
    int32_t vmInitialCount = 1;
    HypervisorCategory category;
    AutoScalingStrategy strategy{CriterionStrategy::Cloud, 0};
    uint64_t hardMemoryLimitInMBForProvisioning = 0;
    uint64_t cpuLimitForProvisioning = 0;
    uint64_t cpuLimitForInternalsZOK = 0;
    std::map<std::string, PoolResource> autoScalingPools;
    std::map<std::string, std::string> distantPools; // pool -> URL
    Usage usage;
    std::shared_ptr<AuthenticationSettingsImpl> authentication;
    ElasticScalabilitySettings elasticScalability;
    ElasticScalabilitySettings elasticScalabilityFrom0;
    bool loggerEnabled = false;
    LoggerNodeSettings loggerSettings;
    std::string reverseProxyMapper;
    std::string reverseProxyUnmapper;
    std::map<int32_t, std::string> reverseProxyURIs;
    std::set<int32_t> usedWebSocketPorts;
    double pingTimeoutInSeconds = 90;
    double reverseProxyTimeoutInSeconds = 120;
    double loopPeriodInSeconds = 5.0;
    double maxDelayedTimeInSeconds = 25;
    double maxFreezeDelayInSeconds = 900;
    int32_t socketPort = -1;
    int32_t webSocketPort = -1;
    int32_t testHarnessPid = -1;
    int32_t testHarnessWatchPid = 0;
    int32_t webSocketPortCount = 0;
    int32_t maxQueueSize = 50000;
    int32_t maxNodesByTenant = 0;
    int32_t maxNodesByTenantByUser = 0;
    int32_t version = 2; // -1: invalid, for good
    int32_t maxRepairCount = 16;
    bool onlyLocalConnection = false;
    bool sslForSocket = false;
    bool hasProbes = false;
    bool processServices = false;
    int32_t boxingFlags = 0; // bits only ever set
    int32_t simulMode = 0;
    int32_t simulTotalMemoryInMB = 8192;
    int32_t simulServiceControllerPort = -1;

    MemoryProbe physicalMemoryProbe = &PhysicalMemory;

private:
    // Records value under section/key in the raw copy, then assigns it to field.
    template <class Field, class Value>
    Field& SetRecorded(char const* section, char const* key, Field& field, Value const& value)
    {
        AddSettingsToFile(section, key, value);
        return field = value;
    }
    template <class Value>
    void RecordInSection(char const* section, char const* key, Value const& value);

    // The pool's limit in MB from a percentage of the host's memory (0 for 0); nullopt
    // when the probe fails.
    std::optional<uint64_t> LimitFromPercent(double percent) const;
    void PublishUnreadMemory(std::string const& pool, ContextImpl* context) const;

    std::string rawFile_;
    // An error of the load in progress invalidated the settings (a negative version read
    // from the file is no error of its own).
    bool invalidated_ = false;
};

// The handle a program builds, fills and gives to the embeddable hypervisor; copies share
// one implementation.
class HypervisorSettings {
public:
    HypervisorSettings() : impl_(new HypervisorSettingsImpl()) {}
    HypervisorSettings(HypervisorSettings const& other) : impl_(other.impl_) { impl_->AddRef(); }
    HypervisorSettings& operator=(HypervisorSettings const& other);
    ~HypervisorSettings() { impl_->Release(); }

    HypervisorSettingsImpl* GetImpl() const { return impl_; }

private:
    HypervisorSettingsImpl* impl_;
};

inline HypervisorSettingsImpl* getImpl(HypervisorSettings const& settings) { return settings.GetImpl(); }

// Saturating conversion of a JSON number to int32 (truncation toward 0).
int32_t toInt32(double value);
// The string under key; empty when absent or of another type.
std::string stringOnly(JSON::JIStream const& json, char const* key);

} // namespace ZOK
