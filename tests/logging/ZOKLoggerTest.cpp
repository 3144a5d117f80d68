/*
 * Runs the logger's client in child processes and checks what comes out of it. A report function
 * holds the child's side and is tied to a role name by a ChildRole; the test starts that role with
 * its own logging variables and then reads the exit code, the printed key=value lines and the log
 * files. Separate processes are needed because the logger is process-wide state that is set up on
 * the first event and ended at exit. Some children keep records in memory through RecordingHost,
 * others write real files or reach a LoggerNode that the test runs itself. A few tests drive such
 * a node directly, without a child.
 */
#include "ZOKLogger.h"
#include "ZOKLoggerHost.h"
#include "ZOKLoggerLib.h"

#include "ZOKBinaryReader.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKLoggerNode.h"
#include "ZOKLoggerNodeSettings.h"
#include "ZOKNodeImpl.h"
#include "ZOKEventRecord.h"
#include "ZOKNodeId.h"
#include "ZOKSendOptions.h"
#include "ZOKTestNode.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"
#include "ZOKTracepoints.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKTestChild.h"
#include "ZOKTestLoggingEnv.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ZOK;
namespace fs = std::filesystem;

namespace {

using test::Env;


// Standard error goes to the parent with the output.
void errorsToOutput()
{
    // Tests that compare a child's whole output, even with an empty text, rely on this: an
    // unexpected error line then makes them fail.
    dup2(STDOUT_FILENO, STDERR_FILENO);
}

// A host that keeps the records instead of sending them to a logger node.
struct RecordingLink : LoggerLink {
    // Guards records, since Send runs on whichever thread emits the event; a reader of the list
    // takes it too when it walks the records.
    std::mutex mutex;
    std::vector<Binary> records;
    // The link counts as open from the start and the waiting calls return at once, so a record is
    // in the list as soon as Send returns.
    bool Open() const override { return true; }
    void WaitConnected(int) override {}
    void Send(Binary&& record) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        records.push_back(std::move(record));
    }
    void Flush(int) override {}
    void Sync(int) override {}
    void Close(bool) override {}
};
struct RecordingHost : LoggerHost {
    // Not owned: StartEmbedded hands the link itself to the logger. It stays null until the first
    // event starts the logger, so a child must emit before it looks at the records.
    RecordingLink* link = nullptr;
    // A plain function pointer, so a lambda given here cannot capture anything.
    void (*onStart)() = nullptr;
    // With no hypervisor and null from both connect calls, StartEmbedded is the one way to get a
    // link. That is why children using this host are run with ZOKLOG set to EMBEDDED.
    bool HasHypervisor(std::shared_ptr<ContextImpl> const&, LogProvider) override { return false; }
    std::unique_ptr<LoggerLink> ConnectToHypervisor(std::shared_ptr<ContextImpl> const&) override { return nullptr; }
    std::unique_ptr<LoggerLink> ConnectToUrl(std::shared_ptr<ContextImpl> const&, std::string const&) override
    {
        return nullptr;
    }
    std::unique_ptr<LoggerLink> StartEmbedded(std::shared_ptr<ContextImpl> const&, EmbeddedLoggerSettings const&) override
    {
        // Called before the link exists, so an event raised in the callback meets a logger that is
        // still starting.
        if (onStart)
            onStart();
        auto made = std::make_unique<RecordingLink>();
        // The address has to be taken before the return, which gives the ownership away.
        link = made.get();
        return made;
    }
};
RecordingHost* recordingHost()
{
    // Static, because setLoggerHost is given a bare pointer and events may be raised until the
    // process ends.
    static RecordingHost host;
    return &host;
}

std::string hex(char const* data, std::size_t n)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended: as a negative char it
        // would print as ffffff80 and be cut to "ff" by the three-char buffer.
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(data[i]));
        out += two;
    }
    return out;
}

// Emits 257 node creations, one record that fails to write and one warning, then prints the header
// facts that the parent checks. The count of 257 is chosen to pass the point where the sequence
// number wraps.
int reportRecords()
{
    RecordingHost* host = recordingHost();
    setLoggerHost(host);
    for (int i = 0; i < 257; ++i)
        LoggerLib::zokNodeCreation("pool1", i);
    // A record that cannot be written whole is not sent.
    logger::Log(LogLevel::Error, "runmesh_zok", "error_zok", [](BinaryWriter&) { return false; });
    // The false becomes the text "sync" in the payload and -1 shows how a negative number is
    // stored.
    LoggerLib::usrTraceEndWarning_v2("app", "ev", false, "t", -1, "");
    std::lock_guard<std::mutex> guard(host->link->mutex);
    auto const& records = host->link->records;
    std::printf("count=%zu\n", records.size());
    std::string seqs;
    uint64_t maxTimeRest = 0;
    // Fields have no names in the record, so they must be read in the order they were written;
    // text is overwritten by hostname, provider and event, as only time and seq matter here.
    for (Binary const& r : records) {
        BinaryReader reader(r);
        uint64_t time = 0;
        std::string text;
        uint32_t level = 0, seq = 0;
        reader.ReadUint64(time);
        // Keeps the largest rest over all records, so a printed 0 proves that each time ends in
        // three zeros, that is, nanoseconds counted in whole microseconds.
        maxTimeRest = std::max<uint64_t>(maxTimeRest, time % 1000);
        reader.ReadString(text);
        reader.ReadUint32(level);
        reader.ReadString(text);
        reader.ReadString(text);
        reader.ReadUint32(seq);
        seqs += std::to_string(seq) + " ";
    }
    std::printf("seqs=%s\n", seqs.c_str());
    std::printf("timeRest=%llu\n", static_cast<unsigned long long>(maxTimeRest));
    std::printf("first=%s\n", hex(records.front().GetData(), records.front().GetSize()).c_str());
    std::printf("last=%s\n", hex(records.back().GetData(), records.back().GetSize()).c_str());
    // Printed by the child because the parent has another pid and tid and could not work out the
    // expected bytes itself.
    std::printf("host=%s\npid=%u\ntid=%ld\n", getHostname(true).c_str(), getPid(), getTid());
    return 0;
}
// Ties the function to the name that runChild is given; the two strings must stay equal.
test::ChildRole const records("logger-records", reportRecords);

