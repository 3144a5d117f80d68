/*
 * Checks how the log provider, level, URL and home are read from the environment, and how level
 * texts and numbers are translated. The values are kept for the life of a process, so each
 * environment is tried in a child process that prints what it sees, and the parent compares the
 * numbers. The pure functions ParseLogLevel and logLevelName are tested directly at the end.
 */
#include "ZOKLogProvider.h"

#include "ZOKTestChild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace ZOK;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The four variables unset unless a case sets them.
Env environment(Env const& set)
{
    // The four names are listed with no value so that settings of the process running the tests do
    // not reach the child. The loop below only fills in names that are in this list; another name
    // in a case would be ignored.
    Env env = {{"ZOKLOG", std::nullopt}, {"ZOKLOG_LEVEL", std::nullopt}, {"ZOKLOG_URL", std::nullopt},
               {"ZOKLOG_HOME", std::nullopt}};
    for (auto const& [name, value] : set)
        for (auto& entry : env)
            if (entry.first == name)
                entry.second = value;
    return env;
}

int reportFirstValues()
{
    // Prints the provider and the level as numbers, which are what the table in the test compares:
    // for instance 3 for URL and 14 for Debug.
    std::printf("provider=%d\nlevel=%d\nurl=%s\nhome=%s\n", int(GetLogProvider()), int(GetLogLevel()),
                GetLogUrl().c_str(), GetLogHome().c_str());
    return 0;
}
test::ChildRole const firstValues("log-provider-first-values", reportFirstValues);

// Values are kept from their first reading: a later environment changes nothing.
int reportAfterChange()
{
    // Provider, level and URL are read before the change, the home is not. What the child prints
    // for the home therefore shows whether reading the provider had fixed it as well.
    int const before = int(GetLogProvider());
    int const level = int(GetLogLevel());
    std::string const url = GetLogUrl();
    // The last argument 1 makes setenv replace a value that is already there; with 0 the variables
    // set by the parent would stay and the test would prove nothing.
    setenv("ZOKLOG", "DISABLED", 1);
    setenv("ZOKLOG_LEVEL", "DEBUG", 1);
    setenv("ZOKLOG_URL", "changed", 1);
    setenv("ZOKLOG_HOME", "/changed", 1);
    std::printf("before=%d\nafter=%d\nlevel=%d\nlevelAfter=%d\nurlSame=%d\nhome=%s\n", before,
                int(GetLogProvider()), level, int(GetLogLevel()), int(url == GetLogUrl()), GetLogHome().c_str());
    return 0;
}
test::ChildRole const afterChange("log-provider-after-change", reportAfterChange);

// The deduction runs before a first SetLogProvider, whose value then stands.
int reportSetFirst()
{
    SetLogProvider(LogProvider::Hypervisor);
    std::printf("provider=%d\n", int(GetLogProvider()));
    // A second call replaces the first, so the child prints 5 and then 0. Only the environment is
    // read once; the setter can be used again.
    SetLogProvider(LogProvider::Disabled);
    std::printf("again=%d\n", int(GetLogProvider()));
    return 0;
}
test::ChildRole const setFirst("log-provider-set-first", reportSetFirst);

} // namespace

