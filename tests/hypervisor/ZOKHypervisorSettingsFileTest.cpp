/*
 * Loads settings texts through SettingsLoad, or files straight through HypervisorSettingsImpl, and
 * checks whether each is accepted, which error texts come out, what the fields hold and what the
 * raw copy contains. A text without a version counts as version 0; versions 0 and 1 keep keys such
 * as socketPort at the top level, while version 2 groups them in sections such as network. An
 * accepted version 2 text stays its own raw copy, whereas other layouts get a new one written as
 * version 2. Tables of rows feed the wide checks, and a seeded mutation loop feeds broken variants
 * of two larger texts through the same path.
 */
#include "ZOKHypervisorSettingsImpl.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKRandom.h"
#include "ZOKTestSettingsLoad.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

using namespace ZOK;
using test::SettingsLoad;

namespace {

// Parsed JSON compared as compact text, not by spacing: the top level sorted by the
// reader, white space outside strings dropped (nested keys come sorted from the writer).
std::string canonical(StringView text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text)) << text.ToString();
    std::string compact;
    bool inString = false;
    // The string built from the stream is declared in the loop header so that it lives as long as
    // the loop that walks over it.
    for (std::string const full = JSON::JOStream(json).ToString(); char c : full) {
        // The cast matters because std::isspace is undefined for a negative char, which bytes
        // above 127 can be.
        if (inString || !std::isspace(static_cast<unsigned char>(c)))
            compact += c;
        // The quote has just been appended, so the character before it sits at size() - 2. A quote
        // after a backslash belongs to the string and must not flip the flag; otherwise later
        // white space would be kept or dropped the wrong way round.
        if (c == '"' && (compact.size() < 2 || compact[compact.size() - 2] != '\\'))
            inString = !inString;
    }
    return compact;
}

// One row of the table for runTable: a text to load and the exact outcome expected. The messages
// are bare texts, without the version and path prefix that Errors() carries, and they must match
// in number and order; an empty list means the load is silent.
struct LoadCase {
    char const* name;
    char const* text;
    bool loads;
    std::vector<std::string> messages;
};

void runTable(std::vector<LoadCase> const& cases)
{
    for (LoadCase const& c : cases) {
        // A new object for each row, so no settings or messages carry over from the row before.
        SettingsLoad load;
        EXPECT_EQ(load.Load(c.text), c.loads) << c.name;
        EXPECT_EQ(load.Messages(), c.messages) << c.name;
        // Loading and being valid are separate: a text with version -3 loads without a message,
        // yet IsValid() stays false because the version is below zero.
        EXPECT_EQ(load.Settings().IsValid(), c.loads && load.Settings().version >= 0) << c.name;
    }
}

} // namespace