// An event raised while the logger starts is dropped, not waited for.
int reportReentrantStart()
{
    // The callback must be in place before the first event, because that event is what starts the
    // logger and runs it.
    RecordingHost* host = recordingHost();
    host->onStart = [] { LoggerLib::zokError("raised while starting"); };
    setLoggerHost(host);
    LoggerLib::zokError("after");
    // The first zokError starts the logger and is itself kept, while the one raised inside the
    // start is lost, so one record is expected.
    std::printf("count=%zu\n", host->link->records.size());
    return 0;
}
test::ChildRole const reentrant("logger-reentrant-start", reportReentrantStart);

std::vector<fs::path> filesIn(fs::path const& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    // With the error_code form a folder that does not exist gives an empty list instead of an
    // exception.
    for (auto const& entry : fs::directory_iterator(folder, error))
        files.push_back(entry.path());
    return files;
}

// The result of the read is not passed on, so callers judge by the text alone; this lets a test
// poll a file until its content is there.
std::string contentOf(fs::path const& path)
{
    std::string bytes;
    readFileBytes(path.c_str(), bytes);
    return bytes;
}

// Counts line ends, so a last line without its newline does not count as written.
int countLines(std::string const& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Emits, syncs and reports what its own file holds before the process ends.
int reportEmbedded()
{
    errorsToOutput();
    LoggerLib::zokNodeCreation("pool1", 3);
    LoggerLib::usrDebug_v2("app", "ev", "a debug line", "");
    LoggerLib::zokError("bad\nthing");
    // Reading the file below is meaningful only after this call, since lines may still be held in
    // buffers.
    LoggerLib::zokSyncLoggerNode();
    // Follows the logger's own choice of folder: the log home if set, otherwise a folder named
    // after the user id in the temporary one, such as zoklog-1000.
    std::string folder = getEnvAsString("ZOKLOG_HOME");
    if (folder.empty())
        folder = getEnvAsString("TMPDIR") + "/zoklog-" + std::to_string(getuid());
    auto const files = filesIn(folder);
    std::printf("pid=%u\nfiles=%zu\n", getPid(), files.size());
    if (files.size() == 1)
        std::printf("linesAfterSync=%d\n", countLines(contentOf(files[0])));
    // Raised after the sync and followed by no flush, so this line reaches the file only if the
    // logger's end at exit writes it.
    LoggerLib::zokHypervisorFreeze_v1("at exit");
    // A normal exit, so that the logger's own end runs.
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const embedded("logger-embedded", reportEmbedded);

// Frees the logger between two events and starts it again with a null context. The event in
// between must be lost, even though a flush is asked for.
int reportFreeAndRestart()
{
    LoggerLib::zokError("one");
    LoggerLib::zokFreeLoggerNodeContext();
    LoggerLib::zokError("dropped");
    LoggerLib::zokFlushLoggerNode();
    // A null context brings the logger back into use, and the next event starts an embedded logger
    // again.
    LoggerLib::zokSetLoggerNodeContext(nullptr);
    LoggerLib::zokError("two");
    // Not a real context: the pointer is just an address that must not be dereferenced, and the
    // empty deleter keeps the shared_ptr from freeing a local variable.
    std::shared_ptr<ContextImpl> untouched(reinterpret_cast<ContextImpl*>(&untouched), [](ContextImpl*) {});
    // std::move is only a cast, so the pointer stays non-null if the callee leaves it alone. That
    // is what should happen here, because a logger is already running.
    LoggerLib::zokSetLoggerNodeContext(std::move(untouched));
    std::printf("untouched=%d\n", untouched != nullptr);
    LoggerLib::zokSyncLoggerNode();
    return 0;
}
test::ChildRole const freeAndRestart("logger-free-and-restart", reportFreeAndRestart);

int reportWaitForContext()
{
    // Must come before the first event, which would otherwise start the embedded logger from the
    // environment.
    LoggerLib::zokLoggerNodeWaitForContext();
    LoggerLib::zokError("dropped");
    // A count of 0 shows that the event was dropped before any logger was started, not merely
    // filtered by a running one.
    std::printf("filesBefore=%zu\n", filesIn(getEnvAsString("ZOKLOG_HOME")).size());
    LoggerLib::zokSetLoggerNodeContext(nullptr);
    LoggerLib::zokError("kept");
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const waitForContext("logger-wait-for-context", reportWaitForContext);

// Four threads race for the first event, which starts the logger, and then emit 200 records each.
// No sync follows, so the exit has to bring all of them to the file.
int reportThreads()
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread has its own range of indexes, 0 to 199, 1000 to 1199 and so on, which
            // lets the parent tell their records apart.
            for (int i = 0; i < 200; ++i)
                LoggerLib::zokNodeCreation("pool", t * 1000 + i);
        });
    for (auto& t : threads)
        t.join();
    std::exit(0);
}
test::ChildRole const threads("logger-threads", reportThreads);

