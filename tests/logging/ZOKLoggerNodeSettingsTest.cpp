/*
 * Checks how LoggerNodeSettings is filled from JSON and handed on to a node. The reading tests run
 * FromJSON over settings that already hold values and compare the fields, mostly because a key
 * missing from the JSON must leave its field as it was. The last tests cover what follows:
 * choosing one connection type, copying into NodeSettings and turning a level name into a number.
 */
#include "ZOKLoggerNodeSettings.h"

#include "ZOKJIStream.h"
#include "ZOKNodeSettings.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

using namespace ZOK;

namespace {

// A fatal ASSERT_TRUE cannot stand in a function that returns a value, so after a parse failure
// the test goes on with the returned stream.
JSON::JIStream parse(std::string const& text)
{
    JSON::JIStream json;
    EXPECT_TRUE(json.Parse(text.c_str())) << text;
    return json;
}

// Every field set away from what the reader would write, so a change shows.
LoggerNodeSettings preset()
{
    LoggerNodeSettings s;
    s.inProcess = true;
    s.webSocket = true;
    s.webSocketRange = "ws";
    s.socketRange = "keep";
    s.level = kLogLevelError;
    s.flushFrequency = 1.5;
    s.bufferSize = 77;
    return s;
}

} // namespace

TEST(LoggerNodeSettings, ReaderTable)
{
    // The values "keep", kLogLevelError, 1.5 and 77 come from preset(), so they show that the JSON
    // left the field alone, apart from the row that names ERROR itself.
    struct Row {
        char const* json;
        bool ok;
        char const* error;
        bool sharedMemory;
        uint32_t seed;
        bool socket;
        char const* socketRange;
        uint8_t level;
        double flush;
        int32_t buffer;
    } const rows[] = {
        {R"({})", true, "", false, 0, false, "keep", kLogLevelError, 1.5, 77},
        {R"({"shmSeed":42})", true, "", true, 42, false, "keep", kLogLevelError, 1.5, 77},
        {R"({"socketRange":"7000-7002","socketPort":1,"port":2})", true, "", false, 0, true, "7000-7002",
         kLogLevelError, 1.5, 77},
        {R"({"socketPort":7100,"port":2})", true, "", false, 0, true, "7100", kLogLevelError, 1.5, 77},
        {R"({"port":7000})", true, "", false, 0, true, "7000", kLogLevelError, 1.5, 77},
        {R"({"bufferSize":16000,"flushFrequency":0.25})", true, "", false, 0, false, "keep", kLogLevelError, 0.25,
         16000},
        {R"({"logLevel":"debug"})", true, "", false, 0, false, "keep", kLogLevelDebug, 1.5, 77},
        {R"({"logLevel":"Critical"})", true, "", false, 0, false, "keep", kLogLevelCritical, 1.5, 77},
        {R"({"logLevel":"warning"})", true, "", false, 0, false, "keep", kLogLevelWarning, 1.5, 77},
        {R"({"logLevel":"ERROR"})", true, "", false, 0, false, "keep", kLogLevelError, 1.5, 77},
        {R"({"logLevel":"verbose"})", true, "", false, 0, false, "keep", kLogLevelInfo, 1.5, 77},
        {R"({"unknown":true,"events":{}})", true, "", false, 0, false, "keep", kLogLevelError, 1.5, 77},
        {R"({"events":{"a.log":["p1"],"b.log":"p2"}})", false, R"(Failed to parse events, error on key "b.log")",
         false, 0, false, "keep", kLogLevelError, 1.5, 77},
        {R"({"events":{"a.log":[1]}})", false, R"(Failed to parse events, error on key "a.log")", false, 0, false,
         "keep", kLogLevelError, 1.5, 77},
        {R"({"events":{"a.log":null}})", false, R"(Failed to parse events, error on key "a.log")", false, 0, false,
         "keep", kLogLevelError, 1.5, 77},
    };
    // The rows fix the precedence for the socket: the range 7000-7002 wins over socketPort 1 and
    // port 2, and without a range socketPort 7100 beats port 2. An unknown level such as verbose
    // gives info, not an error.
    for (Row const& row : rows) {
        LoggerNodeSettings s = preset();
        std::string error;
        EXPECT_EQ(LoggerNodeSettings::FromJSON(parse(row.json), s, &error), row.ok) << row.json;
        EXPECT_EQ(error, row.error) << row.json;
        EXPECT_EQ(s.sharedMemory, row.sharedMemory) << row.json;
        EXPECT_EQ(s.shmSeed, row.seed) << row.json;
        EXPECT_EQ(s.socket, row.socket) << row.json;
        EXPECT_EQ(s.socketRange, row.socketRange) << row.json;
        EXPECT_EQ(s.level, row.level) << row.json;
        EXPECT_EQ(s.flushFrequency, row.flush) << row.json;
        EXPECT_EQ(s.bufferSize, row.buffer) << row.json;
        // Never touched by the reader; only local always set.
        EXPECT_TRUE(s.inProcess);
        EXPECT_TRUE(s.webSocket);
        EXPECT_EQ(s.webSocketRange, "ws");
        EXPECT_TRUE(s.onlyLocal);
    }
}

