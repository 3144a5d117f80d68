/*
 * Follows a launcher's options from JSON to launch: UnSerialize reads and checks them,
 * ApplyModifiers puts the pool's values into the placeholders of the command and output file, and
 * Execute hands the result to a hypervisor. The helper filled does the first two steps on a small
 * template. The helper words splits the finished command line with expandCommandLine, so the tests
 * compare the arguments a program would get and not the quoting used to protect them. Most tests
 * are tables whose rows give the input and the expected outcome.
 */
#include "ZOKExecuteAutoScalingOptions.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKProcess.h"
#include "ZOKTestFiles.h"
#include "ZOKTestLaunches.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace ZOK;
using Words = std::vector<std::string>;

namespace {

// Invalid JSON marks the test as failed but does not end it; the stream is returned in either
// case.
JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream in;
    EXPECT_TRUE(in.Parse(text.c_str())) << text;
    return in;
}

// Returns the arguments after quotes, escapes and variables have been resolved, so a value counts
// as literal when it comes out of here unchanged.
Words words(std::string const& command)
{
    Words result;
    EXPECT_TRUE(expandCommandLine(command, result)) << command;
    return result;
}

// The launcher of a template filled with the given values.
ExecuteAutoScalingOptions filled(std::string const& executable, std::string const& redirect,
                                 std::string const& pool, std::string const& identifier = "I",
                                 std::string const& casUser = "user", std::string const& tenant = "TENANT",
                                 std::string const& cmdLine = "", bool lfu = false, bool lft = false)
{
    ExecuteAutoScalingOptions options(executable, kExecuteDefault);
    // The template goes through a JSON stream, which escapes its quotes and backslashes. The tests
    // can therefore write templates as a user means them.
    JSON::JOStream json;
    json.Add("executable", executable.c_str());
    json.Add("redirectOutput", redirect.c_str());
    std::string error;
    options.UnSerialize(JSON::JIStream(json), "executable", error);
    EXPECT_EQ(error, "");
    // ApplyModifiers takes the two flags before the user and tenant, while filled takes them last
    // so that they can be left out. Keep this order in mind when adding a parameter.
    options.ApplyModifiers(pool, identifier, lfu, lft, casUser, tenant, cmdLine);
    return options;
}

// A fixed host size makes the percentages independent of the machine. The limit is the share plus
// one: 50 percent of 16384 is 8192 and gives 8193, 100 percent gives 16385.
constexpr uint64_t kHostMiB = 16384;

} // namespace

