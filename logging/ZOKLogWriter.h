// The receiving end of event records: keeps those at or above its level, turns each into
// one text line and appends it to the buffered log file that serves its provider. The
// logger node hosts one; so does the embedded logger of a process. Not thread-safe: one
// thread (the node's compute thread) treats records, flushes and destroys it.
#pragma once

#include "ZOKBinary.h"
#include "ZOKLogProvider.h"
#include "ZOKLogText.h"
#include "ZOKResult.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ZOK {

class BinaryReader;
namespace Tracepoints {
struct Tracepoint;
} // namespace Tracepoints

// File path to the names of the providers written into it, walked in the map's order.
using LogEvents = std::map<std::string, std::vector<std::string>>;

// The date and time to the second, "YYYY-MM-DD HH:MM:SS.", kept for the second it stands
// for: lines come many to a second, and the calendar is worked out once for them.
struct LogSecondText {
    int64_t second = -1;
    char text[24] = {};
    std::size_t size = 0;
};

// The folder a log file of this user goes in: folder itself, unless others may write there
// (the shared temporary folder, or shared is true): then a folder of this user's inside it,
// "zoklog-" and the user id, made 0700. Empty when that folder is not this user's alone.
std::filesystem::path privateLogFolder(std::filesystem::path const& folder, bool shared = false);

class LogWriter {
public:
    // At most this many unknown providers are remembered (and so reported once each).
    static constexpr std::size_t kMaxReportedProviders = 1000;

    // Opens every file of events that has providers, in append mode: created 0600, never
    // through a symbolic link, in privateLogFolder of its folder. A file that cannot be
    // opened is reported on the standard error stream and loses its providers' records.
    // A negative buffer size counts as 0: every line goes straight to its file.
    LogWriter(LogLevel level, int bufferSize, LogEvents const& events);
    // Writes what is buffered and closes the files.
    virtual ~LogWriter();
    LogWriter(LogWriter const&) = delete;
    LogWriter& operator=(LogWriter const&) = delete;

    // One record, or the flush barrier (the empty record). S_OK for a written line, a record
    // below the level and the barrier; E_FAIL for a record that gives no line (cut short,
    // unknown provider or key, a file that failed to open).
    Result Treat(Binary const& record);

    // Writes the file's buffer to it; an index out of range does nothing.
    void Flush(int file);
    void FlushAll();

    // Writes one line into the file's buffer, or straight to the file when it is longer
    // than the buffer. A subclass may send the line elsewhere.
    virtual void Log(int file, uint64_t time, std::string_view hostname, int level, std::string_view provider,
                     std::string_view event, int packetSeqNum, int cpuId, std::string_view procname, int vpid,
                     int vtid, std::string_view text);

    // "[time] [level] - message" and a line end on the standard error stream.
    static void LogToCerr(std::string const& level, std::string const& message);

    int FileCount() const { return static_cast<int>(files_.size()); }
    int Level() const { return level_; }

private:
    struct FileBuffer {
        int fd = -1;
        std::unique_ptr<char[]> buffer;
        int used = 0;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    };

    // The header texts between the numbers of a line, kept for the values they were made
    // from: the records of a process repeat them, and a copy costs less than the escaping.
    // bytes: the record's header from the host name to the event name that gave them, with
    // the file and tracepoint found for them; empty once the texts were made for other values.
    struct NameTexts {
        bool made = false;
        std::string hostname, provider, event;
        int level = 0;
        // ", trace:hostname = ", ..., ", stream.packet.context = { packet_seq_num = "
        std::string text;
        std::string bytes;
        int file = -1;
        Tracepoints::Tracepoint const* tracepoint = nullptr;
    };
    // bytes: the record's process name and pid that gave the texts, as for NameTexts.
    struct ProcessTexts {
        bool made = false;
        std::string procname;
        int vpid = 0;
        // " }, stream.event.context = { procname = ", ..., ", vtid = "
        std::string text;
        std::string bytes;
    };

    void WriteOut(FileBuffer& file, char const* data, std::size_t n);
    // The host, level, provider and event of a header unlike the last one: S_OK with names_
    // made for them, S_FALSE for a record below the level, E_FAIL for one that gives no line.
    Result ReadNames(BinaryReader& reader);
    // The process name and pid of a header unlike the last one; false when cut short.
    bool ReadProcess(BinaryReader& reader);
    // The kept texts for these values; the Make functions make them anew.
    std::string const& NamesText(std::string_view hostname, int level, std::string_view provider,
                                 std::string_view event);
    std::string const& MakeNamesText(std::string_view hostname, int level, std::string_view provider,
                                     std::string_view event);
    std::string const& ProcessText(std::string_view procname, int vpid);
    std::string const& MakeProcessText(std::string_view procname, int vpid);
    // The line into the file's buffer, or straight to the file when longer than the buffer.
    void Put(int file, logtext::TextBuffer const& line);
    void ReportUnknownProvider(std::string const& provider);

    int level_;
    int bufferSize_;
    std::vector<FileBuffer> files_;
    std::unordered_map<std::string, int, KeyHash, std::equal_to<>> providers_; // -1: its file failed
    std::unordered_set<std::string> reported_;
    // What the last provider read gave: records nearly always repeat it, and a comparison
    // costs less than a lookup.
    struct FileOf {
        std::string const* provider = nullptr; // a key of providers_
        int file = -1;
    } fileOf_;
    LogSecondText second_;
    NameTexts names_;
    ProcessTexts process_;
};

// "YYYY-MM-DD HH:MM:SS." and the fraction in nine digits (UTC) of a time in nanoseconds.
std::string formatLogTime(uint64_t nanoseconds);

} // namespace ZOK
