/*
 * Checks how binary event records become lines in log files. A test builds a record with
 * writeEventHeader and a payload writer, hands it to LogWriter::Treat, and compares the file with
 * the expected text. Lines wait in a buffer for their file until it is full, is flushed or the
 * writer is destroyed, so many tests close the writer's block before they read the file. Other
 * tests cover which records are dropped or refused, what may be reused from one record to the
 * next, and how files are opened and protected.
 */
#include "ZOKLogWriter.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKEventRecord.h"
#include "ZOKFiles.h"
#include "ZOKTestFiles.h"
#include "ZOKTracepoints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace ZOK;

namespace {

// 2024-03-05 08:07:01.123456 UTC.
constexpr uint64_t kTime = 1709626021123456000ull;

// Host name, process name and pid, which come back as trace:hostname, procname and vpid in a line.
EventSource const kSource{"alpha", "server", 4242};

// A record as an emitter of node_creation sends it, with a fixed host, pid and thread.
Binary nodeCreation(int level = 6, char const* message = "pool1", uint32_t seq = 7, char const* provider = "runmesh_zok",
                    EventSource const& source = kSource, uint64_t time = kTime)
{
    // The header goes first and the payload right after it, the order in which Treat reads them.
    // The size is only a start and not a limit: BufferEdges passes a message of 20000 bytes
    // through here. The two 259 become cpu_id and vtid; being 256 + 3, they would show as 3 if
    // only one byte were kept.
    BinaryWriter w(512);
    EXPECT_TRUE(writeEventHeader(w, source, {time, seq, 259, 259}, level, provider, "node_creation"));
    EXPECT_TRUE(Tracepoints::RunmeshZok_NodeCreation_WriteBinary(w, message, 0));
    return w.CreateBinary(true);
}

// The exact line for nodeCreation() with its default arguments; other tests derive theirs by
// replacing parts of it. The version field is not an argument of the payload writer but still
// belongs to the text. The time has nine digits after the point, so 123456 microseconds read
// 123456000.
std::string const kLine =
    "timestamp = 2024-03-05 08:07:01.123456000, trace:hostname = alpha, trace:domain = zokloggernode, "
    "loglevel = TRACE_INFO (6), name = runmesh_zok:node_creation, stream.packet.context = { packet_seq_num = 7, "
    "cpu_id = 259 }, stream.event.context = { procname = server, vpid = 4242, vtid = 259 }, event.fields = { "
    "message = \"pool1\", index = 0, version = 1 }\n";

std::string contentOf(std::string const& path)
{
    // The result of the read is not looked at, so an empty answer does not prove that the file
    // exists; tests that need to know that ask fileExist.
    std::string bytes;
    readFileBytes(path.c_str(), bytes);
    return bytes;
}

// The path is built from the folder, so the folder has to be declared first. A new fixture is made
// for each test, which gives each its own folder and an a.log that does not exist yet.
struct LogWriterTest : ::testing::Test {
    test::TempFolder folder;
    std::string const path = folder / "a.log";

    // One file with the providers whose events it takes; a record of another provider has no file
    // to go to.
    LogEvents events(std::vector<std::string> providers = {"runmesh_zok"}) const { return {{path, providers}}; }
};

} // namespace

TEST_F(LogWriterTest, WritesTheLineFormatByteForByte)
{
    {
        // The line is far shorter than the 16000 bytes of the buffer, so the file is still empty
        // after Treat and gets its text when the block ends.
        LogWriter writer(LogLevel::Info, 16000, events());
        EXPECT_EQ(writer.Treat(nodeCreation()), S_OK);
        EXPECT_EQ(contentOf(path), "");
    }
    EXPECT_EQ(contentOf(path), kLine);
}