// Every error text of the launcher's reader, and what it keeps.
TEST(ExecuteAutoScalingOptions, ReadingTable)
{
    using Environment = ExecuteAutoScalingOptions::Environment;
    // One row is one JSON text read into used options. When several checks fail, the last one is
    // reported: in the row without an executable, with both soft limits and a hard percentage of
    // 101, the text about the hard percentage remains. What was read is still kept, so the soft
    // limit is 1 there.
    struct Case {
        char const* what;
        char const* json;
        // The name under which the executable is looked up, which also selects how strict the
        // reading is. With "executable", an unknown key or a value of the wrong type is an error;
        // with "launcherExecutable" it is ignored, as the pool's own keys stand in the same
        // object.
        char const* key;
        // Host memory handed to the reader for the percentages. Without a value a percentage gives
        // limit 0 and no error.
        std::optional<uint64_t> memory;
        std::string error; // "" : none set
        std::string executable;
        ExecutePolicy policy;
        Environment environment;
        // Expected limits in MB, where 0 stands for no limit read. If MB and percent are both
        // given, the MB value is kept beside the error.
        uint64_t soft;
        uint64_t hard;
    } const cases[] = {
        {"version 2 without executable", R"({"policy":"showWindow"})", "executable", kHostMiB,
         "The key executable must be set", "", kExecuteShowWindow, {}, 0, 0},
        {"version 1 without executable", R"({"maxNumberOfNodes":3})", "launcherExecutable", kHostMiB,
         "The key launcherExecutable must be set", "", kExecuteDefault, {}, 0, 0},
        {"version 2 with an extra key", R"({"executable":"prog","extra":1})", "executable", kHostMiB,
         "Unknown key: extra", "prog", kExecuteDefault, {}, 0, 0},
        {"an extra key wins over a missing executable", R"({"extra":1,"policy":"showWindow"})", "executable",
         kHostMiB, "Unknown key: extra", "", kExecuteDefault, {}, 0, 0},
        {"version 1 accepts the pool's keys", R"({"extra":1,"launcherExecutable":"prog","minNumberOfNodes":2})",
         "launcherExecutable", kHostMiB, "", "prog", kExecuteDefault, {}, 0, 0},
        {"a boolean policy", R"({"executable":"prog","policy":true})", "executable", kHostMiB, "Unknown key: policy",
         "prog", kExecuteDefault, {}, 0, 0},
        {"a null value", R"({"executable":"prog","redirectOutput":null})", "executable", kHostMiB,
         "Unknown key: redirectOutput", "prog", kExecuteDefault, {}, 0, 0},
        {"a limit as text", R"({"executable":"prog","softMemoryLimitInMB":"100"})", "executable", kHostMiB,
         "Unknown key: softMemoryLimitInMB", "prog", kExecuteDefault, {}, 0, 0},
        {"a limit as text beside launcherExecutable", R"({"launcherExecutable":"prog","softMemoryLimitInMB":"100"})",
         "launcherExecutable", kHostMiB, "", "prog", kExecuteDefault, {}, 0, 0},
        {"$schema", R"({"$schema":"x","executable":"prog"})", "executable", kHostMiB, "", "prog", kExecuteDefault,
         {}, 0, 0},
        {"soft in MB and in percent", R"({"executable":"p","softMemoryLimitInMB":100,"softMemoryLimitInPercent":50})",
         "executable", kHostMiB, "The keys softMemoryLimitInMB and softMemoryLimitInPercent are mutually exclusive",
         "p", kExecuteDefault, {}, 100, 0},
        {"hard in MB and in percent", R"({"executable":"p","hardMemoryLimitInMB":7,"hardMemoryLimitInPercent":50})",
         "executable", kHostMiB, "The keys hardMemoryLimitInMB and hardMemoryLimitInPercent are mutually exclusive",
         "p", kExecuteDefault, {}, 0, 7},
        {"soft percent above 100", R"({"executable":"p","softMemoryLimitInPercent":100.5})", "executable", kHostMiB,
         "The key softMemoryLimitInPercent must be in the range [0, 100]", "p", kExecuteDefault, {}, 0, 0},
        {"hard percent below 0", R"({"executable":"p","hardMemoryLimitInPercent":-1})", "executable", kHostMiB,
         "The key hardMemoryLimitInPercent must be in the range [0, 100]", "p", kExecuteDefault, {}, 0, 0},
        {"the last failing check is reported",
         R"({"hardMemoryLimitInPercent":101,"softMemoryLimitInMB":1,"softMemoryLimitInPercent":2})", "executable",
         kHostMiB, "The key hardMemoryLimitInPercent must be in the range [0, 100]", "", kExecuteDefault, {}, 1, 0},
        {"soft percent 0", R"({"executable":"p","softMemoryLimitInPercent":0})", "executable", kHostMiB, "", "p",
         kExecuteDefault, {}, 0, 0},
        {"percent of the host", R"({"executable":"p","softMemoryLimitInPercent":50,"hardMemoryLimitInPercent":100})",
         "executable", kHostMiB, "", "p", kExecuteDefault, {}, 8193, 16385},
        {"memory that cannot be read", R"({"executable":"p","softMemoryLimitInPercent":50})", "executable",
         std::nullopt, "", "p", kExecuteDefault, {}, 0, 0},
        {"limits in MB", R"({"executable":"p","softMemoryLimitInMB":300,"hardMemoryLimitInMB":18446744073709551615})",
         "executable", kHostMiB, "", "p", kExecuteDefault, {}, 300, 18446744073709551615ull},
        {"another policy text", R"({"executable":"p","policy":"hidden"})", "executable", kHostMiB, "", "p",
         kExecuteDefault, {}, 0, 0},
        {"environment strings only", R"({"environment":{"A":"1","B":2,"C":{"D":"x"}},"executable":"p"})",
         "executable", kHostMiB, "", "p", kExecuteDefault, {{"A", "1"}}, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with an executable, a policy and a variable from before, to show that reading
        // replaces them. A row without these keys expects an empty executable, the default policy
        // and no environment.
        ExecuteAutoScalingOptions options("left over", kExecuteShowWindow);
        options.AddEnvironmentVariable("OLD", "1");
        std::string error;
        options.UnSerialize(parse(c.json), c.key, error, c.memory);
        // The other members are checked after an error too, since a failed reading still leaves
        // defined values behind.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(options.GetExecutable(), c.executable);
        EXPECT_EQ(options.GetPolicy(), c.policy);
        EXPECT_EQ(options.GetEnvironment(), c.environment);
        EXPECT_EQ(options.GetSoftMemoryLimitInMB(), c.soft);
        EXPECT_EQ(options.GetHardMemoryLimitInMB(), c.hard);
    }
}

// UnSerialize writes the error text just when a check fails and does not clear it on success. A
// caller that tests the text for emptiness must therefore pass an empty string.
TEST(ExecuteAutoScalingOptions, ValidReadingLeavesTheErrorAlone)
{
    ExecuteAutoScalingOptions options;
    std::string error = "earlier";
    options.UnSerialize(parse(R"({"executable":"p","redirectOutput":"out.txt"})"), "executable", error);
    EXPECT_EQ(error, "earlier");
    EXPECT_EQ(options.GetRedirectOutput(), "out.txt");
    // The host's own memory is asked when none is given.
    options.UnSerialize(parse(R"({"executable":"p","softMemoryLimitInPercent":100})"), "executable", error);
    auto const memory = ExecuteAutoScalingOptions::PhysicalMemoryInMiB();
    ASSERT_TRUE(memory.has_value());
    // The same plus one as with the fixed host size, here on the memory this machine reports.
    EXPECT_EQ(options.GetSoftMemoryLimitInMB(), *memory + 1);
}

// The memory limits are read but not written, so options that travel as JSON arrive with both
// limits at 0.
TEST(ExecuteAutoScalingOptions, WrittenFormLosesTheLimits)
{
    ExecuteAutoScalingOptions options;
    std::string error;
    // The variables are given as B then A and come out as A then B, because the environment is
    // kept in order of name. The quotes in the executable must be escaped again on writing.
    options.UnSerialize(parse(R"({"executable":"prog \"a\"","policy":"showWindow","redirectOutput":"o",)"
                              R"("environment":{"B":"2","A":"1"},"softMemoryLimitInMB":5,"hardMemoryLimitInMB":6})"),
                        "executable", error, kHostMiB);
    ASSERT_EQ(error, "");
    JSON::JOStream out;
    options.Serialize(out);
    EXPECT_EQ(out.ToString(), R"({"launcher":{"environment":{"A":"1","B":"2"},"executable":"prog \"a\"",)"
                              R"("policy":"showWindow","redirectOutput":"o"}})");

    ExecuteAutoScalingOptions back;
    // Serialize wraps its output in a "launcher" object, while UnSerialize expects the content of
    // that object, so it is taken out first.
    back.UnSerialize(JSON::JIStream(out).ReadObject("launcher"), "executable", error, kHostMiB);
    EXPECT_EQ(error, "");
    EXPECT_EQ(back.GetExecutable(), options.GetExecutable());
    EXPECT_EQ(back.GetPolicy(), kExecuteShowWindow);
    EXPECT_EQ(back.GetRedirectOutput(), "o");
    EXPECT_EQ(back.GetEnvironment(), options.GetEnvironment());
    EXPECT_EQ(back.GetSoftMemoryLimitInMB(), 0u);
    EXPECT_EQ(back.GetHardMemoryLimitInMB(), 0u);

    // Only policy 1 is written; empty texts and maps are left out.
    JSON::JOStream plain;
    ExecuteAutoScalingOptions("es", static_cast<ExecutePolicy>(kLaunchElasticScalability)).Serialize(plain);
    EXPECT_EQ(plain.ToString(), R"({"launcher":{"executable":"es"}})");
}