// Used with a URL and with a hypervisor that cannot be reached. The final line proves that neither
// the event nor the flush hangs or ends the program.
int reportNoClient()
{
    errorsToOutput();
    LoggerLib::zokError("nowhere");
    LoggerLib::zokFlushLoggerNode();
    std::printf("done=1\n");
    return 0;
}
test::ChildRole const noClient("logger-no-client", reportNoClient);


// The part of the file name before the pid: program name, date and time. The tests append the
// child's pid and the extension.
std::string const kEmbeddedName = R"(ZOKLoggerTest_\d{4}\.\d{2}\.\d{2}-\d{2}\.\d{2}\.\d{2}_)";

} // namespace

TEST(Logger, RecordHeaderBytes)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-records", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    // The 257 creations and the warning make 258; the record that failed to write is not among
    // them.
    EXPECT_EQ(values["count"], "258");
    // The number is kept in one byte: 255 is followed by 0 for the 256th record and 1 for the
    // 257th.
    std::string expectedSeqs;
    // The record that could not be written whole took number 2 and was not sent.
    for (int i = 1; i <= 257; ++i)
        expectedSeqs += std::to_string(i % 256) + " ";
    expectedSeqs += "3 ";
    EXPECT_EQ(values["seqs"], expectedSeqs);
    EXPECT_EQ(values["timeRest"], "0");

    // The first record from the layout: time, hostname, level, provider, event, seq, cpu,
    // procname, pid, tid, then the payload.
    auto u32 = [](uint32_t v) { return hex(reinterpret_cast<char const*>(&v), 4); };
    // A text is a four-byte length and then its characters, with no end mark: on a little-endian
    // machine "t" becomes 0100000074.
    auto text = [&](std::string const& s) { return u32(static_cast<uint32_t>(s.size())) + hex(s.data(), s.size()); };
    uint32_t const tid = static_cast<uint32_t>(std::stol(values["tid"]));
    uint32_t const pid = static_cast<uint32_t>(std::stoul(values["pid"]));
    std::string const first = values["first"];
    // The first 16 hex digits are the eight bytes of the time, which differs from run to run and
    // is cut off below.
    ASSERT_GT(first.size(), 16u);
    // The thread id appears twice on purpose, since the cpu field also carries it.
    std::string const afterTime = text(values["host"]) + u32(6) + text("runmesh_zok") + text("node_creation") +
                                  u32(1) + u32(tid) + text("ZOKLoggerTest") + u32(pid) + u32(tid) + text("pool1") +
                                  u32(0);
    EXPECT_EQ(first.substr(16), afterTime);
    // The warning twin with its bool written as a text.
    std::string const last = values["last"];
    // Level 4 is the warning, and the sequence is 3 because the failed record used up 2. The -1
    // appears as 0xFFFFFFFF and the empty tags as a bare length of zero.
    std::string const lastExpected = text(values["host"]) + u32(4) + text("runmesh_users") + text("trace_endW_v2") +
                                     u32(3) + u32(tid) + text("ZOKLoggerTest") + u32(pid) + u32(tid) +
                                     text("app") + text("ev") + text("sync") + text("t") + u32(0xFFFFFFFFu) + text("");
    EXPECT_EQ(last.substr(16), lastExpected);
}

TEST(Logger, AnEventRaisedWhileTheLoggerStartsIsDropped)
{
    test::TempFolder home;
    test::ChildResult const child = test::runChild(
        "logger-reentrant-start", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}), 20000);
    // A start that waited for its own event would never finish, so a hang shows here as a timeout
    // instead of blocking the whole run.
    ASSERT_FALSE(child.timedOut);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.Values()["count"], "1");
}

TEST(Logger, EmbeddedLoggerWritesItsFileInTheLogHome)
{
    struct Case {
        char const* label;
        char const* level;
        int lines; // after the sync
        bool infoKept;
    };
    // The child emits info, debug and error events: no level set means info and drops the debug
    // line, debug keeps all three, and ERROR leaves one. The flag tells whether the info line
    // raised at exit is kept as well.
    Case const cases[] = {
        {"level info", nullptr, 2, true}, {"level debug", "debug", 3, true}, {"level error", "ERROR", 1, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, as the checks below expect exactly one file in it.
        test::TempFolder home;
        Env set = {{"ZOKLOG", "embedded"}, {"ZOKLOG_HOME", home.Path()}};
        if (c.level)
            set.emplace_back("ZOKLOG_LEVEL", c.level);
        test::ChildResult const child = test::runChild("logger-embedded", test::loggingEnv(set));
        ASSERT_EQ(child.exitCode, 0) << child.output;
        auto values = child.Values();
        EXPECT_EQ(values["files"], "1");
        EXPECT_EQ(values["linesAfterSync"], std::to_string(c.lines));
        auto const files = filesIn(home.Path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex(kEmbeddedName + values["pid"] + R"(\.log)")))
            << files[0];
        struct stat st {};
        ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
        // Readable and writable by its owner alone, whatever the umask would have allowed.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The exit wrote the last line.
        std::string const content = contentOf(files[0]);
        // The exit adds its info line to what the sync had written: 3 at info, 4 at debug, and
        // still 1 at error.
        EXPECT_EQ(countLines(content), c.lines + (c.infoKept ? 1 : 0));
        std::regex const line(R"(timestamp = \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}000, trace:hostname = [^,]+, )"
                              R"(trace:domain = zokloggernode, loglevel = TRACE_INFO \(6\), )"
                              R"(name = runmesh_zok:node_creation, stream\.packet\.context = \{ packet_seq_num = 1, )"
                              R"(cpu_id = \d+ \}, stream\.event\.context = \{ procname = ZOKLoggerTest, vpid = )" +
                              values["pid"] +
                              R"(, vtid = \d+ \}, event\.fields = \{ message = "pool1", index = 3, version = 1 \})");
        std::string const firstLine = content.substr(0, content.find('\n'));
        // At the error level the node creation is filtered out and the first line is another
        // event, which this pattern does not describe.
        if (c.lines > 1) {
            EXPECT_TRUE(std::regex_match(firstLine, line)) << firstLine;
        }
        // The newline inside the message must be written as an escape, or one record would spread
        // over two lines.
        EXPECT_NE(content.find("event.fields = { message = \"bad\\nthing\", version = 1 }\n"), std::string::npos);
        EXPECT_EQ(content.find("a debug line") != std::string::npos, c.lines == 3);
        EXPECT_EQ(content.find("message = \"at exit\"") != std::string::npos, c.infoKept);
    }
}

