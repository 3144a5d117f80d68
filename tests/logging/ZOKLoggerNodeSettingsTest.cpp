#include "ZOKLoggerNodeSettings.h"

#include "ZOKJIStream.h"
#include "ZOKNodeSettings.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZOK;

namespace {

JSON::JIStream parse(std::string const& text)
{
    static std::vector<std::string> keep; // ParseView keeps the text
    keep.push_back(text);
    JSON::JIStream json;
    EXPECT_TRUE(json.ParseView(ZOK::StringView(keep.back()), true)) << text;
    return json;
}

} // namespace

TEST(LoggerNodeSettings, ReadsTheKeysItFinds)
{
    struct Case {
        char const* json;
        bool socket;
        char const* range;
        bool shm;
        uint32_t seed;
        int connection;
    };
    Case const cases[] = {
        {R"({})", false, "", false, 0, 4},
        {R"({"port":7000})", true, "7000", false, 0, 2},
        {R"({"socketPort":7001,"port":7000})", true, "7001", false, 0, 2},
        {R"({"socketRange":"7000-7010","socketPort":7001})", true, "7000-7010", false, 0, 2},
        {R"({"shmSeed":4000000000})", false, "", true, 4000000000u, 1},
        {R"({"shmSeed":12,"port":9})", true, "9", true, 12, 1},
    };
    for (Case const& c : cases) {
        LoggerNodeSettings settings;
        std::string error = "untouched";
        ASSERT_TRUE(LoggerNodeSettings::FromJSON(parse(c.json), settings, &error)) << c.json;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(settings.socket, c.socket) << c.json;
        EXPECT_EQ(settings.socketRange, c.range) << c.json;
        EXPECT_EQ(settings.sharedMemory, c.shm) << c.json;
        EXPECT_EQ(settings.shmSeed, c.seed) << c.json;
        EXPECT_TRUE(settings.onlyLocal) << c.json;
        EXPECT_EQ(settings.GetConnnectionType(), c.connection) << c.json;
    }
}

TEST(LoggerNodeSettings, LevelBufferAndPeriod)
{
    struct Case {
        char const* json;
        LogLevel level;
    };
    Case const cases[] = {{R"({"logLevel":"debug"})", LogLevel::Debug},   {R"({"logLevel":"Warning"})", LogLevel::Warning},
                          {R"({"logLevel":"CRITICAL"})", LogLevel::Critical}, {R"({"logLevel":"error"})", LogLevel::Error},
                          {R"({"logLevel":"info"})", LogLevel::Info},     {R"({"logLevel":"verbose"})", LogLevel::Info}};
    for (Case const& c : cases) {
        LoggerNodeSettings settings;
        settings.level = LogLevel::Critical == c.level ? LogLevel::Debug : LogLevel::Critical;
        ASSERT_TRUE(LoggerNodeSettings::FromJSON(parse(c.json), settings));
        EXPECT_EQ(settings.level, c.level) << c.json;
    }
    LoggerNodeSettings settings;
    settings.bufferSize = 1;
    settings.flushFrequency = 1;
    ASSERT_TRUE(LoggerNodeSettings::FromJSON(parse(R"({"bufferSize":4096,"flushFrequency":0.25,"other":1})"), settings));
    EXPECT_EQ(settings.bufferSize, 4096);
    EXPECT_EQ(settings.flushFrequency, 0.25);
    EXPECT_EQ(settings.level, LogLevel::Info);
}

TEST(LoggerNodeSettings, Events)
{
    LoggerNodeSettings settings;
    settings.events["/kept.log"] = {"runmesh_zok"};
    ASSERT_TRUE(LoggerNodeSettings::FromJSON(
        parse(R"({"events":{"/a.log":["runmesh_zok","runmesh_users"],"/kept.log":["runmesh_pxn"],"/b.log":["x"]}})"),
        settings));
    EXPECT_EQ(settings.events, (LogEvents{{"/a.log", {"runmesh_zok", "runmesh_users"}},
                                          {"/b.log", {"x"}},
                                          {"/kept.log", {"runmesh_zok"}}}));

    LoggerNodeSettings bad;
    bad.bufferSize = 3;
    std::string error;
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(
        parse(R"({"bufferSize":77,"events":{"/a.log":["p"],"/b.log":"runmesh_zok"}})"), bad, &error));
    EXPECT_EQ(error, "Failed to parse events, error on key \"/b.log\"");
    EXPECT_EQ(bad.bufferSize, 77);
    EXPECT_EQ(bad.events.count("/a.log"), 1u);

    LoggerNodeSettings numbers;
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(parse(R"({"events":{"/n.log":[1,2]}})"), numbers, &error));
    EXPECT_EQ(error, "Failed to parse events, error on key \"/n.log\"");
}

TEST(LoggerNodeSettings, FromAFile)
{
    test::TempFolder folder;
    LoggerNodeSettings settings;
    std::string error;
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(folder.Write("bad.json", "{nope"), settings, &error));
    EXPECT_EQ(error, "Could not parse JSON file");
    EXPECT_FALSE(LoggerNodeSettings::FromJSON(folder / "missing.json", settings, &error));
    EXPECT_EQ(error, "Could not parse JSON file");
    ASSERT_TRUE(LoggerNodeSettings::FromJSON(folder.Write("good.json", R"({"port":7000,"logLevel":"DEBUG"})"), settings));
    EXPECT_EQ(settings.socketRange, "7000");
    EXPECT_EQ(settings.level, LogLevel::Debug);
}

TEST(LoggerNodeSettings, ToNodeSettings)
{
    LoggerNodeSettings settings;
    settings.inProcess = true;
    settings.socket = true;
    settings.socketRange = "7000-7001";
    settings.webSocket = true;
    settings.webSocketRange = "8000";
    settings.onlyLocal = true;
    NodeSettings const node = settings.ToNodeSettings();
    EXPECT_TRUE(node.connectionTypes[0]);
    EXPECT_FALSE(node.connectionTypes[1]);
    EXPECT_TRUE(node.connectionTypes[2]);
    EXPECT_TRUE(node.connectionTypes[3]);
    EXPECT_EQ(node.socketRange, "7000-7001");
    EXPECT_EQ(node.webSocketRange, "8000");
    EXPECT_TRUE(node.onlyLocal);
    EXPECT_EQ(settings.GetConnnectionType(), 0);

    LoggerNodeSettings shm;
    shm.sharedMemory = true;
    shm.shmSeed = 99;
    NodeSettings const shmNode = shm.ToNodeSettings();
    EXPECT_TRUE(shmNode.connectionTypes[1]);
    EXPECT_EQ(shmNode.shmSeed, 99u);
    EXPECT_FALSE(shmNode.onlyLocal);
}