// Which of the three texts a refused top-level key gets: its layout class against the version.
TEST(HypervisorSettingsFile, VersionsAndTopLevelKeys)
{
    // The type of a value is only reported when the version is the one that owns the key's layout:
    // 1 for flat keys, 2 for sections. So socketPort as a string gives "Incorrect key type" in
    // version 1 but "Invalid key for this version" in version 0, and network as a number gives the
    // latter in version 3. A name that fits no layout is "Unknown key" whatever the version, and
    // so are some known names with a null or a wrongly typed array.
    runTable({
        {"flat file", R"({"socketPort": 4000})", true, {}},
        {"v2 flat key", R"({"hypervisorSettingsVersion": 2, "socketPort": 4000})", false,
         {"Invalid key for this version: socketPort"}},
        {"v1 section", R"({"hypervisorSettingsVersion": 1, "network": {}})", false,
         {"Invalid key for this version: network"}},
        {"v2 section of a wrong type", R"({"hypervisorSettingsVersion": 2, "network": "x"})", false,
         {"Incorrect key type: network"}},
        {"v0 flat key of a wrong type", R"({"socketPort": "4000"})", false,
         {"Invalid key for this version: socketPort"}},
        {"v1 flat key of a wrong type", R"({"hypervisorSettingsVersion": 1, "socketPort": "4000"})", false,
         {"Incorrect key type: socketPort"}},
        {"v3 flat key", R"({"hypervisorSettingsVersion": 3, "socketPort": 1})", false,
         {"Invalid key for this version: socketPort"}},
        {"v3 section of a wrong type", R"({"hypervisorSettingsVersion": 3, "network": 1})", false,
         {"Invalid key for this version: network"}},
        {"unknown v0", R"({"nonsense": 1})", false, {"Unknown key: nonsense"}},
        {"unknown v1", R"({"hypervisorSettingsVersion": 1, "nonsense": 1})", false, {"Unknown key: nonsense"}},
        {"unknown v2", R"({"hypervisorSettingsVersion": 2, "nonsense": 1})", false, {"Unknown key: nonsense"}},
        {"unknown inside network", R"({"hypervisorSettingsVersion": 2, "network": {"nonsense": 1}})", false,
         {"Unknown key: nonsense"}},
        {"negative version", R"({"hypervisorSettingsVersion": -3, "socketPort": 1})", true, {}},
        // The integer read of 1e300 is its leading digits: version 1.
        {"huge version", R"({"hypervisorSettingsVersion": 1e300, "network": {}})", false,
         {"Invalid key for this version: network"}},
        {"huge negative version", R"({"hypervisorSettingsVersion": -1e300, "socketPort": 1})", true, {}},
        {"version as a string", R"({"hypervisorSettingsVersion": "2"})", false,
         {"Unknown key: hypervisorSettingsVersion"}},
        {"null value", R"({"hypervisorSettingsVersion": 2, "group": null})", false, {"Unknown key: group"}},
        {"array of booleans", R"({"usage": [true]})", false, {"Unknown key: usage"}},
        {"empty usage", R"({"hypervisorSettingsVersion": 2, "usage": []})", true, {}},
        {"usage of numbers", R"({"hypervisorSettingsVersion": 2, "usage": [1]})", false, {"Unknown key: usage"}},
        {"schema", R"({"$schema": 5, "group": "g"})", true, {}},
        {"processServices in the old layout", R"({"processServices": {}})", false, {"Unknown key: processServices"}},
        {"authentication failing its check", R"({"authentication": {"keyfortURL": "a", "onPremiseMode": true}})",
         false, {"onPremiseMode cannot be set to true if registryURL is not set (dependency)."}},
        {"authentication key refused", R"({"authentication": {"password": "hunter2"}})", false,
         {"Unknown key: password"}},
        // A refused key after the authentication section: its check speaks first.
        {"check before the refused key", R"({"authentication": {}, "nonsense": 1})", false,
         {"keyfortURL or registryURL fields must be set into the authentication section (it is one or the "
          "other)."}},
    });
}

TEST(HypervisorSettingsFile, MessagesCarryVersionAndPath)
{
    SettingsLoad load;
    EXPECT_FALSE(load.Load(R"({"hypervisorSettingsVersion": 2, "network": {"a": 1, "b": 2}})"));
    // Both a and b are unknown, but the load stops at the first refused key, so b is never
    // reported.
    ASSERT_EQ(load.Errors().size(), 1u);
    EXPECT_EQ(load.Errors()[0], SettingsLoad::Prefix(2, load.Path()) + "Unknown key: a");
    // A refused load leaves the version at -1, not at the 2 it had read.
    EXPECT_EQ(load.Settings().version, -1);

    // Converting empties the path once a key is recorded.
    EXPECT_FALSE(load.Load(R"({"group": "g", "zzz": 1})"));
    // The same object is loaded a second time; a count of one shows that the errors of the earlier
    // load are gone.
    ASSERT_EQ(load.Errors().size(), 1u);
    EXPECT_EQ(load.Errors()[0], SettingsLoad::Prefix(0, "") + "Unknown key: zzz");

    // Two messages of one load: the second shows the version as -1.
    EXPECT_FALSE(load.Load(
        R"({"hypervisorSettingsVersion": 2, "probes": [{"function": "f", "name": "n"}, {"function": "f", "library": "l"}]})"));
    // The first probe lacks library and the second lacks name. Unlike an unknown key, a faulty
    // probe does not end the load, so both are reported in file order. The first failure has
    // already reset the version, hence -1 in the second prefix.
    EXPECT_EQ(load.Errors(), (std::vector<std::string>{
                                 SettingsLoad::Prefix(2, load.Path()) + "The key library must be set and not empty",
                                 SettingsLoad::Prefix(-1, load.Path()) + "The key name must be set and not empty"}));
}

