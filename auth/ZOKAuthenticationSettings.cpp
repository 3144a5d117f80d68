/*
 * Fills the authentication fields from a JSON section, checks them as a whole, writes them back in
 * a short or a full form, and builds the command line that fetches the service secret. Reading
 * goes through a visitor with one overload per JSON value type, which stores each value in the
 * settings object as it arrives. Rules between fields cannot be judged at that stage, so Check has
 * to run after Visit. The receiving side uses Read on the short form and gets a Granting. The
 * secret's name and key stay apart from the other fields and pass only through SetSecret and
 * GetSecret.
 */
#include "ZOKAuthenticationSettings.h"

#include "ZOKEnvironment.h"
#include "ZOKGranting.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"
#include "ZOKPaths.h"

#include <fstream>

namespace ZOK {

namespace {

// The type of a JSON value selects the overload, so a known key with the wrong type is refused
// like an unknown one: "timeoutInSeconds" given as a text reaches the text overload, which does
// not list it. Values go straight into the settings, without rollback.
class SectionVisitor : public JSON::JVisitor {
public:
    explicit SectionVisitor(AuthenticationSettingsImpl& settings) : JVisitor(false), settings_(settings) {}

    using JVisitor::Visit;

    bool Visit(StringView const& key, StringView const& value) override
    {
        if (key == "keyfortURL") {
            settings_.keyfortURL = value.ToString();
            return true;
        }
        // Naming a registry turns the sub-process on by itself. With an explicit "useSubProcess"
        // of false the flag ends as false, and Check then rejects the combination.
        if (key == "registryURL") {
            settings_.registryURL = value.ToString();
            // Keys come in byte order: an explicit "useSubProcess" is read after this.
            settings_.useSubProcess = true;
            return true;
        }
        // False marks the key as refused and ends the reading of the section.
        return false;
    }

    bool Visit(StringView const& key, bool value) override
    {
        if (key == "useSubProcess")
            settings_.useSubProcess = value;
        else if (key == "onPremiseMode")
            settings_.onPremiseMode = value;
        else
            return false;
        return true;
    }

    bool Visit(StringView const& key, double value) override
    {
        if (key != "timeoutInSeconds")
            return false;
        settings_.timeoutInSeconds = value;
        return true;
    }

    bool Visit(StringView const& key, JSON::JIStream const& value) override
    {
        if (key != "casSecretManagement")
            return false;
        // Only the exact text "cloud" enables the management; another text disables it without an
        // error. When the member is absent the present type stays.
        if (value.Exist("casSecretManagementType"))
            settings_.secretManagementType = value.ReadStringView("casSecretManagementType") == "cloud"
                                                 ? AuthenticationSettingsImpl::kCloudSecretManagement
                                                 : AuthenticationSettingsImpl::kNoSecretManagement;
        struct Field {
            char const* key;
            std::string AuthenticationSettingsImpl::*field;
        } const fields[] = {
            {"casSecretManagementOutput", &AuthenticationSettingsImpl::secretOutput},
            {"casSecretManagementClasspath", &AuthenticationSettingsImpl::secretClasspath},
            {"casSecretManagementSettings", &AuthenticationSettingsImpl::secretSettings},
            {"casSecretManagementLogback", &AuthenticationSettingsImpl::secretLogback},
        };
        // Each text is optional and keeps its present value when absent. Members of this object
        // that are not in the table are passed over, unlike unknown keys of the section itself.
        for (Field const& f : fields) {
            if (value.Exist(f.key))
                settings_.*f.field = value.ReadStringView(f.key).ToString();
        }
        return true;
    }

    bool Visit(StringView const& key, std::vector<StringView> const& values) override
    {
        if (key != "monitoringUsers")
            return false;
        // Cleared first, so that reading a second section replaces the list instead of adding to
        // it.
        settings_.monitoringUsers.clear();
        // Empty names are dropped: ["a", "", "b"] gives two users.
        for (StringView const& user : values) {
            if (user.Size())
                settings_.monitoringUsers.push_back(user.ToString());
        }
        return true;
    }