// A subclass that sends the lines elsewhere sees every kept record, with its header values
// and payload text, and the file gets nothing.
TEST_F(LogWriterTest, ARecordsLineGoesThroughLog)
{
    // Treat reads the record and passes the parts to the virtual Log, which in the base class
    // makes the line. Overriding it without calling the base therefore leaves the file empty.
    struct Catching : LogWriter {
        using LogWriter::LogWriter;
        void Log(int file, uint64_t time, std::string_view hostname, int level, std::string_view provider,
                 std::string_view event, int packetSeqNum, int cpuId, std::string_view procname, int vpid, int vtid,
                 std::string_view text) override
        {
            std::ostringstream out;
            // The running number shows that there is one call for each kept record: the third one,
            // of level 14, must not appear. The text argument is what a line has between the
            // braces of event.fields.
            out << ++calls << ' ' << file << ' ' << time << ' ' << hostname << ' ' << level << ' ' << provider << ':'
                << event << ' ' << packetSeqNum << ' ' << cpuId << ' ' << procname << ' ' << vpid << ' ' << vtid
                << " [" << text << "]\n";
            seen += out.str();
        }
        int calls = 0;
        std::string seen;
    };
    {
        Catching writer(LogLevel::Info, 16000, events());
        EXPECT_EQ(writer.Treat(nodeCreation()), S_OK);
        EXPECT_EQ(writer.Treat(nodeCreation(6, "pool2", 8)), S_OK);
        EXPECT_EQ(writer.Treat(nodeCreation(14)), S_OK) << "dropped by its level";
        EXPECT_EQ(writer.seen, "1 0 1709626021123456000 alpha 6 runmesh_zok:node_creation 7 259 server 4242 259 "
                               "[message = \"pool1\", index = 0, version = 1]\n"
                               "2 0 1709626021123456000 alpha 6 runmesh_zok:node_creation 8 259 server 4242 259 "
                               "[message = \"pool2\", index = 0, version = 1]\n");
    }
    EXPECT_EQ(contentOf(path), "");
}

TEST_F(LogWriterTest, KeepsRecordsUpToItsLevel)
{
    struct Case {
        int level;
        char const* name; // null: dropped
    };
    // A record is kept when its number is not above the writer's 6, so 7 and 14 are dropped. 5, 0
    // and 1 have no name of their own but are kept, as the number decides and not the name.
    Case const cases[] = {{14, nullptr}, {6, "TRACE_INFO (6)"}, {2, "TRACE_CRIT (2)"}, {3, "TRACE_ERR (3)"},
                          {4, "TRACE_WARNING (4)"}, {5, "TRACE_UNKNOWN (0)"}, {0, "TRACE_UNKNOWN (0)"},
                          {1, "TRACE_UNKNOWN (0)"}, {7, nullptr}};
    std::string expected;
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        for (Case const& c : cases) {
            // A dropped record also gives S_OK, so the result does not tell a caller whether a
            // line was made.
            EXPECT_EQ(writer.Treat(nodeCreation(c.level)), S_OK) << c.level;
            if (c.name) {
                std::string line = kLine;
                // The expected line is the standard one with the level's text exchanged; the order
                // of the kept cases is the order in the file.
                line.replace(line.find("TRACE_INFO (6)"), std::strlen("TRACE_INFO (6)"), c.name);
                expected += line;
            }
        }
    }
    EXPECT_EQ(contentOf(path), expected);
}

TEST_F(LogWriterTest, RecordsThatGiveNoLine)
{
    testing::internal::CaptureStderr();
    {
        LogWriter writer(LogLevel::Debug, 16000, events());
        // An empty Binary is accepted, makes no line and is no error.
        EXPECT_EQ(writer.Treat(Binary()), S_OK) << "the barrier";
        Binary const whole = nodeCreation();
        // Built from pointer and size because the bytes may hold NULs. The lambda below turns a
        // prefix of them back into a record.
        std::string const raw(whole.GetData(), whole.GetSize());
        auto cut = [](std::string const& s) {
            BinaryWriter w(s.size() + 1);
            w.WriteBytes(s.data(), s.size());
            return w.CreateBinary(true);
        };
        // Cut in the header, and in the payload's last field.
        for (std::size_t n : {std::size_t(1), std::size_t(12), std::size_t(30), raw.size() - 1})
            EXPECT_EQ(writer.Treat(cut(raw.substr(0, n))), E_FAIL) << n;
        // A key the registry does not hold.
        BinaryWriter w(128);
        // The name differs from node_creation only in its first letter, so the lookup must mind
        // upper and lower case. The provider is one the file takes, so the refusal is due to the
        // key.
        writeEventHeader(w, kSource, {kTime, 1, 1, 1}, 6, "runmesh_zok", "Node_creation");
        Tracepoints::RunmeshZok_NodeCreation_WriteBinary(w, "x", 1);
        EXPECT_EQ(writer.Treat(w.CreateBinary(true)), E_FAIL);
    }
    // These refusals are silent, unlike the unknown provider in the next test, which is reported
    // on standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(contentOf(path), "");
}

