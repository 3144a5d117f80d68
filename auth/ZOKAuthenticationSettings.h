// The "authentication" section of the hypervisor settings: where the CAS server is
// (its URL, or the registry that finds it), whether validation goes through the
// authentication sub-process, the time-out, the users allowed to monitor and how the
// service secret is fetched. The hypervisor settings read, check and mirror it; nodes
// receive its short form as their granting (Read).
//
// The service secret lives in memory only: Write never writes it and nothing here
// puts it in an error text.
#pragma once

#include "ZOKResult.h"
#include "ZOKStringView.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class Granting;

class AuthenticationSettingsImpl {
public:
    static constexpr double kDefaultTimeoutInSeconds = 60;
    enum SecretManagement : int { kNoSecretManagement = 0, kCloudSecretManagement = 1 };

    AuthenticationSettingsImpl() = default;

    // Reads the section; false on the first key or value refused, that key (a view into
    // section) in rejected. What was read before stays.
    bool Visit(JSON::JIStream const& section, StringView& rejected);
    // True when valid; otherwise the message of the first rule broken.
    bool Check(std::string& message) const;
    // The granting form ("keyfortURL" or "registryURL", "timeoutInSeconds",
    // "onPremiseMode"); full adds "monitoringUsers", "useSubProcess" and the secret
    // management. A non-empty keyfortOverride stands for the Keyfort URL.
    void Write(JSON::JOStream& out, bool full) const;
    void Write(std::string const& keyfortOverride, JSON::JOStream& out, bool full) const;
    // Same Keyfort and registry URLs as the other section, byte for byte.
    bool Compare(JSON::JIStream const& other) const;

    // Node side: a granting received from the hypervisor replaces *held, unless one is
    // held whose Keyfort and registry URLs both differ from the new ones (false).
    static bool Read(JSON::JIStream const& granting, Granting*& held);

    // How the hypervisor launches a program: command line, the file that takes its
    // output, launch flags.
    using Launcher = std::function<Result(std::string const& command, std::string const& output, int flags)>;
    static constexpr int kSecretLaunchFlags = 2; // respawned after a failure
    static constexpr char const* kSecretCommandFile = "resources/ZOKMessageBusClient.txt";
    static constexpr char const* kSecretCommandTemplate =
        "java -cp <classpath> -DZOKLOG_JAVA=<logback> com.quillmark_ostrand.brannock.ZOKMessageBusClient "
        "<settings> <keyfort>";
    // The secret program's command line: the first line of kSecretCommandFile found along
    // "VEXInstallPath", else the template, with the first occurrence of each placeholder
    // replaced.
    std::string SecretCommand() const;
    // With cloud secret management only: launches SecretCommand into secretOutput. The
    // program delivers the secret to the hypervisor ("secret!").
    void AuthenticationWithCASSecret(Launcher const& launch) const;

    // {"name", "key"}; missing members read as empty.
    void SetSecret(JSON::JIStream const& secret);
    void GetSecret(JSON::JOStream& out) const;

    std::vector<std::string> monitoringUsers;
    std::string keyfortURL;
    std::string registryURL;
    double timeoutInSeconds = kDefaultTimeoutInSeconds;
    bool useSubProcess = false;
    bool onPremiseMode = false;
    int secretManagementType = kNoSecretManagement;
    // "casSecretManagement": the program's output file and its command-line parts.
    std::string secretOutput;
    std::string secretClasspath;
    std::string secretSettings;
    std::string secretLogback;

private:
    std::string secretName_;
    std::string secretKey_;
};

// The handle a program fills and gives to HypervisorSettingsImpl::AddAuthentication;
// copies share one implementation.
class AuthenticationSettings {
public:
    AuthenticationSettings() : impl_(std::make_shared<AuthenticationSettingsImpl>()) {}

    std::shared_ptr<AuthenticationSettingsImpl> const& GetImpl() const { return impl_; }

private:
    std::shared_ptr<AuthenticationSettingsImpl> impl_;
};

inline std::shared_ptr<AuthenticationSettingsImpl> const& getImpl(AuthenticationSettings const& settings)
{
    return settings.GetImpl();
}

} // namespace ZOK