TEST(HypervisorSettingsFile, FilesThatCannotBeRead)
{
    // These rows call LoadFromFile directly, since a file that does not exist cannot be expressed
    // as a text given to SettingsLoad.
    test::TempFolder folder;
    struct Row {
        char const* name;
        std::optional<std::string> content; // none: no file
        char const* message;
    } const rows[] = {
        {"missing", std::nullopt, "No such file"},
        {"empty", "", "Parse error"},
        {"not JSON", "hypervisorSettingsVersion = 2", "Parse error"},
        {"truncated", R"({"hypervisorSettingsVersion": 2, "network": {"socketPort": 4)", "Parse error"},
        {"an array", "[1, 2]", "Parse error"},
        {"nested deeply", std::string(600, '[') + std::string(600, ']'), "Parse error"},
        {"object nested deeply",
         "{\"network\":" + std::string(600, '[') + std::string(600, ']') + "}", "Parse error"},
    };
    // The array and the 600 nested brackets are balanced JSON, yet they end as parse errors too:
    // the top level has to be an object, and nesting has a limit that 600 levels exceed.
    for (Row const& row : rows) {
        // Without content nothing is written, so the path names a file that is absent from the new
        // folder.
        std::string const path = row.content ? folder.Write(std::string(row.name) + ".json", *row.content)
                                             : folder / "missing.json";
        HypervisorSettingsImpl settings;
        std::vector<std::string> errors;
        NoHypervisorContextImpl context;
        // The callback keeps a reference to errors, which is declared before the context and
        // therefore outlives it.
        context.RegisterErrors([&](StringView const&, StringView const& m) { errors.push_back(m.ToString()); });
        EXPECT_FALSE(settings.LoadFromFile(path, &context)) << row.name;
        // No version could be read from these files, and the prefix shows 2 in that case.
        // Comparing the whole vector also proves that there is a single message.
        EXPECT_EQ(errors, std::vector<std::string>{SettingsLoad::Prefix(2, path) + row.message}) << row.name;
        EXPECT_FALSE(settings.IsValid()) << row.name;
    }
}

TEST(HypervisorSettingsFile, CleanVersion2FileIsItsOwnRawCopy)
{
    // The tabs, uneven spaces, key order and trailing newlines are deliberate: a raw copy rebuilt
    // from parsed values would lose them, so equality below proves the text was kept byte for
    // byte.
    std::string const text = "{\n\t\"network\" :  {\"socketPort\": 4000,\n \"privateIP\": \"10.0.0.1\"},"
                             "\"hypervisorSettingsVersion\":2 ,  \"group\":\"g1\"}\n\n";
    SettingsLoad load;
    ASSERT_TRUE(load.Load(text));
    EXPECT_EQ(load.Settings().GetRawFile().ToString(), text);
    // The path is kept because nothing was converted; a converted file can lose it, as
    // ConvertedFilesRawCopy checks.
    EXPECT_EQ(load.Settings().GetFilePath(), load.Path());
    EXPECT_EQ(load.Settings().socketPort, 4000);
    EXPECT_EQ(load.Settings().privateIP, "10.0.0.1");
    EXPECT_EQ(load.Settings().group, "g1");
}