TEST_F(LogWriterTest, AnUnknownProviderIsReportedOnce)
{
    testing::internal::CaptureStderr();
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        // Both calls fail, but only the first is reported. The result therefore still tells the
        // caller about each lost record.
        EXPECT_EQ(writer.Treat(nodeCreation(6, "a", 1, "runmesh_other")), E_FAIL);
        EXPECT_EQ(writer.Treat(nodeCreation(6, "a", 2, "runmesh_other")), E_FAIL);
        // Below the level: dropped before its provider is looked at.
        EXPECT_EQ(writer.Treat(nodeCreation(14, "a", 3, "runmesh_third")), S_OK);
    }
    std::string const errors = testing::internal::GetCapturedStderr();
    std::string const tail = "] [WARNING] - Unknown provider \"runmesh_other\", can not log event!\n";
    // One "[" and the 26 characters of "YYYY-MM-DD HH:MM:SS.uuuuuu" come before the tail: 10 for
    // the date, 1 blank, 8 for the time, 1 point and 6 digits. The exact size also proves that
    // there is no second message.
    ASSERT_EQ(errors.size(), 1 + 26 + tail.size()) << errors;
    EXPECT_EQ(errors.substr(27), tail);
    // "[YYYY-MM-DD HH:MM:SS.uuuuuu"
    EXPECT_EQ(errors[0], '[');
    // Place 20 follows from the "[", the date, the blank and the time: 1 + 10 + 1 + 8.
    EXPECT_EQ(errors[20], '.');
}

TEST_F(LogWriterTest, UnknownProvidersAreRememberedUpToALimit)
{
    testing::internal::CaptureStderr();
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        // Five more names than the limit are sent. They are refused like the others but give no
        // message, which bounds both the memory and the output that made-up provider names can
        // cost.
        for (std::size_t i = 0; i < LogWriter::kMaxReportedProviders + 5; ++i)
            EXPECT_EQ(writer.Treat(nodeCreation(6, "a", 1, ("p" + std::to_string(i)).c_str())), E_FAIL);
        // p0 was reported at the start and is still remembered after the limit was reached, so it
        // is not reported again.
        EXPECT_EQ(writer.Treat(nodeCreation(6, "a", 1, "p0")), E_FAIL);
    }
    std::string const errors = testing::internal::GetCapturedStderr();
    // One line feed for each message, so counting them counts the messages.
    EXPECT_EQ(static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')),
              LogWriter::kMaxReportedProviders);
}

// Records of several hosts, processes and seconds, one after another: no line takes the
// header texts or the date of the record before it.
TEST_F(LogWriterTest, EachLineHasItsOwnRecordsHeader)
{
    struct Case {
        EventSource source;
        uint64_t time;
        char const* timeText;
    };
    // Times are in nanoseconds, so adding this moves a record by one second and 86400 times as
    // much moves it by a day.
    constexpr uint64_t kSecond = 1000000000ull;
    // Neighbours differ in one or two parts, so a text or date wrongly kept from the record before
    // would show. "alph" and "serve" are the beginnings of earlier names: comparing only the
    // common length would take them for the old ones.
    Case const cases[] = {
        {kSource, kTime, "2024-03-05 08:07:01.123456000"},
        {{"beta", "server", 4242}, kTime, "2024-03-05 08:07:01.123456000"},
        {kSource, kTime + kSecond, "2024-03-05 08:07:02.123456000"},
        {{"alpha", "client", 4242}, kTime, "2024-03-05 08:07:01.123456000"},
        {{"alpha", "server", 17}, kTime - 86400 * kSecond, "2024-03-04 08:07:01.123456000"},
        {{"alph", "serve", 4242}, kTime, "2024-03-05 08:07:01.123456000"},
        {kSource, kTime, "2024-03-05 08:07:01.123456000"},
    };
    std::string expected;
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        for (Case const& c : cases) {
            EXPECT_EQ(writer.Treat(nodeCreation(6, "pool1", 7, "runmesh_zok", c.source, c.time)), S_OK);
            expected += "timestamp = " + std::string(c.timeText) + ", trace:hostname = " + c.source.hostname +
                        ", trace:domain = zokloggernode, loglevel = TRACE_INFO (6), name = runmesh_zok:node_creation, "
                        "stream.packet.context = { packet_seq_num = 7, cpu_id = 259 }, stream.event.context = { "
                        "procname = " +
                        c.source.procname + ", vpid = " + std::to_string(c.source.pid) +
                        ", vtid = 259 }, event.fields = { message = \"pool1\", index = 0, version = 1 }\n";
        }
    }
    EXPECT_EQ(contentOf(path), expected);
}

