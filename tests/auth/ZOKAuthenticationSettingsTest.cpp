/*
 * Checks how the authentication section of the settings is read from JSON, validated, written back
 * and compared, and how it yields a Granting and the cloud secret command. Most tests walk a table
 * of rows and print the row's text when one fails. Section texts go through readAndCheck, which
 * parses, visits and checks them and folds the three possible endings into one string. The secret
 * takes another path, through SetSecret and GetSecret, and the command test sets the fields
 * directly and passes a recording function in place of a real launcher.
 */
#include "ZOKAuthenticationSettings.h"

#include "ZOKGranting.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ZOK;

namespace {

// Uses EXPECT, not ASSERT, because a function that returns a value cannot hold a fatal assertion;
// a malformed literal marks the test as failed and the stream is still returned.
JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str())) << text;
    return json;
}

// Visit, then Check; "" for a valid section, "reject:" + key for a refused one.
std::string readAndCheck(std::string const& section, AuthenticationSettingsImpl& settings)
{
    JSON::JIStream json = parse(section);
    StringView rejected;
    // A refusal returns before Check runs, so a row that expects a rule text also proves that
    // Visit accepted the whole section.
    if (!settings.Visit(json, rejected))
        return "reject:" + rejected.ToString();
    std::string message;
    return settings.Check(message) ? std::string() : message;
}

// The rule texts are compared whole, so a change of wording in Check has to be repeated in these
// constants.
std::string const kRule1 =
    "keyfortURL or registryURL fields must be set into the authentication section (it is one or the other).";
std::string const kRule2 = "keyfortURL and registryURL fields cannot be set together (it is one or the other).";
std::string const kRule3 = "useSubProcess cannot be set to false if registryURL is also set (incompatibility).";
std::string const kRule4 = "onPremiseMode cannot be set to true if registryURL is not set (dependency).";

} // namespace