// These constructors take the library's own string type, and the getters return UTF-8. The é shows
// that a character outside ASCII survives the conversion both ways.
TEST(ExecuteAutoScalingOptions, ExportedConstructors)
{
    ExecuteOptions::UnicodeEnvironment const environment{{toString(std::string("V")), toString(std::string("é"))}};
    ExecuteAutoScalingOptions const options(toString(std::string("prog")), toString(std::string("out")), environment,
                                            kExecuteShowWindow);
    EXPECT_EQ(options.GetExecutable(), "prog");
    EXPECT_EQ(options.GetRedirectOutput(), "out");
    EXPECT_EQ(options.GetEnvironment(), (ExecuteAutoScalingOptions::Environment{{"V", "é"}}));
    EXPECT_EQ(options.GetPolicy(), kExecuteShowWindow);
    // Create takes neither policy nor environment, so the default policy and an empty environment
    // are expected.
    ExecuteAutoScalingOptions const created = ExecuteAutoScalingOptions::Create(toString(std::string("p")),
                                                                                toString(std::string("o")));
    EXPECT_EQ(created.GetPolicy(), kExecuteDefault);
    EXPECT_TRUE(created.GetEnvironment().empty());
}

TEST(ExecuteAutoScalingOptions, PlaceholdersFill)
{
    struct Case {
        char const* what;
        char const* executable;
        char const* redirect;
        // An empty identifier drops the whole "-id" pair from the command and the "_I" from the
        // output name.
        std::string identifier;
        // lfu has priority: if lft is set as well, just -lfu is written.
        bool lfu;
        bool lft;
        // Split at blanks and tabs alone. Quotes are ordinary characters here, so 'c' keeps them,
        // and a text of blanks adds no word. In the output file the placeholder <ZOK_CMD_LINE>
        // stays as written.
        char const* cmdLine;
        Words command;
        std::string output;
    } const cases[] = {
        {"all of them", "/bin/prog <ZOK_OPTIONS> <ZOK_CMD_LINE>", "/logs/<ZOK_OPTIONS>.log", "I", true, false, "-v",
         {"/bin/prog", "-p", "P", "-id", "I", "-lfu", "-v"}, "/logs/P_I.log"},
        {"no identifier", "prog <ZOK_OPTIONS>", "<ZOK_OPTIONS>.log", "", false, false, "", {"prog", "-p", "P"},
         "P.log"},
        {"first user wins over first tenant", "prog <ZOK_OPTIONS>", "", "I", true, true, "",
         {"prog", "-p", "P", "-id", "I", "-lfu"}, ""},
        {"first tenant", "prog <ZOK_OPTIONS>", "", "", false, true, "", {"prog", "-p", "P", "-lft"}, ""},
        {"every value", "prog <ZOK_POOL> <ZOK_IDENTIFIER> <ZOK_CASUSER> <ZOK_TENANT_ID>",
         "<ZOK_POOL>-<ZOK_IDENTIFIER>-<ZOK_CASUSER>-<ZOK_TENANT_ID>", "I", false, false, "",
         {"prog", "P", "I", "user", "TENANT"}, "P-I-user-TENANT"},
        {"every occurrence", "prog <ZOK_POOL><ZOK_POOL> x<ZOK_POOL>y", "<ZOK_POOL>/<ZOK_POOL>", "I", false, false, "",
         {"prog", "PP", "xPy"}, "P/P"},
        {"the command line's words", "prog <ZOK_CMD_LINE>", "<ZOK_CMD_LINE>", "I", false, false, " -a  b\t'c' ",
         {"prog", "-a", "b", "'c'"}, "<ZOK_CMD_LINE>"},
        {"no command-line words", "prog <ZOK_CMD_LINE> end", "", "I", false, false, "  ", {"prog", "end"}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ExecuteAutoScalingOptions const options =
            filled(c.executable, c.redirect, "P", c.identifier, "user", "TENANT", c.cmdLine, c.lfu, c.lft);
        // The command is compared as arguments, since its quoting may vary, but the output file as
        // plain text.
        EXPECT_EQ(words(options.GetExecutable()), c.command);
        EXPECT_EQ(options.GetRedirectOutput(), c.output);
    }
    // The date belongs to the output file only.
    ExecuteAutoScalingOptions const dated = filled("prog <ZOK_DATE>", "", "P");
    EXPECT_EQ(dated.GetExecutable(), "prog <ZOK_DATE>");
}

TEST(ExecuteAutoScalingOptions, DatedOutputFilesDiffer)
{
    // Group 1 is the date and time, group 2 a counter. The back references \1-\2 require both
    // placeholders of one launch to receive the same stamp, even if the clock moves on between
    // them.
    std::regex const dated(R"(out/P_I_(\d{4}-\d{2}-\d{2}-\d{6})-(\d+)\.log/\1-\2)");
    auto counter = [&](std::string const& output) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(output, m, dated)) << output;
        // A match has three entries, the whole text and two groups. After a failed match -1 is
        // returned, so no missing group is converted.
        return m.size() == 3 ? std::stoi(m[2]) : -1;
    };
    std::string const redirect = "out/<ZOK_OPTIONS>_<ZOK_DATE>.log/<ZOK_DATE>";
    // The counter lives on between launches in the process and other tests may have advanced it,
    // so the first value is checked to be at least 1 and not to be exactly 1.
    int const first = counter(filled("prog", redirect, "P").GetRedirectOutput());
    // A launch without a date leaves the counter alone.
    filled("prog", "out/<ZOK_POOL>", "P");
    int const second = counter(filled("prog", redirect, "P").GetRedirectOutput());
    EXPECT_GE(first, 1);
    // Exactly one step further, although a launch without a date took place in between.
    EXPECT_EQ(second, first + 1);
}