// A record's header parts that repeat the record before it are not read again: each record,
// whatever came before it, gives the result and the line that a writer new to it gives.
TEST_F(LogWriterTest, EachRecordGivesWhatItGivesAlone)
{
    // One record, described by its header parts and by how much of its end is missing.
    struct Case {
        char const* what;
        EventSource source;
        int level;
        char const* provider;
        char const* event;
        std::size_t cut;   // bytes left off the record's end
        bool start = false; // the payload of runmesh_pxn:trace_start_v1, else of node_creation
    };
    // The order matters, since each case is meant to follow the one before it: a host that is a
    // prefix, a level alone, an event alone, a pid whose lowest three bytes stay the same (adding
    // 1 << 24 changes only the top one), and whole records after cut or refused ones. Moving a
    // case changes what it tests.
    Case const cases[] = {
        {"first", kSource, 6, "runmesh_zok", "node_creation", 0},
        {"again", kSource, 6, "runmesh_zok", "node_creation", 0},
        {"a shorter host", {"alph", "server", 4242}, 6, "runmesh_zok", "node_creation", 0},
        {"a host of one other byte", {"alphb", "server", 4242}, 6, "runmesh_zok", "node_creation", 0},
        {"below the level", kSource, 14, "runmesh_zok", "node_creation", 0},
        {"after one below the level", kSource, 6, "runmesh_zok", "node_creation", 0},
        {"another level", kSource, 4, "runmesh_zok", "node_creation", 0},
        {"another event", kSource, 4, "runmesh_zok", "node_destruction", 0},
        {"a provider of the file without the key", kSource, 4, "runmesh_pxn", "node_destruction", 0},
        {"an unknown provider", kSource, 4, "runmesh_other", "node_destruction", 0},
        {"the key again", kSource, 4, "runmesh_zok", "node_destruction", 0},
        {"another process", {"alpha", "client", 4242}, 4, "runmesh_zok", "node_destruction", 0},
        {"another pid", {"alpha", "client", 4243}, 4, "runmesh_zok", "node_destruction", 0},
        {"a pid of another top byte", {"alpha", "client", 4243 + (1u << 24)}, 4, "runmesh_zok", "node_destruction", 0},
        {"cut in the payload", {"alpha", "client", 4243}, 4, "runmesh_zok", "node_destruction", 3},
        {"whole after a cut one", {"alpha", "client", 4243}, 4, "runmesh_zok", "node_destruction", 0},
        {"cut in the process name", {"alpha", "client", 4243}, 4, "runmesh_zok", "node_destruction", 30},
        {"cut in the event name", {"alpha", "client", 4243}, 4, "runmesh_zok", "node_destruction", 60},
        {"a start", kSource, 6, "runmesh_pxn", "trace_start_v1", 0, true},
        {"a key one last byte apart, not its payload", kSource, 6, "runmesh_pxn", "trace_start_v2", 0, true},
        {"back to the first", kSource, 6, "runmesh_zok", "node_creation", 0},
    };
    // Writes the header and then one of two payloads, whatever event the header names. That is how
    // trace_start_v2 gets a payload that is not its own.
    auto record = [](Case const& c, uint32_t seq) {
        BinaryWriter w(512);
        EXPECT_TRUE(writeEventHeader(w, c.source, {kTime, seq, 3, 5}, c.level, c.provider, c.event));
        if (c.start)
            EXPECT_TRUE(Tracepoints::RunmeshPxn_TraceStartV1_WriteBinary(w, "ev", "id", "p", "q", "n", 1));
        else
            EXPECT_TRUE(Tracepoints::RunmeshZok_NodeCreation_WriteBinary(w, "pool1", static_cast<int>(seq)));
        Binary const whole = w.CreateBinary(true);
        // Copies the record without its last c.cut bytes; with 0 it is the whole record. Taking 3
        // bytes off damages the payload, while 30 and 60 reach back into the header.
        BinaryWriter cut(whole.GetSize());
        cut.WriteBytes(whole.GetData(), whole.GetSize() - c.cut);
        return cut.CreateBinary(true);
    };
    // Both writers report the unknown provider. The text is caught here and thrown away below, as
    // only results and lines are compared.
    testing::internal::CaptureStderr();
    std::string expected;
    int lines = 0;
    {
        LogWriter writer(LogLevel::Info, 16000, events({"runmesh_zok", "runmesh_pxn"}));
        uint32_t seq = 0;
        for (Case const& c : cases) {
            ++seq;
            // The reference is a writer that has seen no other record, with a file of its own. Its
            // block ends before the file is read, so its line is out of the buffer.
            std::string const alone = folder / ("alone" + std::to_string(seq) + ".log");
            Result rc;
            {
                LogWriter fresh(LogLevel::Info, 16000, {{alone, {"runmesh_zok", "runmesh_pxn"}}});
                rc = fresh.Treat(record(c, seq));
            }
            std::string const line = contentOf(alone);
            // The shared writer gets the same bytes after all the cases before it and must give
            // the same result as the new one.
            EXPECT_EQ(writer.Treat(record(c, seq)), rc) << c.what;
            expected += line;
            lines += !line.empty();
        }
    }
    testing::internal::GetCapturedStderr();
    // Of 21 cases, 7 give no line: one below the level, one key that the registry lacks, one
    // unknown provider, three cut records and one foreign payload. The fixed number keeps the test
    // from passing when both writers give nothing.
    EXPECT_EQ(lines, 14);
    EXPECT_EQ(contentOf(path), expected);
}

