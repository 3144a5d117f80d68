/*
 * Keeps the state behind the HypervisorSettings handle: defaults, setters, getters, reference
 * count and error reporting. A setter of a file key stores the value in a field and usually also
 * records it in rawFile_, a JSON text that WriteRawFile can save. An empty rawFile_ means that
 * recording is off, which the loader uses while it visits a version-2 file. An invalidating error
 * sets version to -1, and IsValid answers false as long as it stays negative. Authentication is
 * optional, so the getters that draw on it test the pointer first.
 */
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"
#include "ZOKPortsRange.h"
#include "ZOKProbes.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace ZOK {

// Casting a NaN or an out-of-range double to int32_t is undefined, so these are dealt with before
// the cast. NaN gives 0 and 3e9 gives INT32_MAX; the rest is cut toward zero, 2.9 to 2 and -2.9 to
// -2.
int32_t toInt32(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    if (value >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Reads a value only if it is a JSON string, which its raw text shows by starting with a quote. A
// value such as 5 or true, or no raw text at all, gives an empty string, so callers cannot tell
// these from "".
std::string stringOnly(JSON::JIStream const& json, char const* key)
{
    StringView const raw = json.ReadRawObject(key);
    return raw.Size() && raw.Data()[0] == '"' ? json.ReadStringView(key).ToString() : std::string();
}

namespace {

// Holds nothing but the version. As the text is not empty, a new settings object records from the
// start.
std::string defaultRawFile()
{
    JSON::JOStream object;
    object.Add("hypervisorSettingsVersion", 2);
    return object.PrettyStringifyToStd();
}

// The harness pid as the settings read it: base 10, 0 when anything follows the digits.
// Well-formed only when the whole text is digits and fits.
void readTestHarnessPid(std::string const& text, int32_t& pid, bool& wellFormed)
{
    // strtoll sets errno only on failure, so an older ERANGE has to be cleared first.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll also takes leading blanks and a sign, which this test does not. "1234" gives 1234
    // and true, "-5" gives -5 and false, "12x" gives 0 and false.
    bool const allDigits = text.find_first_not_of("0123456789") == std::string::npos;
    // The last two tests catch numbers that fit in long long but not in int32_t, for which strtoll
    // reports no error.
    if (*end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        pid = 0;
        wellFormed = false;
        return;
    }
    pid = static_cast<int32_t>(value);
    wellFormed = allDigits && value > 0;
}

// The sum is formed in 64 bits so that INT32_MAX + 1 can be seen and clamped. Only the upper end
// is clamped, so more is expected not to be negative.
int32_t saturatedAdd(int32_t count, long long more)
{
    long long const total = static_cast<long long>(count) + more;
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

} // namespace

// Gives the total only; free is there because the call fills both numbers.
std::optional<uint64_t> HypervisorSettingsImpl::PhysicalMemory()
{
    uint64_t free = 0, total = 0;
    // A total of 0 would make every limit 1 MB: no better than no answer.
    if (!getPhysicalMemory(free, total) || total == 0)
        return std::nullopt;
    return total;
}

HypervisorSettingsImpl::HypervisorSettingsImpl()
{
    // These values describe a logger but do not enable it; AddLogger replaces them and does so.
    loggerSettings.sharedMemory = false;
    loggerSettings.socketRange = "0";
    loggerSettings.webSocketRange = "0";
    loggerSettings.onlyLocal = true;
    loggerSettings.level = kLogLevelInfo;
    loggerSettings.flushFrequency = kLoggerFlushFrequency;
    loggerSettings.bufferSize = kLoggerBufferSize;
    rawFile_ = defaultRawFile();
    // A non-empty MKZNT_PID changes the loop period, the repair count and the longest delay, even
    // when its text is no usable pid.
    std::string const harness = getEnvAsString("MKZNT_PID");
    if (!harness.empty()) {
        loopPeriodInSeconds = 0.5;
        bool wellFormed = false;
        readTestHarnessPid(harness, testHarnessPid, wellFormed);
        // testHarnessPid keeps whatever number was read, while the watched pid needs a well-formed
        // one: "-5" leaves them at -5 and 0.
        testHarnessWatchPid = wellFormed ? testHarnessPid : 0;
        maxRepairCount = 6;
        maxDelayedTimeInSeconds = 60;
    }
    category.Set(CriterionStrategy::Cloud, InZnt());
}

HypervisorSettingsImpl::~HypervisorSettingsImpl() = default;

// fetch_sub returns the count before the decrement, so 1 means that the caller held the last
// reference. The acquire-release order makes earlier writes of other threads visible before the
// delete. The caller must not touch the object afterwards.
void HypervisorSettingsImpl::Release()
{
    if (referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Assignment shares the implementation, so a change made through one handle is seen through the
// other. The new reference is taken before the old one is given up, and handles that already share
// one object leave its count alone.
HypervisorSettings& HypervisorSettings::operator=(HypervisorSettings const& other)
{
    if (impl_ != other.impl_) {
        other.impl_->AddRef();
        impl_->Release();
        impl_ = other.impl_;
    }
    return *this;
}

// Errors and the raw copy ---------------------------------------------------------------

bool HypervisorSettingsImpl::IsValid() const
{
    // A negative version is the mark left by PublishErrorAndInvalidate. Authentication is checked
    // afresh on each call, since it can also be added without a load; the reason for a failure is
    // dropped.
    if (version < 0)
        return false;
    std::string message;
    return !authentication || authentication->Check(message);
}

// Without a context nothing is published, but PublishErrorAndInvalidate still invalidates the
// settings.
void HypervisorSettingsImpl::PublishError(std::string const& message, ContextImpl* context) const
{
    if (context)
        context->PublishError("Invalid HypervisorSettings (hypervisorSettingsVersion=" + std::to_string(version) +
                              "): " + filePath + ". " + message);
}

void HypervisorSettingsImpl::PublishErrorAndInvalidate(std::string const& message, ContextImpl* context)
{
    // Comes first because the message quotes version. A second error during the same load
    // therefore shows hypervisorSettingsVersion=-1.
    PublishError(message, context);
    version = -1;
    invalidated_ = true;
}

// Writes rawFile_ as it stands, so a field that was set without being recorded is not in the file.
bool HypervisorSettingsImpl::WriteRawFile(std::string const& path, std::string* error) const
{
    // The raw copy never holds the service secret: a plain settings file.
    return writeFileSafely(path.c_str(), StringView(rawFile_), FileAccess::Normal, error);
}

void HypervisorSettingsImpl::PrettyStringify(JSON::JOStream const& object)
{
    rawFile_ = object.PrettyStringifyToStd();
}

// Adds one key to one section by parsing, changing and printing the whole text again. Starting
// from {"hypervisorSettingsVersion": 2}, recording socketPort 7000 under network adds "network":
// {"socketPort": 7000} beside the version.
template <class Value>
void HypervisorSettingsImpl::RecordInSection(char const* section, char const* key, Value const& value)
{
    // Recording is off, as during the load of a version-2 file.
    if (rawFile_.empty())
        return;
    JSON::JIStream raw;
    // A copy that is no JSON object (the text of a file that did not parse) takes nothing.
    if (!raw.Parse(StringView(rawFile_)))
        return;
    // Starts from the section as it is, so that keys recorded earlier survive when it is put back.
    JSON::JOStream sectionObject(raw.ReadObject(section));
    sectionObject.Add(key, value);
    JSON::JOStream whole(raw);
    whole.Add(section, sectionObject);
    // The settings no longer match the file they came from, so its path is dropped; later error
    // messages show an empty one.
    filePath.clear();
    PrettyStringify(whole);
}

// The overloads with a section keep the JSON type of the value. Pass text as std::string: a string
// literal would convert to bool in preference to std::string and be recorded as true.
void HypervisorSettingsImpl::AddSettingsToFile(char const* section, char const* key, std::string const& value)
{
    RecordInSection(section, key, StringView(value));
}

void HypervisorSettingsImpl::AddSettingsToFile(char const* section, char const* key, int value)
{
    RecordInSection(section, key, value);
}

void HypervisorSettingsImpl::AddSettingsToFile(char const* section, char const* key, bool value)
{
    RecordInSection(section, key, value);
}

void HypervisorSettingsImpl::AddSettingsToFile(char const* section, char const* key, double value)
{
    RecordInSection(section, key, value);
}

// For a key outside the sections, such as group.
void HypervisorSettingsImpl::AddSettingsToFile(char const* key, std::string const& value)
{
    if (rawFile_.empty())
        return;
    JSON::JIStream raw;
    // A copy that is no JSON object (the text of a file that did not parse) takes nothing.
    if (!raw.Parse(StringView(rawFile_)))
        return;
    JSON::JOStream whole(raw);
    whole.Add(key, StringView(value));
    filePath.clear();
    PrettyStringify(whole);
}

// Puts in a whole section at once. Unlike RecordInSection it does not start from the section
// already there, so the caller must supply the keys that are to be kept.
void HypervisorSettingsImpl::AddSettingsToFile(char const* section, JSON::JOStream const& object)
{
    if (rawFile_.empty())
        return;
    JSON::JIStream raw;
    // A copy that is no JSON object (the text of a file that did not parse) takes nothing.
    if (!raw.Parse(StringView(rawFile_)))
        return;
    JSON::JOStream whole(raw);
    whole.Add(section, object);
    filePath.clear();
    PrettyStringify(whole);
}

// Setters of file keys ------------------------------------------------------------------

void HypervisorSettingsImpl::SetPublicAddress(std::string const& value)
{
    SetRecorded("network", "publicAddress", publicAddress, value);
}

void HypervisorSettingsImpl::SetPrivateIP(std::string const& value)
{
    SetRecorded("network", "privateIP", privateIP, value);
}

void HypervisorSettingsImpl::SetSocketRange(std::string const& value)
{
    SetRecorded("network", "socketRange", socketRange, value);
}

// GetNodesLoad divides by webSocketPortCount, so the count has to be updated along with the range.
void HypervisorSettingsImpl::SetWebSocketRange(std::string const& value)
{
    AddSettingsToFile("network", "webSocketRange", value);
    webSocketRange = value;
    // Counted from the ranges, not walked: a walk pauses before every any-port entry.
    webSocketPortCount = saturatedAdd(webSocketPortCount, PortsRange(value, nullptr).Count());
}

void HypervisorSettingsImpl::SetCertificate(std::string const& value)
{
    SetRecorded("network", "certificate", certificate, value);
}

void HypervisorSettingsImpl::SetPrivateKey(std::string const& value)
{
    SetRecorded("network", "privateKey", privateKey, value);
}

void HypervisorSettingsImpl::SetGroup(std::string const& value)
{
    // group is a top-level key, so it does not go through SetRecorded, which takes a section.
    AddSettingsToFile("group", value);
    group = value;
}

void HypervisorSettingsImpl::SetVmInstanceId(std::string const& value)
{
    SetRecorded("deploymentInfos", "vmInstanceID", vmInstanceId, value);
}

int HypervisorSettingsImpl::SetVmInstanceNumber(int value)
{
    return SetRecorded("deploymentInfos", "vmInstanceNumber", vmInstanceNumber, value);
}

int HypervisorSettingsImpl::SetVmInitialCount(int value)
{
    return SetRecorded("deploymentInfos", "vmInitialCount", vmInitialCount, value);
}

void HypervisorSettingsImpl::SetVmWebSocketURL(std::string const& value)
{
    SetRecorded("deploymentInfos", "vmWebSocketURL", vmWebSocketURL, value);
}

void HypervisorSettingsImpl::SetVmPrivateIp(std::string const& value)
{
    SetRecorded("deploymentInfos", "vmPrivateIp", vmPrivateIp, value);
}

void HypervisorSettingsImpl::SetPodDefVersion(std::string const& value)
{
    SetRecorded("deploymentInfos", "podDefVersion", podDefVersion, value);
}

int HypervisorSettingsImpl::SetSocketPort(int value)
{
    return SetRecorded("network", "socketPort", socketPort, value);
}

int HypervisorSettingsImpl::SetWebSocketPort(int value)
{
    return SetRecorded("network", "webSocketPort", webSocketPort, value);
}

int HypervisorSettingsImpl::SetMaxNodesByTenant(int value)
{
    return SetRecorded("gridLimits", "maxNodesByTenant", maxNodesByTenant, value);
}

int HypervisorSettingsImpl::SetMaxNodesByTenantByUser(int value)
{
    return SetRecorded("gridLimits", "maxNodesByTenantByUser", maxNodesByTenantByUser, value);
}

void HypervisorSettingsImpl::SetOnlyLocalConnection()
{
    // Only the flag is recorded, not the two loopback addresses it implies. A privateIP or
    // publicAddress set later replaces its address and leaves the flag on.
    AddSettingsToFile("network", "onlyLocalConnection", true);
    publicAddress = "127.0.0.1";
    privateIP = "127.0.0.1";
    onlyLocalConnection = true;
}

void HypervisorSettingsImpl::SetSSLForSocket()
{
    SetRecorded("network", "sslForSocket", sslForSocket, true);
}

void HypervisorSettingsImpl::SetReverseProxyMapper(std::string const& value)
{
    // The raw copy gets the text with its variables unexpanded and the field gets the expanded
    // one, so a saved file can be expanded again in another environment.
    AddSettingsToFile("network", "reverseProxyMapper", value);
    reverseProxyMapper = value;
    replaceAllEnvironmentVariables(reverseProxyMapper);
}

void HypervisorSettingsImpl::SetReverseProxyUnmapper(std::string const& value)
{
    // Recorded before the expansion, as for the mapper.
    AddSettingsToFile("network", "reverseProxyUnmapper", value);
    reverseProxyUnmapper = value;
    replaceAllEnvironmentVariables(reverseProxyUnmapper);
}

double HypervisorSettingsImpl::SetPingTimeoutInSeconds(double value)
{
    return SetRecorded("network", "pingTimeoutInSeconds", pingTimeoutInSeconds, value);
}

double HypervisorSettingsImpl::SetReverseProxyTimeoutInSeconds(double value)
{
    return SetRecorded("network", "reverseProxyTimeoutInSeconds", reverseProxyTimeoutInSeconds, value);
}

void HypervisorSettingsImpl::AddAuthentication(AuthenticationSettings const& settings)
{
    AddAuthentication(getImpl(settings));
}

// A null pointer changes nothing. Otherwise the new settings replace the earlier ones, and their
// section in the raw copy is written as a whole.
void HypervisorSettingsImpl::AddAuthentication(std::shared_ptr<AuthenticationSettingsImpl> settings)
{
    if (!settings)
        return;
    JSON::JOStream full;
    // Has to come before the move below, which empties settings. Write gets true here, where
    // Granting passes false.
    settings->Write(full, true);
    AddSettingsToFile("authentication", full);
    authentication = std::move(settings);
}

// Elastic scalability ---------------------------------------------------------------------

namespace {
// Setters use the same from0 here and to choose the object, which keeps the recorded section and
// the object in step.
char const* esSection(bool from0) { return from0 ? "elasticScalabilityFrom0" : "elasticScalability"; }
} // namespace

void HypervisorSettingsImpl::SetElasticScalabilityVersion(int value, bool from0)
{
    AddSettingsToFile(esSection(from0), "version", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetVersion(value);
}

// This key exists only in elasticScalability, hence the fixed false. The same goes for function,
// VEXInstallPath and functionVersion.
void HypervisorSettingsImpl::SetElasticScalabilityPool(std::string const& value)
{
    AddSettingsToFile(esSection(false), "pool", value);
    elasticScalability.SetPool(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityFunction(std::string const& value)
{
    AddSettingsToFile(esSection(false), "function", value);
    elasticScalability.SetFunction(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityVEXInstallPath(std::string const& value)
{
    AddSettingsToFile(esSection(false), "VEXInstallPath", value);
    elasticScalability.SetVEXInstallPath(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityClassPath(std::string const& value, bool from0)
{
    AddSettingsToFile(esSection(from0), "ClassPath", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetClassPath(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityKVTproperties(std::string const& value, bool from0)
{
    AddSettingsToFile(esSection(from0), "KVTproperties", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetKVTproperties(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityLogbackConf(std::string const& value, bool from0)
{
    AddSettingsToFile(esSection(from0), "logbackConf", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetLogbackConf(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityFunctionVersion(int value)
{
    AddSettingsToFile(esSection(false), "functionVersion", value);
    elasticScalability.SetFunctionVersion(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityUpdateInSeconds(double value, bool from0)
{
    AddSettingsToFile(esSection(from0), "updateInSeconds", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetUpdateInSeconds(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityMaxNumberOfScaleOutInParallel(int value, bool from0)
{
    AddSettingsToFile(esSection(from0), "maxNumberOfScaleOutInParallel", value);
    (from0 ? elasticScalabilityFrom0 : elasticScalability).SetMaxNumberOfScaleOutInParallel(value);
}

void HypervisorSettingsImpl::SetElasticScalabilityGroups(std::vector<std::string> const& groups,
                                                         ElasticScalabilitySettings::GroupFromPool const& groupFromPool)
{
    // The object is updated even when recording is off, and before the writing below, since
    // WriteGroupFromPool works from what the object holds.
    elasticScalabilityFrom0.SetGroups(groups);
    elasticScalabilityFrom0.SetGroupFromPool(groupFromPool);
    if (rawFile_.empty())
        return;
    JSON::JIStream raw;
    // A copy that is no JSON object (the text of a file that did not parse) takes nothing.
    if (!raw.Parse(StringView(rawFile_)))
        return;
    // The section is put back as a whole, so it starts from the keys already recorded there, such
    // as version or ClassPath.
    JSON::JOStream section(raw.ReadObject(esSection(true)));
    elasticScalabilityFrom0.WriteGroupFromPool(section);
    AddSettingsToFile(esSection(true), section);
}

void HypervisorSettingsImpl::SetRollingUpgradeVmToProcessInParallel(int value)
{
    elasticScalabilityFrom0.SetRollingUpgradeVmToProcessInParallel(value);
}

// Plain setters -----------------------------------------------------------------------------

double HypervisorSettingsImpl::SetMaxDelayedTimeInSeconds(double value)
{
    // Values under 1, and NaN, leave the field as it was. The return value is the argument, not
    // what is kept: 0.5 gives back 0.5.
    if (value >= 1)
        maxDelayedTimeInSeconds = value;
    return value;
}

// A value above 0 also turns on the memory flag; 0 is stored but leaves the flags as they are.
void HypervisorSettingsImpl::SetHardMemoryLimitInMBForProvisioning(uint64_t value)
{
    hardMemoryLimitInMBForProvisioning = value;
    if (value)
        boxingFlags |= kBoxingMemory;
}

void HypervisorSettingsImpl::SetCpuLimitForProvisioning(uint64_t value)
{
    cpuLimitForProvisioning = value;
    if (value)
        boxingFlags |= kBoxingCpu;
}

// Shares kBoxingCpu with the provisioning limit, so either one turns it on.
void HypervisorSettingsImpl::SetCpuLimitForInternalsZOK(uint64_t value)
{
    cpuLimitForInternalsZOK = value;
    if (value)
        boxingFlags |= kBoxingCpu;
}

// Replaces the logger settings as a whole, without merging, so the last call counts.
void HypervisorSettingsImpl::AddLogger(LoggerNodeSettings const& settings)
{
    loggerSettings = settings;
    loggerEnabled = true;
}

// Must come after AddAuthentication; before that there is nothing to hold the secret and the call
// does nothing.
void HypervisorSettingsImpl::SetSecret(JSON::JIStream const& secret)
{
    if (authentication)
        authentication->SetSecret(secret);
}

namespace {

// Reads an object whose keys are URIs and whose values are ports. Only numbers are handled, so
// entries of other types store nothing.
class ReverseProxyVisitor : public JSON::JVisitor {
public:
    explicit ReverseProxyVisitor(HypervisorSettingsImpl& settings) : JVisitor(true), settings_(settings) {}
    using JVisitor::Visit;
    bool Visit(StringView const& key, double value) override
    {
        settings_.SetReverseProxyURI(key.ToString(), toInt32(value));
        return true;
    }

private:
    HypervisorSettingsImpl& settings_;
};

} // namespace

// The map is keyed by port, so a second URI for the same port replaces the first.
void HypervisorSettingsImpl::SetReverseProxyURI(std::string const& uri, int port) { reverseProxyURIs[port] = uri; }

// Stores the URIs, then derives the range text and the port count from the whole map, including
// ports set before. Ports 8001, 8002, 8003 and 9000 give "8001-8003,9000" and a count of 4.
// Merging neighbours depends on walking the ports in ascending order.
void HypervisorSettingsImpl::SetReverseProxyURIs(JSON::JIStream const& uris)
{
    ReverseProxyVisitor visitor(*this);
    uris.Apply(visitor);
    std::string range;
    for (auto it = reverseProxyURIs.begin(); it != reverseProxyURIs.end();) {
        int32_t const first = it->first;
        int32_t last = first;
        // Extends the run while the next port is last + 1. The INT32_MAX test stands before that
        // sum because it would overflow there. The loop stops at the start of the next run, which
        // is why the outer for has no step of its own.
        for (++it; it != reverseProxyURIs.end() && last != INT32_MAX && it->first == last + 1; ++it)
            last = it->first;
        if (!range.empty())
            range += ',';
        range += std::to_string(first);
        // A run of one port is written as a single number, not as 9000-9000.
        if (last != first)
            range += '-' + std::to_string(last);
    }
    // Assigned directly and not through SetWebSocketRange, so the count is replaced and nothing
    // goes into the raw copy.
    webSocketRange = range;
    webSocketPortCount = static_cast<int32_t>(reverseProxyURIs.size());
}

// Getters -------------------------------------------------------------------------------------

void HypervisorSettingsImpl::GetReverseProxyURI(int port, std::string& uri) const
{
    // uri is left untouched for an unknown port, so the caller's initial value serves as the
    // default.
    auto it = reverseProxyURIs.find(port);
    if (it != reverseProxyURIs.end())
        uri = it->second;
}

double HypervisorSettingsImpl::GetNodesLoad() const
{
    // Avoids a division by zero when there are no ports. With 3 ports used out of 12 the load is
    // 0.25.
    if (webSocketPortCount == 0)
        return 0;
    return static_cast<double>(usedWebSocketPorts.size()) / webSocketPortCount;
}

// Adds only what is set, so an absent key means an empty field or a false flag. Connection types
// other than the two tested add nothing.
void HypervisorSettingsImpl::FillListenInfo(ConnectionType type, JSON::JOStream& out) const
{
    if (type != ConnectionType::Socket && type != ConnectionType::WebSocket)
        return;
    if (onlyLocalConnection)
        out.Add("onlyLocal", true);
    std::string const& range = type == ConnectionType::Socket ? socketRange : webSocketRange;
    if (!range.empty())
        out.Add("range", StringView(range));
    // A socket without SSL stops here. A WebSocket gets the certificate and key whenever they are
    // set, whatever sslForSocket says.
    if (type == ConnectionType::Socket && !sslForSocket)
        return;
    if (!certificate.empty())
        out.Add("certificate", StringView(certificate));
    if (!privateKey.empty())
        out.Add("privateKey", StringView(privateKey));
}

bool HypervisorSettingsImpl::Authentication(double* timeoutInSeconds) const
{
    if (!authentication)
        return false;
    // The pointer may be null, and its target is not written when there is no authentication.
    if (timeoutInSeconds)
        *timeoutInSeconds = authentication->timeoutInSeconds;
    return true;
}

bool HypervisorSettingsImpl::AuthenticationWithSubProcess() const
{
    return authentication && authentication->useSubProcess;
}

// There is no separate flag for this: a non-empty registryURL is what counts.
bool HypervisorSettingsImpl::AuthenticationWithDirhall() const
{
    return authentication && !authentication->registryURL.empty();
}

void HypervisorSettingsImpl::GetSecret(JSON::JOStream& out) const
{
    if (authentication)
        authentication->GetSecret(out);
}

// Without authentication out is left as it was, so the caller sees no error.
void HypervisorSettingsImpl::Granting(JSON::JOStream& out) const
{
    if (authentication)
        authentication->Write(out, false);
}

// The caller's keyfortURL is handed to Write here, not the stored one.
void HypervisorSettingsImpl::Granting(JSON::JOStream& out, std::string const& keyfortURL) const
{
    if (authentication)
        authentication->Write(keyfortURL, out, false);
}

// Empty both without authentication and with no URL set; Authentication tells the two apart.
std::string HypervisorSettingsImpl::GetKeyfortURL() const
{
    return authentication ? authentication->keyfortURL : std::string();
}

std::string HypervisorSettingsImpl::GetRegistryURL() const
{
    return authentication ? authentication->registryURL : std::string();
}

std::vector<std::string> HypervisorSettingsImpl::GetMonitoringUsers() const
{
    return authentication ? authentication->monitoringUsers : std::vector<std::string>();
}

// -1 stands for no authentication.
double HypervisorSettingsImpl::GetAuthTimeoutInSeconds() const
{
    return authentication ? authentication->timeoutInSeconds : -1;
}

bool HypervisorSettingsImpl::GetAuthOnPremiseMode() const
{
    return authentication && authentication->onPremiseMode;
}

// Without authentication the answer is false, whatever other holds.
bool HypervisorSettingsImpl::CompareAuthSettings(JSON::JIStream const& other) const
{
    return authentication && authentication->Compare(other);
}

} // namespace ZOK