// Variables are expanded in the text of the template, and not in the values put into it. The pool
// and the identifier look like variables here and must come out with their percent signs.
TEST(ExecuteAutoScalingOptions, VariablesOfTheTemplateOnly)
{
    // The blank in the folder checks that an expanded variable stays within the quotes around it
    // and does not split the word.
    test::ScopedEnv folder("ZOK_LAUNCH_TEST_DIR", std::string("/opt/zok dir"));
    ExecuteAutoScalingOptions const options =
        filled("\"%ZOK_LAUNCH_TEST_DIR%/prog\" <ZOK_OPTIONS> %ZOK_LAUNCH_TEST_UNSET%x",
               "%ZOK_LAUNCH_TEST_DIR%/<ZOK_POOL>", "%ZOK_LAUNCH_TEST_DIR%", "%PATH%");
    // The unset variable expands to nothing, so the template's last word is just the x that
    // follows it.
    EXPECT_EQ(words(options.GetExecutable()),
              (Words{"/opt/zok dir/prog", "-p", "%ZOK_LAUNCH_TEST_DIR%", "-id", "%PATH%", "x"}));
    EXPECT_EQ(options.GetRedirectOutput(), "/opt/zok dir/%ZOK_LAUNCH_TEST_DIR%");
}

// Values stay literal, one argument (or the part of one) wherever the template puts them.
TEST(ExecuteAutoScalingOptions, ValuesStayLiteralInEveryQuoting)
{
    // Each value would change under a shell, a second round of placeholder filling or a careless
    // quoting: blanks, quotes, backslashes, wildcards, command substitution, placeholders and the
    // empty text.
    std::string const values[] = {
        "a b", "it's", "\"q\"", "$X", "${HOME}", "%PATH%", "*", "?", "../x", "<ZOK_CMD_LINE>", "<ZOK_POOL>",
        "<ZOK_OPTIONS>", "", "\\", "a\\", "line\nfeed", "~root", "$(id)", "`id`", "a;b|c&d>e", "'", "''", "#x",
    };
    // One way a template can surround the placeholder: bare, inside a longer word, in single or
    // double quotes, or after a backslash. before and after are the texts expected around the
    // value in the same argument.
    struct Layout {
        char const* executable;
        std::string before;
        std::string after;
    } const layouts[] = {
        {"prog <ZOK_CASUSER>", "", ""},
        {"prog --user=<ZOK_CASUSER>.", "--user=", "."},
        {"prog '<ZOK_CASUSER>'", "", ""},
        {"prog 'x <ZOK_CASUSER> y'", "x ", " y"},
        {"prog \"<ZOK_CASUSER>\"", "", ""},
        {"prog \"$HOME-<ZOK_CASUSER>\\\"\"", std::string(getenv("HOME") ? getenv("HOME") : "") + "-", "\""},
        {"prog \\<ZOK_CASUSER>", "", ""},
        {"prog \"\\<ZOK_CASUSER>\"", "\\", ""},
        {"prog x\\ <ZOK_CASUSER>", "x ", ""},
    };
    for (auto const& layout : layouts) {
        for (auto const& value : values) {
            SCOPED_TRACE(std::string(layout.executable) + " with [" + value + "]");
            ExecuteAutoScalingOptions const options = filled(layout.executable, "", "P", "I", value);
            // The result is two arguments whatever the value holds. The template prog
            // --user=<ZOK_CASUSER>. with the value "a b" gives prog and "--user=a b.", and in a
            // bare placeholder the empty value gives an empty second argument.
            EXPECT_EQ(words(options.GetExecutable()), (Words{"prog", layout.before + value + layout.after}));
        }
    }
    // An empty value glued to more of its word adds nothing to it; alone it is a word.
    EXPECT_EQ(words(filled("prog <ZOK_CASUSER>x <ZOK_CASUSER><ZOK_POOL> <ZOK_CASUSER><ZOK_CASUSER> z", "", "P", "I", "")
                        .GetExecutable()),
              (Words{"prog", "x", "P", "", "z"}));
    // The value is a single quote, placed inside the template's single quotes. It must not close
    // them, and the x behind them still belongs to the same word.
    EXPECT_EQ(words(filled("prog '<ZOK_CASUSER>'x", "", "P", "I", "'").GetExecutable()), (Words{"prog", "'x"}));
    // A variable of the template that expands to nothing after an empty value.
    EXPECT_EQ(words(filled("prog <ZOK_CASUSER>%ZOK_LAUNCH_TEST_UNSET% z", "", "P", "I", "").GetExecutable()),
              (Words{"prog", "", "z"}));
    EXPECT_EQ(words(filled("prog <ZOK_CASUSER>%ZOK_LAUNCH_TEST_UNSET%", "", "P", "I", "").GetExecutable()),
              (Words{"prog", ""}));

    // The same for the other values and the command line's words.
    for (auto const& value : values) {
        SCOPED_TRACE("[" + value + "]");
        // Pool, identifier, tenant and command line all receive the value under test. An empty
        // identifier would remove the "-id" pair, so "id" takes its place to keep the expected
        // list the same shape.
        ExecuteAutoScalingOptions const options =
            filled("prog <ZOK_OPTIONS> <ZOK_TENANT_ID> <ZOK_CMD_LINE>", "", value, value.empty() ? "id" : value,
                   "user", value, value);
        Words expected{"prog", "-p", value, "-id", value.empty() ? "id" : value, value};
        // The command line is the one input that is split. A value without blanks stays one word,
        // and an empty one adds none.
        if (value.find_first_of(" \t\n") == std::string::npos) {
            if (!value.empty())
                expected.push_back(value);
        } else {
            // Cuts at the first blank alone, which fits the present values: "a b" gives a and b,
            // and the newline in "line\nfeed" separates as well. A new value with two blanks, or
            // one at its edge, would need more than these two words.
            size_t const blank = value.find_first_of(" \t\n");
            expected.push_back(value.substr(0, blank));
            expected.push_back(value.substr(blank + 1));
        }
        EXPECT_EQ(words(options.GetExecutable()), expected);
    }
}

