/*
 * Replaces the entries of the log's event table by recorders that append to one shared list, and
 * gives the list back as texts. The list, its mutex and the recorder names are function statics
 * because the recorders are plain function pointers and can't carry an object. Constructing a
 * RecordedLog installs them and starts from an empty list; destroying it nulls the entries and
 * empties the list.
 */
#include "ZOKTestLogEntries.h"

namespace ZOK::test {

std::string LoggedEvent::Text() const
{
    std::string text = entry + "(";
    for (std::size_t i = 0; i < args.size(); ++i)
        text += (i ? ", " : "") + args[i];
    return text + ")";
}

std::vector<LoggedEvent>& loggedEvents()
{
    static std::vector<LoggedEvent> events;
    return events;
}

std::mutex& loggedEventsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<int, std::string>& recorderNames()
{
    static std::map<int, std::string> names;
    return names;
}

RecordedLog::RecordedLog()
{
    Log::ForceLoggerInit();
    Log::EventEntries& e = Log::eventEntries();
// The counter gives each entry its own recorder instance and name slot, even where two entries
// share a signature.
#define ZOK_TEST_RECORD(name) e.name = recorderFor<__COUNTER__>(&LoggerLib::name, #name);
    ZOK_LOG_EVENT_ENTRIES(ZOK_TEST_RECORD)
#undef ZOK_TEST_RECORD
    std::lock_guard lock(loggedEventsMutex());
    loggedEvents().clear();
}

RecordedLog::~RecordedLog()
{
    Log::EventEntries& e = Log::eventEntries();
#define ZOK_TEST_EMPTY(name) e.name = nullptr;
    ZOK_LOG_EVENT_ENTRIES(ZOK_TEST_EMPTY)
#undef ZOK_TEST_EMPTY
    std::lock_guard lock(loggedEventsMutex());
    loggedEvents().clear();
}

std::vector<std::string> RecordedLog::Take()
{
    std::vector<std::string> texts = Texts();
    std::lock_guard lock(loggedEventsMutex());
    // Texts has released the mutex by now, so events may have been added. Erasing just the count
    // that was copied keeps them: with 3 copied and 2 new, the 2 stay for the next Take.
    loggedEvents().erase(loggedEvents().begin(), loggedEvents().begin() + static_cast<long>(texts.size()));
    return texts;
}

std::vector<std::string> RecordedLog::Texts() const
{
    std::lock_guard lock(loggedEventsMutex());
    std::vector<std::string> texts;
    for (LoggedEvent const& event : loggedEvents())
        texts.push_back(event.Text());
    return texts;
}

} // namespace ZOK::test