// A subclass may hand the base other texts than the record's: the next record's line is made
// from its own header again, not from the texts that the base was last given.
TEST_F(LogWriterTest, TextsGivenToLogAreNotTakenForTheNextRecords)
{
    // Notes the names that Treat passes in, then gives the base two others. If the writer kept the
    // texts it last put in a line, the second record would arrive here as "beta client".
    struct Renaming : LogWriter {
        using LogWriter::LogWriter;
        void Log(int file, uint64_t time, std::string_view hostname, int level, std::string_view provider,
                 std::string_view event, int packetSeqNum, int cpuId, std::string_view procname, int vpid, int vtid,
                 std::string_view text) override
        {
            seen += std::string(hostname) + " " + std::string(procname) + "\n";
            // The qualified name calls the base's version; a plain Log would call this override
            // again without end.
            LogWriter::Log(file, time, "beta", level, provider, event, packetSeqNum, cpuId, "client", vpid, vtid, text);
        }
        std::string seen;
    };
    {
        Renaming writer(LogLevel::Info, 16000, events());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(writer.Treat(nodeCreation()), S_OK);
        EXPECT_EQ(writer.seen, "alpha server\nalpha server\nalpha server\n");
    }
    // The file shows the names given to the base, so the expected line is the standard one with
    // both exchanged, three times over.
    std::string line = kLine;
    line.replace(line.find("alpha"), 5, "beta");
    line.replace(line.find("server"), 6, "client");
    EXPECT_EQ(contentOf(path), line + line + line);
}

TEST_F(LogWriterTest, HeaderTextsKeepToOneLine)
{
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        // Control characters in host and process names would break the rule of one record for one
        // line.
        EventSource const odd{"al\npha", "ser\x7fver\r", 1};
        EXPECT_EQ(writer.Treat(nodeCreation(6, "a\nb", 1, "runmesh_zok", odd)), S_OK);
    }
    std::string const content = contentOf(path);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
    EXPECT_NE(content.find("trace:hostname = al\\u000apha,"), std::string::npos) << content;
    EXPECT_NE(content.find("procname = ser\\u007fver\\u000d,"), std::string::npos) << content;
    EXPECT_NE(content.find("message = \"a\\nb\""), std::string::npos) << content;
}