TEST(LogProvider, DeducedFromTheEnvironmentOncePerProcess)
{
    // The provider and level are the numbers printed by the child; the label names the case when a
    // check fails.
    struct Case {
        char const* label;
        Env set;
        int provider;
        int level;
    };
    // A known name in ZOKLOG decides in upper, lower or mixed case. Otherwise, with an unknown,
    // empty or unset name, a home gives 4, else a URL gives 3, else the result is 0. So " URL"
    // with a URL set gives 3 by the fallback and not by its name. For the level, case does not
    // matter either, but a short form such as "ERR" or a blank at the end gives 6, the level used
    // when nothing is set.
    Case const cases[] = {
        {"nothing set", {}, 0, 6},
        {"DISABLED", {{"ZOKLOG", "DISABLED"}}, 0, 6},
        {"COUT", {{"ZOKLOG", "COUT"}}, 2, 6},
        {"Cout", {{"ZOKLOG", "Cout"}}, 2, 6},
        {"lttng", {{"ZOKLOG", "lttng"}}, 2, 6},
        {"URL", {{"ZOKLOG", "URL"}}, 3, 6},
        {"url without a URL", {{"ZOKLOG", "url"}}, 3, 6},
        {"embedded", {{"ZOKLOG", "embedded"}}, 4, 6},
        {"Hypervisor", {{"ZOKLOG", "Hypervisor"}}, 5, 6},
        {"a leading blank matches nothing", {{"ZOKLOG", " URL"}}, 0, 6},
        {"a leading blank falls back on the URL", {{"ZOKLOG", " URL"}, {"ZOKLOG_URL", "tcp://h:1"}}, 3, 6},
        {"unknown text with a home", {{"ZOKLOG", "FILE"}, {"ZOKLOG_HOME", "/tmp/h"}}, 4, 6},
        {"home before URL", {{"ZOKLOG_HOME", "/tmp/h"}, {"ZOKLOG_URL", "tcp://h:1"}}, 4, 6},
        {"URL alone", {{"ZOKLOG_URL", "tcp://h:1"}}, 3, 6},
        {"empty ZOKLOG and home", {{"ZOKLOG", ""}, {"ZOKLOG_HOME", "/tmp/h"}}, 4, 6},
        {"DISABLED wins over a home", {{"ZOKLOG", "DISABLED"}, {"ZOKLOG_HOME", "/tmp/h"}}, 0, 6},
        {"EMBEDDED without home", {{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_URL", "tcp://h:1"}}, 4, 6},
        {"level CRITICAL", {{"ZOKLOG_LEVEL", "CRITICAL"}}, 0, 2},
        {"level error", {{"ZOKLOG_LEVEL", "error"}}, 0, 3},
        {"level warning", {{"ZOKLOG_LEVEL", "warning"}}, 0, 4},
        {"level Debug", {{"ZOKLOG_LEVEL", "Debug"}}, 0, 14},
        {"level INFO", {{"ZOKLOG_LEVEL", "INFO"}}, 0, 6},
        {"level ERR", {{"ZOKLOG_LEVEL", "ERR"}}, 0, 6},
        {"level empty", {{"ZOKLOG_LEVEL", ""}}, 0, 6},
        {"level with a blank", {{"ZOKLOG_LEVEL", "DEBUG "}}, 0, 6},
    };
    for (Case const& c : cases) {
        test::ChildResult const child = test::runChild("log-provider-first-values", environment(c.set));
        ASSERT_EQ(child.exitCode, 0) << c.label;
        auto values = child.Values();
        EXPECT_EQ(values["provider"], std::to_string(c.provider)) << c.label;
        EXPECT_EQ(values["level"], std::to_string(c.level)) << c.label;
        std::string url, home;
        // The expected URL and home come from the case itself: empty unless it sets them, and
        // unchanged when it does, also when the provider was chosen by name.
        for (auto const& [name, value] : c.set) {
            if (name == "ZOKLOG_URL")
                url = *value;
            if (name == "ZOKLOG_HOME")
                home = *value;
        }
        EXPECT_EQ(values["url"], url) << c.label;
        EXPECT_EQ(values["home"], home) << c.label;
    }
}

TEST(LogProvider, LaterChangesOfTheEnvironmentChangeNothing)
{
    test::ChildResult const child = test::runChild(
        "log-provider-after-change", environment({{"ZOKLOG", "lttng"}, {"ZOKLOG_URL", "tcp://h:1"}}));
    ASSERT_EQ(child.exitCode, 0);
    auto values = child.Values();
    // The parent started the child with lttng, which is 2. The child's own change to DISABLED
    // would give 0 if the variable were read again.
    EXPECT_EQ(values["before"], "2");
    EXPECT_EQ(values["after"], "2");
    EXPECT_EQ(values["level"], "6");
    EXPECT_EQ(values["levelAfter"], "6");
    EXPECT_EQ(values["urlSame"], "1");
    // The deduction read the home too, before the change.
    EXPECT_EQ(values["home"], "");
}

TEST(LogProvider, SetBeforeAnyReadStillDeducesFirst)
{
    test::ChildResult const child = test::runChild("log-provider-set-first", environment({{"ZOKLOG", "COUT"}}));
    ASSERT_EQ(child.exitCode, 0);
    auto values = child.Values();
    // COUT would give 2. The value set by the program stands, although the deduction from the
    // environment ran first.
    EXPECT_EQ(values["provider"], "5");
    EXPECT_EQ(values["again"], "0");
}

TEST(LogProvider, ParseLogLevelIsExact)
{
    struct Case {
        char const* text;
        LogLevel level;
    };
    // Only these four upper-case words have a level of their own; other text gives Info without an
    // error. "debug" gives Info here, while the variable accepts "Debug" in the test above, so
    // ignoring case is not this function's work.
    Case const cases[] = {
        {"CRITICAL", LogLevel::Critical}, {"ERROR", LogLevel::Error}, {"WARNING", LogLevel::Warning},
        {"DEBUG", LogLevel::Debug},       {"debug", LogLevel::Info},  {"INFO", LogLevel::Info},
        {"", LogLevel::Info},             {"WARN", LogLevel::Info},   {"ERRORS", LogLevel::Info},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ParseLogLevel(c.text), c.level) << c.text;
}

TEST(LogProvider, LevelNamesOfLogLines)
{
    struct Case {
        int level;
        char const* name;
    };
    // A number without a name gives "TRACE_UNKNOWN (0)", with 0 in place of the number: 5 does not
    // show as 5.
    Case const cases[] = {{2, "TRACE_CRIT (2)"},     {3, "TRACE_ERR (3)"},    {4, "TRACE_WARNING (4)"},
                          {6, "TRACE_INFO (6)"},     {14, "TRACE_DEBUG (14)"}, {5, "TRACE_UNKNOWN (0)"},
                          {0, "TRACE_UNKNOWN (0)"}, {1, "TRACE_UNKNOWN (0)"}, {-3, "TRACE_UNKNOWN (0)"}};
    for (Case const& c : cases)
        EXPECT_EQ(logLevelName(c.level).ToString(), c.name) << c.level;
}
