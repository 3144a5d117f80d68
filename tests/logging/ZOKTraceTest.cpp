/*
 * Checks the event texts that traces produce and the ids they carry. Most of it is table-driven: a
 * row's lambda runs trace calls, a recorder collects the emitted events, generated ids are
 * replaced by letters, and the result must equal the row's list exactly, order included. Since the
 * end of a trace can come from its destructor, the scopes inside the lambdas are part of what is
 * tested. The remaining tests read ids straight from the objects, for relations that need no log
 * and for the state where nothing is bound.
 */
#include "ZOKTrace.h"

#include "ZOKInternalTrace.h"
#include "ZOKJOStream.h"
#include "ZOKTestLogEntries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

// Makes a context with a readable, fixed id and the verbose flag false. A short id such as "ctx"
// doesn't match the pattern in named(), so it appears unchanged in the expected rows.
TraceContext contextWithId(char const* id)
{
    TraceId raw = {};
    // Bounded by the array size: a longer id would be cut, and the copy is terminated either way.
    std::snprintf(raw, sizeof raw, "%s", id);
    return TraceContext(std::make_shared<TraceContextImpl>(raw, false));
}

// Generated ids named A, B, ... in the order they first appear, so that a row shows which
// event carries which trace's id.
std::vector<std::string> named(std::vector<std::string> const& texts)
{
    // The quotes are part of the match, so only a complete quoted value of 25 characters, "c" and
    // 24 more, is replaced. Compiled once and shared by later calls.
    static std::regex const id("\"c[0-9a-z]{24}\"");
    // Shared by all texts of one call, so an id that is B in its start event is also B as a later
    // event's parent or previous id. The next call starts again at A.
    std::map<std::string, std::string> names;
    std::vector<std::string> out;
    for (std::string const& text : texts) {
        std::string result;
        auto last = text.cbegin();
        for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) {
            // position() counts from the start of the whole text, not from the previous match, so
            // it can be added to cbegin() directly.
            result.append(last, text.cbegin() + it->position());
            auto [found, added] = names.emplace(it->str(), std::string());
            // emplace leaves a known id's letter alone. For a new id, size() already counts it:
            // the first gives 'A' + 1 - 1 = A, the second B. A row must stay within 26 ids to get
            // letters.
            if (added)
                found->second = std::string("\"") + char('A' + names.size() - 1) + "\"";
            result += found->second;
            last = text.cbegin() + it->position() + it->length();
        }
        // Keeps what follows the last match, or the entire text when it holds no generated id.
        result.append(last, text.cend());
        out.push_back(result);
    }
    return out;
}

JSON::JOStream tag(char const* key, int value)
{
    JSON::JOStream tags;
    tags.Add(key, value);
    return tags;
}

// One row: name is shown on failure, and expected lists one text per event in the order emitted.
struct TraceCase {
    char const* name;
    std::function<void()> run;
    std::vector<std::string> expected;
};