TEST(LoggerNodeSettings, EventsKeepTheFirstListOfAPath)
{
    LoggerNodeSettings s;
    s.events["a.log"] = {"old"};
    // The path a.log is already present, so its list stays old while new paths are added; c.log
    // shows that an empty list still makes an entry.
    ASSERT_TRUE(LoggerNodeSettings::FromJSON(parse(R"({"events":{"a.log":["new"],"b.log":["p1","p2"],"c.log":[]}})"),
                                             s));
    LoggerNodeSettings::Events expected = {
        {"a.log", {"old"}}, {"b.log", {"p1", "p2"}}, {"c.log", {}}};
    EXPECT_EQ(s.events, expected);
}

TEST(LoggerNodeSettings, FileForm)
{
    test::TempFolder folder;
    LoggerNodeSettings s;
    std::string error;
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(folder / "missing.json", s, &error));
    EXPECT_EQ(error, "Could not parse JSON file");
    // Without this the text of the first failure would still be there and the next comparison
    // would prove nothing.
    error.clear();
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(folder.Write("bad.json", "{\"port\":"), s, &error));
    EXPECT_EQ(error, "Could not parse JSON file");
    EXPECT_TRUE(LoggerNodeSettings::FromJSON(folder.Write("ok.json", R"({"port":7000})"), s, &error));
    EXPECT_EQ(s.socketRange, "7000");
}

TEST(LoggerNodeSettings, NodeSettingsAndConnectionType)
{
    // Several connections may be on, but one type is reported: none gives 4, web socket alone 3,
    // shared memory beats both sockets with 1, and in-process beats them all with 0.
    LoggerNodeSettings s;
    EXPECT_EQ(s.GetConnnectionType(), 4);
    s.webSocket = true;
    s.webSocketRange = "9000";
    EXPECT_EQ(s.GetConnnectionType(), 3);
    s.sharedMemory = true;
    s.shmSeed = 5;
    s.socket = true;
    s.socketRange = "0";
    EXPECT_EQ(s.GetConnnectionType(), 1);
    s.onlyLocal = true;

    // Taken before inProcess is switched on, so slot 0 is false; the slots for shared memory,
    // socket and web socket may be set together.
    NodeSettings node = s.ToNodeSettings();
    EXPECT_FALSE(node.connectionTypes[0]);
    EXPECT_TRUE(node.connectionTypes[1]);
    EXPECT_TRUE(node.connectionTypes[2]);
    EXPECT_TRUE(node.connectionTypes[3]);
    EXPECT_EQ(node.shmSeed, 5u);
    EXPECT_EQ(node.socketRange, "0");
    EXPECT_EQ(node.webSocketRange, "9000");
    EXPECT_TRUE(node.onlyLocal);
    s.inProcess = true;
    EXPECT_EQ(s.GetConnnectionType(), 0);
}

TEST(LoggerNodeSettings, LevelNamesMatchExactly)
{
    // Unlike the JSON reader, this lookup does not fold case: DEBUG gives 14, while debug and the
    // empty name fall back to 6.
    EXPECT_EQ(logLevelFromName("CRITICAL"), 2);
    EXPECT_EQ(logLevelFromName("ERROR"), 3);
    EXPECT_EQ(logLevelFromName("WARNING"), 4);
    EXPECT_EQ(logLevelFromName("DEBUG"), 14);
    EXPECT_EQ(logLevelFromName("debug"), 6);
    EXPECT_EQ(logLevelFromName(""), 6);
}
