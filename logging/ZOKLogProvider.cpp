/*
 * Reads the logging settings from the environment and keeps them for the life of the process. Each
 * setting is fetched by the first call that needs it, and concurrent first callers wait for that
 * one read. Changing a variable after that has no effect. Choosing the provider also reads the
 * home and URL settings, so the first provider query fixes those two as well.
 */
#include "ZOKLogProvider.h"

#include "ZOKEnvironment.h"

#include <atomic>
#include <mutex>

namespace ZOK {

namespace {

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Each value is computed once under its own guard; the provider alone changes later.
struct LogEnvironment {
    std::once_flag providerOnce;
    // Atomic because SetLogProvider may store while other threads load; the other values are
    // written only inside their call_once and are read-only afterwards.
    std::atomic<uint8_t> provider{0};
    std::once_flag levelOnce;
    LogLevel level = LogLevel::Info;
    std::once_flag urlOnce;
    std::string url;
    std::once_flag homeOnce;
    std::filesystem::path home;
};

LogEnvironment& environment()
{
    static LogEnvironment env;
    return env;
}

std::string const& keptUrl()
{
    LogEnvironment& env = environment();
    std::call_once(env.urlOnce, [&] { env.url = getEnvAsString("ZOKLOG_URL"); });
    return env.url;
}

std::filesystem::path const& keptHome()
{
    LogEnvironment& env = environment();
    std::call_once(env.homeOnce, [&] { env.home = getEnvAsString("ZOKLOG_HOME"); });
    return env.home;
}

// The home and URL guards are entered while providerOnce is held, so neither read may call back
// into GetLogProvider: that would deadlock.
void deduceOnce()
{
    LogEnvironment& env = environment();
    std::call_once(env.providerOnce, [&] {
        LogProvider p = deduceLogProvider(getEnvAsString("ZOKLOG"), keptHome().string(), keptUrl());
        env.provider.store(static_cast<uint8_t>(p));
    });
}

} // namespace

LogProvider deduceLogProvider(std::string const& zoklog, std::string const& home, std::string const& url)
{
    std::string const text = upper(zoklog);
    if (text == "DISABLED")
        return LogProvider::Disabled;
    if (text == "COUT" || text == "LTTNG")
        return LogProvider::Events;
    if (text == "URL")
        return LogProvider::Url;
    if (text == "EMBEDDED")
        return LogProvider::Embedded;
    if (text == "HYPERVISOR")
        return LogProvider::Hypervisor;
    // Reached only when the text names no provider: "foo" with both home and url set gives
    // Embedded, while "url" gives Url even if home is set.
    if (!home.empty())
        return LogProvider::Embedded;
    if (!url.empty())
        return LogProvider::Url;
    return LogProvider::Disabled;
}

LogProvider GetLogProvider()
{
    deduceOnce();
    return static_cast<LogProvider>(environment().provider.load());
}

void SetLogProvider(LogProvider provider)
{
    // Without this, a later first GetLogProvider would run the deduction and overwrite the value
    // stored here.
    deduceOnce();
    environment().provider.store(static_cast<uint8_t>(provider));
}

LogLevel ParseLogLevel(StringView text)
{
    std::string_view const t = text.ToStd();
    if (t == "CRITICAL")
        return LogLevel::Critical;
    if (t == "ERROR")
        return LogLevel::Error;
    if (t == "WARNING")
        return LogLevel::Warning;
    if (t == "DEBUG")
        return LogLevel::Debug;
    return LogLevel::Info;
}

LogLevel ParseLogLevelIgnoringCase(StringView text)
{
    // The upper-cased temporary lives until the full expression ends, so the view into it stays
    // valid throughout the parse.
    return ParseLogLevel(upper(text.ToString()));
}

LogLevel GetLogLevel()
{
    LogEnvironment& env = environment();
    std::call_once(env.levelOnce, [&] { env.level = ParseLogLevelIgnoringCase(getEnvAsString("ZOKLOG_LEVEL")); });
    return env.level;
}

std::string GetLogUrl()
{
    return keptUrl();
}

std::filesystem::path GetLogHome()
{
    return keptHome();
}

StringView logLevelName(int level)
{
    // Takes a plain int, so a number outside LogLevel, such as 5, is accepted and falls to the
    // default.
    switch (level) {
    case 2: return "TRACE_CRIT (2)";
    case 3: return "TRACE_ERR (3)";
    case 4: return "TRACE_WARNING (4)";
    case 6: return "TRACE_INFO (6)";
    case 14: return "TRACE_DEBUG (14)";
    default: return "TRACE_UNKNOWN (0)";
    }
}

} // namespace ZOK