// The temporary folder, or a log home open to everyone: the file goes in a folder of its user.
TEST(Logger, EmbeddedLoggerInTheTemporaryFolderUsesAFolderOfItsUser)
{
    // Both ways of ending up in a folder shared with other users must lead to the same private
    // subfolder.
    for (char const* variable : {"TMPDIR", "ZOKLOG_HOME"}) {
        SCOPED_TRACE(variable);
        test::TempFolder tmp;
        // The mode of the usual shared temporary folder: open to everyone, with the sticky bit.
        // The logger decides by these permissions, so a private log home gets the file directly.
        ASSERT_EQ(::chmod(tmp.Path().c_str(), 01777), 0);
        test::ChildResult const child =
            test::runChild("logger-embedded", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {variable, tmp.Path()}}));
        ASSERT_EQ(child.exitCode, 0) << child.output;
        fs::path const folder = fs::path(tmp.Path()) / ("zoklog-" + std::to_string(getuid()));
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link to a folder would not pass as a
        // folder.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(filesIn(tmp.Path()), std::vector<fs::path>{folder}) << "nothing beside the folder";
        auto const files = filesIn(folder);
        ASSERT_EQ(files.size(), 1u);
        // No level is set, so two lines come from the sync and the third from the exit.
        EXPECT_EQ(countLines(contentOf(files[0])), 3);
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex(kEmbeddedName + child.Values()["pid"] + R"(\.log)")));
    }
}

TEST(Logger, ATemporaryFolderThatIsNotTheUsersOwnIsRefused)
{
    test::TempFolder tmp;
    test::TempFolder elsewhere;
    fs::path const folder = fs::path(tmp.Path()) / ("zoklog-" + std::to_string(getuid()));
    // The expected folder name is taken by a link to another folder. The target belongs to the
    // same user, yet the link alone must be enough to refuse it.
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), folder.c_str()), 0);
    test::ChildResult const child =
        test::runChild("logger-embedded", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"TMPDIR", tmp.Path()}}));
    // A logger that fails to start must not make the program fail: the child still ends normally
    // and just reports the error.
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("ERROR: Failed to start the embedded logger node!\n"), std::string::npos)
        << child.output;
    EXPECT_TRUE(filesIn(elsewhere.Path()).empty());

    // A folder open to others is refused as well.
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // Needed after mkdir because the umask takes bits away from the mode given there.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    test::ChildResult const open =
        test::runChild("logger-embedded", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"TMPDIR", tmp.Path()}}));
    EXPECT_NE(open.output.find("ERROR: Failed to start the embedded logger node!\n"), std::string::npos);
    EXPECT_TRUE(filesIn(folder).empty());
}

TEST(Logger, FreedLoggerDropsEventsUntilAContextComes)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-free-and-restart", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    // Shows that giving a context to a logger already in use did not take the caller's pointer.
    EXPECT_EQ(child.Values()["untouched"], "1");
    std::string all;
    // The restart may or may not reuse the first file, so the contents of all files are joined
    // before the lines are counted.
    for (auto const& file : filesIn(home.Path()))
        all += contentOf(file);
    EXPECT_NE(all.find("\"one\""), std::string::npos);
    EXPECT_NE(all.find("\"two\""), std::string::npos);
    EXPECT_EQ(all.find("dropped"), std::string::npos);
    EXPECT_EQ(countLines(all), 2);
}

TEST(Logger, WaitingForAContextDropsEvents)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-wait-for-context", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    // The folder is empty while the logger waits, and the one file found later comes from the
    // event after the context was given.
    EXPECT_EQ(child.Values()["filesBefore"], "0");
    auto const files = filesIn(home.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string const content = contentOf(files[0]);
    EXPECT_EQ(countLines(content), 1);
    EXPECT_NE(content.find("\"kept\""), std::string::npos);
}

TEST(Logger, EventsOfManyThreadsAllArrive)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-threads", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto const files = filesIn(home.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string const content = contentOf(files[0]);
    // Four threads with 200 events each; a lost or a doubled record changes the sum.
    EXPECT_EQ(countLines(content), 800);
    // Looks for each thread's last index: 199, 1199, 2199 and 3199. The text before the number and
    // the comma after it keep 199 from matching inside 1199.
    for (int t = 0; t < 4; ++t)
        EXPECT_NE(content.find("index = " + std::to_string(t * 1000 + 199) + ","), std::string::npos);
}

TEST(Logger, AUrlThatCannotBeReachedAtAllDropsEventsQuietly)
{
    // The direct connection fails at once: closed, nothing written anywhere.
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-no-client", test::loggingEnv({{"ZOKLOG", "URL"}, {"ZOKLOG_URL", "tcp://127.0.0.1:1"}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    // The whole output is compared, so an error line about the connection would fail the test.
    EXPECT_EQ(child.output, "done=1\n");
}