std::vector<TraceCase> const kCases = {
    {"a root: empty parent and previous, end at destruction",
     [] { Trace t("app", "root"); },
     {R"(usrTraceStart("app", "root", false, "A", "", "", ""))",
      R"(usrTraceEnd_v2("app", "root", false, "A", 0, ""))"}},
    {"a child of a trace: its async, the creator's id as parent",
     [] {
         Trace t("app", "root");
         // Locals are destroyed in reverse order, so c ends before t and the row lists B's end
         // ahead of A's.
         Trace c = t.Child("lib", "child", true);
     },
     {R"(usrTraceStart("app", "root", false, "A", "", "", ""))",
      R"(usrTraceStart("lib", "child", true, "B", "A", "", ""))",
      R"(usrTraceEnd_v2("lib", "child", true, "B", 0, ""))",
      R"(usrTraceEnd_v2("app", "root", false, "A", 0, ""))"}},
    {"a child of a context",
     [] { Trace c = Trace::Child(contextWithId("ctx"), "app", "c"); },
     {R"(usrTraceStart("app", "c", false, "A", "ctx", "", ""))", R"(usrTraceEnd_v2("app", "c", false, "A", 0, ""))"}},
    {"a child of the none context is a root",
     [] { Trace c = Trace::Child(TraceContext::none, "app", "c", true); },
     {R"(usrTraceStart("app", "c", true, "A", "", "", ""))", R"(usrTraceEnd_v2("app", "c", true, "A", 0, ""))"}},
    {"Next: the old ends first, the new follows it without parent and keeps async",
     [] {
         Trace t = Trace::Child(contextWithId("ctx"), "app", "a", true);
         t.Next("app", "b");
     },
     {R"(usrTraceStart("app", "a", true, "A", "ctx", "", ""))", R"(usrTraceEnd_v2("app", "a", true, "A", 0, ""))",
      R"(usrTraceStart("app", "b", true, "B", "", "A", ""))", R"(usrTraceEnd_v2("app", "b", true, "B", 0, ""))"}},
    {"Next with rc 5 ends with the warning twin",
     [] {
         Trace t("app", "a");
         // A nonzero rc selects usrTraceEndWarning_v2 for the old trace only; the new one ends
         // with its own rc, here 0.
         t.Next("app", "b", 5);
         t.End();
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", ""))", R"(usrTraceEndWarning_v2("app", "a", false, "A", 5, ""))",
      R"(usrTraceStart("app", "b", false, "B", "", "A", ""))", R"(usrTraceEnd_v2("app", "b", false, "B", 0, ""))"}},
    {"Next with start tags, rc and end tags",
     [] {
         Trace t("app", "a");
         // The first tags go to the start of b, while the rc and the last tags go to the end of a.
         t.Next("app", "b", tag("s", 1), 2, tag("e", 2));
         t.End();
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", ""))",
      R"(usrTraceEndWarning_v2("app", "a", false, "A", 2, "{"e":2}"))",
      R"(usrTraceStart("app", "b", false, "B", "", "A", "{"s":1}"))",
      R"(usrTraceEnd_v2("app", "b", false, "B", 0, ""))"}},
    {"End(3) then destruction: one end",
     [] {
         Trace t("app", "a");
         // An explicit End keeps the destructor from emitting another end, so rc 3 is the only one
         // reported.
         t.End(3);
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", ""))",
      R"(usrTraceEndWarning_v2("app", "a", false, "A", 3, ""))"}},
    {"End() twice: two ends",
     [] {
         Trace t("app", "a");
         t.End();
         // Only the destructor is held back by an earlier End; a repeated explicit call emits
         // again.
         t.End();
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", ""))", R"(usrTraceEnd_v2("app", "a", false, "A", 0, ""))",
      R"(usrTraceEnd_v2("app", "a", false, "A", 0, ""))"}},
    {"messages: the trace's provider, the call's event name, tags",
     [] {
         Trace t("app", "a", tag("k", 7));
         t.Critical("c", "1");
         t.Error("e", "2");
         t.Warning("w", "3", tag("x", 1));
         // The newline reaches the event unescaped, which is why this event's expected text is an
         // ordinary literal and not a raw one.
         t.Debug("d", "4\n");
         t.End(0, tag("z", 0));
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", "{"k":7}"))", R"(usrTraceCritical("app", "c", "A", "1", ""))",
      R"(usrTraceError("app", "e", "A", "2", ""))", R"(usrTraceWarning("app", "w", "A", "3", "{"x":1}"))",
      "usrTraceDebug(\"app\", \"d\", \"A\", \"4\n\", \"\")",
      R"(usrTraceEnd_v2("app", "a", false, "A", 0, "{"z":0}"))"}},
    {"a moved handle emits nothing; the moved-to one ends once",
     [] {
         Trace t("app", "a");
         Trace u(std::move(t));
     },
     {R"(usrTraceStart("app", "a", false, "A", "", "", ""))", R"(usrTraceEnd_v2("app", "a", false, "A", 0, ""))"}},
    {"names are copied: the end at destruction does not read the caller's texts",
     [] {
         std::string provider = "app", event = "work";
         auto t = std::make_unique<Trace>(provider.c_str(), event.c_str());
         // Overwrites the texts while the trace is alive, so an end event built from the caller's
         // pointers would not show "app" and "work".
         provider.assign(100, 'x');
         event.assign(100, 'y');
         t.reset();
     },
     {R"(usrTraceStart("app", "work", false, "A", "", "", ""))",
      R"(usrTraceEnd_v2("app", "work", false, "A", 0, ""))"}},
    {"a trace continued by its ids",
     [] {
         TraceId current = "cur", parent = "par", previous = "pre";
         // The ids are given, not generated, and too short for the pattern, so the row shows them
         // as they are.
         TraceImpl t("app", "a", current, parent, previous, false);
     },
     {R"(usrTraceStart("app", "a", false, "cur", "par", "pre", ""))",
      R"(usrTraceEnd_v2("app", "a", false, "cur", 0, ""))"}},
    {"a select trace: messages in any order, one end with the first rc",
     [] {
         SelectTrace s(contextWithId("ctx"), "pool", "uniq");
         s.SelectPending();
         s.SelectResolved("h:1", 3);
         s.SelectUnresolved("timeout");
         s.End(2);
         // Unlike Trace, a second End emits nothing here and rc 2 stands. Messages are not stopped
         // by the end: the SelectPending below still appears.
         s.End();
         s.SelectPending();
     },
     {R"(selectTraceStart("A", "ctx", "", "pool", "uniq"))", R"(selectTraceInfoPending("A", "pool", "uniq"))",
      R"(selectTraceInfoResolved("A", "pool", "uniq", "h:1", 3))",
      R"(selectTraceWarning("A", "pool", "uniq", "timeout"))",
      R"(selectTraceEnd("A", 2))", R"(selectTraceInfoPending("A", "pool", "uniq"))"}},
    {"a select trace let go without End ends with 0",
     [] { SelectTrace s("pool", "uniq"); },
     {R"(selectTraceStart("A", "", "", "pool", "uniq"))", R"(selectTraceEnd("A", 0))"}},
    {"a select trace of the none context has no parent",
     [] { SelectTrace s(TraceContext::none, "pool", "uniq"); },
     {R"(selectTraceStart("A", "", "", "pool", "uniq"))", R"(selectTraceEnd("A", 0))"}},
    {"Next on a select trace ends it; what follows emits nothing",
     [] {
         SelectTrace s("pool", "uniq");
         // Next ends s with rc 4, but returns an InternalTrace, which logs neither its own start
         // and end nor those of its child.
         InternalTrace next = s.Next(contextWithId("ctx"), 4);
         InternalTrace child = next.Child(contextWithId("other"));
     },
     {R"(selectTraceStart("A", "", "", "pool", "uniq"))", R"(selectTraceEnd("A", 4))"}},
};