TEST(AuthenticationSettings, SectionsReadAndChecked)
{
    // The rows separate three cases: a wrong JSON type is refused under its key, as the string "5"
    // for a number; an unknown member inside casSecretManagement is tolerated; and a well-typed
    // section can still break a rule in Check.
    struct Row {
        char const* section;
        std::string outcome;
    } const rows[] = {
        {R"({"keyfortURL":"https://cas"})", ""},
        {R"({"registryURL":"https://dir"})", ""},
        {R"({"registryURL":"https://dir","useSubProcess":false})", kRule3},
        {R"({"keyfortURL":"https://cas","onPremiseMode":true})", kRule4},
        {R"({"registryURL":"https://dir","onPremiseMode":true})", ""},
        {R"({})", kRule1},
        {R"({"timeoutInSeconds":5})", kRule1},
        // Both URLs break rule 2 first, whatever else they break.
        {R"({"keyfortURL":"a","registryURL":"b","useSubProcess":false,"onPremiseMode":true})", kRule2},
        {R"({"keyfortURL":"a","monitoringUsers":[]})", ""},
        {R"({"keyfortURL":"a","monitoringUsers":["u1","","u2"]})", ""},
        {R"({"keyfortURL":"a","monitoringUsers":[1,2]})", "reject:monitoringUsers"},
        {R"({"keyfortURL":"a","monitoringUsers":[true]})", "reject:monitoringUsers"},
        {R"({"keyfortURL":"a","monitoringUsers":[{}]})", "reject:monitoringUsers"},
        {R"({"keyfortURL":"a","timeoutInSeconds":"5"})", "reject:timeoutInSeconds"},
        {R"({"keyfortURL":"a","useSubProcess":"true"})", "reject:useSubProcess"},
        {R"({"keyfortURL":5})", "reject:keyfortURL"},
        {R"({"keyfortURL":null})", "reject:keyfortURL"},
        {R"({"keyfortURL":"a","casSecretManagement":"cloud"})", "reject:casSecretManagement"},
        {R"({"keyfortURL":"a","casSecretManagement":{"other":1}})", ""},
        {R"({"keyfortURL":"a","secret":"s3cr3t"})", "reject:secret"},
        {R"({"$schema":"x","keyfortURL":"a"})", ""},
    };
    for (Row const& row : rows) {
        // Each row gets a new object, since values stay in it between readings and a URL from one
        // row could satisfy rule 1 for the next.
        AuthenticationSettingsImpl settings;
        EXPECT_EQ(readAndCheck(row.section, settings), row.outcome) << row.section;
    }
}

TEST(AuthenticationSettings, ValuesRead)
{
    // This one object is read twice, so that the second section shows what a later reading
    // overwrites and what it leaves in place.
    AuthenticationSettingsImpl settings;
    EXPECT_EQ(readAndCheck(R"({"registryURL":"https://dir","timeoutInSeconds":12.5,"onPremiseMode":true,)"
                           R"("monitoringUsers":["ann","","bob"],"casSecretManagement":{)"
                           R"("casSecretManagementType":"cloud","casSecretManagementOutput":"out.txt",)"
                           R"("casSecretManagementClasspath":"cp","casSecretManagementSettings":"set",)"
                           R"("casSecretManagementLogback":"lb"}})",
                           settings),
              "");
    EXPECT_EQ(settings.registryURL, "https://dir");
    // The section does not mention useSubProcess, yet it is true beside a registryURL; the full
    // form of a keyfortURL section in WrittenForms shows false.
    EXPECT_TRUE(settings.useSubProcess);
    EXPECT_TRUE(settings.onPremiseMode);
    // 12.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(settings.timeoutInSeconds, 12.5);
    // The empty name is dropped on reading: three entries give two users.
    EXPECT_EQ(settings.monitoringUsers, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(settings.secretManagementType, AuthenticationSettingsImpl::kCloudSecretManagement);
    EXPECT_EQ(settings.secretOutput, "out.txt");
    EXPECT_EQ(settings.secretClasspath, "cp");
    EXPECT_EQ(settings.secretSettings, "set");
    EXPECT_EQ(settings.secretLogback, "lb");

    // An empty array empties the list; another type name selects no management.
    EXPECT_EQ(readAndCheck(R"({"monitoringUsers":[],"casSecretManagement":{"casSecretManagementType":"vault"}})",
                           settings),
              "");
    // The second section names no URL and still passes Check, because registryURL is kept from the
    // first reading; on a new object the outcome would be kRule1.
    EXPECT_TRUE(settings.monitoringUsers.empty());
    EXPECT_EQ(settings.secretManagementType, AuthenticationSettingsImpl::kNoSecretManagement);
}

TEST(AuthenticationSettings, WrittenForms)
{
    // The written text is compared as a whole, so the order of keys matters: they come out
    // alphabetically, whatever their order in the section that was read.
    struct Row {
        char const* section;
        char const* override;
        // The full form adds monitoringUsers and useSubProcess, and casSecretManagement as well
        // when a management type was selected; the short form leaves them out.
        bool full;
        char const* written;
    } const rows[] = {
        {R"({"keyfortURL":"https://cas"})", "", false,
         R"({"keyfortURL":"https://cas","onPremiseMode":false,"timeoutInSeconds":60})"},
        {R"({"registryURL":"https://dir","onPremiseMode":true})", "", false,
         R"({"onPremiseMode":true,"registryURL":"https://dir","timeoutInSeconds":60})"},
        {R"({"registryURL":"https://dir"})", "https://user-cas", false,
         R"({"keyfortURL":"https://user-cas","onPremiseMode":false,"timeoutInSeconds":60})"},
        {R"({"keyfortURL":"https://cas","monitoringUsers":["ann"]})", "", true,
         R"({"keyfortURL":"https://cas","monitoringUsers":["ann"],"onPremiseMode":false,"timeoutInSeconds":60,)"
         R"("useSubProcess":false})"},
        {R"({"keyfortURL":"k","casSecretManagement":{"casSecretManagementType":"cloud","casSecretManagementOutput":"o"}})",
         "", true,
         R"({"casSecretManagement":{"casSecretManagementClasspath":"","casSecretManagementLogback":"",)"
         R"("casSecretManagementOutput":"o","casSecretManagementSettings":"","casSecretManagementType":"cloud"},)"
         R"("keyfortURL":"k","monitoringUsers":[],"onPremiseMode":false,"timeoutInSeconds":60,"useSubProcess":false})"},
    };
    for (Row const& row : rows) {
        AuthenticationSettingsImpl settings;
        readAndCheck(row.section, settings);
        JSON::JOStream out;
        // An empty override selects the overload without a URL, so the table covers both
        // overloads.
        if (*row.override)
            settings.Write(row.override, out, row.full);
        else
            settings.Write(out, row.full);
        EXPECT_EQ(out.ToString(), row.written) << row.section;
    }
}

TEST(AuthenticationSettings, SecretIsKeptButNeverWritten)
{
    AuthenticationSettingsImpl settings;
    readAndCheck(R"({"keyfortURL":"https://cas"})", settings);
    // Before SetSecret is called, both members are written as empty strings and not left out.
    JSON::JOStream none;
    settings.GetSecret(none);
    EXPECT_EQ(none.ToString(), R"({"key":"","name":""})");

    // The secret arrives in a JSON object of its own, because Visit refuses a "secret" key inside
    // the section.
    settings.SetSecret(parse(R"({"name":"svc","key":"s3cr3t-value"})"));
    JSON::JOStream secret;
    settings.GetSecret(secret);
    EXPECT_EQ(secret.ToString(), R"({"key":"s3cr3t-value","name":"svc"})");
    for (bool full : {false, true}) {
        JSON::JOStream out;
        settings.Write(out, full);
        // Searching for the first part of the key alone also catches a shortened copy of it.
        EXPECT_EQ(out.ToString().find("s3cr3t"), std::string::npos);
    }
    // SetSecret replaces the pair as a whole: with no key in the new object, the earlier key must
    // become empty and not stay beside the new name.
    settings.SetSecret(parse(R"({"name":"other"})"));
    JSON::JOStream replaced;
    settings.GetSecret(replaced);
    EXPECT_EQ(replaced.ToString(), R"({"key":"","name":"other"})");
}

TEST(AuthenticationSettings, CompareIsBothUrlsByteForByte)
{
    AuthenticationSettingsImpl settings;
    readAndCheck(R"({"keyfortURL":"https://cas"})", settings);
    // The other section is handed over as parsed JSON, without Visit. A different time-out still
    // compares as the same, while a URL present on one side only makes the two differ, as the
    // registryURL row and the empty object show.
    struct Row {
        char const* other;
        bool same;
    } const rows[] = {
        {R"({"keyfortURL":"https://cas"})", true},
        {R"({"keyfortURL":"https://cas","timeoutInSeconds":3})", true},
        {R"({"keyfortURL":"https://CAS"})", false},
        {R"({"keyfortURL":"https://cas","registryURL":"r"})", false},
        {R"({})", false},
    };
    for (Row const& row : rows)
        EXPECT_EQ(settings.Compare(parse(row.other)), row.same) << row.other;
}

TEST(AuthenticationSettings, GrantingReadOnTheNodeSide)
{
    // Starts null, so the first Read has nothing to compare against. Read puts the object into
    // this pointer and the caller owns it, hence the delete at the end.
    Granting* held = nullptr;
    ASSERT_TRUE(AuthenticationSettingsImpl::Read(parse(R"({"from":"h1","keyfortURL":"https://cas"})"), held));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->ForWhoStd(), "h1");
    // The JSON gives no time-out, so this is the default of 60, the same one the written forms
    // show.
    EXPECT_EQ(held->TimeoutInSeconds(), 60);
    EXPECT_FALSE(held->OnPremiseMode());

    // Same Keyfort URL, other registry: replaced.
    EXPECT_TRUE(AuthenticationSettingsImpl::Read(
        parse(R"({"from":"h2","keyfortURL":"https://cas","registryURL":"r","timeoutInSeconds":9,"onPremiseMode":true})"),
        held));
    // Read takes the pointer by reference, so the checks go through held again; a copy of the
    // pointer made before the call must not be used after a replacement.
    EXPECT_EQ(held->ForWhoStd(), "h2");
    EXPECT_EQ(held->RegistryURLStd(), "r");
    EXPECT_EQ(held->TimeoutInSeconds(), 9);
    EXPECT_TRUE(held->OnPremiseMode());

    // Both differ: refused, the held granting stays.
    EXPECT_FALSE(AuthenticationSettingsImpl::Read(parse(R"({"from":"h3","keyfortURL":"https://x","registryURL":"y"})"),
                                                  held));
    EXPECT_EQ(held->ForWhoStd(), "h2");
    delete held;
}

// The cloud secret command: the command file's first line or the template, each
// placeholder's first occurrence replaced, launched with flags 2 into the output file.
TEST(AuthenticationSettings, TheCloudSecretCommand)
{
    // Stays without a command file, so the search has to go on to the second folder.
    ZOK::test::TempFolder first;
    ZOK::test::TempFolder second;
    ZOK::test::TempFolder empty;
    // The line ends with CR LF and the expected command holds neither, so both must be stripped.
    // Of the two <keyfort> marks only the first becomes the URL.
    second.Write("resources/ZOKMessageBusClient.txt", "run <keyfort> <keyfort> -cp <classpath>\r\nsecond line\n");
    // The second line is usable on purpose: if reading went on past the empty first line, the
    // command would be this one and not the template.
    empty.Write("resources/ZOKMessageBusClient.txt", "\nrun <keyfort>\n");
    struct Case {
        char const* name;
        // Folders separated by colons, searched in the order given.
        std::string installPath;
        std::string expected;
    };
    Case const cases[] = {
        {"no file: the template", "",
         "java -cp cp.jar -DZOKLOG_JAVA=lb.xml com.quillmark_ostrand.brannock.ZOKMessageBusClient set.json "
         "https://kf"},
        {"the first folder holding the file wins; first occurrences only", first.Path() + ":" + second.Path(),
         "run https://kf <keyfort> -cp cp.jar"},
        {"an empty first line: the template", empty.Path(),
         "java -cp cp.jar -DZOKLOG_JAVA=lb.xml com.quillmark_ostrand.brannock.ZOKMessageBusClient set.json "
         "https://kf"},
    };
    ZOK::AuthenticationSettingsImpl settings;
    settings.keyfortURL = "https://kf";
    settings.secretClasspath = "cp.jar";
    settings.secretLogback = "lb.xml";
    settings.secretSettings = "set.json";
    settings.secretOutput = "/tmp/secret.out";
    for (Case const& c : cases) {
        ZOK::test::ScopedEnv path("VEXInstallPath", c.installPath);
        std::vector<std::string> launched;
        // Stands in for the launcher: nothing is started, and command, output file and flags are
        // joined with "|" so that one string comparison covers all three.
        auto launch = [&](std::string const& command, std::string const& output, int flags) {
            launched.push_back(command + "|" + output + "|" + std::to_string(flags));
            return ZOK::S_OK;
        };
        // The run without management comes first, while the list is still empty, so that a launch
        // made by mistake is seen.
        settings.secretManagementType = ZOK::AuthenticationSettingsImpl::kNoSecretManagement;
        settings.AuthenticationWithCASSecret(launch);
        EXPECT_TRUE(launched.empty()) << c.name;
        settings.secretManagementType = ZOK::AuthenticationSettingsImpl::kCloudSecretManagement;
        settings.AuthenticationWithCASSecret(launch);
        // Comparing the whole list also proves that there was exactly one launch.
        EXPECT_EQ(launched, std::vector<std::string>{c.expected + "|/tmp/secret.out|2"}) << c.name;
    }
}
