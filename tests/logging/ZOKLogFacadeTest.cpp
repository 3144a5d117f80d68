/*
 * Checks the logging wrappers on two sides: what text a wrapper emits for given arguments, and
 * which functions the table of entries holds under different ZOKLOG settings. The first tests run
 * in this process with a RecordedLog, whose Take() hands over the emitted events as text and
 * empties the record. The binding tests need a fresh process for each environment, so a ChildRole
 * ties a name to a report function, runChild starts it by that name, and the parent compares the
 * key=value lines it printed. Reports that go through the events library also put markers around
 * the library's own output, so that event lines can be told from the report.
 */
#include "ZOKLog.h"

#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKJOStream.h"
#include "ZOKLogProvider.h"
#include "ZOKLoggerNode.h"
#include "ZOKLoggerNodeSettings.h"
#include "ZOKNodeImpl.h"
#include "ZOKTestChild.h"
#include "ZOKTestLoggingEnv.h"
#include "ZOKTestFiles.h"
#include "ZOKTestLogEntries.h"
#include "ZOKTrace.h"
#include "ZOKTraceContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace ZOK;

namespace {

using test::Env;

// Generated identifiers compared by place, not by value.
std::string withoutIds(std::string text)
{
    // An id here is a quoted "c" followed by 24 lower-case letters or digits, so shorter test ids
    // such as "parent-id" stay readable and can still be compared by value. The pattern is static
    // so that it is compiled once and not for each line.
    static std::regex const id("\"c[0-9a-z]{24}\"");
    return std::regex_replace(text, id, "\"<id>\"");
}

std::vector<std::string> lines(std::string const& text)
{
    // getline drops the line feed, keeps a last line that has none, and gives no entry for empty
    // text.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(withoutIds(line));
    return out;
}

TraceContext contextWithId(char const* id)
{
    // The size given to snprintf bounds the copy and leaves room for the closing NUL, so an id
    // longer than the array is cut instead of running past it.
    TraceId raw = {};
    std::snprintf(raw, sizeof raw, "%s", id);
    return TraceContext(std::make_shared<TraceContextImpl>(raw, false));
}

// One row of the table: a call to run later, and the texts it must emit, in order, with generated
// ids already replaced by "<id>".
struct WrapperCase {
    char const* name;
    std::function<void()> call;
    std::vector<std::string> expected; // empty: nothing emitted
};

std::vector<WrapperCase> wrapperCases()
{
    // The link cases capture these two by value because their calls run after this function has
    // returned; a capture by reference would then point at dead locals.
    HypervisorIdentifier const from("alpha", 4000);
    HypervisorIdentifier const to("beta", 4001);
    // Both link events end with the text form of the target, not of the source. Taking it from the
    // object keeps the expected lines right if that form changes.
    std::string const toText = to.Stringify();
    // In the cleaned cases a line feed becomes one blank and a carriage return disappears:
    // "one\r\ntwo\r\n" gives "one two ", and "\r\r\r" gives an empty text. Cases called unchanged
    // pin the wrappers that pass line ends on. The recorded form puts quotes around a text without
    // escaping it, so inner quotes and line feeds appear as they are. A -1 widened to 64 bits and
    // read as unsigned is 18446744073709551615, which is why select resolved expects that number.
    return {
        {"error: each line end one blank", [] { Log::Error("one\r\ntwo\r\n"); }, {"zokError(\"one two \")"}},
        {"error: carriage returns only", [] { Log::Error("\r\r\r"); }, {"zokError(\"\")"}},
        {"error: cut at a NUL", [] { Log::Error(std::string("cut\0here", 8)); }, {"zokError(\"cut\")"}},
        {"error: other bytes kept", [] { Log::Error("tab\there \"q\""); }, {"zokError(\"tab\there \"q\"\")"}},
        {"hypervisor creation: message cleaned, revision",
         [] { Log::HypervisorCreation("up\nnow", 77); },
         {"zokHypervisorCreation_v2(\"up now\", 77)"}},
        {"store creation cleaned", [] { Log::StoreCreation("s\r\n1"); }, {"zokStoreCreation(\"s 1\")"}},
        {"authentication rejected cleaned",
         [] { Log::AuthenticationRejected("no\n"); },
         {"zokAuthenticationRejected(\"no \")"}},
        {"node creation: message cleaned, index",
         [] { Log::NodeCreation("a\nb", -3); },
         {"zokNodeCreation(\"a b\", -3)"}},
        {"node destruction", [] { Log::NodeDestruction("n", 2); }, {"zokNodeDestruction(\"n\", 2)"}},
        {"node autoscaled", [] { Log::NodeAutoscaled("x\r", 1); }, {"zokNodeAutoscaled(\"x\", 1)"}},
        {"process start: pid moves to the second place",
         [] { Log::ProcessStart(42, "/bin/x\n", "out.txt", 3, 1); },
         {"zokProcessStart_v2(\"/bin/x\n\", 42, \"out.txt\", 3, 1)"}},
        {"process end -1", [] { Log::ProcessEnd(42, -1); }, {"zokProcessEnd(\"RC: -1\", 42)"}},
        {"process end 0", [] { Log::ProcessEnd(7, 0); }, {"zokProcessEnd(\"RC: 0\", 7)"}},
        {"select request unchanged", [] { Log::SelectRequest("p\n", "i"); }, {"zokSelectRequest_v1(\"p\n\", \"i\")"}},
        {"select pending", [] { Log::SelectPending("p", "i"); }, {"zokSelectPending_v1(\"p\", \"i\")"}},
        {"select resolved: -1 sign-extended",
         [] { Log::SelectResolved("p", "i", -1, "h:1"); },
         {"zokSelectResolved_v2(\"p\", \"i\", 18446744073709551615, \"h:1\")"}},
        {"select resolved: 3",
         [] { Log::SelectResolved("p", "i", 3, "h"); },
         {"zokSelectResolved_v2(\"p\", \"i\", 3, \"h\")"}},
        {"select unresolved",
         [] { Log::SelectUnresolved("p", "i", "timeout"); },
         {"zokSelectUnresolved_v1(\"p\", \"i\", \"timeout\")"}},
        {"close id request unchanged",
         [] { Log::CloseIdRequest("p\r", "i"); },
         {"zokCloseIdRequest_v1(\"p\r\", \"i\")"}},
        {"close id forward", [] { Log::CloseIdForward("p", "i"); }, {"zokCloseIdForward_v1(\"p\", \"i\")"}},
        {"close id resolved", [] { Log::CloseIdResolved("p", "i", 1); }, {"zokCloseIdResolved_v1(\"p\", \"i\", 1)"}},
        {"subscribe: new id, none context, topic cleaned",
         [] { Log::Subscribe(TraceContext::none, "to\npic"); },
         {"zokSubscribe(\"<id>\", \"\", \"\", \"to pic\")"}},
        {"unsubscribe: the context's id as parent",
         [] { Log::Unsubscribe(contextWithId("parent-id"), "t"); },
         {"zokUnsubscribe(\"<id>\", \"parent-id\", \"\", \"t\")"}},
        {"link request: hosts, ports, the text form",
         [=] { Log::HypervisorLinkRequest(from, to); },
         {"zokHypervisorLinkRequest_v2(\"alpha\", 4000, \"beta\", 4001, \"" + toText + "\")"}},
        {"link failed", [=] { Log::HypervisorLinkFailed(from, to); },
         {"zokHypervisorLinkFailed_v2(\"alpha\", 4000, \"beta\", 4001, \"" + toText + "\")"}},
        {"CAS request by kind: url and referer unchanged, the key masked",
         [] {
             // The first key has 15 characters and the others are already "**", yet the four
             // expected lines show the same masked text and differ only in the event name.
             Log::CASSessionRequest(Log::LoginByType::Transient, "u", "a-secret-token\n", "r");
             Log::CASSessionRequest(Log::LoginByType::Secret, "u", "**", "r");
             Log::CASSessionRequest(Log::LoginByType::Cookie, "u", "**", "r");
             Log::CASSessionRequest(Log::LoginByType::Password, "u", "**", "r");
         },
         {"zokCASSessionRequestByTransientEvent(\"u\", \"**\", \"r\")",
          "zokCASSessionRequestBySecretEvent(\"u\", \"**\", \"r\")",
          "zokCASSessionRequestByCookieEvent(\"u\", \"**\", \"r\")",
          "zokCASSessionRequestByPasswordEvent(\"u\", \"**\", \"r\")"}},
        {"CAS request of another kind emits nothing",
         [] {
             // Neither 4 nor -1 is a kind these wrappers have an event for, so both calls must
             // return without emitting; the empty list below states that.
             Log::CASSessionRequest(static_cast<Log::LoginByType>(4), "u", "k", "r");
             Log::CASSessionResponse(static_cast<Log::LoginByType>(-1), 0, 200);
         },
         {}},
        {"CAS request without a key", [] { Log::CASSessionRequest(Log::LoginByType::Secret, "u", "", "r"); },
         {"zokCASSessionRequestBySecretEvent(\"u\", \"\", \"r\")"}},
        {"CAS response", [] { Log::CASSessionResponse(Log::LoginByType::Cookie, -5, 401); },
         {"zokCASSessionResponseByCookieEvent(-5, 401)"}},
        {"registry events unchanged",
         [] {
             // The line feeds at the end of the first and third calls' texts must come out again,
             // which sets these events apart from the cleaned ones above.
             Log::AuthRequestUrlFromRegistry("t\n", "s");
             Log::AuthUrlRetrievedFromRegistry("t", "s", "u");
             Log::AuthErrorFromRegistry("t", "s", 500, "e\n");
             Log::AuthNoResponseFromRegistry("t", "s", -2);
         },
         {"zokAuthRequestUrlFromRegistry(\"t\n\", \"s\")", "zokAuthUrlRetrievedFromRegistry(\"t\", \"s\", \"u\")",
          "zokAuthErrorFromRegistry(\"t\", \"s\", 500, \"e\n\")", "zokAuthNoResponseFromRegistry(\"t\", \"s\", -2)"}},
        {"user events: tags empty without, compact with",
         [] {
             // Without tags the last argument is an empty text. With a JOStream it is the JSON
             // without blanks, here {"k":1}.
             Log::warning("app", "ev", "m\n");
             JSON::JOStream tags;
             tags.Add("k", 1);
             Log::info("app", "ev", "m", tags);
         },
         {"usrWarning_v2(\"app\", \"ev\", \"m\n\", \"\")", "usrInfo_v2(\"app\", \"ev\", \"m\", \"{\"k\":1}\")"}},
        {"metric", [] { Metric::info("app", "c", "s", "n", 1.5f, "ms", "1s"); },
         {"runmeshMetricInfo_v1(\"app\", \"c\", \"s\", \"n\", 1.500000, \"ms\", \"1s\", \"\")"}},
    };
}

TEST(LogFacade, WrappersCleanAndMapTheirArgumentsAsTheTableSays)
{
    // The record has to exist before the first wrapper is called, since it is what catches the
    // events.
    test::RecordedLog log;
    // The range-for keeps the returned vector alive for the whole loop, so the reference stays
    // valid while the case's call runs.
    for (WrapperCase const& c : wrapperCases()) {
        c.call();
        std::vector<std::string> got;
        // Take() empties the record, so a case sees its own events only and one that emits too
        // much does not spoil the next.
        for (std::string const& text : log.Take())
            got.push_back(withoutIds(text));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(LogFacade, SubscriptionsDrawANewIdEachTime)
{
    test::RecordedLog log;
    Log::Subscribe(TraceContext::none, "t");
    Log::Subscribe(TraceContext::none, "t");
    // The events are read in place here, without Take(), to reach the raw first argument. The
    // assertion stops the test before the indexes below could go past the end.
    ASSERT_EQ(test::loggedEvents().size(), 2u);
    std::string const first = test::loggedEvents()[0].args[0];
    EXPECT_EQ(first.size(), 27u); // 25 characters and the quotes
    EXPECT_NE(first, test::loggedEvents()[1].args[0]);
}

TEST(LogFacade, EachWrapperTestsItsOwnEntryOnly)
{
    test::RecordedLog log;
    // An empty entry silences its wrapper. With the request entry emptied, the request call gives
    // nothing while the resolved call still emits; emptying the second entry then silences that
    // one too.
    Log::eventEntries().zokCloseIdRequest_v1 = nullptr;
    Log::CloseIdRequest("p", "i");
    Log::CloseIdResolved("p", "i", 0);
    EXPECT_EQ(log.Take(), std::vector<std::string>{"zokCloseIdResolved_v1(\"p\", \"i\", 0)"});
    Log::eventEntries().zokCloseIdResolved_v1 = nullptr;
    Log::CloseIdResolved("p", "i", 0);
    EXPECT_TRUE(log.Take().empty());
}

TEST(LogFacade, SelectionWrappersWithATraceLogOnTheTraceAndLeaveTheirEntries)
{
    test::RecordedLog log;
    {
        Trace trace("app", "sel");
        // Drops what creating the trace emitted, so that the comparison below holds the four
        // selection events alone.
        log.Take();
        Log::SelectRequest("p", "i", &trace);
        Log::SelectPending("p", "i", &trace);
        Log::SelectResolved("p", "i", 3, "h", &trace);
        Log::SelectUnresolved("p", "i", "grid full", &trace);
        // The id is generated, so it is read from the trace. It is not replaced by "<id>" here,
        // which also proves that the events carry this trace's id and not a new one.
        std::string const id = std::string("\"") + trace.GetCurrentTraceId() + "\"";
        std::vector<std::string> const expected = {
            "usrTraceInfo(\"app\", \"select_request_v2\", " + id + ", \"pool: p, id: i\", \"\")",
            "usrTraceInfo(\"app\", \"select_pending_v2\", " + id + ", \"pool: p, id: i\", \"\")",
            "usrTraceInfo(\"app\", \"select_resolved_v3\", " + id +
                ", \"pool: p, id: i, node_index: 3, hypervisor_identifier: h\", \"\")",
            "usrTraceWarning(\"app\", \"select_unresolved_v2\", " + id +
                ", \"pool: p, id: i, reason: grid full\", \"\")",
        };
        // Compared inside the block, because the end of the trace's life emits an event of its
        // own.
        EXPECT_EQ(log.Take(), expected);
    }
}

// How many entries are empty, and how many hold the in-process emitter of their name.
void reportTable(char const* prefix)
{
    // An entry that holds some other function, such as one from the events library, counts in
    // neither number, so the two sums need not add up to the size of the table.
    Log::EventEntries& e = Log::eventEntries();
    int empty = 0, inProcess = 0;
// The lists apply this macro to each entry name. A comparison adds 1 when it holds and 0 when not,
// and &LoggerLib::name is the in-process function of the same name as the entry.
#define ZOK_TEST_COUNT(name)                                                                                    \
    empty += e.name.load() == nullptr;                                                                         \
    inProcess += e.name.load() == &LoggerLib::name;
    // Two lists make up the 67 entries that the tests expect: 6 controls and 61 events. A new
    // entry in either list changes the numbers in the tests below.
    ZOK_LOG_CONTROL_ENTRIES(ZOK_TEST_COUNT)
    ZOK_LOG_EVENT_ENTRIES(ZOK_TEST_COUNT)
#undef ZOK_TEST_COUNT
    std::printf("%sempty=%d\n%sinProcess=%d\n", prefix, empty, prefix, inProcess);
}

int reportDisabledThenUrl()
{
    // The first wrapper call does the binding. With DISABLED it marks the table as bound while its
    // entries stay empty, so bound=1 and empty=67 belong together.
    Log::Error("nothing");
    std::printf("bound=%d\n", int(Log::detail::bound.load()));
    reportTable("");
    // Setting a URL fills the table again although it was already bound, and moves the provider to
    // 3. The prefix keeps the second report's keys, such as "afterempty", apart from the first's.
    Log::SetLoggerUrl("");
    std::printf("provider=%d\n", int(GetLogProvider()));
    reportTable("after");
    return 0;
}
// The name must be the same text as the one given to runChild; it is the only tie between the test
// and this function.
test::ChildRole const disabledThenUrl("log-facade-disabled", reportDisabledThenUrl);

TEST(LogFacadeBinding, DisabledBindsNothingAndALaterUrlBindsInProcess)
{
    test::ChildResult const child = test::runChild("log-facade-disabled", test::loggingEnv({{"ZOKLOG", "DISABLED"}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["bound"], "1");
    EXPECT_EQ(values["empty"], "67");
    EXPECT_EQ(values["provider"], "3");
    EXPECT_EQ(values["afterempty"], "0");
    EXPECT_EQ(values["afterinProcess"], "67");
}

// Disabled at first, then pointed at a logger node: only what follows reaches it.
int reportDisabledThenLoggerNode()
{
    // This call already binds the process with logging off. Its text is dropped, not kept for the
    // node that is set next.
    Log::Error("before");
    Log::SetLoggerUrl(getEnvAsString("NODE_URL"));
    Log::Error("after");
    // Sends out what is still pending before the child ends; the parent looks for "after" in the
    // node's file.
    Log::Flush();
    return 0;
}
test::ChildRole const disabledThenLoggerNode("log-facade-disabled-then-node", reportDisabledThenLoggerNode);

TEST(LogFacadeBinding, ALaterUrlTurnsLoggingOnInADisabledProcess)
{
    // The parent plays the receiving side: it runs a logger node that writes to a file, and the
    // child reaches it through a URL passed in NODE_URL.
    test::TempFolder remote;
    std::string const path = remote.Path() + "/remote.log";
    NoHypervisorContextImpl context;
    LoggerNodeSettings settings;
    settings.socket = true;
    settings.socketRange = "0";
    settings.onlyLocal = true;
    // Maps a file to the providers whose events go into it, so only events of runmesh_zok can show
    // up in remote.log.
    settings.events = {{path, {"runmesh_zok"}}};
    auto* node = new LoggerNode(settings);
    ASSERT_EQ(S_OK, node->GetImpl()->ExecuteAsync(context, node->GetImpl(), nullptr));
    // The address is asked of the node after it was started and is not fixed in the test, so the
    // child must be given it from here.
    std::string const url = node->GetImpl()->GetUrl(2);
    test::ChildResult const child =
        test::runChild("log-facade-disabled-then-node", test::loggingEnv({{"ZOKLOG", "DISABLED"}, {"NODE_URL", url}}));
    // Stop, Join and delete come before the file is read, so that the node has finished writing.
    // The child's exit code is looked at only afterwards, so a failing child does not leave the
    // node running.
    node->Stop();
    node->GetImpl()->Join();
    delete node;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    std::ifstream in(path);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);)
        got.push_back(line);
    // One line in all means that "before" left no trace; the next check makes sure that the line
    // is the later one.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("message = \"after\""), std::string::npos) << got[0];
}

int reportInProcess()
{
    // Binds the table without emitting an event, so the report shows the effect of the provider
    // alone.
    Log::ForceLoggerInit();
    reportTable("");
    return 0;
}
test::ChildRole const inProcess("log-facade-in-process", reportInProcess);

TEST(LogFacadeBinding, LoggerProvidersBindAllEntriesInProcess)
{
    test::TempFolder home;
    // Three different providers, one result: the controls and the events are all bound to the
    // in-process functions, so no entry is left empty. The temporary home keeps files of the
    // embedded logger out of other folders.
    for (char const* provider : {"EMBEDDED", "URL", "HYPERVISOR"}) {
        test::ChildResult const child = test::runChild(
            "log-facade-in-process", test::loggingEnv({{"ZOKLOG", provider}, {"ZOKLOG_HOME", home.Path()}}));
        ASSERT_EQ(child.exitCode, 0) << provider << child.output;
        auto values = child.Values();
        EXPECT_EQ(values["inProcess"], "67") << provider;
    }
}

// Events through the events library, whose lines come back on standard output.
int reportThroughLibrary()
{
    std::printf("== start\n");
    // The library writes to standard output too. Flushing puts the marker out before its lines;
    // left in the buffer, it could land after them and libraryLines would lose events.
    std::fflush(stdout);
    Log::Error("two\r\nlines");
    Log::CloseIdRequest("p", "i");
    Log::CloseIdResolved("p", "i", 1);
    Log::ProcessEnd(9, -1);
    Log::SelectResolved("p", "i", -1, "h");
    Log::Subscribe(contextWithId("ctx"), "topic");
    {
        // The block ends the trace before the flush below, so that its end event is still printed
        // between the markers.
        Trace trace("app", "work", true);
        trace.Info("step", "a \"quoted\" text\n");
    }
    // Neither of these two calls moves the binding in-process: the report below still gives
    // inProcess=0, unlike after WaitForLoggerContext in a later test.
    Log::Flush();
    Log::SyncLogger();
    std::printf("== end\n");
    // Printed after the end marker, so the counts are never taken for event lines.
    reportTable("");
    std::fflush(stdout);
    return 0;
}
test::ChildRole const throughLibrary("log-facade-library", reportThroughLibrary);

std::vector<std::string> libraryLines(test::ChildResult const& child)
{
    // Keeps what lies between the two markers and leaves out the markers themselves. The lines
    // have passed through lines(), so generated ids already read "<id>".
    std::vector<std::string> out;
    bool inside = false;
    for (std::string const& line : lines(child.output)) {
        if (line == "== start" || line == "== end") {
            inside = line == "== start";
            continue;
        }
        if (inside)
            out.push_back(line);
    }
    return out;
}

// Nine lines in the order of the calls in reportThroughLibrary; neighbouring literals without a
// comma between them form one line. The last three come from one Trace: its creation, its Info
// call and its end. Unlike the recorded texts above, this output escapes quotes and line feeds
// inside a message.
std::vector<std::string> const kLibraryLines = {
    "runmesh_zok:error_zok message=\"two lines\"",
    "runmesh_zok:closeid_request_v1 pool=\"p\", id=\"i\"",
    "runmesh_zok:closeid_resolved_v1 pool=\"p\", id=\"i\", is_closed=1",
    "runmesh_zok:process_end message=\"RC: -1\", pid_child=9",
    "runmesh_zok:select_resolved_v2 pool=\"p\", id=\"i\", index=18446744073709551615, hyp=\"h\"",
    "runmesh_zok:subscribe traceid=\"<id>\", parent_traceid=\"ctx\", previous_traceid=\"\", pool=\"topic\"",
    "runmesh_users:trace_start provider=\"app\", eventname=\"work\", async=\"async\", traceid=\"<id>\", "
    "parent_traceid=\"\", previous_traceid=\"\", tags=\"\"",
    "runmesh_users:trace_info_v1 provider=\"app\", eventname=\"step\", traceid=\"<id>\", "
    "message=\"a \\\"quoted\\\" text\\n\", tags=\"\"",
    "runmesh_users:trace_end_v2 provider=\"app\", eventname=\"work\", async=\"async\", traceid=\"<id>\", rc=0, "
    "tags=\"\"",
};

TEST(LogFacadeBinding, EventsProvidersCallTheEventsLibrary)
{
    // Both names stand for the events library and must give the same lines. LD_LIBRARY_PATH names
    // the folder it is loaded from.
    for (char const* provider : {"COUT", "lttng"}) {
        test::ChildResult const child = test::runChild(
            "log-facade-library", test::loggingEnv({{"ZOKLOG", provider}, {"LD_LIBRARY_PATH", ZOKEVENTS_DIR}}));
        ASSERT_EQ(child.exitCode, 0) << child.output;
        EXPECT_EQ(libraryLines(child), kLibraryLines) << provider;
        auto values = child.Values();
        // The six controls are never looked up.
        EXPECT_EQ(values["empty"], "6");
        EXPECT_EQ(values["inProcess"], "0");
    }
}

TEST(LogFacadeBinding, ALibraryLackingNamesStillBindsTheRest)
{
    // This folder's library has no function for error_zok and closeid_request_v1. Their entries
    // stay empty and their calls print nothing, so 6 controls and 2 events make 8.
    test::ChildResult const child = test::runChild(
        "log-facade-library", test::loggingEnv({{"ZOKLOG", "COUT"}, {"LD_LIBRARY_PATH", ZOKEVENTS_PARTIAL_DIR}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    std::vector<std::string> expected;
    // rfind with position 0 can only match at the start of the line, so it is a prefix test. The
    // other lines must still come in their old order.
    for (std::string const& line : kLibraryLines)
        if (line.rfind("runmesh_zok:error_zok", 0) != 0 && line.rfind("runmesh_zok:closeid_request_v1", 0) != 0)
            expected.push_back(line);
    EXPECT_EQ(libraryLines(child), expected);
    EXPECT_EQ(child.Values()["empty"], "8");
}

TEST(LogFacadeBinding, NoEventsLibraryBindsNothing)
{
    // Both search variables name an empty folder, so no library is found. The child must still run
    // through its calls and exit with 0, with 67 entries left empty.
    test::TempFolder empty;
    test::ChildResult const child = test::runChild(
        "log-facade-library",
        test::loggingEnv({{"ZOKLOG", "COUT"}, {"LD_LIBRARY_PATH", empty.Path()}, {"PATH", empty.Path()}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    EXPECT_TRUE(libraryLines(child).empty()) << child.output;
    EXPECT_EQ(child.Values()["empty"], "67");
}

int reportLibraryThenRebound()
{
    // The first event binds the table to the library. The control that follows has no function
    // there, so it moves the whole table in-process, the events included.
    Log::Error("to the library");
    Log::WaitForLoggerContext();
    reportTable("");
    std::printf("provider=%d\n", int(GetLogProvider()));
    return 0;
}
test::ChildRole const libraryThenRebound("log-facade-rebound", reportLibraryThenRebound);

TEST(LogFacadeBinding, AControlMovesALibraryBindingInProcess)
{
    test::ChildResult const child = test::runChild(
        "log-facade-rebound", test::loggingEnv({{"ZOKLOG", "COUT"}, {"LD_LIBRARY_PATH", ZOKEVENTS_DIR}}));
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["inProcess"], "67");
    // WaitForLoggerContext leaves the provider as it was.
    EXPECT_EQ(values["provider"], "2");
    // The event sent before the move still came out through the library.
    EXPECT_NE(child.output.find("runmesh_zok:error_zok message=\"to the library\""), std::string::npos);
}

} // namespace
