// Records what the log facade hands to its event table: every event entry replaced by a
// recorder that keeps the entry's name and its arguments as texts, for the table tests of
// the wrappers and the traces. Installed after the table is bound, emptied on removal.
// Events may come from any thread (a hypervisor's compute thread); loggedEvents itself is
// for a test whose events all came before it looks.
#pragma once

#include "ZOKLog.h"

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace ZOK::test {

struct LoggedEvent {
    std::string entry;
    std::vector<std::string> args; // texts as they are, numbers in decimal, bools true/false

    // entry(arg, arg, ...), texts quoted.
    std::string Text() const;
};

std::vector<LoggedEvent>& loggedEvents();
std::mutex& loggedEventsMutex();
std::map<int, std::string>& recorderNames();

template <class T>
std::string loggedArg(T value)
{
    if constexpr (std::is_convertible_v<T, char const*>)
        return std::string("\"") + static_cast<char const*>(value) + "\"";
    else if constexpr (std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else
        return std::to_string(value);
}

template <int I, class... A>
auto recorderFor(void (*)(A...), char const* name)
{
    recorderNames()[I] = name;
    return +[](A... args) {
        LoggedEvent event{recorderNames()[I], {loggedArg(args)...}};
        std::lock_guard lock(loggedEventsMutex());
        loggedEvents().push_back(std::move(event));
    };
}

// The table bound (to nothing, as the tests run), then every event entry recording.
class RecordedLog {
public:
    RecordedLog();
    ~RecordedLog();
    RecordedLog(RecordedLog const&) = delete;
    RecordedLog& operator=(RecordedLog const&) = delete;

    // The texts of the events recorded since the last call, and forgets them.
    std::vector<std::string> Take();
    // The texts of the events recorded since the last Take, kept.
    std::vector<std::string> Texts() const;
};

} // namespace ZOK::test
