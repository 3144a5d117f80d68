#include "ZOKLogWriter.h"

#include "ZOKBinaryReader.h"
#include "ZOKClock.h"
#include "ZOKLogText.h"
#include "ZOKTracepoints.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZOK {

namespace {

using LineBuffer = logtext::TextBuffer;

// The line's fixed texts, around the values and the header texts kept for them.
constexpr std::string_view kTimestamp = "timestamp = ";
constexpr std::string_view kCpuId = ", cpu_id = ";
constexpr std::string_view kFields = " }, event.fields = { ";
constexpr std::string_view kLineEnd = " }\n";
// "YYYY-MM-DD HH:MM:SS." and nine digits: nanoseconds in 64 bits end in 2554, so the year
// has four digits.
constexpr std::size_t kTimeSize = 29;
// The longest signed 32-bit decimal, "-2147483648".
constexpr std::size_t kIntSize = 11;
constexpr std::size_t kFixedSize =
    kTimestamp.size() + kTimeSize + kCpuId.size() + kFields.size() + kLineEnd.size() + 3 * kIntSize;

// Bytes appended at a place known to have room for them.
struct RawOut {
    char* at;
    void append(char const* begin, char const* end)
    {
        std::memcpy(at, begin, static_cast<std::size_t>(end - begin));
        at += end - begin;
    }
    void push_back(char c) { *at++ = c; }
};

// The texts kept for the last record against this one's: sizes first, then one memcmp
// unless the text is the kept one itself.
bool same(std::string const& kept, std::string_view text)
{
    return kept.size() == text.size() &&
           (text.data() == kept.data() || text.empty() || std::memcmp(kept.data(), text.data(), text.size()) == 0);
}

// Past the next bytes when they are the kept ones; else the reader stays where it was.
bool skipKept(BinaryReader& reader, std::string const& kept)
{
    if (kept.empty() || reader.GetSize() - reader.Tell() < kept.size())
        return false;
    uint64_t const at = reader.Tell();
    char const* bytes = nullptr;
    if (reader.ReadBuffer(kept.size(), bytes) == S_OK && std::memcmp(bytes, kept.data(), kept.size()) == 0)
        return true;
    reader.Seek(at);
    return false;
}

// The bytes read since start, kept; the reader stays where it is.
void keepSince(BinaryReader& reader, uint64_t start, std::string& kept)
{
    uint64_t const end = reader.Tell();
    char const* bytes = nullptr;
    if (end <= start || reader.Seek(start) != S_OK || reader.ReadBuffer(end - start, bytes) != S_OK) {
        kept.clear();
        return;
    }
    kept.assign(bytes, end - start);
}

template <class Out>
void put(Out& out, std::string_view text)
{
    out.append(text.data(), text.data() + text.size());
}

void putInt(LineBuffer& out, int value)
{
    logtext::appendInt(out, value);
}

// Straight into the room: no copy from a number's own buffer.
void putInt(RawOut& out, int value)
{
    out.at = fmt::format_to(out.at, FMT_COMPILE("{}"), value);
}

template <class Out>
void appendTime(Out& out, uint64_t nanoseconds, int digits, LogSecondText& cached)
{
    int64_t const second = static_cast<int64_t>(nanoseconds / 1000000000u);
    if (second != cached.second) {
        // Worked out from the count, which leaves leap seconds out, not by gmtime: under a
        // TZ whose zone files count them, that would move every line by their number.
        using namespace std::chrono;
        sys_seconds const at{seconds{second}};
        sys_days const day = floor<days>(at);
        year_month_day const date{day};
        hh_mm_ss const time{at - day};
        auto const end = fmt::format_to_n(cached.text, sizeof cached.text, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.",
                                          static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                          static_cast<unsigned>(date.day()), time.hours().count(),
                                          time.minutes().count(), time.seconds().count());
        cached.size = std::min(end.size, sizeof cached.text);
        cached.second = second;
    }
    out.append(cached.text, cached.text + cached.size);
    uint32_t fraction = static_cast<uint32_t>(nanoseconds % 1000000000u);
    if (digits == 6)
        fraction /= 1000;
    char figures[9];
    for (int i = digits - 1; i >= 0; --i, fraction /= 10)
        figures[i] = static_cast<char>('0' + fraction % 10);
    out.append(figures, figures + digits);
}

// For the lines of any thread (the error lines, the tests).
template <class Out>
void appendTime(Out& out, uint64_t nanoseconds, int digits)
{
    thread_local LogSecondText cached;
    appendTime(out, nanoseconds, digits, cached);
}

// The whole line; names and process are the header texts kept for its values.
template <class Out>
void appendLine(Out& out, uint64_t time, LogSecondText& cached, std::string const& names, int packetSeqNum, int cpuId,
                std::string const& process, int vtid, std::string_view text)
{
    put(out, kTimestamp);
    appendTime(out, time, 9, cached);
    put(out, names);
    putInt(out, packetSeqNum);
    put(out, kCpuId);
    putInt(out, cpuId);
    put(out, process);
    putInt(out, vtid);
    put(out, kFields);
    put(out, text);
    put(out, kLineEnd);
}

int openLogFile(std::string const& path)
{
    std::filesystem::path const file(path);
    std::filesystem::path const folder = privateLogFolder(file.has_parent_path() ? file.parent_path() : ".");
    if (folder.empty())
        return -1;
    std::string const opened = (folder / file.filename()).string();
    int fd;
    do
        fd = ::open(opened.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

std::filesystem::path privateLogFolder(std::filesystem::path const& folder, bool shared)
{
    struct stat st {};
    if (!shared && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) == 0))
        return folder;
    std::filesystem::path const own = folder / ("zoklog-" + std::to_string(::getuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return {};
    return own;
}

std::string formatLogTime(uint64_t nanoseconds)
{
    LineBuffer out;
    appendTime(out, nanoseconds, 9);
    return fmt::to_string(out);
}

LogWriter::LogWriter(LogLevel level, int bufferSize, LogEvents const& events)
    : level_(static_cast<int>(level)), bufferSize_(bufferSize < 0 ? 0 : bufferSize)
{
    for (auto const& [path, names] : events) {
        if (names.empty())
            continue;
        int index = -1;
        int const fd = openLogFile(path);
        if (fd < 0) {
            LogToCerr("ERROR", fmt::format("Failed to open file \"{}\" for writing!", path));
        } else {
            FileBuffer file;
            file.fd = fd;
            file.buffer.reset(new char[static_cast<std::size_t>(bufferSize_) + 1]());
            files_.push_back(std::move(file));
            index = static_cast<int>(files_.size()) - 1;
        }
        for (std::string const& name : names)
            providers_[name] = index;
    }
}

LogWriter::~LogWriter()
{
    FlushAll();
    for (FileBuffer& file : files_)
        ::close(file.fd);
}

void LogWriter::WriteOut(FileBuffer& file, char const* data, std::size_t n)
{
    // Errors of the file are not looked at; a short write goes on with the rest.
    while (n) {
        ssize_t const done = ::write(file.fd, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

void LogWriter::Flush(int index)
{
    if (index < 0 || index >= FileCount())
        return;
    FileBuffer& file = files_[static_cast<std::size_t>(index)];
    if (!file.used)
        return;
    WriteOut(file, file.buffer.get(), static_cast<std::size_t>(file.used));
    file.used = 0;
}

void LogWriter::FlushAll()
{
    for (int i = 0; i < FileCount(); ++i)
        Flush(i);
}

void LogWriter::ReportUnknownProvider(std::string const& provider)
{
    if (reported_.size() >= kMaxReportedProviders || !reported_.insert(provider).second)
        return;
    LineBuffer name;
    logtext::appendControlsEscaped(name, provider);
    LogToCerr("WARNING", fmt::format("Unknown provider \"{}\", can not log event!", fmt::to_string(name)));
}

Result LogWriter::Treat(Binary const& record)
{
    if (record.GetSize() == 0)
        return S_OK;
    // The texts are read in place: the record outlives the line. Header bytes equal to the
    // last record's give what those gave: every length stands before its text, so equal
    // bytes read as equal fields.
    BinaryReader reader(record);
    uint64_t time = 0;
    if (reader.ReadUint64(time) != S_OK)
        return E_FAIL;
    if (!skipKept(reader, names_.bytes)) {
        Result const rc = ReadNames(reader);
        if (rc != S_OK)
            return rc == S_FALSE ? S_OK : E_FAIL;
    }
    int32_t seq = 0, cpu = 0, vtid = 0;
    if (reader.ReadInt32(seq) != S_OK || reader.ReadInt32(cpu) != S_OK)
        return E_FAIL;
    if (!skipKept(reader, process_.bytes) && !ReadProcess(reader))
        return E_FAIL;
    if (reader.ReadInt32(vtid) != S_OK)
        return E_FAIL;
    // The payload's text as the key's reader makes it, on the stack; the line goes through
    // Log, which a subclass may override, with the kept texts (Log then finds them kept).
    logtext::TextBuffer text;
    if (!Tracepoints::appendFields(reader, names_.tracepoint->fields, text) || text.size() == 0)
        return E_FAIL;
    Log(names_.file, time, names_.hostname, names_.level, names_.provider, names_.event, seq, cpu, process_.procname,
        process_.vpid, vtid, std::string_view(text.data(), text.size()));
    return S_OK;
}

Result LogWriter::ReadNames(BinaryReader& reader)
{
    uint64_t const start = reader.Tell();
    int32_t level = 0;
    StringView hostname, provider, event;
    if (reader.ReadStringView(hostname) != S_OK || reader.ReadInt32(level) != S_OK)
        return E_FAIL;
    if (level > level_)
        return S_FALSE;
    if (reader.ReadStringView(provider) != S_OK)
        return E_FAIL;
    std::string_view const providerText = provider.ToStd();
    if (!fileOf_.provider || !same(*fileOf_.provider, providerText)) {
        auto const found = providers_.find(providerText);
        if (found == providers_.end()) {
            ReportUnknownProvider(std::string(providerText));
            return E_FAIL;
        }
        fileOf_ = {&found->first, found->second};
    }
    if (fileOf_.file < 0 || reader.ReadStringView(event) != S_OK)
        return E_FAIL;
    Tracepoints::Tracepoint const* const tracepoint = Tracepoints::FindTracepoint(provider, event);
    if (!tracepoint)
        return E_FAIL;
    NamesText(hostname.ToStd(), level, providerText, event.ToStd());
    keepSince(reader, start, names_.bytes);
    names_.file = fileOf_.file;
    names_.tracepoint = tracepoint;
    return S_OK;
}

bool LogWriter::ReadProcess(BinaryReader& reader)
{
    uint64_t const start = reader.Tell();
    StringView procname;
    int32_t vpid = 0;
    if (reader.ReadStringView(procname) != S_OK || reader.ReadInt32(vpid) != S_OK)
        return false;
    ProcessText(procname.ToStd(), vpid);
    keepSince(reader, start, process_.bytes);
    return true;
}

void LogWriter::Log(int index, uint64_t time, std::string_view hostname, int level, std::string_view provider,
                    std::string_view event, int packetSeqNum, int cpuId, std::string_view procname, int vpid,
                    int vtid, std::string_view text)
{
    if (index < 0 || index >= FileCount())
        return;
    std::string const& names = NamesText(hostname, level, provider, event);
    std::string const& process = ProcessText(procname, vpid);
    FileBuffer& file = files_[static_cast<std::size_t>(index)];
    // A line that cannot reach the buffer's end whatever its numbers is made in place:
    // the buffer would not have been written out for it.
    std::size_t const most = kFixedSize + names.size() + process.size() + text.size();
    std::size_t const used = static_cast<std::size_t>(file.used);
    if (most < static_cast<std::size_t>(bufferSize_) - used) {
        RawOut out{file.buffer.get() + used};
        appendLine(out, time, second_, names, packetSeqNum, cpuId, process, vtid, text);
        file.used = static_cast<int>(out.at - file.buffer.get());
        return;
    }
    LineBuffer line;
    appendLine(line, time, second_, names, packetSeqNum, cpuId, process, vtid, text);
    Put(index, line);
}

std::string const& LogWriter::NamesText(std::string_view hostname, int level, std::string_view provider,
                                        std::string_view event)
{
    NameTexts const& kept = names_;
    if (kept.made && kept.level == level && same(kept.event, event) && same(kept.provider, provider) &&
        same(kept.hostname, hostname))
        return kept.text;
    return MakeNamesText(hostname, level, provider, event);
}

// Header texts keep to one line by escaping their control bytes.
std::string const& LogWriter::MakeNamesText(std::string_view hostname, int level, std::string_view provider,
                                            std::string_view event)
{
    NameTexts& kept = names_;
    LineBuffer text;
    logtext::appendText(text, ", trace:hostname = ");
    logtext::appendControlsEscaped(text, hostname);
    logtext::appendText(text, ", trace:domain = zokloggernode, loglevel = ");
    logtext::appendText(text, logLevelName(level).ToStd());
    logtext::appendText(text, ", name = ");
    logtext::appendControlsEscaped(text, provider);
    text.push_back(':');
    logtext::appendControlsEscaped(text, event);
    logtext::appendText(text, ", stream.packet.context = { packet_seq_num = ");
    kept.text.assign(text.data(), text.size());
    kept.hostname.assign(hostname);
    kept.provider.assign(provider);
    kept.event.assign(event);
    kept.level = level;
    kept.made = true;
    kept.bytes.clear();
    return kept.text;
}

std::string const& LogWriter::ProcessText(std::string_view procname, int vpid)
{
    ProcessTexts const& kept = process_;
    if (kept.made && kept.vpid == vpid && same(kept.procname, procname))
        return kept.text;
    return MakeProcessText(procname, vpid);
}

std::string const& LogWriter::MakeProcessText(std::string_view procname, int vpid)
{
    ProcessTexts& kept = process_;
    LineBuffer text;
    logtext::appendText(text, " }, stream.event.context = { procname = ");
    logtext::appendControlsEscaped(text, procname);
    logtext::appendText(text, ", vpid = ");
    logtext::appendInt(text, vpid);
    logtext::appendText(text, ", vtid = ");
    kept.text.assign(text.data(), text.size());
    kept.procname.assign(procname);
    kept.vpid = vpid;
    kept.made = true;
    kept.bytes.clear();
    return kept.text;
}

void LogWriter::Put(int index, logtext::TextBuffer const& line)
{
    if (index < 0 || index >= FileCount())
        return;
    FileBuffer& file = files_[static_cast<std::size_t>(index)];
    std::size_t const length = line.size();
    std::size_t const room = static_cast<std::size_t>(bufferSize_);
    if (length > room) {
        Flush(index);
        WriteOut(file, line.data(), length);
        return;
    }
    // A buffer never ends exactly full: a line that would fill it empties it first.
    if (static_cast<std::size_t>(file.used) + length >= room)
        Flush(index);
    std::memcpy(file.buffer.get() + file.used, line.data(), length);
    file.used += static_cast<int>(length);
}

void LogWriter::LogToCerr(std::string const& level, std::string const& message)
{
    LineBuffer line;
    line.push_back('[');
    appendTime(line, static_cast<uint64_t>(getCurrentTimeInUs()) * 1000u, 6);
    fmt::format_to(std::back_inserter(line), "] [{}] - {}\n", level, message);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

} // namespace ZOK