// Keeps a value from leading out of the folder the template names. A slash or a zero byte in it
// becomes an underscore, and so do the dots of a value made of dots alone. Thus ../x becomes .._x,
// which is a plain name, while .. becomes __ and, with the separator and identifier, gives ___I.
// Dots beside other characters stay, as in .hidden.
TEST(ExecuteAutoScalingOptions, OutputValuesStayInTheTemplatesFolder)
{
    struct Case {
        std::string pool;
        std::string identifier;
        std::string output;
    } const cases[] = {
        {"../x", "I", "logs/.._x_I.log"},
        {"..", "I", "logs/___I.log"},
        {"/etc/passwd", "I", "logs/_etc_passwd_I.log"},
        {".hidden", "a.b", "logs/.hidden_a.b.log"},
        {"P", "", "logs/P.log"},
        {std::string("a\0b", 3), "I", "logs/a_b_I.log"},
    };
    for (auto const& c : cases) {
        // The zero byte can reach the output name because ApplyModifiers gets the pool as a
        // std::string; the template itself passes through c_str() in filled and would end there.
        ExecuteAutoScalingOptions const options = filled("prog", "logs/<ZOK_OPTIONS>.log", c.pool, c.identifier);
        EXPECT_EQ(options.GetRedirectOutput(), c.output) << c.pool;
    }
    // Two values that together would make "..": each holds only dots.
    EXPECT_EQ(filled("prog", "logs/<ZOK_POOL><ZOK_IDENTIFIER>/f", ".", ".").GetRedirectOutput(), "logs/__/f");
    // The template's own folders stay as written.
    EXPECT_EQ(filled("prog", "../logs/<ZOK_POOL>", "P").GetRedirectOutput(), "../logs/P");
}