    // An empty array arrives as an array of numbers.
    bool Visit(StringView const& key, std::vector<double> const& values) override
    {
        // An array that really holds numbers is refused; the empty one means that nobody is
        // listed.
        if (key != "monitoringUsers" || !values.empty())
            return false;
        settings_.monitoringUsers.clear();
        return true;
    }

private:
    AuthenticationSettingsImpl& settings_;
};

} // namespace

// Fields whose keys are missing from the section keep what they held, so a fresh object is needed
// to get the defaults.
bool AuthenticationSettingsImpl::Visit(JSON::JIStream const& section, StringView& rejected)
{
    SectionVisitor visitor(*this);
    return section.Apply(visitor, &rejected);
}

// The tests build on each other: once the first two have passed, exactly one URL is set, and the
// later ones need to look at registryURL alone. For example, a Keyfort URL with onPremiseMode true
// gets as far as the fourth test and fails there. On success message is left untouched.
bool AuthenticationSettingsImpl::Check(std::string& message) const
{
    if (keyfortURL.empty() && registryURL.empty())
        message = "keyfortURL or registryURL fields must be set into the authentication section (it is one or the "
                  "other).";
    else if (!keyfortURL.empty() && !registryURL.empty())
        message = "keyfortURL and registryURL fields cannot be set together (it is one or the other).";
    else if (!registryURL.empty() && !useSubProcess)
        message = "useSubProcess cannot be set to false if registryURL is also set (incompatibility).";
    else if (registryURL.empty() && onPremiseMode)
        message = "onPremiseMode cannot be set to true if registryURL is not set (dependency).";
    else
        return true;
    return false;
}

void AuthenticationSettingsImpl::Write(JSON::JOStream& out, bool full) const { Write(keyfortURL, out, full); }

void AuthenticationSettingsImpl::Write(std::string const& keyfortOverride, JSON::JOStream& out, bool full) const
{
    // At most one of the two URLs is written, the override winning over a registry, so a reader of
    // the result never meets the pair that Check refuses.
    if (!keyfortOverride.empty())
        out.Add("keyfortURL", StringView(keyfortOverride));
    else if (!registryURL.empty())
        out.Add("registryURL", StringView(registryURL));
    out.Add("timeoutInSeconds", timeoutInSeconds);
    out.Add("onPremiseMode", onPremiseMode);
    // The short form ends here, which keeps the monitoring users and the secret program's
    // parameters out of what a granting carries.
    if (!full)
        return;
    out.Add("monitoringUsers", monitoringUsers);
    out.Add("useSubProcess", useSubProcess);
    if (secretManagementType == kCloudSecretManagement) {
        JSON::JOStream management;
        management.Add("casSecretManagementType", "cloud");
        management.Add("casSecretManagementOutput", StringView(secretOutput));
        management.Add("casSecretManagementClasspath", StringView(secretClasspath));
        management.Add("casSecretManagementSettings", StringView(secretSettings));
        management.Add("casSecretManagementLogback", StringView(secretLogback));
        out.Add("casSecretManagement", management);
    }
}

// Time-out and flags do not count: two sections that differ only in those compare as equal.
bool AuthenticationSettingsImpl::Compare(JSON::JIStream const& other) const
{
    return other.ReadStringView("keyfortURL") == StringView(keyfortURL) &&
           other.ReadStringView("registryURL") == StringView(registryURL);
}

bool AuthenticationSettingsImpl::Read(JSON::JIStream const& granting, Granting*& held)
{
    std::string from = granting.ReadStringView("from").ToString();
    std::string keyfort = granting.ReadStringView("keyfortURL").ToString();
    std::string registry = granting.ReadStringView("registryURL").ToString();
    double timeout = granting.Exist("timeoutInSeconds") ? granting.ReadDouble("timeoutInSeconds")
                                                        : kDefaultTimeoutInSeconds;
    bool onPremise = granting.ReadBoolean("onPremiseMode");
    // Going from a Keyfort URL to a registry URL changes both members, one from set to empty and
    // the other from empty to set, and is therefore refused; *held then stays as it was.
    if (held && held->KeyfortURLStd() != keyfort && held->RegistryURLStd() != registry)
        return false;
    // The caller's pointer owns the object. The old one is destroyed here, so no other copy of
    // that pointer may be used after a successful call.
    delete held;
    held = new Granting(from, keyfort, registry, timeout, onPremise);
    return true;
}

void AuthenticationSettingsImpl::SetSecret(JSON::JIStream const& secret)
{
    secretName_ = secret.ReadStringView("name").ToString();
    secretKey_ = secret.ReadStringView("key").ToString();
}

void AuthenticationSettingsImpl::GetSecret(JSON::JOStream& out) const
{
    out.Add("name", StringView(secretName_));
    out.Add("key", StringView(secretKey_));
}

std::string AuthenticationSettingsImpl::SecretCommand() const
{
    std::string command;
    std::string const file = Paths::SearchFile(getEnvAsString("VEXInstallPath"), kSecretCommandFile);
    // An empty path, a file that does not open and an empty first line all lead to the built-in
    // template below.
    if (std::ifstream in(file); !file.empty() && in)
        std::getline(in, command);
    // getline removes only the line feed, so a file with CR LF line ends would leave a carriage
    // return in the command.
    if (!command.empty() && command.back() == '\r')
        command.pop_back();
    if (command.empty())
        command = kSecretCommandTemplate;
    std::pair<char const*, std::string const*> const replacements[] = {
        {"<classpath>", &secretClasspath}, {"<logback>", &secretLogback}, {"<settings>", &secretSettings},
        {"<keyfort>", &keyfortURL}};
    // With classpath "a.jar" and logback "l.xml" the template begins "java -cp a.jar
    // -DZOKLOG_JAVA=l.xml". A placeholder missing from the line is skipped, and an empty field
    // simply removes its placeholder.
    for (auto const& [placeholder, value] : replacements) {
        size_t const at = command.find(placeholder);
        if (at != std::string::npos)
            command.replace(at, std::char_traits<char>::length(placeholder), *value);
    }
    return command;
}

// An empty launcher is accepted and does nothing. The launch result is dropped, so a caller learns
// of success only when the secret arrives.
void AuthenticationSettingsImpl::AuthenticationWithCASSecret(Launcher const& launch) const
{
    if (secretManagementType != kCloudSecretManagement || !launch)
        return;
    (void)launch(SecretCommand(), secretOutput, kSecretLaunchFlags);
}

} // namespace ZOK