TEST(Logger, EmbeddedFileName)
{
    std::tm t{};
    // A tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024; the single
    // digits check the padding with zeros.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 1;
    EXPECT_EQ(logger::embeddedLogFileName("server", t, 4242), "server_2024.03.05-09.07.01_4242.log");
    // The extension of the program name is dropped, so server.bin gives the same start as server.
    EXPECT_EQ(logger::embeddedLogFileName("server.bin", t, 1), "server_2024.03.05-09.07.01_1.log");
    EXPECT_EQ(logger::embeddedLogFileName("UNKNOWN_PROCNAME", t, 7), "UNKNOWN_PROCNAME_2024.03.05-09.07.01_7.log");
    // A log home that does not exist is returned unchanged, without a user folder added.
    EXPECT_EQ(logger::embeddedLogFolder("/some/home"), fs::path("/some/home"));
}

namespace {

int reportUrlClient()
{
    errorsToOutput();
    // Emitted right away, while the connection may still be in progress; the flush before the exit
    // has to carry both events over.
    LoggerLib::zokNodeCreation("over a socket", 5);
    // The newline in the message and the quotes in the tags check that both fields are escaped
    // when the line is written.
    LoggerLib::usrInfo_v2("app", "ev", "line\none", "{\"k\":1}");
    LoggerLib::zokFlushLoggerNode();
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const urlClient("logger-url-client", reportUrlClient);

// Nothing listens at the URL: the events are taken, then dropped once the check runs.
int reportUnreachable()
{
    errorsToOutput();
    LoggerLib::zokError("never arrives");
    std::printf("accepted=1\n");
    std::fflush(stdout);
    // One second more than the ten that the connection is given, so the next event comes after the
    // failure was noticed.
    ZOK::sleep(11000);
    LoggerLib::zokError("dropped");
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const unreachable("logger-unreachable", reportUnreachable);

} // namespace

// Runs a real logger node in this process and a client in a child, then reads the file that the
// node wrote. It covers the way of a record over a socket, from emitter to text line.
TEST(Logger, UrlModeReachesALoggerNodeInAnotherProcess)
{
    test::TempFolder folder;
    std::string const path = folder / "remote.log";
    NoHypervisorContextImpl context;
    LoggerNodeSettings settings;
    settings.socket = true;
    // Port 0 lets the system pick a free one, so the real address has to be asked from the node
    // afterwards.
    settings.socketRange = "0";
    settings.onlyLocal = true;
    settings.level = kLogLevelInfo;
    settings.flushFrequency = 5.0;
    settings.bufferSize = 16000;
    // Maps a file to the providers written to it. The child uses one event of each provider, so
    // both must be listed.
    settings.events = {{path, {"runmesh_zok", "runmesh_users"}}};
    auto* node = new LoggerNode(settings);
    ASSERT_EQ(S_OK, node->GetImpl()->ExecuteAsync(context, node->GetImpl(), nullptr));
    // Index 2 is the socket connection, and the URL is known only once the node is running.
    std::string const url = node->GetImpl()->GetUrl(2);
    ASSERT_FALSE(url.empty());

    test::ChildResult const child = test::runChild("logger-url-client", test::loggingEnv({{"ZOKLOG", "URL"}, {"ZOKLOG_URL", url}}));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "") << "connected, so no error line";
    // The order matters: stop the node, wait until it has ended, delete it, and read the file only
    // then, because the last buffer is written by the destructor.
    node->Stop();
    node->GetImpl()->Join();
    delete node; // writes what is buffered
    std::string const content = contentOf(path);
    EXPECT_EQ(countLines(content), 2) << content;
    EXPECT_NE(content.find("name = runmesh_zok:node_creation, stream.packet.context = { packet_seq_num = 1,"),
              std::string::npos)
        << content;
    EXPECT_NE(content.find("event.fields = { message = \"over a socket\", index = 5, version = 1 }\n"),
              std::string::npos);
    // The C++ literal escapes once more: the file holds a backslash and n in the message, and a
    // backslash before each quote in the tags.
    EXPECT_NE(content.find("event.fields = { provider = \"app\", eventname = \"ev\", version = 2, message = "
                           "\"line\\none\", tags = \"{\\\"k\\\":1}\" }\n"),
              std::string::npos)
        << content;
}

TEST(Logger, AnUnreachableUrlIsReportedAfterTenSeconds)
{
    test::RefusingPort refusing; // held: no other test's listener takes it meanwhile
    std::string const url = "127.0.0.1:" + std::to_string(refusing.Port());
    // The limit has to leave room for the eleven seconds that the child sleeps.
    test::ChildResult const child =
        test::runChild("logger-unreachable", test::loggingEnv({{"ZOKLOG", "URL"}, {"ZOKLOG_URL", url}}), 60000);
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.Values()["accepted"], "1");
    EXPECT_NE(child.output.find("ERROR: Failed to connect to logger at '" + url + "'\n"), std::string::npos)
        << child.output;
}

// Asked for, the hypervisor's logger is the one used: when none can be reached (nothing on
// the port, or no port at all) the program says so and writes no file of its own.
TEST(Logger, AHypervisorThatIsNotThereIsReported)
{
    test::RefusingPort refusing; // held: no other test's listener takes it meanwhile
    // The second entry has no value, which leaves the port variable unset for the child.
    std::optional<std::string> const ports[] = {std::to_string(refusing.Port()), std::nullopt};
    for (std::optional<std::string> const& port : ports) {
        SCOPED_TRACE(port.value_or("unset"));
        test::TempFolder home;
        test::ChildResult const child = test::runChild(
            "logger-no-client",
            test::loggingEnv({{"ZOKLOG", "HYPERVISOR"}, {"ZOK_HYPERVISOR_PORT", port}, {"ZOKLOG_HOME", home.Path()}}),
            60000);
        ASSERT_EQ(child.exitCode, 0) << child.output;
        // One message, then the child's own last line: the failure is told once and the program
        // goes on.
        EXPECT_EQ(child.output, "Failed to start logger node in hypervisor mode!\ndone=1\n");
        EXPECT_TRUE(filesIn(home.Path()).empty());
    }
}