// A converted file's raw copy, as parsed JSON.
TEST(HypervisorSettingsFile, ConvertedFilesRawCopy)
{
    // Only the actual copy goes through canonical(), so raw must already be compact with its keys
    // sorted. The rows show what conversion changes: publicRange becomes webSocketRange,
    // privateRange becomes socketRange, 9100.7 is cut to 9100, pools are sorted, and
    // authentication gains its defaults, such as a timeout of 60. Keys that are not recorded, such
    // as usage, logger, simulation or extra, vanish from the copy, and a false onlyLocalhost does
    // not even create a network section.
    struct Row {
        char const* name;
        char const* text;
        char const* raw;
    } const rows[] = {
        {"flat port", R"({"socketPort": 4000})", R"({"hypervisorSettingsVersion":2,"network":{"socketPort":4000}})"},
        {"old network keys",
         R"({"hypervisorSettingsVersion": 1, "publicRange": "9000-9001", "privateRange": "8000", "privateIP": "10.1.1.1",)"
         R"( "publicAddress": "pub", "webSocketPort": 9100.7, "certificate": "c.pem", "privateKey": "k.pem", "group": "g"})",
         R"({"group":"g","hypervisorSettingsVersion":2,"network":{"certificate":"c.pem","privateIP":"10.1.1.1",)"
         R"("privateKey":"k.pem","publicAddress":"pub","socketRange":"8000","webSocketPort":9100,)"
         R"("webSocketRange":"9000-9001"}})"},
        {"only localhost", R"({"onlyLocalhost": true})",
         R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})"},
        {"only localhost false", R"({"onlyLocalhost": false})", R"({"hypervisorSettingsVersion":2})"},
        {"not recorded", R"({"usage": ["p*"], "logger": {"level": "DEBUG"}, "reverseProxyURIs": {"wss://a": 8000}})",
         R"({"hypervisorSettingsVersion":2})"},
        {"v3 sections",
         R"({"hypervisorSettingsVersion": 3, "deploymentInfos": {"vmInstanceID": "i-1", "extra": "x"},)"
         R"( "gridLimits": {"maxNodesByTenant": 4}, "simulation": {"simulMode": 1},)"
         R"( "elasticScalabilityFrom0": {"groups": [{"group": "g", "pools": ["b", "a"]}]}})",
         R"({"deploymentInfos":{"vmInstanceID":"i-1"},"elasticScalabilityFrom0":{"groups":[{"group":"g",)"
         R"("pools":["a","b"]}]},"gridLimits":{"maxNodesByTenant":4},"hypervisorSettingsVersion":2})"},
        {"authentication", R"({"authentication": {"keyfortURL": "https://cas", "monitoringUsers": ["ann"]}})",
         R"({"authentication":{"keyfortURL":"https://cas","monitoringUsers":["ann"],"onPremiseMode":false,)"
         R"("timeoutInSeconds":60,"useSubProcess":false},"hypervisorSettingsVersion":2})"},
    };
    for (Row const& row : rows) {
        SettingsLoad load;
        ASSERT_TRUE(load.Load(row.text)) << row.name;
        EXPECT_EQ(canonical(load.Settings().GetRawFile()), row.raw) << row.name;
    }
    SettingsLoad load;
    ASSERT_TRUE(load.Load(R"({"socketPort": 4000})"));
    // socketPort is recorded in the converted copy, so the path is emptied. usage is accepted but
    // not recorded, so the second load keeps its path although it has no version 2 marker either.
    EXPECT_EQ(load.Settings().GetFilePath(), "");
    ASSERT_TRUE(load.Load(R"({"usage": []})"));
    EXPECT_EQ(load.Settings().GetFilePath(), load.Path());
}

TEST(HypervisorSettingsFile, PrivateIPFallsBackToTheMachines)
{
    // The address from deploymentInfos is used only when network gives none; the second load sets
    // both, and the one in network wins.
    SettingsLoad load;
    ASSERT_TRUE(load.Load(R"({"hypervisorSettingsVersion": 2, "deploymentInfos": {"vmPrivateIp": "10.2.2.2"}})"));
    EXPECT_EQ(load.Settings().privateIP, "10.2.2.2");
    ASSERT_TRUE(load.Load(
        R"({"hypervisorSettingsVersion": 2, "network": {"privateIP": "10.9.9.9"}, "deploymentInfos": {"vmPrivateIp": "10.2.2.2"}})"));
    EXPECT_EQ(load.Settings().privateIP, "10.9.9.9");
}