TEST_F(LogWriterTest, TimeFractionInNineDigits)
{
    // The rest below a second is filled with zeros to nine digits: 5 nanoseconds give .000000005.
    // Zero is a valid time and gives the start of 1970.
    EXPECT_EQ(formatLogTime(1709626021000000005ull), "2024-03-05 08:07:01.000000005");
    EXPECT_EQ(formatLogTime(0), "1970-01-01 00:00:00.000000000");
    // The date of a second is kept for the lines of that second: each line still gets its own.
    struct Case {
        uint64_t ns;
        char const* text;
    };
    // The cases step into the next second, stay in it, go back one, and cross midnight, so a kept
    // date that is not renewed would show. The last is the largest 64-bit value: 18446744073
    // seconds and 709551615 nanoseconds.
    Case const cases[] = {
        {1709626021999999999ull, "2024-03-05 08:07:01.999999999"},
        {1709626022000000000ull, "2024-03-05 08:07:02.000000000"},
        {1709626022000123000ull, "2024-03-05 08:07:02.000123000"},
        {1709626021000000001ull, "2024-03-05 08:07:01.000000001"},
        {1709683199999999000ull, "2024-03-05 23:59:59.999999000"},
        {1709683200000000000ull, "2024-03-06 00:00:00.000000000"},
        {18446744073709551615ull, "2554-07-21 23:34:33.709551615"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(formatLogTime(c.ns), c.text) << c.ns;
}

// The time is the clock's count of seconds written as a date, whatever zone the process's
// TZ names: also one whose files count leap seconds, which the count leaves out.
TEST_F(LogWriterTest, TimeIsTheSameUnderAZoneThatCountsLeapSeconds)
{
    // Not every system has these zone files; without one the test is skipped instead of failing.
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) != 0)
        GTEST_SKIP() << "no zone file with leap seconds";
    std::string got[2];
    {
        test::ScopedEnv zone("TZ", std::string("right/UTC"));
        // Makes the C library take over the changed TZ; setting the variable alone need not do
        // that.
        tzset();
        // A thread of its own: no date kept from an earlier line.
        std::thread([&] {
            got[0] = formatLogTime(kTime);
            // The first second of 2017 comes right after an inserted leap second, so a conversion
            // that counts those would show a time in 2016.
            got[1] = formatLogTime(1483228800000000000ull);
        }).join();
    }
    // The scope has put TZ back, and this makes the C library follow, so later tests in the
    // process do not run under the leap-second zone. The results are checked only after that.
    tzset();
    EXPECT_EQ(got[0], "2024-03-05 08:07:01.123456000");
    EXPECT_EQ(got[1], "2017-01-01 00:00:00.000000000");
}

TEST_F(LogWriterTest, BufferEdges)
{
    // The sizes below are worked out from the length of the standard line, so they hold if its
    // text changes.
    std::size_t const line = kLine.size();
    {
        // Room for exactly two lines and 10 bytes: a third line empties the buffer first.
        int const size = static_cast<int>(2 * line + 10);
        LogWriter writer(LogLevel::Info, size, events());
        writer.Treat(nodeCreation());
        writer.Treat(nodeCreation());
        EXPECT_EQ(contentOf(path), "");
        writer.Treat(nodeCreation());
        // The third line does not fit into the 10 bytes left. The two waiting lines are written
        // and the third stays in the buffer until FlushAll.
        EXPECT_EQ(contentOf(path), kLine + kLine);
        writer.FlushAll();
        EXPECT_EQ(contentOf(path), kLine + kLine + kLine);
    }
    // The writer appends to a file that exists, so the file is removed to let the next block start
    // from nothing. The writer is gone by then.
    std::remove(path.c_str());
    {
        // A line that would fill the last free byte empties the buffer first.
        LogWriter writer(LogLevel::Info, static_cast<int>(2 * line), events());
        writer.Treat(nodeCreation());
        writer.Treat(nodeCreation());
        // Two lines would fill the buffer to its last byte, and that already counts as too much:
        // the first is written out and the second waits.
        EXPECT_EQ(contentOf(path), kLine);
    }
    std::remove(path.c_str());
    {
        // A line longer than the buffer goes straight out, after what was buffered before.
        LogWriter writer(LogLevel::Info, 16000, events());
        writer.Treat(nodeCreation(6, "first"));
        std::string const big(20000, 'b');
        // The longer line cannot be buffered at all. "first" has to be written before it, or the
        // file would lose the order of the records.
        writer.Treat(nodeCreation(6, big.c_str()));
        std::string const content = contentOf(path);
        ASSERT_GT(content.size(), 20000u);
        EXPECT_LT(content.find("\"first\""), content.find("bbbb"));
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
        // After the long line, buffering goes on as before: the third line waits and the file
        // stays the same.
        writer.Treat(nodeCreation(6, "third"));
        EXPECT_EQ(contentOf(path), content);
    }
    std::remove(path.c_str());
    {
        // No buffer: every line goes straight to the file.
        LogWriter writer(LogLevel::Info, 0, events());
        writer.Treat(nodeCreation());
        EXPECT_EQ(contentOf(path), kLine);
        // A negative size works like 0. The second writer gets a file of its own because the first
        // is still open on a.log.
        LogWriter negative(LogLevel::Info, -5, {{folder / "b.log", {"runmesh_zok"}}});
        negative.Treat(nodeCreation());
        EXPECT_EQ(contentOf(folder / "b.log"), kLine);
    }
}