// Sends one record to a running node and waits for it in the file, with no flush request and no
// stop. Only the timer, set to 0.2 seconds, can have written it by then.
TEST(Logger, TheFlushStepWritesTheBuffersWhileTheNodeRuns)
{
    test::TempFolder folder;
    std::string const path = folder / "timer.log";
    NoHypervisorContextImpl context;
    NodeSettings inProcess;
    inProcess.SetConnectionType(ConnectionType::InProcess);
    auto* node = new LoggerNode(inProcess, LogLevel::Info, 0.2, 16000, {{path, {"runmesh_zok"}}});
    ASSERT_EQ(S_OK, node->GetImpl()->ExecuteAsync(context, node->GetImpl(), nullptr));
    test::RecordingNode sender("sender");
    ASSERT_EQ(S_OK, sender.Launch(context));
    NodeId id;
    ASSERT_EQ(S_OK, sender.GetImpl()->ConnectNode(node->GetImpl()->GetUrl(0), id));

    // Builds the record by hand in the layout that the node reads: first the header, then the
    // payload written by the event's own function.
    BinaryWriter w(256);
    writeEventHeader(w, currentEventSource(), stampNow(1), 6, "runmesh_zok", "error_zok");
    Tracepoints::RunmeshZok_ErrorZok_WriteBinary(w, "by the timer");
    EXPECT_EQ(S_OK, sender.SendBinary(id, w.CreateBinary(true), SendOptions()));
    // The barrier's end comes once the record before it was treated.
    EXPECT_EQ(S_OK, sender.SendBinaryAndWaitWithTimeout(id, Binary(), 10000));
    // Polls because the timer runs independently of the barrier, which proves that the record was
    // treated but not that it was written out.
    EXPECT_TRUE(test::waitUntil([&] { return countLines(contentOf(path)) == 1; }));
    EXPECT_NE(contentOf(path).find("message = \"by the timer\""), std::string::npos);

    // The sender ends first, while the node it is connected to still exists.
    sender.Finish();
    node->Stop();
    node->GetImpl()->Join();
    delete node;
}

namespace {

// Exits right after one event without asking for a flush, so the logger's own end has to cope with
// a connection that is not finished.
int reportLogAndExit()
{
    errorsToOutput();
    LoggerLib::zokError("while connecting");
    std::printf("logged=1\n");
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const logAndExit("logger-log-and-exit", reportLogAndExit);

} // namespace

TEST(Logger, AProgramThatLogsExitsWithoutWaitingOutItsConnection)
{
    // A peer that takes the connection and never answers it: the client stays connecting.
    test::TestListener silent;
    std::string const url = "127.0.0.1:" + std::to_string(silent.Port());
    // Far below the 10 s that the connection may take, far above the second it is given.
    test::ChildResult const child =
        test::runChild("logger-log-and-exit", test::loggingEnv({{"ZOKLOG", "URL"}, {"ZOKLOG_URL", url}}), 8000);
    // Passing the limit of 8 seconds would mean that the exit waited for the connection's full
    // ten.
    EXPECT_FALSE(child.timedOut);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "logged=1\n");
}

namespace {

// Sends one event to each of three targets in turn: the embedded logger, the node at the URL, and
// none at all after the empty URL. The message says where it should end up.
int reportSwitchToUrl()
{
    errorsToOutput();
    LoggerLib::zokError("embedded");
    // This replaces the embedded logger, whose file must still receive the event emitted before
    // the switch.
    LoggerLib::zokSetLoggerNodeUrl(getEnvAsString("SWITCH_URL").c_str());
    LoggerLib::zokError("remote");
    // Has to finish before the empty URL closes the client, so that the remote event is not lost
    // with it.
    LoggerLib::zokFlushLoggerNode();
    LoggerLib::zokSetLoggerNodeUrl("");
    LoggerLib::zokError("dropped");
    LoggerLib::zokFlushLoggerNode();
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const switchToUrl("logger-switch-to-url", reportSwitchToUrl);

} // namespace

// Holds the remote node for the child and checks both ends: each file must have its own single
// event, and the one sent after closing must be in neither.
TEST(Logger, SetLoggerNodeUrlMovesTheClientAndTheEmptyUrlClosesIt)
{
    test::TempFolder home;
    test::TempFolder remote;
    std::string const path = remote / "remote.log";
    NoHypervisorContextImpl context;
    LoggerNodeSettings settings;
    settings.socket = true;
    settings.socketRange = "0";
    settings.onlyLocal = true;
    settings.level = kLogLevelInfo;
    settings.flushFrequency = 5.0;
    settings.bufferSize = 16000;
    settings.events = {{path, {"runmesh_zok"}}};
    auto* node = new LoggerNode(settings);
    ASSERT_EQ(S_OK, node->GetImpl()->ExecuteAsync(context, node->GetImpl(), nullptr));
    test::ChildResult const child = test::runChild(
        "logger-switch-to-url", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()},
                                            {"SWITCH_URL", node->GetImpl()->GetUrl(2)}}));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "");
    node->Stop();
    node->GetImpl()->Join();
    delete node;
    std::string const remoteText = contentOf(path);
    EXPECT_EQ(countLines(remoteText), 1) << remoteText;
    EXPECT_NE(remoteText.find("message = \"remote\""), std::string::npos);
    auto const files = filesIn(home.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string const local = contentOf(files[0]);
    EXPECT_EQ(countLines(local), 1) << local;
    EXPECT_NE(local.find("message = \"embedded\""), std::string::npos);
}