// Truncated, mutated and spliced files: each load ends with a result and, when it fails,
// at least one error text; nothing crashes or reads out of bounds (run under ASan).
TEST(HypervisorSettingsFile, MutatedFilesNeverCrash)
{
    // One seed uses the version 2 sections and the other the flat version 0 keys, so edits reach
    // both the direct and the converting way of loading.
    std::string const seeds[] = {
        R"({"hypervisorSettingsVersion": 2, "network": {"socketPort": 4000, "webSocketRange": "9000-9010",)"
        R"( "onlyLocalConnection": true}, "deploymentInfos": {"vmInstanceNumber": 3}, "gridLimits": {"maxNodesByTenant": 2},)"
        R"( "processProvisioning": {"strategy": "custom", "cpuLoads": [0.5], "categoryOrder": [1, 0], "cpuLimits": [50, 40, 10],)"
        R"( "pools": [{"names": ["p1"], "launcher": {"executable": "run <ZOK_POOL>"}, "maxNumberOfNodesForThisHypervisor": 3},)"
        R"( {"names": ["d1"], "distant": "ws://h:1"}]}, "elasticScalabilityFrom0": {"groups": [{"group": "g", "pools": ["a"]}],)"
        R"( "rollingUpgrade": {"vmToProcessInParallel": 2}}, "probes": [{"name": "n", "function": "f", "library": "l"}],)"
        R"( "authentication": {"registryURL": "https://dir"}, "logger": {"level": "DEBUG"}, "usage": ["p*"]})",
        R"({"autoScalingPools": [{"poolName": "p", "criterion": {"timeoutInSeconds": 5, "strategy": {"type": "linearDistribution"}},)"
        R"( "launcherExecutable": "x"}], "reverseProxyURIs": {"wss://a": 8000, "wss://b": 8001}, "socketPort": 5})",
    };
    char const alphabet[] = "{}[]\":,0123456789-.eE tfnrul\\abc";
    // The fixed seed repeats the same edits on a rerun, so a text that fails can be reproduced.
    std::mt19937 random(20261219);
    int loaded = 0;
    int failedInVisit = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seeds[round % 2];
        int const edits = 1 + static_cast<int>(random() % 6);
        // Erasing or truncating can leave nothing, and the modulo by text.size() below would then
        // divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t const at = random() % text.size();
            switch (random() % 6) {
            case 5: {
                // A value of another type, keeping the text JSON more often than not.
                static char const* const values[] = {"null", "true", "-1", "1e300", "\"\"", "\"x\"", "[]",
                                                     "[1]", "[\"a\"]", "[{}]", "{}", "{\"k\": 1}", "[[1]]"};
                size_t const colon = text.find(':', at);
                // This leaves the switch, not the loop: with no colon after the chosen position,
                // the edit changes nothing and the next one follows.
                if (colon == std::string::npos)
                    break;
                // The value is taken to end at the next comma or closing brace. In "socketPort":
                // 5} just the " 5" is replaced, while for an object value the cut falls inside it
                // and usually breaks the nesting. With no end found, the new value is inserted and
                // nothing is removed.
                size_t const end = text.find_first_of(",}", colon + 1);
                text.replace(colon + 1, end == std::string::npos ? 0 : end - colon - 1,
                             values[random() % std::size(values)]);
                break;
            }
            case 0: text.erase(at, 1 + random() % 8); break;
            // The array size includes the terminating null, and subtracting one keeps that
            // character from being picked.
            case 1: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            case 2: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
            case 3: text.resize(at); break;
            // Reached for 4 only. substr returns a copy, so up to 39 characters of the text can be
            // inserted into the text itself.
            default: text.insert(at, text.substr(random() % text.size(), random() % 40)); break;
            }
        }
        SettingsLoad load;
        // Set before the load, so that a probe made while loading gets this fixed answer instead
        // of one that depends on the machine.
        load.Settings().physicalMemoryProbe = [] { return std::optional<uint64_t>(16ull << 30); };
        bool const ok = load.Load(text);
        if (ok)
            ++loaded;
        else
            EXPECT_FALSE(load.Errors().empty()) << text;
        // Counts texts that were still readable JSON but were refused because of their keys or
        // values.
        if (!ok && !load.Errors().empty() && load.Errors().back().find("Parse error") == std::string::npos)
            ++failedInVisit;
        EXPECT_EQ(load.Settings().IsValid(), ok && load.Settings().version >= 0) << text;
    }
    // These floors keep the test meaningful: if nearly every edit broke the JSON, the loop would
    // pass while testing little beyond the parser.
    EXPECT_GT(loaded, 50);
    EXPECT_GT(failedInVisit, 200);
}