TEST(ExecuteAutoScalingOptions, AnEnvironmentVariableAlreadySetIsKept)
{
    ExecuteAutoScalingOptions options("prog", kExecuteDefault);
    options.AddEnvironmentVariable("ZOK_NODE_INDEX", "mine");
    // The first value wins: a second call with the same name changes nothing. A variable set by
    // the template therefore takes precedence over one added later.
    options.AddEnvironmentVariable("ZOK_NODE_INDEX", "P:3");
    // An empty value is still stored, so the variable exists and is not taken for an absent one.
    options.AddEnvironmentVariable("OTHER", "");
    EXPECT_EQ(options.GetEnvironment(), (ExecuteAutoScalingOptions::Environment{{"OTHER", ""}, {"ZOK_NODE_INDEX", "mine"}}));
}

TEST(ExecuteAutoScalingOptions, ExecuteGoesThroughTheHypervisor)
{
    // Notes the arguments of each launch and starts no process, so the command need not exist.
    test::LaunchRecorder hypervisor;
    ExecuteAutoScalingOptions options("prog -x", kExecuteShowWindow);
    options.AddEnvironmentVariable("A", "1");
    // The recorder's entry is compared by address, so what the box contains plays no part in this
    // test.
    Boxing box("pool", nullptr, 0, 0, 0);
    int pid = 0;
    EXPECT_EQ(options.Execute(hypervisor, pid, &box), S_OK);
    EXPECT_EQ(pid, test::LaunchRecorder::kRecordedPid);
    // Stops the test here if nothing was recorded, as the next line reads the first entry.
    ASSERT_EQ(hypervisor.launches.size(), 1u);
    auto const& launch = hypervisor.launches[0];
    EXPECT_EQ(launch.command, "prog -x");
    EXPECT_EQ(launch.redirect, "");
    EXPECT_EQ(launch.flags, kExecuteShowWindow);
    EXPECT_EQ(launch.environment, options.GetEnvironment());
    EXPECT_EQ(launch.box, &box);
    EXPECT_TRUE(launch.pidGiven);
    // Execute asks for the pid but passes no place for a status, so its caller does not learn an
    // exit code from this call.
    EXPECT_FALSE(launch.statusGiven);
}