TEST(Trace, EventSequencesAsTheTableSays)
{
    for (TraceCase const& c : kCases) {
        // A fresh recorder for each row keeps events from leaking into the next one.
        test::RecordedLog log;
        c.run();
        // Taken after run() has returned, so the ends emitted by the lambda's destructors are
        // included.
        EXPECT_EQ(named(log.Take()), c.expected) << c.name;
    }
}

TEST(Trace, InternalTracesTakeTheirRelationFromTheContextGiven)
{
    InternalTrace root;
    EXPECT_EQ(std::strlen(root.GetCurrentTraceId()), 25u);
    EXPECT_STREQ(root.GetParentTraceId(), "");
    InternalTrace child = root.Child(contextWithId("ctx"));
    EXPECT_STREQ(child.GetParentTraceId(), "ctx");
    EXPECT_STREQ(child.GetPreviousTraceId(), "");
    EXPECT_STRNE(child.GetCurrentTraceId(), root.GetCurrentTraceId());
    // The same kind of context becomes the previous id under Next and the parent id under Child;
    // the other one stays empty.
    InternalTrace next = root.Next(contextWithId("prev"));
    EXPECT_STREQ(next.GetParentTraceId(), "");
    EXPECT_STREQ(next.GetPreviousTraceId(), "prev");
    InternalTrace none(TraceContext::none);
    EXPECT_STREQ(none.GetParentTraceId(), "");
}

TEST(Trace, TheContextCarriesTheCurrentIdWithVerboseOff)
{
    test::RecordedLog log;
    Trace t("app", "a");
    TraceContext const context = t.GetTraceContext();
    EXPECT_FALSE(context.IsNone());
    EXPECT_STREQ(context.GetZOKCurrentTraceId(), t.GetCurrentTraceId());
    EXPECT_FALSE(context.GetVerboseMode());
    // Copy-initialization from the trace itself, which exercises the implicit conversion rather
    // than the getter.
    TraceContext const converted = t;
    EXPECT_STREQ(converted.GetZOKCurrentTraceId(), t.GetCurrentTraceId());
    Trace c = Trace::Child(context, "app", "c");
    EXPECT_STREQ(c.GetParentTraceId(), t.GetCurrentTraceId());
}

TEST(Trace, WithNothingBoundTracesEmitNothingAndStillHaveIds)
{
    Log::ForceLoggerInit();
    // Drops whatever was logged before, so the emptiness check at the end concerns only the calls
    // below.
    test::loggedEvents().clear();
    Trace t("app", "a");
    t.Info("i", "m");
    Trace c = t.Child("app", "c");
    SelectTrace s("p", "u");
    s.SelectResolved("h", 1);
    EXPECT_EQ(std::strlen(t.GetCurrentTraceId()), 25u);
    EXPECT_EQ(std::strlen(s.GetCurrentTraceId()), 25u);
    EXPECT_STREQ(c.GetParentTraceId(), t.GetCurrentTraceId());
    EXPECT_TRUE(test::loggedEvents().empty());
}

} // namespace