namespace {

// Every emitter once, with one value per type, through the recording host.
#define ZOK_TP_EARG_VALUE_STR(n) , #n
// Each of these macros yields a comma followed by a sample value, so the results can simply be put
// one after another. For both text kinds the value is the field's own name.
#define ZOK_TP_EARG_VALUE_BARE(n) , #n
// The value true is visible in the output, since such a field is printed as the text "async".
#define ZOK_TP_EARG_VALUE_BOOL(n) , true
#define ZOK_TP_EARG_VALUE_I32(n) , -7
#define ZOK_TP_EARG_VALUE_U32(n) , 7u
#define ZOK_TP_EARG_VALUE_U64(n) , 7ull
#define ZOK_TP_EARG_VALUE_HIDDEN_U64(n) , 7ul
// One half is exact in binary, so it is printed as 0.5 without rounding digits.
#define ZOK_TP_EARG_VALUE_F64(n) , 0.5
#define ZOK_TP_EARG_VALUE_F32(n) , 0.5f
// A constant is filled in by the row itself and is not an argument of the emitter, so it adds
// nothing, not even a comma.
#define ZOK_TP_EARG_VALUE_CONST(n, v)
// A macro cannot expand itself again, so two take turns: each handles one bracketed field and
// leaves the name of the other in front of the next. The fields (STR, a)(I32, b) become , "a" ,
// -7. The empty names ending in _END take away what is left after the last field.
#define ZOK_TP_EACH_EVALUE_A(kind, ...) ZOK_TP_EARG_VALUE_##kind(__VA_ARGS__) ZOK_TP_EACH_EVALUE_B
#define ZOK_TP_EACH_EVALUE_B(kind, ...) ZOK_TP_EARG_VALUE_##kind(__VA_ARGS__) ZOK_TP_EACH_EVALUE_A
#define ZOK_TP_EACH_EVALUE_A_END
#define ZOK_TP_EACH_EVALUE_B_END

int reportEveryEmitter()
{
    RecordingHost* host = recordingHost();
    setLoggerHost(host);
// Turns one row of the list into one call. The joined values start with a comma, which is why they
// go through ZOK_TP_TAIL before they become the arguments.
#define ZOK_TP_EMIT(stem, provider, event, level, emitter, fields)                                               \
    LoggerLib::emitter(ZOK_TP_TAIL(ZOK_TP_EACH(EVALUE, fields)));
// Rows without an emitter expand to nothing, so they leave no record.
#define ZOK_TP_SKIP(stem, provider, event, fields)
    ZOK_TRACEPOINT_LIST(ZOK_TP_EMIT, ZOK_TP_SKIP)
#undef ZOK_TP_EMIT
#undef ZOK_TP_SKIP
    std::lock_guard<std::mutex> guard(host->link->mutex);
    for (Binary const& r : host->link->records) {
        BinaryReader reader(r);
        uint64_t time = 0;
        std::string hostname, provider, event, procname;
        uint32_t level = 0, seq = 0, cpu = 0, pid = 0, tid = 0;
        // The whole header has to be read before the text is made, because the payload begins
        // where the reader then stands.
        reader.ReadUint64(time);
        reader.ReadString(hostname);
        reader.ReadUint32(level);
        reader.ReadString(provider);
        reader.ReadString(event);
        reader.ReadUint32(seq);
        reader.ReadUint32(cpu);
        reader.ReadString(procname);
        reader.ReadUint32(pid);
        reader.ReadUint32(tid);
        std::string const text = Tracepoints::GetStringFromBinaryEvent(provider, event, reader);
        // One line per event: its key, the level, a bar and the payload as text. The parent splits
        // at the first bar.
        std::printf("%s:%s=%u|%s\n", provider.c_str(), event.c_str(), level, text.c_str());
    }
    return 0;
}
test::ChildRole const everyEmitter("logger-every-emitter", reportEveryEmitter);

} // namespace

TEST(Logger, EveryEmitterSendsItsOwnKeyLevelAndPayload)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-every-emitter", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    // The values are keyed by provider and event, so two emitters that sent the same key would
    // lower this number.
    EXPECT_EQ(values.size(), 93u);
    for (Tracepoints::Tracepoint const& t : Tracepoints::catalogue()) {
        std::string const key = std::string(t.provider) + ":" + t.event;
        // A row of the catalogue without an emitter must not show up in the child's output.
        if (!t.emitter) {
            EXPECT_EQ(values.count(key), 0u);
            continue;
        }
        ASSERT_EQ(values.count(key), 1u) << key;
        std::string const& got = values[key];
        auto const bar = got.find('|');
        EXPECT_EQ(got.substr(0, bar), std::to_string(t.level)) << key;
        // Every field printed, in order, none empty: the payload was the row's own.
        std::string const text = got.substr(bar + 1);
        std::size_t at = 0;
        for (Tracepoints::Field const& f : t.fields) {
            // Hidden fields are sent in the payload but do not appear in the text, so searching
            // for them would fail.
            if (f.kind == Tracepoints::FieldKind::Hidden64)
                continue;
            // Searching from the place of the previous field makes the order count: a field
            // printed too early is not found.
            std::size_t const found = text.find(std::string(f.name) + " = ", at);
            ASSERT_NE(found, std::string::npos) << key << ": " << f.name << " in " << text;
            at = found;
        }
    }
    // Spot checks of two converted rows: true is printed as "async", and the profiler shows the
    // samples 0.5 and -7 with the constant version added.
    EXPECT_NE(values["runmesh_users:trace_start"].find("async = \"async\", version = 1,"), std::string::npos);
    EXPECT_NE(values["runmesh_pxn:profiler"].find("elapsed_time_ms = 0.5, rc = -7, version = 1"), std::string::npos);
}