// A settings file of several megabytes loads like a small one.
TEST(HypervisorSettingsFile, HugeFile)
{
    std::string text = R"({"hypervisorSettingsVersion": 2, "usage": [)";
    // Every name but the first brings its own leading comma. The 200000 names make about 2.5
    // million characters.
    for (int i = 0; i < 200000; ++i)
        text += (i ? ",\"pool" : "\"pool") + std::to_string(i) + "\"";
    text += "]}";
    SettingsLoad load;
    ASSERT_TRUE(load.Load(text));
    // The last name in the list is looked up, which would fail if the list had been cut short.
    EXPECT_TRUE(load.Settings().HasUsageFor("pool199999"));
    EXPECT_EQ(load.Settings().GetRawFile().Size(), text.size());
}

TEST(HypervisorSettingsFile, RawCopyWrittenSafelyAndReadBack)
{
    test::TempFolder folder;
    SettingsLoad load;
    // A flat text is used on purpose, so what gets written is the converted version 2 copy and not
    // the input.
    ASSERT_TRUE(load.Load(R"({"socketPort": 4000, "group": "g"})"));
    std::string const path = folder / "saved.json";
    std::string error;
    ASSERT_TRUE(load.Settings().WriteRawFile(path, &error)) << error;
    // Created with new and given up through Release(), not delete.
    HypervisorSettingsImpl* again = new HypervisorSettingsImpl();
    // Passing no context is allowed; the load must work without anywhere to report errors.
    EXPECT_TRUE(again->LoadFromFile(path, nullptr));
    EXPECT_EQ(again->socketPort, 4000);
    EXPECT_EQ(again->group, "g");
    // The saved file is already version 2, so reading it back converts nothing and both copies
    // must be equal.
    EXPECT_EQ(again->GetRawFile(), load.Settings().GetRawFile());
    again->Release();

    // The parent folder does not exist and is not created by the write, which has to fail and fill
    // in the error.
    EXPECT_FALSE(load.Settings().WriteRawFile(folder / "no-such-folder/saved.json", &error));
    EXPECT_FALSE(error.empty());
}

// Values that look like secrets never reach an error text or the raw copy.
TEST(HypervisorSettingsFile, SecretsStayOutOfErrorTexts)
{
    // Each text carries a marked value and is refused. An error may name the key, as in "Unknown
    // key: password", but must not quote what the key holds.
    char const* const files[] = {
        R"({"authentication": {"keyfortURL": "k", "password": "s3cr3t-1"}})",
        R"({"hypervisorSettingsVersion": 2, "authentication": {"keyfortURL": "k", "casSecretManagement": {"key": "s3cr3t-2"}}, "ticket": "s3cr3t-3"})",
        R"({"hypervisorSettingsVersion": 2, "network": {"secret": "s3cr3t-4"}})",
        R"({"hypervisorSettingsVersion": 2, "authentication": {"keyfortURL": "k", "monitoringUsers": [{"key": "s3cr3t-5"}]}})",
    };
    for (char const* file : files) {
        SettingsLoad load;
        EXPECT_FALSE(load.Load(file)) << file;
        // Without this, an empty list would let the search below pass without checking anything.
        ASSERT_FALSE(load.Errors().empty()) << file;
        for (std::string const& e : load.Errors())
            EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    }
    SettingsLoad load;
    ASSERT_TRUE(load.Load(R"({"authentication": {"keyfortURL": "https://cas"}})"));
    JSON::JIStream secret;
    ASSERT_TRUE(secret.Parse(R"({"name": "svc", "key": "s3cr3t-6"})"));
    // The secret is set first and the group afterwards, so the check covers the raw copy as it
    // stands after both setters.
    load.Settings().SetSecret(secret);
    load.Settings().SetGroup("after");
    EXPECT_EQ(load.Settings().GetRawFile().ToString().find("s3cr3t"), std::string::npos);
}