TEST_F(LogWriterTest, FlushWritesOneFileAndIgnoresBadIndexes)
{
    std::string const other = folder / "b.log";
    // The files are numbered in the order of their paths: a.log is 0 and b.log is 1.
    LogWriter writer(LogLevel::Info, 16000, {{path, {"runmesh_zok"}}, {other, {"runmesh_pxn"}}});
    ASSERT_EQ(writer.FileCount(), 2);
    writer.Treat(nodeCreation());
    // With two files only 0 and 1 are valid, so -1 and 2 do nothing. Flushing 1 must leave the
    // line waiting for file 0 where it is.
    writer.Flush(-1);
    writer.Flush(2);
    writer.Flush(1);
    EXPECT_EQ(contentOf(path), "");
    writer.Flush(0);
    EXPECT_EQ(contentOf(path), kLine);
}

TEST_F(LogWriterTest, FilesAndTheirProviders)
{
    // The folders in this path do not exist and the writer does not create them, so opening the
    // file fails.
    std::string const missing = folder / "no/such/folder/c.log";
    std::string const empty = folder / "empty.log";
    testing::internal::CaptureStderr();
    {
        // map order: the entry walked last wins a provider named twice.
        LogWriter writer(LogLevel::Info, 16000,
                         {{path, {"runmesh_zok", "runmesh_users"}}, {empty, {}}, {missing, {"runmesh_zok"}}});
        // Only a.log counts: the entry without providers is not opened, and the missing folder
        // makes the third fail.
        EXPECT_EQ(writer.FileCount(), 1);
        // runmesh_zok is named by a.log and by the file that could not be opened. The latter is
        // walked last and takes the provider, so its records are refused instead of going to
        // a.log.
        EXPECT_EQ(writer.Treat(nodeCreation()), E_FAIL);
        BinaryWriter w(128);
        writeEventHeader(w, kSource, {kTime, 1, 1, 1}, 6, "runmesh_users", "info_v2");
        Tracepoints::RunmeshUsers_InfoV2_WriteBinary(w, "app", "ev", "hello", "");
        // runmesh_users is named by a.log alone, so it still works next to the failed file.
        EXPECT_EQ(writer.Treat(w.CreateBinary(true)), S_OK);
    }
    std::string const errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("] [ERROR] - Failed to open file \"" + missing + "\" for writing!\n"), std::string::npos)
        << errors;
    // A file without providers is not even created.
    EXPECT_FALSE(fileExist(empty.c_str()));
    std::string const content = contentOf(path);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
    EXPECT_NE(content.find("name = runmesh_users:info_v2"), std::string::npos) << content;
}