TEST(Logger, AFlushFrequencyThatIsNoPositiveNumberSchedulesNoSteps)
{
    // Zero, a negative number and NaN are the kinds to refuse; NaN needs its own case because each
    // ordered comparison with it is false.
    for (double frequency : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(frequency);
        test::TempFolder folder;
        std::string const path = folder / "steps.log";
        NoHypervisorContextImpl context;
        NodeSettings inProcess;
        inProcess.SetConnectionType(ConnectionType::InProcess);
        auto* node = new LoggerNode(inProcess, LogLevel::Info, frequency, 16000, {{path, {"runmesh_zok"}}});
        ASSERT_EQ(S_OK, node->GetImpl()->ExecuteAsync(context, node->GetImpl(), nullptr));
        test::RecordingNode sender("sender");
        ASSERT_EQ(S_OK, sender.Launch(context));
        NodeId id;
        ASSERT_EQ(S_OK, sender.GetImpl()->ConnectNode(node->GetImpl()->GetUrl(0), id));
        BinaryWriter w(256);
        writeEventHeader(w, currentEventSource(), stampNow(1), 6, "runmesh_zok", "error_zok");
        Tracepoints::RunmeshZok_ErrorZok_WriteBinary(w, "kept");
        EXPECT_EQ(S_OK, sender.SendBinary(id, w.CreateBinary(true), SendOptions()));
        EXPECT_EQ(S_OK, sender.SendBinaryAndWaitWithTimeout(id, Binary(), 10000));
        // The barrier proves that the node has treated the record, so an empty file means that it
        // is still in the buffer.
        EXPECT_EQ(contentOf(path), "");
        // A text writes the buffers.
        EXPECT_EQ(S_OK, sender.SendTextAndWaitWithTimeout(id, Message("flush"), 10000));
        EXPECT_EQ(countLines(contentOf(path)), 1);
        sender.Finish();
        node->Stop();
        node->GetImpl()->Join();
        delete node;
    }
}

namespace {

// Messages whose records end on either side of the size of the blocks that records
// travel in, a long one, and from threads at once: each line whole, in its thread's order.
std::vector<std::size_t> const kMessageSizes = {1, 300, 380, 395, 400, 405, 410, 420, 500, 5000, 2};

// Four threads send 50 rounds of all sizes at once. The letter in a message names its thread and
// the number after the bar its round, so thread 1 sends "b|0" first.
int reportRecordSizes()
{
    errorsToOutput();
    auto emit = [](int thread) {
        for (int round = 0; round < 50; ++round)
            for (std::size_t size : kMessageSizes)
                LoggerLib::zokError(
                    (std::string(size, static_cast<char>('a' + thread)) + "|" + std::to_string(round)).c_str());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(emit, t);
    for (std::thread& t : threads)
        t.join();
    // Waits until the records are handled, after all threads have ended and nothing more can be
    // added.
    LoggerLib::zokSyncLoggerNode();
    std::fflush(stdout);
    std::exit(0);
}
test::ChildRole const recordSizes("logger-record-sizes", reportRecordSizes);

} // namespace

TEST(Logger, RecordsOfEverySizeFromThreadsAtOnceArriveWholeAndInTheirThreadsOrder)
{
    test::TempFolder home;
    test::ChildResult const child =
        test::runChild("logger-record-sizes", test::loggingEnv({{"ZOKLOG", "EMBEDDED"}, {"ZOKLOG_HOME", home.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(child.output, "");
    auto const files = filesIn(home.Path());
    ASSERT_EQ(files.size(), 1u);
    std::string const content = contentOf(files[0]);
    // Four threads, 50 rounds and 11 sizes make 2200 lines. A wrong count ends the test before the
    // contents are compared.
    ASSERT_EQ(countLines(content), static_cast<int>(4 * 50 * kMessageSizes.size()));
    // Per thread, the messages it sent, in its order.
    std::vector<std::vector<std::string>> got(4);
    // The raw string needs its own delimiter, because the pattern contains a bracket followed by a
    // quote, which would end a plain one.
    std::regex const field(R"re(event\.fields = \{ message = "([a-d]+)\|([0-9]+)", version = 1 \}$)re");
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t const end = content.find('\n', start);
        std::string const line = content.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        // Cut to 300 characters, as a line may carry a message of 5000.
        ASSERT_TRUE(std::regex_search(line, m, field)) << line.substr(0, 300);
        std::string const text = m[1];
        // A second letter in the text would mean that records of two threads were mixed.
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "one thread's letter";
        // The letter gives the list, so a goes to 0 and d to 3. Lines of different threads may
        // come in any mixture, and the order is kept within each list.
        got[static_cast<std::size_t>(text[0] - 'a')].push_back(m[1].str() + "|" + m[2].str());
    }
    for (int t = 0; t < 4; ++t) {
        std::vector<std::string> expected;
        for (int round = 0; round < 50; ++round)
            for (std::size_t size : kMessageSizes)
                expected.push_back(std::string(size, static_cast<char>('a' + t)) + "|" + std::to_string(round));
        // Comparing whole lists catches a lost, doubled, shortened or misplaced message alike.
        EXPECT_EQ(got[static_cast<std::size_t>(t)], expected) << "thread " << t;
    }
}