// One event name in two providers of one file, by turns: each record is read by its own
// key's reader (their fields differ).
TEST_F(LogWriterTest, AnEventNameOfTwoProvidersIsReadByEachKeysReader)
{
    // Builds the whole record and, apart from it, the payload alone. The event name is the same
    // for both providers, so only the provider in the header says which payload follows.
    auto record = [](bool users, Binary* payloadOnly) {
        BinaryWriter w(256), p(256);
        writeEventHeader(w, kSource, {kTime, 1, 1, 1}, 2, users ? "runmesh_users" : "runmesh_pxn", "trace_critical_v1");
        for (BinaryWriter* out : {&w, &p}) {
            if (users)
                Tracepoints::RunmeshUsers_TraceCriticalV1_WriteBinary(*out, "app", "ev", "id", "boom", "{}");
            else
                Tracepoints::RunmeshPxn_TraceCriticalV1_WriteBinary(*out, "ev", "id", "boom");
        }
        *payloadOnly = p.CreateBinary(true);
        return w.CreateBinary(true);
    };
    std::string expected;
    {
        LogWriter writer(LogLevel::Info, 16000, events({"runmesh_pxn", "runmesh_users"}));
        // The order holds changes in both directions and repeats of either provider, so a reader
        // kept from the record before by event name alone would be caught.
        for (bool users : {false, true, false, false, true, true}) {
            Binary payload;
            EXPECT_EQ(writer.Treat(record(users, &payload)), S_OK) << users;
            BinaryReader reader(payload);
            // The expected text comes from the reader of the record's own key, run on the payload
            // without the header.
            std::string const text = users ? Tracepoints::RunmeshUsers_TraceCriticalV1_ReadString(reader)
                                           : Tracepoints::RunmeshPxn_TraceCriticalV1_ReadString(reader);
            ASSERT_FALSE(text.empty());
            expected += std::string(users ? "runmesh_users" : "runmesh_pxn") + ":trace_critical_v1 " + text + "\n";
        }
    }
    std::string got;
    std::istringstream lines(contentOf(path));
    for (std::string line; std::getline(lines, line);) {
        // Cuts each line down to its name and its fields. 9 is the length of ", name = " and 17
        // that of "event.fields = { "; the 2 taken off at the end are the closing " }".
        std::size_t const name = line.find(", name = ") + 9;
        std::size_t const fields = line.find("event.fields = { ") + 17;
        got += line.substr(name, line.find(',', name) - name) + " " + line.substr(fields, line.size() - 2 - fields) +
               "\n";
    }
    EXPECT_EQ(got, expected);
}

TEST_F(LogWriterTest, AppendsToWhatTheFileHeld)
{
    // The file exists before the writer opens it; its old text must stay in front of the new line.
    folder.Write("a.log", "before\n");
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        writer.Treat(nodeCreation());
    }
    EXPECT_EQ(contentOf(path), "before\n" + kLine);
}

TEST_F(LogWriterTest, EveryFileIsOwnOnlyAndNeverFollowsALink)
{
    {
        LogWriter writer(LogLevel::Info, 16000, events());
        EXPECT_EQ(writer.FileCount(), 1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type. 0600 lets the owner read and
    // write and gives others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string const target = folder / "target.log";
    std::string const link = folder / "link.log";
    // The link's target does not exist, so a writer that followed the link would create
    // target.log; the last check of this test looks for that.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    {
        LogWriter writer(LogLevel::Info, 16000, {{link, {"runmesh_zok"}}});
        EXPECT_EQ(writer.FileCount(), 0);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file"), std::string::npos);
    EXPECT_FALSE(fileExist(target.c_str()));
}

// A file named in a folder that others may write to (as the shared temporary folder) goes
// in a folder of this user's inside it; one that is not this user's alone is refused.
TEST_F(LogWriterTest, AFileInASharedFolderGoesInAFolderOfItsUser)
{
    namespace fs = std::filesystem;
    fs::path const shared = fs::path(folder.Path()) / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // The umask takes bits away from the mode given to mkdir, so chmod sets it in full. 01777 is
    // open to everyone, with the sticky bit that shared temporary folders have.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // The subfolder's name ends in the user's number, so users sharing the folder do not meet in
    // the same place.
    fs::path const own = shared / ("zoklog-" + std::to_string(::getuid()));
    {
        LogWriter writer(LogLevel::Info, 16000, {{(shared / "a.log").string(), {"runmesh_zok"}}});
        ASSERT_EQ(writer.FileCount(), 1);
        writer.Treat(nodeCreation());
    }
    // The file is counted as open, yet it is not at the path that was asked for; whoever looks for
    // it must know the subfolder.
    EXPECT_FALSE(fs::exists(shared / "a.log"));
    EXPECT_EQ(contentOf((own / "a.log").string()), kLine);
    struct stat st {};
    // lstat looks at the entry itself and would not follow a link, so this shows a real folder
    // that only its owner may enter.
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((own / "a.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Someone else's folder in its place: nothing is written.
    fs::remove_all(own);
    // Puts a link where the user's folder should be. It leads to a folder that exists and can be
    // written to, so a writer that followed it would succeed and leave b.log there. Being a link
    // is enough to refuse it.
    ASSERT_EQ(::symlink(folder.Path().c_str(), own.c_str()), 0);
    testing::internal::CaptureStderr();
    {
        LogWriter writer(LogLevel::Info, 16000, {{(shared / "b.log").string(), {"runmesh_zok"}}});
        EXPECT_EQ(writer.FileCount(), 0);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(folder.Path()) / "b.log"));
}
